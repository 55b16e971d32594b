// LastPathComponent against the plain reference.
#include <stdlib.h>

#include "platform/host/platform_host.h"
#include "reference_rules.h"
#include "services/command_line.h"
#include "services/run_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ResetHost();
    PrepareRunMemory();
    // UnitsFrom stops at the first zero unit and drops an odd last byte, so the C string and the
    // reference see the same text.
    std::u16string path = UnitsFrom(data, size);
    if (std::u16string(LastPathComponent(path.c_str())) != ReferenceLastComponent(path))
        abort();
    ReleaseRunMemory();
    return 0;
}
