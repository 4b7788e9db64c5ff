// The activation layer in an ONNX export: a plain rectifier as one Relu node; other kinds stop
// NOT IMPLEMENTED naming the layer and the kind.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

// A rectifier with no slope, bound or threshold of its own.
bool plain_relu(const AILayer& layer) {
    if (layer.get_attribute("nonlinearity", Value("")) != Value(std::string("relu"))) return false;
    for (const char* bound : {"max_value", "max", "min"})
        if (!layer.get_attribute(bound, Value()).is_none()) return false;
    for (const char* zero : {"alpha", "threshold"}) {
        const Value v = layer.get_attribute(zero, Value());
        if (!v.is_none() && v.as_double() != 0.0) return false;
    }
    return true;
}

}  // namespace

std::tuple<bool, bool, std::string> NonLinearity::has_onnx_corresponding_layer() const {
    if (plain_relu(*this)) return {true, false, "Relu"};
    return {false, false, ""};
}

OnnxTensorNode NonLinearity::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                                  const std::vector<AILayerPtr>&, bool, bool) {
    if (!plain_relu(*this))
        throw NotImplementedError(fmt::format("ONNX export of NonLinearity {} ({})", get_name(),
                                              get_attribute("nonlinearity", Value("")).str()));
    if (tensors.size() != 1)
        throw AssertionError(fmt::format("ONNX export of {}: one input expected, not {}", get_name(), tensors.size()));
    const std::string base = fmt::format("{}_{}", std::get<2>(has_onnx_corresponding_layer()), index);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs.front()) throw IndexError(fmt::format("{} has no output shape", get_name()));
    OnnxTensorNode out;
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx::TensorProto::FLOAT, outs.front()->get_values()));
    out.nodes.push_back(onnx_node("Relu", tensors, {base + "_out_0"}, base));
    return out;
}

}  // namespace corvane
