// The real calls.  This is the only code of the program that includes
// <windows.h>; each entry only forwards, casting char16_t to wchar_t (both
// UTF-16 code units on Windows) and the opaque handles back to their types.
#include <windows.h>

#include "platform/platform.h"

static const wchar_t* Wide(const char16_t* text)
{
    return reinterpret_cast<const wchar_t*>(text);
}

static PlatformHandle WinGetModuleHandleW(const char16_t* moduleName)
{
    return GetModuleHandleW(Wide(moduleName));
}

static const char16_t* WinGetCommandLineW()
{
    return reinterpret_cast<const char16_t*>(GetCommandLineW());
}

static uint32_t WinGetModuleFileNameW(PlatformHandle module, char16_t* buffer, uint32_t size)
{
    return GetModuleFileNameW(static_cast<HMODULE>(module), reinterpret_cast<wchar_t*>(buffer),
                              size);
}

static void WinExitProcess(uint32_t exitCode)
{
    ExitProcess(exitCode);
}

static void* WinVirtualAlloc(size_t bytes)
{
    // Committed pages cost nothing until touched, and come zeroed.
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

static void WinVirtualFree(void* block)
{
    VirtualFree(block, 0, MEM_RELEASE);
}

static PlatformHandle WinGetStdHandle(uint32_t which)
{
    return GetStdHandle(which);
}

static int WinSetConsoleCtrlHandler(ConsoleEventRoutine routine, int add)
{
    return SetConsoleCtrlHandler(reinterpret_cast<PHANDLER_ROUTINE>(routine), add);
}

static int WinWriteConsoleW(PlatformHandle output, const char16_t* units, uint32_t count,
                            uint32_t* written)
{
    DWORD done = 0;
    BOOL ok = WriteConsoleW(output, units, count, &done, nullptr);
    *written = done;
    return ok;
}

static int WinWriteFile(PlatformHandle output, const void* bytes, uint32_t count,
                        uint32_t* written)
{
    DWORD done = 0;
    BOOL ok = WriteFile(output, bytes, count, &done, nullptr);
    *written = done;
    return ok;
}

static int WinFlushFileBuffers(PlatformHandle output)
{
    return FlushFileBuffers(output);
}

static PlatformHandle WinFindWindowW(const char16_t* className, const char16_t* windowName)
{
    return FindWindowW(Wide(className), Wide(windowName));
}

static int WinSetWindowTextW(PlatformHandle window, const char16_t* text)
{
    return SetWindowTextW(static_cast<HWND>(window), Wide(text));
}

PlatformCalls platform = {
    WinGetModuleHandleW,
    WinGetCommandLineW,
    WinGetModuleFileNameW,
    WinExitProcess,
    WinVirtualAlloc,
    WinVirtualFree,
    WinGetStdHandle,
    WinSetConsoleCtrlHandler,
    WinWriteConsoleW,
    WinWriteFile,
    WinFlushFileBuffers,
    WinFindWindowW,
    WinSetWindowTextW,
};
