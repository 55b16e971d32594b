# The shipped program: no C runtime, no MinGW runtime, ToolMain as its entry
# point, only KERNEL32 and USER32 imported.
add_executable(renomix
    ${RENOMIX_CORE_SOURCES}
    src/platform/windows/platform_windows.cpp
    src/platform/windows/compiler_support.cpp
)
renomix_settings(renomix)
target_compile_options(renomix PRIVATE
    -ffreestanding -fno-exceptions -fno-rtti
    -fno-stack-protector -fno-stack-check -mno-stack-arg-probe -Wframe-larger-than=4000
    -fno-ident -ffunction-sections -fdata-sections
)
target_link_options(renomix PRIVATE
    -nostdlib -Wl,-e,ToolMain -Wl,--subsystem,console
    -Wl,--gc-sections -s
)
target_link_libraries(renomix PRIVATE kernel32 user32)
set_target_properties(renomix PROPERTIES OUTPUT_NAME renomix)

# Test fixtures: ordinary Windows programs, never linked into the product.
add_subdirectory(tests/fixtures)
