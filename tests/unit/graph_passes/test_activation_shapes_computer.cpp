// Shapes and constant values through the graph: what each layer is handed, what it stores, the
// folding of constant sub-graphs by the real element-wise layer, and the model error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/exceptions.hpp"
#include "irs/objects/layers/eltwise/eltwise.hpp"
#include "irs/objects/layers/placeholder/placeholder.hpp"
#include "passes/middleend/graph/activation_shapes_computer.hpp"
#include "passes/middleend/graph/constant_layers_removal.hpp"
#include "unit/graph_passes/graph_fixture.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/python_script.hpp"

using namespace corvane;
using namespace corvane::graph_test;
using testing_support::message_of;

namespace {

namespace fs = std::filesystem;

// Goes through run_pass, so a pass that reports it has nothing to do already records a failure
// there and comes back as UNCHANGED. The pass object is gone afterwards, so the tests read results
// from the layers in the container.
AIPassOutcome run(PassRun& r) { return run_pass<ActivationShapesComputer>(r); }

// Builds a real layer through the standard factory, so folding runs the layer's own arithmetic and
// not a probe's prepared answer. The position of an entry in `ins` is the input port it feeds,
// which matters for "sub", where the operands cannot be swapped.
AILayerPtr eltwise(Net& n, const std::string& op, const std::string& name, const std::vector<LayerOutput>& ins) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::ELTWISE;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("operation", op);
    d.formats.insert_or_assign("out_0", f32());  // as the importer gives it
    AILayerPtr l = AILayerFactory::standard().create_layer(std::move(d));
    n.add(l, ins);
    return l;
}

// Only an output shape is given and no output value is set, unlike Net::placeholder. That
// difference is what makes everything downstream of this layer non-constant.
AILayerPtr input(Net& n, const std::string& name, const AIShapePtr& s) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::INPUT;
    d.shapes.output_dl = {s};
    AILayerPtr l = AILayerFactory::standard().create_layer(std::move(d));
    n.add(l, {});
    return l;
}

// numpy's result of a one-line expression, as text (nullopt without python3 and numpy).
std::optional<std::string> numpy(const std::string& expr) {
    // The expression is pasted inside parentheses, so it may contain operators at its top level.
    // ravel() flattens the result, which lets an array of any rank print as a single line.
    auto run = testing_support::python_script(
        "graph_shapes", "import numpy as np\nprint(' '.join('%.9g' % x for x in (" + expr + ").ravel()))\n");
    if (!run || run->status != 0) return std::nullopt;
    std::string out = std::move(run->out);
    // print ends with a newline that text() never produces, and the two strings are compared
    // exactly.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Must keep the same format as numpy() above: nine significant digits, single spaces, no trailing
// separator. Nine digits are enough to tell any two float32 values apart, so equal text means
// equal values. An empty array gives an empty string.
std::string text(const NdArray& a) {
    std::string s;
    for (double v : a.to_doubles()) s += (s.empty() ? "" : " ") + fmt::format("{:.9g}", v);
    return s;
}

}  // namespace

TEST(ActivationShapesComputer, ProducersOutputsFeedEachInputByPort) {
    PassRun r;
    Net n(r);
    auto in = input(n, "in", bc(1, 4));
    auto w = n.placeholder("w", values({1, 2, 3}), ch(3));
    // Fed on port 1 by w and on port 0 by the input, added in the other order.
    auto p = n.probe("p");
    // The last two arguments are the producer's output port and the consumer's input port. Port 1
    // is connected first, so code that took inputs in edge order would hand p the shapes swapped.
    n.graph->add_edge(w, p, 0, 1);
    n.graph->add_edge(in, p, 0, 0);
    // Two output shapes although only port 0 is a network output. The stored values must therefore
    // be counted by output shapes, not by the ports in use.
    p->out_shapes = ShapeList{bc(1, 4), ch(2)};
    n.outputs({{p, 0}});
    EXPECT_EQ(run(r), AIPassOutcome::SUCCESS);
    ASSERT_EQ(p->seen_shapes.size(), 2u);
    EXPECT_EQ(p->seen_shapes[0]->str(), bc(1, 4)->str());
    EXPECT_EQ(p->seen_shapes[1]->str(), ch(3)->str());
    ASSERT_TRUE(p->absorbed && p->absorbed->size() == 2u) << "a constant input is offered for absorption";
    // A null entry stands for a value that is not known. The slot is kept so that the index still
    // equals the input port.
    EXPECT_EQ((*p->absorbed)[0], nullptr);
    EXPECT_EQ(text(*(*p->absorbed)[1]), "1 2 3");
    EXPECT_EQ(p->fold_calls, 0) << "one input unknown: nothing to fold";
    ASSERT_EQ(p->get_shapes(Direction::INPUT).size(), 2u);
    EXPECT_EQ(p->get_shapes(Direction::OUTPUT).size(), 2u);
    ASSERT_TRUE(p->get_output_values());
    EXPECT_EQ(p->get_output_values()->size(), 2u) << "one value per output port";
    EXPECT_EQ((*p->get_output_values())[0], nullptr);
    EXPECT_EQ((*p->get_output_values())[1], nullptr);
    EXPECT_EQ(in->get_output_values()->size(), 1u);
    EXPECT_EQ((*in->get_output_values())[0], nullptr);
    EXPECT_EQ(p->absorbed->size(), 2u);
}

TEST(ActivationShapesComputer, AConstantSubGraphIsFoldedByTheLayersThemselves) {
    // By hand: 1.5 * 4 - 0.5 = 5.5, -2 * 0.25 - 0.5 = -1 and 3 * -1 - 0.5 = -3.5. It is asked for
    // first so that the test can skip before building anything.
    const auto expected = numpy("np.array([1.5, -2, 3], np.float32) * np.array([4, 0.25, -1], np.float32) - "
                                "np.array([0.5], np.float32)");
    if (!expected) GTEST_SKIP() << "no python3 with numpy";
    PassRun r;
    Net n(r);
    auto in = input(n, "in", bc(1, 3));
    // Imported constants carry a batch axis, as the network input does.
    auto a = n.placeholder("a", values({1.5f, -2, 3}), bc(1, 3));
    auto b = n.placeholder("b", values({4, 0.25f, -1}), bc(1, 3));
    // One channel against three: the single 0.5 is broadcast, so sub keeps the shape (1, 3).
    auto c = n.placeholder("c", values({0.5f}), bc(1, 1));
    auto mul = eltwise(n, "mul", "mul", {{a, 0}, {b, 0}});
    // Folding has to chain here: sub can be computed only once the value of mul has been stored as
    // its output.
    auto sub = eltwise(n, "sub", "sub", {{mul, 0}, {c, 0}});
    auto add = eltwise(n, "sum", "add", {{in, 0}, {sub, 0}});
    n.outputs({{add, 0}});
    EXPECT_EQ(run(r), AIPassOutcome::SUCCESS);
    ASSERT_TRUE(sub->get_output_values() && (*sub->get_output_values())[0]);
    EXPECT_EQ(text(*(*sub->get_output_values())[0]), *expected);
    EXPECT_EQ(sub->get_shapes(Direction::OUTPUT)[0]->get_values(), (ShapeValues{1, 3}));
    EXPECT_EQ((*add->get_output_values())[0], nullptr) << "a network input is never constant";
    EXPECT_EQ(add->get_shapes(Direction::OUTPUT)[0]->get_values(), (ShapeValues{1, 3}));

    // Folding then leaves the addition reading one placeholder of the folded values.
    EXPECT_EQ(run_pass<ConstantLayersRemoval>(r), AIPassOutcome::SUCCESS);
    // This second pass works on the same container and relies on the values the first one stored.
    // The three placeholders, mul and sub are all replaced by one layer named after sub, the last
    // constant one.
    EXPECT_EQ(n.names(), (std::vector<std::string>{"in", "sub_const", "add"}));
    const auto p = std::dynamic_pointer_cast<Placeholder>(n.by_name("sub_const"));
    ASSERT_TRUE(p);
    EXPECT_EQ(text(*p->get_value().as_array()), *expected);
    // The replacement must take over port 1, where sub was connected, while the input stays on
    // port 0.
    EXPECT_EQ(n.feeds(add).at(1), (std::pair<std::string, int>{"sub_const", 0}));
}

TEST(ActivationShapesComputer, ALayerWithoutAnOutputShapeIsAModelErrorNamingIt) {
    // Two ways of failing: no output shape at all, and a valid first shape followed by a null one.
    // The second shows that looking at port 0 alone is not enough.
    for (const ShapeList& outs : {ShapeList{}, ShapeList{bc(1, 2), nullptr}}) {
        PassRun r;
        Net n(r);
        auto in = input(n, "in", bc(1, 4));
        auto p = n.probe("stuck", {{in, 0}});
        p->out_shapes = outs;
        auto after = n.probe("after", {{p, 0}});
        n.outputs({{after, 0}});
        // Driven by hand because exec() has to throw inside message_of, which catches the error
        // and returns its text.
        ActivationShapesComputer pass;
        pass.initialize(r.ir);
        EXPECT_EQ(message_of<InvalidModelError>([&] { pass.exec(); }),
                  "The output shape of layer stuck cannot be computed from its input shapes");
        // A probe starts with no output shapes and would have copied its first input shape if
        // visited, so an empty list means it was not reached.
        EXPECT_TRUE(after->get_shapes(Direction::OUTPUT).empty()) << "the walk stops there";
    }
}

TEST(ActivationShapesComputer, AllKnownInputsAskTheLayerToFold) {
    PassRun r;
    Net n(r);
    auto a = n.placeholder("a", values({1, 2}), ch(2));
    auto p = n.probe("p", {{a, 0}});
    // Deliberately different from the input values 1 and 2, so the final check can pass only if
    // the layer's own answer was stored. With out_shapes unset, the probe repeats its input shape
    // ch(2), which fits two values.
    p->folded = AILayer::ValueArrays{values({3, 4})};
    n.outputs({{p, 0}});
    EXPECT_EQ(run(r), AIPassOutcome::SUCCESS);
    EXPECT_EQ(p->fold_calls, 1);
    EXPECT_EQ(text(*(*p->get_output_values())[0]), "3 4");
}

// A convolution imported from an ONNX Conv node, its weights and bias constant inputs: the pass
// hands them over, the layer takes them (with the placeholders' formats) and computes its
// output shape, (10 - 3) / 1 + 1 = 8 rows and columns of 8 channels, channel first as ONNX.
TEST(ActivationShapesComputer, AnOnnxConvolutionTakesItsConstantWeights) {
    PassRun r;
    Net n(r);
    auto in = input(n, "in", std::make_shared<AIShape>(ShapeValues{1, 3, 10, 10}, false));
    auto wv = std::make_shared<NdArray>(NdArray::zeros({8, 3, 3, 3}));
    // Eight output channels, three input channels to match the input above, and a 3 by 3 kernel.
    // Zeros will do, since the checks concern shapes and which array is held, not convolved
    // numbers.
    auto w = n.placeholder("w", wv, shape({8, 3, 3, 3}, {AIShapeMap::CH, AIShapeMap::CH_IN, AIShapeMap::H, AIShapeMap::W}));
    auto b = n.placeholder("b", values({1, 2, 3, 4, 5, 6, 7, 8}), ch(8));
    AILayerDescription d;
    d.name = "conv";
    d.layer_type = AILayerType::CONV_2D;
    d.original_layer_type = "Conv";
    d.attributes = std::make_shared<ValueMap>();
    // Left as an empty value, like use_bias below, and num_filters is not given at all. The checks
    // after the run find num_filters at 8 and use_bias true, both following from the constant
    // inputs.
    d.attributes->insert_or_assign("filter_size", Value());
    d.attributes->insert_or_assign("stride", Value(std::vector<std::int64_t>{1, 1}));
    d.attributes->insert_or_assign("use_bias", Value());
    d.attributes->insert_or_assign("pad_strategy", Value("NOTSET"));
    d.attributes->insert_or_assign("orig_pad", Value(std::vector<std::int64_t>{0, 0, 0, 0}));
    AILayerPtr conv = AILayerFactory::standard().create_layer(std::move(d));
    n.add(conv, {{in, 0}, {w, 0}, {b, 0}});
    n.outputs({{conv, 0}});
    EXPECT_EQ(run(r), AIPassOutcome::SUCCESS);
    ASSERT_EQ(conv->get_params().size(), 2u);
    // Both sides are pointers, so this requires the layer to hold the very array of the
    // placeholder and not an equal copy. The two format checks below compare pointers in the same
    // way.
    EXPECT_EQ(conv->get_params()[0]->at("values").as_array(), wv);
    EXPECT_EQ(conv->get_format("weights"), w->get_format("out_0"));
    EXPECT_EQ(conv->get_format("bias"), b->get_format("out_0"));
    EXPECT_EQ(conv->get_attribute("num_filters").as_int(), 8);
    EXPECT_TRUE(conv->get_attribute("use_bias").as_bool());
    const auto& out = conv->get_shapes(Direction::OUTPUT);
    ASSERT_EQ(out.size(), 1u);
    // The sizes are requested by axis name, so this would hold for either layout; the next check
    // is the one that pins channel-first order.
    EXPECT_EQ(out[0]->get_values({AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W}), (ShapeValues{1, 8, 8, 8}));
    EXPECT_FALSE(out[0]->is_channel_last());
}
