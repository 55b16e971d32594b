# The Linux host: the same tool and services over the stand-in platform,
# unit-tested with GoogleTest.
find_package(GTest REQUIRED)
enable_testing()

add_library(renomix_host STATIC
    ${RENOMIX_CORE_SOURCES}
    src/platform/host/platform_host.cpp
)
renomix_settings(renomix_host)
target_include_directories(renomix_host PUBLIC ${PROJECT_SOURCE_DIR}/src)

add_subdirectory(tests/unit)
