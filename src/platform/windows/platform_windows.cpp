// The real calls.  This is the only code of the program that includes
// <windows.h>; each entry only forwards, casting char16_t to wchar_t (both
// UTF-16 code units on Windows) and the opaque handles back to their types.
#include <windows.h>

#include <stddef.h>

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

static uint32_t WinGetFileType(PlatformHandle file)
{
    return GetFileType(file);
}

static PlatformHandle WinLoadLibraryExW(const char16_t* fileName, uint32_t flags)
{
    return LoadLibraryExW(Wide(fileName), nullptr, flags);
}

static void* WinGetProcAddress(PlatformHandle module, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

static uint32_t WinGetSystemDirectoryW(char16_t* buffer, uint32_t size)
{
    return GetSystemDirectoryW(reinterpret_cast<wchar_t*>(buffer), size);
}

static uint32_t WinGetLastError()
{
    return GetLastError();
}

static_assert(sizeof(CONTEXT) == kContextBytes, "CONTEXT layout");
static_assert(offsetof(CONTEXT, Rsp) == kContextRspOffset, "CONTEXT layout");
static_assert(offsetof(CONTEXT, Rip) == kContextRipOffset, "CONTEXT layout");
static_assert(offsetof(RUNTIME_FUNCTION, UnwindData) == kUnwindDataOffset, "RUNTIME_FUNCTION");
static_assert(offsetof(EXCEPTION_RECORD, ExceptionCode) == 0, "EXCEPTION_RECORD layout");
static_assert(sizeof(EXCEPTION_POINTERS) == sizeof(ExceptionPointers), "EXCEPTION_POINTERS");

static PlatformHandle WinAddVectoredExceptionHandler(uint32_t first, VectoredHandler handler)
{
    return AddVectoredExceptionHandler(first, reinterpret_cast<PVECTORED_EXCEPTION_HANDLER>(handler));
}

static uint32_t WinRemoveVectoredExceptionHandler(PlatformHandle registration)
{
    return RemoveVectoredExceptionHandler(registration);
}

static const void* WinRtlLookupFunctionEntry(uint64_t address, uint64_t* imageBase)
{
    DWORD64 base = 0;
    PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(address, &base, nullptr);
    *imageBase = base;
    return entry;
}

static void WinRtlVirtualUnwind(uint64_t imageBase, uint64_t address, const void* functionEntry,
                                void* context)
{
    // The handler data and establisher frame must have somewhere to go,
    // although nobody reads them.
    void* handlerData = nullptr;
    DWORD64 establisherFrame = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, address,
                     static_cast<PRUNTIME_FUNCTION>(const_cast<void*>(functionEntry)),
                     static_cast<PCONTEXT>(context), &handlerData, &establisherFrame, nullptr);
}

static void WinGetCurrentThreadStackLimits(uint64_t* low, uint64_t* high)
{
    // GetCurrentThreadStackLimits itself only came with Windows 8; the
    // thread's information block (NT_TIB at gs:0) has held the same two
    // values always: StackBase at 0x08, StackLimit at 0x10.
    static_assert(offsetof(NT_TIB, StackBase) == 0x08 && offsetof(NT_TIB, StackLimit) == 0x10,
                  "NT_TIB layout");
    uint64_t base, limit;
    asm volatile("movq %%gs:0x08, %0" : "=r"(base));
    asm volatile("movq %%gs:0x10, %0" : "=r"(limit));
    *low = limit;
    *high = base;
}

static uint32_t WinGetCurrentThreadId()
{
    return GetCurrentThreadId();
}

static void WinSleep(uint32_t milliseconds)
{
    Sleep(milliseconds);
}

static PlatformHandle WinGetCurrentProcess()
{
    return GetCurrentProcess();
}

static void WinTerminateProcess(PlatformHandle process, uint32_t exitCode)
{
    TerminateProcess(process, exitCode);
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
    WinGetFileType,
    WinLoadLibraryExW,
    WinGetProcAddress,
    WinGetSystemDirectoryW,
    WinGetLastError,
    nullptr,  // FindWindowW: bound on first use
    nullptr,  // SendMessageTimeoutW: bound on first use
    nullptr,  // GetWindowTextW: bound on first use
    nullptr,  // IsHungAppWindow: bound on first use
    WinAddVectoredExceptionHandler,
    WinRemoveVectoredExceptionHandler,
    WinRtlLookupFunctionEntry,
    WinRtlVirtualUnwind,
    WinGetCurrentThreadStackLimits,
    WinGetCurrentThreadId,
    WinSleep,
    WinGetCurrentProcess,
    WinTerminateProcess,
};
