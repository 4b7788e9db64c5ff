# corvane-bench: instructions per inference of the shared models over the run-time library, built
# with the tests (it reuses their C model writer); run by hand, never part of the suite's verdict.
if(CORVANE_BUILD_TESTS)
    add_executable(corvane_bench ${CMAKE_SOURCE_DIR}/tools/bench/corvane_bench.cpp)
    set_target_properties(corvane_bench PROPERTIES OUTPUT_NAME corvane-bench)
    target_compile_options(corvane_bench PRIVATE ${CORVANE_WARNINGS})
    target_include_directories(corvane_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    get_filename_component(corvane_bench_models ${CMAKE_SOURCE_DIR}/../shared/models ABSOLUTE)
    target_compile_definitions(corvane_bench PRIVATE
        CORVANE_BENCH_MODELS="${corvane_bench_models}"
        CORVANE_BENCH_RUNTIME="${CMAKE_SOURCE_DIR}/runtime"
        CORVANE_BENCH_QEMU_DIR="${CMAKE_SOURCE_DIR}/tools/runtime_qemu"
        CORVANE_BENCH_CORVANE="$<TARGET_FILE:corvane>")
    # --m4 runs the program's generate on each model.
    corvane_test_runs(corvane_bench corvane)
endif()

# Smoke run only (no callgrind): the program builds, runs and matches the reference on one tiny model.
if(CORVANE_BUILD_TESTS)
    add_test(NAME CorvaneBench.SmokeRunOnHelloWorld
             COMMAND corvane_bench --no-callgrind hello_world_int8)
    set_tests_properties(CorvaneBench.SmokeRunOnHelloWorld PROPERTIES
        SKIP_RETURN_CODE 77 TIMEOUT 300
        PASS_REGULAR_EXPRESSION "hello_world_int8.tflite +288 .* match\ntotal models=1 below_half=0")
endif()
