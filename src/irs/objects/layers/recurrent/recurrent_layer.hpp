// Base class of the recurrent layers (LSTM, GRU, RNN): the table of the C activation functions a
// recurrent kernel takes, the activation parameter vectors, the C fields every recurrent kernel
// shares (units, activation, the two direction flags), the output modes and their shapes, the
// batch-of-one rewrite and the absorption of constant weight and state inputs.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "irs/objects/layer/ai_layer_lite.hpp"
#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layer/ai_layer_description.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"
#include "core/value.hpp"
#include "utilities/nd_array.hpp"
#include "formats/import_calls.hpp"

namespace corvane {

// Bits of the attribute "outputs_mode": which of the three outputs a layer produces.
inline constexpr int RETURN_SEQUENCES = 1;
inline constexpr int LAST_HIDDEN = 2;
inline constexpr int LAST_CELL = 4;

// The parameter vector of one activation (float32 values), or none for an activation without.
using ActivationParams = std::optional<std::vector<float>>;

// Output tensor name -> (layer name, output position), in the importer's order.
using RecurrentOutputTensors = OrderedMap<std::string, std::pair<std::string, int>>;

struct RearrangedOutputs {
    bool return_sequences = false;
    bool return_state = false;
    int outputs_mode = 0;
    int num_outputs = 0;
};

class RecurrentLayer : public AILayerLite, public ComputationLayer {
public:
    // Activation name -> C activation function of the run-time library ("NULL": none).
    using ActivationTable = OrderedMap<std::string, std::string>;

    // The table every recurrent layer starts with (a new copy per layer).
    static ActivationTable default_activation_table();

    const ActivationTable& _nl_func_rnn_map() const { return nl_func_rnn_map_; }
    ActivationTable& _nl_func_rnn_map() { return nl_func_rnn_map_; }
    std::optional<int> cell_factor() const { return cell_factor_; }

    // The C text `l_caps` holds under `nonlinearity`; AssertionError "{} not in {}" otherwise.
    static std::string _get_rnn_caps(const CConf& l_caps, const std::string& nonlinearity);

    // One entry per activation, in order; "leakyrelu" and "thresholdedrelu" become
    // "relu_generic" in `activations`. Every name is checked before any is rewritten: an
    // unknown one is NotImplementedError naming it, and so are "affine" and "scaledtanh" unless
    // `scaled` (the kernels that pass them their alpha and beta), where each needs both given.
    static std::vector<ActivationParams> get_activation_params(std::vector<std::string>& activations,
                                                               const std::vector<double>& activation_alpha,
                                                               const std::vector<double>& activation_beta,
                                                               bool scaled = false);

    // `get_activation_params` (scaled) of `names` with this node's "activation_alpha" and
    // "activation_beta"; an InvalidModelError names `who` before its reason.
    std::vector<ActivationParams> node_activation_params(std::vector<std::string>& names, const std::string& who) const;
    // The numbers of the list attribute `key` ("activation_alpha", ...); none when it is absent.
    std::vector<double> attribute_doubles(const char* key) const;

    std::string _get_c_func_signature() const override { return ""; }
    std::vector<ApiType> get_internal_apis() const override { return {ApiType::LEGACY}; }

    // A layer on a kernel of the ONNX operator's own layout over a batch above one loops the
    // samples itself: batch first (layout 1), every output's first model axis holds them; time
    // first, no output holds them outermost (the directions or the steps lead). No answer for a
    // batch of one or for the Keras and TFLite layers.
    // (kernel_samples_axis of samples_axis.hpp asks it.)
    std::optional<std::optional<AIShapeMap>> own_samples_axis(int port) const;

    // .n_units, .activation_nl, .go_backwards, .reverse_seq; no arrays.
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;

    // Renumbers the output positions of the outputs present (sequence, last hidden, last cell)
    // to 0, 1, ... and tells which of the three they are. IndexError on an empty map.
    static RearrangedOutputs rearrange_outputs(RecurrentOutputTensors& output_tensors);

    // Output shapes by output mode from the first input; fills a missing "n_features". A first
    // input without batch axis, or with a batch above one, is refused by name.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    // Refuses an empty shape map or a batch above one, then the common rewrite.
    bool _optimize_add_batch_one() override;

    // Moves the constant inputs W (1), R (2), B (3) and initial_h (5) into the parameters
    // "kernel", "recurrent", "bias", "initial_h" (ONNX input order). Everything is checked
    // before the first write; the absorbed records are rebuilt by name, so a second call
    // changes nothing.
    void absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) override;

    // ---- ONNX import (recurrent_onnx_import.cpp) ----
    // What a recurrent ONNX node states. `per_direction` is the number of activations a
    // direction takes (LSTM 3, GRU 2); `defaults` the activations of one direction when the
    // node gives none. Refused by name: a layout other than 0 (1, batch first: not built unless
    // `batch_first`; any other value: not ONNX), a direction other than the three, too few
    // activations.
    struct OnnxRecurrentNode {
        std::string direction;
        std::int64_t hidden_size = 0;
        std::vector<std::string> activations;  // lower case, "hardsigmoid" as "hard_sigmoid"
        Value activation_alpha, activation_beta;
        double clip = 3e38;
        std::vector<int> outputs;         // the ONNX output positions the model uses
        std::vector<int> input_positions;  // the ONNX input position of each layer port
        std::int64_t layout = 0;           // 1: batch first (only where `batch_first` allowed it)
    };
    static OnnxRecurrentNode read_onnx_recurrent_node(const OnnxImportCall& call, std::size_t per_direction,
                                                      const std::vector<std::string>& defaults,
                                                      bool batch_first = false);
    // An activation attribute: the one name of a direction, or the pair (forward, reverse).
    static Value onnx_direction_names(const OnnxRecurrentNode& node, std::size_t per_direction, std::size_t role);

    // The C-compliance rewrite of a layer in the ONNX layout (attribute "direction"): layout
    // transposes around a channel-first layer, only the outputs the model uses (renumbered), the
    // parameters of one direction per layer, and a bidirectional layer replaced by a forward and
    // a reverse layer joined by Pack layers. `params` are the layer's parameter records as the
    // subclass re-laid them (new records; the layer's own stay as they are until the change).
    // Everything is planned and every layer created before the first edit: a refusal leaves
    // graph and layer as they were. The rewritten layers carry "c_compliant" true.
    bool _optimize_make_c_compliant(AIGraph& graph, AILayerFactory& factory, const ParamList& params);

    // ---- kernels of the operator's layout in a channel-first graph (recurrent_channel_first.cpp) ----
    // The code of a channel-first graph keeps a tensor's bytes in its axes' code order, not in the
    // model's positions. True when the axes of more than one element come in the code in the
    // model's order (the bytes are the model's).
    static bool bytes_in_model_order(const AIShape& s);
    // `s` (same axes) with the model's sizes above one, in order, on its innermost height, width
    // and channel axes in the code's order, the other axes of one element: a tensor of this shape
    // holds the model's bytes. `s` itself when its bytes already are the model's; a shape with
    // too few of those axes is NotImplementedError naming `who`.
    static AIShapePtr model_ordered(const AIShapePtr& s, const std::string& who);
    // Each operand's model sizes: the inputs as given until the rewrite below, then the sizes it
    // kept ("operand_sizes"), whose element counts the inputs must still have (AssertionError).
    ShapeList model_order_operands(const ShapeList& input_shapes) const;
    // A transpose in front of each operand whose bytes are not the model's, every one made before
    // the first edit; keeps "operand_sizes". The outputs must already name the model's bytes.
    void put_operands_in_model_order(AIGraph& graph, AILayerFactory& factory);
    // A new Transpose (not in the graph) named this layer's name and `suffix`, of this layer's
    // original type, id, logger and context, in and out of format `format`: output axis <- input
    // axis as `mapping` names them, the model's positional permutation `permutation` when given.
    AILayerPtr new_transpose(AILayerFactory& factory, const std::string& suffix,
                             const std::vector<std::pair<AIShapeMap, AIShapeMap>>& mapping,
                             const std::optional<ValueList>& permutation, const AIShapePtr& in, const AIShapePtr& out,
                             const AIFormatPtr& format) const;

    static const LayerClassInfo class_record;

protected:
    // The constant inputs of an ONNX node as the layer will hold them, worked out before any
    // change: W and R with their last two axes swapped (gate columns last), B, the states and
    // the peepholes (re-ordered) as they are. `positions` are the ONNX positions above 3 the
    // class absorbs. A W or R without constant value, any input of the wrong rank, a
    // sequence-lengths input or a non-constant state is refused by name.
    struct AbsorbedInput {
        int position = 0;
        std::string key;
        NdArray values;
        ShapeMap map;
        AIFormatPtr format;
    };
    struct AbsorbedInputs {
        std::vector<AbsorbedInput> inputs;  // by ONNX position
    };
    AbsorbedInputs plan_absorption(const ShapeList& input_shapes, const ValueArrays& values,
                                   const std::set<int>& positions) const;
    void commit_absorption(const AbsorbedInputs& absorbed);
    // An ONNX node whose weights no absorption took (none of its inputs is constant, e.g. W and
    // R given as graph inputs) is refused by name: the kernels take their weights as constants.
    void refuse_unabsorbed_onnx_weights(const ShapeList& input_shapes, const std::optional<ValueArrays>& values) const;

    // Keeps only the outputs `kept` (old output positions, in their new order): readers, graph
    // outputs, formats and shapes follow the renumbering. A read or graph output that is not kept
    // is refused, naming `what` ("LSTM <name>").
    void keep_outputs(AIGraph& graph, const std::vector<int>& kept, const std::string& what);

    // The sequence output of both directions on a kernel that loops the samples, `sizes` the
    // operator's four axes in its order ((steps, 2, batch, units), or (batch, steps, 2, units)
    // batch first): named outermost first as the generated code lays its tensors out, so the bytes
    // the kernel writes are the model's, a reader finds each axis where the model has it, and no
    // axis reads as a batch above one.
    static AIShapePtr two_direction_sequence_shape(const ShapeValues& sizes);

    // On the C side, each constant operand (a placeholder's output) takes the layout its
    // producer holds it in when that has the same element count: the kernels read counts only,
    // the order of the values is the operator's either way.
    void take_placeholder_c_layouts();

    std::optional<int> cell_factor_;

private:
    ActivationTable nl_func_rnn_map_ = default_activation_table();
};

// Stacked stateful cells given initial states (a Keras 2 RNN) choose together between their kept
// and their given states: the attribute "state_stack" lists the cells' layers in cell order. The
// first keeps the choice in one float after its state; the references the kernel takes after its
// own state are the other cells' states for the first cell, the first's for a later one.
std::int64_t stacked_state_role(const AILayer& cell);
std::vector<std::string> stacked_state_refs(const AILayer& cell, AIGraph& graph);

}  // namespace corvane
