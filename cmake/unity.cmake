# Unity builds (CORVANE_UNITY): a target's units are compiled in batches of thirty-two (the
# library's of sixty-four, CORVANE_UNITY_LIBRARY_BATCH_SIZE below), one compiler
# run parsing the shared headers (the standard library, JSON, fmt, ONNX's protobuf classes) once a
# batch instead of once a unit. Those headers are most of every unit's compile: a batch costs
# about the time of three units alone. Each batch also compiles and optimises its own copy of every
# inline and template function its units use (JSON's, fmt's, the containers'): two library batches
# of eight cost 33.6 and 39.2 CPU-s, the same sixteen units in one 27.1 and 30.1 (-O2); seven
# library batches of thirty-two cost 342 CPU-s where the same units in fourteen batches of sixteen
# cost 432 (-O2, cold). Peak memory of a batch of thirty-two: 1.1-1.4 GB. The units whose helpers
# met a neighbour's in the larger batches are listed below. Off by default, so a developer's
# rebuild after an edit recompiles one unit, not its batch; CI (scripts/build-and-test) turns it on.
#
# A unit whose file-local helpers share a name and signature with another unit's (two
# anonymous-namespace `debug` functions meet in one batch as a redefinition), or whose local
# aliases clash with the project's, leaves its neighbours' batches: list it below
# (tools/unity_alone_scan.py lists the likely ones). The units so listed are packed into batches of
# their own where they do not clash with one another (corvane_unity_target below). A test unit
# whose code lives in a namespace named after its file (`namespace unity_<file stem> {`, closed by
# `}  // namespace unity_<file stem>`, its macros undefined at its end) meets no neighbour's names
# and needs no entry.
# A library unit can't wrap its helpers so (its member definitions read them unqualified): it
# gives the clashing ones its file stem as a prefix (gemm_onnx.cpp's `gemm_onnx_debug`) instead.
set(CORVANE_UNITY_BATCH_SIZE 32 CACHE STRING "Units per batch of a unity build")
# The library's batches hold twice as many: its units read much the same headers, so each batch
# left out saves a parse of them and a compile of their inline code. Two library batches of
# thirty-two cost 38.7 + 40.1 CPU-s (-O2), the same units in one 62.8 (peak 1.26 GB against
# 1.09 and 1.10); sanitized (-Og) 47.9 + 50.4 against 82.5 (1.89 GB against 1.39 and 1.45). Peak
# memory of the heaviest library batch of sixty-four: 2.3 GB (-O2), 3.0 GB (sanitized).
set(CORVANE_UNITY_LIBRARY_BATCH_SIZE 64 CACHE STRING "Units per batch of the library's unity build")
set(CORVANE_UNITY_ALONE
    # A unit added to the library: kept out of the batches so that their composition (and the
    # compiler cache's hits on them) does not shift.
    src/irs/objects/layers/conv_2d/conv_2d_run_time_weights.cpp
    src/passes/frontend/onnx/onnx_operator_spell_out.cpp
    src/passes/frontend/onnx/onnx_function_spell_out.cpp
    src/passes/frontend/onnx/onnx_shape_fold.cpp
    src/passes/frontend/onnx/onnx_signal_fold.cpp
    src/passes/frontend/onnx/onnx_branch_inline.cpp
    src/passes/frontend/onnx/onnx_pool_spell_out.cpp
    src/irs/objects/layers/recurrent/recurrent_onnx_export.cpp
    src/irs/objects/layers/det/det.cpp
    src/irs/objects/layers/tfidf/tfidf_vectorizer.cpp
    # Library units whose file-local helpers (`debug`, `flag`, `kOptional`, ...) share a name with
    # a neighbour's in batches of thirty-two (tools/unity_alone_scan.py's test, run over the
    # configured batches until none met).
    src/passes/backend/builds/kwarn_epoch_controller.cpp
    src/passes/backend/c_writers/custom_layers_checker.cpp
    src/irs/helpers/subgraph_matcher.cpp
    src/irs/objects/layers/bases/multiple_output_layer.cpp
    src/irs/objects/layers/bases/padding_layer.cpp
    src/irs/objects/layers/conv_2d/conv_2d_params.cpp
    src/irs/objects/layers/conv_2d/conv_2d_scratch_render.cpp
    src/irs/objects/layers/conv_2d/conv_2d_split.cpp
    src/irs/objects/layers/conv_transpose/conv_transpose.cpp
    src/irs/objects/layers/conv_transpose/conv_transpose_onnx.cpp
    src/irs/objects/layers/einsum/einsum.cpp
    src/irs/objects/layers/eltwise/eltwise_merge.cpp
    src/irs/objects/layers/eltwise/eltwise_rewrites.cpp
    src/irs/objects/layers/reduce/reduce_onnx.cpp
    src/irs/objects/layers/scatter/scatter_nd.cpp
    src/irs/objects/layers/slice/slice.cpp
    src/irs/report/c_model_report_desc.cpp
    src/utilities/c_info/old_school_adapter.cpp
    src/irs/objects/layers/conversion/conversion_onnx.cpp
    src/irs/objects/layers/fill/fill.cpp
    src/irs/objects/layers/gather/gather_onnx_export.cpp
    src/irs/objects/layers/gemm/gemm.cpp
    src/irs/objects/layers/lstm/lstm.cpp
    src/irs/objects/layers/lstm/lstm_render.cpp
    src/passes/ai_pass_factory_qvm_ai.cpp
    src/passes/backend/builds/c_library_builder.cpp
    src/passes/middleend/analysis/c_mapper.cpp
    src/irs/objects/layers/tree_ensemble/tree_ensemble_import.cpp
    # File-local names met by a neighbour's in the library's batches of sixty-four
    # (CORVANE_UNITY_LIBRARY_BATCH_SIZE; tools/unity_groups.py's pairwise test over the configured batches).
    src/irs/objects/ai_network.cpp
    src/irs/objects/ai_tensor.cpp
    src/irs/objects/elements_padding.cpp
    src/irs/objects/layer/ai_layer_dump.cpp
    src/irs/objects/layer/ai_layer_lite.cpp
    src/irs/objects/layers/conv_2d/conv_2d_formats_fixer.cpp
    src/irs/objects/layers/conv_2d/conv_2d_kernels.cpp
    src/irs/objects/layers/dense/dense.cpp
    src/irs/objects/layers/detection/detection.cpp
    src/irs/objects/layers/eltwise/eltwise_formats.cpp
    src/irs/objects/layers/nonlinearity/nonlinearity_onnx_import.cpp
    src/irs/objects/layers/nonlinearity/nonlinearity_values.cpp
    src/irs/objects/layers/normalization/layer_normalization.cpp
    src/irs/objects/layers/normalization/lrn.cpp
    src/irs/objects/layers/tile/tile.cpp
    src/passes/backend/c_writers/template_filler.cpp
    src/passes/backend/reports/analytics.cpp
    src/passes/backend/reports/reports_generator.cpp
    src/passes/backend/reports/zaruzo_report.cpp
    src/passes/backend/supported_ops/supported_operators_report.cpp
    src/passes/backend/validation/io_data_setter.cpp
    src/passes/middleend/graph/constant_layers_removal.cpp
    # Its file-local `Range` hides the Range layer class from the units after it.
    src/formats/onnx/onnx_quantisation.cpp
    # Met a neighbour's `debug`, `first_shape`, `kernel_axis`, `first_port`, `per_channel` or
    # `deref` (or, nonlinearity_rewrites.cpp, whose local alias `Range` met the Range layer class)
    # once the folder lock's unit moved from src/cli to src/utilities and the batches
    # after it shifted by one.
    src/irs/objects/layers/transpose/transpose_shapes.cpp
    src/passes/backend/c_writers/network_c_view.cpp
    src/passes/middleend/analysis/opt_fold_transpose_dense_rows.cpp
    src/irs/objects/layers/dense/dense_params.cpp
    src/irs/objects/layers/nonlinearity/nonlinearity_rewrites.cpp
)

# Units that fail beside the others for reasons the scan does not see: a target's units listed
# here share one batch of their own, never packed with the rest (add one only if it agrees with
# those already listed).
set(CORVANE_UNITY_SOLO
    # Library units whose local `json` is nlohmann::json, where the library's own alias (read by
    # their neighbours, listed ones included) is the ordered one; the scan takes a `json` alias for
    # a harmless one. Among themselves they agree (the same alias): the three alone cost 37.9
    # CPU-s, in one batch 23.9, the batch 1.7 s longer than keras_importer.cpp alone (-O2).
    src/passes/frontend/keras/keras_model_walk.cpp
    src/passes/frontend/keras/keras_weight_checks.cpp
    src/passes/frontend/keras_importer.cpp
)

if(CORVANE_UNITY)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()

# The batches are named here (GROUP mode) rather than left to CMake: the target's other units in
# chunks of CORVANE_UNITY_BATCH_SIZE in source order, as CMake's own batches would be, and the
# units listed above packed among themselves by tools/unity_groups.py, which puts two in one batch
# only when neither declares a file-local name the other declares or reads from a test header. A
# unit alone costs its own parse of every shared header; some 120 test units were compiled so.
# PACK_ALL: every unit of the target goes through the packer, as if listed above.
# BATCH_SIZE: units per batch, CORVANE_UNITY_BATCH_SIZE by default.
function(corvane_unity_target target)
    if(NOT CORVANE_UNITY)
        return()
    endif()
    cmake_parse_arguments(PARSE_ARGV 1 unity "PACK_ALL" "BATCH_SIZE" "")
    if(NOT unity_BATCH_SIZE)
        set(unity_BATCH_SIZE ${CORVANE_UNITY_BATCH_SIZE})
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    get_target_property(sources ${target} SOURCES)
    set(kept)
    set(packable)
    set(solo)
    foreach(src ${sources})
        if(NOT src MATCHES "\\.(cpp|cc|cxx)$")
            continue()
        endif()
        if(NOT IS_ABSOLUTE ${src})
            set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
        endif()
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
        if(rel IN_LIST CORVANE_UNITY_SOLO)
            list(APPEND solo ${src})
        elseif(unity_PACK_ALL OR rel IN_LIST CORVANE_UNITY_ALONE)
            list(APPEND packable ${rel})
        else()
            list(APPEND kept ${src})
        endif()
    endforeach()
    set(count 0)
    set(batch 0)
    foreach(src ${kept})
        set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${batch}")
        math(EXPR count "${count} + 1")
        if(count EQUAL unity_BATCH_SIZE)
            set(count 0)
            math(EXPR batch "${batch} + 1")
        endif()
    endforeach()
    list(LENGTH solo n_solo)
    if(n_solo GREATER 1)
        set_source_files_properties(${solo} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "solo")
    endif()
    list(LENGTH packable n_packable)
    if(n_packable GREATER 1)
        execute_process(
            COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/unity_groups.py ${CMAKE_SOURCE_DIR}
                    ${unity_BATCH_SIZE} ${packable}
            OUTPUT_VARIABLE groups RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "tools/unity_groups.py failed (${status}) for ${target}")
        endif()
        string(REPLACE "\n" ";" lines "${groups}")
        set(group 0)
        foreach(line ${lines})
            string(REPLACE "," ";" members "${line}")
            foreach(rel ${members})
                set_source_files_properties(${CMAKE_SOURCE_DIR}/${rel} TARGET_DIRECTORY ${target}
                                            PROPERTIES UNITY_GROUP "packed_${group}")
            endforeach()
            math(EXPR group "${group} + 1")
        endforeach()
    endif()
endfunction()
