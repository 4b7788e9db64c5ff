// The asked channel-first layout of an ONNX recurrent node's outputs, read from the model alone, so
// that validate does not take it from the generated network it checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <onnx/onnx_pb.h>

namespace corvane {

struct RecurrentOutputLayout {
    std::vector<std::int64_t> shape;  // the model's output, in the model's order
    std::vector<int> order;           // its axes in the asked channel-first order
};

// Where graph output `output` of `graph` is a GRU's, LSTM's or RNN's Y, Y_h or Y_c (straight, or
// behind nodes of one input that keep its sizes, such as a Relu), its shape and the order of its
// axes channel first: batch first (layout 1) the samples stay outermost and the units follow them,
// Y (N, T, D, U) as (N, U, T, D), Y_h (N, D, U) as (N, U, D); time first no axis holds the samples
// outermost and the units lead, Y (T, D, N, U) as (U, T, D, N), Y_h (D, N, U) as (U, D, N). None for
// any other output, an input X of sizes the graph does not state, and a batch of one (whose
// layouts the samples do not fix).
std::optional<RecurrentOutputLayout> recurrent_channel_first_layout(const onnx::GraphProto& graph, std::size_t output);

// The same read from the model file (none where it cannot be read as an ONNX model).
std::optional<RecurrentOutputLayout> recurrent_channel_first_layout(const std::filesystem::path& model,
                                                                    std::size_t output);

}  // namespace corvane
