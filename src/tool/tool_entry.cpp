// The handler that the process's entry frame (tool_entry.S) declares.
#include "services/fault_trap.h"
#include "tool/tool.h"

// EXCEPTION_DISPOSITION (EXCEPTION_RECORD*, void* EstablisherFrame,
// CONTEXT*, DISPATCHER_CONTEXT*); only the record's code and flags and the
// context are used.
extern "C" int32_t ToolEntryHandler(const uint32_t* record, void*, void* context, void*)
{
    // Called for an unwind passing through, not for an exception: nothing
    // to do.  (The frame declares its handler for exceptions only.)
    if (record[1] & kExceptionUnwindFlags)
        return kDispositionContinueSearch;
    ExceptionPointers pointers = {record, context};
    TakeUnclaimedFault(&pointers);
    return kDispositionContinueSearch;
}
