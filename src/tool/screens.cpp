#include "services/console_output.h"
#include "services/text.h"
#include "tool/tool.h"

// Settings of the build (the project's version, RENOMIX_DATE, RENOMIX_AUTHOR,
// RENOMIX_URL), given as plain string literals; the u"" in front makes them
// UTF-16.  They and their defaults live in CMakeLists.txt alone.
#if !defined(RENOMIX_VERSION) || !defined(RENOMIX_DATE) || !defined(RENOMIX_AUTHOR) || !defined(RENOMIX_URL)
#error "the build gives RENOMIX_VERSION, RENOMIX_DATE, RENOMIX_AUTHOR and RENOMIX_URL"
#endif

static const char16_t kAuthorLine[] = u"by " RENOMIX_AUTHOR;
static const char16_t kAvailableAtLine[] = u"Available at: " RENOMIX_URL;
// The help screen's address is the end of the version screen's line: the
// program holds it once, at two bytes a character, however long a
// release's address is.
static const char16_t* const kWebAddress = kAvailableAtLine + sizeof u"Available at: " / sizeof(char16_t) - 1;

char16_t* ComposeUsageLine(const char16_t* executableName)
{
    return JoinTexts(u"Call:  ", executableName, u" [-h|-v] <windowtitle> <new title>");
}

static void WriteScreen(const char16_t* const* lines, int count)
{
    OpenConsoleOutput();
    for (int i = 0; i < count; i++)
        WriteLine(lines[i]);
    CloseConsoleOutput();
}

void ShowHelp()
{
    const char16_t* lines[] = {
        u"",
        u"Renomix - Change the window title.",
        u"",
        ComposeUsageLine(tool.executableName),
        u"",
        u"Options:",
        u"          -h        Print this message",
        u"          -v        Print version number",
        u"",
        kAuthorLine,
        kWebAddress,
    };
    WriteScreen(lines, sizeof lines / sizeof lines[0]);
}

void ShowVersion()
{
    const char16_t* lines[] = {
        u"",
        u"Renomix v" RENOMIX_VERSION,
        u"",
        u"Last updated: " RENOMIX_DATE,
        kAvailableAtLine,
    };
    WriteScreen(lines, sizeof lines / sizeof lines[0]);
}
