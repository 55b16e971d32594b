/*
 * Measures, compares and builds texts; CopyUnits and JoinTexts take the whole result at once
 * through NewText, then fill it.
 */
#include "services/text.h"

#include "services/run_memory.h"

size_t TextLength(const char16_t* text)
{
    size_t length = 0;
    if (text)
        while (text[length])
            length++;
    return length;
}

bool TextsEqual(const char16_t* a, const char16_t* b)
{
    size_t i = 0;
    // Stops at the first difference or at the end of a; the units there then decide, so "ab" and
    // "abc" differ (0 against c).
    for (; a[i] && a[i] == b[i]; i++) {
    }
    return a[i] == b[i];
}

char16_t* EmptyText()
{
    // Shared and never written: a zero unit is all anyone reads from it.
    static char16_t empty[1];  // cppcheck-suppress unassignedVariable
    return empty;
}

static char16_t* NewText(size_t length)
{
    // One unit more for the terminator: a length of 3 takes 8 bytes.
    char16_t* text = static_cast<char16_t*>(TakeMemory((length + 1) * sizeof(char16_t)));
    if (!text)
        return nullptr;
    text[length] = 0;
    return text;
}

static void CopyInto(char16_t* to, const char16_t* from, size_t count)
{
    for (size_t i = 0; i < count; i++)
        to[i] = from[i];
}

char16_t* CopyUnits(const char16_t* units, size_t count)
{
    char16_t* text = NewText(count);
    if (!text)
        return EmptyText();
    CopyInto(text, units, count);
    return text;
}

char16_t* JoinTexts(const char16_t* first, const char16_t* second, const char16_t* third)
{
    // A null part measures 0, so CopyInto never reads through it.
    size_t a = TextLength(first), b = TextLength(second), c = TextLength(third);
    char16_t* text = NewText(a + b + c);
    if (!text)
        return EmptyText();
    CopyInto(text, first, a);
    CopyInto(text + a, second, b);
    CopyInto(text + a + b, third, c);
    return text;
}
