// The command line and the executable's own file name.
//
// Splitting rule: tokens are separated by runs of spaces (U+0020) only; a
// token that opens with a double quote runs to the next double quote, and the
// quotes are dropped.  There are no escapes.  Token 0 is the program's name.
// This is not the C runtime's rule (CommandLineToArgvW's): backslashes and
// doubled quotes mean nothing here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

// One token's place in a command-line text.
struct CommandLineToken {
    size_t start;   // first unit of the token, quotes excluded
    size_t length;  // units in the token
    size_t next;    // where the search for the following token begins
};

// Finds the token at or after `position`; false when only spaces remain.
bool NextCommandLineToken(const char16_t* text, size_t position, CommandLineToken* token);

struct TokenList {
    char16_t** tokens;
    int32_t count;
};

// The pure rules: they take a text and touch no platform.
TokenList SplitCommandLine(const char16_t* text);
char16_t* LastPathComponent(const char16_t* path);

// The process's own command line and file name.
void UseExecutableModule(PlatformHandle module);
int32_t ParameterCount();
char16_t* ParameterAt(int32_t index);
char16_t* ExecutableFileName();
