/*
 * Checks command-line splitting, parameter reading, path components and the executable's name
 * against fixed expectations. One table drives two tests: the first splits the line directly, the
 * second puts it in host.commandLine and reads it back through ParameterCount and ParameterAt. The
 * name tests set the fields of host before they ask, since the code under test takes its path and
 * its failures from there. Results are copied into std::u16string so that texts are compared, not
 * pointers.
 */
#include <string>
#include <vector>

#include "host_test.h"
#include "services/command_line.h"

using Tokens = std::vector<std::u16string>;

// A quote opens a quoted token only at the token's start, and the next quote ends it even without
// a space: "ab"cd gives ab and cd, while a"b c" splits at the space into a"b and c". A backslash
// does not escape a quote.
struct SplitCase {
    std::u16string line;
    Tokens tokens;
};

// The worked examples of the splitting rule, and its tab and beyond-ASCII edges.
static const SplitCase kSplitCases[] = {
    {u"", {}},
    {u"   ", {}},
    {u"prog", {u"prog"}},
    {u"prog   ", {u"prog"}},
    {u"prog a", {u"prog", u"a"}},
    {u"prog a b", {u"prog", u"a", u"b"}},
    {u"prog  a   b  ", {u"prog", u"a", u"b"}},
    {u"   prog a", {u"prog", u"a"}},
    {u"prog \"a b\" c", {u"prog", u"a b", u"c"}},
    {u"prog \"Old title\" \"New title\"", {u"prog", u"Old title", u"New title"}},
    {u"\"C:\\Program Files\\x\\prog.exe\" -h", {u"C:\\Program Files\\x\\prog.exe", u"-h"}},
    {u"prog a\"b c\"", {u"prog", u"a\"b", u"c\""}},
    {u"prog \"ab\"cd", {u"prog", u"ab", u"cd"}},
    {u"prog \"\"", {u"prog", u""}},
    {u"prog \"\" x", {u"prog", u"", u"x"}},
    {u"prog \"", {u"prog", u""}},
    {u"prog \"abc", {u"prog", u"abc"}},
    {u"prog \"a b", {u"prog", u"a b"}},
    {u"prog \"\"\"", {u"prog", u"", u""}},
    {u"prog \"a\"\"b\"", {u"prog", u"a", u"b"}},
    {u"prog ab\"\"", {u"prog", u"ab\"\""}},
    {u"prog \"a\\\"b c\"", {u"prog", u"a\\", u"b", u"c\""}},
    {u"\"prog\"a b", {u"prog", u"a", u"b"}},
    {u"\"prog", {u"prog"}},
    {u"prog a\tb", {u"prog", u"a\tb"}},
    {u"prog\ta b", {u"prog\ta", u"b"}},
    {u"prog \u00e9t\u00e9 \U0001F600 \xD800x", {u"prog", u"\u00e9t\u00e9", u"\U0001F600", u"\xD800x"}},
};

class SplitTest : public HostTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitTest, SplitsIntoTokens)
{
    const SplitCase& c = GetParam();
    TokenList list = SplitCommandLine(c.line.c_str());
    Tokens got;
    for (int32_t i = 0; i < list.count; i++)
        got.emplace_back(list.tokens[i]);
    EXPECT_EQ(got, c.tokens);
}

TEST_P(SplitTest, ParametersAreTheTokensAfterTheFirst)
{
    const SplitCase& c = GetParam();
    host.commandLine = c.line;
    int32_t expectedCount = c.tokens.empty() ? 0 : static_cast<int32_t>(c.tokens.size()) - 1;
    EXPECT_EQ(ParameterCount(), expectedCount);
    // Runs two indexes past the last parameter: with two parameters it asks for 0 to 3, and 2 and
    // 3 must give empty texts.
    for (int32_t i = 0; i <= expectedCount + 1; i++) {
        std::u16string expected = i < expectedCount ? c.tokens[i + 1] : u"";
        EXPECT_EQ(std::u16string(ParameterAt(i)), expected) << "index " << i;
    }
    // Nothing is cached: the same questions give the same answers.
    EXPECT_EQ(ParameterCount(), expectedCount);
    EXPECT_EQ(std::u16string(ParameterAt(0)), expectedCount ? c.tokens[1] : u"");
}

INSTANTIATE_TEST_SUITE_P(CommandLines, SplitTest, ::testing::ValuesIn(kSplitCases));

TEST_F(HostTest, ParametersAreReadFromTheLiveCommandLine)
{
    host.commandLine = u"prog one";
    EXPECT_EQ(std::u16string(ParameterAt(0)), u"one");
    // The line changes with no reset in between, so tokens kept from the first line would give a
    // count of 1 here.
    host.commandLine = u"prog two three";
    EXPECT_EQ(ParameterCount(), 2);
    EXPECT_EQ(std::u16string(ParameterAt(1)), u"three");
}

TEST_F(HostTest, IndexesAtTheEdgesOfTheirRangeGiveEmptyTexts)
{
    host.commandLine = u"prog a b";
    // Skipping the program token means adding one to the index, which does not fit in an int32_t
    // at INT32_MAX.
    for (int32_t index : {INT32_MAX, INT32_MAX - 1, -1, INT32_MIN})
        EXPECT_EQ(std::u16string(ParameterAt(index)), u"") << "index " << index;
}

struct PathCase {
    // A plain pointer, so that the table can also hold a null path, which must give an empty text.
    const char16_t* path;
    std::u16string component;
};

// The last separator of the whole text decides, even beyond a closing quote: "C:\x\prog.exe" a\b
// gives b. From there the component runs to the next quote or the end, so a"b gives a.
static const PathCase kPathCases[] = {
    {u"C:\\tools\\prog.exe", u"prog.exe"},
    {u"C:/tools/prog.exe", u"prog.exe"},
    {u"a/b\\c", u"c"},
    {u"prog.exe", u"prog.exe"},
    {u"C:\\tools\\", u""},
    {u"C:\\a.b\\c", u"c"},
    {u"\"C:\\x\\prog.exe\"", u"prog.exe"},
    {u"\"C:\\x\\prog.exe\" a\\b", u"b"},
    {u"\"prog", u"prog"},
    {u"a\"b", u"a"},
    {u"\"", u""},
    {u"", u""},
    {nullptr, u""},
};

class PathTest : public HostTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathTest, TakesTheLastComponent)
{
    EXPECT_EQ(std::u16string(LastPathComponent(GetParam().path)), GetParam().component);
}

INSTANTIATE_TEST_SUITE_P(Paths, PathTest, ::testing::ValuesIn(kPathCases));

class ExecutableNameTest : public HostTest {
protected:
    std::u16string NameFor(const std::u16string& path)
    {
        host.modulePath = path;
        // Comes after modulePath is set, so the name asked for next belongs to this path.
        UseExecutableModule(platform.GetModuleHandleW(nullptr));
        return ExecutableFileName();
    }
};

TEST_F(ExecutableNameTest, IsTheLastComponentOfTheModulePath)
{
    EXPECT_EQ(NameFor(u"C:\\Program Files\\Renomix\\renomix.exe"), u"renomix.exe");
    EXPECT_EQ(NameFor(u"C:\\tools\\other name.exe"), u"other name.exe");
}

TEST_F(ExecutableNameTest, PathsThatFillTheFirstBufferAreReadWhole)
{
    // 259, 260 and 262 units: the first read cuts the last two, and only a
    // second, larger read gives the name whole.
    for (size_t length : {259u, 260u, 262u, 5000u, 32767u}) {
        // The prefix takes 3 units and \prog.exe takes 9, so a length of 260 needs 248 filler
        // units.
        std::u16string path = u"C:\\" + std::u16string(length - 3 - 9, u'd') + u"\\prog.exe";
        ASSERT_EQ(path.size(), length);
        EXPECT_EQ(NameFor(path), u"prog.exe") << length << " units";
    }
}

TEST_F(ExecutableNameTest, IsEmptyWhenThePathCannotBeRead)
{
    // The path passed below is a good one, so an empty name can come only from the failed read.
    host.moduleFileNameFails = true;
    EXPECT_EQ(NameFor(u"C:\\tools\\renomix.exe"), u"");
}

TEST_F(ExecutableNameTest, IsEmptyNotNullWithoutMemory)
{
    // Memory is given up first and prepared again with memoryFails set, so the preparation itself
    // meets the failure.
    ReleaseRunMemory();
    host.memoryFails = true;
    PrepareRunMemory();
    char16_t* name = ExecutableFileName();
    // Must stop the test on null, because the next line reads through the pointer.
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name[0], 0);
}
