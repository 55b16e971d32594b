// The whole tool run in the stand-in world: what unit tests and fuzzing call
// a "process".  It lives with the tests, not in the stand-in platform, which
// knows nothing of the tool.
#pragma once

#include <stdint.h>

#include "platform/host/platform_host.h"

// Runs ToolMain until it ends the "process"; returns the exit code.
uint32_t RunToolOnHost();
