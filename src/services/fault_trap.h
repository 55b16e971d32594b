// The fault trap: a process-wide vectored exception handler that turns an
// unexpected exception in the tool's run into a call of its callback.
//
// A fault is declined (left to the platform) when a routine outside the
// tool, between the fault and the tool's own code, declares an exception
// handler; every other exception is taken: its code is recorded and the
// callback runs on the faulting thread.  A declined fault that no handler
// takes after all is taken in the same way when it reaches the main
// thread's outermost frame (TakeUnclaimedFault) or, on another thread, the
// trap's unhandled-exception filter, which the main thread's end waits
// for.  A report ends the process with exit code 1 once its message is
// written (ClaimRunEnd), and so does the trap itself should the callback
// come back.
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

// The run ends once: as the main thread's end decides, or as a taken
// fault's report, whichever comes first.  The first step of the end of
// every run.  It returns only to the main thread's own end, which then
// ends the process as it chose.  A report that reaches it has written its
// message, and the process ends here with exit code 1; the main thread
// that finds another thread's report under way waits for that report to
// end the process, at most kReportWaitMilliseconds, then ends it so.
//
// What the main thread's end keeps, by the way it is made: it goes on to
// the run's own exit code only once every fault under way on another
// thread as it begins (in the trap's walk, declined and maybe still on its
// way to the handlers on its stack, or waiting for a slot) is seen decided;
// a fault it cannot see decided by kReportWaitMilliseconds, by the clock,
// it reports itself, with the fault's own line, and no way through it ends
// the process with exit code 1 and nothing written but a report that never
// ends.  A fault is decided when it is reported (the report takes the end),
// or over: its thread's slot moves on to another fault, or its thread,
// suspended, is seen ended, on another stack than the fault's, with its
// stack pointer above the fault's context record (which lies above the
// dispatch's frames, whatever record was raised), or with an exception
// record on that stack that shows it over.  A fault whose handler begins
// once the end has begun races it: no code can close that window.
void ClaimRunEnd();
constexpr uint32_t kReportWaitMilliseconds = 5000;
constexpr uint32_t kHandlerWaitStepMilliseconds = 10;
// The trap's slots, one for each thread that is in the trap or declined a
// fault.  A thread keeps its slot after a fault it declined until it is
// seen past that fault.  A fault that finds every slot taken looks at one,
// in turn, whose thread may be past its declined fault, and otherwise waits
// for one (never amid a report), at most kReportWaitMilliseconds; with
// none by then it is left to the handlers on its stack unwalked, and the
// filter (or the main thread's entry frame) reports it if none takes it.
// Such a fault is never seen decided: any end after it reports it at the
// bound, even if a handler took it.
constexpr int kBusySlots = 256;

// True on the thread whose fault is being reported: its lines keep out of
// the run's memory, which the main thread may be using at the same time.
bool ThisThreadReports();

// For the handler of the main thread's outermost frame, which the platform
// asks once every routine below has declined: while the trap is installed
// the fault is taken (and this never returns); otherwise it returns, and
// the exception goes on to the platform.
void TakeUnclaimedFault(ExceptionPointers* pointers);

// Back to the state at process start, with nothing removed from the
// platform: for a host that runs many runs in one process (tests, fuzzing).
void ResetFaultTrap();

// The vectored handler and the unhandled-exception filter; the platform
// calls them.  The filter stays in place for the life of the process:
// once the trap is removed it passes faults to the filter it replaced, or,
// with none, on to the platform.
int32_t FaultTrapHandler(ExceptionPointers* pointers);
int32_t UnclaimedFaultFilter(ExceptionPointers* pointers);
