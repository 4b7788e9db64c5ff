// The asked channel-first layout of an ONNX recurrent node's outputs, read from the model alone.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "passes/backend/validation/recurrent_layout.hpp"

namespace corvane {
namespace unity_test_recurrent_layout {
namespace {

// X of `x` sizes (none: unstated) into `op` of 4 units, `outputs` its ports' names ("" for a port
// left out), each graph output behind `behind` (a node of one input) or straight.
onnx::GraphProto recurrent_graph(const std::string& op, std::int64_t layout, const std::string& direction,
                                 const std::optional<std::vector<std::int64_t>>& x,
                                 const std::vector<std::string>& outputs, const std::string& behind = "") {
    onnx::GraphProto g;
    onnx::ValueInfoProto* in = g.add_input();
    in->set_name("X");
    onnx::TypeProto_Tensor* t = in->mutable_type()->mutable_tensor_type();
    t->set_elem_type(onnx::TensorProto::FLOAT);
    if (x)
        for (const std::int64_t d : *x) t->mutable_shape()->add_dim()->set_dim_value(d);
    onnx::NodeProto* node = g.add_node();
    node->set_op_type(op);
    for (const char* i : {"X", "W", "R"}) node->add_input(i);
    for (const std::string& o : outputs) node->add_output(o.empty() ? "" : o + (behind.empty() ? "" : "_node"));
    onnx::AttributeProto* a = node->add_attribute();
    a->set_name("hidden_size");
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(4);
    if (layout) {
        a = node->add_attribute();
        a->set_name("layout");
        a->set_type(onnx::AttributeProto::INT);
        a->set_i(layout);
    }
    a = node->add_attribute();
    a->set_name("direction");
    a->set_type(onnx::AttributeProto::STRING);
    a->set_s(direction);
    for (const std::string& o : outputs) {
        if (o.empty()) continue;
        if (!behind.empty()) {
            onnx::NodeProto* b = g.add_node();
            b->set_op_type(behind);
            b->add_input(o + "_node");
            b->add_output(o);
        }
        g.add_output()->set_name(o);
    }
    return g;
}

struct Case {
    const char* what;
    onnx::GraphProto graph;
    std::size_t output;
    std::optional<RecurrentOutputLayout> want;
};

TEST(RecurrentChannelFirstLayout, BatchFirstSamplesLeadTimeFirstUnitsLeadFromTheModelAlone) {
    const auto layout = [](std::vector<std::int64_t> shape, std::vector<int> order) {
        return std::optional<RecurrentOutputLayout>(RecurrentOutputLayout{std::move(shape), std::move(order)});
    };
    const std::vector<Case> cases = {
        // Batch first: (N, T, D, U) as (N, U, T, D); the states (N, D, U) as (N, U, D).
        {"gru batch first Y", recurrent_graph("GRU", 1, "forward", {{3, 2, 5}}, {"Y", "Y_h"}), 0,
         layout({3, 2, 1, 4}, {0, 3, 1, 2})},
        {"gru batch first Y_h", recurrent_graph("GRU", 1, "forward", {{3, 2, 5}}, {"Y", "Y_h"}), 1,
         layout({3, 1, 4}, {0, 2, 1})},
        {"lstm batch first bidirectional Y_c", recurrent_graph("LSTM", 1, "bidirectional", {{2, 3, 5}}, {"", "Y_h", "Y_c"}),
         1, layout({2, 2, 4}, {0, 2, 1})},
        // Time first: (T, D, N, U) as (U, T, D, N); the states (D, N, U) as (U, D, N).
        {"lstm time first bidirectional Y", recurrent_graph("LSTM", 0, "bidirectional", {{2, 3, 5}}, {"Y", "", "Y_c"}), 0,
         layout({2, 2, 3, 4}, {3, 0, 1, 2})},
        {"lstm time first bidirectional Y_c", recurrent_graph("LSTM", 0, "bidirectional", {{2, 3, 5}}, {"Y", "", "Y_c"}),
         1, layout({2, 3, 4}, {2, 0, 1})},
        {"rnn batch first Y behind a Relu", recurrent_graph("RNN", 1, "reverse", {{3, 4, 5}}, {"Y"}, "Relu"), 0,
         layout({3, 4, 1, 4}, {0, 3, 1, 2})},
        // No reading: a batch of one, unstated sizes, another node behind, or no such output.
        {"batch of one", recurrent_graph("GRU", 1, "forward", {{1, 2, 5}}, {"Y"}), 0, std::nullopt},
        {"time first batch of one", recurrent_graph("GRU", 0, "forward", {{2, 1, 5}}, {"Y"}), 0, std::nullopt},
        {"unstated sizes", recurrent_graph("GRU", 1, "forward", std::nullopt, {"Y"}), 0, std::nullopt},
        {"behind a Transpose", recurrent_graph("GRU", 1, "forward", {{3, 2, 5}}, {"Y"}, "Transpose"), 0, std::nullopt},
        {"no such output", recurrent_graph("GRU", 1, "forward", {{3, 2, 5}}, {"Y"}), 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<RecurrentOutputLayout> got = recurrent_channel_first_layout(c.graph, c.output);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->shape, c.want->shape);
        EXPECT_EQ(got->order, c.want->order);
    }
}

}  // namespace
}  // namespace unity_test_recurrent_layout
}  // namespace corvane
