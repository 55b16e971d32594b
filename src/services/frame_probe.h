// The frame probe: does a routine outside the tool, between a fault and the
// tool's own code, declare an exception handler?
//
// The walk is pure logic over four operations that a FrameWalker serves:
// the function-table lookup, the one-frame unwind, reading a stack word and
// reading unwind information.  The fault trap serves them from the running
// process; host tests serve them from a synthetic function table.  The walk
// allocates nothing and takes no lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Flags of the x64 unwind information, the upper five bits of its byte 0.
constexpr uint8_t kUnwindExceptionHandler = 1;  // UNW_FLAG_EHANDLER
constexpr uint8_t kUnwindTerminationHandler = 2;  // UNW_FLAG_UHANDLER
constexpr uint8_t kUnwindChainInfo = 4;  // UNW_FLAG_CHAININFO

struct ProbeRegisters {
    uint64_t rip;
    uint64_t rsp;
};

struct FunctionEntry {
    const void* entry;    // the table's own record, handed back to UnwindFrame
    uint64_t imageBase;
    uint64_t imageSize;   // the image the entry belongs to: [imageBase, imageBase + imageSize)
    uint32_t unwindData;  // image-relative address of the unwind information; 0: none
};

struct FrameWalker {
    void* state;  // the walker's working context
    bool (*LookupFunctionEntry)(void* state, uint64_t address, FunctionEntry* found);
    // Moves the working context from the frame at `registers` to its caller's.
    void (*UnwindFrame)(void* state, const FunctionEntry* entry, ProbeRegisters* registers);
    bool (*ReadStackWord)(void* state, uint64_t address, uint64_t* word);
    bool (*ReadUnwindInfo)(void* state, uint64_t address, void* bytes, size_t count);
    uint64_t ownCodeStart;  // the tool's own image: [start, end)
    uint64_t ownCodeEnd;
    uint64_t stackLow;  // the faulting thread's stack: [low, high)
    uint64_t stackHigh;
    // Whether `address` is ARM64EC code (an x64 program on ARM64 Windows);
    // null where there is none.
    bool (*IsArm64EcCode)(void* state, uint64_t address);
};

// The address of the first exception handler the walk finds, or 0: take the
// fault.  Whatever the walk cannot follow or does not trust (no entry, a
// return address of 0, an unwind whose stack pointer does not rise, a stack
// address outside the stack or not 8-aligned, unwind information of an
// unknown version or outside its image) is in doubt, and gives 0 too.  A frame of ARM64EC code
// is never read: its function entries are ARM64 ones, in another format, and
// Windows' own dispatcher handles it; the walk gives that frame's address,
// and the fault is declined.  Where there is an EC test, an address at or
// above kUserAddressLimit is in doubt: no user-mode code lies there.
uint64_t FrameHandlerProbe(const FrameWalker& walker, ProbeRegisters registers);

// The unwind data and the images' headers are little-endian, and may lie at
// any alignment.  Always inline: out of line, GCC keeps it as a routine of
// its own, which costs the program an entry in its function table.
__attribute__((always_inline)) inline uint32_t LittleEndian32(const uint8_t* bytes)
{
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// SizeOfImage from a mapped PE32+ image's headers, of which at most the
// first `readable` bytes are read; 0 when they are not there.
uint32_t ImageSizeFromHeaders(const uint8_t* image, size_t readable);

// The end of x64 user-mode addresses; the kernel's lie above.
constexpr uint64_t kUserAddressLimit = 0x0000800000000000ull;

// Every mapped image has at least its first page of headers.
constexpr size_t kImageHeaderPage = 0x1000;
