// The float matrix-product kernels against numpy (matmul with its broadcasting, transposes,
// alpha, beta and the addend), and their refusals; the int16 product's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_python.hpp"
#include "unit/support/rt_reference.hpp"

namespace unity_test_matmul_kernel {

namespace {

// One JSON case a line: {"a": [...], "as": shape, "b": ..., "bs": ..., "c"/"cs" (optional),
// "ta", "tb", "alpha", "beta"}. Prints alpha * op(a) @ op(b) (+ beta * c), flattened; op swaps
// the last two axes of an operand of two axes or more.
const char* kReference = R"(
import sys, json, numpy as np
for line in sys.stdin.read().split('\n'):
    if not line.strip(): continue
    k = json.loads(line)
    a = np.array(k['a'], dtype=np.float64).reshape(k['as'])
    b = np.array(k['b'], dtype=np.float64).reshape(k['bs'])
    if k['ta'] and a.ndim >= 2: a = np.swapaxes(a, -1, -2)
    if k['tb'] and b.ndim >= 2: b = np.swapaxes(b, -1, -2)
    y = k['alpha'] * np.matmul(a, b)
    if 'c' in k: y = y + k['beta'] * np.array(k['c'], dtype=np.float64).reshape(k['cs'])
    print(' '.join(repr(float(v)) for v in np.asarray(y, dtype=np.float32).flatten()))
)";

using Dims = std::vector<ai_u32>;

struct Case {
    const char* what;
    bool gemm;  // forward_gemm (one matrix an operand) or forward_matmul (stacks)
    Dims a, b, c, out;  // numpy shapes; c empty: no addend
    int ta, tb;
    float alpha, beta;
};

// Tensor axes of a numpy shape: matmul stacks on (w, ch), the stack on h and beyond (the axes
// beyond h only in the byte size); a gemm operand as (rows on h, ch). `column`: a one-axis
// operand stands for a column (K, 1).
rtfix::Tensor tensor_of(std::vector<float>& data, const Dims& s, bool gemm, bool column = false) {
    Dims d = s;
    if (d.size() == 1) d = column ? Dims{d[0], 1} : Dims{1, d[0]};
    const ai_u32 ch = d.back(), rows = d[d.size() - 2];
    if (gemm) return rtfix::Tensor::make(data, LISIDUL_FORMAT_FLOAT, 1, rows, 1, ch);
    const ai_u32 h = d.size() >= 3 ? d[d.size() - 3] : 1;
    return rtfix::Tensor::make(data, LISIDUL_FORMAT_FLOAT, 1, h, rows, ch);
}

std::size_t count_of(const Dims& s) {
    std::size_t n = 1;
    for (ai_u32 v : s) n *= v;
    return n;
}

std::string json_list(const std::vector<float>& v) {
    std::string s = "[";
    char buf[32];
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s%.9g", i ? "," : "", double(v[i]));
        s += buf;
    }
    return s + "]";
}

std::string json_dims(const Dims& d) {
    std::string s = "[";
    for (std::size_t i = 0; i < d.size(); ++i) s += (i ? "," : "") + std::to_string(d[i]);
    return s + "]";
}

const Case kCases[] = {
    // forward_gemm: ONNX Gemm's forms, the addend broadcast every way it may.
    {"gemm plain, C (N)", true, {2, 3}, {3, 4}, {4}, {2, 4}, 0, 0, 1.0f, 1.0f},
    {"gemm transA, C (1)", true, {3, 2}, {3, 4}, {1}, {2, 4}, 1, 0, 1.0f, 3.2f},
    {"gemm transB, C (M, 1)", true, {2, 3}, {4, 3}, {2, 1}, {2, 4}, 0, 1, 1.0f, 3.2f},
    {"gemm both transposed, C (M, N)", true, {3, 2}, {4, 3}, {2, 4}, {2, 4}, 1, 1, 0.5f, 2.0f},
    {"gemm C (1, N), alpha and beta", true, {5, 7}, {7, 3}, {1, 3}, {5, 3}, 0, 0, -1.5f, 0.25f},
    {"gemm no addend", true, {4, 6}, {6, 5}, {}, {4, 5}, 0, 0, 2.0f, 1.0f},
    {"gemm beta 0", true, {1, 3}, {3, 4}, {1}, {1, 4}, 0, 0, 1.0f, 0.0f},
    {"gemm long inner axis", true, {3, 37}, {37, 2}, {2}, {3, 2}, 0, 0, 1.0f, 1.0f},
    // forward_matmul: numpy's matmul, leading axes broadcast from either side.
    {"matmul 2-D", false, {2, 3}, {3, 4}, {}, {2, 4}, 0, 0, 1.0f, 1.0f},
    {"matmul stacks of equal leading axes", false, {5, 2, 3}, {5, 3, 4}, {}, {5, 2, 4}, 0, 0, 1.0f, 1.0f},
    {"matmul A broadcast over B's stack", false, {3, 4}, {2, 4, 5}, {}, {2, 3, 5}, 0, 0, 1.0f, 1.0f},
    {"matmul B broadcast over A's stack", false, {2, 3, 4}, {4, 5}, {}, {2, 3, 5}, 0, 0, 1.0f, 1.0f},
    {"matmul four axes, 1 against 2 outermost", false, {1, 3, 3, 4}, {2, 3, 4, 5}, {}, {2, 3, 3, 5}, 0, 0, 1.0f, 1.0f},
    {"matmul four axes, 1 against 3 on h", false, {2, 1, 3, 4}, {2, 3, 4, 5}, {}, {2, 3, 3, 5}, 0, 0, 1.0f, 1.0f},
    {"matmul four axes each way", false, {2, 1, 3, 4}, {1, 3, 4, 2}, {}, {2, 3, 3, 2}, 0, 0, 1.0f, 1.0f},
    {"matmul four equal stacks", false, {4, 5, 2, 3}, {4, 5, 3, 4}, {}, {4, 5, 2, 4}, 0, 0, 1.0f, 1.0f},
    {"matmul transposed operands", false, {2, 3, 2}, {2, 4, 3}, {}, {2, 2, 4}, 1, 1, 1.0f, 1.0f},
    {"matmul one-axis A (a row)", false, {3}, {2, 3, 4}, {}, {2, 4}, 0, 0, 1.0f, 1.0f},
    {"matmul one-axis B (a column)", false, {2, 3, 4}, {4}, {}, {2, 3}, 0, 0, 1.0f, 1.0f},
    {"matmul two vectors", false, {5}, {5}, {}, {}, 0, 0, 1.0f, 1.0f},
    {"matmul with a scalar addend", false, {2, 3}, {3, 4}, {1}, {2, 4}, 0, 0, 1.0f, 1.0f},
};

}  // namespace

TEST(RuntimeMatmul, FloatProductsAgainstNumpy) {
    std::ostringstream input;
    std::vector<std::vector<float>> outs;
    int seed = 4700;
    for (const Case& k : kCases) {
        auto a = rtref::random_f32(int(count_of(k.a)), seed++, 3.0f);
        auto b = rtref::random_f32(int(count_of(k.b)), seed++, 3.0f);
        auto c = rtref::random_f32(k.c.empty() ? 0 : int(count_of(k.c)), seed++, 3.0f);
        const bool b_column = k.b.size() == 1;
        Dims out_dims = k.out;  // the output's tensor: the vector axes as axes of one
        if (k.b.size() == 1) out_dims.push_back(1);
        if (k.a.size() == 1) out_dims.insert(out_dims.end() - 1, 1);
        std::vector<float> y(count_of(out_dims), -777.0f);
        auto ta = tensor_of(a, k.a, k.gemm);
        auto tb = tensor_of(b, k.b, k.gemm, b_column);
        auto ty = tensor_of(y, out_dims, k.gemm);
        rtfix::Tensor tc;
        rtfix::Layer<ai_layer_gemm> l;
        if (k.c.empty()) {
            l.wire({&ta, &tb}, {&ty});
        } else {
            tc = k.gemm ? tensor_of(c, k.c, true)
                        : rtfix::Tensor::make(c, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(count_of(k.c)));
            l.wire({&ta, &tb, &tc}, {&ty});
        }
        l.l.alpha = k.alpha;
        l.l.beta = k.beta;
        l.l.tA = k.ta;
        l.l.tB = k.tb;
        if (k.gemm) forward_gemm(l.base());
        else forward_matmul(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_OK) << k.what;
        outs.push_back(y);
        input << "{\"a\":" << json_list(a) << ",\"as\":" << json_dims(k.a) << ",\"b\":" << json_list(b)
              << ",\"bs\":" << json_dims(k.b);
        if (!k.c.empty()) input << ",\"c\":" << json_list(c) << ",\"cs\":" << json_dims(k.c);
        input << ",\"ta\":" << k.ta << ",\"tb\":" << k.tb << ",\"alpha\":" << k.alpha << ",\"beta\":" << k.beta
              << "}\n";
    }
    const auto got = rtref::run_python("rt_matmul", kReference, input.str());
    if (!got) GTEST_SKIP() << "no /usr/bin/python3";
    std::istringstream lines(*got);
    for (std::size_t i = 0; i < outs.size(); ++i) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << *got;
        std::istringstream fv(line);
        std::vector<float> expected;
        for (double v; fv >> v;) expected.push_back(float(v));
        ASSERT_EQ(outs[i].size(), expected.size()) << kCases[i].what;
        for (std::size_t j = 0; j < expected.size(); ++j)
            EXPECT_NEAR(outs[i][j], expected[j], 1e-5f * (1.0f + std::abs(expected[j])))
                << kCases[i].what << " element " << j;
    }
}

TEST(RuntimeMatmul, RefusesShapesThatDoNotMultiplyAndLeavesTheOutput) {
    struct Bad {
        const char* what;
        bool gemm;
        ai_u32 a[3], b[3], y[3];  // (h, w, ch) of each tensor, n 1
        ai_u32 a_format;
        bool in_place;
    };
    const Bad bad[] = {
        {"inner axes differ", false, {1, 2, 3}, {1, 4, 4}, {1, 2, 4}, LISIDUL_FORMAT_FLOAT, false},
        {"output rows are not A's", false, {1, 2, 3}, {1, 3, 4}, {1, 3, 4}, LISIDUL_FORMAT_FLOAT, false},
        {"stacks of 2 and 3", false, {2, 2, 3}, {3, 3, 4}, {3, 2, 4}, LISIDUL_FORMAT_FLOAT, false},
        {"an operand's stack larger than the output's", false, {3, 2, 3}, {1, 3, 4}, {1, 2, 4}, LISIDUL_FORMAT_FLOAT,
         false},
        {"an int8 operand", false, {1, 2, 3}, {1, 3, 4}, {1, 2, 4}, LISIDUL_FORMAT_S8, false},
        {"gemm output columns are not B's", true, {2, 1, 3}, {3, 1, 4}, {2, 1, 5}, LISIDUL_FORMAT_FLOAT, false},
        {"output over the first operand", false, {1, 2, 2}, {1, 2, 2}, {1, 2, 2}, LISIDUL_FORMAT_FLOAT, true},
    };
    for (const Bad& k : bad) {
        std::vector<float> a(k.a[0] * k.a[1] * k.a[2], 1.0f), b(k.b[0] * k.b[1] * k.b[2], 1.0f);
        std::vector<float> y(k.y[0] * k.y[1] * k.y[2], -5.0f);
        auto ta = rtfix::Tensor::make(a, k.a_format, 1, k.a[0], k.a[1], k.a[2]);
        auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_FLOAT, 1, k.b[0], k.b[1], k.b[2]);
        auto ty = k.in_place ? rtfix::Tensor::make(a, LISIDUL_FORMAT_FLOAT, 1, k.y[0], k.y[1], k.y[2])
                             : rtfix::Tensor::make(y, LISIDUL_FORMAT_FLOAT, 1, k.y[0], k.y[1], k.y[2]);
        rtfix::Layer<ai_layer_gemm> l;
        l.wire({&ta, &tb}, {&ty});
        l.l.alpha = 1.0f;
        if (k.gemm) forward_gemm(l.base());
        else forward_matmul(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS) << k.what;
        for (float v : k.in_place ? a : y) EXPECT_EQ(v, k.in_place ? 1.0f : -5.0f) << k.what;
    }
    // An addend that broadcasts over neither axis of the output.
    std::vector<float> a(6, 1.0f), b(12, 1.0f), c(2, 1.0f), y(8, -5.0f);
    auto ta = rtfix::Tensor::make(a, LISIDUL_FORMAT_FLOAT, 1, 2, 1, 3);
    auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_FLOAT, 1, 3, 1, 4);
    auto tc = rtfix::Tensor::make(c, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 2);
    auto ty = rtfix::Tensor::make(y, LISIDUL_FORMAT_FLOAT, 1, 2, 1, 4);
    rtfix::Layer<ai_layer_gemm> l;
    l.wire({&ta, &tb, &tc}, {&ty});
    forward_gemm(l.base());
    EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS) << "addend (2) over (2, 4)";
    for (float v : y) EXPECT_EQ(v, -5.0f);
}

TEST(RuntimeMatmul, ABetaOfZeroLeavesTheAddendUnread) {
    // As BLAS reads it: with beta 0 a NaN or infinity in C does not reach the output.
    std::vector<float> a = {1, 2, 3, 4, 5, 6}, b = {1, 0, -1, 2, 0.5f, 1}, c = {NAN, INFINITY};
    std::vector<float> y(4, -5.0f), plain(4, -5.0f);
    for (int with_c = 0; with_c < 2; ++with_c) {
        auto ta = rtfix::Tensor::make(a, LISIDUL_FORMAT_FLOAT, 1, 2, 1, 3);
        auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_FLOAT, 1, 3, 1, 2);
        auto tc = rtfix::Tensor::make(c, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 2);
        auto ty = rtfix::Tensor::make(with_c ? y : plain, LISIDUL_FORMAT_FLOAT, 1, 2, 1, 2);
        rtfix::Layer<ai_layer_gemm> l;
        if (with_c) l.wire({&ta, &tb, &tc}, {&ty});
        else l.wire({&ta, &tb}, {&ty});
        l.l.alpha = 2.0f;
        l.l.beta = 0.0f;
        forward_gemm(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_OK);
    }
    // 2 * [[1,2,3],[4,5,6]] @ [[1,0],[-1,2],[0.5,1]]
    EXPECT_EQ(plain, (std::vector<float>{1.0f, 14.0f, 4.0f, 32.0f}));
    EXPECT_EQ(y, plain);
}

TEST(RuntimeMatmul, Int16ProductRefusesWhatTheFrameworksArithmeticDoesNotCover) {
    // What it computes is checked against TFLite Micro's runner (Int16BatchMatMul); here: the
    // layers it must refuse, leaving the output as it was, beside one it runs.
    struct Case {
        const char* what;
        int a_zero;         // A's zero point (the framework takes 0 only)
        float addend;       // the float addend's value; NAN: no addend
        float alpha;        // the product's alpha
        float out_scale;    // a multiplier of 2^14 or more has no rounding shift
        ai_i32 status;
    };
    const std::vector<Case> cases = {
        {"runs: no addend", 0, NAN, 1.0f, 0.5f, AI_LAYER_STATUS_OK},
        {"runs: the zero addend the layout rewrite adds", 0, 0.0f, 1.0f, 0.5f, AI_LAYER_STATUS_OK},
        {"an addend not zero", 0, 0.25f, 1.0f, 0.5f, AI_LAYER_STATUS_BAD_PARAMS},
        {"a zero point not 0", 3, NAN, 1.0f, 0.5f, AI_LAYER_STATUS_BAD_PARAMS},
        {"alpha not 1", 0, NAN, 2.0f, 0.5f, AI_LAYER_STATUS_BAD_PARAMS},
        {"a multiplier of 2^14", 0, NAN, 1.0f, 1.0f / 16384.0f, AI_LAYER_STATUS_BAD_PARAMS},
    };
    for (const Case& k : cases) {
        std::vector<ai_i16> a = {1, 2, 3, 4, 5, 6}, b = {1, 0, -1, 2, 3, 1}, y(4, -7);
        std::vector<float> c(1, k.addend);
        auto ta = rtfix::Tensor::make(a, LISIDUL_FORMAT_S16, 1, 1, 2, 3);
        auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_S16, 1, 1, 3, 2);
        auto ty = rtfix::Tensor::make(y, LISIDUL_FORMAT_S16, 1, 1, 2, 2);
        auto tc = rtfix::Tensor::make(c, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 1);
        ta.quant({1.0f}, k.a_zero);
        tb.quant({1.0f}, 0);
        ty.quant({k.out_scale}, 0);
        rtfix::Layer<ai_layer_gemm> l;
        if (std::isnan(k.addend)) l.wire({&ta, &tb}, {&ty});
        else l.wire({&ta, &tb, &tc}, {&ty});
        l.l.alpha = k.alpha;
        l.l.beta = 1.0f;
        forward_matmul_is16os16(l.base());
        EXPECT_EQ(l.l.status, k.status) << k.what;
        // [[1-2+9, 4+3], [4-5+18, 10+6]] = [[8, 7], [17, 16]], doubled by the output scale 0.5.
        const std::vector<ai_i16> want =
            k.status == AI_LAYER_STATUS_OK ? std::vector<ai_i16>{16, 14, 34, 32} : std::vector<ai_i16>(4, -7);
        EXPECT_EQ(y, want) << k.what;
    }
}

}  // namespace unity_test_matmul_kernel
