// The whole tool run in the stand-in world: what unit tests and fuzzing call
// a "process".  It lives with the tests, not in the stand-in platform, which
// knows nothing of the tool.
#pragma once

#include <stdint.h>

#include "platform/host/platform_host.h"

// The services as a new process finds them: no output handle, no trap, no
// report under way.  The stand-in's world (ResetHost) is left as it is.
void StartHostProcess();

// Runs ToolMain as a new process until it ends; returns the exit code.
uint32_t RunToolOnHost();
