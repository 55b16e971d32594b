// The narrow table of Windows calls that the services and the tool make.
//
// Every call the program makes to the system goes through `platform`, one
// process-wide table of plain function pointers.  The Windows build fills it
// with thin forwarders to the real calls (platform/windows); the host build
// fills it with a programmable stand-in (platform/host), and a test may swap
// any single entry to make that one call fail.  The table takes no decisions:
// it only forwards.
//
// Nothing here includes <windows.h>.  Handles are opaque pointers, text is
// UTF-16 code units as char16_t; the Windows layer casts to wchar_t at the
// boundary.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef void* PlatformHandle;  // HANDLE, HMODULE and HWND alike

// Windows' own values for the few constants the program passes or compares.
constexpr uint32_t kStdOutputHandle = 0xFFFFFFF5u;  // STD_OUTPUT_HANDLE, (DWORD)-11
constexpr uint32_t kCtrlCEvent = 0;                 // CTRL_C_EVENT
constexpr uint32_t kCtrlCloseEvent = 2;             // CTRL_CLOSE_EVENT
constexpr uint32_t kAccessViolation = 0xC0000005u;  // EXCEPTION_ACCESS_VIOLATION
constexpr uint32_t kLoadLibrarySearchSystem32 = 0x800;  // LOAD_LIBRARY_SEARCH_SYSTEM32
constexpr uint32_t kLoadWithAlteredSearchPath = 0x8;    // LOAD_WITH_ALTERED_SEARCH_PATH
constexpr uint32_t kFileTypePipe = 3;                   // FILE_TYPE_PIPE
constexpr uint32_t kWmSetText = 0x000C;                 // WM_SETTEXT
constexpr uint32_t kSmtoAbortIfHung = 0x0002;           // SMTO_ABORTIFHUNG
constexpr uint32_t kSmtoErrorOnExit = 0x0020;           // SMTO_ERRORONEXIT
constexpr uint32_t kErrorInvalidParameter = 87;         // ERROR_INVALID_PARAMETER
constexpr uint32_t kErrorTimeout = 1460;                // ERROR_TIMEOUT
constexpr uint32_t kFileTypeDisk = 1;                   // FILE_TYPE_DISK
constexpr uint32_t kSemFailCriticalErrors = 0x0001;     // SEM_FAILCRITICALERRORS
constexpr uint32_t kSemNoGpFaultErrorBox = 0x0002;      // SEM_NOGPFAULTERRORBOX
constexpr uint32_t kMemCommit = 0x1000;                 // MEM_COMMIT
constexpr uint32_t kPageReadWrite = 0x04;               // PAGE_READWRITE

// BOOL WINAPI HandlerRoutine(DWORD); x64 Windows has one calling convention.
typedef int (*ConsoleEventRoutine)(uint32_t event);

// The platform's published x64 layouts, as far as the fault trap reads them;
// the Windows layer checks these numbers against <windows.h>.
constexpr size_t kContextBytes = 0x4D0;      // sizeof(CONTEXT), 16-byte aligned
constexpr size_t kContextRspOffset = 0x98;   // CONTEXT::Rsp
constexpr size_t kContextRipOffset = 0xF8;   // CONTEXT::Rip
constexpr size_t kUnwindDataOffset = 8;      // RUNTIME_FUNCTION::UnwindData

// EXCEPTION_POINTERS; of the record only ExceptionCode, its first field, is read.
struct ExceptionPointers {
    const uint32_t* exceptionRecord;
    void* contextRecord;
};

// LONG CALLBACK VectoredHandler(PEXCEPTION_POINTERS)
// An unhandled-exception filter has the same shape.
typedef int32_t (*VectoredHandler)(ExceptionPointers* pointers);
constexpr int32_t kExceptionContinueSearch = 0;

// What a handler declared in a routine's unwind information answers
// (EXCEPTION_DISPOSITION); not the vectored handler's values.
constexpr int32_t kDispositionContinueSearch = 1;  // ExceptionContinueSearch
// EXCEPTION_RECORD::ExceptionFlags, the record's second field: the handler
// is called for an unwind, not for the exception itself.
constexpr uint32_t kExceptionUnwindFlags = 0x66;  // EXCEPTION_UNWIND

struct PlatformCalls {
    // Process and module.
    PlatformHandle (*GetModuleHandleW)(const char16_t* moduleName);
    const char16_t* (*GetCommandLineW)(void);
    uint32_t (*GetModuleFileNameW)(PlatformHandle module, char16_t* buffer, uint32_t size);
    void (*ExitProcess)(uint32_t exitCode);

    // The run's memory: one committed, zeroed block, released whole.
    void* (*VirtualAlloc)(size_t bytes);
    void (*VirtualFree)(void* block);

    // Console and standard output.
    PlatformHandle (*GetStdHandle)(uint32_t which);
    int (*SetConsoleCtrlHandler)(ConsoleEventRoutine routine, int add);
    int (*WriteConsoleW)(PlatformHandle output, const char16_t* units, uint32_t count,
                         uint32_t* written);
    int (*WriteFile)(PlatformHandle output, const void* bytes, uint32_t count, uint32_t* written);
    int (*FlushFileBuffers)(PlatformHandle output);
    uint32_t (*GetFileType)(PlatformHandle file);

    // Libraries loaded on demand.
    PlatformHandle (*LoadLibraryExW)(const char16_t* fileName, uint32_t flags);
    void* (*GetProcAddress)(PlatformHandle module, const char* name);
    uint32_t (*GetSystemDirectoryW)(char16_t* buffer, uint32_t size);
    uint32_t (*GetLastError)(void);
    void (*SetLastError)(uint32_t error);

    // Windows.  USER32 is not imported: a run that needs no window must not
    // pay for loading it.  These start out null and are bound to USER32's
    // own routines on first use (BindWindowCalls).
    PlatformHandle (*FindWindowW)(const char16_t* className, const char16_t* windowName);
    // Nonzero when the window answered in time; its answer goes to *result.
    intptr_t (*SendMessageTimeoutW)(PlatformHandle window, uint32_t message, uintptr_t wParam,
                                    intptr_t lParam, uint32_t flags, uint32_t timeout,
                                    uintptr_t* result);
    int (*GetWindowTextW)(PlatformHandle window, char16_t* buffer, int size);
    int (*IsHungAppWindow)(PlatformHandle window);
    int (*IsWindow)(PlatformHandle window);

    // Exceptions and the x64 unwind data.
    PlatformHandle (*AddVectoredExceptionHandler)(uint32_t first, VectoredHandler handler);
    uint32_t (*RemoveVectoredExceptionHandler)(PlatformHandle registration);
    // Sets the filter that a thread's outermost frame asks about an exception
    // that no handler took; returns the one it replaces (null: none).
    VectoredHandler (*SetUnhandledExceptionFilter)(VectoredHandler filter);
    // The RUNTIME_FUNCTION covering `address`, null when none; writes its image's base.
    const void* (*RtlLookupFunctionEntry)(uint64_t address, uint64_t* imageBase);
    // Moves `context` (a CONTEXT) one frame up, to the caller of `address`.
    void (*RtlVirtualUnwind)(uint64_t imageBase, uint64_t address, const void* functionEntry,
                             void* context);
    // The calling thread's stack, from its own information block.
    void (*GetCurrentThreadStackLimits)(uint64_t* low, uint64_t* high);
    uint32_t (*GetCurrentThreadId)(void);
    void (*Sleep)(uint32_t milliseconds);
    // The clock, in milliseconds since the system started.
    uint64_t (*GetTickCount64)(void);
    // Another thread of this process, opened to be suspended and have its
    // registers read; null when no such thread runs any more.
    PlatformHandle (*OpenThread)(uint32_t threadId);
    // Both give the count of suspensions the thread had; 0xFFFFFFFF: failed.
    uint32_t (*SuspendThread)(PlatformHandle thread);
    uint32_t (*ResumeThread)(PlatformHandle thread);
    // A suspended thread's control registers (Rip, Rsp) into `context`, a
    // CONTEXT; nonzero when they were read.
    int (*GetThreadContext)(PlatformHandle thread, void* context);
    int (*CloseHandle)(PlatformHandle handle);
    // The memory that holds `address`: the base of the allocation it belongs
    // to, its pages' state (MEM_COMMIT, ...) and protection; 0 when the
    // address cannot be asked about.
    size_t (*VirtualQuery)(uint64_t address, uint64_t* allocationBase, uint32_t* state,
                           uint32_t* protection);
    PlatformHandle (*GetCurrentProcess)(void);
    void (*TerminateProcess)(PlatformHandle process, uint32_t exitCode);
    // Returns the mode it replaces.
    uint32_t (*SetErrorMode)(uint32_t mode);
    // The stack the calling thread keeps back for handling a stack overflow;
    // *bytes gives the new size and receives the old one.
    int (*SetThreadStackGuarantee)(uint32_t* bytes);
    // Whether an address is ARM64EC code: ntdll's, on ARM64 Windows only.
    // Starts out null and is bound at run time where ntdll has it.
    uint8_t (*RtlIsEcCode)(uint64_t address);
};

extern PlatformCalls platform;
