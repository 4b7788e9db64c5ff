// The format propagation pass on small graphs: conversions pulled into data-movement layers,
// formats carried forward and backward, a float data-movement layer taking its producers'
// quantised format, conversions where formats no longer meet, network outputs kept in their
// format, and an outcome that follows the real changes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "passes/middleend/formats/formats_computer.hpp"
#include "passes/middleend/formats/formats_propagator.hpp"
#include "unit/formats/formats_fixture.hpp"
#include "unit/support/error_text.hpp"

namespace corvane {
namespace unity_test_formats_propagator {
namespace {

using namespace formats_testing;
using testing_support::message_of;

AIPassOutcome run_pass(Net& net) {
    net.run.context().set_option("optimize.propagate_formats", true);
    FormatsPropagator pass;
    pass.initialize(net.run.ir);
    EXPECT_TRUE(pass.has_to_be_executed());
    return pass.exec();
}

#define EXPECT_FORMAT(layer, key, expected) EXPECT_PRED2(same_format, (layer)->get_format(key), (expected)) << (key)

// The gate is the option; the kind may be initialised more than once in a run.
TEST(FormatsPropagator, RunsWhenTheOptionAsksAndIsNoSingleton) {
    Net net;
    net.run.context().set_option("optimize.propagate_formats", false);
    FormatsPropagator off;
    off.initialize(net.run.ir);
    EXPECT_FALSE(off.has_to_be_executed());
    net.run.context().set_option("optimize.propagate_formats", true);
    FormatsPropagator on;
    EXPECT_NO_THROW(on.initialize(net.run.ir));
    EXPECT_TRUE(on.has_to_be_executed());
}

// Two inputs dequantised in front of a concatenation and requantised behind it: the three
// conversions go, the concatenation moves 8-bit data, and the one conversion left is the
// requantisation its consumer needs (its input scale differs from the concatenation's).
TEST(FormatsPropagator, ConversionsArePulledIntoADataMovementLayer) {
    Net net;
    auto in1 = net.add("in1", opaque(0, 1), {}, {{"out_0", s8()}}, AILayerType::INPUT);
    auto in2 = net.add("in2", opaque(0, 1), {}, {{"out_0", s8()}}, AILayerType::INPUT);
    auto dq1 = net.conversion(in1, s8(), f32());
    auto dq2 = net.conversion(in2, s8(), f32());
    auto cat = net.add("cat", transparent(2, 1), {{dq1, 0}, {dq2, 0}}, {{"in_0", f32()}, {"in_1", f32()}, {"out_0", f32()}});
    auto qz = net.conversion(cat, f32(), s8(0.2));
    auto sink = net.add("sink", opaque(1, 1), {{qz, 0}}, {{"in_0", s8(0.2)}, {"out_0", s8(0.2)}});
    net.outputs({{sink, 0}});

    EXPECT_EQ(run_pass(net), AIPassOutcome::SUCCESS);
    EXPECT_EQ(net.names(), (std::vector<std::string>{"in1", "in2", "cat", "cat_0_conversion", "sink"}));
    EXPECT_FORMAT(cat, "in_0", s8());
    EXPECT_FORMAT(cat, "in_1", s8());
    EXPECT_FORMAT(cat, "out_0", s8());
    auto rq = net.graph->get_predecessor_layers(sink).at(0);
    EXPECT_TRUE(rq->is_vovenex());
    EXPECT_FORMAT(rq, "in_0", s8());
    EXPECT_FORMAT(rq, "out_0", s8(0.2));
    EXPECT_EQ(net.graph->get_predecessor_layers(cat), (std::vector<AILayerPtr>{in1, in2}));
    EXPECT_EQ(net.graph->get_output_layers(), (std::vector<LayerOutput>{{sink, 0}}));
}

// What keeps conversions where they are: the layer stays unchanged and the pass reports it.
TEST(FormatsPropagator, ConversionsThatDoNotQualifyStay) {
    struct Case {
        const char* what;
        AIFormatPtr from1, to1, from2, to2;
        bool second_is_conversion;
    };
    const std::vector<Case> cases = {
        {"one producer is no conversion", s8(), f32(), nullptr, f32(), false},
        {"two source formats", s8(), f32(), s8(0.2), f32(), true},
        {"same width", s8(), u8(), s8(), u8(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Net net;
        auto in1 = net.add("in1", opaque(0, 1), {}, {{"out_0", c.from1}}, AILayerType::INPUT);
        auto in2 = net.add("in2", opaque(0, 1), {}, {{"out_0", c.second_is_conversion ? c.from2 : c.to2}},
                           AILayerType::INPUT);
        auto p1 = net.conversion(in1, c.from1, c.to1);
        AILayerPtr p2 = c.second_is_conversion ? net.conversion(in2, c.from2, c.to2) : AILayerPtr(in2);
        auto cat = net.add("cat", transparent(2, 1), {{p1, 0}, {p2, 0}},
                           {{"in_0", c.to1}, {"in_1", c.to2}, {"out_0", c.to1}});
        auto sink = net.add("sink", opaque(1, 1), {{cat, 0}}, {{"in_0", c.to1}, {"out_0", c.to1}});
        net.outputs({{sink, 0}});
        const auto before = net.names();

        EXPECT_EQ(run_pass(net), AIPassOutcome::UNCHANGED);
        EXPECT_EQ(net.names(), before);
        EXPECT_FORMAT(cat, "in_0", c.to1);
        EXPECT_FORMAT(cat, "in_1", c.to2);
    }
}

// Forward: a transparent layer passes its narrow input format to its output and on to a
// consumer that does not pass formats through. Backward: a transparent layer takes its narrow
// output format on its input, and the producer that still delivers float gets a conversion.
TEST(FormatsPropagator, PropagatesForwardAndBackward) {
    {
        Net net;
        auto x = net.add("x", opaque(0, 1), {}, {{"out_0", s8()}}, AILayerType::INPUT);
        auto r = net.add("reshape", transparent(), {{x, 0}}, {{"in_0", s8()}, {"out_0", f32()}});
        auto d = net.add("dense", opaque(1, 1), {{r, 0}}, {{"in_0", f32()}, {"out_0", f32()}});
        net.outputs({{d, 0}});
        EXPECT_EQ(run_pass(net), AIPassOutcome::SUCCESS);
        EXPECT_FORMAT(r, "out_0", s8());
        EXPECT_FORMAT(d, "in_0", s8());
        EXPECT_FORMAT(d, "out_0", f32());
        EXPECT_EQ(net.names(), (std::vector<std::string>{"x", "reshape", "dense"}));
    }
    {
        Net net;
        auto p = net.add("conv", opaque(0, 1), {}, {{"out_0", f32()}});
        auto r = net.add("reshape", transparent(), {{p, 0}}, {{"in_0", f32()}, {"out_0", s8()}});
        auto d = net.add("dense", opaque(1, 1), {{r, 0}}, {{"in_0", s8()}, {"out_0", s8()}});
        net.outputs({{d, 0}});
        EXPECT_EQ(run_pass(net), AIPassOutcome::SUCCESS);
        EXPECT_FORMAT(r, "in_0", s8());
        EXPECT_EQ(net.names(), (std::vector<std::string>{"conv", "conv_0_conversion", "reshape", "dense"}));
        auto q = net.graph->get_predecessor_layers(r).at(0);
        EXPECT_FORMAT(q, "in_0", f32());
        EXPECT_FORMAT(q, "out_0", s8());
    }
}

// A float data-movement layer fed by an 8-bit producer works in 8 bits; its two float
// consumers share one conversion back to float.
TEST(FormatsPropagator, AFloatDataMovementLayerTakesItsProducersFormat) {
    Net net;
    auto p = net.add("conv", opaque(0, 1), {}, {{"out_0", s8()}});
    auto pool = net.add("pool", transparent(), {{p, 0}}, {{"in_0", f32()}, {"out_0", f32()}});
    auto a = net.add("a", opaque(1, 1), {{pool, 0}}, {{"in_0", f32()}, {"out_0", f32()}});
    auto b = net.add("b", opaque(1, 1), {{pool, 0}}, {{"in_0", f32()}, {"out_0", f32()}});
    net.outputs({{a, 0}, {b, 0}});
    EXPECT_EQ(run_pass(net), AIPassOutcome::SUCCESS);
    EXPECT_FORMAT(pool, "in_0", s8());
    EXPECT_FORMAT(pool, "out_0", s8());
    EXPECT_EQ(net.names(), (std::vector<std::string>{"conv", "pool", "pool_0_conversion", "a", "b"}));
    auto dq = net.graph->get_predecessor_layers(a).at(0);
    EXPECT_EQ(net.graph->get_predecessor_layers(b).at(0), dq);
    EXPECT_FORMAT(dq, "in_0", s8());
    EXPECT_FORMAT(dq, "out_0", f32());
}

// The quantised format is taken only when every producer that is not a constant delivers it:
// with a float or differently scaled second producer the layer stays float. A constant second
// input does not count; it gets a conversion to the taken format.
TEST(FormatsPropagator, AFormatIndependentLayerAdoptsOnlyWhatEveryProducerDelivers) {
    struct Case {
        const char* what;
        AIFormatPtr second;
        AILayerType second_type;
        bool adopted;
    };
    const std::vector<Case> cases = {
        {"float producer", f32(), AILayerType::IDENTITY, false},
        {"other scale", s8(0.3), AILayerType::IDENTITY, false},
        {"same format", s8(), AILayerType::IDENTITY, true},
        {"float constant", f32(), AILayerType::PLACEHOLDER, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Net net;
        auto p1 = net.add("p1", opaque(0, 1), {}, {{"out_0", s8()}});
        auto p2 = net.add("p2", opaque(0, 1), {}, {{"out_0", c.second}}, c.second_type);
        auto cat = net.add("cat", transparent(2, 1), {{p1, 0}, {p2, 0}}, {{"in_0", f32()}, {"in_1", f32()}, {"out_0", f32()}});
        auto sink = net.add("sink", opaque(1, 1), {{cat, 0}}, {{"in_0", f32()}, {"out_0", f32()}});
        net.outputs({{sink, 0}});
        const auto outcome = run_pass(net);
        if (!c.adopted) {
            // The producers' formats meet the layer's float inputs through conversions only
            // where they differ; the layer itself keeps float.
            EXPECT_FORMAT(cat, "in_0", f32());
            EXPECT_FORMAT(cat, "in_1", f32());
            EXPECT_FORMAT(cat, "out_0", f32());
            continue;
        }
        EXPECT_EQ(outcome, AIPassOutcome::SUCCESS);
        EXPECT_FORMAT(cat, "in_0", s8());
        EXPECT_FORMAT(cat, "in_1", s8());
        EXPECT_FORMAT(cat, "out_0", s8());
        if (c.second_type == AILayerType::PLACEHOLDER) {
            auto qz = net.graph->get_predecessor_layers(cat).at(1);
            EXPECT_TRUE(qz->is_vovenex());
            EXPECT_FORMAT(qz, "in_0", f32());
            EXPECT_FORMAT(qz, "out_0", s8());
        }
    }
}

// A network output whose format changed gets a conversion back to the recorded format, which
// takes its place in the output list; an output that kept its format is left alone.
TEST(FormatsPropagator, OutputsKeepTheirRecordedFormat) {
    Net net;
    auto x = net.add("x", opaque(0, 1), {}, {{"out_0", s8()}}, AILayerType::INPUT);
    auto r = net.add("reshape", transparent(), {{x, 0}}, {{"in_0", s8()}, {"out_0", f32()}});
    auto other = net.add("other", opaque(1, 1), {{x, 0}}, {{"in_0", s8()}, {"out_0", s8()}});
    net.outputs({{r, 0}, {other, 0}});
    net.debug();
    EXPECT_EQ(run_pass(net), AIPassOutcome::SUCCESS);
    EXPECT_FORMAT(r, "out_0", s8());
    const auto outputs = net.graph->get_output_layers();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].first->get_name(), "reshape_0_conversion");
    EXPECT_FORMAT(outputs[0].first, "in_0", s8());
    EXPECT_FORMAT(outputs[0].first, "out_0", f32());
    EXPECT_EQ(outputs[1], (LayerOutput{other, 0}));
    EXPECT_EQ(net.log_lines("Output format of").size(), 1u);
}

// A graph whose formats agree: nothing to do, UNCHANGED after one quiet iteration. Also when a
// transparent layer's only wider output does not pass formats through (the propagation would
// store the format its transparent output already has, again in every iteration).
TEST(FormatsPropagator, UnchangedOnAConsistentGraph) {
    Net net;
    auto x = net.add("x", opaque(0, 1), {}, {{"out_0", s8()}}, AILayerType::INPUT);
    auto conv = net.add("conv", opaque(1, 1), {{x, 0}}, {{"in_0", s8()}, {"out_0", s8()}});
    auto split = net.add("split", Ports{1, 2, {0}, {0}}, {{conv, 0}}, {{"in_0", s8()}, {"out_0", s8()}, {"out_1", f32()}});
    auto a = net.add("a", opaque(1, 1), {{split, 0}}, {{"in_0", s8()}, {"out_0", s8()}});
    auto b = net.add("b", opaque(1, 1), {{split, 1}}, {{"in_0", f32()}, {"out_0", f32()}});
    net.outputs({{a, 0}, {b, 0}});
    net.debug();
    const auto before = net.names();
    EXPECT_EQ(run_pass(net), AIPassOutcome::UNCHANGED);
    EXPECT_EQ(net.names(), before);
    EXPECT_FORMAT(split, "out_1", f32());
    EXPECT_EQ(net.log_lines("Propagating from input to output").size(), 1u);
}

// Conversions the last step puts where formats do not meet are a change of the graph, also
// when nothing was merged or propagated.
TEST(FormatsPropagator, AConversionAloneIsAChange) {
    Net net;
    auto p = net.add("conv", opaque(0, 1), {}, {{"out_0", s8()}});
    auto d = net.add("softmax", opaque(1, 1), {{p, 0}}, {{"in_0", f32()}, {"out_0", f32()}});
    net.outputs({{d, 0}});
    EXPECT_EQ(run_pass(net), AIPassOutcome::SUCCESS);
    EXPECT_EQ(net.names(), (std::vector<std::string>{"conv", "conv_0_conversion", "softmax"}));
}

// A transparent layer that still delivers another format than it reads (its narrow second
// output kept the propagation away) comes back to its input format, and each consumer gets
// the format it expects: the one that reads 16 bits is fed directly, the float and the 8-bit
// consumers through one conversion each.
TEST(FormatsPropagator, EachConsumerOfATransparentLayerGetsTheFormatItExpects) {
    Net net;
    auto x = net.add("x", opaque(0, 1), {}, {{"out_0", s16()}}, AILayerType::INPUT);
    auto split = net.add("split", transparent(1, 2), {{x, 0}}, {{"in_0", s16()}, {"out_0", f32()}, {"out_1", s8()}});
    auto b = net.add("b", opaque(1, 1), {{split, 0}}, {{"in_0", s16()}, {"out_0", s16()}});
    auto a = net.add("a", opaque(1, 1), {{split, 0}}, {{"in_0", f32()}, {"out_0", f32()}});
    auto c = net.add("c", opaque(1, 1), {{split, 1}}, {{"in_0", s8()}, {"out_0", s8()}});
    net.outputs({{a, 0}, {b, 0}, {c, 0}});
    EXPECT_EQ(run_pass(net), AIPassOutcome::SUCCESS);
    EXPECT_FORMAT(split, "out_0", s16());
    EXPECT_FORMAT(split, "out_1", s16());
    EXPECT_EQ(net.graph->get_predecessor_layers(b).at(0), split);
    auto to_float = net.graph->get_predecessor_layers(a).at(0);
    EXPECT_FORMAT(to_float, "in_0", s16());
    EXPECT_FORMAT(to_float, "out_0", f32());
    auto to_8bit = net.graph->get_predecessor_layers(c).at(0);
    EXPECT_FORMAT(to_8bit, "in_0", s16());
    EXPECT_FORMAT(to_8bit, "out_0", s8());
}

// A network output without a format is the layer protocol's error, naming port and layer.
TEST(FormatsPropagator, AnOutputWithoutFormatFails) {
    Net net;
    auto x = net.add("x", opaque(0, 1), {}, {}, AILayerType::INPUT);
    net.outputs({{x, 0}});
    EXPECT_EQ(message_of<AssertionError>([&] { run_pass(net); }), "out_0 not found in x");
}

}  // namespace
}  // namespace unity_test_formats_propagator
}  // namespace corvane

namespace corvane {
namespace unity_test_formats_propagator {
namespace {

using namespace formats_testing;

// The built classes through both format passes: two 8-bit network inputs dequantised in front
// of a concatenation. The formats pass completes the records, the propagation pulls both
// dequantisations into the concatenation and leaves one behind it, at the network output.
TEST(FormatsPasses, DequantisedInputsOfAConcatenation) {
    Net net;
    AILayerFactory& factory = AILayerFactory::standard();
    const auto shape = std::make_shared<AIShape>(ShapeValues{1, 4, 4, 8}, true);
    auto input = [&](const std::string& name) {
        AILayerDescription d;
        d.name = name;
        d.layer_type = AILayerType::INPUT;
        d.shapes.output_dl = {shape};
        d.formats.insert_or_assign("out_0", s8());
        auto l = factory.create_layer(std::move(d));
        l->set_context(&net.run.context());
        net.graph->add_layer(l);
        return l;
    };
    auto in1 = input("in1");
    auto in2 = input("in2");
    auto dq1 = net.conversion(in1, s8(), f32());
    auto dq2 = net.conversion(in2, s8(), f32());
    AILayerDescription d;
    d.name = "concat";
    d.layer_type = AILayerType::CONCAT;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("orig_axis", Value(std::int64_t{-1}));
    d.shapes.input_dl = {shape, shape};
    d.shapes.output_dl = {std::make_shared<AIShape>(ShapeValues{1, 4, 4, 16}, true)};
    auto concat = factory.create_layer(std::move(d));
    concat->set_context(&net.run.context());
    net.graph->add_layer(concat, {{dq1, 0}, {dq2, 0}});
    net.outputs({{concat, 0}});

    FormatsComputer computer;
    computer.initialize(net.run.ir);
    ASSERT_EQ(computer.exec(), AIPassOutcome::SUCCESS);
    EXPECT_FORMAT(concat, "in_1", f32());
    EXPECT_FORMAT(concat, "out_0", f32());

    EXPECT_EQ(run_pass(net), AIPassOutcome::SUCCESS);
    EXPECT_EQ(net.names(), (std::vector<std::string>{"in1", "in2", "concat", "concat_0_conversion"}));
    for (const char* key : {"in_0", "in_1", "out_0"}) EXPECT_FORMAT(concat, key, s8());
    const auto outputs = net.graph->get_output_layers();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].first->get_type_enum(), AILayerType::CONVERSION);
    EXPECT_FORMAT(outputs[0].first, "out_0", f32());
}

#undef EXPECT_FORMAT

}  // namespace
}  // namespace unity_test_formats_propagator
}  // namespace corvane
