# The playground page (web/playground.html) in Debian's Chromium, driven by
# playwright-core from tests/browser/node_modules (scripts/browser_setup.sh
# installs both, and web/node_modules, which the test builds the page's script
# with). The test starts the built service itself and fails, rather than
# skips, when Chromium, the engine or the npm packages are missing. Its
# screenshots stay in the build folder; `make screenshots` copies the README's
# three into docs/.
find_program(ZEMBO_NODE node)
if(NOT ZEMBO_NODE)
    set(ZEMBO_NODE node) # ctest then reports the missing program as a failure
endif()
add_test(NAME browser_playground
    COMMAND ${ZEMBO_NODE} ${CMAKE_SOURCE_DIR}/tests/browser/playground.test.mjs
        --binary $<TARGET_FILE:zembo_code>
        --source ${CMAKE_SOURCE_DIR}
        --output ${CMAKE_BINARY_DIR}/test-output
        --screenshots ${CMAKE_BINARY_DIR}/screenshots)
set_tests_properties(browser_playground PROPERTIES TIMEOUT 600 LABELS browser)
