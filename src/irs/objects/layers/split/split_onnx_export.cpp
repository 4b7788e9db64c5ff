// The split in an ONNX export: one Split node with one output per part; the part sizes are an
// int64 initialiser (operator set 13 takes them as an input), the axis the position of the split
// axis in the exported layout.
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
    std::vector<std::int64_t> sizes;
    for (const AIShapePtr& o : outs) {
        if (!o) throw IndexError(fmt::format("{} has an output without a shape", get_name()));
        if (!o->index_of(axis))
            throw NotImplementedError(fmt::format("ONNX export of Split {}: its output {} has no {} axis", get_name(),
                                                  o->str(), to_string(axis)));
        sizes.push_back(o->get_value(axis));
    }
    const std::string base = fmt::format("Split_{}", index);
    OnnxTensorNode out;
    out.initializers.push_back(onnx_int64_tensor(base + "_split", sizes));
    // The data alone: a constant sizes input of the model is no tensor of the export.
    tensors.resize(1);
    tensors.push_back(out.initializers.back().name());
    std::vector<std::string> names;
    for (std::size_t k = 0; k < outs.size(); ++k) {
        names.push_back(fmt::format("{}_out_{}", base, k));
        out.outputs.push_back(make_tensor_value_info(names.back(), onnx_export_type(*this, fmt::format("out_{}", k)),
                                                     outs[k]->get_values()));
    }
    out.nodes.push_back(onnx_node("Split", tensors, names, base));
    add_onnx_attribute(out.nodes.back(), "axis", static_cast<std::int64_t>(*pos));
    return out;
}

}  // namespace corvane
