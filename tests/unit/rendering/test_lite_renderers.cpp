// The passes after the description: the weight pool, the lite rendering of the hybrid layers and
// the sub-graph rendering, run in their pass-list order on the stand-in fixture.
#include <utility>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "passes/middleend/rendering/lite_renderers.hpp"
#include "passes/middleend/rendering/net_nodes_renderer.hpp"
#include "passes/middleend/rendering/params_renderer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/lite_graph/lite_graph_layer.hpp"
#include "unit/rendering/render_fixture.hpp"

namespace unity_test_lite_renderers {

using namespace corvane;
using namespace corvane::rendering_test;

namespace {

std::string lite_key(std::string_view label) { return std::string(label); }

template <typename P>
AIPassOutcome run(Net& n) {
    P pass;
    pass.initialize(n.ir);
    if (!pass.has_to_be_executed()) return AIPassOutcome::UNCHANGED;
    return pass.exec();
}

// One activation pool holding every activation array, as the allocation passes leave it.
void activations_pool(Net& n) {
    json offsets = json::array();
    std::int64_t at = 0;
    for (const auto& t : graph_tensors(*n.graph)) {
        if (t->get_type() != AITensor::TYPES::ACTIVATIONS) continue;
        const auto a = t->get_arrays().front();
        a->set_attribute("offset", at);
        offsets.push_back(json{{"buffer_name", a->get_name()}, {"start_offset", at}, {"offset", at}, {"size", 64}});
        at += 64;
    }
    json& acts = n.conf()[lite_key(labels::ACTIVATIONS)];
    acts["size"] = at;
    acts["buffers"] = json::array({json{{"name", "pool"}, {"buffer_offsets", offsets}}});
}

}  // namespace

TEST(ParamsBuffersGenerator, WeightPoolHoldsEveryRenderedArrayEndToEnd) {
    Net n;
    conv_dense_add(n);
    ASSERT_EQ(run<ParamsRenderer>(n), AIPassOutcome::SUCCESS);
    ASSERT_EQ(run<NetNodesRenderer>(n), AIPassOutcome::SUCCESS);
    ASSERT_EQ(run<ParamsBuffersGenerator>(n), AIPassOutcome::SUCCESS);
    const json& weights = n.conf().at(lite_key(labels::WEIGHTS));
    // conv_w: three int8 values padded to 4 bytes; dense_w: one float.
    EXPECT_EQ(weights.at("size"), 8);
    const json& buffer = weights.at("buffers").at(0);
    EXPECT_EQ(buffer.at("pool_size"), 8);
    const auto& bytes = buffer.at("buffer_data").get_binary();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
              (std::vector<std::uint8_t>{1, 2, 3, 0, 0x00, 0x00, 0x80, 0x3f}));
    EXPECT_EQ(buffer.at("buffer_offsets").dump(),
              R"([{"buffer_name":"conv_w_array","start_offset":0,"offset":0,"size":4},)"
              R"({"buffer_name":"dense_w_array","start_offset":4,"offset":4,"size":4}])");
    EXPECT_EQ(n.ir.get_solution()->get_weights().at(0), buffer);
    // One pool, not two: the solution reads the description's list, also after it changes.
    EXPECT_EQ(&n.ir.get_solution()->get_weights(), &weights.at("buffers"));
    n.conf().at(lite_key(labels::WEIGHTS)).at("buffers").at(0)["buffer_file_bin"] = "network_data.bin";
    EXPECT_EQ(std::as_const(*n.ir.get_solution()).get_weights().at(0).at("buffer_file_bin"), "network_data.bin");
    EXPECT_EQ(weights.at("map"), "g_network_weights_map");
    for (const auto& r : n.conf().at(lite_key(labels::ARRAYS)))
        if (r.at("name") == "dense_w_array") {
            EXPECT_EQ(r.at("offset"), 4);
            EXPECT_EQ(r.at("pool_id"), 0);
            // Its bytes are the pool's [4, 8) now; the record keeps the rest.
            EXPECT_FALSE(r.at("params").contains("data"));
            EXPECT_EQ(r.at("params").at("bits"), 8);
        }
    // The pool holds the bytes: the arrays let theirs go too, the rest of their records stays.
    int weight_arrays = 0;
    for (const auto& a : graph_arrays(*n.graph)) {
        const ArrayAttr p = a->get_attribute("params", ArrayAttr(Value()));
        if (!p.is_value() || !p.value().is_map() || p.value().as_map().empty()) continue;
        ++weight_arrays;
        EXPECT_FALSE(p.value().as_map().contains("data")) << a->get_name();
        EXPECT_TRUE(p.value().as_map().contains("values")) << a->get_name();
    }
    EXPECT_EQ(weight_arrays, 2);
}

// The pool takes the bytes out of the records it reads: an array left unrendered stops the pass
// before any record has lost them.
TEST(ParamsBuffersGenerator, AnUnrenderedArrayStopsThePassBeforeAnyRecordLosesItsBytes) {
    Net n;
    conv_dense_add(n);
    ASSERT_EQ(run<ParamsRenderer>(n), AIPassOutcome::SUCCESS);
    ASSERT_EQ(run<NetNodesRenderer>(n), AIPassOutcome::SUCCESS);
    AIArrayPtr dense_w;
    for (const auto& a : graph_arrays(*n.graph))
        if (a->get_name() == "dense_w_array") dense_w = a;
    ASSERT_TRUE(dense_w);
    dense_w->get_attribute("params").value().as_map().erase("data");
    try {
        run<ParamsBuffersGenerator>(n);
        ADD_FAILURE() << "an unrendered array was placed";
    } catch (const AssertionError& e) {
        EXPECT_EQ(std::string(e.what()), "Parameters of dense_w_array are not rendered into bytes");
    }
    int seen = 0;
    for (const auto& a : graph_arrays(*n.graph)) {
        if (a->get_name() != "conv_w_array") continue;
        EXPECT_TRUE(a->get_attribute("params").value().as_map().contains("data"));
        ++seen;
    }
    for (const auto& r : n.conf().at(lite_key(labels::ARRAYS))) {
        if (r.at("name") != "conv_w_array") continue;
        EXPECT_EQ(r.at("params").at("data").get_binary().size(), 4u);
        ++seen;
    }
    EXPECT_EQ(seen, 2);
}

TEST(LiteNetNodesRenderer, RendersTheLayersSetAsideForTheLiteCode) {
    Net n;
    conv_dense_add(n);
    for (const char* l : {"in", "conv", "dense"}) n.layers[l]->apis = {ApiType::LITE};
    run<ParamsRenderer>(n);
    run<NetNodesRenderer>(n);
    run<ParamsBuffersGenerator>(n);
    activations_pool(n);
    ASSERT_EQ(run<LiteNetNodesRenderer>(n), AIPassOutcome::SUCCESS);
    const json& hybrid = n.conf().at(lite_key(labels::HYBRID_LITE));
    EXPECT_TRUE(hybrid.at("classic").empty());  // every set-aside record was taken
    std::vector<std::string> rendered;
    for (const auto& s : hybrid.at("sections")) rendered.push_back(s.at("name"));
    // Lite and legacy-only layers alike: the lite writer calls every layer from its record.
    EXPECT_EQ(rendered, (std::vector<std::string>{"in", "conv", "act", "dense", "add"}));
    EXPECT_EQ(hybrid.at(lite_key(labels::LAYERS)).size(), 5u);

    // A legacy run has nothing to set aside: the pass does not run.
    Net legacy;
    legacy.context().set_option("generate.c_api", "legacy");
    conv_dense_add(legacy);
    EXPECT_EQ(run<LiteNetNodesRenderer>(legacy), AIPassOutcome::UNCHANGED);
}

namespace {

std::shared_ptr<LiteGraphLayer> wrapper_around(Net& n, const std::vector<std::string>& names, std::int64_t tag) {
    AILayerDescription d;
    d.name = "lg";
    d.layer_type = AILayerType::LITE_GRAPH;
    auto lg = std::dynamic_pointer_cast<LiteGraphLayer>(AILayerFactory::standard().create_layer(std::move(d)));
    lg->set_lite_graph_tag(tag);
    AIGraphPtr sub = n.network->add_graph(nullptr, "sub", false);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const AILayerPtr l = n.layers.at(names[i]);
        if (i == 0)
            sub->add_layer(l);
        else
            sub->add_layer(l, {{n.layers.at(names[i - 1]), 0}});
        l->set_graph(n.graph.get());
        l->set_attribute("is_wrapped", true);
    }
    lg->set_lite_subgraph(sub);
    n.graph->add_layer(lg);
    return lg;
}

}  // namespace

// conv -> act wrapped: the record lists their two sections and one input and output; their lite
// records leave the chain, marked with the graph's name; the wrapper's record takes the place of
// the first of them, between "in" and "dense", naming the records its function runs.
TEST(SubGraphRenderer, AWrapperRecordStandsInTheChainForItsLayers) {
    Net n;
    conv_dense_add(n);
    run<ParamsRenderer>(n);
    run<NetNodesRenderer>(n);
    run<ParamsBuffersGenerator>(n);
    activations_pool(n);
    wrapper_around(n, {"conv", "act"}, 4);
    ASSERT_EQ(run<LiteNetNodesRenderer>(n), AIPassOutcome::SUCCESS);
    ASSERT_EQ(run<SubGraphRenderer>(n), AIPassOutcome::SUCCESS);
    const json& graphs = n.conf().at(lite_key(labels::LITE_GRAPHS)).at("graphs");
    ASSERT_EQ(graphs.size(), 1u);
    EXPECT_EQ(graphs[0].at("id"), 4);
    EXPECT_EQ(graphs[0].at("name"), "lite_graph_4");
    std::vector<std::string> sections;
    for (const auto& s : graphs[0].at("sections")) sections.push_back(s.at("name"));
    EXPECT_EQ(sections, (std::vector<std::string>{"conv", "act"}));
    // act's output feeds dense and add outside the group: one output; conv reads "in"'s.
    EXPECT_EQ(graphs[0].at("args"), json({{"inputs", {0}}, {"outputs", {0}}}));
    std::vector<std::string> order;
    for (const auto& r : n.conf().at(lite_key(labels::HYBRID_LITE)).at(lite_key(labels::LAYERS)))
        order.push_back(r.at("layer").at("name").get<std::string>() + (r.contains("lite_graph") ? "@" + r.at("lite_graph").get<std::string>() : ""));
    EXPECT_EQ(order, (std::vector<std::string>{"in", "lg", "dense", "add", "conv@lite_graph_4", "act@lite_graph_4"}));
    const json& own = n.conf().at(lite_key(labels::HYBRID_LITE)).at(lite_key(labels::LAYERS)).at(1);
    EXPECT_EQ(own.at("lite_function"), "forward_lite_graph_4");
    EXPECT_EQ(own.at("lite_graph_members"), json({"conv_layer", "act_layer"}));
    EXPECT_EQ(own.at("layer").at("tags").at("c_layer_type"), "lite_graph_type");
    // The network renderer saw no activation memory here (the pool is placed afterwards): no map.
    EXPECT_EQ(own.at("layer").at("tags").at("c_param_strings"),
              json({".activations_map = NULL", ".weights_map = AI_CAST(ai_handle*, g_network_weights_map)"}));
}

// A wrapper already in the graph when the network's layers are rendered stops that pass, naming it.
TEST(SubGraphRenderer, AWrapperMadeBeforeTheNetworkIsRenderedIsRefused) {
    Net n;
    conv_dense_add(n);
    run<ParamsRenderer>(n);
    wrapper_around(n, {"conv", "act"}, 2);
    try {
        run<NetNodesRenderer>(n);
        FAIL();
    } catch (const NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "NOT IMPLEMENTED: lite graph layer lg reached the network renderer: a lite graph is made "
                               "after its layers are rendered and before their lite records are");
    }
}

TEST(SubGraphRenderer, SkipsWithoutLiteGraphLayersAndRendersEachWrapper) {
    Net n;
    conv_dense_add(n);
    EXPECT_EQ(run<SubGraphRenderer>(n), AIPassOutcome::UNCHANGED);
    // A wrapper whose sub-graph holds no lite layer: the pass reaches its rendering, which
    // stops naming it.
    AILayerDescription d;
    d.name = "lg";
    d.layer_type = AILayerType::LITE_GRAPH;
    auto lg = std::dynamic_pointer_cast<LiteGraphLayer>(AILayerFactory::standard().create_layer(std::move(d)));
    ASSERT_NE(lg, nullptr);
    lg->set_lite_graph_tag(1);
    AIGraphPtr sub = n.network->add_graph(nullptr, "sub", false);
    sub->add_layer(n.layers.at("conv"));
    lg->set_lite_subgraph(sub);
    n.graph->add_layer(lg, {{n.layers.at("add"), 0}});
    AIPass::clear();  // a new run of the same kind
    try {
        run<SubGraphRenderer>(n);
        FAIL();
    } catch (const AssertionError& e) {
        EXPECT_STREQ(e.what(), "Failed to render LiteGraphLayer lg");
    }
}

}  // namespace unity_test_lite_renderers
