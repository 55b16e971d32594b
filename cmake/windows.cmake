# The shipped program: no C runtime, no MinGW runtime, ToolMain as its entry
# point, only KERNEL32 and USER32 imported.

enable_language(ASM)
set(RENOMIX_WINDOWS_SOURCES
    src/tool/tool_entry.S
    src/platform/windows/platform_windows.cpp
    src/platform/windows/compiler_support.cpp
)
list(TRANSFORM RENOMIX_CORE_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
list(TRANSFORM RENOMIX_WINDOWS_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)

# Built like the shipped program: freestanding, with `entry` as entry point.
function(renomix_freestanding target entry)
    renomix_settings(${target})
    target_compile_options(${target} PRIVATE
        -ffreestanding -fno-exceptions -fno-rtti
        # Unwind tables for every routine: a fault that a system routine
        # declines is passed up the stack by the platform's own walk, which
        # reads a routine without them as a leaf and loses its way.
        -fasynchronous-unwind-tables
        -fno-stack-protector -fno-stack-check -mno-stack-arg-probe -Wframe-larger-than=4000
        # One code section an object, not one a routine: the assembler
        # aligns every section to 16 bytes, which cost half a KiB of padding
        # over the program's eighty routines.  No section a variable either:
        # MinGW's GCC puts zeroed variables so into the file's data.
        -fno-ident
        # The program's data is its own, inside its image: reached directly,
        # not through a pointer to it for data a DLL might export.
        -mcmodel=small
        # The fewest bytes, speed aside: the run is a few thousand
        # instructions of its own.  Not GCC's -Oz, which loads constants
        # with a push and a pop: the stack pointer would move outside the
        # prologue, and a walk of a thread stopped after the push would take
        # the constant for a return address.  Clang keeps to moves where a
        # routine has unwind information.
        $<IF:$<CXX_COMPILER_ID:GNU>,-Os,-Oz>
    )
    target_link_options(${target} PRIVATE
        -nostdlib -Wl,-e,${entry} -Wl,--subsystem,console
        -Wl,--gc-sections -s -Wl,-T,${PROJECT_SOURCE_DIR}/src/platform/windows/renomix.ld
        # Hardening stays on: ASLR with high-entropy addresses, NX.
        -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat
        # Reproducible: no time stamp in the image.
        -Wl,--no-insert-timestamp
        # Windows 7 is the oldest it claims to run on (6.1), as subsystem and
        # as operating system, which Windows' own tools show side by side.
        # Terminal-server aware: a Remote Desktop host would otherwise load a
        # compatibility layer into it.
        -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,1
        -Wl,--major-os-version,6 -Wl,--minor-os-version,1 -Wl,--tsaware
    )
    target_link_libraries(${target} PRIVATE kernel32)
    set_target_properties(${target} PROPERTIES
        LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/windows/renomix.ld)
endfunction()

enable_language(RC)
set(RENOMIX_MANIFEST ${PROJECT_SOURCE_DIR}/src/platform/windows/renomix.manifest)
configure_file(src/platform/windows/renomix.rc.in renomix.rc @ONLY)
add_executable(renomix ${RENOMIX_CORE_SOURCES} ${RENOMIX_WINDOWS_SOURCES}
    ${CMAKE_CURRENT_BINARY_DIR}/renomix.rc)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/renomix.rc PROPERTIES
    OBJECT_DEPENDS ${RENOMIX_MANIFEST})
renomix_freestanding(renomix ToolEntry)

# Test fixtures: never linked into the product.
option(RENOMIX_WITH_FIXTURES "Build the Windows test fixtures" ON)
if(RENOMIX_WITH_FIXTURES)
    add_subdirectory(tests/fixtures)
    add_subdirectory(tests/e2e)
    add_subdirectory(bench)
endif()
