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

TEST_F(FaultTrapTest, AFaultWithADeclaredHandlerIsDeclined)
{
    // A foreign routine whose unwind information, at byte 16 of its image,
    // declares a handler at byte 0x30 (no unwind codes: the address is at byte 4).
    alignas(4) static uint8_t foreignImage[64];
    foreignImage[16] = 1 | kUnwindExceptionHandler << 3;
    foreignImage[20] = 0x30;
    platform.RtlLookupFunctionEntry = [](uint64_t, uint64_t* imageBase) -> const void* {
        static const uint32_t entry[3] = {0x0, 0x40, 16};  // begin, end, UnwindData
        *imageBase = reinterpret_cast<uint64_t>(foreignImage);
        return entry;
    };
    InstallFaultTrap(ReturningCallback);
    HostFault fault(kAccessViolation, 0x7ff812345678);
    EXPECT_EQ(fault.Raise(), kExceptionContinueSearch);
    EXPECT_EQ(callbackRuns, 0);
    EXPECT_EQ(LastFaultCode(), -1);
}

TEST_F(FaultTrapTest, AFaultOutsideTheToolWithoutHandlerIsTaken)
{
    InstallFaultTrap(ReturningCallback);
    EXPECT_EQ(RunOnHost([] { HostFault(kAccessViolation, 0x7ff812345678).Raise(); }), 1u);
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

TEST(FaultTrapInRun, EveryRunRemovesTheTrapAtItsEnd)
{
    for (const char16_t* line : {u"renomix", u"renomix -v", u"renomix nowhere"}) {
        ResetHost();
        host.commandLine = line;
        RunToolOnHost();
        EXPECT_EQ(host.vectoredHandlers, 0) << "after a run";
    }
}
