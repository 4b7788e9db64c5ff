# The run-time library must compile warning-free (-Werror) at every optimisation level users pick:
# GCC's flow warnings (maybe-uninitialized, stringop-*) depend on inlining, so a library clean at
# -O2 can stop a Release (-O3) or size-optimised (-Os) build. This compiles every source, without
# a link (to assembly only where the assembler could add nothing), with the host compiler and each
# cross build of the library (runtime.cmake and runtime_install.cmake record them), at -O2, -O3
# and -Os, in the build as written and with the other rounding mode and the layer observer
# compiled in, and at -O0 as written. Part of the default build when warnings are errors (CI); the sanitizer build leaves
# it to the plain one.
if(CORVANE_WERROR AND NOT CORVANE_SANITIZE)
    set(corvane_rt_levels_default ON)
else()
    set(corvane_rt_levels_default OFF)
endif()
option(CORVANE_RT_CHECK_LEVELS "Compile the run-time library at -O2, -O3, -Os and -O0 for every core as a build check"
       ${corvane_rt_levels_default})

if(CORVANE_RT_CHECK_LEVELS)
    # The host library (corvane_rt) compiles at the build type's level: at -O2, in the default
    # rounding mode, it already is the check's host -O2 build, as each cross library is its core's.
    string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
    string(REGEX MATCHALL "(^| )-O[0-9a-z]*" host_levels "${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${build_type}}")
    list(POP_BACK host_levels host_level)
    string(STRIP "${host_level}" host_level)
    if(host_level STREQUAL "-O2" AND NOT CORVANE_RT_SINGLE_ROUNDING)
        set(host_library_is_o2 ON)
    else()
        set(host_library_is_o2 OFF)
    endif()
    # Every compiler diagnostic comes before the assembly is written: the assembler only reads
    # the compiler's own output, except where a source, or a run-time header it includes, holds
    # inline assembly. Those are compiled to objects; the others stop at the assembly (-S), which
    # spares the assembler's run (a fifth of a compile) and reports the same warnings.
    set(rt_files ${CORVANE_RT_SOURCES} ${CORVANE_RT_HEADERS})
    set(rt_inline_asm)
    foreach(f ${rt_files})
        file(STRINGS ${f} lines REGEX "(^|[^A-Za-z0-9_])(__asm__|__asm|asm)([^A-Za-z0-9_]|$)")
        if(lines)
            list(APPEND rt_inline_asm ${f})
        endif()
        file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
        set(includes_${f})
        foreach(line ${lines})
            string(REGEX REPLACE "^[^\"<]*[\"<]([^\">]+)[\">].*$" "\\1" name "${line}")
            get_filename_component(name ${name} NAME)
            list(APPEND includes_${f} ${name})
        endforeach()
    endforeach()
    # A file that includes (by its name, in whichever folder) one with inline assembly has some.
    set(changed ON)
    while(changed)
        set(changed OFF)
        foreach(f ${rt_files})
            if(f IN_LIST rt_inline_asm)
                continue()
            endif()
            foreach(g ${rt_inline_asm})
                get_filename_component(name ${g} NAME)
                if(name IN_LIST includes_${f})
                    list(APPEND rt_inline_asm ${f})
                    set(changed ON)
                    break()
                endif()
            endforeach()
        endforeach()
    endwhile()
    set(levels_root ${CMAKE_BINARY_DIR}/runtime_levels)
    set(levels_outputs)
    # One build: name, compiler, its flags (the level, last so that it wins over any in the flags,
    # and the variant are added here).
    function(corvane_rt_levels_build name compiler)
        foreach(level O2 O3 Os O0)
            foreach(variant built other)
                # The cross builds already compile the library as built at -O2.
                if(level STREQUAL "O2" AND variant STREQUAL "built" AND (NOT name STREQUAL "host" OR host_library_is_o2))
                    continue()
                endif()
                # -O0 (a debug firmware compiling the sources): the build as written only.
                if(level STREQUAL "O0" AND variant STREQUAL "other")
                    continue()
                endif()
                set(defines)
                if(variant STREQUAL "other")
                    set(defines -DCORVANE_RT_SINGLE_ROUNDING -DCORVANE_RT_OBSERVER)
                endif()
                set(dir ${levels_root}/${name}_${level}_${variant})
                # Made here, not by each of the some 2,400 compile steps: a `cmake -E` start costs
                # about as much as compiling a small source.
                file(MAKE_DIRECTORY ${dir})
                foreach(src ${CORVANE_RT_SOURCES})
                    get_filename_component(stem ${src} NAME_WE)
                    if(src IN_LIST rt_inline_asm)
                        set(obj ${dir}/${stem}.o)
                        set(stage -c)
                    else()
                        set(obj ${dir}/${stem}.s)
                        set(stage -S)
                    endif()
                    # The dependency file (-MD) spares ccache its preprocessor pass (CORVANE_CCACHE_DEPEND).
                    add_custom_command(OUTPUT ${obj}
                        COMMAND ${CMAKE_C_COMPILER_LAUNCHER} ${compiler} ${ARGN} ${defines} ${CORVANE_RT_C_FLAGS}
                                -${level} -I${CORVANE_RT_DIR}/include ${stage} ${src} -o ${obj} -MD -MF ${obj}.d
                        DEPENDS ${src} ${CORVANE_RT_HEADERS}
                        COMMENT "run-time library at -${level}, ${name} (${variant}): ${stem}.c" VERBATIM)
                    list(APPEND levels_outputs ${obj})
                endforeach()
            endforeach()
        endforeach()
        set(levels_outputs ${levels_outputs} PARENT_SCOPE)
    endfunction()

    corvane_rt_levels_build(host ${CMAKE_C_COMPILER})
    get_property(cross_builds GLOBAL PROPERTY CORVANE_RT_CROSS_BUILDS)
    foreach(core ${cross_builds})
        get_property(gcc GLOBAL PROPERTY CORVANE_RT_CROSS_BUILD_${core}_GCC)
        get_property(flags GLOBAL PROPERTY CORVANE_RT_CROSS_BUILD_${core}_FLAGS)
        corvane_rt_levels_build(${core} ${gcc} ${flags})
    endforeach()
    add_custom_target(corvane_rt_levels ALL DEPENDS ${levels_outputs})
endif()
