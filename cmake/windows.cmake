# The shipped program: no C runtime, no MinGW runtime, ToolMain as its entry
# point, only KERNEL32 and USER32 imported.
enable_language(ASM)

set(RENOMIX_WINDOWS_SOURCES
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
        -fno-stack-protector -fno-stack-check -mno-stack-arg-probe -Wframe-larger-than=4000
        -fno-ident -ffunction-sections -fdata-sections
    )
    target_link_options(${target} PRIVATE
        -nostdlib -Wl,-e,${entry} -Wl,--subsystem,console
        -Wl,--gc-sections -s
    )
    target_link_libraries(${target} PRIVATE kernel32 user32)
endfunction()

add_executable(renomix ${RENOMIX_CORE_SOURCES} ${RENOMIX_WINDOWS_SOURCES})
renomix_freestanding(renomix ToolMain)

# Test fixtures: never linked into the product.
add_subdirectory(tests/fixtures)
