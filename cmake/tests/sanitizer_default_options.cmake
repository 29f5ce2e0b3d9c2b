# Every program of an AddressSanitizer build runs with the tree's default runtime options, however it is started.
#   cmake -DPROGRAMS=<file listing the programs> -DNM=<nm> -DPROBE=<a test program> -P sanitizer_default_options.cmake
#
# Each program must export __asan_default_options, where the runtime (a shared library) looks for it; and the
# probe, started with an ASAN_OPTIONS that does not name the option, as a user or a script would start it, must run
# with the interceptor of __tls_get_addr off (the runtime prints its flags' values for help=1).
file(STRINGS ${PROGRAMS} programs)
list(LENGTH programs count)
if(count LESS 10)
    message(FATAL_ERROR "only ${count} programs listed in ${PROGRAMS}")
endif()
set(missing "")
foreach(program IN LISTS programs)
    execute_process(COMMAND ${NM} -D --defined-only ${program} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT symbols MATCHES "[0-9a-f]+ T __asan_default_options\n")
        list(APPEND missing ${program})
    endif()
endforeach()
if(missing)
    list(JOIN missing "\n  " shown)
    message(FATAL_ERROR "programs without the default sanitizer options:\n  ${shown}")
endif()

execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "ASAN_OPTIONS=help=1:detect_leaks=1:abort_on_error=1" ${PROBE} --gtest_list_tests
    OUTPUT_QUIET ERROR_VARIABLE flags RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROBE} --gtest_list_tests failed (${status}):\n${flags}")
endif()
if(NOT flags MATCHES "intercept_tls_get_addr\n[^\n]*\\(Current Value: false\\)")
    message(FATAL_ERROR "${PROBE} runs with the interceptor of __tls_get_addr on:\n${flags}")
endif()
message(STATUS "${count} programs carry the default options; the probe runs with intercept_tls_get_addr=0")
