// ScaleBias: out = in * scale + bias along the channel axis of one tensor. The element-wise
// rewrites make it from a multiplication or addition by a per-channel constant, and from an int8
// multiplication by a constant followed by an addition of a constant.
//
// Attributes: "use_bias" (the bias is present; false by default), "use_scale" (the scale is present; true unless
// the C side dropped a scale of ones), "ir_axis" or "axis" (the axis name, CH; both spellings are
// read), and for the int8 form "scaled_scale" and "scaled_zero": the quantisation of in * scale
// before the bias is added, so that the result rounds as the two operators it replaces did.
// Parameters: "scale" then "bias", each one value per channel.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"

namespace corvane {

class ScaleBias : public ComputationLayer {
public:
    // InvalidModelError naming the layer when the parameters do not match the scale and bias
    // the attributes announce.
    explicit ScaleBias(AILayerDescription description);

    bool use_scale() const;
    bool use_bias() const;
    // The axis the scale and bias run along (CH unless the record says otherwise).
    AIShapeMap axis() const;

    bool is_scale_bias() const override { return true; }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    // One multiply-add per output element.
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    // The output has the input's shape; AssertionError naming the layer without exactly one input.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::vector<std::string> _get_param_names() const override;

    // ---- C side ----
    // Float in, out and parameters: all float. int8 in and out with int8 scale and bias of one
    // quantisation each and the intermediate quantisation: the codes are kept. Anything else, and
    // an axis other than CH, is NotImplementedError naming the layer and its formats.
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    // Before the weights become tensors: a float scale of ones is dropped (the kernel only adds)
    // and a parameter holding one value repeated is kept as that one value (the kernel broadcasts it).
    void resize_weights(Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;
    // The output takes the input's buffer when no later layer reads the input.
    void add_overlay_info(AIGraph* graph, Context* context, AILayer* wrapper) override;

    // ---- rewrite: a pure scale followed by a pure bias ----
    // This layer scales without a bias and its only consumer is a float ScaleBias that adds a
    // bias with a scale of ones: the two become one layer computing the same two roundings.
    // Keras BatchNormalization on the last axis: scale = gamma / sqrt(variance + epsilon),
    // bias = beta - mean * scale.
    static std::vector<AILayerDescription> import_keras_layer(const KerasImportCall& call);
    // ONNX BatchNormalization at inference: a ScaleBias on CH whose scale and bias come from the
    // node's constant scale, B, mean and var (attribute "epsilon" kept for that); the training
    // form is NotImplementedError naming the node.
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static bool is_onnx_channel_first(Logger* logger, AILayerType layer_type);
    // The statistics inputs of the ONNX form become the parameters.
    void absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) override;
    // The data input stays; the constant statistics may go.
    bool input_can_be_removed(const std::vector<int>& input_index) const override;
    static LayerRewrite::CheckFunction can_merge_following;
    static LayerRewrite::ApplyFunction merge_following;

    // ---- ONNX export (scale_bias_onnx_export.cpp) ----
    // Mul then Add on the channel axis (either left out when the layer has none).
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
