#include "services/frame_probe.h"

// Bounds that keep a corrupt stack or corrupt unwind data from looping.
constexpr int kMostFrames = 1024;
constexpr int kMostChainLinks = 32;

static bool InOwnCode(const FrameWalker& walker, uint64_t address)
{
    return address >= walker.ownCodeStart && address < walker.ownCodeEnd;
}

// The handler that the frame's unwind information declares, or 0.  Chained
// information (a routine split into parts) declares it only in its primary
// part, so the chain is followed there.
static uint64_t DeclaredHandler(const FrameWalker& walker, const FunctionEntry& entry)
{
    uint32_t unwindData = entry.unwindData;
    for (int link = 0; unwindData && link < kMostChainLinks; link++) {
        uint64_t info = entry.imageBase + unwindData;
        uint8_t head[4];
        if (!walker.ReadUnwindInfo(walker.state, info, head, sizeof head))
            return 0;
        uint8_t flags = head[0] >> 3;
        // The unwind codes take two bytes a slot, in an even number of slots;
        // what the flags announce follows them.
        uint64_t after = info + 4 + 2 * ((head[2] + 1u) & ~1u);
        if (flags & kUnwindChainInfo) {
            uint8_t chained[12];  // RUNTIME_FUNCTION of the primary part
            if (!walker.ReadUnwindInfo(walker.state, after, chained, sizeof chained))
                return 0;
            unwindData = LittleEndian32(chained + 8);
            continue;
        }
        if (!(flags & kUnwindExceptionHandler))
            return 0;
        uint8_t handler[4];
        if (!walker.ReadUnwindInfo(walker.state, after, handler, sizeof handler))
            return 0;
        uint32_t relative = LittleEndian32(handler);
        return relative ? entry.imageBase + relative : 0;
    }
    return 0;
}

uint64_t FrameHandlerProbe(const FrameWalker& walker, ProbeRegisters registers)
{
    uint64_t address = registers.rip;
    if (InOwnCode(walker, address))
        return 0;
    FunctionEntry entry;
    if (!walker.LookupFunctionEntry(walker.state, address, &entry)) {
        // A leaf routine has no table entry and keeps its return address at
        // the top of its stack.
        uint64_t returnAddress;
        if (!walker.ReadStackWord(walker.state, registers.rsp, &returnAddress))
            return 0;
        address = registers.rip = returnAddress;
        registers.rsp += 8;
        if (InOwnCode(walker, address) || !walker.LookupFunctionEntry(walker.state, address, &entry))
            return 0;
    }

    // Whatever the walk cannot follow ends in taking the fault.
    for (int frame = 0; frame < kMostFrames; frame++) {
        if (uint64_t handler = DeclaredHandler(walker, entry))
            return handler;
        walker.UnwindFrame(walker.state, &entry, &registers);
        uint64_t next = registers.rip;
        if (next == 0 || next == address || InOwnCode(walker, next))
            return 0;
        if (!walker.LookupFunctionEntry(walker.state, next, &entry))
            return 0;
        address = next;
    }
    return 0;
}

uint32_t ImageSizeFromHeaders(const uint8_t* image)
{
    if (!image || image[0] != 'M' || image[1] != 'Z')
        return 0;
    const uint8_t* headers = image + LittleEndian32(image + 0x3C);
    if (headers[0] != 'P' || headers[1] != 'E' || headers[2] || headers[3])
        return 0;
    // Signature, the file header (20 bytes), then SizeOfImage at byte 56 of
    // the optional header.
    return LittleEndian32(headers + 4 + 20 + 56);
}
