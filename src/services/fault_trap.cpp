#include "services/fault_trap.h"

#include "services/frame_probe.h"

static FaultCallback storedCallback;
static PlatformHandle registration;
static uint64_t ownImageStart, ownImageEnd;

// The trap's small values, kept together: each value of its own would be
// padded to 16 bytes.
static struct {
    int32_t faultCode;
    // The thread that installed the trap, the main thread in the tool.
    uint32_t trapThread;
    // The unhandled-exception filter goes in with the first registration
    // and stays for the life of the process: taking it out again would take
    // two calls, between which a filter that another thread sets is lost,
    // and a DLL that took the slot since may still chain to ours.
    bool filterPlaced;
} trap = {-1, 0, false};
static VectoredHandler replacedFilter;

// The handler's slots, one a thread, to tell a fault raised while one is
// being handled on the same thread, and to let the main thread's end see
// every fault under way.  A slot's word holds its thread, what the thread
// is doing with its fault, and its turn, which moves on whenever the slot
// starts on a fault that is not raised inside the one it had: one word, so
// that the thread coming back and another taking the slot over cannot both
// have it: the thread in the upper half; below, the phase and the turn,
// which short constants reach.
constexpr uint64_t kWalking = 1;   // in the walk, or (no fault walked) in its report
constexpr uint64_t kDeclined = 2;  // declined, maybe still on its way to the handlers on its stack
constexpr uint64_t kSlotPhase = 3;
constexpr uint32_t kSlotTurn = 4;
static uint64_t slots[kBusySlots];
// Written only by the slot's thread: the fault whose frames it is walking,
// null once it reports; and the record of the outermost fault it declined,
// the highest on its stack, with its code, or, for a record that is not on
// the thread's stack, kRecordElsewhere.
static ExceptionPointers* walkedFaults[kBusySlots];
static uint64_t declinedRecords[kBusySlots];
static uint32_t declinedCodes[kBusySlots];
// The slot that a fault without one looks at next, for a thread past its
// declined fault.
static uint32_t nextSlotLookedAt;
constexpr uint64_t kRecordElsewhere = ~uint64_t{0};

// The run's one end, decided once: by the main thread's end, or by a taken
// fault's report; the kind in the upper half, the deciding thread below.
// The main thread's end is first only claimed, while it waits for the
// faults under way: a report may still take the end from it.
constexpr uint64_t kMainThreadsEnd = 1ull << 32;
constexpr uint64_t kReportsEnd = 2ull << 32;
constexpr uint64_t kMainThreadWaits = 3ull << 32;
static uint64_t runEnd;

static uint64_t KindOfEnd(uint64_t end)
{
    return end & ~uint64_t{0xFFFFFFFF};
}

static void ClearReportState()
{
    trap.faultCode = -1;
    nextSlotLookedAt = 0;
    __atomic_store_n(&runEnd, uint64_t{0}, __ATOMIC_SEQ_CST);
    for (int i = 0; i < kBusySlots; i++) {
        __atomic_store_n(&slots[i], uint64_t{0}, __ATOMIC_SEQ_CST);
        walkedFaults[i] = nullptr;
        declinedRecords[i] = 0;
    }
}

void PrepareForFaults()
{
    // The bits already set stay: SetErrorMode replaces the whole mode, and
    // says what it was only as it replaces it.
    uint32_t quiet = kSemFailCriticalErrors | kSemNoGpFaultErrorBox;
    platform.SetErrorMode(platform.SetErrorMode(quiet) | quiet);
    // Windows raises a stack overflow with only a few KiB left, too little
    // for the walk (a whole CONTEXT on the stack) and the report; a second
    // overrun would end the process without a word.
    uint32_t room = kStackGuaranteeBytes;
    platform.SetThreadStackGuarantee(&room);
}

void InstallFaultTrap(FaultCallback callback)
{
    storedCallback = callback;
    trap.trapThread = platform.GetCurrentThreadId();
    RemoveFaultTrap();
    // A trap starts afresh: no fault handled, no report under way.
    ClearReportState();
    // The tool's own code is its whole image: it links no C runtime, so all
    // the code in it is the tool's and its compiler's.
    const uint8_t* image = static_cast<const uint8_t*>(platform.GetModuleHandleW(nullptr));
    ownImageStart = reinterpret_cast<uint64_t>(image);
    ownImageEnd = ownImageStart + ImageSizeFromHeaders(image, kImageHeaderPage);
    // An x64 program on ARM64 Windows runs the system's code as ARM64EC,
    // which only ntdll there can tell; elsewhere it has no such routine.
    // Bound here rather than at a fault: a handler must not wait on the
    // loader, which the faulting thread may hold.
    if (!platform.RtlIsEcCode) {
        PlatformHandle ntdll = platform.GetModuleHandleW(u"ntdll.dll");
        if (ntdll)
            platform.RtlIsEcCode =
                reinterpret_cast<uint8_t (*)(uint64_t)>(platform.GetProcAddress(ntdll, "RtlIsEcCode"));
    }
    PlatformHandle added = platform.AddVectoredExceptionHandler(0, FaultTrapHandler);
    // A declined fault normally belongs to the routine that declared the
    // handler.  But on Windows nearly every system routine with a buffer on
    // its stack declares one (the stack-cookie check) that never takes an
    // exception; such a fault then reaches the thread's outermost frame.  The
    // main thread's is the tool's own; other threads' ask this filter.  It is
    // one slot for the whole process, which any DLL may take later, so the
    // main thread does not rely on it.  No registration, no trap: the filter
    // stays out too.
    if (added && !trap.filterPlaced) {
        // cppcheck takes the table's entry for the Windows routine of that name.
        // cppcheck-suppress AssignmentIntegerToAddress
        VectoredHandler replaced = platform.SetUnhandledExceptionFilter(UnclaimedFaultFilter);
        replacedFilter = replaced == UnclaimedFaultFilter ? nullptr : replaced;
        trap.filterPlaced = true;
    }
    __atomic_store_n(&registration, added, __ATOMIC_SEQ_CST);
}

void RemoveFaultTrap()
{
    // The main thread and the console's event thread may both get here: the
    // exchange lets exactly one of them have the registration.  The filter
    // stays; without a registration it only passes faults on.
    PlatformHandle taken = __atomic_exchange_n(&registration, nullptr, __ATOMIC_SEQ_CST);
    if (taken)
        platform.RemoveVectoredExceptionHandler(taken);
}

void ResetFaultTrap()
{
    storedCallback = nullptr;
    registration = nullptr;
    trap.filterPlaced = false;
    replacedFilter = nullptr;
    ClearReportState();
}

int32_t LastFaultCode()
{
    return trap.faultCode;
}

// The walker over the running process: a copy of the faulting context that
// the platform's unwinder moves frame by frame.
struct WorkingFrame {
    alignas(16) unsigned char context[kContextBytes];
    uint64_t stackLow, stackHigh;
};

// The context's words as the platform lays them out, little-endian like
// the machine; a copy of eight bytes is one move, whatever the alignment.
static uint64_t Load64(const void* at)
{
    uint64_t value;
    __builtin_memcpy(&value, at, 8);
    return value;
}

static void Store64(void* at, uint64_t value)
{
    __builtin_memcpy(at, &value, 8);
}

static bool LookupInProcess(void*, uint64_t address, FunctionEntry* found)
{
    uint64_t imageBase = 0;
    const void* entry = platform.RtlLookupFunctionEntry(address, &imageBase);
    if (!entry)
        return false;
    found->entry = entry;
    found->imageBase = imageBase;
    // The loader has mapped the image whole; a table registered at run time
    // for code that is no image has no headers, size 0, and is in doubt.
    found->imageSize = ImageSizeFromHeaders(reinterpret_cast<const uint8_t*>(imageBase),
                                            kImageHeaderPage);
    found->unwindData = LittleEndian32(static_cast<const uint8_t*>(entry) + kUnwindDataOffset);
    return true;
}

static void UnwindInProcess(void* state, const FunctionEntry* entry, ProbeRegisters* registers)
{
    WorkingFrame* frame = static_cast<WorkingFrame*>(state);
    Store64(frame->context + kContextRipOffset, registers->rip);
    Store64(frame->context + kContextRspOffset, registers->rsp);
    platform.RtlVirtualUnwind(entry->imageBase, registers->rip, entry->entry, frame->context);
    registers->rip = Load64(frame->context + kContextRipOffset);
    registers->rsp = Load64(frame->context + kContextRspOffset);
}

static bool ReadStackInProcess(void* state, uint64_t address, uint64_t* word)
{
    // Only a word inside the faulting thread's own stack is read: a wild Rsp
    // must not fault again in here.
    WorkingFrame* frame = static_cast<WorkingFrame*>(state);
    if (address < frame->stackLow || frame->stackHigh < 8 || address > frame->stackHigh - 8)
        return false;
    *word = Load64(reinterpret_cast<const void*>(address));
    return true;
}

static bool ReadUnwindInfoInProcess(void*, uint64_t address, void* bytes, size_t count)
{
    const unsigned char* from = reinterpret_cast<const unsigned char*>(address);
    unsigned char* to = static_cast<unsigned char*>(bytes);
    for (size_t i = 0; i < count; i++)
        to[i] = from[i];
    return true;
}

static bool IsEcCodeInProcess(void*, uint64_t address)
{
    return platform.RtlIsEcCode(address) != 0;
}

static bool FaultHasHandler(ExceptionPointers* pointers)
{
    WorkingFrame frame;
    const unsigned char* context = static_cast<const unsigned char*>(pointers->contextRecord);
    for (size_t i = 0; i < kContextBytes; i++)
        frame.context[i] = context[i];
    platform.GetCurrentThreadStackLimits(&frame.stackLow, &frame.stackHigh);
    FrameWalker walker = {&frame,
                          LookupInProcess,
                          UnwindInProcess,
                          ReadStackInProcess,
                          ReadUnwindInfoInProcess,
                          ownImageStart,
                          ownImageEnd,
                          frame.stackLow,
                          frame.stackHigh,
                          platform.RtlIsEcCode ? IsEcCodeInProcess : nullptr};
    ProbeRegisters registers = {Load64(frame.context + kContextRipOffset),
                                Load64(frame.context + kContextRspOffset)};
    return FrameHandlerProbe(walker, registers) != 0;
}

// Ends the process with exit code 1 and nothing more: no removal, no
// release, no DLL told.  After a fault the other threads may hold any lock,
// the loader's among them, and ExitProcess would wait on it, as its
// documentation warns.
[[noreturn]] static void EndAtOnce()
{
    platform.TerminateProcess(platform.GetCurrentProcess(), 1);
    __builtin_unreachable();
}

static uint32_t ThreadOf(uint64_t slot)
{
    return static_cast<uint32_t>(slot >> 32);
}

static uint64_t PhaseOf(uint64_t slot)
{
    return slot & kSlotPhase;
}

// The slot's word for `thread` starting on a fault of its own.
static uint64_t NextTurn(uint64_t slot, uint32_t thread)
{
    return uint64_t{thread} << 32 | static_cast<uint32_t>((slot & ~kSlotPhase) + kSlotTurn) | kWalking;
}

static uint64_t Address(const void* at)
{
    return reinterpret_cast<uint64_t>(at);
}

static uint64_t LoadSlot(int slot)
{
    return __atomic_load_n(&slots[slot], __ATOMIC_SEQ_CST);
}

static bool SwapSlot(int slot, uint64_t* seen, uint64_t next)
{
    return __atomic_compare_exchange_n(&slots[slot], seen, next, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

static int BusySlotOf(uint32_t thread, uint64_t* seen)
{
    for (int i = 0; i < kBusySlots; i++) {
        *seen = LoadSlot(i);
        if (ThreadOf(*seen) == thread)
            return i;
    }
    return -1;
}

static uint64_t AllocationOf(uint64_t address)
{
    uint64_t allocation = 0;
    uint32_t state, protection;
    platform.VirtualQuery(address, &allocation, &state, &protection);
    return allocation;
}

// Whether the record of the slot's declined fault, its thread suspended,
// shows the fault over: a handler took it and the platform marks it
// unwinding, or the thread's later calls wrote over its code.  The flags'
// other bits are the dispatch's to change on the fault's way.  The record
// is read only in committed read-write pages, as a thread's stack is.
static bool RecordShowsItOver(int index)
{
    uint64_t allocation;
    uint32_t state, protection;
    uint64_t record = declinedRecords[index];
    if (!platform.VirtualQuery(record, &allocation, &state, &protection) || state != kMemCommit ||
        protection != kPageReadWrite)
        return false;
    uint64_t first = Load64(reinterpret_cast<const void*>(record));
    return static_cast<uint32_t>(first) != declinedCodes[index] || (first >> 32 & kExceptionUnwindFlags);
}

// Whether the slot's thread is past the fault it declined: ended, or seen,
// while it is suspended, with its stack pointer above the fault's record,
// or with the record showing it over.  The exception's records lie below
// the stack of the code that raised it, and the platform's dispatch runs
// below them, on the same stack, until a handler takes the exception or it
// resumes.  A thread that cannot be suspended is ending, and its fault with
// it; one whose registers cannot be read is in doubt.
static bool PastItsDecline(int index, uint64_t seen)
{
    PlatformHandle thread = platform.OpenThread(ThreadOf(seen));
    if (!thread)
        return true;
    bool past = true;
    if (platform.SuspendThread(thread) != 0xFFFFFFFFu) {
        alignas(16) unsigned char context[kContextBytes];
        past = platform.GetThreadContext(thread, context);
        // A record elsewhere than on the stack tells nothing.
        past = past && declinedRecords[index] != kRecordElsewhere &&
               (Load64(context + kContextRspOffset) > declinedRecords[index] || RecordShowsItOver(index));
        platform.ResumeThread(thread);
    }
    platform.CloseHandle(thread);
    return past;
}

// A free slot, or else one whose thread is past the fault it declined:
// one slot looked at a fault, in turn, so that many threads without a slot
// do not suspend the others again and again.  The swap fails if that
// thread came back to it meanwhile.  None: kNoSlotAmidDeclines while some
// slot's thread is on a declined fault's way, kNoSlotAmidWalks when every
// one is in its walk or its report.
constexpr int kNoSlotAmidDeclines = -1, kNoSlotAmidWalks = -2;

static int TakeBusySlot(uint32_t thread)
{
    int found = kNoSlotAmidWalks;
    for (int i = 0; i < kBusySlots; i++) {
        uint64_t seen = LoadSlot(i);
        if (!ThreadOf(seen) && SwapSlot(i, &seen, NextTurn(seen, thread)))
            found = i;
        else if (PhaseOf(seen) == kDeclined)
            found = kNoSlotAmidDeclines;
        if (found >= 0)
            break;
    }
    int i = static_cast<int>(__atomic_fetch_add(&nextSlotLookedAt, 1u, __ATOMIC_SEQ_CST) % kBusySlots);
    uint64_t seen = LoadSlot(i);
    if (found < 0 && PhaseOf(seen) == kDeclined && ThreadOf(seen) != thread && PastItsDecline(i, seen) &&
        SwapSlot(i, &seen, NextTurn(seen, thread)))
        found = i;
    if (found >= 0) {
        walkedFaults[found] = nullptr;
        declinedRecords[found] = 0;
    }
    return found;
}

// Claims the run's end for the main thread, when nothing has claimed it
// yet: then 0; otherwise what claimed it.
static uint64_t ClaimTheEnd(uint64_t claim)
{
    uint64_t earlier = 0;
    __atomic_compare_exchange_n(&runEnd, &earlier, claim, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return earlier;
}

// Takes the run's end for this thread's report, also from a main thread
// that is still waiting for the faults under way: then 0; otherwise what
// decided it.
static uint64_t ClaimTheEndForAReport(uint32_t thread)
{
    uint64_t earlier = __atomic_load_n(&runEnd, __ATOMIC_SEQ_CST);
    while (!earlier || KindOfEnd(earlier) == kMainThreadWaits)
        if (__atomic_compare_exchange_n(&runEnd, &earlier, kReportsEnd | thread, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return 0;
    return earlier;
}

bool ThisThreadReports()
{
    return __atomic_load_n(&runEnd, __ATOMIC_SEQ_CST) == (kReportsEnd | platform.GetCurrentThreadId());
}

// A report is under way on another thread: it ends the process once its
// message is out.  The wait has a bound, for a report that never gets
// there (its thread stopped, or its output blocked).
[[noreturn]] static void WaitForTheReport()
{
    platform.Sleep(kReportWaitMilliseconds);
    EndAtOnce();
}

// No slot for this thread's fault: a report under way ends the run, with
// its message.
static void WaitForAReportUnderWay()
{
    if (KindOfEnd(__atomic_load_n(&runEnd, __ATOMIC_SEQ_CST)) == kReportsEnd)
        WaitForTheReport();
}

// With no report under way, the run ends here, at once.
[[noreturn]] static void EndWithoutASlot()
{
    WaitForAReportUnderWay();
    EndAtOnce();
}

// The fault is taken: its code is recorded and the callback runs, here on
// the reporting thread.  Never returns.
[[noreturn]] static void ReportFault(int32_t code, uint32_t thread)
{
    uint64_t earlier = ClaimTheEndForAReport(thread);
    if (earlier) {
        // Another thread's report will end the run; the main thread's end,
        // once decided, may be half written, and is ended here with a
        // failure, without a word.
        if (KindOfEnd(earlier) == kReportsEnd && earlier != (kReportsEnd | thread))
            WaitForTheReport();
        EndAtOnce();
    }
    trap.faultCode = code;
    if (storedCallback)
        storedCallback();
    // A fault must never end a run as a success.
    trap.faultCode = -1;
    EndAtOnce();
}

[[noreturn]] static void TakeFault(ExceptionPointers* pointers, uint32_t thread)
{
    ReportFault(static_cast<int32_t>(*pointers->exceptionRecord), thread);
}

int32_t FaultTrapHandler(ExceptionPointers* pointers)
{
    uint32_t thread = platform.GetCurrentThreadId();
    uint64_t record = Address(pointers->exceptionRecord), seen;
    int slot = BusySlotOf(thread, &seen);
    if (slot >= 0 && PhaseOf(seen) == kWalking) {
        // Raised while this thread is in here already.  In its report: no
        // second one.  In the walk (the unwinder read where a wild frame
        // pointer pointed): the walk is in doubt, and the fault it was
        // walking is taken, with its own report.
        ExceptionPointers* walked = walkedFaults[slot];
        if (!walked)
            EndAtOnce();
        walkedFaults[slot] = nullptr;
        TakeFault(walked, thread);
    }
    if (slot >= 0) {
        // This thread declined a fault before.  A record deeper on its stack
        // is raised on that fault's way through the handlers, which goes on
        // afterwards; one no deeper shows the thread past it.
        bool inside = record < declinedRecords[slot];
        uint64_t next = inside ? (seen & ~kSlotPhase) | kWalking : NextTurn(seen, thread);
        if (!SwapSlot(slot, &seen, next))
            slot = -1;  // taken over, that fault being over
        else if (!inside)
            declinedRecords[slot] = 0;
    }
    if (slot < 0)
        slot = TakeBusySlot(thread);
    // Without a slot the trap cannot tell a fault nested in a walk from a
    // new one, and the main thread's end cannot see this one.  Amid walks
    // (a thread's walk may have faulted) the run ends at once.  Amid the
    // declines of threads that fault all along, it is left to the handlers
    // on its stack unwalked, and when none takes it, the filter (or the main
    // thread's entry frame) reports it.
    if (slot == kNoSlotAmidWalks)
        EndWithoutASlot();
    if (slot < 0) {
        WaitForAReportUnderWay();
        return kExceptionContinueSearch;
    }
    uint64_t mine = LoadSlot(slot);
    walkedFaults[slot] = pointers;
    bool declined = FaultHasHandler(pointers);
    walkedFaults[slot] = nullptr;
    if (!declined)
        TakeFault(pointers, thread);
    if (thread == trap.trapThread) {
        // The main thread's own declined fault is over once it ends.
        __atomic_store_n(&slots[slot], uint64_t{static_cast<uint32_t>((mine & ~kSlotPhase) + kSlotTurn)},
                         __ATOMIC_SEQ_CST);
    } else {
        // The record first: the main thread's end reads it once it sees
        // the slot declined.
        if (!declinedRecords[slot]) {
            declinedCodes[slot] = *pointers->exceptionRecord;
            // On this thread's stack: in the allocation of this very frame.
            declinedRecords[slot] = AllocationOf(record) == AllocationOf(Address(&mine)) ? record : kRecordElsewhere;
        }
        __atomic_store_n(&slots[slot], (mine & ~kSlotPhase) | kDeclined, __ATOMIC_SEQ_CST);
    }
    return kExceptionContinueSearch;
}

// Whether the fault that held the slot as `then` is decided: the slot moved
// on to another fault or thread (a report of it takes the end by itself),
// or the fault was declined and its thread is past it.
static bool FaultIsDecided(int index, uint64_t then)
{
    uint64_t now = LoadSlot(index);
    if ((now ^ then) & ~kSlotPhase)
        return true;
    return PhaseOf(now) == kDeclined && PastItsDecline(index, now);
}

// The end's bound, and a fault still undecided: it is reported here, as
// the fault it is, since nothing shows that anything took it.
[[noreturn]] static void ReportUndecided(int index, uint32_t thread)
{
    uint32_t code = declinedCodes[index];
    if (!declinedRecords[index]) {
        ExceptionPointers* walked = walkedFaults[index];
        if (!walked)
            WaitForTheReport();  // taken, its report about to begin
        code = *walked->exceptionRecord;
    }
    ReportFault(static_cast<int32_t>(code), thread);
}

void ClaimRunEnd()
{
    uint32_t thread = platform.GetCurrentThreadId();
    uint64_t waiting = kMainThreadWaits | thread;
    uint64_t earlier = ClaimTheEnd(waiting);
    if (earlier == (kMainThreadsEnd | thread))
        return;
    // This thread's own report has written its message.
    if (earlier == (kReportsEnd | thread))
        EndAtOnce();
    // Each fault under way on another thread as the end begins, in its walk
    // or declined and maybe still on its way, is waited for until it is
    // decided: were the end to go on, ExitProcess would outrun its report.
    // Its report takes the end from this claim.  A fault whose handler
    // begins later finds the claim in place, and is one after the end.
    uint64_t awaited[kBusySlots];
    for (int i = 0; i < kBusySlots; i++) {
        awaited[i] = LoadSlot(i);
        if (ThreadOf(awaited[i]) == thread)
            awaited[i] = 0;
    }
    uint64_t start = platform.GetTickCount64();
    for (;;) {
        if (earlier && earlier != waiting)
            WaitForTheReport();
        int undecided = -1;
        for (int i = 0; i < kBusySlots; i++) {
            if (!ThreadOf(awaited[i]))
                continue;
            if (FaultIsDecided(i, awaited[i]))
                awaited[i] = 0;
            else
                undecided = i;
        }
        if (undecided < 0) {
            if (__atomic_compare_exchange_n(&runEnd, &waiting, kMainThreadsEnd | thread, false,
                                            __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
                return;
            WaitForTheReport();
        }
        if (platform.GetTickCount64() - start >= kReportWaitMilliseconds)
            ReportUndecided(undecided, thread);
        platform.Sleep(kHandlerWaitStepMilliseconds);
        earlier = __atomic_load_n(&runEnd, __ATOMIC_SEQ_CST);
    }
}

// Declined, and then no handler took it: it is the run's fault after all.
[[noreturn]] static void TakeDeclinedFault(ExceptionPointers* pointers)
{
    uint32_t thread = platform.GetCurrentThreadId();
    uint64_t seen;
    int slot = BusySlotOf(thread, &seen);
    if (slot >= 0) {
        // Raised inside this thread's report: no second report.
        if (PhaseOf(seen) != kDeclined)
            EndAtOnce();
        // Its own declined fault, back: the slot goes on to the report.
        if (!SwapSlot(slot, &seen, (seen & ~kSlotPhase) | kWalking))
            slot = -1;
    }
    // No slot free: as in the handler, but amid declines it is reported all
    // the same; a fault inside that report finds the end taken by it.
    if (slot < 0 && (slot = TakeBusySlot(thread)) == kNoSlotAmidWalks)
        EndWithoutASlot();
    if (slot < 0)
        WaitForAReportUnderWay();
    TakeFault(pointers, thread);
}

void TakeUnclaimedFault(ExceptionPointers* pointers)
{
    if (!__atomic_load_n(&registration, __ATOMIC_SEQ_CST))
        return;  // no trap: the platform's, as before the trap was installed
    TakeDeclinedFault(pointers);
}

int32_t UnclaimedFaultFilter(ExceptionPointers* pointers)
{
    if (__atomic_load_n(&registration, __ATOMIC_SEQ_CST))
        TakeDeclinedFault(pointers);
    // The trap is gone: the fault goes where it went before ours was placed.
    if (replacedFilter)
        return replacedFilter(pointers);
    return kExceptionContinueSearch;
}
