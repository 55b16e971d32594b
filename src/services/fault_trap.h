// The fault trap: a process-wide vectored exception handler that turns an
// unexpected exception in the tool's run into a call of its callback.
//
// A fault is declined (left to the platform) when a routine outside the
// tool, between the fault and the tool's own code, declares an exception
// handler; every other exception is taken: its code is recorded and the
// callback runs on the faulting thread.  A declined fault that no handler
// takes after all is taken in the same way when it reaches the main
// thread's outermost frame (TakeUnclaimedFault) or, on another thread, the
// trap's unhandled-exception filter.  Should the callback come back, the
// trap ends the process itself with exit code 1.
#pragma once

#include <stdint.h>

#include "platform/platform.h"

typedef void (*FaultCallback)(void);

// At start-up, before anything may fault: a crash never waits on a dialog,
// and the main thread keeps stack back for the trap and its report when
// the stack overflows.
void PrepareForFaults();
constexpr uint32_t kStackGuaranteeBytes = 64 * 1024;

void InstallFaultTrap(FaultCallback callback);
void RemoveFaultTrap();  // safe from two threads at once
int32_t LastFaultCode();  // -1 while no fault is being handled

// The main thread's end of the run and a taken fault on any thread exclude
// each other: the first of them decides how the run ends, and the other
// waits here for that end, forever.  The thread that holds it goes on.
void ClaimRunEnd();

// For the handler of the main thread's outermost frame, which the platform
// asks once every routine below has declined: while the trap is installed
// the fault is taken (and this never returns); otherwise it returns, and
// the exception goes on to the platform.
void TakeUnclaimedFault(ExceptionPointers* pointers);

// Back to the state at process start, with nothing removed from the
// platform: for a host that runs many runs in one process (tests, fuzzing).
void ResetFaultTrap();

// The vectored handler and the unhandled-exception filter; the platform calls them.
int32_t FaultTrapHandler(ExceptionPointers* pointers);
int32_t UnclaimedFaultFilter(ExceptionPointers* pointers);
