// ONNX import of Reshape, Flatten, Squeeze and Unsqueeze: one Reshape layer each. The node's
// parameters are kept as they stand ("onnx_op" and its attributes); the target shape follows
// from them and the input shape when the shapes are computed. A target shape or axes list
// given as an input must be a constant: the class asks the importer for no placeholder layer
// for it and takes its value when the layer absorbs its constant inputs.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

Value reshape_onnx_import_int_list_value(const std::vector<std::int64_t>& v) {
    ValueList out;
    for (auto e : v) out.emplace_back(e);
    return Value(std::move(out));
}

std::vector<std::int64_t> ints_of(const Value& v) {
    std::vector<std::int64_t> out;
    for (const Value& e : v.as_list()) out.push_back(e.as_int());
    return out;
}

std::int64_t product(const std::vector<std::int64_t>& dims, std::size_t from, std::size_t to) {
    std::int64_t n = 1;
    for (std::size_t i = from; i < to; ++i) n *= dims[i];
    return n;
}

// `axes` made non-negative for `rank`; InvalidModelError for one out of range or repeated.
std::vector<std::int64_t> normalised_axes(const std::vector<std::int64_t>& axes, std::int64_t rank,
                                          const std::string& what) {
    std::set<std::int64_t> seen;
    std::vector<std::int64_t> out;
    for (auto a : axes) {
        const std::int64_t p = a < 0 ? a + rank : a;
        if (p < 0 || p >= rank)
            throw InvalidModelError(fmt::format("{}: axis {} is out of range for rank {}", what, a, rank));
        if (!seen.insert(p).second) throw InvalidModelError(fmt::format("{}: axis {} is given twice", what, a));
        out.push_back(p);
    }
    return out;
}

}  // namespace

std::vector<AILayerDescription> Reshape::import_onnx_layer(const OnnxImportCall& call) {
    const std::string& type = call.layer_type;
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::RESHAPE;
    d.attributes = std::make_shared<ValueMap>();
    ValueMap& a = *d.attributes;
    a.insert_or_assign("onnx_op", Value(type));
    const ValueMap& attr = onnx_node_attributes(call);
    const std::string what = fmt::format("{} node {}", type, call.layer_name);
    if (type == "Reshape") {
        if (onnx_input_name(call, 1).empty()) throw InvalidModelError(what + " has no target shape input");
        a.insert_or_assign("allowzero", Value(onnx_int_attribute(call, "allowzero", 0)));
        // A size 0 copies the model's own axis at its position: any axes put in front are skipped.
        if (const auto rank = onnx_input_rank(call, 0)) a.insert_or_assign("onnx_rank", Value(*rank));
    } else if (type == "Flatten") {
        a.insert_or_assign("axis", Value(onnx_int_attribute(call, "axis", 1)));
        // Its axis counts the model's own axes too (a batch of one put in front of its input by
        // an earlier layer's rewrite is skipped).
        if (const auto rank = onnx_input_rank(call, 0)) a.insert_or_assign("onnx_rank", Value(*rank));
    } else if (type == "Squeeze" || type == "Unsqueeze") {
        // Operator set 13 moved the axes from an attribute to the optional second input.
        if (onnx_default_opset(call) >= 13) {
            const bool given = !onnx_input_name(call, 1).empty();
            if (!given && type == "Unsqueeze") throw InvalidModelError(what + " has no axes input");
            a.insert_or_assign("axes_input", Value(given));
            a.insert_or_assign("axes", Value());
        } else {
            const auto axes = onnx_int_list(attr.contains("axes") ? attr.at("axes") : Value(), what + " axes");
            if (!axes && type == "Unsqueeze") throw InvalidModelError(what + " has no axes attribute");
            a.insert_or_assign("axes_input", Value(false));
            a.insert_or_assign("axes", axes ? reshape_onnx_import_int_list_value(*axes) : Value());
        }
        // The axes count the model's own axes: any the import puts in front are skipped.
        if (const auto rank = onnx_input_rank(call, 0)) a.insert_or_assign("onnx_rank", Value(*rank));
    } else {
        throw AssertionError("Unexpected onnx layer " + type);
    }
    // A target or axes read from a graph input: its refusal says so (not "computed").
    if (type != "Flatten" && onnx_input_is_graph_input(call, 1)) a.insert_or_assign("parameter_is_graph_input", Value(true));
    return {d};
}

std::pair<bool, std::optional<bool>> Reshape::create_onnx_placeholder(Logger*, int input_counter, AILayerType,
                                                                      const AIShape*) {
    // Only the data is a tensor of the network; a target shape or an axes list is a parameter.
    return {input_counter == 0, std::nullopt};
}

bool Reshape::input_can_be_removed(const std::vector<int>& input_index) const {
    return !input_index.empty() &&
           std::none_of(input_index.begin(), input_index.end(), [](int i) { return i == 0; });
}

void Reshape::absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>& input_values) {
    const Value op = get_attribute("onnx_op", Value());
    if (!op.is_string() || !input_values || input_values->size() < 2 || !(*input_values)[1]) return;
    const std::vector<std::int64_t> values = (*input_values)[1]->to_int64s();
    if (op.as_string() == "Reshape") set_attribute("onnx_shape", reshape_onnx_import_int_list_value(values));
    else if (op.as_string() == "Squeeze" || op.as_string() == "Unsqueeze") set_attribute("axes", reshape_onnx_import_int_list_value(values));
}

std::optional<std::vector<std::int64_t>> Reshape::onnx_target(const std::vector<std::int64_t>& in,
                                                              bool lead_before_samples) const {
    const Value op_value = get_attribute("onnx_op", Value());
    if (!op_value.is_string()) return std::nullopt;
    const std::string& op = op_value.as_string();
    const std::string what = fmt::format("{} node {}", op, get_name());
    const auto rank = static_cast<std::int64_t>(in.size());
    const char* source = get_attribute("parameter_is_graph_input", Value(false)).as_bool() ? "a graph input"
                                                                                         : "computed in the graph";
    std::vector<std::int64_t> target;
    // An axis counted from the front skips the axes put before the model's own (a batch of one
    // the import adds); one counted from the back needs nothing.
    const Value own_rank = get_attribute("onnx_rank", Value());
    const std::int64_t lead = own_rank.is_int() && own_rank.as_int() < rank ? rank - own_rank.as_int() : 0;
    if (op == "Reshape") {
        const Value shape = get_attribute("onnx_shape", Value());
        if (!shape.is_list())
            throw NotImplementedError(fmt::format("{}: its target shape is not a constant ({})", what, source));
        target = ints_of(shape);
        const std::vector<std::int64_t> stated = target;
        const bool allow_zero = get_attribute("allowzero", Value(std::int64_t{0})).as_int() != 0;
        for (std::size_t i = 0; i < target.size(); ++i) {
            if (target[i] != 0) continue;
            if (allow_zero) throw NotImplementedError(fmt::format("{}: target shape {} makes an empty tensor", what, target));
            const std::int64_t at = static_cast<std::int64_t>(i) + lead;
            if (at >= rank)
                throw InvalidModelError(
                    fmt::format("{}: size 0 at position {} of {} copies no size of the input {}", what, i, stated, in));
            target[i] = in[static_cast<std::size_t>(at)];
        }
        return resolve_reshape_target(std::move(target), product(in, 0, in.size()), what);
    }
    if (op == "Flatten") {
        const std::int64_t axis = get_attribute("axis").as_int();
        const std::int64_t at = axis < 0 ? axis + rank : axis + lead;
        if (at < 0 || at > rank)
            throw InvalidModelError(fmt::format("{}: axis {} is out of range for the input {}", what, axis, in));
        return std::vector<std::int64_t>{product(in, 0, static_cast<std::size_t>(at)),
                                         product(in, static_cast<std::size_t>(at), in.size())};
    }
    const Value axes_value = get_attribute("axes", Value());
    if (axes_value.is_none() && get_attribute("axes_input", Value(false)).as_bool())
        throw NotImplementedError(fmt::format("{}: its axes are not a constant ({})", what, source));
    auto model_axes = [&] {
        std::vector<std::int64_t> axes = ints_of(axes_value);
        for (std::int64_t& a : axes)
            if (a >= 0) a += lead;
        return axes;
    };
    if (op == "Squeeze") {
        std::vector<bool> drop(in.size(), false);
        if (axes_value.is_none()) {
            for (std::size_t i = 0; i < in.size(); ++i) drop[i] = in[i] == 1;
        } else {
            for (auto p : normalised_axes(model_axes(), rank, what)) {
                if (in[static_cast<std::size_t>(p)] != 1)
                    throw InvalidModelError(fmt::format("{}: axis {} of the input {} is not of size 1", what, p, in));
                drop[static_cast<std::size_t>(p)] = true;
            }
        }
        for (std::size_t i = 0; i < in.size(); ++i)
            if (!drop[i]) target.push_back(in[i]);
        return target;
    }
    if (op == "Unsqueeze") {
        if (axes_value.is_none()) throw InvalidModelError(what + " has no axes");
        const std::vector<std::int64_t> raw = model_axes();
        const auto out_rank = rank + static_cast<std::int64_t>(raw.size());
        const auto axes = normalised_axes(raw, out_rank, what);
        std::vector<bool> inserted(static_cast<std::size_t>(out_rank), false);
        for (auto p : axes) inserted[static_cast<std::size_t>(p)] = true;
        std::size_t next = 0;
        for (std::size_t i = 0; i < inserted.size(); ++i) target.push_back(inserted[i] ? 1 : in[next++]);
        // Axes of one the import put in front (a vector lined up with the other operands of an
        // element-wise node, held as (BATCH: 1, CH: N)) are no axes of the model's: new axes at
        // the front of the model's output take their places, so that the output has the model's
        // rank, as a tensor it is joined with does. Not the network's batch of one in front of
        // the samples: the new axis there is a model axis that those samples stand behind.
        std::int64_t taken = 0;
        while (!lead_before_samples && taken < lead && lead + taken < out_rank && in[static_cast<std::size_t>(taken)] == 1 &&
               inserted[static_cast<std::size_t>(lead + taken)])
            ++taken;
        target.erase(target.begin(), target.begin() + taken);
        return target;
    }
    throw AssertionError(fmt::format("Reshape {}: unexpected ONNX operator {}", get_name(), op));
}

}  // namespace corvane
