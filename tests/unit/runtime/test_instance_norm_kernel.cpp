// The instance normalisation kernel against numpy (mean and biased variance over h and w per
// sample and channel, then scale and bias), in place too, and the refusals, which leave the output as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/python_script.hpp"
#include "unit/support/rt_layers.hpp"

namespace {

struct InormDims {
    ai_u32 n, h, w, ch;
};

struct InormRun {
    ai_i32 status;
    std::vector<float> out;
};

// `in_place`: the output is the input's buffer. `weight_ch`: the channels of scale and bias.
// `channels_outer`: each sample's values lie channel after channel.
InormRun run_inorm(const std::vector<float>& x_in, InormDims d, std::vector<float> scale, std::vector<float> bias, float eps,
              bool in_place = false, ai_u32 out_ch = 0, bool channels_outer = false) {
    std::vector<float> x = x_in, out(x_in.size(), -7.0f);
    const ai_u32 och = out_ch ? out_ch : d.ch;
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, d.n, d.h, d.w, d.ch);
    auto to = rtfix::Tensor::make(in_place ? x : out, LISIDUL_FORMAT_FLOAT, d.n, d.h, d.w * d.ch / och, och);
    auto ts = rtfix::Tensor::make(scale, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(scale.size()));
    auto tb = rtfix::Tensor::make(bias, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(bias.size()));
    rtfix::Layer<ai_layer_instanceNormalization> l;
    l.wire({&tx}, {&to}, {&ts, &tb});
    l.l.eps = eps;
    l.l.channels_outer = channels_outer ? 1u : 0u;
    forward_instanceNormalization(l.base());
    return {l.l.status, in_place ? x : out};
}

std::string inorm_list(const std::vector<float>& v) {
    std::ostringstream s;
    s.precision(9);
    for (std::size_t i = 0; i < v.size(); ++i) s << (i ? "," : "") << v[i];
    return s.str();
}

}  // namespace

TEST(InstanceNormKernel, EqualsNumpyPerChannelOverTheSpatialAxes) {
    struct Case {
        InormDims d;
        float eps;
        bool affine;  // false: scale 1, bias 0
        bool in_place;
        double level = 0.0;  // added to every value: a mean large beside the spread
        double spread = 1.0;
        bool channels_outer = false;  // each channel's h x w values together
    };
    const std::vector<Case> cases = {
        {{1, 4, 5, 3}, 1e-5f, true, false},
        {{1, 4, 5, 3}, 1e-5f, false, false},
        {{1, 2, 3, 1}, 1e-3f, true, false},
        {{1, 1, 7, 2}, 0.5f, true, false},   // an epsilon that weighs on the result
        {{1, 6, 1, 4}, 1e-5f, true, true},   // the output over the input
        {{1, 1, 1, 3}, 1e-5f, true, false},  // one value per channel: the bias alone
        {{1, 5, 4, 2}, 1e-5f, true, false, 1000.0, 0.01},
        // several samples in n (a model batch): each its own statistics
        {{2, 4, 5, 3}, 1e-5f, true, false},
        {{3, 2, 3, 2}, 1e-5f, true, true},
        // the channels outside the normalised values (a model's (N, C, L) held in that order)
        {{1, 1, 8, 3}, 1e-5f, true, false, 0.0, 1.0, true},
        {{2, 3, 4, 5}, 1e-5f, true, true, 0.0, 1.0, true},
        {{2, 2, 3, 4}, 1e-5f, true, false, 1000.0, 0.01, true},
    };
    for (const Case& c : cases) {
        const InormDims d = c.d;
        SCOPED_TRACE(testing::Message() << d.n << "x" << d.h << "x" << d.w << "x" << d.ch << " eps " << c.eps
                                        << (c.affine ? " affine" : "") << (c.in_place ? " in place" : "") << " level " << c.level
                                        << (c.channels_outer ? " channels outer" : ""));
        // Channels of different means and spreads: a mix-up of channels or axes shows. numpy
        // reads the float32 values the kernel reads.
        std::vector<float> x(d.n * d.h * d.w * d.ch), scale(d.ch, 1.0f), bias(d.ch, 0.0f);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const std::size_t ch = c.channels_outer ? i / (d.h * d.w) % d.ch : i % d.ch;
            x[i] = float(c.level + c.spread * (std::sin(0.9 * double(i)) * (1.0 + double(ch)) + 3.0 * double(ch)));
        }
        if (c.affine)
            for (ai_u32 k = 0; k < d.ch; ++k) scale[k] = 0.5f + 0.75f * float(k), bias[k] = 0.3f * float(k) - 0.2f;
        const InormRun got = run_inorm(x, d, scale, bias, c.eps, c.in_place, 0, c.channels_outer);
        ASSERT_EQ(got.status, AI_LAYER_STATUS_OK);
        const auto ref = corvane::testing_support::python_script(
            "instance_norm_ref",
            "import numpy as np\n"
            "x = np.array([" + inorm_list(x) + "], dtype=np.float32).astype(np.float64).reshape(" + std::to_string(d.n) + ", " + std::to_string(d.h) + ", " +
                std::to_string(d.w) + ", " + std::to_string(d.ch) + ")\n"
            "s = np.float32([" + inorm_list(scale) + "]).astype(np.float64); b = np.float32([" + inorm_list(bias) + "]).astype(np.float64)\n"
            "if " + (c.channels_outer ? std::string("True") : std::string("False")) + ":\n"
            "    x = x.reshape(x.shape[0], -1).reshape(x.shape[0], x.shape[3], x.shape[1], x.shape[2]).transpose(0, 2, 3, 1)\n"
            "m = x.mean(axis=(1, 2), keepdims=True); v = x.var(axis=(1, 2), keepdims=True)\n"
            "y = (x - m) / np.sqrt(v + float(np.float32(" + inorm_list({c.eps}) + "))) * s + b\n"
            "if " + (c.channels_outer ? std::string("True") : std::string("False")) + ":\n"
            "    y = y.transpose(0, 3, 1, 2)\n"
            "print(' '.join(repr(float(t)) for t in y.ravel()))\n");
        if (!ref) GTEST_SKIP() << "no /usr/bin/python3";
        ASSERT_EQ(ref->status, 0) << ref->out;
        std::istringstream s(ref->out);
        std::vector<double> want;
        for (double v; s >> v;) want.push_back(v);
        ASSERT_EQ(want.size(), got.out.size()) << ref->out;
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got.out[i], want[i], 1e-5) << "element " << i;
    }
}

TEST(InstanceNormKernel, RefusesWhatItCannotWalkAndLeavesTheOutput) {
    struct Case {
        const char* what;
        InormDims d;
        ai_u32 weight_ch, out_ch;
        float eps;
    };
    const std::vector<Case> cases = {
        {"a scale of two channels for three", {1, 2, 2, 3}, 2, 3, 1e-5f},
        {"an output of other channels", {1, 2, 2, 3}, 3, 2, 1e-5f},
        {"a negative epsilon", {1, 2, 2, 3}, 3, 3, -1e-5f},
        {"a NaN epsilon", {1, 2, 2, 3}, 3, 3, std::nanf("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> x(c.d.n * c.d.h * c.d.w * c.d.ch, 1.5f);
        const InormRun got = run_inorm(x, c.d, std::vector<float>(c.weight_ch, 1.0f), std::vector<float>(c.weight_ch, 0.0f),
                                  c.eps, false, c.out_ch);
        EXPECT_EQ(got.status, AI_LAYER_STATUS_BAD_PARAMS);
        for (float v : got.out) EXPECT_EQ(v, -7.0f);
    }
}
