// SplitCommandLine and the parameter reader against the plain reference.
#include <stdlib.h>

#include "platform/host/platform_host.h"
#include "reference_rules.h"
#include "services/command_line.h"
#include "services/run_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ResetHost();
    PrepareRunMemory();
    std::u16string text = UnitsFrom(data, size);
    std::vector<std::u16string> expected = ReferenceSplit(text);

    TokenList list = SplitCommandLine(text.c_str());
    // The counts must match first, because the loop below indexes expected by list.count.
    if (list.count != static_cast<int32_t>(expected.size()))
        abort();
    for (int32_t i = 0; i < list.count; i++)
        if (expected[i] != list.tokens[i])
            abort();

    host.commandLine = text;
    // Token 0 is not a parameter, and the empty case keeps the count from becoming -1.
    int32_t parameters = expected.empty() ? 0 : static_cast<int32_t>(expected.size()) - 1;
    if (ParameterCount() != parameters)
        abort();
    // With fewer than three parameters this also asks past the end, where an empty text is
    // required.
    for (int32_t i = 0; i < 3; i++)
        if (std::u16string(ParameterAt(i)) != (i < parameters ? expected[i + 1] : u""))
            abort();
    ReleaseRunMemory();
    return 0;
}
