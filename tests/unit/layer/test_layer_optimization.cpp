// Conversion of unsigned quantised formats to the signed scheme, on small test layers.
#include <gtest/gtest.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/objects/ai_graph.hpp"
#include "passes/pass_registry.hpp"
#include "unit/support/pass_test_support.hpp"

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "irs/objects/ai_layer_type.hpp"
#include "irs/objects/ai_network.hpp"
#include "passes/ai_pass_type.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace unity_test_layer_optimization {
namespace {

using testing_support::StandInLayer;

// Builds an unsigned format. One scale and zero point describe the whole tensor; several describe
// one channel each.
AIFormatPtr uq(std::vector<double> scale, std::vector<AIZeroPoint> zero, int bits = 8) {
    return std::make_shared<AIFormat>(AIFormatType::UNSIGNED, bits, std::move(scale), std::move(zero),
                                      AIQuantizerType::UNIFORM);
}
// Gives every scale a zero point of 0, so the two lists have the same length for any number of
// channels.
AIFormatPtr sq(std::vector<double> scale, int bits = 8) {
    std::vector<AIZeroPoint> zero(scale.size(), AIZeroPoint(0));
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, bits, std::move(scale), std::move(zero),
                                      AIQuantizerType::UNIFORM);
}
AIFormatPtr f32() { return AIFormat::get_default_float32(); }

// The use_bias attribute is written just when asked for, so other layers carry no attribute map
// from here. The parameter names must be in the order of the records later given to set_params.
std::shared_ptr<StandInLayer> layer(std::vector<std::string> params = {}, bool use_bias = false) {
    AILayerDescription d;
    d.name = "conv";
    d.layer_type = AILayerType::CONV_2D;
    if (use_bias) {
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("use_bias", true);
    }
    auto l = make_layer<StandInLayer>(std::move(d));
    l->param_names = std::move(params);
    return l;
}

ValueMapPtr record(NdArray values) {
    auto r = std::make_shared<ValueMap>();
    r->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(values))));
    return r;
}

// Reads integer codes and real values alike as doubles, so one kind of expectation serves both.
// The element type needs its own check where it matters.
std::vector<double> as_doubles(const Value& v) {
    return v.as_array()->to_doubles();
}

std::vector<std::int64_t> zeros_of(const AIFormatPtr& f) { return f->get_zero_ints(); }

TEST(SignedSchemeTest, BaseConversionOfEveryUnsignedFormat) {
    // Float and signed formats: nothing to do.
    auto plain = layer();
    plain->set_format("in_0", f32());
    plain->set_format("out_0", sq({0.5}));
    // The return value says whether anything changed; false here means that both formats were
    // already acceptable.
    EXPECT_FALSE(plain->to_sssa(nullptr, nullptr, nullptr));
    EXPECT_FALSE(plain->_to_sssa_conv_dense(nullptr, nullptr, nullptr));
    // Compares the pointers, so the format must be the very same object and not an equal copy.
    EXPECT_EQ(plain->get_format("in_0"), f32());

    // Both views and symmetric unsigned formats become signed (US gives zero point -128).
    auto l = layer();
    // The keys with "c_" belong to the code view. All four are expected to be converted by one
    // call.
    for (const char* key : {"in_0", "out_0", "c_in_0", "c_out_0"}) l->set_format(key, uq({0.5}, {0}));
    EXPECT_TRUE(l->to_sssa(nullptr, nullptr, nullptr));
    for (const char* key : {"in_0", "out_0", "c_in_0", "c_out_0"}) {
        EXPECT_TRUE(l->get_format(key)->is_signed()) << key;
        // Moving unsigned codes to signed ones subtracts 128 from the code and from the zero point
        // alike: 0 - 128 = -128. The real value stays as it was.
        EXPECT_EQ(zeros_of(l->get_format(key)), (std::vector<std::int64_t>{-128})) << key;
        EXPECT_EQ(l->_get_integer_scheme_from_fmt(*l->get_format(key)), "SA");
    }

    // Unsigned quantised weights need a class-specific conversion; nothing changes before the refusal.
    auto w = layer({"weights"});
    // An activation format that would be converted on its own, so that a conversion begun before
    // the refusal would show.
    w->set_format("in_0", uq({0.5}, {128}));
    w->set_format("weights", uq({0.5}, {128}));
    try {
        w->to_sssa(nullptr, nullptr, nullptr);
        // Reached when nothing was thrown. It records a failure without leaving the test, and an
        // exception of another type escapes the handler and fails it too.
        ADD_FAILURE() << "expected a refusal";
    } catch (const AssertionError& e) {
        EXPECT_STREQ(e.what(), "to_sssa for layer Conv2D with weights must be overriden");
    }
    EXPECT_TRUE(w->get_format("in_0")->is_unsigned());
    // An unsigned integer without scale and zero point is not quantised: left as it is.
    auto raw = layer({"weights"});
    raw->set_format("weights", std::make_shared<AIFormat>(AIFormatType::UNSIGNED, 8));
    EXPECT_FALSE(raw->to_sssa(nullptr, nullptr, nullptr));
    EXPECT_TRUE(raw->get_format("weights")->is_unsigned());
}

TEST(SignedSchemeTest, ConvDenseWorkedExampleRequantisesWeightsAndBias) {
    auto l = layer({"weights", "bias"}, true);
    // The bias scale is the input scale times the weight scale, 0.25 x 0.5 = 0.125. The conversion
    // has to preserve this relation.
    l->set_format("in_0", uq({0.25}, {128}));
    l->set_format("out_0", uq({0.5}, {10}));
    l->set_format("weights", uq({0.5}, {128}));
    l->set_format("bias", sq({0.125}, 32));
    // The codes stand for (200 - 128) x 0.5 = 36, (0 - 128) x 0.5 = -64 and 0, and the bias for 40
    // x 0.125 = 5.
    l->set_params({record(NdArray::from_values<std::uint8_t>({200, 0, 128})),
                   record(NdArray::from_values<std::int32_t>({40}))});
    const AIFormatPtr opt_a = uq({1.0}, {128}), opt_b = uq({2.0}, {0});
    l->add_opt_format(opt_a);
    // A float format between two unsigned ones shows whether the list keeps its positions while
    // entries are replaced.
    l->add_opt_format(f32());
    l->add_opt_format(opt_b);

    EXPECT_TRUE(l->_to_sssa_conv_dense(nullptr, nullptr, nullptr));
    EXPECT_EQ(zeros_of(l->get_format("in_0")), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(*l->get_format("in_0")->get_scale(), (std::vector<double>{0.25}));
    // 10 - 128 = -118, so an output zero point away from the middle is shifted in the same way.
    EXPECT_EQ(zeros_of(l->get_format("out_0")), (std::vector<std::int64_t>{-118}));
    const AIFormatPtr& w = l->get_format("weights");
    EXPECT_TRUE(w->is_signed());
    // A zero point of 128 shifts the codes exactly: (200-128)*0.5 = 36 stays 72 at 0.5.
    EXPECT_EQ(*w->get_scale(), (std::vector<double>{0.5}));
    EXPECT_EQ(zeros_of(w), (std::vector<std::int64_t>{0}));
    const Value& wv = l->get_params()[0]->at("values");
    // The stored array changes its element type along with the format; otherwise -128 could not be
    // held.
    EXPECT_EQ(wv.as_array()->dtype(), DType::Int8);
    EXPECT_EQ(as_doubles(wv), (std::vector<double>{72, -128, 0}));
    EXPECT_EQ(*l->get_format("bias")->get_scale(), (std::vector<double>{0.125}));
    EXPECT_EQ(l->get_format("bias")->get_c_bit_size(), 32);
    // Neither the input scale nor the weight scale moved, so the bias codes have no reason to
    // change.
    EXPECT_EQ(as_doubles(l->get_params()[1]->at("values")), (std::vector<double>{40}));
    // Opt formats keep their order, unsigned ones replaced.
    const auto& opts = l->get_opt_formats();
    ASSERT_EQ(opts.size(), 3u);
    EXPECT_TRUE(opts[0]->is_signed());
    EXPECT_EQ(*opts[0]->get_scale(), (std::vector<double>{1.0}));
    // The float entry is compared by pointer: it has to be carried over, not rebuilt.
    EXPECT_EQ(opts[1], f32());
    EXPECT_TRUE(opts[2]->is_signed());
    EXPECT_EQ(*opts[2]->get_scale(), (std::vector<double>{2.0}));
}

TEST(SignedSchemeTest, ConvDenseReportsEveryChangeAndKeepsViewsAlike) {
    struct Case {
        // This text also steers the test: "signed everything" is looked up below to choose the
        // activation formats, so renaming that case changes what it checks.
        const char* what;
        AIFormatPtr weights;  // none: the layer has no weights format
        bool code_view;
        // The change must be reported when just the activations were unsigned, even if the weights
        // needed nothing.
        bool changed;
    };
    const Case cases[] = {
        {"signed weights, unsigned activations", sq({0.5}), false, true},
        {"no weights format", nullptr, false, true},
        {"signed everything", sq({0.5}), false, false},
        {"code view present", sq({0.5}), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A weights name is declared but no records are set, so these cases convert formats
        // without any data to rewrite.
        auto l = layer({"weights"});
        const bool all_signed = std::string(c.what) == "signed everything";
        l->set_format("in_0", all_signed ? sq({0.25}) : uq({0.25}, {128}));
        l->set_format("out_0", all_signed ? sq({0.5}) : uq({0.5}, {128}));
        if (c.weights) l->set_format("weights", c.weights);
        if (c.code_view) {
            l->set_format("c_in_0", uq({0.25}, {128}));
            l->set_format("c_out_0", uq({0.5}, {128}));
            l->set_format("c_weights", sq({0.5}));
        }
        EXPECT_EQ(l->_to_sssa_conv_dense(nullptr, nullptr, nullptr), c.changed);
        for (const auto& [key, f] : l->get_formats()) {
            EXPECT_TRUE(f->is_signed()) << key;
            // Searches for a substring, so "c_in_0" and "c_out_0" are covered as well. The weights
            // are left out of this zero-point check.
            if (key.find("in_0") != std::string::npos || key.find("out_0") != std::string::npos) {
                EXPECT_EQ(zeros_of(f), std::vector<std::int64_t>{0}) << key;
            }
        }
        if (c.code_view) {
            // Dereferenced on purpose: the two views must hold equal formats, though not
            // necessarily one shared object.
            EXPECT_EQ(*l->get_format("in_0"), *l->get_format("c_in_0"));
            EXPECT_EQ(*l->get_format("out_0"), *l->get_format("c_out_0"));
        }
    }
}

TEST(SignedSchemeTest, ConvDenseMissingCodeOutputChangesNothing) {
    auto l = layer({"weights"});
    l->set_format("in_0", uq({0.25}, {128}));
    l->set_format("out_0", uq({0.5}, {128}));
    // A code view with an input but no output. The conversion must notice the gap before it
    // touches the first format.
    l->set_format("c_in_0", uq({0.25}, {128}));
    try {
        l->_to_sssa_conv_dense(nullptr, nullptr, nullptr);
        ADD_FAILURE() << "expected a refusal";
    } catch (const AssertionError& e) {
        EXPECT_STREQ(e.what(), "c_out_0 not found in conv");
    }
    // The test for unsigned covers in_0, out_0 and c_in_0, so a partial conversion ahead of the
    // refusal would be seen.
    for (const auto& [key, f] : l->get_formats()) EXPECT_TRUE(f->is_unsigned()) << key;
}

TEST(SignedSchemeTest, PerChannelBiasScalesAndRefusedWeightCodes) {
    // Two weight channels and one input scale: every channel's bias gets its own scale.
    auto l = layer({"weights", "bias"}, true);
    l->set_format("in_0", uq({0.25}, {128}));
    l->set_format("out_0", uq({0.5}, {128}));
    l->set_format("weights", uq({0.5, 0.25}, {128, 128}));
    // One bias scale per weight channel: 0.25 x 0.5 = 0.125 and 0.25 x 0.25 = 0.0625.
    l->set_format("bias", sq({0.125, 0.0625}, 32));
    // The first axis of the array is the channel: 200 and 0 use scale 0.5, 132 and 120 use scale
    // 0.25.
    l->set_params({record(NdArray::from_values<std::uint8_t>({200, 0, 132, 120}, {2, 2})),
                   record(NdArray::from_values<std::int32_t>({40, 16}))});
    EXPECT_TRUE(l->_to_sssa_conv_dense(nullptr, nullptr, nullptr));
    // Zero points of 128 shift the codes exactly: the scales stay, input scale x weight scale for the bias.
    EXPECT_EQ(*l->get_format("weights")->get_scale(), (std::vector<double>{0.5, 0.25}));
    EXPECT_EQ(*l->get_format("bias")->get_scale(), (std::vector<double>{0.125, 0.0625}));
    EXPECT_EQ(as_doubles(l->get_params()[1]->at("values")), (std::vector<double>{40, 16}));
    // Channel 1: (132-128) = 4, (120-128) = -8 at 0.25.
    EXPECT_EQ(as_doubles(l->get_params()[0]->at("values")), (std::vector<double>{72, -128, 4, -8}));

    // Codes of another integer type than the format's cannot be re-read: refused, nothing changed.
    struct Refusal {
        const char* what;
        // Held by value in a const table, so record() receives a copy and the table stays intact.
        NdArray weights;
        NdArray bias;
    };
    // The first entry stores signed codes under a format that says unsigned; the second stores
    // 8-bit codes under the 32-bit bias format set below.
    const Refusal refusals[] = {
        {"int8 weights under an unsigned format", NdArray::from_values<std::int8_t>({1, 2}),
         NdArray::from_values<std::int32_t>({1})},
        {"int8 bias codes", NdArray::from_values<std::uint8_t>({1, 2}), NdArray::from_values<std::int8_t>({1})},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        auto bad = layer({"weights", "bias"}, true);
        bad->set_format("in_0", uq({0.25}, {128}));
        bad->set_format("out_0", uq({0.5}, {128}));
        bad->set_format("weights", uq({0.5}, {128}));
        bad->set_format("bias", sq({0.125}, 32));
        bad->set_params({record(r.weights), record(r.bias)});
        EXPECT_THROW(bad->_to_sssa_conv_dense(nullptr, nullptr, nullptr), ValueError);
        // The bias is left out because its format was signed from the start and would prove
        // nothing.
        for (const auto& [key, f] : bad->get_formats())
            if (key != "bias") {
                EXPECT_TRUE(f->is_unsigned()) << key;
            }
    }

    // 8-bit bias codes under their own 8-bit format become int32 codes of zero point 0 at input
    // scale x weight scale: 3 x 0.5 = 1.5 is 12 x (0.25 x 0.5), and so is (131 - 128) x 0.5.
    // Both were refused once.
    struct EightBitBias {
        const char* what;
        AIFormatPtr format;
        NdArray codes;
    };
    const EightBitBias eight_bit[] = {
        {"int8 codes", sq({0.5}, 8), NdArray::from_values<std::int8_t>({3})},
        {"uint8 codes of zero point 128", uq({0.5}, {128}), NdArray::from_values<std::uint8_t>({131})},
    };
    for (const auto& c : eight_bit) {
        SCOPED_TRACE(c.what);
        auto b8 = layer({"weights", "bias"}, true);
        b8->set_format("in_0", uq({0.25}, {128}));
        b8->set_format("out_0", uq({0.5}, {128}));
        b8->set_format("weights", uq({0.5}, {128}));
        // Here the bias format describes its own codes and its scale of 0.5 is not input scale x
        // weight scale, so the codes must be rescaled and not merely widened.
        b8->set_format("bias", c.format);
        b8->set_params({record(NdArray::from_values<std::uint8_t>({1, 200})), record(c.codes)});
        EXPECT_TRUE(b8->_to_sssa_conv_dense(nullptr, nullptr, nullptr));
        EXPECT_TRUE(b8->get_format("bias")->is_quantized_integer(32));
        EXPECT_TRUE(b8->get_format("bias")->is_signed());
        // The product 0.25 x 0.5 takes the place of the bias's own scale of 0.5.
        EXPECT_EQ(*b8->get_format("bias")->get_scale(), (std::vector<double>{0.125}));
        EXPECT_EQ(b8->get_format("bias")->get_zero_ints(), (std::vector<std::int64_t>{0}));
        // The codes have to be stored as int32 too, matching the 32-bit format checked above.
        EXPECT_EQ(b8->get_params()[1]->at("values").as_array()->dtype(), DType::Int32);
        EXPECT_EQ(as_doubles(b8->get_params()[1]->at("values")), (std::vector<double>{12}));
    }

    // Float weights are real values: the format changes, the values stay.
    auto fl = layer({"weights"});
    fl->set_format("in_0", uq({0.25}, {128}));
    fl->set_format("out_0", uq({0.5}, {128}));
    fl->set_format("weights", uq({0.5}, {128}));
    // The array holds a real 1.5 although the format describes unsigned codes. Subtracting 128
    // from it would destroy the value.
    fl->set_params({record(NdArray::from_values<float>({1.5f}))});
    EXPECT_TRUE(fl->_to_sssa_conv_dense(nullptr, nullptr, nullptr));
    EXPECT_TRUE(fl->get_format("weights")->is_signed());
    EXPECT_EQ(as_doubles(fl->get_params()[0]->at("values")), (std::vector<double>{1.5}));
}

TEST(SignedSchemeTest, ZeroPointsPerChannelShiftWhereTheyFitInt8ElseGoFloat) {
    // Zero points 100 and 20, a scale per channel. Each case's weights as uint8 codes, two a channel.
    struct Case {
        // The weights field holds codes when floats is false and real values when it is true; the
        // same goes for bias.
        const char* what;
        std::vector<std::uint8_t> codes;
        bool floats;                  // the weights and bias become real values
        std::vector<double> weights;  // the values after the conversion
        std::vector<double> bias;
    };
    // In the first case 227 - 100 = 127 and 147 - 20 = 127 just reach the int8 limit, and the bias
    // codes stay. In the second, the real weights are 127 x 0.5 = 63.5, -100 x 0.5 = -50, 0 and
    // 128 x 0.25 = 32, and the bias becomes 40 x 0.125 = 5 and 16 x 0.0625 = 1. One code too large
    // in channel 1 thus turns channel 0 to float as well.
    const Case cases[] = {
        // Codes less their channel's zero point fit int8: the same real values at the same scales.
        {"fits int8", {227, 0, 20, 147}, false, {127, -100, 0, 127}, {40, 16}},
        // 148 - 20 = 128 is past int8: twice the scale would drop a bit; float weights and bias.
        {"past int8", {227, 0, 20, 148}, true, {63.5, -50, 0, 32}, {5, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto l = layer({"weights", "bias"}, true);
        l->set_format("in_0", uq({0.25}, {128}));
        l->set_format("out_0", uq({0.5}, {128}));
        l->set_format("weights", uq({0.5, 0.25}, {100, 20}));
        l->set_format("bias", sq({0.125, 0.0625}, 32));
        l->set_params({record(NdArray::from_values<std::uint8_t>(c.codes, {2, 2})),
                       record(NdArray::from_values<std::int32_t>({40, 16}))});
        EXPECT_TRUE(l->_to_sssa_conv_dense(nullptr, nullptr, nullptr));
        // The activations become signed in either case; falling back to float concerns the weights
        // and the bias.
        EXPECT_TRUE(l->get_format("in_0")->is_signed());
        const AIFormatPtr& w = l->get_format("weights");
        const AIFormatPtr& b = l->get_format("bias");
        if (c.floats) {
            EXPECT_TRUE(w->is_float()) << w->str();
            EXPECT_TRUE(b->is_float()) << b->str();
        } else {
            EXPECT_TRUE(w->is_signed());
            EXPECT_EQ(*w->get_scale(), (std::vector<double>{0.5, 0.25}));
            // The two different zero points, 100 and 20, both end at 0, because each was
            // subtracted from its own channel's codes.
            EXPECT_EQ(zeros_of(w), (std::vector<std::int64_t>{0, 0}));
            EXPECT_EQ(*b->get_scale(), (std::vector<double>{0.125, 0.0625}));
        }
        EXPECT_EQ(as_doubles(l->get_params()[0]->at("values")), c.weights);
        EXPECT_EQ(as_doubles(l->get_params()[1]->at("values")), c.bias);
    }
}

// A layer class that answers one pass kind itself and hands every other kind to the base, as
// the layer classes do.
class RewritingLayer : public StandInLayer {
public:
    using StandInLayer::StandInLayer;
    // Forwards to the base's ready-made implementation, which is how this class takes part in
    // OPT_ADD_BATCH_ONE.
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    bool can_be_optimized(AIGraph* graph, RewriteKind kind, AILayer* wrapper, Context* context,
                          const OptimizationObjective* objective) override {
        // Once the rewrite is done the layer stops being a candidate, which lets a repeated pass
        // report no change.
        if (kind == RewriteKind::OPT_MOVE_CONVERSION) return !moved;
        return StandInLayer::can_be_optimized(graph, kind, wrapper, context, objective);
    }
    bool optimize(AIGraph* graph, RewriteKind kind, AILayerFactory* factory, AILayer* wrapper) override {
        // Assigns the flag and returns true, the report that something changed.
        if (kind == RewriteKind::OPT_MOVE_CONVERSION) return moved = true;
        return StandInLayer::optimize(graph, kind, factory, wrapper);
    }
    bool moved = false;
};

// What an optimisation pass does: ask every layer, rewrite the candidates, report a change.
bool run_pass(AIGraph& g, RewriteKind kind) {
    // The update below puts optimize() on the left of the ||, so it runs for every candidate. With
    // changed on the left, the first success would skip all later rewrites.
    bool changed = false;
    for (const auto& l : g.get_layers())
        if (l->can_be_optimized(&g, kind, nullptr, nullptr, nullptr))
            changed = l->optimize(&g, kind, nullptr, nullptr) || changed;
    return changed;
}

TEST(OptimisationProtocolTest, PassesOverASmallGraph) {
    AINetwork net("net");
    auto g = net.add_graph(nullptr, "main", true);
    auto make_rw = [](const char* name) {
        AILayerDescription d;
        d.name = name;
        d.layer_type = AILayerType::CONV_2D;
        return make_layer<RewritingLayer>(std::move(d));
    };
    auto src = make_rw("src");
    auto conv = make_rw("conv");
    auto act = make_rw("act");
    g->add_layer(src);
    g->add_layer(conv, {{src, 0}});
    g->add_layer(act, {{conv, 0}});
    using M = AIShapeMap;
    // Shapes without a batch axis, and an "axis" naming the channel that must follow its data.
    for (const auto& l : {src, conv, act}) {
        l->set_graph(g.get());
        l->set_shapes({std::make_shared<AIShape>(ShapeValues{8, 3}, ShapeMap{M::H, M::CH})}, Direction::INPUT,
                      Implementation::DL);
        l->set_shapes({std::make_shared<AIShape>(ShapeValues{8, 3}, ShapeMap{M::H, M::CH})}, Direction::OUTPUT,
                      Implementation::DL);
    }
    // The axis is given as the channel itself rather than as a position, which matters once a
    // batch axis is put in front.
    act->set_attribute("axis", axis_value(M::CH));

    struct Step {
        RewriteKind kind;
        bool changed;
    };
    // The steps share one graph, so their order counts: a kind that changed something is run again
    // and must then find nothing to do. A pass that kept reporting changes would never settle.
    const Step steps[] = {
        {RewriteKind::OPT_ADD_BATCH_ONE, true},
        {RewriteKind::OPT_ADD_BATCH_ONE, false},  // every shape now has a batch of one
        {RewriteKind::OPT_MOVE_CONVERSION, true},  // the class's own kind
        {RewriteKind::OPT_MOVE_CONVERSION, false},
        {RewriteKind::OPT_FORCE_FLOAT, true},
        {RewriteKind::OPT_FORCE_FLOAT, false},  // already forced: the pass settles
        {RewriteKind::OPT_STRIDED_SLICE, false},  // nobody handles it
    };
    for (const auto& s : steps) EXPECT_EQ(run_pass(*g, s.kind), s.changed) << ai_enum_name(s.kind);
    for (const auto& l : {src, conv, act}) {
        // {8, 3} becomes {1, 8, 3}. One leading axis in the final shape also shows that the second
        // run did not add another.
        EXPECT_EQ(l->get_shapes(Direction::INPUT, Implementation::DL)[0]->get_values(), (ShapeValues{1, 8, 3}));
        EXPECT_EQ(l->get_shapes(Direction::OUTPUT, Implementation::DL)[0]->get_values(), (ShapeValues{1, 8, 3}));
        EXPECT_TRUE(l->moved);
        EXPECT_TRUE(l->is_force_float());
    }
    // The channel moved from position 1 to position 2, and the attribute still names it without
    // being rewritten.
    EXPECT_EQ(act->get_attribute("axis"), axis_value(M::CH));

    // A quantised output with an infinite scale must be fixed; the base cannot fix it.
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& l : {conv, act}) {
        l->set_format("in_0", f32());
        l->set_format("out_0", sq({0.5}));
    }
    // Replaces the finite output format set in the loop, so conv serves as the counterpart that
    // needs no fixing.
    act->set_format("out_0", sq({inf}));
    // The refusal is already raised by the question whether the layer can be optimized, so no call
    // to optimize() is needed to see it.
    EXPECT_THROW(act->can_be_optimized(g.get(), RewriteKind::OPT_FORMATS_FIXER, nullptr, nullptr, nullptr),
                 ValueError);
    EXPECT_FALSE(conv->can_be_optimized(g.get(), RewriteKind::OPT_FORMATS_FIXER, nullptr, nullptr, nullptr));
}

// The declarative rewrite pass walks the network's default graph through the layer protocol.
TEST(OptimisationProtocolTest, DeclarativePassRewritesTheNetworksGraph) {
    testing_support::PassRun run;
    auto owned = make_owned<AINetwork>("net");
    // The reference is taken while owned still holds the network; the next statement gives the
    // ownership to the representation.
    AINetwork& net = *owned;
    run.ir.set_network(std::move(owned));
    auto g = net.add_graph(nullptr, "main", true);
    AILayerDescription d;
    d.name = "conv";
    d.layer_type = AILayerType::CONV_2D;
    auto conv = make_layer<RewritingLayer>(std::move(d));
    g->add_layer(conv);
    conv->set_graph(g.get());
    using M = AIShapeMap;
    // Both directions start without a batch axis, so the layer is a candidate for the pass.
    for (Direction dir : {Direction::INPUT, Direction::OUTPUT})
        conv->set_shapes({std::make_shared<AIShape>(ShapeValues{8, 3}, ShapeMap{M::H, M::CH})}, dir,
                         Implementation::DL);
    auto pass = pass_class("OptAddBatchOne").create();
    // The pass is given the representation first, then asked whether it has work to do, and run
    // last.
    pass->initialize(run.ir);
    ASSERT_TRUE(pass->has_to_be_executed());
    EXPECT_EQ(pass->exec(), AIPassOutcome::SUCCESS);
    // The result equals that of the hand-written run_pass, this time reached through the
    // registered pass.
    EXPECT_EQ(conv->get_shapes(Direction::INPUT, Implementation::DL)[0]->get_values(), (ShapeValues{1, 8, 3}));
}

}  // namespace
}  // namespace unity_test_layer_optimization
}  // namespace corvane
