// The top-k selection in an ONNX export: one TopK node (k an int64 initialiser, the axis its
// position in the exported layout). ONNX gives the indices as int64 while the layer's indices are
// int32: a Cast brings them to the layer's type, so its readers see what the model computed.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/topk/topk.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

// Whether `a` and `b` hold the same sizes in the same order once their axes of one are left out.
bool same_but_ones(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
    std::vector<std::int64_t> x, y;
    for (std::int64_t v : a)
        if (v != 1) x.push_back(v);
    for (std::int64_t v : b)
        if (v != 1) y.push_back(v);
    return x == y;
}

}  // namespace

OnnxTensorNode TopK::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                          const std::vector<AILayerPtr>&, bool, bool) {
    if (tensors.empty()) throw AssertionError(fmt::format("ONNX export of {}: no input tensor", get_name()));
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (ins.empty() || !ins.front() || outs.size() != 2 || !outs[0] || !outs[1])
        throw IndexError(fmt::format("{} has no input shape or not two output shapes", get_name()));
    const std::optional<std::int64_t> selected = k();
    if (!selected) throw ValueError(fmt::format("ONNX export of TopK {}: its k is not known", get_name()));
    const AIShapeMap axis = value_axis(get_attribute("ir_axis"));
    const auto pos = ins.front()->index_of(axis);
    if (!pos)
        throw NotImplementedError(fmt::format("ONNX export of TopK {}: its input {} has no {} axis", get_name(),
                                              ins.front()->str(), to_string(axis)));
    const std::string base = fmt::format("TopK_{}", index);
    OnnxTensorNode out;
    out.initializers.push_back(onnx_int64_tensor(base + "_k", {*selected}));
    // The data alone: a constant k input of the model is no tensor of the export.
    tensors.resize(1);
    tensors.push_back(out.initializers.back().name());
    const std::int32_t index_type = onnx_export_type(*this, "out_1");
    const std::string values = base + "_out_0", indices = base + "_out_1";
    // ONNX TopK keeps its input's rank. One sample picked along a batch above one held as samples
    // behind the batch of one leaves an output without that axis: the selection is reshaped to it
    // (dropping an axis of one keeps the order of the values).
    std::vector<std::int64_t> selected_dims = ins.front()->get_values();
    selected_dims[*pos] = *selected;
    const bool reshaped = selected_dims != outs[0]->get_values();
    if (reshaped && !same_but_ones(selected_dims, outs[0]->get_values()))
        throw AssertionError(fmt::format("ONNX export of {}: its selection ({}) does not give its output {}", get_name(),
                                         fmt::join(selected_dims, ", "), outs[0]->str()));
    const std::string picked = reshaped ? base + "_picked" : values;
    const std::string raw = index_type == onnx::TensorProto::INT64 && !reshaped ? indices : base + "_indices_int64";
    out.outputs.push_back(make_tensor_value_info(values, onnx_export_type(*this, "out_0"), outs[0]->get_values()));
    out.outputs.push_back(make_tensor_value_info(indices, index_type, outs[1]->get_values()));
    out.nodes.push_back(onnx_node("TopK", tensors, {picked, raw}, base));
    add_onnx_attribute(out.nodes.back(), "axis", static_cast<std::int64_t>(*pos));
    add_onnx_attribute(out.nodes.back(), "largest", get_attribute("largest", Value(std::int64_t{1})).as_int() ? std::int64_t{1} : std::int64_t{0});
    add_onnx_attribute(out.nodes.back(), "sorted", std::int64_t{1});
    std::string index_source = raw;
    if (reshaped) {
        out.initializers.push_back(onnx_int64_tensor(base + "_shape", outs[0]->get_values()));
        out.nodes.push_back(onnx_node("Reshape", {picked, base + "_shape"}, {values}, base + "_values_reshape"));
        index_source = index_type == onnx::TensorProto::INT64 ? indices : base + "_indices_reshaped";
        out.nodes.push_back(onnx_node("Reshape", {raw, base + "_shape"}, {index_source}, base + "_indices_reshape"));
    }
    if (index_source != indices) {
        out.nodes.push_back(onnx_node("Cast", {index_source}, {indices}, base + "_cast"));
        add_onnx_attribute(out.nodes.back(), "to", static_cast<std::int64_t>(index_type));
    }
    return out;
}

}  // namespace corvane
