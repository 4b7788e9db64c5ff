// The ONNX records a layer contributes to an exported model, and the small builders the layer
// classes use to make them. Only the classes that answer the ONNX-export protocol include this
// header: it reads the ONNX protobuf definitions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "irs/objects/layer/ai_layer.hpp"

namespace corvane {

class AIFormat;
class NdArray;

struct OnnxTensorNode {
    std::vector<onnx::ValueInfoProto> outputs;
    std::vector<onnx::TensorProto> initializers;
    std::vector<onnx::NodeProto> nodes;
};

// A float32 initialiser named `name`: dims from the array's shape, its values in row-major
// order. An array of another type is refused (ValueError naming the tensor).
onnx::TensorProto onnx_float_tensor(const std::string& name, const NdArray& values);

// A node of `op_type` in the default domain.
onnx::NodeProto onnx_node(const std::string& op_type, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs, const std::string& name);
void add_onnx_attribute(onnx::NodeProto& node, const std::string& name, float value);
void add_onnx_attribute(onnx::NodeProto& node, const std::string& name, std::int64_t value);
void add_onnx_attribute(onnx::NodeProto& node, const std::string& name, const std::vector<std::int64_t>& values);

// The values of parameter record `index` dequantised with `format` as float32, the layer's own
// record untouched. With `transposed`, the array is reversed before and after the
// dequantisation, so that the scales run along its last stored axis instead of its first.
NdArray dequantized_param_values(const AILayer& layer, std::size_t index, const AIFormat& format, bool transposed);

}  // namespace corvane
