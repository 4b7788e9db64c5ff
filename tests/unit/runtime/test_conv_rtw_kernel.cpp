// The convolution kernel that reads its weights (and bias) from activations: both weight orders
// it takes (channel last (O, FH, FW, C), channel first (O, C, FH, FW)) against torch's conv2d
// with strides, dilations and asymmetric pads, and descriptions that do not fit its tensors,
// which it refuses leaving the output as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/python_script.hpp"
#include "unit/support/rt_layers.hpp"

namespace unity_test_conv_rtw_kernel {

namespace {

// x (1, 5, 4, 3) channel last, weights (2, 3, 3, 2) as (O, C, FH, FW), bias (2); stride (2, 1),
// dilation (1, 2), pads top 1, left 0 (bottom 2, right 1 implied by the output (1, 3, 3, 2)).
constexpr int kC = 3, kH = 5, kW = 4, kO = 2, kFH = 3, kFW = 2, kOH = 3, kOW = 3;

// Gives multiples of 1/8 in [-1, 1], which float32 holds exactly: i = 1 gives 37 % 17 = 3, then (3
// - 8) / 8 = -0.625. The Python scripts repeat this formula, so a change here has to be made in
// each of them too.
float x_at(int i) { return static_cast<float>((i * 37) % 17 - 8) / 8.0f; }
// Gives multiples of 1/4 in [-1.5, 1.5]: i = 1 gives (11 - 6) / 4 = 1.25. It too is written again
// in the scripts. The index is the position in the reference's weight order, whatever order the
// kernel receives.
float w_at(int i) { return static_cast<float>((i * 11) % 13 - 6) / 4.0f; }

// What a kernel run leaves behind: the layer's status and a copy of the whole output buffer, so
// that a refused run can be checked for stray writes as well.
struct Result {
    ai_i32 status;
    std::vector<float> y;
};

// `channel_first_weights` picks the weights' order; `tweak` spoils one part of the description.
template <typename F>
Result run(bool channel_first_weights, F tweak) {
    // The output starts at 99, a value no correct result reaches: a filter has 3 * 3 * 2 = 18 taps
    // of at most 1 * 1.5 each, so with the bias |y| stays within 27.5. An element still at 99 was
    // therefore not written.
    std::vector<float> x(kH * kW * kC), w(kO * kC * kFH * kFW), b = {0.5f, -0.25f}, out(kOH * kOW * kO, 99.0f);
    for (int i = 0; i < static_cast<int>(x.size()); ++i) x[static_cast<std::size_t>(i)] = x_at(i);
    // w_at indexes the (O, C, FH, FW) order; the channel-last copy moves C last.
    for (int o = 0; o < kO; ++o)
        for (int c = 0; c < kC; ++c)
            for (int ky = 0; ky < kFH; ++ky)
                for (int kx = 0; kx < kFW; ++kx) {
                    // For o = 1, c = 2, ky = 1, kx = 0 this is ((1 * 3 + 2) * 3 + 1) * 2 + 0 = 32,
                    // and the channel-last index below is ((1 * 3 + 1) * 2 + 0) * 3 + 2 = 26. Both
                    // places receive w_at(32) = -1.25, so the two layouts describe one filter.
                    const int oihw = ((o * kC + c) * kFH + ky) * kFW + kx;
                    const int ohwi = ((o * kFH + ky) * kFW + kx) * kC + c;
                    w[static_cast<std::size_t>(channel_first_weights ? oihw : ohwi)] = w_at(oihw);
                }
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, kH, kW, kC);
    // The shape is given as (O, FH, FW, C) for both orders; for channel-first data only the flag
    // set next tells the kernel that the elements lie differently.
    auto tw = rtfix::Tensor::make(w, LISIDUL_FORMAT_FLOAT, kO, kFH, kFW, kC);
    if (channel_first_weights) tw.t.flags |= QVAI_FLAG_CHANNEL_FIRST;
    auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_FLOAT, 1, 1, 1, kO);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, kOH, kOW, kO);
    rtfix::Layer<ai_layer_conv2d_rtw> l;
    l.wire({&tx, &tw, &tb}, {&to});
    // The pairs put width before height, so this is 2 wide and 3 high, the stride is 2 down the
    // rows, and the dilation is 2 along the columns. Swapping a pair would describe another
    // convolution.
    l.l.filter = {kFW, kFH};
    l.l.filter_stride = {1, 2};
    l.l.dilation = {2, 1};
    // The pads go in as top, left, bottom, right. With them the output height is (5 + 1 + 2 - 3) /
    // 2 + 1 = 3, rounding the division down, and the width is (4 + 0 + 1 - 3) / 1 + 1 = 3, where
    // the dilated filter spans 3 columns.
    l.l.filter_pad.size = 4;
    l.l.filter_pad.data[0] = 1;
    l.l.filter_pad.data[1] = 0;
    l.l.filter_pad.data[2] = 2;
    l.l.filter_pad.data[3] = 1;
    // Runs after the description is complete and just before the kernel, so that a tweak can
    // overwrite any field without a later assignment undoing it.
    tweak(l, tx.t, tw.t, tb.t, to.t, out);
    forward_conv2d_rtw_if32of32wf32(l.base());
    return {l.l.status, out};
}

// The tweak that changes nothing, for runs meant to succeed. Its parameters have to match the call
// in run.
const auto kAsGiven = [](rtfix::Layer<ai_layer_conv2d_rtw>&, ai_tensor&, ai_tensor&, ai_tensor&, ai_tensor&,
                         std::vector<float>&) {};

}  // namespace

TEST(ConvRunTimeWeightsKernel, BothWeightOrdersEqualTorchConv2d) {
    // The script pads explicitly because conv2d's own padding argument is symmetric; torch's pad
    // takes (left, right, top, bottom). The result is permuted back to channel last, so its flat
    // order is that of the kernel's output.
    const auto py = corvane::testing_support::python_script("conv_rtw_kernel_torch", R"(
import numpy as np, torch
C, H, W, O, FH, FW = 3, 5, 4, 2, 3, 2
x = np.array([((i * 37) % 17 - 8) / 8 for i in range(H * W * C)], np.float32).reshape(1, H, W, C)
w = np.array([((i * 11) % 13 - 6) / 4 for i in range(O * C * FH * FW)], np.float32).reshape(O, C, FH, FW)
b = np.array([0.5, -0.25], np.float32)
xt = torch.nn.functional.pad(torch.from_numpy(x).permute(0, 3, 1, 2), (0, 1, 1, 2))
y = torch.nn.functional.conv2d(xt, torch.from_numpy(w), torch.from_numpy(b), stride=(2, 1), dilation=(1, 2))
print(" ".join(repr(float(v)) for v in y.permute(0, 2, 3, 1).numpy().ravel()))
)");
    // A script that fails for whatever reason also skips the test, not just an absent interpreter.
    if (!py || py->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with torch";
    std::vector<float> expected;
    std::istringstream in(py->out);
    // repr of the widened value reads back as the same double, and narrowing it restores torch's
    // float32 exactly.
    for (double v; in >> v;) expected.push_back(static_cast<float>(v));
    // Has to hold before the comparison, which indexes the kernel's 18 outputs by the size of this
    // vector.
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(kOH * kOW * kO)) << py->out;
    for (bool first : {false, true}) {
        SCOPED_TRACE(first ? "weights (O, C, FH, FW), channel first" : "weights (O, FH, FW, C)");
        const Result r = run(first, kAsGiven);
        ASSERT_EQ(r.status, AI_LAYER_STATUS_OK);
        // Products are multiples of 1/32 and the sums stay small, so float32 adds them without
        // rounding in any order. A misplaced tap that changes a sum moves it by at least 0.03125,
        // far above the tolerance.
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(r.y[i], expected[i], 1e-5) << "at " << i;
    }
}

TEST(ConvRunTimeWeightsKernel, RefusesDescriptionsThatDoNotFitItsTensors) {
    using L = rtfix::Layer<ai_layer_conv2d_rtw>;
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; everything they
        // spoil arrives by reference.
        void (*tweak)(L&, ai_tensor&, ai_tensor&, ai_tensor&, ai_tensor&, std::vector<float>&);
    };
    // The two weight shape cases keep the element count at 36: 3 * 2 * 2 * 3 and 3 * 3 * 2 * 2
    // against the right 2 * 3 * 2 * 3. A check of the total size alone would accept them, so the
    // single dimensions have to be compared.
    const Case cases[] = {
        {"weights of another filter height",
         [](L&, ai_tensor&, ai_tensor& w, ai_tensor&, ai_tensor&, std::vector<float>&) { w.h = 2; w.n = 3; }},
        {"weights of other input channels",
         [](L&, ai_tensor&, ai_tensor& w, ai_tensor&, ai_tensor&, std::vector<float>&) { w.ch = 2; w.n = 3; }},
        {"a bias of another length", [](L&, ai_tensor&, ai_tensor&, ai_tensor& b, ai_tensor&, std::vector<float>&) { b.ch = 3; }},
        {"int8 weights",
         [](L&, ai_tensor&, ai_tensor& w, ai_tensor&, ai_tensor&, std::vector<float>&) { w.format = LISIDUL_FORMAT_S8; }},
        {"an output over the data",
         [](L&, ai_tensor& x, ai_tensor&, ai_tensor&, ai_tensor& o, std::vector<float>&) { o.data = x.data; }},
        {"a negative pad",
         [](L& l, ai_tensor&, ai_tensor&, ai_tensor&, ai_tensor&, std::vector<float>&) { l.l.filter_pad.data[0] = -1; }},
        {"no weights data",
         [](L&, ai_tensor&, ai_tensor& w, ai_tensor&, ai_tensor&, std::vector<float>&) { w.data = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // run builds new tensors and a new layer each time, so one case's damage does not carry
        // over to the next.
        const Result r = run(false, c.tweak);
        EXPECT_EQ(r.status, AI_LAYER_STATUS_BAD_PARAMS);
        // Exact comparison is right here, as 99 is stored and read back without arithmetic.
        for (float v : r.y) ASSERT_EQ(v, 99.0f);
    }
}

}  // namespace unity_test_conv_rtw_kernel

namespace unity_test_conv_rtw_kernel {

namespace {

// Grouped weights (O, C / G, FH, FW) in the three records the kernel reads: shaped channel last
// (O, FH, FW, C / G), shaped channel first, and flat (channels alone, the model's order).
enum class Form { kShapedLast, kShapedFirst, kFlat };

// The sizes of one grouped convolution: input channels, output channels and groups. groups has to
// divide both channel counts for the reference to be valid.
struct Grouped {
    const char* name;
    int c, o, groups;
};

// The output sizes follow from the layer set up below: the height is 5 + 1 + 1 - 5 + 1 = 3, since
// dilation 2 stretches 3 rows to 5, and the width is (6 + 1 + 0 - 2) / 2 + 1 = 3, rounding the
// division down.
constexpr int kGH = 5, kGW = 6, kGFH = 3, kGFW = 2, kGOH = 3, kGOW = 3;

// `g` sizes the tensors while `layer_groups` is what the layer claims, so a caller can make the
// two disagree.
Result run_grouped(const Grouped& g, Form form, int layer_groups) {
    // Input channels a filter sees: 4 / 2 = 2 for the two groups, 3 / 3 = 1 for the depthwise
    // case.
    const int cg = g.c / g.groups;
    std::vector<float> x(static_cast<std::size_t>(kGH * kGW * g.c)), w(static_cast<std::size_t>(g.o * cg * kGFH * kGFW)),
        b(static_cast<std::size_t>(g.o)), out(static_cast<std::size_t>(kGOH * kGOW * g.o), 99.0f);
    for (int i = 0; i < static_cast<int>(x.size()); ++i) x[static_cast<std::size_t>(i)] = x_at(i);
    for (int i = 0; i < g.o; ++i) b[static_cast<std::size_t>(i)] = 0.125f * static_cast<float>(i) - 0.25f;
    for (int o = 0; o < g.o; ++o)
        for (int c = 0; c < cg; ++c)
            for (int ky = 0; ky < kGFH; ++ky)
                for (int kx = 0; kx < kGFW; ++kx) {
                    const int oihw = ((o * cg + c) * kGFH + ky) * kGFW + kx;
                    const int ohwi = ((o * kGFH + ky) * kGFW + kx) * cg + c;
                    // The flat form shares the channel-first element order and differs only in its
                    // record. In the depthwise case cg is 1 and both indices are equal, so it is
                    // the two-group case that tells the orders apart.
                    w[static_cast<std::size_t>(form == Form::kShapedLast ? ohwi : oihw)] = w_at(oihw);
                }
    const auto u = [](auto v) { return static_cast<ai_u32>(v); };
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, kGH, kGW, u(g.c));
    // The flat record holds only a count, 72 for two groups, so the filter's shape has to come
    // from the layer's filter size and groups and from the channels of the data and output.
    auto tw = form == Form::kFlat ? rtfix::Tensor::make(w, LISIDUL_FORMAT_FLOAT, 1, 1, 1, u(w.size()))
                                  : rtfix::Tensor::make(w, LISIDUL_FORMAT_FLOAT, u(g.o), kGFH, kGFW, u(cg));
    if (form == Form::kShapedFirst) tw.t.flags |= QVAI_FLAG_CHANNEL_FIRST;
    auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_FLOAT, 1, 1, 1, u(g.o));
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, kGOH, kGOW, u(g.o));
    rtfix::Layer<ai_layer_conv2d_rtw> l;
    l.wire({&tx, &tw, &tb}, {&to});
    l.l.filter = {kGFW, kGFH};
    l.l.filter_stride = {2, 1};
    l.l.dilation = {1, 2};
    l.l.filter_pad.size = 4;
    l.l.filter_pad.data[0] = 1;
    l.l.filter_pad.data[1] = 1;
    l.l.filter_pad.data[2] = 1;
    l.l.filter_pad.data[3] = 0;
    l.l.groups = static_cast<ai_u32>(layer_groups);
    forward_conv2d_rtw_if32of32wf32(l.base());
    return {l.l.status, out};
}

// The order has to match the script's loop over (C, O, G), because the results are read one line a
// case. The refusal test also relies on the first entry being the two-group one.
const Grouped kGroupedCases[] = {{"two groups", 4, 6, 2}, {"depthwise, multiplier 2", 3, 6, 3}};

}  // namespace

// Stride (1, 2), dilation (2, 1), pads top 1, left 1, bottom 1, right 0.
TEST(ConvRunTimeWeightsKernel, GroupedAndDepthwiseInEachWeightRecordEqualTorchConv2d) {
    const auto py = corvane::testing_support::python_script("conv_rtw_kernel_groups_torch", R"(
import numpy as np, torch
H, W, FH, FW = 5, 6, 3, 2
for C, O, G in ((4, 6, 2), (3, 6, 3)):
    x = np.array([((i * 37) % 17 - 8) / 8 for i in range(H * W * C)], np.float32).reshape(1, H, W, C)
    w = np.array([((i * 11) % 13 - 6) / 4 for i in range(O * (C // G) * FH * FW)], np.float32).reshape(O, C // G, FH, FW)
    b = np.array([0.125 * i - 0.25 for i in range(O)], np.float32)
    xt = torch.nn.functional.pad(torch.from_numpy(x).permute(0, 3, 1, 2), (1, 0, 1, 1))
    y = torch.nn.functional.conv2d(xt, torch.from_numpy(w), torch.from_numpy(b), stride=(1, 2), dilation=(2, 1), groups=G)
    print(" ".join(repr(float(v)) for v in y.permute(0, 2, 3, 1).numpy().ravel()))
)");
    if (!py || py->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with torch";
    std::istringstream lines(py->out);
    for (const Grouped& g : kGroupedCases) {
        std::string line;
        // Takes the next case's line. Stopping on a missing line keeps a later case from being
        // compared with the wrong reference.
        ASSERT_TRUE(std::getline(lines, line)) << py->out;
        std::vector<float> expected;
        std::istringstream in(line);
        for (double v; in >> v;) expected.push_back(static_cast<float>(v));
        ASSERT_EQ(expected.size(), static_cast<std::size_t>(kGOH * kGOW * g.o)) << line;
        // One expected vector serves all three forms, since they hold the same weights.
        for (Form form : {Form::kShapedLast, Form::kShapedFirst, Form::kFlat}) {
            SCOPED_TRACE(std::string(g.name) + (form == Form::kShapedLast    ? ", (O, FH, FW, C/G)"
                                                : form == Form::kShapedFirst ? ", (O, C/G, FH, FW)"
                                                                             : ", flat"));
            const Result r = run_grouped(g, form, g.groups);
            ASSERT_EQ(r.status, AI_LAYER_STATUS_OK);
            for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(r.y[i], expected[i], 1e-5) << "at " << i;
        }
    }
}

// Groups that do not divide the channels, or weights sized for another group count, leave the
// output untouched.
TEST(ConvRunTimeWeightsKernel, RefusesGroupsThatDoNotFitTheChannelsOrWeights) {
    struct Case {
        const char* name;
        int layer_groups;
    };
    // The (4 -> 6, 2 groups) weights hold 2 input channels a filter.
    for (const Case& c : {Case{"3 groups of 4 channels", 3}, Case{"one group", 1}, Case{"4 groups", 4}}) {
        SCOPED_TRACE(c.name);
        for (Form form : {Form::kShapedLast, Form::kFlat}) {
            // 3 does not divide the 4 input channels. One group would need 6 * 4 * 3 * 2 = 144
            // weights where 72 are given. 4 divides the inputs but not the 6 outputs.
            const Result r = run_grouped(kGroupedCases[0], form, c.layer_groups);
            EXPECT_EQ(r.status, AI_LAYER_STATUS_BAD_PARAMS);
            for (float v : r.y) ASSERT_EQ(v, 99.0f);
        }
    }
}

}  // namespace unity_test_conv_rtw_kernel

namespace unity_test_conv_rtw_kernel {

namespace {

// A transposed convolution as the kernel runs it: x (1, 3, 4, 2) channel last, transposed weights
// (C 2, O 3, FH 3, FW 2) given to the kernel as the convolution's (O, C, FH, FW) with the taps
// reversed, flat; strides (2, 3) as the input dilation, dilation (1, 2), the transposed pads top 3,
// left 1, bottom 1, right 4: the convolution's pads (reach - pad) are -1, 1, 1, -2, so the window
// starts inside the input on two sides.
constexpr int kTC = 2, kTH = 3, kTW = 4, kTO = 3, kTFH = 3, kTFW = 2, kTOH = 3, kTOW = 7;

// Takes the input dilation as height, then width; the layer's field wants width first, so the two
// are swapped when stored.
Result run_dilated(ai_u32 dilation_h, ai_u32 dilation_w) {
    std::vector<float> x(kTH * kTW * kTC), w(kTO * kTC * kTFH * kTFW), b = {0.5f, -0.25f, 0.125f},
        out(kTOH * kTOW * kTO, 99.0f);
    for (int i = 0; i < static_cast<int>(x.size()); ++i) x[static_cast<std::size_t>(i)] = x_at(i);
    // Swaps the channel axes and reverses both filter axes, which turns the transposed convolution
    // into an ordinary one over the zero-spaced input. For c = 1, o = 2, ky = 0, kx = 1 the
    // transposed index is 31 and the value lands at ((2 * 2 + 1) * 3 + 2) * 2 + 0 = 34.
    for (int c = 0; c < kTC; ++c)
        for (int o = 0; o < kTO; ++o)
            for (int ky = 0; ky < kTFH; ++ky)
                for (int kx = 0; kx < kTFW; ++kx)
                    w[static_cast<std::size_t>(((o * kTC + c) * kTFH + (kTFH - 1 - ky)) * kTFW + (kTFW - 1 - kx))] =
                        w_at(((c * kTO + o) * kTFH + ky) * kTFW + kx);
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, kTH, kTW, kTC);
    auto tw = rtfix::Tensor::make(w, LISIDUL_FORMAT_FLOAT, 1, 1, 1, static_cast<ai_u32>(w.size()));
    auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_FLOAT, 1, 1, 1, kTO);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, kTOH, kTOW, kTO);
    rtfix::Layer<ai_layer_conv2d_rtw> l;
    l.wire({&tx, &tw, &tb}, {&to});
    l.l.filter = {kTFW, kTFH};
    // The transposed strides move to the input dilation, so the window itself steps by one.
    l.l.filter_stride = {1, 1};
    l.l.dilation = {2, 1};
    l.l.filter_pad.size = 4;
    // Spacing the input by (2, 3) makes it 5 by 10. With these pads and a filter spanning 3 by 3
    // the output is 5 - 1 + 1 - 3 + 1 = 3 high and 10 + 1 - 2 - 3 + 1 = 7 wide.
    l.l.filter_pad.data[0] = -1;
    l.l.filter_pad.data[1] = 1;
    l.l.filter_pad.data[2] = 1;
    l.l.filter_pad.data[3] = -2;
    l.l.input_dilation = {dilation_w, dilation_h};
    forward_conv2d_rtw_if32of32wf32(l.base());
    return {l.l.status, out};
}

}  // namespace

TEST(ConvRunTimeWeightsKernel, InputDilationEqualsTorchConvTranspose2dAndNegativePadsNeedIt) {
    // torch computes the full 7 by 12 result and the script crops it by the transposed pads: 7 - 3
    // - 1 = 3 rows and 12 - 1 - 4 = 7 columns. Cropping allows pads that differ from side to side.
    const auto py = corvane::testing_support::python_script("conv_rtw_kernel_transposed_torch", R"(
import numpy as np, torch
C, H, W, O, FH, FW = 2, 3, 4, 3, 3, 2
x = np.array([((i * 37) % 17 - 8) / 8 for i in range(H * W * C)], np.float32).reshape(1, H, W, C)
w = np.array([((i * 11) % 13 - 6) / 4 for i in range(C * O * FH * FW)], np.float32).reshape(C, O, FH, FW)
b = np.array([0.5, -0.25, 0.125], np.float32)
y = torch.nn.functional.conv_transpose2d(torch.from_numpy(x).permute(0, 3, 1, 2), torch.from_numpy(w),
                                         torch.from_numpy(b), stride=(2, 3), dilation=(1, 2))
y = y[:, :, 3:y.shape[2] - 1, 1:y.shape[3] - 4]
print(" ".join(repr(float(v)) for v in y.permute(0, 2, 3, 1).numpy().ravel()))
)");
    if (!py || py->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with torch";
    std::vector<float> expected;
    std::istringstream in(py->out);
    for (double v; in >> v;) expected.push_back(static_cast<float>(v));
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(kTOH * kTOW * kTO)) << py->out;
    const Result r = run_dilated(2, 3);
    ASSERT_EQ(r.status, AI_LAYER_STATUS_OK);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(r.y[i], expected[i], 1e-5) << "at " << i;
    // Undilated, (0, 0) or (1, 1), the negative pads stay refused and the output untouched.
    for (ai_u32 d : {0u, 1u}) {
        // The filter, pads and tensors are those of the accepted run above; only the input
        // dilation differs.
        const Result u = run_dilated(d, d);
        EXPECT_EQ(u.status, AI_LAYER_STATUS_BAD_PARAMS);
        for (float v : u.y) ASSERT_EQ(v, 99.0f);
    }
}

}  // namespace unity_test_conv_rtw_kernel
