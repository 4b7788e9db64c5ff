# The C run-time library that generated code links: for the host and, when the cross tool chains
# are present, for the Cortex-M and Cortex-A cores. All builds use the same strict C99 flags;
# -ffp-contract=off keeps float results identical between host and target.
set(CORVANE_RT_DIR ${CMAKE_SOURCE_DIR}/runtime)
file(GLOB CORVANE_RT_SOURCES CONFIGURE_DEPENDS ${CORVANE_RT_DIR}/src/*.c)
file(GLOB CORVANE_RT_HEADERS CONFIGURE_DEPENDS ${CORVANE_RT_DIR}/include/*.h ${CORVANE_RT_DIR}/src/*.h)
set(CORVANE_RT_C_FLAGS -std=c99 -Wall -Wextra -Werror -ffp-contract=off)
option(CORVANE_RT_SINGLE_ROUNDING "Requantise with TFLite's single-rounding multiplier" OFF)

function(corvane_rt_host_library target)
    add_library(${target} STATIC ${CORVANE_RT_SOURCES})
    target_include_directories(${target} PUBLIC ${CORVANE_RT_DIR}/include)
    target_compile_options(${target} PRIVATE ${CORVANE_RT_C_FLAGS})
    set_target_properties(${target} PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
    target_link_libraries(${target} PUBLIC m)
endfunction()

# The build's own host library, its objects compiled once for every archive of the same flags:
# the copy users get (corvane_rt_dist, below) in the plain build, the sanitized one in the
# sanitizer build. Linked directly, the object library gives its objects to each archive and its
# include folder, definitions and -lm to the archives' users.
add_library(corvane_rt_objects OBJECT ${CORVANE_RT_SOURCES})
target_include_directories(corvane_rt_objects PUBLIC ${CORVANE_RT_DIR}/include)
target_compile_options(corvane_rt_objects PRIVATE ${CORVANE_RT_C_FLAGS})
set_target_properties(corvane_rt_objects PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
target_link_libraries(corvane_rt_objects PUBLIC m)
if(CORVANE_RT_SINGLE_ROUNDING)
    target_compile_definitions(corvane_rt_objects PUBLIC CORVANE_RT_SINGLE_ROUNDING)
endif()
add_library(corvane_rt STATIC)
target_link_libraries(corvane_rt PUBLIC corvane_rt_objects)
# The other rounding mode, always built so that both stay tested.
corvane_rt_host_library(corvane_rt_single_rounding)
target_compile_definitions(corvane_rt_single_rounding PUBLIC CORVANE_RT_SINGLE_ROUNDING)
# With the per-layer observer compiled in.
corvane_rt_host_library(corvane_rt_observer)
target_compile_definitions(corvane_rt_observer PUBLIC CORVANE_RT_OBSERVER)
# Instrumented with the address and undefined-behaviour sanitizers: the end-to-end runs of
# generated networks under them check the kernels too, not only the generated code. In the
# sanitizer build the library's own objects are instrumented so already (the same checks, none
# recovering; without line tables, as every unit of that build): the archive takes them.
if(CORVANE_SANITIZE AND NOT CORVANE_RT_SINGLE_ROUNDING)
    add_library(corvane_rt_sanitized STATIC)
    target_link_libraries(corvane_rt_sanitized PUBLIC corvane_rt_objects)
else()
    corvane_rt_host_library(corvane_rt_sanitized)
    target_compile_options(corvane_rt_sanitized PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all -g)
endif()

# A small kernel program, the same source for the host and for the emulated board.
add_executable(corvane_rt_kernel_program ${CMAKE_SOURCE_DIR}/tools/runtime_qemu/kernel_program.c)
target_compile_options(corvane_rt_kernel_program PRIVATE ${CORVANE_RT_C_FLAGS})
target_link_libraries(corvane_rt_kernel_program PRIVATE corvane_rt)

find_program(CORVANE_ARM_GCC arm-none-eabi-gcc)
find_program(CORVANE_ARM_AR arm-none-eabi-ar)

# The cores whose library is shipped (runtime_install.cmake): beside the program and installed.
set(CORVANE_RT_SHIPPED_CORES cortex_m0plus cortex_m4 cortex_m7 cortex_m33 cortex_m55)

# The cross libraries and kernel programs hold no sanitizer and do not depend on the build's own
# flags, so a second build of the same checkout (scripts/build-and-test's sanitizer build) can take
# the first one's instead of compiling the some 420 objects again (without a compiler cache, 93 of
# the sanitizer build's CPU-s). That folder must be configured already and built before this one.
set(CORVANE_RT_CROSS_FROM "" CACHE PATH
    "A build folder of this checkout whose cross-built run-time libraries and kernel programs this build uses")
if(CORVANE_RT_CROSS_FROM)
    if(NOT IS_ABSOLUTE ${CORVANE_RT_CROSS_FROM})
        message(FATAL_ERROR "CORVANE_RT_CROSS_FROM: give the folder as an absolute path, not ${CORVANE_RT_CROSS_FROM}")
    endif()
    set(from_cache ${CORVANE_RT_CROSS_FROM}/CMakeCache.txt)
    if(NOT EXISTS ${from_cache})
        message(FATAL_ERROR "CORVANE_RT_CROSS_FROM: ${CORVANE_RT_CROSS_FROM} is not a configured build folder (no CMakeCache.txt)")
    endif()
    file(STRINGS ${from_cache} from_home REGEX "^CMAKE_HOME_DIRECTORY:INTERNAL=")
    string(REGEX REPLACE "^CMAKE_HOME_DIRECTORY:INTERNAL=" "" from_home "${from_home}")
    if(NOT from_home STREQUAL CMAKE_SOURCE_DIR)
        message(FATAL_ERROR "CORVANE_RT_CROSS_FROM: ${CORVANE_RT_CROSS_FROM} builds ${from_home}, not ${CMAKE_SOURCE_DIR}")
    endif()
    if(CORVANE_RT_CROSS_FROM STREQUAL CMAKE_BINARY_DIR)
        message(FATAL_ERROR "CORVANE_RT_CROSS_FROM names this build folder")
    endif()
    set(CORVANE_RT_CROSS_ROOT ${CORVANE_RT_CROSS_FROM})
else()
    set(CORVANE_RT_CROSS_ROOT ${CMAKE_BINARY_DIR})
endif()

# Builds libcorvane_rt_<core>.a with the given cross compiler and archiver (or, with
# CORVANE_RT_CROSS_FROM, names that folder's); sets CORVANE_RT_<CORE>_LIB in the caller.
function(corvane_rt_cross_library_with core gcc ar)
    # One section per function and object: a firmware linked with --gc-sections keeps only the
    # kernels its network calls. Debug information only in the libraries users get (a firmware
    # debugger reads it); the others serve the tests' kernel programs alone. The checkout is
    # written as "." in it: with -g ccache keys an object by its compile folder unless the folder
    # is mapped, so that otherwise every clone compiled these objects again.
    if(core IN_LIST CORVANE_RT_SHIPPED_CORES)
        set(debug -g -fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.)
    else()
        set(debug -g0)
    endif()
    set(flags -O2 ${debug} -ffunction-sections -fdata-sections ${ARGN} ${CORVANE_RT_C_FLAGS})
    set(dir ${CORVANE_RT_CROSS_ROOT}/runtime_${core})
    set(lib ${dir}/libcorvane_rt_${core}.a)
    string(TOUPPER ${core} upper)
    string(REPLACE "-" "_" upper ${upper})
    set(CORVANE_RT_${upper}_LIB ${lib} PARENT_SCOPE)
    # For the check that compiles the library at every optimisation level (runtime_levels.cmake).
    set_property(GLOBAL APPEND PROPERTY CORVANE_RT_CROSS_BUILDS ${core})
    set_property(GLOBAL PROPERTY CORVANE_RT_CROSS_BUILD_${core}_GCC ${gcc})
    set_property(GLOBAL PROPERTY CORVANE_RT_CROSS_BUILD_${core}_FLAGS ${ARGN})
    # Another folder's library has no rule here: missing, the build stops naming it.
    if(CORVANE_RT_CROSS_FROM)
        return()
    endif()
    file(MAKE_DIRECTORY ${dir}/obj)
    set(objects)
    foreach(src ${CORVANE_RT_SOURCES})
        get_filename_component(stem ${src} NAME_WE)
        set(obj ${dir}/obj/${stem}.o)
        # Run from the source tree, through the compiler launcher: the objects do not depend on
        # the build folder (these flags hold no sanitizer), so the sanitizer build's compiles of
        # them hit the cache the plain build filled, and so do another clone's.
        # The dependency file lets ccache skip its preprocessor pass (CORVANE_CCACHE_DEPEND).
        add_custom_command(OUTPUT ${obj}
            COMMAND ${CMAKE_C_COMPILER_LAUNCHER} ${gcc} ${flags} -I${CORVANE_RT_DIR}/include -c ${src} -o ${obj}
                    -MD -MF ${obj}.d
            DEPENDS ${src} ${CORVANE_RT_HEADERS}
            WORKING_DIRECTORY ${CORVANE_RT_DIR}
            COMMENT "${core}: ${stem}.c" VERBATIM)
        list(APPEND objects ${obj})
    endforeach()
    add_custom_command(OUTPUT ${lib}
        COMMAND ${CMAKE_COMMAND} -E rm -f ${lib}
        COMMAND ${ar} rcs ${lib} ${objects}
        DEPENDS ${objects} COMMENT "${core}: libcorvane_rt_${core}.a" VERBATIM)
endfunction()

# A Cortex-M build of the library (bare-metal tool chain, Thumb code).
macro(corvane_rt_cross_library core)
    corvane_rt_cross_library_with(${core} ${CORVANE_ARM_GCC} ${CORVANE_ARM_AR} -mthumb ${ARGN})
endmacro()

set(CORVANE_RT_CM4_ARCH -mcpu=cortex-m4 -mfloat-abi=hard -mfpu=fpv4-sp-d16)
if(CORVANE_ARM_GCC AND CORVANE_ARM_AR)
    # The cores of the targets folder; the emulated board is a Cortex-M4.
    corvane_rt_cross_library(cortex_m4 ${CORVANE_RT_CM4_ARCH})
    corvane_rt_cross_library(cortex_m7 -mcpu=cortex-m7 -mfloat-abi=hard -mfpu=fpv5-d16)
    corvane_rt_cross_library(cortex_m33 -mcpu=cortex-m33 -mfloat-abi=hard -mfpu=fpv5-sp-d16)
    corvane_rt_cross_library(cortex_m55 -mcpu=cortex-m55 -mfloat-abi=hard)
    set(CORVANE_RT_CM4_LIB ${CORVANE_RT_CORTEX_M4_LIB})
    set(cm4_dir ${CORVANE_RT_CROSS_ROOT}/runtime_cortex_m4)

    # The kernel program for the mps2-an386 board (semihosting output, no heap).
    set(qemu_dir ${CMAKE_SOURCE_DIR}/tools/runtime_qemu)
    set(CORVANE_RT_CM4_PROGRAM ${cm4_dir}/kernel_program.elf)
    if(NOT CORVANE_RT_CROSS_FROM)
        add_custom_command(OUTPUT ${CORVANE_RT_CM4_PROGRAM}
            COMMAND ${CORVANE_ARM_GCC} -mthumb -O2 -g ${CORVANE_RT_CM4_ARCH} ${CORVANE_RT_C_FLAGS}
                    -DCORVANE_RT_SEMIHOSTING -I${CORVANE_RT_DIR}/include
                    ${qemu_dir}/kernel_program.c ${qemu_dir}/startup_mps2_an386.c
                    -T ${qemu_dir}/mps2_an386.ld -nostartfiles --specs=nosys.specs
                    ${CORVANE_RT_CM4_LIB} -lm -lc -lgcc -o ${CORVANE_RT_CM4_PROGRAM}
            DEPENDS ${CORVANE_RT_CM4_LIB} ${qemu_dir}/kernel_program.c ${qemu_dir}/startup_mps2_an386.c
                    ${qemu_dir}/mps2_an386.ld
            COMMENT "Cortex-M4: kernel_program.elf" VERBATIM)
    endif()
    # The same core with the portable bodies only (CORVANE_RT_PORTABLE), and the kernel program
    # linked with them: the shipped library's DSP bodies must print the same bytes.
    corvane_rt_cross_library(cortex_m4_portable ${CORVANE_RT_CM4_ARCH} -DCORVANE_RT_PORTABLE)
    set(CORVANE_RT_CM4_PORTABLE_PROGRAM ${CORVANE_RT_CROSS_ROOT}/runtime_cortex_m4_portable/kernel_program.elf)
    if(NOT CORVANE_RT_CROSS_FROM)
        add_custom_command(OUTPUT ${CORVANE_RT_CM4_PORTABLE_PROGRAM}
            COMMAND ${CORVANE_ARM_GCC} -mthumb -O2 -g ${CORVANE_RT_CM4_ARCH} ${CORVANE_RT_C_FLAGS}
                    -DCORVANE_RT_SEMIHOSTING -I${CORVANE_RT_DIR}/include
                    ${qemu_dir}/kernel_program.c ${qemu_dir}/startup_mps2_an386.c
                    -T ${qemu_dir}/mps2_an386.ld -nostartfiles --specs=nosys.specs
                    ${CORVANE_RT_CORTEX_M4_PORTABLE_LIB} -lm -lc -lgcc -o ${CORVANE_RT_CM4_PORTABLE_PROGRAM}
            DEPENDS ${CORVANE_RT_CORTEX_M4_PORTABLE_LIB} ${qemu_dir}/kernel_program.c ${qemu_dir}/startup_mps2_an386.c
                    ${qemu_dir}/mps2_an386.ld
            COMMENT "Cortex-M4 portable: kernel_program.elf" VERBATIM)
    endif()
    set(cortex_m_outputs ${CORVANE_RT_CM4_LIB} ${CORVANE_RT_CM4_PROGRAM} ${CORVANE_RT_CORTEX_M7_LIB}
                         ${CORVANE_RT_CORTEX_M33_LIB} ${CORVANE_RT_CORTEX_M55_LIB}
                         ${CORVANE_RT_CORTEX_M4_PORTABLE_LIB} ${CORVANE_RT_CM4_PORTABLE_PROGRAM})
    add_custom_target(corvane_rt_cortex_m4 ALL DEPENDS ${cortex_m_outputs})
    # The files a test program that runs them waits for (corvane_test_runs, CMakeLists.txt).
    set_property(TARGET corvane_rt_cortex_m4 PROPERTY CORVANE_OUTPUT_FILES ${cortex_m_outputs})
endif()

# The Cortex-A cores of the targets folder run Linux: the library is built with the Linux cross
# tool chains, each only when found, and a static kernel program beside it for the user-mode
# emulator. A machine without them still builds, without these libraries.
set(CORVANE_RT_A_CORES)
set(CORVANE_RT_CORTEX_A7_ARCH -mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard)
set(CORVANE_RT_CORTEX_A35_ARCH -mcpu=cortex-a35)
foreach(row "cortex_a7;arm-linux-gnueabihf" "cortex_a35;aarch64-linux-gnu")
    list(GET row 0 core)
    list(GET row 1 triple)
    string(TOUPPER ${core} upper)
    find_program(CORVANE_${upper}_GCC ${triple}-gcc)
    find_program(CORVANE_${upper}_AR ${triple}-ar)
    if(NOT CORVANE_${upper}_GCC OR NOT CORVANE_${upper}_AR)
        message(STATUS "Run-time library for ${core}: skipped, ${triple}-gcc or ${triple}-ar not found")
        continue()
    endif()
    corvane_rt_cross_library_with(${core} ${CORVANE_${upper}_GCC} ${CORVANE_${upper}_AR} ${CORVANE_RT_${upper}_ARCH})
    set(program ${CORVANE_RT_CROSS_ROOT}/runtime_${core}/kernel_program)
    if(NOT CORVANE_RT_CROSS_FROM)
        add_custom_command(OUTPUT ${program}
            COMMAND ${CORVANE_${upper}_GCC} -O2 -g ${CORVANE_RT_${upper}_ARCH} ${CORVANE_RT_C_FLAGS}
                    -I${CORVANE_RT_DIR}/include ${CMAKE_SOURCE_DIR}/tools/runtime_qemu/kernel_program.c
                    ${CORVANE_RT_${upper}_LIB} -lm -static -o ${program}
            DEPENDS ${CORVANE_RT_${upper}_LIB} ${CMAKE_SOURCE_DIR}/tools/runtime_qemu/kernel_program.c
            COMMENT "${core}: kernel_program" VERBATIM)
    endif()
    add_custom_target(corvane_rt_${core} ALL DEPENDS ${CORVANE_RT_${upper}_LIB} ${program})
    set_property(TARGET corvane_rt_${core} PROPERTY CORVANE_OUTPUT_FILES ${CORVANE_RT_${upper}_LIB} ${program})
    list(APPEND CORVANE_RT_A_CORES "${core}=${triple}=${CORVANE_RT_${upper}_LIB}=${program}")
endforeach()

# Runtime tests link the host library (the single-rounding test its own build of it); the
# test targets exist only once tests.cmake has run, hence the deferred call.
function(corvane_rt_link_tests)
    string(JOIN "," cross_libs ${CORVANE_RT_CORTEX_M4_LIB} ${CORVANE_RT_CORTEX_M7_LIB} ${CORVANE_RT_CORTEX_M33_LIB}
           ${CORVANE_RT_CORTEX_M55_LIB} ${CORVANE_RT_CORTEX_M4_PORTABLE_LIB})
    # core=tool prefix=library=kernel program, one per Cortex-A build, comma-separated.
    string(JOIN "," a_builds ${CORVANE_RT_A_CORES})
    foreach(test_name test_unit_runtime test_unit_c_writers test_e2e_generate test_unit_dense)
        if(TARGET ${test_name})
            target_link_libraries(${test_name} PRIVATE corvane_rt)
            target_compile_definitions(${test_name} PRIVATE
                CORVANE_RT_LIBRARY="$<TARGET_FILE:corvane_rt>"
                CORVANE_RT_HOST_LINK_FLAGS="$<$<BOOL:${CORVANE_SANITIZE}>:-fsanitize=address,undefined>"
                CORVANE_RT_KERNELS_LIST="${CORVANE_RT_DIR}/kernels.list"
                CORVANE_RT_HOST_PROGRAM="$<TARGET_FILE:corvane_rt_kernel_program>"
                CORVANE_RT_CM4_LIBRARY="${CORVANE_RT_CM4_LIB}"
                CORVANE_RT_CM4_PROGRAM="${CORVANE_RT_CM4_PROGRAM}"
                CORVANE_RT_CM4_PORTABLE_LIBRARY="${CORVANE_RT_CORTEX_M4_PORTABLE_LIB}"
                CORVANE_RT_CM4_PORTABLE_PROGRAM="${CORVANE_RT_CM4_PORTABLE_PROGRAM}"
                CORVANE_RT_CROSS_LIBRARIES="${cross_libs}"
                CORVANE_RT_A_CORE_BUILDS="${a_builds}")
            corvane_test_runs(${test_name} corvane_rt_kernel_program)
            if(test_name STREQUAL "test_e2e_generate")
                target_compile_definitions(${test_name} PRIVATE
                    CORVANE_RT_SANITIZED_LIBRARY="$<TARGET_FILE:corvane_rt_sanitized>")
                corvane_test_runs(${test_name} corvane_rt_sanitized)
            endif()
            if(TARGET corvane_rt_cortex_m4)
                corvane_test_runs(${test_name} corvane_rt_cortex_m4)
            endif()
            foreach(core cortex_a7 cortex_a35)
                if(TARGET corvane_rt_${core})
                    corvane_test_runs(${test_name} corvane_rt_${core})
                endif()
            endforeach()
        endif()
    endforeach()
    # These two link another build of the library, so each stays a program of its own folder.
    if(TARGET test_unit_runtime_single_rounding)
        target_link_libraries(test_unit_runtime_single_rounding PRIVATE corvane_rt_single_rounding)
    endif()
    if(TARGET test_unit_runtime_observer)
        target_link_libraries(test_unit_runtime_observer PRIVATE corvane_rt_observer)
    endif()
endfunction()
cmake_language(DEFER CALL corvane_rt_link_tests)

# The kernel names for the compiler (a chosen kernel the library lacks stops generate), and the
# library's headers and host archive beside the program, where the runtime generator finds them.
file(STRINGS ${CORVANE_RT_DIR}/kernels.list corvane_rt_kernel_lines REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
set(corvane_rt_kernels_inc "")
foreach(kernel ${corvane_rt_kernel_lines})
    string(APPEND corvane_rt_kernels_inc "\"${kernel}\",\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/corvane_rt_kernels.inc CONTENT "${corvane_rt_kernels_inc}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CORVANE_RT_DIR}/kernels.list)
# The copy users get (beside the program, installed, copied by generate) is never instrumented:
# a sanitizer build of the tool must still hand out a library a plain compiler links. In the
# plain build it is corvane_rt, archived from the same objects.
if(CORVANE_SANITIZE)
    corvane_rt_host_library(corvane_rt_dist)
    if(CORVANE_RT_SINGLE_ROUNDING)
        target_compile_definitions(corvane_rt_dist PUBLIC CORVANE_RT_SINGLE_ROUNDING)
    endif()
    target_compile_options(corvane_rt_dist PRIVATE -fno-sanitize=all)
else()
    add_library(corvane_rt_dist STATIC)
    target_link_libraries(corvane_rt_dist PUBLIC corvane_rt_objects)
endif()
add_custom_command(TARGET corvane_rt_dist POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CORVANE_RT_DIR}/include ${CMAKE_BINARY_DIR}/runtime/include
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:corvane_rt_dist> ${CMAKE_BINARY_DIR}/runtime/lib/libcorvane_rt.a
    VERBATIM)
# The in-sensor family's run time reads a per-tensor int8 dense layer's weights grouped by two
# output channels (the generator lays them out so for it): the host copy generate ships beside
# such a model, which validate links; the plain library would read them as groups of six.
corvane_rt_host_library(corvane_rt_dist_dense_pairs)
target_compile_definitions(corvane_rt_dist_dense_pairs PRIVATE CORVANE_RT_DENSE_GROUP=2)
if(CORVANE_RT_SINGLE_ROUNDING)
    target_compile_definitions(corvane_rt_dist_dense_pairs PUBLIC CORVANE_RT_SINGLE_ROUNDING)
endif()
if(CORVANE_SANITIZE)
    target_compile_options(corvane_rt_dist_dense_pairs PRIVATE -fno-sanitize=all)
endif()
add_custom_command(TARGET corvane_rt_dist_dense_pairs POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/runtime/lib/dense_pairs
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:corvane_rt_dist_dense_pairs>
            ${CMAKE_BINARY_DIR}/runtime/lib/dense_pairs/libcorvane_rt.a
    VERBATIM)
add_dependencies(corvane corvane_rt corvane_rt_dist corvane_rt_dist_dense_pairs)
install(DIRECTORY ${CORVANE_RT_DIR}/include/ DESTINATION share/corvane/runtime/include)
install(FILES $<TARGET_FILE:corvane_rt_dist> DESTINATION share/corvane/runtime/lib RENAME libcorvane_rt.a)
install(FILES $<TARGET_FILE:corvane_rt_dist_dense_pairs> DESTINATION share/corvane/runtime/lib/dense_pairs
        RENAME libcorvane_rt.a)
