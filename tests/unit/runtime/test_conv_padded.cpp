// Padded int8 convolutions in the kernel itself, as the generator now hands them over in place of
// an explicit Pad copy: deep channel counts, SAME padding with more after than before (stride 2),
// depthwise 3x3, a merged pool, against a reference written from TFLite's formulas with its own
// output extents; and an explicit zero-point pad followed by the unpadded convolution gives the
// same bytes as the padded one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_reference.hpp"

namespace {

// One convolution geometry. The four pads are separate because before and after can differ, and
// they stand in the order top, bottom, left, right, which is not the order the layer's filter_pad
// takes. The braced initialisers in cases() and same() depend on this member order.
struct Padded {
    const char* name;
    int in_h, in_w, in_c, out_c, fh, fw, sy, sx;
    int pt, pb, pl, pr;  // pads: top, bottom, left, right
    bool depthwise;
    int in_zp, out_zp;
    // The division drops a last step that doesn't fit. With 16 rows, pads 1 and 2, filter 5 and
    // stride 2 this gives (16 + 3 - 5) / 2 + 1 = 8; without the 2 rows of pad after it would be 7,
    // so the pad after decides the extent.
    int out_h() const { return (in_h + pt + pb - fh) / sy + 1; }
    int out_w() const { return (in_w + pl + pr - fw) / sx + 1; }
};

// TFLite's SAME padding: the odd pixel goes after.
Padded same(const char* name, int h, int w, int c, int oc, int f, int s, bool dw, int in_zp, int out_zp) {
    // Gives the pads before and after for one axis; the same filter size and stride serve both
    // axes.
    auto pads = [&](int in) {
        // Rounded up, so 7 pixels at stride 2 still give 4 outputs.
        const int out = (in + s - 1) / s;
        // The clamp matters when the stride exceeds the filter: a 1x1 filter at stride 2 over 4
        // pixels would otherwise give 2 + 1 - 4 = -1.
        const int total = std::max(0, (out - 1) * s + f - in);
        // For 16 pixels, filter 5 and stride 2 the total is 7 * 2 + 5 - 16 = 3, split into 1
        // before and 2 after.
        return std::pair<int, int>{total / 2, total - total / 2};
    };
    const auto [pt, pb] = pads(h);
    const auto [pl, pr] = pads(w);
    return {name, h, w, c, oc, f, f, s, s, pt, pb, pl, pr, dw, in_zp, out_zp};
}

// Both tests that loop over geometries share this table. Height and width can pad differently
// within a row: 8x7 with a 5x5 filter at stride 2 gets 1 and 2 vertically but 2 and 2
// horizontally. The one-sided row is written out because same() never puts the larger pad on the
// left.
std::vector<Padded> cases() {
    return {
        same("5x5 stride 2, 32 channels (more pad after)", 16, 16, 32, 32, 5, 2, false, -128, -17),
        same("5x5 stride 2, 32 to 64 channels, odd width", 8, 7, 32, 64, 5, 2, false, 5, -128),
        same("3x3 stride 1, 24 channels", 6, 9, 24, 13, 3, 1, false, -3, 4),
        same("3x3 stride 2, 16 channels", 9, 9, 16, 8, 3, 2, false, 0, 0),
        {"pads on one side only", 7, 6, 12, 6, 3, 3, 1, 1, 0, 2, 2, 0, false, 9, -9},
        same("depthwise 3x3 stride 1", 10, 10, 32, 32, 3, 1, true, -128, 3),
        same("depthwise 3x3 stride 2 (more pad after)", 10, 9, 24, 24, 3, 2, true, 7, -128),
    };
}

// Weight scale of output channel o. It cycles through seven values from 0.003 to about 0.0053, so
// neighbouring channels need different multipliers and a kernel that used one scale for the whole
// layer would give different bytes.
float w_scale(int o) { return 0.003f * (1.0f + 0.13f * float(o % 7)); }

// Reference: taps outside the input contribute nothing, i.e. the input is padded with its zero
// point; TFLite's per-channel requantisation with 64-bit sums.
std::vector<ai_i8> reference(const Padded& p, const std::vector<ai_i8>& in, const std::vector<ai_i8>& w,
                             const std::vector<ai_i32>& b, float in_scale, float out_scale) {
    // Takes the pads before only. The pads after come in through out_h() and out_w(), which bound
    // the loops below.
    const rtref::ConvTaps taps{p.in_h, p.in_w, p.in_c, p.out_c, p.fh, p.fw, p.sy, p.sx, 1, 1, p.pt, p.pl, 1, p.depthwise};
    std::vector<ai_i8> out(size_t(p.out_h()) * p.out_w() * p.out_c);
    for (int y = 0; y < p.out_h(); ++y)
        for (int x = 0; x < p.out_w(); ++x)
            for (int o = 0; o < p.out_c; ++o) {
                // Summed in 64 bits, then narrowed for mbqm without loss: the largest filter here
                // has 5 * 5 * 32 = 800 taps of at most 128 * 255, about 26 million in all.
                int64_t acc = b[o];
                // i indexes the input and k the weights. A skipped tap equals a padded one, since
                // a pixel at the zero point adds w * 0.
                taps(y, x, o, [&](size_t i, size_t k) { acc += int64_t(w[k]) * (in[i] - p.in_zp); });
                const auto qm = rtref::quantize(double(in_scale) * double(w_scale(o)) / double(out_scale));
                // The output zero point is added after the scaling and before the saturation, so
                // the clamp acts on the final code.
                out[(size_t(y) * p.out_w() + x) * p.out_c + o] = rtref::sat8(int64_t(rtref::mbqm(int32_t(acc), qm)) + p.out_zp);
            }
    return out;
}

// Inputs and quantisation of one case. The reference, the lite entries and the layer form read the
// same instance, so a difference in bytes comes from the arithmetic and not from the data.
struct Data {
    std::vector<ai_i8> in, w;
    std::vector<ai_i32> b;
    std::vector<float> ws;
    float in_scale = 0.04f, out_scale = 0.09f;
};

// Uses seed, seed + 1 and seed + 2 for input, weights and bias, which is why callers move the seed
// by more than two between cases.
Data data_for(const Padded& p, uint32_t seed) {
    Data d;
    d.in = rtref::random_s8(size_t(p.in_h) * p.in_w * p.in_c, seed);
    // Depthwise weights hold one filter plane per output channel, regular ones a full input depth
    // for each output channel.
    d.w = rtref::random_s8(p.depthwise ? size_t(p.fh) * p.fw * p.out_c : size_t(p.out_c) * p.fh * p.fw * p.in_c, seed + 1);
    const auto r = rtref::random_s8(size_t(p.out_c), seed + 2);
    // Widens the int8 draws to biases between -6784 and 6731.
    for (int o = 0; o < p.out_c; ++o) d.b.push_back(r[o] * 53);
    for (int o = 0; o < p.out_c; ++o) d.ws.push_back(w_scale(o));
    return d;
}

// The lite entry the generator names for the geometry (with and without the column scratch).
std::vector<ai_i8> run_lite(const Padded& p, const Data& d, std::vector<ai_i16>* scratch) {
    // Starts as 0x55 so that bytes the kernel fails to write show up against the expected ones.
    std::vector<ai_i8> out(size_t(p.out_h()) * p.out_w() * p.out_c, 0x55);
    // The two entries order their arguments differently: the depthwise one takes pads before
    // strides, the regular one strides before pads. Both take x before y, and only the left and
    // top pads; the output extents carry the rest. The scratch size is passed in bytes, and the
    // depthwise call ignores the scratch argument.
    if (p.depthwise)
        forward_lite_dw_sssa8_ch(d.in.data(), p.in_w, p.in_h, p.in_c, d.w.data(), p.fw, p.fh, p.pl, p.pt, p.sx, p.sy,
                                 d.b.data(), ai_i8(p.in_zp), ai_i8(p.out_zp), d.in_scale, d.out_scale, d.ws.data(),
                                 out.data(), p.out_w(), p.out_h(), 0, 0, nullptr);
    else
        forward_lite_conv2d_sssa8_ch(d.in.data(), p.in_w, p.in_h, p.in_c, d.w.data(), p.out_c, p.fw, p.fh, p.sx, p.sy,
                                     p.pl, p.pt, d.b.data(), ai_i8(p.in_zp), ai_i8(p.out_zp), d.in_scale, d.out_scale,
                                     d.ws.data(), AI_LAYER_FORMAT_CHANNEL_LAST_VALID, out.data(), p.out_w(), p.out_h(),
                                     1, scratch ? ai_u32(scratch->size() * sizeof(ai_i16)) : 0,
                                     scratch ? scratch->data() : nullptr);
    return out;
}

// Runs each geometry through the lite entry, for regular convolutions again with scratch, and
// through the layer form, all against one reference result.
TEST(RuntimeConvPadded, KernelsPadWithTheInputZeroPointAsTfliteDoes) {
    uint32_t seed = 100;
    for (const auto& p : cases()) {
        SCOPED_TRACE(p.name);
        const Data d = data_for(p, seed += 10);
        const auto expected = reference(p, d.in, d.w, d.b, d.in_scale, d.out_scale);
        EXPECT_EQ(run_lite(p, d, nullptr), expected) << "lite";
        if (!p.depthwise) {
            // Room for two filter patches widened to 16 bits: 2 * 5 * 5 * 32 = 1600 values for the
            // largest case.
            std::vector<ai_i16> scratch(size_t(2) * p.fh * p.fw * p.in_c);
            EXPECT_EQ(run_lite(p, d, &scratch), expected) << "lite with scratch";
        }
        // The layer form: pads as (top, left, bottom, right).
        std::vector<ai_i8> in = d.in, w = d.w;
        std::vector<ai_i32> b = d.b;
        // The kernel writes into this vector through the tensor made from it, so it must outlive
        // the run and is compared directly afterwards.
        std::vector<ai_i8> out(expected.size(), 0x55);
        auto tin = rtfix::Tensor::make(in, LISIDUL_FORMAT_S8, 1, p.in_h, p.in_w, p.in_c);
        tin.quant({d.in_scale}, p.in_zp);
        auto tout = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, p.out_h(), p.out_w(), p.out_c);
        tout.quant({d.out_scale}, p.out_zp);
        // The depthwise shape keeps the channels in the last dimension with a leading 1; the
        // regular one leads with the output channels.
        auto tw = rtfix::Tensor::make(w, LISIDUL_FORMAT_S8, p.depthwise ? 1 : p.out_c, p.fh, p.fw,
                                      p.depthwise ? p.out_c : p.in_c);
        // One scale per output channel and a zero point of 0, matching the reference, which
        // subtracts nothing from the weights.
        tw.quant(d.ws, 0);
        auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_S32, 1, 1, 1, p.out_c);
        rtfix::Layer<ai_layer_conv2d> layer;
        layer.wire({&tin}, {&tout}, {&tw, &tb});
        layer.l.groups = 1;
        // Stride is given x first, while the pads below start with the vertical one.
        layer.l.filter_stride = AI_SHAPE_2D_INIT(p.sx, p.sy);
        layer.l.dilation = AI_SHAPE_2D_INIT(1, 1);
        layer.l.filter_pad = AI_SHAPE_INIT(4, p.pt, p.pl, p.pb, p.pr);
        if (p.depthwise) forward_dw_sssa8_ch(layer.base());
        else forward_conv2d_sssa8_ch(layer.base());
        EXPECT_EQ(layer.l.status, AI_LAYER_STATUS_OK);
        EXPECT_EQ(out, expected) << "layer";
    }
}

// What the dropped Pad layer did: a copy padded with the input zero point, then the unpadded
// convolution. Both give the same bytes as the padded kernel.
TEST(RuntimeConvPadded, AnExplicitZeroPointPadThenTheUnpaddedKernelGivesTheSameBytes) {
    uint32_t seed = 300;
    for (const auto& p : cases()) {
        SCOPED_TRACE(p.name);
        const Data d = data_for(p, seed += 10);
        // The same convolution over a larger, already padded input. Its output extent must not
        // change: 16 rows with pads 1 and 2 become 19 with none, and (19 - 5) / 2 + 1 is still 8.
        Padded u = p;
        u.in_h = p.in_h + p.pt + p.pb;
        u.in_w = p.in_w + p.pl + p.pr;
        u.pt = u.pb = u.pl = u.pr = 0;
        ASSERT_EQ(u.out_h(), p.out_h());
        ASSERT_EQ(u.out_w(), p.out_w());
        Data padded = d;
        // Filling with the zero point first makes the border; the loop then overwrites the
        // interior with the original pixels.
        padded.in.assign(size_t(u.in_h) * u.in_w * p.in_c, ai_i8(p.in_zp));
        // Each pixel moves down by pt and right by pl in rows of the wider input. With pads of 1
        // and a padded width of 19, pixel (0, 0) lands at pixel 1 * 19 + 1 = 20.
        for (int y = 0; y < p.in_h; ++y)
            for (int x = 0; x < p.in_w; ++x)
                for (int k = 0; k < p.in_c; ++k)
                    padded.in[(size_t(y + p.pt) * u.in_w + x + p.pl) * p.in_c + k] = d.in[(size_t(y) * p.in_w + x) * p.in_c + k];
        EXPECT_EQ(run_lite(u, padded, nullptr), run_lite(p, d, nullptr));
    }
}

// A padded deep convolution with a merged relu and 2x2 pool (the layer form the generator names
// for it): the pool reads the convolution's own extent, which the pads after decide.
TEST(RuntimeConvPadded, MergedPoolAfterAPaddedDeepConvolution) {
    // Total pad is 7 + 4 - 8 = 3, so 1 before and 2 after, and the convolution stays 8x8. Counting
    // only the pad before would give 6x6 and a 3x3 pooled output instead of 4x4.
    const Padded p = same("4x4 stride 1, 32 channels, pooled (more pad after)", 8, 8, 32, 16, 4, 1, false, -128, -20);
    const Data d = data_for(p, 500);
    auto conv = reference(p, d.in, d.w, d.b, d.in_scale, d.out_scale);
    // Real zero is the code out_zp, so the relu clamps there. It has to come before the pool:
    // codes -40, -20, -20, 0 average to -15 after the clamp but to -20 without it.
    for (auto& v : conv) v = std::max<ai_i8>(v, ai_i8(p.out_zp));
    const int ph = p.out_h() / 2, pw = p.out_w() / 2;
    for (int kind = 1; kind <= 2; ++kind) {
        SCOPED_TRACE(kind == 1 ? "max" : "average");
        std::vector<ai_i8> expected(size_t(ph) * pw * p.out_c);
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x)
                for (int o = 0; o < p.out_c; ++o) {
                    // -128 is the lowest int8 code, so any window value replaces or equals it.
                    int acc = kind == 1 ? -128 : 0;
                    for (int wy = 0; wy < 2; ++wy)
                        for (int wx = 0; wx < 2; ++wx) {
                            const int v = conv[((size_t(2 * y + wy)) * p.out_w() + 2 * x + wx) * p.out_c + o];
                            acc = kind == 1 ? std::max(acc, v) : acc + v;
                        }
                    // Rounds halves away from zero, as integer division truncates: 6 gives 8 / 4 =
                    // 2 and -6 gives -8 / 4 = -2.
                    if (kind == 2) acc = acc > 0 ? (acc + 2) / 4 : (acc - 2) / 4;
                    expected[(size_t(y) * pw + x) * p.out_c + o] = ai_i8(acc);
                }
        std::vector<ai_i8> in = d.in, w = d.w, out(expected.size(), 0x55);
        std::vector<ai_i32> b = d.b;
        auto tin = rtfix::Tensor::make(in, LISIDUL_FORMAT_S8, 1, p.in_h, p.in_w, p.in_c);
        tin.quant({d.in_scale}, p.in_zp);
        // The output tensor has the pooled extent; no tensor states the convolution's own 8x8,
        // which has to follow from the input, filter, stride and all four pads.
        auto tout = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, ph, pw, p.out_c);
        tout.quant({d.out_scale}, p.out_zp);
        auto tw = rtfix::Tensor::make(w, LISIDUL_FORMAT_S8, p.out_c, p.fh, p.fw, p.in_c);
        tw.quant(d.ws, 0);
        auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_S32, 1, 1, 1, p.out_c);
        rtfix::Layer<ai_layer_conv2d_nl_pool> layer;
        layer.wire({&tin}, {&tout}, {&tw, &tb});
        layer.l.groups = 1;
        layer.l.nl_func = AI_HANDLE_PTR(nl_func_relu_array_integer);
        layer.l.filter_stride = AI_SHAPE_2D_INIT(1, 1);
        layer.l.dilation = AI_SHAPE_2D_INIT(1, 1);
        layer.l.filter_pad = AI_SHAPE_INIT(4, p.pt, p.pl, p.pb, p.pr);
        layer.l.pool_size = AI_SHAPE_2D_INIT(2, 2);
        layer.l.pool_stride = AI_SHAPE_2D_INIT(2, 2);
        layer.l.pool_pad = AI_SHAPE_INIT(4, 0, 0, 0, 0);
        layer.l.pool_func = kind == 1 ? AI_HANDLE_PTR(pool_func_mp_array_integer_INT8)
                                      : AI_HANDLE_PTR(pool_func_ap_array_integer_INT8);
        forward_conv2d_sssa8_ch_nl_pool(layer.base());
        EXPECT_EQ(layer.l.status, AI_LAYER_STATUS_OK);
        EXPECT_EQ(out, expected);
    }
}

}  // namespace
