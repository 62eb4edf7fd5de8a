# zembo_test(NAME SOURCES... LIBS...)
# Builds one GoogleTest executable and registers each of its tests with ctest.
# Tests run from the build directory; ZEMBO_SOURCE_DIR and ZEMBO_BINARY_DIR
# tell them where the repository and the built service are. Every test links
# the shared test support (tests/support).
function(zembo_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} zembo_test_support GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE
        ZEMBO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        ZEMBO_BINARY_DIR="${CMAKE_BINARY_DIR}")
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 30
        PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()
