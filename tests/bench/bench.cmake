# CTest fixtures for end-to-end tests that need test hosts.
#
#   ondrix_bench_fixture(<fixture> <host-name> [host options...])
#       a setup test that starts the host (bench host up <host-name> ...)
#       and a cleanup test that stops it; both labelled e2e.
#   ondrix_bench_require(<test> <fixture>...)
#       makes <test> need those fixtures, labels it e2e, hands it the bench
#       through the environment (ONDRIX_BENCH, ONDRIX_BENCH_DIR) and maps
#       exit code 77 to "skipped" (not root).
#
# The host's record is then at $ONDRIX_BENCH_DIR/hosts/<host-name>/host.json
# (and at ${ONDRIX_BENCH_JSON_DIR}/<host-name>.json).
# ONDRIX_BENCH_KEEP=1 in the environment of ctest keeps the hosts after the
# run, for a look inside: ONDRIX_BENCH_KEEP=1 ctest -R <test>, then
# tests/bench/bench host exec <host-name> -- ... and, when done,
# ONDRIX_BENCH_DIR=<dir> tests/bench/bench host down <host-name>.

set(ONDRIX_BENCH_CMD "${CMAKE_CURRENT_LIST_DIR}/bench" CACHE INTERNAL "the bench command")
set(ONDRIX_BENCH_DIR "${CMAKE_BINARY_DIR}/bench-state" CACHE PATH "state directory of the CTest bench")
set(ONDRIX_BENCH_JSON_DIR "${CMAKE_BINARY_DIR}/bench-json" CACHE INTERNAL "host records of the fixtures")

function(ondrix_bench_fixture fixture host)
  add_test(NAME ${fixture}_up
    COMMAND ${ONDRIX_BENCH_CMD} host up ${host} --replace ${ARGN}
            --json ${ONDRIX_BENCH_JSON_DIR}/${host}.json)
  add_test(NAME ${fixture}_down
    COMMAND sh -c "if [ \"$ONDRIX_BENCH_KEEP\" = 1 ]; then echo \"kept host $1 in $ONDRIX_BENCH_DIR\"; else exec \"$0\" host down \"$1\"; fi"
            ${ONDRIX_BENCH_CMD} ${host})
  set_tests_properties(${fixture}_up PROPERTIES FIXTURES_SETUP ${fixture})
  set_tests_properties(${fixture}_down PROPERTIES FIXTURES_CLEANUP ${fixture})
  foreach(t ${fixture}_up ${fixture}_down)
    set_tests_properties(${t} PROPERTIES LABELS "e2e;bench-fixture" SKIP_RETURN_CODE 77 TIMEOUT 60
      ENVIRONMENT "ONDRIX_BENCH_DIR=${ONDRIX_BENCH_DIR}")
  endforeach()
  file(MAKE_DIRECTORY ${ONDRIX_BENCH_JSON_DIR})
endfunction()

function(ondrix_bench_require test)
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED ${ARGN})
  set_property(TEST ${test} APPEND PROPERTY LABELS e2e)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
    "ONDRIX_BENCH=${ONDRIX_BENCH_CMD}" "ONDRIX_BENCH_DIR=${ONDRIX_BENCH_DIR}")
  set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()
