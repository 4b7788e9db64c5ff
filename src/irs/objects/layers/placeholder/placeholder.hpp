// A constant array of the network graph (a weight, a bias, a constant operand or a folded
// constant) as a source layer: its one output `out_0` carries the constant to its consumers,
// and the constant is at the same time the layer's parameter `out_0`.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "irs/objects/layers/bases/source_layers.hpp"

namespace corvane {

class Placeholder : public SourceLayer {
public:
    // At most one parameter array. 64-bit integer arrays are held as 32-bit ones (the extreme
    // 64-bit values become the 32-bit ones); a value that does not fit is NotImplementedError.
    // The only optional attribute is "other_shape_maps". No C run-time interface of its own.
    explicit Placeholder(AILayerDescription description);

    bool is_placeholder() const override { return true; }
    std::vector<ApiType> get_internal_apis() const override { return {}; }

    bool _optimize_add_batch_one() override;
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    // The one output shape is the constant's model-view shape.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    // The constant itself (not a copy); none without a value.
    std::optional<ValueArrays> compute_out_values(const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values,
                                                  const ShapeList& out_shapes) override;
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    AIFormatMap compute_formats(AIGraph& graph, bool skip_out_formats = false) override;
    std::vector<std::string> _get_param_names() const override { return {"out_0"}; }
    // The constant's array; none when the placeholder holds no value.
    Value get_value() const override;
    std::set<std::string> get_json_input_layers() const override;
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override {
        return {true, false, "Constant"};
    }
    // The C view of the constant: its format where a kernel reads it as it is (8-bit quantised,
    // float, plain integer, bool), else 32-bit float; the channel-last C weight shape.
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    // A placeholder is rendered by its consumers: asking it for a kernel is a caller's fault.
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;

    // An 8-bit quantised unsigned constant becomes signed: its codes re-quantised with the
    // signed format (zero point - 128), every view's format made signed. Codes that would not
    // fit in 8 signed bits are a ValueError naming the layer; unsigned quantised formats of other
    // sizes are NotImplementedError (not converted half-way); non-quantised ones stay.
    bool to_sssa(ValueMap* created_conversions, AILayerFactory* vovenex_class, AILayerFactory* nuboveth) override;

    // The constant's model-view shape (WEIGHT, DL, "out_0"); null when not set.
    AIShapePtr value_shape() const;

    // ---- weights (placeholder_weights.cpp) ----
    // One PLACEHOLDER tensor per C axis order its consumers read the constant in (named
    // "<name>", "<name>_1", ...), on every edge to a consumer; the consumers' own input shapes
    // on those ports are cleared so that they come from the tensor. True.
    bool build_weight_tensors(AILayerFactory* nuboveth, AIGraph& graph) override;
    // Folds the constant into every consumer as one more parameter record {"values": the
    // constant channel-first in 32-bit float (dequantised), "shape": its channel-first shape},
    // each consumer a record of its own, then leaves the graph. True.
    bool map_placeholder_to_params(AILayerFactory* nuboveth, AIGraph& graph);
    // Records the model-view weight shape; a one-element constant fills the whole shape, a
    // one-dimensional one takes its non-batch sizes. Null: AssertionError naming the layer.
    void set_internal_shape(const AIShapePtr& internal_shape);
    // The constant laid out in the C weight shape: a batch of one dropped, the axes in C
    // order, reshaped to the C sizes.
    void resize_weights(Context* context) override;

    // ---- shapes and graph queries (placeholder_graph.cpp) ----
    // Only the model-view weight shapes are cleared, and only when the constant feeds a layer.
    void reset_shapes() override;
    std::int64_t compute_onnx_exporter_shape(AIGraph* graph, AILayerFactory* _2,
                                             OnnxChannelPositions& is_onnx_ch_last_layers,
                                             std::int64_t layer_idx) override;
    // Whether the first ancestor in `graph` is an input layer (the base's overload stays visible).
    using SourceLayer::is_placeholder_of_unused_input;
    bool is_placeholder_of_unused_input(const AIGraph& graph) const;

    // ---- implicit reshape (placeholder_graph.cpp) ----
    // A constant of lower rank than an element-wise consumer's result gets a copy of that rank
    // ("<name>_<rank>D", leading sizes of one) for each such consumer; the constant leaves the
    // graph when no consumer is left on it.
    bool _can_be_optimized_add_implicit_reshape() const;
    bool _opt_add_implicit_reshape(AILayerFactory* nuboveth);

    // ---- quantise/dequantise hand-over (placeholder_graph.cpp) ----
    // A dequantised constant of a QDQ model (original type "DequantizeLinear") with a quantised
    // output format hands that format to every input it feeds ("in_<k>"). True.
    bool _can_hand_over_qdq_format() const;
    bool _hand_over_qdq_format();

    // ---- lambda bridge (placeholder_graph.cpp) ----
    // The layer a constant node of a traced lambda becomes: the description (PLACEHOLDER, no
    // attributes, 32-bit float "out_0", the constant's shape under WEIGHT/DL "out_0"; axes by
    // rank: none, B, B CH, B H CH, B H W CH) and the constant as its only parameter. Rank 5 or
    // more: AssertionError "Length of constant shape is <rank>".
    static std::pair<AILayerDescription, NdArrayPtr> tf_const_layer(const NdArrayPtr& value);
    // The "Const" and "Placeholder" parsers of lambda nodes. A node is a map with the constant
    // array under "value"; a parser answers a list of [description, [array]] pairs, the
    // description a map {"layer_type", "attributes", "formats": {"out_0": format text},
    // "shapes": {"WEIGHT": {"DL": {"out_0": {"shape", "axes"}}}}}.
    static LambdaOperators get_lambda_operators();

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall&) {
        return {};
    }

    CORVANE_LAYER_CLASS_RECORD()
};

// The parameter list a placeholder is built from, 64-bit integers narrowed (see the
// constructor). Exposed for the callers that build placeholders' arrays themselves.
NdArray narrow_placeholder_array(const NdArray& array);

}  // namespace corvane
