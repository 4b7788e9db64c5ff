// The reduction in an ONNX export: one Reduce* node over the positions its axes have in the
// exported layout of its input, as opset 13 takes them (an attribute; an input for ReduceSum).
#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/reduce/reduce.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

const std::map<std::string, std::string>& reduce_ops() {
    static const std::map<std::string, std::string> ops{
        {"mean", "ReduceMean"}, {"sum", "ReduceSum"},       {"max", "ReduceMax"},   {"min", "ReduceMin"},
        {"prod", "ReduceProd"}, {"l1", "ReduceL1"},         {"l2", "ReduceL2"},     {"logsum", "ReduceLogSum"},
        {"logsumexp", "ReduceLogSumExp"}, {"sumsquare", "ReduceSumSquare"},
        // ONNX's reductions take no bool: "any" is the max of the flags cast to float.
        {"any", "ReduceMax"},
    };
    return ops;
}

std::string reduce_onnx_export_operation_of(const AILayer& layer) {
    const Value v = layer.get_attribute("operation", Value(std::string()));
    return v.is_string() ? v.as_string() : std::string();
}

// Without keepdims the code names the axes left after the reduction anew (the innermost becomes
// the channels when those were reduced away), and the export lays that output out by its new
// names. The node gives the axes left in the order the exported input holds them: in a part
// exported channel first, (1, C, H, W) reduced over C gives (1, H, W) where the layout wants the
// code's (1, W-as-C, H). The permutation from the node's order to the layout's, by name (the
// code's input axes left, channels last as it lays them, are its output axes in that order);
// none when that order is already the layout's or the names do not line up (the shapes then
// stand as the layer gives them).
std::optional<std::vector<std::int64_t>> reduced_layout_perm(const AIShape& code_in, const AIShape& code_out,
                                                             const ShapeMap& exported_in, const ShapeMap& exported_out,
                                                             const std::vector<AIShapeMap>& reduced) {
    auto is_reduced = [&](AIShapeMap a) { return std::find(reduced.begin(), reduced.end(), a) != reduced.end(); };
    const AIShape in = code_in.to_onnx_channel_last();
    const AIShape out = code_out.to_onnx_channel_last();
    std::map<AIShapeMap, AIShapeMap> renamed;
    std::size_t k = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const AIShapeMap a = in.get_shape_map()[i];
        if (is_reduced(a)) continue;
        if (k >= out.size() || in.get_values()[i] != out.get_values()[k]) return std::nullopt;
        renamed[a] = out.get_shape_map()[k++];
    }
    if (k != out.size()) return std::nullopt;
    ShapeMap given;
    for (AIShapeMap a : exported_in) {
        if (is_reduced(a)) continue;
        const auto r = renamed.find(a);
        if (r == renamed.end()) return std::nullopt;
        given.push_back(r->second);
    }
    if (given == exported_out || !std::is_permutation(given.begin(), given.end(), exported_out.begin(), exported_out.end()))
        return std::nullopt;
    std::vector<std::int64_t> perm;
    for (AIShapeMap a : exported_out) perm.push_back(std::find(given.begin(), given.end(), a) - given.begin());
    return perm;
}

}  // namespace

std::tuple<bool, bool, std::string> Reduce::has_onnx_corresponding_layer() const {
    const auto it = reduce_ops().find(reduce_onnx_export_operation_of(*this));
    if (it == reduce_ops().end()) return {false, false, ""};
    return {true, false, it->second};
}

OnnxTensorNode Reduce::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                            const std::vector<AILayerPtr>&, bool, bool) {
    const std::string operation = reduce_onnx_export_operation_of(*this);
    const auto [known, quantised, op] = has_onnx_corresponding_layer();
    (void)quantised;
    if (!known)
        throw NotImplementedError(fmt::format("ONNX export of Reduce {} ({}): not implemented onnx layer: {}", get_name(),
                                              operation, get_name()));
    const auto [ins, outs] = onnx_export_shapes(*this, tensors);
    const ShapeMap in_map = ins.front()->get_shape_map();
    const Value axes_value = get_attribute("axes");
    if (!axes_value.is_list())
        throw ValueError(fmt::format("ONNX export of Reduce {}: axes {} are no list", get_name(), axes_value.repr()));
    std::vector<std::int64_t> axes;
    for (const Value& v : axes_value.as_list()) {
        const AIShapeMap axis = value_axis(v);
        const auto p = std::find(in_map.begin(), in_map.end(), axis);
        if (p == in_map.end())
            throw NotImplementedError(fmt::format("ONNX export of Reduce {}: its input {} has no {} axis", get_name(),
                                                  ins.front()->str(), v.str()));
        axes.push_back(p - in_map.begin());
    }
    std::sort(axes.begin(), axes.end());
    const Value keep = get_attribute("keepdims", Value(std::int64_t{1}));
    const std::int64_t keepdims = keep.truthy() ? 1 : 0;
    // The output the node gives must be the layer's: with keepdims the input's rank, without it
    // that rank less the reduced axes.
    const std::size_t rank = in_map.size() - (keepdims ? 0 : axes.size());
    // Reduced over its batch of one without keepdims, the layer's output is held behind a new
    // batch of one: the node's result, then given that batch. So is a reduction over the samples
    // of a batch above one that the export reads as its batch (the shape mapping marks it): the
    // axes left stand in the model's order, as the part is exported.
    const bool samples_reduced = get_attribute("onnx_samples_reduced", Value(false)).truthy();
    const auto batch_at = std::find(in_map.begin(), in_map.end(), AIShapeMap::BATCH);
    const bool batch_again =
        !keepdims && batch_at != in_map.end() && (ins.front()->get_value(AIShapeMap::BATCH) == 1 || samples_reduced) &&
        std::find(axes.begin(), axes.end(), batch_at - in_map.begin()) != axes.end() &&
        outs.front()->size() == rank + 1 && outs.front()->get_shape_map().front() == AIShapeMap::BATCH &&
        outs.front()->get_values().front() == 1;
    // With keepdims, an output held without some of the reduced axes (of one after it): the
    // node's result in the input's rank, then given the held sizes. Only where the output's axes
    // are the input's in their order, each reduced one of size one.
    const bool dropped_ones = [&] {
        const ShapeMap& held = outs.front()->get_shape_map();
        if (!keepdims || held.size() >= in_map.size()) return false;
        std::size_t k = 0;
        for (std::size_t i = 0; i < in_map.size(); ++i) {
            const bool is_reduced = std::find(axes.begin(), axes.end(), static_cast<std::int64_t>(i)) != axes.end();
            const std::int64_t size = is_reduced ? 1 : ins.front()->get_values()[i];
            if (k < held.size() && held[k] == in_map[i]) {
                if (outs.front()->get_values()[k] != size) return false;
                ++k;
            } else if (!is_reduced) {
                return false;
            }
        }
        return k == held.size();
    }();
    if (outs.front()->size() != rank + (batch_again ? 1 : 0) && !dropped_ones)
        throw NotImplementedError(fmt::format("ONNX export of Reduce {}: an output {} of {} axes from an input {} "
                                              "reduced over {} axes (keepdims {})",
                                              get_name(), outs.front()->str(), outs.front()->size(), ins.front()->str(),
                                              axes.size(), keepdims));
    const std::string base = fmt::format("{}_{}", op, index);
    OnnxTensorNode out;
    // Every branch ends in the layer's output as its readers take it.
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx_export_type(*this), outs.front()->get_values()));
    tensors.resize(1);
    // A bool reduction runs on the flags as 0 / 1 floats and gives its result back as bool.
    const bool flags = operation == "any";
    const bool reshaped = batch_again || dropped_ones;
    const std::string last = reshaped ? base + "_reduced_rest" : base + "_out_0";
    std::string result = last;
    if (flags && !axes.empty()) {
        onnx::NodeProto to_float = onnx_node("Cast", tensors, {base + "_flags"}, base + "_flags");
        add_onnx_attribute(to_float, "to", std::int64_t{onnx::TensorProto::FLOAT});
        out.nodes.push_back(std::move(to_float));
        tensors = {base + "_flags"};
        result = base + "_reduced_flags";
    }
    // The node's last step: the bool cast where the flags were reduced as floats.
    auto finish = [&](onnx::NodeProto node_last) {
        out.nodes.push_back(std::move(node_last));
        if (flags && !axes.empty()) {
            onnx::NodeProto to_bool = onnx_node("Cast", {result}, {last}, base + "_to_bool");
            add_onnx_attribute(to_bool, "to", std::int64_t{onnx::TensorProto::BOOL});
            out.nodes.push_back(std::move(to_bool));
        }
        if (!reshaped) return;
        out.initializers.push_back(onnx_int64_tensor(base + "_held", outs.front()->get_values()));
        out.nodes.push_back(onnx_node("Reshape", {last, base + "_held"}, {base + "_out_0"}, base + "_held_sizes"));
    };
    onnx::NodeProto node;
    if (axes.empty()) {
        // Reduced over no axis: the input itself (opset 13 would read empty axes as every axis).
        out.nodes.push_back(onnx_node("Identity", tensors, {base + "_out_0"}, base));
        return out;
    }
    if (op == "ReduceSum") {
        out.initializers.push_back(onnx_int64_tensor(base + "_axes", axes));
        tensors.push_back(base + "_axes");
        node = onnx_node(op, tensors, {result}, base);
    } else {
        node = onnx_node(op, tensors, {result}, base);
        add_onnx_attribute(node, "axes", axes);
    }
    add_onnx_attribute(node, "keepdims", keepdims);
    const ShapeList& code_ins = get_shapes(Direction::INPUT);
    const ShapeList& code_outs = get_shapes(Direction::OUTPUT);
    std::optional<std::vector<std::int64_t>> perm;
    if (!keepdims && !samples_reduced && !code_ins.empty() && code_ins.front() && !code_outs.empty() && code_outs.front()) {
        std::vector<AIShapeMap> reduced;
        for (const std::int64_t a : axes) reduced.push_back(in_map[static_cast<std::size_t>(a)]);
        // Where the batch comes back, the axes left are the output's others.
        const auto without_batch = [&](const AIShape& s) {
            ShapeValues values;
            ShapeMap map;
            for (std::size_t i = 0; i < s.size(); ++i)
                if (s.get_shape_map()[i] != AIShapeMap::BATCH) {
                    values.push_back(s.get_values()[i]);
                    map.push_back(s.get_shape_map()[i]);
                }
            return AIShape(values, map);
        };
        const AIShape code_out = batch_again ? without_batch(*code_outs.front()) : *code_outs.front();
        const AIShape exported_out = batch_again ? without_batch(*outs.front()) : *outs.front();
        perm = reduced_layout_perm(*code_ins.front(), code_out, in_map, exported_out.get_shape_map(), reduced);
    }
    if (batch_again && !perm) {
        // Without a move the batch comes back in front of the node's result as it is.
        std::vector<std::int64_t> given{1};
        for (std::size_t i = 0; i < in_map.size(); ++i)
            if (std::find(axes.begin(), axes.end(), static_cast<std::int64_t>(i)) == axes.end())
                given.push_back(ins.front()->get_values()[i]);
        if (given != outs.front()->get_values())
            throw NotImplementedError(fmt::format("ONNX export of Reduce {}: its input {} reduced over its batch gives "
                                                  "{}, which its output {} holds in another order",
                                                  get_name(), ins.front()->str(), fmt::join(given, "x"),
                                                  outs.front()->str()));
    }
    if (perm) {
        // The node's result, then moved to the layout the layer's readers take.
        std::vector<std::int64_t> given;
        for (std::size_t i = 0; i < in_map.size(); ++i)
            if (std::find(axes.begin(), axes.end(), static_cast<std::int64_t>(i)) == axes.end())
                given.push_back(ins.front()->get_values()[i]);
        std::vector<std::int64_t> moved;
        if (batch_again) moved.push_back(1);
        for (const std::int64_t p : *perm) moved.push_back(given[static_cast<std::size_t>(p)]);
        if (moved != outs.front()->get_values())
            throw AssertionError(fmt::format("ONNX export of Reduce {}: its input {} reduced gives {}, not its output {}",
                                             get_name(), ins.front()->str(), fmt::join(given, "x"),
                                             outs.front()->str()));
        const std::string moved_to = result;
        node.set_output(0, base + "_reduced");
        out.nodes.push_back(std::move(node));
        onnx::NodeProto move = onnx_node("Transpose", {base + "_reduced"}, {moved_to}, base + "_layout");
        add_onnx_attribute(move, "perm", *perm);
        finish(std::move(move));
        return out;
    }
    finish(std::move(node));
    return out;
}

}  // namespace corvane
