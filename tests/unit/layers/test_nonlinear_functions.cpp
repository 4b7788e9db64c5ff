// Activation reference functions against numpy, and the int8 sigmoid/tanh tables against the
// reference framework's integer arithmetic.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <algorithm>
#include <memory>
#include <unistd.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/bases/nonlinear_functions.hpp"
#include "irs/objects/layers/bases/nonlinear_layer.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "unit/support/python_script.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/quantization.hpp"

namespace corvane {
namespace unity_test_nonlinear_functions {
namespace {

namespace fs = std::filesystem;
using testing_support::stand_in;

// The script's output (errors included); "python failed: " and that when it fails; nullopt
// without python3 or numpy.
std::optional<std::string> run_python(const std::string& script) {
    // The order of the two checks matters. A missing numpy also makes the script exit with an
    // error, so testing the status first would report a failure where the caller should skip.
    const auto run = testing_support::python_script("nl_check", script);
    if (!run || run->out.find("No module named 'numpy'") != std::string::npos) return std::nullopt;
    // The prefix cannot be parsed as a number, so a caller that hands this text to parse_doubles
    // fails with an exception instead of comparing against wrong values.
    if (run->status != 0) return "python failed: " + run->out;
    return run->out;
}

// Splits on white space and reads the spellings Python's repr gives to non-finite floats. Plain
// integers are accepted too, which the table tests rely on.
std::vector<double> parse_doubles(const std::string& line) {
    std::vector<double> v;
    std::istringstream in(line);
    std::string tok;
    while (in >> tok) {
        if (tok == "inf") v.push_back(std::numeric_limits<double>::infinity());
        else if (tok == "-inf") v.push_back(-std::numeric_limits<double>::infinity());
        else if (tok == "nan") v.push_back(std::numeric_limits<double>::quiet_NaN());
        else v.push_back(std::stod(tok));
    }
    return v;
}

// Returns the message of a thrown Exception, or a marker text when nothing is thrown. The kind is
// written only when an exception is caught, so the caller's string otherwise keeps its old value.
template <class F> std::string error_of(F&& f, std::string* kind = nullptr) {
    try {
        f();
    } catch (const Exception& e) {
        if (kind) *kind = e.kind();
        return e.message();
    }
    return "<no error>";
}

// Picked to reach the branches of the functions: values beyond -1 and 1 for the clamped inverse
// functions, 0 for the poles of log and reciprocal, halves of both signs for round, and 7 to
// exceed the relu limit of 6.
const std::vector<float> kInputs = {-4.0f, -2.5f, -1.0f, -0.5f, 0.0f, 0.25f, 0.5f, 1.0f, 1.4f, 2.5f, 7.0f};

struct NumpyCase {
    std::string name;
    ValueMap attributes;
    std::string numpy_expr;  // of x (float32 array)
};

// Builds one script that evaluates every expression, then walks the cases again in the same order
// and compares each printed line with _nonlinearity on the same inputs.
TEST(NonLinearReference, MatchesNumpyOnFloat32Inputs) {
    // Some entries pin down less obvious choices. With min 2 above max 1, clip gives max(2, min(1,
    // x)) = 2 everywhere. Halves round away from zero, so 2.5 becomes 3 and -2.5 becomes -3, where
    // np.round would give 2 and -2. A selu without attributes uses 1 for both alpha and scale, and
    // "approximate" may be true or "tanh" with the same result.
    const std::vector<NumpyCase> cases = {
        {"abs", {}, "np.abs(x)"},
        {"acos", {}, "np.arccos(np.maximum(-1.0, np.minimum(1.0, x)))"},
        {"acosh", {}, "np.arccosh(np.maximum(1.0, x))"},
        {"asin", {}, "np.arcsin(np.maximum(-1.0, np.minimum(1.0, x)))"},
        {"asinh", {}, "np.arcsinh(x)"},
        {"atan", {}, "np.arctan(x)"},
        {"atanh", {}, "np.arctanh(np.maximum(-1.0, np.minimum(1.0, x)))"},
        {"clip", {}, "np.maximum(-1.0, np.minimum(1.0, x))"},
        {"clip", {{"min", 2.0}, {"max", 1.0}}, "np.full_like(x, 2.0)"},
        {"cos", {}, "np.cos(x)"},
        {"cosh", {}, "np.cosh(x)"},
        {"erf", {}, "np.array([math.erf(float(v)) for v in x])"},
        {"flexerf", {}, "np.array([math.erf(float(v)) for v in x])"},
        {"exp", {}, "np.exp(x)"},
        {"gelu", {{"approximate", "tanh"}},
         "(x / 2.0) * (1.0 + np.tanh(np.sqrt(0.6366203100977531) * (x + 0.044715 * x ** 3)))"},
        {"gelu", {{"approximate", true}},
         "(x / 2.0) * (1.0 + np.tanh(np.sqrt(0.6366203100977531) * (x + 0.044715 * x ** 3)))"},
        {"gelu", {{"approximate", "none"}},
         "(x / 2.0) * (1.0 + np.array([math.erf(float(v) / math.sqrt(2)) for v in x]))"},
        {"hard_sigmoid", {}, "np.maximum(0.0, np.minimum(1.0, 0.2 * x + 0.5))"},
        {"hard_swish", {}, "x * np.maximum(0.0, np.minimum(1.0, x * 0.16666666666666666 + 0.5))"},
        {"log", {}, "np.log(np.maximum(x, 0))"},
        {"neg", {}, "-x"},
        {"reciprocal", {}, "1.0 / x"},
        {"relu", {}, "np.maximum(x, 0)"},
        {"relu", {{"max_value", 6.0}}, "np.clip(x, 0, 6)"},
        {"relu", {{"alpha", 0.1}}, "np.where(x >= 0, x, 0.1 * x)"},
        {"relu", {{"threshold", 1.0}}, "np.where(x >= 1.0, x, 0.0)"},
        {"round", {}, "np.sign(x) * np.floor(np.abs(x) + 0.5)"},
        {"rsqrt", {}, "1.0 / np.sqrt(np.maximum(x, 0))"},
        {"selu", {}, "np.where(x >= 0, x, np.exp(x) - 1.0)"},
        {"selu", {{"alpha", 1.6732632423543772}, {"scale", 1.0507009873554805}},
         "1.0507009873554805 * np.where(x >= 0, x, 1.6732632423543772 * (np.exp(x) - 1.0))"},
        {"sigmoid", {}, "1.0 / (1.0 + np.exp(-x))"},
        {"sign", {}, "np.sign(x)"},
        {"sin", {}, "np.sin(x)"},
        {"sinh", {}, "np.sinh(x)"},
        {"softmax", {}, "np.exp(x - x.max()) / np.exp(x - x.max()).sum()"},
        {"log_softmax", {}, "(x - x.max()) - np.log(np.exp(x - x.max()).sum())"},
        {"softplus", {}, "np.log(np.exp(x) + 1.0)"},
        {"softsign", {}, "x / (np.abs(x) + 1.0)"},
        {"sqrt", {}, "np.sqrt(np.maximum(x, 0))"},
        {"swish", {}, "x * (1.0 / (1.0 + np.exp(-x)))"},
        {"tan", {}, "np.tan(x)"},
        {"tanh", {}, "np.tanh(x)"},
        {"ceil", {}, "np.ceil(x)"},
        {"floor", {}, "np.floor(x)"},
        {"not", {}, "np.logical_not(x).astype(np.float64)"},
    };
    // Warnings are silenced because error output is part of the returned text: a divide-by-zero
    // warning from log or reciprocal would be read as a line of numbers.
    std::string script = "import math, numpy as np\nimport warnings\nwarnings.simplefilter('ignore')\nx = np.array([";
    // std::to_string keeps six decimals, which is enough for these inputs: 1.4f is written as
    // 1.400000 and becomes the same float32 again in numpy.
    for (float v : kInputs) script += std::to_string(v) + ",";
    script += "], dtype=np.float32)\n";
    // One line per case, in the order of the vector; the reading loop below has nothing but this
    // order to match results to cases. The repr of a float reads back to the identical double.
    for (const auto& c : cases)
        script += "print(' '.join(repr(float(v)) for v in np.asarray(" + c.numpy_expr + ")))\n";
    const auto out = run_python(script);
    if (!out) GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";
    std::istringstream lines(*out);
    // Built from a vector of float, so the functions see float32 just as numpy does.
    const NdArray x = NdArray::from_values(kInputs);
    for (const auto& c : cases) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << *out;
        const std::vector<double> expected = parse_doubles(line);
        auto layer = stand_in("nl");
        // A fresh layer for each case keeps attributes of one case from leaking into the next.
        layer->set_attribute("nonlinearity", c.name);
        for (const auto& [k, v] : c.attributes) layer->set_attribute(k, v);
        const NdArray got = _nonlinearity(x, *layer);
        // Converted first so that float32, float64 and the bool result of "not" can all be
        // compared as doubles.
        const std::vector<double> values = got.astype(DType::Float64).to_doubles();
        ASSERT_EQ(values.size(), expected.size()) << c.name;
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Three separate comparisons are needed. NaN is unequal even to itself, and the
            // difference of two equal infinities is NaN, which EXPECT_NEAR would reject. The log
            // of the clamped -4, for example, is -inf on both sides.
            if (std::isnan(expected[i])) {
                EXPECT_TRUE(std::isnan(values[i])) << c.name << " at " << kInputs[i];
            } else if (std::isinf(expected[i])) {
                EXPECT_EQ(values[i], expected[i]) << c.name << " at " << kInputs[i];
            } else {
                // The tolerance is absolute up to magnitude 1 and relative above it: exp(7) is
                // about 1096.6, so a deviation of roughly 0.0022 is allowed there.
                EXPECT_NEAR(values[i], expected[i], 2e-6 * std::max(1.0, std::fabs(expected[i])))
                    << c.name << " at " << kInputs[i];
            }
        }
        // Evaluating consumes the attributes it read.
        EXPECT_FALSE(layer->is_attribute("nonlinearity")) << c.name;
        // The optional parameters are consumed along with the name, so none may be left on the
        // layer.
        for (const auto& [k, v] : c.attributes) EXPECT_FALSE(layer->is_attribute(k)) << c.name << " " << k;
    }
}

TEST(NonLinearReference, KnownValuesAndResultTypes) {
    auto layer = stand_in("nl");
    // The gelu constant is 2 / 3.14159: 0.8411920846649272 at 1.0, not 2/pi's value.
    layer->set_attribute("nonlinearity", "gelu");
    layer->set_attribute("approximate", "tanh");
    const NdArray one = NdArray::from_values<double>({1.0});
    // The comparison has to be this tight. Using the true 2/pi would move the result by only about
    // 1e-7, which the 2e-6 tolerance of the numpy test cannot tell apart.
    EXPECT_DOUBLE_EQ(_nonlinearity(one, *layer).to_doubles()[0], 0.8411920846649272);
    // erf entries compute in double precision, the others keep float32.
    layer->set_attribute("nonlinearity", "erf");
    EXPECT_EQ(_nonlinearity(NdArray::from_values<float>({0.5f}), *layer).dtype(), DType::Float64);
    // The layer is reused here, so "nonlinearity" has to be set again before each evaluation, the
    // previous one having consumed it.
    layer->set_attribute("nonlinearity", "tanh");
    EXPECT_EQ(_nonlinearity(NdArray::from_values<float>({0.5f}), *layer).dtype(), DType::Float32);
    layer->set_attribute("nonlinearity", "not");
    // Any non-zero input counts as true, negative ones included, so 0, 2, -1 become 1, 0, 0.
    const NdArray n = _nonlinearity(NdArray::from_values<float>({0.0f, 2.0f, -1.0f}), *layer);
    EXPECT_EQ(n.dtype(), DType::Bool);
    EXPECT_EQ(n.to_doubles(), (std::vector<double>{1, 0, 0}));
}

TEST(NonLinearReference, SoftmaxAxisAndRefusals) {
    // Two-dimensional input without an axis: along the second axis.
    auto layer = stand_in("sm");
    layer->set_attribute("nonlinearity", "softmax");
    // Two rows, 1 2 3 and 1 1 1, chosen so that the two axes give different results.
    const NdArray v = NdArray::from_values<double>({1, 2, 3, 1, 1, 1}, {2, 3});
    const std::vector<double> got = _nonlinearity(v, *layer).to_doubles();
    // Entries 0 and 2 lie in the first row: e / (e + e^2 + e^3) is 0.0900 and e^3 over the same
    // sum is 0.6652. Entry 4 lies in the second row, whose three equal values share 1 evenly.
    EXPECT_NEAR(got[0], 0.09003057317038046, 1e-15);
    EXPECT_NEAR(got[2], 0.6652409557748219, 1e-15);
    EXPECT_NEAR(got[4], 1.0 / 3, 1e-15);
    // axis 0: down the columns.
    layer->set_attribute("nonlinearity", "softmax");
    layer->set_attribute("axis", 0);
    // The first column holds 1 and 1, so each gets 0.5.
    EXPECT_NEAR(_nonlinearity(v, *layer).to_doubles()[0], 0.5, 1e-15);

    struct Refusal {
        std::string name;
        // Left empty, the attribute is not set at all, which differs from setting it to 0.
        std::optional<int> axis;
        std::string kind;
        std::string message;
    };
    // For the two-dimensional input, axis -1 is not taken as the last axis but refused, and axis 2
    // is past the end. The names relu6 and elu have no reference function here.
    const std::vector<Refusal> refusals = {
        {"softmax", -1, "AssertionError", ""},
        {"log_softmax", 2, "AssertionError", ""},
        {"relu6", std::nullopt, "NotImplementedError", "Implementation for 'relu6' not available."},
        {"elu", std::nullopt, "NotImplementedError", "Implementation for 'elu' not available."},
    };
    for (const auto& r : refusals) {
        auto l = stand_in("bad");
        l->set_attribute("nonlinearity", r.name);
        if (r.axis) l->set_attribute("axis", *r.axis);
        std::string kind;
        EXPECT_EQ(error_of([&] { _nonlinearity(v, *l); }, &kind), r.message) << r.name;
        EXPECT_EQ(kind, r.kind) << r.name;
        // The name is removed even when the evaluation is refused, so a caller that wants to keep
        // its layer intact has to evaluate a copy.
        EXPECT_FALSE(l->is_attribute("nonlinearity")) << r.name;
    }
    // A second evaluation of the same layer has lost "nonlinearity".
    auto twice = stand_in("twice");
    twice->set_attribute("nonlinearity", "relu");
    _nonlinearity(v, *twice);
    std::string kind;
    const std::string msg = error_of([&] { _nonlinearity(v, *twice); }, &kind);
    EXPECT_EQ(kind, "AssertionError");
    // Only a part of the message is compared, so the text around it may vary.
    EXPECT_NE(msg.find("has no attribute nonlinearity"), std::string::npos) << msg;
}

// ---------------------------------------------------------------- integer tables

AIFormat int8_format(double scale, std::int64_t zero) {
    // One scale and one zero point for the whole tensor, where a code stands for (code - zero) *
    // scale.
    return AIFormat(AIFormatType::SIGNED, 8, {scale}, {AIZeroPoint(zero)}, AIQuantizerType::UNIFORM);
}

// The framework's int8 logistic and tanh (its Prepare and reference integer kernels, with the
// fixed-point library they use), written independently in Python integers.
const char* kFrameworkPython = R"PY(
import math, struct
def f32(v): return struct.unpack('f', struct.pack('f', v))[0]
def wrap(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >= (1 << 31) else v
def srdhm(a, b):
    if a == b == -(1 << 31): return (1 << 31) - 1
    ab = a * b
    nudge = (1 << 30) if ab >= 0 else 1 - (1 << 30)
    q = abs(ab + nudge) // (1 << 31)
    return q if ab + nudge >= 0 else -q
def rdbp(x, e):
    mask = (1 << e) - 1
    rem = x & mask
    th = (mask >> 1) + (1 if x < 0 else 0)
    return (x >> e) + (1 if rem > th else 0)
def srmbp(x, e):
    if e > 0:
        th = (1 << (31 - e)) - 1
        if x > th: return (1 << 31) - 1
        if x < -th: return -(1 << 31)
        return wrap(x << e)
    if e < 0: return rdbp(x, -e)
    return x
def exp_interval(a):
    ct, c13 = 1895147668, 715827883
    x = wrap(a + (1 << 28))
    x2 = srdhm(x, x); x3 = srdhm(x2, x); x4 = srdhm(x2, x2)
    x4_4 = srmbp(x4, -2)
    poly = srmbp(wrap(srdhm(wrap(x4_4 + x3), c13) + x2), -1)
    return wrap(ct + srdhm(ct, wrap(x + poly)))
def exp_neg(a, ib):
    fb = 31 - ib
    q = 1 << (fb - 2)
    amod = wrap((a & (q - 1)) - q)
    r = exp_interval(srmbp(amod, ib))
    rem = wrap(amod - a)
    for e, m in ((-2, 1672461947), (-1, 1302514674), (0, 790015084), (1, 290630308),
                 (2, 39332535), (3, 720401), (4, 242)):
        if ib > e and rem & (1 << (fb + e)): r = srdhm(r, m)
    return (1 << 31) - 1 if a == 0 else r
def nr(a):
    hd = (a + (1 << 31) - 1)
    hd = (hd + 1) // 2
    x = wrap(1515870810 + srdhm(hd, -1010580540))
    for _ in range(3):
        x = wrap(x + srmbp(srdhm(x, wrap((1 << 29) - srdhm(hd, x))), 2))
    return x
def logistic(a):
    if a == 0: return 1 << 30
    pos = a > 0
    r = srmbp(nr(exp_neg(-a if pos else a, 4)), 1)
    return r if pos else wrap((1 << 31) - 1 - r)
def tanh(a):
    if a == 0: return 0
    neg = a < 0
    t = srmbp(wrap(nr(exp_neg(a if neg else -a, 5)) - (1 << 29)), 2)
    return -t if neg else t
def mbqm(x, m, s):
    l = s if s > 0 else 0
    r = 0 if s > 0 else -s
    return rdbp(srdhm(wrap(x * (1 << l)), m), r)
def table(kind, scale, zp):
    mult = float(f32(scale)) * float(1 << 27)
    q, shift = math.frexp(mult)
    qm = int(math.floor(q * (1 << 31) + 0.5))
    radius = int(math.floor(15.0 * (1 << 27) / (2.0 ** shift)))
    out = []
    for code in range(-128, 128):
        i = code - zp
        if i <= -radius: out.append(-128); continue
        if i >= radius: out.append(127); continue
        q4 = mbqm(i, qm, shift)
        if kind == 'sigmoid': o = rdbp(logistic(q4), 23) - 128
        else: o = rdbp(tanh(q4), 24)
        out.append(min(127, max(-128, o)))
    return out
)PY";

// Holds only the input side; the output format follows from the function's name through
// lut_out_format.
struct LutCase {
    std::string name;
    double in_scale;
    std::int64_t in_zero;
};

// The zero points include both ends of the range. With -128 all representable inputs are zero or
// positive, with 127 all are zero or negative, and the values between them cover both signs.
const std::vector<LutCase> kLutCases = {
    {"sigmoid", 0.5, -128},      {"sigmoid", 0.0625, 0},       {"sigmoid", 0.1, 3},
    {"sigmoid", 0.0235294, -12}, {"sigmoid", 0.003921569, -128}, {"sigmoid", 0.25, 127},
    {"tanh", 0.5, -128},         {"tanh", 0.0625, 0},          {"tanh", 0.1, 3},
    {"tanh", 0.0235294, -12},    {"tanh", 0.031372549, 1},     {"tanh", 0.25, 127},
};

// With scale 1/256 and zero -128 the codes span 0 to 255/256, the range of sigmoid; with 1/128 and
// zero 0 they span -1 to 127/128, the range of tanh. Any name other than "sigmoid" gets the second
// format.
AIFormat lut_out_format(const std::string& name) {
    return name == "sigmoid" ? int8_format(1.0 / 256, -128) : int8_format(1.0 / 128, 0);
}

// Inputs far from the zero point saturate without evaluating the function. For scale 0.5 the
// script gets a shift of 27 and a radius of 15, so codes 15 or more steps above the zero point
// give 127 and those 15 or more below give -128. The remaining codes go through the fixed-point
// arithmetic.
TEST(NonLinearIntegerLut, EqualsTheFrameworkIntegerKernels) {
    std::string script = kFrameworkPython;
    for (const auto& c : kLutCases)
        script += "print(' '.join(map(str, table('" + c.name + "', " + std::to_string(c.in_scale) +
                  ", " + std::to_string(c.in_zero) + "))))\n";
    const auto out = run_python(script);
    if (!out) GTEST_SKIP() << "/usr/bin/python3 is not available";
    std::istringstream lines(*out);
    for (const auto& c : kLutCases) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << *out;
        std::vector<std::int64_t> expected;
        // The entries are integers between -128 and 127, so the way through double loses nothing.
        for (double d : parse_doubles(line)) expected.push_back(static_cast<std::int64_t>(d));
        // std::to_string rounds the scale to six decimals: use what python saw.
        const double scale = std::stod(std::to_string(c.in_scale));
        // Uses the rounded scale: 0.031372549 reaches the script as 0.031373, and the unrounded
        // value could shift single entries of a table that has to match exactly.
        const AIFormat in = int8_format(scale, c.in_zero);
        const AIFormat outf = lut_out_format(c.name);
        const auto table = framework_integer_lut(c.name, in, outf);
        ASSERT_TRUE(table.has_value()) << c.name;
        EXPECT_EQ(*table, expected) << c.name << " scale " << scale << " zero " << c.in_zero;

        // The float-derived table is at most one step away.
        auto layer = stand_in("nl");
        layer->set_attribute("nonlinearity", c.name);
        // The end is exclusive, giving the 256 codes -128 to 127 in order, so entry i of each
        // table belongs to code i - 128.
        const NdArray codes = NdArray::arange(-128.0, 128.0, 1.0, DType::Int64);
        const NdArray real = quantization::dequantize_values(codes, in);
        // This is the floating-point route: turn each code into its real value, apply the
        // reference function, then quantize to the output format.
        const NdArray q = quantization::quantize_values(_nonlinearity(real, *layer), outf, nullptr);
        const std::vector<double> from_float = q.to_doubles();
        for (std::size_t i = 0; i < 256; ++i) {
            // One step is allowed because fixed-point and floating-point results may round
            // differently. Equality is demanded only against the integer kernels above.
            EXPECT_LE(std::fabs(from_float[i] - static_cast<double>((*table)[i])), 1.0)
                << c.name << " scale " << scale << " zero " << c.in_zero << " code " << static_cast<int>(i) - 128 << ": " << from_float[i] << " vs " << (*table)[i];
        }
    }
}

TEST(NonLinearIntegerLut, PublishedSigmoidExample) {
    // A published quantised-logistic example: uint8 input scale 0.5 zero 0, codes 0, 1, 2, 127
    // give 128, 159, 187, 255 at output scale 1/256; in int8 both sides shift by 128.
    const auto table = framework_integer_lut("sigmoid", int8_format(0.5, -128), int8_format(1.0 / 256, -128));
    ASSERT_TRUE(table.has_value());
    // Entry k belongs to int8 code k - 128, which with zero point -128 is k steps above zero.
    // Entry 1 is thus the real value 0.5: its sigmoid 0.6225 times 256 rounds to 159, and 159 -
    // 128 = 31.
    EXPECT_EQ((*table)[0], 0);
    EXPECT_EQ((*table)[1], 31);
    EXPECT_EQ((*table)[2], 59);
    EXPECT_EQ((*table)[127], 127);
}

TEST(NonLinearIntegerLut, OnlyWhereTheFrameworkComputesInIntegers) {
    struct Case {
        std::string name;
        AIFormat in;
        AIFormat out;
    };
    // The entries probe the conditions separately: a function without an integer kernel, an output
    // scale or zero point other than the fixed pair, and an input that is unsigned, 16 bits wide
    // or float. An empty result is the expected answer for each, not an error.
    const std::vector<Case> none = {
        {"relu", int8_format(0.1, 0), int8_format(0.1, 0)},
        {"hard_sigmoid", int8_format(0.1, 0), int8_format(1.0 / 256, -128)},
        // Output quantisations the integer kernels do not write.
        {"sigmoid", int8_format(0.1, 0), int8_format(1.0 / 128, 0)},
        {"sigmoid", int8_format(0.1, 0), int8_format(1.0 / 256, 0)},
        {"tanh", int8_format(0.1, 0), int8_format(1.0 / 256, -128)},
        {"tanh", int8_format(0.1, 0), int8_format(0.01, 0)},
        {"sigmoid", AIFormat(AIFormatType::UNSIGNED, 8, {0.1}, {AIZeroPoint(0)}, AIQuantizerType::UNIFORM),
         int8_format(1.0 / 256, -128)},
        {"tanh", AIFormat(AIFormatType::SIGNED, 16, {0.1}, {AIZeroPoint(0)}, AIQuantizerType::UNIFORM),
         int8_format(1.0 / 128, 0)},
        {"sigmoid", *AIFormat::get_default_float32(), int8_format(1.0 / 256, -128)},
    };
    for (const auto& c : none)
        EXPECT_FALSE(framework_integer_lut(c.name, c.in, c.out).has_value()) << c.name << " " << c.out.to_ir().dump();
}


// ---------------------------------------------------------------- the layer base

// An activation layer that computes nothing else; a fused one answers the array functions' table.
template <bool kFused> class ActivationT : public testing_support::StandInOf<NonLinearLayer> {
public:
    // AILayer is a virtual base, so this most derived class has to initialise it itself; the
    // initialisers that intermediate classes give for it are ignored. The description is needed
    // twice and is therefore copied, not moved.
    explicit ActivationT(AILayerDescription d) : AILayer(d, {}, ValueMap{}), StandInOf(d) {
        record = &NonLinearLayer::class_record;
    }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    // The returned table decides which activations stay away from a lookup table: a name found in
    // it has an integer function of its own. The template flag switches between the two tables so
    // that both can be tested with one class.
    const NameTable& nl_func_map_integer() const override {
        return kFused ? kNlArrayMapInteger : kNlForwardMapInteger;
    }
};
using Activation = ActivationT<false>;
using Fused = ActivationT<true>;

// Extra attributes are written after the name, so an entry called "nonlinearity" among them would
// replace it. The attribute map has to be allocated first, as a description starts without one to
// fill.
template <class L = Activation> std::shared_ptr<L> activation(const std::string& nl, ValueMap extra = {}) {
    AILayerDescription d;
    d.name = "act";
    d.layer_type = AILayerType::NON_LINEARITY;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("nonlinearity", nl);
    for (auto& [k, v] : extra) d.attributes->insert_or_assign(k, v);
    return make_layer<L>(std::move(d));
}

TEST(NonLinearLayerLut, ReplaceWithLutFollowsTheIntegerTable) {
    const AIFormat i8 = int8_format(0.1, 0);
    const AIFormat u8(AIFormatType::UNSIGNED, 8, {0.1}, {AIZeroPoint(0)}, AIQuantizerType::UNIFORM);
    auto a = activation("relu");
    auto f = activation<Fused>("relu");
    // A mix of names found in both tables, in one of them or in neither, so that each list below
    // is tested for presence and for absence.
    const std::vector<std::string> names = {"prelu", "relu", "clip", "softmax", "lut", "swish", "identity", "sigmoid", "tanh"};
    const std::vector<std::string> activation_keys = {"prelu", "relu", "clip", "softmax", "lut"};
    // Compared with the plain layer, the fused one lacks softmax but has swish and identity. So
    // softmax needs a lookup table only when fused, swish and identity only when not, and sigmoid
    // and tanh in both.
    const std::vector<std::string> fused_keys = {"prelu", "relu", "clip", "lut", "swish", "identity"};
    auto in = [](const std::vector<std::string>& v, const std::string& n) { return std::find(v.begin(), v.end(), n) != v.end(); };
    for (const auto& n : names) {
        // Float and bool operands never use a lookup table, whatever the activation.
        EXPECT_FALSE(a->_replace_with_lut(n, *AIFormat::get_default_float32())) << n;
        EXPECT_FALSE(a->_replace_with_lut(n, AIFormat(AIFormatType::BOOL, 8))) << n;
        EXPECT_EQ(a->_replace_with_lut(n, i8), !in(activation_keys, n)) << n;
        EXPECT_EQ(a->_replace_with_lut(n, u8), !in(activation_keys, n)) << n;
        EXPECT_EQ(f->_replace_with_lut(n, i8), !in(fused_keys, n)) << n;
    }
    // Besides the 16-bit format, a signed 8-bit one built without a scale is refused too: type and
    // width alone do not make an operand eligible.
    for (const AIFormat& other : {AIFormat(AIFormatType::SIGNED, 16, {0.1}, {AIZeroPoint(0)}, AIQuantizerType::UNIFORM),
                                  AIFormat(AIFormatType::SIGNED, 8)}) {
        const std::string msg = error_of([&] { a->_replace_with_lut("sigmoid", other); });
        // The message embeds the text form of the format, so the expected string is built from the
        // same object.
        EXPECT_EQ(msg, "Operands type not supported: " + other.str());
    }
}

TEST(NonLinearLayerLut, TablesAgainstNumpyAndTheFramework) {
    struct Case {
        std::string name;
        ValueMap attributes;
        AIFormat in, out;
        std::string numpy_fn;  // of the real input values r
    };
    // Zero point 128 puts the real value 0 in the middle of the unsigned codes, so both signs are
    // covered.
    const AIFormat u8_in(AIFormatType::UNSIGNED, 8, {0.05}, {AIZeroPoint(128)}, AIQuantizerType::UNIFORM);
    const AIFormat u8_out(AIFormatType::UNSIGNED, 8, {1.0 / 256}, {AIZeroPoint(0)}, AIQuantizerType::UNIFORM);
    const std::vector<Case> cases = {
        // Output quantisations the framework's integer kernel does not write: float path.
        {"sigmoid", {}, int8_format(0.0625, 3), int8_format(0.005, -100), "1.0 / (1.0 + np.exp(-r))"},
        {"tanh", {}, int8_format(0.03, -5), int8_format(0.01, 0), "np.tanh(r)"},
        {"sigmoid", {}, u8_in, u8_out, "1.0 / (1.0 + np.exp(-r))"},
        {"hard_sigmoid", {{"alpha", 0.25}, {"beta", 0.4}}, int8_format(0.05, 0), int8_format(1.0 / 256, -128),
         "np.maximum(0.0, np.minimum(1.0, 0.25 * r + 0.4))"},
        {"exp", {}, int8_format(0.02, 10), int8_format(0.05, -128), "np.exp(r)"},
    };
    std::string script = "import numpy as np\n";
    for (const auto& c : cases) {
        const bool s = c.in.is_signed();
        // The lowest output code; adding 255 gives the highest, so clipping covers -128 to 127 or
        // 0 to 255.
        const double lo = c.out.is_signed() ? -128 : 0;
        // Prints two lines per case: the rounded and clipped codes, then the same values before
        // rounding. The second line is needed to recognise entries that sit close to a rounding
        // tie. Scales go through np.float32 so that the arithmetic starts from single precision
        // values.
        script += fmt::format(
            "codes = np.arange({}, {})\nr = ((codes - {}) * np.float32({})).astype(np.float32)\n"
            "v = ({}).astype(np.float64)\nq = np.clip(np.round(v / np.float32({}) + {}), {}, {})\n"
            "print(' '.join(repr(float(x)) for x in q))\n"
            "print(' '.join(repr(float(x)) for x in (v / np.float32({}) + {})))\n",
            s ? -128 : 0, s ? 128 : 256, c.in.get_zero()->front().as_int(), c.in.get_scale()->front(), c.numpy_fn,
            c.out.get_scale()->front(), c.out.get_zero()->front().as_int(), lo, lo + 255, c.out.get_scale()->front(),
            c.out.get_zero()->front().as_int());
    }
    const auto out = run_python(script);
    if (!out) GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";
    std::istringstream lines(*out);
    for (const auto& c : cases) {
        std::string q_line, raw_line;
        // Reads the pair in the order in which it was printed; skipping one line would shift all
        // the cases after it.
        ASSERT_TRUE(std::getline(lines, q_line) && std::getline(lines, raw_line)) << *out;
        const std::vector<double> expected = parse_doubles(q_line);
        const std::vector<double> raw = parse_doubles(raw_line);
        auto layer = activation(c.name, c.attributes);
        // Copied before the table is built, to be compared with the attributes afterwards.
        const ValueMap before = layer->get_attributes();
        // Within this loop fmt now names the returned format and hides the formatting library's
        // namespace.
        const auto [table, fmt] = layer->_build_lut(c.in, c.out);
        ASSERT_EQ(table.size(), 256u) << c.name;
        for (std::size_t i = 0; i < 256; ++i) {
            // A value within float32 noise of a rounding tie may go either way.
            const bool near_tie = std::fabs(raw[i] - std::floor(raw[i]) - 0.5) < 1e-4;
            // An unrounded 12.50003 is 0.00003 away from the tie, so an entry one step off still
            // passes; at 12.51 the entry has to match exactly.
            if (near_tie) EXPECT_LE(std::fabs(table[i] - expected[i]), 1.0) << c.name << " entry " << i;
            else EXPECT_EQ(table[i], expected[i]) << c.name << " entry " << i;
        }
        // The returned format keeps the type and width of the output but carries no scale: it
        // describes the stored entries, which are already quantized codes.
        EXPECT_EQ(fmt.get_format_type(), c.out.get_format_type());
        EXPECT_EQ(fmt.get_bit_size(), 8);
        EXPECT_FALSE(fmt.get_scale().has_value());
        // Built on a copy: the layer keeps its activation and parameters.
        EXPECT_EQ(layer->get_attributes(), before) << c.name;
    }

    // Where the framework computes in integers, the table is its integer result.
    for (const auto& [name, outf] : {std::pair{std::string("sigmoid"), int8_format(1.0 / 256, -128)},
                                     std::pair{std::string("tanh"), int8_format(1.0 / 128, 0)}}) {
        // This input scale is used directly in both calls, with no trip through text, so no
        // rounding has to be matched here.
        const AIFormat in = int8_format(0.0235294, -12);
        auto layer = activation(name);
        const auto [table, fmt] = layer->_build_lut(in, outf);
        const auto framework = framework_integer_lut(name, in, outf);
        ASSERT_TRUE(framework);
        // The kernel's integers are converted to double to match the element type of the table,
        // and equality is exact because they all fit.
        EXPECT_EQ(table, std::vector<double>(framework->begin(), framework->end())) << name;
        EXPECT_TRUE(layer->is_attribute("nonlinearity"));
    }
    // An activation without a reference function fails and still leaves the layer whole.
    auto bad = activation("hardmax");
    // The format pair is valid, so the missing reference function is the only reason for the
    // failure.
    EXPECT_EQ(error_of([&] { bad->_build_lut(int8_format(0.1, 0), int8_format(0.1, 0)); }),
              "Implementation for 'hardmax' not available.");
    // A direct _nonlinearity call would have dropped the name even on failure; here the layer
    // keeps it, because the evaluation consumed only the copy.
    EXPECT_EQ(bad->get_attribute("nonlinearity"), Value("hardmax"));
}

}  // namespace
}  // namespace unity_test_nonlinear_functions
}  // namespace corvane
