# docs/openapi.yaml, the document GET /api/v2/openapi.json serves: a valid OpenAPI 3.1
# document whose schemas all compile as JSON Schema 2020-12. tests/openapi/validate.mjs also
# checks recorded answers against it (--answers), and the table of intake requests
# (intake_requests.json, which api_v2_test sends to the service) against its request bodies
# (--requests). Its npm packages come from the committed lock file (scripts/browser_setup.sh
# installs them); the test fails, rather than skips, when node or the packages are missing. It checks no compiled code, hence not under the
# sanitizers (label nosan).
find_program(ZEMBO_NODE node)
if(NOT ZEMBO_NODE)
    set(ZEMBO_NODE node) # ctest then reports the missing program as a failure
endif()
add_test(NAME openapi_document
    COMMAND ${ZEMBO_NODE} ${CMAKE_SOURCE_DIR}/tests/openapi/validate.mjs
        --spec ${CMAKE_SOURCE_DIR}/docs/openapi.yaml)
set_tests_properties(openapi_document PROPERTIES TIMEOUT 60 LABELS nosan)
add_test(NAME openapi_intake_requests
    COMMAND ${ZEMBO_NODE} ${CMAKE_SOURCE_DIR}/tests/openapi/validate.mjs
        --spec ${CMAKE_SOURCE_DIR}/docs/openapi.yaml
        --requests ${CMAKE_SOURCE_DIR}/tests/openapi/intake_requests.json)
set_tests_properties(openapi_intake_requests PROPERTIES TIMEOUT 60 LABELS nosan)
