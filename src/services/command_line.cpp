#include "services/command_line.h"

#include "services/run_memory.h"
#include "services/text.h"

bool NextCommandLineToken(const char16_t* text, size_t position, CommandLineToken* token)
{
    while (text[position] == u' ')
        position++;
    if (!text[position])
        return false;

    // A quoted token runs to the next quote (which ends it even with no
    // space after it), any other to the next space.
    char16_t until = text[position] == u'"' ? u'"' : u' ';
    token->start = until == u'"' ? position + 1 : position;
    size_t end = token->start;
    while (text[end] && text[end] != until)
        end++;
    token->length = end - token->start;
    token->next = text[end] ? end + 1 : end;
    return true;
}

static int32_t CountTokens(const char16_t* text)
{
    CommandLineToken token;
    int32_t count = 0;
    for (size_t at = 0; NextCommandLineToken(text, at, &token); at = token.next)
        count++;
    return count;
}

TokenList SplitCommandLine(const char16_t* text)
{
    TokenList list = {nullptr, 0};
    int32_t count = CountTokens(text);
    if (!count)
        return list;

    list.tokens = static_cast<char16_t**>(TakeMemory(count * sizeof(char16_t*)));
    if (!list.tokens)
        return list;
    CommandLineToken token;
    for (size_t at = 0; NextCommandLineToken(text, at, &token); at = token.next)
        list.tokens[list.count++] = CopyUnits(text + token.start, token.length);
    return list;
}

char16_t* LastPathComponent(const char16_t* path)
{
    if (!path)
        return EmptyText();
    size_t start = path[0] == u'"' ? 1 : 0;
    for (size_t i = start; path[i]; i++)
        if (path[i] == u'/' || path[i] == u'\\')
            start = i + 1;
    size_t end = start;
    while (path[end] && path[end] != u'"')
        end++;
    return CopyUnits(path + start, end - start);
}

static PlatformHandle executableModule;

void UseExecutableModule(PlatformHandle module)
{
    executableModule = module;
}

// Both routines split the command line afresh at every call: it is read
// straight from the system and never copied or cached.
int32_t ParameterCount()
{
    int32_t count = CountTokens(platform.GetCommandLineW());
    return count ? count - 1 : 0;
}

char16_t* ParameterAt(int32_t index)
{
    const char16_t* text = platform.GetCommandLineW();
    CommandLineToken token;
    // Token 0 is the program; counted wide, so that the largest index
    // cannot overflow.
    int64_t place = 0;
    for (size_t at = 0; index >= 0 && NextCommandLineToken(text, at, &token); at = token.next)
        if (place++ == int64_t{index} + 1)
            return CopyUnits(text + token.start, token.length);
    return EmptyText();
}

// Longest path GetModuleFileNameW can return, terminating zero included.
constexpr uint32_t kLongestPath = 32768;

char16_t* ExecutableFileName()
{
    // GetModuleFileNameW tells that a path did not fit only by filling the
    // whole buffer (result == size, the path cut and zero-terminated); then it
    // is read once more into a buffer that any Windows path fits.
    for (uint32_t size = 260;; size = kLongestPath) {
        char16_t* buffer = static_cast<char16_t*>(TakeMemory(size * sizeof(char16_t)));
        if (!buffer)
            return EmptyText();
        uint32_t length = platform.GetModuleFileNameW(executableModule, buffer, size);
        if (length < size || size == kLongestPath) {
            buffer[length < size ? length : size - 1] = 0;
            return LastPathComponent(buffer);
        }
    }
}
