// The end-to-end cases.  Where cases are alike they are rows of a table:
// command line, expected bytes, expected exit code, expected title.
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "e2e_driver.h"

// RENOMIX_VERSION, RENOMIX_DATE, RENOMIX_AUTHOR and RENOMIX_URL are the
// build's settings, as for the tool.
#define WIDE2(text) L##text
#define WIDE(text) WIDE2(text)

using Lines = std::vector<std::wstring>;

static Lines HelpScreen(const std::wstring& name)
{
    return {L"",
            L"Renomix - Change the window title.",
            L"",
            L"Call:  " + name + L" [-h|-v] <windowtitle> <new title>",
            L"",
            L"Options:",
            L"          -h        Print this message",
            L"          -v        Print version number",
            L"",
            L"by " WIDE(RENOMIX_AUTHOR),
            WIDE(RENOMIX_URL)};
}

static const Lines kVersionScreen = {L"", L"Renomix v" WIDE(RENOMIX_VERSION), L"",
                                     L"Last updated: " WIDE(RENOMIX_DATE),
                                     L"Available at: " WIDE(RENOMIX_URL)};

static Lines Message(const std::wstring& title, const wchar_t* outcome)
{
    return {L"", L"Window \"" + title + L"\" " + outcome};
}

static Lines NotFound(const std::wstring& title)
{
    return Message(title, L"not found.");
}

static const wchar_t* OutputName(Output output)
{
    switch (output) {
    case Output::PipeRead: return L"pipe";
    case Output::PipeAfterExit: return L"pipe read after exit";
    case Output::SlowPipe: return L"slowly read pipe";
    case Output::File: return L"file";
    case Output::Nul: return L"NUL";
    case Output::PipeNoReader: return L"pipe without reader";
    case Output::InvalidHandle: return L"invalid handle";
    case Output::NoHandle: return L"no handle";
    }
    return L"?";
}

// ---- Screens, messages and every kind of standard output ------------------

struct ScreenCase {
    const wchar_t* commandLine;
    enum { Help, Version, NotFoundFirst } screen;
    DWORD exitCode;
    const wchar_t* title;  // for NotFoundFirst: the title as the tool splits it
    bool everyOutput;      // also run on the outputs that cannot be read back
};

static const ScreenCase kScreenCases[] = {
    {L"renomix.exe", ScreenCase::Help, 0, nullptr, false},
    {L"renomix.exe -h", ScreenCase::Help, 0, nullptr, true},
    {L"renomix.exe    ", ScreenCase::Help, 0, nullptr, false},
    {L"renomix.exe -h more params", ScreenCase::Help, 0, nullptr, false},
    {L"renomix.exe -v", ScreenCase::Version, 0, nullptr, true},
    {L"\"C:\\some where\\renomix.exe\" -v x", ScreenCase::Version, 0, nullptr, false},
    {L"renomix.exe -V", ScreenCase::NotFoundFirst, 1, L"-V", false},
    {L"renomix.exe --h", ScreenCase::NotFoundFirst, 1, L"--h", false},
    {L"renomix.exe /h", ScreenCase::NotFoundFirst, 1, L"/h", false},
    {L"renomix.exe \"No such window anywhere\" x", ScreenCase::NotFoundFirst, 1,
     L"No such window anywhere", true},
    {L"renomix.exe \"a\\\"b c\"", ScreenCase::NotFoundFirst, 1, L"a\\", false},
};

static Lines Expected(const Suite& suite, const ScreenCase& c)
{
    switch (c.screen) {
    case ScreenCase::Help: return HelpScreen(LastComponent(suite.renomix));
    case ScreenCase::Version: return kVersionScreen;
    default: return NotFound(c.title);
    }
}

static void ScreensAndMessagesOnEveryOutput(Suite& suite)
{
    // Where the bytes can be read back, they must be exact; where they
    // cannot, the exit code is the same and the run does not hang.
    const Output readable[] = {Output::PipeRead, Output::PipeAfterExit, Output::File,
                               Output::SlowPipe};
    const Output unreadable[] = {Output::Nul, Output::PipeNoReader, Output::InvalidHandle,
                                 Output::NoHandle};
    for (const ScreenCase& c : kScreenCases) {
        std::string bytes = Utf16Lines(Expected(suite, c));
        for (Output output : readable) {
            if (output == Output::SlowPipe && c.screen == ScreenCase::NotFoundFirst)
                continue;  // one slow reader per screen is enough
            CheckRun(suite, Shown(std::wstring(c.commandLine) + L" | " + OutputName(output)),
                     Run(suite.renomix, c.commandLine, output), c.exitCode, bytes);
        }
        if (!c.everyOutput)
            continue;
        for (Output output : unreadable) {
            RunResult got = Run(suite.renomix, c.commandLine, output);
            Check(suite, got.started && !got.hung && got.exitCode == c.exitCode,
                  Shown(std::wstring(c.commandLine) + L" | " + OutputName(output)),
                  "exit code " + std::to_string(c.exitCode),
                  HowItEnded(got));
        }
    }
}

// ---- Retitling -------------------------------------------------------------

struct WindowCase {
    const wchar_t* title;
    const wchar_t* parameters;
    WindowMode mode;
    bool visible;
    const wchar_t* finalTitle;  // null: the window is gone
    DWORD exitCode;
    const wchar_t* message;  // null: nothing written
    DWORD stoppedBefore = 0;  // milliseconds the window has not answered before the run
};

static const WindowCase kWindowCases[] = {
    {L"Old title", L"\"Old title\" \"New title\"", WindowMode::Plain, true, L"New title", 0, nullptr},
    {L"Plain", L"Plain Next", WindowMode::Plain, false, L"Next", 0, nullptr},
    {L"Keeps only two", L"\"Keeps only two\" second third", WindowMode::Plain, false, L"second", 0, nullptr},
    {L"Emptied", L"Emptied", WindowMode::Plain, false, L"", 0, nullptr},
    {L"Second dash v", L"\"Second dash v\" -v", WindowMode::Plain, false, L"-v", 0, nullptr},
    {L"-H", L"-H renamed", WindowMode::Plain, false, L"renamed", 0, nullptr},
    // The options are matched exactly and titles ignoring case: -H names a
    // window titled -h.
    {L"-h", L"-H \"Was dash h\"", WindowMode::Plain, false, L"Was dash h", 0, nullptr},
    {L"Caf\u00e9 \U0001F600 \u65e5\u672c", L"\"Caf\u00e9 \U0001F600 \u65e5\u672c\" \"\u00fcber \U0001F680\"",
     WindowMode::Plain, false, L"\u00fcber \U0001F680", 0, nullptr},
    {L"Stubborn window", L"\"Stubborn window\" New", WindowMode::Refuses, false, L"Stubborn window", 1,
     L"could not be renamed."},
    {L"Quietly taken", L"\"Quietly taken\" Taken", WindowMode::TakesAnswersZero, false, L"Taken", 0, nullptr},
    {L"Stopped window", L"\"Stopped window\" New", WindowMode::StopsAnswering, false, L"Stopped window", 1,
     L"is not responding."},
    // Stopped for longer than Windows' threshold: it counts as hung, and
    // the send gives up without waiting.
    {L"Long stopped window", L"\"Long stopped window\" New", WindowMode::StopsAnswering, false,
     L"Long stopped window", 1, L"is not responding.", 6000},
    // Gone by the time the message is done: never renamed, also to the
    // empty title that a gone window's title reads as.
    {L"Self-destroying", L"Self-destroying New", WindowMode::DestroysItself, false, nullptr, 1,
     L"could not be renamed."},
    {L"Self-destroying", L"Self-destroying", WindowMode::DestroysItself, false, nullptr, 1,
     L"could not be renamed."},
    {L"Exiting program", L"\"Exiting program\" New", WindowMode::ExitsProcess, false, nullptr, 1,
     L"could not be renamed."},
    {L"Exiting program", L"\"Exiting program\" \"\"", WindowMode::ExitsProcess, false, nullptr, 1,
     L"could not be renamed."},
};

// A window whose whole program ends inside WM_SETTEXT lives in a process of
// its own; the others on a thread of the driver's.
static void RetitleAWindowInAChild(Suite& suite, const WindowCase& c, const std::string& what)
{
    HANDLE child = OpenWindowInAChild(c.title, c.mode);
    if (!child) {
        Check(suite, false, what, "a window in a child process", "none came up");
        return;
    }
    RunResult got = Run(suite.renomix, L"renomix.exe " + std::wstring(c.parameters), Output::PipeAfterExit);
    CheckRun(suite, what, got, c.exitCode, Utf16Lines(Message(c.title, c.message)));
    bool ended = WaitForSingleObject(child, 5000) == WAIT_OBJECT_0;
    Check(suite, ended, what + ": the window's program", "ended inside WM_SETTEXT", "still running");
    TerminateProcess(child, 1);
    CloseHandle(child);
}

static void RetitlesEachKindOfWindow(Suite& suite)
{
    for (const WindowCase& c : kWindowCases) {
        std::string what = "retitle " + Shown(c.parameters);
        if (c.mode == WindowMode::ExitsProcess) {
            RetitleAWindowInAChild(suite, c, what);
            continue;
        }
        TestWindow* window = OpenTestWindow(c.title, c.mode, c.visible);
        if (!window) {
            Check(suite, false, what, "a window", "none could be made");
            continue;
        }
        Sleep(c.stoppedBefore);
        // Read only after the run has ended, as many callers do.
        RunResult got = Run(suite.renomix, L"renomix.exe " + std::wstring(c.parameters),
                            Output::PipeAfterExit);
        std::string bytes = c.message ? Utf16Lines(Message(c.title, c.message)) : std::string();
        CheckRun(suite, what, got, c.exitCode, bytes);
        if (c.finalTitle)
            Check(suite, TitleOf(window) == c.finalTitle, what + ": title", Shown(c.finalTitle),
                  Shown(TitleOf(window)));
        else
            Check(suite, !WindowExists(window), what + ": window", "gone", "still there");
        CloseTestWindow(window);
    }
}

static const wchar_t* const kOddTitles[] = {
    L"tab\there, bell\x07, escape\x1b, delete\x7f",
    L"lone high \xD800 and lone low \xDFFF",
    L"beyond the plane: \U0001F600\U00010348\U0010FFFD",
    L"\xDBFF\xDC00\xDC00\xD800",
};

static void OddTitlesPassUnitForUnit(Suite& suite)
{
    const size_t count = sizeof kOddTitles / sizeof kOddTitles[0];
    for (size_t i = 0; i < count; i++) {
        std::wstring old = kOddTitles[i], next = kOddTitles[(i + 1) % count];
        std::string what = "odd title " + Shown(old);
        TestWindow* window = OpenTestWindow(old);
        if (!window) {
            Check(suite, false, what, "a window", "none could be made");
            continue;
        }
        CheckRun(suite, what, Run(suite.renomix, L"renomix.exe \"" + old + L"\" \"" + next + L"\""), 0,
                 "");
        Check(suite, TitleOf(window) == next, what + ": title", Shown(next), Shown(TitleOf(window)));
        CloseTestWindow(window);
        CheckRun(suite, what + ": not found", Run(suite.renomix, L"renomix.exe \"" + old + L"\""), 1,
                 Utf16Lines(NotFound(old)));
    }
}

static void TheLongestCommandLineAndThousandsOfParameters(Suite& suite)
{
    // Windows counts the terminating zero in CreateProcessW's limit of
    // 32,767 units and turns a longer line down (error 206); Wine takes a
    // longer one and silently cuts what the program sees to 32,766 units.
    // The longest line both hand over whole: 32,766 units and the zero.
    std::wstring head = L"renomix.exe \"", title;
    const size_t room = 32766 - head.size() - 1;
    while (title.size() < room)
        title += L"Long \U0001F600 title \u00e9 ";
    title.resize(room);
    if (title.back() >= 0xD800 && title.back() < 0xDC00)
        title.back() = L'x';  // do not end halfway into a pair
    CheckRun(suite, "the longest command line", Run(suite.renomix, head + title + L"\""), 1,
             Utf16Lines(NotFound(title)));

    TestWindow* window = OpenTestWindow(L"Many parameters");
    std::wstring line = L"renomix.exe \"Many parameters\" Renamed";
    for (int i = 0; i < 5000; i++)
        line += L" p";
    CheckRun(suite, "5,000 parameters", Run(suite.renomix, line), 0, "");
    Check(suite, window && TitleOf(window) == L"Renamed", "5,000 parameters: title", "Renamed",
          window ? Shown(TitleOf(window)) : "no window");
    CloseTestWindow(window);
}

static void DozensOfRunsAtOnceEachRenameTheirOwnWindow(Suite& suite)
{
    const int count = 32;
    std::vector<TestWindow*> windows;
    std::vector<StartedRun*> runs;
    for (int i = 0; i < count; i++)
        windows.push_back(OpenTestWindow(L"Window number " + std::to_wstring(i)));
    for (int i = 0; i < count; i++)
        runs.push_back(StartRun(suite.renomix,
                                L"renomix.exe \"Window number " + std::to_wstring(i) + L"\" \"Renamed " +
                                    std::to_wstring(i) + L"\"",
                                Output::PipeRead));
    int good = 0;
    std::string misses;
    for (int i = 0; i < count; i++) {
        RunResult got = FinishRun(runs[i]);
        std::wstring title = windows[i] ? TitleOf(windows[i]) : L"(no window)";
        if (got.started && !got.hung && got.exitCode == 0 && got.bytes.empty() &&
            title == L"Renamed " + std::to_wstring(i))
            good++;
        else
            misses += " #" + std::to_string(i) + " " + HowItEnded(got) + ", title " + Shown(title);
    }
    for (TestWindow* window : windows)
        CloseTestWindow(window);
    Check(suite, good == count, "32 runs at once", "all renamed, exit code 0, nothing written",
          std::to_string(good) + " of 32;" + misses);
}

// ---- The program under another name, in another folder -------------------

// A plain rename of a window called `title` through `exe`, started as
// `programName`: exit code 0, nothing written, the new title taken.
static void RetitleThrough(Suite& suite, const std::string& what, const std::wstring& exe,
                           const std::wstring& programName, const std::wstring& title)
{
    TestWindow* window = OpenTestWindow(title);
    CheckRun(suite, what + "'s retitle", Run(exe, programName + L" \"" + title + L"\" Done"), 0, "");
    Check(suite, window && TitleOf(window) == L"Done", what + "'s retitle: title", "Done",
          window ? Shown(TitleOf(window)) : "no window");
    CloseTestWindow(window);
}

static void ACopyShowsItsOwnFileName(Suite& suite)
{
    std::wstring folder = suite.scratch + L"\\a folder with spaces \u00e9\u00fc\u65e5\u672c";
    CreateDirectoryW(folder.c_str(), nullptr);
    std::wstring copy = folder + L"\\other name.exe";
    if (!CopyFileW(suite.renomix.c_str(), copy.c_str(), FALSE)) {
        Check(suite, false, "a copy", "the program copied", "CopyFileW failed");
        return;
    }
    // The usage line names the file, not what the command line calls it.
    CheckRun(suite, "a copy's help", Run(copy, L"renomix.exe -h"), 0,
             Utf16Lines(HelpScreen(L"other name.exe")));
    RetitleThrough(suite, "a copy", copy, L"\"" + copy + L"\"", L"Renamed by a copy");
    DeleteFileW(copy.c_str());
    RemoveDirectoryW(folder.c_str());
}

// ---- The program where Windows puts it -----------------------------------

// Windows loads the program wherever address-space layout randomisation
// says, applying the image's base relocations; Wine maps it at its linked
// base every time, so a fixup missing from the table would never show
// here.  A copy moved to another base (above 4 GiB, with bit 31 set in the
// low half, to catch a truncated address) with every fixup applied shows
// it: an absolute address the table does not cover still points at the
// old base, where nothing is mapped.  On Windows that copy is moved again.
static const ULONGLONG kOtherImageBase = 0x5C3A20000ull;

// The copy of `image` as if linked at `base`; empty, with `why`, when the
// image is not one that can be moved.
static std::string MovedImage(std::string image, ULONGLONG base, std::string* why)
{
    auto at = [&](size_t offset, size_t size) { return offset <= image.size() && size <= image.size() - offset; };
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS64 nt;
    if (!at(0, sizeof dos) || (memcpy(&dos, &image[0], sizeof dos), !at(dos.e_lfanew, sizeof nt)))
        return *why = "no PE headers", std::string();
    memcpy(&nt, &image[dos.e_lfanew], sizeof nt);
    if (nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        (nt.FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED))
        return *why = "not a movable 64-bit image", std::string();
    size_t sections = dos.e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                      nt.FileHeader.SizeOfOptionalHeader;
    auto fileOffset = [&](DWORD rva, size_t size, size_t* offset) {
        for (WORD i = 0; i < nt.FileHeader.NumberOfSections; i++) {
            IMAGE_SECTION_HEADER section;
            if (!at(sections + i * sizeof section, sizeof section))
                return false;
            memcpy(&section, &image[sections + i * sizeof section], sizeof section);
            if (rva >= section.VirtualAddress && rva - section.VirtualAddress < section.SizeOfRawData &&
                size <= section.SizeOfRawData - (rva - section.VirtualAddress)) {
                *offset = section.PointerToRawData + (rva - section.VirtualAddress);
                return at(*offset, size);
            }
        }
        return false;
    };
    const IMAGE_DATA_DIRECTORY table = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
    ULONGLONG delta = base - nt.OptionalHeader.ImageBase;
    size_t fixups = 0;
    for (DWORD done = 0; done < table.Size;) {
        IMAGE_BASE_RELOCATION block;
        size_t offset = 0;
        if (!fileOffset(table.VirtualAddress + done, sizeof block, &offset))
            return *why = "a relocation block outside the file", std::string();
        memcpy(&block, &image[offset], sizeof block);
        if (block.SizeOfBlock < sizeof block || block.SizeOfBlock > table.Size - done)
            return *why = "a relocation block of a wrong size", std::string();
        for (DWORD entry = sizeof block; entry + 2 <= block.SizeOfBlock; entry += 2) {
            WORD fixup;
            memcpy(&fixup, &image[offset + entry], 2);
            if (fixup >> 12 == IMAGE_REL_BASED_ABSOLUTE)
                continue;  // padding
            size_t place = 0;
            if (fixup >> 12 != IMAGE_REL_BASED_DIR64 ||
                !fileOffset(block.VirtualAddress + (fixup & 0xFFF), 8, &place))
                return *why = "a fixup of type " + std::to_string(fixup >> 12) + " or outside the file",
                       std::string();
            ULONGLONG value;
            memcpy(&value, &image[place], 8);
            value += delta;
            memcpy(&image[place], &value, 8);
            fixups++;
        }
        done += block.SizeOfBlock;
    }
    if (!fixups)
        return *why = "no fixups at all", std::string();
    nt.OptionalHeader.ImageBase = base;
    // A signature no longer matches the moved bytes; the copy goes unsigned.
    nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY] = {};
    memcpy(&image[dos.e_lfanew], &nt, sizeof nt);
    return image;
}

static void TheProgramRunsAtAnyBase(Suite& suite)
{
    std::string why;
    std::string moved = MovedImage(ReadWholeFile(suite.renomix), kOtherImageBase, &why);
    if (moved.empty()) {
        Check(suite, false, "a moved copy", "the program's relocations applied", why);
        return;
    }
    std::wstring folder = suite.scratch + L"\\moved";
    CreateDirectoryW(folder.c_str(), nullptr);
    std::wstring copy = folder + L"\\renomix.exe";
    if (!WriteWholeFile(copy, moved)) {
        Check(suite, false, "a moved copy", "the copy written", "WriteFile failed");
        return;
    }
    CheckRun(suite, "a moved copy's version", Run(copy, L"renomix.exe -v"), 0, Utf16Lines(kVersionScreen));
    CheckRun(suite, "a moved copy's not found", Run(copy, L"renomix.exe \"No such window anywhere\" x"), 1,
             Utf16Lines(NotFound(L"No such window anywhere")));
    RetitleThrough(suite, "a moved copy", copy, L"renomix.exe", L"Renamed by a moved copy");
    DeleteFileW(copy.c_str());
    RemoveDirectoryW(folder.c_str());
}

// ---- A console, as a person sees it ----------------------------------------

// How the console wraps these lines at `width` cells, trailing blanks dropped.
static Lines Rows(const Lines& lines, size_t width)
{
    Lines rows;
    for (const std::wstring& line : lines) {
        if (line.empty())
            rows.push_back(L"");
        for (size_t at = 0; at < line.size(); at += width) {
            std::wstring row = line.substr(at, width);
            row.erase(row.find_last_not_of(L' ') + 1);
            rows.push_back(row);
        }
    }
    return rows;
}

static std::string Joined(const Lines& rows)
{
    std::string text;
    for (const std::wstring& row : rows)
        text += "[" + Shown(row) + "]";
    return text.size() > 600 ? text.substr(0, 300) + "..." + text.substr(text.size() - 300) : text;
}

// Runs `commandLine` in a console of its own and compares the screen with
// `lines` as the console wraps them; false when no console could be made.
static bool CheckConsoleScreen(Suite& suite, const std::string& what, const std::wstring& commandLine,
                               const Lines& lines, DWORD exitCode, short* width)
{
    DWORD got = 0;
    Lines rows;
    short height = 0;
    if (!RunInConsole(suite.renomix, commandLine, &got, &rows, width, &height))
        return false;
    Lines expected = Rows(lines, *width);
    // A buffer shorter than the screen (where the console would not grow)
    // has scrolled the first rows away: only the rows it kept are compared.
    if (expected.size() >= static_cast<size_t>(height) && rows.size() < expected.size()) {
        printf("NOTE %s: the console's buffer has %d rows, so only the last %zu of %zu rows are checked\n",
               what.c_str(), height, rows.size(), expected.size());
        expected.erase(expected.begin(), expected.end() - rows.size());
    }
    Check(suite, got == exitCode && rows == expected, what,
          "exit code " + std::to_string(exitCode) + ", " + std::to_string(expected.size()) + " rows " +
              Joined(expected),
          "exit code " + std::to_string(got) + ", " + std::to_string(rows.size()) + " rows " + Joined(rows));
    return true;
}

static void ScreensShowInAConsole(Suite& suite)
{
    short width = 0;
    if (!CheckConsoleScreen(suite, "version in a console", L"renomix.exe -v", kVersionScreen, 0, &width)) {
        Skip(suite, "console screens", "no console could be made here");
        return;
    }
    CheckConsoleScreen(suite, "help in a console", L"renomix.exe -h",
                       HelpScreen(LastComponent(suite.renomix)), 0, &width);

    // A line far longer than one console write may be on older Windows.
    std::wstring title(20000, L'x');
    for (size_t i = 0; i < title.size(); i += 97)
        title[i] = L'0' + static_cast<wchar_t>(i / 97 % 10);
    while ((title.size() + 20) % width == 0)
        title.push_back(L'y');  // a line that fills its last row exactly wraps differently
    CheckConsoleScreen(suite, "a long message in a console", L"renomix.exe \"" + title + L"\"",
                       NotFound(title), 1, &width);
}

// ---- What the run loads ----------------------------------------------------

static bool EndsWithNoCase(const std::wstring& text, const std::wstring& end)
{
    return text.size() >= end.size() &&
           _wcsicmp(text.c_str() + text.size() - end.size(), end.c_str()) == 0;
}

static void OnlyARetitleLoadsTheWindowLibrary(Suite& suite)
{
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    std::wstring user32 = std::wstring(system) + L"\\user32.dll";
    const struct {
        const wchar_t* commandLine;
        bool loadsUser32;
    } cases[] = {
        {L"renomix.exe", false},
        {L"renomix.exe -h", false},
        {L"renomix.exe -v", false},
        {L"renomix.exe \"No such window\"", true},
    };
    for (const auto& c : cases) {
        std::vector<std::wstring> libraries;
        DWORD exitCode = 0;
        if (!LoadedLibraries(suite.renomix, c.commandLine, &libraries, &exitCode)) {
            Skip(suite, "libraries of " + Shown(c.commandLine), "the run cannot be debugged here");
            continue;
        }
        std::vector<std::wstring> loaded;
        std::string all;
        for (const std::wstring& library : libraries) {
            if (EndsWithNoCase(library, L"\\user32.dll"))
                loaded.push_back(library);
            all += " " + Shown(library);
        }
        bool ok = c.loadsUser32 ? loaded.size() == 1 && _wcsicmp(loaded[0].c_str(), user32.c_str()) == 0
                                : loaded.empty();
        Check(suite, ok, "libraries of " + Shown(c.commandLine),
              c.loadsUser32 ? "user32.dll once, from " + Shown(system) : "no user32.dll",
              "loaded:" + all);
    }
}

// ---- Faults ------------------------------------------------------------------

// What the fault driver does with each kind of fault.  "platform": the fault
// went to the platform's own handling, which ends the process with the
// exception's code and shows no report of the tool's.
// A case is one row, its fields named (a kind the fault driver knows, in
// its table kFaultKinds, and what the run must give).
struct FaultKindCase {
    const wchar_t* kind;
    DWORD exitCode;
    // MemoryAmidMainLines: the memory report, with whole lines of the main
    // thread's before, between and after its own.
    enum { Memory, MemoryAmidMainLines, Unknown, NotFoundKind, Nothing, SecondCallback, Platform } report;
    int runs = 1;  // a race is run again and again
    // At most this long, in milliseconds, from the start of the main
    // thread's end to the end of the process, as the fault driver measures
    // it (0: no bound); the driver prints the longest.
    DWORD endWithin = 0;
    bool everyOutput = false;            // also to a file, and a pipe read only after the run
    const char* notUnderWine = nullptr;  // why Wine cannot show it, for a case of Windows only
};

static const FaultKindCase kFaultCases[] = {
    // The report reaches a file, and a pipe read only once the process
    // has ended, as it reaches a reader who reads along.
    {.kind = L"access-violation", .exitCode = 1, .report = FaultKindCase::Memory, .everyOutput = true},
    {.kind = L"divide-by-zero", .exitCode = 1, .report = FaultKindCase::Unknown},
    {.kind = L"illegal-instruction", .exitCode = 1, .report = FaultKindCase::Unknown},
    {.kind = L"breakpoint", .exitCode = 1, .report = FaultKindCase::Unknown},
    {.kind = L"software-exception", .exitCode = 1, .report = FaultKindCase::Unknown},
    // A DLL routine that catches the fault itself keeps it: the run goes on.
    {.kind = L"caught-in-dll", .exitCode = 1, .report = FaultKindCase::NotFoundKind},
    // Also when the faulting routine called itself on the way: its frames
    // give the same return address again and again, further up the stack.
    {.kind = L"caught-in-dll-calling-itself", .exitCode = 1, .report = FaultKindCase::NotFoundKind},
    {.kind = L"uncaught-in-dll", .exitCode = 1, .report = FaultKindCase::Memory},
    // One whose handler takes nothing (as Windows' stack-cookie check): the
    // trap declines, nobody takes it, and it is the run's fault after all.
    {.kind = L"declined-in-dll", .exitCode = 1, .report = FaultKindCase::Unknown},
    {.kind = L"declined-on-second-thread", .exitCode = 1, .report = FaultKindCase::Unknown},
    {.kind = L"leaf-from-tool", .exitCode = 1, .report = FaultKindCase::Memory},
    {.kind = L"leaf-from-caught", .exitCode = 1, .report = FaultKindCase::NotFoundKind},
    {.kind = L"crt-wcslen", .exitCode = 1, .report = FaultKindCase::Memory},
    {.kind = L"after-removal", .exitCode = EXCEPTION_ACCESS_VIOLATION, .report = FaultKindCase::Platform},
    {.kind = L"install-twice-remove-once", .exitCode = EXCEPTION_ACCESS_VIOLATION, .report = FaultKindCase::Platform},
    {.kind = L"returning-callback", .exitCode = 1, .report = FaultKindCase::SecondCallback},
    {.kind = L"no-callback", .exitCode = 1, .report = FaultKindCase::Nothing},
    {.kind = L"close-event", .exitCode = EXCEPTION_ACCESS_VIOLATION, .report = FaultKindCase::Platform},
    {.kind = L"ctrl-c", .exitCode = 1, .report = FaultKindCase::Memory},
    {.kind = L"fault-in-report", .exitCode = 1, .report = FaultKindCase::Nothing},
    {.kind = L"two-threads", .exitCode = 1, .report = FaultKindCase::Memory},
    // A fault once the run's end is decided ends it with 1 and no word, also
    // while its thread holds the loader lock that ExitProcess would wait on.
    // The main thread waits for it inside the trap's removal: a fault that
    // came later would race the main thread's ExitProcess.
    {.kind = L"fault-after-the-end", .exitCode = 1, .report = FaultKindCase::Nothing},
    {.kind = L"fault-after-the-end-holding-the-loader-lock", .exitCode = 1, .report = FaultKindCase::Nothing},
    // A fault still in the trap's walk when the main thread reaches its end
    // of a success: its report ends the run, never the success.
    {.kind = L"fault-in-the-walk-at-the-end", .exitCode = 1, .report = FaultKindCase::Memory, .runs = 25},
    // The walk faults in the unwinder, at the frame pointer's wild address:
    // the fault it was walking (an illegal instruction) is the one reported.
    {.kind = L"wild-frame-pointer", .exitCode = 1, .report = FaultKindCase::Unknown},
    // A frame whose unwind gives back the same stack pointer, and a return
    // address in a routine with a handler: the walk is in doubt there, and
    // the fault (an illegal instruction) is taken.
    {.kind = L"unwind-that-does-not-rise", .exitCode = 1, .report = FaultKindCase::Unknown},
    // The same with every slot of the trap taken by another thread's walk:
    // the fault waits for a slot, unwalked, the walks go on and end, and it
    // is walked and reported as above.
    {.kind = L"wild-frame-pointer-with-every-slot-taken", .exitCode = 1, .report = FaultKindCase::Unknown,
     .runs = 10},
    // The main thread writes a line after each of the report's writes: each
    // of the report's lines went out whole.
    {.kind = L"report-while-the-main-thread-writes", .exitCode = 1, .report = FaultKindCase::MemoryAmidMainLines,
     .runs = 20},
    // A fault on a second thread, declined and held in the handler on its
    // stack until the main thread's end of a success has begun; that
    // handler takes nothing, and the fault's report ends the run.
    {.kind = L"declined-held-in-its-handler-at-the-end", .exitCode = 1, .report = FaultKindCase::Unknown, .runs = 25},
    // However long that handler holds it past the end's start, and however
    // many faults another thread's handlers took before.
    {.kind = L"declined-held-in-its-handler-past-the-end", .exitCode = 1, .report = FaultKindCase::Unknown,
     .runs = 10},
    {.kind = L"declined-held-past-the-end-after-many-taken", .exitCode = 1, .report = FaultKindCase::Unknown,
     .runs = 5},
    // The same unheld: the fault's walk has begun when the main thread's
    // end does, and whatever moment of its dispatch the end meets, the
    // fault's report ends the run.
    {.kind = L"declined-in-its-walk-at-the-end", .exitCode = 1, .report = FaultKindCase::Unknown, .runs = 25},
    // A second thread faults again and again all through the run, each
    // fault declined and taken by its own routine's handler: the run stays
    // the success it is, within a few of the end's looks, 10 ms apart.
    {.kind = L"declines-all-along-a-success", .exitCode = 0, .report = FaultKindCase::Nothing, .runs = 10,
     .endWithin = 90},
    // The same with walks of 15 ms each: the end waits only for the fault
    // under way as it begins.
    {.kind = L"slow-declines-all-along-a-success", .exitCode = 0, .report = FaultKindCase::Nothing, .runs = 20,
     .endWithin = 1000},
    // A hundred threads, each faulting all along, each fault taken (the
    // benchmark times this end).
    {.kind = L"many-threads-fault-all-along-a-success", .exitCode = 0, .report = FaultKindCase::Nothing, .runs = 5,
     .endWithin = 1000},
    // A thread names itself (a software exception that its own handler
    // takes), then waits from the same frame, deeper than the exception's
    // record: the record, written over, shows the exception over.
    {.kind = L"named-thread-waits-a-success", .exitCode = 0, .report = FaultKindCase::Nothing, .runs = 5,
     .endWithin = 1000},
    // Seen in its walk as the end begins, then declined and held in the
    // handler that takes nothing: the end still waits for it.
    {.kind = L"declined-held-in-its-walk-then-its-handler", .exitCode = 1, .report = FaultKindCase::Unknown,
     .runs = 10},
    // An exception raised from a record that is not on its thread's stack
    // (a static one, one in the heap), taken by its own routine's handler,
    // then a wait: its context record, on the stack, shows it over at once.
    {.kind = L"raised-from-a-static-record-then-waits-a-success", .exitCode = 0, .report = FaultKindCase::Nothing,
     .runs = 20, .endWithin = 1000},
    {.kind = L"raised-from-the-heap-then-waits-a-success", .exitCode = 0, .report = FaultKindCase::Nothing,
     .runs = 20, .endWithin = 1000},
    // A fault on a fiber, taken; its thread back on its first fiber, the
    // other deleted: a thread on another stack is past the fault.
    {.kind = L"faulted-on-a-fiber-since-deleted-a-success", .exitCode = 0, .report = FaultKindCase::Nothing,
     .runs = 20, .endWithin = 1000},
    // A declined fault held in a handler that, after the end begins, raises
    // and takes an exception of its own from a static record: that one is
    // raised inside the first, which the end still waits for.
    {.kind = L"handler-raises-elsewhere-holding-a-decline", .exitCode = 1, .report = FaultKindCase::Unknown,
     .runs = 20, .endWithin = 3000},
    // A held decline whose record, in the heap, the program uses again: a
    // record off the stack tells nothing, whatever it holds.
    {.kind = L"declined-from-a-heap-record-reused", .exitCode = 1, .report = FaultKindCase::Unknown, .runs = 20,
     .endWithin = 3000},
    // A hundred threads fault all along, each fault taken, beside one that
    // no handler takes, held 300 ms past the end's start: every fault has a
    // slot, and the end waits for that one.
    {.kind = L"declined-held-among-many-threads", .exitCode = 1, .report = FaultKindCase::Unknown, .runs = 20,
     .endWithin = 3000},
    // Seventy threads whose every fault their own handler takes, with walks
    // of 2 or 15 ms: a success.
    {.kind = L"many-threads-walk-2-ms-a-success", .exitCode = 0, .report = FaultKindCase::Nothing, .runs = 20,
     .endWithin = 1000},
    {.kind = L"many-threads-walk-15-ms-a-success", .exitCode = 0, .report = FaultKindCase::Nothing, .runs = 20,
     .endWithin = 1000},
    // A handler resumes the faulting code, which then waits from a frame
    // deeper than the fault's records, writing nothing there: nothing tells
    // it from a fault still on its way, and the end reports it at its bound.
    {.kind = L"resumed-then-waits-deeper", .exitCode = 1, .report = FaultKindCase::Memory, .runs = 20,
     .endWithin = 8000},
    // A held decline whose thread ends between the end's OpenThread and its
    // SuspendThread: a thread that cannot be suspended is past its fault.
    {.kind = L"declined-held-whose-thread-ends-as-the-end-looks", .exitCode = 0, .report = FaultKindCase::Nothing,
     .runs = 20, .endWithin = 1000},
    // A held decline whose handler declines a second fault inside it, held
    // in turn: the end waits for the first, and the report ends the run.
    {.kind = L"nested-declines-held-on-one-thread", .exitCode = 1, .report = FaultKindCase::Unknown, .runs = 20,
     .endWithin = 3000},
    // A held decline whose thread ends in the handler: its fault ends with
    // it, and the run is the success it was.
    {.kind = L"declined-held-whose-thread-ends-in-its-handler", .exitCode = 0, .report = FaultKindCase::Nothing,
     .runs = 20, .endWithin = 1000},
    // The main thread takes a fault of its own in its end while it holds
    // the thread of a held decline suspended: no hang, and the report.
    {.kind = L"main-thread-faults-holding-a-thread-suspended", .exitCode = 1, .report = FaultKindCase::Unknown,
     .runs = 20, .endWithin = 3000},
    // A held decline on a fiber whose handler switches to another fiber,
    // then back: no handler takes it.
    {.kind = L"declined-held-on-a-fiber-switched-away", .exitCode = 1, .report = FaultKindCase::Unknown, .runs = 20,
     .endWithin = 3000},
    // While a report is under way, faults on more threads than the trap's
    // handler has slots: the last one, without a slot, leaves the report
    // to end the run.
    {.kind = L"more-threads-than-slots-during-a-report", .exitCode = 1, .report = FaultKindCase::Memory, .runs = 3},
    // Windows raises the overflow with the stack the program kept back, so
    // that the trap's walk and the report fit.
    {.kind = L"stack-overflow", .exitCode = 1, .report = FaultKindCase::Unknown, .notUnderWine =
         "Wine ends the process before any handler runs when the exception's frame does not fit the stack"},
};

// UTF-16LE bytes without the whole lines that are `line`; whatever does not
// end in CR LF stays as it is.
static std::string WithoutLine(const std::string& bytes, const std::wstring& line)
{
    const std::string whole = Utf16Lines({line});
    std::string kept;
    size_t at = 0;
    for (size_t end; at < bytes.size(); at = end + 4) {
        end = at;
        while (end + 4 <= bytes.size() && bytes.compare(end, 4, std::string("\r\0\n\0", 4)) != 0)
            end += 2;
        if (end + 4 > bytes.size())
            break;
        if (bytes.compare(at, end + 4 - at, whole) != 0)
            kept += bytes.substr(at, end + 4 - at);
    }
    return kept + bytes.substr(at);
}

static void FaultsAreReportedOrLeftToTheirHandlers(Suite& suite)
{
    if (suite.faultDriver.empty()) {
        Skip(suite, "faults", "fault_driver.exe is not beside the driver");
        return;
    }
    for (const FaultKindCase& c : kFaultCases) {
        std::string what = "fault " + Shown(c.kind);
        if (c.notUnderWine && suite.underWine) {
            Skip(suite, what, c.notUnderWine);
            continue;
        }
        if (c.report == FaultKindCase::Platform) {
            RunResult got = Run(suite.faultDriver, L"fault_driver.exe " + std::wstring(c.kind));
            bool reported = false;
            for (const wchar_t* text : {L"Memory allocation", L"unknown error", L"not found"}) {
                std::wstring output(reinterpret_cast<const wchar_t*>(got.bytes.data()), got.bytes.size() / 2);
                reported = reported || output.find(text) != std::wstring::npos;
            }
            Check(suite, got.started && !got.hung && got.exitCode == c.exitCode && !reported, what,
                  "the platform's own end, exit code 0xC0000005, no report",
                  HowItEnded(got) + ", " + ShownBytes(got.bytes));
            continue;
        }
        Lines lines;
        switch (c.report) {
        case FaultKindCase::Memory:
        case FaultKindCase::MemoryAmidMainLines: lines = {L"", L"Memory allocation/write error."}; break;
        case FaultKindCase::Unknown: lines = {L"", L"An unknown error occured."}; break;
        case FaultKindCase::NotFoundKind: lines = NotFound(c.kind); break;
        case FaultKindCase::SecondCallback: lines = {L"second callback"}; break;
        default: break;
        }
        std::vector<Output> outputs = {Output::PipeRead};
        if (c.everyOutput)
            outputs.insert(outputs.end(), {Output::File, Output::PipeAfterExit});
        for (Output output : outputs) {
            std::string each = what;
            if (output != Output::PipeRead)
                each += " (" + Shown(OutputName(output)) + ")";
            long longestEnd = -1;
            for (int run = 1; run <= c.runs; run++) {
                std::string thisRun = c.runs > 1 ? each + ", run " + std::to_string(run) : each;
                std::wstring endFile;
                if (c.endWithin) {
                    endFile = TemporaryFilePath(L".end");
                    SetEnvironmentVariableW(L"RENOMIX_END_FILE", endFile.c_str());
                }
                RunResult got = Run(suite.faultDriver, L"fault_driver.exe " + std::wstring(c.kind), output);
                if (c.report == FaultKindCase::MemoryAmidMainLines)
                    got.bytes = WithoutLine(got.bytes, L"main thread");
                CheckRun(suite, thisRun, got, c.exitCode, Utf16Lines(lines));
                if (!c.endWithin)
                    continue;
                SetEnvironmentVariableW(L"RENOMIX_END_FILE", nullptr);
                std::string measured = ReadWholeFile(endFile);
                DeleteFileW(endFile.c_str());
                long end = measured.empty() ? -1 : strtol(measured.c_str(), nullptr, 10);
                longestEnd = std::max(longestEnd, end);
                Check(suite, end >= 0 && end <= static_cast<long>(c.endWithin), thisRun + ", the end's time",
                      "at most " + std::to_string(c.endWithin) + " ms",
                      end < 0 ? std::string("no end measured") : std::to_string(end) + " ms");
            }
            if (c.endWithin) {
                printf("TIME %s: the end took at most %ld ms in %d runs (bound %lu ms)\n", each.c_str(), longestEnd,
                       c.runs, c.endWithin);
                fflush(stdout);
            }
        }
        // On a console each of the report's lines is one console write.
        if (c.report == FaultKindCase::MemoryAmidMainLines) {
            DWORD exitCode = 0;
            Lines rows;
            short width = 0, height = 0;
            if (!RunInConsole(suite.faultDriver, L"fault_driver.exe " + std::wstring(c.kind), &exitCode, &rows,
                              &width, &height)) {
                Skip(suite, what + " (console)", "no console could be made here");
                continue;
            }
            Lines reportRows;
            for (const std::wstring& row : rows)
                if (row != L"main thread")
                    reportRows.push_back(row);
            Check(suite, exitCode == c.exitCode && reportRows == lines, what + " (console)",
                  "exit code " + std::to_string(c.exitCode) + ", rows " + Joined(lines),
                  "exit code " + std::to_string(exitCode) + ", rows " + Joined(rows));
        }
    }
}

// ---- A system library that takes the filter ---------------------------------

// Any DLL may take the process's unhandled-exception filter, and Windows
// asks no filter while a debugger is attached: a fault that every routine
// declined must still end as the report, through the tool's entry frame.
// Wine is told to load the stand-in user32.dll (fixtures\standin) into one
// copy of the program, in place of its own.
static void AFaultNobodyTakesIsReportedWhoeverHasTheFilter(Suite& suite)
{
    const std::string what = "a fault declined in a user32.dll that took the filter";
    if (!suite.underWine) {
        Skip(suite, what, "Windows keeps user32.dll among its KnownDLLs: no program can be given another");
        return;
    }
    if (suite.standInUser32.empty()) {
        Check(suite, false, what, "fixtures\\standin\\user32.dll beside the driver", "not there");
        return;
    }
    const wchar_t kCopyName[] = L"renomix-standin-user32.exe";
    std::wstring folder = suite.scratch + L"\\standin", copy = folder + L"\\" + kCopyName;
    CreateDirectoryW(folder.c_str(), nullptr);
    std::wstring overrides = std::wstring(L"Software\\Wine\\AppDefaults\\") + kCopyName + L"\\DllOverrides";
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    std::wstring user32 = std::wstring(system) + L"\\user32.dll", saved = user32 + L".renomix-saved";
    // A run of the suite that was stopped halfway left the stand-in there.
    if (GetFileAttributesW(saved.c_str()) != INVALID_FILE_ATTRIBUTES && DeleteFileW(user32.c_str()))
        MoveFileExW(saved.c_str(), user32.c_str(), 0);
    HKEY key = nullptr;
    const wchar_t native[] = L"native";
    bool ready = CopyFileW(suite.renomix.c_str(), copy.c_str(), FALSE) &&
                 RegCreateKeyExW(HKEY_CURRENT_USER, overrides.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                 &key, nullptr) == ERROR_SUCCESS &&
                 RegSetValueExW(key, L"user32", 0, REG_SZ, reinterpret_cast<const BYTE*>(native),
                                sizeof native) == ERROR_SUCCESS &&
                 MoveFileExW(user32.c_str(), saved.c_str(), 0);
    if (key)
        RegCloseKey(key);
    RunResult got;
    if (ready && CopyFileW(suite.standInUser32.c_str(), user32.c_str(), FALSE))
        got = Run(copy, L"renomix.exe \"Any window\" New");
    // Wine's own user32.dll back in its place, for every later run.
    DeleteFileW(user32.c_str());
    MoveFileExW(saved.c_str(), user32.c_str(), 0);
    RegDeleteKeyW(HKEY_CURRENT_USER, overrides.c_str());
    DeleteFileW(copy.c_str());
    RemoveDirectoryW(folder.c_str());
    if (!ready) {
        Check(suite, false, what, "the stand-in in place of Wine's user32.dll", "could not be put there");
        return;
    }
    CheckRun(suite, what, got, 1, Utf16Lines({L"", L"An unknown error occured."}));
}

// ---- The list ---------------------------------------------------------------

static const struct {
    const char* name;
    void (*run)(Suite&);
} kGroups[] = {
    {"screens", ScreensAndMessagesOnEveryOutput},
    {"retitle", RetitlesEachKindOfWindow},
    {"odd-titles", OddTitlesPassUnitForUnit},
    {"long", TheLongestCommandLineAndThousandsOfParameters},
    {"at-once", DozensOfRunsAtOnceEachRenameTheirOwnWindow},
    {"copy", ACopyShowsItsOwnFileName},
    {"moved", TheProgramRunsAtAnyBase},
    {"console", ScreensShowInAConsole},
    {"libraries", OnlyARetitleLoadsTheWindowLibrary},
    {"faults", FaultsAreReportedOrLeftToTheirHandlers},
    {"filter", AFaultNobodyTakesIsReportedWhoeverHasTheFilter},
};

std::vector<std::string> GroupNames()
{
    std::vector<std::string> names;
    for (const auto& group : kGroups)
        names.push_back(group.name);
    return names;
}

void RunGroups(Suite& suite, const std::vector<std::string>& only)
{
    for (const auto& group : kGroups) {
        if (!only.empty() && std::find(only.begin(), only.end(), group.name) == only.end())
            continue;
        DWORD start = GetTickCount();
        group.run(suite);
        printf("-- %s: %lu ms\n", group.name, GetTickCount() - start);
        fflush(stdout);
    }
}
