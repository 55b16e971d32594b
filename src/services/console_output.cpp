#include "services/console_output.h"

#include "platform/platform.h"
#include "services/fault_trap.h"
#include "services/run_memory.h"
#include "services/text.h"

static PlatformHandle output;

void OpenConsoleOutput()
{
    // Taken afresh each time, whatever comes back: a null or invalid handle
    // only means that the lines are lost.
    output = platform.GetStdHandle(kStdOutputHandle);
    platform.SetConsoleCtrlHandler(ConsoleCloseHandler, 1);
}

// WriteConsoleW and WriteFile may both report fewer units or bytes written
// than asked.  The rest is sent until the line is out or a call fails or
// writes nothing; what was written is never sent again.
static void WriteToConsole(const char16_t* units, uint32_t count, uint32_t written)
{
    for (count -= written; count && written; count -= written) {
        units += written;
        written = 0;
        if (!platform.WriteConsoleW(output, units, count, &written) || written > count)
            return;
    }
}

static void WriteToFile(const char* bytes, uint32_t count)
{
    while (count) {
        uint32_t written = 0;
        if (!platform.WriteFile(output, bytes, count, &written) || !written || written > count)
            return;
        bytes += written;
        count -= written;
    }
}

void WriteLine(const char16_t* text)
{
    if (!output)
        return;  // no OpenConsoleOutput yet: nowhere to write
    uint32_t length = static_cast<uint32_t>(TextLength(text));
    size_t mark = MemoryMark();
    char16_t* line = static_cast<char16_t*>(TakeMemory((length + 3) * sizeof(char16_t)));
    if (!line)
        return;
    for (uint32_t i = 0; i < length; i++)
        line[i] = text[i];
    line[length] = u'\r';
    line[length + 1] = u'\n';
    line[length + 2] = 0;

    // WriteConsoleW fails on anything but a console; only then do the same
    // units go out as bytes, in memory order, which is UTF-16LE.
    uint32_t units = length + 2, written = 0;
    if (platform.WriteConsoleW(output, line, units, &written))
        WriteToConsole(line, units, written > units ? units : written);
    else
        WriteToFile(reinterpret_cast<const char*>(line), units * 2);
    platform.FlushFileBuffers(output);
    RewindMemory(mark);
}

void CloseConsoleOutput()
{
    // Every line was flushed as it was written; the handle belongs to the
    // process and stays open.
}

int ConsoleCloseHandler(uint32_t event)
{
    if (event == kCtrlCloseEvent)
        RemoveFaultTrap();
    return 0;
}
