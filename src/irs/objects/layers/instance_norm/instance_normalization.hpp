// InstanceNormalization (ONNX): each channel of the (batch one) input normalised by its own mean
// and variance over the other axes, then scaled and shifted by that channel's scale and bias:
// y = scale * (x - mean) / sqrt(var + epsilon) + bias. Attribute "epsilon"; parameters "scale"
// and "bias" (one float per channel) absorbed from the constant inputs 1 and 2.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layers/inplace_layer.hpp"
#include "irs/objects/layer/layer_class_info.hpp"

namespace corvane {

class InstanceNormalization : public InPlaceLayer {
public:
    explicit InstanceNormalization(AILayerDescription description);

    // About 12 operations per output element (the root counted as 10).
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    std::vector<std::string> _get_param_names() const override { return {"scale", "bias"}; }
    std::vector<int> get_independent_formats_idx(Direction direction) const override {
        return _no_independent_formats(direction);
    }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    // Scale and bias from the constant inputs 1 and 2: NotImplementedError naming the layer when
    // either is computed by the model, InvalidModelError when one is not one value per channel.
    void absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) override;
    // The data input's shape; InvalidModelError naming the layer when the scale or the bias does
    // not hold one value per channel.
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
        return {true, false, "InstanceNormalization"};
    }
    // One InstanceNormalization node on the channel-first part it belongs to
    // (instance_norm_onnx_export.cpp).
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    // Float only, batch one.
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static bool is_onnx_channel_first(Logger*, AILayerType) { return true; }

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
