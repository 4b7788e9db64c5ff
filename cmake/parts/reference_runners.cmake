# The reference runners `validate` starts as child processes, gathered in <build>/reference (and
# <prefix>/share/corvane/reference once installed), where src/utilities/reference_runners finds
# them. Never linked into libcorvane or corvane: Arm NN's TFLite parser carries its own copy of the
# TFLite schema code, and a runner that aborts must not take the compiler with it.
set(CORVANE_REFERENCE_DIR ${CMAKE_BINARY_DIR}/reference)
file(MAKE_DIRECTORY ${CORVANE_REFERENCE_DIR})

# --- Arm NN (Debian: libarmnn-dev, libarmnntfliteparser-dev, libarmnn-cpuref-backend22) ---
find_path(ARMNN_INCLUDE_DIR armnn/ArmNN.hpp)
find_path(ARMNN_TFLITE_PARSER_INCLUDE_DIR armnnTfLiteParser/ITfLiteParser.hpp)
find_library(ARMNN_LIBRARY armnn)
find_library(ARMNN_TFLITE_PARSER_LIBRARY armnnTfLiteParser)
# Debian ships the reference backend as a dynamic backend; Arm NN looks for it in a folder
# compiled into the library. The runner names the folder found here explicitly, so a library
# built with another default still finds it.
find_file(ARMNN_CPUREF_BACKEND Arm_CpuRef_backend.so
          PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib /usr/local/lib
          PATH_SUFFIXES armnn22 armnn
          NO_DEFAULT_PATH)

if(ARMNN_INCLUDE_DIR AND ARMNN_TFLITE_PARSER_INCLUDE_DIR AND ARMNN_LIBRARY AND ARMNN_TFLITE_PARSER_LIBRARY
   AND ARMNN_CPUREF_BACKEND)
    get_filename_component(ARMNN_BACKEND_DIR ${ARMNN_CPUREF_BACKEND} DIRECTORY)
    add_executable(armnn_tflite_runner ${CMAKE_SOURCE_DIR}/tools/reference/armnn_tflite_runner.cpp)
    # Arm NN 20.08's headers are C++14/17 code with deprecated enumerators.
    set_target_properties(armnn_tflite_runner PROPERTIES
        CXX_STANDARD 17
        RUNTIME_OUTPUT_DIRECTORY ${CORVANE_REFERENCE_DIR})
    target_include_directories(armnn_tflite_runner SYSTEM PRIVATE ${ARMNN_INCLUDE_DIR}
                                                              ${ARMNN_TFLITE_PARSER_INCLUDE_DIR})
    target_compile_options(armnn_tflite_runner PRIVATE ${CORVANE_WARNINGS} -Wno-deprecated-declarations)
    target_compile_definitions(armnn_tflite_runner PRIVATE
        CORVANE_ARMNN_BACKEND_PATH="${ARMNN_BACKEND_DIR}")
    target_link_libraries(armnn_tflite_runner PRIVATE ${ARMNN_TFLITE_PARSER_LIBRARY} ${ARMNN_LIBRARY}
                                                      nlohmann_json::nlohmann_json)
    install(TARGETS armnn_tflite_runner RUNTIME DESTINATION share/corvane/reference)
    set(CORVANE_HAVE_ARMNN_RUNNER ON)
    message(STATUS "TFLite reference runner: Arm NN, CpuRef backend in ${ARMNN_BACKEND_DIR}")
else()
    set(CORVANE_HAVE_ARMNN_RUNNER OFF)
    message(STATUS "TFLite reference runner: Arm NN not found (run scripts/setup); not built")
endif()

# --- node runners: ONNX Runtime and TFLite's interpreter in WebAssembly (tools/reference/package.json,
# installed by scripts/setup) ---
# Links, not copies: node resolves `require` from the script's real folder, where node_modules is.
foreach(script onnx_runner.js tflite_runner.js keras_reference.py)
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/tools/reference/${script} ${CORVANE_REFERENCE_DIR}/${script} SYMBOLIC)
endforeach()
install(FILES tools/reference/onnx_runner.js tools/reference/tflite_runner.js tools/reference/keras_reference.py
              tools/reference/package.json
              tools/reference/package-lock.json
        DESTINATION share/corvane/reference)
if(EXISTS ${CMAKE_SOURCE_DIR}/tools/reference/node_modules)
    install(DIRECTORY tools/reference/node_modules DESTINATION share/corvane/reference USE_SOURCE_PERMISSIONS)
endif()

# The runner tests need the program built; the test targets exist only later.
function(corvane_reference_runner_test_deps)
    foreach(t test_unit_small test_unit_reference_runners test_reference_runners test_reference_runners_models)
        if(TARGET ${t})
            corvane_test_runs(${t} armnn_tflite_runner)
        endif()
    endforeach()
endfunction()
if(CORVANE_BUILD_TESTS AND CORVANE_HAVE_ARMNN_RUNNER)
    cmake_language(DEFER CALL corvane_reference_runner_test_deps)
endif()
