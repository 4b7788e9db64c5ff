// ArgMinMax: along one axis of its input, the position of the largest (ARG_MAX, ArgMax) or
// smallest (ARG_MIN, ArgMin) element of every line, as int32 whatever type the model declares
// (the positions fit). TFLite drops the axis; ONNX keeps it with size one unless keepdims = 0.
//
// Attributes: "is_min" (0 or 1), "orig_axis" (the axis as a position of the source model's
// shape, negative from the end), "keepdims" (0 or 1), "select_last_index" (ties give the last
// position; ONNX); written by the shape computation: "ir_axis" (the axis label).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layer/ai_layer.hpp"

namespace corvane {

class ArgMinMax : public AILayer {
public:
    explicit ArgMinMax(AILayerDescription description);

    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::vector<int> get_independent_formats_idx(Direction direction) const override {
        return _no_independent_formats(direction);
    }
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    // The input's shape without the axis (or with it of size one when keepdims); InvalidModelError
    // naming the layer when the axis is outside the input.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    // A batch above one made a data axis puts an axis in front of the model's: the position the
    // model gives moves with it.
    bool _optimize_add_batch_one() override;
    // The positions are int32 whatever the model says.
    AIFormatMap compute_formats(AIGraph& graph, bool skip_out_formats = false) override;

    // Float input runs as float; int8 and uint8 inputs run on their codes (same order); any other
    // format goes through float.
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;

    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    // One ArgMax/ArgMin node, its int64 output cast to the layer's int32.
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    bool is_min() const;

    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
