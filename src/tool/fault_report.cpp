/*
 * Ends the run with a message chosen by the fault's code.
 */
#include "services/fault_trap.h"
#include "tool/tool.h"

void OnFault()
{
    uint32_t code = static_cast<uint32_t>(LastFaultCode());
    ExitWithError(code == kAccessViolation ? kMemoryErrorMessage : kUnknownErrorMessage);
}
