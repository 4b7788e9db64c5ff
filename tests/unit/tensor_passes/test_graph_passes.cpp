// Common-subexpression elimination, missing parameters and the shuffle-block fold.
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/base/optimizations_configuration.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "passes/middleend/graph/missing_parameters_adder.hpp"
#include "passes/middleend/graph/opt_cse.hpp"
#include "passes/middleend/graph/opt_shufflenet_block.hpp"
#include "unit/support/error_text.hpp"
#include "unit/tensor_passes/tensor_fixture.hpp"
#include "utilities/nd_array.hpp"

using namespace corvane;
using namespace corvane::testing_support;

namespace {

template <class P>
AIPassOutcome run_pass(PassRun& run) {
    P pass;
    pass.initialize(run.ir);
    // A non-fatal check, since gtest's fatal assertions cannot be used in a function that returns
    // a value; exec runs even when it fails.
    EXPECT_TRUE(pass.has_to_be_executed());
    return pass.exec();
}

// ---------------------------------------------------------------- OptCSE

// Equivalent when the keys agree (the type is compared by the protocol first).
class Keyed : public StandInLayer {
public:
    Keyed(const std::string& name, std::string key, AILayerType type = AILayerType::ELTWISE)
        : StandInLayer(name, type), key_(std::move(key)) {}
    bool _is_equivalent(const AILayer& other) const override {
        // A layer of another class gives a null pointer and so counts as different, without an
        // exception.
        const auto* k = dynamic_cast<const Keyed*>(&other);
        // Only the keys are compared here, so two layers of different types can answer true. The P
        // and Q case below relies on that to show that the type is checked elsewhere.
        return k != nullptr && k->key_ == key_;
    }

private:
    std::string key_;
};

TEST(OptCSE, RunsUnlessTheConfigurationSwitchesItOff) {
    // AUTO counts as switched on; only an explicit FALSE keeps the pass from running.
    for (auto [state, runs] : {std::pair{EnabledOptimization::TRUE, true}, std::pair{EnabledOptimization::AUTO, true},
                               std::pair{EnabledOptimization::FALSE, false}}) {
        PassRun run;
        ShapedNet net(run);
        run.ir.get_optimizations_configuration().set_optimization(AIPassType::FAVAGUN, state);
        OptCSE pass;
        pass.initialize(run.ir);
        EXPECT_EQ(pass.has_to_be_executed(), runs) << to_string(state);
    }
    OptimizationsConfiguration unset;
    // A configuration in which nothing was set answers AUTO, which together with the loop above
    // means the pass runs by default.
    EXPECT_EQ(unset.check_optimization(AIPassType::FAVAGUN), EnabledOptimization::AUTO);
}

// in -> successors (keys as given) -> one consumer each; the last consumer reads its producer at
// two ports.
struct CseNet {
    // Successors are named by position: keys {"x", "y", "x"} give layers A, B and C, read by useA,
    // useB and useC. All of them read output 0 of the same input layer, so only the key can tell
    // them apart.
    CseNet(PassRun& run, const std::vector<std::string>& keys) : net(run) {
        in = net.add("in", AILayerType::INPUT, {}, hwc(1, 1, 2));
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const std::string n(1, static_cast<char>('A' + i));
            auto s = std::make_shared<Keyed>(n, keys[i]);
            net.add(s, {{in, 0}}, hwc(1, 1, 2), f32());
            succ.push_back(s);
            // Reading the same producer at two ports makes a merge move both edges and keep their
            // port numbers; a single edge would not show a lost or swapped port.
            consumers.push_back(net.add("use" + n, AILayerType::ELTWISE, {{s, 0}, {s, 0}}, hwc(1, 1, 2)));
        }
    }
    // Which successor each consumer reads, with the edge orders.
    std::vector<std::string> readers() const {
        // An entry such as "useA<-C:0>1" says that input port 1 of useA reads output port 0 of C.
        std::vector<std::string> out;
        for (const auto& c : consumers)
            for (const auto& [p, e] : net.graph->get_predecessor_layers_with_ports(c))
                out.push_back(c->get_name() + "<-" + p->get_name() + ":" + std::to_string(e.first) + ">" +
                              std::to_string(e.second));
        return out;
    }
    ShapedNet net;
    AILayerPtr in;
    // These shared pointers keep a merged-away layer alive, so a test can still ask the graph
    // whether it contains it.
    std::vector<AILayerPtr> succ, consumers;
};

TEST(OptCSE, EquivalentSuccessorsMergeIntoTheLaterOne) {
    struct Case {
        std::vector<std::string> keys;
        AIPassOutcome outcome;
        std::vector<std::string> kept;
        std::vector<std::string> readers;
    };
    // With keys {"x", "y", "x"}, A and C are equivalent and the later one stays: A leaves the
    // graph, both ports of useA now read C, and B is untouched. With three equal keys only C
    // remains and it serves all three consumers. Different keys leave the graph as it was, and the
    // outcome has to say so.
    const std::vector<Case> cases{
        {{"x", "x"}, AIPassOutcome::SUCCESS, {"B"}, {"useA<-B:0>0", "useA<-B:0>1", "useB<-B:0>0", "useB<-B:0>1"}},
        {{"x", "y", "x"},
         AIPassOutcome::SUCCESS,
         {"B", "C"},
         {"useA<-C:0>0", "useA<-C:0>1", "useB<-B:0>0", "useB<-B:0>1", "useC<-C:0>0", "useC<-C:0>1"}},
        {{"x", "x", "x"},
         AIPassOutcome::SUCCESS,
         {"C"},
         {"useA<-C:0>0", "useA<-C:0>1", "useB<-C:0>0", "useB<-C:0>1", "useC<-C:0>0", "useC<-C:0>1"}},
        {{"x", "y"}, AIPassOutcome::UNCHANGED, {"A", "B"}, {"useA<-A:0>0", "useA<-A:0>1", "useB<-B:0>0", "useB<-B:0>1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.size());
        PassRun run;
        CseNet n(run, c.keys);
        EXPECT_EQ(run_pass<OptCSE>(run), c.outcome);
        // Collected in creation order, so the expected lists can be written in the order A, B, C.
        std::vector<std::string> kept;
        for (const auto& s : n.succ)
            if (n.net.graph->contains(s)) kept.push_back(s->get_name());
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(n.readers(), c.readers);
    }
}

TEST(OptCSE, DifferentTypesAndNetworkOutputsAreNeverMergedAway) {
    PassRun run;
    CseNet n(run, {"x", "x"});
    // A is a network output: merging it away would drop the output.
    n.net.graph->set_output_layers(std::vector<LayerOutput>{{n.succ[0], 0}, {n.consumers[1], 0}});
    // The same two keys merge in the test above, so the output entry of A is what holds the merge
    // back here.
    EXPECT_EQ(run_pass<OptCSE>(run), AIPassOutcome::UNCHANGED);
    EXPECT_TRUE(n.net.graph->contains(n.succ[0]));
    // Both the entries and their order must survive the run.
    EXPECT_EQ(n.net.output_names(), (std::vector<std::string>{"A:0", "useB:0"}));

    PassRun run2;
    ShapedNet net(run2);
    auto in = net.add("in", AILayerType::INPUT, {}, hwc(1, 1, 2));
    // P and Q share a key and a producer and differ only in type, so a merge here would mean that
    // the type was ignored.
    net.add(std::make_shared<Keyed>("P", "x", AILayerType::POOL), {{in, 0}}, hwc(1, 1, 2), f32());
    net.add(std::make_shared<Keyed>("Q", "x", AILayerType::ELTWISE), {{in, 0}}, hwc(1, 1, 2), f32());
    EXPECT_EQ(run_pass<OptCSE>(run2), AIPassOutcome::UNCHANGED);
    // The input, P and Q are all still there.
    EXPECT_EQ(net.graph->size(), 3u);
}

// ---------------------------------------------------------------- MissingParametersAdder

std::shared_ptr<AILayer> int8_conv(ShapedNet& net, AILayerPtr in, const AIFormatPtr& c_in, const AIFormatPtr& c_out) {
    AILayerDescription d;
    d.name = "conv";
    d.layer_type = AILayerType::CONV_2D;
    d.attributes = std::make_shared<ValueMap>();
    auto& a = *d.attributes;
    a.insert_or_assign("filter_size", Value(std::vector<std::int64_t>{1, 1}));
    a.insert_or_assign("stride", Value(std::vector<std::int64_t>{1, 1}));
    // No bias is declared and only the weights are passed as a parameter, which is the gap the
    // pass is meant to fill.
    a.insert_or_assign("use_bias", Value(false));
    a.insert_or_assign("pad_strategy", Value("valid"));
    a.insert_or_assign("num_filters", Value(std::int64_t{4}));
    // Four 1x1 filters over two input channels. The 4 has to agree with num_filters and with the
    // four output channels given to net.add; a 1x1 filter with stride 1 and no padding keeps the
    // 3x3 size.
    d.params.emplace_back(Value(std::make_shared<NdArray>(NdArray::zeros({4, 1, 1, 2}))));
    d.shapes.weight_dl.insert_or_assign(
        "weights", shape({4, 1, 1, 2}, {AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH_IN}));
    auto conv = AILayerFactory::standard().create_layer(std::move(d));
    net.add(conv, {{in, 0}}, hwc(3, 3, 4), c_out);
    // These calls must follow net.add, which has just given the input port the output's format.
    // Set earlier, they would be overwritten, and an 8-bit input with a {-1, +1} output could not
    // be built.
    conv->set_format("c_in_0", c_in);
    conv->set_format("in_0", c_in);
    conv->set_format("weights", int8_fmt(0.25));
    conv->set_format("c_weights", int8_fmt(0.25));
    return conv;
}

AIFormatPtr minus_plus_one() {
    // A signed one-bit value is -1 or 0. With real = scale * (stored - zero point), -1 gives 2 *
    // (-1 + 0.5) = -1 and 0 gives 2 * (0 + 0.5) = +1.
    return std::make_shared<const AIFormat>(AIFormatType::SIGNED, 1, std::vector<double>{2.0},
                                            std::vector<AIZeroPoint>{AIZeroPoint(-0.5)}, AIQuantizerType::UNIFORM);
}

TEST(MissingParametersAdder, AnInt8ConvolutionWithoutBiasGetsAnInt32ZeroBias) {
    PassRun run;
    ShapedNet net(run);
    auto in = net.add("in", AILayerType::INPUT, {}, hwc(3, 3, 2), int8_fmt());
    auto conv = int8_conv(net, in, int8_fmt(), int8_fmt());
    EXPECT_EQ(run_pass<MissingParametersAdder>(run), AIPassOutcome::SUCCESS);
    EXPECT_TRUE(conv->get_attribute("use_bias").truthy());
    // Fatal, because the next line indexes the second parameter. The weights stay first and the
    // new bias follows them.
    ASSERT_EQ(conv->get_params().size(), 2u);
    const NdArrayPtr& bias = conv->get_params()[1]->at("values").as_array();
    ASSERT_TRUE(bias);
    EXPECT_EQ(bias->dtype(), DType::Int32);
    // One bias value for each of the four filters.
    EXPECT_EQ(bias->size(), 4);
    for (std::int64_t i = 0; i < 4; ++i) EXPECT_EQ(bias->get_int(i), 0);
    const AIFormatPtr& c_bias = conv->get_format("c_bias");
    EXPECT_TRUE(c_bias->is_signed());
    EXPECT_TRUE(c_bias->is_quantized_integer(32));

    // A second run finds nothing to add.
    AIPass::clear();
    EXPECT_EQ(run_pass<MissingParametersAdder>(run), AIPassOutcome::UNCHANGED);
    // The count guards against a second bias being appended behind the first.
    EXPECT_EQ(conv->get_params().size(), 2u);
}

TEST(MissingParametersAdder, BinaryConvolutionsAndLayersWithoutAHook) {
    {
        PassRun run;
        ShapedNet net(run);
        auto in = net.add("in", AILayerType::INPUT, {}, hwc(3, 3, 2));
        // A {-1, +1} output on 8-bit operands compares the sum with a threshold per channel, the
        // bias folded in: none here, so four zeros, which the kernel reads as signed 32 bits.
        auto conv = int8_conv(net, in, int8_fmt(), minus_plus_one());
        EXPECT_EQ(run_pass<MissingParametersAdder>(run), AIPassOutcome::SUCCESS);
        EXPECT_TRUE(conv->get_attribute("use_threshold").truthy());
        ASSERT_EQ(conv->get_params().size(), 2u);
        EXPECT_EQ(conv->get_params()[1]->at("values").as_array()->to_int64s(), (std::vector<std::int64_t>{0, 0, 0, 0}));
        // Unlike the bias above, which is a quantized integer, the threshold is a plain 32-bit
        // integer without a scale.
        EXPECT_TRUE(conv->get_format("c_threshold")->is_non_quantized_integer(32));
        EXPECT_TRUE(conv->get_format("c_threshold")->is_signed());
    }
    {
        PassRun run;
        ShapedNet net(run);
        auto in = net.add("in", AILayerType::INPUT, {}, hwc(3, 3, 2));
        auto conv = int8_conv(net, in, minus_plus_one(), f32());
        conv->set_attribute("use_scale_offset", Value(true));
        // {-1, +1} input, float output, scale and offset in place: no bias is read.
        EXPECT_EQ(run_pass<MissingParametersAdder>(run), AIPassOutcome::UNCHANGED);
        // The flag keeps the false that int8_conv gave it.
        EXPECT_FALSE(conv->get_attribute("use_bias").truthy());
    }
}

// A parameter layer whose answer a test sets, counting the calls.
class Answering : public StandInLayer {
public:
    Answering(const std::string& name, bool answer) : StandInLayer(name, AILayerType::DENSE), answer_(answer) {}
    bool add_missing_parameters() override {
        // The call is counted whatever the answer, so the test can tell a layer that was not asked
        // from one that answered false.
        ++calls;
        return answer_;
    }
    int calls = 0;

private:
    bool answer_;
};

TEST(MissingParametersAdder, EveryParameterLayerIsAskedWhateverTheEarlierAnswers) {
    PassRun run;
    ShapedNet net(run);
    std::vector<std::shared_ptr<Answering>> layers;
    // The one true stands in the middle on purpose. A pass that stopped at the first success would
    // leave the last layer with no call, and one that kept only the last answer would report
    // UNCHANGED.
    for (bool answer : {false, true, false}) {
        auto l = std::make_shared<Answering>("l" + std::to_string(layers.size()), answer);
        auto record = std::make_shared<ValueMap>();
        // The single zero is a filler: Answering does not read its parameters.
        record->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::zeros({1}))));
        l->set_params({record});
        net.add(l, {}, hwc(1, 1, 1), f32());
        layers.push_back(l);
    }
    EXPECT_EQ(run_pass<MissingParametersAdder>(run), AIPassOutcome::SUCCESS);
    for (const auto& l : layers) EXPECT_EQ(l->calls, 1) << l->get_name();
}

// ---------------------------------------------------------------- OptShufflenetBlock

// The transpose stand-in: its output is its input permuted by "dl_remapping".
class PermuteStandIn : public StandInLayer {
public:
    explicit PermuteStandIn(const std::string& name) : StandInLayer(name, AILayerType::TRANSPOSE) {}
    ComputedShapes compute_shapes(AIGraph*, const ShapeList& in, const std::optional<ValueArrays>&) override {
        // The permutation is read at the time of the call, so a pass has to store the new one
        // before it asks for shapes again; otherwise the output would follow the old order.
        const ValueList& perm = get_attribute("dl_remapping").as_list();
        ShapeValues v;
        // Output axis i takes the size of input axis perm[i]: {1, 8, 16, 2, 1} under {0, 4, 2, 3,
        // 1} becomes {1, 1, 16, 2, 8}. An entry beyond the input's axes throws.
        for (const Value& p : perm) v.push_back(in.at(0)->get_values().at(static_cast<std::size_t>(p.as_int())));
        // A marker, not a real remapping: it shows that the shapes were computed again, since
        // Block starts the attribute at "old".
        set_attribute("ir_remapping", Value("derived"));
        ComputedShapes out;
        out.output_shapes = {std::make_shared<AIShape>(v, in.at(0)->get_shape_map())};
        return out;
    }
};

// The folded transpose is expected to carry this five-axis map on its input, with D last.
const ShapeMap k5{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::D};
const ShapeMap k4{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W};

struct Block {
    // Builds the chain in -> r1 -> t -> r2 -> out. The default five-axis shape splits the 32
    // channels into 4 times 8 and keeps the 16x16 plane, so both forms hold 8192 elements.
    Block(PassRun& run, std::vector<std::int64_t> perm, ShapeValues in5 = {1, 4, 8, 16, 16}) : net(run) {
        in = net.add("in", AILayerType::INPUT, {}, shape({1, 32, 16, 16}, k4));
        r1 = net.add("r1", AILayerType::RESHAPE, {{in, 0}}, shape({1, 32, 16, 16}, k4));
        // net.add gives input and output the same shape, so the side that differs is replaced
        // afterwards: the output becomes five axes here and, for r2, goes back to four.
        r1->set_shapes({shape(in5, k5)}, Direction::OUTPUT);
        t = std::make_shared<PermuteStandIn>("t");
        // Input and output both get the unpermuted shape, so a correct output shape after the fold
        // can only come from computing it again.
        net.add(t, {{r1, 0}}, shape(in5, k5), f32());
        t->set_attribute("dl_remapping", Value(perm));
        t->set_attribute("ir_remapping", Value("old"));
        r2 = net.add("r2", AILayerType::RESHAPE, {{t, 0}}, shape(in5, k5));
        r2->set_shapes({shape({1, 32, 16, 16}, k4)}, Direction::OUTPUT);
        out = net.add("out", AILayerType::ELTWISE, {{r2, 0}}, shape({1, 32, 16, 16}, k4));
    }
    ShapedNet net;
    AILayerPtr in, r1, t, r2, out;
};

TEST(OptShufflenetBlock, FoldsTheSupportedPermutations) {
    struct Case {
        std::vector<std::int64_t> perm, new_perm;
        ShapeValues new_in;
    };
    // Each permutation with the input (B, CH, H, W, D) of one element on the axis the fold puts
    // on D: the folded transpose has nothing there that the generated transposes do not walk.
    struct Folded {
        Case c;
        ShapeValues in5;
    };
    // In the first entry r1 hands over {1, 1, 8, 16, 2}, and the fold presents the same elements
    // as {1, 8, 16, 2, 1}: the one-element axis 1 moves to the end, where D is. The new
    // permutation is written for that new order of axes, which is why it differs from the old one.
    for (const Folded& f : {Folded{{{0, 2, 1, 3, 4}, {0, 4, 2, 3, 1}, {1, 8, 16, 2, 1}}, {1, 1, 8, 16, 2}},
                            Folded{{{0, 3, 4, 1, 2}, {0, 3, 4, 1, 2}, {1, 2, 4, 8, 1}}, {1, 4, 8, 1, 2}},
                            Folded{{{0, 2, 4, 1, 3}, {0, 3, 4, 2, 1}, {1, 8, 16, 4, 1}}, {1, 4, 8, 16, 1}}}) {
        const Case& c = f.c;
        // Three digits of the permutation name the case in a failure: {0, 2, 1, 3, 4} prints 213.
        SCOPED_TRACE(c.perm[1] * 100 + c.perm[2] * 10 + c.perm[3]);
        PassRun run;
        Block b(run, c.perm, f.in5);
        // Block's four-axis shapes hold 8192 elements, but these inputs hold fewer, and a chain
        // whose element counts differ is not folded. The last axis is therefore fitted: the first
        // entry has 1 * 1 * 8 * 16 * 2 = 256 elements, so 256 / 32 = 8 and the outer shape is {1,
        // 4, 8, 8}. The other two entries hold 64 and 512 elements, which 32 also divides exactly.
        std::int64_t count = 1;
        for (auto v : f.in5) count *= v;
        b.r1->set_shapes({shape({1, 4, 8, count / 32}, k4)}, Direction::INPUT);
        b.r2->set_shapes({shape({1, 4, 8, count / 32}, k4)}, Direction::OUTPUT);
        EXPECT_EQ(run_pass<OptShufflenetBlock>(run), AIPassOutcome::SUCCESS);
        // Both reshapes are gone and the transpose is the same layer object as before, now joined
        // directly to in and out.
        EXPECT_EQ(b.net.names(), (std::vector<std::string>{"in", "t", "out"}));
        EXPECT_EQ(b.net.graph->get_predecessor_layers(b.t), (std::vector<AILayerPtr>{b.in}));
        EXPECT_EQ(b.net.graph->get_successor_layers(b.t), (std::vector<AILayerPtr>{b.out}));
        EXPECT_EQ(b.t->get_attribute("dl_remapping"), Value(c.new_perm));
        const auto& in = b.t->get_shapes(Direction::INPUT).at(0);
        EXPECT_EQ(in->get_values(), c.new_in);
        EXPECT_EQ(in->get_shape_map(), k5);
        EXPECT_EQ(b.t->get_attribute("ir_remapping"), Value("derived"));
        ShapeValues expect_out;
        // The same rule as in PermuteStandIn, applied to the new input and the new permutation.
        for (auto p : c.new_perm) expect_out.push_back(c.new_in[static_cast<std::size_t>(p)]);
        EXPECT_EQ(b.t->get_shapes(Direction::OUTPUT).at(0)->get_values(), expect_out);
    }
}

TEST(OptShufflenetBlock, LeavesEveryOtherChainAsItWas) {
    struct Case {
        const char* what;
        // Runs on the finished block, so a case can change a shape or an attribute, or add another
        // reader.
        std::function<void(Block&)> spoil;
    };
    // Each entry gives a reason to leave the chain alone. For the element counts, r2 ends in 1 *
    // 32 * 16 * 8 = 4096 elements where the chain starts with 8192. A second reader of r1 or t
    // still needs that layer's output as it is.
    const std::vector<Case> cases{
        {"unsupported permutation", [](Block& b) { b.t->set_attribute("dl_remapping", Value(std::vector<std::int64_t>{0, 1, 3, 2, 4})); }},
        {"channels not second", [](Block& b) {
             // The sizes stay the same and only the axis names move, which puts CH last instead of
             // second.
             b.t->set_shapes({shape({1, 4, 8, 16, 16}, {AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::D, AIShapeMap::CH})}, Direction::INPUT);
         }},
        {"first reshape from three axes", [](Block& b) { b.r1->set_shapes({shape({32, 16, 16}, {AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W})}, Direction::INPUT); }},
        {"first reshape read elsewhere", [](Block& b) { b.net.add("other", AILayerType::ELTWISE, {{b.r1, 0}}, hwc(1, 1, 1)); }},
        {"transpose read elsewhere", [](Block& b) { b.net.add("other", AILayerType::ELTWISE, {{b.t, 0}}, hwc(1, 1, 1)); }},
        {"element counts differ", [](Block& b) { b.r2->set_shapes({shape({1, 32, 16, 8}, k4)}, Direction::OUTPUT); }},
        // A channel shuffle of four groups: the fold would hold the groups on D, which no
        // generated transpose walks (the chain as it is runs).
        {"groups on the folded D", [](Block&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PassRun run;
        Block b(run, {0, 2, 1, 3, 4});
        c.spoil(b);
        // Taken after spoil, because two of the cases add a layer named "other" that must also
        // still be there.
        const auto names = b.net.names();
        const Value perm = b.t->get_attribute("dl_remapping");
        EXPECT_EQ(run_pass<OptShufflenetBlock>(run), AIPassOutcome::UNCHANGED);
        EXPECT_EQ(b.net.names(), names);
        EXPECT_EQ(b.t->get_attribute("dl_remapping"), perm);
        // The marker is still "old", so the transpose's shapes were not computed again either.
        EXPECT_EQ(b.t->get_attribute("ir_remapping"), Value("old"));
    }
    PassRun run;
    Block b(run, {0, 2, 1, 3, 4});
    // A transpose without its permutation is treated as an error, not as one more chain to leave
    // alone: the pass throws an AssertionError.
    b.t->pop_attribute("dl_remapping");
    // Only the attribute's name is looked for, so the rest of the message may change freely.
    EXPECT_NE(message_of<AssertionError>([&] { run_pass<OptShufflenetBlock>(run); }).find("dl_remapping"),
              std::string::npos);
}

}  // namespace
