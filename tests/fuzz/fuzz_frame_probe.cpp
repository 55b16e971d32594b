// The frame probe over any bytes as a foreign image with its function table,
// any stack and any registers.
//
// What must hold: every read of unwind information lies inside the image the
// entry belongs to, the walk ends, and the image-size reader stays inside
// what it may read.  The lookup and the one-frame unwind are this target's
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
};

uint32_t Word32(const std::vector<uint8_t>& bytes, size_t at)
{
    return LittleEndian32(&bytes[at]);
}

bool Lookup(void* state, uint64_t address, FunctionEntry* found)
{
    World& world = *static_cast<World*>(state);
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
    world.tableAt = input.ConsumeIntegralInRange<size_t>(0, 0x10000);
    world.tableCount = input.ConsumeIntegralInRange<size_t>(0, 64);
    world.image = input.ConsumeRemainingBytes<uint8_t>();

    FrameWalker walker = {&world, Lookup, Unwind, ReadStack, ReadInfo, ownStart, ownEnd};
    uint64_t handler = FrameHandlerProbe(walker, registers);
    // A handler the walk reports is one that some frame's information named.
    if (handler && (handler <= kImageBase || handler - kImageBase > UINT32_MAX))
        abort();
    ImageSizeFromHeaders(world.image.data(), world.image.size());
    return 0;
}
