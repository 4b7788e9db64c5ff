// The stateless pieces of the description pass, the wrapped-layer tensors and the channel order
// of the I/O data shapes, with the faults the pass refuses.
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "irs/objects/c_conf_layout.hpp"
#include "passes/middleend/rendering/net_nodes_renderer.hpp"
#include "unit/rendering/render_fixture.hpp"

using namespace corvane;
using namespace corvane::rendering_test;

namespace {

std::string k(std::string_view label) { return std::string(label); }

json rec(const std::string& n, bool emit = true, bool wrapped = false) {
    return json{{"name", n}, {"layer_name", n + "_layer"}, {"c_code_emit", emit}, {"is_wrapped", wrapped}};
}

std::string nexts(const json& list) {
    std::string out;
    for (const auto& r : list) out += r.at("name").get<std::string>() + ">" + (r.contains("next") ? r.at("next").get<std::string>() : "-") + " ";
    return out;
}

std::string assertion_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const AssertionError& e) {
        return e.what();
    }
    return "<no error>";
}

// A renderer whose transpose flags and internal interface a test sets.
class ProbeRenderer : public NetNodesRenderer {
public:
    std::vector<bool> in_flags, out_flags;
    std::optional<ApiType> api;

protected:
    bool transpose_input(std::size_t i) const override { return i < in_flags.size() && in_flags[i]; }
    bool transpose_output(std::size_t i) const override { return i < out_flags.size() && out_flags[i]; }
    ApiType internal_apis() const override { return api ? *api : NetNodesRenderer::internal_apis(); }
};

AIPassOutcome render(Net& n, ProbeRenderer& pass) {
    pass.initialize(n.ir);
    return pass.exec();
}

// in -> id -> (graph output), with the head layer's code-view output and the output layer's
// code-view input in the given shape.
void io_net(Net& n, const AIShapePtr& c) {
    n.layer("in", AILayerType::INPUT);
    n.layer("id", AILayerType::IDENTITY, {"in"});
    // Tensors hold no batch axis in the code view; the layers' shapes may.
    ShapeValues v;
    ShapeMap m;
    for (std::size_t i = 0; i < c->size(); ++i)
        if (c->get_shape_map()[i] != M::BATCH) {
            v.push_back(c->get_values()[i]);
            m.push_back(c->get_shape_map()[i]);
        }
    n.tensor("x", "in", {"id"}, shape(v, m), c);
    n.tensor("y", "id", {}, shape(v, m), c);
    n.outputs({"id"});
    n.layers["in"]->set_shapes({c}, Direction::OUTPUT, Implementation::C);
    n.layers["id"]->set_shapes({c}, Direction::INPUT, Implementation::C);
}

}  // namespace

TEST(JoinLayerSequences, LinksEmittedRecordsAndEndsEachChainOnItself) {
    struct Case {
        json lists;
        std::string links;
    };
    for (const Case& c : {Case{json::array({json::array({rec("a"), rec("b"), rec("c")})}), "a>b_layer b>c_layer c>c_layer "},
                          Case{json::array({json::array({rec("a"), rec("x", false), rec("c")})}), "a>c_layer x>- c>c_layer "},
                          Case{json::array({json::array({rec("a"), rec("w", true, true), rec("c")})}),
                               "a>c_layer w>w_layer c>c_layer "},
                          Case{json::array({json::array({rec("a"), rec("b")}), json::array({rec("c")})}),
                               "a>b_layer b>b_layer c>c_layer "}}) {
        json lists = c.lists;
        EXPECT_EQ(nexts(_join_layer_sequences(lists)), c.links);
    }
    json empty = json::array({json::array()});
    EXPECT_EQ(assertion_of([&] { _join_layer_sequences(empty); }),
              "The parsed model is empty since the list of layers is empty");
    // A sequence with nothing to chain is named, and no record changes.
    json silent = json::array({json::array({rec("a")}), json::array({rec("x", false), rec("w", true, true)})});
    EXPECT_EQ(assertion_of([&] { _join_layer_sequences(silent); }),
              "Layer sequence 1 has no layer that emits C code to chain");
    EXPECT_FALSE(silent[0][0].contains("next"));
}

TEST(NetNodesPieces, ChainsPointersAndCustomForward) {
    EXPECT_EQ(_and(std::vector<std::string>{"conv1_output", "conv2_output"}).dump(), R"(["&conv1_output","&conv2_output"])");
    EXPECT_EQ(_and(std::vector<std::optional<std::string>>{std::nullopt, "t"}).dump(), R"(["NULL","&t"])");
    EXPECT_EQ(assertion_of([] { _tensor_chain_init(3, json::array(), json::array(), json::array(), json::array()); }),
              "Name is not a string");
    const LayerCFunctions one{"t", "forward_x", "", json{{"custom", 1}}};
    EXPECT_EQ(_get_custom_forward(one, "custom"), one);
    EXPECT_EQ(_get_custom_forward(one, "other"), std::nullopt);
    const LayerCFunctions many{"t", json{{"a", "fa"}, {"b", "fb"}}, "p", json::object()};
    EXPECT_EQ(_get_custom_forward(many, "b")->forward, "fb");
    EXPECT_EQ(_get_custom_forward(many, "b")->postfix, "p");
    EXPECT_EQ(_get_custom_forward(many, "c"), std::nullopt);
}

TEST(NetNodesPieces, SameCShapeAndTimeAxisRemoval) {
    EXPECT_TRUE(_same_c_shape(AIShape({1, 1, 8}, {M::H, M::W, M::CH}), AIShape({8}, {M::CH})));
    EXPECT_TRUE(_same_c_shape(AIShape({1, 8}, {M::BATCH, M::CH}), AIShape({2, 8}, {M::BATCH, M::CH})));
    EXPECT_FALSE(_same_c_shape(AIShape({1, 2, 2, 8}, {M::BATCH, M::H, M::W, M::CH}),
                               AIShape({2, 2, 2, 8}, {M::BATCH, M::H, M::W, M::CH})));
    EXPECT_TRUE(_same_c_shape(AIShape({2, 2, 2, 8}, {M::BATCH, M::H, M::W, M::CH}),
                              AIShape({2, 2, 2, 8}, {M::BATCH, M::H, M::W, M::CH})));
    struct Case {
        AIShape in;
        AIShape out;
    };
    for (const Case& c : {Case{AIShape({5, 3}, {M::T, M::CH}), AIShape({3}, {M::CH})},
                          Case{AIShape({5, 4, 3}, {M::T, M::H, M::CH}), AIShape({4, 3}, {M::H, M::CH})},
                          Case{AIShape({5, 3}, {M::H, M::CH}), AIShape({3}, {M::CH})},
                          Case{AIShape({5, 1, 3}, {M::H, M::W, M::CH}),
                               AIShape({1, 3}, AIShape::build_shape_map(false, true, 2))},
                          Case{AIShape({5}, {M::T}), AIShape(ShapeValues{}, ShapeMap{})}})
        EXPECT_EQ(_update_shape(c.in), c.out) << c.in.str();
    const AIShape no_time({4, 3}, {M::W, M::CH});
    EXPECT_EQ(assertion_of([&] { _update_shape(no_time); }), no_time.str());
}

TEST(NetNodesPieces, ReshapedConsumersGetNumberedTensors) {
    Net n;
    n.layer("in", AILayerType::INPUT);
    for (const char* c : {"c1", "c2", "c3"}) n.layer(c, AILayerType::IDENTITY, {"in"});
    const auto A = shape({12}, {M::CH}), B = shape({6, 2}, {M::H, M::CH});
    auto t = n.tensor("t", "in", {"c1", "c2", "c3"}, shape({2, 2, 3}, {M::H, M::W, M::CH}), nullptr, s8(),
                      AITensor::TYPES::ACTIVATIONS, {{"c1", A}, {"c2", B}, {"c3", A}});
    ProbeRenderer pass;
    pass.initialize(n.ir);
    auto [tensors, arrays] = pass._render_tensor_node(t, *n.graph);
    std::vector<std::string> names;
    for (const auto& r : tensors) names.push_back(r.at("name").get<std::string>() + "#" + std::to_string(r.at("id").get<int>()));
    EXPECT_EQ(names, (std::vector<std::string>{"t#0", "t0#1", "t1#2"}));
    EXPECT_EQ(pass._tensor_renaming.at({n.layers["c1"].get(), "t"}), "t0");
    EXPECT_EQ(pass._tensor_renaming.at({n.layers["c2"].get(), "t"}), "t1");
    EXPECT_EQ(pass._tensor_renaming.at({n.layers["c3"].get(), "t"}), "t0");
    ASSERT_EQ(arrays.size(), 1u);
    // The same unshared array met again is a duplicate.
    EXPECT_EQ(assertion_of([&] { pass._render_tensor_node(t, *n.graph); }),
              "There are duplicates arrays names that are not shared: ['t_array']");
}

TEST(NetNodesPieces, WrappedLayerGetsTensorsWithoutTheTimeAxis) {
    Net n;
    n.context().set_option("generate.c_api", "legacy");
    n.layer("in", AILayerType::INPUT);
    n.layer("wp", AILayerType::PLACEHOLDER, {}, {});
    auto td = n.layer("td", AILayerType::TIME_DISTRIBUTED, {"in", "wp"});
    auto inner = make_layer<RLayer>("inner", AILayerType::DENSE);
    inner->set_context(&n.context());
    inner->c_functions = {"t_inner", "forward_inner", "", ""};
    td->set_wrapped_layer(inner);
    n.tensor("x", "in", {"td"}, shape({5, 3}, {M::T, M::CH}), shape({1, 5, 3}, {M::BATCH, M::T, M::CH}));
    n.tensor("w", "wp", {"td"}, shape({4, 3}, {M::CH, M::CH_IN}), nullptr, f32(), AITensor::TYPES::WEIGHTS);
    n.tensor("y", "td", {}, shape({5, 4}, {M::T, M::CH}), shape({1, 5, 4}, {M::BATCH, M::T, M::CH}));
    n.outputs({"td"});
    n.layers["in"]->set_shapes({shape({5, 3}, {M::T, M::CH})}, Direction::OUTPUT, Implementation::C);
    n.layers["td"]->set_shapes({shape({5, 3}, {M::T, M::CH})}, Direction::INPUT, Implementation::C);
    ProbeRenderer pass;
    ASSERT_EQ(render(n, pass), AIPassOutcome::SUCCESS);
    const json& conf = n.conf();
    // The wrapped tensors are rendered first.
    EXPECT_EQ(conf.at(k(labels::TENSORS)).at(0).at("name"), "inner_in0");
    EXPECT_EQ(conf.at(k(labels::TENSORS)).at(0).at("shape").dump(), R"({"shape":[3],"axes":["CH"]})");
    EXPECT_EQ(conf.at(k(labels::TENSORS)).at(1).at("name"), "inner_out0");
    const json& layers = conf.at(k(labels::LAYERS));
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(nexts(layers), "in>td_layer td>td_layer inner>inner_layer ");
    EXPECT_EQ(layers[1].at("tensor_chain").at("weights").dump(), "[]");  // the wrapper's own chain
    EXPECT_EQ(layers[2].at("tensor_chain").dump(),
              R"({"name":"inner_chain","input":["&inner_in0"],"output":["&inner_out0"],"weights":["&w"],"scratch":[]})");
    EXPECT_TRUE(layers[2].at("is_wrapped").get<bool>());
}

TEST(NetNodesPieces, WrapperTensorWithSeveralArraysGetsIndexedArrayNames) {
    Net n;
    n.layer("in", AILayerType::INPUT);
    n.layer("a", AILayerType::IDENTITY, {"in"});
    auto t = n.tensor("t", "in", {"a"}, shape({5, 3}, {M::T, M::CH}), nullptr);
    t->add_array(t->create_array("t_extra", ArrayAttributes{{"fmt", s8()}, {"elements", 15}}));
    ProbeRenderer pass;
    pass.initialize(n.ir);
    pass._graph = n.graph.get();
    auto wrapped = pass._update_tensor(t, "a_in0");
    std::vector<std::string> names;
    for (const auto& arr : wrapped->get_arrays()) names.push_back(arr->get_name());
    EXPECT_EQ(names, (std::vector<std::string>{"a_in0_0_array", "a_in0_1_array"}));
}

TEST(ChannelOrder, DataShapesOfInputsAndOutputs) {
    struct Case {
        const char* what;
        AIShapePtr c;
        bool flag;
        bool add_transpose;
        std::string in_shape;  // or the error
    };
    const std::vector<Case> cases = {
        {"flag: channel first again, axes with their sizes", shape({1, 32, 32, 3}, {M::BATCH, M::H, M::W, M::CH}), true,
         false, R"({"shape":[3,32,32],"axes":["CH","H","W"]})"},
        {"no flag, channel last already", shape({1, 32, 32, 3}, {M::BATCH, M::H, M::W, M::CH}), false, false,
         R"({"shape":[32,32,3],"axes":["H","W","CH"]})"},
        {"channel first made channel last", shape({1, 3, 32, 32}, {M::BATCH, M::CH, M::H, M::W}), false, false,
         R"({"shape":[32,32,3],"axes":["H","W","CH"]})"},
        {"one channel passes the check", shape({1, 1, 28, 28}, {M::BATCH, M::CH, M::H, M::W}), false, true,
         R"({"shape":[28,28,1],"axes":["H","W","CH"]})"},
        {"not transposed", shape({1, 3, 32, 32}, {M::BATCH, M::CH, M::H, M::W}), false, true, "Inputs are not transposed"},
    };
    for (const Case& c : cases) {
        Net n;
        n.context().set_option("optimize.add_input_transpose", c.add_transpose);
        io_net(n, c.c);
        ProbeRenderer pass;
        pass.in_flags = {c.flag};
        try {
            render(n, pass);
            EXPECT_EQ(n.conf().at("in_shapes").at(0).at(0).dump(), c.in_shape) << c.what;
        } catch (const AssertionError& e) {
            EXPECT_EQ(e.what(), c.in_shape) << c.what;
        }
    }
    // Outputs: time axes relabelled, a channel of the sample's size passes unchanged.
    Net n;
    io_net(n, shape({1, 5, 4, 3}, {M::BATCH, M::T, M::H, M::CH}));
    ProbeRenderer pass;
    render(n, pass);
    EXPECT_EQ(n.conf().at("out_shapes").at(0).at(0).dump(), R"({"shape":[5,4,3],"axes":["H","W","CH"]})");
}

TEST(NetNodesPieces, InterfacesCustomFunctionsAndInputs) {
    {
        // An internal interface other than the two the layers render for is refused.
        Net n;
        conv_dense_add(n);
        ProbeRenderer pass;
        pass.api = ApiType::ZUTOREK;
        EXPECT_EQ(assertion_of([&] { render(n, pass); }),
                  "Unsupported internal C API ZUTOREK: layers are rendered for LEGACY or LITE only");
    }
    {
        // Custom functions by name prefix, not by containment.
        Net n;
        conv_dense_add(n);
        n.ir.set_custom_layers_info(make_owned<CustomLayersInformation>());
        for (const char* f : {"custom_init_a", "my_custom_init_b", "custom_forward_c"}) n.ir.get_custom_layers_info()->function_add(f);
        n.ir.get_custom_layers_info()->function_add("custom_forward_d", "void custom_forward_d(void* layer)");
        ProbeRenderer pass;
        render(n, pass);
        EXPECT_EQ(n.conf().at(k(labels::CUSTOM)).dump(),
                  R"({"init":["custom_init_a"],"forward":["custom_forward_c","custom_forward_d"]})");
    }
    {
        // Legacy run whose layers all need no C code: nothing to chain.
        Net n;
        n.context().set_option("generate.c_api", "legacy");
        conv_dense_add(n);
        for (auto& [name, l] : n.layers) l->apis = {};
        ProbeRenderer pass;
        EXPECT_EQ(assertion_of([&] { render(n, pass); }), "The parsed model is empty since the list of layers is empty");
    }
    {
        // A legacy run meets a lite-only layer.
        Net n;
        n.context().set_option("generate.c_api", "legacy");
        conv_dense_add(n);
        n.layers["act"]->apis = {ApiType::LITE};
        ProbeRenderer pass;
        EXPECT_EQ(assertion_of([&] { render(n, pass); }), "LEGACY api is not available for act");
    }
}
