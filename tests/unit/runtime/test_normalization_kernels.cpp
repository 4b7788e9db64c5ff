// The layer normalisation kernel against numpy for every group the axis mask can make (h, w, ch
// and their unions), in place too and with a mean large beside the spread; and the refusals of
// the layer, Lp and local response kernels, which leave the output as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/python_script.hpp"
#include "unit/support/rt_layers.hpp"

namespace unity_test_normalization_kernels {

namespace {

// The sample count comes last and defaults to 1, so a three-value list such as {3, 4, 5} means one
// sample. Tensor::make takes n first instead, which is why the fields are passed there by name.
struct Dims {
    ai_u32 h, w, ch;
    ai_u32 n = 1;  // samples: each normalised on its own
};

// The sizes of a scale or bias for the mask: the input's along the normalised axes, 1 elsewhere.
Dims group_of(Dims d, int mask) {
    // Bit 1 keeps h, bit 2 keeps w and bit 4 keeps ch. For {3, 4, 5} and mask 6 this gives {1, 4,
    // 5}, so 20 scales. n stays at its default 1: the samples share one scale and bias.
    return {(mask & 1) ? d.h : 1u, (mask & 2) ? d.w : 1u, (mask & 4) ? d.ch : 1u};
}

// The sizes of a mean or inverse-deviation output: 1 along the normalised axes.
Dims groups_of(Dims d, int mask) {
    // The complement of group_of: {3, 4, 5} with mask 6 gives {3, 1, 1}, one statistic per row. n
    // is carried over because samples have their own means, so two samples would need 6 values.
    return {(mask & 1) ? 1u : d.h, (mask & 2) ? 1u : d.w, (mask & 4) ? 1u : d.ch, d.n};
}

// Copies of what one kernel call left behind, so a test can compare two runs or look for untouched
// elements after a refusal.
struct LnRun {
    ai_i32 status;
    std::vector<float> out, mean, inv;  // mean and inv: filled when the layer had three outputs
};

// `stats`: the layer gets the mean and inverse-deviation outputs too, of sizes `sd`.
LnRun run_layer_norm(const std::vector<float>& x_in, Dims d, int mask, Dims g, std::vector<float> scale,
                   std::vector<float> bias, float eps, bool in_place = false, bool stats = false, Dims sd = {0, 0, 0}) {
    // x is a private copy: an in-place run overwrites it, and the caller can pass the same input
    // again. The outputs start at -7, the mark the refusal tests look for afterwards.
    std::vector<float> x = x_in, out(x_in.size(), -7.0f);
    // Sized from `sd`, not from the mask, so a test can ask for a wrong shape whose buffer still
    // matches its tensor. Without `stats` both vectors are empty and their tensors, though built,
    // are not wired.
    std::vector<float> mean(stats ? sd.n * sd.h * sd.w * sd.ch : 0, -7.0f), inv(mean.size(), -7.0f);
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, d.n, d.h, d.w, d.ch);
    // In place means that the input and output tensors are built over the same vector.
    auto to = rtfix::Tensor::make(in_place ? x : out, LISIDUL_FORMAT_FLOAT, d.n, d.h, d.w, d.ch);
    auto ts = rtfix::Tensor::make(scale, LISIDUL_FORMAT_FLOAT, 1, g.h, g.w, g.ch);
    auto tb = rtfix::Tensor::make(bias, LISIDUL_FORMAT_FLOAT, 1, g.h, g.w, g.ch);
    auto tm = rtfix::Tensor::make(mean, LISIDUL_FORMAT_FLOAT, sd.n, sd.h, sd.w, sd.ch);
    auto ti = rtfix::Tensor::make(inv, LISIDUL_FORMAT_FLOAT, sd.n, sd.h, sd.w, sd.ch);
    rtfix::Layer<ai_layer_layerNormalization> l;
    if (stats) l.wire({&tx}, {&to, &tm, &ti}, {&ts, &tb});
    else l.wire({&tx}, {&to}, {&ts, &tb});
    l.l.eps = eps;
    l.l.axes = mask;
    forward_layerNormalization(l.base());
    // After an in-place run the result is in x, and `out` still holds its fill.
    return {l.l.status, in_place ? x : out, mean, inv};
}

// Nine significant digits bring a float32 back exactly, so numpy starts from the same values as
// the kernel.
std::string list(const std::vector<float>& v) {
    std::ostringstream s;
    s.precision(9);
    for (std::size_t i = 0; i < v.size(); ++i) s << (i ? "," : "") << v[i];
    return s.str();
}

}  // namespace

// The kernel runs twice per case, with three outputs and with Y alone. A Python script then
// computes the same three arrays in float64 and prints one line for each, which is compared
// element by element.
TEST(LayerNormKernel, EqualsNumpyForEveryGroupOfAxes) {
    struct Case {
        Dims d;
        int mask;  // 1 h, 2 w, 4 ch
        float eps;
        bool in_place;
        // At level 1000 and spread 0.01 the squares are near 1e6, where float32 steps are 0.0625,
        // while the variance is of the order of 1e-4. A variance taken as the mean square less the
        // squared mean would be lost in rounding.
        double level = 0.0;  // added to every value: a mean large beside the spread
        double spread = 1.0;
    };
    const std::vector<Case> cases = {
        {{3, 4, 5}, 4, 1e-5f, false},  {{3, 4, 5}, 2, 1e-5f, false}, {{3, 4, 5}, 1, 1e-3f, false},
        {{3, 4, 5}, 6, 1e-5f, false},  {{3, 4, 5}, 7, 0.1f, false},  {{3, 4, 5}, 3, 1e-5f, false},
        {{3, 4, 5}, 5, 1e-5f, false},  {{2, 3, 6}, 7, 1e-5f, true},  {{1, 1, 9}, 4, 1e-5f, true},
        {{4, 2, 3}, 4, 0.5f, false},   {{2, 5, 4}, 6, 1e-5f, false, 1000.0, 0.01},
        // several samples in n (a model batch)
        {{3, 4, 5, 2}, 4, 1e-5f, false}, {{2, 3, 6, 3}, 6, 1e-5f, true}, {{3, 2, 4, 2}, 7, 1e-5f, false},
    };
    for (const Case& c : cases) {
        const Dims d = c.d, g = group_of(c.d, c.mask);
        SCOPED_TRACE(testing::Message() << d.n << "x" << d.h << "x" << d.w << "x" << d.ch << " mask " << c.mask << " eps " << c.eps
                                        << (c.in_place ? " in place" : "") << " level " << c.level);
        std::vector<float> x(d.n * d.h * d.w * d.ch), scale(g.h * g.w * g.ch), bias(scale.size());
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = float(c.level + c.spread * (std::sin(0.7 * double(i)) * (1.0 + double(i % 3)) + 0.5 * double(i % d.ch)));
        // The scale cycles through 0.5 to 2.0 with a period of seven and the bias rises by 0.1 per
        // element, so a value read from the wrong place shows up in Y.
        for (std::size_t k = 0; k < scale.size(); ++k) scale[k] = 0.5f + 0.25f * float(k % 7), bias[k] = 0.1f * float(k) - 0.3f;
        const LnRun got = run_layer_norm(x, d, c.mask, g, scale, bias, c.eps, c.in_place, true, groups_of(d, c.mask));
        ASSERT_EQ(got.status, AI_LAYER_STATUS_OK);
        // Y alone gives the same Y.
        const LnRun y_only = run_layer_norm(x, d, c.mask, g, scale, bias, c.eps, c.in_place);
        ASSERT_EQ(y_only.status, AI_LAYER_STATUS_OK);
        // Compared exactly, without a tolerance: asking for the statistics must not change how Y
        // is computed.
        EXPECT_EQ(y_only.out, got.out);
        std::string axes;
        // Mask bit a is numpy axis a + 1, because axis 0 holds the samples. The trailing comma
        // keeps a single axis a tuple: mask 4 gives "(3,)" and mask 6 gives "(2,3,)".
        for (int a = 0; a < 3; ++a)
            if (c.mask & (1 << a)) axes += std::to_string(a + 1) + ",";
        // The inputs and epsilon pass through float32 before being widened, so they carry the
        // kernel's rounding while the arithmetic itself is in double. numpy's var divides by the
        // full count, and epsilon is added under the root.
        const auto ref = corvane::testing_support::python_script(
            "layer_norm_ref",
            "import numpy as np\n"
            "x = np.array([" + list(x) + "], dtype=np.float32).astype(np.float64).reshape(" + std::to_string(d.n) + ", " +
                std::to_string(d.h) + ", " + std::to_string(d.w) + ", " + std::to_string(d.ch) + ")\n"
            "s = np.float32([" + list(scale) + "]).astype(np.float64).reshape(" + std::to_string(g.h) + ", " +
                std::to_string(g.w) + ", " + std::to_string(g.ch) + ")\n"
            "b = np.float32([" + list(bias) + "]).astype(np.float64).reshape(s.shape)\n"
            "ax = (" + axes + ")\n"
            "m = x.mean(axis=ax, keepdims=True); v = x.var(axis=ax, keepdims=True)\n"
            "y = (x - m) / np.sqrt(v + float(np.float32(" + list({c.eps}) + "))) * s + b\n"
            "print(' '.join(repr(float(t)) for t in y.ravel()))\n"
            "print(' '.join(repr(float(t)) for t in m.ravel()))\n"
            "print(' '.join(repr(float(t)) for t in (1.0 / np.sqrt(v + float(np.float32(" + list({c.eps}) + ")))).ravel()))\n");
        // The skip leaves the whole test at the first case, after its status and Y-alone checks
        // have run. A script that starts but fails is a test failure, not a skip.
        if (!ref) GTEST_SKIP() << "no /usr/bin/python3";
        ASSERT_EQ(ref->status, 0) << ref->out;
        std::istringstream lines(ref->out);
        // This order must follow the script's three print calls: Y, mean, inverse deviation.
        for (const auto* g_out : {&got.out, &got.mean, &got.inv}) {
            std::string line;
            ASSERT_TRUE(std::getline(lines, line)) << ref->out;
            std::istringstream s(line);
            std::vector<double> want;
            // Reading stops at the first token that is not a number, so a garbled line ends up as
            // a size mismatch. The size check also has to come before the indexing below.
            for (double v; s >> v;) want.push_back(v);
            ASSERT_EQ(want.size(), g_out->size()) << ref->out;
            // Y absolutely; the mean within two float32 steps of its level; the inverse deviation
            // (up to 1/sqrt(eps)) relatively.
            const double rel = g_out == &got.inv ? 1e-5 : g_out == &got.mean ? 2.4e-7 : 0.0;
            for (std::size_t i = 0; i < want.size(); ++i)
                EXPECT_NEAR((*g_out)[i], want[i], 1e-5 + rel * std::fabs(want[i]))
                    << (g_out == &got.out ? "Y" : g_out == &got.mean ? "mean" : "inverse deviation") << " element " << i;
        }
    }
}

TEST(NormalizationKernels, RefuseWhatTheyCannotWalkAndLeaveTheOutput) {
    const Dims d{2, 3, 4};
    std::vector<float> x(d.h * d.w * d.ch, 1.5f);
    struct LnCase {
        const char* what;
        int mask;
        Dims g;
        float eps;
    };
    // {1, 1, 1} is what group_of gives for mask 0, so in the first case the shape agrees with the
    // mask. {1, 3, 4} would suit mask 6, not mask 4.
    for (const LnCase& c : std::vector<LnCase>{{"no axis", 0, {1, 1, 1}, 1e-5f},
                                               {"an unknown axis bit", 8, {1, 1, 4}, 1e-5f},
                                               {"a scale of the wrong group", 4, {1, 3, 4}, 1e-5f},
                                               {"a scale of 3 channels for 4", 4, {1, 1, 3}, 1e-5f},
                                               {"a negative epsilon", 4, {1, 1, 4}, -1e-5f},
                                               {"a NaN epsilon", 4, {1, 1, 4}, std::nanf("")}}) {
        SCOPED_TRACE(c.what);
        // Sized from the case's own shape, so the buffer covers its tensor even where that shape
        // is wrong for the input.
        const std::vector<float> w(c.g.h * c.g.w * c.g.ch, 1.0f);
        const LnRun got = run_layer_norm(x, d, c.mask, c.g, w, w, c.eps);
        EXPECT_EQ(got.status, AI_LAYER_STATUS_BAD_PARAMS);
        for (float v : got.out) EXPECT_EQ(v, -7.0f);
    }
    // Mean and inverse-deviation outputs of another shape than one value per group.
    for (const Dims sd : {Dims{2, 3, 4}, Dims{1, 1, 1}, Dims{2, 1, 4}}) {
        SCOPED_TRACE(testing::Message() << "statistics of " << sd.h << "x" << sd.w << "x" << sd.ch << " for mask 4");
        const std::vector<float> w(d.ch, 1.0f);
        const LnRun got = run_layer_norm(x, d, 4, {1, 1, d.ch}, w, w, 1e-5f, false, true, sd);
        EXPECT_EQ(got.status, AI_LAYER_STATUS_BAD_PARAMS);
        for (const auto* v : {&got.out, &got.mean, &got.inv})
            for (float e : *v) EXPECT_EQ(e, -7.0f);
    }
    struct LpCase {
        const char* what;
        ai_i32 axis, p;
        float eps;
    };
    for (const LpCase& c : std::vector<LpCase>{{"p 3", AI_AXIS_CHANNEL, 3, 0.0f},
                                               {"p 0", AI_AXIS_CHANNEL, 0, 0.0f},
                                               {"an unknown axis", 99, 2, 0.0f},
                                               {"a negative bound", AI_AXIS_WIDTH, 2, -1.0f}}) {
        SCOPED_TRACE(c.what);
        std::vector<float> in = x, out(x.size(), -7.0f);
        auto tx = rtfix::Tensor::make(in, LISIDUL_FORMAT_FLOAT, 1, d.h, d.w, d.ch);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, d.h, d.w, d.ch);
        rtfix::Layer<ai_layer_lpNormalization> l;
        l.wire({&tx}, {&to}, {});
        l.l.axis = c.axis;
        l.l.p = c.p;
        l.l.eps = c.eps;
        forward_lpNormalization(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
        for (float v : out) EXPECT_EQ(v, -7.0f);
    }
    // The window reads neighbouring channels: an output over the input, or a negative side, is refused.
    for (const bool in_place : {true, false}) {
        SCOPED_TRACE(in_place ? "in place" : "a negative side");
        std::vector<float> in = x, out(x.size(), -7.0f);
        auto tx = rtfix::Tensor::make(in, LISIDUL_FORMAT_FLOAT, 1, d.h, d.w, d.ch);
        auto to = rtfix::Tensor::make(in_place ? in : out, LISIDUL_FORMAT_FLOAT, 1, d.h, d.w, d.ch);
        rtfix::Layer<ai_layer_lrn> l;
        l.wire({&tx}, {&to}, {});
        l.l.before = in_place ? 1 : -1;
        l.l.after = 1;
        l.l.alpha = 1e-4f;
        l.l.beta = 0.75f;
        l.l.bias = 1.0f;
        forward_lrn(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
        // In place the input is itself the output buffer, so it must still hold 1.5; otherwise the
        // separate output must still hold its fill.
        for (float v : in_place ? in : out) EXPECT_EQ(v, in_place ? 1.5f : -7.0f);
    }
}

}  // namespace unity_test_normalization_kernels
