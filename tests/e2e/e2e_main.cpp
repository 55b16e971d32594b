// renomix-e2e.exe: the end-to-end suite as one Windows program.
//
//   renomix-e2e.exe PATH\TO\renomix.exe [GROUP...]
//   renomix-e2e.exe --demo PATH\TO\renomix.exe
//   renomix-e2e.exe --settings
//   renomix-e2e.exe --groups [GROUP...]
//
// Runs every case (or only the named groups) against that program and ends
// with "e2e: N passed, M failed, K skipped"; exit code 0 only when none
// failed and some passed.  A group it does not hold is refused before any
// case, with one line on standard error that lists the groups, and exit
// code 2; --groups prints their names, one a line, and with GROUPs only
// refuses one that is no group's.  --demo opens one window, renames it
// with the program and prints the title before and after, the output and
// the exit code.  --settings prints the build's
// settings (version, date, author and web address), one "name=value" a
// line.  fault_driver.exe and fault_helper.dll are looked for in
// fixtures\ beside the driver, then beside it.
#include <stdio.h>

#include <algorithm>

#include "e2e_driver.h"

std::string Utf16Lines(const std::vector<std::wstring>& lines)
{
    std::string bytes;
    for (const std::wstring& line : lines)
        for (wchar_t unit : line + L"\r\n") {
            bytes.push_back(static_cast<char>(unit & 0xFF));
            bytes.push_back(static_cast<char>(unit >> 8));
        }
    return bytes;
}

std::string Shown(const std::wstring& text)
{
    std::string shown;
    char escape[16];
    for (wchar_t unit : text) {
        if (unit >= 0x20 && unit < 0x7F) {
            shown.push_back(static_cast<char>(unit));
        } else if (unit == L'\r' || unit == L'\n') {
            shown += unit == L'\r' ? "\\r" : "\\n";
        } else {
            snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
            shown += escape;
        }
    }
    return shown.size() > 300 ? shown.substr(0, 300) + "...(" + std::to_string(text.size()) + " units)"
                              : shown;
}

std::string ShownBytes(const std::string& bytes)
{
    if (bytes.empty())
        return "no bytes";
    if (bytes.size() % 2 == 0)
        return "UTF-16 \"" +
               Shown(std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2)) +
               "\"";
    std::string shown;
    char escape[8];
    for (unsigned char byte : bytes.substr(0, 200)) {
        snprintf(escape, sizeof escape, "\\x%02x", byte);
        shown += escape;
    }
    return shown + " (" + std::to_string(bytes.size()) + " bytes)";
}

std::wstring LastComponent(const std::wstring& path)
{
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring FolderOf(const std::wstring& path)
{
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

void Check(Suite& suite, bool ok, const std::string& what, const std::string& expected,
           const std::string& got)
{
    if (ok) {
        suite.passed++;
        return;
    }
    suite.failed++;
    printf("FAIL %s\n  expected: %s\n  got:      %s\n", what.c_str(), expected.c_str(), got.c_str());
    fflush(stdout);
}

void Skip(Suite& suite, const std::string& what, const std::string& why)
{
    suite.skipped++;
    printf("SKIP %s: %s\n", what.c_str(), why.c_str());
    fflush(stdout);
}

std::string HowItEnded(const RunResult& got)
{
    if (!got.started)
        return "the program did not start (error " + std::to_string(got.startError) + ")";
    if (got.hung)
        return "a hang, ended after " + std::to_string(got.milliseconds) + " ms";
    return "exit code " + std::to_string(got.exitCode);
}

void CheckRun(Suite& suite, const std::string& what, const RunResult& got, DWORD exitCode,
              const std::string& bytes)
{
    std::string expected = "exit code " + std::to_string(exitCode) + ", " + ShownBytes(bytes);
    std::string result = HowItEnded(got);
    if (got.started && !got.hung)
        result += ", " + ShownBytes(got.bytes);
    Check(suite, got.started && !got.hung && got.exitCode == exitCode && got.bytes == bytes, what,
          expected, result);
}

static std::wstring FullPath(const wchar_t* path)
{
    wchar_t full[32768];
    DWORD length = GetFullPathNameW(path, 32768, full, nullptr);
    return length && length < 32768 ? std::wstring(full, length) : std::wstring(path);
}

static bool Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

static int Demo(const std::wstring& renomix)
{
    const std::wstring old = L"Renomix demo window", next = L"Renamed by Renomix";
    TestWindow* window = OpenTestWindow(old, WindowMode::Plain, true);
    if (!window) {
        printf("no window could be made\n");
        return 1;
    }
    printf("title before: %s\n", Shown(TitleOf(window)).c_str());
    printf("running:      renomix.exe \"%s\" \"%s\"\n", Shown(old).c_str(), Shown(next).c_str());
    RunResult run = Run(renomix, L"renomix.exe \"" + old + L"\" \"" + next + L"\"");
    if (!run.bytes.empty())
        printf("output:       %s\n", ShownBytes(run.bytes).c_str());
    printf("title after:  %s\n", Shown(TitleOf(window)).c_str());
    printf("exit code:    %lu\n", run.exitCode);
    CloseTestWindow(window);
    return run.started && !run.hung && run.exitCode == 0 ? 0 : 1;
}

// --exact PROGRAM LINE: PROGRAM started with exactly LINE as its whole
// command line, its output passed on byte for byte, its exit code returned.
// A shell (and Wine, which rebuilds a command line from Unix arguments)
// quotes on its own; this is the way to give a program one line exactly.
static int RunExactly(const std::wstring& program, const std::wstring& line)
{
    RunResult run = Run(program, line);
    if (!run.started) {
        fprintf(stderr, "renomix-e2e: %s did not start (error %lu)\n", Shown(program).c_str(), run.startError);
        return 2;
    }
    DWORD written = 0;
    if (!run.bytes.empty())
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), run.bytes.data(), static_cast<DWORD>(run.bytes.size()),
                  &written, nullptr);
    if (run.hung) {
        fprintf(stderr, "renomix-e2e: %s did not end in time, and was ended\n", Shown(program).c_str());
        return 124;
    }
    return static_cast<int>(run.exitCode);
}

// --exact-from PROGRAM FILE: the same, with the line read from FILE, in
// UTF-8 without a line end: a line near Windows' limit does not fit in the
// driver's own command line beside it.
static int RunExactlyFromFile(const std::wstring& program, const std::wstring& file)
{
    std::string bytes = ReadWholeFile(file);
    std::wstring line(bytes.size(), L'\0');
    int units = bytes.empty() ? 0
                              : MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()),
                                                    &line[0], static_cast<int>(line.size()));
    if (units <= 0) {
        fprintf(stderr, "renomix-e2e: no command line in %s\n", Shown(file).c_str());
        return 2;
    }
    line.resize(units);
    return RunExactly(program, line);
}

// A title as a person reads it, for the screens a person watches: UTF-8
// text (a console is told so), only control characters escaped.  A test's
// reports keep to Shown, which names each unit outside ASCII.
static std::string Readable(const std::wstring& text)
{
    std::string readable;
    std::wstring run;
    auto flush = [&] {
        int size = WideCharToMultiByte(CP_UTF8, 0, run.data(), static_cast<int>(run.size()), nullptr, 0,
                                       nullptr, nullptr);
        std::string bytes(static_cast<size_t>(size > 0 ? size : 0), '\0');
        if (size > 0)
            WideCharToMultiByte(CP_UTF8, 0, run.data(), static_cast<int>(run.size()), bytes.data(), size,
                                nullptr, nullptr);
        readable += bytes;
        run.clear();
    };
    for (wchar_t unit : text) {
        if (unit >= 0x20 && unit != 0x7F) {
            run.push_back(unit);
        } else {
            flush();
            readable += Shown(std::wstring(1, unit));
        }
    }
    flush();
    return readable;
}

// --window TITLE: a window titled TITLE that stays open for someone to
// rename by hand; says each title it takes, and ends when it is closed or
// after an hour.
static int KeepAWindowOpen(const std::wstring& title)
{
    SetConsoleOutputCP(CP_UTF8);
    TestWindow* window = OpenTestWindow(title, WindowMode::Plain, true);
    if (!window) {
        printf("no window could be made\n");
        return 1;
    }
    std::wstring shown = TitleOf(window);
    printf("window open, titled: %s\n", Readable(shown).c_str());
    fflush(stdout);
    for (int tick = 0; tick < 60 * 60 * 4 && WindowExists(window); tick++) {
        Sleep(250);
        std::wstring now = TitleOf(window);
        if (now != shown) {
            shown = now;
            printf("now titled:          %s\n", Readable(shown).c_str());
            fflush(stdout);
        }
    }
    CloseTestWindow(window);
    return 0;
}

// Refuses the first of `names` that names no group, with one line on
// standard error that lists the groups: 2 then, else 0.
static int RefuseUnknownGroups(int count, wchar_t** names)
{
    const std::vector<std::string> groups = GroupNames();
    for (int i = 0; i < count; i++) {
        std::string name = Shown(names[i]);
        if (std::find(groups.begin(), groups.end(), name) != groups.end())
            continue;
        std::string list;
        for (const std::string& group : groups)
            list += (list.empty() ? "" : ", ") + group;
        fprintf(stderr, "renomix-e2e: no group '%s'; the groups are %s\n", name.c_str(), list.c_str());
        return 2;
    }
    return 0;
}

// --groups: the groups' names, one a line; --groups GROUP...: nothing, or
// the refusal of one that is no group's, so that the runner refuses it
// before it starts a suite.
static int Groups(int count, wchar_t** names)
{
    if (count)
        return RefuseUnknownGroups(count, names);
    for (const std::string& name : GroupNames())
        printf("%s\n", name.c_str());
    return 0;
}

// The settings the driver, and the program of the same build, were built
// with; the runner's own cases compare the screens with them.
static int PrintSettings()
{
    printf("version=%s\ndate=%s\nauthor=%s\nurl=%s\n", RENOMIX_VERSION, RENOMIX_DATE, RENOMIX_AUTHOR,
           RENOMIX_URL);
    return 0;
}

int wmain(int argc, wchar_t** argv)
{
    if (argc > 1 && !wcscmp(argv[1], L"--settings"))
        return PrintSettings();
    if (argc > 1 && !wcscmp(argv[1], L"--groups"))
        return Groups(argc - 2, argv + 2);
    if (argc > 1 && !wcscmp(argv[1], L"--console-child"))
        return ConsoleChildMain(argc, argv);
    if (argc > 1 && !wcscmp(argv[1], L"--window-child"))
        return WindowChildMain(argc, argv);
    if (argc > 2 && !wcscmp(argv[1], L"--demo"))
        return Demo(FullPath(argv[2]));
    if (argc == 4 && !wcscmp(argv[1], L"--exact"))
        return RunExactly(FullPath(argv[2]), argv[3]);
    if (argc == 4 && !wcscmp(argv[1], L"--exact-from"))
        return RunExactlyFromFile(FullPath(argv[2]), argv[3]);
    if (argc == 3 && !wcscmp(argv[1], L"--window"))
        return KeepAWindowOpen(argv[2]);
    if (argc < 2 || argv[1][0] == L'-') {
        printf("usage: renomix-e2e.exe PATH\\TO\\renomix.exe [GROUP...]\n"
               "       renomix-e2e.exe --demo PATH\\TO\\renomix.exe\n"
               "       renomix-e2e.exe --exact PATH\\TO\\renomix.exe \"WHOLE COMMAND LINE\"\n"
               "       renomix-e2e.exe --exact-from PATH\\TO\\renomix.exe FILE-HOLDING-THE-LINE\n"
               "       renomix-e2e.exe --window TITLE\n"
               "       renomix-e2e.exe --groups [GROUP...]\n");
        return 2;
    }
    if (RefuseUnknownGroups(argc - 2, argv + 2))
        return 2;
    // A fault in a program under test must end that program, not wait on a
    // dialog nobody sees.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);

    Suite suite;
    suite.renomix = FullPath(argv[1]);
    if (!Exists(suite.renomix)) {
        printf("no program at %s\n", Shown(suite.renomix).c_str());
        return 2;
    }
    wchar_t self[32768];
    GetModuleFileNameW(nullptr, self, 32768);
    std::wstring here = FolderOf(self);
    for (const std::wstring& place : {here + L"\\fixtures\\fault_driver.exe", here + L"\\fault_driver.exe"})
        if (suite.faultDriver.empty() && Exists(place))
            suite.faultDriver = place;
    for (const std::wstring& place : {here + L"\\fixtures\\standin\\user32.dll", here + L"\\standin\\user32.dll"})
        if (suite.standInUser32.empty() && Exists(place))
            suite.standInUser32 = place;
    suite.underWine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    suite.scratch = TemporaryFilePath(L".folder");
    CreateDirectoryW(suite.scratch.c_str(), nullptr);

    std::vector<std::string> only;
    for (int i = 2; i < argc; i++)
        only.push_back(Shown(argv[i]));
    printf("end-to-end tests of %s\n", Shown(suite.renomix).c_str());
    fflush(stdout);
    RunGroups(suite, only);
    RemoveDirectoryW(suite.scratch.c_str());
    printf("e2e: %d passed, %d failed, %d skipped\n", suite.passed, suite.failed, suite.skipped);
    fflush(stdout);
    return suite.failed || !suite.passed ? 1 : 0;
}
