#include <memory>
#include <string>

#include "host_test.h"
#include "services/console_output.h"
#include "services/fault_trap.h"
#include "services/frame_probe.h"
#include "tool/tool.h"

// A fault as the platform hands it to the vectored handler: its code and a
// context whose Rip lies in the tool's own image (or elsewhere).
struct HostFault {
    uint32_t record[2];  // ExceptionCode, ExceptionFlags
    alignas(16) unsigned char context[kContextBytes] = {};
    ExceptionPointers pointers;

    explicit HostFault(uint32_t faultCode, uint64_t rip = reinterpret_cast<uint64_t>(hostImage) + 0x200)
        : record{faultCode, 0}, pointers{record, context}
    {
        memcpy(context + kContextRipOffset, &rip, 8);
    }
    int32_t Raise() { return FaultTrapHandler(&pointers); }
};

// The platform's dispatch of a fault, as Windows runs it on the raising
// thread: the vectored handlers; then the handlers that the routines on the
// stack declare, all of which pass here (as the stack-cookie check's do),
// up to the tool's entry frame on the main thread; then the process's
// unhandled-exception filter; and last the platform's own end, which ends
// the process with the exception's code.
static void Dispatch(HostFault& fault)
{
    if (host.vectoredHandlers && host.vectoredHandler(&fault.pointers) != kExceptionContinueSearch)
        return;
    if (host.currentThread == 1 &&
        ToolEntryHandler(fault.record, nullptr, fault.context, nullptr) != kDispositionContinueSearch)
        return;
    if (host.unhandledFilter)
        host.unhandledFilter(&fault.pointers);
    platform.TerminateProcess(platform.GetCurrentProcess(), fault.record[0]);
}

static int callbackRuns;
static int32_t codeInCallback;

static void ReturningCallback()
{
    callbackRuns++;
    codeInCallback = LastFaultCode();
}

class FaultTrapTest : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        callbackRuns = 0;
        codeInCallback = 0;
    }
    void TearDown() override
    {
        RemoveFaultTrap();
        HostTest::TearDown();
    }
};

TEST_F(FaultTrapTest, CodeIsMinusOneWhileNoFaultIsHandled)
{
    EXPECT_EQ(LastFaultCode(), -1);
    InstallFaultTrap(ReturningCallback);
    RemoveFaultTrap();
    EXPECT_EQ(LastFaultCode(), -1);
}

TEST_F(FaultTrapTest, InstallTwiceKeepsOneRegistrationRemoveTwiceIsHarmless)
{
    InstallFaultTrap(nullptr);
    InstallFaultTrap(ReturningCallback);
    EXPECT_EQ(host.vectoredHandlers, 1);
    EXPECT_EQ(host.vectoredHandler, &FaultTrapHandler);
    RemoveFaultTrap();
    RemoveFaultTrap();
    EXPECT_EQ(host.vectoredHandlers, 0);
}

TEST_F(FaultTrapTest, TheCallbackSeesTheFaultCodeUnchanged)
{
    for (uint32_t code : {kAccessViolation, 0xC0000094u, 0x80000003u, 0xE0001234u}) {
        InstallFaultTrap(ReturningCallback);  // a process of its own for each fault
        host.exitCode = code;                 // carries the code into the run below
        host.terminated = false;
        EXPECT_EQ(RunOnHost([] { HostFault(host.exitCode).Raise(); }), 1u);
        EXPECT_TRUE(host.terminated);
        EXPECT_EQ(static_cast<uint32_t>(codeInCallback), code);
        EXPECT_EQ(LastFaultCode(), -1);  // set back once the callback came back
    }
    EXPECT_EQ(callbackRuns, 4);
}

TEST_F(FaultTrapTest, WithoutCallbackTheRunEndsWithOneAndWritesNothing)
{
    InstallFaultTrap(nullptr);
    EXPECT_EQ(RunOnHost([] { HostFault(kAccessViolation).Raise(); }), 1u);
    EXPECT_TRUE(host.terminated);
    EXPECT_TRUE(host.writes.empty());
}

// Makes every foreign address a routine of a foreign image of 0x100 bytes
// whose unwind information, at byte 0xA0, declares a handler at byte 0x30
// (no unwind codes: the address is at byte 4).
static void DeclareAForeignHandler()
{
    alignas(4) static uint8_t foreignImage[0x100];
    foreignImage[0] = 'M', foreignImage[1] = 'Z', foreignImage[0x3C] = 0x40;
    foreignImage[0x40] = 'P', foreignImage[0x41] = 'E', foreignImage[0x40 + 24 + 56] = 0x00;
    foreignImage[0x40 + 24 + 57] = 0x01;  // SizeOfImage 0x100
    foreignImage[0xA0] = 1 | kUnwindExceptionHandler << 3;
    foreignImage[0xA4] = 0x30;
    platform.RtlLookupFunctionEntry = [](uint64_t, uint64_t* imageBase) -> const void* {
        static const uint32_t entry[3] = {0x0, 0x40, 0xA0};  // begin, end, UnwindData
        *imageBase = reinterpret_cast<uint64_t>(foreignImage);
        return entry;
    };
}

// A foreign routine without a handler, whose frame the walk must unwind;
// the stack is [0x1000, 0x10000) and the fault's Rsp inside it.
static void DeclareAForeignFrame()
{
    alignas(4) static uint8_t foreignImage[0x100];
    foreignImage[0] = 'M', foreignImage[1] = 'Z', foreignImage[0x3C] = 0x40;
    foreignImage[0x40] = 'P', foreignImage[0x41] = 'E';
    foreignImage[0x40 + 24 + 57] = 0x01;  // SizeOfImage 0x100
    foreignImage[0xA0] = 1;               // version 1, no flags, no unwind codes
    platform.RtlLookupFunctionEntry = [](uint64_t, uint64_t* imageBase) -> const void* {
        static const uint32_t entry[3] = {0x0, 0x40, 0xA0};
        *imageBase = reinterpret_cast<uint64_t>(foreignImage);
        return entry;
    };
    platform.GetCurrentThreadStackLimits = [](uint64_t* low, uint64_t* high) {
        *low = 0x1000, *high = 0x10000;
    };
}

constexpr uint64_t kForeignAddress = 0x7ff812345678;

TEST_F(FaultTrapTest, AFaultWithADeclaredHandlerIsDeclined)
{
    DeclareAForeignHandler();
    InstallFaultTrap(ReturningCallback);
    HostFault fault(kAccessViolation, kForeignAddress);
    EXPECT_EQ(fault.Raise(), kExceptionContinueSearch);
    EXPECT_EQ(callbackRuns, 0);
    EXPECT_EQ(LastFaultCode(), -1);
}

static int earlierFilterCalls;

TEST_F(FaultTrapTest, TheFilterStaysAndPassesFaultsOnOnceTheTrapIsGone)
{
    // A DLL that took the slot later chains to ours, as well-behaved ones
    // do: while the trap is there the chain ends in the trap's report; once
    // it is gone, in the filter the trap replaced, or with none, the platform.
    static VectoredHandler chainedTo;
    struct Case {
        const char* what;
        VectoredHandler earlier;
        bool aDllChains;
        int32_t passedOn;  // what the chain answers after removal
    };
    const Case cases[] = {
        {"an earlier filter", [](ExceptionPointers*) { earlierFilterCalls++; return int32_t{1}; }, false, 1},
        {"an earlier filter, a DLL chaining to ours",
         [](ExceptionPointers*) { earlierFilterCalls++; return int32_t{1}; }, true, 1},
        {"no earlier filter", nullptr, false, kExceptionContinueSearch},
        {"no earlier filter, a DLL chaining to ours", nullptr, true, kExceptionContinueSearch},
    };
    for (const Case& c : cases) {
        ResetHost();
        StartHostProcess();
        earlierFilterCalls = 0;
        host.unhandledFilter = c.earlier;
        InstallFaultTrap(nullptr);
        InstallFaultTrap(ReturningCallback);
        EXPECT_EQ(host.unhandledFilter, &UnclaimedFaultFilter) << c.what;
        if (c.aDllChains) {
            // cppcheck takes the table's entry for the Windows routine of that name.
            // cppcheck-suppress AssignmentIntegerToAddress
            chainedTo = platform.SetUnhandledExceptionFilter(
                [](ExceptionPointers* pointers) { return chainedTo(pointers); });
            EXPECT_EQ(chainedTo, &UnclaimedFaultFilter) << c.what;
        }
        VectoredHandler inTheSlot = host.unhandledFilter;
        callbackRuns = 0;
        EXPECT_EQ(RunOnHost([] {
            HostFault fault(0xC0000094u, kForeignAddress);
            host.unhandledFilter(&fault.pointers);
        }), 1u) << c.what;
        EXPECT_EQ(callbackRuns, 1) << c.what;
        RemoveFaultTrap();
        RemoveFaultTrap();
        EXPECT_EQ(host.unhandledFilter, inTheSlot) << c.what << ": the slot is left alone";
        HostFault fault(0xC0000094u, kForeignAddress);
        EXPECT_EQ(host.unhandledFilter(&fault.pointers), c.passedOn) << c.what;
        EXPECT_EQ(earlierFilterCalls, c.earlier ? 1 : 0) << c.what;
        EXPECT_EQ(callbackRuns, 1) << c.what << ": no report once the trap is gone";
        // Installed again, the trap places no second filter in front of its own.
        InstallFaultTrap(ReturningCallback);
        EXPECT_EQ(host.unhandledFilter, inTheSlot) << c.what;
        RemoveFaultTrap();
        EXPECT_EQ(UnclaimedFaultFilter(&fault.pointers), c.passedOn) << c.what;
    }
    // No registration, no trap: the filter stays out too.
    ResetHost();
    StartHostProcess();
    platform.AddVectoredExceptionHandler = [](uint32_t, VectoredHandler) -> PlatformHandle {
        return nullptr;
    };
    InstallFaultTrap(ReturningCallback);
    EXPECT_EQ(host.unhandledFilter, nullptr);
}

static void CallbackFaultingAgain()
{
    callbackRuns++;
    HostFault(kAccessViolation).Raise();
}

TEST_F(FaultTrapTest, AFaultInsideAReportFromTheFilterEndsTheProcessAtOnce)
{
    InstallFaultTrap(CallbackFaultingAgain);
    EXPECT_EQ(RunOnHost([] {
        HostFault fault(0xC0000094u, kForeignAddress);
        host.unhandledFilter(&fault.pointers);
    }), 1u);
    EXPECT_TRUE(host.terminated);
    EXPECT_EQ(callbackRuns, 1);
}

TEST_F(FaultTrapTest, AFaultOutsideTheToolWithoutHandlerIsTaken)
{
    InstallFaultTrap(ReturningCallback);
    EXPECT_EQ(RunOnHost([] { HostFault(kAccessViolation, kForeignAddress).Raise(); }), 1u);
    EXPECT_EQ(callbackRuns, 1);
}

static void FaultingCallback()
{
    callbackRuns++;
    HostFault(kAccessViolation).Raise();  // a second fault inside the report
    callbackRuns += 100;                  // never reached
}

TEST_F(FaultTrapTest, AFaultInsideTheReportEndsTheProcessAtOnce)
{
    InstallFaultTrap(FaultingCallback);
    EXPECT_EQ(RunOnHost([] { HostFault(kAccessViolation).Raise(); }), 1u);
    EXPECT_TRUE(host.terminated);
    EXPECT_EQ(callbackRuns, 1);
}

static bool secondThreadParked;

static void CallbackMeetingASecondThread()
{
    callbackRuns++;
    // The other thread's fault waits for this report.
    secondThreadParked = RunAsThread(2, [] { HostFault(kAccessViolation).Raise(); });
}

TEST_F(FaultTrapTest, AFaultOnAnotherThreadWaitsForTheReport)
{
    secondThreadParked = false;
    InstallFaultTrap(CallbackMeetingASecondThread);
    EXPECT_EQ(RunOnHost([] { HostFault(kAccessViolation).Raise(); }), 1u);
    EXPECT_TRUE(secondThreadParked);
    EXPECT_EQ(host.waits, std::vector<uint32_t>{kReportWaitMilliseconds}) << "a bounded wait";
    EXPECT_EQ(callbackRuns, 1);
}

TEST_F(FaultTrapTest, PreparingKeepsTheErrorModeBitsAndStackBack)
{
    host.errorMode = 0x8000;  // SEM_NOOPENFILEERRORBOX, set by whoever started the run
    PrepareForFaults();
    EXPECT_EQ(host.errorMode, 0x8000u | kSemFailCriticalErrors | kSemNoGpFaultErrorBox);
    EXPECT_EQ(host.stackGuarantee, kStackGuaranteeBytes);
}

TEST_F(FaultTrapTest, TheEntryFramesHandlerTakesFaultsOnlyWhileTheTrapIsInstalled)
{
    // Before the trap and after it, faults stay the platform's; an unwind
    // passing through is never one to take.
    HostFault fault(kAccessViolation, kForeignAddress);
    EXPECT_EQ(ToolEntryHandler(fault.record, nullptr, fault.context, nullptr), kDispositionContinueSearch);
    InstallFaultTrap(ReturningCallback);
    fault.record[1] = 2;  // EXCEPTION_UNWINDING
    EXPECT_EQ(ToolEntryHandler(fault.record, nullptr, fault.context, nullptr), kDispositionContinueSearch);
    RemoveFaultTrap();
    fault.record[1] = 0;
    EXPECT_EQ(ToolEntryHandler(fault.record, nullptr, fault.context, nullptr), kDispositionContinueSearch);
    EXPECT_EQ(callbackRuns, 0);
    InstallFaultTrap(ReturningCallback);
    EXPECT_EQ(RunOnHost([] {
        HostFault taken(0xC00000FDu, kForeignAddress);  // a stack overflow
        ToolEntryHandler(taken.record, nullptr, taken.context, nullptr);
    }), 1u);
    EXPECT_EQ(callbackRuns, 1);
    EXPECT_EQ(static_cast<uint32_t>(codeInCallback), 0xC00000FDu);
}

TEST_F(FaultTrapTest, ARM64ECCodeIsDeclinedOnlyWhereNtdllTellsIt)
{
    // On ARM64 Windows ntdll tells EC code; on x64 Windows it has no such
    // routine, and the same fault is taken.
    host.arm64 = true;
    host.ecCodeStart = kForeignAddress & ~0xFFFFull, host.ecCodeEnd = host.ecCodeStart + 0x10000;
    InstallFaultTrap(ReturningCallback);
    HostFault fault(kAccessViolation, kForeignAddress);
    EXPECT_EQ(fault.Raise(), kExceptionContinueSearch);
    EXPECT_EQ(callbackRuns, 0);
    RemoveFaultTrap();
    ResetHost();
    StartHostProcess();
    InstallFaultTrap(ReturningCallback);
    EXPECT_EQ(platform.RtlIsEcCode, nullptr);
    EXPECT_EQ(RunOnHost([] { HostFault(kAccessViolation, kForeignAddress).Raise(); }), 1u);
    EXPECT_EQ(callbackRuns, 1);
}

TEST_F(FaultTrapTest, CloseEventRemovesTheTrapCtrlCLeavesIt)
{
    InstallFaultTrap(ReturningCallback);
    EXPECT_EQ(ConsoleCloseHandler(kCtrlCEvent), 0);
    EXPECT_EQ(host.vectoredHandlers, 1);
    EXPECT_EQ(ConsoleCloseHandler(kCtrlCloseEvent), 0);
    EXPECT_EQ(host.vectoredHandlers, 0);
    EXPECT_EQ(ConsoleCloseHandler(kCtrlCloseEvent), 0);  // nothing left to remove
}

// A fault in the middle of a whole run: FindWindowW faults in the tool's code.
struct ReportCase {
    uint32_t code;
    std::u16string message;
};

class FaultReportTest : public ::testing::TestWithParam<ReportCase> {};

static uint32_t raisedCode;

TEST_P(FaultReportTest, EndsTheRunWithItsMessage)
{
    ResetHost();
    raisedCode = GetParam().code;
    host.commandLine = u"renomix \"Some window\" x";
    platform.FindWindowW = [](const char16_t*, const char16_t*) -> PlatformHandle {
        HostFault fault(raisedCode);
        host.vectoredHandler(&fault.pointers);
        return nullptr;
    };
    EXPECT_EQ(RunToolOnHost(), 1u);
    EXPECT_EQ(host.file, FileBytes({u"", GetParam().message}));
    EXPECT_EQ(host.flushes, 2) << "each line flushed before the process ends";
    // Once the message is out the process ends at once: after a fault,
    // nothing else the run holds can be trusted to be taken apart.
    EXPECT_TRUE(host.terminated);
    EXPECT_EQ(host.vectoredHandlers, 1);
    EXPECT_FALSE(host.memoryReleased);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, FaultReportTest,
    ::testing::Values(ReportCase{kAccessViolation, u"Memory allocation/write error."},
                      ReportCase{0xC0000094u, u"An unknown error occured."},
                      ReportCase{0x80000003u, u"An unknown error occured."},
                      ReportCase{0xC000001Du, u"An unknown error occured."}));

static bool aDllTakesTheFilter;

TEST(FaultTrapInRun, ADeclinedFaultThatNobodyTakesIsReported)
{
    // A system routine declares a handler that does not take the fault (on
    // Windows, the stack-cookie check's): the trap declines, the handler
    // passes, and the fault reaches the tool's entry frame on the main
    // thread, or the trap's filter on another: also when a DLL has taken
    // the filter's slot since, which only the main thread survives.
    struct Case {
        const char* what;
        uint32_t thread;
        bool dllTakesTheFilter;
        uint32_t exitCode;
        bool reported;
    };
    const Case cases[] = {
        {"main thread", 1, false, 1, true},
        {"main thread, filter taken by a DLL", 1, true, 1, true},
        {"second thread", 2, false, 1, true},
        {"second thread, filter taken by a DLL", 2, true, 0xC0000094u, false},
    };
    for (const Case& c : cases) {
        ResetHost();
        DeclareAForeignHandler();
        host.commandLine = u"renomix \"Some window\" x";
        host.currentThread = c.thread;
        aDllTakesTheFilter = c.dllTakesTheFilter;
        platform.FindWindowW = [](const char16_t*, const char16_t*) -> PlatformHandle {
            if (aDllTakesTheFilter)  // passes everything on
                host.unhandledFilter = [](ExceptionPointers*) { return int32_t{0}; };
            HostFault fault(0xC0000094u, kForeignAddress);
            Dispatch(fault);
            return nullptr;
        };
        EXPECT_EQ(RunToolOnHost(), c.exitCode) << c.what;
        EXPECT_TRUE(host.terminated) << c.what;
        EXPECT_EQ(host.file, c.reported ? FileBytes({u"", u"An unknown error occured."}) : "") << c.what;
    }
}

// The main thread ends a run while another thread faults, at each step of
// its end.  Whichever of the two comes first decides how the run ends.
static int endStep, stepsSeen;

static void AtEachStep()
{
    if (++stepsSeen != endStep)
        return;
    // Another thread faults now.  Once the trap is gone its fault is the
    // platform's: the stand-in crashes at once with the fault's code.
    RunAsThread(2, [] {
        HostFault fault(kAccessViolation);
        Dispatch(fault);
    });
}

TEST(FaultTrapInRun, AFaultOnAnotherThreadAsTheRunEndsIsTheTrapsUntilItIsGone)
{
    struct Step {
        const char* what;
        uint32_t exitCode;  // of the whole run
        bool reported;
    };
    // The steps of the end, as the main thread meets them after a -v.
    // While the trap is there a fault ends the run with 1: with its report
    // when it comes first, at once and without a word once the main thread
    // has decided its end (here the main thread is held meanwhile; on
    // Windows such a fault races its ExitProcess).  Once the trap is gone, the fault is the
    // platform's, which here crashes with the fault's code; on Windows the
    // main thread's ExitProcess, which ends the other threads first, may end
    // the run with its own code instead.
    const Step steps[] = {
        {"before the end", 1, true},
        {"removing the vectored handler", 1, false},
        {"releasing the memory", kAccessViolation, false},
        {"ending the process", kAccessViolation, false},
    };
    for (int step = 1; step <= 4; step++) {
        ResetHost();
        host.commandLine = u"renomix -v";
        endStep = step, stepsSeen = 0;
        static PlatformCalls real;
        real = platform;
        platform.WriteFile = [](PlatformHandle output, const void* bytes, uint32_t count,
                                uint32_t* written) {
            int ok = real.WriteFile(output, bytes, count, written);
            if (host.file.size() == FileBytes({u"", u"Renomix v" RENOMIX_VERSION, u"", u"Last updated: " RENOMIX_DATE}).size())
                AtEachStep();  // the version screen's last line is still to come
            return ok;
        };
        platform.RemoveVectoredExceptionHandler = [](PlatformHandle registration) {
            AtEachStep();
            return real.RemoveVectoredExceptionHandler(registration);
        };
        platform.VirtualFree = [](void* block) {
            AtEachStep();
            real.VirtualFree(block);
        };
        platform.ExitProcess = [](uint32_t exitCode) {
            AtEachStep();
            real.ExitProcess(exitCode);
        };
        const Step& s = steps[step - 1];
        EXPECT_EQ(RunToolOnHost(), s.exitCode) << s.what;
        EXPECT_TRUE(host.terminated) << s.what;
        bool reported = host.file.find(FileBytes({u"", u"Memory allocation/write error."})) != std::string::npos;
        EXPECT_EQ(reported, s.reported) << s.what;
        EXPECT_FALSE(host.sleptForever) << s.what;
    }
}

// Thread 2 faults while the main thread writes the version screen, and the
// main thread reaches its end while thread 2 is still in the trap's walk.
enum class InTheWalk { TakesTheFault, Declines, NeverEnds };
static InTheWalk walkGoesOn;
static bool mainThreadReachedItsEnd, walkStarted;

TEST(FaultTrapInRun, TheMainThreadsEndWaitsForAFaultStillInTheWalk)
{
    struct Case {
        const char* what;
        InTheWalk walk;
        uint32_t exitCode;
        bool reported;
        uint32_t mainThreadsWait;  // in all, in milliseconds
    };
    const Case cases[] = {
        // ExitProcess would have outrun the report.
        {"the fault is taken", InTheWalk::TakesTheFault, 1, true, kHandlerWaitStepMilliseconds},
        // Declined, and thread 2's stack back above the fault's record by
        // the time the main thread's end looks again.
        {"the fault is declined", InTheWalk::Declines, 0, false, kHandlerWaitStepMilliseconds},
        // A fault raised and never declined: the run is no success, and the
        // end reports it once its wait is over.
        {"the walk never ends", InTheWalk::NeverEnds, 1, true, kReportWaitMilliseconds},
    };
    for (const Case& c : cases) {
        ResetHost();
        host.commandLine = u"renomix -v";
        walkGoesOn = c.walk;
        mainThreadReachedItsEnd = walkStarted = false;
        static PlatformCalls real;
        real = platform;
        platform.GetStdHandle = [](uint32_t which) {
            if (host.currentThread == 1 && !walkStarted) {
                walkStarted = true;
                // Its record stays where it is while the thread is held.
                RunAsThread(2, [] {
                    static HostFault fault(kAccessViolation, kForeignAddress);
                    fault.Raise();
                });
            }
            return real.GetStdHandle(which);
        };
        platform.RtlLookupFunctionEntry = [](uint64_t address, uint64_t* imageBase) -> const void* {
            if (walkGoesOn == InTheWalk::NeverEnds)
                platform.Sleep(0xFFFFFFFFu);  // parks this thread for good, in the walk
            if (!mainThreadReachedItsEnd)
                mainThreadReachedItsEnd = RunAsThread(1, EndProgram);  // parks there, waiting
            if (walkGoesOn == InTheWalk::Declines) {
                host.threadStacks[2] = UINT64_MAX;  // past the fault, however deep its record
                DeclareAForeignHandler();
                return platform.RtlLookupFunctionEntry(address, imageBase);
            }
            return nullptr;  // and no word on the stack: the fault is taken
        };
        uint32_t exitCode = RunToolOnHost();
        EXPECT_EQ(exitCode, c.exitCode) << c.what;
        bool reported = host.file.find(FileBytes({u"", u"Memory allocation/write error."})) != std::string::npos;
        EXPECT_EQ(reported, c.reported) << c.what;
        EXPECT_EQ(mainThreadReachedItsEnd, c.walk != InTheWalk::NeverEnds) << c.what;
        uint32_t waited = 0;
        for (uint32_t wait : host.waits)
            waited += wait == 0xFFFFFFFFu ? 0 : wait;
        EXPECT_EQ(waited, c.mainThreadsWait) << c.what;
        EXPECT_FALSE(host.sleptForever) << c.what;
    }
}

// Faults of thread 2's at places of their own: `deeper`'s record lies
// below `higher`'s, as on a stack.
struct FaultsOnAStack {
    HostFault onAnotherFiber{0xC0000094u, kForeignAddress};  // lowest, but on a stack of its own
    HostFault deeper{0xC0000094u, kForeignAddress};
    HostFault higher{0xC0000094u, kForeignAddress};
};
static FaultsOnAStack threadTwosFaults;

// Allocations other than the thread's stack: one that holds `higher`'s
// exception record (in ElsewhereFor), and the stack of another fiber.
constexpr uint64_t kElsewhere = 0x70000, kAnotherStack = 0x90000;

static uint64_t AnotherStackFor(uint64_t address)
{
    bool fiber = address == kAnotherStack ||
                 address == reinterpret_cast<uint64_t>(threadTwosFaults.onAnotherFiber.context);
    return fiber ? kAnotherStack : 0x10000;
}

static uint64_t ElsewhereFor(uint64_t address)
{
    return address == reinterpret_cast<uint64_t>(threadTwosFaults.higher.record) ? kElsewhere
                                                                                 : AnotherStackFor(address);
}

static uint64_t RecordOf(const HostFault& fault)
{
    return reinterpret_cast<uint64_t>(fault.record);
}

// Where a thread's stack pointer stands while the platform passes its
// fault on to the handlers on its stack, and once one of them took it.
static uint64_t InItsDispatch(const HostFault& fault)
{
    return RecordOf(fault) - 0x800;
}

static uint64_t PastIt(const HostFault& fault)
{
    return RecordOf(fault) + 0x800;
}

// Thread 2's fault is declined (a routine on its stack declares a handler)
// while the main thread writes the version screen, and is still on its way
// through the handlers on thread 2's stack as the main thread's end
// begins.  Some steps of that end later, it is decided.
enum class ThenItsFault { ComesBackToTheFilter, IsTakenByAHandler, EndsWithItsThread, RaisesAgainInside,
                          StaysUndecided, OnTheMainThread, IsUnwound, WrittenOverWhereItCannotBeRead,
                          ItsFlagsChangedOnItsWay, IsWrittenOver, ComesBackAfterOneDeeper,
                          ElsewhereIsTakenByAHandler, ElsewhereIsWrittenOver, GoesToAnotherStack,
                          RaisesElsewhereInside, EndsAsItIsLookedAt, FaultsOnAnotherStack,
                          GoesToAnotherStackItsOwnDeleted };
static ThenItsFault thenItsFault;
static uint32_t stepsUntilDecided, endSteps;
static bool declineRaised;

static void DecideThreadTwosFault()
{
    const HostFault& fault = threadTwosFaults.higher;
    switch (thenItsFault) {
    case ThenItsFault::ComesBackToTheFilter:
    case ThenItsFault::ComesBackAfterOneDeeper:
        RunAsThread(2, [] { host.unhandledFilter(&threadTwosFaults.higher.pointers); });
        break;
    case ThenItsFault::IsUnwound:
        // A handler took it, and the platform unwinds to that handler's
        // frame, its stack pointer still below the record.
        threadTwosFaults.higher.record[1] |= 0x2;  // EXCEPTION_UNWINDING
        break;
    case ThenItsFault::IsWrittenOver:
        // Its thread, past it, went deeper again, and its calls wrote there.
        threadTwosFaults.higher.record[0] = 0x12345678;
        break;
    case ThenItsFault::WrittenOverWhereItCannotBeRead:
        // The same, in a page that is not to be read from another thread.
        threadTwosFaults.higher.record[0] = 0x12345678;
        host.memoryProtection = kPageReadWrite | 0x100;  // PAGE_GUARD
        break;
    case ThenItsFault::ItsFlagsChangedOnItsWay:
        // The dispatch sets and clears flags of its own as it passes it on.
        threadTwosFaults.higher.record[1] |= 0x10 | 0x80;
        break;
    case ThenItsFault::IsTakenByAHandler:
    case ThenItsFault::ElsewhereIsTakenByAHandler:
        host.threadStacks[2] = PastIt(fault);
        break;
    case ThenItsFault::ElsewhereIsWrittenOver:
        // A record of the program's own, in its heap, used again for
        // something else: that says nothing of the fault's dispatch.
        threadTwosFaults.higher.record[0] = 0x12345678;
        break;
    case ThenItsFault::EndsAsItIsLookedAt:
        // Between its opening and its suspension.
        static PlatformHandle (*openBefore)(uint32_t);
        openBefore = platform.OpenThread;
        platform.OpenThread = [](uint32_t thread) {
            PlatformHandle opened = openBefore(thread);
            host.threadStacks.erase(thread);
            return opened;
        };
        break;
    case ThenItsFault::FaultsOnAnotherStack:
        // Past it, on another fiber, a new fault, which began after the end
        // did: however its addresses compare, it is not inside the first.
        RunAsThread(2, [] { EXPECT_EQ(threadTwosFaults.onAnotherFiber.Raise(), kExceptionContinueSearch); });
        break;
    case ThenItsFault::GoesToAnotherStack:
        // A fiber switched away, maybe in a handler, its stack still there.
        host.threadStacks[2] = kAnotherStack;
        break;
    case ThenItsFault::GoesToAnotherStackItsOwnDeleted:
        // The same, and that fiber deleted, stack and all: its fault is over.
        host.threadStacks[2] = kAnotherStack;
        host.allocationOf = [](uint64_t address) {
            return address == reinterpret_cast<uint64_t>(threadTwosFaults.higher.context) ? 0
                                                                                          : AnotherStackFor(address);
        };
        break;
    case ThenItsFault::RaisesElsewhereInside:
        // A handler on its way raises an exception of its own, from a record
        // in another allocation, deeper on the stack.
        if (endSteps == stepsUntilDecided) {
            RunAsThread(2, [] {
                static uint32_t elsewhere[2] = {0xE0000001u, 0};
                ExceptionPointers pointers = {elsewhere, threadTwosFaults.deeper.context};
                EXPECT_EQ(FaultTrapHandler(&pointers), kExceptionContinueSearch);
            });
        } else {
            RunAsThread(2, [] { host.unhandledFilter(&threadTwosFaults.higher.pointers); });
        }
        break;
    case ThenItsFault::EndsWithItsThread:
        host.threadStacks.erase(2);
        break;
    case ThenItsFault::RaisesAgainInside:
        // A handler on its way faults, deeper on the stack, and the trap
        // declines that one too; a handler takes it.  The first is still
        // under way, and comes back at last.
        if (endSteps == stepsUntilDecided) {
            RunAsThread(2, [] { EXPECT_EQ(threadTwosFaults.deeper.Raise(), kExceptionContinueSearch); });
            host.threadStacks[2] = (RecordOf(threadTwosFaults.deeper) + RecordOf(fault)) / 2;
        } else {
            RunAsThread(2, [] { host.unhandledFilter(&threadTwosFaults.higher.pointers); });
        }
        break;
    case ThenItsFault::StaysUndecided:
    case ThenItsFault::OnTheMainThread:
        break;
    }
}

TEST(FaultTrapInRun, ADeclinedFaultHoldsTheMainThreadsEndUntilItIsDecided)
{
    struct Case {
        const char* what;
        ThenItsFault then;
        uint32_t exitCode;
        bool reported;
        uint32_t mainThreadsWait;  // in all, in milliseconds
    };
    constexpr uint32_t kSteps = 30;  // far longer than any fixed grace would be
    const Case cases[] = {
        {"no handler takes it", ThenItsFault::ComesBackToTheFilter, 1, true,
         kSteps * kHandlerWaitStepMilliseconds},
        {"a handler takes it", ThenItsFault::IsTakenByAHandler, 0, false,
         kSteps * kHandlerWaitStepMilliseconds},
        {"its thread ends meanwhile", ThenItsFault::EndsWithItsThread, 0, false,
         kSteps * kHandlerWaitStepMilliseconds},
        {"a fault raised on its way", ThenItsFault::RaisesAgainInside, 1, true,
         2 * kSteps * kHandlerWaitStepMilliseconds},
        {"the platform unwinds it", ThenItsFault::IsUnwound, 0, false, kSteps * kHandlerWaitStepMilliseconds},
        {"its record written over", ThenItsFault::IsWrittenOver, 0, false, kSteps * kHandlerWaitStepMilliseconds},
        {"its record written over where it cannot be read", ThenItsFault::WrittenOverWhereItCannotBeRead, 1, true,
         kReportWaitMilliseconds},
        {"its flags changed on its way", ThenItsFault::ItsFlagsChangedOnItsWay, 1, true, kReportWaitMilliseconds},
        // Declined deeper first, and that one over: the fault under way is
        // the later one, whose record lies higher.
        {"one declined deeper before it", ThenItsFault::ComesBackAfterOneDeeper, 1, true,
         kSteps * kHandlerWaitStepMilliseconds},
        // Its exception record was raised from elsewhere than its stack: its
        // context record, on the stack, still tells; the record does not.
        {"raised from elsewhere, a handler takes it", ThenItsFault::ElsewhereIsTakenByAHandler, 0, false,
         kSteps * kHandlerWaitStepMilliseconds},
        {"raised from elsewhere, the record written over", ThenItsFault::ElsewhereIsWrittenOver, 1, true,
         kReportWaitMilliseconds},
        {"its thread ends as the end looks at it", ThenItsFault::EndsAsItIsLookedAt, 0, false,
         kSteps * kHandlerWaitStepMilliseconds},
        {"a fault of its thread's on another stack", ThenItsFault::FaultsOnAnotherStack, 0, false,
         kSteps * kHandlerWaitStepMilliseconds},
        // Nothing tells a fiber switched away in the fault's handler from one
        // switched away once a handler took it.
        {"its thread on another stack", ThenItsFault::GoesToAnotherStack, 1, true, kReportWaitMilliseconds},
        {"its thread on another stack, the fault's gone", ThenItsFault::GoesToAnotherStackItsOwnDeleted, 0, false,
         kSteps * kHandlerWaitStepMilliseconds},
        {"a fault raised from elsewhere on its way", ThenItsFault::RaisesElsewhereInside, 1, true,
         2 * kSteps * kHandlerWaitStepMilliseconds},
        // Nothing shows it over: the run is no success, and says so.
        {"undecided at the bound", ThenItsFault::StaysUndecided, 1, true, kReportWaitMilliseconds},
        // The main thread's own declined fault is over once it ends.
        {"declined on the main thread", ThenItsFault::OnTheMainThread, 0, false, 0},
    };
    for (const Case& c : cases) {
        ResetHost();
        DeclareAForeignHandler();
        host.commandLine = u"renomix -v";
        host.threadStacks[2] = InItsDispatch(threadTwosFaults.deeper);
        threadTwosFaults.higher.record[0] = 0xC0000094u;
        threadTwosFaults.higher.record[1] = 0;
        bool elsewhere = c.then == ThenItsFault::ElsewhereIsTakenByAHandler ||
                         c.then == ThenItsFault::ElsewhereIsWrittenOver;
        host.allocationOf = elsewhere ? ElsewhereFor : AnotherStackFor;
        thenItsFault = c.then;
        stepsUntilDecided = kSteps;
        endSteps = 0;
        declineRaised = false;
        static PlatformCalls real;
        real = platform;
        platform.GetStdHandle = [](uint32_t which) {
            if (host.currentThread == 1 && !declineRaised) {
                declineRaised = true;
                if (thenItsFault == ThenItsFault::OnTheMainThread) {
                    EXPECT_EQ(HostFault(0xC0000094u, kForeignAddress).Raise(), kExceptionContinueSearch);
                } else if (thenItsFault == ThenItsFault::ComesBackAfterOneDeeper) {
                    RunAsThread(2, [] {
                        EXPECT_EQ(threadTwosFaults.deeper.Raise(), kExceptionContinueSearch);
                        EXPECT_EQ(threadTwosFaults.higher.Raise(), kExceptionContinueSearch);
                    });
                    host.threadStacks[2] = (RecordOf(threadTwosFaults.deeper) + RecordOf(threadTwosFaults.higher)) / 2;
                } else {
                    RunAsThread(2, [] { EXPECT_EQ(threadTwosFaults.higher.Raise(), kExceptionContinueSearch); });
                }
            }
            return real.GetStdHandle(which);
        };
        platform.Sleep = [](uint32_t milliseconds) {
            real.Sleep(milliseconds);
            if (host.currentThread == 1 && milliseconds == kHandlerWaitStepMilliseconds &&
                ++endSteps % stepsUntilDecided == 0)
                DecideThreadTwosFault();
        };
        EXPECT_EQ(RunToolOnHost(), c.exitCode) << c.what;
        EXPECT_TRUE(declineRaised) << c.what;
        bool reported = host.file.find(FileBytes({u"", u"An unknown error occured."})) != std::string::npos;
        EXPECT_EQ(reported, c.reported) << c.what;
        uint32_t waited = 0;
        for (uint32_t wait : host.waits)
            waited += wait;
        EXPECT_EQ(waited, c.mainThreadsWait) << c.what;
        EXPECT_EQ(host.threadsSuspended, 0) << c.what;
        EXPECT_EQ(host.threadsLookedAt.empty(), c.then == ThenItsFault::OnTheMainThread) << c.what;
    }
}

static void DeclineOnThreadTwo()
{
    RunAsThread(2, [] { EXPECT_EQ(threadTwosFaults.higher.Raise(), kExceptionContinueSearch); });
}

// A run of -v in which thread 2's fault at threadTwosFaults.higher is
// declined as the version screen begins, thread 2 then on its way.
static void DeclineOnThreadTwoAsTheScreenBegins()
{
    ResetHost();
    DeclareAForeignHandler();
    host.commandLine = u"renomix -v";
    host.threadStacks[2] = InItsDispatch(threadTwosFaults.deeper);
    declineRaised = false;
    static PlatformCalls beforeIt;
    beforeIt = platform;
    platform.GetStdHandle = [](uint32_t which) {
        if (host.currentThread == 1 && !declineRaised) {
            declineRaised = true;
            DeclineOnThreadTwo();
        }
        return beforeIt.GetStdHandle(which);
    };
}

TEST(FaultTrapInRun, TheEndsBoundIsTimeByTheClockNotACountOfWaits)
{
    // Each wait of 10 ms lasts a whole tick of 16 ms, as Windows' Sleep does
    // at its default timer resolution; thread 2's declined fault stays on
    // its way all along.
    DeclineOnThreadTwoAsTheScreenBegins();
    static PlatformCalls real;
    real = platform;
    platform.Sleep = [](uint32_t milliseconds) {
        real.Sleep(milliseconds);
        host.clock += 6;
    };
    EXPECT_EQ(RunToolOnHost(), 1u);
    EXPECT_NE(host.file.find(FileBytes({u"", u"An unknown error occured."})), std::string::npos);
    EXPECT_EQ(host.waits.size(), (kReportWaitMilliseconds + 15) / 16);
}

// Thread 2 faults again and again at the same place in a foreign routine
// whose handler takes each fault, while the main thread writes the version
// screen and at every step of its end; whenever the end looks, thread 2 is
// inside one of them.  The fault under way as the end began is over once
// thread 2 faults again, and the run stays a success at once.
static bool nextFaultInItsWalk;

TEST(FaultTrapInRun, ASuccessStaysASuccessWhileAnotherThreadDeclinesAllAlong)
{
    struct Case {
        const char* what;
        // The next fault is in its walk when the end looks, as a thread
        // whose walks are slow often is.
        bool inItsWalk;
    };
    const Case cases[] = {
        {"each fault declined before the main thread looks", false},
        {"the next fault in its walk", true},
    };
    for (const Case& c : cases) {
        DeclineOnThreadTwoAsTheScreenBegins();
        nextFaultInItsWalk = c.inItsWalk;
        endSteps = 0;
        static PlatformCalls real;
        real = platform;
        platform.Sleep = [](uint32_t milliseconds) {
            if (host.currentThread == 1 && milliseconds == kHandlerWaitStepMilliseconds) {
                endSteps++;
                DeclineOnThreadTwo();
            }
            real.Sleep(milliseconds);
        };
        platform.RtlLookupFunctionEntry = [](uint64_t address, uint64_t* imageBase) -> const void* {
            if (host.currentThread == 2 && nextFaultInItsWalk && endSteps > 0)
                platform.Sleep(0xFFFFFFFFu);  // parks thread 2 in its walk, its slot held
            return real.RtlLookupFunctionEntry(address, imageBase);
        };
        EXPECT_EQ(RunToolOnHost(), 0u) << c.what;
        EXPECT_EQ(host.file.find(FileBytes({u"", u"An unknown error occured."})), std::string::npos) << c.what;
        EXPECT_EQ(endSteps, 1u) << c.what;
        EXPECT_FALSE(host.sleptForever) << c.what;
    }
}

// Threads 2 to 17 decline a fault each, one in every slot of the handler,
// while the main thread writes the version screen.
static uint32_t lastThreadsLook;
static HostFault* slotFaults[kBusySlots + 3];  // by thread
static std::unique_ptr<HostFault> ownFaults[kBusySlots + 3];  // those made for the threads

static void GiveAFault(uint32_t thread)
{
    if (!ownFaults[thread])
        ownFaults[thread].reset(new HostFault(0xC0000094u, kForeignAddress));
    if (!slotFaults[thread])
        slotFaults[thread] = ownFaults[thread].get();
}

static void DeclineOnThread(uint32_t thread)
{
    static uint32_t faulting;
    faulting = thread;
    RunAsThread(thread, [] { EXPECT_EQ(slotFaults[faulting]->Raise(), kExceptionContinueSearch); });
}

static void FillEverySlotWithADecline()
{
    for (uint32_t thread = 2; thread < kBusySlots + 2; thread++) {
        GiveAFault(thread);
        host.threadStacks[thread] = InItsDispatch(*slotFaults[thread]);
        DeclineOnThread(thread);
    }
}

TEST(FaultTrapInRun, TheEndWaitsForADeclinedFaultInAnySlot)
{
    // All their handlers take their faults at once but the last one's, whose
    // fault comes back to the filter some steps into the main thread's end.
    ResetHost();
    DeclareAForeignHandler();
    host.commandLine = u"renomix -v";
    declineRaised = false;
    endSteps = 0;
    static PlatformCalls real;
    real = platform;
    platform.GetStdHandle = [](uint32_t which) {
        if (host.currentThread == 1 && !declineRaised) {
            declineRaised = true;
            FillEverySlotWithADecline();
            for (uint32_t thread = 2; thread < kBusySlots + 1; thread++)
                host.threadStacks[thread] = PastIt(*slotFaults[thread]);
        }
        return real.GetStdHandle(which);
    };
    platform.Sleep = [](uint32_t milliseconds) {
        if (host.currentThread == 1 && milliseconds == kHandlerWaitStepMilliseconds && ++endSteps == 3)
            RunAsThread(kBusySlots + 1, [] { host.unhandledFilter(&slotFaults[kBusySlots + 1]->pointers); });
        real.Sleep(milliseconds);
    };
    EXPECT_EQ(RunToolOnHost(), 1u);
    EXPECT_NE(host.file.find(FileBytes({u"", u"An unknown error occured."})), std::string::npos);
    EXPECT_EQ(endSteps, 3u);
}

TEST(FaultTrapInRun, AThreadKeepsItsSlotForItsNextFaultAndGivesItUpOncePastTheDecline)
{
    struct Case {
        const char* what;
        uint32_t nextThread;  // faults once every slot holds a decline
        bool othersPast;      // the other threads are past their declined faults
        bool nextThreadWaits; // for a slot
        uint32_t exitCode;
        // The new thread's wait for a slot runs out, and its own handler
        // then takes the fault, unwalked: nothing ever shows it decided.
        bool givesUp = false;
    };
    const Case cases[] = {
        // The last slot's thread faults again at the same place: its slot is
        // its own still, and the end waits for that fault.
        {"the last slot's thread again", kBusySlots + 1, false, false, 1},
        // A new thread takes over the slot of one that is past its fault, and
        // the end waits for the new thread's own fault, which comes back to
        // the filter.
        {"a new thread, the others past theirs", kBusySlots + 2, true, false, 1},
        // Every thread still on its fault's way: the new one's fault waits
        // for a slot (here for good), and the end waits for it as for any
        // other, then reports it.
        {"a new thread, the others inside theirs", kBusySlots + 2, false, true, 1},
        // That wait in vain ends before the main thread's end begins: the
        // fault is remembered, and the end reports it at its bound.
        {"a new thread that waited in vain, its fault then taken", kBusySlots + 2, false, false, 1, true},
    };
    // Thread 2's record lies below the new thread's.
    slotFaults[2] = &threadTwosFaults.deeper;
    slotFaults[kBusySlots + 2] = &threadTwosFaults.higher;
    for (const Case& c : cases) {
        ResetHost();
        DeclareAForeignHandler();
        host.commandLine = u"renomix -v";
        declineRaised = false;
        lastThreadsLook = c.nextThread;
        endSteps = 0;
        static bool othersPast, waited, givesUp;
        othersPast = c.othersPast;
        givesUp = c.givesUp;
        static PlatformCalls real;
        real = platform;
        platform.GetStdHandle = [](uint32_t which) {
            if (host.currentThread == 1 && !declineRaised) {
                declineRaised = true;
                FillEverySlotWithADecline();
                if (othersPast)
                    for (uint32_t thread = 2; thread < kBusySlots + 2; thread++)
                        host.threadStacks[thread] = PastIt(*slotFaults[thread]);
                GiveAFault(lastThreadsLook);
                // Below its own record, above the record of the slot it takes.
                host.threadStacks[lastThreadsLook] = RecordOf(*slotFaults[lastThreadsLook]) - 8;
                static uint32_t next;
                next = lastThreadsLook;
                waited = RunAsThread(next, [] { slotFaults[next]->Raise(); });
                // The others are over by the end.
                for (auto& stack : host.threadStacks)
                    if (stack.first != lastThreadsLook)
                        stack.second = UINT64_MAX;
            }
            return real.GetStdHandle(which);
        };
        platform.Sleep = [](uint32_t milliseconds) {
            if (givesUp && host.currentThread == lastThreadsLook) {
                host.clock += milliseconds;  // its time goes by, unparked
                return;
            }
            real.Sleep(milliseconds);
            if (givesUp)
                return;
            if (host.currentThread == 1 && milliseconds == kHandlerWaitStepMilliseconds && ++endSteps == 3)
                RunAsThread(lastThreadsLook, [] { host.unhandledFilter(&slotFaults[lastThreadsLook]->pointers); });
        };
        EXPECT_EQ(RunToolOnHost(), c.exitCode) << c.what;
        EXPECT_EQ(waited, c.nextThreadWaits) << c.what;
        bool reported = host.file.find(FileBytes({u"", u"An unknown error occured."})) != std::string::npos;
        EXPECT_EQ(reported, c.exitCode == 1) << c.what;
        EXPECT_EQ(host.threadsSuspended, 0) << c.what;
        EXPECT_EQ(host.threadHandlesOpen, 0) << c.what;
    }
}

// Threads 2 to 257 each hold a slot of the handler, in their walks, when
// one more thread faults: a fault without a slot is never nested in a walk
// of its own (a walking thread keeps its slot), and it waits for a slot,
// unwalked, while the walks go on.  Here it waits for good; the walks end
// in taking their faults, whose report ends the run.
static uint32_t nextThread, lastThreadsLookups;

static void FaultAtAForeignAddress()
{
    HostFault fault(0xC0000094u, kForeignAddress);
    uint64_t rsp = 0x9000;
    memcpy(fault.context + kContextRspOffset, &rsp, 8);
    fault.Raise();
}

TEST(FaultTrapInRun, AFaultThatFindsEverySlotInAWalkWaitsForOneUnwalked)
{
    ResetHost();
    host.commandLine = u"renomix -v";
    DeclareAForeignFrame();
    // Running threads, whose stacks show nothing: a slot in a walk is never
    // one to take over.
    for (uint32_t thread = 2; thread <= kBusySlots + 2; thread++)
        host.threadStacks[thread] = UINT64_MAX;
    nextThread = 2;
    lastThreadsLookups = 0;
    static PlatformCalls real;
    real = platform;
    platform.GetStdHandle = [](uint32_t which) {
        if (host.currentThread == 1 && nextThread == 2)
            RunAsThread(nextThread++, FaultAtAForeignAddress);
        return real.GetStdHandle(which);
    };
    platform.RtlLookupFunctionEntry = [](uint64_t address, uint64_t* imageBase) -> const void* {
        if (host.currentThread == kBusySlots + 2)
            lastThreadsLookups++;
        if (nextThread <= kBusySlots + 2) {
            EXPECT_TRUE(RunAsThread(nextThread++, FaultAtAForeignAddress)) << "did not wait for a slot";
        }
        return real.RtlLookupFunctionEntry(address, imageBase);
    };
    EXPECT_EQ(RunToolOnHost(), 1u);
    EXPECT_TRUE(host.terminated);
    EXPECT_EQ(nextThread, static_cast<uint32_t>(kBusySlots + 3));
    EXPECT_EQ(lastThreadsLookups, 0u) << "walked without a slot";
    EXPECT_EQ(host.file, FileBytes({u"", u"An unknown error occured."}));
    EXPECT_EQ(host.waits, std::vector<uint32_t>{kHandlerWaitStepMilliseconds});
}

// The report's lines are its own, whatever the main thread does with the
// run's memory meanwhile, and each goes out whole.
static size_t mainThreadsLine, mainThreadsMark, markAsTheReportEnds;
static bool reportStarted, mainThreadWroteOn;

// The lines of a file's bytes, each without its CR LF.
static std::vector<std::u16string> LinesOf(const std::string& bytes)
{
    std::u16string units(bytes.size() / 2, u'\0');
    memcpy(units.data(), bytes.data(), units.size() * 2);
    std::vector<std::u16string> lines;
    for (size_t at = 0, end; (end = units.find(u"\r\n", at)) != std::u16string::npos; at = end + 2)
        lines.push_back(units.substr(at, end - at));
    return lines;
}

TEST(FaultTrapInRun, AReportOnAnotherThreadIsExactWhileTheMainThreadWrites)
{
    ResetHost();
    host.commandLine = u"renomix -v";
    reportStarted = mainThreadWroteOn = false;
    static PlatformCalls real;
    real = platform;
    platform.WriteFile = [](PlatformHandle output, const void* bytes, uint32_t count, uint32_t* written) {
        if (host.currentThread == 1 && !reportStarted) {
            // The main thread's first line is in the run's memory, just
            // below the mark; thread 2 faults while it goes out.
            reportStarted = true;
            mainThreadsLine = MemoryMark() - count;
            RunAsThread(2, [] { HostFault(kAccessViolation).Raise(); });
            return real.WriteFile(output, bytes, count, written);
        }
        int ok = real.WriteFile(output, bytes, count, written);
        if (host.currentThread != 2)
            return ok;
        // After each of the report's writes the main thread writes a line of
        // its own; the first time it also gives its line back and takes more
        // of the run's memory.
        if (!mainThreadWroteOn) {
            mainThreadWroteOn = true;
            RunAsThread(1, [] {
                RewindMemory(mainThreadsLine);
                WriteLine(u"main thread");
                TakeMemory(4096);
                mainThreadsMark = MemoryMark();
            });
        } else {
            RunAsThread(1, [] { WriteLine(u"main thread"); });
        }
        markAsTheReportEnds = MemoryMark();
        return ok;
    };
    EXPECT_EQ(RunToolOnHost(), 1u);
    EXPECT_TRUE(mainThreadWroteOn);
    std::vector<std::u16string> report;
    for (const std::u16string& line : LinesOf(host.file))
        if (line != u"main thread")
            report.push_back(line);
    EXPECT_EQ(report, (std::vector<std::u16string>{u"", u"Memory allocation/write error."}))
        << "a line of the main thread's inside one of the report's";
    EXPECT_EQ(markAsTheReportEnds, mainThreadsMark) << "the report gave back the main thread's memory";
}

// The main thread's report is under way when faults on threads 2 to 17
// come: each of the first ones takes a slot and waits for the report; the
// last finds every slot taken, in the handler or, declined earlier and
// taken by no handler, back at the trap's filter.
static bool mainThreadFaulted, othersFaulted, lastBackAtTheFilter;

TEST(FaultTrapInRun, FaultsOnMoreThreadsThanSlotsLeaveAReportUnderWayToEndTheRun)
{
    for (bool atTheFilter : {false, true}) {
        const char* what = atTheFilter ? "the last fault back at the filter" : "the last fault in the handler";
        ResetHost();
        host.commandLine = u"renomix -v";
        mainThreadFaulted = othersFaulted = false;
        lastBackAtTheFilter = atTheFilter;
        static PlatformCalls real;
        real = platform;
        platform.WriteFile = [](PlatformHandle output, const void* bytes, uint32_t count, uint32_t* written) {
            if (host.currentThread == 1 && ThisThreadReports() && !othersFaulted) {
                othersFaulted = true;
                for (uint32_t thread = 2; thread <= kBusySlots; thread++)
                    EXPECT_TRUE(RunAsThread(thread, [] { HostFault(kAccessViolation).Raise(); }))
                        << "thread " << thread << " waits for the report";
                EXPECT_TRUE(RunAsThread(kBusySlots + 1, [] {
                    HostFault fault(kAccessViolation);
                    if (lastBackAtTheFilter)
                        UnclaimedFaultFilter(&fault.pointers);
                    else
                        fault.Raise();
                })) << "the last thread waits for the report";
            }
            return real.WriteFile(output, bytes, count, written);
        };
        platform.GetStdHandle = [](uint32_t which) {
            if (host.currentThread == 1 && !mainThreadFaulted) {
                mainThreadFaulted = true;
                HostFault(kAccessViolation).Raise();
            }
            return real.GetStdHandle(which);
        };
        EXPECT_EQ(RunToolOnHost(), 1u) << what;
        EXPECT_TRUE(othersFaulted) << what;
        EXPECT_EQ(host.file, FileBytes({u"", u"Memory allocation/write error."})) << what;
    }
}

static bool mainThreadParked, secondThreadFaulted;

TEST(FaultTrapInRun, TheMainThreadsEndWaitsForAReportUnderWayABoundedTime)
{
    // The report on thread 2 is under way when the main thread reaches its
    // end: the main thread waits, and the report ends the run.
    ResetHost();
    host.commandLine = u"renomix -v";
    mainThreadParked = false;
    static PlatformCalls real;
    real = platform;
    platform.WriteFile = [](PlatformHandle output, const void* bytes, uint32_t count, uint32_t* written) {
        if (host.currentThread == 2 && !mainThreadParked)
            mainThreadParked = RunAsThread(1, EndProgram);
        return real.WriteFile(output, bytes, count, written);
    };
    platform.GetStdHandle = [](uint32_t which) {
        if (host.currentThread == 1 && !mainThreadParked)
            RunAsThread(2, [] { HostFault(kAccessViolation).Raise(); });
        return real.GetStdHandle(which);
    };
    EXPECT_EQ(RunToolOnHost(), 1u);
    EXPECT_TRUE(mainThreadParked);
    EXPECT_EQ(host.waits, std::vector<uint32_t>{kReportWaitMilliseconds});
    EXPECT_EQ(host.file, FileBytes({u"", u"Memory allocation/write error."}));

    // A report that never gets to its end (its thread stopped, holding a
    // lock, or its output blocked): the main thread's wait runs out, and
    // the run ends with 1 all the same.
    ResetHost();
    host.commandLine = u"renomix -v";
    real = platform;
    platform.WriteFile = [](PlatformHandle output, const void* bytes, uint32_t count, uint32_t* written) {
        if (host.currentThread == 2)
            platform.Sleep(0xFFFFFFFFu);
        return real.WriteFile(output, bytes, count, written);
    };
    secondThreadFaulted = false;
    platform.GetStdHandle = [](uint32_t which) {
        if (host.currentThread == 1 && !secondThreadFaulted) {
            secondThreadFaulted = true;
            EXPECT_TRUE(RunAsThread(2, [] { HostFault(kAccessViolation).Raise(); }));
        }
        return real.GetStdHandle(which);
    };
    EXPECT_EQ(RunToolOnHost(), 1u);
    EXPECT_TRUE(host.terminated);
    EXPECT_FALSE(host.sleptForever);
    EXPECT_EQ(host.waits, (std::vector<uint32_t>{0xFFFFFFFFu, kReportWaitMilliseconds}));
    EXPECT_FALSE(host.memoryReleased);
}

TEST_F(FaultTrapTest, AFaultInsideTheWalkTakesTheFaultItWasWalking)
{
    // The unwinder reads where the frame's saved frame pointer points, and
    // faults there: the walk is in doubt, and the report is the original
    // fault's, not the unwinder's.
    DeclareAForeignFrame();
    platform.RtlVirtualUnwind = [](uint64_t, uint64_t, const void*, void*) {
        HostFault(kAccessViolation, kForeignAddress).Raise();
    };
    InstallFaultTrap(ReturningCallback);
    EXPECT_EQ(RunOnHost([] {
        HostFault fault(0xC0000094u, kForeignAddress);
        uint64_t rsp = 0x9000;
        memcpy(fault.context + kContextRspOffset, &rsp, 8);
        fault.Raise();
    }), 1u);
    EXPECT_TRUE(host.terminated);
    EXPECT_EQ(callbackRuns, 1);
    EXPECT_EQ(static_cast<uint32_t>(codeInCallback), 0xC0000094u);
}

TEST(FaultTrapInRun, EveryRunRemovesTheTrapAtItsEnd)
{
    for (const char16_t* line : {u"renomix", u"renomix -v", u"renomix nowhere"}) {
        ResetHost();
        host.commandLine = line;
        RunToolOnHost();
        EXPECT_EQ(host.vectoredHandlers, 0) << "after a run";
        // The filter stays, and only passes faults on.
        HostFault fault(kAccessViolation, kForeignAddress);
        EXPECT_EQ(host.unhandledFilter(&fault.pointers), kExceptionContinueSearch) << "after a run";
    }
}
