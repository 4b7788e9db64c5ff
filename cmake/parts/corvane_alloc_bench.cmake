# Benchmark of the activation allocator on ALLOC/FREE traces; built with the tests only.
if(CORVANE_BUILD_TESTS)
    add_executable(corvane_alloc_bench ${CMAKE_SOURCE_DIR}/src/programs/corvane_alloc_bench/main.cpp)
    set_target_properties(corvane_alloc_bench PROPERTIES OUTPUT_NAME corvane-alloc-bench)
    target_compile_options(corvane_alloc_bench PRIVATE ${CORVANE_WARNINGS})
    target_link_libraries(corvane_alloc_bench PRIVATE ${CORVANE_UNINSTALLED_HELPER_LIBRARY})
endif()

# The trace test (tests/e2e/test_heap_overlay_traces.cpp, in test_e2e_small) also runs the
# benchmark program; the test targets exist only later.
if(CORVANE_BUILD_TESTS)
    cmake_language(DEFER CALL corvane_test_runs test_e2e_small corvane_alloc_bench)
endif()
