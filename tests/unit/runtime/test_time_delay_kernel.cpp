// The time-delay kernel against numpy's dilated 1-D convolution (taps at the mask's offsets), with
// and without a bias, and its refusals, which leave the output as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/python_script.hpp"
#include "unit/support/rt_layers.hpp"

namespace unity_test_time_delay_kernel {

namespace {

// Runs the time-delay kernel over small generated tensors and judges both its status and the
// numbers it leaves. A helper copies the inputs, wires a layer around them, runs the kernel and
// hands back status and output. The accepting test passes the same inputs as text to a python
// script that forms the sums in double precision. Masks may hold negative or unsorted taps, so
// they are first turned into offsets from the smallest one. The output starts at -7, so a refusal
// that wrote anything shows.
struct KernelRun {
    ai_i32 status;
    std::vector<float> out;
};

// x_in must hold frames * cin values and w_in units * mask.size() * cin, laid out by unit, then
// tap, then channel. A null bias_in leaves the layer with one weight tensor.
KernelRun run_time_delay(const std::vector<float>& x_in, ai_u32 frames, ai_u32 cin, std::vector<ai_u8> mask, ai_u32 units,
        const std::vector<float>& w_in, const std::vector<float>* bias_in, ai_u32 steps) {
    std::vector<float> x = x_in, w = w_in, b = bias_in ? *bias_in : std::vector<float>{}, out(steps * units, -7.0f);
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, frames, 1, cin);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, steps, 1, units);
    auto tw = rtfix::Tensor::make(w, LISIDUL_FORMAT_FLOAT, 1, 1, units, ai_u32(mask.size()) * cin);
    auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_FLOAT, 1, 1, 1, units);
    rtfix::Layer<ai_layer_suvifeth> l;
    if (bias_in) l.wire({&tx}, {&to}, {&tw, &tb});
    else l.wire({&tx}, {&to}, {&tw});
    // The layer gets a pointer to m, and m a pointer to the mask bytes, so both must live until
    // the forward call returns.
    ai_array m{LISIDUL_FORMAT_U8, ai_size(mask.size()), mask.data()};
    l.l.mask = &m;
    forward_suvifeth(l.base());
    return {l.l.status, out};
}

std::string list(const std::vector<float>& v) {
    std::ostringstream s;
    s.precision(9);
    // Nine significant digits bring a float back exactly when parsed.
    for (std::size_t i = 0; i < v.size(); ++i) s << (i ? "," : "") << v[i];
    return s.str();
}

}  // namespace

TEST(TimeDelayKernel, EqualsNumpysDilatedConvolution) {
    struct Case {
        std::vector<int> mask;  // as the model gives it
        bool bias;
    };
    // {0}: a dense layer per frame; {-2, 0, 2}: taps two frames apart; {3, 1, 5}: unsorted.
    const std::vector<Case> cases = {{{0}, false}, {{0}, true}, {{-2, 0, 2}, false}, {{-2, 0, 2}, true}, {{3, 1, 5}, true}};
    const ai_u32 frames = 10, cin = 3, units = 4;
    for (const Case& c : cases) {
        std::string mask_text;
        for (int m : c.mask) mask_text += (mask_text.empty() ? "" : ",") + std::to_string(m);
        SCOPED_TRACE("mask " + mask_text + (c.bias ? " with bias" : ""));
        int low = c.mask[0], high = c.mask[0];
        for (int m : c.mask) low = std::min(low, m), high = std::max(high, m);
        std::vector<ai_u8> offsets;
        // The order is kept because tap j goes with weight block j: {3, 1, 5} becomes {2, 0, 4},
        // and 10 frames then give 10 - 4 = 6 steps.
        for (int m : c.mask) offsets.push_back(ai_u8(m - low));
        const ai_u32 steps = frames - ai_u32(high - low);
        std::vector<float> x(frames * cin), w(units * c.mask.size() * cin), b(units);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(std::sin(0.7 * double(i)));
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = float(std::cos(1.3 * double(i))) * 0.5f;
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = 0.25f * float(i) - 0.4f;
        const KernelRun got = run_time_delay(x, frames, cin, offsets, units, w, c.bias ? &b : nullptr, steps);
        ASSERT_EQ(got.status, AI_LAYER_STATUS_OK);
        const auto ref = corvane::testing_support::python_script(
            "time_delay_ref",
            "import numpy as np\n"
            "x = np.array([" + list(x) + "], dtype=np.float64).reshape(" + std::to_string(frames) + ", " + std::to_string(cin) + ")\n"
            "mask = np.array([" + mask_text + "])\n"
            "k = len(mask)\n"
            "w = np.array([" + list(w) + "], dtype=np.float64).reshape(" + std::to_string(units) + ", k, " + std::to_string(cin) + ")\n"
            "b = np.array([" + list(b) + "]) if " + (c.bias ? "True" : "False") + " else np.zeros(" + std::to_string(units) + ")\n"
            "m = mask - mask.min()\n"
            "steps = x.shape[0] - m.max()\n"
            "y = np.stack([b + sum(w[:, j, :] @ x[i + m[j]] for j in range(k)) for i in range(steps)])\n"
            "print(' '.join(repr(float(v)) for v in y.ravel()))\n");
        // This ends the whole test at the first case, after that case's kernel status was checked.
        if (!ref) GTEST_SKIP() << "no /usr/bin/python3";
        ASSERT_EQ(ref->status, 0) << ref->out;
        std::istringstream s(ref->out);
        std::vector<double> want;
        for (double v; s >> v;) want.push_back(v);
        ASSERT_EQ(want.size(), got.out.size()) << ref->out;
        // The kernel works in float and the script in double, hence a tolerance.
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got.out[i], want[i], 1e-5) << "element " << i;
    }
}

TEST(TimeDelayKernel, RefusesShapesThatReadPastTheInput) {
    const ai_u32 frames = 6, cin = 2, units = 3;
    std::vector<float> x(frames * cin, 1.0f), w(units * 2 * cin, 1.0f);
    // Offsets {0, 4}: two output frames; an output of three would read frame 6.
    for (const auto& [mask, steps] : std::vector<std::pair<std::vector<ai_u8>, ai_u32>>{{{0, 4}, 3}, {{0, 6}, 1}, {{0, 9}, 1}}) {
        // With frames 0 to 5, offset 6 or 9 is past the end even for a single step. The weights
        // fit two taps in all three cases, so only the reach of the mask is wrong.
        const KernelRun got = run_time_delay(x, frames, cin, mask, units, w, nullptr, steps);
        EXPECT_EQ(got.status, AI_LAYER_STATUS_BAD_PARAMS);
        for (float v : got.out) EXPECT_EQ(v, -7.0f);
    }
}

}  // namespace unity_test_time_delay_kernel
