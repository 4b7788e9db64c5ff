# The map-file reader's own program, installed beside `corvane`.
add_executable(corvane_map ${CMAKE_SOURCE_DIR}/src/programs/corvane_map/main.cpp)
set_target_properties(corvane_map PROPERTIES OUTPUT_NAME corvane-map)
target_compile_options(corvane_map PRIVATE ${CORVANE_WARNINGS})
target_link_libraries(corvane_map PRIVATE ${CORVANE_HELPER_LIBRARY})
install(TARGETS corvane_map RUNTIME DESTINATION bin)
