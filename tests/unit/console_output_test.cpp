#include <string>

#include "host_test.h"
#include "services/console_output.h"
#include "services/fault_trap.h"

class ConsoleOutputTest : public HostTest {};

TEST_F(ConsoleOutputTest, FileGetsUtf16LeWithCrLfAndNoByteOrderMark)
{
    OpenConsoleOutput();
    WriteLine(u"");
    WriteLine(nullptr);
    WriteLine(u"A\u00e9\U0001F600");
    CloseConsoleOutput();
    EXPECT_EQ(host.file, std::string("\r\0\n\0\r\0\n\0A\0\xe9\0\x3d\xd8\x00\xde\r\0\n\0", 20));
    // One write of 2n + 4 bytes per line and one flush per line.
    ASSERT_EQ(host.writes.size(), 3u);
    EXPECT_EQ(host.writes[2].asked, 2u * 4 + 4);
    EXPECT_EQ(host.flushes, 3);
}

TEST_F(ConsoleOutputTest, ConsoleGetsOneCallOfNPlusTwoUnits)
{
    host.output = HostOutput::Console;
    OpenConsoleOutput();
    WriteLine(u"abc");
    WriteLine(u"");
    EXPECT_EQ(host.console, u"abc\r\n\r\n");
    ASSERT_EQ(host.writes.size(), 2u);
    EXPECT_TRUE(host.writes[0].console);
    EXPECT_EQ(host.writes[0].asked, 5u);
    EXPECT_EQ(host.writes[1].asked, 2u);
    EXPECT_TRUE(host.file.empty());
}

TEST_F(ConsoleOutputTest, TextEndsAtItsFirstZeroUnit)
{
    OpenConsoleOutput();
    WriteLine(std::u16string(u"ab\0cd", 5).c_str());
    EXPECT_EQ(host.file, FileBytes({u"ab"}));
}

TEST_F(ConsoleOutputTest, NothingIsWrittenBeforeOpen)
{
    WriteLine(u"lost");
    EXPECT_TRUE(host.writes.empty());
    EXPECT_TRUE(host.file.empty());
}

TEST_F(ConsoleOutputTest, ShortWritesAreFinishedAndNothingIsSentTwice)
{
    for (HostOutput kind : {HostOutput::Console, HostOutput::File}) {
        ReleaseRunMemory();
        ResetHost();
        PrepareRunMemory();
        host.output = kind;
        host.mostPerWrite = 3;  // odd on a file: splits a unit between two writes
        OpenConsoleOutput();
        WriteLine(u"hello, world");
        WriteLine(u"");
        if (kind == HostOutput::Console)
            EXPECT_EQ(host.console, u"hello, world\r\n\r\n");
        else
            EXPECT_EQ(host.file, FileBytes({u"hello, world", u""}));
    }
}

TEST_F(ConsoleOutputTest, AFailedWriteLosesTheRestOfItsLineOnly)
{
    host.mostPerWrite = 4;
    host.writesBeforeFailure = 2;  // two 4-byte pieces, then failure
    OpenConsoleOutput();
    WriteLine(u"abcdef");
    EXPECT_EQ(host.file, std::string("a\0b\0c\0d\0", 8));
    host.writesBeforeFailure = -1;
    host.mostPerWrite = UINT32_MAX;
    WriteLine(u"next");
    EXPECT_EQ(host.file.substr(8), FileBytes({u"next"}));
    EXPECT_EQ(host.flushes, 2);
}

TEST_F(ConsoleOutputTest, WithoutStandardOutputNothingIsShownAndNothingBreaks)
{
    host.output = HostOutput::None;
    OpenConsoleOutput();
    WriteLine(u"lost");
    EXPECT_TRUE(host.file.empty());
    EXPECT_TRUE(host.console.empty());
}

TEST_F(ConsoleOutputTest, ALineWithoutBufferIsSkipped)
{
    OpenConsoleOutput();
    ReleaseRunMemory();  // the run's memory gone: no line buffer to be had
    WriteLine(u"lost");
    EXPECT_TRUE(host.writes.empty());
    EXPECT_EQ(host.flushes, 0);
}

TEST_F(ConsoleOutputTest, LineBufferGoesBackAfterEachLine)
{
    OpenConsoleOutput();
    size_t before = MemoryMark();
    WriteLine(u"some text");
    EXPECT_EQ(MemoryMark(), before);
}

TEST_F(ConsoleOutputTest, EveryOpenRegistersTheCloseHandler)
{
    OpenConsoleOutput();
    OpenConsoleOutput();
    EXPECT_EQ(host.handlerRegistrations, 2);
    ASSERT_EQ(host.handler, &ConsoleCloseHandler);
    EXPECT_EQ(ConsoleCloseHandler(kCtrlCloseEvent), 0);
    EXPECT_EQ(ConsoleCloseHandler(kCtrlCEvent), 0);
}
