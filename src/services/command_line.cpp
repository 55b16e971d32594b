#include "services/command_line.h"

#include "services/run_memory.h"
#include "services/text.h"

bool NextCommandLineToken(const char16_t* text, size_t position, CommandLineToken* token)
{
    while (text[position] == u' ')
        position++;
    if (!text[position])
        return false;

    size_t end;
    if (text[position] == u'"') {
        token->start = ++position;
        for (end = position; text[end] && text[end] != u'"'; end++) {
        }
        // A closing quote ends the token even with no space after it.
        token->next = text[end] ? end + 1 : end;
    } else {
        token->start = position;
        for (end = position; text[end] && text[end] != u' '; end++) {
        }
        token->next = text[end] ? end + 1 : end;
    }
    token->length = end - token->start;
    return true;
}

TokenList SplitCommandLine(const char16_t* text)
{
    TokenList list = {nullptr, 0};
    CommandLineToken token;
    int32_t count = 0;
    for (size_t at = 0; NextCommandLineToken(text, at, &token); at = token.next)
        count++;
    if (!count)
        return list;

    list.tokens = static_cast<char16_t**>(TakeMemory(count * sizeof(char16_t*)));
    if (!list.tokens)
        return list;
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
    const char16_t* text = platform.GetCommandLineW();
    CommandLineToken token;
    int32_t count = 0;
    for (size_t at = 0; NextCommandLineToken(text, at, &token); at = token.next)
        count++;
    return count ? count - 1 : 0;
}

char16_t* ParameterAt(int32_t index)
{
    const char16_t* text = platform.GetCommandLineW();
    CommandLineToken token;
    int32_t place = 0;
    for (size_t at = 0; index >= 0 && NextCommandLineToken(text, at, &token); at = token.next)
        if (place++ == index + 1)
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
