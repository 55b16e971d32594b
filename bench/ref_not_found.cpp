// Reference: the least program that looks a window up with FindWindowW and
// writes the not-found message.  Built like renomix.exe, USER32 imported.
#include <windows.h>

static const wchar_t kMessage[] = L"\r\nWindow \"No such window\" not found.\r\n";

extern "C" void ReferenceMain()
{
    if (!FindWindowW(nullptr, L"No such window")) {
        HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD written;
        DWORD units = sizeof kMessage / sizeof kMessage[0] - 1;
        if (!WriteConsoleW(output, kMessage, units, &written, nullptr))
            WriteFile(output, kMessage, units * 2, &written, nullptr);
        ExitProcess(1);
    }
    ExitProcess(0);
}
