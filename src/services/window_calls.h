// The window calls, bound on first use.
//
// USER32 is loaded only when a run needs a window, and only from the system
// folder: a user32.dll planted beside the program or in the current folder
// is never picked up.
#pragma once

#include <stdint.h>

#include "platform/platform.h"

// Binds the table's window calls (FindWindowW, SendMessageTimeoutW,
// GetWindowTextW, IsHungAppWindow, IsWindow) where they are not bound yet; false when
// USER32 or any of them cannot be had.
bool BindWindowCalls();

enum RenameOutcome { kRenamed, kRenameRefused, kWindowNotResponding };

// How long a window's thread gets to answer WM_SETTEXT: Windows' own
// threshold for calling a window "Not Responding".
constexpr uint32_t kAnswerTimeoutMilliseconds = 5000;

// Gives `window` the title `text`, waiting for its thread at most
// kAnswerTimeoutMilliseconds (and not at all when Windows already counts it
// as hung).  The calls must be bound.
RenameOutcome RenameWindow(PlatformHandle window, const char16_t* text);
