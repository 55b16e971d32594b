// The program links no C runtime, yet the compiler may still emit calls to
// memcpy and memset for struct copies and zeroing.  These are the two it
// needs; the string instructions keep the compiler from turning the bodies
// back into calls to themselves.
#include <stddef.h>

extern "C" void* memcpy(void* to, const void* from, size_t count)
{
    void* result = to;
    asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(count) : : "memory");
    return result;
}

extern "C" void* memset(void* to, int value, size_t count)
{
    void* result = to;
    asm volatile("rep stosb" : "+D"(to), "+c"(count) : "a"(value) : "memory");
    return result;
}
