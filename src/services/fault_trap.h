// The fault trap: a process-wide vectored exception handler that turns an
// unexpected exception in the tool's run into a call of its callback.
//
// A fault is declined (left to the platform) when a routine outside the
// tool, between the fault and the tool's own code, declares an exception
// handler; every other exception is taken: its code is recorded and the
// callback runs on the faulting thread.  A declined fault that no handler
// takes after all reaches the trap's unhandled-exception filter, and is taken
// there in the same way.  Should the callback come back, the trap ends the
// process itself with exit code 1.
#pragma once

#include <stdint.h>

#include "platform/platform.h"

typedef void (*FaultCallback)(void);

void InstallFaultTrap(FaultCallback callback);
void RemoveFaultTrap();  // safe from two threads at once
int32_t LastFaultCode();  // -1 while no fault is being handled

// Back to the state at process start, with nothing removed from the
// platform: for a host that runs many runs in one process (tests, fuzzing).
void ResetFaultTrap();

// The vectored handler and the unhandled-exception filter; the platform calls them.
int32_t FaultTrapHandler(ExceptionPointers* pointers);
int32_t UnclaimedFaultFilter(ExceptionPointers* pointers);
