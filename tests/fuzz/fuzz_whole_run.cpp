// A whole run of the tool in a world the fuzzer makes up: any command line
// (up to the 32,767 units Windows allows), any window titles (some turning a
// new title down, answering zero, hanging, vanishing), any module path or none, standard output as console, file
// pipe or nothing, and writes that fail or write short.
//
// What must hold, checked against a model of the tool built from the plain
// reference rules: the exit code matches the outcome, each window ends with
// the title it should, and the output is exactly the defined screen or
// message, whole CR LF lines, nothing else; where a write was made to fail,
// what arrived is that text with gaps, nothing added and nothing twice.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include "tool_on_host.h"
#include "reference_rules.h"

using Lines = std::vector<std::u16string>;

static std::u16string Units(FuzzedDataProvider& input, size_t most)
{
    std::u16string text;
    size_t length = input.ConsumeIntegralInRange<size_t>(0, most);
    for (size_t i = 0; i < length && input.remaining_bytes(); i++)
        text.push_back(input.ConsumeIntegral<char16_t>());
    return text;
}

static Lines ExpectedHelp(const std::u16string& name)
{
    return {u"", u"Renomix - Change the window title.", u"",
            u"Call:  " + name + u" [-h|-v] <windowtitle> <new title>", u"", u"Options:",
            u"          -h        Print this message", u"          -v        Print version number", u"",
            u"by " RENOMIX_AUTHOR, u"" RENOMIX_URL};
}

template <typename Text>
static bool InOrderWithin(const Text& part, const Text& whole)
{
    size_t at = 0;
    for (auto unit : part) {
        at = whole.find(unit, at);
        if (at == Text::npos)
            return false;
        at++;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    ResetHost();
    host.output = static_cast<HostOutput>(input.ConsumeIntegralInRange(0, 3));
    if (input.ConsumeBool())
        host.mostPerWrite = input.ConsumeIntegralInRange<uint32_t>(1, 16);
    bool writesFail = input.ConsumeBool();
    if (writesFail)
        host.writesBeforeFailure = input.ConsumeIntegralInRange(0, 12);
    host.moduleFileNameFails = input.ConsumeBool();
    host.modulePath = Units(input, 400);
    size_t windowCount = input.ConsumeIntegralInRange(0, 3);
    std::vector<bool> titleFromParameter;
    std::vector<HostAnswer> answers;
    std::vector<std::u16string> titles;
    for (size_t i = 0; i < windowCount; i++) {
        titleFromParameter.push_back(input.ConsumeBool());
        answers.push_back(static_cast<HostAnswer>(input.ConsumeIntegralInRange(0, 7)));
        titles.push_back(Units(input, 20));
    }
    // The provider takes its numbers from the end; what is left is the front.
    std::u16string commandLine = UnitsFrom(data, input.remaining_bytes());
    if (commandLine.size() > 32767)
        commandLine.resize(32767);
    host.commandLine = commandLine;

    // The model.
    std::vector<std::u16string> tokens = ReferenceSplit(commandLine);
    std::vector<std::u16string> parameters(tokens.begin() + (tokens.empty() ? 0 : 1), tokens.end());
    std::u16string first = parameters.empty() ? u"" : parameters[0];
    for (size_t i = 0; i < windowCount; i++)
        host.windows.push_back({titleFromParameter[i] ? first : titles[i], answers[i]});
    std::vector<HostWindow> windows = host.windows;

    std::u16string path = host.moduleFileNameFails ? u"" : host.modulePath.substr(0, 32767);
    path = path.substr(0, path.find(u'\0'));
    Lines lines;
    uint32_t exitCode = 0;
    if (parameters.empty() || first == u"-h") {
        lines = ExpectedHelp(ReferenceLastComponent(path));
    } else if (first == u"-v") {
        lines = {u"", u"Renomix v" RENOMIX_VERSION, u"", u"Last updated: " RENOMIX_DATE,
                 u"Available at: " RENOMIX_URL};
    } else {
        size_t found = 0;
        while (found < windows.size() && windows[found].title != first)
            found++;
        std::u16string next = parameters.size() > 1 ? parameters[1] : u"";
        exitCode = 1;
        if (found == windows.size()) {
            lines = {u"", u"Window \"" + first + u"\" not found."};
        } else {
            HostAnswer answer = windows[found].answer;
            bool gone = answer == HostAnswer::ExitsInside || answer == HostAnswer::DestroysItself;
            if (answer == HostAnswer::Takes || answer == HostAnswer::TakesAnswersZero)
                windows[found].title = next;
            // A window that is gone was not renamed.  Otherwise, whatever the
            // answer, a title that now reads as the new one is success.
            if (gone)
                lines = {u"", u"Window \"" + first + u"\" could not be renamed."};
            else if (windows[found].title == next)
                exitCode = 0;
            else if (answer == HostAnswer::Hangs || answer == HostAnswer::Hung)
                lines = {u"", u"Window \"" + first + u"\" is not responding."};
            else
                lines = {u"", u"Window \"" + first + u"\" could not be renamed."};
        }
    }

    if (RunToolOnHost() != exitCode)
        abort();
    for (size_t i = 0; i < windows.size(); i++)
        if (host.windows[i].title != windows[i].title)
            abort();
    if (!host.memoryReleased)
        abort();
    std::u16string console;
    for (const std::u16string& line : lines)
        console += line + u"\r\n";
    if (writesFail) {
        // A failed write loses the rest of its line, never more and never
        // anything twice: what arrived is the expected text with gaps.
        if (!InOrderWithin(host.console, console) || !InOrderWithin(host.file, FileBytes(lines)))
            abort();
        return 0;
    }
    switch (host.output) {
    case HostOutput::Console:
        if (host.console != console || !host.file.empty())
            abort();
        break;
    case HostOutput::File:
    case HostOutput::Pipe:
        if (host.file != FileBytes(lines) || !host.console.empty())
            abort();
        break;
    case HostOutput::None:
        if (!host.file.empty() || !host.console.empty())
            abort();
        break;
    }
    return 0;
}
