// Wide texts: zero-terminated runs of UTF-16 code units, lengths in units.
//
// Every text a service hands out is new, lives in the run's memory and is
// never null: when the memory is used up the caller gets the one shared empty
// text instead, which reads as "not there".
#pragma once

#include <stddef.h>

size_t TextLength(const char16_t* text);  // 0 for a null text
bool TextsEqual(const char16_t* a, const char16_t* b);  // unit by unit, case-sensitive
char16_t* EmptyText();
char16_t* CopyUnits(const char16_t* units, size_t count);
char16_t* JoinTexts(const char16_t* first, const char16_t* second, const char16_t* third);
