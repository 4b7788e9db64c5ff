// The activation layer's rewrites on small graphs: the check and the apply of each kind, and
// the rewrite pass run to its fixed point twice (the second run finds nothing to do).
#include <cfloat>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "passes/ai_pass_type.hpp"
#include "passes/middleend/ai_optimization_pass.hpp"
#include "unit/support/formats.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/rewrite_net.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/nd_array.hpp"
#include "passes/layer_rewrites.hpp"

namespace corvane {
namespace unity_test_nonlinearity_rewrites {
namespace {

using testing_support::message_of;
using testing_support::stand_in;
using testing_support::StandInLayer;

using namespace testing_support::formats;
// With the usual scale * (q - zero) reading, the defaults cover 0 to 25.5. The range has no
// negative values, which is what lets a relu in front of it be dropped.
AIFormatPtr rewrite_u8(double scale = 0.1, std::int64_t zero = 0) { return q(AIFormatType::UNSIGNED, 8, scale, zero); }
// Covers -32.768 to 32.767. An identity changes no value, so the signed range is no obstacle to
// dropping it.
AIFormatPtr s16() { return q(AIFormatType::SIGNED, 16, 0.001, 0); }
// An integer type with neither scale nor zero point: it is not float, yet it gives no quantisation
// that could be merged.
AIFormatPtr plain_s8() { return std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8); }

AIShapePtr rewrite_nhwc(std::int64_t n, std::int64_t h, std::int64_t w, std::int64_t c) {
    return std::make_shared<AIShape>(ShapeValues{n, h, w, c},
                                     ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
}

// Builds the activation through the standard factory and then sets its two formats. An id left out
// stays unset.
std::shared_ptr<NonLinearity> rewrite_act(const std::string& name, const std::string& nl, AIFormatPtr in, AIFormatPtr out,
                                  ValueMap extra = {}, std::optional<std::int64_t> id = std::nullopt) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::NON_LINEARITY;
    d.original_id = id;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("nonlinearity", nl);
    // The extras are written after the kind, so an entry named "nonlinearity" among them would
    // replace nl.
    for (auto& [k, v] : extra) d.attributes->insert_or_assign(k, v);
    auto l = std::dynamic_pointer_cast<NonLinearity>(AILayerFactory::standard().create_layer(std::move(d)));
    l->set_format("in_0", std::move(in));
    l->set_format("out_0", std::move(out));
    return l;
}

using Net = testing_support::RewriteNet;

// Only asks whether the rewrite fits. The tests call it before apply on the same graph, so that
// the answer describes the untouched chain.
bool check(AILayer& l, AIGraph& g, AIPassType kind) { return layer_can_be_optimized(l, &g, kind, nullptr, nullptr, nullptr); }
// Always hands over the standard factory, from which a rewrite can build new layers. A test that
// needs another factory has to call the layer's optimize directly.
bool apply(AILayer& l, AIGraph& g, AIPassType kind) {
    return layer_optimize(l, &g, kind, &AILayerFactory::standard(), nullptr);
}

// Keeps the order of the list, so comparisons against it also check the order of the layers.
std::vector<std::string> names(const std::vector<AILayerPtr>& layers) {
    std::vector<std::string> out;
    for (const auto& l : layers) out.push_back(l->get_name());
    return out;
}

// ---------------------------------------------------------------- quantisation merges

enum class Feed { INPUT_ALONE, INPUT_SHARED, CONV, CONV_SHARED, TWO_PRODUCERS };

// Producer, activation and consumer in a row, with the producer's kind, a second producer or a
// second reader chosen by Feed. The merge, range, rsqrt and softmax tests start from it, and other
// stays null unless the feed calls for it.
struct QuantChain {
    Net net;
    std::shared_ptr<StandInLayer> producer, other, consumer;
    std::shared_ptr<NonLinearity> a;
    QuantChain(Feed feed, const std::string& nl, AIFormatPtr in, AIFormatPtr out, ValueMap extra = {}) {
        const bool input = feed == Feed::INPUT_ALONE || feed == Feed::INPUT_SHARED;
        producer = stand_in("producer", input ? AILayerType::INPUT : AILayerType::CONV_2D);
        // The producer's output is float whatever in says. A producer that later holds the output
        // format must therefore have been given it by the rewrite.
        producer->set_format("out_0", f32());
        a = rewrite_act("act", nl, in, out, std::move(extra));
        consumer = stand_in("consumer");
        AIGraph& g = *net.g;
        g.add_layer(producer);
        if (feed == Feed::TWO_PRODUCERS) {
            other = stand_in("producer2", AILayerType::CONV_2D);
            g.add_layer(other);
            // Two edges into the activation, one from each producer, so there is no single layer
            // that could take over its output format.
            g.add_layer(a, {{producer, 0}, {other, 0}});
        } else {
            g.add_layer(a, {{producer, 0}});
        }
        g.add_layer(consumer, {{a, 0}});
        // The reader takes the same output 0 of the producer, past the activation. Changing the
        // producer's format would change what this layer receives.
        if (feed == Feed::INPUT_SHARED || feed == Feed::CONV_SHARED) {
            other = stand_in("reader");
            g.add_layer(other, {{producer, 0}});
        }
        // Only the consumer is a network output, so neither the producer nor the activation is
        // held in place by being a result itself.
        g.set_output_layers(std::vector<LayerOutput>{{consumer, 0}});
    }
};

TEST(NonLinearityQuantMerge, ChecksTable) {
    struct Case {
        std::string what;
        Feed feed;
        std::string nl;
        AIFormatPtr in, out;
        // The two merges are judged separately. The input merge removes the activation and needs
        // an input layer in front; the output merge keeps the activation and changes the format
        // between it and its producer.
        bool input_merge, output_merge;
        ValueMap extra = {};
    };
    // For the relu over a signed output, s8(0.1, 0) covers -12.8 to 12.7. Without the relu an
    // input of -5 would come out as -5 instead of 0, so the input merge is refused. The output
    // merge keeps the relu, so -5 is quantised first and still becomes 0.
    const std::vector<Case> cases = {
        {"float on both sides", Feed::INPUT_ALONE, "relu", f32(), f32(), false, false},
        {"already quantised input", Feed::INPUT_ALONE, "relu", s8(), s8(), false, false},
        {"integer without scale", Feed::INPUT_ALONE, "relu", f32(), plain_s8(), false, false},
        {"relu over an unsigned output", Feed::INPUT_ALONE, "relu", f32(), rewrite_u8(0.1, 0), true, true},
        {"identity to 16 bits", Feed::INPUT_ALONE, "identity", f32(), s16(), true, true},
        // Dropping these would lose their function: the output range has negative values, or
        // the kind changes values.
        {"relu over a signed output", Feed::INPUT_ALONE, "relu", f32(), s8(0.1, 0), false, true},
        // The output merge makes the activation read its input in its output format: only a
        // function that commutes with that quantisation keeps its values (a sigmoid or tanh of
        // an input clipped to the output's range does not).
        {"sigmoid", Feed::INPUT_ALONE, "sigmoid", f32(), s8(), false, false},
        {"tanh behind a convolution", Feed::CONV, "tanh", f32(), s8(0.125, 0), false, false},
        {"clip behind a convolution", Feed::CONV, "clip", f32(), s8(0.125, 0), false, true},
        {"leaky relu behind a convolution", Feed::CONV, "relu", f32(), s8(0.125, 0), false, false, {{"alpha", Value(0.1)}}},
        // The producer's other readers would get integers.
        {"input read by another layer", Feed::INPUT_SHARED, "relu", f32(), rewrite_u8(), false, false},
        {"behind a convolution", Feed::CONV, "relu", f32(), rewrite_u8(), false, true},
        {"convolution read by another layer", Feed::CONV_SHARED, "relu", f32(), rewrite_u8(), false, false},
        {"two producers", Feed::TWO_PRODUCERS, "relu", f32(), rewrite_u8(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new chain for each row, since an apply may change the graph and the next row must not
        // see that.
        QuantChain q(c.feed, c.nl, c.in, c.out, c.extra);
        // Both checks run before any apply, so neither answer depends on the other rewrite.
        EXPECT_EQ(check(*q.a, *q.net.g, AIPassType::OPT_MERGE_INPUT_QUANTIZATION), c.input_merge);
        EXPECT_EQ(check(*q.a, *q.net.g, AIPassType::OPT_MERGE_OUTPUT_QUANTIZATION), c.output_merge);
        // A refused apply changes nothing.
        if (!c.input_merge) {
            EXPECT_FALSE(apply(*q.a, *q.net.g, AIPassType::OPT_MERGE_INPUT_QUANTIZATION));
            EXPECT_TRUE(q.net.g->contains(q.a));
        }
        if (!c.output_merge) {
            EXPECT_FALSE(apply(*q.a, *q.net.g, AIPassType::OPT_MERGE_OUTPUT_QUANTIZATION));
            // Formats are shared pointers, so this compares objects. It holds because f32() gives
            // the same object at each call.
            EXPECT_EQ(q.producer->get_format("out_0"), f32());
            EXPECT_EQ(q.a->get_format("in_0"), c.in);
        }
    }
}

// The activation's whole effect moves into the input layer's format. Float values that used to be
// clipped at 0 by the relu are now clipped by the unsigned range, which starts at 0.
TEST(NonLinearityQuantMerge, InputTakesTheFormatAndTheActivationLeaves) {
    const AIFormatPtr out = rewrite_u8(0.1, 0);
    QuantChain q(Feed::INPUT_ALONE, "relu", f32(), out);
    q.net.settles(AIPassType::OPT_MERGE_INPUT_QUANTIZATION);
    EXPECT_FALSE(q.net.g->contains(q.a));
    EXPECT_EQ(q.producer->get_format("out_0"), out);  // the object itself
    EXPECT_EQ(names(q.net.g->get_successor_layers(q.producer)), std::vector<std::string>{"consumer"});
    // The consumer keeps its input 0 and now reads output 0 of the producer directly.
    EXPECT_EQ(q.net.g->get_edge_order(q.producer, q.consumer), (std::vector<EdgeOrder>{{0, 0}}));
}

// s8(0.05, 3) covers -6.55 to 6.2, wider than the clip's -1 to 1. The clip therefore still has
// work to do and must stay, with its kind unchanged, while the float step in front of it goes.
TEST(NonLinearityQuantMerge, ProducerAndActivationShareTheOutputFormat) {
    const AIFormatPtr out = s8(0.05, 3);
    QuantChain q(Feed::CONV, "clip", f32(), out, ValueMap{{"min", Value(-1.0)}, {"max", Value(1.0)}});
    q.net.settles(AIPassType::OPT_MERGE_OUTPUT_QUANTIZATION);
    EXPECT_TRUE(q.net.g->contains(q.a));
    EXPECT_EQ(q.producer->get_format("out_0"), out);
    // The edge must agree at both ends: the producer writes the format that the activation reads.
    // Changing just one of the two would make the activation misread its input.
    EXPECT_EQ(q.a->get_format("in_0"), out);
    EXPECT_EQ(q.a->get_format("out_0"), out);
    EXPECT_EQ(q.a->get_attribute("nonlinearity").as_string(), "clip");
}

// ---------------------------------------------------------------- range removal

TEST(NonLinearityRangeRemoval, ChecksTable) {
    const AIFormatPtr fmt = s8(0.0625, -128);  // (0.0, 15.9375)
    // The same bound of 6 as a float32 scalar array instead of a plain integer. Both forms must
    // lead to the same decision.
    Value f32_six(std::make_shared<NdArray>(NdArray::scalar(6.0, DType::Float32)));
    struct Case {
        std::string what;
        std::string nl;
        ValueMap attrs;
        AIFormatPtr in, out;
        Feed feed;
        bool expected;
    };
    // The activation may go when its bounds lie on or outside the output's range. A scale of 3/128
    // over 255 steps ends at 5.977, so a bound of 6 cuts nothing. A scale of 0.025 ends at 6.375,
    // and the values between 6 and 6.375 still need the relu. Likewise a clip at 15 cuts a range
    // that ends at 15.9375, while one at 15.9375 or 16 does not.
    const std::vector<Case> cases = {
        {"plain relu", "relu", {}, fmt, fmt, Feed::CONV, true},
        {"leaky relu", "relu", {{"alpha", Value(0.1)}}, fmt, fmt, Feed::CONV, false},
        {"thresholded relu", "relu", {{"threshold", Value(1.0)}}, fmt, fmt, Feed::CONV, false},
        {"float output", "relu", {}, f32(), f32(), Feed::CONV, false},
        {"relu6 over 5.98", "relu", {{"max_value", Value(6)}}, s8(3.0 / 128, -128), s8(3.0 / 128, -128), Feed::CONV,
         true},
        {"relu6 (float32 bound) over 5.98", "relu", {{"max_value", f32_six}}, s8(3.0 / 128, -128),
         s8(3.0 / 128, -128), Feed::CONV, true},
        {"relu6 over 6.375", "relu", {{"max_value", Value(6)}}, s8(0.025, -128), s8(0.025, -128), Feed::CONV, false},
        {"clip (0, 16)", "clip", {{"min", Value(0.0)}, {"max", Value(16.0)}}, fmt, fmt, Feed::CONV, true},
        {"clip (0, 15)", "clip", {{"min", Value(0.0)}, {"max", Value(15.0)}}, fmt, fmt, Feed::CONV, false},
        {"clip equal to the range", "clip", {{"min", Value(0.0)}, {"max", Value(15.9375)}}, fmt, fmt, Feed::CONV,
         true},
        {"float input", "clip", {{"min", Value(0.0)}, {"max", Value(16.0)}}, f32(), fmt, Feed::CONV, true},
        {"other 8-bit input", "clip", {{"min", Value(0.0)}, {"max", Value(16.0)}}, s8(0.1, 0), fmt, Feed::CONV,
         false},
        {"producer read twice", "relu", {}, fmt, fmt, Feed::CONV_SHARED, false},
        {"two producers", "relu", {}, fmt, fmt, Feed::TWO_PRODUCERS, false},
        {"sigmoid", "sigmoid", {}, fmt, fmt, Feed::CONV, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QuantChain q(c.feed, c.nl, c.in, c.out, c.attrs);
        // Unlike the input merge, this rewrite is accepted behind a convolution, provided that the
        // activation is the producer's only reader and has no second producer.
        EXPECT_EQ(check(*q.a, *q.net.g, AIPassType::OPT_RM_RANGE_NL), c.expected);
        if (!c.expected) {
            EXPECT_FALSE(apply(*q.a, *q.net.g, AIPassType::OPT_RM_RANGE_NL));
            // A refused apply must leave the layer in the graph, not just return false.
            EXPECT_TRUE(q.net.g->contains(q.a));
        }
    }
    // The relu kinds with other names are not handled.
    QuantChain other(Feed::CONV, "relu_max", fmt, fmt, {{"max_value", Value(100.0)}});
    // The bound of 100 lies far above the range's 15.9375, so it could not be the reason for the
    // refusal. The kind alone decides.
    EXPECT_FALSE(check(*other.a, *other.net.g, AIPassType::OPT_RM_RANGE_NL));
}

// The format's lowest value is 0, so saturation to it does the relu's work. That holds only once
// the producer writes this format, which is why it must take it over from the activation.
TEST(NonLinearityRangeRemoval, ProducerTakesTheOutputFormat) {
    const AIFormatPtr fmt = s8(0.0625, -128);
    QuantChain q(Feed::CONV, "relu", fmt, fmt);
    q.net.settles(AIPassType::OPT_RM_RANGE_NL);
    EXPECT_FALSE(q.net.g->contains(q.a));
    // The producer started with a float output, so finding fmt here proves that the rewrite moved
    // it.
    EXPECT_EQ(q.producer->get_format("out_0"), fmt);
    EXPECT_EQ(names(q.net.g->get_successor_layers(q.producer)), std::vector<std::string>{"consumer"});
}

// ---------------------------------------------------------------- double clips

ValueMap bounds(double lo, double hi) { return {{"min", Value(lo)}, {"max", Value(hi)}}; }

// The rewrite is asked of the second clip, and the first one survives with the intersection of
// both ranges. The merged minimum is the larger of the two minimums and the merged maximum the
// smaller of the two maximums.
TEST(NonLinearityDoubleClips, ChecksAndApplies) {
    struct Case {
        std::string what;
        std::string first_kind;
        ValueMap first, second;
        bool first_read_twice;
        bool expected;
        double lo, hi;  // merged bounds when expected
    };
    // For the overlapping row, (-1, 4) and (0, 6) give max(-1, 0) = 0 and min(4, 6) = 4. The
    // touching row gives (1, 1), a single value but still a valid clip. The disjoint row would
    // give a minimum of 2 and a maximum of 1, so both clips stay.
    const std::vector<Case> cases = {
        {"overlapping", "clip", bounds(-1, 4), bounds(0, 6), false, true, 0, 4},
        {"nested", "clip", bounds(0, 6), bounds(1, 2), false, true, 1, 2},
        {"touching", "clip", bounds(0, 1), bounds(1, 2), false, true, 1, 1},
        {"behind a relu", "relu", {}, bounds(0, 6), false, false, 0, 0},
        // The first clip's other reader would see the narrowed bounds.
        {"first clip read twice", "clip", bounds(-1, 4), bounds(0, 6), true, false, 0, 0},
        // Disjoint ranges: min above max is no clip.
        {"disjoint", "clip", bounds(0, 1), bounds(2, 3), false, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Net net;
        auto conv = stand_in("conv", AILayerType::CONV_2D);
        auto first = rewrite_act("first", c.first_kind, f32(), f32(), c.first);
        auto second = rewrite_act("second", "clip", f32(), f32(), c.second);
        auto out = stand_in("out");
        net.g->add_layer(conv);
        net.g->add_layer(first, {{conv, 0}});
        net.g->add_layer(second, {{first, 0}});
        net.g->add_layer(out, {{second, 0}});
        // The extra reader hangs on the first clip's output, the very layer whose bounds the merge
        // would rewrite.
        if (c.first_read_twice) net.g->add_layer(stand_in("reader"), {{first, 0}});
        net.g->set_output_layers(std::vector<LayerOutput>{{out, 0}});
        EXPECT_EQ(check(*second, *net.g, AIPassType::OPT_RM_DOUBLE_CLIPS), c.expected);
        // The first clip has no clip in front of it.
        EXPECT_FALSE(check(*first, *net.g, AIPassType::OPT_RM_DOUBLE_CLIPS));
        if (!c.expected) {
            EXPECT_FALSE(apply(*second, *net.g, AIPassType::OPT_RM_DOUBLE_CLIPS));
            EXPECT_TRUE(net.g->contains(second));
            // Refused rows carry zeros as bounds, which must not be compared, so the checks on the
            // merged clip are skipped.
            continue;
        }
        net.settles(AIPassType::OPT_RM_DOUBLE_CLIPS);
        EXPECT_FALSE(net.g->contains(second));
        EXPECT_EQ(first->get_attribute("min").as_double(), c.lo);
        EXPECT_EQ(first->get_attribute("max").as_double(), c.hi);
        // The second clip's consumer must have moved to the first one, or it would be left without
        // an input.
        EXPECT_EQ(names(net.g->get_successor_layers(first)), std::vector<std::string>{"out"});
    }
}

// The bounds meet in any order of merging: (-FLT_MAX, 4) with (0, 6) gives (0, 4), and with (1, 3)
// gives (1, 3). The minimum is missing on a, so the merge has to write an attribute that was not
// there before.
TEST(NonLinearityDoubleClips, AChainOfClipsBecomesOneAndAMissingBoundIsOpen) {
    Net net;
    auto conv = stand_in("conv", AILayerType::CONV_2D);
    auto a = rewrite_act("a", "clip", f32(), f32(), {{"max", Value(4.0)}});  // no min: -FLT_MAX
    auto b = rewrite_act("b", "clip", f32(), f32(), bounds(0, 6));
    auto c = rewrite_act("c", "clip", f32(), f32(), bounds(1, 3));
    net.g->add_layer(conv);
    net.g->add_layer(a, {{conv, 0}});
    net.g->add_layer(b, {{a, 0}});
    net.g->add_layer(c, {{b, 0}});
    // The last clip is itself the network output and has no consumer. Removing it means that the
    // output entry must be handed on to the layer that remains.
    net.g->set_output_layers(std::vector<LayerOutput>{{c, 0}});
    net.settles(AIPassType::OPT_RM_DOUBLE_CLIPS);
    EXPECT_EQ(names(net.g->get_layers()), (std::vector<std::string>{"conv", "a"}));
    EXPECT_EQ(a->get_attribute("min").as_double(), 1.0);
    EXPECT_EQ(a->get_attribute("max").as_double(), 3.0);
    ASSERT_EQ(net.g->get_output_layers().size(), 1u);
    EXPECT_EQ(net.g->get_output_layers()[0].first, a);
}

// ---------------------------------------------------------------- rsqrt split

TEST(NonLinearityRsqrtSplit, OnlyAFloatRsqrtIsSplit) {
    struct Case {
        std::string nl;
        AIFormatPtr in, out;
        bool expected;
    };
    // The last row has the right kind but 8-bit formats, and is refused: a quantised rsqrt stays
    // one layer.
    for (const auto& c : std::vector<Case>{{"rsqrt", f32(), f32(), true},
                                           {"sqrt", f32(), f32(), false},
                                           {"relu", f32(), f32(), false},
                                           {"rsqrt", s8(0.1, 0), s8(0.01, -128), false}}) {
        // Two rows share the kind rsqrt, so the output format is added to tell them apart in a
        // failure message.
        SCOPED_TRACE(c.nl + " " + c.out->str());
        QuantChain q(Feed::CONV, c.nl, c.in, c.out);
        EXPECT_EQ(check(*q.a, *q.net.g, AIPassType::HOTEMETH), c.expected);
        if (!c.expected) {
            // Nothing to do is no change: the pass settles.
            EXPECT_FALSE(apply(*q.a, *q.net.g, AIPassType::HOTEMETH));
            // The pass has to report UNCHANGED here. If it claimed a change without making one, a
            // run to the fixed point would not end.
            EXPECT_EQ(q.net.pass(AIPassType::HOTEMETH), AIPassOutcome::UNCHANGED);
            EXPECT_TRUE(q.net.g->contains(q.a));
        }
    }
}

TEST(NonLinearityRsqrtSplit, SqrtInPlaceAndReciprocalBehind) {
    Net net;
    // Two separate objects with equal contents. Formats are compared by pointer below, so the test
    // can tell whether a new layer took the input's format or the output's, which two calls of
    // f32() could not show.
    const AIFormatPtr in = std::make_shared<const AIFormat>(AIFormatType::FLOAT, 32);
    const AIFormatPtr out = std::make_shared<const AIFormat>(AIFormatType::FLOAT, 32);
    auto p = stand_in("p", AILayerType::CONV_2D);
    // The original id 7 ends up in the names of both new layers and must be carried over to the
    // sqrt.
    auto r = rewrite_act("r", "rsqrt", in, out, {}, 7);
    auto c1 = stand_in("c1");
    auto c2 = stand_in("c2");
    auto shape = rewrite_nhwc(1, 2, 2, 3);
    r->set_shapes({shape}, Direction::INPUT, Implementation::DL);
    r->set_shapes({shape}, Direction::OUTPUT, Implementation::DL);
    net.g->add_layer(p);
    net.g->add_layer(r, {{p, 0}});
    net.g->add_layer(c1, {{r, 0}});
    net.g->add_layer(c2);
    // c2 reads output 0 on its input 1, leaving input 0 free. The rewrite must keep that port
    // number and not count the inputs afresh.
    net.g->add_edge(r, c2, 0, 1);
    // A layer already holds the reciprocal's name.
    auto taken = stand_in("Rsqrt_7_Reciprocal");
    net.g->add_layer(taken);
    p->set_order(3);
    r->set_order(4);
    c1->set_order(5);
    c2->set_order(6);
    taken->set_order(1);
    // r is also a network output, in second place. The reciprocal must take over that entry, since
    // it now yields the final value.
    net.g->set_output_layers(std::vector<LayerOutput>{{c1, 0}, {r, 0}});

    net.settles(AIPassType::HOTEMETH);
    EXPECT_FALSE(net.g->contains(r));
    const auto after_p = net.g->get_successor_layers(p);
    // Stops the test before the index below if the split left p with no successor or with more
    // than one.
    ASSERT_EQ(after_p.size(), 1u);
    const AILayerPtr sq = after_p[0];
    EXPECT_EQ(sq->get_name(), "Rsqrt_7_Sqrt");
    EXPECT_EQ(sq->get_attribute("nonlinearity").as_string(), "sqrt");
    EXPECT_EQ(sq->get_original_id(), 7);
    EXPECT_EQ(sq->get_format("in_0"), in);
    EXPECT_EQ(sq->get_format("out_0"), out);
    const auto after_sq = net.g->get_successor_layers(sq);
    ASSERT_EQ(after_sq.size(), 1u);
    const AILayerPtr rc = after_sq[0];
    // The plain name is held by the unconnected layer added above, so the new layer gets the
    // suffix _2.
    EXPECT_EQ(rc->get_name(), "Rsqrt_7_Reciprocal_2");
    EXPECT_EQ(rc->get_attribute("nonlinearity").as_string(), "reciprocal");
    // The value between the two halves is in the output's format, so the reciprocal reads and
    // writes the same one. The input's format appears only in front of the sqrt.
    EXPECT_EQ(rc->get_format("in_0"), out);
    EXPECT_EQ(rc->get_format("out_0"), out);
    EXPECT_EQ(*rc->get_shapes(Direction::INPUT, Implementation::DL).at(0), *shape);
    EXPECT_EQ(net.g->get_edge_order(sq, rc), (std::vector<EdgeOrder>{{0, 0}}));
    EXPECT_EQ(net.g->get_edge_order(rc, c1), (std::vector<EdgeOrder>{{0, 0}}));
    EXPECT_EQ(net.g->get_edge_order(rc, c2), (std::vector<EdgeOrder>{{0, 1}}));
    EXPECT_EQ(net.g->get_output_layers(), (std::vector<LayerOutput>{{c1, 0}, {rc, 0}}));
    EXPECT_EQ(p->get_order(), 3);
    // The sqrt takes the place of r at 4 and the reciprocal comes right after it at 5. Layers
    // behind r move up by one, c1 from 5 to 6 and c2 from 6 to 7, while p at 3 and the unconnected
    // layer at 1 keep their tags.
    EXPECT_EQ(sq->get_order(), 4);
    EXPECT_EQ(rc->get_order(), 5);
    EXPECT_EQ(c1->get_order(), 6);
    EXPECT_EQ(c2->get_order(), 7);
    EXPECT_EQ(taken->get_order(), 1);
}

// ---------------------------------------------------------------- layer insertion

// e (order 4) feeds c1 on input 0 and c2 on inputs 1 and 2; p (3), a twin at 4 and c1 (5), c2 (6).
struct InsertNet {
    Net net;
    std::shared_ptr<StandInLayer> p = stand_in("p"), twin = stand_in("twin"), c1 = stand_in("c1"), c2 = stand_in("c2");
    // The id 9 is what an inserted layer inherits when the options give none.
    std::shared_ptr<NonLinearity> e = rewrite_act("e", "relu", f32(), f32(), {}, 9);
    AIShapePtr shape = rewrite_nhwc(1, 2, 2, 3);
    InsertNet() {
        e->set_shapes({shape}, Direction::INPUT, Implementation::DL);
        e->set_shapes({shape}, Direction::OUTPUT, Implementation::DL);
        net.g->add_layer(p);
        net.g->add_layer(e, {{p, 0}});
        net.g->add_layer(twin);
        net.g->add_layer(c1, {{e, 0}});
        net.g->add_layer(c2);
        net.g->add_edge(e, c2, 0, 1);
        net.g->add_edge(e, c2, 0, 2);
        p->set_order(3);
        e->set_order(4);
        // Shares the order tag of e on purpose. An insertion must shift tags above 4 only; a shift
        // from 4 upwards would move this layer too.
        twin->set_order(4);
        c1->set_order(5);
        c2->set_order(6);
    }
    // Places a float tanh named "t" at e with the given options. The graph is changed in place, so
    // each net is good for one insertion.
    AILayerPtr insert(const InsertLayerOptions& o) {
        auto attr = std::make_shared<ValueMap>();
        attr->insert_or_assign("nonlinearity", Value(std::string("tanh")));
        AIFormatMap fmts;
        fmts.insert_or_assign("in_0", f32());
        fmts.insert_or_assign("out_0", f32());
        return e->_insert_layer(AILayerFactory::standard(), "t", e, AILayerType::NON_LINEARITY, fmts, attr, 4, *net.g, o);
    }
};

TEST(NonLinearityInsertLayer, BehindTheExistingLayerWithItsConsumersPortsAndOrderTags) {
    // Each row changes one option from the defaults, and the fields after it hold what the
    // insertion must then produce.
    struct Case {
        const char* name;
        InsertLayerOptions options;
        bool only_c1;        // output_layer = c1
        std::size_t inputs;  // edges e -> t
        std::int64_t t_order, c1_order, c2_order;
        std::optional<std::int64_t> id;
    };
    InsertLayerOptions defaults, two_shapes, fixed, unordered, id0, only;
    // One edge from e is expected for each input shape given, so two shapes mean that the new
    // layer reads the same output on two inputs.
    two_shapes.in_shape = {rewrite_nhwc(1, 2, 2, 3), rewrite_nhwc(1, 2, 2, 3)};
    // Differs from the 1 x 2 x 2 x 3 that a tanh would infer, so the test can see that the given
    // shape wins.
    fixed.out_shape = {rewrite_nhwc(1, 1, 1, 7)};
    // Without the update the new layer keeps the tag 4 of e and no other tag moves. With it, the
    // new layer gets 5 and the consumers move from 5 and 6 to 6 and 7.
    unordered.update_graph_order = false;
    // Zero is a valid id and must not be taken for a missing one, which would give the 9 of e
    // instead.
    id0.new_layer_id = 0;
    const Case cases[] = {
        {"defaults", defaults, false, 1, 5, 6, 7, 9},
        {"two input shapes", two_shapes, false, 2, 5, 6, 7, 9},
        {"given output shape", fixed, false, 1, 5, 6, 7, 9},
        {"order tags kept", unordered, false, 1, 4, 5, 6, 9},
        {"original id 0", id0, false, 1, 5, 6, 7, 0},
        {"one consumer", only, true, 1, 5, 6, 7, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InsertNet n;
        InsertLayerOptions o = c.options;
        // The consumer can only be named here, because c1 belongs to the net that was just built
        // for this row.
        if (c.only_c1) o.output_layer = n.c1;
        // e is listed twice so that the test can see that just the first of its entries moves to
        // the new layer.
        n.net.g->set_output_layers(std::vector<LayerOutput>{{n.c1, 0}, {n.e, 0}, {n.e, 0}});
        const AILayerPtr t = n.insert(o);
        ASSERT_TRUE(n.net.g->contains(t));
        EXPECT_EQ(t->get_name(), "t");
        EXPECT_EQ(t->get_attribute("nonlinearity").as_string(), "tanh");
        EXPECT_EQ(t->get_original_id(), c.id);
        EXPECT_EQ(t->get_shapes(Direction::INPUT, Implementation::DL).size(), o.in_shape.empty() ? 1u : o.in_shape.size());
        // Inferred from the input (a tanh keeps its shape) unless given.
        EXPECT_EQ(*t->get_shapes(Direction::OUTPUT, Implementation::DL).at(0), o.out_shape.empty() ? *n.shape : *o.out_shape[0]);
        std::vector<EdgeOrder> feeds;
        // For two inputs this lists {0, 0} and {0, 1}: the same output of e on input 0 and on
        // input 1 of the new layer.
        for (std::size_t i = 0; i < c.inputs; ++i) feeds.push_back({0, static_cast<int>(i)});
        EXPECT_EQ(n.net.g->get_edge_order(n.e, t), feeds);
        EXPECT_EQ(n.net.g->get_edge_order(t, n.c1), (std::vector<EdgeOrder>{{0, 0}}));
        if (c.only_c1) {
            // The other consumer still reads the existing layer, on both its ports.
            EXPECT_EQ(n.net.g->get_edge_order(n.e, n.c2), (std::vector<EdgeOrder>{{0, 1}, {0, 2}}));
            EXPECT_TRUE(n.net.g->get_edge_order(t, n.c2).empty());
        } else {
            // Every port of a consumer reading the existing layer twice moves.
            EXPECT_EQ(n.net.g->get_edge_order(t, n.c2), (std::vector<EdgeOrder>{{0, 1}, {0, 2}}));
            EXPECT_TRUE(n.net.g->get_edge_order(n.e, n.c2).empty());
            EXPECT_EQ(n.net.g->get_successor_layers(n.e), (std::vector<AILayerPtr>{t}));
        }
        // The first network output naming the existing layer names the new one.
        EXPECT_EQ(n.net.g->get_output_layers(), (std::vector<LayerOutput>{{n.c1, 0}, {t, 0}, {n.e, 0}}));
        EXPECT_EQ(t->get_order(), c.t_order);
        EXPECT_EQ(n.p->get_order(), 3);
        EXPECT_EQ(n.e->get_order(), 4);
        EXPECT_EQ(n.twin->get_order(), 4);
        EXPECT_EQ(n.c1->get_order(), c.c1_order);
        EXPECT_EQ(n.c2->get_order(), c.c2_order);
    }
}

// The exception must come before the graph is touched. A caller that catches it can then go on
// with the same graph, which the layer count and the edges to c2 confirm.
TEST(NonLinearityInsertLayer, InFrontIsRefusedBeforeAnyChange) {
    InsertNet n;
    InsertLayerOptions before;
    before.is_after = false;
    const std::size_t layers = n.net.g->size();
    EXPECT_EQ(message_of<NotImplementedError>([&] { n.insert(before); }), "not implemented option (is before)");
    EXPECT_EQ(n.net.g->size(), layers);
    EXPECT_EQ(n.net.g->get_edge_order(n.e, n.c2), (std::vector<EdgeOrder>{{0, 1}, {0, 2}}));
}

// ---------------------------------------------------------------- softmax transposes

// A transpose that exchanges the extents its "ir_remapping" names, in a factory that builds it
// in place of the class still to come.
class StandInTranspose : public StandInLayer {
public:
    // Both attributes are declared with empty values, so that the layer accepts them when the
    // rewrite supplies the real ones.
    explicit StandInTranspose(AILayerDescription d)
        : StandInLayer(std::move(d), {}, ValueMap{{"ir_remapping", Value()}, {"transpose_shape_map", Value()}}) {}
    // The axes keep their positions and only the extents move. For 1 x 4 x 6 x 3 with W and CH
    // exchanged, the W position takes the channels' 3 and the channel position the width's 6,
    // giving 1 x 4 x 3 x 6. It needs at least one input shape.
    ComputedShapes compute_shapes(AIGraph*, const ShapeList& in, const std::optional<ValueArrays>&) override {
        const ValueMap& remap = get_attribute("ir_remapping").as_map();
        const AIShape& shape = *in.at(0);
        const ShapeMap& axes = shape.get_shape_map();
        ShapeValues values = shape.get_values();
        for (std::size_t i = 0; i < axes.size(); ++i) {
            // The map needs an entry for each axis of the shape, including those that stay where
            // they are. Extents are read from the untouched input shape, not from values, so an
            // exchange cannot read a number it has already overwritten.
            const AIShapeMap from = value_axis(remap.at(axis_value(axes[i]).as_string()));
            values[i] = shape.get_value(from);
        }
        ComputedShapes out;
        out.output_shapes = {std::make_shared<AIShape>(values, axes)};
        return out;
    }
};

AILayerPtr make_transpose(AILayerDescription d) { return make_layer<StandInTranspose>(std::move(d)); }

// Built on the first call and kept for the rest of the run, so callers may hold the returned
// reference.
AILayerFactory& transpose_factory() {
    static AILayerFactory factory = [] {
        std::vector<LayerClassRow> rows = standard_layer_classes();
        // Starts from the standard classes and replaces the Transpose row alone, so the other
        // layer types are built as usual.
        for (LayerClassRow& row : rows) {
            if (row.cls.name != "Transpose") continue;
            LayerClassInfo info;
            info.name = row.cls.name;
            info.layer_type = row.cls.layer_type;
            info.operators = row.cls.operators;
            info.construct = &make_transpose;
            info.bases = {&AILayer::class_record};
            row.cls = info;
        }
        return AILayerFactory(std::move(rows));
    }();
    return factory;
}

TEST(NonLinearitySoftmaxTranspose, ChecksTable) {
    struct Case {
        std::string nl;
        std::optional<AIShapeMap> axis;
        bool expected;
        bool int8 = false;  // int8 in and out (the integer log-softmax kernel works on the channels)
    };
    // A float log-softmax's kernel reads any axis, as the float softmax's does.
    for (const auto& c : std::vector<Case>{{"log_softmax", AIShapeMap::W, true, true},
                                           {"log_softmax", AIShapeMap::W, false},
                                           {"hardmax", AIShapeMap::H, true},
                                           {"hardmax", AIShapeMap::CH, false},
                                           {"log_softmax", AIShapeMap::CH, false, true},
                                           {"softmax", AIShapeMap::W, false},
                                           {"relu", std::nullopt, false}}) {
        SCOPED_TRACE(c.nl + (c.int8 ? " int8" : ""));
        ValueMap extra;
        // The relu row has no axis, so the attribute is left out instead of being set to some
        // default.
        if (c.axis) extra.insert_or_assign("axis", axis_value(*c.axis));
        QuantChain q(Feed::CONV, c.nl, c.int8 ? s8() : f32(), c.int8 ? s8() : f32(), extra);
        EXPECT_EQ(check(*q.a, *q.net.g, AIPassType::TABEBUTH), c.expected);
        if (!c.expected) {
            EXPECT_EQ(q.net.pass(AIPassType::TABEBUTH), AIPassOutcome::UNCHANGED);
        }
    }
}

// With the standard factory both transposes are real ones: the first gives the softmax its
// input with the axis on the channels, the second restores the layout.
TEST(NonLinearitySoftmaxTranspose, TheStandardFactoryBuildsRealTransposes) {
    QuantChain q(Feed::CONV, "log_softmax", s8(), s8(), {{"axis", axis_value(AIShapeMap::W)}});
    auto shape = rewrite_nhwc(1, 4, 6, 3);
    q.a->set_shapes({shape}, Direction::INPUT);
    q.a->set_shapes({shape}, Direction::OUTPUT);
    // The rewrite needs the shapes set above to work out those of the transposes, and keeps the
    // activation object itself, so q.a can still be used below.
    ASSERT_TRUE(apply(*q.a, *q.net.g, AIPassType::TABEBUTH));
    EXPECT_EQ(names(q.net.g->get_successor_layers(q.producer)), std::vector<std::string>{"in_act"});
    const AILayerPtr in_t = q.net.g->get_successor_layers(q.producer).at(0);
    const AILayerPtr out_t = q.net.g->get_successor_layers(q.a).at(0);
    for (const auto& t : {in_t, out_t}) {
        EXPECT_TRUE(t->is_transpose()) << t->get_name();
        EXPECT_EQ(t->get_type(), "Transpose");
    }
    // Width 6 and channels 3 have changed places. The activation's own input shape must say the
    // same, or it would run over the wrong extents.
    EXPECT_EQ(in_t->get_shapes(Direction::OUTPUT).at(0)->get_values(), (ShapeValues{1, 4, 3, 6}));
    EXPECT_EQ(q.a->get_shapes(Direction::INPUT).at(0)->get_values(), (ShapeValues{1, 4, 3, 6}));
    // The second transpose, asked on its own, gives back the layer's original shape.
    const auto back = out_t->compute_shapes(q.net.g.get(), out_t->get_shapes(Direction::INPUT), std::nullopt);
    EXPECT_EQ(*back.output_shapes.at(0), *shape);
    EXPECT_EQ(names(q.net.g->get_predecessor_layers(q.consumer)), std::vector<std::string>{"out_act"});
}

TEST(NonLinearitySoftmaxTranspose, TheLayerWorksOnTheChannelAxisBetweenTwoTransposes) {
    Net net;
    // Input and output formats differ, so the checks can tell which one each transpose received. A
    // transpose only moves values, so it reads and writes the same format: in before the
    // activation and out behind it.
    const AIFormatPtr in = s8(0.1, 0);
    const AIFormatPtr out = s8(0.2, 1);
    auto p = stand_in("p", AILayerType::CONV_2D);
    auto a = rewrite_act("ls", "log_softmax", in, out, {{"axis", axis_value(AIShapeMap::W)}}, 5);
    auto c = stand_in("c");
    auto shape = rewrite_nhwc(1, 4, 6, 3);
    a->set_shapes({shape}, Direction::INPUT);
    a->set_shapes({shape}, Direction::OUTPUT);
    net.g->add_layer(p);
    net.g->add_layer(a, {{p, 0}});
    net.g->add_layer(c, {{a, 0}});
    net.g->add_edge(a, c, 0, 1);  // the consumer reads the output on two ports
    // The activation is also a network output. After the rewrite its own result has the exchanged
    // layout, so the entry must move to the second transpose.
    net.g->set_output_layers(std::vector<LayerOutput>{{c, 0}, {a, 0}});
    ASSERT_TRUE(check(*a, *net.g, AIPassType::TABEBUTH));
    ASSERT_TRUE(a->optimize(net.g.get(), RewriteKind::TABEBUTH, &transpose_factory(), nullptr));
    // The axis is now the channel axis, so the rewrite no longer applies. This is what keeps a
    // repeated pass from adding transposes without end.
    EXPECT_FALSE(check(*a, *net.g, AIPassType::TABEBUTH));

    const auto before = net.g->get_predecessor_layers(a);
    ASSERT_EQ(before.size(), 1u);
    const AILayerPtr in_t = before[0];
    const auto after = net.g->get_successor_layers(a);
    ASSERT_EQ(after.size(), 1u);
    const AILayerPtr out_t = after[0];
    EXPECT_EQ(in_t->get_name(), "in_ls");
    EXPECT_EQ(out_t->get_name(), "out_ls");
    for (const auto& t : {in_t, out_t}) {
        EXPECT_EQ(t->get_type_enum(), AILayerType::TRANSPOSE);
        EXPECT_EQ(t->get_original_id(), 5);
        // Both transposes carry the same map, since an exchange of two axes is its own inverse.
        // The maps are compared through their text form.
        EXPECT_EQ(t->get_attribute("ir_remapping").repr(),
                  Value(ValueMap{{"BATCH", Value("BATCH")}, {"H", Value("H")}, {"W", Value("CH")}, {"CH", Value("W")}})
                      .repr());
        EXPECT_FALSE(t->get_attribute("transpose_shape_map").as_bool());
    }
    EXPECT_EQ(in_t->get_format("in_0"), in);
    EXPECT_EQ(in_t->get_format("out_0"), in);
    EXPECT_EQ(out_t->get_format("in_0"), out);
    EXPECT_EQ(out_t->get_format("out_0"), out);
    EXPECT_EQ(a->get_format("in_0"), in);
    EXPECT_EQ(value_axis(a->get_attribute("axis")), AIShapeMap::CH);
    EXPECT_EQ(a->get_shapes(Direction::INPUT).at(0)->get_values(), (ShapeValues{1, 4, 3, 6}));
    EXPECT_EQ(a->get_shapes(Direction::OUTPUT).at(0)->get_values(), (ShapeValues{1, 4, 3, 6}));
    // Compares pointers: the second transpose takes over the activation's original shape object,
    // so the consumer sees the shape it saw before.
    EXPECT_EQ(out_t->get_shapes(Direction::OUTPUT).at(0), shape);
    EXPECT_EQ(net.g->get_edge_order(p, in_t), (std::vector<EdgeOrder>{{0, 0}}));
    // Both inputs of the consumer must move to the transpose. One left on the activation would
    // read the exchanged layout.
    EXPECT_EQ(net.g->get_edge_order(out_t, c), (std::vector<EdgeOrder>{{0, 0}, {0, 1}}));
    EXPECT_EQ(net.g->get_output_layers(), (std::vector<LayerOutput>{{c, 0}, {out_t, 0}}));
    // The new layers must stand directly before and behind the activation in the graph's sequence,
    // so that each layer still comes after the one it reads.
    EXPECT_EQ(names(net.g->get_layers()), (std::vector<std::string>{"p", "in_ls", "ls", "out_ls", "c"}));
}

}  // namespace
}  // namespace unity_test_nonlinearity_rewrites
}  // namespace corvane
