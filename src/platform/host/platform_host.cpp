/*
 * Plays the part of Windows for the program, answering the calls in `platform` from the fields of
 * `host` and recording in the same struct what was asked. ResetHost comes first, since it fills
 * the table, the default world and the image headers; the test then adjusts `host` and calls
 * RunOnHost. Calls that end the process never return: they store their outcome and longjmp to
 * RunOnHost. RunAsThread adds a second, inner jump target, to which HostSleep returns when a
 * simulated thread waits. Everything runs on one real thread, so the shared statics need no locks.
 */
#include "platform/host/platform_host.h"

#include <setjmp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

HostWorld host;

// Filled by RunOnHost and jumped to by the calls that end the process, so those calls are valid
// only while a RunOnHost frame is live. There is just one buffer, so runs must not nest.
static jmp_buf exitJump;
alignas(4096) uint8_t hostImage[kHostImageBytes];
// As on Windows, the main module's handle is the address where its image starts, so headers can be
// read straight through the handle.
static PlatformHandle const moduleTag = hostImage;
// Only the addresses of these tags matter: each gives a distinct non-null handle that the calls
// below compare against, and their contents are never read.
static char consoleTag, fileTag, pipeTag, processTag;
// Successful calls leave this as it was, so it means something only right after a call that failed
// and set it.
static uint32_t lastError;

static char ntdllTag;

static PlatformHandle HostGetModuleHandleW(const char16_t* moduleName)
{
    if (!moduleName)
        return moduleTag;
    // The name is wrapped in a string so that the text is compared, not the pointers. The match is
    // exact, case included.
    return std::u16string(moduleName) == u"ntdll.dll" ? &ntdllTag : nullptr;
}

static const char16_t* HostGetCommandLineW()
{
    return host.commandLine.c_str();
}

// Behaves as GetModuleFileNameW does from Vista on: a path that does not fit
// is cut to size - 1 units, zero-terminated, and the result is `size`.
static uint32_t HostGetModuleFileNameW(PlatformHandle module, char16_t* buffer, uint32_t size)
{
    if (module != moduleTag || host.moduleFileNameFails || size == 0)
        return 0;
    // With the default path of 20 units, a size of 21 stores it whole and returns 20, while a size
    // of 20 stores 19 units and also returns 20. A caller tells the two apart only by comparing
    // the result with the size it passed.
    size_t length = host.modulePath.size();
    if (length >= size) {
        host.modulePath.copy(buffer, size - 1);
        buffer[size - 1] = 0;
        return size;
    }
    host.modulePath.copy(buffer, length);
    buffer[length] = 0;
    return static_cast<uint32_t>(length);
}

static void HostExitProcess(uint32_t exitCode)
{
    host.exitCode = exitCode;
    longjmp(exitJump, 1);
}

// As on Windows, the block's pages cost nothing until touched and come
// zeroed: a fuzzing run prepares a fresh 2 MiB block for every input, and
// zeroing it whole each time would be most of the run.
static size_t allocatedBytes;

// Just the size of the latest block is remembered for HostVirtualFree, so a run may hold one block
// at a time.
static void* HostVirtualAlloc(size_t bytes)
{
    if (host.memoryFails)
        return nullptr;
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return nullptr;
    // munmap needs the length, which the table's VirtualFree does not pass.
    allocatedBytes = bytes;
    return block;
}

static void HostVirtualFree(void* block)
{
    host.memoryReleased = true;
    munmap(block, allocatedBytes);
}

static PlatformHandle HostGetStdHandle(uint32_t which)
{
    if (which != kStdOutputHandle)
        return nullptr;
    switch (host.output) {
    case HostOutput::Console:
        return &consoleTag;
    case HostOutput::File:
        return &fileTag;
    case HostOutput::Pipe:
        return &pipeTag;
    default:
        return reinterpret_cast<PlatformHandle>(-1);  // INVALID_HANDLE_VALUE
    }
}

// Only additions are recorded. A removal reports success and leaves `host.handler` in place, where
// a test can still call it.
static int HostSetConsoleCtrlHandler(ConsoleEventRoutine routine, int add)
{
    if (add) {
        host.handler = routine;
        host.handlerRegistrations++;
    }
    return 1;
}

// Counts down the writes still allowed, for console and file alike. With writesBeforeFailure at 2,
// two writes pass and bring it to 0, and from then on each one fails; a negative value is never
// decremented, so it sets no limit.
static bool WriteAllowed()
{
    if (host.writesBeforeFailure == 0)
        return false;
    if (host.writesBeforeFailure > 0)
        host.writesBeforeFailure--;
    return true;
}

// Succeeds only on the console's handle, so redirected output gets 0 here and the caller has to
// turn to WriteFile. A call on the wrong handle is not logged in `host.writes`.
static int HostWriteConsoleW(PlatformHandle output, const char16_t* units, uint32_t count,
                             uint32_t* written)
{
    *written = 0;
    if (output != &consoleTag)
        return 0;
    // Logged before the failure check, so that refused attempts show up in the record too.
    host.writes.push_back({true, count});
    if (!WriteAllowed())
        return 0;
    *written = count < host.mostPerWrite ? count : host.mostPerWrite;
    host.console.append(units, *written);
    return 1;
}

// The counterpart for files and pipes, counting bytes where the console call counts units. When
// `mostPerWrite` is below `count` the call still succeeds but takes less, so a caller must go by
// `*written`: 10 bytes asked with a limit of 4 store 4.
static int HostWriteFile(PlatformHandle output, const void* bytes, uint32_t count,
                         uint32_t* written)
{
    *written = 0;
    if (output != &fileTag && output != &pipeTag)
        return 0;
    host.writes.push_back({false, count});
    if (!WriteAllowed())
        return 0;
    *written = count < host.mostPerWrite ? count : host.mostPerWrite;
    host.file.append(static_cast<const char*>(bytes), *written);
    return 1;
}

static int HostFlushFileBuffers(PlatformHandle)
{
    host.flushes++;
    return 1;
}

// An unknown handle, the invalid one included, gives 0, which matches none of the known types.
static uint32_t HostGetFileType(PlatformHandle file)
{
    if (file == &consoleTag)
        return 2;  // FILE_TYPE_CHAR
    if (file == &fileTag)
        return 1;  // FILE_TYPE_DISK
    return file == &pipeTag ? kFileTypePipe : 0;
}

// Window handles are 1 + the window's index in host.windows.
static PlatformHandle HostFindWindowW(const char16_t* className, const char16_t* windowName)
{
    // Recorded before any check, so a test sees the name even when nothing is found. A null name
    // is stored as an empty title, and searchedWithNull tells the two apart.
    host.searchedWithNull = windowName == nullptr;
    host.searchedTitle = windowName ? windowName : u"";
    if (className || !windowName)
        return nullptr;
    // Of several windows with the same title, the first in `host.windows` wins. The 1 added to the
    // index keeps the first window's handle from being null.
    for (size_t i = 0; i < host.windows.size(); i++)
        if (host.windows[i].title == windowName)
            return reinterpret_cast<PlatformHandle>(i + 1);
    return nullptr;
}

// Turns a handle back into its entry, or null when the window is gone or never existed. A null
// handle wraps to the largest size_t and so fails the bounds check.
static HostWindow* WindowOf(PlatformHandle window)
{
    size_t index = reinterpret_cast<size_t>(window) - 1;
    return index < host.windows.size() && !host.windows[index].gone ? &host.windows[index] : nullptr;
}

// Two results must be kept apart: the return value says whether the send completed, `*result`
// carries the window's own answer. `*result` is zeroed first, so the cases that answer FALSE or
// fail need not touch it.
static intptr_t HostSendMessageTimeoutW(PlatformHandle window, uint32_t message, uintptr_t,
                                        intptr_t lParam, uint32_t flags, uint32_t timeout,
                                        uintptr_t* result)
{
    HostWindow* target = WindowOf(window);
    *result = 0;
    if (!target || message != kWmSetText) {
        lastError = 1400;  // ERROR_INVALID_WINDOW_HANDLE
        return 0;
    }
    // Reached only for a live window and WM_SETTEXT, so a rejected send leaves the previous flags
    // and timeout in the record.
    host.sendFlags = flags;
    host.sendTimeout = timeout;
    const char16_t* text = reinterpret_cast<const char16_t*>(lParam);
    switch (target->answer) {
    case HostAnswer::Takes:
        target->title = text;
        *result = 1;
        return 1;
    case HostAnswer::TakesAnswersZero:
        target->title = text;
        return 1;
    case HostAnswer::Refuses:
        return 1;
    case HostAnswer::Hangs:
        lastError = kErrorTimeout;
        return 0;
    case HostAnswer::Hung:
        lastError = 0;  // SMTO_ABORTIFHUNG gives up without saying why
        return 0;
    case HostAnswer::Denies:
        lastError = 5;  // ERROR_ACCESS_DENIED
        return 0;
    case HostAnswer::ExitsInside:
        target->gone = true;
        // Without SMTO_ERRORONEXIT the ended thread's "answer" is a success of 0.
        if (!(flags & kSmtoErrorOnExit))
            return 1;
        lastError = 0;
        return 0;
    case HostAnswer::DestroysItself:
        target->gone = true;
        *result = 1;
        return 1;
    }
    return 0;
}

// As for another process's window: the stored title, cut to size - 1 units.
static int HostGetWindowTextW(PlatformHandle window, char16_t* buffer, int size)
{
    HostWindow* target = WindowOf(window);
    if (!target) {
        lastError = 1400;  // ERROR_INVALID_WINDOW_HANDLE
        if (size > 0)
            buffer[0] = 0;
        return 0;
    }
    if (size <= 0)
        return 0;
    // One unit is kept for the terminator: a 5-unit title read with size 4 gives 3 units and
    // returns 3. The early return above ensures that size - 1 is not negative.
    size_t length = target->title.size() < static_cast<size_t>(size - 1) ? target->title.size()
                                                                          : size - 1;
    target->title.copy(buffer, length);
    buffer[length] = 0;
    return static_cast<int>(length);
}

static int HostIsHungAppWindow(PlatformHandle window)
{
    HostWindow* target = WindowOf(window);
    return target && target->answer == HostAnswer::Hung;
}

static int HostIsWindow(PlatformHandle window)
{
    return WindowOf(window) != nullptr;
}

static char windowLibraryTag;

static const char16_t kHostSystemFolder[] = u"C:\\Windows\\system32";

// Models two ways to load user32.dll from the system folder: by bare name with the search flag, or
// by full path without it. The other pairings fail as not found, and so does the flag when
// `searchFlagRefused` is set, but with the invalid-parameter error, so a caller can tell that it
// should retry by path.
static PlatformHandle HostLoadLibraryExW(const char16_t* fileName, uint32_t flags)
{
    // Counted and recorded ahead of the checks, so failed attempts are visible as well.
    host.libraryLoads++;
    host.libraryLoadFlags = flags;
    host.libraryLoadName = fileName;
    if (host.searchFlagRefused && (flags & kLoadLibrarySearchSystem32)) {
        lastError = kErrorInvalidParameter;
        return nullptr;
    }
    std::u16string wanted = (flags & kLoadLibrarySearchSystem32) != 0
                                ? u"user32.dll"
                                : std::u16string(kHostSystemFolder) + u"\\user32.dll";
    if (host.windowLibraryFails || host.libraryLoadName != wanted) {
        lastError = 126;  // ERROR_MOD_NOT_FOUND
        return nullptr;
    }
    return &windowLibraryTag;
}

static uint32_t HostGetSystemDirectoryW(char16_t* buffer, uint32_t size)
{
    std::u16string folder = kHostSystemFolder;
    // The folder has 19 units. A size of 19 leaves no room for the terminator, so nothing is
    // written and the needed size, 20, is returned; a size of 20 succeeds and returns 19. A result
    // not below the size passed therefore means failure.
    if (size <= folder.size())
        return static_cast<uint32_t>(folder.size() + 1);
    folder.copy(buffer, folder.size());
    buffer[folder.size()] = 0;
    return static_cast<uint32_t>(folder.size());
}

static uint32_t HostGetLastError()
{
    return lastError;
}

static void HostSetLastError(uint32_t error)
{
    lastError = error;
}

// The range is half-open, so the default of 0 to 0 holds no address.
static uint8_t HostRtlIsEcCode(uint64_t address)
{
    return address >= host.ecCodeStart && address < host.ecCodeEnd;
}

// A library's routines are found only through that library's handle, so window calls cannot be
// bound before HostLoadLibraryExW has succeeded. RtlIsEcCode exists only when `host.arm64` is set.
static void* HostGetProcAddress(PlatformHandle module, const char* name)
{
    if (module == &ntdllTag)
        return host.arm64 && !strcmp(name, "RtlIsEcCode") ? reinterpret_cast<void*>(HostRtlIsEcCode)
                                                          : nullptr;
    if (module != &windowLibraryTag)
        return nullptr;
    if (!strcmp(name, "FindWindowW"))
        return reinterpret_cast<void*>(HostFindWindowW);
    if (!strcmp(name, "SendMessageTimeoutW"))
        return reinterpret_cast<void*>(HostSendMessageTimeoutW);
    if (!strcmp(name, "GetWindowTextW"))
        return reinterpret_cast<void*>(HostGetWindowTextW);
    if (!strcmp(name, "IsHungAppWindow"))
        return reinterpret_cast<void*>(HostIsHungAppWindow);
    if (!strcmp(name, "IsWindow"))
        return reinterpret_cast<void*>(HostIsWindow);
    return nullptr;
}

static PlatformHandle HostAddVectoredExceptionHandler(uint32_t, VectoredHandler handler)
{
    host.vectoredHandler = handler;
    host.vectoredHandlers++;
    // The counter's address serves as the registration. It is the same for every handler, so
    // removal checks only that some registration is left.
    return &host.vectoredHandlers;
}

static uint32_t HostRemoveVectoredExceptionHandler(PlatformHandle registration)
{
    if (registration != &host.vectoredHandlers || host.vectoredHandlers == 0)
        return 0;
    host.vectoredHandlers--;
    return 1;
}

static VectoredHandler HostSetUnhandledExceptionFilter(VectoredHandler filter)
{
    VectoredHandler previous = host.unhandledFilter;
    host.unhandledFilter = filter;
    return previous;
}

// The stand-in process has no function table and an unreadable stack; the
// probe's own tests serve synthetic ones through a FrameWalker.
static const void* HostRtlLookupFunctionEntry(uint64_t, uint64_t* imageBase)
{
    *imageBase = 0;
    return nullptr;
}

static void HostRtlVirtualUnwind(uint64_t, uint64_t, const void*, void*)
{
}

static void HostGetCurrentThreadStackLimits(uint64_t* low, uint64_t* high)
{
    *low = *high = 0;
}

static uint32_t HostGetCurrentThreadId()
{
    return host.currentThread;
}

// The innermost RunAsThread, where a thread that waits is parked.
static jmp_buf* parkJump;

// Records the wait and moves the clock first, so both happen even if the thread is then parked.
// Inside RunAsThread each wait parks, whatever its length; elsewhere only an endless one leaves by
// a jump, and a bounded one returns at once.
static void HostSleep(uint32_t milliseconds)
{
    host.waits.push_back(milliseconds);
    if (milliseconds != 0xFFFFFFFFu)
        host.clock += milliseconds;
    if (parkJump)
        longjmp(*parkJump, 1);
    if (milliseconds == 0xFFFFFFFFu) {
        host.sleptForever = true;
        longjmp(exitJump, 1);
    }
}

static uint64_t HostGetTickCount64()
{
    return host.clock;
}

// A thread's handle is its number, set apart from the other tags.
constexpr uintptr_t kThreadHandles = 0x10000;

static uint32_t ThreadOfHandle(PlatformHandle thread)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(thread) - kThreadHandles);
}

// Thread 5 gets the handle 0x10005, which ThreadOfHandle turns back into 5. Only threads listed in
// `host.threadStacks` can be opened.
static PlatformHandle HostOpenThread(uint32_t threadId)
{
    if (!host.threadStacks.count(threadId))
        return nullptr;
    host.threadHandlesOpen++;
    return reinterpret_cast<PlatformHandle>(kThreadHandles + threadId);
}

static uint32_t HostSuspendThread(PlatformHandle thread)
{
    if (!host.threadStacks.count(ThreadOfHandle(thread)))
        return 0xFFFFFFFFu;  // ended since it was opened
    // The post-increment gives the count before this call, as SuspendThread does. A single counter
    // covers all threads, so a value other than 0 after a run means that suspends and resumes did
    // not pair up.
    return static_cast<uint32_t>(host.threadsSuspended++);
}

static uint32_t HostResumeThread(PlatformHandle)
{
    return static_cast<uint32_t>(host.threadsSuspended--);
}

static int HostGetThreadContext(PlatformHandle thread, void* context)
{
    uint32_t id = ThreadOfHandle(thread);
    // Noted before the lookup, so an attempt on a thread that has ended is recorded too.
    host.threadsLookedAt.push_back(id);
    if (!host.threadStacks.count(id))
        return 0;
    // Only the stack pointer is written; the rest of the caller's context keeps what it held.
    memcpy(static_cast<unsigned char*>(context) + kContextRspOffset, &host.threadStacks[id], 8);
    return 1;
}

static int HostCloseHandle(PlatformHandle)
{
    host.threadHandlesOpen--;
    return 1;
}

static size_t HostVirtualQuery(uint64_t address, uint64_t* allocationBase, uint32_t* state,
                               uint32_t* protection)
{
    *allocationBase = host.allocationOf ? host.allocationOf(address) : host.allocationBase;
    *state = host.memoryState;
    *protection = host.memoryProtection;
    // The header reserves 0 for an address that cannot be asked about, so this nonzero result
    // reports success for each address.
    return 48;
}

static PlatformHandle HostGetCurrentProcess()
{
    return &processTag;
}

static void HostTerminateProcess(PlatformHandle process, uint32_t exitCode)
{
    // Other handles are ignored and the call returns, so only the handle from
    // HostGetCurrentProcess ends the run.
    if (process != &processTag)
        return;
    host.exitCode = exitCode;
    host.terminated = true;
    longjmp(exitJump, 1);
}

static uint32_t HostSetErrorMode(uint32_t mode)
{
    uint32_t previous = host.errorMode;
    host.errorMode = mode;
    return previous;
}

// With 4096 in force, a request for 1024 changes nothing and hands back 4096; a request for 0 thus
// just reads the current value.
static int HostSetThreadStackGuarantee(uint32_t* bytes)
{
    uint32_t previous = host.stackGuarantee;
    if (*bytes > host.stackGuarantee)  // it only ever grows
        host.stackGuarantee = *bytes;
    *bytes = previous;
    return 1;
}

// The initializers are positional and must follow the field order of PlatformCalls. Several
// neighbours share a signature, such as SuspendThread and ResumeThread, so the compiler would not
// notice if they were swapped.
static const PlatformCalls hostCalls = {
    HostGetModuleHandleW,
    HostGetCommandLineW,
    HostGetModuleFileNameW,
    HostExitProcess,
    HostVirtualAlloc,
    HostVirtualFree,
    HostGetStdHandle,
    HostSetConsoleCtrlHandler,
    HostWriteConsoleW,
    HostWriteFile,
    HostFlushFileBuffers,
    HostGetFileType,
    HostLoadLibraryExW,
    HostGetProcAddress,
    HostGetSystemDirectoryW,
    HostGetLastError,
    HostSetLastError,
    nullptr,  // FindWindowW: bound on first use, as on Windows
    nullptr,  // SendMessageTimeoutW
    nullptr,  // GetWindowTextW
    nullptr,  // IsHungAppWindow
    nullptr,  // IsWindow
    HostAddVectoredExceptionHandler,
    HostRemoveVectoredExceptionHandler,
    HostSetUnhandledExceptionFilter,
    HostRtlLookupFunctionEntry,
    HostRtlVirtualUnwind,
    HostGetCurrentThreadStackLimits,
    HostGetCurrentThreadId,
    HostSleep,
    HostGetTickCount64,
    HostOpenThread,
    HostSuspendThread,
    HostResumeThread,
    HostGetThreadContext,
    HostCloseHandle,
    HostVirtualQuery,
    HostGetCurrentProcess,
    HostTerminateProcess,
    HostSetErrorMode,
    HostSetThreadStackGuarantee,
    nullptr,  // RtlIsEcCode: bound at run time, as on Windows
};

static void WriteImageHeaders()
{
    // "MZ", e_lfanew = 0x40, "PE\0\0", SizeOfImage at byte 56 of the optional header.
    hostImage[0] = 'M';
    hostImage[1] = 'Z';
    hostImage[0x3C] = 0x40;
    hostImage[0x40] = 'P';
    hostImage[0x41] = 'E';
    // Stored low byte first at 0x40 + 4 + 20 + 56 = 0x90: the size 0x1000 puts 0x10 at 0x91 and
    // zeros in the other three bytes.
    uint32_t size = kHostImageBytes;
    for (int i = 0; i < 4; i++)
        hostImage[0x40 + 4 + 20 + 56 + i] = static_cast<uint8_t>(size >> (8 * i));
}

// The working copy, which tests and run-time binding may change, while hostCalls stays constant so
// that ResetHost can restore it.
PlatformCalls platform = hostCalls;

void ResetHost()
{
    // Also sets the window calls back to null, so the next run has to bind them again.
    platform = hostCalls;
    host = HostWorld{};
    parkJump = nullptr;
    lastError = 0;
    host.commandLine = u"renomix.exe";
    host.modulePath = u"C:\\tools\\renomix.exe";
    WriteImageHeaders();
}

bool RunAsThread(uint32_t thread, void (*body)())
{
    jmp_buf park;
    // Saved so that calls can nest: an inner thread parks in its own frame, and the outer one's
    // target is back in place afterwards.
    jmp_buf* outer = parkJump;
    uint32_t caller = host.currentThread;
    host.currentThread = thread;
    parkJump = &park;
    // Starts true and is cleared only if `body` returns, a step that the jump from HostSleep
    // skips. Being volatile, it is read from memory after the jump, not from a register that
    // longjmp may have restored.
    volatile bool parked = true;
    if (!setjmp(park)) {
        body();
        parked = false;
    }
    parkJump = outer;
    host.currentThread = caller;
    return parked;
}

// If `body` returns without ending the process, the result is whatever `host.exitCode` held
// before, UINT32_MAX after a fresh ResetHost. Records in `host` add up over several runs unless it
// is reset between them.
uint32_t RunOnHost(void (*body)())
{
    // The tool never returns from a run: the end of the "process" jumps back
    // here.  It keeps no destructors on its frames, so leaving them this way
    // loses nothing.
    if (!setjmp(exitJump))
        body();
    // The process is over, with all its threads.
    parkJump = nullptr;
    host.currentThread = 1;
    return host.exitCode;
}

std::string FileBytes(const std::vector<std::u16string>& lines)
{
    std::string bytes;
    for (const std::u16string& line : lines) {
        for (char16_t unit : line + u"\r\n") {
            // Low byte first: "A" becomes 41 00, and an empty line still yields the four bytes 0D
            // 00 0A 00.
            bytes.push_back(static_cast<char>(unit & 0xFF));
            bytes.push_back(static_cast<char>(unit >> 8));
        }
    }
    return bytes;
}
