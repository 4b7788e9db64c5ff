// The float activation kernels (lite and legacy forms), comparisons and logic, cast, float mean
// and channel padding against numpy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_python.hpp"

namespace {

// Runs a numpy script on `input`; its stdout, or nullopt without /usr/bin/python3 or numpy.
std::optional<std::string> numpy(const std::string& script, const std::string& input) {
    // The prelude ends in a newline at column 0, so callers append top-level statements that can
    // use sys, math and np without importing them. Turning numpy's floating-point warnings off
    // lets scripts compute infinities and NaN as ordinary reference values. A failed numpy import
    // leaves the process with exit code 3 instead of a traceback.
    return rtref::run_python("rt_nl_lite",
                             "import sys, math\ntry:\n    import numpy as np\nexcept ImportError:\n    sys.exit(3)\nnp.seterr(all='ignore')\n" + script,
                             input);
}

// Splits one line of reference output at whitespace. std::stod also reads the "inf", "-inf" and
// "nan" that Python prints, so special values survive the trip, while a word that is no number
// throws. An empty line gives an empty vector, which the callers' size assertions then catch
// before they index into it.
std::vector<double> numbers(const std::string& line) {
    std::istringstream in(line);
    std::vector<double> v;
    std::string s;
    while (in >> s) v.push_back(std::stod(s));
    return v;
}

std::string join(const std::vector<float>& v) {
    std::ostringstream o;
    o.precision(9);
    for (float x : v) o << x << ' ';
    return o.str();
}

// NaN and infinity are handled first because the tolerance formula cannot judge them: inf - inf is
// NaN, and a comparison with NaN is false. That same property makes a NaN result fail against a
// finite reference. For a finite `want` the two allowances add up: want = 100 with the defaults
// permits 1e-7 + 1e-4 = 0.0001001.
bool close(double got, double want, double rel = 1e-6, double abs = 1e-7) {
    if (std::isnan(want)) return std::isnan(got);
    if (std::isinf(want)) return got == want;
    return std::fabs(got - want) <= abs + rel * std::fabs(want);
}

// Inputs with halves for rounding, negatives, zero and both signs near the activation knees.
const std::vector<float> kInputs = {-3.7f, -2.5f, -1.5f, -0.5f, -0.25f, 0.0f, 0.25f, 0.5f,
                                    1.5f,  2.5f,  3.5f,  -3.0f, 3.0f,   0.75f, 2.0f, 7.25f};
// Strictly positive, for the kinds that divide by x or take its logarithm or square root. A zero
// or negative value added here would turn those references into infinities or NaN.
const std::vector<float> kPositive = {0.01f, 0.25f, 0.5f, 1.0f, 2.0f, 3.75f, 10.0f, 123.5f};
// Stays strictly inside (-1, 1): arcsin and arccos are undefined outside [-1, 1], and arctanh is
// already infinite at both ends.
const std::vector<float> kUnit = {-0.95f, -0.5f, -0.25f, 0.0f, 0.1f, 0.5f, 0.75f, 0.99f};
// Starts at 1.0, the lowest argument arccosh accepts, where its result is exactly 0.
const std::vector<float> kAboveOne = {1.0f, 1.25f, 2.0f, 3.5f, 10.0f, 100.0f};
// Used for tan, whose poles lie at odd multiples of pi/2. The values ±1.5 come near one (about
// 1.5708) and give roughly ±14.1, still well conditioned enough for the relative tolerance in
// close().
const std::vector<float> kModerate = {-3.0f, -1.5f, -0.5f, 0.0f, 0.25f, 1.0f, 1.5f, 3.0f};

using LiteFn = void (*)(ai_handle, const ai_handle, const ai_i32, const ai_handle);
using LayerFn = void (*)(ai_layer*);

// One activation in both of its forms, with the numpy expression that defines the right answer.
// `inputs` is a reference, so rows share the vectors above and a change to one of those vectors
// reaches each row that names it. A row must pick a vector inside its function's domain.
struct Unary {
    const char* name;
    LiteFn lite;
    LayerFn legacy;
    const char* numpy;  // of x (float32 array)
    const std::vector<float>& inputs;
};

// The test below walks this table twice, first to build the script and then to check the results,
// and pairs row and output line by position alone. A new row therefore needs an expression that
// yields one value per input and prints as one line. swish and erf compute their exponential and
// error function in float64, the latter through math.erf because numpy itself has none.
const Unary kUnary[] = {
    {"abs", forward_lite_nl_abs_if32of32, forward_abs, "np.abs(x)", kInputs},
    {"acos", forward_lite_nl_acos_if32of32, forward_acos, "np.arccos(x)", kUnit},
    {"acosh", forward_lite_nl_acosh_if32of32, forward_acosh, "np.arccosh(x)", kAboveOne},
    {"asin", forward_lite_nl_asin_if32of32, forward_asin, "np.arcsin(x)", kUnit},
    {"asinh", forward_lite_nl_asinh_if32of32, forward_asinh, "np.arcsinh(x)", kInputs},
    {"atan", forward_lite_nl_atan_if32of32, forward_atan, "np.arctan(x)", kInputs},
    {"atanh", forward_lite_nl_atanh_if32of32, forward_atanh, "np.arctanh(x)", kUnit},
    {"cosh", forward_lite_nl_cosh_if32of32, forward_cosh, "np.cosh(x)", kInputs},
    {"reciprocal", forward_lite_nl_reciprocal_if32of32, forward_reciprocal, "1 / x", kPositive},
    {"sinh", forward_lite_nl_sinh_if32of32, forward_sinh, "np.sinh(x)", kInputs},
    {"soft_plus", forward_lite_nl_soft_plus_if32of32, forward_soft_plus, "np.log1p(np.exp(x))", kInputs},
    {"soft_sign", forward_lite_nl_soft_sign_if32of32, forward_soft_sign, "x / (1 + np.abs(x))", kInputs},
    {"swish", forward_lite_nl_swish_if32of32, forward_swish, "x / (1 + np.exp(-x.astype(np.float64)))", kInputs},
    {"tan", forward_lite_nl_tan_if32of32, forward_tan, "np.tan(x)", kModerate},
    {"ceil", forward_lite_nl_ceil_if32of32, forward_ceil, "np.ceil(x)", kInputs},
    {"cos", forward_lite_nl_cos_if32of32, forward_cos, "np.cos(x)", kInputs},
    {"erf", forward_lite_nl_erf_if32of32, forward_erf, "np.vectorize(math.erf)(x.astype(np.float64))", kInputs},
    {"exp", forward_lite_nl_exp_if32of32, forward_exp, "np.exp(x)", kInputs},
    {"floor", forward_lite_nl_floor_if32of32, forward_floor, "np.floor(x)", kInputs},
    {"hard_swish", forward_lite_nl_hard_swish_if32of32, forward_hard_swish, "x * np.minimum(6, np.maximum(0, x + 3)) / 6", kInputs},
    {"log", forward_lite_nl_log_if32of32, forward_log, "np.log(x)", kPositive},
    {"neg", forward_lite_nl_neg_if32of32, forward_neg, "-x", kInputs},
    // numpy rounds halves to even, as TFLite's ROUND does.
    {"round", forward_lite_nl_round_if32of32, forward_round, "np.round(x)", kInputs},
    {"rsqrt", forward_lite_nl_rsqrt_if32of32, forward_rsqrt, "1 / np.sqrt(x)", kPositive},
    {"sign", forward_lite_nl_sign_if32of32, forward_sign, "np.sign(x)", kInputs},
    {"sin", forward_lite_nl_sin_if32of32, forward_sin, "np.sin(x)", kInputs},
    {"sqrt", forward_lite_nl_sqrt_if32of32, forward_sqrt, "np.sqrt(x)", kPositive},
    {"square", forward_lite_nl_square_if32of32, forward_square, "x * x", kInputs},
};

// All references come from a single Python process: each table row adds one input line and one
// print statement. The lite kernel is then judged against numpy within a tolerance, and the legacy
// layer against the lite result bit for bit, so agreement with numpy carries over to the legacy
// form.
TEST(RuntimeNlLite, UnaryKernelsMatchNumpyAndTheLegacyLayerBitForBit) {
    std::string script = "lines = sys.stdin.read().split('\\n')\n";
    std::string input;
    for (const Unary& u : kUnary) {
        input += join(u.inputs) + "\n";
        // pop(0) consumes the input lines in the order the loop wrote them, so the script needs no
        // row index. Parsing as float32 matters: x must be the value the kernel sees and not a
        // nearby double.
        script += "x = np.array(lines.pop(0).split(), dtype=np.float32)\n";
        // repr of a Python float prints enough digits to restore the double exactly, so no error
        // is added on the way back. The join keeps one row's values on one line, which is what the
        // getline below relies on.
        script += std::string("print(' '.join(repr(float(v)) for v in (") + u.numpy + ").astype(np.float64)))\n";
    }
    const auto ref = numpy(script, input);
    // The reference is the only source of expected values, so without it there is nothing to
    // compare and the test is reported as skipped instead of passed.
    if (!ref) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(*ref);
    for (const Unary& u : kUnary) {
        SCOPED_TRACE(u.name);
        std::vector<float> x = u.inputs;
        std::string line;
        std::getline(lines, line);
        const auto want = numbers(line);
        // A fatal assertion, because the loop below indexes want[i] for each input. A script that
        // stopped early would leave a missing line, hence an empty `want`, and the streamed output
        // shows how far it came.
        ASSERT_EQ(want.size(), x.size()) << *ref;
        // The fill value -99 is not a result of these functions on these inputs, so an element a
        // kernel fails to write shows up as a mismatch.
        std::vector<float> lite(x.size(), -99.0f), legacy(x.size(), -99.0f);
        // These kinds take no parameters, hence the null last argument. The lite form gets bare
        // pointers and an element count, whereas the legacy form below finds the same facts in its
        // tensors.
        u.lite(lite.data(), x.data(), ai_i32(x.size()), nullptr);
        // Dimensions are given in the order batch, height, width, channels; here the whole vector
        // lies along the channels. The tensors work on the vectors' own storage, which is why
        // results are later read straight from `legacy`, and so the vectors must not be resized
        // while the tensors are in use.
        auto ti = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(x.size()));
        auto to = rtfix::Tensor::make(legacy, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(x.size()));
        rtfix::Layer<ai_layer_nl> l;
        l.wire({&ti}, {&to});
        u.legacy(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        for (std::size_t i = 0; i < x.size(); ++i) {
            EXPECT_TRUE(close(lite[i], want[i])) << "x=" << x[i] << ": " << lite[i] << " vs numpy " << want[i];
            // memcmp on the four bytes is stricter than ==: it tells -0.0 from 0.0, which matters
            // for neg, ceil and round, and it accepts two NaNs only if their bits agree.
            EXPECT_EQ(std::memcmp(&lite[i], &legacy[i], 4), 0) << "x=" << x[i] << ": lite " << lite[i] << " legacy " << legacy[i];
        }
    }
}

// Parameterised kinds, with their parameters as the compiler renders them.
TEST(RuntimeNlLite, ParameterisedKindsMatchNumpy) {
    struct Case {
        const char* name;
        LiteFn lite;
        std::vector<float> params;
        const char* numpy;  // of x and p
    };
    // `params` holds the values in the order the kernel reads them, and the expressions show their
    // roles. For "generic" they are threshold 0.5, slope 0.1 and upper bound 3: x = -1.5 gives 0.1
    // * (-1.5 - 0.5) = -0.2, x = 0.5 passes unchanged, and x = 3.5 is capped at 3. For gelu the
    // single value selects the formula: 0 the erf form, 1 the tanh approximation.
    const Case cases[] = {
        // TFLite LEAKY_RELU: threshold 0, slope alpha, no upper bound (-1).
        {"leaky", forward_lite_nl_relu_generic_if32of32, {0.0f, 0.2f, -1.0f}, "np.where(x >= 0, x, np.float32(p[1]) * x)"},
        {"generic", forward_lite_nl_relu_generic_if32of32, {0.5f, 0.1f, 3.0f},
         "np.minimum(np.where(x >= p[0], x, p[1] * (x - p[0])), p[2])"},
        {"elu", forward_lite_nl_elu_if32of32, {1.0f}, "np.where(x < 0, p[0] * np.expm1(x), x)"},
        {"hard_sigmoid", forward_lite_nl_hard_sigmoid_if32of32, {0.2f, 0.5f}, "np.clip(p[0] * x + p[1], 0, 1)"},
        {"relu_thresholded", forward_lite_nl_relu_thresholded_if32of32, {1.0f}, "np.where(x > p[0], x, 0)"},
        {"gelu", forward_lite_nl_gelu_if32of32, {0.0f}, "0.5 * x * (1 + np.vectorize(math.erf)(x / math.sqrt(2)))"},
        {"gelu_tanh", forward_lite_nl_gelu_if32of32, {1.0f},
         "0.5 * x * (1 + np.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))"},
        {"selu", forward_lite_nl_selu_if32of32, {1.67326324f, 1.05070098f},
         "p[1] * np.where(x < 0, p[0] * np.expm1(x), x)"},
    };
    std::string script = "lines = sys.stdin.read().split('\\n')\n";
    std::string input;
    for (const Case& c : cases) {
        // Two lines per case, x and then its parameters, matching the two pops in the script.
        // Sending the parameters as text rather than writing them into the expressions keeps them
        // float32 on both sides.
        input += join(kInputs) + "\n" + join(c.params) + "\n";
        script += "x = np.array(lines.pop(0).split(), dtype=np.float32)\np = np.array(lines.pop(0).split(), dtype=np.float32)\n";
        script += std::string("print(' '.join(repr(float(v)) for v in (") + c.numpy + ").astype(np.float64)))\n";
    }
    const auto ref = numpy(script, input);
    if (!ref) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(*ref);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> x = kInputs, p = c.params, out(x.size(), -99.0f);
        std::string line;
        std::getline(lines, line);
        const auto want = numbers(line);
        ASSERT_EQ(want.size(), x.size()) << *ref;
        // The lite form receives its parameters as a bare pointer with no count, so the caller has
        // to supply as many floats as the kind reads.
        c.lite(out.data(), x.data(), ai_i32(x.size()), p.data());
        for (std::size_t i = 0; i < x.size(); ++i)
            EXPECT_TRUE(close(out[i], want[i], 2e-6)) << "x=" << x[i] << ": " << out[i] << " vs numpy " << want[i];
    }
    // The legacy elu and selu read the same parameters from nl_params.
    std::vector<float> x = kInputs, lite(x.size()), legacy(x.size());
    // Order matters: the factor inside the negative branch comes first, the overall scale second,
    // as in p[1] * where(x < 0, p[0] * expm1(x), x).
    std::vector<float> p = {1.67326324f, 1.05070098f};
    forward_lite_nl_selu_if32of32(lite.data(), x.data(), ai_i32(x.size()), p.data());
    // Unlike the lite form, the layer gets its parameters in an array descriptor that carries
    // format and count. It refers to the storage of `p`, so `p` and `params` both have to outlive
    // the forward calls.
    ai_array params{LISIDUL_FORMAT_FLOAT, 2, p.data()};
    auto ti = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(x.size()));
    auto to = rtfix::Tensor::make(legacy, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(x.size()));
    rtfix::Layer<ai_layer_nl> l;
    l.wire({&ti}, {&to});
    l.l.nl_params = &params;
    forward_selu(l.base());
    EXPECT_EQ(std::memcmp(lite.data(), legacy.data(), x.size() * 4), 0);
    // Without its two parameters selu refuses instead of reading past them.
    ai_array short_params{LISIDUL_FORMAT_FLOAT, 1, p.data()};
    // Only the declared count drops to 1; the vector behind it still holds both floats. A kernel
    // that ignored the count would therefore compute without any visible trouble, and the status
    // check is what exposes it.
    l.l.nl_params = &short_params;
    forward_selu(l.base());
    EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
}

// A negative input is multiplied by its slope and the others pass through. The script relies on
// numpy broadcasting the slope array over the input, which fixes how the layer must spread a
// smaller slope tensor.
TEST(RuntimeNlLite, PreluPerElementAndBroadcastSlopes) {
    // (1, 2, 2, 3) input; slopes per element (lite) and per channel or per row (legacy).
    std::vector<float> x;
    // Runs from -6.5 to 4.5 without touching zero: elements 0 to 6 are negative and use a slope, 7
    // to 11 do not. In the per-row case, element 6 (-0.5) is thus the only one to show the second
    // row's slope, giving -0.5 * 4 = -2.
    for (int i = 0; i < 12; ++i) x.push_back(float(i) - 6.5f);
    struct Case {
        ai_u32 n, h, w, ch;  // slope tensor
        std::vector<float> slope;
    };
    // With slopes per channel, element 1 is -5.5 in channel 1 and becomes -5.5 * -0.5 = 2.75. The
    // negative slope shows that a slope is applied as it stands, without clamping.
    const Case cases[] = {
        {1, 2, 2, 3, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f, 1.1f, 1.2f}},
        {1, 1, 1, 3, {0.1f, -0.5f, 2.0f}},
        {1, 2, 1, 1, {0.25f, 4.0f}},
    };
    std::string input, script = "lines = sys.stdin.read().split('\\n')\nx = np.array(lines.pop(0).split(), dtype=np.float32).reshape(1, 2, 2, 3)\n";
    input += join(x) + "\n";
    for (const Case& c : cases) {
        // Shape and slopes share one line: the script takes the first four words as dimensions and
        // the rest as values, so the slope vector can have a different length in each case.
        input += std::to_string(c.n) + " " + std::to_string(c.h) + " " + std::to_string(c.w) + " " + std::to_string(c.ch) +
                 " " + join(c.slope) + "\n";
        script += "f = lines.pop(0).split(); a = np.array(f[4:], dtype=np.float32).reshape([int(v) for v in f[:4]])\n"
                  "print(' '.join(repr(float(v)) for v in np.where(x >= 0, x, x * a).flatten()))\n";
    }
    const auto ref = numpy(script, input);
    if (!ref) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(*ref);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slope.size());
        std::string line;
        std::getline(lines, line);
        const auto want = numbers(line);
        ASSERT_EQ(want.size(), x.size()) << *ref;
        // The slope array as the generator lays it out: its count, then the slopes.
        std::vector<float> xs = x, slope = c.slope, out(x.size(), -99.0f);
        // {0.1, -0.5, 2.0} becomes {3, 0.1, -0.5, 2.0}. The insertion comes before the tensors are
        // made because it may move the vector's storage.
        slope.insert(slope.begin(), float(c.slope.size()));
        auto ti = rtfix::Tensor::make(xs, LISIDUL_FORMAT_FLOAT, 1, 2, 2, 3);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 2, 2, 3);
        // The dimensions describe the slopes alone, without the leading count, so for three
        // channels the vector holds four floats while the tensor says 1x1x1x3.
        auto ts = rtfix::Tensor::make(slope, LISIDUL_FORMAT_FLOAT, c.n, c.h, c.w, c.ch);
        rtfix::Layer<ai_layer_nl> l;
        l.wire({&ti}, {&to}, {&ts});
        forward_prelu(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        for (std::size_t i = 0; i < x.size(); ++i) EXPECT_TRUE(close(out[i], want[i])) << i << ": " << out[i] << " vs " << want[i];
        // The lite form is given no slope shape and so cannot broadcast, which limits this
        // comparison to the case with one slope per element. It too receives the array with its
        // count in front.
        if (c.slope.size() == x.size()) {
            std::vector<float> lite(x.size(), -99.0f);
            forward_lite_nl_prelu_if32of32(lite.data(), xs.data(), ai_i32(xs.size()), slope.data());
            EXPECT_EQ(std::memcmp(lite.data(), out.data(), out.size() * 4), 0);
        }
    }
    // A slope that broadcasts to nothing (2 channels against 3), and slopes whose count is not
    // the tensor's, are refused, the output untouched.
    struct Bad {
        std::vector<float> slope;  // count first
        ai_u32 ch;
    };
    // The first entry is consistent in itself, count 2 and two channels, but does not fit an input
    // of three channels. The second has three channels and three slopes, yet its leading count
    // says 2. Each one thus breaks a single rule.
    for (const Bad& b : {Bad{{2.0f, 0.5f, 0.5f}, 2}, Bad{{2.0f, 0.5f, 0.5f, 0.5f}, 3}}) {
        std::vector<float> xs = x, slope = b.slope, out(x.size(), -99.0f);
        auto ti = rtfix::Tensor::make(xs, LISIDUL_FORMAT_FLOAT, 1, 2, 2, 3);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 2, 2, 3);
        auto ts = rtfix::Tensor::make(slope, LISIDUL_FORMAT_FLOAT, 1, 1, 1, b.ch);
        rtfix::Layer<ai_layer_nl> l;
        l.wire({&ti}, {&to}, {&ts});
        forward_prelu(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS) << b.ch;
        EXPECT_EQ(out[0], -99.0f);
    }
}

// forward_eltwise with a float comparison (boolean bytes out), boolean logic and float binary math,
// broadcast (1, 2, 3, 4) against (1, 1, 3, 1).
TEST(RuntimeNlLite, ComparisonsLogicAndPowerThroughTheEltwiseLayer) {
    // `boolean_in` and `float_out` choose which buffers are wired and which format they are
    // declared with, so they must match what `fn` reads and writes. The numpy expressions see the
    // float operands even for the logic functions and turn them into truth values with != 0.
    struct Case {
        const char* name;
        ai_eltwise_buffer_func fn;
        bool boolean_in;
        bool float_out;
        const char* numpy;
    };
    // pow takes the magnitude of a because a negative base with the exponent 0.5 would be NaN. For
    // floor_div and floor_mod, a = -1 against b = 2 tells flooring from truncation: the quotient
    // is -1 and the remainder 1, where truncation would give 0 and -1.
    const Case cases[] = {
        {"equal", ai_equal_buffer, false, false, "np.equal(a, b)"},
        {"not_equal", ai_not_equal_buffer, false, false, "np.not_equal(a, b)"},
        {"greater", ai_greater_buffer, false, false, "np.greater(a, b)"},
        {"greater_equal", ai_greater_or_equal_buffer, false, false, "np.greater_equal(a, b)"},
        {"less", ai_less_buffer, false, false, "np.less(a, b)"},
        {"less_equal", ai_less_or_equal_buffer, false, false, "np.less_equal(a, b)"},
        {"and", ai_and_buffer, true, false, "np.logical_and(a != 0, b != 0)"},
        {"or", ai_or_buffer, true, false, "np.logical_or(a != 0, b != 0)"},
        {"xor", ai_xor_buffer, true, false, "np.logical_xor(a != 0, b != 0)"},
        {"pow", ai_pow_buffer, false, true, "np.power(np.abs(a), b)"},
        {"squared_diff", ai_squared_diff_buffer, false, true, "np.square(a - b)"},
        {"atan2", ai_atan2_buffer, false, true, "np.arctan2(a, b)"},
        {"floor_div", ai_floor_div_buffer, false, true, "np.floor_divide(a, b)"},
        {"floor_mod", ai_floor_mod_buffer, false, true, "np.mod(a, b)"},
    };
    std::vector<float> a(24), b = {0.5f, 2.0f, -1.0f};
    // Cycles through -1, 0, 1, -0.5 and 0.5. Element i meets b[(i / 4) % 3], so element 10 (-1)
    // equals its operand and exercises the ties of the comparisons, and element 11 (0 raised to
    // -1) makes pow return infinity, which close() requires exactly.
    for (int i = 0; i < 24; ++i) a[std::size_t(i)] = float((i * 7) % 5) * 0.5f - 1.0f;
    std::string input = join(a) + "\n" + join(b) + "\n";
    std::string script = "lines = sys.stdin.read().split('\\n')\n"
                         "a = np.array(lines[0].split(), dtype=np.float32).reshape(1, 2, 3, 4)\n"
                         "b = np.array(lines[1].split(), dtype=np.float32).reshape(1, 1, 3, 1)\n";
    for (const Case& c : cases)
        script += std::string("print(' '.join(repr(float(v)) for v in (") + c.numpy + ").astype(np.float64).flatten()))\n";
    const auto ref = numpy(script, input);
    if (!ref) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(*ref);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line;
        std::getline(lines, line);
        const auto want = numbers(line);
        ASSERT_EQ(want.size(), a.size()) << *ref;
        std::vector<float> fa = a, fb = b, fo(24, -99.0f);
        // 0xAA is neither 0 nor 1, so a boolean byte that was left unwritten cannot pass for a
        // result.
        std::vector<ai_u8> ba, bb, bo(24, 0xAA);
        // Applies to the kernel's operand the same magnitude that the pow expression takes in
        // numpy; both places have to change together.
        if (c.name == std::string("pow"))
            for (float& v : fa) v = std::fabs(v);
        // Using 3 for true on one side and 1 on the other separates logic from bit operations: xor
        // of two true values must be 0, but 3 ^ 1 is 2, and or must be 1, but 3 | 1 is 3.
        for (float v : a) ba.push_back(ai_u8(v != 0.0f ? 3 : 0));  // any non-zero byte is true
        for (float v : b) bb.push_back(ai_u8(v != 0.0f ? 1 : 0));
        const ai_u32 in_fmt = c.boolean_in ? LISIDUL_FORMAT_BOOL : LISIDUL_FORMAT_FLOAT;
        const ai_u32 out_fmt = c.float_out ? LISIDUL_FORMAT_FLOAT : LISIDUL_FORMAT_BOOL;
        auto t1 = c.boolean_in ? rtfix::Tensor::make(ba, in_fmt, 1, 2, 3, 4) : rtfix::Tensor::make(fa, in_fmt, 1, 2, 3, 4);
        auto t2 = c.boolean_in ? rtfix::Tensor::make(bb, in_fmt, 1, 1, 3, 1) : rtfix::Tensor::make(fb, in_fmt, 1, 1, 3, 1);
        auto to = c.float_out ? rtfix::Tensor::make(fo, out_fmt, 1, 2, 3, 4) : rtfix::Tensor::make(bo, out_fmt, 1, 2, 3, 4);
        rtfix::Layer<ai_layer_eltwise> l;
        l.wire({&t1, &t2}, {&to});
        l.l.buffer_operation = c.fn;
        forward_eltwise(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (c.float_out) EXPECT_TRUE(close(fo[i], want[i], 1e-6)) << i << ": " << fo[i] << " vs " << want[i];
            else EXPECT_EQ(int(bo[i]), int(want[i])) << i;
        }
    }
    // Operands of different element sizes are refused.
    std::vector<float> fa = a, fo(24);
    std::vector<ai_u8> bb = {1, 0, 1};
    auto t1 = rtfix::Tensor::make(fa, LISIDUL_FORMAT_FLOAT, 1, 2, 3, 4);
    auto t2 = rtfix::Tensor::make(bb, LISIDUL_FORMAT_BOOL, 1, 1, 3, 1);
    auto to = rtfix::Tensor::make(fo, LISIDUL_FORMAT_FLOAT, 1, 2, 3, 4);
    rtfix::Layer<ai_layer_eltwise> l;
    l.wire({&t1, &t2}, {&to});
    // The operation itself is an ordinary float sum, so the refusal can only come from the
    // operands: four bytes per element on one side, one byte on the other.
    l.l.buffer_operation = ai_sum_buffer_f32;
    forward_eltwise(l.base());
    EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
}

namespace {

// One plain integer operation through forward_eltwise: a (1, 2, 3, 4) of element type T against
// a (1, 1, 3, 1) that broadcasts; the output holds T, or a boolean byte when `boolean_out`.
template <typename T>
std::vector<long long> run_integer_eltwise(ai_eltwise_buffer_func fn, ai_u32 format, bool boolean_out,
                                           const std::vector<long long>& a, const std::vector<long long>& b,
                                           ai_u32* status) {
    // Both possible outputs are allocated, but only the one chosen by `boolean_out` is wired and
    // read back. The callers hold test values as long long and keep them inside T's range, so the
    // conversions below change nothing.
    std::vector<T> ta, tb, to(a.size(), T(99));
    std::vector<ai_u8> bo(a.size(), 0xAA);
    for (long long v : a) ta.push_back(T(v));
    for (long long v : b) tb.push_back(T(v));
    auto t1 = rtfix::Tensor::make(ta, format, 1, 2, 3, 4);
    auto t2 = rtfix::Tensor::make(tb, format, 1, 1, 3, 1);
    auto out = boolean_out ? rtfix::Tensor::make(bo, LISIDUL_FORMAT_BOOL, 1, 2, 3, 4)
                           : rtfix::Tensor::make(to, format, 1, 2, 3, 4);
    rtfix::Layer<ai_layer_eltwise> l;
    l.wire({&t1, &t2}, {&out});
    l.l.buffer_operation = fn;
    forward_eltwise(l.base());
    *status = l.l.status;
    std::vector<long long> got;
    // Widening to long long gives the callers one comparison type for all element types; the
    // largest uint32, 4294967295, still fits without turning negative.
    for (std::size_t i = 0; i < a.size(); ++i) got.push_back(boolean_out ? (long long)bo[i] : (long long)to[i]);
    return got;
}

}  // namespace

// The plain integer functions (int32 comparisons, mod with the divisor's sign, fmod with the
// dividend's, logical shifts) against numpy on the same types: mixed signs, each type's extremes,
// a divisor of 0 and of -1 beside the most negative value (C leaves both undefined; numpy gives
// 0), shifts by the width and beyond (numpy: 0).
TEST(RuntimeNlLite, IntegerComparisonsRemaindersAndShiftsMatchNumpy) {
    // `dtype` does double duty: it is pasted into the script as numpy's type name, and the test
    // derives signedness, width and the C++ element type from it. It therefore has to agree with
    // the type that `fn` works on.
    struct Case {
        const char* name;
        ai_eltwise_buffer_func fn;
        const char* dtype;
        const char* numpy;
        bool boolean_out;
    };
    const Case cases[] = {
        {"equal_s32", ai_equal_buffer_s32, "int32", "np.equal(a, b)", true},
        {"not_equal_s32", ai_not_equal_buffer_s32, "int32", "np.not_equal(a, b)", true},
        {"greater_s32", ai_greater_buffer_s32, "int32", "np.greater(a, b)", true},
        {"greater_or_equal_s32", ai_greater_or_equal_buffer_s32, "int32", "np.greater_equal(a, b)", true},
        {"less_s32", ai_less_buffer_s32, "int32", "np.less(a, b)", true},
        {"less_or_equal_s32", ai_less_or_equal_buffer_s32, "int32", "np.less_equal(a, b)", true},
        {"mod_s8", ai_mod_buffer_s8, "int8", "np.mod(a, b)", false},
        {"mod_s16", ai_mod_buffer_s16, "int16", "np.mod(a, b)", false},
        {"mod_s32", ai_mod_buffer_s32, "int32", "np.mod(a, b)", false},
        {"mod_u8", ai_mod_buffer_u8, "uint8", "np.mod(a, b)", false},
        {"mod_u16", ai_mod_buffer_u16, "uint16", "np.mod(a, b)", false},
        {"mod_u32", ai_mod_buffer_u32, "uint32", "np.mod(a, b)", false},
        {"fmod_s8", ai_fmod_buffer_s8, "int8", "np.fmod(a, b)", false},
        {"fmod_s16", ai_fmod_buffer_s16, "int16", "np.fmod(a, b)", false},
        {"fmod_s32", ai_fmod_buffer_s32, "int32", "np.fmod(a, b)", false},
        {"fmod_u8", ai_fmod_buffer_u8, "uint8", "np.fmod(a, b)", false},
        {"fmod_u16", ai_fmod_buffer_u16, "uint16", "np.fmod(a, b)", false},
        {"fmod_u32", ai_fmod_buffer_u32, "uint32", "np.fmod(a, b)", false},
        {"shift_left_u8", ai_bitshift_left_buffer_u8, "uint8", "np.left_shift(a, b)", false},
        {"shift_left_u16", ai_bitshift_left_buffer_u16, "uint16", "np.left_shift(a, b)", false},
        {"shift_left_u32", ai_bitshift_left_buffer_u32, "uint32", "np.left_shift(a, b)", false},
        {"shift_right_u8", ai_bitshift_right_buffer_u8, "uint8", "np.right_shift(a, b)", false},
        {"shift_right_u16", ai_bitshift_right_buffer_u16, "uint16", "np.right_shift(a, b)", false},
        {"shift_right_u32", ai_bitshift_right_buffer_u32, "uint32", "np.right_shift(a, b)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string t = c.dtype;
        const bool is_signed = t[0] == 'i';
        // Cuts off "int" or "uint" and reads the width from what is left: "int16" gives 16,
        // "uint8" gives 8.
        const int bits = std::stoi(t.substr(is_signed ? 3 : 4));
        // For int8 this gives -128 and 127, for uint8 0 and 255. The shifts are done in long long
        // because 1 << 32, needed for uint32, does not fit a 32-bit int.
        const long long lo = is_signed ? -(1LL << (bits - 1)) : 0, hi = is_signed ? (1LL << (bits - 1)) - 1 : (1LL << bits) - 1;
        const bool shift = std::string(c.name).rfind("shift", 0) == 0;
        std::vector<long long> a, b;
        for (int i = 0; i < 24; ++i) {
            // The remainder lies in 0 to 22, so signed types get values from -11 to 11, and
            // unsigned ones stay non-negative.
            const long long v = (long long)((i * 37) % 23) - (is_signed ? 11 : 0);
            // The extremes occupy the first elements, which broadcasting pairs with b[0]. That
            // puts the most negative value beside the divisor -1 in the first run and beside 0 in
            // the second.
            a.push_back(i == 0 ? lo : i == 1 ? hi : i == 2 ? lo + 1 : v);
        }
        if (shift) b = {0, 3, bits - 1};
        else if (is_signed) b = {-1, 7, -5};
        else b = {0, 7, 5};
        std::vector<long long> a2 = a, b2 = b;  // a second run: zero divisors, shifts past the width
        if (shift) b2 = {(long long)bits, (long long)bits + 1, 1};
        else if (is_signed) b2 = {0, -1, hi};
        else b2 = {1, 0, hi};
        for (const auto& [x, y] : {std::pair{a, b}, std::pair{a2, b2}}) {
            std::string input;
            for (long long v : x) input += std::to_string(v) + " ";
            input += "\n";
            for (long long v : y) input += std::to_string(v) + " ";
            input += "\n";
            // The operands are parsed as int64 and then cast to the tested type, so numpy computes
            // in that width, like the kernel. Unlike the float tests, this one starts a Python
            // process for each function and run, since the script depends on the type.
            const std::string script = std::string("lines = sys.stdin.read().split('\\n')\n") + "a = np.array(lines[0].split(), dtype=np.int64).astype(np." +
                                       c.dtype + ").reshape(1, 2, 3, 4)\nb = np.array(lines[1].split(), dtype=np.int64).astype(np." +
                                       c.dtype + ").reshape(1, 1, 3, 1)\nprint(' '.join(str(int(v)) for v in (" + c.numpy +
                                       ").flatten()))\n";
            const auto ref = numpy(script, input);
            if (!ref) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
            // The reference passes through double, which holds integers up to 2^53 exactly, so
            // 32-bit results lose nothing.
            const auto want = numbers(*ref);
            ASSERT_EQ(want.size(), x.size()) << *ref;
            ai_u32 status = 0;
            std::vector<long long> got;
            // Exactly one of these conditions holds for a case, and it fixes both the element type
            // and the tensor format. A new dtype needs its own line here, or `got` stays empty and
            // the size assertion below fails.
            if (t == "int8") got = run_integer_eltwise<ai_i8>(c.fn, LISIDUL_FORMAT_S8, c.boolean_out, x, y, &status);
            if (t == "int16") got = run_integer_eltwise<ai_i16>(c.fn, LISIDUL_FORMAT_S16, c.boolean_out, x, y, &status);
            if (t == "int32") got = run_integer_eltwise<ai_i32>(c.fn, LISIDUL_FORMAT_S32, c.boolean_out, x, y, &status);
            if (t == "uint8") got = run_integer_eltwise<ai_u8>(c.fn, LISIDUL_FORMAT_U8, c.boolean_out, x, y, &status);
            if (t == "uint16") got = run_integer_eltwise<ai_u16>(c.fn, LISIDUL_FORMAT_U16, c.boolean_out, x, y, &status);
            if (t == "uint32") got = run_integer_eltwise<ai_u32>(c.fn, LISIDUL_FORMAT_U32, c.boolean_out, x, y, &status);
            EXPECT_EQ(status, (ai_u32)AI_LAYER_STATUS_OK);
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(got[i], (long long)want[i]) << i << ": " << x[i] << " and " << y[(i / 4) % 3];
        }
    }
}

// ---- Plain integer arithmetic and extremes ----

// Sums, differences and products wrap (numpy's integer arithmetic); a quotient truncates toward
// zero (numpy's // floors, so the reference builds it from magnitudes), a divisor of 0 gives 0 and
// the most negative value over -1 wraps to itself; max and min at each type's extremes. The same
// operands as above: both runs, every type.
TEST(RuntimeNlLite, IntegerArithmeticWrapsTruncatesAndMatchesNumpy) {
    // np.where evaluates both branches, so zero divisors are replaced by 1 before dividing and
    // their results then discarded. Working in int64 keeps the magnitude of the lowest value
    // representable: for int8, -128 over -1 gives 128, which the final cast wraps to -128. With -1
    // over 7 the magnitudes give 0, where numpy's // would give -1.
    const char* trunc_div =
        "np.where(b == 0, 0, np.sign(a.astype(np.int64)) * np.sign(b.astype(np.int64)) * "
        "(np.abs(a.astype(np.int64)) // np.abs(np.where(b == 0, 1, b).astype(np.int64)))).astype(a.dtype)";
    struct Op {
        const char* stem;
        const char* numpy;
        ai_eltwise_buffer_func fns[6];  // s8, s16, s32, u8, u16, u32
    };
    const Op ops[] = {
        {"sum", "np.add(a, b)",
         {ai_sum_buffer_s8, ai_sum_buffer_s16, ai_sum_buffer_s32, ai_sum_buffer_u8, ai_sum_buffer_u16, ai_sum_buffer_u32}},
        {"sub", "np.subtract(a, b)",
         {ai_sub_buffer_s8, ai_sub_buffer_s16, ai_sub_buffer_s32, ai_sub_buffer_u8, ai_sub_buffer_u16, ai_sub_buffer_u32}},
        {"mul", "np.multiply(a, b)",
         {ai_mul_buffer_s8, ai_mul_buffer_s16, ai_mul_buffer_s32, ai_mul_buffer_u8, ai_mul_buffer_u16, ai_mul_buffer_u32}},
        {"div", trunc_div,
         {ai_div_buffer_s8, ai_div_buffer_s16, ai_div_buffer_s32, ai_div_buffer_u8, ai_div_buffer_u16, ai_div_buffer_u32}},
        {"max", "np.maximum(a, b)",
         {ai_max_buffer_s8, ai_max_buffer_s16, ai_max_buffer_s32, ai_max_buffer_u8, ai_max_buffer_u16, ai_max_buffer_u32}},
        {"min", "np.minimum(a, b)",
         {ai_min_buffer_s8, ai_min_buffer_s16, ai_min_buffer_s32, ai_min_buffer_u8, ai_min_buffer_u16, ai_min_buffer_u32}},
    };
    // The order has to match Op::fns and the chain of tests on k below, since k alone links
    // function, numpy type and C++ type.
    const char* dtypes[6] = {"int8", "int16", "int32", "uint8", "uint16", "uint32"};
    for (const Op& op : ops)
        for (int k = 0; k < 6; ++k) {
            const std::string t = dtypes[k];
            SCOPED_TRACE(std::string(op.stem) + "_" + t);
            const bool is_signed = t[0] == 'i';
            const int bits = std::stoi(t.substr(is_signed ? 3 : 4));
            const long long lo = is_signed ? -(1LL << (bits - 1)) : 0;
            const long long hi = is_signed ? (1LL << (bits - 1)) - 1 : (1LL << bits) - 1;
            std::vector<long long> a;
            for (int i = 0; i < 24; ++i) {
                const long long v = (long long)((i * 37) % 23) - (is_signed ? 11 : 0);
                a.push_back(i == 0 ? lo : i == 1 ? hi : i == 2 ? lo + 1 : i == 3 ? hi - 1 : v);
            }
            // The unsigned run begins with the type's maximum so that results leave the range: for
            // uint8, 255 + 255 = 510 wraps to 254, and 0 - 255 wraps to 1. For int8, -128 + -1
            // wraps to 127.
            const std::vector<long long> b1 = is_signed ? std::vector<long long>{-1, 7, -5} : std::vector<long long>{hi, 7, 5};
            const std::vector<long long> b2 = is_signed ? std::vector<long long>{0, -1, hi} : std::vector<long long>{1, 0, hi};
            for (const auto& y : {b1, b2}) {
                std::string input;
                for (long long v : a) input += std::to_string(v) + " ";
                input += "\n";
                for (long long v : y) input += std::to_string(v) + " ";
                input += "\n";
                const std::string script =
                    std::string("lines = sys.stdin.read().split('\\n')\n") +
                    "a = np.array(lines[0].split(), dtype=np.int64).astype(np." + t + ").reshape(1, 2, 3, 4)\n" +
                    "b = np.array(lines[1].split(), dtype=np.int64).astype(np." + t + ").reshape(1, 1, 3, 1)\n" +
                    "with np.errstate(all='ignore'):\n    r = " + op.numpy + "\n" +
                    "print(' '.join(str(int(v)) for v in r.flatten()))\n";
                const auto ref = numpy(script, input);
                if (!ref) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
                const auto want = numbers(*ref);
                ASSERT_EQ(want.size(), a.size()) << *ref;
                ai_u32 status = 0;
                std::vector<long long> got;
                if (k == 0) got = run_integer_eltwise<ai_i8>(op.fns[k], LISIDUL_FORMAT_S8, false, a, y, &status);
                if (k == 1) got = run_integer_eltwise<ai_i16>(op.fns[k], LISIDUL_FORMAT_S16, false, a, y, &status);
                if (k == 2) got = run_integer_eltwise<ai_i32>(op.fns[k], LISIDUL_FORMAT_S32, false, a, y, &status);
                if (k == 3) got = run_integer_eltwise<ai_u8>(op.fns[k], LISIDUL_FORMAT_U8, false, a, y, &status);
                if (k == 4) got = run_integer_eltwise<ai_u16>(op.fns[k], LISIDUL_FORMAT_U16, false, a, y, &status);
                if (k == 5) got = run_integer_eltwise<ai_u32>(op.fns[k], LISIDUL_FORMAT_U32, false, a, y, &status);
                EXPECT_EQ(status, (ai_u32)AI_LAYER_STATUS_OK);
                ASSERT_EQ(got.size(), want.size());
                // The operand shown in the message follows the broadcast: (i / 4) gives the group
                // of four elements and % 3 repeats the divisors for the second height row, so
                // element 17 is paired with y[1].
                for (std::size_t i = 0; i < got.size(); ++i)
                    EXPECT_EQ(got[i], (long long)want[i]) << i << ": " << a[i] << " and " << y[(i / 4) % 3];
            }
        }
}

TEST(RuntimeNlLite, LogicalNotOfBooleanBytes) {
    // 7 and 255 are as true as 1 and must all become 0. The result has to be exactly 0 or 1; a
    // bitwise complement of 7 would leave 248.
    std::vector<ai_u8> x = {0, 1, 0, 7, 255, 0}, out(6, 0xAA);
    auto ti = rtfix::Tensor::make(x, LISIDUL_FORMAT_BOOL, 1, 1, 2, 3);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_BOOL, 1, 1, 2, 3);
    rtfix::Layer<ai_layer_nl> l;
    l.wire({&ti}, {&to});
    forward_not(l.base());
    EXPECT_EQ(out, (std::vector<ai_u8>{1, 0, 1, 0, 0, 1}));
}

// TFLite CAST float -> int32 is C's conversion: toward zero (numpy's astype does the same).
TEST(RuntimeNlLite, CastTruncatesTowardZeroAndSaturates) {
    // These values all fit an int32, where numpy's conversion is well defined. -3.99 becomes -3
    // and -0.5 becomes 0, which rules out both flooring and rounding; the cases beyond the range
    // have fixed expectations further down.
    std::vector<float> x = {-3.99f, -2.5f, -1.0f, -0.5f, -0.0f, 0.49f, 0.5f, 1.5f, 2.99f, 1e6f, -123456.75f, 7.0f};
    const auto ref = numpy("x = np.array(sys.stdin.read().split(), dtype=np.float32)\nprint(' '.join(str(int(v)) for v in x.astype(np.int32)))\n", join(x));
    if (!ref) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const auto want = numbers(*ref);
    ASSERT_EQ(want.size(), x.size()) << *ref;
    std::vector<ai_i32> out(x.size(), 99);
    auto ti = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 3, 4);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_S32, 1, 1, 3, 4);
    rtfix::Layer<ai_layer_cast> l;
    l.wire({&ti}, {&to});
    forward_cast(l.base());
    EXPECT_EQ(l.l.status, AI_LAYER_STATUS_OK);
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(out[i], ai_i32(want[i])) << "x=" << x[i];

    // Out of range and NaN, where C leaves the result undefined: saturation and 0; int8 and bool too.
    struct Edge {
        float x;
        ai_u32 fmt;
        ai_i64 want;
    };
    // The lowest int32 is written as -2147483647 - 1 because 2147483648 is not a 32-bit int
    // literal. Conversion to boolean tests for non-zero instead of truncating: 0.25 gives 1,
    // although as an integer it would be 0.
    const Edge edges[] = {{3e9f, LISIDUL_FORMAT_S32, 2147483647},   {-3e9f, LISIDUL_FORMAT_S32, -2147483647 - 1},
                          {std::nanf(""), LISIDUL_FORMAT_S32, 0},   {300.5f, LISIDUL_FORMAT_S8, 127},
                          {-300.0f, LISIDUL_FORMAT_S8, -128},       {-7.9f, LISIDUL_FORMAT_S8, -7},
                          {-1.0f, LISIDUL_FORMAT_U8, 0},            {0.25f, LISIDUL_FORMAT_BOOL, 1},
                          {0.0f, LISIDUL_FORMAT_BOOL, 0}};
    for (const Edge& e : edges) {
        std::vector<float> xs = {e.x};
        std::vector<ai_i32> o32 = {99};
        // Serves the int8, uint8 and boolean cases alike, as they all store one byte. The
        // read-back below converts through ai_u8 for the last two, so a byte of 0xFF counts as 255
        // and not as -1.
        std::vector<ai_i8> o8 = {99};
        auto t_in = rtfix::Tensor::make(xs, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 1);
        auto t_out = e.fmt == LISIDUL_FORMAT_S32 ? rtfix::Tensor::make(o32, e.fmt, 1, 1, 1, 1) : rtfix::Tensor::make(o8, e.fmt, 1, 1, 1, 1);
        rtfix::Layer<ai_layer_cast> c;
        c.wire({&t_in}, {&t_out});
        forward_cast(c.base());
        const ai_i64 got = e.fmt == LISIDUL_FORMAT_S32 ? o32[0] : e.fmt == LISIDUL_FORMAT_S8 ? ai_i64(o8[0]) : ai_i64(ai_u8(o8[0]));
        EXPECT_EQ(got, e.want) << "x=" << e.x << " format " << e.fmt;
    }
}

// The float mean over axis masks of a (2, 3, 4, 5) input (none among them), as numpy's mean over
// the same axes.
TEST(RuntimeNlLite, FloatMeanOverAxisMasks) {
    std::vector<float> x(120);
    for (int i = 0; i < 120; ++i) x[std::size_t(i)] = std::sin(float(i) * 0.37f) * 10.0f + float(i % 7);
    // Bit k of a mask stands for dimension k in the order batch, height, width, channels, which
    // the loops below use directly as numpy's axis number.
    const ai_u32 masks[] = {AI_REDUCE_AXIS_CH, AI_REDUCE_AXIS_W, AI_REDUCE_AXIS_H | AI_REDUCE_AXIS_W,
                            AI_REDUCE_AXIS_H | AI_REDUCE_AXIS_CH, AI_REDUCE_AXIS_N | AI_REDUCE_AXIS_W,
                            AI_REDUCE_AXIS_N | AI_REDUCE_AXIS_H | AI_REDUCE_AXIS_W | AI_REDUCE_AXIS_CH,
                            0u /* no axis: every element its own mean */};
    std::string input = join(x) + "\n", script = "lines = sys.stdin.read().split('\\n')\n"
                                                 "x = np.array(lines[0].split(), dtype=np.float32).reshape(2, 3, 4, 5)\n";
    for (ai_u32 m : masks) {
        std::string axes;
        // Each axis is followed by a comma, so a single one gives "(3,)", a tuple as Python
        // requires, and no axis gives "()", for which numpy averages nothing and returns the
        // elements themselves.
        for (int k = 0; k < 4; ++k)
            if (m >> k & 1u) axes += std::to_string(k) + ",";
        // Converting to float64 before averaging keeps rounding in the reference sum far below the
        // tolerance allowed to the kernel.
        script += "print(' '.join(repr(float(v)) for v in x.astype(np.float64).mean(axis=(" + axes + ")).flatten()))\n";
    }
    const auto ref = numpy(script, input);
    if (!ref) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(*ref);
    for (ai_u32 m : masks) {
        SCOPED_TRACE(m);
        std::string line;
        std::getline(lines, line);
        const auto want = numbers(line);
        const ai_u32 dims[4] = {2, 3, 4, 5};
        ai_u32 od[4];
        // Reduced dimensions stay in the output with size 1: height and width together turn (2, 3,
        // 4, 5) into (2, 1, 1, 5), ten values.
        for (int k = 0; k < 4; ++k) od[k] = (m >> k & 1u) ? 1 : dims[k];
        std::vector<float> xs = x, out(od[0] * od[1] * od[2] * od[3], -99.0f);
        ASSERT_EQ(want.size(), out.size()) << *ref;
        auto ti = rtfix::Tensor::make(xs, LISIDUL_FORMAT_FLOAT, 2, 3, 4, 5);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, od[0], od[1], od[2], od[3]);
        rtfix::Layer<ai_layer_reduce> l;
        l.wire({&ti}, {&to});
        l.l.axes = m;
        forward_reduce_mean(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        // The absolute allowance is raised to 1e-6 because values of both signs can cancel in a
        // mean, and a purely relative bound near zero would be too strict.
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_TRUE(close(out[i], want[i], 1e-6, 1e-6)) << i << ": " << out[i] << " vs " << want[i];
    }
    // An output whose size does not match the reduction (no axis: the input's 120), or an axis bit
    // beyond CH, is refused.
    for (ai_u32 m : {AI_REDUCE_AXIS_CH, 0u, 16u}) {
        std::vector<float> xs = x, out(6, -99.0f);
        auto ti = rtfix::Tensor::make(xs, LISIDUL_FORMAT_FLOAT, 2, 3, 4, 5);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 6);
        rtfix::Layer<ai_layer_reduce> l;
        l.wire({&ti}, {&to});
        l.l.axes = m;
        forward_reduce_mean(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS) << m;
        EXPECT_EQ(out[0], -99.0f);
    }
}

// Six-value pads also pad the channels (np.pad with a constant).
TEST(RuntimeNlLite, PadOnHeightWidthAndChannels) {
    struct Case {
        // The fields follow the order of the layer's pad array: height and width before, height
        // and width after, then channels before and after.
        int hb, wb, ha, wa, cb, ca;
    };
    const Case cases[] = {{0, 0, 0, 0, 1, 2}, {1, 2, 0, 1, 2, 0}, {0, 1, 2, 0, 0, 0}};
    std::vector<float> x(2 * 3 * 2);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(i) + 0.5f;
    std::string input = join(x) + "\n", script = "lines = sys.stdin.read().split('\\n')\n"
                                                 "x = np.array(lines.pop(0).split(), dtype=np.float32).reshape(1, 2, 3, 2)\n";
    for (const Case& c : cases) {
        // np.pad wants a before/after pair per axis, so the values are reordered here. The second
        // case, {1, 2, 0, 1, 2, 0}, is sent as "1 0 2 1 2 0".
        input += std::to_string(c.hb) + " " + std::to_string(c.ha) + " " + std::to_string(c.wb) + " " + std::to_string(c.wa) +
                 " " + std::to_string(c.cb) + " " + std::to_string(c.ca) + "\n";
        script += "p = [int(v) for v in lines.pop(0).split()]\n"
                  "print(' '.join(repr(float(v)) for v in np.pad(x, ((0, 0), (p[0], p[1]), (p[2], p[3]), (p[4], p[5])), constant_values=-1.25).flatten()))\n";
    }
    const auto ref = numpy(script, input);
    if (!ref) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(*ref);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cb) + "," + std::to_string(c.ca));
        std::string line;
        std::getline(lines, line);
        const auto want = numbers(line);
        // For the second case this gives 2 + 1 + 0 = 3 rows, 3 + 2 + 1 = 6 columns and 2 + 2 + 0 =
        // 4 channels, so 72 values.
        const ai_u32 oh = ai_u32(2 + c.hb + c.ha), ow = ai_u32(3 + c.wb + c.wa), oc = ai_u32(2 + c.cb + c.ca);
        std::vector<float> xs = x, out(oh * ow * oc, 99.0f);
        ASSERT_EQ(want.size(), out.size()) << *ref;
        auto ti = rtfix::Tensor::make(xs, LISIDUL_FORMAT_FLOAT, 1, 2, 3, 2);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, oh, ow, oc);
        rtfix::Layer<ai_layer_pad> l;
        l.wire({&ti}, {&to});
        const bool six = c.cb || c.ca;
        // The size tells the layer whether channel pads are present. Without them the four-value
        // form is used, so the third case covers that path too.
        l.l.pads.size = six ? 6 : 4;
        const ai_i32 v[6] = {c.hb, c.wb, c.ha, c.wa, c.cb, c.ca};
        for (int i = 0; i < 6; ++i) l.l.pads.data[i] = v[i];
        // Must equal constant_values in the script. The inputs run from 0.5 to 11.5, so a padded
        // element cannot be mistaken for a copied one.
        l.l.value = -1.25f;
        forward_pad(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        // Exact equality is right here: padding only copies values, and those used are exactly
        // representable as float and as double.
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(double(out[i]), want[i]) << i;
    }
    // Channel pads that do not fit the output are refused.
    std::vector<float> xs = x, out(2 * 3 * 3, 99.0f);
    auto ti = rtfix::Tensor::make(xs, LISIDUL_FORMAT_FLOAT, 1, 2, 3, 2);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 2, 3, 3);
    rtfix::Layer<ai_layer_pad> l;
    l.wire({&ti}, {&to});
    l.l.pads.size = 6;
    // Two channels plus two in front make four, but the output has three; height and width do
    // match, so the channel pads alone cause the refusal.
    const ai_i32 v[6] = {0, 0, 0, 0, 2, 0};
    for (int i = 0; i < 6; ++i) l.l.pads.data[i] = v[i];
    forward_pad(l.base());
    EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
}

TEST(RuntimeHardmax, LiteAndLegacyFormsMatchNumpysArgmaxRows) {
    // Rows of 5 with ties (the first greatest wins), negatives, and a NaN that is never the
    // greatest; the lite form also runs in place.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The greatest values sit at index 1, 1, 2 and 0 of the four rows. No row may consist of NaN
    // alone, because np.nanargmax raises an error for one.
    std::vector<float> x = {1, 3, 3, -2, 0, -5, -1, -7, -1, -9, nan, 2, 4, 4, nan, 0, 0, 0, 0, 0};
    std::string text;
    for (float v : x) text += std::to_string(v) + " ";
    const auto ref = numpy(
        "x = np.array([float(v) for v in sys.stdin.read().split()], np.float32).reshape(4, 5)\n"
        "y = np.zeros_like(x)\n"
        "y[np.arange(4), np.nanargmax(x, axis=1)] = 1\n"
        "print(' '.join(str(int(v)) for v in y.ravel()))\n",
        text);
    if (!ref) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::vector<float> want;
    std::istringstream words(*ref);
    for (int v; words >> v;) want.push_back(float(v));
    ASSERT_EQ(want.size(), x.size());
    // Number of rows, then values per row, matching the reshape(4, 5) in the script. The cast at
    // the call is needed because the handle type does not accept a pointer to const.
    const ai_size params[2] = {4, 5};
    std::vector<float> out(x.size(), -1.0f);
    forward_lite_nl_hardmax_if32of32(out.data(), x.data(), ai_i32(x.size()), (ai_handle)params);
    EXPECT_EQ(out, want);
    std::vector<float> in_place = x;
    // Output and input are the same memory, so the position of a row's greatest value has to be
    // settled before that row is overwritten with zeros and a one.
    forward_lite_nl_hardmax_if32of32(in_place.data(), in_place.data(), ai_i32(x.size()), (ai_handle)params);
    EXPECT_EQ(in_place, want);
    // The legacy layer takes its rows from the tensor's channels.
    std::vector<float> xs = x, lo(x.size(), -1.0f);
    // The same twenty values as 1x2x2x5: each of the 2 * 2 positions is one row of five channels,
    // so the expected result is the one used for the lite form.
    auto ti = rtfix::Tensor::make(xs, LISIDUL_FORMAT_FLOAT, 1, 2, 2, 5);
    auto to = rtfix::Tensor::make(lo, LISIDUL_FORMAT_FLOAT, 1, 2, 2, 5);
    rtfix::Layer<ai_layer_nl> l;
    l.wire({&ti}, {&to});
    forward_hardmax(l.base());
    EXPECT_EQ(l.l.status, AI_LAYER_STATUS_OK);
    EXPECT_EQ(lo, want);
}

}  // namespace
