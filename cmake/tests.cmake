# The test programs, the compile checks.
find_package(GTest REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The shared folder the tests read: the one beside the source tree, or the folder that
# CORVANE_SHARED_DIR (or the variable CORVANE_SHARED at the first configure) names, for a work tree
# whose parent holds none (its tests would otherwise skip every shared model).
set(CORVANE_SHARED_DIR "$ENV{CORVANE_SHARED}" CACHE PATH
    "The shared models folder's parent for the tests (empty: ../shared beside the source tree)")
if(CORVANE_SHARED_DIR)
    get_filename_component(CORVANE_SHARED_MODELS ${CORVANE_SHARED_DIR}/models ABSOLUTE)
else()
    get_filename_component(CORVANE_SHARED_MODELS ${CMAKE_SOURCE_DIR}/../shared/models ABSOLUTE)
endif()

add_library(corvane_test_support INTERFACE)
target_link_libraries(corvane_test_support INTERFACE ${CORVANE_TEST_LIBRARY} GTest::gtest GTest::gmock
                                                     GTest::gtest_main)
target_include_directories(corvane_test_support INTERFACE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(corvane_test_support INTERFACE
    CORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    CORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}"
    CORVANE_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures"
    CORVANE_SHARED_MODELS="${CORVANE_SHARED_MODELS}"
    CORVANE_PROGRAM="$<TARGET_FILE:corvane>")

# The test code itself is compiled for debugging rather than speed (the library it links keeps the
# build's optimisation, and is what the sanitizers watch): GoogleTest's macros and the tests'
# tables cost most of a test unit's compile at -O2, and no test's own code is hot.
set(CORVANE_TEST_OPTIMIZATION "-Og" CACHE STRING
    "Optimisation flag for the test programs' own sources (empty: the build type's)")
set(CORVANE_TEST_COMPILE_OPTIONS ${CORVANE_WARNINGS} ${CORVANE_TEST_OPTIMIZATION})

# One precompiled header for every test program: they share their flags, and GoogleTest comes on
# top of the library's heavy headers.
if(CORVANE_PCH)
    add_library(corvane_test_pch OBJECT ${CMAKE_SOURCE_DIR}/tests/unit/support/precompiled_headers.cpp)
    target_compile_options(corvane_test_pch PRIVATE ${CORVANE_TEST_COMPILE_OPTIONS})
    target_link_libraries(corvane_test_pch PRIVATE corvane_test_support)
    target_precompile_headers(corvane_test_pch PRIVATE ${CORVANE_PCH_HEADERS} <gtest/gtest.h>)
endif()

# One test program per folder under tests/unit and tests/e2e (test_unit_<folder>, test_e2e_<folder>),
# so that a change to a widely included header relinks a dozen programs, not one per source.
# The folders of at most CORVANE_TEST_SMALL_FOLDER sources and the sources lying directly in
# tests/unit or tests/e2e make one program of each kind instead (test_unit_small,
# test_e2e_small): a program of its own compiled GoogleTest's and the library's headers once more
# for a handful of tests (5-17 CPU-s each, some forty programs), where one batch of a unity build
# holds many such sources. Every program links the library once; ctest lists every test case.
set(CORVANE_TEST_SMALL_FOLDER 4 CACHE STRING
    "Test folders of at most this many sources join one program of their kind (0: none)")
# Folders that stay programs of their own whatever their size: they link another build of the
# run-time library (cmake/parts/runtime.cmake).
set(CORVANE_TEST_OWN_PROGRAM runtime_single_rounding runtime_observer)
# ctest entries: the short cases of one GoogleTest suite run in one process, entry `Suite.*`
# (a sanitized test process costs a third of a CPU second to start and end); a case of
# CORVANE_CTEST_SOLO_SECONDS or more in tests/ctest_costs/ keeps an entry `Suite.Case` of its own.
# `ctest -R Suite` runs a suite; one case: the program with --gtest_filter=Suite.Case, or a build
# configured with CORVANE_CTEST_PER_CASE=ON (one entry per case, as gtest_discover_tests makes).
option(CORVANE_CTEST_PER_CASE "One ctest entry (one process) per test case" OFF)
set(CORVANE_CTEST_SOLO_SECONDS 8 CACHE STRING "Cases this long in tests/ctest_costs/ keep an entry of their own")
set(CORVANE_CTEST_GROUP_SECONDS 40 CACHE STRING "A suite's short cases of more seconds than this share several entries")
# Some six hundred suites' entries take under two seconds (the cost files list none of them), a
# quarter of a CPU second of each being the sanitized program's start and leak check: up to this
# many of one program share an entry, named by its filter (`A.*:B.*`, so `ctest -R B` still finds B).
set(CORVANE_CTEST_PACK_SUITES 12 CACHE STRING "Suites of short, unlisted cases sharing one ctest entry (1: none)")
function(corvane_add_test_program name)
    add_executable(${name} ${ARGN})
    target_compile_options(${name} PRIVATE ${CORVANE_TEST_COMPILE_OPTIONS})
    target_link_libraries(${name} PRIVATE corvane_test_support)
    # As the sanitized `corvane` (CMakeLists.txt): each ctest entry starts its program afresh, and
    # linked position-dependent it does not relocate its own check records at every start (1.6
    # million relocations in test_unit_small: 0.34 -> 0.28 CPU-s a start). The checks are the same.
    if(CORVANE_SANITIZE)
        target_link_options(${name} PRIVATE -no-pie)
    endif()
    # A program of one source gains nothing from a batch (and its fixtures would then live in a
    # file GCC does not take for the main one). The sources of a joined program come from folders
    # never batched together: each goes through the clash-checking packer (cmake/unity.cmake).
    if(name MATCHES "^test_(unit|e2e)_small$")
        corvane_unity_target(${name} PACK_ALL)
    elseif(ARGC GREATER 2)
        corvane_unity_target(${name})
    endif()
    if(CORVANE_PCH)
        target_precompile_headers(${name} REUSE_FROM corvane_test_pch)
    endif()
    # End-to-end tests run the built program: it is built before the test program is linked, not
    # before its units compile (corvane_test_runs, CMakeLists.txt).
    corvane_test_runs(${name} corvane)
    # Each program lists its tests once it is linked, beside the build's other steps: listed when
    # ctest starts, the some sixty programs run one after another while every core waits (a
    # sanitized program takes 0.3-0.6 s). On a busy machine a sanitized program can take more than
    # 5 s to list its tests. The short cases of a test suite share one entry (cmake/ctest_entries.py).
    set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_entries.cmake)
    set(per_case)
    if(CORVANE_CTEST_PER_CASE)
        set(per_case --per-case)
    endif()
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/ctest_entries.py
                --program $<TARGET_FILE:${name}> --out ${ctest_file} --working-dir ${CMAKE_BINARY_DIR}
                --costs ${CMAKE_SOURCE_DIR}/tests/ctest_costs/plain.txt
                --costs ${CMAKE_SOURCE_DIR}/tests/ctest_costs/sanitize.txt
                --solo-seconds ${CORVANE_CTEST_SOLO_SECONDS} --group-seconds ${CORVANE_CTEST_GROUP_SECONDS}
                --pack-suites ${CORVANE_CTEST_PACK_SUITES}
                --timeout 600 --discovery-timeout 120 ${per_case}
        BYPRODUCTS ${ctest_file}
        VERBATIM)
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
    file(WRITE ${include_file}
         "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\nelse()\n"
         "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# The programs are defined largest first (bytes of source): Ninja starts the steps that are ready
# in the order they are defined, so the longest compiles start early and the build ends on short
# steps, not on the last batches of the largest program with every other core idle.
set(test_programs)
foreach(test_kind unit e2e)
    set(test_root ${CMAKE_SOURCE_DIR}/tests/${test_kind})
    file(GLOB test_loose CONFIGURE_DEPENDS ${test_root}/*.cpp)
    set(test_small test_${test_kind}_small)
    set(test_sources_of_${test_small})
    foreach(test_src ${test_loose})
        get_filename_component(test_name ${test_src} NAME_WE)
        if(CORVANE_TEST_SMALL_FOLDER GREATER 0)
            list(APPEND test_sources_of_${test_small} ${test_src})
        else()
            set(test_sources_of_${test_name} ${test_src})
            list(APPEND test_programs ${test_name})
        endif()
    endforeach()
    file(GLOB test_entries LIST_DIRECTORIES true ${test_root}/*)
    foreach(test_dir ${test_entries})
        get_filename_component(test_folder ${test_dir} NAME)
        if(NOT IS_DIRECTORY ${test_dir} OR test_folder STREQUAL "support")
            continue()
        endif()
        file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${test_dir}/*.cpp)
        list(LENGTH test_sources test_count)
        # A folder with headers of its own (fixtures whose helpers are the folder's alone) keeps
        # its program: those helpers meet the shared test headers' in a joint batch.
        file(GLOB_RECURSE test_headers CONFIGURE_DEPENDS ${test_dir}/*.hpp)
        if(test_count GREATER 0 AND NOT test_count GREATER CORVANE_TEST_SMALL_FOLDER
           AND NOT test_headers AND NOT test_folder IN_LIST CORVANE_TEST_OWN_PROGRAM)
            list(APPEND test_sources_of_${test_small} ${test_sources})
        elseif(test_sources)
            set(test_sources_of_test_${test_kind}_${test_folder} ${test_sources})
            list(APPEND test_programs test_${test_kind}_${test_folder})
        endif()
    endforeach()
    if(test_sources_of_${test_small})
        list(APPEND test_programs ${test_small})
    endif()
endforeach()
set(test_programs_by_size)
foreach(test_name ${test_programs})
    set(bytes 0)
    foreach(test_src ${test_sources_of_${test_name}})
        file(SIZE ${test_src} size)
        math(EXPR bytes "${bytes} + ${size}")
    endforeach()
    # Zero-padded, so that the text order is the numeric one.
    string(LENGTH "${bytes}" digits)
    math(EXPR pad "12 - ${digits}")
    string(REPEAT "0" ${pad} zeros)
    list(APPEND test_programs_by_size "${zeros}${bytes}|${test_name}")
endforeach()
list(SORT test_programs_by_size ORDER DESCENDING)
foreach(entry ${test_programs_by_size})
    string(REGEX REPLACE "^[0-9]+\\|" "" test_name "${entry}")
    corvane_add_test_program(${test_name} ${test_sources_of_${test_name}})
endforeach()

# Compile-failure checks: each source is built on demand by its test. The control must compile;
# the others must fail, for the reason their patterns name (a wrong reason fails the test): one
# pattern a compiler's wording, GCC's first, then clang's (the sanitizer build compiles with it).
set(CORVANE_COMPILE_CHECKS
    "control|"
    "light_headers|"
    "forgets_base_constructor|use of deleted function .*AILayer::AILayer\\(\\)|call to deleted constructor of 'AILayer'"
    "wrong_hook_signature|invalid conversion from .*LayerClassInfo::ImportOnnxLayer|cannot initialize a member subobject of type 'ImportOnnxLayer'")
foreach(check ${CORVANE_COMPILE_CHECKS})
    string(REPLACE "|" ";" check_parts "${check}")
    list(GET check_parts 0 check_name)
    list(SUBLIST check_parts 1 -1 check_pattern)
    set(check_target compile_check_${check_name})
    add_library(${check_target} OBJECT EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/compile_checks/${check_name}.cpp)
    # The library's headers and settings, without waiting for the library to be built.
    target_include_directories(${check_target} PRIVATE ${CMAKE_SOURCE_DIR}/tests
                               $<TARGET_PROPERTY:corvane_objects,INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${check_target} PRIVATE $<TARGET_PROPERTY:corvane_objects,INTERFACE_COMPILE_DEFINITIONS>)
    target_link_libraries(${check_target} PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
    add_test(NAME CompileCheck.${check_name}
             COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${check_target})
    # One build at a time in the build tree.
    set_tests_properties(CompileCheck.${check_name} PROPERTIES RESOURCE_LOCK corvane_build_tree TIMEOUT 300)
    if(check_pattern)
        set_tests_properties(CompileCheck.${check_name} PROPERTIES PASS_REGULAR_EXPRESSION "${check_pattern}")
    endif()
endforeach()

# The floor check: no file of src/ includes a header of a higher floor (docs/CONTRIBUTING.md,
# "Floors"); the self-test plants an upward include in a copy of src/ and expects it reported.
add_test(NAME FloorCheck.tree COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/dev/check_floors.py ${CMAKE_SOURCE_DIR})
add_test(NAME FloorCheck.planted_upward_include_fails
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/dev/check_floors.py --self-test)
set_tests_properties(FloorCheck.tree FloorCheck.planted_upward_include_fails PROPERTIES TIMEOUT 120)

# The grouped ctest entries pass, fail and skip as their cases do (a small GoogleTest program).
add_test(NAME CtestEntries.self_test COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/ctest_entries.py --self-test)
set_tests_properties(CtestEntries.self_test PROPERTIES TIMEOUT 120)
