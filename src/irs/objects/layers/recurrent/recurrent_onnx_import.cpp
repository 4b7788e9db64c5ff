// The ONNX recurrent nodes (LSTM, GRU, RNN): attributes, activations per direction, the outputs
// used and where each present input stands among the operator's inputs.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"
#include "irs/objects/layers/recurrent/recurrent_layer.hpp"

namespace corvane {

namespace {

const Value* info_entry(const OnnxImportCall& call, const char* key) {
    if (!call.layer_info.is_map() || !call.layer_info.as_map().contains(key))
        throw KeyError(fmt::format("'{}' missing in the record of node {}", key, call.layer_name));
    return &call.layer_info.as_map().at(key);
}

}  // namespace

RecurrentLayer::OnnxRecurrentNode RecurrentLayer::read_onnx_recurrent_node(const OnnxImportCall& call,
                                                                           std::size_t per_direction,
                                                                           const std::vector<std::string>& defaults,
                                                                           bool batch_first) {
    const ValueMap& attr = onnx_node_attributes(call);
    OnnxRecurrentNode n;
    n.direction = attr.contains("direction") ? attr.at("direction").as_string() : "forward";
    if (!attr.contains("hidden_size")) throw KeyError(fmt::format("{} node {} has no hidden_size", call.layer_type, call.layer_name));
    n.hidden_size = attr.at("hidden_size").as_int();
    if (n.hidden_size < 1)
        throw InvalidModelError(fmt::format("{} node {}: hidden_size {} is not a positive number of units", call.layer_type,
                                            call.layer_name, n.hidden_size));
    const std::int64_t layout = onnx_int_attribute(call, "layout", 0);
    if (layout == 1 && !batch_first) throw NotImplementedError("layout=1 attribute not supported");
    n.layout = layout;
    if (layout != 0 && layout != 1)
        throw InvalidModelError(fmt::format("{} node {}: layout {} is neither 0 nor 1", call.layer_type, call.layer_name,
                                            layout));
    if (n.direction != "forward" && n.direction != "reverse" && n.direction != "bidirectional")
        throw AssertionError(fmt::format("Unexpected direction {}", n.direction));
    const std::size_t directions = n.direction == "bidirectional" ? 2 : 1;
    if (attr.contains("activations")) {
        const Value& a = attr.at("activations");
        const ValueList list = a.is_list() ? a.as_list() : ValueList{a};
        for (const Value& v : list) {
            std::string s = v.as_string();
            std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            n.activations.push_back(s == "hardsigmoid" ? "hard_sigmoid" : s);
        }
        if (n.activations.size() < per_direction * directions)
            throw InvalidModelError(fmt::format("{} node {}: {} activation(s) where the direction {} takes {}",
                                                call.layer_type, call.layer_name, n.activations.size(), n.direction,
                                                per_direction * directions));
    } else {
        for (std::size_t d = 0; d < directions; ++d) n.activations.insert(n.activations.end(), defaults.begin(), defaults.end());
    }
    n.activation_alpha = attr.contains("activation_alpha") ? attr.at("activation_alpha") : Value(ValueList{});
    n.activation_beta = attr.contains("activation_beta") ? attr.at("activation_beta") : Value(ValueList{});
    for (Value* v : {&n.activation_alpha, &n.activation_beta})
        if (!v->is_list()) *v = Value(ValueList{*v});
    if (attr.contains("clip")) n.clip = attr.at("clip").as_double();
    // Output positions: the importer's record names the node's outputs in order, omitted ones
    // left out; "output_positions" says where each stands.
    const Value* outputs = info_entry(call, "output_tensors");
    const ValueMap empty;
    const ValueMap& out_map = outputs->is_map() ? outputs->as_map() : empty;
    if (call.layer_info.as_map().contains("output_positions")) {
        for (const Value& v : call.layer_info.as_map().at("output_positions").as_list()) n.outputs.push_back(int(v.as_int()));
    } else {
        for (std::size_t k = 0; k < out_map.size(); ++k) n.outputs.push_back(int(k));
    }
    const Value* inputs = info_entry(call, "input_layers");
    if (inputs->is_list())
        for (std::size_t k = 0; k < inputs->as_list().size(); ++k) {
            const Value& v = inputs->as_list()[k];
            if (!(v.is_string() && v.as_string().empty()) && !v.is_none()) n.input_positions.push_back(int(k));
        }
    return n;
}

Value RecurrentLayer::onnx_direction_names(const OnnxRecurrentNode& node, std::size_t per_direction, std::size_t role) {
    if (node.direction != "bidirectional") return Value(node.activations.at(role));
    return Value(ValueList{Value(node.activations.at(role)), Value(node.activations.at(per_direction + role))});
}

}  // namespace corvane
