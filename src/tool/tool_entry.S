# ToolEntry: the process's entry point, and the main thread's outermost
# frame of the tool's own.  It only calls the run's body (ToolMain; a test
# program builds it around its own), which never returns.
#
# Its frame declares ToolEntryHandler, so that a fault which every routine
# below declined, and nobody took, still ends as the tool's report.  Windows'
# dispatcher asks a frame's declared handler whether or not a debugger is
# attached, and before the thread's own outermost frame asks the process's
# unhandled-exception filter, a single slot that any DLL may take.  The
# fault trap's walk stops at the first frame of the tool's code, so this
# handler never makes it decline a fault.
#
# Written in assembly because the handler must be declared in the unwind
# information itself, and neither GCC nor clang for MinGW has __try.

#ifndef RENOMIX_ENTRY_BODY
#define RENOMIX_ENTRY_BODY ToolMain
#endif

    .text
    .globl ToolEntry
    .def ToolEntry; .scl 2; .type 32; .endef
    .seh_proc ToolEntry
ToolEntry:
    # Windows enters with the stack 8 bytes off 16; this frame mends that and
    # leaves the 32 bytes of home space a call needs.
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    call RENOMIX_ENTRY_BODY
    # Never reached; and the return address must not look like an epilogue.
    ud2
    .seh_handler ToolEntryHandler, @except
    .seh_endproc
