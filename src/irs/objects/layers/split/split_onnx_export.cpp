// The split in an ONNX export: one Split node with one output per part; the part sizes are an
// int64 initialiser (operator set 13 takes them as an input), the axis the position of the split
// axis in the exported layout; an unpacking's parts, which lack that axis, are reshaped to it (and
// transposed where the exported layouts put the part's axes in another order).
#include <algorithm>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/split/split.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

std::tuple<bool, bool, std::string> Split::has_onnx_corresponding_layer() const { return {true, false, "Split"}; }

OnnxTensorNode Split::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                           const std::vector<AILayerPtr>&, bool, bool) {
    if (tensors.empty()) throw AssertionError(fmt::format("ONNX export of {}: no input tensor", get_name()));
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (ins.empty() || !ins.front() || outs.empty())
        throw IndexError(fmt::format("{} has no input or output shape", get_name()));
    const AIShapeMap axis = value_axis(get_attribute("ir_axis"));
    const auto pos = ins.front()->index_of(axis);
    if (!pos)
        throw NotImplementedError(fmt::format("ONNX export of Split {}: its input {} has no {} axis", get_name(),
                                              ins.front()->str(), to_string(axis)));
    // An unpacking's parts lack the axis they were cut along: each is one element of it, the
    // Split's part of the input's rank reshaped to the output (dropping an axis of one keeps the
    // order of the values).
    std::vector<std::int64_t> sizes;
    std::vector<bool> reshaped;
    for (const AIShapePtr& o : outs) {
        if (!o) throw IndexError(fmt::format("{} has an output without a shape", get_name()));
        // By rank, not by label: an unpacking of the channels names its parts' innermost axis CH.
        const bool dropped = !o->index_of(axis) || o->get_values().size() < ins.front()->get_values().size();
        std::int64_t count = 1;
        for (const std::int64_t d : o->get_values()) count *= d;
        std::int64_t slice = 1;
        for (std::size_t k = 0; k < ins.front()->get_values().size(); ++k)
            if (k != *pos) slice *= ins.front()->get_values()[k];
        if (dropped && count != slice)
            throw NotImplementedError(fmt::format("ONNX export of Split {}: its output {} has no {} axis and is not one "
                                                  "element of it", get_name(), o->str(), to_string(axis)));
        sizes.push_back(dropped ? 1 : o->get_value(axis));
        reshaped.push_back(dropped);
    }
    const std::string base = fmt::format("Split_{}", index);
    OnnxTensorNode out;
    out.initializers.push_back(onnx_int64_tensor(base + "_split", sizes));
    // The data alone: a constant sizes input of the model is no tensor of the export.
    tensors.resize(1);
    tensors.push_back(out.initializers.back().name());
    std::vector<std::string> names;
    std::vector<onnx::NodeProto> reshapes;
    for (std::size_t k = 0; k < outs.size(); ++k) {
        const std::string name = fmt::format("{}_out_{}", base, k);
        names.push_back(reshaped[k] ? name + "_part" : name);
        out.outputs.push_back(make_tensor_value_info(name, onnx_export_type(*this, fmt::format("out_{}", k)),
                                                     outs[k]->get_values()));
        if (!reshaped[k]) continue;
        const std::vector<std::int64_t> order = dropped_axis_order(*ins.front(), *pos, *outs[k]);
        if (order.empty()) {
            out.initializers.push_back(onnx_int64_tensor(name + "_shape", outs[k]->get_values()));
            reshapes.push_back(onnx_node("Reshape", {names.back(), name + "_shape"}, {name}, name + "_reshape"));
            continue;
        }
        // The part without the cut axis, in the input's order, then its axes in the output's.
        ShapeValues part = ins.front()->get_values();
        part.erase(part.begin() + static_cast<std::ptrdiff_t>(*pos));
        out.initializers.push_back(onnx_int64_tensor(name + "_shape", part));
        reshapes.push_back(onnx_node("Reshape", {names.back(), name + "_shape"}, {name + "_held"}, name + "_reshape"));
        reshapes.push_back(onnx_node("Transpose", {name + "_held"}, {name}, name + "_transpose"));
        add_onnx_attribute(reshapes.back(), "perm", order);
    }
    out.nodes.push_back(onnx_node("Split", tensors, names, base));
    add_onnx_attribute(out.nodes.back(), "axis", static_cast<std::int64_t>(*pos));
    for (onnx::NodeProto& r : reshapes) out.nodes.push_back(std::move(r));
    return out;
}

}  // namespace corvane
