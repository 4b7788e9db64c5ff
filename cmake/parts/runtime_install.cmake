# The Cortex-M run-time libraries where the sizing build looks for them: in the build tree's
# targets folder (the layout of a program run from its source tree) and, installed, below
# share/corvane/runtime/lib/<core>. Each is named network_runtime.a so that the map reader counts
# its members as run-time objects.
if(CORVANE_ARM_GCC AND CORVANE_ARM_AR)
    corvane_rt_cross_library(cortex_m0plus -mcpu=cortex-m0plus -mfloat-abi=soft)
    set(rt_tree ${CMAKE_BINARY_DIR}/targets/common/Vornix)
    set(rt_outputs)
    foreach(core cortex_m0plus cortex_m4 cortex_m7 cortex_m33 cortex_m55)
        string(TOUPPER ${core} upper)
        set(lib ${CORVANE_RT_${upper}_LIB})
        set(dst ${rt_tree}/pelmo/Tarvel-Lib/build/armgcc/${core}/network_runtime.a)
        # After the targets folder is copied (the copy starts from an empty folder).
        add_custom_command(OUTPUT ${dst}
            COMMAND ${CMAKE_COMMAND} -E copy ${lib} ${dst}
            DEPENDS ${lib} ${CORVANE_TARGETS_STAMP}
            COMMENT "${core}: network_runtime.a into the build tree" VERBATIM)
        list(APPEND rt_outputs ${dst})
        install(FILES ${lib} DESTINATION share/corvane/runtime/lib/${core} RENAME network_runtime.a)
    endforeach()
    set(rt_inc_stamp ${rt_tree}/tools/inspector/workspace/include/corvane_rt.h)
    add_custom_command(OUTPUT ${rt_inc_stamp}
        COMMAND ${CMAKE_COMMAND} -E copy_directory ${CORVANE_RT_DIR}/include ${rt_tree}/tools/inspector/workspace/include
        DEPENDS ${CORVANE_RT_HEADERS} ${CORVANE_TARGETS_STAMP}
        COMMENT "Run-time headers into the build tree" VERBATIM)
    add_custom_target(corvane_rt_sizing_libs ALL DEPENDS ${rt_outputs} ${rt_inc_stamp})
    add_dependencies(corvane_rt_sizing_libs corvane_targets)
    add_dependencies(corvane corvane_rt_sizing_libs)
endif()

# The relocatable model build compiles the run-time sources into the image, position-independent:
# installed beside the library folder. The loader an application links to install an image.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/runtime/src/ DESTINATION share/corvane/targets/common/Vornix/src)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/runtime/include/ DESTINATION share/corvane/targets/common/Vornix/include)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/runtime/loader/ DESTINATION share/corvane/runtime/loader)
