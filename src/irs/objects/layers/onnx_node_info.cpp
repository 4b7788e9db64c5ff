/*
 * Answers questions about one ONNX node from the map in the import call's layer_info. The lookups
 * by key all go through entry, so a record that is no map, a key that is absent and a value of the
 * wrong kind mostly end in the same empty answer. The exceptions throw: onnx_default_opset when no
 * integer version is found, onnx_int_list and onnx_int_attribute when a value is present but
 * cannot be read as integers.
 */
#include "irs/objects/layers/onnx_node_info.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

const ValueMap* info_map(const OnnxImportCall& call) {
    return call.layer_info.is_map() ? &call.layer_info.as_map() : nullptr;
}

// The pointer leads into the call's own record, so it must not be kept longer than the call.
const Value* entry(const OnnxImportCall& call, const char* key) {
    const ValueMap* info = info_map(call);
    if (!info || !info->contains(key)) return nullptr;
    return &info->at(key);
}

}  // namespace

const ValueMap& onnx_node_attributes(const OnnxImportCall& call) {
    // Static because the function returns a reference: the empty map has to outlive the call that
    // hands it out.
    static const ValueMap none;
    const Value* attr = entry(call, "attr");
    return attr && attr->is_map() ? attr->as_map() : none;
}

std::int64_t onnx_default_opset(const OnnxImportCall& call) {
    if (const Value* opsets = entry(call, "model_opsets"); opsets && opsets->is_map()) {
        const ValueMap& m = opsets->as_map();
        // The empty domain wins when both are listed: {"": 13, "ai.onnx": 11} gives 13. An entry
        // that is no integer is passed over for the next domain.
        for (const char* domain : {"", "ai.onnx"})
            if (m.contains(domain) && m.at(domain).is_int()) return m.at(domain).as_int();
    }
    throw InvalidModelError(
        fmt::format("{} node {}: the model states no version of the default operator set", call.layer_type,
                    call.layer_name));
}

std::string onnx_input_name(const OnnxImportCall& call, std::size_t index) {
    const Value* inputs = entry(call, "input_layers");
    if (!inputs || !inputs->is_list() || index >= inputs->as_list().size()) return "";
    const Value& v = inputs->as_list()[index];
    if (v.is_string()) return v.as_string();
    // An input may also be recorded as a list led by its name: ["x", 0] gives "x".
    if (v.is_list() && !v.as_list().empty() && v.as_list()[0].is_string()) return v.as_list()[0].as_string();
    return "";
}

bool onnx_input_is_graph_input(const OnnxImportCall& call, std::size_t index) {
    const std::string name = onnx_input_name(call, index);
    const Value* inputs = entry(call, "model_inputs");
    // Without the test for an empty name, an input left out could match an empty entry among the
    // graph's inputs.
    if (name.empty() || !inputs || !inputs->is_list()) return false;
    for (const Value& v : inputs->as_list())
        if (v.is_string() && v.as_string() == name) return true;
    return false;
}

namespace {

std::optional<std::vector<std::int64_t>> listed_shape(const OnnxImportCall& call, std::size_t index, const char* key) {
    const Value* shapes = entry(call, key);
    if (!shapes || !shapes->is_list() || index >= shapes->as_list().size()) return std::nullopt;
    const Value& v = shapes->as_list()[index];
    if (!v.is_list()) return std::nullopt;
    std::vector<std::int64_t> out;
    for (const Value& d : v.as_list()) {
        // One size that is no integer discards the whole shape: [1, "N", 8] gives none, not [1,
        // 8]. An empty list still gives an empty shape, which differs from none.
        if (!d.is_int()) return std::nullopt;
        out.push_back(d.as_int());
    }
    return out;
}

}  // namespace

std::optional<std::vector<std::int64_t>> onnx_input_shape(const OnnxImportCall& call, std::size_t index) {
    return listed_shape(call, index, "inp_shapes");
}

std::optional<std::vector<std::int64_t>> onnx_input_traced_shape(const OnnxImportCall& call, std::size_t index) {
    // The traced list is asked first; an entry missing or unreadable there falls back to
    // "inp_shapes".
    if (auto s = listed_shape(call, index, "inp_traced_shapes")) return s;
    return onnx_input_shape(call, index);
}

std::optional<std::vector<std::int64_t>> onnx_input_stated_dims(const OnnxImportCall& call, std::size_t index) {
    return listed_shape(call, index, "inp_stated_dims");
}

std::optional<std::int64_t> onnx_input_rank(const OnnxImportCall& call, std::size_t index) {
    const Value* ranks = entry(call, "inp_ranks");
    // The bounds test must stay before the indexing, which relies on it.
    if (!ranks || !ranks->is_list() || index >= ranks->as_list().size() || !ranks->as_list()[index].is_int())
        return std::nullopt;
    return ranks->as_list()[index].as_int();
}

std::optional<std::vector<std::int64_t>> onnx_int_list(const Value& v, const std::string& what) {
    if (v.is_none()) return std::nullopt;
    if (v.is_int()) return std::vector<std::int64_t>{v.as_int()};
    if (v.is_array()) return v.as_array()->to_int64s();
    if (v.is_list()) {
        std::vector<std::int64_t> out;
        for (const Value& e : v.as_list()) {
            // The message shows the whole value, not just the element that failed.
            if (!e.is_int()) throw ValueError(fmt::format("{}: {} is not a list of integers", what, v.str()));
            out.push_back(e.as_int());
        }
        return out;
    }
    throw ValueError(fmt::format("{}: {} is not a list of integers", what, v.str()));
}

std::int64_t onnx_int_attribute(const OnnxImportCall& call, const std::string& name, std::int64_t fallback) {
    const ValueMap& attr = onnx_node_attributes(call);
    if (!attr.contains(name)) return fallback;
    const Value& v = attr.at(name);
    if (v.is_int()) return v.as_int();
    // A double passes when it equals its floor: 2.0 gives 2, while 2.5 goes on to the throw.
    if (v.is_double() && std::floor(v.as_double()) == v.as_double()) return static_cast<std::int64_t>(v.as_double());
    throw ValueError(fmt::format("{} node {}: attribute {} = {} is not an integer", call.layer_type, call.layer_name,
                                 name, v.str()));
}

}  // namespace corvane
