#include "services/text.h"
#include "tool/tool.h"

// The title stands between two quotation marks, exactly as it was given.
char16_t* ComposeNotFoundMessage(const char16_t* title)
{
    return JoinTexts(u"Window \"", title, u"\" not found.");
}

char16_t* ComposeNotRenamedMessage(const char16_t* title)
{
    return JoinTexts(u"Window \"", title, u"\" could not be renamed.");
}

char16_t* ComposeNotRespondingMessage(const char16_t* title)
{
    return JoinTexts(u"Window \"", title, u"\" is not responding.");
}

const char16_t kMemoryErrorMessage[] = u"Memory allocation/write error.";
// The spelling is the tool's own; scripts match on it.
const char16_t kUnknownErrorMessage[] = u"An unknown error occured.";
