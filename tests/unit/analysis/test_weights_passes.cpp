// The weight passes of the analysis list on a small network: WeightsResizer lays every
// layer's weights out in the generated code's axis order, WeightsTensorsAdder turns them into
// placeholder nodes on new input ports; a second weight-node run changes nothing.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "passes/middleend/analysis/tensor_consistency_checker.hpp"
#include "passes/middleend/analysis/weights_resizer.hpp"
#include "passes/middleend/tensors/weights_tensors_adder.hpp"
#include "unit/analysis/analysis_fixture.hpp"

namespace unity_test_weights_passes {

using namespace corvane;
using namespace corvane::testing_support;

namespace {

// in -> conv1 (weights H,W,CH_IN,CH 3x3x2x4 laid out CH,H,W,CH_IN in C; bias) -> relu -> dense
// (weights BATCH,CH 1x6 laid out CH) -> out.
struct WeightNet {
    // The layers go into the graph first, each naming its predecessor, and the tensors are linked
    // afterwards, since link() takes the layer pointers. Parameters are added before the layer
    // joins the net.
    explicit WeightNet(PassRun& run) : net(run) {
        in = net.add(stand_in("in", AILayerType::INPUT));
        conv = param_layer("conv1");
        // iota makes each element equal to its own flat index in the model order, so a value read
        // after the resize tells which model element it came from.
        add_param(*conv, "weights", shp({3, 3, 2, 4}, {SM::H, SM::W, SM::CH_IN, SM::CH}),
                  shp({4, 3, 3, 2}, {SM::CH, SM::H, SM::W, SM::CH_IN}), iota({3, 3, 2, 4}));
        add_param(*conv, "bias", shp({4}, {SM::CH}), shp({4}, {SM::CH}), iota({4}));
        net.add(conv, {"in"});
        relu = net.layer("relu", {"conv1"});
        dense = param_layer("dense", AILayerType::DENSE);
        // The BATCH axis of length 1 is in the model shape only, so the resizer has to go from two
        // axes to one: 1x6 becomes 6.
        add_param(*dense, "weights", shp({1, 6}, {SM::BATCH, SM::CH}), shp({6}, {SM::CH}), iota({1, 6}));
        net.add(dense, {"relu"});
        out = net.layer("out", {"dense"});
        AIGraph& g = *net.graph;
        const auto act = shp({1, 4, 4, 2}, {SM::BATCH, SM::H, SM::W, SM::CH});
        // Activations use input port 0 of every consumer, which leaves the ports from 1 on for the
        // weight nodes.
        link(g, in, 0, conv, 0, act, int8_fmt());
        link(g, conv, 0, relu, 0, act, int8_fmt());
        link(g, relu, 0, dense, 0, act, int8_fmt());
        link(g, dense, 0, out, 0, shp({1, 6}, {SM::BATCH, SM::CH}), int8_fmt());
        g.set_output_layers(std::vector<AILayerPtr>{out});
    }
    Net net;
    AILayerPtr in, relu, out;
    std::shared_ptr<StandInLayer> conv, dense;
};

// Runs one pass of type P on the network in run.ir and returns its outcome. Tests chain calls on
// the same PassRun, so each pass sees the graph its predecessor left.
template <typename P>
AIPassOutcome run_pass(PassRun& run) {
    AIPass::clear();
    P pass;
    // The branch is discarded at compile time for other passes, so P needs no set_layer_factory of
    // its own.
    if constexpr (std::is_same_v<P, WeightsTensorsAdder>) pass.set_layer_factory(&ana_factory());
    pass.initialize(run.ir);
    // An ASSERT_ macro cannot be used here because the function returns a value; after a failed
    // check exec() still runs.
    EXPECT_TRUE(pass.has_to_be_executed());
    return pass.exec();
}

std::vector<std::string> names(const AIGraph& g) {
    std::vector<std::string> n;
    for (const auto& l : g.get_layers()) n.push_back(l->get_name());
    return n;
}

// A name that is not found gives v.size(), so an absent weight node cannot pass for one that comes
// before its consumer.
std::size_t position(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<std::size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

TEST(WeightsPasses, ResizeThenNodesOnEveryLayerWithParameters) {
    PassRun run;
    WeightNet w(run);
    ASSERT_EQ(run_pass<WeightsResizer>(run), AIPassOutcome::SUCCESS);

    // conv1's C array reads the model array at [h, w, i, o] for its element [o, h, w, i].
    const NdArray& cw = *w.conv->get_params()[0]->at("values").as_array();
    // Fatal on mismatch, because the loops below index 72 elements on the strength of this shape.
    ASSERT_EQ(cw.shape(), (NdShape{4, 3, 3, 2}));
    const std::vector<double> got = cw.to_doubles();
    // For o=1, h=2, x=0, i=1 the C index is ((1*3+2)*3+0)*2+1 = 31, and the value expected there
    // is ((2*3+0)*2+1)*4+1 = 53, the flat index of [2, 0, 1, 1] in the model array.
    for (std::int64_t o = 0; o < 4; ++o)
        for (std::int64_t h = 0; h < 3; ++h)
            for (std::int64_t x = 0; x < 3; ++x)
                for (std::int64_t i = 0; i < 2; ++i)
                    ASSERT_EQ(got[static_cast<std::size_t>(((o * 3 + h) * 3 + x) * 2 + i)],
                              static_cast<double>(((h * 3 + x) * 2 + i) * 4 + o));
    EXPECT_EQ(w.conv->get_params()[1]->at("values").as_array()->shape(), (NdShape{4}));
    EXPECT_EQ(w.dense->get_params()[0]->at("values").as_array()->shape(), (NdShape{6}));

    ASSERT_EQ(run_pass<WeightsTensorsAdder>(run), AIPassOutcome::SUCCESS);
    AIGraph& g = *w.net.graph;
    EXPECT_TRUE(w.conv->get_params().empty());
    EXPECT_TRUE(w.dense->get_params().empty());
    struct Node {
        const char* name;
        AILayerPtr consumer;
        int port;
    };
    // Taken after the adder has run, so that the new nodes are in the list.
    const std::vector<std::string> order = names(g);
    // Ports follow the order of the parameters: conv1 has weights on 1 and bias on 2, while dense
    // has weights only.
    for (const Node& n : {Node{"conv1_weights", w.conv, 1}, Node{"conv1_bias", w.conv, 2},
                          Node{"dense_weights", w.dense, 1}}) {
        SCOPED_TRACE(n.name);
        const auto preds = g.get_predecessor_layers_with_ports(n.consumer);
        // The predecessors also include the layer that feeds the activation, so the weight node is
        // looked up by name.
        const auto it = std::find_if(preds.begin(), preds.end(),
                                     [&](const LayerWithPorts& p) { return p.first->get_name() == n.name; });
        ASSERT_NE(it, preds.end());
        EXPECT_TRUE(it->first->is_placeholder());
        EXPECT_EQ(it->second, (EdgeOrder{0, n.port}));
        const auto tensors = g.get_edge_tensors(it->first, n.consumer);
        ASSERT_EQ(tensors.size(), 1u);
        EXPECT_EQ(tensors[0]->get_type(), AITensor::TYPES::WEIGHTS);
        // Sorted: a weight node comes before the layer it feeds.
        EXPECT_LT(position(order, n.name), position(order, n.consumer->get_name()));
    }
    // The graph the two passes leave agrees with itself.
    EXPECT_EQ(run_pass<TensorConsistencyChecker>(run), AIPassOutcome::UNCHANGED);

    // Settled: nothing is left to turn into nodes.
    const std::size_t layers = g.size();
    EXPECT_EQ(run_pass<WeightsTensorsAdder>(run), AIPassOutcome::UNCHANGED);
    EXPECT_EQ(g.size(), layers);
}

// The shape computation leaves a layer the constant inputs it took its parameters from; once
// resized, the model-order arrays are dropped there too (they held a second copy of the weights).
TEST(WeightsPasses, TheResizedArraysAreNotKeptAsTheLayersConstantInputs) {
    PassRun run;
    WeightNet w(run);
    NdArrayPtr weights = w.conv->get_params()[0]->at("values").as_array();
    NdArrayPtr bias = w.conv->get_params()[1]->at("values").as_array();
    const auto other = std::make_shared<NdArray>(iota({2}));
    // Slot 0 stands for the activation, which has no constant value; slots 1 and 2 share the very
    // arrays the parameters hold, and slot 3 belongs to no parameter.
    w.conv->set_input_values(AILayer::ValueArrays{nullptr, weights, bias, other});
    // A weak pointer watches the array without keeping it alive.
    const std::weak_ptr<NdArray> model_order = weights;
    // Result axis 0 is model axis 3, so 3x3x2x4 becomes 4x3x3x2. It is computed before the pass,
    // while the model-order array is still at hand.
    const NdArray expected = weights->transpose({3, 0, 1, 2});
    // The test must give up its own references, or the expired() check at the end could not hold.
    weights.reset();
    bias.reset();
    ASSERT_EQ(run_pass<WeightsResizer>(run), AIPassOutcome::SUCCESS);
    const auto& kept = w.conv->get_input_values();
    ASSERT_TRUE(kept.has_value());
    // Dropped entries become null and are not erased, so the remaining ones keep their positions.
    ASSERT_EQ(kept->size(), 4u);
    EXPECT_EQ((*kept)[0], nullptr);
    EXPECT_EQ((*kept)[1], nullptr);
    EXPECT_EQ((*kept)[2], nullptr);
    EXPECT_EQ((*kept)[3], other) << "an input that is no parameter stays";
    const NdArray& resized = *w.conv->get_params()[0]->at("values").as_array();
    EXPECT_EQ(resized.to_doubles(), expected.to_doubles());
    EXPECT_TRUE(model_order.expired()) << "the model-order weights are held " << model_order.use_count() << " times";
}

TEST(WeightsPasses, AGraphWithoutParametersIsLeftAsItIs) {
    PassRun run;
    Net net(run);
    net.add(stand_in("in", AILayerType::INPUT));
    net.layer("relu", {"in"});
    // Comparing the name lists catches a reordering as well as an added or removed layer.
    const auto before = names(*net.graph);
    EXPECT_EQ(run_pass<WeightsResizer>(run), AIPassOutcome::UNCHANGED);
    EXPECT_EQ(run_pass<WeightsTensorsAdder>(run), AIPassOutcome::UNCHANGED);
    EXPECT_EQ(names(*net.graph), before);
}

TEST(WeightsPasses, AnArrayOfTheWrongShapeStopsTheResizerWithTheShapes) {
    PassRun run;
    WeightNet w(run);
    // The weights keep their right shape, so the error can only come from the bias: five values
    // where its shape says four.
    w.conv->set_params({record(iota({3, 3, 2, 4})), record(iota({5}))});
    const std::string text = error_of<AssertionError>([&] { run_pass<WeightsResizer>(run); });
    EXPECT_EQ(text, "IR shape and numpy shape are different: (4,) vs. (5,)");
}

TEST(WeightsPasses, NoNetworkNoRun) {
    PassRun run;
    for (int k = 0; k < 2; ++k) {
        AIPass::clear();
        std::unique_ptr<AIPass> pass;
        if (k == 0) pass = std::make_unique<WeightsResizer>();
        else pass = std::make_unique<WeightsTensorsAdder>();
        // No Net was built on this run, so both passes must decline through has_to_be_executed(),
        // and exec() is not called.
        pass->initialize(run.ir);
        EXPECT_FALSE(pass->has_to_be_executed());
    }
}

}  // namespace

}  // namespace unity_test_weights_passes
