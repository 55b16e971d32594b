// The end-to-end driver: a Windows console program that runs the real
// renomix.exe through Windows calls only, against windows it owns, and
// checks standard-output bytes, exit codes and the windows' final titles.
// The same binary runs under Wine and on a Windows machine.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// ---- Texts -------------------------------------------------------------

// The bytes a redirected standard output gets for these lines: UTF-16LE,
// CR LF after each, no byte-order mark.
std::string Utf16Lines(const std::vector<std::wstring>& lines);
// Printable ASCII for a report: other units as \uXXXX, bytes as \xXX.
std::string Shown(const std::wstring& text);
std::string ShownBytes(const std::string& bytes);
std::wstring LastComponent(const std::wstring& path);
std::wstring FolderOf(const std::wstring& path);

// ---- Runs --------------------------------------------------------------

// What the run's standard output is.
enum class Output {
    PipeRead,       // an anonymous pipe, read while the run goes on
    PipeAfterExit,  // the same, read only once the run has ended
    SlowPipe,       // read a few bytes at a time, with pauses
    File,           // a file, read back afterwards
    Nul,            // the NUL device
    PipeNoReader,   // a pipe whose read end is already closed
    InvalidHandle,  // a value that is no handle
    NoHandle,       // no standard output at all
};

struct RunResult {
    bool started = false;
    DWORD startError = 0;    // GetLastError of a CreateProcessW that failed
    bool hung = false;       // still running at the limit, and ended by force
    DWORD exitCode = 0;
    std::string bytes;       // what standard output received (pipes and files)
    DWORD milliseconds = 0;  // from the start to the end of the run
};

constexpr DWORD kRunLimitMilliseconds = 20000;

// A new name for a scratch file of the driver's in the temporary folder.
std::wstring TemporaryFilePath(const wchar_t* kind);
// A file's whole contents; empty when it cannot be opened.
std::string ReadWholeFile(const std::wstring& path);
// Writes `bytes` as the whole file; false when not all of them got there.
bool WriteWholeFile(const std::wstring& path, const std::string& bytes);

struct StartedRun;  // a run under way

// Starts `exe` with exactly `commandLine` (the program's name included), as
// CreateProcessW takes it.
StartedRun* StartRun(const std::wstring& exe, const std::wstring& commandLine, Output output);
// Waits for its end (at most kRunLimitMilliseconds) and collects it.
RunResult FinishRun(StartedRun* run);
RunResult Run(const std::wstring& exe, const std::wstring& commandLine,
              Output output = Output::PipeRead);

// Runs `exe` in a console of its own and reads its screen back, row by row
// (trailing blanks dropped), as a person sees it, with the size of its
// screen buffer.  False when no console could be made here.
bool RunInConsole(const std::wstring& exe, const std::wstring& commandLine, DWORD* exitCode,
                  std::vector<std::wstring>* rows, short* width, short* height);
// The driver's own side of RunInConsole, run in the new console.
int ConsoleChildMain(int argc, wchar_t** argv);

// The libraries the run's process loads, as a debugger sees them; false
// when the process cannot be debugged here.
bool LoadedLibraries(const std::wstring& exe, const std::wstring& commandLine,
                     std::vector<std::wstring>* libraries, DWORD* exitCode);

// ---- Windows owned by the driver ----------------------------------------

// How a window's thread meets WM_SETTEXT.
enum class WindowMode {
    Plain,           // takes the text
    Refuses,         // keeps its title and answers FALSE
    TakesAnswersZero,// takes the text (DefWindowProcW) and still answers FALSE
    StopsAnswering,  // its thread pumps no messages until the window is closed
    DestroysItself,  // destroys itself while handling WM_SETTEXT, and answers TRUE
    ExitsProcess,    // its process exits while handling WM_SETTEXT
};

struct TestWindow;
// A top-level window on a thread of its own; null when it could not be made.
// FindWindowW sees hidden windows too, and they are much quicker to close
// under Wine (a shown one costs some two seconds), so only a few cases show
// theirs.
TestWindow* OpenTestWindow(const std::wstring& title, WindowMode mode = WindowMode::Plain,
                           bool visible = false);
// The title the window holds, read without sending it a message.
std::wstring TitleOf(TestWindow* window);
// Whether the window still exists.
bool WindowExists(TestWindow* window);
void CloseTestWindow(TestWindow* window);

// A window of a process of its own (the driver, started again with
// --window-child), so that the window's whole program can end while it
// handles a message.  Returns that process once its window is up, or null.
HANDLE OpenWindowInAChild(const std::wstring& title, WindowMode mode);
// The driver's own side of it, run in the child.
int WindowChildMain(int argc, wchar_t** argv);

// ---- Cases -------------------------------------------------------------

struct Suite {
    std::wstring renomix;     // the program under test
    std::wstring faultDriver; // the fault driver, or empty when not found
    std::wstring standInUser32;  // the stand-in user32.dll, or empty when not found
    bool underWine = false;
    std::wstring scratch;     // a folder of the driver's own for this run
    int passed = 0, failed = 0, skipped = 0;
};

// Counts one case; a failed one is reported with what it expected and got.
void Check(Suite& suite, bool ok, const std::string& what, const std::string& expected,
           const std::string& got);
void Skip(Suite& suite, const std::string& what, const std::string& why);
// How a run ended, for a failure's "got": did not start, hung, or its exit code.
std::string HowItEnded(const RunResult& got);
// Compares a run with the expected exit code and bytes.
void CheckRun(Suite& suite, const std::string& what, const RunResult& got, DWORD exitCode,
              const std::string& bytes);

// The names of the groups of cases, in the order they run.
std::vector<std::string> GroupNames();
// Runs the groups of cases named in `only`, or all of them.
void RunGroups(Suite& suite, const std::vector<std::string>& only);
