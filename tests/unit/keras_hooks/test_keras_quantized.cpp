// The QKeras and Larq layers of quantisation-aware Keras models, called as the importer calls
// their hooks, with configs written as those frameworks serialise them. The expected formats and
// quantised weights are worked out by hand from the quantisers' definitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ir_export.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/dense/dense.hpp"
#include "irs/objects/layers/keras_quantizers.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/python_script.hpp"
#include "utilities/nd_array.hpp"

namespace unity_test_keras_quantized {

using namespace corvane;
using corvane::testing_support::message_of;

namespace {

// Text entries need JSON quotes of their own inside the C++ literal: "ste_sign" with its quotes
// parses to a string, without them the parse throws. The ordered parser keeps a config's keys in
// the order they are written.
Value json_value(const std::string& text) { return value_from_json(nlohmann::ordered_json::parse(text)); }

NdArrayPtr array_of(std::vector<float> v, NdShape shape) {
    return std::make_shared<NdArray>(NdArray::from_values(v, shape));
}

// Distinct values of both signs and a zero.
NdArrayPtr ramp_of(NdShape shape) {
    const auto n = shape_size(shape);
    std::vector<float> v(static_cast<std::size_t>(n));
    // Runs through -0.75, -0.5, -0.25, 0, 0.25, 0.5, 0.75 and starts again, so i = 3 gives the
    // zero. Every value is a multiple of 1/4 and exact as a float. On a grid of 1/8 or 1/16 that
    // reaches 0.75 they are unchanged by quantisation, and several tests below rely on that to
    // compare an imported kernel with the raw one.
    for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(i % 7) * 0.25f - 0.75f;
    return array_of(v, shape);
}

// Builds the layer value that the import hooks read. The weights go in by position, kernel first
// and bias second, and the tests read params 0 and 1 back in that order. Layers whose test does
// not depend on the input size leave in_shapes empty.
Value record(const std::string& cls, const std::string& name, const std::string& config, std::vector<NdArrayPtr> weights,
             std::vector<std::vector<std::int64_t>> in_shapes = {}) {
    ValueMap m;
    m.insert_or_assign("class_name", Value(cls));
    m.insert_or_assign("name", Value(name));
    Value cfg = json_value(config);
    // Only a text activation is copied to the top level. A quantiser written as a record leaves
    // this Value empty and is found in the config alone, so both forms reach the importer in
    // different places. It has to be read here, before cfg is moved into the map below.
    const Value act = cfg.as_map().contains("activation") && cfg.as_map().at("activation").is_string()
                          ? cfg.as_map().at("activation")
                          : Value();
    m.insert_or_assign("config", std::move(cfg));
    ValueList w;
    for (auto& a : weights) w.push_back(Value(a));
    m.insert_or_assign("weights", Value(std::move(w)));
    // The key is present with an empty list, so nothing but the order of the weights tells a
    // kernel from a bias.
    m.insert_or_assign("weight_names", Value(ValueList{}));
    ValueList shapes;
    for (auto& s : in_shapes) shapes.push_back(Value(s));
    m.insert_or_assign("input_shapes", Value(std::move(shapes)));
    m.insert_or_assign("activation", act);
    return Value(std::move(m));
}

// Calls the hook of one layer class directly, without a model around it. The result is the list of
// layers that one Keras layer becomes, in the order data flows through them: a conversion of the
// input first, then the layer with the weights, then its activation.
std::vector<AILayerDescription> import_with(const LayerClassInfo& cls, const Value& layer) {
    // The values are matched to the call's fields by position, so a change to the order of those
    // fields must be followed here. Apart from the layer, everything is null, false or empty.
    const KerasImportCall call{nullptr, false, Value(), layer, Value(ValueList{}), nullptr, nullptr, Value()};
    return cls.import_keras(call);
}

// An absent key, or a description with no attribute map, gives the text <missing> instead of an
// exception, so a comparison fails with a readable message and a test can also expect the absence.
// The marker is static because a reference to it is returned; otherwise the reference points into
// d, which must outlive its use.
const Value& attribute(const AILayerDescription& d, const std::string& key) {
    static const Value missing("<missing>");
    return d.attributes && d.attributes->contains(key) ? d.attributes->at(key) : missing;
}

// Index 0 is the kernel and 1 the bias, where there is one. An index past the end throws from at()
// and fails the test.
std::vector<double> values_of(const AILayerDescription& d, std::size_t i) { return d.params.at(i).value.as_array()->to_doubles(); }

const AIFormat& pm1() {
    static const AIFormat f(AIFormatType::SIGNED, 1, {2.0}, {-0.5}, AIQuantizerType::UNIFORM);
    return f;
}

// One scale and one zero point for the whole tensor. For a uniform format with zero point 0, scale
// is the step between neighbouring values: 4 signed bits with scale 0.125 run from -8/8 to 7/8.
AIFormat fmt_of(AIFormatType t, int bits, double scale, AIZeroPoint zero = 0, AIQuantizerType q = AIQuantizerType::UNIFORM) {
    return AIFormat(t, bits, {scale}, {zero}, q);
}

// Same kind, size, quantiser, scales and zero points (AIFormat's == leaves the scales out).
void expect_format(const AIFormat& got, const AIFormat& want, const std::string& what) {
    // The printed forms carry the scale, so a 4-bit format with steps of 1/8 fails against one
    // with steps of 1/4, and the failure shows both texts.
    EXPECT_EQ(got.str(), want.str()) << what;
    EXPECT_EQ(got.is_minus_plus_one(), want.is_minus_plus_one()) << what;
}

// A complete convolution config apart from the filter count and the quantisers. The extra text is
// spliced in before the closing brace, so it must begin with a comma. If it repeats a key, the
// later value replaces the earlier one when the JSON is parsed; the QKeras test below uses this to
// put a quantiser in place of the linear activation.
std::string conv_cfg(const std::string& extra, const std::string& padding = "same") {
    return R"({"kernel_size": [3, 3], "strides": [1, 1], "dilation_rate": [1, 1], "padding": ")" + padding +
           R"(", "data_format": "channels_last", "activation": "linear")" + extra + "}";
}

// JSON text, not a parsed value, since it is used both as a whole entry and spliced into larger
// configs. The case tables keep its c_str() pointer, which stays valid because the string is
// constant and lives as long as the program.
const std::string kSteSign = R"({"class_name": "SteSign", "config": {"clip_value": 1.0}})";

}  // namespace

// ---------------------------------------------------------------- the quantisers

TEST(KerasQuantizers, OutputFormatsFollowTheQuantisersGrids) {
    const auto S = AIFormatType::SIGNED, U = AIFormatType::UNSIGNED;
    // larq chooses which framework's function works out the format. weights is passed on for Larq
    // alone, where the same quantiser can have one format for activations and another for weights.
    struct Case {
        const char* entry;
        bool larq;
        bool weights;
        AIFormat want;
    };
    // In the entries written as a call, the space after the closing parenthesis is needed by C++:
    // a parenthesis followed directly by a quote would end the raw string there. The parser
    // therefore has to accept text with a space at its end. Entries without parentheses, such as
    // "ste_sign", need no space.
    const std::vector<Case> cases = {
        // QKeras, record form: 4 bits, 0 integer bits, one sign bit: steps of 2^-3.
        {R"({"class_name": "quantized_bits", "config": {"bits": 4, "integer": 0, "symmetric": 1, "alpha": 1, "keep_negative": true}})",
         false, false, fmt_of(S, 4, 0.125)},
        // The older text form: 8 bits with 3 integer bits: steps of 2^(3-7).
        {R"("quantized_bits(8,3,1) ")", false, false, fmt_of(S, 8, 0.0625)},
        {R"("quantized_bits(4, 1, keep_negative=False) ")", false, false, fmt_of(U, 4, 0.125)},
        {R"("quantized_relu(4,2) ")", false, false, fmt_of(U, 4, 0.25)},
        // A negative_slope takes a sign bit: steps of 2^(2-7), the slope's side down to -1.
        {R"({"class_name": "quantized_relu", "config": {"bits": 8, "integer": 2, "negative_slope": 0.25, "qnoise_factor": 1.0}})",
         false, false, fmt_of(S, 8, 1.0 / 32)},
        {R"({"class_name": "quantized_relu", "config": {"bits": 6, "integer": 0}})", false, false, fmt_of(U, 6, 1.0 / 64)},
        {R"("quantized_tanh(4) ")", false, false, fmt_of(S, 4, 0.125)},
        {R"({"class_name": "binary", "config": {"use_01": false, "alpha": null}})", false, false, pm1()},
        {R"("binary(use_01=True) ")", false, false, fmt_of(U, 1, 1.0)},
        {R"("stochastic_binary() ")", false, false, pm1()},
        {R"("ternary() ")", false, false, fmt_of(S, 2, 1.0)},
        // Larq: the record, the alias text and the Keras 3 record name the same quantiser.
        {kSteSign.c_str(), true, false, pm1()},
        {R"("ste_sign")", true, true, pm1()},
        {R"({"module": "larq.quantizers", "class_name": "SteSign", "config": {"clip_value": 1.0}, "registered_name": "larq>SteSign"})",
         true, false, pm1()},
        {R"({"class_name": "ApproxSign", "config": {}})", true, false, pm1()},
        {R"({"class_name": "SwishSign", "config": {"beta": 5.0}})", true, false, pm1()},
        {R"({"class_name": "SteHeaviside", "config": {"clip_value": 1.0}})", true, false, fmt_of(U, 1, 1.0)},
        // DoReFa, 2 bits: activations 0, 1/3, 2/3, 1.
        {R"({"class_name": "DoReFa", "config": {"k_bit": 2, "mode": "activations"}})", true, false,
         fmt_of(U, 2, 1.0 / 3.0, 0, AIQuantizerType::DOREFA)},
        // Weights -1, -1/3, 1/3, 1 have no zero: one bit is the +-1 format, more keep float values.
        {R"({"class_name": "DoReFaQuantizer", "config": {"k_bit": 1, "mode": "weights"}})", true, true, pm1()},
        {R"({"class_name": "DoReFaQuantizer", "config": {"k_bit": 2, "mode": "weights"}})", true, true,
         *AIFormat::get_default_float32()},
    };
    // The steps follow from the arguments. For quantized_bits the step is 2^(integer - bits + 1)
    // with a sign bit and 2^(integer - bits) without: 4 bits with 1 integer bit and
    // keep_negative=False give 2^(1-4) = 1/8. For quantized_relu without a slope, 4 bits with 2
    // integer bits give 2^(2-4) = 1/4.
    for (const Case& c : cases) {
        const auto q = parse_keras_quantizer(json_value(c.entry), "here");
        // The result is dereferenced on the next line, so an entry that reads as no quantiser has
        // to stop the test here.
        ASSERT_TRUE(q) << c.entry;
        const AIFormatPtr got = c.larq ? larq_compute_output_format(*q, "here", c.weights) : qkeras_compute_output_format(*q, "here");
        expect_format(*got, c.want, c.entry);
    }
    // A sign kernel scaled by each channel's mean magnitude keeps float values.
    const auto mas = parse_keras_quantizer(json_value(R"({"class_name": "MagnitudeAwareSign", "config": {}})"), "here");
    // This compares the two pointers, not the formats behind them, so the function must return the
    // shared default float format itself; an equal format built anew would fail.
    EXPECT_EQ(larq_compute_output_format(*mas, "here", true), AIFormat::get_default_float32());
    // No quantiser: null, an empty text.
    EXPECT_FALSE(parse_keras_quantizer(Value(), "here"));
    EXPECT_FALSE(parse_keras_quantizer(Value(""), "here"));
}

// Quantisers that parse but cannot be expressed must raise an error that names the layer, the
// quantiser and the argument at fault. The names are rebuilt from the parsed arguments, so a
// record appears in call form too: the SteSign record is reported as SteSign(clip_value=1.0).
TEST(KerasQuantizers, OthersAreRefusedByName) {
    struct Case {
        const char* entry;
        bool larq;
        const char* part;
    };
    // Each part is a piece of the expected message, not the whole of it. The third argument of
    // quantized_relu in the text form is use_sigmoid and the fourth is negative_slope, which is
    // why (4, 0, 1) is refused for use_sigmoid, while the slopes here are given by name.
    const std::vector<Case> refused = {
        {R"("quantized_relu_po2(4) ")", false, "the quantiser quantized_relu_po2(4) is not supported"},
        {R"("quantized_po2(4) ")", false, "the quantiser quantized_po2(4) on activations"},
        {R"({"class_name": "quantized_bits", "config": {"bits": 4, "alpha": "auto"}})", false, "with alpha 'auto'"},
        {R"("quantized_relu(4, 0, negative_slope=2) ")", false, "with a negative_slope above 1 (its values pass the bits' range)"},
        // 2^-4 of 8 steps below zero is half a step.
        {R"("quantized_relu(4, 0, negative_slope=0.0625) ")", false, "with a negative_slope below one step of the grid"},
        {R"("quantized_relu(4, 0, 1) ")", false, "with use_sigmoid"},
        {R"({"class_name": "quantized_bits", "config": {"bits": 4, "qnoise_factor": 0.5}})", false, "with qnoise_factor 0.5"},
        {R"({"class_name": "SteTern", "config": {}})", true, "the quantiser SteTern() is not supported"},
        {R"({"class_name": "MagnitudeAwareSign", "config": {}})", true, "on activations"},
        // A Larq quantiser where a QKeras one belongs, and the other way round.
        {kSteSign.c_str(), false, "SteSign(clip_value=1.0) is not supported"},
        {R"("binary() ")", true, "binary() is not supported"},
    };
    for (const Case& c : refused) {
        // Parsing stands outside the checked call, so it must succeed even for a quantiser that
        // nothing supports. The refusal comes from the format function, which knows the framework
        // and the use.
        const auto q = parse_keras_quantizer(json_value(c.entry), "Keras layer 'l' (X)");
        // The Larq function is called without its third argument, which means activations.
        // MagnitudeAwareSign is therefore refused here although the test above accepts it for
        // weights, where its scales can be taken from the kernel.
        const std::string msg = message_of<NotImplementedError>(
            [&] { c.larq ? larq_compute_output_format(*q, "Keras layer 'l' (X)") : qkeras_compute_output_format(*q, "Keras layer 'l' (X)"); });
        EXPECT_NE(msg.find("NOT IMPLEMENTED: Keras layer 'l' (X): "), std::string::npos) << msg;
        EXPECT_NE(msg.find(c.part), std::string::npos) << msg;
    }
    // A slope that is no power of two breaks a rule of QKeras itself, so the model is reported as
    // invalid, not as unsupported. The order of the arguments is kept in the message, and unnamed
    // ones stay unnamed.
    const auto slope = parse_keras_quantizer(Value("quantized_relu(4, 0, 0, 0.3)"), "Keras layer 'l' (X)");
    EXPECT_EQ(message_of<InvalidModelError>([&] { qkeras_compute_output_format(*slope, "Keras layer 'l' (X)"); }),
              "Keras layer 'l' (X): quantized_relu(4, 0, 0, 0.3) has negative_slope 0.3, not a power of two (QKeras requires one)");
    // Here the parser itself throws, since the argument list has no end. The message quotes the
    // text as it was given, because there are no parsed arguments to rebuild it from.
    EXPECT_EQ(message_of<InvalidModelError>([] { parse_keras_quantizer(Value("quantized_bits(4,"), "Keras layer 'l' (X)"); }),
              "Keras layer 'l' (X): the quantiser 'quantized_bits(4,' cannot be read (an argument list that does not close)");
}

// The Larq quantiser is applied to the whole parameter list of a layer, but may change the first
// entry only.
TEST(KerasQuantizers, LarqKernelQuantisationOfTheKernelOnly) {
    struct Case {
        const char* entry;
        std::vector<float> kernel;
        NdShape shape;
        std::vector<double> want;
    };
    // The 2-bit DoReFa case, traced: tanh gives 0.762, -0.462 and 0. Dividing by twice the largest
    // magnitude and adding 0.5 gives 1, 0.197 and 0.5; times 3 that is 3, 0.59 and 1.5, which
    // round to 3, 1 and 2. Divided by 3, doubled and less 1, they are 1, -1/3 and 1/3. So a zero
    // weight does not stay zero.
    const double third = 1.0 / 3.0;
    // Kernels are listed row by row with the output channel as the last axis. In the
    // MagnitudeAwareSign case channel 0 holds 0.5 and -1.5 (mean magnitude 1) and channel 1 holds
    // -1 and 3 (mean 2). A scale taken over the rows would give other values. SteHeaviside sends 0
    // to 0, unlike the sign quantisers, which send it to +1.
    const std::vector<Case> cases = {
        // sign(0) is +1.
        {kSteSign.c_str(), {0.3f, -0.2f, 0.0f, -1.5f}, {2, 2}, {1, -1, 1, -1}},
        {R"("approx_sign")", {-0.0001f, 2.0f}, {1, 2}, {-1, 1}},
        // Per output channel (last axis): means 1.0 and 2.0.
        {R"({"class_name": "MagnitudeAwareSign", "config": {"clip_value": 1.0}})", {0.5f, -1.0f, -1.5f, 3.0f}, {2, 2}, {1, -2, -1, 2}},
        {R"({"class_name": "SteHeaviside", "config": {}})", {0.3f, -0.2f, 0.0f, 4.0f}, {2, 2}, {1, 0, 0, 1}},
        // tanh squashed, halved by the largest magnitude, 3 steps (ties to even), back to [-1, 1].
        {R"({"class_name": "DoReFa", "config": {"k_bit": 2, "mode": "weights"}})", {1.0f, -0.5f, 0.0f}, {3}, {1, -third, third}},
    };
    for (const Case& c : cases) {
        const auto q = parse_keras_quantizer(json_value(c.entry), "here");
        const auto pq = larq_get_params_quantizer(*q, "here");
        // The parameter quantiser can be absent, so it is checked before it is called.
        ASSERT_TRUE(pq) << c.entry;
        const NdArrayPtr bias = array_of({0.25f, -0.75f}, {2});
        std::vector<NdArrayPtr> params{array_of(c.kernel, c.shape), bias};
        (*pq)(params);
        // Read from the list after the call, since the quantiser may have put a new array in the
        // first place.
        const auto got = params[0]->to_doubles();
        ASSERT_EQ(got.size(), c.want.size()) << c.entry;
        // A tolerance is needed because 1/3 has no exact float.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-6) << c.entry << " @" << i;
        EXPECT_EQ(params[0]->shape(), c.shape);
        // Compares the pointers: the entry must still be the very array that was passed in, not a
        // copy.
        EXPECT_EQ(params[1], bias) << "the bias is left as it is";
    }
}

// Checks the numbers a QKeras kernel is given at import, as distinct from the format that holds
// them. Rounding comes first, then the limit of the codes, then a fixed alpha.
TEST(KerasQuantizers, QKerasWeightValuesOnTheQuantisersGrid) {
    struct Case {
        const char* entry;
        std::vector<float> in;
        std::vector<double> want;
    };
    // Two cases traced. On steps of 1/8, 0.3 is 2.4 steps, rounds to 2 and gives 0.25, while 1.5
    // is 12 steps, stops at code 7 and gives 0.875. For quantized_po2(4), log2 of 5 is 2.32, so -5
    // becomes -2^2 = -4; log2 of 100 is 6.64, which is held at 3 and gives 8.
    const std::vector<Case> cases = {
        // Steps of 1/8, codes -7..7 (symmetric); 0.5 and 1.5 steps round to even.
        {R"("quantized_bits(4,0,1) ")", {0.3f, -0.3f, 0.0625f, 0.1875f, 1.5f, -1.5f}, {0.25, -0.25, 0.0, 0.25, 0.875, -0.875}},
        // Not symmetric: the bottom code -8.
        {R"({"class_name": "quantized_bits", "config": {"bits": 4, "integer": 0, "symmetric": 0}})", {-1.5f, 1.5f}, {-1.0, 0.875}},
        // Steps of 1/16, codes -128..127.
        {R"("quantized_bits(8,3,1) ")", {100.0f, 0.03125f, 0.09375f}, {127.0 / 16, 0.0, 0.125}},
        // Unsigned, steps of 1/8, codes 0..15.
        {R"("quantized_bits(4, 1, keep_negative=False) ")", {-0.3f, 3.0f, 0.3f}, {0.0, 1.875, 0.25}},
        {R"("binary() ")", {0.0f, -0.1f, 2.0f}, {1, -1, 1}},
        // The 0/1 form is sign(x) moved to 0/1: 1 from 0 up.
        {R"("binary(use_01=True) ")", {0.5f, 0.49f, 0.0f, -0.01f, -3.0f}, {1, 1, 1, 0, 0}},
        // Ternary: sign(x) where |x| reaches the threshold (0.33 unless given), times a fixed alpha;
        // the stochastic ones compute so at inference.
        {R"("ternary() ")", {0.34f, 0.32f, -0.33f, -0.2f, 0.0f}, {1, 0, -1, 0, 0}},
        {R"({"class_name": "ternary", "config": {"alpha": 0.5, "threshold": 0.1, "use_stochastic_rounding": false, "number_of_unrolls": 5}})",
         {0.125f, -0.09f, -2.0f}, {0.5, 0.0, -0.5}},
        {R"("stochastic_ternary(threshold=0.5) ")", {0.5f, 0.45f, -0.75f}, {1, 0, -1}},
        {R"("stochastic_binary() ")", {0.0f, -0.1f}, {1, -1}},
        {R"("binary(alpha=0.25) ")", {0.0f, -0.1f}, {0.25, -0.25}},
        // Powers of two: sign(x) (+1 for 0) 2^round(log2 |x|); 4 bits leave the exponents -4..3
        // (one bit for the sign of x, one for the exponent's), tiny values take 2^-4.
        {R"("quantized_po2(4) ")", {0.3f, -5.0f, 100.0f, 0.001f, 0.0f, -0.75f}, {0.25, -4, 8, 0.0625, 0.0625, -1}},
        // max_value 1 caps |x| and frees the exponent's sign bit: -8..7.
        {R"("quantized_po2(4, 1) ")", {3.0f, 0.3f, -0.003f}, {1, 0.25, -0.00390625}},
        // Even exponents: twice the rounded log2 of sqrt|x|, up to 2 (-4..3 made even), doubled.
        {R"({"class_name": "quantized_po2", "config": {"bits": 4, "max_value": null, "quadratic_approximation": true}})",
         {0.3f, 5.0f, 100.0f}, {0.25, 4, 16}},
        {R"("quantized_po2(4, log2_rounding='floor') ")", {0.3f, 0.7f, -1.9f}, {0.25, 0.5, -1}},
        // A fixed alpha scales the rounded values: 0.3 rounds to 0.25 first.
        {R"("quantized_bits(4,0,1,alpha=0.5) ")", {0.3f, -2.0f}, {0.125, -0.4375}},
    };
    for (const Case& c : cases) {
        const auto q = parse_keras_quantizer(json_value(c.entry), "here");
        // The input is a vector. That is allowed for fixed alphas; the automatic ones are refused
        // on a vector, as a later test checks.
        const auto got = qkeras_quantize_weights(*q, *array_of(c.in, {static_cast<std::int64_t>(c.in.size())}), "here")->to_doubles();
        ASSERT_EQ(got.size(), c.want.size()) << c.entry;
        // The expected values are sums of a few powers of two and so exact in float. Only a
        // difference of a few units in the last place passes, which a wrong code or exponent
        // cannot hide in.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.want[i]) << c.entry << " @" << i;
    }
}

// Automatic alphas fit one scale per output channel (the last axis) to the kernel itself. The
// reference is numpy written from the quantisers' published definitions: binary scales sign(x)
// by mean(x q) / (mean(q q) + eps); ternary starts from 2/3 of the largest magnitude and
// alternates the threshold (half the scale) and that fit; "auto_po2" rounds each scale's log2.
TEST(KerasQuantizers, QKerasAutomaticAlphasFitEachOutputChannel) {
    // The script reads the kernel and its shape as JSON from standard input and prints one line of
    // values per quantiser, with repr so that no digits are lost. Its lines start at column 0
    // because Python reads their indentation. eps keeps the division and the log2 defined when a
    // channel's q is all zeros.
    const char* reference = R"(
import json, sys
import numpy as np
eps = 1e-7
d = json.load(sys.stdin)
x = np.array(d["x"], dtype=np.float64).reshape(d["shape"])
axes = tuple(range(x.ndim - 1))
def fit(q, po2):
    s = np.mean(x * q, axis=axes, keepdims=True) / (np.mean(q * q, axis=axes, keepdims=True) + eps)
    return 2.0 ** np.round(np.log2(s + eps)) if po2 else s
def binary(po2, use_01=False):
    q = np.where(x >= 0, 1.0, -1.0)
    if use_01: q = (q + 1.0) / 2.0
    return fit(q, po2) * q
def ternary(po2, unrolls=5):
    s = 2.0 * np.max(np.abs(x), axis=axes, keepdims=True) / 3.0
    if po2: s = 2.0 ** np.round(np.log2(s + eps))
    for _ in range(unrolls):
        v = s * np.round(x / s)
        q = (np.abs(v) >= s / 2.0) * np.sign(x)
        s = fit(q, po2)
    return s * q
for r in [binary(False), binary(True), binary(False, True), ternary(False), ternary(True), ternary(True, 2)]:
    print(" ".join(repr(float(v)) for v in r.ravel()))
)";
    // A normal-looking kernel of 4 inputs and 3 channels of different spreads, no ties.
    const NdShape shape{4, 3};
    std::vector<float> kernel;
    // In row order i % 3 is the channel, so the three channels have amplitudes of 0.4, 0.8 and
    // 1.2. One scale shared by all of them would miss the expected values.
    for (int i = 0; i < 12; ++i) kernel.push_back(static_cast<float>(std::sin(1.7 * i + 0.3) * (1 + i % 3) * 0.4));
    // The floats are written out with enough digits to be read back unchanged, so the script and
    // the code under test start from the same kernel.
    nlohmann::json in = {{"x", kernel}, {"shape", shape}};
    const auto run = corvane::testing_support::python_script("qkeras_auto_alpha", reference, in.dump());
    // The test is skipped both when Python is not found and when the script ends with an error, as
    // it does without numpy. A mistake made while editing the script therefore shows as a skip
    // with its output, not as a failure.
    if (!run || !run->exited_with(0)) GTEST_SKIP() << "no python3 with numpy: " << (run ? run->out : "");
    const std::vector<std::string> lines = run->lines();
    // The order must match the list in the script's last loop, since line c of the output is
    // compared with entry c. Entries that give no number_of_unrolls are compared with the script's
    // default of 5; the last one passes alpha, threshold, use_stochastic_rounding and
    // number_of_unrolls by position and stops after 2.
    const std::vector<const char*> entries = {
        R"("binary(alpha='auto') ")",
        R"({"class_name": "binary", "config": {"use_01": false, "alpha": "auto_po2", "use_stochastic_rounding": false}})",
        R"("binary(use_01=True, alpha='auto') ")",
        R"({"class_name": "ternary", "config": {"alpha": "auto", "threshold": null, "use_stochastic_rounding": false, "number_of_unrolls": 5}})",
        R"("stochastic_ternary(alpha='auto_po2') ")",
        R"("ternary('auto_po2', None, False, 2) ")",
    };
    // Stops before lines[c] could be read past its end.
    ASSERT_EQ(lines.size(), entries.size()) << run->out;
    for (std::size_t c = 0; c < entries.size(); ++c) {
        // The third argument says that the quantiser is for weights. Without it an automatic alpha
        // is refused, as the next test shows.
        const auto q = parse_keras_quantizer(json_value(entries[c]), "here");
        // The scaled values are kept exactly, as floats.
        EXPECT_EQ(qkeras_compute_output_format(*q, "here", true), AIFormat::get_default_float32()) << entries[c];
        const auto got = qkeras_quantize_weights(*q, *array_of(kernel, shape), "here")->to_doubles();
        std::istringstream want_line(lines[c]);
        std::vector<double> want;
        for (double w; want_line >> w;) want.push_back(w);
        ASSERT_EQ(got.size(), want.size()) << entries[c];
        // The reference works in double precision and the imported kernel is float, so the values
        // agree closely but not to the last bit.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << entries[c] << " @" << i;
    }
}

// Covers the refusals of the weight path, and keeps apart two kinds of error: NotImplementedError
// for a valid quantiser that is not built, InvalidModelError for arguments that make no sense.
TEST(KerasQuantizers, QKerasAlphasThatAreNotBuiltAreNamed) {
    const std::string where = "Keras layer 'l' (QDense)";
    struct Case {
        const char* entry;
        NdShape shape;
        const char* why;
    };
    // The shape is part of the case: ternary with alpha 'auto' is accepted for the 4 by 3 kernel
    // above and refused only because {4} is a vector. Along its last axis each element would be a
    // channel of its own.
    const std::vector<Case> refused = {
        // A bias: QKeras releases fit one scale, or one per element.
        {R"("ternary(alpha='auto') ")", {4}, "the quantiser ternary(alpha='auto') on a vector (QKeras releases differ"},
        {R"("binary(alpha='auto_po2', elements_per_scale=2) ")", {2, 2}, "with elements_per_scale 2"},
        {R"("quantized_bits(4, 0, 1, alpha='auto') ")", {2, 2}, "with alpha 'auto' (the automatic scales of quantized_bits differ"},
        {R"("quantized_relu_po2(4) ")", {2, 2}, "the quantiser quantized_relu_po2(4) is not supported"},
    };
    for (const Case& c : refused) {
        const auto q = parse_keras_quantizer(json_value(c.entry), where);
        // Filled with 0.5. The refusals depend on the quantiser and the shape, not on the values.
        const std::vector<float> zeros(static_cast<std::size_t>(shape_size(c.shape)), 0.5f);
        const std::string msg = message_of<NotImplementedError>([&] { qkeras_quantize_weights(*q, *array_of(zeros, c.shape), where); });
        // rfind with position 0 matches only at the start, so the message must begin with this
        // text, not merely contain it.
        EXPECT_EQ(msg.rfind("NOT IMPLEMENTED: " + where + ": the quantiser ", 0), 0u) << msg;
        EXPECT_NE(msg.find(c.why), std::string::npos) << msg;
    }
    // The activation quantisers have no weight form.
    const auto relu = parse_keras_quantizer(json_value(R"("quantized_relu(4,2) ")"), where);
    // This quantiser has a format as an activation, so knowing the format is not enough to accept
    // it for weights. The message shows the arguments with a space after the comma, which the
    // entry does not have.
    EXPECT_EQ(message_of<NotImplementedError>([&] { qkeras_quantize_weights(*relu, *array_of({0.5f}, {1}), where); }),
              "NOT IMPLEMENTED: " + where + ": the quantiser quantized_relu(4, 2) as a weight or bias quantiser");
    // On activations the scale would be the data's own.
    const auto act = parse_keras_quantizer(json_value(R"("binary(alpha='auto') ")"), where);
    // Called without the weights argument. The scale would have to be fitted to each input at run
    // time, and no fixed format can hold that.
    EXPECT_NE(message_of<NotImplementedError>([&] { qkeras_compute_output_format(*act, where); }).find("on activations"),
              std::string::npos);
    const auto none = parse_keras_quantizer(json_value(R"("ternary(alpha='auto', number_of_unrolls=0) ")"), where);
    // The threshold and the scale are fitted only inside the unrolls, so with none of them there
    // would be no quantised kernel to return.
    EXPECT_EQ(message_of<InvalidModelError>([&] { qkeras_quantize_weights(*none, *array_of({1, 2, 3, 4}, {2, 2}), where); }),
              where + ": ternary(alpha='auto', number_of_unrolls=0) has number_of_unrolls 0: the automatic alpha needs at least one");
    const auto negative = parse_keras_quantizer(json_value(R"("ternary(alpha=-1) ")"), where);
    // A wrong alpha is already found when the format is asked for, before a kernel is looked at.
    EXPECT_EQ(message_of<InvalidModelError>([&] { qkeras_compute_output_format(*negative, where, true); }),
              where + ": ternary(alpha=-1) has alpha -1, not a positive number");
}

// ---------------------------------------------------------------- convolutions

TEST(KerasQuantizedConv, LarqConvolutionIsAConversionThenTheBinaryConvolution) {
    // Kernel axes are height, width, input channels and output channels, so the bias has one value
    // for each of the 8 outputs.
    const NdArrayPtr k = ramp_of({3, 3, 4, 8}), b = ramp_of({8});
    const auto out = import_with(Conv2D::class_record,
                                 record("QuantConv2D", "q",
                                        conv_cfg(R"(, "filters": 8, "groups": 1, "use_bias": true, "pad_values": 1.0,
                                                 "input_quantizer": )" + kSteSign + R"(, "kernel_quantizer": )" + kSteSign),
                                        {k, b}, {{1, 6, 6, 4}}));
    // The input quantiser becomes a layer of its own in front. The layer that ends the list keeps
    // the Keras name q and the added one gets a suffix; the same holds wherever an import gives
    // several layers.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].name, "q_conv");
    EXPECT_EQ(out[0].layer_type, AILayerType::CONVERSION);
    EXPECT_TRUE(out[0].attributes->empty());
    ASSERT_EQ(out[0].formats.size(), 1u);
    EXPECT_TRUE(out[0].formats.at("out_0")->is_minus_plus_one());
    EXPECT_TRUE(out[0].params.empty());
    const auto& c = out[1];
    EXPECT_EQ(c.name, "q");
    EXPECT_EQ(c.layer_type, AILayerType::CONV_2D);
    // The config holds 1.0 and the attribute is expected as the integer 1, one of the three pad
    // values allowed with a +-1 input.
    EXPECT_EQ(attribute(c, "pad_value"), Value(1));
    EXPECT_TRUE(c.formats.at("weights")->is_minus_plus_one());
    EXPECT_EQ(c.formats.at("bias"), AIFormat::get_default_float32());
    EXPECT_EQ(c.formats.at("out_0"), AIFormat::get_default_float32());
    // The kernel is the signs of the file's kernel; the bias is the file's.
    const auto file_kernel = k->to_doubles(), got = values_of(c, 0);
    ASSERT_EQ(got.size(), file_kernel.size());
    // The ramp contains zeros, so this also checks that sign(0) is +1 in the imported kernel.
    // ASSERT stops at the first wrong element instead of reporting up to 288.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], file_kernel[i] >= 0 ? 1.0 : -1.0) << i;
    EXPECT_EQ(values_of(c, 1), b->to_doubles());
}

// With a +-1 input only 1, -1 and 0 can be padded. The value is used for "same" padding; "valid"
// adds no border, so the attribute is 0 whatever the config says, even for a 0.5 that would be
// refused otherwise.
TEST(KerasQuantizedConv, LarqPadValues) {
    struct Case {
        const char* kind;
        const char* padding;
        const char* pad_values;
        bool pm1_input;
        Value want;
    };
    const std::vector<Case> cases = {
        {"QuantConv2D", "same", "1.0", true, Value(1)},
        {"QuantConv2D", "same", "-1", true, Value(-1)},
        {"QuantConv2D", "same", "0.0", true, Value(0)},
        {"QuantConv2D", "valid", "0.5", true, Value(0)},
        // Without a +-1 input the value is taken as the config holds it.
        {"QuantConv2D", "same", "0.5", false, Value(0.5)},
        // Larq pads a depthwise layer with pad_values too: 0 is zero padding, not +1.
        {"QuantDepthwiseConv2D", "same", "0.0", true, Value(0)},
        {"QuantDepthwiseConv2D", "same", "1", true, Value(1)},
        {"QuantDepthwiseConv2D", "same", "-1.0", true, Value(-1)},
        {"QuantDepthwiseConv2D", "same", "0.25", false, Value(0.25)},
        {"QuantDepthwiseConv2D", "valid", "-0.5", true, Value(0)},
    };
    for (const Case& c : cases) {
        const bool dw = std::string(c.kind) == "QuantDepthwiseConv2D";
        // The two kinds name their channel count differently: a depthwise layer has
        // depth_multiplier and a kernel ending in 1, a plain one has filters and groups and a
        // kernel ending in 4.
        const std::string extra = std::string(dw ? R"(, "depth_multiplier": 1)" : R"(, "filters": 4, "groups": 1)") +
                                  R"(, "use_bias": false, "pad_values": )" + c.pad_values +
                                  (c.pm1_input ? ", \"input_quantizer\": \"ste_sign\"" : ", \"input_quantizer\": null");
        const auto out = import_with(Conv2D::class_record, record(c.kind, "q", conv_cfg(extra, c.padding),
                                                                  {ramp_of({3, 3, 4, dw ? 1 : 4})}, {{1, 6, 6, 4}}));
        // The +-1 input adds the conversion layer. It comes first, so back() is the convolution in
        // both cases.
        ASSERT_EQ(out.size(), c.pm1_input ? 2u : 1u) << c.kind << " " << c.pad_values;
        EXPECT_EQ(attribute(out.back(), "pad_value"), c.want) << c.kind << " " << c.padding << " " << c.pad_values;
    }
    // The same 0.5 passes in the table with "valid" padding, and with "same" padding when there is
    // no input quantiser. Only the two together, a +-1 input and a border to fill, cause the
    // refusal.
    const std::string msg = message_of<NotImplementedError>([] {
        import_with(Conv2D::class_record,
                    record("QuantConv2D", "q",
                           conv_cfg(R"(, "filters": 4, "groups": 1, "use_bias": false, "pad_values": 0.5, "input_quantizer": "ste_sign")"),
                           {ramp_of({3, 3, 4, 4})}, {{1, 6, 6, 4}}));
    });
    EXPECT_EQ(msg, "Keras layer 'q' (QuantConv2D) (padded with 0.5)is not supported (padding valid values are 1, -1, 0)");
    // A depthwise layer padded with -0.5 is neither +-1 nor zero padding: refused, not read as -1.
    const std::string dw_msg = message_of<NotImplementedError>([] {
        import_with(Conv2D::class_record,
                    record("QuantDepthwiseConv2D", "q",
                           conv_cfg(R"(, "depth_multiplier": 1, "use_bias": false, "pad_values": -0.5, "input_quantizer": "ste_sign")"),
                           {ramp_of({3, 3, 4, 1})}, {{1, 6, 6, 4}}));
    });
    EXPECT_EQ(dw_msg, "Keras layer 'q' (QuantDepthwiseConv2D) (padded with -0.5)is not supported (padding valid values are 1, -1, 0)");
}

TEST(KerasQuantizedConv, LarqDepthwiseBiasTakesTheDepthwiseQuantisersFormat) {
    // As the framework's own reading has it: the bias format is the depthwise quantiser's (+-1
    // here), not float as for QuantConv2D. The kernel is quantised with it, as Larq does (its signs,
    // sign(0) = +1): left raw, the +-1 format stood for values that are not +-1, so the binary
    // weights could not be written and a float fallback computed with the raw kernel.
    const NdArrayPtr k = ramp_of({3, 3, 4, 1}), b = ramp_of({4});
    const auto out = import_with(Conv2D::class_record,
                                 record("QuantDepthwiseConv2D", "qdw",
                                        conv_cfg(R"(, "depth_multiplier": 1, "use_bias": true, "depthwise_quantizer": )" + kSteSign),
                                        {k, b}, {{1, 6, 6, 4}}));
    // No input quantiser is given here, so there is no conversion in front.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].formats.at("weights")->is_minus_plus_one());
    EXPECT_TRUE(out[0].formats.at("bias")->is_minus_plus_one());
    // Worked out from the raw kernel with zero counted as positive, so a kernel that was left raw
    // fails at its first 0.25.
    std::vector<double> signs;
    for (double v : k->to_doubles()) signs.push_back(v >= 0.0 ? 1.0 : -1.0);
    EXPECT_EQ(values_of(out[0], 0), signs);
    EXPECT_EQ(attribute(out[0], "is_depthwise"), Value(true));
    // A depthwise convolution has one group per input channel, which is the 4 in the kernel's
    // third axis.
    EXPECT_EQ(attribute(out[0], "groups"), Value(4));
}

TEST(KerasQuantizedConv, QKerasFormatsComeFromTheQuantisers) {
    const NdArrayPtr k = ramp_of({3, 3, 4, 8}), b = ramp_of({8});
    // Without quantisers: float, pad value 0, no conversion.
    auto out = import_with(Conv2D::class_record,
                           record("QConv2D", "qc", conv_cfg(R"(, "filters": 8, "groups": 1, "use_bias": true,
                                                             "kernel_quantizer": null, "bias_quantizer": null)"),
                                  {k, b}, {{1, 6, 6, 4}}));
    // A linear activation adds no layer.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].formats.at("weights"), AIFormat::get_default_float32());
    EXPECT_EQ(out[0].formats.at("bias"), AIFormat::get_default_float32());
    EXPECT_EQ(attribute(out[0], "pad_value"), Value(0));
    // Record and text forms (the ramp's values lie on both grids); a quantiser activation becomes
    // its own layer with the quantiser's output format.
    out = import_with(Conv2D::class_record,
                      record("QConv2D", "qc",
                             conv_cfg(R"(, "filters": 8, "groups": 1, "use_bias": true,
                                      "kernel_quantizer": {"class_name": "quantized_bits", "config": {"bits": 4, "integer": 0, "keep_negative": true}},
                                      "bias_quantizer": "quantized_bits(8,3,1) ",
                                      "activation": {"class_name": "quantized_relu", "config": {"bits": 4, "integer": 2}})"),
                             {k, b}, {{1, 6, 6, 4}}));
    // The quantiser given as the activation replaces the linear one from conv_cfg and becomes a
    // second layer, which takes over the name qc. The convolution is renamed.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].name, "qc_conv2d");
    expect_format(*out[0].formats.at("weights"), fmt_of(AIFormatType::SIGNED, 4, 0.125), "weights");
    expect_format(*out[0].formats.at("bias"), fmt_of(AIFormatType::SIGNED, 8, 0.0625), "bias");
    // The activation quantiser's format belongs to the layer after this one. Given to the
    // convolution as well, it would round the sums before the relu.
    EXPECT_EQ(out[0].formats.at("out_0"), AIFormat::get_default_float32());
    // 0.75 is code 6 on steps of 1/8, inside the range of 4 signed bits, so the quantised kernel
    // equals the raw one.
    EXPECT_EQ(values_of(out[0], 0), k->to_doubles());
    EXPECT_EQ(out[1].name, "qc");
    EXPECT_EQ(out[1].layer_type, AILayerType::NON_LINEARITY);
    EXPECT_EQ(attribute(out[1], "nonlinearity"), Value("relu"));
    expect_format(*out[1].formats.at("out_0"), fmt_of(AIFormatType::UNSIGNED, 4, 0.25), "activation");
    // QDepthwiseConv2D reads depthwise_quantizer; QConv1D keeps three kernel axes.
    out = import_with(Conv2D::class_record,
                      record("QDepthwiseConv2D", "qdw",
                             conv_cfg(R"(, "depth_multiplier": 1, "use_bias": false, "depthwise_quantizer": "binary() ")"),
                             {ramp_of({3, 3, 4, 1})}, {{1, 6, 6, 4}}));
    EXPECT_TRUE(out.at(0).formats.at("weights")->is_minus_plus_one());
    // Without a bias the key is absent, not set to float.
    EXPECT_FALSE(out.at(0).formats.contains("bias"));
    out = import_with(Conv2D::class_record,
                      record("QConv1D", "q1",
                             R"({"kernel_size": [3], "strides": [1], "dilation_rate": [1], "padding": "valid", "filters": 8,
                                 "groups": 1, "use_bias": false, "activation": "linear", "kernel_quantizer": "quantized_bits(2,1,1) "})",
                             {ramp_of({3, 4, 8})}, {{1, 10, 4}}));
    // 2 bits with 1 integer bit and a sign bit give steps of 2^(1-1) = 1.
    expect_format(*out.at(0).formats.at("weights"), fmt_of(AIFormatType::SIGNED, 2, 1.0), "QConv1D weights");
    // Steps of 1, codes -1 to 1 (symmetric): the ramp rounds, ties to even, -0.75 to -1, 0.5 to 0.
    const std::vector<double> one_d = values_of(out.at(0), 0);
    const std::vector<double> ramp_values = ramp_of({3, 4, 8})->to_doubles();
    for (std::size_t i = 0; i < one_d.size(); ++i)
        ASSERT_EQ(one_d[i], std::clamp(std::nearbyint(ramp_values[i]), -1.0, 1.0)) << i;
    // A one-dimensional kernel has no width axis: the map is height, input channels, output
    // channels.
    EXPECT_EQ(out.at(0).shapes.weight_dl.at("weights")->get_shape_map(), (ShapeMap{AIShapeMap::H, AIShapeMap::CH_IN, AIShapeMap::CH}));
}

// ---------------------------------------------------------------- dense

TEST(KerasQuantizedDense, QDenseBiasWithoutQuantiserIsFloat) {
    // A dense kernel is inputs by units, here 6 by 4, with one bias value per unit.
    const NdArrayPtr k = ramp_of({6, 4}), b = ramp_of({4});
    const auto out = import_with(Dense::class_record,
                                 record("QDense", "d",
                                        R"({"units": 4, "use_bias": true, "activation": "linear",
                                            "kernel_quantizer": "quantized_bits(4,0,1) ", "bias_quantizer": null})",
                                        {k, b}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "d");
    expect_format(*out[0].formats.at("weights"), fmt_of(AIFormatType::SIGNED, 4, 0.125), "weights");
    EXPECT_EQ(out[0].formats.at("bias"), AIFormat::get_default_float32());
    EXPECT_EQ(out[0].formats.at("out_0"), AIFormat::get_default_float32());
    EXPECT_EQ(values_of(out[0], 0), k->to_doubles());
}

// The longest chain: the input quantiser, the dense layer and the text activation each become a
// layer. The middle one carries the weights and a suffix made from the Keras class.
TEST(KerasQuantizedDense, QuantDenseIsConversionDenseActivation) {
    const NdArrayPtr k = ramp_of({6, 4}), b = ramp_of({4});
    const auto out = import_with(Dense::class_record,
                                 record("QuantDense", "q",
                                        R"({"units": 4, "use_bias": true, "activation": "relu", "input_quantizer": "ste_sign",
                                            "kernel_quantizer": )" + kSteSign + "}",
                                        {k, b}));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].name, "q_dense");
    EXPECT_EQ(out[0].layer_type, AILayerType::CONVERSION);
    EXPECT_TRUE(out[0].formats.at("out_0")->is_minus_plus_one());
    EXPECT_EQ(out[1].name, "q_quantdense");
    EXPECT_TRUE(out[1].formats.at("weights")->is_minus_plus_one());
    // Larq's kernel quantiser does not apply to the bias, so its format stays float and its values
    // are compared with the raw ones below.
    EXPECT_EQ(out[1].formats.at("bias"), AIFormat::get_default_float32());
    const auto file_kernel = k->to_doubles(), got = values_of(out[1], 0);
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], file_kernel[i] >= 0 ? 1.0 : -1.0) << i;
    EXPECT_EQ(values_of(out[1], 1), b->to_doubles());
    EXPECT_EQ(out[2].name, "q");
    EXPECT_EQ(attribute(out[2], "nonlinearity"), Value("relu"));
    // Without quantisers: no conversion, float weights, the kernel as it is.
    const auto plain = import_with(Dense::class_record,
                                   record("QuantDense", "p", R"({"units": 4, "use_bias": false, "activation": "linear",
                                                                 "input_quantizer": null, "kernel_quantizer": null})",
                                          {k}));
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].formats.at("weights"), AIFormat::get_default_float32());
    EXPECT_EQ(values_of(plain[0], 0), k->to_doubles());
}

// ---------------------------------------------------------------- activations

TEST(KerasQuantizedActivation, QActivationAndLarqActivations) {
    struct Case {
        const char* cls;
        const char* activation;
        AILayerType type;
        const char* nonlinearity;  // empty: none
        AIFormat want;
    };
    // The quantiser decides the kind of layer. quantized_bits, binary and the Larq signs only
    // change the values' format and become conversions; quantized_relu and quantized_tanh also
    // have a function to compute, so they become nonlinearities with the quantiser's output
    // format.
    const std::vector<Case> cases = {
        {"QActivation", R"("quantized_bits(4,0,1) ")", AILayerType::CONVERSION, "", fmt_of(AIFormatType::SIGNED, 4, 0.125)},
        {"QActivation", R"("quantized_relu(4,2) ")", AILayerType::NON_LINEARITY, "relu", fmt_of(AIFormatType::UNSIGNED, 4, 0.25)},
        // QKeras's quantized_tanh is the hard tanh clip(x, -1, 1) unless use_real_tanh is set.
        {"QActivation", R"({"class_name": "quantized_tanh", "config": {"bits": 4}})", AILayerType::NON_LINEARITY, "clip",
         fmt_of(AIFormatType::SIGNED, 4, 0.125)},
        {"QActivation", R"({"class_name": "quantized_tanh", "config": {"bits": 4, "use_real_tanh": false}})",
         AILayerType::NON_LINEARITY, "clip", fmt_of(AIFormatType::SIGNED, 4, 0.125)},
        {"QActivation", R"({"class_name": "quantized_tanh", "config": {"bits": 4, "use_real_tanh": true}})",
         AILayerType::NON_LINEARITY, "tanh", fmt_of(AIFormatType::SIGNED, 4, 0.125)},
        {"QActivation", R"({"class_name": "binary", "config": {}})", AILayerType::CONVERSION, "", pm1()},
        {"Activation", kSteSign.c_str(), AILayerType::CONVERSION, "", pm1()},
        {"Activation", R"("ste_sign")", AILayerType::CONVERSION, "", pm1()},
    };
    for (const Case& c : cases) {
        const auto out = import_with(NonLinearity::class_record,
                                     record(c.cls, "a", std::string(R"({"activation": )") + c.activation + "}", {}));
        ASSERT_EQ(out.size(), 1u) << c.activation;
        EXPECT_EQ(out[0].name, "a");
        EXPECT_EQ(out[0].layer_type, c.type) << c.activation;
        // The first character is tested: an empty text stands for no nonlinearity, and then the
        // marker for an absent attribute is expected.
        EXPECT_EQ(attribute(out[0], "nonlinearity"), *c.nonlinearity ? Value(c.nonlinearity) : Value("<missing>")) << c.activation;
        if (std::string(c.nonlinearity) == "clip") {
            EXPECT_EQ(attribute(out[0], "min"), Value(-1.0)) << c.activation;
            EXPECT_EQ(attribute(out[0], "max"), Value(1.0)) << c.activation;
        }
        expect_format(*out[0].formats.at("out_0"), c.want, c.activation);
        EXPECT_TRUE(out[0].params.empty());
    }
    // A quantiser the formats know but no QActivation kind: refused after its format is found.
    EXPECT_EQ(message_of<NotImplementedError>(
                  [] { import_with(NonLinearity::class_record, record("QActivation", "a", R"({"activation": "ternary() "})", {})); }),
              "Activation ternary not supported");
    // One the formats do not know is refused there first, by name.
    const std::string po2 = message_of<NotImplementedError>(
        [] { import_with(NonLinearity::class_record, record("QActivation", "a", R"({"activation": "quantized_relu_po2(4) "})", {})); });
    EXPECT_NE(po2.find("quantized_relu_po2(4) is not supported"), std::string::npos) << po2;
    // Powers of two are weights only.
    EXPECT_EQ(message_of<NotImplementedError>(
                  [] { import_with(NonLinearity::class_record, record("QActivation", "a", R"({"activation": "quantized_po2(4) "})", {})); }),
              "NOT IMPLEMENTED: Keras layer 'a' (QActivation): the quantiser quantized_po2(4) on activations (powers of two are no "
              "grid of a format)");
    // A plain activation stays a plain activation.
    const auto relu = import_with(NonLinearity::class_record, record("Activation", "r", R"({"activation": "relu"})", {}));
    EXPECT_EQ(relu.at(0).layer_type, AILayerType::NON_LINEARITY);
    // The key is absent, where a quantised activation would have set it.
    EXPECT_FALSE(relu.at(0).formats.contains("out_0"));
}

// quantized_tanh with symmetric set: QKeras clips to [-1 + 1/m, 1 - 1/m] (m = 2^(bits - 1)), so
// the clip stops one step above -1; `symmetric` is the third argument in the text form of every
// QKeras version. The real tanh can reach -1 itself: a float tanh then the clip.
TEST(KerasQuantizedActivation, SymmetricTanhClipsOneStepAboveMinusOne) {
    // low follows from the bits: with 4 bits m is 8, so -1 + 1/8 = -0.875; with 6 bits m is 32, so
    // -31/32. The case with symmetric 0 keeps -1.
    struct Case {
        const char* activation;
        double low;
    };
    for (const Case& c : {Case{R"({"class_name": "quantized_tanh", "config": {"bits": 4, "symmetric": true}})", -0.875},
                          Case{R"("quantized_tanh(4,0,1) ")", -0.875}, Case{R"("quantized_tanh(3,0,0) ")", -1.0},
                          Case{R"({"class_name": "quantized_tanh", "config": {"bits": 6, "symmetric": 1}})", -31.0 / 32}}) {
        const auto out = import_with(NonLinearity::class_record, record("QActivation", "a", std::string(R"({"activation": )") + c.activation + "}", {}));
        ASSERT_EQ(out.size(), 1u) << c.activation;
        EXPECT_EQ(attribute(out[0], "nonlinearity"), Value("clip")) << c.activation;
        EXPECT_EQ(attribute(out[0], "min"), Value(c.low)) << c.activation;
        // The upper limit stays at 1 with symmetric set. The top code of the output format is
        // already one step below it, 7/8 for 4 bits.
        EXPECT_EQ(attribute(out[0], "max"), Value(1.0)) << c.activation;
    }
    const auto real = import_with(
        NonLinearity::class_record,
        record("QActivation", "a", R"({"activation": {"class_name": "quantized_tanh", "config": {"bits": 4, "symmetric": true, "use_real_tanh": true}}})", {}));
    // The function and the clip cannot share one layer, so the real tanh is split in two. The clip
    // comes last and keeps the Keras name.
    ASSERT_EQ(real.size(), 2u);
    EXPECT_EQ(real[0].name, "a_tanh");
    EXPECT_EQ(attribute(real[0], "nonlinearity"), Value("tanh"));
    // Only the clip carries the 4-bit format. With a float value between the two layers, the
    // result is rounded once, after it has been limited to -0.875.
    EXPECT_TRUE(real[0].formats.at("out_0")->is_float());
    EXPECT_EQ(real[1].name, "a");
    EXPECT_EQ(attribute(real[1], "nonlinearity"), Value("clip"));
    EXPECT_EQ(attribute(real[1], "min"), Value(-0.875));
    expect_format(*real[1].formats.at("out_0"), fmt_of(AIFormatType::SIGNED, 4, 0.125), "real symmetric");
}

}  // namespace unity_test_keras_quantized
