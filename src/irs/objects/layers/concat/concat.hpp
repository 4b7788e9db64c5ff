// The concatenation layer: joins its inputs into one output along one axis.
//
// Attributes: "orig_axis" (the model's axis index, negative from the end), "axis" (the axis
// name in the model view, derived from "orig_axis" by shape inference), "c_axis" (the axis of
// the generated code, set by the C check).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "irs/objects/layers/bases/data_movement_layer.hpp"

namespace corvane {

class Concat : public DataMovementLayer {
public:
    explicit Concat(AILayerDescription description);

    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    std::vector<std::string> _get_param_names() const override { return {}; }
    bool is_concat() const override { return true; }
    bool is_passthrough() const override { return true; }
    bool to_be_removed(AIGraph* graph) const override;

    // In-place concatenation is off: these evaluate its conditions and answer no.
    bool _could_be_inplace(AIGraph& graph) const;
    bool _is_inplace(AIGraph& graph) const { return _could_be_inplace(graph); }
    void add_overlay_info(AIGraph* graph, Context* context, AILayer* wrapper) override;

    AIFormatMap compute_formats(AIGraph& graph, bool skip_out_formats = false) override;
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;

    bool _optimize_add_batch_one() override;
    std::int64_t estimate_activations_size(Context* context) const override;

    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values,
                                                  const ShapeList& out_shapes) override;
    bool input_can_be_removed(const std::vector<int>& input_index) const override;
    void reset_shapes() override;
    void absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) override;
    std::set<std::string> get_json_input_layers() const override { return {"Concat"}; }

    // A constant input's value given the dimensions the kernel reads, with a shape naming the
    // value's own dimensions. The graph and the input port are not consulted; `shape` is the
    // target shape whose generated-code sizes some ranks take. AssertionError for a value of
    // rank 0 or of rank 5 and more; ValueError when the target sizes hold another number of
    // elements. Changes nothing in the layer.
    struct PlaceholderReshape {
        NdArrayPtr values;  // a new array
        AIShape shape;
    };
    PlaceholderReshape reshape_placeholder(AIGraph* graph, int edge_order, const NdArray& param,
                                           const AIShape& shape) const;

    // The concatenation axis: "axis", else "orig_axis".
    Value concat_axis() const;

    // The layer of one TFLite operator, then the activation fused into it.
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    // One Concat of an ONNX Concat or QLinearConcat node, "orig_axis" its axis (default 1);
    // AssertionError "Unexpected layer type: <type>" for any other type.
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);

    // The supported-operators report's texts of each concatenation operator.
    static void get_description(OperatorDescriptor& op_desc);
    static std::string _get_keras_short_name(const OperatorDescriptor& op_desc);

    // ---- ONNX export (concat_onnx_export.cpp) ----
    // One Concat node along the position of its axis in the exported layout.
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
