// The frame probe over any bytes as a foreign image with its function table,
// any stack and any registers.
//
// What must hold: every read of unwind information lies inside the image the
// entry belongs to, every unwind starts from an 8-aligned Rsp inside the
// stack, no frame of ARM64EC code is looked up, the walk ends, and the
// image-size reader stays inside what it may read.  The lookup and the one-frame unwind are this target's
// own, as the platform's are trusted: they read only what they were given.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "services/frame_probe.h"

namespace {

constexpr uint64_t kImageBase = 0x7ff800000000;
constexpr uint64_t kStackBase = 0x10000;

struct World {
    std::vector<uint8_t> image;  // exactly its size: AddressSanitizer sees any read past it
    size_t tableAt = 0, tableCount = 0;
    std::vector<uint64_t> stack;
    uint64_t stackLow = 0, stackHigh = 0;  // what the walk is told the stack is
    uint64_t ecStart = 0, ecEnd = 0;       // ARM64EC code
};

bool InEcRange(const World& world, uint64_t address)
{
    return address >= world.ecStart && address < world.ecEnd;
}

bool IsEcCode(void* state, uint64_t address)
{
    // ntdll's test reads a bitmap indexed by the address, with no bound.
    if (address >= kUserAddressLimit)
        abort();
    return InEcRange(*static_cast<World*>(state), address);
}

uint32_t Word32(const std::vector<uint8_t>& bytes, size_t at)
{
    return LittleEndian32(&bytes[at]);
}

bool Lookup(void* state, uint64_t address, FunctionEntry* found)
{
    World& world = *static_cast<World*>(state);
    if (InEcRange(world, address))
        abort();  // ARM64 function entries must never be read as x64 ones
    if (address < kImageBase)
        return false;
    for (size_t i = 0; i < world.tableCount; i++) {
        size_t at = world.tableAt + 12 * i;
        if (at + 12 > world.image.size())
            break;
        uint64_t begin = kImageBase + Word32(world.image, at), end = kImageBase + Word32(world.image, at + 4);
        if (address >= begin && address < end) {
            *found = {&world.image[at], kImageBase, world.image.size(), Word32(world.image, at + 8)};
            return true;
        }
    }
    return false;
}

bool ReadStack(void* state, uint64_t address, uint64_t* word)
{
    World& world = *static_cast<World*>(state);
    if (address < kStackBase || (address - kStackBase) / 8 >= world.stack.size())
        return false;
    *word = world.stack[(address - kStackBase) / 8];
    return true;
}

// One frame up: the return address is the word at the top of the stack.
void Unwind(void* state, const FunctionEntry*, ProbeRegisters* registers)
{
    World& world = *static_cast<World*>(state);
    if (registers->rsp % 8 || registers->rsp < world.stackLow || world.stackHigh < 8 ||
        registers->rsp > world.stackHigh - 8)
        abort();  // the platform's unwinder would read a frame off the stack
    uint64_t next = 0;
    ReadStack(state, registers->rsp, &next);
    registers->rip = next;
    registers->rsp += 8;
}

bool ReadInfo(void* state, uint64_t address, void* bytes, size_t count)
{
    World& world = *static_cast<World*>(state);
    if (address < kImageBase || address - kImageBase > world.image.size() ||
        count > world.image.size() - (address - kImageBase))
        abort();  // the probe read outside the image
    memcpy(bytes, &world.image[address - kImageBase], count);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    World world;
    uint64_t ownStart = kImageBase + input.ConsumeIntegralInRange<uint64_t>(0, 0x20000);
    uint64_t ownEnd = ownStart + input.ConsumeIntegralInRange<uint64_t>(0, 0x1000);
    ProbeRegisters registers = {kImageBase + input.ConsumeIntegralInRange<uint64_t>(0, 0x20000),
                                kStackBase + 8 * input.ConsumeIntegralInRange<uint64_t>(0, 70)};
    size_t words = input.ConsumeIntegralInRange<size_t>(0, 64);
    for (size_t i = 0; i < words; i++)
        world.stack.push_back(input.ConsumeBool() ? kImageBase + input.ConsumeIntegralInRange<uint64_t>(0, 0x20000)
                                                  : input.ConsumeIntegral<uint64_t>());
    // The stack the walk is told of may be smaller than the words there are,
    // or lie elsewhere; Rsp may start anywhere near it, aligned or not.
    world.stackLow = kStackBase + input.ConsumeIntegralInRange<uint64_t>(0, 0x40) - 0x20;
    world.stackHigh = world.stackLow + input.ConsumeIntegralInRange<uint64_t>(0, 0x240);
    registers.rsp += input.ConsumeIntegralInRange<uint64_t>(0, 7);
    if (input.ConsumeBool()) {
        world.ecStart = kImageBase + input.ConsumeIntegralInRange<uint64_t>(0, 0x20000);
        world.ecEnd = world.ecStart + input.ConsumeIntegralInRange<uint64_t>(0, 0x4000);
    }
    world.tableAt = input.ConsumeIntegralInRange<size_t>(0, 0x10000);
    world.tableCount = input.ConsumeIntegralInRange<size_t>(0, 64);
    world.image = input.ConsumeRemainingBytes<uint8_t>();

    FrameWalker walker = {&world,   Lookup, Unwind,          ReadStack,       ReadInfo,
                          ownStart, ownEnd, world.stackLow, world.stackHigh, IsEcCode};
    uint64_t handler = FrameHandlerProbe(walker, registers);
    // A handler the walk reports is one that some frame's information named,
    // or the frame of EC code where it stopped.
    if (handler && !InEcRange(world, handler) && (handler <= kImageBase || handler - kImageBase > UINT32_MAX))
        abort();
    ImageSizeFromHeaders(world.image.data(), world.image.size());
    return 0;
}
