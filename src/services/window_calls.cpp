#include "services/window_calls.h"

#include "platform/platform.h"
#include "services/run_memory.h"
#include "services/text.h"

// LOAD_LIBRARY_SEARCH_SYSTEM32 came to Windows 7 and Server 2008 R2 only
// with their loader update (KB2533623); without it the flag is turned down
// with ERROR_INVALID_PARAMETER.  The full path into the system folder is
// just as safe against a planted user32.dll, and loads everywhere.
static PlatformHandle LoadWindowLibrary()
{
    PlatformHandle user32 = platform.LoadLibraryExW(u"user32.dll", kLoadLibrarySearchSystem32);
    if (user32 || platform.GetLastError() != kErrorInvalidParameter)
        return user32;
    char16_t folder[261];
    uint32_t length = platform.GetSystemDirectoryW(folder, 261);
    if (length == 0 || length > 260)
        return nullptr;
    folder[length] = 0;
    return platform.LoadLibraryExW(JoinTexts(folder, u"\\user32.dll", u""),
                                   kLoadWithAlteredSearchPath);
}

template <typename Routine>
static void Bind(Routine* entry, PlatformHandle user32, const char* name)
{
    // USER32's routines take wchar_t where the table says char16_t: the same
    // UTF-16 units, the same calling convention.
    if (!*entry)
        *entry = reinterpret_cast<Routine>(platform.GetProcAddress(user32, name));
}

static bool WindowCallsBound()
{
    return platform.FindWindowW && platform.SendMessageTimeoutW && platform.GetWindowTextW &&
           platform.IsHungAppWindow && platform.IsWindow;
}

bool BindWindowCalls()
{
    if (WindowCallsBound())
        return true;
    PlatformHandle user32 = LoadWindowLibrary();
    if (!user32)
        return false;
    Bind(&platform.FindWindowW, user32, "FindWindowW");
    Bind(&platform.SendMessageTimeoutW, user32, "SendMessageTimeoutW");
    Bind(&platform.GetWindowTextW, user32, "GetWindowTextW");
    Bind(&platform.IsHungAppWindow, user32, "IsHungAppWindow");
    Bind(&platform.IsWindow, user32, "IsWindow");
    return WindowCallsBound();
}

// True when the window's title is now exactly `text`.  For another
// process's window GetWindowTextW reads the stored title and sends nothing,
// so it cannot hang on the window's thread.  One unit more than `text` is
// asked for, so that a longer title never reads as equal.  It answers 0 both
// for an empty title and for a window it cannot read (one that is gone): only
// the last error tells them apart, and it is set only on failure.
static bool TitleIs(PlatformHandle window, const char16_t* text)
{
    size_t length = TextLength(text);  // a parameter: at most 32,767 units
    char16_t* title = static_cast<char16_t*>(TakeMemory((length + 2) * sizeof(char16_t)));
    if (!title)
        return false;
    title[0] = 0;
    platform.SetLastError(0);
    int got = platform.GetWindowTextW(window, title, static_cast<int>(length + 2));
    if (got == 0 && platform.GetLastError() != 0)
        return false;
    if (got < 0 || static_cast<size_t>(got) != length)
        return false;
    title[got] = 0;
    return TextsEqual(title, text);
}

RenameOutcome RenameWindow(PlatformHandle window, const char16_t* text)
{
    // SetWindowTextW on another process's window sends WM_SETTEXT and waits
    // for that window's thread without limit; a busy or stopped program would
    // hold the run forever.
    // SMTO_ERRORONEXIT: a thread that ends while it handles the message has
    // not answered, whatever comes back.
    uintptr_t answer = 0;
    intptr_t sent = platform.SendMessageTimeoutW(
        window, kWmSetText, 0, reinterpret_cast<intptr_t>(text), kSmtoAbortIfHung | kSmtoErrorOnExit,
        kAnswerTimeoutMilliseconds, &answer);
    uint32_t error = sent ? 0 : platform.GetLastError();
    // A window that is gone now holds no title at all, whatever it answered:
    // its program exited or it destroyed itself while handling the message.
    if (!platform.IsWindow(window))
        return kRenameRefused;
    if (sent && answer)
        return kRenamed;
    // Some window procedures take the text and still answer zero.
    if (TitleIs(window, text))
        return kRenamed;
    if (!sent && (error == kErrorTimeout || platform.IsHungAppWindow(window)))
        return kWindowNotResponding;
    return kRenameRefused;
}
