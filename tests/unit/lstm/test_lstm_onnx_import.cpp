// The ONNX recurrent nodes: the LSTM record and the GRU record from a node's attributes, the
// refusals by name, and the LSTM's absorption of its constant inputs (values written out by
// hand from the ONNX operator's layout).
#include <gtest/gtest.h>

#include <functional>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/lstm/lstm.hpp"
#include "irs/objects/layers/rnn/rnn_layers.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace unity_test_lstm_onnx_import {
namespace {

using A = AIShapeMap;
using testing_support::message_of;

Value info(ValueMap attr, std::vector<int> outputs, ValueList inputs = {Value("x"), Value("w"), Value("r")}) {
    ValueMap m;
    m.insert_or_assign("attr", Value(std::move(attr)));
    m.insert_or_assign("input_layers", Value(std::move(inputs)));
    ValueMap outs;
    ValueList positions;
    for (int p : outputs) {
        outs.insert_or_assign("t" + std::to_string(p), Value());
        positions.emplace_back(p);
    }
    m.insert_or_assign("output_tensors", Value(std::move(outs)));
    m.insert_or_assign("output_positions", Value(std::move(positions)));
    return Value(std::move(m));
}

std::vector<AILayerDescription> import(const std::string& type, const Value& layer_info) {
    const std::string name = "node";
    const OnnxImportCall call{nullptr, nullptr, name, type, layer_info};
    return type == "LSTM" ? Lstm::import_onnx_layer(call) : Gru::import_onnx_layer(call);
}

Value texts(std::vector<std::string> v) {
    ValueList l;
    for (auto& s : v) l.emplace_back(s);
    return Value(std::move(l));
}

TEST(LstmOnnxImport, AttributesActivationsAndOutputsOfTheNode) {
    struct Row {
        const char* what;
        ValueMap attr;
        std::vector<int> outputs;
        std::string direction;
        Value recurrent_nl, activation_nl, out_nl;
        bool seq, state, cell;
    };
    auto attr = [](std::vector<std::pair<const char*, Value>> kv) {
        ValueMap m;
        m.insert_or_assign("hidden_size", Value(4));
        for (auto& [k, v] : kv) m.insert_or_assign(k, v);
        return m;
    };
    const std::vector<Row> rows = {
        {"defaults, Y and Y_h used", attr({}), {0, 1}, "forward", Value("sigmoid"), Value("tanh"), Value("tanh"), true,
         true, false},
        {"only Y_c used", attr({}), {2}, "forward", Value("sigmoid"), Value("tanh"), Value("tanh"), false, false, true},
        {"names lower-cased, HardSigmoid spelt as the table has it",
         attr({{"activations", texts({"HardSigmoid", "Tanh", "Relu"})}}), {0}, "forward", Value("hard_sigmoid"),
         Value("tanh"), Value("relu"), true, false, false},
        {"bidirectional defaults: a pair per role", attr({{"direction", Value("bidirectional")}}), {0}, "bidirectional",
         texts({"sigmoid", "sigmoid"}), texts({"tanh", "tanh"}), texts({"tanh", "tanh"}), true, false, false},
        {"bidirectional given", attr({{"direction", Value("bidirectional")},
                                      {"activations", texts({"sigmoid", "tanh", "tanh", "sigmoid", "relu", "elu"})}}),
         {1}, "bidirectional", texts({"sigmoid", "sigmoid"}), texts({"tanh", "relu"}), texts({"tanh", "elu"}), false,
         true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const auto d = import("LSTM", info(r.attr, r.outputs));
        ASSERT_EQ(d.size(), 1u);
        const ValueMap& a = *d[0].attributes;
        EXPECT_EQ(d[0].layer_type, AILayerType::LSTM);
        EXPECT_EQ(a.at("direction").as_string(), r.direction);
        EXPECT_TRUE(a.at("recurrent_nl") == r.recurrent_nl) << a.at("recurrent_nl").repr();
        EXPECT_TRUE(a.at("activation_nl") == r.activation_nl) << a.at("activation_nl").repr();
        EXPECT_TRUE(a.at("out_nl") == r.out_nl) << a.at("out_nl").repr();
        EXPECT_EQ(a.at("return_sequences").truthy(), r.seq);
        EXPECT_EQ(a.at("return_state").truthy(), r.state);
        EXPECT_EQ(a.at("return_cell").truthy(), r.cell);
        EXPECT_EQ(a.at("num_outputs").as_int(), 3);
        EXPECT_DOUBLE_EQ(a.at("cell_clip").as_double(), 3e38);
        EXPECT_TRUE(a.at("group_weights").truthy());
        // The layer builds from it.
        EXPECT_NO_THROW(AILayerFactory::standard().create_layer(d[0]));
    }
    ValueMap rev;
    rev.insert_or_assign("hidden_size", Value(4));
    rev.insert_or_assign("direction", Value("reverse"));
    rev.insert_or_assign("clip", Value(10.0));
    const auto rd = import("LSTM", info(rev, {0}));
    const ValueMap& a = *rd[0].attributes;
    EXPECT_TRUE(a.at("go_backwards").truthy() && a.at("reverse_seq").truthy());
    EXPECT_DOUBLE_EQ(a.at("cell_clip").as_double(), 10.0);
}

TEST(LstmOnnxImport, RefusesByName) {
    auto attr = [](std::vector<std::pair<const char*, Value>> kv) {
        ValueMap m;
        m.insert_or_assign("hidden_size", Value(4));
        for (auto& [k, v] : kv) m.insert_or_assign(k, v);
        return m;
    };
    struct Row {
        const char* what;
        ValueMap attr;
        std::function<std::string(const Value&)> error;
        std::string want;
    };
    auto invalid = [](const Value& i) { return message_of<InvalidModelError>([&] { import("LSTM", i); }); };
    auto assertion = [](const Value& i) { return message_of<AssertionError>([&] { import("LSTM", i); }); };
    const std::vector<Row> rows = {
        {"a layout ONNX does not define", attr({{"layout", Value(2)}}), invalid, "LSTM node node: layout 2 is neither 0 nor 1"},
        {"a direction outside the three", attr({{"direction", Value("both")}}), assertion, "Unexpected direction both"},
        {"too few activations", attr({{"activations", texts({"sigmoid", "tanh"})}}), invalid,
         "LSTM node node: 2 activation(s) where the direction forward takes 3"},
        {"too few for two directions",
         attr({{"direction", Value("bidirectional")}, {"activations", texts({"sigmoid", "tanh", "tanh"})}}), invalid,
         "LSTM node node: 3 activation(s) where the direction bidirectional takes 6"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.error(info(r.attr, {0})), r.want);
    }
    // Batch first: an LSTM and a GRU hold the layout (their kernels read it).
    const auto batch_first = import("LSTM", info(attr({{"layout", Value(1)}}), {1}));
    EXPECT_EQ(batch_first[0].attributes->at("onnx_layout").as_int(), 1);
    const auto gru_batch_first = import("GRU", info(attr({{"layout", Value(1)}}), {0}));
    EXPECT_EQ(gru_batch_first[0].attributes->at("onnx_layout").as_int(), 1);
}

TEST(GruOnnxRecord, TwoActivationsPerDirectionAndTheResetFlag) {
    ValueMap attr;
    attr.insert_or_assign("hidden_size", Value(3));
    attr.insert_or_assign("direction", Value("bidirectional"));
    attr.insert_or_assign("linear_before_reset", Value(1));
    attr.insert_or_assign("activations", texts({"Sigmoid", "Tanh", "HardSigmoid", "Relu"}));
    const auto d = import("GRU", info(attr, {1}));
    ASSERT_EQ(d.size(), 1u);
    const ValueMap& a = *d[0].attributes;
    EXPECT_EQ(d[0].layer_type, AILayerType::GRU);
    EXPECT_EQ(a.size(), 16u);
    EXPECT_TRUE(a.at("recurrent_nl") == texts({"sigmoid", "hard_sigmoid"}));
    EXPECT_TRUE(a.at("activation_nl") == texts({"tanh", "relu"}));
    EXPECT_TRUE(a.at("linear_before_reset").truthy());
    EXPECT_FALSE(a.at("return_sequences").truthy());
    EXPECT_TRUE(a.at("return_state").truthy());
    EXPECT_EQ(a.at("num_outputs").as_int(), 2);
    ValueMap plain;
    plain.insert_or_assign("hidden_size", Value(3));
    const auto pd = import("GRU", info(plain, {0}));
    const ValueMap& b = *pd[0].attributes;
    EXPECT_EQ(b.at("recurrent_nl").as_string(), "sigmoid");
    EXPECT_EQ(b.at("activation_nl").as_string(), "tanh");
    EXPECT_FALSE(b.at("linear_before_reset").truthy());
    plain.insert_or_assign("activations", texts({"sigmoid"}));
    EXPECT_EQ(message_of<InvalidModelError>([&] { import("GRU", info(plain, {0})); }),
              "GRU node node: 1 activation(s) where the direction forward takes 2");
    // The factory builds the GRU class from the record.
    const AILayerPtr layer = AILayerFactory::standard().create_layer(d[0]);
    ASSERT_NE(dynamic_cast<Gru*>(layer.get()), nullptr);
    EXPECT_EQ(layer->get_type_enum(), AILayerType::GRU);
}

// An imported LSTM of one unit and two features whose node names x, w, r, then (omitting B and
// sequence_lens) initial_h, initial_c and P.
AILayerPtr imported_lstm() {
    ValueMap attr;
    attr.insert_or_assign("hidden_size", Value(1));
    const auto d = import("LSTM", info(attr, {0}, {Value("x"), Value("w"), Value("r"), Value(""), Value(""), Value("h"),
                                                    Value("c"), Value("p")}));
    return AILayerFactory::standard().create_layer(d[0]);
}

NdArrayPtr arr(std::vector<float> v, NdShape s) { return std::make_shared<NdArray>(NdArray::from_values<float>(v, s)); }

TEST(LstmOnnxAbsorption, ConstantInputsBecomeTheOnnxLayoutParameters) {
    const AILayerPtr l = imported_lstm();
    EXPECT_TRUE(l->get_attribute("onnx_inputs") == Value(std::vector<std::int64_t>{0, 1, 2, 5, 6, 7}));
    // W (1, 4, 2): gate rows i, o, f, c of two features; R (1, 4, 1); P (1, 3): i, o, f.
    const ShapeList shapes{std::make_shared<AIShape>(ShapeValues{3, 1, 2}, ShapeMap{A::H, A::BATCH, A::CH}),
                           std::make_shared<AIShape>(ShapeValues{1, 4, 2}), std::make_shared<AIShape>(ShapeValues{1, 4, 1}),
                           std::make_shared<AIShape>(ShapeValues{1, 1, 1}), std::make_shared<AIShape>(ShapeValues{1, 1, 1}),
                           std::make_shared<AIShape>(ShapeValues{1, 3})};
    const AILayer::ValueArrays values{nullptr,
                                      arr({1, 2, 3, 4, 5, 6, 7, 8}, {1, 4, 2}),
                                      arr({10, 20, 30, 40}, {1, 4, 1}),
                                      arr({0.5}, {1, 1, 1}),
                                      arr({0.25}, {1, 1, 1}),
                                      arr({100, 200, 300}, {1, 3})};
    l->absorb_constant_inputs(shapes, values);
    EXPECT_EQ(l->get_param_names(),
              (std::vector<std::string>{"kernel", "recurrent", "initial_h", "initial_c", "peepholes"}));
    const auto& p = l->get_params();
    // Kernel (1, features, gate columns): column j is W's row j.
    EXPECT_EQ(p[0]->at("values").as_array()->shape(), (NdShape{1, 2, 4}));
    EXPECT_EQ(p[0]->at("values").as_array()->to_doubles(), (std::vector<double>{1, 3, 5, 7, 2, 4, 6, 8}));
    EXPECT_EQ(p[1]->at("values").as_array()->to_doubles(), (std::vector<double>{10, 20, 30, 40}));
    EXPECT_EQ(p[2]->at("values").as_array()->to_doubles(), (std::vector<double>{0.5}));
    EXPECT_EQ(p[3]->at("values").as_array()->to_doubles(), (std::vector<double>{0.25}));
    EXPECT_EQ(p[4]->at("values").as_array()->to_doubles(), (std::vector<double>{100, 300, 200}));  // i, f, o
    EXPECT_FALSE(l->get_attribute("use_bias").truthy());
    EXPECT_TRUE(l->get_attribute("use_initial_h").truthy() && l->get_attribute("use_initial_c").truthy() &&
                l->get_attribute("use_peepholes").truthy());
    EXPECT_EQ(l->get_attribute("n_features").as_int(), 2);
    EXPECT_EQ(*l->get_weight_shapes(Implementation::DL).at("kernel"), AIShape({1, 2, 4}, {A::CH_IN, A::H, A::CH}));
    // Absorbed twice, the records are the same ones, not doubled.
    l->absorb_constant_inputs(shapes, values);
    EXPECT_EQ(l->get_params().size(), 5u);
}

TEST(LstmOnnxAbsorption, InputsItCannotHoldAreRefusedByNameAndNothingIsWritten) {
    struct Row {
        const char* what;
        std::size_t port;   // the value or shape spoiled
        NdArrayPtr value;   // none: not constant
        std::string want;
    };
    const std::vector<Row> rows = {
        {"recurrent weights of rank 2", 2, arr({10, 20, 30, 40}, {4, 1}),
         "Recurrent layer node: input 2 (R) of rank 2, where the operator takes rank 3"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const AILayerPtr l = imported_lstm();
        const ShapeList shapes{std::make_shared<AIShape>(ShapeValues{3, 1, 2}, ShapeMap{A::H, A::BATCH, A::CH}),
                               std::make_shared<AIShape>(ShapeValues{1, 4, 2}),
                               std::make_shared<AIShape>(ShapeValues{1, 4, 1}),
                               std::make_shared<AIShape>(ShapeValues{1, 1, 1})};
        AILayer::ValueArrays values{nullptr, arr({1, 2, 3, 4, 5, 6, 7, 8}, {1, 4, 2}), arr({10, 20, 30, 40}, {1, 4, 1}),
                                    arr({0.5}, {1, 1, 1})};
        values[r.port] = r.value;
        EXPECT_EQ(message_of<InvalidModelError>([&] { l->absorb_constant_inputs(shapes, values); }), r.want);
        EXPECT_TRUE(l->get_params().empty());
        EXPECT_FALSE(l->is_attribute("use_initial_h"));
        EXPECT_FALSE(l->get_weight_shapes(Implementation::DL).contains("kernel"));
    }
    ValueMap attr;
    attr.insert_or_assign("hidden_size", Value(1));
    const auto d = import("LSTM", info(attr, {0}, {Value("x"), Value("w"), Value("r"), Value("b"), Value("lens")}));
    const AILayerPtr l = AILayerFactory::standard().create_layer(d[0]);
    const ShapeList shapes{std::make_shared<AIShape>(ShapeValues{3, 1, 2}, ShapeMap{A::H, A::BATCH, A::CH}),
                           std::make_shared<AIShape>(ShapeValues{1, 4, 2}), std::make_shared<AIShape>(ShapeValues{1, 4, 1}),
                           std::make_shared<AIShape>(ShapeValues{1, 8}), std::make_shared<AIShape>(ShapeValues{1})};
    const AILayer::ValueArrays values{nullptr, arr({1, 2, 3, 4, 5, 6, 7, 8}, {1, 4, 2}), arr({10, 20, 30, 40}, {1, 4, 1}),
                                      arr({0, 0, 0, 0, 0, 0, 0, 0}, {1, 8}), arr({3}, {1})};
    // Sequence lengths: only the run-time-weights kernel takes them, every operand stays an input.
    l->absorb_constant_inputs(shapes, values);
    EXPECT_TRUE(l->get_params().empty());
    EXPECT_TRUE(l->get_attribute("runtime_weights").truthy());
}

// An operand the model computes (or a network input), or a batch above one: nothing is absorbed,
// every operand stays an input in the operator's layout, and the shapes are the operator's (the
// batch on an axis of its own name, so that no axis reads as a batch above one).
TEST(LstmOnnxRuntimeWeights, OperandsNotConstantOrABatchAboveOneStayInputs) {
    struct Row {
        const char* what;
        std::int64_t batch;
        std::size_t computed;  // the port left without value (0: none)
    };
    const std::vector<Row> rows = {{"weights the model computes", 1, 1},
                                   {"an initial state the model computes", 1, 3},
                                   {"constants over a batch of 3", 3, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const AILayerPtr l = imported_lstm();
        const std::int64_t b = r.batch;
        const ShapeList shapes{std::make_shared<AIShape>(ShapeValues{5, b, 2}), std::make_shared<AIShape>(ShapeValues{1, 4, 2}),
                               std::make_shared<AIShape>(ShapeValues{1, 4, 1}), std::make_shared<AIShape>(ShapeValues{1, b, 1}),
                               std::make_shared<AIShape>(ShapeValues{1, b, 1}), std::make_shared<AIShape>(ShapeValues{1, 3})};
        AILayer::ValueArrays values{nullptr, arr({1, 2, 3, 4, 5, 6, 7, 8}, {1, 4, 2}), arr({10, 20, 30, 40}, {1, 4, 1}),
                                    std::make_shared<NdArray>(NdArray::zeros({1, b, 1})),
                                    std::make_shared<NdArray>(NdArray::zeros({1, b, 1})), arr({1, 2, 3}, {1, 3})};
        if (r.computed) values[r.computed] = nullptr;
        l->absorb_constant_inputs(shapes, values);
        EXPECT_TRUE(l->get_params().empty());
        EXPECT_TRUE(l->get_param_names().empty());
        EXPECT_TRUE(l->get_attribute("runtime_weights").truthy());
        const AILayer::ComputedShapes c = l->compute_shapes(nullptr, shapes, values);
        ASSERT_EQ(c.output_shapes.size(), 3u);
        EXPECT_EQ(*c.output_shapes[0], AIShape({5, 1, b, 1}, {A::H, A::BATCH, A::W, A::CH}));
        EXPECT_EQ(*c.output_shapes[1], AIShape({1, b, 1}, {A::H, A::W, A::CH}));
        ASSERT_EQ(c.input_shapes.size(), 6u);
        EXPECT_EQ(*c.input_shapes[0], AIShape({5, b, 2}, {A::H, A::W, A::CH}));
        EXPECT_EQ(*c.input_shapes[3], AIShape({1, b, 1}, {A::H, A::W, A::CH}));
        EXPECT_EQ(*c.input_shapes[5], AIShape({1, 3}, {A::H, A::CH}));
        EXPECT_EQ(std::dynamic_pointer_cast<Lstm>(l)->runtime_input_mask(), 0xE7u);
    }
}

TEST(LstmOnnxRuntimeWeights, WhatTheKernelCannotRunIsRefusedByName) {
    struct Row {
        const char* what;
        std::vector<std::pair<const char*, Value>> attr;
        std::vector<int> outputs;
        ShapeValues w;
        std::string want;
        bool invalid;  // InvalidModelError, else NotImplementedError
    };
    const std::vector<Row> rows = {
        {"W of other features than X", {}, {1}, {1, 4, 3},
         "LSTM node: input 1 (W) of shape (H: 1, W: 4, CH: 3) where 1 direction(s), 1 units, a batch of 3 and 2 "
         "features make (1, 4, 2)",
         true},
        {"a function the kernel has not", {{"activations", texts({"Sigmoid", "Gelu", "Tanh"})}}, {1}, {1, 4, 2},
         "NOT IMPLEMENTED: LSTM node: weights given at run time with the activation gelu (only sigmoid, tanh, "
         "relu, softsign, softplus, hard_sigmoid, elu, leakyrelu, thresholdedrelu, affine, scaledtanh)",
         false},
        {"a function the kernel has not in the second direction",
         {{"direction", Value("bidirectional")},
          {"activations", texts({"Sigmoid", "Tanh", "Tanh", "Sigmoid", "Relu", "Selu"})}},
         {1}, {2, 4, 2},
         "NOT IMPLEMENTED: LSTM node: weights given at run time with the activation selu (only sigmoid, tanh, relu, "
         "softsign, softplus, hard_sigmoid, elu, leakyrelu, thresholdedrelu, affine, scaledtanh)",
         false},
        // Affine and ScaledTanh have no default alpha or beta: one value for the two is too few.
        {"ScaledTanh without its beta",
         {{"activations", texts({"Sigmoid", "ScaledTanh", "Tanh"})},
          {"activation_alpha", Value(ValueList{Value(1.5)})}},
         {1}, {1, 4, 2},
         "LSTM node: the activation scaledtanh without its alpha and beta (activation_alpha, activation_beta hold too "
         "few values)",
         true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ValueMap attr;
        attr.insert_or_assign("hidden_size", Value(1));
        for (const auto& [k, v] : r.attr) attr.insert_or_assign(k, v);
        const auto d = import("LSTM", info(attr, r.outputs));
        const AILayerPtr l = AILayerFactory::standard().create_layer(d[0]);
        const ShapeList shapes{std::make_shared<AIShape>(ShapeValues{5, 3, 2}), std::make_shared<AIShape>(r.w),
                               std::make_shared<AIShape>(ShapeValues{r.w[0], 4, 1})};
        const AILayer::ValueArrays values{nullptr, nullptr, nullptr};
        if (r.invalid)
            EXPECT_EQ(message_of<InvalidModelError>([&] { l->compute_shapes(nullptr, shapes, values); }), r.want);
        else
            EXPECT_EQ(message_of<NotImplementedError>([&] { l->compute_shapes(nullptr, shapes, values); }), r.want);
    }
}

// Each direction's functions and their parameters, as the operator gives them: the list holds f,
// g, h per direction, and alpha and beta are taken in that order by the functions that have them
// (LeakyRelu's alpha is its slope, ThresholdedRelu's its threshold; HardSigmoid takes both; Elu
// reads the first of its two values).
TEST(LstmOnnxRuntimeWeights, EachDirectionHasItsOwnActivationsAndParameters) {
    ValueMap attr;
    attr.insert_or_assign("hidden_size", Value(1));
    attr.insert_or_assign("direction", Value("bidirectional"));
    attr.insert_or_assign("activations",
                          texts({"HardSigmoid", "LeakyRelu", "Tanh", "Sigmoid", "Elu", "ThresholdedRelu"}));
    attr.insert_or_assign("activation_alpha", Value(ValueList{Value(0.3), Value(0.2), Value(0.7), Value(0.4)}));
    attr.insert_or_assign("activation_beta", Value(ValueList{Value(0.45)}));
    const auto d = import("LSTM", info(attr, {0}));
    const AILayerPtr l = AILayerFactory::standard().create_layer(d[0]);
    const ShapeList shapes{std::make_shared<AIShape>(ShapeValues{5, 3, 2}), std::make_shared<AIShape>(ShapeValues{2, 4, 2}),
                           std::make_shared<AIShape>(ShapeValues{2, 4, 1})};
    l->compute_shapes(nullptr, shapes, AILayer::ValueArrays{nullptr, nullptr, nullptr});
    const auto acts = std::dynamic_pointer_cast<Lstm>(l)->runtime_activations();
    ASSERT_EQ(acts.size(), 2u);
    using P = ActivationParams;
    // Activation (g), recurrent (f), out (h) of each direction.
    const std::vector<std::vector<std::pair<std::string, P>>> want = {
        {{"relu_generic", std::vector<float>{0.0f, 0.2f, -1.0f}}, {"hard_sigmoid", std::vector<float>{0.3f, 0.45f}},
         {"tanh", std::nullopt}},
        {{"elu", std::vector<float>{0.7f, 0.0f}}, {"sigmoid", std::nullopt},
         {"relu_generic", std::vector<float>{0.4f, 0.0f, -1.0f}}}};
    for (std::size_t dir = 0; dir < 2; ++dir)
        for (std::size_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(testing::Message() << "direction " << dir << ", role " << k);
            EXPECT_EQ(acts[dir][k].name, want[dir][k].first);
            EXPECT_EQ(acts[dir][k].params, want[dir][k].second);
        }
}

// Affine and ScaledTanh each take an alpha and a beta, in the operator's order among the others'.
TEST(LstmOnnxRuntimeWeights, AffineAndScaledTanhTakeTheirAlphaAndBeta) {
    ValueMap attr;
    attr.insert_or_assign("hidden_size", Value(1));
    attr.insert_or_assign("activations", texts({"HardSigmoid", "ScaledTanh", "Affine"}));
    attr.insert_or_assign("activation_alpha", Value(ValueList{Value(0.3), Value(1.5), Value(0.25)}));
    attr.insert_or_assign("activation_beta", Value(ValueList{Value(0.45), Value(0.7), Value(-0.1)}));
    const auto d = import("LSTM", info(attr, {0}));
    const AILayerPtr l = AILayerFactory::standard().create_layer(d[0]);
    const ShapeList shapes{std::make_shared<AIShape>(ShapeValues{5, 3, 2}), std::make_shared<AIShape>(ShapeValues{1, 4, 2}),
                           std::make_shared<AIShape>(ShapeValues{1, 4, 1})};
    l->compute_shapes(nullptr, shapes, AILayer::ValueArrays{nullptr, nullptr, nullptr});
    const auto acts = std::dynamic_pointer_cast<Lstm>(l)->runtime_activations();
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0][0].name, "scaledtanh");
    EXPECT_EQ(acts[0][0].params, (ActivationParams{std::vector<float>{1.5f, 0.7f}}));
    EXPECT_EQ(acts[0][1].name, "hard_sigmoid");
    EXPECT_EQ(acts[0][1].params, (ActivationParams{std::vector<float>{0.3f, 0.45f}}));
    EXPECT_EQ(acts[0][2].name, "affine");
    EXPECT_EQ(acts[0][2].params, (ActivationParams{std::vector<float>{0.25f, -0.1f}}));
}

// In a channel-first graph the code lays a tensor out by its axes (outermost first: BATCH, D,
// H, W, CH), not by the model's positions. The shapes the operator-layout kernels read there
// hold the model's sizes above one, in order, on the innermost height, width and channel axes;
// each expectation below is that layout written out by hand.
TEST(RecurrentChannelFirst, OperandShapesHoldTheModelsBytes) {
    struct Row {
        const char* what;
        AIShape given;
        bool in_order;
        ShapeValues placed;  // the sizes of the shape whose bytes are the model's, by `given`'s axes
    };
    const std::vector<Row> rows = {
        // X (6 steps, batch 1, 4 features) behind a transpose: bytes (features, steps).
        {"sequence", AIShape({6, 1, 4}, {A::CH, A::BATCH, A::H}), false, {4, 1, 6}},
        // W (1 direction, 9 rows, 4 columns) as a constant: bytes (columns, rows).
        {"weights", AIShape({1, 9, 4}, {A::BATCH, A::CH, A::H}), false, {1, 4, 9}},
        // One axis above one, or channel last already: the bytes are the model's.
        {"one step", AIShape({1, 1, 4}, {A::CH, A::BATCH, A::H}), true, {1, 1, 4}},
        {"channel last", AIShape({6, 1, 4}, {A::H, A::W, A::CH}), true, {6, 1, 4}},
        // (steps, directions, batch, units) of four axes: the two above one on width and channel.
        {"four axes", AIShape({5, 1, 1, 3}, {A::CH, A::H, A::BATCH, A::W}), false, {3, 1, 1, 5}},
        // A batch above one on a depth axis, counted into n: (steps, batch, features) onto depth,
        // height and channel, outermost first.
        {"batch on depth", AIShape({5, 1, 2, 4}, {A::CH, A::BATCH, A::D, A::H}), false, {4, 1, 5, 2}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(RecurrentLayer::bytes_in_model_order(r.given), r.in_order);
        const auto given = std::make_shared<AIShape>(r.given);
        const AIShapePtr placed = RecurrentLayer::model_ordered(given, "layer");
        EXPECT_EQ(placed->get_values(), r.placed);
        EXPECT_EQ(placed->get_shape_map(), r.given.get_shape_map());
        if (r.in_order) {
            EXPECT_EQ(placed, given) << "a shape already in the model's order is kept";
        }
    }
    // A depth behind the height is not counted into n: four axes above one, three the transposes move.
    const auto behind = std::make_shared<AIShape>(ShapeValues{3, 2, 4, 5}, ShapeMap{A::H, A::D, A::CH, A::W});
    EXPECT_EQ(message_of<NotImplementedError>([&] { (void)RecurrentLayer::model_ordered(behind, "GRU g input 0"); }),
              "NOT IMPLEMENTED: GRU g input 0: a channel-first graph's tensor of shape (H: 3, D: 2, CH: 4, W: 5) "
              "whose bytes are not in the model's order and cannot be put so (more axes of more than one element than "
              "height, width, channel and the outer axes counted into n)");
}

}  // namespace
}  // namespace unity_test_lstm_onnx_import
}  // namespace corvane
