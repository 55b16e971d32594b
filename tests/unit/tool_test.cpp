/*
 * Runs the whole tool against a simulated Windows host and checks what it leaves behind: exit
 * code, written output, window titles and library loads. A test sets up the shared `host`, passes
 * a command line to Run() and reads the results back from `host`. Tables of cases drive the
 * parameterized suites for dispatch, retitling and window answers, while single tests cover odd
 * titles, output failures and loading the window library. Since `host` outlives a single run,
 * settings must be in place before Run(), and a test that runs the tool repeatedly has to clear
 * whatever it compares.
 */
#include <string>
#include <vector>

#include "host_test.h"
#include "tool/tool.h"

using Lines = std::vector<std::u16string>;

static Lines HelpScreen(const std::u16string& name)
{
    // The u prefix on the first literal carries over to the macro joined to it, which is why even
    // a line holding only the URL starts with u"".
    return {
        u"",
        u"Renomix - Change the window title.",
        u"",
        u"Call:  " + name + u" [-h|-v] <windowtitle> <new title>",
        u"",
        u"Options:",
        u"          -h        Print this message",
        u"          -v        Print version number",
        u"",
        u"by " RENOMIX_AUTHOR,
        u"" RENOMIX_URL,
    };
}

// The screens as this build's settings make them.
static const Lines kVersionScreen = {
    u"", u"Renomix v" RENOMIX_VERSION, u"", u"Last updated: " RENOMIX_DATE, u"Available at: " RENOMIX_URL,
};

// The title goes between the quotes unchanged, so an empty one gives: Window "" not found.
static Lines NotFound(const std::u16string& title)
{
    return {u"", u"Window \"" + title + u"\" not found."};
}

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetHost();
        // RetitleCase::window indexes this list: 0 is an ordinary window, 1 refuses a new title, 2
        // has an empty title and so can be found by "".
        host.windows = {{u"Old title"}, {u"Stubborn", HostAnswer::Refuses}, {u""}};
    }
    // Sets nothing but the command line; other host settings stay as the test left them. Returns
    // the tool's exit code.
    uint32_t Run(const std::u16string& commandLine)
    {
        host.commandLine = commandLine;
        return RunToolOnHost();
    }
};

// Output is given as lines without their line ends; an empty list means the run must write
// nothing.
struct DispatchCase {
    std::u16string commandLine;
    Lines output;
    uint32_t exitCode;
};

// The first argument alone decides: "-v -h" prints the version, and "-h" after a title is itself a
// new title. Quotes do not turn "-v" into a title, but a blank inside them does. kVersionScreen is
// copied into these rows during static initialization, so it has to be defined above them.
static const DispatchCase kDispatchCases[] = {
    {u"", HelpScreen(u"renomix.exe"), 0},
    {u"   ", HelpScreen(u"renomix.exe"), 0},
    {u"renomix", HelpScreen(u"renomix.exe"), 0},
    {u"renomix -h", HelpScreen(u"renomix.exe"), 0},
    {u"renomix -h \"Old title\" x", HelpScreen(u"renomix.exe"), 0},
    {u"renomix -v", kVersionScreen, 0},
    {u"renomix -v -h", kVersionScreen, 0},
    {u"renomix \"-v\"", kVersionScreen, 0},
    // Only "-h" and "-v" exactly are options; the rest are titles.
    {u"renomix -H", NotFound(u"-H"), 1},
    {u"renomix -V", NotFound(u"-V"), 1},
    {u"renomix -hx", NotFound(u"-hx"), 1},
    {u"renomix --v", NotFound(u"--v"), 1},
    {u"renomix /h", NotFound(u"/h"), 1},
    {u"renomix \" -h\"", NotFound(u" -h"), 1},
    {u"renomix \"No such window\" \"New\"", NotFound(u"No such window"), 1},
    {u"renomix \"old title\" x", NotFound(u"old title"), 1},
    {u"renomix \"Old title", {}, 0},  // an unclosed quote runs to the end
    {u"renomix \"Old title\" \"New title\"", {}, 0},
    {u"renomix \"Old title\"", {}, 0},
    {u"renomix \"Old title\" -h", {}, 0},
    {u"renomix \"Old title\" a b c", {}, 0},
    {u"renomix \"\" \"was empty\"", {}, 0},
    {u"renomix Stubborn x", {u"", u"Window \"Stubborn\" could not be renamed."}, 1},
};

// WithParamInterface adds GetParam() to the existing fixture, so each row runs SetUp again and
// starts from the same three windows.
class DispatchTest : public ToolTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchTest, WritesItsOutcomeAndExitCode)
{
    const DispatchCase& c = GetParam();
    EXPECT_EQ(Run(c.commandLine), c.exitCode);
    EXPECT_EQ(host.file, FileBytes(c.output));
    // Holds for the failing rows too: an exit code of 1 must not skip the release.
    EXPECT_TRUE(host.memoryReleased);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, DispatchTest, ::testing::ValuesIn(kDispatchCases));

struct RetitleCase {
    std::u16string commandLine;
    size_t window;
    std::u16string title;
};

// The last two rows expect the old title: one window refuses the change, and "-H" matches no
// window.
static const RetitleCase kRetitleCases[] = {
    {u"renomix \"Old title\" \"New title\"", 0, u"New title"},
    {u"renomix \"Old title\"", 0, u""},
    {u"renomix \"Old title\" -v", 0, u"-v"},
    {u"renomix \"Old title\" second third", 0, u"second"},
    {u"renomix \"\" \"was empty\"", 2, u"was empty"},
    {u"renomix Stubborn x", 1, u"Stubborn"},
    {u"renomix -H x", 0, u"Old title"},
};

class RetitleTest : public ToolTest, public ::testing::WithParamInterface<RetitleCase> {};

TEST_P(RetitleTest, LeavesTheWindowWithItsTitle)
{
    Run(GetParam().commandLine);
    EXPECT_EQ(host.windows[GetParam().window].title, GetParam().title);
    // For a row about another window, this checks that window 0 was left alone; retitling window 2
    // must not touch "Old title".
    EXPECT_EQ(host.windows[0].title, GetParam().window == 0 ? GetParam().title : u"Old title");
}

INSTANTIATE_TEST_SUITE_P(CommandLines, RetitleTest, ::testing::ValuesIn(kRetitleCases));

TEST_F(ToolTest, AnEmptyTitleIsSearchedAsEmptyTextNeverAsNull)
{
    // The default windows include one with an empty title, which would be found; without windows
    // the search fails and its message can be checked. In Windows' own FindWindow a null title
    // matches any window, so null and empty text are not interchangeable.
    host.windows.clear();
    EXPECT_EQ(Run(u"renomix \"\""), 1u);
    EXPECT_FALSE(host.searchedWithNull);
    EXPECT_EQ(host.searchedTitle, u"");
    EXPECT_EQ(host.file, FileBytes({u"", u"Window \"\" not found."}));
}

TEST_F(ToolTest, TitlesPassUnitForUnit)
{
    std::u16string title = u"\t\u00e9\U0001F600\xDC00\x01 \"x";
    host.windows = {{title}};
    // Six units are passed: tab, e acute, the two halves of a surrogate pair, a lone low surrogate
    // and 0x01. They stop before the blank and the quote, which would end the argument. The
    // window's title has nine units, so a mere prefix must not match it.
    EXPECT_EQ(Run(u"renomix \"" + title.substr(0, 6) + u"\""), 1u);
    EXPECT_EQ(host.searchedTitle, title.substr(0, 6));
    EXPECT_EQ(host.file, FileBytes(NotFound(title.substr(0, 6))));
}

TEST_F(ToolTest, HelpNamesTheExecutableByItsOwnFileName)
{
    host.modulePath = u"D:\\copies\\other name.exe";
    // The command line names a different path, which shows that the name comes from the module
    // path.
    Run(u"\"C:\\tools\\renomix.exe\"");
    EXPECT_EQ(host.file, FileBytes(HelpScreen(u"other name.exe")));
}

TEST_F(ToolTest, HelpWithoutAnExecutableNameKeepsItsBlanks)
{
    host.moduleFileNameFails = true;
    Run(u"renomix -h");
    // With an empty name, the two blanks after "Call:" and the one before the bracket remain,
    // three in a row.
    EXPECT_EQ(host.file, FileBytes(HelpScreen(u"")));
}

TEST_F(ToolTest, HelpNamesAnExecutableBeyondTheShortPathLimit)
{
    // 3 + 300 + 12 = 315 units, more than the 260 of MAX_PATH, so a buffer of that size would cut
    // off the file name.
    host.modulePath = u"C:\\" + std::u16string(300, u'd') + u"\\renomix.exe";
    Run(u"renomix");
    EXPECT_EQ(host.file, FileBytes(HelpScreen(u"renomix.exe")));
}

TEST_F(ToolTest, ScreensReachTheConsoleAsUnits)
{
    host.output = HostOutput::Console;
    Run(u"renomix -v");
    std::u16string expected;
    for (const std::u16string& line : kVersionScreen)
        expected += line + u"\r\n";
    EXPECT_EQ(host.console, expected);
}

TEST_F(ToolTest, OutputFailuresChangeNoExitCode)
{
    for (HostOutput kind : {HostOutput::None, HostOutput::File}) {
        // Each kind starts from a reset host; the settings follow the reset so that it cannot undo
        // them.
        ResetHost();
        host.output = kind;
        host.writesBeforeFailure = 0;
        EXPECT_EQ(Run(u"renomix -v"), 0u);
        EXPECT_EQ(Run(u"renomix nowhere"), 1u);
    }
}

struct AnswerCase {
    HostAnswer answer;
    std::u16string newTitle;
    Lines output;
    uint32_t exitCode;
    std::u16string title;
};

static const Lines kNotRenamed = {u"", u"Window \"Target\" could not be renamed."};

// TakesAnswersZero rows succeed although the answer is zero, so a zero answer alone does not mean
// failure; the title the window ends up with counts.
static const AnswerCase kAnswerCases[] = {
    {HostAnswer::Takes, u"New", {}, 0, u"New"},
    {HostAnswer::TakesAnswersZero, u"New", {}, 0, u"New"},
    {HostAnswer::TakesAnswersZero, u"", {}, 0, u""},
    {HostAnswer::Refuses, u"New", kNotRenamed, 1, u"Target"},
    {HostAnswer::Denies, u"New", kNotRenamed, 1, u"Target"},
    {HostAnswer::Hangs, u"New", {u"", u"Window \"Target\" is not responding."}, 1, u"Target"},
    {HostAnswer::Hung, u"New", {u"", u"Window \"Target\" is not responding."}, 1, u"Target"},
    // A window that is gone was not renamed, whatever it answered, also
    // when the new title is as empty as a gone window's reads.
    {HostAnswer::ExitsInside, u"New", kNotRenamed, 1, u"Target"},
    {HostAnswer::ExitsInside, u"", kNotRenamed, 1, u"Target"},
    {HostAnswer::DestroysItself, u"New", kNotRenamed, 1, u"Target"},
    {HostAnswer::DestroysItself, u"", kNotRenamed, 1, u"Target"},
};

class AnswerTest : public ToolTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, TheWindowsAnswerDecidesTheOutcome)
{
    host.windows = {{u"Target", GetParam().answer}};
    EXPECT_EQ(Run(u"renomix Target \"" + GetParam().newTitle + u"\""), GetParam().exitCode);
    EXPECT_EQ(host.file, FileBytes(GetParam().output));
    EXPECT_EQ(host.windows[0].title, GetParam().title);
    // Bounded by Windows' own "Not Responding" threshold, not waited on at
    // all when Windows already counts the window hung, and never taking a
    // thread that ended for an answer.
    EXPECT_EQ(host.sendTimeout, 5000u);
    EXPECT_EQ(host.sendFlags, kSmtoAbortIfHung | kSmtoErrorOnExit);
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerTest, ::testing::ValuesIn(kAnswerCases));

TEST_F(ToolTest, ATitleReadBackLongerThanTheNewOneIsNoSuccess)
{
    // Answers zero and keeps a title that starts with the new one.
    host.windows = {{u"Newer", HostAnswer::Refuses}};
    // "Newer" cut to the three units of "New" would compare equal, so the comparison must also
    // notice the longer rest.
    EXPECT_EQ(Run(u"renomix Newer New"), 1u);
    host.windows = {{u"x", HostAnswer::Refuses}};
    // With no second argument the new title is empty, and comparing zero units would accept any
    // title.
    EXPECT_EQ(Run(u"renomix x"), 1u) << "an empty new title is read back as empty only";
}

TEST_F(ToolTest, WithoutRunMemoryTheFailureMessageStillArrives)
{
    host.memoryFails = true;
    for (HostOutput kind : {HostOutput::File, HostOutput::Console}) {
        host.output = kind;
        // Both runs share one host, so the first run's output must not be left for the second
        // comparison.
        host.console.clear();
        host.file.clear();
        EXPECT_EQ(Run(u"renomix \"Old title\" x"), 1u);
        EXPECT_EQ(host.windows[0].title, u"Old title");
        // The branches need no braces: GoogleTest's macros are built to be used in an unbraced if
        // and else.
        if (kind == HostOutput::File)
            EXPECT_EQ(host.file, FileBytes({u"", u"An unknown error occured."}));
        else
            EXPECT_EQ(host.console, u"\r\nAn unknown error occured.\r\n");
    }
}

TEST_F(ToolTest, OnlyARetitleLoadsTheWindowLibraryFromTheSystemFolder)
{
    for (const char16_t* line : {u"renomix", u"renomix -h", u"renomix -v"}) {
        Run(line);
        EXPECT_EQ(host.libraryLoads, 0) << "no window needed";
    }
    Run(u"renomix \"Old title\" x");
    // The count is still 0 after the three screens, so this single load belongs to the retitle.
    EXPECT_EQ(host.libraryLoads, 1);
    EXPECT_EQ(host.libraryLoadFlags, kLoadLibrarySearchSystem32);
}

TEST_F(ToolTest, WhereTheSearchFlagIsRefusedTheWindowLibraryComesByFullPath)
{
    // Windows 7 and Server 2008 R2 without their loader update.
    host.searchFlagRefused = true;
    EXPECT_EQ(Run(u"renomix \"Old title\" x"), 0u);
    EXPECT_EQ(host.windows[0].title, u"x");
    // The first load is refused because of its flag, the second uses the full path; the name and
    // flags checked below are those of the second.
    EXPECT_EQ(host.libraryLoads, 2);
    EXPECT_EQ(host.libraryLoadName, u"C:\\Windows\\system32\\user32.dll");
    EXPECT_EQ(host.libraryLoadFlags, kLoadWithAlteredSearchPath);
}

TEST_F(ToolTest, AWindowLibraryMissingForAnotherReasonIsNotLookedForElsewhere)
{
    host.windowLibraryFails = true;
    EXPECT_EQ(Run(u"renomix \"Old title\" x"), 1u);
    // One load means no second try by full path: only a refused search flag leads to that
    // fallback.
    EXPECT_EQ(host.libraryLoads, 1);
}

TEST_F(ToolTest, AWindowLibraryThatCannotBeLoadedFailsTheRun)
{
    host.windowLibraryFails = true;
    EXPECT_EQ(Run(u"renomix \"Old title\" x"), 1u);
    EXPECT_EQ(host.file, FileBytes({u"", u"An unknown error occured."}));
    // The run ends before any window is touched, so the title stays.
    EXPECT_EQ(host.windows[0].title, u"Old title");
}
