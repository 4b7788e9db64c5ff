// LayerNormalization (ONNX, opset 17): every group of elements that differ only along the axes
// from "orig_axis" to the last one normalised by its own mean and variance, then scaled and
// shifted element-wise: y = scale * (x - mean) / sqrt(var + epsilon) + bias. Attributes
// "orig_axis" (a position of the source model's shape, negative from the end) or, from Keras,
// "orig_axes" (the normalised positions themselves, any set after the batch), "epsilon";
// written by the shape computation: "ir_axes" (the labels of the normalised axes). Parameters
// "scale" and "bias" from the constant inputs 1 and 2 (B optional: zeros) or Keras' gamma and
// beta (ones and zeros without scale or center), held in the C tensor order of the normalised axes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/inplace_layer.hpp"

namespace corvane {

class LayerNormalization : public InPlaceLayer {
public:
    explicit LayerNormalization(AILayerDescription description);

    bool is_layer_normalization() const override { return true; }
    // About 12 operations per output element (the root counted as 10 per group, spread).
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    std::vector<std::string> _get_param_names() const override { return {"scale", "bias"}; }
    std::vector<int> get_independent_formats_idx(Direction direction) const override {
        return _no_independent_formats(direction);
    }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    // Scale and B from the constant inputs: NotImplementedError naming the layer when either is
    // computed by the model; InvalidModelError when one does not broadcast over the normalised axes.
    void absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) override;
    // The data input's shape; InvalidModelError naming the layer when the axis is outside it.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    bool input_can_be_removed(const std::vector<int>& input_index) const override {
        return !input_index.empty() && input_index[0] != 0;
    }
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override {
        return {true, false, "LayerNormalization"};
    }
    // One LayerNormalization node over the trailing axes of the exported shape.
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    // Float only, batch one, normalised axes among h, w and ch.
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;

    // The labels of the normalised axes, in the input's order.
    std::vector<AIShapeMap> normalised_axes() const;

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static std::vector<AILayerDescription> import_keras_layer(const KerasImportCall& call);
    static bool is_onnx_channel_first(Logger*, AILayerType) { return true; }

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
