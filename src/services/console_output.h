// Line output to standard output: UTF-16 lines ending in CR LF, through the
// console when standard output is one, otherwise as raw UTF-16LE bytes with
// no byte-order mark.  Each line is written whole and flushed at once.
#pragma once

#include <stdint.h>

void OpenConsoleOutput();
void WriteLine(const char16_t* text);  // a null text is an empty line
// Every line was flushed as it was written; the handle belongs to the
// process and stays open.  Here, not out of line: a routine of its own
// would cost an entry in the program's function table for nothing.
inline void CloseConsoleOutput() {}

// Back to the state at process start (no output handle): for a host that
// runs many runs in one process (tests, fuzzing).
void ResetConsoleOutput();

// Registered by OpenConsoleOutput.  On the console's close event it removes
// the fault trap; it always returns false, so the system's default handling
// still ends the process.
int ConsoleCloseHandler(uint32_t event);
