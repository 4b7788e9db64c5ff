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
    # Test programs (one a folder): units whose file-level fixtures or constants share a name with a
    # neighbour's.
    tests/e2e/generate/test_e2e_concurrent_runs.cpp
    tests/e2e/generate/test_e2e_constant_activation.cpp
    tests/e2e/generate/test_e2e_converter_models.cpp
    tests/e2e/generate/test_e2e_forced_io_types.cpp
    tests/e2e/generate/test_e2e_gather.cpp
    tests/e2e/generate/test_e2e_generate_models.cpp
    tests/e2e/generate/test_e2e_input_layouts.cpp
    tests/e2e/generate/test_e2e_int16_reference.cpp
    tests/e2e/generate/test_e2e_layer_compression.cpp
    tests/e2e/generate/test_e2e_lstm.cpp
    tests/e2e/generate/test_e2e_onnx_conv_pool.cpp
    tests/e2e/generate/test_e2e_onnx_validate.cpp
    tests/e2e/generate/test_e2e_proof.cpp
    tests/e2e/generate/test_e2e_reduce_any.cpp
    tests/e2e/generate/test_e2e_scale_bias.cpp
    tests/e2e/generate/test_e2e_slice.cpp
    tests/e2e/generate/test_e2e_split_chain.cpp
    tests/e2e/generate/test_e2e_tile.cpp
    tests/e2e/generate/test_e2e_topk.cpp
    tests/e2e/generate/test_e2e_validate_from_c_info.cpp
    tests/unit/allocation/test_heap_overlay_allocator.cpp
    tests/unit/allocation/test_heap_overlay_pool.cpp
    tests/unit/allocation/test_opt_time.cpp
    tests/unit/allocation/test_overlay_info_adder.cpp
    tests/unit/analysis/test_weights_passes.cpp
    tests/unit/builds/test_compact_c_data.cpp
    tests/unit/builds/test_object_cache.cpp
    tests/unit/builds/test_object_cache_folders.cpp
    tests/unit/builds/test_relocatable.cpp
    tests/unit/builds/test_rt_memory_size_computer.cpp
    tests/unit/builds/test_run_build_folder.cpp
    tests/unit/c_writers/test_lite_generate.cpp
    tests/unit/c_writers/test_network_c_writers.cpp
    tests/unit/c_writers/test_onnx_layer_nodes.cpp
    tests/unit/conv_2d/test_conv_2d_c_check.cpp
    tests/unit/conv_2d/test_conv_2d_kernels.cpp
    tests/unit/conv_2d/test_conv_2d_missing_params.cpp
    tests/unit/conv_2d/test_conv_2d_onnx.cpp
    tests/unit/conv_2d/test_conv_2d_prune.cpp
    tests/unit/conv_2d/test_conv_2d_scratch_render.cpp
    tests/unit/conv_2d/test_conv_2d_split.cpp
    tests/unit/conv_2d/test_conv_2d_tflite.cpp
    tests/unit/conv_2d/test_conv_2d_txu.cpp
    tests/unit/dense/test_dense_fused_activation.cpp
    tests/unit/dense/test_gemm_layout.cpp
    tests/unit/eltwise/test_eltwise_merge.cpp
    tests/unit/eltwise/test_eltwise_rewrites.cpp
    tests/unit/eltwise/test_eltwise_splits.cpp
    tests/unit/formats/test_formats_propagator.cpp
    tests/unit/graph_passes/test_constant_layers_removal.cpp
    tests/unit/graph_passes/test_simplifier.cpp
    tests/unit/irs_objects/test_ai_tensor.cpp
    tests/unit/keras/test_keras_variants.cpp
    tests/unit/layer/test_layer_optimization.cpp
    tests/unit/layer/test_layer_params.cpp
    tests/unit/layer/test_layer_render.cpp
    tests/unit/layer/test_layer_shapes.cpp
    tests/unit/layer/test_layer_stores.cpp
    tests/unit/layers/test_input_layer.cpp
    tests/unit/layers/test_input_transpose.cpp
    tests/unit/layers/test_layer_bases.cpp
    tests/unit/layers/test_nonlinear_functions.cpp
    tests/unit/layers/test_range_shape.cpp
    tests/unit/layers/test_scale_bias_onnx.cpp
    tests/unit/layers/test_tile.cpp
    tests/unit/lstm/test_lstm_onnx_import.cpp
    tests/unit/nonlinear/test_nonlinearity.cpp
    tests/unit/nonlinear/test_nonlinearity_overlay.cpp
    tests/unit/nonlinear/test_nonlinearity_rewrites.cpp
    tests/unit/pad/test_pad.cpp
    tests/unit/placeholder/test_placeholder_weights.cpp
    tests/unit/rendering/test_lite_renderers.cpp
    tests/unit/rendering/test_net_nodes_renderer.cpp
    tests/unit/rendering/test_strings_states_complexity.cpp
    tests/unit/reports/test_report_c_info_generator.cpp
    tests/unit/reports/test_report_tables.cpp
    tests/unit/runtime/test_kernels_list.cpp
    tests/unit/runtime/test_layers_tflm.cpp
    tests/unit/runtime/test_lstm_kernel.cpp
    tests/unit/runtime/test_matmul_kernel.cpp
    tests/unit/runtime/test_models_c.cpp
    tests/unit/runtime/test_qemu.cpp
    tests/unit/runtime/test_resize_kernel.cpp
    tests/unit/runtime/test_scatter_kernel.cpp
    tests/unit/runtime/test_slice_kernel.cpp
    tests/unit/runtime/test_time_delay_kernel.cpp
    tests/unit/runtime/test_tree_ensemble_kernel.cpp
    tests/unit/tensor_passes/test_onnx_export_passes.cpp
    tests/unit/tensor_passes/test_tensors_adder.cpp
    tests/unit/tflite/test_tflite_import_corruptions.cpp
    tests/unit/tflite/test_tflite_importer.cpp
    tests/unit/tflite/test_tflite_model.cpp
    tests/unit/tflite/test_tflite_operator_walk.cpp
    tests/unit/tflite/test_tflite_options.cpp
    tests/unit/utilities/test_json_schema_suite.cpp
    tests/unit/utilities/test_json_schema_validator.cpp
    tests/unit/utilities/test_npy.cpp
    tests/unit/utilities/test_py_format.cpp
    tests/unit/utilities/test_weight_bytes.cpp
    tests/unit/validation/test_l2r_computer_merge.cpp
    tests/unit/validation/test_metrics_computer.cpp
    tests/unit/validation/test_onnx_runner.cpp
    tests/unit/validation/test_reference_json_mode.cpp
    tests/unit/validation/test_tflite_runner.cpp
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
