// The lite writer over a graph: each record whose layer offers the lite interface gets the calls
// of its completed kernel records, its tensors reached through the layer record the generated
// function receives; the generated function compiles; a lite layer without a record stops the
// pass before anything is written.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/layer/ai_layer_lite.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"
#include "passes/backend/c_writers/network_c_writers.hpp"
#include "irs/objects/c_conf_layout.hpp"
#include "passes/pass_registry.hpp"
#include "unit/c_writers/c_writers_fixture.hpp"
#include "unit/support/stand_in_layer.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::CWriterRun;
using corvane::testing_support::have_tool;
using corvane::testing_support::kStrictC;
using corvane::testing_support::run_logged;
using corvane::testing_support::slurp;
using json = nlohmann::ordered_json;

namespace corvane {
namespace {

const CConf& relu_table() {
    static const CConf t = {{"_relu",
                             {{"apis", CConf::array({CConf{{"name", "forward_lite_nl_relu_if32of32"},
                                                           {"args", CConf::array({"t.out[0].ptr.type(handle)",
                                                                                  "t.in[0].ptr.type(handle)",
                                                                                  "t.in[0].shape[ch].type(const s32)",
                                                                                  "v.eval(NULL)"})},
                                                           {"ret", CConf::array()}}})}}}};
    return t;
}

// A layer with one lite kernel (key "_relu"), or none (key "").
using LiteLayer = testing_support::LiteStandIn<ComputationLayer>;

std::shared_ptr<LiteLayer> make_lite(const std::string& name, const std::string& key) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::NON_LINEARITY;
    return testing_support::make_stand_in<LiteLayer>(std::move(d), [&](LiteLayer& l) {
        l.lite_table = &relu_table();
        l.signature = key;
    });
}

AITensorPtr activation(AIGraph& graph, const std::string& name, const AILayer* consumer) {
    using A = AIShapeMap;
    TensorShapes shapes;
    ViewShapes in_views;
    in_views.insert_or_assign(Implementation::C, std::make_shared<AIShape>(AIShape({16}, {A::CH})));
    shapes.insert_or_assign(Direction::INPUT, in_views);
    ViewShapes out_views;
    auto consumers = std::make_shared<OutputShapes>();
    if (consumer) consumers->set({consumer, 0}, std::make_shared<AIShape>(AIShape({16}, {A::CH})));
    out_views.insert_or_assign(Implementation::C, consumers);
    shapes.insert_or_assign(Direction::OUTPUT, out_views);
    AITensorPtr t = graph.create_tensor(name, std::move(shapes), AITensor::TYPES::ACTIVATIONS);
    ArrayAttributes attrs;
    attrs.insert_or_assign("fmt", ArrayAttr(AIFormat::get_default_float32()));
    attrs.insert_or_assign("elements", ArrayAttr(Value(16)));
    t->add_array(t->create_array(name, std::move(attrs)));
    return t;
}

// src -> act (lite) -> dst, with the records the lite rendering leaves for src and act.
struct LiteGraph {
    std::shared_ptr<LiteLayer> src = make_lite("src", ""), act = make_lite("act", "_relu"), dst = make_lite("dst", "");
    AIGraphPtr graph;
    json conf;

    explicit LiteGraph(AINetwork& net) {
        graph = net.add_graph(nullptr, "main", true);
        graph->add_layer(src);
        graph->add_layer(act, {{src, 0}});
        graph->add_layer(dst, {{act, 0}});
        graph->add_tensor(src, act, activation(*graph, "x", act.get()));
        graph->add_tensor(act, dst, activation(*graph, "y", dst.get()));
        conf = c_conf::initial();
        conf["net_name"] = "net";
        json& records = conf[std::string(labels::HYBRID_LITE)][std::string(labels::LAYERS)];
        for (const char* n : {"src", "act"}) {
            json chain = {{"input", {"&x"}}, {"output", {"&y"}}, {"weights", json::array()}, {"scratch", json::array()}};
            records.push_back({{"lite_function", std::string("forward_lite_") + n},
                               {"forward", "forward_relu"},
                               {"layer", {{"name", n}, {"tensor_chain", chain}}}});
        }
    }
    json& records() { return conf[std::string(labels::HYBRID_LITE)][std::string(labels::LAYERS)]; }
};

}  // namespace

TEST(HybridLiteCWriterGraph, LiteLayersGetTheirCallsOverTheRecordsTensors) {
    AINetwork net("net");
    LiteGraph g(net);
    HybridLiteCWriter::render_calls(g.conf, *g.graph);
    EXPECT_FALSE(g.records()[0].contains("calls"));  // no lite kernel: its legacy forward runs
    ASSERT_TRUE(g.records()[1].contains("calls"));
    const json& call = g.records()[1]["calls"][0];
    EXPECT_EQ(call["name"], "forward_lite_nl_relu_if32of32");
    EXPECT_EQ(call["args"], json({"(ai_handle)(layer->out[0]->data)", "(ai_handle)(layer->in[0]->data)", "(ai_i32)16", "NULL"}));

    CWriterRun run;
    const auto files = HybridLiteCWriter::write(g.conf, run.out, run.out);
    EXPECT_EQ(files.size(), 2u);
    const std::string c = slurp(run.out / "net_lite.c");
    EXPECT_NE(c.find("void forward_lite_src(ai_layer* layer) {\n    (void)layer;\n    forward_relu(layer);\n}"), std::string::npos) << c;
    EXPECT_NE(c.find("forward_lite_nl_relu_if32of32((ai_handle)(layer->out[0]->data), (ai_handle)(layer->in[0]->data), (ai_i32)16, NULL);"),
              std::string::npos)
        << c;
    if (have_tool("cc")) {
        std::string log;
        const std::string inc = " -I'" + (fs::path(CORVANE_SOURCE_DIR) / "runtime" / "include").string() + "' -I'" + run.out.string() + "'";
        EXPECT_EQ(run_logged("cc " + kStrictC + inc + " -c '" + (run.out / "net_lite.c").string() + "' -o '" +
                                 (run.out / "lite.o").string() + "'",
                             log),
                  0)
            << log << c;
    }
}

TEST(HybridLiteCWriterGraph, ARecordWhoseChainDisagreesChangesNothing) {
    AINetwork net("net");
    LiteGraph g(net);
    // The first lite record is fine, the second lists a tensor the layer does not read.
    g.records().push_back(g.records()[1]);
    g.records()[1]["layer"]["tensor_chain"]["input"].push_back("&z");
    const json before = g.conf;
    try {
        HybridLiteCWriter::render_calls(g.conf, *g.graph);
        ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("layer act: its record's tensor chain does not list the tensors its lite call reads"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(g.conf, before);
}

TEST(HybridLiteCWriterGraph, ARecordNamingNoLayerStopsTheCalls) {
    AINetwork net("net");
    LiteGraph g(net);
    g.records()[1]["layer"]["name"] = "ac";  // a prefix of a layer's name names no layer
    const json before = g.conf;
    try {
        HybridLiteCWriter::render_calls(g.conf, *g.graph);
        ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "c_conf: the lite record of ac names no layer of the graph");
    }
    EXPECT_EQ(g.conf, before);
}

TEST(HybridLiteCWriterGraph, ALiteLayerWithoutARecordStopsThePass) {
    CWriterRun run;
    run.ir.set_network(make_owned<AINetwork>("net"));
    LiteGraph g(*run.ir.get_network());
    g.records().erase(1);  // act, a lite layer, has no record
    run.solution().get_c_config() = g.conf;
    auto pass = pass_class("HybridLiteCWriter").create();
    pass->initialize(run.ir);
    ASSERT_TRUE(pass->has_to_be_executed());
    try {
        pass->exec();
        ADD_FAILURE() << "ran";
    } catch (const NotImplementedError& e) {
        EXPECT_NE(std::string(e.what()).find("NOT IMPLEMENTED: layer act runs through the lite interface, but the network "
                                             "description holds no record of it"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fs::exists(run.out / "net_lite.c"));

    // No record at all: the pass still runs and stops, rather than leaving a network without
    // its lite layers.
    g.records() = json::array();
    run.solution().get_c_config() = g.conf;
    pass.reset();
    AIPass::clear();  // one instance of a pass type at a time
    auto again = pass_class("HybridLiteCWriter").create();
    again->initialize(run.ir);
    ASSERT_TRUE(again->has_to_be_executed());
    EXPECT_THROW(again->exec(), NotImplementedError);
    // A legacy run writes nothing here.
    run.context().set_option("generate.c_api", "legacy");
    again.reset();
    AIPass::clear();
    auto legacy = pass_class("HybridLiteCWriter").create();
    legacy->initialize(run.ir);
    EXPECT_FALSE(legacy->has_to_be_executed());
}

}  // namespace corvane
