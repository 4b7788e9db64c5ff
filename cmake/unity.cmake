# Unity builds (CORVANE_UNITY): a target's units are compiled in batches of eight, one compiler
# run parsing the shared headers (the standard library, JSON, fmt, ONNX's protobuf classes) once a
# batch instead of once a unit. Those headers are most of every unit's compile: a batch costs
# about the time of three units alone. Off by default, so a developer's rebuild after an edit
# recompiles one unit, not its batch; CI (scripts/build-and-test) turns it on.
#
# A unit whose file-local helpers share a name and signature with another unit's (two
# anonymous-namespace `debug` functions meet in one batch as a redefinition), or whose local
# aliases clash with the project's, is compiled alone: list it below (tools/unity_alone_scan.py
# lists the likely ones).
set(CORVANE_UNITY_BATCH_SIZE 8 CACHE STRING "Units per batch of a unity build")
set(CORVANE_UNITY_ALONE
    src/cli/option_checks.cpp
    src/core/logging.cpp
    src/formats/onnx/onnx_model.cpp
    src/irs/objects/ai_format.cpp
    src/irs/objects/layer/ai_layer_dump.cpp
    src/irs/objects/layer/ai_layer_shapes.cpp
    src/irs/objects/layer/ai_layer_stores.cpp
    src/irs/objects/layers/bases/nonlinear_layer_remap.cpp
    src/irs/objects/layers/bases/padding_layer.cpp
    src/irs/objects/layers/conv_2d/conv_2d_channel_first.cpp
    src/irs/objects/layers/conv_2d/conv_2d_dilated.cpp
    src/irs/objects/layers/conv_2d/conv_2d_prune.cpp
    src/irs/objects/layers/conv_2d/conv_2d_render.cpp
    src/irs/objects/layers/conv_2d/conv_2d_scratch_render.cpp
    src/irs/objects/layers/conv_2d/conv_2d_split.cpp
    src/irs/objects/layers/conversion/conversion_layer.cpp
    src/irs/objects/layers/dense/dense_params.cpp
    src/irs/objects/layers/dense/dense_render.cpp
    src/irs/objects/layers/eltwise/eltwise_rewrites.cpp
    src/irs/objects/layers/eltwise/eltwise_splits.cpp
    src/irs/objects/layers/float_run.cpp
    src/irs/objects/layers/gather/gather_elements.cpp
    src/irs/objects/layers/gather/gather_nd.cpp
    src/irs/objects/layers/gemm/gemm_onnx.cpp
    src/irs/objects/layers/gemm/gemm_rewrites.cpp
    src/irs/objects/layers/gemm/gemm_transposes.cpp
    src/irs/objects/layers/lstm/lstm.cpp
    src/irs/objects/layers/lstm/lstm_render.cpp
    src/irs/objects/layers/nonlinearity/nonlinearity_render.cpp
    src/irs/objects/layers/nonlinearity/nonlinearity_rewrites.cpp
    src/irs/objects/layers/placeholder/placeholder_weights.cpp
    src/irs/objects/layers/reduce/reduce_onnx_export.cpp
    src/irs/objects/layers/reshape/reshape_onnx_import.cpp
    src/irs/objects/layers/scatter/scatter_nd.cpp
    src/irs/objects/layers/slice/slice.cpp
    src/irs/objects/layers/space_batch/space_batch.cpp
    src/irs/objects/layers/tile/tile_import.cpp
    src/irs/objects/layers/transpose/transpose_import.cpp
    src/irs/objects/layers/transpose/transpose_shapes.cpp
    src/irs/objects/layers/tree_ensemble/tree_ensemble_import.cpp
    src/irs/report/model_report_store.cpp
    src/irs/report/tensor_detail.cpp
    src/passes/backend/builds/kwarn_epoch_controller.cpp
    src/passes/backend/builds/relocatable_generator.cpp
    src/passes/backend/builds/relocatable_object_builder.cpp
    src/passes/backend/supported_ops/supported_ops.cpp
    src/passes/backend/validation/c_ai_runner.cpp
    src/passes/backend/validation/io_data_setter.cpp
    src/passes/backend/validation/l2r_computer.cpp
    src/passes/frontend/keras/keras_model_walk.cpp
    src/passes/frontend/keras/keras_weight_checks.cpp
    src/passes/frontend/keras_importer.cpp
    src/passes/frontend/onnx/onnx_node_walk.cpp
    src/passes/middleend/rendering/net_nodes_renderer.cpp
    src/passes/middleend/rendering/renderer.cpp
    src/passes/middleend/rendering/states_buffers_renderer.cpp
    src/passes/middleend/tensors/onnx_shape_mapper.cpp
    src/passes/middleend/tensors/tensors_adder.cpp
    src/utilities/c_info/graph.cpp
    src/utilities/py_format.cpp
)

function(corvane_unity_target target)
    if(NOT CORVANE_UNITY)
        return()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CORVANE_UNITY_BATCH_SIZE})
    foreach(alone ${CORVANE_UNITY_ALONE})
        set_source_files_properties(${CMAKE_SOURCE_DIR}/${alone} TARGET_DIRECTORY ${target}
                                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
endfunction()
