// Runs of the program under test with each kind of standard output a
// Windows caller gives it, in a console of its own, and under a debugger.
#include "e2e_driver.h"

#include <psapi.h>

// Handles are made non-inheritable and made inheritable only for the one
// CreateProcessW that needs them, under this lock: a run started meanwhile
// on another thread would otherwise inherit the write end of this run's
// pipe, and this run's reader would wait for that other run's end too.
static CRITICAL_SECTION launchLock;
static bool launchLockReady;

static void EnsureLock()
{
    if (!launchLockReady) {
        InitializeCriticalSection(&launchLock);
        launchLockReady = true;
    }
}

static HANDLE OpenNul(DWORD access)
{
    return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

// A value that no process holds as a handle.
static const HANDLE kNoSuchHandle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0xBAD0));

static bool IsRealHandle(HANDLE handle)
{
    return handle && handle != INVALID_HANDLE_VALUE && handle != kNoSuchHandle;
}

std::wstring TemporaryFilePath(const wchar_t* kind)
{
    static LONG files;
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    return std::wstring(temp) + L"renomix-e2e-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(InterlockedIncrement(&files)) + kind;
}

static const int kStartAttempts = 3;

// CreateProcessW with exactly these standard handles; only they are
// inherited.
static bool Launch(const std::wstring& exe, const std::wstring& commandLine, HANDLE input,
                   HANDLE output, HANDLE error, DWORD flags, PROCESS_INFORMATION* process)
{
    EnsureLock();
    std::wstring line;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    const HANDLE handles[] = {input, output, error};
    EnterCriticalSection(&launchLock);
    for (HANDLE handle : handles)
        if (IsRealHandle(handle))
            SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // A start can fail before the program's first instruction for reasons
    // of the machine's: seen once in a whole suite under a loaded Wine.
    // Such a run says nothing about the program, so it is tried again, with
    // a note; a start that keeps failing is still a failure.
    BOOL ok = FALSE;
    DWORD failure = 0;
    for (int attempt = 0; attempt < kStartAttempts && !ok; attempt++) {
        if (attempt) {
            printf("NOTE CreateProcessW failed with error %lu; trying again\n", failure);
            fflush(stdout);
            Sleep(250);
        }
        line = commandLine;  // CreateProcessW may write to it
        line.push_back(0);
        ok = CreateProcessW(exe.c_str(), &line[0], nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                            &startup, process);
        failure = ok ? 0 : GetLastError();
    }
    for (HANDLE handle : handles)
        if (IsRealHandle(handle))
            SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    LeaveCriticalSection(&launchLock);
    SetLastError(failure);  // for the caller, past the calls above
    return ok != FALSE;
}

struct StartedRun {
    Output output;
    PROCESS_INFORMATION process = {};
    bool started = false;
    DWORD startError = 0;
    HANDLE readEnd = nullptr;   // pipes
    HANDLE reader = nullptr;    // the thread reading a pipe while the run goes on
    std::wstring filePath;      // Output::File
    std::string bytes;
    DWORD startTick = 0;
};

// Everything a pipe or file gives until its end.
static std::string ReadToEnd(HANDLE handle)
{
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (handle != INVALID_HANDLE_VALUE && ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got)
        bytes.append(buffer, got);
    return bytes;
}

std::string ReadWholeFile(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    std::string bytes = ReadToEnd(file);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return bytes;
}

bool WriteWholeFile(const std::wstring& path, const std::string& bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool whole = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                 written == bytes.size();
    CloseHandle(file);
    return whole;
}

static void ReadAll(StartedRun* run, DWORD most, DWORD pause)
{
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(run->readEnd, buffer, most, &got, nullptr) && got) {
        run->bytes.append(buffer, got);
        if (pause)
            Sleep(pause);
    }
}

static DWORD WINAPI ReadWhileRunning(void* argument)
{
    StartedRun* run = static_cast<StartedRun*>(argument);
    if (run->output == Output::SlowPipe)
        ReadAll(run, 7, 20);
    else
        ReadAll(run, 4096, 0);
    return 0;
}

StartedRun* StartRun(const std::wstring& exe, const std::wstring& commandLine, Output output)
{
    StartedRun* run = new StartedRun;
    run->output = output;
    HANDLE input = OpenNul(GENERIC_READ), error = OpenNul(GENERIC_WRITE), writeEnd = nullptr;
    switch (output) {
    case Output::PipeRead:
    case Output::PipeAfterExit:
    case Output::SlowPipe:
    case Output::PipeNoReader:
        CreatePipe(&run->readEnd, &writeEnd, nullptr, 0);
        if (output == Output::PipeNoReader) {
            CloseHandle(run->readEnd);
            run->readEnd = nullptr;
        }
        break;
    case Output::File:
        run->filePath = TemporaryFilePath(L".out");
        writeEnd = CreateFileW(run->filePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               CREATE_ALWAYS, 0, nullptr);
        break;
    case Output::Nul:
        writeEnd = OpenNul(GENERIC_WRITE);
        break;
    case Output::InvalidHandle:
        writeEnd = kNoSuchHandle;
        break;
    case Output::NoHandle:
        break;
    }
    run->startTick = GetTickCount();
    run->started = Launch(exe, commandLine, input, writeEnd, error, 0, &run->process);
    run->startError = run->started ? 0 : GetLastError();
    // The child holds its own copies now; ours would keep the pipe open.
    if (IsRealHandle(writeEnd))
        CloseHandle(writeEnd);
    CloseHandle(input);
    CloseHandle(error);
    if (run->started && run->readEnd && output != Output::PipeAfterExit)
        run->reader = CreateThread(nullptr, 0, ReadWhileRunning, run, 0, nullptr);
    return run;
}

RunResult FinishRun(StartedRun* run)
{
    RunResult result;
    result.started = run->started;
    result.startError = run->startError;
    if (run->started) {
        // The limit counts from the run's start: runs finished one after
        // another must not add up their waits.
        DWORD spent = GetTickCount() - run->startTick;
        DWORD left = spent < kRunLimitMilliseconds ? kRunLimitMilliseconds - spent : 0;
        if (WaitForSingleObject(run->process.hProcess, left) != WAIT_OBJECT_0) {
            result.hung = true;
            TerminateProcess(run->process.hProcess, 0xDEAD);
            WaitForSingleObject(run->process.hProcess, 5000);
        }
        result.milliseconds = GetTickCount() - run->startTick;
        GetExitCodeProcess(run->process.hProcess, &result.exitCode);
        CloseHandle(run->process.hProcess);
        CloseHandle(run->process.hThread);
        if (run->reader) {
            WaitForSingleObject(run->reader, 10000);
            CloseHandle(run->reader);
        } else if (run->readEnd) {
            ReadAll(run, 4096, 0);  // the caller that reads only after the end
        }
    }
    if (run->readEnd)
        CloseHandle(run->readEnd);
    if (!run->filePath.empty()) {
        run->bytes = ReadWholeFile(run->filePath);
        DeleteFileW(run->filePath.c_str());
    }
    result.bytes = run->bytes;
    delete run;
    return result;
}

RunResult Run(const std::wstring& exe, const std::wstring& commandLine, Output output)
{
    return FinishRun(StartRun(exe, commandLine, output));
}

// ---- A console of its own ------------------------------------------------

// The program and its command line go to the child in a file: a command
// line of 32,767 units does not fit in the child's own.
static std::wstring WriteOrder(const std::wstring& exe, const std::wstring& commandLine)
{
    std::wstring path = TemporaryFilePath(L".console");
    std::wstring order = exe + L"\n" + commandLine;
    WriteWholeFile(path, std::string(reinterpret_cast<const char*>(order.data()), order.size() * 2));
    return path;
}

static bool ReadOrder(const wchar_t* path, std::wstring* exe, std::wstring* commandLine)
{
    std::string bytes = ReadWholeFile(path);
    std::wstring order(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
    size_t end = order.find(L'\n');
    if (end == std::wstring::npos)
        return false;
    *exe = order.substr(0, end);
    *commandLine = order.substr(end + 1);
    return true;
}

// The child's report on its standard output: the exit code, the width, the
// height, then each row, all as UTF-16 units, one per line ending in LF.
bool RunInConsole(const std::wstring& exe, const std::wstring& commandLine, DWORD* exitCode,
                  std::vector<std::wstring>* rows, short* width, short* height)
{
    wchar_t self[MAX_PATH * 4];
    GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    std::wstring order = WriteOrder(exe, commandLine);
    std::wstring line = L"renomix-e2e.exe --console-child \"" + order + L"\"";
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    CreatePipe(&readEnd, &writeEnd, nullptr, 0);
    HANDLE input = OpenNul(GENERIC_READ);
    PROCESS_INFORMATION process = {};
    bool started = Launch(self, line, input, writeEnd, writeEnd, CREATE_NEW_CONSOLE, &process);
    CloseHandle(writeEnd);
    CloseHandle(input);
    if (!started) {
        CloseHandle(readEnd);
        return false;
    }
    std::string bytes = ReadToEnd(readEnd);
    CloseHandle(readEnd);
    WaitForSingleObject(process.hProcess, kRunLimitMilliseconds);
    DeleteFileW(order.c_str());
    DWORD childCode = 0;
    GetExitCodeProcess(process.hProcess, &childCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);

    std::wstring report(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
    std::vector<std::wstring> lines;
    for (size_t at = 0; at < report.size();) {
        size_t end = report.find(L'\n', at);
        if (end == std::wstring::npos)
            end = report.size();
        lines.push_back(report.substr(at, end - at));
        at = end + 1;
    }
    if (childCode == 250 || lines.size() < 3)
        return false;  // the child found no console to read
    *exitCode = wcstoul(lines[0].c_str(), nullptr, 10);
    *width = static_cast<short>(wcstoul(lines[1].c_str(), nullptr, 10));
    *height = static_cast<short>(wcstoul(lines[2].c_str(), nullptr, 10));
    rows->assign(lines.begin() + 3, lines.end());
    return true;
}

static void Report(HANDLE out, const std::wstring& line)
{
    std::wstring text = line + L"\n";
    DWORD written = 0;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size() * 2), &written, nullptr);
}

int ConsoleChildMain(int argc, wchar_t** argv)
{
    HANDLE report = GetStdHandle(STD_OUTPUT_HANDLE);
    std::wstring exe, commandLine;
    if (argc < 3 || !ReadOrder(argv[2], &exe, &commandLine))
        return 250;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, FALSE};
    HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &info))
        return 250;
    // Room for a line of some 30,000 units, wrapped.  A console that Windows
    // Terminal hosts keeps a buffer only as tall as its window and may not
    // take this: the height it has is read back and reported.
    COORD size = {info.dwSize.X, 1000};
    SetConsoleScreenBufferSize(screen, size);
    GetConsoleScreenBufferInfo(screen, &info);

    HANDLE input = OpenNul(GENERIC_READ);
    PROCESS_INFORMATION process = {};
    if (!Launch(exe, commandLine, input, screen, screen, 0, &process))
        return 251;
    DWORD exitCode = 0xDEAD;
    if (WaitForSingleObject(process.hProcess, kRunLimitMilliseconds) != WAIT_OBJECT_0)
        TerminateProcess(process.hProcess, 0xDEAD);
    GetExitCodeProcess(process.hProcess, &exitCode);

    GetConsoleScreenBufferInfo(screen, &info);
    Report(report, std::to_wstring(exitCode));
    Report(report, std::to_wstring(info.dwSize.X));
    Report(report, std::to_wstring(info.dwSize.Y));
    // Every row up to the cursor's; the cursor stands at the start of the
    // row after the last line end.
    std::vector<wchar_t> cells(info.dwSize.X);
    for (SHORT y = 0; y < info.dwCursorPosition.Y; y++) {
        DWORD got = 0;
        COORD at = {0, y};
        ReadConsoleOutputCharacterW(screen, cells.data(), info.dwSize.X, at, &got);
        std::wstring row(cells.data(), got);
        row.erase(row.find_last_not_of(L' ') + 1);
        Report(report, row);
    }
    return 0;
}

// ---- Under a debugger ----------------------------------------------------

// The loader's own name for the module, from the debuggee's memory (under
// Wine the file handle would lead to the Unix file behind a built-in
// library instead); the file's name where the loader gives none.
static std::wstring NameOfLoaded(HANDLE process, const LOAD_DLL_DEBUG_INFO& dll)
{
    char* address = nullptr;
    wchar_t name[MAX_PATH * 2] = {};
    SIZE_T got = 0;
    if (dll.lpImageName && dll.fUnicode &&
        ReadProcessMemory(process, dll.lpImageName, &address, sizeof address, &got) && address) {
        // Unit by unit: a read that crosses into an unmapped page fails whole.
        std::wstring text;
        wchar_t unit = 0;
        while (text.size() < 32768 &&
               ReadProcessMemory(process, address + 2 * text.size(), &unit, sizeof unit, &got) && unit)
            text.push_back(unit);
        if (!text.empty())
            return text;
    }
    if (K32GetModuleFileNameExW(process, static_cast<HMODULE>(dll.lpBaseOfDll), name, MAX_PATH * 2))
        return name;
    if (dll.hFile && GetFinalPathNameByHandleW(dll.hFile, name, MAX_PATH * 2, 0)) {
        std::wstring path = name;
        if (path.compare(0, 4, L"\\\\?\\") == 0)
            path = path.substr(4);
        return path;
    }
    return L"?";
}

bool LoadedLibraries(const std::wstring& exe, const std::wstring& commandLine,
                     std::vector<std::wstring>* libraries, DWORD* exitCode)
{
    HANDLE input = OpenNul(GENERIC_READ), output = OpenNul(GENERIC_WRITE);
    PROCESS_INFORMATION process = {};
    bool started = Launch(exe, commandLine, input, output, output, DEBUG_ONLY_THIS_PROCESS, &process);
    CloseHandle(input);
    CloseHandle(output);
    if (!started)
        return false;
    bool ended = false;
    DEBUG_EVENT event;
    while (!ended && WaitForDebugEvent(&event, kRunLimitMilliseconds)) {
        DWORD answer = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            if (event.u.CreateProcessInfo.hFile)
                CloseHandle(event.u.CreateProcessInfo.hFile);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            libraries->push_back(NameOfLoaded(process.hProcess, event.u.LoadDll));
            if (event.u.LoadDll.hFile)
                CloseHandle(event.u.LoadDll.hFile);
            break;
        case EXCEPTION_DEBUG_EVENT:
            // The loader's own first breakpoint is the debugger's; anything
            // else goes back to the program.
            if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
                answer = DBG_EXCEPTION_NOT_HANDLED;
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            *exitCode = event.u.ExitProcess.dwExitCode;
            ended = true;
            break;
        default:
            break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, answer);
    }
    if (!ended)
        TerminateProcess(process.hProcess, 0xDEAD);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return ended;
}
