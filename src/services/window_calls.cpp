#include "services/window_calls.h"

#include "platform/platform.h"

bool BindWindowCalls()
{
    if (platform.FindWindowW && platform.SetWindowTextW)
        return true;
    PlatformHandle user32 = platform.LoadLibraryExW(u"user32.dll", kLoadLibrarySearchSystem32);
    if (!user32)
        return false;
    // USER32's routines take wchar_t where the table says char16_t: the same
    // UTF-16 units, the same calling convention.
    if (!platform.FindWindowW)
        platform.FindWindowW = reinterpret_cast<decltype(platform.FindWindowW)>(
            platform.GetProcAddress(user32, "FindWindowW"));
    if (!platform.SetWindowTextW)
        platform.SetWindowTextW = reinterpret_cast<decltype(platform.SetWindowTextW)>(
            platform.GetProcAddress(user32, "SetWindowTextW"));
    return platform.FindWindowW && platform.SetWindowTextW;
}
