// TopK: along one axis of its data input, the k largest (or smallest) elements and their
// positions along that axis (TFLite TOPK_V2, ONNX TopK). Two outputs: the values (the input's
// format) and the indices (int32). Equal values keep their input order: the lower index first.
//
// Attributes: "orig_axis" (the axis as a position of the source model's shape, negative from
// the end; TOPK_V2 always takes the last axis), "largest" (1 or 0), "sorted" (ONNX; the kernel
// always sorts); written by the shape computation: "ir_axis" and "c_axis" (the axis label).
// Parameter "k": int32 [1], from the TFLite operator or the Keras TensorFlow-operator layer, or
// absorbed from the ONNX input 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/keras_tf_op_layer.hpp"
#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/multiple_output_layer.hpp"

namespace corvane {

class TopK : public MultipleOutputLayer {
public:
    explicit TopK(AILayerDescription description);

    int _get_output_tensors_number() const override { return 2; }
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    bool is_topk() const override { return true; }
    std::vector<std::string> _get_param_names() const override;
    std::set<std::string> get_json_input_layers() const override { return {"TopK"}; }
    std::vector<int> get_independent_formats_idx(Direction direction) const override {
        return _no_independent_formats(direction);
    }
    // k from the constant input 1 (ONNX), once.
    void absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) override;
    // Both outputs: the input's shape with k on the selection axis. InvalidModelError naming the
    // layer when k is below 1 or above the axis' size (the kernel would read past the input).
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr, nullptr};
    }
    bool input_can_be_removed(const std::vector<int>& input_index) const override {
        return input_index == std::vector<int>{1};
    }
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override { return {true, false, "TopK"}; }
    // One TopK node, its int64 indices cast to the layer's int32 (topk_onnx_export.cpp).
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    // The indices are int32 whatever the model says.
    AIFormatMap compute_formats(AIGraph& graph, bool skip_out_formats = false) override;

    // ---- C side (topk_render.cpp) ----
    // Float values run as float; int8 and uint8 values run on the codes, as the framework
    // compares and copies them; any other format goes through float.
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;
    bool is_passthrough() const override { return true; }

    // The selection k (first value of the parameter); none before it is known.
    std::optional<std::int64_t> k() const;

    // ---- import (topk_import.cpp) ----
    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    // A Keras TensorFlow-operator layer "TopKV2" (k the constant operand 1) or "TopK" (k the
    // node's attribute "k"): one TopK record on the last axis, largest, "sorted" from the node
    // (default true), whose two outputs are the Keras layer's tensors 0 (values) and 1 (indices).
    // AssertionError "Unexpected op: {}" for another type; NotImplementedError for a k the model
    // computes, k = 0, indices other than int32 and a selection over the batch; ValueError for a
    // missing, non-integer or negative k and a k above the size of the last axis.
    static std::vector<KerasTfOpRecord> import_keras_tensorflow_op_layer(Logger* logger, const KerasTfOpLayer& raw_layer,
                                                                         const std::vector<KerasTfOpInput>& inputs);

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
