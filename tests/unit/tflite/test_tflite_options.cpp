// Operator options, axis conversions and integer softmax parameters of the TFLite reader.
#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/tflite/softmax_params.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_options.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "core/logging.hpp"
#include "utilities/py_format.hpp"
#include "utilities/subprocess.hpp"

namespace unity_test_tflite_options {

namespace fs = std::filesystem;
using corvane::testing_support::message_of;
using corvane::testing_support::TempDir;
using corvane::testing_support::tflite_from_json;
using corvane::testing_support::write_text;
using nlohmann::ordered_json;
using namespace corvane;

namespace {

// Set by the build. The comparison test at the end looks for INDEX.md under it and goes on with
// its random cases alone when that is absent.
const fs::path kOptionModels = CORVANE_SHARED_MODELS;

// Wraps the operators in the smallest model the tests need: one subgraph without tensors, so the
// cases can look at options but not at inputs or outputs. opcode_index 0 is builtin code 3 and
// opcode_index 1 is the custom operator 'MyOp'.
TfliteModelPtr operators_model(const ordered_json& operators) {
    ordered_json m = ordered_json::parse(R"({
      "version": 3,
      "operator_codes": [{"deprecated_builtin_code": 3}, {"deprecated_builtin_code": 32, "custom_code": "MyOp"}],
      "buffers": [{}]
    })");
    // The brace count matters: the inner pair makes an object with the key "operators" and the
    // outermost braces make a list around it. With one pair fewer, "subgraphs" would be an object
    // instead of a list.
    m["subgraphs"] = {{{"operators", operators}}};
    return TfliteModel::from_bytes(tflite_from_json(m.dump()), "ops.tflite");
}

TEST(TfliteOptions, BuiltinOptionsOfTheExpectedKindOnly) {
    // The checks address these by position. Operator 1 has the convolution opcode but carries
    // depthwise options, so reading it shows that the stored options kind decides, not the
    // operator code. Operator 2 carries no options.
    auto model = operators_model(ordered_json::parse(R"([
      {"opcode_index": 0, "builtin_options_type": "Conv2DOptions",
       "builtin_options": {"padding": "VALID", "stride_w": 2, "stride_h": 3, "fused_activation_function": "RELU6",
                           "dilation_h_factor": 4}},
      {"opcode_index": 0, "builtin_options_type": "DepthwiseConv2DOptions", "builtin_options": {"depth_multiplier": 2}},
      {"opcode_index": 0}
    ])"));
    const auto& conv = get_options<tflite::Conv2DOptions>(model->op(0));
    EXPECT_EQ(conv.stride_w(), 2);
    EXPECT_EQ(conv.stride_h(), 3);
    // The width factor is left out of the JSON while the height factor is 4, so 1 here is the
    // schema's default and also shows that the two are not swapped.
    EXPECT_EQ(conv.dilation_w_factor(), 1);
    EXPECT_EQ(conv.dilation_h_factor(), 4);
    TfliteHelper h;
    EXPECT_EQ(h.get_padding(conv), "valid");
    EXPECT_EQ(h.get_nl(static_cast<int>(conv.fused_activation_function())), "relu6");
    EXPECT_EQ(get_options<tflite::DepthwiseConv2DOptions>(model->op(1)).depth_multiplier(), 2);
    // The depthwise options state no padding, so "same" comes from the schema's default.
    EXPECT_EQ(h.get_padding(get_options<tflite::DepthwiseConv2DOptions>(model->op(1))), "same");
    // Actual kind first, expected kind second; no options reads as kind 0.
    EXPECT_EQ(message_of<AssertionError>([&] { get_options<tflite::Conv2DOptions>(model->op(1)); }), "2 vs. 1");
    EXPECT_EQ(message_of<AssertionError>([&] { get_options<tflite::SoftmaxOptions>(model->op(0)); }), "1 vs. 9");
    // No options at all: the schema's defaults.
    EXPECT_EQ(get_options<tflite::Conv2DOptions>(model->op(2)).dilation_w_factor(), 1);
    // Codes as files store them.
    EXPECT_EQ(static_cast<int>(tflite::BuiltinOptionsTraits<tflite::FullyConnectedOptions>::enum_value), 8);
    // FlatBuffers numbers union members by their place in the schema. A header generated from a
    // schema with another member order would shift these numbers, and stored options would then be
    // taken for another kind.
    EXPECT_EQ(static_cast<int>(tflite::BuiltinOptionsTraits<tflite::LeakyReluOptions>::enum_value), 75);
    EXPECT_EQ(static_cast<int>(tflite::BuiltinOptionsTraits<tflite::GeluOptions>::enum_value), 116);
    EXPECT_EQ(static_cast<int>(tflite::BuiltinOptionsTraits<tflite::BatchMatMulOptions>::enum_value), 101);
    EXPECT_EQ(static_cast<int>(tflite::BuiltinOptionsTraits<tflite::RightShiftOptions>::enum_value), 126);
}

TEST(TfliteOptions, CustomOptionsAreTheStoredFlexbufferBytes) {
    auto model = operators_model(ordered_json::parse(R"([
      {"opcode_index": 1, "custom_options": [1, 2, 0, 255, 7]},
      {"opcode_index": 1},
      {"opcode_index": 1, "custom_options": [1], "custom_options_format": 1}
    ])"));
    // The zero in the middle must not end the data, and 255 must come back as an unsigned byte.
    EXPECT_EQ(get_custom_options(*model, model->op(0)), (std::vector<std::uint8_t>{1, 2, 0, 255, 7}));
    // Unlike absent builtin options, which read as defaults, absent custom options raise an error.
    EXPECT_EQ(message_of<InvalidModelError>([&] { get_custom_options(*model, model->op(1)); }),
              "Custom operator 'MyOp' has no custom options");
    // A format the schema does not define is a model outside it.
    EXPECT_EQ(message_of<InvalidModelError>([&] { get_custom_options(*model, model->op(2)); }),
              "Operator 2 (custom operator 'MyOp'): its custom options are in format 1, which the TFLite schema does "
              "not define (FLEXBUFFERS, 0, is its only one)");
}

TEST(TfliteAxes, AxisToShapeMap) {
    using M = AIShapeMap;
    // Rows are axis, number of dimensions, expected label. A negative axis has the number of
    // dimensions added: -2 of 5 becomes position 3, which is W. With one dimension the axis does
    // not matter, so 7 and -9 both give BATCH. Two dimensions read as (BATCH, CH), so axis 1 is CH
    // there but H with three.
    const std::vector<std::tuple<int, int, M>> ok = {
        {-1, 4, M::CH}, {0, 4, M::BATCH}, {1, 4, M::H}, {2, 4, M::W},
        // Five and six axes: the labels those positions hold, (BATCH, D, H, W, CH) and (BATCH, T, D, H, W, CH).
        {1, 5, M::D},   {2, 5, M::H},     {3, 5, M::W}, {-2, 5, M::W}, {1, 6, M::T}, {2, 6, M::D}, {4, 6, M::W},
        {5, 6, M::CH},  {7, 1, M::BATCH}, {-9, 1, M::BATCH}, {1, 2, M::CH}, {1, 3, M::H}, {-2, 3, M::H},
    };
    for (const auto& [axis, dims, expected] : ok) EXPECT_EQ(convert_axis_to_aishapemap(axis, dims), expected) << axis << " " << dims;
    // The message shows the axis after the number of dimensions was added once: -5 + 4 = -1, still
    // out of range. The last three rows fail on the number of dimensions, whatever the axis.
    const std::vector<std::tuple<int, int, std::string>> bad = {
        {2, 2, "Axis is 2 - Dims is 2"}, {-5, 4, "Axis is -1 - Dims is 4"}, {6, 6, "Axis is 6 - Dims is 6"},
        {0, 7, "dims is 7"},             {0, 0, "dims is 0"},               {1, -1, "dims is -1"},
    };
    for (const auto& [axis, dims, msg] : bad)
        EXPECT_EQ(message_of<AssertionError>([&] { convert_axis_to_aishapemap(axis, dims); }), msg);
}

TEST(TfliteAxes, AxisToChannelFirstIndex) {
    // Rows are axis, number of dimensions, expected index. With four dimensions, axes 0, 1, 2 map
    // through the tuple (1, 2, 0). A negative axis first gets 4 added, and what is still negative
    // counts from the tuple's end as in Python: -5 becomes -1 and gives 0, -6 becomes -2 and gives
    // 2. With two dimensions or fewer the result is 0 for the axes listed.
    const std::vector<std::tuple<int, int, int>> ok = {
        {5, 2, 0}, {3, 0, 0}, {1, 1, 0}, {0, 3, 1}, {1, 3, 0}, {-3, 3, 1},
        {0, 4, 1}, {1, 4, 2}, {2, 4, 0}, {-2, 4, 0}, {-4, 4, 1}, {-5, 4, 0}, {-6, 4, 2}, {-7, 4, 1},
    };
    for (const auto& [axis, dims, expected] : ok) EXPECT_EQ(convert_axis(axis, dims), expected) << axis << " " << dims;
    EXPECT_EQ(message_of<AssertionError>([] { convert_axis(-1, 3); }), "Axis is 2 - Dims is 3");
    EXPECT_EQ(message_of<AssertionError>([] { convert_axis(2, 3); }), "Axis is 2 - Dims is 3");
    // -1 + 4 = 3 lies past the three entries of the tuple, and -8 + 4 = -4 below lies before its
    // first. With three dimensions the same axis -1 fails an assertion instead, so the exception
    // type differs by case.
    EXPECT_EQ(message_of<IndexError>([] { convert_axis(-1, 4); }), "tuple index out of range");
    EXPECT_EQ(message_of<IndexError>([] { convert_axis(-8, 4); }), "tuple index out of range");
    EXPECT_EQ(message_of<AssertionError>([] { convert_axis(0, 5); }), "dims is 5");
}

// ------------------------------------------------------------------------------------------
// Integer softmax

TEST(TfliteSoftmax, MultiplierDecompositionAndRadius) {
    // Rows are multiplier, 31-bit fraction, left shift, where the multiplier is about fraction *
    // 2^(shift - 31). For 262144 = 0.5 * 2^19 the fraction is 2^30 and the shift 19. Shifts above
    // 30 are capped to the pair 2147483647 and 30, and 2^-40 is so small that it becomes zero with
    // shift 0.
    const std::vector<std::tuple<double, std::int64_t, int>> ok = {
        {0.0, 0, 0},
        {0.5, 1073741824, 0},
        {1.0, 1073741824, 1},
        // Halfway between two integers: away from zero, as the framework rounds.
        {1.0 + std::ldexp(1.0, -31), 1073741825, 1},
        {1.0 + 3 * std::ldexp(1.0, -31), 1073741826, 1},
        {2147483647.75, 2147483647, 30},
        {std::ldexp(1.0, 40), 2147483647, 30},
        {std::ldexp(1.0, -40), 0, 0},
        {262144.0, 1073741824, 19},
    };
    for (const auto& [m, q, shift] : ok) {
        const auto r = _quantize_multiplier_greater_than_one(m);
        EXPECT_EQ(r.first, q) << m;
        EXPECT_EQ(r.second, shift) << m;
    }
    // 0.4 is 0.8 * 2^-1, which needs a negative shift. It is refused with an empty message,
    // although the much smaller 2^-40 above passes as zero.
    EXPECT_EQ(message_of<AssertionError>([] { _quantize_multiplier_greater_than_one(0.4); }), "");

    // Arguments are integer bits and left shift, and the result is (2^bits - 1) * 2^(31 - bits) /
    // 2^shift, rounded down. Here that is 31 * 2^26 / 2^19 = 3968. In the last check 31 * 2^26 /
    // 2^30 = 1.9 gives 1.
    EXPECT_EQ(_calculate_input_radius(5, 19), 3968);
    EXPECT_EQ(_calculate_input_radius(3, 2), 7LL << 26);
    EXPECT_EQ(_calculate_input_radius(5, 0), 31LL << 26);
    EXPECT_EQ(_calculate_input_radius(0, 3), 0);
    EXPECT_EQ(_calculate_input_radius(5, 30), 1);
}

TEST(TfliteSoftmax, ParametersAtTheCapsAndLimits) {
    // The multiplier is beta * scale * 2^(31 - bits), starting at 5 bits. Scale 64 gives 2^32,
    // which is capped, and the single flag lowers the capped fraction by one. Scale 2^-27 gives
    // 0.5 at 5 bits and 1 at 4 bits, neither above 1, so 3 bits are used: multiplier 2, shift 2,
    // radius 7 * 2^26.
    const std::vector<std::tuple<double, double, bool, SoftmaxParams>> ok = {
        {1.0, 0.00390625, false, {1073741824, 19, -3968}},
        {1.0, 64.0, false, {2147483647, 30, -1}},
        {1.0, 64.0, true, {2147483646, 30, -1}},
        {1.0, std::ldexp(1.0, -27), false, {1073741824, 2, -(7LL << 26)}},
    };
    for (const auto& [beta, scale, single, expected] : ok) EXPECT_EQ(get_softmax_params(beta, scale, single), expected) << scale;
    // Even with 0 integer bits, 2^-31 * 2^31 is exactly 1 and not above it, so no bit count is
    // left to try.
    EXPECT_EQ(message_of<IndexError>([&] { get_softmax_params(1.0, std::ldexp(1.0, -31)); }),
              "No softmax multiplier above 1 for beta 1.0 and input scale 4.656612873077393e-10");
    // A scale that states no values is the model's fault (a zero scale was a TOOL ERROR without the file).
    for (const auto& [scale, text] : std::vector<std::pair<double, std::string>>{{0.0, "0.0"}, {-1.0, "-1.0"},
                                                                                {std::nan(""), "nan"}})
        for (double beta : {1.0, 0.0})
            EXPECT_EQ(message_of<InvalidModelError>([&] { get_softmax_params(beta, scale); }),
                      "Softmax input scale " + text + " is not a positive finite number");
}

// Keeps the message text of the records in order of arrival, so that a test can compare whole
// messages.
class Capture : public Handler {
public:
    void emit(LogRecord& r) override { lines.push_back(r.msg); }
    std::vector<std::string> lines;
};

TEST(TfliteSoftmax, OneDebugRecordWhenALoggerIsGiven) {
    Logger logger("softmax_test");
    logger.setLevel(LogLevel::DEBUG);
    logger.propagate = false;
    auto capture = std::make_shared<Capture>();
    logger.addHandler(capture);
    // Runs first and without a logger argument: the attached handler must stay empty, so the
    // record found later can come from the second call alone.
    get_softmax_params(1.0, 0.00390625);
    EXPECT_TRUE(capture->lines.empty());
    get_softmax_params(1.0, 0.00390625, false, &logger);
    // ElementsAre also fails on a second record. The scale is printed to six decimals, but the
    // multiplier comes from the full value: 0.00390625 * 2^26 = 262144.
    EXPECT_THAT(capture->lines,
                ::testing::ElementsAre("---[get_softmax_params] beta(1.000000) scale(0.003906) overall_real_multiplier("
                                       "262144.000000) input_bits(5) -> quantized_multiplier(1073741824) left_shift(19) "
                                       "diff_min(-3968)"));
}

// The integer softmax preparation of TFLite Micro, written independently in Python: a fixed 5
// integer bits for the scaled difference, QuantizeMultiplier's frexp and rounding, and
// CalculateInputRadius. It agrees with the rule above wherever beta * scale exceeds 2^-26 and the
// multiplier stays below 2^30, which covers every real softmax input; the softmax operators of the
// shared int8 models and a sweep of float32 scales are checked against it.
TEST(TfliteSoftmax, ParametersMatchTfliteMicroPreparation) {
    // Reads one "beta scale" pair per line and prints multiplier, shift and negated radius: "1.0
    // 0.00390625" gives "1073741824 19 -3968". A failed assert ends the script with an error
    // status, which the test reports with its stderr.
    const char* script = R"PY(
import math, sys
def quantize_multiplier(m):
    if m == 0.0:
        return 0, 0
    q, shift = math.frexp(m)
    q_fixed = int(math.floor(q * (1 << 31) + 0.5))  # std::round, away from zero for positives
    assert q_fixed <= (1 << 31)
    if q_fixed == (1 << 31):
        q_fixed //= 2
        shift += 1
    if shift < -31:
        shift, q_fixed = 0, 0
    return q_fixed, shift
for line in sys.stdin:
    beta, scale = (float(x) for x in line.split())
    ib = 5
    real = min(beta * scale * (1 << (31 - ib)), float((1 << 31) - 1))
    assert real > 1.0
    qm, ls = quantize_multiplier(real)
    assert ls >= 0
    radius = math.floor(1.0 * ((1 << ib) - 1) * (1 << (31 - ib)) / (1 << ls))
    print(qm, ls, -int(radius))
)PY";
    std::vector<std::pair<double, double>> cases;
    int model_cases = 0;
    if (fs::exists(kOptionModels / "INDEX.md")) {
        TfliteHelper h;
        for (const auto& entry : fs::recursive_directory_iterator(kOptionModels)) {
            if (entry.path().extension() != ".tflite") continue;
            auto model = TfliteModel::load(entry.path().string());
            for (int i = 0; i < model->operator_count(); ++i) {
                const auto& op = model->op(i);
                if (h.get_layer_type(*model, op) != "SOFTMAX") continue;
                const auto& in = model->tensor(op.inputs()->Get(0));
                const auto q = _get_quantization(in);
                // Float softmax operators have no integer parameters to compare, so they are
                // passed over and not counted.
                if (!q || h.get_dtype(in) == "float32") continue;
                cases.emplace_back(get_options<tflite::SoftmaxOptions>(op).beta(), q->scales.front());
                ++model_cases;
            }
        }
    }
    // The fixed seed and the plain remainders, in place of library distributions, give the same
    // cases on any standard library.
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        const float mantissa = 1.0f + static_cast<float>(rng() % 1000000) / 1000000.0f;
        // The mantissa lies in [1, 2) and the exponent in -20 to -1, so scales run from 2^-20 to
        // just under 1. With beta between 0.5 and 2.48, the 5-bit multiplier runs from 32 to below
        // 2^28, inside the range where the script's fixed 5 bits apply.
        const float scale = std::ldexp(mantissa, -static_cast<int>(rng() % 20) - 1);
        cases.emplace_back(i % 3 == 0 ? 1.0 : static_cast<float>(0.5 + (rng() % 100) / 50.0), scale);
    }
    std::string input;
    // The text must read back as the same double. Cut to six decimals, 2^-20 would become 0.000001
    // and the two sides would compute from different scales.
    for (const auto& [beta, scale] : cases) input += py::float_repr(beta) + " " + py::float_repr(scale) + "\n";
    TempDir dir;
    write_text(dir.path() / "ref.py", script);
    ProcessOptions opts;
    opts.stdin_bytes = input;
    const auto r = run_process({"/usr/bin/python3", (dir.path() / "ref.py").string()}, opts);
    // A fatal check, because the output of a failed script is not worth parsing. The line count
    // below is fatal too, since the loop indexes lines by case number.
    ASSERT_TRUE(r.ok()) << r.stderr_data;
    const auto lines = r.stdout_lines();
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::istringstream ss(lines[i]);
        SoftmaxParams ref;
        // The order must follow the script's print statement.
        ss >> ref.quantized_multiplier >> ref.left_shift >> ref.diff_min;
        EXPECT_EQ(get_softmax_params(cases[i].first, cases[i].second), ref)
            << "beta " << cases[i].first << " scale " << cases[i].second;
    }
    if (fs::exists(kOptionModels / "INDEX.md")) {
        // Pins how many quantized softmax operators the shared models hold, so a filter that stops
        // matching them cannot pass unnoticed. Adding or removing such a model changes this
        // number.
        EXPECT_EQ(model_cases, 9);
    }
}

}  // namespace

}  // namespace unity_test_tflite_options
