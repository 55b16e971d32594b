/*
 * Clears leftover console output and trap state before RunOnHost is given ToolMain.
 */
#include "tool_on_host.h"

#include "services/console_output.h"
#include "services/fault_trap.h"
#include "tool/tool.h"

void StartHostProcess()
{
    ResetConsoleOutput();
    ResetFaultTrap();
}

uint32_t RunToolOnHost()
{
    StartHostProcess();
    return RunOnHost(ToolMain);
}
