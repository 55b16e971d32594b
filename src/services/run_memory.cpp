/*
 * One offset into one block is all the bookkeeping; TakeMemory gives null until PrepareRunMemory
 * has succeeded.
 */
#include "services/run_memory.h"

#include "platform/platform.h"

static char* block;
static size_t used;

bool PrepareRunMemory()
{
    block = static_cast<char*>(platform.VirtualAlloc(kRunMemoryBytes));
    used = 0;
    return block != nullptr;
}

void* TakeMemory(size_t bytes)
{
    // Rounds up to 16: with 20 used, start is 32.
    size_t start = (used + 15) & ~static_cast<size_t>(15);
    // Checking start first keeps the subtraction from wrapping.
    if (!block || start > kRunMemoryBytes || bytes > kRunMemoryBytes - start)
        return nullptr;
    used = start + bytes;
    return block + start;
}

size_t MemoryMark()
{
    return used;
}

void RewindMemory(size_t mark)
{
    if (mark <= used)
        used = mark;
}

void ReleaseRunMemory()
{
    if (block)
        platform.VirtualFree(block);
    block = nullptr;
    used = 0;
}
