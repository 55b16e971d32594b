#include "tool/tool.h"

#include "services/command_line.h"
#include "services/console_output.h"
#include "services/fault_trap.h"
#include "services/run_memory.h"
#include "services/text.h"
#include "services/window_calls.h"

ToolState tool;

static void Retitle()
{
    if (!BindWindowCalls())
        ExitWithError(kUnknownErrorMessage);
    // The title goes to FindWindowW exactly as it came, an empty one too
    // (never as a null, which would match any title).
    tool.foundWindow = platform.FindWindowW(nullptr, tool.firstParameter);
    if (!tool.foundWindow)
        ExitWithError(ComposeNotFoundMessage(tool.firstParameter));
    switch (RenameWindow(tool.foundWindow, ParameterAt(1))) {
    case kRenamed:
        return;
    case kWindowNotResponding:
        ExitWithError(ComposeNotRespondingMessage(tool.firstParameter));
    case kRenameRefused:
        // A window of a more privileged process, or one that turns
        // WM_SETTEXT down: it kept its old title.
        ExitWithError(ComposeNotRenamedMessage(tool.firstParameter));
    }
}

extern "C" void ToolMain()
{
    tool = ToolState{};
    PrepareForFaults();
    tool.module = platform.GetModuleHandleW(nullptr);
    UseExecutableModule(tool.module);
    if (!PrepareRunMemory())
        ExitWithError(kUnknownErrorMessage);
    tool.executableName = ExecutableFileName();
    InstallFaultTrap(OnFault);
    tool.parameterCount = ParameterCount();

    if (tool.parameterCount == 0) {
        ShowHelp();
    } else {
        tool.firstParameter = ParameterAt(0);
        if (TextsEqual(tool.firstParameter, u"-h"))
            ShowHelp();
        else if (TextsEqual(tool.firstParameter, u"-v"))
            ShowVersion();
        else
            Retitle();
    }
    EndProgram();
}

void ExitWithError(const char16_t* message)
{
    OpenConsoleOutput();
    WriteLine(u"");
    WriteLine(message);
    CloseConsoleOutput();
    tool.exitCode = 1;
    EndProgram();
}

void EndProgram()
{
    // A report ends the process in here, with nothing released: after a
    // fault nothing else can be trusted.  Only the main thread's own end
    // goes on.
    ClaimRunEnd();
    RemoveFaultTrap();
    ReleaseRunMemory();
    platform.ExitProcess(tool.exitCode);
    __builtin_unreachable();
}
