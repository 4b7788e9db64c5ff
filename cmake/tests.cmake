# One GoogleTest executable per test source file; ctest lists every test case.
find_package(GTest REQUIRED)
include(GoogleTest)

get_filename_component(CORVANE_SHARED_MODELS ${CMAKE_SOURCE_DIR}/../shared/models ABSOLUTE)

add_library(corvane_test_support INTERFACE)
target_link_libraries(corvane_test_support INTERFACE libcorvane GTest::gtest GTest::gmock
                                                     GTest::gtest_main)
target_include_directories(corvane_test_support INTERFACE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(corvane_test_support INTERFACE
    CORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    CORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}"
    CORVANE_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures"
    CORVANE_SHARED_MODELS="${CORVANE_SHARED_MODELS}"
    CORVANE_PROGRAM="$<TARGET_FILE:corvane>")

file(GLOB_RECURSE CORVANE_TEST_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp ${CMAKE_SOURCE_DIR}/tests/e2e/*.cpp)
foreach(test_src ${CORVANE_TEST_SOURCES})
    get_filename_component(test_name ${test_src} NAME_WE)
    add_executable(${test_name} ${test_src})
    target_compile_options(${test_name} PRIVATE ${CORVANE_WARNINGS})
    target_link_libraries(${test_name} PRIVATE corvane_test_support)
    # End-to-end tests run the built program: build it first.
    add_dependencies(${test_name} corvane)
    gtest_discover_tests(${test_name} DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                         PROPERTIES TIMEOUT 600)
endforeach()
