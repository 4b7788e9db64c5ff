# Keeps the build tree's copy of the installation's targets folder in step with the sources:
# any change (a removed "ignore" marker included) refreshes the whole copy, also when the
# program itself does not relink.
file(GLOB_RECURSE CORVANE_TARGETS_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/targets/*)
set(CORVANE_TARGETS_STAMP ${CMAKE_BINARY_DIR}/corvane_targets.stamp)
add_custom_command(
    OUTPUT ${CORVANE_TARGETS_STAMP}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/targets
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/targets ${CMAKE_BINARY_DIR}/targets
    COMMAND ${CMAKE_COMMAND} -E touch ${CORVANE_TARGETS_STAMP}
    DEPENDS ${CORVANE_TARGETS_FILES}
    COMMENT "Copying the targets folder into the build tree")
add_custom_target(corvane_targets ALL DEPENDS ${CORVANE_TARGETS_STAMP})
add_dependencies(corvane corvane_targets)
