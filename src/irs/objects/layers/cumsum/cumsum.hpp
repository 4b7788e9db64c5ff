// CumSum (ONNX CumSum, TFLite CUMSUM): the running sum of the input along one axis, of the input's shape; "exclusive"
// leaves each element out of its own sum (the first is 0), "reverse" sums from the end.
//
// Attributes: "exclusive", "reverse" (0 or 1); "rounding" (marked on an ONNX import);
// "orig_axis" (the axis as a position of the model's shape, negative from the end), taken from
// the constant axis input; written by the shape computation: "ir_axis" (the axis label).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/layer_class_info.hpp"

namespace corvane {

class CumSum : public AILayer {
public:
    explicit CumSum(AILayerDescription description);

    // One addition an element.
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList&) override;
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::vector<int> get_independent_formats_idx(Direction direction) const override {
        return _no_independent_formats(direction);
    }
    // The axis from the constant second input; NotImplementedError naming the layer when it is
    // computed at run time, InvalidModelError when it holds other than one integer.
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>& input_values) override;
    bool input_can_be_removed(const std::vector<int>& input_index) const override {
        return input_index == std::vector<int>{1} && is_attribute("orig_axis");
    }
    // The data's shape; InvalidModelError naming the layer for an axis outside it.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    // A constant input summed here (in the input's number type, as the kernel sums).
    std::optional<ValueArrays> compute_out_values(const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values,
                                                  const ShapeList& out_shapes) override;
    // A batch above one made a data axis puts an axis in front of the model's: the position the
    // model gives moves with it.
    bool _optimize_add_batch_one() override;

    // float32, int32 and int64 data with the output of the same format, or int8 data and output
    // of one scale and zero point each (an input scale below 2^19 times the output's) outside an
    // ONNX graph; other formats and axes outside the kernel's (n, h, w, ch) tensors are refused
    // by name.
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;

    // ---- ONNX export: one CumSum node, its axis an initialiser ----
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override { return {true, false, "CumSum"}; }
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static void get_description(OperatorDescriptor& op_desc);

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
