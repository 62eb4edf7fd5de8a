# Reliability under hostile input, faults and load: they start the built
# service and look at it, at the engine and at the host from outside.
add_library(zembo_reliability_support STATIC reliability_support.cpp)
target_link_libraries(zembo_reliability_support PUBLIC zembo_service_process)

# Hostile HTTP: nothing counted host-wide, so it runs beside the rest.
zembo_service_test(hostile_http_test SOURCES hostile_http_test.cpp
    LIBS zembo_reliability_support zembo_service_process TIMEOUT 180)

# Hostile code counts the host's processes; it runs alone.
zembo_service_test(hostile_code_test SOURCES hostile_code_test.cpp
    LIBS zembo_reliability_support zembo_service_process LABELS serial TIMEOUT 300)

# zembo_under_gvisor(TARGET TIMEOUT [LABELS]): registers the tests of TARGET, a suite
# that starts the service, a second time with the suffix ".gvisor" and RUN_RUNTIME=runsc
# in their environment, which the service under test takes on: every run of those
# tests is in a gVisor sandbox. They test the sandbox, not the code (no sanitizers).
# LABELS defaults to "serial;nosan": alone, after the rest, for suites that count
# the host's processes or load the whole machine. ALONE, a regular expression, names
# tests of a suite that runs beside the rest which must still run alone ("serial"). A
# suite defined later in this directory is registered too.
function(zembo_under_gvisor target timeout)
    set(gvisor_labels "serial;nosan")
    if(ARGC GREATER 2)
        set(gvisor_labels "${ARGV2}")
    endif()
    set(alone "")
    if(ARGC GREATER 3)
        set(alone "${ARGV3}")
    endif()
    if(TARGET ${target})
        gtest_discover_tests(${target}
            TEST_SUFFIX .gvisor
            TEST_LIST ${target}_gvisor_tests
            DISCOVERY_TIMEOUT 30
            PROPERTIES TIMEOUT ${timeout} ENVIRONMENT "RUN_RUNTIME=runsc")
        # Discovery flattens a list given in PROPERTIES: the two labels are
        # set by a script that ctest reads after the discovered tests.
        set(labels "${CMAKE_CURRENT_BINARY_DIR}/${target}_gvisor_labels.cmake")
        file(WRITE "${labels}"
            "if(${target}_gvisor_tests)\n"
            "  set_tests_properties(\${${target}_gvisor_tests} PROPERTIES LABELS \"${gvisor_labels}\")\n"
            "endif()\n")
        if(alone)
            file(APPEND "${labels}"
                "foreach(test IN LISTS ${target}_gvisor_tests)\n"
                "  if(test MATCHES \"${alone}\")\n"
                "    set_tests_properties(\${test} PROPERTIES LABELS \"serial;nosan\")\n"
                "  endif()\n"
                "endforeach()\n")
        endif()
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels}")
    endif()
endfunction()
zembo_under_gvisor(hostile_code_test 600)
# The language suite: every shipped template with its samples. Each test runs one
# language's programs one after the other, as its runc twin does, and counts
# nothing host-wide: the matrix runs beside the rest. The programs near the
# templates' limits (the all-in-one C++ header compiles in 5 s of cpp's 10 under
# gVisor, 12 s on a machine loaded with the whole parallel part and more) run alone.
cmake_language(DEFER CALL zembo_under_gvisor languages_test 900 nosan "^TemplateLimits[.]")
# The smallest box under gVisor: a few runs, counted nothing host-wide.
cmake_language(DEFER CALL zembo_under_gvisor small_box_test 300 nosan)
# Programs that reach for what runs them, in gVisor's box: counted nothing host-wide.
cmake_language(DEFER CALL zembo_under_gvisor box_reach_test 300 nosan)
cmake_language(DEFER CALL zembo_under_gvisor console_test 300 nosan)
# Boxes that serve many runs, in gVisor's box: counted nothing host-wide.
cmake_language(DEFER CALL zembo_under_gvisor box_reuse_test 900 nosan)

# No `docker` program: touches no engine, runs with the rest.
zembo_service_test(no_docker_test SOURCES no_docker_test.cpp
    LIBS zembo_reliability_support zembo_service_process)

# Stopping the engine disturbs every other engine test: alone.
zembo_service_test(engine_fault_test SOURCES engine_fault_test.cpp
    LIBS zembo_reliability_support zembo_service_process LABELS serial TIMEOUT 300)

# Load: 60 s of 64 clients, then the drain and the last time limits.
zembo_service_test(load_test SOURCES load_test.cpp
    LIBS zembo_reliability_support zembo_service_process LABELS serial TIMEOUT 300)

# Warm starts and the line of runs: a few services at a time.
zembo_service_test(warm_start_test SOURCES warm_start_test.cpp
    LIBS zembo_reliability_support zembo_service_process TIMEOUT 300)

# Containers that end by their limit: stops, kills and restarts of the service,
# with the engine's containers counted by label; alone, and under gVisor too.
zembo_service_test(container_end_test SOURCES container_end_test.cpp
    LIBS zembo_reliability_support zembo_service_process LABELS serial TIMEOUT 300)
zembo_under_gvisor(container_end_test 300)
