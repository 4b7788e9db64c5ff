// The ONNX LSTM node: attributes and outputs only; its weights, bias, states and peepholes stay
// inputs until the layer absorbs the constant ones.
#include <algorithm>

#include "irs/objects/layers/lstm/lstm.hpp"

namespace corvane {

std::vector<AILayerDescription> Lstm::import_onnx_layer(const OnnxImportCall& call) {
    // Batch first: the run-time-weights kernel reads that layout.
    const OnnxRecurrentNode n = read_onnx_recurrent_node(call, 3, {"sigmoid", "tanh", "tanh"}, true);
    auto has = [&](int p) { return std::find(n.outputs.begin(), n.outputs.end(), p) != n.outputs.end(); };
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::LSTM;
    d.attributes = std::make_shared<ValueMap>();
    ValueMap& a = *d.attributes;
    a.insert_or_assign("activation_nl", onnx_direction_names(n, 3, 1));
    a.insert_or_assign("activation_alpha", n.activation_alpha);
    a.insert_or_assign("activation_beta", n.activation_beta);
    a.insert_or_assign("cell_clip", Value(n.clip));
    a.insert_or_assign("direction", Value(n.direction));
    a.insert_or_assign("go_backwards", Value(n.direction == "reverse"));
    a.insert_or_assign("group_weights", Value(true));
    a.insert_or_assign("n_features", Value());
    a.insert_or_assign("num_outputs", Value(3));
    a.insert_or_assign("num_units", Value(n.hidden_size));
    a.insert_or_assign("out_nl", onnx_direction_names(n, 3, 2));
    a.insert_or_assign("recurrent_nl", onnx_direction_names(n, 3, 0));
    a.insert_or_assign("return_cell", Value(has(2)));
    a.insert_or_assign("return_sequences", Value(has(0)));
    a.insert_or_assign("return_state", Value(has(1)));
    a.insert_or_assign("reverse_seq", Value(n.direction == "reverse"));
    a.insert_or_assign("stateful", Value(false));
    a.insert_or_assign("use_bias", Value(false));
    // The absorption tells the optional inputs apart by their ONNX position.
    a.insert_or_assign("onnx_inputs", Value(n.input_positions));
    if (n.layout == 1) a.insert_or_assign("onnx_layout", Value(n.layout));
    return {d};
}

void Lstm::absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) {
    if (!input_shapes.empty() && input_shapes[0] && get_attribute("n_features", Value()).is_none()) {
        const AIShape& in = *input_shapes[0];
        const bool channel_last = !in.get_shape_map().empty() && in.get_shape_map().back() == AIShapeMap::CH;
        set_attribute("n_features", Value(in.get_value(channel_last ? AIShapeMap::CH : AIShapeMap::H)));
    }
    if (!input_values || input_values->size() < 2) return;
    // Weights given at run time: every operand stays an input.
    if (detect_runtime_weights(input_shapes, input_values)) return;
    const AbsorbedInputs absorbed = plan_absorption(input_shapes, *input_values, {5, 6, 7});
    set_attribute("use_initial_c", Value(false));
    set_attribute("use_peepholes", Value(false));
    commit_absorption(absorbed);
}

}  // namespace corvane
