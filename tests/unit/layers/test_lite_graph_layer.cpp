// The sub-graph wrapper: its output count and complexity come from the wrapped layers, its C
// entry calls forward_lite_graph_<tag> with the network's maps, its rendering stops without a
// lite layer, and it is never imported nor checked or shaped like an ordinary layer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/c_conf_layout.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/lite_graph/lite_graph_layer.hpp"
#include "unit/support/stand_in_layer.hpp"

namespace corvane {
namespace {

// A wrapped layer that counts `macc` operations.
class Counting : public testing_support::StandInOf<AILayer> {
public:
    // One shape object with four channels serves as both input and output, so the layer looks
    // fully shaped to the graph without any shape computation having run.
    Counting(const std::string& name, std::int64_t macc) : StandInOf(name, AILayerType::CONV_2D), macc_(macc) {
        auto s = std::make_shared<AIShape>(AIShape({4}, {AIShapeMap::CH}));
        set_shapes(ShapeList{s}, Direction::INPUT, Implementation::C);
        set_shapes(ShapeList{s}, Direction::OUTPUT, Implementation::C);
    }
    // Ignores the shapes it is given and reports the fixed count, so whatever total the wrapper
    // returns can be traced back to the numbers passed to the constructors.
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return _to_complexity(macc_); }

private:
    std::int64_t macc_;
};

// Goes through the standard factory instead of constructing the class directly, so the tests also
// cover the LITE_GRAPH registration. The name "lg" reappears in the expected error texts below and
// has to change together with them.
std::shared_ptr<LiteGraphLayer> make_wrapper(std::int64_t tag) {
    AILayerDescription d;
    d.name = "lg";
    d.layer_type = AILayerType::LITE_GRAPH;
    AILayerPtr l = AILayerFactory::standard().create_layer(std::move(d));
    // The factory returns a base pointer; the cast is what shows that the layer type really led to
    // a LiteGraphLayer.
    auto w = std::dynamic_pointer_cast<LiteGraphLayer>(l);
    EXPECT_NE(w, nullptr) << "the factory built no LiteGraphLayer";
    w->set_lite_graph_tag(tag);
    return w;
}

// Only AssertionError is turned into text. An exception of another type passes through and fails
// the test, so a comparison with the result checks the error type as well as the message.
template <class F>
std::string assertion_text(F&& f) {
    try {
        f();
    } catch (const AssertionError& e) {
        return e.what();
    }
    // Returned when f throws nothing. It matches none of the expected messages, so a refusal that
    // stops happening shows up as a failed comparison.
    return "<no AssertionError>";
}

TEST(LiteGraphLayer, OutputsAndComplexityComeFromTheWrappedLayers) {
    struct Case {
        const char* shape;
        std::vector<std::pair<int, int>> edges;  // producer -> consumer, by index
        int outputs;
    };
    // The output count is the number of wrapped layers that feed no other one. In the chain only c
    // is left over, giving 1; without edges all three are, giving 3; when a feeds both b and c,
    // those two are, giving 2.
    const std::vector<Case> cases = {
        {"chain of three", {{0, 1}, {1, 2}}, 1},
        {"unconnected", {}, 3},
        {"fan-out", {{0, 1}, {0, 2}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        AINetwork net("net");
        AIGraphPtr sub = net.add_graph(nullptr, "sub", false);
        // The layer counting 0 operations is there on purpose: its count is present but zero and
        // must neither disturb the sum nor make the result empty.
        std::vector<std::shared_ptr<Counting>> layers = {std::make_shared<Counting>("a", 100),
                                                         std::make_shared<Counting>("b", 0),
                                                         std::make_shared<Counting>("c", 250)};
        for (auto& l : layers) sub->add_layer(l);
        for (auto [p, q] : c.edges) sub->add_edge(layers[p], layers[q], 0, 0);
        auto w = make_wrapper(3);
        w->set_lite_subgraph(sub);
        EXPECT_EQ(w->get_output_tensors_number(), c.outputs);
        const auto cx = w->_get_complexity({}, {});
        ASSERT_TRUE(cx.has_value());
        // 100 + 0 + 250 = 350 for each shape, since edges affect the output count but not the
        // complexity.
        EXPECT_EQ(cx->at(std::string(labels::N_MACC)).as_int(), 350);
    }
    // An empty sub-graph is valid here: it has no outputs, and its complexity is a present value
    // of 0, not a missing one.
    AINetwork net("net");
    auto w = make_wrapper(3);
    w->set_lite_subgraph(net.add_graph(nullptr, "empty", false));
    EXPECT_EQ(w->get_output_tensors_number(), 0);
    EXPECT_EQ(w->_get_complexity({}, {})->at(std::string(labels::N_MACC)).as_int(), 0);
}

TEST(LiteGraphLayer, CEntryCallsTheLiteGraphFunctionWithTheNetworksMaps) {
    Solution solution;
    // The tag 3 given here comes back as the suffix of forward_lite_graph_3.
    auto w = make_wrapper(3);
    w->set_solution(&solution);
    EXPECT_EQ(w->get_c_functions(), (std::vector<std::string>{"lite_graph", "forward_lite_graph_3", "lite_graph", ""}));
    // Taken by reference, so the assignments below write into the solution's own configuration,
    // which the wrapper reaches through set_solution. A copy would leave the rendered parameters
    // unaffected.
    CConf& conf = solution.get_c_config();
    conf = c_conf::initial();
    conf[std::string(labels::ACTIVATIONS)]["map"] = "g_net_activations_map";
    conf[std::string(labels::WEIGHTS)]["map"] = "";
    auto [params, arrays] = w->render_layer_params(CConf::object());
    EXPECT_EQ(params, (std::vector<std::string>{".activations_map = AI_CAST(ai_handle*, g_net_activations_map)",
                                                ".weights_map = NULL"}));
    EXPECT_TRUE(arrays.empty());
    // Scratch buffers, independent formats and parameter names are all empty: the wrapper
    // contributes none of its own to the generated code.
    EXPECT_TRUE(w->render_scratch(nullptr, nullptr, nullptr).empty());
    EXPECT_TRUE(w->get_independent_formats_idx(Direction::INPUT).empty());
    EXPECT_TRUE(w->get_independent_formats_idx(Direction::OUTPUT).empty());
    EXPECT_TRUE(w->_get_param_names().empty());
    // The hooks from here on belong to stages that do not apply to a wrapper. Each one must fail
    // loudly with the layer's name instead of quietly doing nothing.
    EXPECT_EQ(assertion_text([&] { w->check_c_implementation(nullptr, nullptr); }),
              "C Implementations should be already set for layer lg");
    EXPECT_EQ(assertion_text([&] { w->compute_shapes(nullptr, {}, std::nullopt); }),
              "LiteGraphLayer lg: shapes are computed before layers are grouped");
    EXPECT_EQ(assertion_text([&] { w->_optimize_add_batch_one(); }),
              "LiteGraphLayer lg: the batch-one rewrite runs before layers are grouped");
}

TEST(LiteGraphLayer, ASubGraphWithoutLiteLayersIsRefusedAndNoRecordIsAdded) {
    AINetwork net("net");
    AIGraphPtr main = net.add_graph(nullptr, "main", true);
    AIGraphPtr sub = net.add_graph(nullptr, "sub", false);
    // The wrapped layers stay the network's: a legacy-only one here.
    auto conv = std::make_shared<Counting>("conv", 10);
    main->add_layer(conv);
    sub->add_layer(conv);
    // Comes after both add_layer calls, so main is the graph assigned last even though the layer
    // now sits in two graphs.
    conv->set_graph(main.get());
    auto w = make_wrapper(5);
    main->add_layer(w);
    w->set_lite_subgraph(sub);
    CConf conf = c_conf::initial();
    // Held by value and taken before rendering, so it stays as it was if render_subgraph writes
    // into conf.
    const CConf before = conf.at(std::string(labels::LITE_GRAPHS));
    EXPECT_EQ(assertion_text([&] { w->render_subgraph(conf); }), "Failed to render LiteGraphLayer lg");
    // The failed rendering must leave the list as it found it; a half-written record would
    // otherwise reach the later stages that read the configuration.
    EXPECT_EQ(conf.at(std::string(labels::LITE_GRAPHS)), before);

    // A wrapper that never received set_lite_subgraph is a separate error with its own message,
    // reported before anything is rendered.
    auto bare = make_wrapper(6);
    main->add_layer(bare);
    EXPECT_EQ(assertion_text([&] { bare->render_subgraph(conf); }), "LiteGraphLayer lg has no sub-graph");
}

// A call the hooks refuse before reading it: storage of the call's size, never a null reference
// (binding one is undefined behaviour, which the sanitizer build reports).
template <class Call>
const Call& unread_call() {
    // The static local belongs to the template instantiation, so each call type gets its own
    // buffer with fitting size and alignment. No Call object is ever constructed in it, so the
    // hooks under test have to throw before they touch a member.
    alignas(Call) static unsigned char bytes[sizeof(Call)] = {};
    return *reinterpret_cast<const Call*>(bytes);
}

TEST(LiteGraphLayer, NoModelImportMakesIt) {
    // The hooks are called on the static class record, so no layer instance is needed.
    const LayerClassInfo& r = LiteGraphLayer::class_record;
    for (DLFramework f : {DLFramework::KERAS, DLFramework::ONNX, DLFramework::TFLITE})
        EXPECT_TRUE(r.get_supported_layers(f).empty());
    EXPECT_TRUE(r.get_supported_tf_custom_layer().empty());
    EXPECT_TRUE(r.get_lambda_operators().empty());
    EXPECT_EQ(assertion_text([&] { r.import_tflite_layer(unread_call<TfliteImportCall>()); }),
              "LiteGraphLayer is not imported from TFLite models: only the code generator makes it");
    EXPECT_EQ(assertion_text([&] { r.import_onnx_layer(unread_call<OnnxImportCall>()); }),
              "LiteGraphLayer is not imported from ONNX models: only the code generator makes it");
    EXPECT_EQ(assertion_text([&] { r.import_keras_layer(unread_call<KerasImportCall>()); }),
              "LiteGraphLayer is not imported from Keras models: only the code generator makes it");
    // Creating a placeholder gives the same refusal as the ONNX import, and gives it even though
    // both pointers are null.
    EXPECT_EQ(assertion_text([&] { r.create_onnx_placeholder(nullptr, 0, AILayerType::LITE_GRAPH, nullptr); }),
              "LiteGraphLayer is not imported from ONNX models: only the code generator makes it");
}

}  // namespace
}  // namespace corvane
