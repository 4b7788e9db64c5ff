# The Cortex-M run-time libraries where the sizing build looks for them: in the build tree's
# targets folder (the layout of a program run from its source tree) and, installed, below
# share/corvane/runtime/lib/<core>. Each is named network_runtime.a so that the map reader counts
# its members as run-time objects. The build tree's runtime/lib/<core> mirrors the installed
# folder: generate ships the target core's archive from there.
# The parts are read in name order, so targets.cmake (which copies the targets folder afresh,
# removing what these rules put there) comes later: its stamp is named here for the dependency.
if(NOT CORVANE_TARGETS_STAMP)
    set(CORVANE_TARGETS_STAMP ${CMAKE_BINARY_DIR}/corvane_targets.stamp)
endif()
if(CORVANE_ARM_GCC AND CORVANE_ARM_AR)
    corvane_rt_cross_library(cortex_m0plus -mcpu=cortex-m0plus -mfloat-abi=soft)
    set(rt_tree ${CMAKE_BINARY_DIR}/targets/common/Vornix)
    set(rt_outputs)
    foreach(core ${CORVANE_RT_SHIPPED_CORES})
        string(TOUPPER ${core} upper)
        set(lib ${CORVANE_RT_${upper}_LIB})
        set(dst ${rt_tree}/pelmo/Tarvel-Lib/build/armgcc/${core}/network_runtime.a)
        # After the targets folder is copied (the copy starts from an empty folder).
        set(shipped ${CMAKE_BINARY_DIR}/runtime/lib/${core}/network_runtime.a)
        add_custom_command(OUTPUT ${dst} ${shipped}
            COMMAND ${CMAKE_COMMAND} -E copy ${lib} ${dst}
            COMMAND ${CMAKE_COMMAND} -E copy ${lib} ${shipped}
            DEPENDS ${lib} ${CORVANE_TARGETS_STAMP}
            COMMENT "${core}: network_runtime.a into the build tree" VERBATIM)
        list(APPEND rt_outputs ${dst} ${shipped})
        install(FILES ${lib} DESTINATION share/corvane/runtime/lib/${core} RENAME network_runtime.a)
    endforeach()
    add_custom_target(corvane_rt_sizing_libs ALL DEPENDS ${rt_outputs})
    add_dependencies(corvane_rt_sizing_libs corvane_targets)
    add_dependencies(corvane corvane_rt_sizing_libs)
endif()

# The relocatable model build compiles the run-time sources into the image, position-independent:
# installed beside the library folder. The loader an application links to install an image.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/runtime/src/ DESTINATION share/corvane/targets/common/Vornix/src)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/runtime/include/ DESTINATION share/corvane/targets/common/Vornix/include)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/runtime/loader/ DESTINATION share/corvane/runtime/loader)

# The reference workspace of the validation flow, in the build tree and installed: the host
# library as lib/static/libruntime.a, its headers, the make files and the visibility script; the
# run-time sources and build_linux.sh beside it, for a developer's rebuild of the library.
set(rt_tree ${CMAKE_BINARY_DIR}/targets/common/Vornix)
# Position-independent, so that a validation build can also link it into a shared library; never
# instrumented, as a plain compiler links it (a sanitizer build of the tool included).
corvane_rt_host_library(corvane_rt_pic)
set_target_properties(corvane_rt_pic PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(corvane_rt_pic PRIVATE -fno-sanitize=all)
# The in-sensor family's dense weights are laid out in pairs of output channels: the same library
# built to read them so, which the validation build links for that family.
corvane_rt_host_library(corvane_rt_pic_dense_pairs)
set_target_properties(corvane_rt_pic_dense_pairs PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_definitions(corvane_rt_pic_dense_pairs PRIVATE CORVANE_RT_DENSE_GROUP=2)
target_compile_options(corvane_rt_pic_dense_pairs PRIVATE -fno-sanitize=all)
set(ws_res ${CMAKE_SOURCE_DIR}/targets/common/resources/inspector_workspace)
set(ref_ws ${rt_tree}/tools/inspector/workspace)
set(ref_ws_stamp ${CMAKE_BINARY_DIR}/corvane_reference_workspace.stamp)
# The source and header copies start from empty folders: a file removed from runtime/ must not
# stay behind in them (the relocatable build compiles every source it finds there).
add_custom_command(OUTPUT ${ref_ws_stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${ref_ws}/include ${rt_tree}/src ${rt_tree}/include
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CORVANE_RT_DIR}/include ${ref_ws}/include
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:corvane_rt_pic> ${ref_ws}/lib/static/libruntime.a
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:corvane_rt_pic_dense_pairs>
            ${ref_ws}/lib/static/libruntime_dense_pairs.a
    COMMAND ${CMAKE_COMMAND} -E copy ${ws_res}/Makefile ${ws_res}/Makefile.lite ${ws_res}/runtime_lite.visibility ${ref_ws}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CORVANE_RT_DIR}/src ${rt_tree}/src
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CORVANE_RT_DIR}/include ${rt_tree}/include
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/targets/common/resources/build_linux.sh ${rt_tree}
    COMMAND ${CMAKE_COMMAND} -E touch ${ref_ws_stamp}
    DEPENDS corvane_rt_pic corvane_rt_pic_dense_pairs ${CORVANE_RT_SOURCES} ${CORVANE_RT_HEADERS} ${CORVANE_TARGETS_STAMP}
            ${ws_res}/Makefile ${ws_res}/Makefile.lite ${ws_res}/runtime_lite.visibility
            ${CMAKE_SOURCE_DIR}/targets/common/resources/build_linux.sh
    COMMENT "Reference workspace into the build tree" VERBATIM)
add_custom_target(corvane_reference_workspace ALL DEPENDS ${ref_ws_stamp})
add_dependencies(corvane_reference_workspace corvane_targets)
add_dependencies(corvane corvane_reference_workspace)
set(ref_ws_dst share/corvane/targets/common/Vornix/tools/inspector/workspace)
install(DIRECTORY ${CORVANE_RT_DIR}/include/ DESTINATION ${ref_ws_dst}/include)
install(FILES $<TARGET_FILE:corvane_rt_pic> DESTINATION ${ref_ws_dst}/lib/static RENAME libruntime.a)
install(FILES $<TARGET_FILE:corvane_rt_pic_dense_pairs> DESTINATION ${ref_ws_dst}/lib/static
        RENAME libruntime_dense_pairs.a)
install(FILES ${ws_res}/Makefile ${ws_res}/Makefile.lite ${ws_res}/runtime_lite.visibility DESTINATION ${ref_ws_dst})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/targets/common/resources/build_linux.sh DESTINATION share/corvane/targets/common/Vornix)
