// InstanceNormalization (ONNX): each channel of the (batch one) input normalised by its own mean
// and variance over the other axes, then scaled and shifted by that channel's scale and bias:
// y = scale * (x - mean) / sqrt(var + epsilon) + bias. Attribute "epsilon"; parameters "scale"
// and "bias" (one float per channel) absorbed from the constant inputs 1 and 2.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layers/normalization/scale_shift_normalization.hpp"
#include "irs/objects/layer/layer_class_info.hpp"

namespace corvane {

class InstanceNormalization : public ScaleShiftNormalization {
public:
    explicit InstanceNormalization(AILayerDescription description);

    std::string onnx_operator() const override { return "InstanceNormalization"; }
    // Scale and bias from the constant inputs 1 and 2: NotImplementedError naming the layer when
    // either is computed by the model, InvalidModelError when one is not one value per channel.
    void absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) override;
    // The data input's shape; InvalidModelError naming the layer when the scale or the bias does
    // not hold one value per channel.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    // One InstanceNormalization node on the channel-first part it belongs to
    // (instance_norm_onnx_export.cpp).
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    // Float only, batch one.
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;
    // The kernel's view of an input holding the model's channels outside its normalised axes
    // (attribute "channels_axis": a reduction left them under a spatial label): (n, 1, values of a
    // channel, channels), each channel's values together. None for any other input.
    std::optional<AIShape> channels_outer_view() const;

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
