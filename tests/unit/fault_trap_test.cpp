#include <string>

#include "host_test.h"
#include "services/console_output.h"
#include "services/fault_trap.h"
#include "services/frame_probe.h"
#include "tool/tool.h"

// A fault as the platform hands it to the vectored handler: its code and a
// context whose Rip lies in the tool's own image (or elsewhere).
struct HostFault {
    uint32_t code;
    alignas(16) unsigned char context[kContextBytes] = {};
    ExceptionPointers pointers;

    explicit HostFault(uint32_t faultCode, uint64_t rip = reinterpret_cast<uint64_t>(hostImage) + 0x200)
        : code(faultCode), pointers{&code, context}
    {
        memcpy(context + kContextRipOffset, &rip, 8);
    }
    int32_t Raise() { return FaultTrapHandler(&pointers); }
};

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

TEST_F(FaultTrapTest, TheUnhandledExceptionFilterComesAndGoesWithTheTrap)
{
    static const VectoredHandler earlier = [](ExceptionPointers*) { return int32_t{0}; };
    host.unhandledFilter = earlier;
    InstallFaultTrap(nullptr);
    InstallFaultTrap(ReturningCallback);
    EXPECT_EQ(host.unhandledFilter, &UnclaimedFaultFilter);
    RemoveFaultTrap();
    EXPECT_EQ(host.unhandledFilter, earlier) << "the earlier filter is back, not the trap's own";
    RemoveFaultTrap();
    EXPECT_EQ(host.unhandledFilter, earlier);
    // No registration, no trap: the filter stays out too.
    platform.AddVectoredExceptionHandler = [](uint32_t, VectoredHandler) -> PlatformHandle {
        return nullptr;
    };
    InstallFaultTrap(ReturningCallback);
    EXPECT_EQ(host.unhandledFilter, earlier);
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

static void CallbackMeetingASecondThread()
{
    callbackRuns++;
    platform.GetCurrentThreadId = [] { return 2u; };
    HostFault(kAccessViolation).Raise();  // the other thread's fault waits
}

TEST_F(FaultTrapTest, AFaultOnAnotherThreadWaitsForTheReport)
{
    InstallFaultTrap(CallbackMeetingASecondThread);
    RunOnHost([] { HostFault(kAccessViolation).Raise(); });
    EXPECT_TRUE(host.sleptForever);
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
    EXPECT_FALSE(host.terminated);  // ended through EndProgram
    EXPECT_EQ(host.file, FileBytes({u"", GetParam().message}));
    EXPECT_EQ(host.vectoredHandlers, 0);
    EXPECT_TRUE(host.memoryReleased);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, FaultReportTest,
    ::testing::Values(ReportCase{kAccessViolation, u"Memory allocation/write error."},
                      ReportCase{0xC0000094u, u"An unknown error occured."},
                      ReportCase{0x80000003u, u"An unknown error occured."},
                      ReportCase{0xC000001Du, u"An unknown error occured."}));

TEST(FaultTrapInRun, ADeclinedFaultThatNobodyTakesIsReported)
{
    // A system routine declares a handler that does not take the fault (on
    // Windows, the stack-cookie check's): the trap declines, the handler
    // passes, and the fault reaches the thread's outermost filter.
    ResetHost();
    DeclareAForeignHandler();
    host.commandLine = u"renomix \"Some window\" x";
    platform.FindWindowW = [](const char16_t*, const char16_t*) -> PlatformHandle {
        HostFault fault(0xC0000094u, kForeignAddress);
        if (host.vectoredHandler(&fault.pointers) == kExceptionContinueSearch && host.unhandledFilter)
            host.unhandledFilter(&fault.pointers);
        return nullptr;
    };
    EXPECT_EQ(RunToolOnHost(), 1u);
    EXPECT_FALSE(host.terminated);  // ended through EndProgram
    EXPECT_EQ(host.file, FileBytes({u"", u"An unknown error occured."}));
    EXPECT_EQ(host.vectoredHandlers, 0);
    EXPECT_EQ(host.unhandledFilter, nullptr);
}

TEST(FaultTrapInRun, EveryRunRemovesTheTrapAtItsEnd)
{
    for (const char16_t* line : {u"renomix", u"renomix -v", u"renomix nowhere"}) {
        ResetHost();
        host.commandLine = line;
        RunToolOnHost();
        EXPECT_EQ(host.vectoredHandlers, 0) << "after a run";
        EXPECT_EQ(host.unhandledFilter, nullptr) << "after a run";
    }
}
