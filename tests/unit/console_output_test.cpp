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

TEST_F(ConsoleOutputTest, ALineWithoutBufferGoesOutWholeFromTheStackOrAsTextThenLineEnd)
{
    // Without the run's memory a line of up to 61 units is made on the
    // stack and still goes out in one write; a longer one as two.
    const std::u16string longest(61, u'x'), tooLong(62, u'x');
    struct Case {
        std::u16string text;
        std::vector<uint32_t> bytesAsked;  // of each WriteFile
    };
    const Case cases[] = {
        {u"", {4}},
        {u"not lost", {20}},
        {longest, {126}},
        {tooLong, {124, 4}},
    };
    for (const Case& c : cases) {
        ResetHost();
        OpenConsoleOutput();
        ReleaseRunMemory();  // the run's memory gone: no line buffer to be had
        WriteLine(c.text.c_str());
        EXPECT_EQ(host.file, FileBytes({c.text}));
        std::vector<uint32_t> asked;
        for (const HostWriteCall& call : host.writes)
            asked.push_back(call.asked);
        EXPECT_EQ(asked, c.bytesAsked) << c.text.size() << " units";
    }
    for (HostOutput kind : {HostOutput::File, HostOutput::Console}) {
        ResetHost();
        host.output = kind;
        host.mostPerWrite = 3;  // each of the two writes is finished like any other
        OpenConsoleOutput();
        ReleaseRunMemory();
        WriteLine(tooLong.c_str());
        WriteLine(u"");
        if (kind == HostOutput::File)
            EXPECT_EQ(host.file, FileBytes({tooLong, u""}));
        else
            EXPECT_EQ(host.console, tooLong + u"\r\n\r\n");
        EXPECT_EQ(host.flushes, kind == HostOutput::File ? 2 : 0);
    }
}

TEST_F(ConsoleOutputTest, OnlyADiskFileIsFlushed)
{
    // FlushFileBuffers on a pipe waits for the reader: a caller that reads
    // only after the run would wait forever.  On a console Windows 7 empties
    // the keys typed ahead instead.
    host.output = HostOutput::Pipe;
    OpenConsoleOutput();
    WriteLine(u"abc");
    WriteLine(u"");
    EXPECT_EQ(host.file, FileBytes({u"abc", u""}));
    EXPECT_EQ(host.flushes, 0);
    host.output = HostOutput::Console;
    OpenConsoleOutput();
    WriteLine(u"abc");
    EXPECT_EQ(host.console, u"abc\r\n");
    EXPECT_EQ(host.flushes, 0);
    host.output = HostOutput::File;
    OpenConsoleOutput();  // a file taken afresh is flushed again
    WriteLine(u"x");
    EXPECT_EQ(host.flushes, 1);
}

struct PieceCase {
    std::u16string text;
    std::vector<uint32_t> pieces;  // units asked for per WriteConsoleW, CR LF included
};

static std::u16string Repeat(const std::u16string& unit, size_t count)
{
    std::u16string text;
    for (size_t i = 0; i < count; i++)
        text += unit;
    return text;
}

static const PieceCase kPieceCases[] = {
    {std::u16string(8190, u'a'), {8192}},
    {std::u16string(8191, u'a'), {8192, 1}},
    {std::u16string(30000, u'a'), {8192, 8192, 8192, 5426}},
    // A pair across the 8,192nd unit goes whole into the next piece.
    {std::u16string(8191, u'a') + u"😀", {8191, 4}},
    {Repeat(u"😀", 5000), {8192, 1810}},
    {u"x" + Repeat(u"😀", 5000), {8191, 1812}},
};

class ConsolePieceTest : public HostTest, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(ConsolePieceTest, LongLinesReachTheConsoleInPiecesNeverSplittingAPair)
{
    host.output = HostOutput::Console;
    OpenConsoleOutput();
    WriteLine(GetParam().text.c_str());
    EXPECT_EQ(host.console, GetParam().text + u"\r\n");
    std::vector<uint32_t> asked;
    for (const HostWriteCall& call : host.writes)
        asked.push_back(call.asked);
    EXPECT_EQ(asked, GetParam().pieces);
}

INSTANTIATE_TEST_SUITE_P(Lines, ConsolePieceTest, ::testing::ValuesIn(kPieceCases));

TEST_F(ConsoleOutputTest, ALongLineToAFileIsStillOneWrite)
{
    OpenConsoleOutput();
    WriteLine(std::u16string(30000, u'a').c_str());
    ASSERT_EQ(host.writes.size(), 1u);
    EXPECT_EQ(host.writes[0].asked, 2u * 30002);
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
