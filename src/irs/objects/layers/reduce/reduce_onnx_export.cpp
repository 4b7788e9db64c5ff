// The reduction in an ONNX export: one Reduce* node over the positions its axes have in the
// exported layout of its input, as opset 13 takes them (an attribute; an input for ReduceSum).
#include <algorithm>
#include <map>

#include <fmt/format.h>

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
    };
    return ops;
}

std::string reduce_onnx_export_operation_of(const AILayer& layer) {
    const Value v = layer.get_attribute("operation", Value(std::string()));
    return v.is_string() ? v.as_string() : std::string();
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
    if (tensors.empty()) throw AssertionError(fmt::format("ONNX export of {}: no input tensor", get_name()));
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (ins.empty() || !ins.front() || outs.empty() || !outs.front())
        throw IndexError(fmt::format("{} has no input or output shape", get_name()));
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
    if (outs.front()->size() != rank)
        throw NotImplementedError(fmt::format("ONNX export of Reduce {}: an output {} of {} axes from an input {} "
                                              "reduced over {} axes (keepdims {})",
                                              get_name(), outs.front()->str(), outs.front()->size(), ins.front()->str(),
                                              axes.size(), keepdims));
    const std::string base = fmt::format("{}_{}", op, index);
    OnnxTensorNode out;
    tensors.resize(1);
    onnx::NodeProto node;
    if (axes.empty()) {
        // Reduced over no axis: the input itself (opset 13 would read empty axes as every axis).
        node = onnx_node("Identity", tensors, {base + "_out_0"}, base);
        out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx_export_type(*this), outs.front()->get_values()));
        out.nodes.push_back(std::move(node));
        return out;
    }
    if (op == "ReduceSum") {
        out.initializers.push_back(onnx_int64_tensor(base + "_axes", axes));
        tensors.push_back(base + "_axes");
        node = onnx_node(op, tensors, {base + "_out_0"}, base);
    } else {
        node = onnx_node(op, tensors, {base + "_out_0"}, base);
        add_onnx_attribute(node, "axes", axes);
    }
    add_onnx_attribute(node, "keepdims", keepdims);
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx_export_type(*this), outs.front()->get_values()));
    out.nodes.push_back(std::move(node));
    return out;
}

}  // namespace corvane
