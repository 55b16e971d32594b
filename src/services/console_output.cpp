#include "services/console_output.h"

#include "platform/platform.h"
#include "services/fault_trap.h"
#include "services/run_memory.h"
#include "services/text.h"

static PlatformHandle output;
static bool outputIsDiskFile;

void OpenConsoleOutput()
{
    // Taken afresh each time, whatever comes back: a null or invalid handle
    // only means that the lines are lost.
    output = platform.GetStdHandle(kStdOutputHandle);
    outputIsDiskFile = platform.GetFileType(output) == kFileTypeDisk;
    platform.SetConsoleCtrlHandler(ConsoleCloseHandler, 1);
}

// Older consoles (Windows 7 and before) turn down one WriteConsoleW call of
// more than about 26,000 units for want of console memory; a line goes out
// in pieces well below that, none ending between the units of a pair.
constexpr uint32_t kMostUnitsPerConsoleWrite = 8192;

static uint32_t ConsolePiece(const char16_t* units, uint32_t count)
{
    if (count <= kMostUnitsPerConsoleWrite)
        return count;
    uint32_t piece = kMostUnitsPerConsoleWrite;
    if (units[piece - 1] >= 0xD800 && units[piece - 1] < 0xDC00)
        piece--;  // a high surrogate goes with its low one, into the next piece
    return piece;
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

// WriteConsoleW fails on anything but a console; only then do the same
// units go out as bytes, in memory order, which is UTF-16LE.  The first
// piece tells which it is.  Both calls may report fewer units or bytes
// written than asked: the rest is sent until the units are out or a call
// fails or writes nothing; what was written is never sent again.
static void WriteUnits(const char16_t* units, uint32_t count)
{
    for (bool first = true; count; first = false) {
        uint32_t piece = ConsolePiece(units, count), written = 0;
        if (!platform.WriteConsoleW(output, units, piece, &written)) {
            if (first)
                WriteToFile(reinterpret_cast<const char*>(units), count * 2);
            return;
        }
        if (!written || written > piece)
            return;
        units += written;
        count -= written;
    }
}

// A line is made on the stack when the run's memory is no place for it
// (every line of a report): a buffer of this many units, which holds a
// text of up to 61 units with its CR LF and the terminating zero.
constexpr uint32_t kStackLineUnits = 64;

void WriteLine(const char16_t* text)
{
    if (!output)
        return;  // no OpenConsoleOutput yet: nowhere to write
    uint32_t length = static_cast<uint32_t>(TextLength(text));
    // A fault's report may be written on another thread while the main
    // thread takes and gives back line buffers of the run's memory, which
    // has no lock: the report's lines keep out of it.
    bool reporting = ThisThreadReports();
    size_t mark = MemoryMark();
    char16_t* line = reporting ? nullptr : static_cast<char16_t*>(TakeMemory((length + 3) * sizeof(char16_t)));
    char16_t onStack[kStackLineUnits];
    if (!line && length + 3 <= kStackLineUnits)
        line = onStack;
    if (line) {
        // One write for the text and its line end: a line that another
        // thread writes meanwhile lands before or after it, never inside.
        for (uint32_t i = 0; i < length; i++)
            line[i] = text[i];
        line[length] = u'\r';
        line[length + 1] = u'\n';
        line[length + 2] = 0;
        WriteUnits(line, length + 2);
    } else {
        // A long line without memory for it (the run's block could not be
        // had): the text and its line end go out as two writes, so that a
        // failure message still reaches the user.
        if (length)
            WriteUnits(text, length);
        WriteUnits(u"\r\n", 2);
    }
    // Only a disk file keeps what was written in a cache to flush.  On a
    // pipe a finished WriteFile has already handed the bytes to the reader,
    // and FlushFileBuffers would wait until the reader has read them: a
    // caller that reads only after the run has ended would wait forever.  On
    // a console handle Windows 7 turns the flush into FlushConsoleInputBuffer,
    // which throws away the keys typed ahead.
    if (outputIsDiskFile)
        platform.FlushFileBuffers(output);
    if (!reporting)
        RewindMemory(mark);
}

void ResetConsoleOutput()
{
    output = nullptr;
    outputIsDiskFile = false;
}

int ConsoleCloseHandler(uint32_t event)
{
    if (event == kCtrlCloseEvent)
        RemoveFaultTrap();
    return 0;
}
