# The Linux host: the same tool and services over the stand-in platform,
# unit-tested with GoogleTest, and fuzzed with libFuzzer.
option(RENOMIX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(RENOMIX_FUZZ "Build the libFuzzer targets (clang) instead of the unit tests" OFF)

if(RENOMIX_SANITIZE OR RENOMIX_FUZZ)
    set(sanitizers address,undefined)
    if(RENOMIX_FUZZ)
        set(sanitizers fuzzer-no-link,${sanitizers})
    endif()
    add_compile_options(-fsanitize=${sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

add_library(renomix_host STATIC
    ${RENOMIX_CORE_SOURCES}
    src/platform/host/platform_host.cpp
)
renomix_settings(renomix_host)
target_include_directories(renomix_host PUBLIC ${PROJECT_SOURCE_DIR}/src)

# The whole tool as one "process" of the stand-in, for the tests.
add_library(renomix_tool_on_host STATIC tests/host/tool_on_host.cpp)
target_include_directories(renomix_tool_on_host PUBLIC ${PROJECT_SOURCE_DIR}/tests/host)
target_link_libraries(renomix_tool_on_host PUBLIC renomix_host)

if(RENOMIX_FUZZ)
    add_subdirectory(tests/fuzz)
else()
    find_package(GTest REQUIRED)
    enable_testing()
    add_subdirectory(tests/unit)
endif()
