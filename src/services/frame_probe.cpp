#include "services/frame_probe.h"

// Bounds that keep a corrupt stack or corrupt unwind data from looping.
constexpr int kMostFrames = 1024;
constexpr int kMostChainLinks = 32;

static bool InOwnCode(const FrameWalker& walker, uint64_t address)
{
    return address >= walker.ownCodeStart && address < walker.ownCodeEnd;
}

// Reads `count` bytes at `offset` into the entry's image, only when they lie
// wholly inside it: unwind data is reached through image-relative offsets
// that nothing else has checked.
static bool ReadInImage(const FrameWalker& walker, const FunctionEntry& entry, uint64_t offset,
                        void* bytes, size_t count)
{
    if (offset > entry.imageSize || count > entry.imageSize - offset)
        return false;
    return walker.ReadUnwindInfo(walker.state, entry.imageBase + offset, bytes, count);
}

enum class Declared { None, Handler, InDoubt };

// Whether the frame's unwind information declares an exception handler, and
// where.  Chained information (a routine split into parts) declares it only
// in its primary part, so the chain is followed there.
static Declared DeclaredHandler(const FrameWalker& walker, const FunctionEntry& entry,
                                uint64_t* handler)
{
    uint32_t unwindData = entry.unwindData;
    for (int link = 0; unwindData; link++) {
        if (link == kMostChainLinks)
            return Declared::InDoubt;
        uint8_t head[4];
        if (!ReadInImage(walker, entry, unwindData, head, sizeof head))
            return Declared::InDoubt;
        // Versions 1 and 2 are the only layouts there are; anything else is
        // not unwind information this walk knows how to read.
        uint8_t version = head[0] & 7, flags = head[0] >> 3;
        if (version != 1 && version != 2)
            return Declared::InDoubt;
        // The unwind codes take two bytes a slot, in an even number of slots;
        // what the flags announce follows them.
        uint64_t after = unwindData + 4 + 2 * ((head[2] + 1u) & ~1u);
        if (flags & kUnwindChainInfo) {
            uint8_t chained[12];  // RUNTIME_FUNCTION of the primary part
            if (!ReadInImage(walker, entry, after, chained, sizeof chained))
                return Declared::InDoubt;
            unwindData = LittleEndian32(chained + 8);
            continue;
        }
        if (!(flags & kUnwindExceptionHandler))
            return Declared::None;
        uint8_t address[4];
        if (!ReadInImage(walker, entry, after, address, sizeof address))
            return Declared::InDoubt;
        uint32_t relative = LittleEndian32(address);
        if (!relative)
            return Declared::None;
        *handler = entry.imageBase + relative;
        return Declared::Handler;
    }
    return Declared::None;
}

// Where the walk stops before reading a frame, with what it gives in
// *result: at the tool's own code (0: the fault is taken), or at ARM64EC
// code (that frame's address: declined).  ntdll's EC test reads a bitmap
// indexed by the address, with no bound of its own; only a user-mode
// address has a place in it, and anything above is in doubt.
static bool WalkStopsAt(const FrameWalker& walker, uint64_t address, uint64_t* result)
{
    *result = 0;
    if (InOwnCode(walker, address))
        return true;
    if (!walker.IsArm64EcCode)
        return false;
    if (address >= kUserAddressLimit)
        return true;
    if (!walker.IsArm64EcCode(walker.state, address))
        return false;
    *result = address;
    return true;
}

// Every step reads from the working Rsp: a word there, or the frame the
// unwinder restores from.  One outside the thread's stack, or misaligned, is
// no frame of this thread's, and reading it could fault inside the trap.
static bool OnTheStack(const FrameWalker& walker, uint64_t rsp)
{
    return rsp % 8 == 0 && rsp >= walker.stackLow && walker.stackHigh >= 8 &&
           rsp <= walker.stackHigh - 8;
}

uint64_t FrameHandlerProbe(const FrameWalker& walker, ProbeRegisters registers)
{
    uint64_t address = registers.rip, stop;
    if (WalkStopsAt(walker, address, &stop))
        return stop;
    FunctionEntry entry;
    if (!walker.LookupFunctionEntry(walker.state, address, &entry)) {
        // A leaf routine has no table entry and keeps its return address at
        // the top of its stack.
        uint64_t returnAddress;
        if (!OnTheStack(walker, registers.rsp) ||
            !walker.ReadStackWord(walker.state, registers.rsp, &returnAddress))
            return 0;
        address = registers.rip = returnAddress;
        registers.rsp += 8;
        if (WalkStopsAt(walker, address, &stop))
            return stop;
        if (!walker.LookupFunctionEntry(walker.state, address, &entry))
            return 0;
    }

    // Whatever the walk cannot follow ends in taking the fault.
    for (int frame = 0; frame < kMostFrames; frame++) {
        uint64_t handler = 0;
        Declared declared = DeclaredHandler(walker, entry, &handler);
        if (declared == Declared::Handler)
            return handler;
        if (declared == Declared::InDoubt || !OnTheStack(walker, registers.rsp))
            return 0;
        // Every frame holds at least its return address: an unwind whose
        // stack pointer does not rise is in doubt.  A routine that calls
        // itself gives the same return address again, further up.
        uint64_t below = registers.rsp;
        walker.UnwindFrame(walker.state, &entry, &registers);
        uint64_t next = registers.rip;
        if (next == 0 || registers.rsp <= below)
            return 0;
        if (WalkStopsAt(walker, next, &stop))
            return stop;
        if (!walker.LookupFunctionEntry(walker.state, next, &entry))
            return 0;
    }
    return 0;
}

uint32_t ImageSizeFromHeaders(const uint8_t* image, size_t readable)
{
    // "MZ", e_lfanew at 0x3C; then "PE\0\0", the file header (20 bytes) and
    // SizeOfImage at byte 56 of the optional header.
    constexpr size_t kSizeOfImageAt = 4 + 20 + 56;
    if (!image || readable < 0x40 || image[0] != 'M' || image[1] != 'Z')
        return 0;
    uint32_t headersAt = LittleEndian32(image + 0x3C);
    if (headersAt > readable || readable - headersAt < kSizeOfImageAt + 4)
        return 0;
    const uint8_t* headers = image + headersAt;
    if (headers[0] != 'P' || headers[1] != 'E' || headers[2] || headers[3])
        return 0;
    return LittleEndian32(headers + kSizeOfImageAt);
}
