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
    // and a DLL that took its place since may still chain to ours.
    bool filterPlaced;
} trap = {-1, 0, false};
static VectoredHandler replacedFilter;

// The trap's slots, one a thread that is in the trap or declined a fault:
// they tell a fault raised while one is being handled on the same thread,
// and let the main thread's end see every fault under way.  Zeroed data,
// which takes no room in the file, so there are slots for many threads.
struct Slot {
    // The thread in the upper half; below, what the thread is doing with
    // its fault (the phase) and the slot's turn, which moves on whenever the
    // slot starts on a fault that is not raised inside the one it had.  One
    // word, so that the thread coming back and another taking the slot over
    // cannot both have it.
    uint64_t word;
    // Written only by the slot's thread: the fault whose frames it walks,
    // null once it reports.
    ExceptionPointers* walked;
    // Also the slot's thread's: the outermost fault it declined, 0 until
    // then.  Its context record, which the platform puts on the stack the
    // fault was raised on, above the dispatch's frames, for a processor's
    // fault and a raised exception alike; the allocation of that stack;
    // its exception record when that lies on the same stack (0 when it
    // lies elsewhere, where it tells nothing); and its code.
    uint64_t context, stack, record;
    uint32_t code;
    // The main thread's end's: the word as the fault it waits for held it,
    // 0 once that fault is decided.  A fault that waited for a slot puts
    // its own here once it has one.
    uint64_t awaited;
};
constexpr uint64_t kWalking = 1;   // in the walk, or (no fault walked) in its report
constexpr uint64_t kDeclined = 2;  // declined, maybe still on its way to the handlers on its stack
constexpr uint64_t kSlotPhase = 3;
constexpr uint32_t kSlotTurn = 4;
static Slot slots[kBusySlots];
// The slot that a fault without one looks at next, for a thread past its
// declined fault.
static uint32_t nextSlotLookedAt;
// Faults waiting for a slot that began before the main thread's end did
// (those after it need not be waited for), or that waited in vain, which
// stay counted for good; and the code of the last to begin waiting or to
// give up.
static uint32_t faultsWithoutASlot, slotlessCode;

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
    faultsWithoutASlot = 0;
    for (Slot& slot : slots)
        slot = Slot{};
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
    // one place for the whole process, which any DLL may take later, so the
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

static uint32_t ThreadOf(uint64_t word)
{
    return static_cast<uint32_t>(word >> 32);
}

static uint64_t PhaseOf(uint64_t word)
{
    return word & kSlotPhase;
}

// The slot's word for `thread` starting on a fault of its own.
static uint64_t NextTurn(uint64_t word, uint32_t thread)
{
    return uint64_t{thread} << 32 | static_cast<uint32_t>((word & ~kSlotPhase) + kSlotTurn) | kWalking;
}

static uint64_t Address(const void* at)
{
    return reinterpret_cast<uint64_t>(at);
}

static uint64_t LoadWord(const Slot& slot)
{
    return __atomic_load_n(&slot.word, __ATOMIC_SEQ_CST);
}

static bool SwapWord(Slot& slot, uint64_t* seen, uint64_t next)
{
    return __atomic_compare_exchange_n(&slot.word, seen, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

static Slot* SlotOf(uint32_t thread, uint64_t* seen)
{
    for (Slot& slot : slots) {
        *seen = LoadWord(slot);
        if (ThreadOf(*seen) == thread)
            return &slot;
    }
    return nullptr;
}

// The base of the allocation that holds `address`, 0 when none does.
static uint64_t AllocationOf(uint64_t address)
{
    uint64_t allocation = 0;
    uint32_t state, protection;
    platform.VirtualQuery(address, &allocation, &state, &protection);
    return allocation;
}

// Whether the exception record of the slot's declined fault, its thread
// suspended, shows the fault over: a handler took it and the platform marks
// it unwinding, or the thread's later calls wrote over its code.  The
// flags' other bits are the dispatch's to change on the fault's way.  Only
// a record on the fault's own stack tells, read only in committed
// read-write pages, as a thread's stack is; one elsewhere may be anyone's
// to change.
static bool RecordShowsItOver(const Slot& slot)
{
    uint64_t allocation;
    uint32_t state, protection;
    if (!slot.record || !platform.VirtualQuery(slot.record, &allocation, &state, &protection) ||
        state != kMemCommit || protection != kPageReadWrite)
        return false;
    uint64_t first = Load64(reinterpret_cast<const void*>(slot.record));
    return static_cast<uint32_t>(first) != slot.code || (first >> 32 & kExceptionUnwindFlags);
}

// Whether the slot's thread is past the fault it declined: ended, or seen,
// while it is suspended, off the fault's stack (a fiber switched away),
// with its stack pointer above the fault's context record, or with the
// exception record showing it over.  The dispatch runs below the context
// record, on the same stack, until a handler takes the exception or it
// resumes, whatever record was raised.  A thread that cannot be suspended
// is ending, and its fault with it; one whose registers cannot be read is
// in doubt.
static bool PastItsDecline(const Slot& slot, uint64_t seen)
{
    PlatformHandle thread = platform.OpenThread(ThreadOf(seen));
    if (!thread)
        return true;
    bool past = true;
    if (platform.SuspendThread(thread) != 0xFFFFFFFFu) {
        alignas(16) unsigned char context[kContextBytes];
        past = false;
        if (platform.GetThreadContext(thread, context)) {
            // Another allocation, or none, is no stack the fault is on; but a
            // fiber switched away may hold the fault's dispatch there still,
            // and only that stack gone shows it over.
            uint64_t rsp = Load64(context + kContextRspOffset);
            bool offItsStack = AllocationOf(rsp) != slot.stack;
            past = (offItsStack ? AllocationOf(slot.context) != slot.stack : rsp > slot.context) ||
                   RecordShowsItOver(slot);
        }
        platform.ResumeThread(thread);
    }
    platform.CloseHandle(thread);
    return past;
}

// A free slot, or else one whose thread is past the fault it declined:
// one slot looked at a fault, in turn, so that many threads without a slot
// do not suspend the others again and again.  The swap fails if that
// thread came back to it meanwhile.  Null when there is none.
static Slot* TakeFreeSlot(uint32_t thread)
{
    Slot* found = nullptr;
    for (Slot& slot : slots) {
        uint64_t seen = LoadWord(slot);
        if (!ThreadOf(seen) && SwapWord(slot, &seen, NextTurn(seen, thread))) {
            found = &slot;
            break;
        }
    }
    if (!found) {
        Slot& slot = slots[__atomic_fetch_add(&nextSlotLookedAt, 1u, __ATOMIC_SEQ_CST) % kBusySlots];
        uint64_t seen = LoadWord(slot);
        if (PhaseOf(seen) == kDeclined && ThreadOf(seen) != thread && PastItsDecline(slot, seen) &&
            SwapWord(slot, &seen, NextTurn(seen, thread)))
            found = &slot;
    }
    // Its walked fault is null already: a slot is free or declined only
    // once its walk is over.
    if (found)
        found->context = 0;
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

// A fault without a slot: a report under way ends the run, with its
// message.
static void WaitForAReportUnderWay()
{
    if (KindOfEnd(__atomic_load_n(&runEnd, __ATOMIC_SEQ_CST)) == kReportsEnd)
        WaitForTheReport();
}

// A slot for a fault on a thread without one.  With none to be had, the
// fault waits for one, counted, so that the main thread's end waits for it
// too, for at most kReportWaitMilliseconds and never amid a report.  Null
// when none came: the fault is then left to the handlers on its stack
// unwalked, and reported, should none take it, by the filter or the main
// thread's entry frame.  Nothing will show it decided, so it stays counted:
// the end reports it at its bound rather than outrun a report.
static Slot* TakeSlot(uint32_t thread, uint32_t code)
{
    Slot* found = TakeFreeSlot(thread);
    if (found)
        return found;
    uint32_t counted = KindOfEnd(__atomic_load_n(&runEnd, __ATOMIC_SEQ_CST)) != kMainThreadWaits;
    __atomic_fetch_add(&faultsWithoutASlot, counted, __ATOMIC_SEQ_CST);
    __atomic_store_n(&slotlessCode, code, __ATOMIC_SEQ_CST);
    uint64_t start = platform.GetTickCount64();
    while (WaitForAReportUnderWay(), !(found = TakeFreeSlot(thread)) &&
                                               platform.GetTickCount64() - start < kReportWaitMilliseconds)
        platform.Sleep(kHandlerWaitStepMilliseconds);
    // Once the end is waiting, it would not see the slot taken since it began.
    if (found && KindOfEnd(__atomic_load_n(&runEnd, __ATOMIC_SEQ_CST)) == kMainThreadWaits)
        __atomic_store_n(&found->awaited, LoadWord(*found), __ATOMIC_SEQ_CST);
    if (found)
        __atomic_fetch_sub(&faultsWithoutASlot, counted, __ATOMIC_SEQ_CST);
    else
        __atomic_store_n(&slotlessCode, code, __ATOMIC_SEQ_CST);
    return found;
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
    uint32_t thread = platform.GetCurrentThreadId(), code = *pointers->exceptionRecord;
    // The context record lies on the stack the fault was raised on.
    uint64_t context = Address(pointers->contextRecord), stack = AllocationOf(context), seen;
    Slot* slot = SlotOf(thread, &seen);
    if (slot && PhaseOf(seen) == kWalking) {
        // Raised while this thread is in here already.  In its report: no
        // second one.  In the walk (the unwinder read where a wild frame
        // pointer pointed): the walk is in doubt, and the fault it was
        // walking is taken, with its own report.
        ExceptionPointers* walked = slot->walked;
        if (!walked)
            EndAtOnce();
        slot->walked = nullptr;
        TakeFault(walked, thread);
    }
    if (slot) {
        // This thread declined a fault before.  One whose context record
        // lies deeper on the same stack is raised on that fault's way
        // through the handlers, which goes on afterwards; any other shows
        // the thread past it.  Addresses of two stacks say nothing of each
        // other.
        bool insideTheDecline = stack == slot->stack && context < slot->context;
        uint64_t next = insideTheDecline ? (seen & ~kSlotPhase) | kWalking : NextTurn(seen, thread);
        bool takenOver = !SwapWord(*slot, &seen, next);  // that fault being over
        if (takenOver)
            slot = nullptr;
        else if (!insideTheDecline)
            slot->context = 0;
    }
    if (!slot)
        slot = TakeSlot(thread, code);
    if (!slot)
        return kExceptionContinueSearch;
    uint64_t mine = LoadWord(*slot);
    slot->walked = pointers;
    bool declined = FaultHasHandler(pointers);
    slot->walked = nullptr;
    if (!declined)
        TakeFault(pointers, thread);
    if (thread == trap.trapThread) {
        // The main thread's own declined fault is over once it ends.
        __atomic_store_n(&slot->word, uint64_t{static_cast<uint32_t>((mine & ~kSlotPhase) + kSlotTurn)},
                         __ATOMIC_SEQ_CST);
    } else {
        // What shows the fault over first: the main thread's end reads it
        // once it sees the slot declined.  Of a fault raised inside the
        // decline, the outer one's stays.
        if (!slot->context) {
            uint64_t record = Address(pointers->exceptionRecord);
            slot->code = code;
            slot->stack = stack;
            slot->record = AllocationOf(record) == stack ? record : 0;
            slot->context = context;
        }
        __atomic_store_n(&slot->word, (mine & ~kSlotPhase) | kDeclined, __ATOMIC_SEQ_CST);
    }
    return kExceptionContinueSearch;
}

// Whether the fault that held the slot as `then` is decided: the slot moved
// on to another fault or thread (a report of it takes the end by itself),
// or the fault was declined and its thread is past it.
static bool FaultIsDecided(const Slot& slot, uint64_t then)
{
    uint64_t now = LoadWord(slot);
    if ((now ^ then) & ~kSlotPhase)
        return true;
    return PhaseOf(now) == kDeclined && PastItsDecline(slot, now);
}

// The end's bound, and a fault still undecided (null: one waiting for a
// slot): it is reported here, as the fault it is, since nothing shows that
// anything took it.
[[noreturn]] static void ReportUndecided(const Slot* slot, uint32_t thread)
{
    uint32_t code = __atomic_load_n(&slotlessCode, __ATOMIC_SEQ_CST);
    if (slot) {
        code = slot->code;
        if (!slot->context) {
            ExceptionPointers* walked = slot->walked;
            if (!walked)
                WaitForTheReport();  // taken, its report about to begin
            code = *walked->exceptionRecord;
        }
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
    // or declined and maybe still on its way, or waiting for a slot, is
    // waited for until it is decided: were the end to go on, ExitProcess
    // would outrun its report.  Its report takes the end from this claim.
    // A fault whose handler begins later finds the claim in place, and is
    // one after the end.
    // The main thread holds no slot here: it frees its own as its declined
    // fault ends, and reaches its end only outside the trap.
    for (Slot& slot : slots) {
        uint64_t word = LoadWord(slot), none = 0;
        if (ThreadOf(word))
            __atomic_compare_exchange_n(&slot.awaited, &none, word, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST);
    }
    uint64_t start = platform.GetTickCount64();
    for (;;) {
        if (earlier && earlier != waiting)
            WaitForTheReport();
        // Before the slots: a fault that found its slot meanwhile has put
        // what the end awaits of it there.
        bool someWithoutASlot = __atomic_load_n(&faultsWithoutASlot, __ATOMIC_SEQ_CST) != 0;
        const Slot* undecided = nullptr;
        for (Slot& slot : slots) {
            uint64_t then = __atomic_load_n(&slot.awaited, __ATOMIC_SEQ_CST);
            if (!ThreadOf(then))
                continue;
            if (FaultIsDecided(slot, then))
                __atomic_compare_exchange_n(&slot.awaited, &then, uint64_t{0}, false, __ATOMIC_SEQ_CST,
                                            __ATOMIC_SEQ_CST);
            else
                undecided = &slot;
        }
        if (!undecided && !someWithoutASlot) {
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
    Slot* slot = SlotOf(thread, &seen);
    if (slot) {
        // Raised inside this thread's report: no second report.
        if (PhaseOf(seen) != kDeclined)
            EndAtOnce();
        // Its own declined fault, back: the slot goes on to the report.
        if (!SwapWord(*slot, &seen, (seen & ~kSlotPhase) | kWalking))
            slot = nullptr;
    }
    // Without a slot, as in the handler, and reported all the same; a fault
    // inside that report finds the end taken by it.
    if (!slot)
        TakeSlot(thread, *pointers->exceptionRecord);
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
