# The TFLite model reader: C++ accessors and verifier generated at build time from the project's
# own schema (src/formats/tflite/tflite_model.fbs). The generated header is never
# committed; libcorvane finds it as "tflite_model_generated.h" in <build>/generated.
set(CORVANE_TFLITE_SCHEMA ${CMAKE_SOURCE_DIR}/src/formats/tflite/tflite_model.fbs)
set(CORVANE_TFLITE_HEADER ${CMAKE_BINARY_DIR}/generated/tflite_model_generated.h)
add_custom_command(
    OUTPUT ${CORVANE_TFLITE_HEADER}
    COMMAND flatbuffers::flatc --cpp --scoped-enums -o ${CMAKE_BINARY_DIR}/generated
            ${CORVANE_TFLITE_SCHEMA}
    DEPENDS ${CORVANE_TFLITE_SCHEMA} flatbuffers::flatc
    COMMENT "Generating the TFLite model reader"
    VERBATIM)
add_custom_target(corvane_tflite_schema DEPENDS ${CORVANE_TFLITE_HEADER})
add_dependencies(corvane_objects corvane_tflite_schema)
target_link_libraries(corvane_objects PUBLIC flatbuffers::flatbuffers)

# Tests write TFLite fixtures from JSON with flatc against the same schema.
function(corvane_tflite_test_definitions)
    if(TARGET corvane_test_support)
        target_compile_definitions(corvane_test_support INTERFACE
            CORVANE_FLATC="$<TARGET_FILE:flatbuffers::flatc>"
            CORVANE_TFLITE_SCHEMA="${CORVANE_TFLITE_SCHEMA}")
    endif()
endfunction()
cmake_language(DEFER CALL corvane_tflite_test_definitions)
