// Reverse (TFLite REVERSE_V2): the data input with the order of one axis reversed; the output
// has the input's shape. "orig_axis" is the axis as the model numbers it, "axis" its axis name.
#pragma once

#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/data_movement_layer.hpp"

namespace corvane {

class Reverse : public DataMovementLayer {
public:
    explicit Reverse(AILayerDescription description);

    // One sample's elements, 0 when the reversed axis holds one element.
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList&) override;
    std::vector<std::string> _get_param_names() const override { return {}; }
    // Reversing an axis of one element changes nothing (kept when it alone feeds nothing behind an input).
    bool to_be_removed(AIGraph* graph) const override;
    bool is_passthrough() const override { return true; }
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    // A constant input is reversed here (numpy's flip).
    std::optional<ValueArrays> compute_out_values(const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values,
                                                  const ShapeList& out_shapes) override;
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }

    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;

    // ---- ONNX export (reverse_onnx_export.cpp): a backward Slice ----
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static void get_description(OperatorDescriptor& op_desc);

    CORVANE_LAYER_CLASS_RECORD()

private:
    // The size of the reversed axis in the first input shape of `shapes` (1 when unknown).
    std::int64_t reversed_size(const ShapeList& shapes) const;
};

}  // namespace corvane
