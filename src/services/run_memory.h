// The run's memory: one block taken at start-up, handed out front to back,
// and given back whole at the end of the run.  Only a written line's buffer
// goes back early, by rewinding to the mark taken before it.
#pragma once

#include <stddef.h>

// Large enough for everything one run can hold at the longest command line
// Windows allows (32,767 units): two parameters, the executable's path and
// name, a message and a line buffer stay well under it.
constexpr size_t kRunMemoryBytes = 2u << 20;

bool PrepareRunMemory();
void* TakeMemory(size_t bytes);  // 16-byte aligned; null once the block is used up
size_t MemoryMark();
void RewindMemory(size_t mark);
void ReleaseRunMemory();
