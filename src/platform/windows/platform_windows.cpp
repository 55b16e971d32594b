// The real calls.  This is the only code of the program that includes
// <windows.h>.  Each entry is either the KERNEL32 routine itself or a thin
// forwarder that only casts (char16_t to wchar_t, opaque handles back to
// their types) or gives a routine the places it insists on.
#include <windows.h>

#include <stddef.h>

#include "platform/platform.h"

// Where a KERNEL32 routine takes and gives exactly what the table says (x64
// Windows has one calling convention, and char16_t and wchar_t are both
// UTF-16 units), the table holds the routine itself: the import library's
// stub, a jump through the import table.  A forwarder of ours would cost the
// program a routine, and an entry in its function table, for nothing.
extern "C" PlatformHandle KernelGetModuleHandleW(const char16_t* moduleName) __asm__("GetModuleHandleW");
extern "C" const char16_t* KernelGetCommandLineW(void) __asm__("GetCommandLineW");
extern "C" uint32_t KernelGetModuleFileNameW(PlatformHandle module, char16_t* buffer, uint32_t size) __asm__("GetModuleFileNameW");
extern "C" void KernelExitProcess(uint32_t exitCode) __asm__("ExitProcess");
extern "C" PlatformHandle KernelGetStdHandle(uint32_t which) __asm__("GetStdHandle");
extern "C" int KernelSetConsoleCtrlHandler(ConsoleEventRoutine routine, int add) __asm__("SetConsoleCtrlHandler");
extern "C" int KernelFlushFileBuffers(PlatformHandle output) __asm__("FlushFileBuffers");
extern "C" uint32_t KernelGetFileType(PlatformHandle file) __asm__("GetFileType");
extern "C" void* KernelGetProcAddress(PlatformHandle module, const char* name) __asm__("GetProcAddress");
extern "C" uint32_t KernelGetSystemDirectoryW(char16_t* buffer, uint32_t size) __asm__("GetSystemDirectoryW");
extern "C" uint32_t KernelGetLastError(void) __asm__("GetLastError");
extern "C" void KernelSetLastError(uint32_t error) __asm__("SetLastError");
extern "C" PlatformHandle KernelAddVectoredExceptionHandler(uint32_t first, VectoredHandler handler) __asm__("AddVectoredExceptionHandler");
extern "C" uint32_t KernelRemoveVectoredExceptionHandler(PlatformHandle registration) __asm__("RemoveVectoredExceptionHandler");
extern "C" VectoredHandler KernelSetUnhandledExceptionFilter(VectoredHandler filter) __asm__("SetUnhandledExceptionFilter");
extern "C" uint32_t KernelGetCurrentThreadId(void) __asm__("GetCurrentThreadId");
extern "C" void KernelSleep(uint32_t milliseconds) __asm__("Sleep");
extern "C" uint64_t KernelGetTickCount64(void) __asm__("GetTickCount64");
extern "C" uint32_t KernelSuspendThread(PlatformHandle thread) __asm__("SuspendThread");
extern "C" uint32_t KernelResumeThread(PlatformHandle thread) __asm__("ResumeThread");
extern "C" int KernelCloseHandle(PlatformHandle handle) __asm__("CloseHandle");
extern "C" PlatformHandle KernelGetCurrentProcess(void) __asm__("GetCurrentProcess");
extern "C" void KernelTerminateProcess(PlatformHandle process, uint32_t exitCode) __asm__("TerminateProcess");
extern "C" uint32_t KernelSetErrorMode(uint32_t mode) __asm__("SetErrorMode");
extern "C" int KernelSetThreadStackGuarantee(uint32_t* bytes) __asm__("SetThreadStackGuarantee");

static const wchar_t* Wide(const char16_t* text)
{
    return reinterpret_cast<const wchar_t*>(text);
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

static PlatformHandle WinLoadLibraryExW(const char16_t* fileName, uint32_t flags)
{
    return LoadLibraryExW(Wide(fileName), nullptr, flags);
}

static_assert(sizeof(CONTEXT) == kContextBytes, "CONTEXT layout");
static_assert(offsetof(CONTEXT, Rsp) == kContextRspOffset, "CONTEXT layout");
static_assert(offsetof(CONTEXT, Rip) == kContextRipOffset, "CONTEXT layout");
static_assert(offsetof(RUNTIME_FUNCTION, UnwindData) == kUnwindDataOffset, "RUNTIME_FUNCTION");
static_assert(offsetof(EXCEPTION_RECORD, ExceptionCode) == 0, "EXCEPTION_RECORD layout");
static_assert(sizeof(EXCEPTION_POINTERS) == sizeof(ExceptionPointers), "EXCEPTION_POINTERS");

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

static PlatformHandle WinOpenThread(uint32_t threadId)
{
    return OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, threadId);
}

static int WinGetThreadContext(PlatformHandle thread, void* context)
{
    static_assert(offsetof(CONTEXT, ContextFlags) == 0x30, "CONTEXT layout");
    static_cast<PCONTEXT>(context)->ContextFlags = CONTEXT_CONTROL;
    return GetThreadContext(thread, static_cast<PCONTEXT>(context));
}

static size_t WinVirtualQuery(uint64_t address, uint64_t* allocationBase, uint32_t* state,
                              uint32_t* protection)
{
    MEMORY_BASIC_INFORMATION region;
    size_t answered = VirtualQuery(reinterpret_cast<const void*>(address), &region, sizeof region);
    *allocationBase = reinterpret_cast<uint64_t>(region.AllocationBase);
    *state = region.State;
    *protection = region.Protect;
    return answered;
}

PlatformCalls platform = {
    KernelGetModuleHandleW,
    KernelGetCommandLineW,
    KernelGetModuleFileNameW,
    KernelExitProcess,
    WinVirtualAlloc,
    WinVirtualFree,
    KernelGetStdHandle,
    KernelSetConsoleCtrlHandler,
    WinWriteConsoleW,
    WinWriteFile,
    KernelFlushFileBuffers,
    KernelGetFileType,
    WinLoadLibraryExW,
    KernelGetProcAddress,
    KernelGetSystemDirectoryW,
    KernelGetLastError,
    KernelSetLastError,
    nullptr,  // FindWindowW: bound on first use
    nullptr,  // SendMessageTimeoutW: bound on first use
    nullptr,  // GetWindowTextW: bound on first use
    nullptr,  // IsHungAppWindow: bound on first use
    nullptr,  // IsWindow: bound on first use
    KernelAddVectoredExceptionHandler,
    KernelRemoveVectoredExceptionHandler,
    KernelSetUnhandledExceptionFilter,
    WinRtlLookupFunctionEntry,
    WinRtlVirtualUnwind,
    WinGetCurrentThreadStackLimits,
    KernelGetCurrentThreadId,
    KernelSleep,
    KernelGetTickCount64,
    WinOpenThread,
    KernelSuspendThread,
    KernelResumeThread,
    WinGetThreadContext,
    KernelCloseHandle,
    WinVirtualQuery,
    KernelGetCurrentProcess,
    KernelTerminateProcess,
    KernelSetErrorMode,
    KernelSetThreadStackGuarantee,
    nullptr,  // RtlIsEcCode: bound when the fault trap is installed
};
