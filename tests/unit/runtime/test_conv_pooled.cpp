// Int8 convolutions merged with a max or average pool, through their layer-form entry points
// (symmetric weights, regular and depthwise; weights with a zero point, one or one per channel;
// grouped), against a reference written here from TFLite's arithmetic: the convolution of (w - z)
// by (x - zin), requantised by the fixed-point multiplier or, for a layer that asks it, in float
// rounded half to even; a relu at the output zero point; the pool over the window's values inside
// the convolution's output (max from -128, the average rounded half away from zero). The bodies
// that work the pool out from convolution rows on the stack take runs of pooled columns: the
// table holds odd widths, strides, pads before and after, pools that overlap, that do not divide
// the convolution's output or reach past it (wholly, too), rows wider than the stack buffer
// (several runs a pooled row) and windows too deep for it (the portable body), two batches and
// channel-first outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_reference.hpp"

namespace {

// How the weights are quantised: no zero point with a scale per channel, one zero point with one
// scale, or a zero point and a scale for each output channel.
enum class Weights { symmetric, one_zero_point, per_channel };
// Selects the kernel in run_entry, and through weights_of also whether the weights have zero
// points.
enum class Entry { regular, depthwise, grouped, asym_regular, asym_depthwise };

// One table row. Members with defaults come last so that a row can stop early; a dilated row has
// to spell out the three flags before dy and dx.
struct PoolCase {
    const char* name;
    Entry entry;
    int batches, in_h, in_w, in_ch, out_ch, fh, fw, sy, sx;
    int pt, pl, pb, pr;  // convolution pads: top, left, bottom, right
    int groups;
    int pool_kind;  // 1 max, 2 average
    // Pool window, stride, pads before, then the pooled extent. The extent is stated rather than
    // derived, which lets a row ask for windows that start beyond the convolution's output.
    int ph, pw, psy, psx, ppy, ppx, pooled_h, pooled_w;
    bool relu = false, float_requant = false, out_ch_first = false;
    int dy = 1, dx = 1;
};

// Among the asymmetric entries the row's position in the table decides, not its name: even indices
// get a zero point per channel, odd ones a single zero point. Inserting a row therefore swaps the
// form for the asymmetric rows after it.
Weights weights_of(Entry e, int index) {
    if (e != Entry::asym_regular && e != Entry::asym_depthwise) return Weights::symmetric;
    return index % 2 == 0 ? Weights::per_channel : Weights::one_zero_point;
}

void run_entry(Entry e, ai_layer* l) {
    switch (e) {
        case Entry::regular: forward_conv2d_sssa8_ch_nl_pool(l); break;
        case Entry::depthwise: forward_dw_sssa8_ch_nl_pool(l); break;
        case Entry::grouped: forward_conv2d_group_nl_pool_integer_SSSA(l); break;
        case Entry::asym_regular: forward_conv2d_nl_pool_integer_SASA(l); break;
        case Entry::asym_depthwise: forward_dw_nl_pool_integer_SASA(l); break;
    }
}

// For each row, draws random data, works out the convolution and the pool in two separate passes
// over a full intermediate buffer, then runs the merged kernel on the same data and compares every
// output byte.
TEST(RuntimeConvPooled, MergedPoolsEqualTheReferenceOnEveryBody) {
    const Entry R = Entry::regular, D = Entry::depthwise, G = Entry::grouped, AR = Entry::asym_regular,
                AD = Entry::asym_depthwise;
    // clang-format off
    const PoolCase table[] = {
        // name, entry, batches, in h w ch, out ch, filter, stride, pads t l b r, groups, pool kind, pool h w, stride, pad, pooled h w
        {"regular 3x3 SAME, max 2x2", R, 1, 8, 8, 3, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 4, 4, true},
        {"regular odd width, avg 2x2 not dividing", R, 1, 7, 9, 4, 6, 3, 3, 1, 1, 0, 0, 0, 0, 1, 2, 2, 2, 2, 2, 0, 0, 2, 3},
        {"regular strided, SAME pads after, max 3x3/2", R, 1, 11, 13, 5, 7, 3, 3, 2, 2, 0, 0, 1, 1, 1, 1, 3, 3, 2, 2, 0, 0, 2, 3},
        {"regular float requant, avg SAME pool", R, 1, 9, 9, 3, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 0, 0, 5, 5, false, true},
        {"regular rows past the buffer, max 2x2", R, 1, 6, 40, 3, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 3, 20, true},
        {"regular window deeper than the buffer", R, 1, 4, 6, 4, 140, 3, 3, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 0, 0, 2, 3},
        // A third pooled row and column past a 4x4 convolution: their windows hold no value.
        {"regular windows wholly past the output, max", R, 1, 4, 4, 2, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 3, 3},
        {"depthwise windows wholly past the output, avg", D, 1, 4, 4, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 0, 0, 3, 3},
        {"regular two batches, channel-first output", R, 2, 6, 7, 3, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 3, 3, false, false, true},
        {"depthwise 3x3 SAME, max 2x2", D, 1, 8, 8, 8, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 4, 4, true},
        {"depthwise odd channels, stride 2, avg 3x3/2 padded", D, 1, 15, 13, 7, 7, 3, 3, 2, 2, 0, 0, 1, 1, 1, 2, 3, 3, 2, 2, 1, 1, 4, 4},
        {"depthwise multiplier 2, max 2x2/1 overlapping", D, 1, 6, 7, 3, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 1, 1, 0, 0, 5, 6},
        {"depthwise float requant, rows past the buffer", D, 1, 5, 50, 12, 12, 3, 3, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 0, 0, 2, 25, true, true},
        {"depthwise dilated, avg 2x2", D, 1, 9, 9, 4, 4, 3, 3, 1, 1, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 0, 0, 4, 4, false, false, false, 2, 2},
        {"depthwise window deeper than the buffer", D, 1, 4, 4, 300, 300, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 2, 2},
        {"depthwise two batches, channel-first output", D, 2, 6, 6, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 3, 3, true, false, true},
        {"grouped 3 groups, max 2x2, past the buffer", G, 1, 6, 30, 6, 9, 3, 3, 1, 1, 1, 1, 1, 1, 3, 1, 2, 2, 2, 2, 0, 0, 3, 15, true},
        {"weight zero points, max 2x2", AR, 1, 8, 8, 3, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 4, 4},
        {"weight zero point, odd width strided, avg 3x3/2", AR, 1, 13, 11, 4, 6, 3, 3, 2, 2, 1, 1, 1, 1, 1, 2, 3, 3, 2, 2, 1, 1, 4, 3, true},
        {"weight zero points, float requant, past the buffer", AR, 1, 6, 44, 3, 12, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 3, 22, true, true},
        {"weight zero point, grouped 2, avg 2x2", AR, 1, 8, 8, 4, 6, 3, 3, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 0, 0, 4, 4, false, true},
        {"weight zero points, window deeper than the buffer", AR, 1, 4, 4, 3, 130, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 2, 2},
        {"depthwise weight zero points, max 2x2", AD, 1, 8, 8, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 4, 4, true},
        {"depthwise weight zero point, multiplier 3, avg 2x2 float", AD, 1, 7, 9, 2, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 0, 0, 3, 4, false, true},
        {"depthwise weight zero points, stride 2, two batches", AD, 2, 10, 11, 5, 5, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 3, 3},
        {"depthwise weight zero point, past the buffer", AD, 1, 4, 60, 8, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 2, 3, 0, 0, 2, 20, true},
    };
    // clang-format on
    std::mt19937 rng(6161);
    // One generator feeds all rows in sequence, so adding, removing or reordering a row, or a draw
    // within one, changes the data of the rows after it.
    std::uniform_int_distribution<int> byte(-128, 127), zp(-40, 40), b(-4000, 4000);
    std::uniform_real_distribution<float> sc(0.004f, 0.02f);
    int index = 0;
    for (const PoolCase& t : table) {
        SCOPED_TRACE(t.name);
        const Weights wk = weights_of(t.entry, index++);
        const bool depthwise = t.entry == Entry::depthwise || t.entry == Entry::asym_depthwise;
        // Depthwise is flagged separately in the reference, so its group count stays at 1 there
        // and in the layer.
        const int groups = depthwise ? 1 : t.groups;
        // Extent the dilated filter covers: 3 taps at dilation 2 span (3 - 1) * 2 + 1 = 5 pixels.
        const int eh = (t.fh - 1) * t.dy + 1, ew = (t.fw - 1) * t.dx + 1;
        // The convolution's own extent, used only by the reference. The dilated row gives (9 + 2 +
        // 2 - 5) / 1 + 1 = 9; the pool windows are bounded by it.
        const int oh = (t.in_h + t.pt + t.pb - eh) / t.sy + 1, ow = (t.in_w + t.pl + t.pr - ew) / t.sx + 1;
        const size_t in_n = size_t(t.in_h) * t.in_w * t.in_ch;
        std::vector<ai_i8> in(in_n * size_t(t.batches));
        for (auto& v : in) v = ai_i8(byte(rng));
        // Input channels each filter sees: 4 channels in 2 groups give 2, so 6 outputs of 3x3 need
        // 6 * 3 * 3 * 2 = 108 weights.
        const int fig = t.in_ch / groups;
        const size_t w_n = depthwise ? size_t(t.fh) * t.fw * t.out_ch : size_t(t.out_ch) * t.fh * t.fw * fig;
        std::vector<ai_i8> w(w_n);
        for (auto& v : w) v = ai_i8(byte(rng));
        // Symmetric weights keep a single zero here, so the reference can subtract a zero point in
        // every case.
        std::vector<int> wz(wk == Weights::per_channel ? size_t(t.out_ch) : 1, 0);
        if (wk != Weights::symmetric) {
            for (auto& v : wz) v = byte(rng);
            // With zero point -128 the difference w - z reaches 127 + 128 = 255, and with 127
            // below it reaches -255. A kernel that kept the difference in 8 bits would wrap.
            wz[0] = -128;  // codes less their zero point past int8
            if (wz.size() > 1) wz[1] = 127;
        }
        // A single zero point comes with a single scale; the other two forms have one scale per
        // output channel.
        std::vector<float> ws(size_t(wk == Weights::one_zero_point ? 1 : t.out_ch));
        for (auto& v : ws) v = sc(rng);
        std::vector<ai_i32> bias(size_t(t.out_ch));
        for (auto& v : bias) v = b(rng);
        const int in_zp = zp(rng), out_zp = zp(rng);
        // Weights with a zero point give larger differences and so larger sums; the wider output
        // scale shrinks the multiplier, which leaves fewer results stuck at the int8 limits.
        const float in_scale = sc(rng) * 4.0f, out_scale = sc(rng) * (wk == Weights::symmetric ? 20.0f : 60.0f);

        // The reference: the convolution's codes (relu applied), then the pool.
        rtref::ConvCase g{t.in_h, t.in_w, t.in_ch, t.out_ch, t.fh, t.fw, t.sy, t.sx, t.dy, t.dx, t.pt, t.pl};
        // The initialiser above holds only the top and left pads; the bottom and right ones act
        // through oh and ow.
        g.groups = groups;
        g.depthwise = depthwise;
        const rtref::ConvTaps taps = rtref::taps_of(g);
        const size_t pooled_n = size_t(t.pooled_h) * t.pooled_w * t.out_ch;
        std::vector<ai_i8> want(pooled_n * size_t(t.batches));
        // Each batch is worked out alone in its own intermediate buffer, with in_n and pooled_n as
        // the steps between batches.
        for (int bt = 0; bt < t.batches; ++bt) {
            std::vector<int> conv(size_t(oh) * ow * t.out_ch);
            for (int y = 0; y < oh; ++y)
                for (int x = 0; x < ow; ++x)
                    for (int o = 0; o < t.out_ch; ++o) {
                        // A vector of size one serves all channels; otherwise the output channel
                        // picks its own entry. The scale below follows the same rule.
                        const int z = wz[wz.size() > 1 ? size_t(o) : 0];
                        int64_t acc = bias[size_t(o)];
                        // i counts within one image, hence the batch offset. Taps in the padding
                        // are not visited, which equals reading the input zero point there.
                        taps(y, x, o, [&](size_t i, size_t k) { acc += int64_t(w[k] - z) * (in[in_n * size_t(bt) + i] - in_zp); });
                        const float s = ws[ws.size() > 1 ? size_t(o) : 0];
                        int64_t q;
                        if (t.float_requant) {
                            // Kept in single precision on purpose of equality: computing the
                            // multiplier in double could move a product across a rounding boundary
                            // and change the code.
                            const float m = (in_scale * s) / out_scale;
                            // nearbyint rounds halves to even in the default mode, so 2.5 gives 2
                            // and 3.5 gives 4. The clamp doesn't alter the result: with a zero
                            // point within 40 of zero, 512 still ends beyond the int8 range.
                            q = int64_t(std::nearbyint(std::clamp(float(acc) * m, -512.0f, 512.0f)));
                        } else {
                            q = rtref::mbqm(int32_t(acc), rtref::quantize(double(in_scale) * double(s) / double(out_scale)));
                        }
                        // The pool works on saturated int8 codes, so the clamp belongs here and
                        // not after the pool.
                        int v = int(std::clamp<int64_t>(q + out_zp, -128, 127));
                        // The output zero point stands for real zero, and every value is raised to
                        // it before it enters a window.
                        if (t.relu) v = std::max(v, out_zp);
                        conv[(size_t(y) * ow + x) * t.out_ch + size_t(o)] = v;
                    }
            for (int y = 0; y < t.pooled_h; ++y)
                for (int x = 0; x < t.pooled_w; ++x)
                    for (int o = 0; o < t.out_ch; ++o) {
                        // These start values are also the result of a window that holds no value:
                        // -128 for max and 0 for average.
                        int acc = t.pool_kind == 1 ? -128 : 0, count = 0;
                        for (int wy = 0; wy < t.ph; ++wy)
                            for (int wx = 0; wx < t.pw; ++wx) {
                                // Window position in the convolution's output. With stride 2 and
                                // pad 1 the first window starts at -1.
                                const int cy = y * t.psy - t.ppy + wy, cx = x * t.psx - t.ppx + wx;
                                // Positions outside are left out of the count too, so an average
                                // divides by the real values only. For 9 rows pooled to 5 by 2x2
                                // at stride 2, the last window starts at row 8 and has no row 9,
                                // leaving 2 values, or 1 in the corner.
                                if (cy < 0 || cy >= oh || cx < 0 || cx >= ow) continue;
                                const int v = conv[(size_t(cy) * ow + cx) * t.out_ch + size_t(o)];
                                acc = t.pool_kind == 1 ? std::max(acc, v) : acc + v;
                                ++count;
                            }
                        // The count check avoids dividing by zero for an empty window. Adding half
                        // the count with the sign of the sum rounds halves away from zero: 5 over
                        // 2 gives 6 / 2 = 3, and -5 gives -3.
                        if (t.pool_kind == 2 && count > 0) acc = acc > 0 ? (acc + count / 2) / count : (acc - count / 2) / count;
                        // Channel-first puts a whole pooled plane per channel, channel-last keeps
                        // the channels of a pixel together. Only the place of the result changes,
                        // not its value.
                        const size_t at = t.out_ch_first ? (size_t(o) * t.pooled_h + y) * t.pooled_w + x
                                                         : (size_t(y) * t.pooled_w + x) * t.out_ch + size_t(o);
                        want[pooled_n * size_t(bt) + at] = ai_i8(acc);
                    }
        }

        // A fill of 0x5A exposes output bytes that the kernel leaves unwritten.
        std::vector<ai_i8> out(want.size(), 0x5A);
        auto tin = rtfix::Tensor::make(in, LISIDUL_FORMAT_S8, ai_u32(t.batches), ai_u32(t.in_h), ai_u32(t.in_w), ai_u32(t.in_ch));
        tin.quant({in_scale}, in_zp);
        auto tout = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, ai_u32(t.batches), ai_u32(t.pooled_h), ai_u32(t.pooled_w),
                                        ai_u32(t.out_ch));
        tout.quant({out_scale}, out_zp);
        // The extents passed to make stay in the same order as for channel-last; the flag alone
        // asks for the other layout.
        if (t.out_ch_first) tout.t.flags |= QVAI_FLAG_CHANNEL_FIRST;
        auto tw = depthwise ? rtfix::Tensor::make(w, LISIDUL_FORMAT_S8, 1, ai_u32(t.fh), ai_u32(t.fw), ai_u32(t.out_ch))
                            : rtfix::Tensor::make(w, LISIDUL_FORMAT_S8, ai_u32(t.out_ch), ai_u32(t.fh), ai_u32(t.fw), ai_u32(fig));
        // The first form passes a zero point for each channel, the other two a single one, so the
        // tensor's quantisation has the shape the chosen entry has to handle.
        if (wk == Weights::per_channel) tw.quant(ws, wz);
        else if (wk == Weights::one_zero_point) tw.quant(ws, wz[0]);
        else tw.quant(ws, 0);
        auto tb = rtfix::Tensor::make(bias, LISIDUL_FORMAT_S32, 1, 1, 1, ai_u32(t.out_ch));
        rtfix::Layer<ai_layer_conv2d_nl_pool> layer;
        layer.wire({&tin}, {&tout}, {&tw, &tb});
        layer.l.groups = ai_u32(groups);
        // Set only for rows with a relu, matching the clamp the reference applies before pooling.
        if (t.relu) layer.l.nl_func = AI_HANDLE_PTR(nl_func_relu_array_integer);
        layer.l.requant_float = t.float_requant ? AI_CONV_REQUANT_FLOAT : 0;
        // The shapes take x before y, the reverse of the table's order; the same holds for
        // dilation, pool size and pool stride.
        layer.l.filter_stride = AI_SHAPE_2D_INIT(t.sx, t.sy);
        layer.l.dilation = AI_SHAPE_2D_INIT(t.dx, t.dy);
        layer.l.filter_pad = AI_SHAPE_INIT(4, t.pt, t.pl, t.pb, t.pr);
        layer.l.pool_size = AI_SHAPE_2D_INIT(t.pw, t.ph);
        layer.l.pool_stride = AI_SHAPE_2D_INIT(t.psx, t.psy);
        // Only the pads before are given. Windows running past the end follow from the pooled
        // extent of the output tensor.
        layer.l.pool_pad = AI_SHAPE_INIT(4, t.ppy, t.ppx, 0, 0);
        layer.l.pool_func = t.pool_kind == 1 ? AI_HANDLE_PTR(pool_func_mp_array_integer_INT8)
                                             : AI_HANDLE_PTR(pool_func_ap_array_integer_INT8);
        run_entry(t.entry, layer.base());
        // Checked apart from the bytes, so an error status fails the row even when the output
        // matches.
        EXPECT_EQ(layer.l.status, AI_LAYER_STATUS_OK);
        EXPECT_EQ(out, want);
    }
}

}  // namespace
