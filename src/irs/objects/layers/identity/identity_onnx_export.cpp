// The identity in an ONNX export: one Identity node. The identity of a constant (a network
// output that became a constant) reads the constant, written as an initialiser of its output's
// shape; otherwise it passes its input on.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/identity/identity.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

std::tuple<bool, bool, std::string> Identity::has_onnx_corresponding_layer() const { return {true, false, "Identity"}; }

OnnxTensorNode Identity::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                              const std::vector<AILayerPtr>&, bool, bool) {
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs.front()) throw IndexError(fmt::format("{} has no output shape", get_name()));
    const std::string base = fmt::format("Identity_{}", index);
    OnnxTensorNode out;
    const ParamList& params = get_params();
    if (!params.empty()) {
        const NdArrayPtr& stored = params.front()->at("values").as_array();
        ai_assert(stored != nullptr, fmt::format("the constant of {} holds no array", get_name()));
        const std::vector<std::int64_t> dims = outs.front()->get_values();
        // Its values in the output's shape. A record with its own axes holds them channel first:
        // they are laid out in the output's order (a plain reshape wrote them transposed).
        const bool has_axes = params.front()->contains("shape") && params.front()->at("shape").is_map();
        NdArray values = has_axes ? folded_constant_values(*this, 0, *outs.front())
                                  : stored->astype(DType::Float32).reshape(NdShape(dims.begin(), dims.end()));
        out.initializers.push_back(onnx_float_tensor(base + "_value", values));
        tensors = {base + "_value"};
    } else if (tensors.size() != 1) {
        throw AssertionError(fmt::format("ONNX export of {}: one input expected, not {}", get_name(), tensors.size()));
    }
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", params.empty() ? onnx_export_type(*this)
                                                                                 : onnx::TensorProto::FLOAT,
                                                 outs.front()->get_values()));
    out.nodes.push_back(onnx_node("Identity", tensors, {base + "_out_0"}, base));
    return out;
}

}  // namespace corvane
