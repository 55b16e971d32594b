// The tool: start-up, dispatch, the screens and messages, and the end of a run.
#pragma once

#include <stdint.h>

#include "platform/platform.h"

// The few values a run keeps; all are cleared as the first step of ToolMain.
struct ToolState {
    uint32_t exitCode;
    PlatformHandle module;
    char16_t* executableName;
    int32_t parameterCount;
    char16_t* firstParameter;
    PlatformHandle foundWindow;
};
extern ToolState tool;

extern "C" [[noreturn]] void ToolMain();
// Declared by the entry frame (tool_entry.S); answers as an
// EXCEPTION_DISPOSITION does.
extern "C" int32_t ToolEntryHandler(const uint32_t* record, void* establisherFrame, void* context,
                                    void* dispatcherContext);
[[noreturn]] void ExitWithError(const char16_t* message);
[[noreturn]] void EndProgram();

void ShowHelp();
void ShowVersion();
void OnFault();

// The texts, composed without touching the platform.
char16_t* ComposeUsageLine(const char16_t* executableName);
char16_t* ComposeNotFoundMessage(const char16_t* title);
char16_t* ComposeNotRenamedMessage(const char16_t* title);
char16_t* ComposeNotRespondingMessage(const char16_t* title);

extern const char16_t kMemoryErrorMessage[];
extern const char16_t kUnknownErrorMessage[];
