# Project-wide compiler settings and the helpers every folder uses.

set(CORVIDA_WARNINGS -Wall -Wextra)

if(CORVIDA_SANITIZE)
    string(REPLACE "," ";" _san_list "${CORVIDA_SANITIZE}")
    set(_san_flags "")
    foreach(_san IN LISTS _san_list)
        list(APPEND _san_flags "-fsanitize=${_san}")
    endforeach()
    # A sanitizer report must fail the run, never scroll by.
    list(APPEND _san_flags -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_compile_options(${_san_flags})
    add_link_options(${_san_flags})
    # The sanitizer builds exist to run the tests. -O1 is what the sanitizers are designed around (-O2 costs half
    # again the compile time and finds nothing more), and line tables are all a sanitizer report needs to name
    # functions, files and lines: full debug information doubles the compile time of a test file and the size of
    # every link. Test code itself compiles with -O0 (corvida_test): it is mostly assertion macros and set-up
    # that runs once, the code it exercises keeps -O1, and -O0 compiles a test file in a fifth less time.
    foreach(_lang C CXX)
        set(CMAKE_${_lang}_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
    endforeach()
    set(CORVIDA_TEST_CODE_OPTIONS -O0)
endif()

# mold, where installed, links a test program in a fraction of the time of the default linker; a build links
# about a hundred of them.
find_program(CORVIDA_MOLD mold)
if(CORVIDA_MOLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_link_options(-fuse-ld=mold)
endif()

# Whether main-thread entry points check the thread they run on (CORVIDA_THREAD_CHECKS=1). Not tied to NDEBUG:
# the builds the tests run in (RelWithDebInfo with sanitizers) define it as well. On by default wherever a
# sanitizer looks for threading faults anyway, and in Debug builds; off in the builds that ship.
if(CORVIDA_SANITIZE OR CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(_thread_checks_default ON)
else()
    set(_thread_checks_default OFF)
endif()
option(CORVIDA_THREAD_CHECKS "Check the thread of main-thread entry points" ${_thread_checks_default})
if(CORVIDA_THREAD_CHECKS)
    add_compile_definitions(CORVIDA_THREAD_CHECKS=1)
else()
    add_compile_definitions(CORVIDA_THREAD_CHECKS=0)
endif()

# corvida_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(corvida_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${CORVIDA_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# corvida_test(NAME SOURCES ... LIBS ... [LABELS ...] [SHARDS N])
# CTest runs each test program whole: one process runs all of its cases, so what the cases share by design (the
# Vulkan device, a private X server) starts once, not once per case. A program whose cases take long runs as N
# CTest tests, each running every Nth case (GoogleTest's sharding), so that the parts run in parallel.
function(corvida_test name)
    if(NOT CORVIDA_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${CORVIDA_WARNINGS} ${CORVIDA_TEST_CODE_OPTIONS})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} corvida_test_checks corvida_test_support GTest::gtest
        GTest::gtest_main Threads::Threads)
    set_target_properties(${name} PROPERTIES CORVIDA_TEST_PROGRAM ON)
    if(NOT ARG_SHARDS)
        set(ARG_SHARDS 1)
    endif()
    math(EXPR last_shard "${ARG_SHARDS} - 1")
    foreach(shard RANGE ${last_shard})
        set(environment "CORVIDA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
        if(ARG_SHARDS GREATER 1)
            set(test_name ${name}/${shard})
            list(APPEND environment "GTEST_TOTAL_SHARDS=${ARG_SHARDS}" "GTEST_SHARD_INDEX=${shard}")
        else()
            set(test_name ${name})
        endif()
        add_test(NAME ${test_name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
        set_tests_properties(${test_name} PROPERTIES ENVIRONMENT "${environment}")
        if(ARG_SHARDS GREATER 1)
            # The longest programs start first, so that a fresh run (with no recorded times) does not end on them.
            set_tests_properties(${test_name} PROPERTIES COST 1000)
        endif()
        if(ARG_LABELS)
            set_tests_properties(${test_name} PROPERTIES LABELS "${ARG_LABELS}")
        endif()
    endforeach()
    # The ThreadSanitizer run builds only the programs whose tests carry the "tsan" label.
    if("tsan" IN_LIST ARG_LABELS)
        add_dependencies(corvida_tsan_tests ${name})
    endif()
endfunction()

# corvida_test_support_library(NAME SOURCES ... LIBS ...)
# Test code that several test programs of a folder (or of the folders above) share, compiled once. It may assert
# through GoogleTest, so only test programs link it, and only test builds have it.
function(corvida_test_support_library name)
    if(NOT CORVIDA_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${CORVIDA_WARNINGS} ${CORVIDA_TEST_CODE_OPTIONS})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS} corvida_test_support GTest::gtest Threads::Threads)
    set_target_properties(${name} PROPERTIES CORVIDA_TEST_LIBRARY ON)
endfunction()

# corvida_build_folders(OUT)
# Every folder of the build, the top first, then each folder's subfolders in the order they were added.
function(corvida_build_folders out)
    set(folders ${PROJECT_SOURCE_DIR})
    set(index 0)
    list(LENGTH folders count)
    while(index LESS count)
        list(GET folders ${index} folder)
        get_property(below DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
        list(APPEND folders ${below})
        list(LENGTH folders count)
        math(EXPR index "${index} + 1")
    endwhile()
    set(${out} ${folders} PARENT_SCOPE)
endfunction()

# corvida_build_targets(OUT TYPE...)
# Every target of the build of one of the types (EXECUTABLE, STATIC_LIBRARY, ...), folder by folder.
function(corvida_build_targets out)
    corvida_build_folders(folders)
    set(found "")
    foreach(folder IN LISTS folders)
        get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            if(type IN_LIST ARGN)
                list(APPEND found ${target})
            endif()
        endforeach()
    endforeach()
    set(${out} ${found} PARENT_SCOPE)
endfunction()

# corvida_fuzz_targets(GROUP TARGETS name... LIBS ...)
# The fuzz targets of a folder: fuzz/<name>_fuzz.cpp each, seeded from fuzz/seeds/<name>/. A fuzzing build
# (CORVIDA_FUZZING) makes one libFuzzer program per target and lists it with its seeds in fuzzers.txt for
# scripts/fuzz.sh; the test build makes one replay test program for the folder, corvida_<GROUP>_fuzz_replay,
# that runs every seed through its target.
function(corvida_fuzz_targets group)
    cmake_parse_arguments(ARG "" "" "TARGETS;LIBS" ${ARGN})
    file(RELATIVE_PATH seeds ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds)
    if(CORVIDA_FUZZING)
        foreach(target IN LISTS ARG_TARGETS)
            set(program corvida_fuzz_${target})
            add_executable(${program} fuzz/${target}_fuzz.cpp)
            target_compile_options(${program} PRIVATE ${CORVIDA_WARNINGS})
            target_link_libraries(${program} PRIVATE ${ARG_LIBS} corvida_fuzz_support Threads::Threads)
            target_link_options(${program} PRIVATE -fsanitize=fuzzer)
            add_dependencies(corvida_fuzzers ${program})
            file(APPEND ${PROJECT_BINARY_DIR}/fuzzers.txt
                "${target} ${CMAKE_CURRENT_BINARY_DIR}/${program} ${PROJECT_SOURCE_DIR}/${seeds}/${target}\n")
        endforeach()
    elseif(CORVIDA_BUILD_TESTS)
        set(sources ${PROJECT_SOURCE_DIR}/tools/testing/fuzz_replay_test.cpp)
        foreach(target IN LISTS ARG_TARGETS)
            list(APPEND sources fuzz/${target}_fuzz.cpp)
        endforeach()
        corvida_test(corvida_${group}_fuzz_replay SOURCES ${sources} LIBS ${ARG_LIBS} corvida_fuzz_support)
        # Each target's file is a program of its own when fuzzing: their helpers may share names.
        set_target_properties(corvida_${group}_fuzz_replay PROPERTIES UNITY_BUILD OFF)
        target_compile_definitions(corvida_${group}_fuzz_replay PRIVATE CORVIDA_FUZZ_SEEDS="${seeds}")
    endif()
endfunction()

# corvida_headers_alone_test()
# The test that compiles every header of the tree alone (cmake/tests/headers_alone.sh), with the include paths and
# definitions that the targets of each header's folder compile with, and none of their options (no sanitizers, no
# warnings). Called once, after every folder is added.
function(corvida_headers_alone_test)
    if(NOT CORVIDA_BUILD_TESTS)
        return()
    endif()
    set(work ${PROJECT_BINARY_DIR}/headers_alone)
    # What every folder shares: the language level and the definitions of the build type's flags (NDEBUG).
    set(common ${CMAKE_CXX${CMAKE_CXX_STANDARD}_STANDARD_COMPILE_OPTION})
    string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
    separate_arguments(words UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
    foreach(word IN LISTS words)
        if(word MATCHES "^-[DU]")
            list(APPEND common ${word})
        endif()
    endforeach()
    list(JOIN common "\n" common)
    file(GENERATE OUTPUT ${work}/flags/flags.txt CONTENT "${common}\n")

    corvida_build_folders(folders)
    # The compiler's own folders stay out: given again with -I they would come before the C++ library's wrappers.
    set(implicit "")
    foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
        string(REGEX REPLACE "([][+.*?()^$|\\])" "\\\\\\1" dir "${dir}")
        list(APPEND implicit "${dir}")
    endforeach()
    list(JOIN implicit "|" implicit)
    foreach(folder IN LISTS folders)
        get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
        set(includes "")
        set(definitions "")
        set(options "")
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
                list(APPEND includes "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
                list(APPEND definitions "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>")
                # Packages give some of their definitions as options (-D in pkg-config's flags).
                list(APPEND options "$<FILTER:$<TARGET_PROPERTY:${target},COMPILE_OPTIONS>,INCLUDE,^-[DU]>")
            endif()
        endforeach()
        if(NOT includes)
            continue()
        endif()
        file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${folder})
        set(includes "$<FILTER:$<REMOVE_DUPLICATES:${includes}>,EXCLUDE,^(${implicit})$>")
        set(definitions "$<REMOVE_DUPLICATES:${definitions}>")
        set(options "$<REMOVE_DUPLICATES:${options}>")
        file(GENERATE OUTPUT ${work}/flags/${relative}/flags.txt CONTENT
            "${common}\n$<$<BOOL:${includes}>:-I$<JOIN:${includes},\n-I>\n>$<$<BOOL:${definitions}>:-D$<JOIN:${definitions},\n-D>\n>$<$<BOOL:${options}>:$<JOIN:${options},\n>\n>")
    endforeach()

    # Split into shards that ctest runs side by side, each on two processors and started first (among the longest
    # tests): one run of the whole tree takes minutes on a loaded machine, near the per-test time-out.
    set(shards 4)
    math(EXPR last "${shards} - 1")
    foreach(shard RANGE ${last})
        add_test(NAME corvida_headers_alone/${shard}
            COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/tests/headers_alone.sh --shard ${shard}/${shards}
                ${PROJECT_SOURCE_DIR} ${work} ${CMAKE_CXX_COMPILER} ${CMAKE_CXX_COMPILER_LAUNCHER})
        set_tests_properties(corvida_headers_alone/${shard} PROPERTIES COST 1000 PROCESSORS 2
            ENVIRONMENT CORVIDA_HEADER_JOBS=2)
    endforeach()
endfunction()

# corvida_sanitizer_default_options()
# In an AddressSanitizer build every program of the tree, tests, tools and benchmarks alike, carries the runtime's
# default options (tools/testing/sanitizer_default_options.cpp), so that it runs with them however it is started; a
# test checks that each program exports them and that the runtime reads them. A program that defines its own
# (target property CORVIDA_OWN_SANITIZER_OPTIONS) starts them with the same string. Called after every folder is added.
function(corvida_sanitizer_default_options)
    string(REPLACE "," ";" sanitizers "${CORVIDA_SANITIZE}")
    if(NOT "address" IN_LIST sanitizers)
        return()
    endif()
    add_library(corvida_sanitizer_options OBJECT ${PROJECT_SOURCE_DIR}/tools/testing/sanitizer_default_options.cpp)
    target_include_directories(corvida_sanitizer_options PRIVATE ${PROJECT_SOURCE_DIR})
    set(programs "")
    corvida_build_targets(executables EXECUTABLE)
    foreach(target IN LISTS executables)
        get_target_property(own ${target} CORVIDA_OWN_SANITIZER_OPTIONS)
        if(NOT own)
            target_sources(${target} PRIVATE $<TARGET_OBJECTS:corvida_sanitizer_options>)
        endif()
        string(APPEND programs "$<TARGET_FILE:${target}>\n")
    endforeach()
    if(CORVIDA_BUILD_TESTS)
        file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/sanitized_programs.txt CONTENT "${programs}")
        add_test(NAME corvida_sanitizer_default_options
            COMMAND ${CMAKE_COMMAND} -DPROGRAMS=${PROJECT_BINARY_DIR}/sanitized_programs.txt -DNM=${CMAKE_NM}
                -DPROBE=$<TARGET_FILE:corvida_platform_tests>
                -P ${PROJECT_SOURCE_DIR}/cmake/tests/sanitizer_default_options.cmake)
    endif()
endfunction()

# corvida_linked_targets(TARGET OUT)
# The targets a target links, directly and through the libraries it links (a static library's private ones too), and
# the GoogleTest targets among them by name.
function(corvida_linked_targets target out)
    set(linked "")
    get_target_property(queue ${target} LINK_LIBRARIES)
    while(queue)
        list(POP_FRONT queue item)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
        if(item IN_LIST linked)
            continue()
        endif()
        if(item MATCHES "^GTest::")
            list(APPEND linked ${item})
        elseif(TARGET ${item})
            list(APPEND linked ${item})
            get_target_property(below ${item} INTERFACE_LINK_LIBRARIES)
            if(below)
                list(APPEND queue ${below})
            endif()
        endif()
    endwhile()
    set(${out} ${linked} PARENT_SCOPE)
endfunction()

# corvida_googletest_confined()
# GoogleTest stays in the test programs, so that the builds without tests (make run, make bench) link: the test
# corvida_googletest_confined checks that no library but the test-support ones (corvida_test_support_library) needs
# it, that no program outside the test suites (the installer's programs, the tools and stand-ins, the flood programs,
# the benchmarks, which a test build builds too) carries any of it, and that none of those programs links GoogleTest
# or a library that only test builds have. Called after every folder is added.
function(corvida_googletest_confined)
    if(NOT CORVIDA_BUILD_TESTS)
        return()
    endif()
    set(listing "")
    corvida_build_targets(libraries STATIC_LIBRARY SHARED_LIBRARY MODULE_LIBRARY)
    foreach(library IN LISTS libraries)
        get_target_property(test_only ${library} CORVIDA_TEST_LIBRARY)
        if(NOT test_only)
            string(APPEND listing "library $<TARGET_FILE:${library}>\n")
        endif()
    endforeach()
    corvida_build_targets(programs EXECUTABLE)
    foreach(program IN LISTS programs)
        get_target_property(test ${program} CORVIDA_TEST_PROGRAM)
        if(test)
            continue()
        endif()
        string(APPEND listing "program $<TARGET_FILE:${program}>\n")
        corvida_linked_targets(${program} linked)
        foreach(library IN LISTS linked)
            if(library MATCHES "^GTest::")
                string(APPEND listing "links ${program} ${library}\n")
            else()
                get_target_property(test_only ${library} CORVIDA_TEST_LIBRARY)
                if(test_only)
                    string(APPEND listing "links ${program} ${library}\n")
                endif()
            endif()
        endforeach()
    endforeach()
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/googletest_confined.txt CONTENT "${listing}")
    add_test(NAME corvida_googletest_confined
        COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/tests/googletest_confined.sh ${PROJECT_BINARY_DIR}/googletest_confined.txt
            ${CMAKE_NM})
endfunction()
