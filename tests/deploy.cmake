# The package and the balancer configurations. They install software on the
# host or start several services, and don't run under the sanitizers.
add_test(NAME package_test
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/deploy/package_test.sh
        ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(package_test PROPERTIES LABELS "serial;nosan" TIMEOUT 600)

foreach(balancer nginx haproxy)
    add_test(NAME balancer_test_${balancer}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/deploy/balancer_test.py
            ${balancer} ${CMAKE_SOURCE_DIR} $<TARGET_FILE:zembo_code>)
    set_tests_properties(balancer_test_${balancer} PROPERTIES LABELS "serial;nosan" TIMEOUT 600)
endforeach()
