// The window calls, bound on first use.
//
// USER32 is loaded only when a run needs a window, and only from the system
// folder: a user32.dll planted beside the program or in the current folder
// is never picked up.
#pragma once

// Binds platform.FindWindowW and platform.SetWindowTextW where they are not
// bound yet; false when USER32 or either routine cannot be had.
bool BindWindowCalls();
