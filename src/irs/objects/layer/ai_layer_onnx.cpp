// The ONNX-export protocol's base answers and the record builders of layer/onnx_export.hpp.
#include <cstring>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/quantization.hpp"

namespace corvane {

bool OnnxChannelPositions::at(const std::string& name) const {
    const auto it = layers.find(name);
    if (it == layers.end()) throw KeyError(name);
    return it->second;
}

OnnxTensorNode AILayer::get_onnx_tensor_node(AIGraph*, std::vector<std::string>&, std::int64_t,
                                             const std::vector<AILayerPtr>&, bool, bool) {
    throw NotImplementedError(fmt::format("ONNX export of {} {}", class_info().name, get_name()));
}

onnx::TensorProto onnx_float_tensor(const std::string& name, const NdArray& values) {
    if (values.dtype() != DType::Float32)
        throw ValueError(fmt::format("ONNX initialiser {}: float32 values expected, not {}", name,
                                     dtype_name(values.dtype())));
    onnx::TensorProto t;
    t.set_name(name);
    t.set_data_type(onnx::TensorProto::FLOAT);
    for (std::int64_t d : values.shape()) t.add_dims(d);
    t.set_raw_data(std::string(reinterpret_cast<const char*>(values.bytes()), values.nbytes()));
    return t;
}

onnx::NodeProto onnx_node(const std::string& op_type, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs, const std::string& name) {
    onnx::NodeProto n;
    n.set_op_type(op_type);
    n.set_name(name);
    for (const std::string& i : inputs) n.add_input(i);
    for (const std::string& o : outputs) n.add_output(o);
    return n;
}

void add_onnx_attribute(onnx::NodeProto& node, const std::string& name, float value) {
    onnx::AttributeProto* a = node.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::FLOAT);
    a->set_f(value);
}

void add_onnx_attribute(onnx::NodeProto& node, const std::string& name, std::int64_t value) {
    onnx::AttributeProto* a = node.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(value);
}

void add_onnx_attribute(onnx::NodeProto& node, const std::string& name, const std::vector<std::int64_t>& values) {
    onnx::AttributeProto* a = node.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    for (std::int64_t v : values) a->add_ints(v);
}

NdArray dequantized_param_values(const AILayer& layer, std::size_t index, const AIFormat& format, bool transposed) {
    const ParamList& params = layer.get_params();
    if (index >= params.size())
        throw IndexError(fmt::format("{} has no parameter record {}", layer.get_name(), index));
    const NdArrayPtr& stored = params[index]->at("values").as_array();
    ai_assert(stored != nullptr, fmt::format("parameter {} of {} holds no array", index, layer.get_name()));
    // A copy: the layer keeps its stored values and axis order.
    NdArray values = transposed ? stored->transpose() : *stored;
    values = quantization::dequantize_param(values, format);
    if (transposed) values = values.transpose();
    return values.dtype() == DType::Float32 ? values : values.astype(DType::Float32);
}

}  // namespace corvane
