// Reference: the least program that writes the version screen (raw UTF-16LE
// lines, or to the console) and ends.  Built like renomix.exe.
#include <windows.h>

static const wchar_t kScreen[] =
    L"\r\nRenomix v" RENOMIX_VERSION_WIDE L"\r\n\r\nLast updated: " RENOMIX_DATE_WIDE L"\r\nAvailable at: "
    RENOMIX_URL_WIDE L"\r\n";

extern "C" void ReferenceMain()
{
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written;
    DWORD units = sizeof kScreen / sizeof kScreen[0] - 1;
    if (!WriteConsoleW(output, kScreen, units, &written, nullptr))
        WriteFile(output, kScreen, units * 2, &written, nullptr);
    ExitProcess(0);
}
