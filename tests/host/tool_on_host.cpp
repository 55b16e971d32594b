#include "tool_on_host.h"

#include "tool/tool.h"

uint32_t RunToolOnHost()
{
    return RunOnHost(ToolMain);
}
