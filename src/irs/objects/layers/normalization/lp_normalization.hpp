// Normalization: every line along one axis divided by its Lp norm — ONNX LpNormalization (p 1
// or 2, axis), TFLite L2_NORMALIZATION (p 2, the last axis; float, and int8 with the framework's
// fixed output scale 1/128 and zero point 0). Attributes "orig_axis" (a position of the source
// model's shape, negative from the end), "p", "epsilon" (the norm's lower bound: 0 for ONNX,
// TFLite's 1e-6); written by the shape computation: "ir_axis" (the axis label).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/inplace_layer.hpp"

namespace corvane {

class Normalization : public InPlaceLayer {
public:
    explicit Normalization(AILayerDescription description);

    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::vector<int> get_independent_formats_idx(Direction direction) const override {
        return _no_independent_formats(direction);
    }
    // The axis is a position of the input: where a batch of one put in front gives that position
    // another label (a one-axis tensor's lone axis, a batch above one, made data axes), the label
    // is taken again.
    bool _optimize_add_batch_one() override;
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    // The input's shape; InvalidModelError naming the layer when the axis is outside it.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override {
        return {true, false, "LpNormalization"};
    }
    // One LpNormalization node along the exported position of the axis; with a lower bound on
    // the norm (TFLite's epsilon, p 2) the nodes ReduceL2, Max and Div.
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    // int8 on its codes when the input is int8 and the output int8 of scale 1/128, zero point 0
    // (p 2); else float.
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;

    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
