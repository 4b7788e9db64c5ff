// The merge of a normalisation and the sign conversions behind a binary convolution: the sign of
// g * s + c becomes a bias the threshold kernels take in (c / g), a negative scale negates the
// channel's weights, a zero scale leaves the sign of c for every sum. Chains it cannot fold
// are left as they are.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/binary_sign_merge.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "unit/conv_2d/conv_layer_builder.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace unity_test_binary_sign_merge {
namespace {

// Wraps an array as a parameter record under the key "values", the same key the tests read
// weights, bias and thresholds back from.
ValueMapPtr rec(NdArray a) {
    auto r = std::make_shared<ValueMap>();
    r->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(a))));
    return r;
}

// Gives channel k the output g[k] * s + h[k]. The channel count is taken from g, so h must hold as
// many values; the scale goes first in the params and the bias second.
AILayerPtr scale_bias(const std::vector<float>& g, const std::vector<float>& h) {
    AILayerDescription d;
    d.name = "bn";
    d.layer_type = AILayerType::SCALE_BIAS;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("ir_axis", Value(std::string("CH")));
    d.attributes->insert_or_assign("use_scale", Value(true));
    d.attributes->insert_or_assign("use_bias", Value(true));
    const auto n = static_cast<std::int64_t>(g.size());
    d.params = {Value(std::make_shared<NdArray>(NdArray::from_values<float>(g, {n}))),
                Value(std::make_shared<NdArray>(NdArray::from_values<float>(h, {n})))};
    const auto f32 = AIFormat::get_default_float32();
    d.formats = {{"in_0", f32}, {"out_0", f32}, {"scale", f32}, {"bias", f32}};
    return AILayerFactory::standard().create_layer(std::move(d));
}

// The input is float and the attributes are empty, so the output format alone decides whether this
// conversion is a sign (one bit) or something the merge must refuse.
AILayerPtr conversion(const std::string& name, AIFormatPtr out) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::CONVERSION;
    d.attributes = std::make_shared<ValueMap>();
    d.formats = {{"in_0", AIFormat::get_default_float32()}, {"out_0", std::move(out)}};
    return AILayerFactory::standard().create_layer(std::move(d));
}

// Keeps its own handles to the layers next to the graph, so a test can still ask whether bn or
// sign is in the graph after the merge has taken them out.
struct Chain {
    AIGraph graph;
    std::shared_ptr<Conv2D> conv;
    AILayerPtr bn, sign, sink;
};

// src -> 3x3 binary convolution of 4 channels into 3 -> normalisation -> conversion -> sink.
std::unique_ptr<Chain> chain(const std::vector<double>& weights, AIFormatPtr sign_format, bool second_reader,
                             AIFormatPtr input = conv_test::binary()) {
    auto c = std::make_unique<Chain>();
    // A 5x5 input under a 3x3 filter without padding gives (5 - 3) / 1 + 1 = 3 rows and columns;
    // each output sums 3 * 3 * 4 = 36 products.
    conv_test::ConvLayerSpec spec{std::move(input), AIFormat::get_default_float32(), conv_test::binary(), {3, 3}, {1, 1},
                                  {0, 0, 0, 0}, 5, 5, 4, 3};
    c->conv = conv_test::spec_conv(spec);
    // spec_conv turns the bias on. It is turned off here so that the weights are the only
    // parameter and a bias found later must come from the merge.
    c->conv->set_attribute("use_bias", Value(false));
    // The output channel is the last dimension, so weight i belongs to channel i % 3; the weight
    // checks in the tests rely on this. The vector must hold 108 values.
    c->conv->set_params({rec(NdArray::from_doubles(weights, {3, 3, 4, 3}, DType::Float32))});
    // One channel for each case of the scale: positive, negative and zero.
    c->bn = scale_bias({2.0f, -0.5f, 0.0f}, {1.0f, 2.0f, -3.0f});
    c->sign = conversion("sign", std::move(sign_format));
    c->sink = testing_support::stand_in("sink");
    auto src = testing_support::stand_in("src");
    c->graph.add_layer(src);
    c->graph.add_layer(c->conv, {{src, 0}});
    c->graph.add_layer(c->bn, {{c->conv, 0}});
    c->graph.add_layer(c->sign, {{c->bn, 0}});
    c->graph.add_layer(c->sink, {{c->sign, 0}});
    // The extra reader hangs on the normalisation, not on the sign, so its float output is still
    // needed and the layer cannot be folded away.
    if (second_reader) c->graph.add_layer(testing_support::stand_in("other"), {{c->bn, 0}});
    return c;
}

// A fixed pattern of +-1 that starts -1, 1, 1, -1, 1, -1. The i / 5 term matters: without it the
// result would depend on i % 3 alone, which is also the output channel, and channel 0 would be all
// -1 and the others all 1.
std::vector<double> signs(std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = (i * 7 + i / 5) % 3 ? 1.0 : -1.0;
    return v;
}

TEST(BinarySignMerge, FoldsTheNormalisationAndSignIntoTheConvolution) {
    const std::vector<double> w = signs(3 * 3 * 4 * 3);
    auto c = chain(w, conv_test::binary(), false);
    ASSERT_TRUE(binary_sign_merge::check_conv(*c->conv, &c->graph, nullptr, nullptr, nullptr));
    ASSERT_TRUE(binary_sign_merge::apply_conv(*c->conv, &c->graph, nullptr, nullptr));
    EXPECT_TRUE(c->conv->get_format("out_0")->is_minus_plus_one());
    EXPECT_FALSE(c->graph.contains(c->bn));
    EXPECT_FALSE(c->graph.contains(c->sign));
    // The sink must now read the convolution directly, since both layers between them are gone.
    ASSERT_EQ(c->graph.get_predecessor_layers(c->sink).size(), 1u);
    EXPECT_EQ(c->graph.get_predecessor_layers(c->sink)[0].get(), c->conv.get());
    ASSERT_TRUE(c->conv->get_attribute("use_bias").truthy());
    EXPECT_TRUE(c->conv->get_format("bias")->is_float());
    // Channel 0: 1 / 2. Channel 1 (scale -0.5): 2 / 0.5, its weights negated. Channel 2 (scale 0,
    // offset -3): every sum of the 36 products negative, -(36 + 1).
    EXPECT_EQ(c->conv->get_params()[1]->at("values").as_array()->to_doubles(), (std::vector<double>{0.5, 4.0, -37.0}));
    // Negating channel 1 keeps the decision: -0.5 * s + 2 has the sign of -s + 4. For s = 3 both
    // are positive (0.5 and 1), for s = 5 both negative (-0.5 and -1).
    const std::vector<double> got = c->conv->get_params()[0]->at("values").as_array()->to_doubles();
    ASSERT_EQ(got.size(), w.size());
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_EQ(got[i], i % 3 == 1 ? -w[i] : w[i]) << i;
}

// One scale and one zero point for the whole tensor: a code q stands for scale * (q - zero).
AIFormatPtr int_format(bool is_signed, int bits, double scale, int zero) {
    return std::make_shared<const AIFormat>(is_signed ? AIFormatType::SIGNED : AIFormatType::UNSIGNED, bits,
                                            std::vector<double>{scale}, std::vector<AIZeroPoint>{AIZeroPoint(zero)},
                                            AIQuantizerType::UNIFORM);
}

// 8- or 16-bit codes in: the same fold, the bias in real units (the threshold divides it by the
// input step); a zero scale puts the bias beyond any sum of 36 codes less the zero point, each
// within 255 of 0 (8 bits: 36 x 256 + 1 steps) or 65535 (16 bits: 36 x 65536 + 1).
TEST(BinarySignMerge, FoldsIntoAnIntegerInputConvolutionInRealUnits) {
    // Covers a signed, an unsigned, an off-centre and a 16-bit input; the last uses the larger
    // code range and another kernel.
    for (const auto& in : {int_format(true, 8, 1.0 / 128, 0), int_format(false, 8, 1.0 / 255, 0), int_format(true, 8, 0.25, -7),
                           int_format(true, 16, 1.0 / 8192, 0)}) {
        SCOPED_TRACE(in->str());
        const bool b16 = in->is_quantized_integer(16);
        const double codes = b16 ? 65536.0 : 256.0;
        const std::vector<double> w = signs(3 * 3 * 4 * 3);
        auto c = chain(w, conv_test::binary(), false, in);
        const double step = in->get_scale(std::vector<double>{}).at(0);
        ASSERT_TRUE(binary_sign_merge::apply_conv(*c->conv, &c->graph, nullptr, nullptr));
        EXPECT_TRUE(c->conv->get_format("out_0")->is_minus_plus_one());
        EXPECT_FALSE(c->graph.contains(c->bn));
        EXPECT_FALSE(c->graph.contains(c->sign));
        const auto bias = c->conv->get_params()[1]->at("values").as_array()->to_doubles();
        ASSERT_EQ(bias.size(), 3u);
        // The first two biases equal those of the +-1 input whatever the step is, because they are
        // in real units.
        EXPECT_EQ(bias[0], 0.5);
        EXPECT_EQ(bias[1], 4.0);
        // With a step of 1/128 this is -(36 * 256 + 1) / 128 = -72.0078125. The comparison is in
        // float because a step such as 1/255 has no exact binary value.
        EXPECT_FLOAT_EQ(float(bias[2]), float(-(36.0 * codes + 1) * step));
        const std::vector<double> got = c->conv->get_params()[0]->at("values").as_array()->to_doubles();
        for (std::size_t i = 0; i < w.size(); ++i) EXPECT_EQ(got[i], i % 3 == 1 ? -w[i] : w[i]) << i;
        // The compiler's threshold of the zero-scale channel is beyond every sum of the kernel's.
        c->conv->set_format("c_in_0", in->is_unsigned() ? int_format(true, 8, step, in->get_zero(std::vector<AIZeroPoint>{})[0].as_int() - 128) : in);
        // The scheme checked below follows from the c_ formats, so they are set first. An unsigned
        // input was given signed codes with the zero point lowered by 128, which keeps the real
        // values: code 200 with zero 0 becomes 72 with zero -128.
        c->conv->set_format("c_weights", b16 ? conv_test::binary() : int_format(true, 8, 1.0, 0));
        c->conv->set_format("c_out_0", conv_test::binary());
        ASSERT_EQ(c->conv->get_quant_scheme("c_"), b16 ? "conv2d_is16os1ws1" : "conv2d_is8os1ws8");
        // This step replaces the real-unit bias in the second parameter by integer thresholds, so
        // the bias had to be read before it.
        ASSERT_TRUE(c->conv->add_missing_parameters());
        const auto th = c->conv->get_params()[1]->at("values").as_array()->to_doubles();
        // For 8 bits the largest sum is 36 * 255 = 9180, and the threshold has to lie above it so
        // that the channel can never come out positive.
        EXPECT_GT(th[2], 36.0 * (codes - 1));
        // A sum s is positive in sign from s * step + 0.5 >= 0 on, that is s >= -0.5 / step: -64
        // for a step of 1/128, and -127 for 1/255, where -127.5 is rounded up.
        EXPECT_EQ(th[0], std::ceil(-0.5 / step));
    }
}

TEST(BinarySignMerge, LeavesChainsItCannotFold) {
    struct Case {
        const char* what;
        std::vector<double> weights;
        AIFormatPtr sign;
        bool second_reader;
        AIFormatPtr input = conv_test::binary();
    };
    std::vector<double> half = signs(108);
    // A single weight off +-1 is enough to rule out the fold.
    half[5] = 0.5;
    const auto s8 = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{0.5},
                                                     std::vector<AIZeroPoint>{AIZeroPoint(0)}, AIQuantizerType::UNIFORM);
    // The 8-bit input of the last case folds with +-1 weights in the test above, so there the
    // weights are what stops it; 4-bit codes are refused even with good weights.
    for (const Case& k : {Case{"the normalisation read by another layer too", signs(108), conv_test::binary(), true},
                          Case{"an 8-bit conversion", signs(108), s8, false},
                          Case{"weights that are not all +-1", half, conv_test::binary(), false},
                          Case{"4-bit input codes", signs(108), conv_test::binary(), false, int_format(true, 4, 0.5, 0)},
                          Case{"8-bit input, weights not all +-1", half, conv_test::binary(), false, int_format(true, 8, 0.5, 0)}}) {
        SCOPED_TRACE(k.what);
        auto c = chain(k.weights, k.sign, k.second_reader, k.input);
        EXPECT_FALSE(binary_sign_merge::check_conv(*c->conv, &c->graph, nullptr, nullptr, nullptr));
        // Called although the check has refused: apply_conv must refuse by itself too and leave
        // formats, graph and parameters untouched.
        EXPECT_FALSE(binary_sign_merge::apply_conv(*c->conv, &c->graph, nullptr, nullptr));
        EXPECT_TRUE(c->conv->get_format("out_0")->is_float());
        EXPECT_TRUE(c->graph.contains(c->bn));
        EXPECT_TRUE(c->graph.contains(c->sign));
        // Still the weights alone, so no bias was added before the refusal.
        EXPECT_EQ(c->conv->get_params().size(), 1u);
    }
}

// A depthwise convolution on 8-bit codes keeps its float output: the 8-bit-input kernel is a
// regular convolution only. The same layer on +-1 inputs folds.
TEST(BinarySignMerge, NeverFoldsAnIntegerInputDepthwiseConvolution) {
    for (bool int_input : {true, false}) {
        SCOPED_TRACE(int_input);
        conv_test::ConvLayerSpec spec{int_input ? int_format(true, 8, 1.0 / 128, 0) : conv_test::binary(),
                                      AIFormat::get_default_float32(), conv_test::binary(), {3, 3}, {1, 1}, {0, 0, 0, 0}, 5, 5, 3, 3};
        // Must be set before spec_conv, which then derives one filter a group and three groups
        // from the three input channels.
        spec.depthwise = true;
        auto conv = conv_test::spec_conv(spec);
        conv->set_attribute("use_bias", Value(false));
        // A depthwise filter has one weight per position and channel, 3 * 3 * 3 = 27, hence the
        // last dimension of 1.
        conv->set_params({rec(NdArray::from_doubles(signs(27), {3, 3, 3, 1}, DType::Float32))});
        // The chain is built by hand because chain() makes regular convolutions only; the
        // normalisation and sign are the ones that fold there.
        AIGraph graph;
        auto src = testing_support::stand_in("src");
        auto bn = scale_bias({2.0f, -0.5f, 0.0f}, {1.0f, 2.0f, -3.0f});
        auto sign = conversion("sign", conv_test::binary());
        graph.add_layer(src);
        graph.add_layer(conv, {{src, 0}});
        graph.add_layer(bn, {{conv, 0}});
        graph.add_layer(sign, {{bn, 0}});
        graph.add_layer(testing_support::stand_in("sink"), {{sign, 0}});
        // The input format is the only difference between the two runs, so the result has to flip
        // with it.
        EXPECT_EQ(binary_sign_merge::apply_conv(*conv, &graph, nullptr, nullptr), !int_input);
        EXPECT_EQ(conv->get_format("out_0")->is_float(), int_input);
        EXPECT_EQ(graph.contains(bn), int_input);
    }
}

}  // namespace
}  // namespace unity_test_binary_sign_merge
}  // namespace corvane
