// What the ONNX exports of the recurrent layers in the operator's layout (LSTM, GRU, RNN) write
// alike: the operator's name of an activation and each output after the node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"

namespace corvane {

// The ONNX operator's name of the activation `name` (sigmoid -> Sigmoid, ...); an activation it
// has no name for is NotImplementedError naming `what` (the layer) and the activation.
std::string onnx_recurrent_activation(const std::string& name, const std::string& what);

// One output `name` of a recurrent node: its operator's sizes `dims` (the sequence when
// `sequence`, else a last state), `held` the layer's output shape (null when there is none).
// Appends the name the node writes to `node_outputs`, what follows the node to `after` (a
// Transpose back to batch first when `batch_first`; a Reshape to the held sizes where those have
// one more axis, or, in a channel-first graph, to the channel-last view then a Transpose to the
// export's), initialisers and the graph output to `out`.
void write_recurrent_onnx_output(OnnxTensorNode& out, std::vector<std::string>& node_outputs,
                                 std::vector<onnx::NodeProto>& after, const std::string& name, bool sequence,
                                 std::vector<std::int64_t> dims, const AIShapePtr& held, bool channel_first,
                                 bool batch_first);

}  // namespace corvane
