// The long short-term memory layer: gates input, forget, cell, output (i, f, c, o) over a
// sequence, one direction, one sequence or several run one after another.
//
// Model side (lstm.cpp): attributes, parameter names (eight gate matrices, or "kernel" and
// "recurrent" once grouped), shapes, MACC.
// Import (lstm_import.cpp): TFLite UNIDIRECTIONAL_SEQUENCE_LSTM, its refusals, the record.
// C side (lstm_render.cpp): kernel choice (float or int8), C parameters and flags, scratch,
// state, the tensor chain with its fixed slots, weight grouping for the float kernel and
// splitting for the integer one.
#pragma once

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "irs/objects/layers/bases/multiple_output_layer.hpp"
#include "irs/objects/layers/recurrent/recurrent_layer.hpp"

namespace corvane {

class Lstm : public RecurrentLayer, public MultipleOutputLayer {
public:
    explicit Lstm(AILayerDescription description);

    static const std::vector<std::string>& mandatory_attribute_names();
    static const std::vector<std::string>& optional_attribute_names();
    static const std::vector<std::string>& gate_weight_names();

    // ---- model side ----
    // The sequences of input `in` computed in one run: its batch, or the batch above one the
    // batch-of-one rewrite made a D axis behind it.
    static std::int64_t sequence_count(const AIShape& in);
    // Keras 2's time_major: the input (steps, batch, features), the sequence out (steps, batch,
    // units), the last states (batch, units).
    bool time_major() const;
    // The sequences and the steps of input `in` as this layer reads it (the batch-of-one
    // rewrite's leading one dropped for a time-major layer).
    std::int64_t sequences_of(const AIShape& in) const;
    int _get_output_tensors_number() const override;
    bool is_lstm() const override { return true; }
    std::vector<std::string> _get_param_names() const override;
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    bool input_can_be_removed(const std::vector<int>& input_index) const override;
    bool add_missing_parameters() override;

    // ---- C side ----
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    CConf _render_layer(AIGraph* graph, AILayer& layer, const CConf* layer_node = nullptr) override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;
    std::vector<ScratchEntry> render_scratch(AIGraph* graph, Context* context, AILayer* wrapper) override;
    std::vector<ScratchEntry> render_state(AIGraph* graph, Context* context, AILayer* wrapper) override;
    void update_tensor_chain(CConf& layer_conf) override;
    void resize_weights(Context* context) override;

    // ---- ONNX export (lstm_onnx.cpp) ----
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override { return {true, false, "LSTM"}; }
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& inputs, bool per_tensor, bool channel_last) override;

    // ---- ONNX import (lstm_onnx_import.cpp) and constant inputs (lstm_absorb.cpp) ----
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    // The recurrent base's kernel, recurrent weights, bias and initial hidden state, then the
    // initial cell state and the peepholes (ONNX i, o, f; held i, f, o).
    void absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) override;

    // The layer is still in the ONNX layout (imported from ONNX, not rewritten for the kernels).
    bool in_onnx_layout() const;
    // Its export: one LSTM node with the held parameters in the operator's layout, the initial
    // states and every output (lstm_onnx_layout_export.cpp).
    OnnxTensorNode onnx_layout_tensor_node(const AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index);

    // ---- Keras import (lstm_keras.cpp) ----
    static std::vector<AILayerDescription> import_keras_layer(const KerasImportCall& call);

    // ---- TFLite import (lstm_import.cpp) ----
    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static std::vector<std::int64_t> reorder_input_tensors(const std::string& layer_type,
                                                           std::vector<std::int64_t> input_tensors);
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);

    // ---- the C-compliance rewrite of an ONNX-layout layer (lstm_c_compliant.cpp) ----
    // Offered to a layer with a "direction" attribute not rewritten yet ("c_compliant").
    static LayerRewrite::CheckFunction can_make_c_compliant;
    // The gate blocks of the kernel and recurrent weights from i, o, f, c to i, f, c, o (new
    // arrays; a last axis other than 4 units is refused), then the recurrent base's rewrite.
    static LayerRewrite::ApplyFunction make_c_compliant;

    // ---- weights given at run time (lstm_runtime_weights.cpp) ----
    // An ONNX-layout layer with an operand that is not constant, or a batch above one, keeps
    // every operand as an input, in the operator's layout, for the kernel that reads them at
    // run time (attribute "runtime_weights", set once seen).
    bool has_runtime_weights() const;
    // The position of the batch among the sequence's axes: 1, or 0 for layout 1 (batch first).
    std::size_t batch_axis() const;
    bool detect_runtime_weights(const ShapeList& input_shapes, const std::optional<ValueArrays>& values);
    // The ONNX position of each input port.
    std::vector<int> runtime_input_positions() const;
    // Every operand checked against X and the units; the outputs by ONNX position before the
    // renumbering, the used ones after it.
    ComputedShapes compute_runtime_weight_shapes(const ShapeList& input_shapes);
    // Only the outputs the model uses, renumbered from 0 (planned before the first edit); each
    // direction's activations kept in "runtime_activations", the first's in the usual attributes.
    bool make_runtime_weights_c_compliant(AIGraph& graph, AILayerFactory& factory);
    // Each direction's activation, recurrent and out functions for that kernel, by the names
    // of the C table, with their parameters (none: the function's defaults); a function the
    // kernel has not is refused by name (NotImplementedError).
    struct RuntimeActivation {
        std::string name;
        ActivationParams params;
    };
    std::vector<std::array<RuntimeActivation, 3>> runtime_activations() const;
    // The kernel's input_mask (bit k: ONNX input k present) and output_mask (Y, Y_h, Y_c).
    std::uint32_t runtime_input_mask() const;
    std::uint32_t runtime_output_mask() const;

    CORVANE_LAYER_CLASS_RECORD()

private:
    // compute_shapes of a time-major layer.
    ComputedShapes compute_time_major_shapes(const AIShape& in, bool channel_last);
    // The int8 kernel's conditions on the formats; the first that fails, or "".
    std::string int8_refusal() const;
    // The C weight shapes: two-axis weights as (CH, CH_IN).
    void set_c_weight_shapes();
    // The grouped kernel and recurrent weights cut into the eight gate matrices of the integer
    // kernel, float arrays quantised; refused by name before any change.
    void split_grouped_weights();
};

}  // namespace corvane
