#include "passes/backend/validation/recurrent_layout.hpp"

#include <fstream>
#include <set>
#include <string>

namespace corvane {

namespace {

// Nodes of one data input whose output keeps its sizes and its axes' meaning.
bool recurrent_layout_keeps_axes(const onnx::NodeProto& node) {
    static const std::set<std::string> ops{"Relu",     "Sigmoid", "Tanh",  "Abs",        "Neg",       "Identity",
                                           "Elu",      "Selu",    "Exp",   "LeakyRelu",  "HardSigmoid",
                                           "Softsign", "Softplus", "Erf",  "Sqrt",       "Floor",     "Ceil",
                                           "Round",    "Clip",    "Sign",  "Reciprocal", "HardSwish", "Celu"};
    return node.domain().empty() && ops.contains(node.op_type()) && node.input_size() >= 1;
}

const onnx::NodeProto* recurrent_layout_producer(const onnx::GraphProto& graph, const std::string& tensor) {
    for (const onnx::NodeProto& node : graph.node())
        for (const std::string& out : node.output())
            if (out == tensor) return &node;
    return nullptr;
}

// The stated sizes of `tensor` (a graph input or a value_info entry), none unless all are known.
std::optional<std::vector<std::int64_t>> recurrent_layout_sizes(const onnx::GraphProto& graph, const std::string& tensor) {
    const auto of = [](const onnx::ValueInfoProto& v) -> std::optional<std::vector<std::int64_t>> {
        if (!v.type().has_tensor_type() || !v.type().tensor_type().has_shape()) return std::nullopt;
        std::vector<std::int64_t> sizes;
        for (const onnx::TensorShapeProto_Dimension& d : v.type().tensor_type().shape().dim()) {
            if (!d.has_dim_value() || d.dim_value() <= 0) return std::nullopt;
            sizes.push_back(d.dim_value());
        }
        return sizes;
    };
    for (const onnx::ValueInfoProto& v : graph.input())
        if (v.name() == tensor) return of(v);
    for (const onnx::ValueInfoProto& v : graph.value_info())
        if (v.name() == tensor) return of(v);
    return std::nullopt;
}

}  // namespace

std::optional<RecurrentOutputLayout> recurrent_channel_first_layout(const onnx::GraphProto& graph, std::size_t output) {
    if (output >= static_cast<std::size_t>(graph.output_size())) return std::nullopt;
    std::string tensor = graph.output(static_cast<int>(output)).name();
    const onnx::NodeProto* node = recurrent_layout_producer(graph, tensor);
    // Bounded: a chain longer than the graph is a cycle, no valid graph.
    for (int steps = 0; node && recurrent_layout_keeps_axes(*node) && steps < graph.node_size(); ++steps) {
        tensor = node->input(0);
        node = recurrent_layout_producer(graph, tensor);
    }
    if (!node || !node->domain().empty() ||
        (node->op_type() != "GRU" && node->op_type() != "LSTM" && node->op_type() != "RNN") || node->input_size() < 1)
        return std::nullopt;
    int port = -1;
    for (int k = 0; k < node->output_size() && k < 3; ++k)
        if (node->output(k) == tensor) port = k;
    if (port < 0) return std::nullopt;
    std::int64_t layout = 0, units = 0, directions = 1;
    for (const onnx::AttributeProto& a : node->attribute()) {
        if (a.name() == "layout") layout = a.i();
        if (a.name() == "hidden_size") units = a.i();
        if (a.name() == "direction" && a.s() == "bidirectional") directions = 2;
    }
    const auto x = recurrent_layout_sizes(graph, node->input(0));
    if (!x || x->size() != 3 || units <= 0) return std::nullopt;
    const std::int64_t samples = layout == 1 ? (*x)[0] : (*x)[1];
    const std::int64_t steps = layout == 1 ? (*x)[1] : (*x)[0];
    if (samples <= 1) return std::nullopt;
    RecurrentOutputLayout l;
    if (port == 0)
        l.shape = layout == 1 ? std::vector<std::int64_t>{samples, steps, directions, units}
                              : std::vector<std::int64_t>{steps, directions, samples, units};
    else
        l.shape = layout == 1 ? std::vector<std::int64_t>{samples, directions, units}
                              : std::vector<std::int64_t>{directions, samples, units};
    const int r = static_cast<int>(l.shape.size());
    if (layout == 1) l.order.push_back(0);
    l.order.push_back(r - 1);
    for (int a = layout == 1 ? 1 : 0; a + 1 < r; ++a) l.order.push_back(a);
    return l;
}

std::optional<RecurrentOutputLayout> recurrent_channel_first_layout(const std::filesystem::path& model,
                                                                    std::size_t output) {
    onnx::ModelProto proto;
    std::ifstream in(model, std::ios::binary);
    if (!in || !proto.ParseFromIstream(&in)) return std::nullopt;
    return recurrent_channel_first_layout(proto.graph(), output);
}

}  // namespace corvane
