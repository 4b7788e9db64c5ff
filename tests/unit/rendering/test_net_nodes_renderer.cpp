// The network description pass on graph fixtures of stand-in layers: tensor, array, format, I/O
// and layer records, the legacy chain and the lite split, and a golden dump of the whole c_conf.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/c_conf_layout.hpp"
#include "passes/middleend/rendering/net_nodes_renderer.hpp"
#include "unit/rendering/render_fixture.hpp"

namespace unity_test_net_nodes_renderer {

using namespace corvane;
using namespace corvane::rendering_test;

namespace {

std::string node_key(std::string_view label) { return std::string(label); }

AIPassOutcome render(Net& n) {
    NetNodesRenderer pass;
    pass.initialize(n.ir);
    EXPECT_TRUE(pass.has_to_be_executed());
    return pass.exec();
}

template <typename E>
std::string error_of(Net& n) {
    try {
        render(n);
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

const json& layer_record(const json& layers, const std::string& name) {
    for (const auto& r : layers)
        if (r.at("name") == name) return r;
    throw std::runtime_error("no record " + name);
}

}  // namespace

TEST(NetNodesRenderer, TensorsArraysAndFormatsOfTheFixture) {
    Net n;
    n.context().set_option("generate.c_api", "legacy");
    conv_dense_add(n);
    ASSERT_EQ(render(n), AIPassOutcome::SUCCESS);
    const json& conf = n.conf();

    // Tensor records: ids 0..n-1 in order, rendered by name, the flattened view of act_output
    // (read by dense) as act_output0 right after act_output.
    const json& tensors = conf.at(node_key(labels::TENSORS));
    std::vector<std::string> names;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        EXPECT_EQ(tensors[i].at("id"), i);
        names.push_back(tensors[i].at("name"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"act_output", "act_output0", "add_output", "conv_output", "conv_w",
                                               "dense_output", "dense_w", "in_output"}));
    EXPECT_EQ(tensors[1].at("shape").dump(), R"({"shape":[32],"axes":["CH"]})");
    EXPECT_EQ(tensors[1].at("arrays").dump(), R"([{"array":"&act_output_array"}])");
    EXPECT_EQ(tensors[1].at("flags"), "0x1");
    EXPECT_EQ(tensors[1].at("intq"), "&act_output_array_intq");
    EXPECT_EQ(tensors[6].at("flags"), "0x0");  // float weights
    EXPECT_EQ(tensors[6].at("intq"), "NULL");

    // Every array once, sorted by c_id; the formats part holds the records of the quantised ones.
    const json& arrays = conf.at(node_key(labels::ARRAYS));
    std::set<std::string> array_names;
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        array_names.insert(arrays[i].at("name").get<std::string>());
        if (i) {
            EXPECT_LT(arrays[i - 1].at("c_id"), arrays[i].at("c_id"));
        }
    }
    EXPECT_EQ(array_names.size(), 7u);
    EXPECT_EQ(arrays.size(), 7u);
    const json& formats = conf.at(node_key(labels::FORMATS));
    std::vector<std::string> intq_names;
    for (const auto& f : formats) intq_names.push_back(f.at("name"));
    EXPECT_EQ(intq_names, (std::vector<std::string>{"act_output_array_intq", "add_output_array_intq",
                                                    "conv_output_array_intq", "conv_w_array_intq",
                                                    "dense_output_array_intq", "in_output_array_intq"}));
    EXPECT_EQ(formats[3].at("scale").dump(), "[0.25]");
    EXPECT_EQ(formats[3].at("zero").dump(), "[0]");

    // Chains: inputs through the renaming, weights from the graph.
    const json& layers = conf.at(node_key(labels::LAYERS));
    EXPECT_EQ(layer_record(layers, "dense").at("tensor_chain").dump(),
              R"({"name":"dense_chain","input":["&act_output0"],"output":["&dense_output"],)"
              R"("weights":["&dense_w"],"scratch":[]})");
    EXPECT_EQ(layer_record(layers, "add").at("tensor_chain").at("input").dump(), R"(["&dense_output","&act_output"])");
    EXPECT_EQ(layer_record(layers, "conv").at("tensor_chain").at("weights").dump(), R"(["&conv_w"])");
}

TEST(NetNodesRenderer, LegacyRecordsAreChainedByNext) {
    Net n;
    n.context().set_option("generate.c_api", "legacy");
    conv_dense_add(n);
    render(n);
    const json& layers = n.conf().at(node_key(labels::LAYERS));
    std::vector<std::string> order, next;
    for (const auto& r : layers) {
        order.push_back(r.at("layer_name"));
        next.push_back(r.at("next"));
    }
    // The weight placeholders need no C code and get no record.
    EXPECT_EQ(order, (std::vector<std::string>{"in_layer", "conv_layer", "act_layer", "dense_layer", "add_layer"}));
    EXPECT_EQ(next, (std::vector<std::string>{"conv_layer", "act_layer", "dense_layer", "add_layer", "add_layer"}));
    EXPECT_EQ(n.conf().at("first_layer"), "in_layer");
}

TEST(NetNodesRenderer, LiteRunSetsTheLegacyOnlyLayersAsideInClassic) {
    Net n;  // the default C API: lite inside
    conv_dense_add(n);
    for (const char* l : {"in", "conv", "dense"}) n.layers[l]->apis = {ApiType::LITE, ApiType::LEGACY};
    ASSERT_EQ(render(n), AIPassOutcome::SUCCESS);
    const json& conf = n.conf();
    EXPECT_EQ(conf.at(node_key(labels::LAYERS)).dump(), "[[]]");
    EXPECT_FALSE(conf.contains("first_layer"));
    const json& classic = conf.at(node_key(labels::HYBRID_LITE)).at("classic");
    std::vector<std::string> keys;
    for (const auto& [key, rec] : classic.items()) keys.push_back(key);
    // The lite layers' records are set aside too: the lite writer calls their kernels from them.
    EXPECT_EQ(keys, (std::vector<std::string>{"in", "conv", "act", "dense", "add"}));
    EXPECT_EQ(classic.at("add").at("layer_name"), "add_layer");
}

TEST(NetNodesRenderer, IoRecordsFollowTheAllocationOptions) {
    struct Case {
        int allocate_inputs;
        const char* in_flags;
        int alignment;
        bool user_allocated;
    };
    for (const Case& c : {Case{0, "QVAI_FLAG_INPUTS|QVAI_FLAG_CHANNEL_LAST|QVAI_FLAG_HAS_BATCH", 4, true},
                          Case{8, "QVAI_FLAG_INPUTS|QVAI_FLAG_PREALLOCATED|QVAI_FLAG_CHANNEL_LAST|QVAI_FLAG_HAS_BATCH",
                               8, false}}) {
        Net n;
        n.context().set_option("memory.allocate_inputs", c.allocate_inputs);
        conv_dense_add(n);
        render(n);
        const json& conf = n.conf();
        const json& in = conf.at("c_net_in").at(0);
        EXPECT_EQ(in.at("flags"), c.in_flags) << c.allocate_inputs;
        EXPECT_EQ(in.at("alignment"), c.alignment);
        EXPECT_EQ(in.at("ptr"), "&in_output");
        EXPECT_EQ(in.at("shape").dump(), R"({"shape":[3,4,4,1],"axes":["CH","H","W","CH_IN"]})");
        EXPECT_EQ(in.at("array_byte_size"), 48);
        EXPECT_EQ(in.at("fmt_data"), "LISIDUL_FORMAT_S8|AI_FMT_FLAG_IS_IO");
        EXPECT_EQ(in.at("dl_shape").dump(), R"({"shape":[1,4,4,3],"axes":["BATCH","H","W","CH"]})");
        EXPECT_EQ(conf.at("net_in_names"), "&in_output");
        EXPECT_EQ(conf.at("c_net_in_size"), 48);
        for (const auto& a : conf.at(node_key(labels::ARRAYS)))
            if (a.at("name") == "in_output_array") {
                EXPECT_EQ(a.at("c_flags"), "QVAI_FLAG_INPUTS|");
                EXPECT_EQ(a.at("user_allocated"), c.user_allocated);
            }
        EXPECT_EQ(conf.at("c_net_out").at(0).at("flags"), "QVAI_FLAG_OUTPUTS|QVAI_FLAG_CHANNEL_LAST|QVAI_FLAG_HAS_BATCH");
        // Channel last already: the shapes of the data stay as the code view has them.
        EXPECT_EQ(conf.at("in_shapes").at(0).at(0).dump(), R"({"shape":[4,4,3],"axes":["H","W","CH"]})");
    }
}

// Each side follows its own channel option, and its model-view shape (channel last in the
// fixture) when that option is empty; the run-time library reads the array's channel-first flag
// as the layout of the data, so a flag taken from the other side's option misplaces them.
TEST(NetNodesRenderer, EachSideFollowsItsOwnChannelOption) {
    struct Case {
        const char *inputs, *outputs;  // the two options
        const char *in_channel, *out_channel;
        const char *in_c_flags, *out_c_flags;
    };
    const Case cases[] = {
        {"chlast", "", "CHANNEL_LAST", "CHANNEL_LAST", "QVAI_FLAG_INPUTS|", "QVAI_FLAG_OUTPUTS|"},
        {"", "chfirst", "CHANNEL_LAST", "CHANNEL_FIRST", "QVAI_FLAG_INPUTS|",
         "QVAI_FLAG_CHANNEL_FIRST|QVAI_FLAG_OUTPUTS|"},
        {"chfirst", "", "CHANNEL_FIRST", "CHANNEL_LAST", "QVAI_FLAG_CHANNEL_FIRST|QVAI_FLAG_INPUTS|",
         "QVAI_FLAG_OUTPUTS|"},
        {"chfirst", "chlast", "CHANNEL_FIRST", "CHANNEL_LAST", "QVAI_FLAG_CHANNEL_FIRST|QVAI_FLAG_INPUTS|",
         "QVAI_FLAG_OUTPUTS|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("inputs '") + c.inputs + "', outputs '" + c.outputs + "'");
        Net n;
        n.context().set_option("generate.inputs_ch_position", c.inputs);
        n.context().set_option("generate.outputs_ch_position", c.outputs);
        conv_dense_add(n);
        render(n);
        const json& conf = n.conf();
        EXPECT_EQ(conf.at("c_net_in").at(0).at("flags"),
                  std::string("QVAI_FLAG_INPUTS|QVAI_FLAG_") + c.in_channel + "|QVAI_FLAG_HAS_BATCH");
        EXPECT_EQ(conf.at("c_net_out").at(0).at("flags"),
                  std::string("QVAI_FLAG_OUTPUTS|QVAI_FLAG_") + c.out_channel + "|QVAI_FLAG_HAS_BATCH");
        int seen = 0;
        for (const auto& a : conf.at(node_key(labels::ARRAYS))) {
            if (a.at("name") == "in_output_array") {
                EXPECT_EQ(a.at("c_flags"), c.in_c_flags);
                ++seen;
            }
            if (a.at("name") == "add_output_array") {
                EXPECT_EQ(a.at("c_flags"), c.out_c_flags);
                ++seen;
            }
        }
        EXPECT_EQ(seen, 2);
    }
}

TEST(NetNodesRenderer, GoldenDescriptionOfTheLegacyFixture) {
    Net n;
    n.context().set_option("generate.c_api", "legacy");
    conv_dense_add(n);
    render(n);
    json conf = n.conf();
    // Tool texts change with every release; the rest is the pass's own work.
    for (const char* key : {"sefazuth", "tool_api_version", "zutorek_version", "copyright"}) conf.erase(key);
    const std::string text = c_conf::dump(conf, 1) + "\n";
    const std::filesystem::path golden = std::filesystem::path(CORVANE_FIXTURES_DIR) / "rendering/conv_dense_add_legacy.json";
    if (std::getenv("CORVANE_UPDATE_GOLDEN")) {
        std::ofstream(golden) << text;
        GTEST_SKIP() << "golden file written";
    }
    std::ifstream in(golden);
    ASSERT_TRUE(in) << golden;
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(text, expected.str());
}

// ---------------------------------------------------------------- faults the pass refuses

TEST(NetNodesRenderer, TensorWithoutCodeViewShapeIsNamed) {
    Net n;
    n.layer("in", AILayerType::INPUT);
    n.layer("a", AILayerType::NON_LINEARITY, {"in"});
    n.tensor("x", "in", {"a"}, shape({4}, {M::CH}), shape({4}, {M::CH}));
    auto bare = n.network->create_tensor("y", TensorShapes{}, AITensor::TYPES::ACTIVATIONS);
    bare->add_array(bare->create_array("y", ArrayAttributes{{"fmt", s8()}, {"elements", 4}}));
    n.graph->set_output_tensor(n.layers["a"], 0, bare);
    n.outputs({"a"});
    EXPECT_EQ(error_of<AssertionError>(n), "Tensor y has no code-view shape to render");
}

TEST(NetNodesRenderer, SharedArrayFeedsTheOutputRecordByName) {
    // The output tensor shares the input's array: its rendering hands no array record back,
    // and the output record is built from the one already rendered.
    Net n;
    n.layer("in", AILayerType::INPUT);
    n.layer("id", AILayerType::IDENTITY, {"in"});
    auto t = n.tensor("a_in", "in", {"id"}, shape({4}, {M::CH}), shape({4}, {M::CH}));
    TensorShapes shapes;
    ViewShapes view;
    view.insert_or_assign(Implementation::C, ShapeEntry(shape({4}, {M::CH})));
    view.insert_or_assign(Implementation::DL, ShapeEntry(shape({4}, {M::CH})));
    shapes.insert_or_assign(Direction::INPUT, std::move(view));
    auto out = n.network->create_tensor("b_out", std::move(shapes), AITensor::TYPES::ACTIVATIONS);
    out->add_array(t->get_arrays().front());
    n.graph->set_output_tensor(n.layers["id"], 0, out);
    n.outputs({"id"});
    n.layers["in"]->set_shapes({shape({4}, {M::CH})}, Direction::OUTPUT, Implementation::C);
    n.layers["id"]->set_shapes({shape({4}, {M::CH})}, Direction::INPUT, Implementation::C);
    ASSERT_EQ(render(n), AIPassOutcome::SUCCESS);
    EXPECT_EQ(n.conf().at("c_net_out").at(0).at("array_name"), "a_in_array");
    EXPECT_EQ(n.conf().at(node_key(labels::ARRAYS)).size(), 1u);
    // The one record carries both marks.
    EXPECT_EQ(n.conf().at(node_key(labels::ARRAYS)).at(0).at("c_flags"), "QVAI_FLAG_INPUTS|QVAI_FLAG_OUTPUTS|");
}

TEST(NetNodesRenderer, DuplicateUnsharedArrayNamesFail) {
    Net n;
    n.layer("in", AILayerType::INPUT);
    n.layer("a", AILayerType::NON_LINEARITY, {"in"});
    n.tensor("t1", "in", {"a"}, shape({4}, {M::CH}), shape({4}, {M::CH}));
    auto t2 = n.tensor("t2", "a", {}, shape({4}, {M::CH}), shape({4}, {M::CH}));
    // A second array of the same name as t1's, bound to t2 alone.
    t2->remove_array(t2->get_arrays().front());
    t2->add_array(t2->create_array("t1", ArrayAttributes{{"fmt", s8()}, {"elements", 4}}));
    n.outputs({"a"});
    EXPECT_EQ(error_of<AssertionError>(n), "There are duplicates arrays names that are not shared: ['t1_array']");
}

}  // namespace unity_test_net_nodes_renderer
