// The parameters the binary convolution kernels read in place of the bias: per-channel
// thresholds (binary output) and float scale and offset (binary input). Expected values are
// worked out by hand from the kernels' arithmetic (and checked with numpy in float32 where the
// threshold's tolerance matters): the sum of n products of +-1 operands, rescaled to the output
// code, or compared with a threshold.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "unit/conv_2d/conv_layer_builder.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace unity_test_conv_2d_missing_params {
namespace {

using testing_support::message_of;
using conv_test::binary;
using conv_test::with;
using Spec = conv_test::ConvLayerSpec;
using D = std::vector<double>;

AIFormatPtr quant(AIFormatType t, int bits, std::vector<double> scales, std::vector<AIZeroPoint> zeros) {
    return std::make_shared<const AIFormat>(t, bits, std::move(scales), std::move(zeros), AIQuantizerType::UNIFORM);
}
AIFormatPtr s8(double scale = 0.5) { return quant(AIFormatType::SIGNED, 8, {scale}, {0}); }

ValueMapPtr record(NdArray values) {
    auto rec = std::make_shared<ValueMap>();
    rec->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(values))));
    return rec;
}

// A convolution of `s` in a graph behind a stand-in producer, with its weights and, when `bias`
// is given, its bias in format `bias_fmt` (model and generated-code view).
struct Layer {
    AIGraph graph;
    std::shared_ptr<Conv2D> conv;
    ValueMapPtr weights, bias;
};

std::unique_ptr<Layer> layer(const Spec& s, std::optional<NdArray> bias = std::nullopt,
                             AIFormatPtr bias_fmt = AIFormat::get_default_float32()) {
    auto out = std::make_unique<Layer>();
    out->conv = conv_test::spec_conv(s);
    out->weights = record(NdArray::zeros({s.co, s.filter[0], s.filter[1], s.depthwise.value_or(false) ? 1 : s.cin}));
    ParamList params{out->weights};
    out->conv->set_attribute("use_bias", Value(bias.has_value()));
    if (bias) {
        out->bias = record(std::move(*bias));
        params.push_back(out->bias);
        out->conv->set_format("bias", bias_fmt);
        out->conv->set_format("c_bias", bias_fmt);
    }
    out->conv->set_params(params);
    auto src = testing_support::stand_in("src");
    out->graph.add_layer(src);
    out->graph.add_layer(out->conv, {{src, 0}});
    return out;
}

NdArray f32s(std::vector<float> v) { return NdArray::from_values<float>(v); }
D values(const ValueMapPtr& rec) { return rec->at("values").as_array()->to_doubles(); }
AIShape ch_shape(std::int64_t n) { return AIShape({n}, {AIShapeMap::CH}); }
AIShape c_ch_shape(std::int64_t n) {
    return AIShape({1, 1, n, 1}, {AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH, AIShapeMap::CH_IN});
}
bool flag(const Conv2D& c, const char* name) { return c.get_attribute(name, Value(false)).truthy(); }

// Binary input, 8- or 16-bit output: scale 2 / s and offset (inputs - bias) / s - z per output
// channel, with s, z the output scale and zero point and `inputs` the products one output sums.
TEST(Conv2DMissingParameters, BinaryInputGetsScaleAndOffset) {
    const auto per_channel8 = quant(AIFormatType::SIGNED, 8, {0.5, 0.25}, {-3, 0});
    const auto per_channel16 = quant(AIFormatType::SIGNED, 16, {0.5, 0.25}, {-3, 0});
    // 16 input channels, 3x3: 144 products per output.
    const Spec base{binary(), quant(AIFormatType::SIGNED, 8, {0.5}, {-3}), binary(), {3, 3}, {1, 1}, {0, 0, 0, 0}, 8, 8, 16, 2};
    struct Case {
        const char* what;
        Spec spec;
        std::optional<NdArray> bias;
        AIFormatPtr bias_fmt;
        D scale, offset;
    };
    const auto f32 = AIFormat::get_default_float32();
    const std::vector<Case> cases{
        // (144 - 0) / 0.5 + 3
        {"no bias, one output scale", base, std::nullopt, f32, {4, 4}, {291, 291}},
        // (144 - 10.5) / 0.5 + 3, (144 + 2) / 0.25
        {"float bias, per-channel output", with(base, [&](Spec& s) { s.out = per_channel8; }), f32s({10.5f, -2.0f}), f32,
         {4, 8}, {270, 584}},
        {"16-bit output", with(base, [&](Spec& s) { s.out = per_channel16; }), f32s({10.5f, -2.0f}), f32, {4, 8}, {270, 584}},
        // Codes 21 and -4 at scale 0.5 are 10.5 and -2.
        {"int32 bias", with(base, [&](Spec& s) { s.out = per_channel8; }), NdArray::from_values<std::int32_t>({21, -4}),
         quant(AIFormatType::SIGNED, 32, {0.5}, {0}), {4, 8}, {270, 584}},
        // A depthwise output sums its own channel only: 9 products, (9 - 10.5) / 0.5 + 3, (9 + 2) / 0.25.
        {"depthwise", with(base, [&](Spec& s) { s.out = per_channel8; s.depthwise = true; s.cin = 2; }),
         f32s({10.5f, -2.0f}), f32, {4, 8}, {0, 44}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto l = layer(c.spec, c.bias, c.bias_fmt);
        EXPECT_TRUE(l->conv->add_missing_parameters());
        const ParamList& p = l->conv->get_params();
        ASSERT_EQ(p.size(), 3u);
        EXPECT_EQ(p[0], l->weights);
        EXPECT_EQ(values(p[1]), c.scale);
        EXPECT_EQ(values(p[2]), c.offset);
        EXPECT_EQ(p[1]->at("values").as_array()->dtype(), DType::Float32);
        EXPECT_EQ(p[2]->at("values").as_array()->dtype(), DType::Float32);
        EXPECT_TRUE(flag(*l->conv, "use_scale_offset"));
        EXPECT_FALSE(flag(*l->conv, "use_bias"));
        EXPECT_FALSE(l->conv->has_format("bias"));
        EXPECT_FALSE(l->conv->has_format("c_bias"));
        for (const char* k : {"scale", "c_scale", "offset", "c_offset"}) EXPECT_EQ(l->conv->get_format(k), f32) << k;
        for (auto view : {Implementation::DL, Implementation::C})
            for (const char* k : {"scale", "offset"}) EXPECT_EQ(*l->conv->get_weight_shapes(view).at(k), ch_shape(2)) << k;
        EXPECT_EQ(l->conv->_get_param_names(), (std::vector<std::string>{"weights", "scale", "offset"}));
        // Done once: a second run finds nothing to add (with an 8-bit output; the pass runs once).
        if (c.spec.out->get_bit_size() == 8) {
            EXPECT_FALSE(l->conv->add_missing_parameters());
            EXPECT_EQ(l->conv->get_params().size(), 3u);
        }
    }
}

// 8-bit input and weights, binary output: the output bit is sum >= -bias / (weight scale x
// input scale) on the integer sum, so the threshold is that quotient rounded up.
TEST(Conv2DMissingParameters, EightBitInputThresholdFoldsTheBias) {
    const Spec base{s8(0.5), binary(), s8(0.5), {3, 3}, {1, 1}, {0, 0, 0, 0}, 8, 8, 4, 2};
    struct Case {
        const char* what;
        Spec spec;
        std::optional<NdArray> bias;
        AIFormatPtr bias_fmt;
        std::vector<std::int64_t> threshold;
    };
    const auto f32 = AIFormat::get_default_float32();
    const std::vector<Case> cases{
        {"no bias", with(base, [](Spec& s) { s.co = 4; }), std::nullopt, f32, {0, 0, 0, 0}},
        // -0.625 / 0.5 / 0.5 = -2.5 rounds up to -2; 1 / 0.5 / 0.5 = 4.
        {"float bias", base, f32s({0.625f, -1.0f}), f32, {-2, 4}},
        {"per-channel weights", with(base, [](Spec& s) { s.in = s8(1.0); s.w = quant(AIFormatType::SIGNED, 8, {0.5, 0.25}, {0, 0}); }),
         f32s({1.0f, 1.0f}), f32, {-2, -4}},
        // Codes negated, then dequantised: -10 x 0.25 = -2.5 -> -10; 3 x 0.25 = 0.75 -> 3.
        {"int32 bias", base, NdArray::from_values<std::int32_t>({10, -3}), quant(AIFormatType::SIGNED, 32, {0.25}, {0}), {-10, 3}},
        // Real values under a quantised format are not codes: as the float bias.
        {"float values, int32 format", base, f32s({0.625f, -1.0f}), quant(AIFormatType::SIGNED, 32, {0.25}, {0}), {-2, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto l = layer(c.spec, c.bias, c.bias_fmt);
        EXPECT_TRUE(l->conv->add_missing_parameters());
        const ParamList& p = l->conv->get_params();
        ASSERT_EQ(p.size(), 2u);
        EXPECT_EQ(p[0], l->weights);
        const NdArrayPtr& t = p[1]->at("values").as_array();
        EXPECT_EQ(t->dtype(), DType::Int32);
        EXPECT_EQ(t->to_int64s(), c.threshold);
        const auto n = static_cast<std::int64_t>(c.threshold.size());
        EXPECT_EQ(*l->conv->get_weight_shapes(Implementation::DL).at("threshold"), ch_shape(n));
        EXPECT_EQ(*l->conv->get_weight_shapes(Implementation::C).at("threshold"), c_ch_shape(n));
        const AIFormat& ct = *l->conv->get_format("c_threshold");
        EXPECT_TRUE(ct.is_signed() && ct.get_bit_size() == 32 && !ct.get_scale()) << ct.str();
        EXPECT_TRUE(flag(*l->conv, "use_threshold"));
        EXPECT_FALSE(flag(*l->conv, "use_bias"));
        EXPECT_FALSE(l->conv->has_format("bias"));
        EXPECT_EQ(l->conv->_get_param_names(), (std::vector<std::string>{"weights", "threshold"}));
        // A layer that holds its threshold is left alone.
        EXPECT_FALSE(l->conv->add_missing_parameters());
        EXPECT_EQ(l->conv->get_params()[1]->at("values").as_array()->to_int64s(), c.threshold);
    }
    // A threshold beyond 32 bits is refused, the layer unchanged.
    auto big = layer(base, f32s({-1e10f, 0.0f}));
    const std::string text = message_of<AssertionError>([&] { big->conv->add_missing_parameters(); });
    EXPECT_EQ(text.rfind("Threshold cannot be casted to int32, threhsold value: ", 0), 0u) << text;
    EXPECT_TRUE(flag(*big->conv, "use_bias"));
    EXPECT_TRUE(big->conv->has_format("bias"));
    EXPECT_EQ(big->conv->get_params().size(), 2u);
    EXPECT_EQ(big->conv->get_params()[1], big->bias);
}

// Binary output with a binary or 16-bit input: the threshold on the +-1 sum (or the 16-bit
// accumulator) replaces scale, offset and bias. The kernels read it as signed 32-bit integers.
TEST(Conv2DMissingParameters, BinaryOutputThresholds) {
    // 4 input channels padded to 32 bits, 3x3: the sum spans 288 words; offset 36 - bias at
    // scale 2: (288 - (36 - b) / 2 + tolerance) x 2 for a regular convolution, rounded down.
    const Spec bb{binary(), binary(), binary(), {3, 3}, {1, 1}, {0, 0, 0, 0}, 8, 8, 4, 2};
    // A 16-bit input channel, 3x3, input step 0.5: the kernel sums codes times signs, so the
    // threshold is ceil(-b / 0.5) (not -(9 + 2 b) / 2, the binary input's offset of 9 products).
    const Spec hb{quant(AIFormatType::SIGNED, 16, {0.5}, {0}), binary(), binary(), {3, 3}, {1, 1}, {0, 0, 0, 0}, 8, 8, 1, 2};
    struct Case {
        const char* what;
        Spec spec;
        std::optional<NdArray> bias;
        std::vector<std::int64_t> threshold;
        AIShape c_shape;
    };
    const std::vector<Case> cases{
        {"binary, bias [1, 2]", bb, f32s({1.0f, 2.0f}), {541, 542}, c_ch_shape(2)},
        {"binary, no bias", bb, std::nullopt, {540, 540}, c_ch_shape(2)},
        // Depthwise: 9 products, 9 - 9 / 2 + tolerance = 4.50006, not doubled without pads.
        {"binary depthwise", with(bb, [](Spec& s) { s.depthwise = true; s.cin = 2; }), std::nullopt, {4, 4}, c_ch_shape(2)},
        {"16-bit input, bias [1, 2]", hb, f32s({1.0f, 2.0f}), {-2, -4}, ch_shape(2)},
        // The zero bias: a sum of 0 reaches the threshold 0 (+1, as sign(0)).
        {"16-bit input, no bias", hb, std::nullopt, {0, 0}, ch_shape(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto l = layer(c.spec, c.bias);
        EXPECT_TRUE(l->conv->add_missing_parameters());
        const ParamList& p = l->conv->get_params();
        ASSERT_EQ(p.size(), 2u);
        EXPECT_EQ(p[0], l->weights);
        EXPECT_EQ(p[1]->at("values").as_array()->to_int64s(), c.threshold);
        const AIFormat& ct = *l->conv->get_format("c_threshold");
        EXPECT_TRUE(ct.is_signed() && ct.get_bit_size() == 32) << ct.str();
        EXPECT_EQ(l->conv->get_format("c_threshold"), l->conv->get_format("threshold"));
        EXPECT_EQ(*l->conv->get_weight_shapes(Implementation::DL).at("threshold"), ch_shape(2));
        EXPECT_EQ(*l->conv->get_weight_shapes(Implementation::C).at("threshold"), c.c_shape);
        EXPECT_TRUE(flag(*l->conv, "use_threshold"));
        EXPECT_FALSE(flag(*l->conv, "use_scale_offset"));
        EXPECT_FALSE(flag(*l->conv, "use_bias"));
        // The bias went into the threshold, its formats with it.
        EXPECT_FALSE(l->conv->has_format("bias"));
        EXPECT_FALSE(l->conv->has_format("c_bias"));
        EXPECT_FALSE(l->conv->add_missing_parameters());
    }
}

// A bias that does not fit the offsets, or a threshold beyond 32 bits, is refused with the
// layer as it was: bias, its formats and flags kept, no threshold.
TEST(Conv2DMissingParameters, RefusedBinaryLayerStaysAsItWas) {
    const Spec bb{binary(), binary(), binary(), {3, 3}, {1, 1}, {0, 0, 0, 0}, 8, 8, 4, 2};
    struct Case {
        const char* what;
        NdArray bias;
        std::string message;
    };
    const std::vector<Case> cases{
        {"three bias values for two channels", f32s({1.0f, 2.0f, 3.0f}), "Different number of elements in offset and bias."},
        {"threshold beyond 32 bits", f32s({1e10f, 0.0f}), "Threshold cannot be casted to int32, threhsold value: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto l = layer(bb, c.bias);
        const std::string text = message_of<AssertionError>([&] { l->conv->add_missing_parameters(); });
        EXPECT_EQ(text.substr(0, c.message.size()), c.message);
        EXPECT_TRUE(flag(*l->conv, "use_bias"));
        EXPECT_FALSE(l->conv->is_attribute("use_threshold"));
        EXPECT_TRUE(l->conv->has_format("bias"));
        EXPECT_TRUE(l->conv->has_format("c_bias"));
        EXPECT_FALSE(l->conv->has_format("threshold"));
        EXPECT_FALSE(l->conv->has_format("c_threshold"));
        EXPECT_FALSE(l->conv->get_weight_shapes(Implementation::DL).contains("threshold"));
        const ParamList& p = l->conv->get_params();
        ASSERT_EQ(p.size(), 2u);
        EXPECT_EQ(p[0], l->weights);
        EXPECT_EQ(p[1], l->bias);
    }
}

// The other binary schemes keep their bias and get the default per-channel scale and offset:
// 1 and 0 for 8-bit weights; 2 and the products per output for binary weights, which turn the
// +-1 sum of matches into a count.
TEST(Conv2DMissingParameters, OtherBinarySchemesGetTheDefaultScaleAndOffset) {
    const auto f32 = AIFormat::get_default_float32();
    struct Case {
        const char* what;
        Spec spec;
        bool bias;  // the layer ends with a (zero) bias
        D scale, offset;
    };
    const std::vector<Case> cases{
        {"binary in and out, 8-bit weights", Spec{binary(), binary(), s8(), {3, 3}, {1, 1}, {0, 0, 0, 0}, 8, 8, 4, 2}, false,
         {1, 1}, {0, 0}},
        {"binary in, float out", Spec{binary(), f32, binary(), {3, 3}, {1, 1}, {0, 0, 0, 0}, 8, 8, 4, 2}, false, {2, 2}, {36, 36}},
        // An 8-bit input reads a bias: the model gave none, so a zero one.
        {"8-bit in, binary out and weights", Spec{s8(), binary(), binary(), {3, 3}, {1, 1}, {0, 0, 0, 0}, 8, 8, 4, 2}, true,
         {2, 2}, {36, 36}},
        {"depthwise binary in, float out", Spec{binary(), f32, binary(), {3, 3}, {1, 1}, {0, 0, 0, 0}, 8, 8, 2, 2, {}, {}, true},
         false, {2, 2}, {9, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto l = layer(c.spec);
        EXPECT_TRUE(l->conv->add_missing_parameters());
        const ParamList& p = l->conv->get_params();
        ASSERT_EQ(p.size(), c.bias ? 4u : 3u);
        EXPECT_EQ(p[0], l->weights);
        if (c.bias) {
            EXPECT_EQ(values(p[1]), (D{0, 0}));
        }
        EXPECT_EQ(values(p[p.size() - 2]), c.scale);
        EXPECT_EQ(values(p.back()), c.offset);
        EXPECT_EQ(flag(*l->conv, "use_bias"), c.bias);
        EXPECT_TRUE(flag(*l->conv, "use_scale_offset"));
        EXPECT_FALSE(flag(*l->conv, "use_threshold"));
        for (const char* k : {"scale", "c_scale", "offset", "c_offset"}) EXPECT_EQ(l->conv->get_format(k), f32) << k;
        for (auto view : {Implementation::DL, Implementation::C})
            for (const char* k : {"scale", "offset"}) EXPECT_EQ(*l->conv->get_weight_shapes(view).at(k), ch_shape(2)) << k;
        EXPECT_FALSE(l->conv->add_missing_parameters());
        EXPECT_EQ(l->conv->get_params().size(), p.size());
    }
    // An 8-bit convolution with its bias has nothing to add; without one it gets a zero bias.
    auto plain = layer(Spec{s8(), s8(), quant(AIFormatType::SIGNED, 8, {0.5, 0.25}, {0, 0})}, f32s(std::vector<float>(8, 1.0f)));
    EXPECT_FALSE(plain->conv->add_missing_parameters());
    EXPECT_EQ(plain->conv->get_params().size(), 2u);
    auto bare = layer(Spec{s8(), s8(), s8()});
    EXPECT_TRUE(bare->conv->add_missing_parameters());
    ASSERT_EQ(bare->conv->get_params().size(), 2u);
    EXPECT_EQ(values(bare->conv->get_params()[1]), D(8, 0.0));
}

}  // namespace
}  // namespace unity_test_conv_2d_missing_params
}  // namespace corvane
