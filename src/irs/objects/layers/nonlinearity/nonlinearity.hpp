// The activation layer: one class for every element-wise activation and math function, the
// function named by the mandatory attribute "nonlinearity" ("relu", "softmax", "sqrt", ...).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "irs/objects/layers/bases/nonlinear_layer.hpp"
#include "irs/objects/layers/inplace_layer.hpp"

namespace corvane {

class TfliteModel;

// The kinds that are not plain scalar operations.
extern const std::vector<std::string> COMPLEX_NL;

// The optional arguments of `NonLinearity::_insert_layer`, with their defaults.
struct InsertLayerOptions {
    bool is_after = true;  // false (insertion in front) is not built
    ShapeList in_shape;    // empty: the existing layer's model-view output shapes
    ShapeList out_shape;   // empty: inferred by the new layer from `in_shape`
    bool update_graph_order = true;
    AILayerPtr output_layer;  // set: only this consumer of the existing layer moves
    std::optional<std::int64_t> new_layer_id;  // none: the existing layer's original id
};

class NonLinearity : public NonLinearLayer, public InPlaceLayer {
public:
    explicit NonLinearity(AILayerDescription description);

    // Cost per output element of each of the 48 kinds, in table order.
    static const std::vector<std::pair<std::string, double>> kOpCost;
    // The kind's cost; KeyError naming the layer and the kind when the table has none.
    double op_cost(const std::string& kind) const;

    // ---- predicates ----
    std::vector<std::string> _get_param_names() const override;
    bool is_nl() const override { return true; }
    bool is_op() const override;
    bool is_passthrough() const override;
    std::set<std::string> get_json_input_layers() const override;
    // True when no index is 0 (the data input).
    bool input_can_be_removed(const std::vector<int>& input_index) const override;
    std::string get_type_name() const override { return "nl"; }
    bool to_be_removed(AIGraph* _graph) const override;
    bool can_switch_channel_position(bool to_first, std::optional<Direction> direction = std::nullopt) const override;

    // ---- shapes, complexity, formats ----
    // The first input shape; for softmax, hardmax and log_softmax also "axis" from "orig_axis".
    ComputedShapes compute_shapes(AIGraph* _graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& _input_values) override;
    std::optional<ValueMap> _get_complexity(const ShapeList& _, const ShapeList& out_shapes) override;
    // Folds "exp", "floor", "log" and "neg" of a constant input (a quantised constant through its
    // real values), and a softmax over an axis of size one (all ones); else one open entry.
    std::optional<ValueArrays> compute_out_values(const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values,
                                                  const ShapeList& _out_shapes) override;
    // A constant slope input of "prelu" becomes its "alpha" parameter; constant bound inputs of
    // "clip" its "min" and "max". The inputs stay connected.
    void absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) override;
    // The inherited resizing; a float prelu slope then gets its pre-pad (the slope count, one
    // float ahead of the slopes), which the float prelu kernels check and step over.
    void resize_weights(Context* context) override;
    // A softmax without an output format: input from its producer, float32 output.
    AIFormatMap compute_formats(AIGraph& graph, bool skip_out_formats = false) override;
    // First input and output shapes get a batch of one; "axis" follows its data axis.
    bool _optimize_add_batch_one() override;

    // ---- C side ----
    // The C formats, the lite choice and the C shapes; NotImplementedError for a hardmax off
    // the channel axis.
    void check_c_implementation(const OptimizationObjective* _optimization_objective, Context* context) override;
    // NotImplementedError naming the layer unless the int8 log-softmax kernel computes it.
    void check_log_softmax_integer(const AIFormat& in, const AIFormat& out) const;
    // NotImplementedError naming the layer and `op` when the row is longer than the int8 softmax
    // kernels' 32-bit sum of exponentials holds (4095 elements).
    void check_integer_softmax_sum(const char* op) const;
    // (C layer type, forward kernel, postfix): "sm" for softmax and log-softmax, else "nl". AssertionError
    // "Unsupported input-output types: {}-->{}" for formats no kernel takes; KeyError for a kind
    // the selected table does not hold.
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& _l_caps) override;
    // A merged ("custom") activation also adds the C text of its function to the description's
    // function list, which the network source defines before the layers that name them.
    void render_layer(CConf& conf, AIGraph& graph, CConf& tensor_chain) override;

    // ---- ONNX export (nonlinearity_onnx.cpp) ----
    // A plain rectifier: (true, false, "Relu"); every other kind has no counterpart here.
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* _1, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _inputs, bool _5, bool _6) override;

    // ---- memory ----
    // Element-wise kinds only: output element i is written from input element i alone, and every
    // kernel reads element i before it writes it, so the output may take the input's buffer.
    bool is_in_place() const override;
    // The output array may overlay the input array (margin 0) when the kind is element-wise, both
    // arrays hold the same elements in the same C type and no later layer reads the input.
    void add_overlay_info(AIGraph* graph, Context* context, AILayer* wrapper) override;

    // ---- rewrites' helper ----
    // Creates a layer through `nuboveth` and puts it behind `existing_layer` in `graph`: its
    // model-view shapes, the order tag `order` (the later layers' tags then move up by one and the
    // new layer takes `order` + 1), the existing layer's consumers (or only `output_layer`) read
    // the new layer on the ports they read before, every one of a consumer's ports included, the
    // existing layer feeds the new one from output 0 (one input per input shape), and the first
    // network output naming the existing layer names (new layer, 0). NotImplementedError
    // "not implemented option (is before)" for `is_after` false, before any change; the name is
    // used as given.
    AILayerPtr _insert_layer(AILayerFactory& nuboveth, const std::string& new_layer_name,
                             const AILayerPtr& existing_layer, AILayerType layer_type, const AIFormatMap& fmts,
                             ValueMapPtr attr, std::optional<std::int64_t> order, AIGraph& graph,
                             const InsertLayerOptions& options = {}) const;

    // ---- class-level ----
    static std::vector<std::string> get_supported_layers(DLFramework deep_learning_framework);
    // 1 for PRELU (its slope), 0 for the other TFLite activations; AssertionError
    // "Unexpected tflite layer type: {}({})" for any other type.
    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static std::string _get_keras_short_name(const std::string& name);
    // The supported-operators report's texts of each activation operator.
    static void get_description(OperatorDescriptor& op_desc);
    // The layers of one TFLite activation operator.
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    // The layers of one ONNX activation node (nonlinearity_onnx_import.cpp), one a node (a
    // LogSoftmax one log_softmax layer, whose kernel keeps wide rows finite). NotImplementedError
    // "Non supported non linearity layer <type>" for a type outside the list; a softmax-like node
    // before operator set 13 that flattens more than one axis is refused naming node and shape.
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);

    // The source text of the equivalent QKeras (or Keras) layer, for a QKeras export.
    std::string get_qkeras_declaration() const override;

    CORVANE_LAYER_CLASS_RECORD()
};

// The one axis that a softmax of an ONNX operator set before 13 normalises over when it
// flattens `shape` from `axis`: the only size above 1 from there on, else the last axis; none
// for an axis out of range. NotImplementedError "<what>: it normalises over the axes ...
// flattened together, not over one axis" when two or more sizes from `axis` on exceed 1.
std::optional<std::int64_t> single_flattened_axis(const std::vector<std::int64_t>& shape, std::int64_t axis,
                                                  const std::string& what);

// The words a refusal of a softmax layer flattened over several axes begins with.
std::string flattened_softmax_what(const AILayer& layer);

// Whether two or more sizes of `shape` from `axis` on (counted from the end when negative) exceed 1.
bool flattens_several_axes(const std::vector<std::int64_t>& shape, std::int64_t axis);

// The framework's int16 softmax the generated C runs as its table kernel (int16 in, int16 out of
// scale 1/32768, zero points 0, one scale each).
bool is_int16_softmax(const AILayer& l, const AIFormat& in, const AIFormat& out);

}  // namespace corvane
