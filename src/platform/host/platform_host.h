// The stand-in for Windows on a Linux host, for unit tests and fuzzing.
//
// A test programs the world the run sees (its command line, its module path,
// the windows by title, what standard output is and how writes behave),
// runs a body in it with RunOnHost, and reads back what it did.  Any single
// entry of `platform` may still be swapped by the test.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

enum class HostOutput { Console, File, None, Pipe };

// How a window's thread meets WM_SETTEXT.
enum class HostAnswer {
    Takes,            // takes the text, answers TRUE
    Refuses,          // keeps its title, answers FALSE
    TakesAnswersZero, // takes the text (DefWindowProcW) and still answers FALSE
    Hangs,            // never answers: the send times out
    Hung,             // Windows already counts it hung: the send gives up at once
    Denies,           // a more privileged process's: the send fails, access denied
    ExitsInside,      // its program ends while handling the message: the window is gone
    DestroysItself,   // destroys itself while handling the message, and answers TRUE
};

struct HostWindow {
    std::u16string title;
    HostAnswer answer = HostAnswer::Takes;
    bool gone = false;  // destroyed: no longer a window
};

struct HostWriteCall {
    bool console;    // WriteConsoleW, else WriteFile
    uint32_t asked;  // units or bytes asked for
};

struct HostWorld {
    // What the run sees.
    std::u16string commandLine;
    std::u16string modulePath;
    bool moduleFileNameFails = false;
    std::vector<HostWindow> windows;
    HostOutput output = HostOutput::File;
    uint32_t mostPerWrite = UINT32_MAX;  // a write takes at most this many units or bytes
    int writesBeforeFailure = -1;        // -1: writes never fail
    bool memoryFails = false;
    bool windowLibraryFails = false;  // LoadLibraryExW of user32.dll fails
    bool searchFlagRefused = false;   // LoadLibraryExW turns LOAD_LIBRARY_SEARCH_SYSTEM32 down
    // An x64 process on ARM64 Windows: ntdll has RtlIsEcCode, which calls
    // the addresses in [start, end) ARM64EC code.
    bool arm64 = false;
    uint64_t ecCodeStart = 0, ecCodeEnd = 0;
    uint32_t errorMode = 0;       // the process's error mode, as SetErrorMode leaves it
    uint32_t currentThread = 1;   // the thread a call comes from; 1 is the main thread
    // Where each other thread's stack pointer stands, as its context shows
    // it while it is suspended; a thread not listed has ended.
    std::map<uint32_t, uint64_t> threadStacks;
    // VirtualQuery's answer: every address lies in one allocation, at this
    // base (or at what allocationOf gives, when set), in pages of this state
    // and protection.
    uint64_t allocationBase = 0x10000;
    uint64_t (*allocationOf)(uint64_t address) = nullptr;
    uint32_t memoryState = kMemCommit, memoryProtection = kPageReadWrite;

    // What the run did.
    std::u16string console;        // units that reached the console
    std::string file;              // bytes that reached the file or pipe
    std::vector<HostWriteCall> writes;  // the file's and the pipe's alike
    int flushes = 0;
    int handlerRegistrations = 0;
    ConsoleEventRoutine handler = nullptr;
    std::u16string searchedTitle;  // the last name given to FindWindowW
    bool searchedWithNull = false;
    int libraryLoads = 0;
    uint32_t libraryLoadFlags = 0;  // of the last load
    std::u16string libraryLoadName;  // of the last load
    uint32_t sendFlags = 0, sendTimeout = 0;  // of the last WM_SETTEXT
    uint32_t exitCode = UINT32_MAX;
    bool terminated = false;       // ended by TerminateProcess, not ExitProcess
    bool sleptForever = false;     // a Sleep(INFINITE) ended the run instead
    std::vector<uint32_t> waits;   // every Sleep, in milliseconds
    // GetTickCount64's, a machine up for days; a Sleep with a bound moves it on.
    uint64_t clock = 400000000;
    int threadsSuspended = 0;      // and not resumed yet
    int threadHandlesOpen = 0;     // and not closed yet
    std::vector<uint32_t> threadsLookedAt;  // every thread whose registers were read
    bool memoryReleased = false;
    int vectoredHandlers = 0;      // registrations in place
    VectoredHandler vectoredHandler = nullptr;
    VectoredHandler unhandledFilter = nullptr;  // as SetUnhandledExceptionFilter left it
    uint32_t stackGuarantee = 0;   // as SetThreadStackGuarantee left it
};

// The stand-in's executable image: real PE headers, so that the tool can
// tell its own code by address.  Addresses inside it are "the tool's code".
constexpr size_t kHostImageBytes = 0x1000;
extern uint8_t hostImage[kHostImageBytes];

extern HostWorld host;

// Puts the stand-in back into `platform` and gives the world its defaults.
void ResetHost();

// Runs `body` until ExitProcess, TerminateProcess or an endless Sleep ends
// the "process", and returns the exit code.
uint32_t RunOnHost(void (*body)());

// Runs `body` as thread `thread` of the running "process", from inside a
// call of another thread's: true when it came to wait (any Sleep), which
// parks it for good and returns here, as if the thread it waits for ended
// the process meanwhile.  When it ends the process instead, the run ends as
// for any thread.  Outside RunAsThread a Sleep with a bound returns, its
// time gone by, and an endless one ends the run as a hang.
bool RunAsThread(uint32_t thread, void (*body)());

// The bytes a file receives for these lines: UTF-16LE, CR LF after each.
std::string FileBytes(const std::vector<std::u16string>& lines);
