// Convolutions of the run-time library against a reference convolution written from TFLite
// Micro's reference kernels (int8 bit for bit, float within 1e-6).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_reference.hpp"

namespace {

using rtref::ConvCase;

// Gives n weight scales that rise by 37 % of the base per channel, so a kernel that reads the
// scale of the wrong channel gets other output codes. For base 0.0021 and n = 4: 0.0021, 0.002877,
// 0.003654, 0.004431.
std::vector<float> scales_for(int n, float base) {
    std::vector<float> s(n);
    for (int i = 0; i < n; ++i) s[i] = base * (1.0f + 0.37f * float(i));
    return s;
}

// One int8 geometry and the adapter that runs it through a lite kernel. `name` is more than a
// label: RequantisationEdgesGiveTheExpectedExtremes finds its two cases by comparing this text, so
// a rename has to be made there as well. An empty `lite` marks a case for the layer form alone.
struct Int8Case {
    std::string name;
    ConvCase c;
    // The lite entry point that serves this geometry.
    // `fmt`: the output layout, for the entry points that take one (the regular convolutions);
    // the depthwise ones write channel last.
    std::function<void(const ConvCase&, const ai_i8*, const ai_i8*, const ai_i32*, ai_i8*, ai_layer_format_type fmt)> lite;
};

// The adapters from here to lite_dw_3x3 give the lite kernels one signature, so that a table entry
// can hold any of them. ConvCase names height before width, while the kernels take width first;
// this one passes no dilation, so its cases must keep dy = dx = 1.
void lite_conv(const ConvCase& c, const ai_i8* in, const ai_i8* w, const ai_i32* b, ai_i8* out,
          ai_layer_format_type fmt) {
    forward_lite_conv2d_sssa8_ch(in, c.in_w, c.in_h, c.in_c, w, c.out_c, c.fw, c.fh, c.sx, c.sy, c.px, c.py, b,
                                 ai_i8(c.in_zp), ai_i8(c.out_zp), c.in_scale, c.out_scale, c.w_scales.data(),
                                 fmt, out, c.out_w(), c.out_h(), 1, 0, nullptr);
}
// The strides go in as x, y but the dilations as y, x. No padding is passed: a case that uses this
// adapter must leave py and px at 0, or the reference would pad and the kernel would not.
void lite_dilated(const ConvCase& c, const ai_i8* in, const ai_i8* w, const ai_i32* b, ai_i8* out,
          ai_layer_format_type fmt) {
    forward_lite_conv2d_dilated_sssa8_ch(in, c.in_w, c.in_h, c.in_c, w, c.out_c, c.fw, c.fh, c.sx, c.sy, c.dy, c.dx,
                                         b, ai_i8(c.in_zp), ai_i8(c.out_zp), c.in_scale, c.out_scale,
                                         c.w_scales.data(), fmt, out, c.out_w(),
                                         c.out_h(), 1, 1, 0, nullptr);
}
// Passes neither padding nor dilation, so its case must have pads of 0 and dilations of 1.
void lite_deep(const ConvCase& c, const ai_i8* in, const ai_i8* w, const ai_i32* b, ai_i8* out,
          ai_layer_format_type fmt) {
    forward_lite_conv2d_deep_sssa8_ch(in, c.in_w, c.in_h, c.in_c, w, c.out_c, c.fw, c.fh, c.sx, c.sy, b,
                                      ai_i8(c.in_zp), ai_i8(c.out_zp), c.in_scale, c.out_scale, c.w_scales.data(),
                                      fmt, out, c.out_w(), c.out_h(), 1, 1, 0, nullptr);
}
// A 1x1 kernel needs no filter size and no padding, and the output size is not passed either. The
// strides come before the channel count here, unlike in the other adapters.
void lite_pw(const ConvCase& c, const ai_i8* in, const ai_i8* w, const ai_i32* b, ai_i8* out,
          ai_layer_format_type fmt) {
    forward_lite_pw_sssa8_ch(in, c.in_w, c.in_h, c.sx, c.sy, c.in_c, w, c.out_c, b, ai_i8(c.in_zp), ai_i8(c.out_zp),
                             c.in_scale, c.out_scale, c.w_scales.data(), fmt, out, 1,
                             0, nullptr);
}
// Filter size, stride, padding and dilation are all absent from the call: the case has to be 3x3,
// stride 1, unpadded and undilated to match what the reference computes.
void lite_deep_3x3(const ConvCase& c, const ai_i8* in, const ai_i8* w, const ai_i32* b, ai_i8* out,
          ai_layer_format_type fmt) {
    forward_lite_conv2d_deep_3x3_sssa8_ch(in, c.in_w, c.in_h, c.in_c, w, c.out_c, b, ai_i8(c.in_zp), ai_i8(c.out_zp),
                                          c.in_scale, c.out_scale, c.w_scales.data(),
                                          fmt, out, c.out_w(), c.out_h(), 1, 0,
                                          nullptr);
}
// Passes one side for image, filter, pad, stride and output, taken from the x fields, and no input
// channel count. The case must therefore be square in all of these, with three input channels; a
// different in_h or sy would reach the reference but not the kernel.
void lite_rgb(const ConvCase& c, const ai_i8* in, const ai_i8* w, const ai_i32* b, ai_i8* out,
          ai_layer_format_type fmt) {
    forward_lite_conv2d_rgb_sssa8_ch(in, c.in_w, w, c.out_c, c.fw, c.px, c.sx, b, ai_i8(c.in_zp), ai_i8(c.out_zp),
                                     c.in_scale, c.out_scale, c.w_scales.data(), fmt,
                                     out, c.out_w(), 0, nullptr);
}
// The format parameter is unnamed because the depthwise calls have nowhere to pass it. Both in_c
// and out_c are passed, which lets a case have a channel multiplier above 1.
void lite_dw_dm(const ConvCase& c, const ai_i8* in, const ai_i8* w, const ai_i32* b, ai_i8* out,
          ai_layer_format_type) {
    forward_lite_dw_dm_sssa8_ch(in, c.in_w, c.in_h, c.in_c, w, c.out_c, c.fw, c.fh, c.px, c.py, c.sx, c.sy, b,
                                ai_i8(c.in_zp), ai_i8(c.out_zp), c.in_scale, c.out_scale, c.w_scales.data(), out,
                                c.out_w(), c.out_h(), 0, 0, nullptr);
}
// As with lite_dilated, the strides go in as x, y and the dilations as y, x.
void lite_dw_dilated(const ConvCase& c, const ai_i8* in, const ai_i8* w, const ai_i32* b, ai_i8* out,
          ai_layer_format_type) {
    forward_lite_dw_dilated_sssa8_ch(in, c.in_w, c.in_h, c.in_c, w, c.out_c, c.fw, c.fh, c.px, c.py, c.sx, c.sy,
                                     c.dy, c.dx, b, ai_i8(c.in_zp), ai_i8(c.out_zp), c.in_scale, c.out_scale,
                                     c.w_scales.data(), out, c.out_w(), c.out_h(), 0, 0, nullptr);
}
// Takes a single channel count, in_c, so its case needs out_c equal to in_c (multiplier 1).
void lite_dw(const ConvCase& c, const ai_i8* in, const ai_i8* w, const ai_i32* b, ai_i8* out,
          ai_layer_format_type) {
    forward_lite_dw_sssa8_ch(in, c.in_w, c.in_h, c.in_c, w, c.fw, c.fh, c.px, c.py, c.sx, c.sy, b, ai_i8(c.in_zp),
                             ai_i8(c.out_zp), c.in_scale, c.out_scale, c.w_scales.data(), out, c.out_w(), c.out_h(),
                             0, 0, nullptr);
}
// Has strides but no filter size and no padding: for 3x3 filters without padding.
void lite_dw_3x3(const ConvCase& c, const ai_i8* in, const ai_i8* w, const ai_i32* b, ai_i8* out,
          ai_layer_format_type) {
    forward_lite_dw_3x3_sssa8_ch(in, c.in_w, c.in_h, c.in_c, w, c.sx, c.sy, b, ai_i8(c.in_zp), ai_i8(c.out_zp),
                                 c.in_scale, c.out_scale, c.w_scales.data(), out, c.out_w(), c.out_h(), 0, 0, nullptr);
}

// Starting point for a case: stride 1, dilation 1, no padding, per-channel scales. The arguments
// put height before width, for the image and for the filter. Fields not set here (groups,
// depthwise, in_scale, out_scale) keep the initial values ConvCase gives them.
ConvCase base(int in_h, int in_w, int in_c, int out_c, int fh, int fw) {
    ConvCase c{};
    c.in_h = in_h;
    c.in_w = in_w;
    c.in_c = in_c;
    c.out_c = out_c;
    c.fh = fh;
    c.fw = fw;
    c.sy = c.sx = c.dy = c.dx = 1;
    c.py = c.px = 0;
    // Neither zero point is 0 and they differ, so a kernel that drops one, swaps them or gets the
    // sign wrong changes the output.
    c.in_zp = -5;
    c.out_zp = 3;
    c.w_scales = scales_for(out_c, 0.0021f);
    return c;
}

// The table shared by several tests below. An entry pairs a geometry with an adapter able to
// express it, since a field the adapter does not pass would alter the reference result alone.
// Adding an entry also adds it to the layout test, unless it is depthwise or has no lite form.
std::vector<Int8Case> int8_cases() {
    std::vector<Int8Case> v;
    v.push_back({"1x1", base(5, 4, 7, 6, 1, 1), lite_pw});
    {
        auto c = base(7, 6, 5, 4, 1, 1);
        c.sy = c.sx = 2;
        v.push_back({"1x1 strided", c, lite_pw});
    }
    v.push_back({"3x3 valid", base(6, 7, 4, 5, 3, 3), lite_deep_3x3});
    {
        auto c = base(9, 8, 3, 4, 3, 3);
        // Unequal strides, so that a kernel mixing up its axes reads other input positions.
        c.sy = 2;
        c.sx = 3;
        v.push_back({"3x3 strided", c, lite_conv});
    }
    {
        auto c = base(6, 6, 3, 5, 3, 3);
        c.py = c.px = 1;
        v.push_back({"3x3 padded", c, lite_conv});
    }
    {
        auto c = base(9, 9, 3, 4, 5, 5);
        // Pads and strides are set for both axes at once and the input is 9x9, because lite_rgb
        // passes just the x values.
        c.py = c.px = 2;
        c.sy = c.sx = 2;
        v.push_back({"5x5 strided padded (rgb form)", c, lite_rgb});
    }
    {
        auto c = base(11, 10, 3, 4, 3, 3);
        // With these dilations the 3x3 filter covers (3 - 1) * 2 + 1 = 5 rows and (3 - 1) * 3 + 1
        // = 7 columns, which still fits the 11x10 input without padding.
        c.dy = 2;
        c.dx = 3;
        v.push_back({"3x3 dilated", c, lite_dilated});
    }
    {
        // Unequal filter sides and strides per axis: a swapped pair changes the taps.
        auto c = base(9, 10, 16, 6, 2, 3);
        c.sy = 2;
        c.sx = 1;
        v.push_back({"deep 2x3 strided", c, lite_deep});
    }
    {
        auto c = base(13, 12, 3, 4, 3, 2);
        // Filter, dilation and stride all differ between the axes. The filter covers (3 - 1) * 3 +
        // 1 = 7 rows and (2 - 1) * 2 + 1 = 3 columns.
        c.dy = 3;
        c.dx = 2;
        c.sy = 1;
        c.sx = 2;
        v.push_back({"3x2 dilated, strided", c, lite_dilated});
    }
    {
        auto c = base(6, 5, 4, 4, 3, 3);
        // This flag changes the weight count in weights_for, the shape of the weight tensor and
        // the layer function that the first test calls.
        c.depthwise = true;
        c.py = c.px = 1;
        v.push_back({"depthwise 3x3 padded", c, lite_dw});
    }
    {
        auto c = base(6, 6, 4, 8, 3, 3);
        // Four input channels give eight outputs: a channel multiplier of 2.
        c.depthwise = true;
        c.py = c.px = 1;
        c.sy = c.sx = 2;
        v.push_back({"depthwise multiplier 2, strided, padded", c, lite_dw_dm});
    }
    {
        auto c = base(7, 6, 5, 5, 3, 3);
        c.depthwise = true;
        v.push_back({"depthwise 3x3 valid", c, lite_dw_3x3});
    }
    {
        // Unequal dilations, pads and strides per axis: a swapped pair changes the taps.
        auto c = base(11, 12, 3, 6, 3, 3);
        c.depthwise = true;
        c.dy = 2;
        c.dx = 3;
        c.py = 2;
        c.px = 1;
        c.sy = 1;
        c.sx = 2;
        v.push_back({"depthwise dilated, multiplier 2, strided, padded", c, lite_dw_dilated});
    }
    {
        auto c = base(5, 5, 4, 3, 3, 3);
        // Replaces the four-channel list of base() with a single scale, which is how the layer
        // form is told that the scale holds for the whole tensor.
        c.w_scales = {0.0021f};
        // The lite "_ch" kernels read one scale per output channel: per-tensor is layer form only.
        v.push_back({"per-tensor scale", c, nullptr});
    }
    {
        auto c = base(5, 5, 2, 3, 3, 3);
        c.in_scale = 0.5f;
        c.w_scales = scales_for(3, 0.5f);
        // In scale x weight scale / out scale comes to 0.5 * 0.5 / 0.05 = 5 for channel 0, then
        // 6.85 and 8.7. Above 1, the fixed-point multiplier needs a left shift.
        c.out_scale = 0.05f;  // effective scale 5 and more: positive shifts
        v.push_back({"requantisation: positive shift", c, lite_conv});
    }
    {
        auto c = base(5, 5, 2, 3, 3, 3);
        c.in_scale = 1e-6f;
        c.w_scales = scales_for(3, 1e-6f);
        // 1e-6 * 1e-6 / 100 = 1e-14 is about 0.70 * 2^-46, so the shift is far below -31 and no
        // sum this small geometry can reach gives anything but 0.
        c.out_scale = 100.0f;  // effective scale ~1e-14: shift below -31, flushed to zero
        v.push_back({"requantisation: shift below -31", c, lite_conv});
    }
    {
        auto c = base(4, 4, 1, 1, 1, 1);
        // (10610063 * 2^-24) * (13264529 * 2^-24) / 0.5 = 1 - 2^-47: the mantissa rounds to 2^31.
        c.in_scale = std::ldexp(10610063.0f, -24);
        // Both integers are below 2^24 and so exact in float32. Their product is 2^47 - 1. Scaled
        // to 31 bits the multiplier is 2^31 - 2^-16, which rounds to 2^31, one more than an int32
        // holds; TFLite then halves the mantissa and raises the exponent by one.
        c.w_scales = {std::ldexp(13264529.0f, -24)};
        c.out_scale = 0.5f;
        // With a zero input offset the expected output is simply input * weight + out_zp, which
        // the edge test below relies on.
        c.in_zp = 0;
        v.push_back({"requantisation: rounding to 2^31", c, lite_pw});
    }
    return v;
}

// Random weights in the count the layout needs. Depthwise has one fh x fw plane per output
// channel; otherwise an output channel has in_c / groups planes. Six 3x3 filters over four inputs
// in two groups need 6 * 3 * 3 * 2 = 108. The fixed seed makes a failure repeatable.
std::vector<ai_i8> weights_for(const ConvCase& c, uint32_t seed) {
    const size_t n = c.depthwise ? size_t(c.fh) * c.fw * c.out_c : size_t(c.out_c) * c.fh * c.fw * (c.in_c / c.groups);
    return rtref::random_s8(n, seed);
}

// One bias per output channel, an int8 value times 37, so between -4736 and 4699: large enough to
// go beyond int8, and far from overflowing the int32 sum.
std::vector<ai_i32> bias_for(const ConvCase& c, uint32_t seed) {
    std::vector<ai_i32> b(c.out_c);
    auto r = rtref::random_s8(c.out_c, seed);
    for (int i = 0; i < c.out_c; ++i) b[i] = r[i] * 37;
    return b;
}

// Runs one set of input, weights and bias through the reference, the lite kernel and the layer
// function of a case, and asks for identical bytes. A failure of one form alone points at its
// arguments or its body, a failure of both at shared arithmetic or the reference.
TEST(RuntimeConvInt8, LiteAndLayerFormsEqualTheReference) {
    for (const auto& tc : int8_cases()) {
        const ConvCase& c = tc.c;
        auto in = rtref::random_s8(size_t(c.in_h) * c.in_w * c.in_c, 11);
        auto w = weights_for(c, 12);
        auto b = bias_for(c, 13);
        const auto expected = rtref::conv_s8(c, in, w, b);

        // An empty std::function tests false; calling it would throw std::bad_function_call.
        if (tc.lite) {
            // The 0x55 fill makes an element the kernel leaves unwritten show up as a mismatch,
            // unless the expected value happens to be 85.
            std::vector<ai_i8> lite_out(expected.size(), 0x55);
            tc.lite(c, in.data(), w.data(), b.data(), lite_out.data(), AI_LAYER_FORMAT_CHANNEL_LAST_VALID);
            EXPECT_EQ(lite_out, expected) << tc.name << " (lite)";
        }

        // Layer form.
        std::vector<ai_i8> out(expected.size(), 0x55);
        auto tin = rtfix::Tensor::make(in, LISIDUL_FORMAT_S8, 1, c.in_h, c.in_w, c.in_c);
        tin.quant({c.in_scale}, c.in_zp);
        auto tout = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, c.out_h(), c.out_w(), c.out_c);
        tout.quant({c.out_scale}, c.out_zp);
        // The weight tensor's dimensions follow the kind: regular filters are (out_c, fh, fw, in_c
        // / groups), depthwise ones (1, fh, fw, out_c). The data itself is not rearranged, so this
        // shape must agree with the order rtref::conv_s8 reads.
        auto tw = rtfix::Tensor::make(w, LISIDUL_FORMAT_S8, c.depthwise ? 1 : c.out_c, c.fh, c.fw,
                                      c.depthwise ? c.out_c : c.in_c / c.groups);
        // Weights are symmetric, hence the zero point 0. The length of the list tells per-channel
        // from per-tensor.
        tw.quant(c.w_scales, 0);
        auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_S32, 1, 1, 1, c.out_c);
        rtfix::Layer<ai_layer_conv2d> layer;
        layer.wire({&tin}, {&tout}, {&tw, &tb});
        layer.l.groups = ai_u32(c.groups);
        // Strides and dilations are given as x, y, but the four pads below start with y. Swapping
        // a pair shows up just in the cases whose axes differ.
        layer.l.filter_stride = AI_SHAPE_2D_INIT(c.sx, c.sy);
        layer.l.dilation = AI_SHAPE_2D_INIT(c.dx, c.dy);
        layer.l.filter_pad = AI_SHAPE_INIT(4, c.py, c.px, c.py, c.px);
        // Depthwise cases share this one layer function, whether or not they have a multiplier, a
        // dilation or padding; it is the lite side that has a separate entry point for several of
        // them.
        if (c.depthwise) forward_dw_dm_sssa8_ch(layer.base());
        else forward_conv2d_sssa8_ch(layer.base());
        EXPECT_EQ(layer.l.status, AI_LAYER_STATUS_OK) << tc.name;
        EXPECT_EQ(out, expected) << tc.name << " (layer)";
    }
}

// (h, w, ch) to (ch, h, w).
std::vector<ai_i8> to_channel_first(const std::vector<ai_i8>& hwc, int h, int w, int ch) {
    // A permutation of the same elements. With h = 2, w = 3, ch = 2, the element y = 0, x = 1, k =
    // 1 moves from index (0 * 3 + 1) * 2 + 1 = 3 to (1 * 2 + 0) * 3 + 1 = 7.
    std::vector<ai_i8> chw(hwc.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < ch; ++k) chw[(size_t(k) * h + y) * w + x] = hwc[(size_t(y) * w + x) * ch + k];
    return chw;
}

// Computes the reference once in channel-last order and derives the channel-first expectation from
// it by transposing, so the two layouts cannot disagree about the arithmetic.
TEST(RuntimeConvInt8, RegularLiteKernelsWriteTheLayoutTheyAreGiven) {
    // A convolution that feeds a channel-first reader is given a channel-first output format: it
    // writes its planes one channel after another; every other format writes channel last.
    int checked = 0;
    for (const auto& tc : int8_cases()) {
        const ConvCase& c = tc.c;
        // The depthwise adapters drop the format argument and the per-tensor case has nothing to
        // call, so neither can say anything about layout.
        if (!tc.lite || c.depthwise) continue;
        auto in = rtref::random_s8(size_t(c.in_h) * c.in_w * c.in_c, 51);
        auto w = weights_for(c, 52);
        auto b = bias_for(c, 53);
        const auto expected = rtref::conv_s8(c, in, w, b);
        const auto first = to_channel_first(expected, c.out_h(), c.out_w(), c.out_c);
        for (const ai_layer_format_type f : {AI_LAYER_FORMAT_CHANNEL_FIRST_VALID, AI_LAYER_FORMAT_CHANNEL_FIRST_SAME,
                                             AI_LAYER_FORMAT_CHANNEL_FIRST_SAME2, AI_LAYER_FORMAT_CHANNEL_LAST_SAME}) {
            // A fresh filled buffer per format: a reused one could still hold the right answer
            // from the format before.
            std::vector<ai_i8> out(expected.size(), 0x55);
            tc.lite(c, in.data(), w.data(), b.data(), out.data(), f);
            EXPECT_EQ(out, f == AI_LAYER_FORMAT_CHANNEL_LAST_SAME ? expected : first) << tc.name << ", format " << int(f);
        }
        ++checked;
    }
    // Guards against a filter above that skips everything, in which case the loop would pass
    // without comparing anything.
    EXPECT_GE(checked, 5);  // the pointwise, 3x3, strided, rgb and dilated entry points
}

// Looks for reads past the input by their effect: two runs differ just in the bytes after the
// image, so a difference in the output means that those bytes were used. The values are compared
// between runs here, not with the reference.
TEST(RuntimeConvInt8, TheRgbKernelReadsNothingPastItsInput) {
    // The planner gives the RGB convolution's input no byte beyond its own: the kernel must not
    // read one. The geometries of the shared RGB models (32x32 5x5 stride 2 pad 1 to 16x16, and
    // 96x96 3x3 stride 2 pad 0 to 48x48: SAME with the extra pad after), and one of stride 1;
    // the bytes after the input are changed between two runs that must agree (the sanitiser
    // build also sees an exact-size input).
    struct Rgb {
        // Images, filters and outputs are square, so one side describes each. `pad` is the padding
        // before the image; out_w is written out because it also fixes how far the last window
        // runs past the end.
        int w, out_c, f, pad, stride, out_w;
    };
    // In each geometry the last window passes the image edge. For 32 wide, filter 5, pad 1, stride
    // 2, output 15 starts at 15 * 2 - 1 = 29 and covers 29 to 33, two columns beyond 31. For 96
    // wide it covers 94 to 96, for 7 wide 5 to 7, one column beyond.
    for (const Rgb g : {Rgb{32, 32, 5, 1, 2, 16}, Rgb{96, 8, 3, 0, 2, 48}, Rgb{7, 4, 3, 1, 1, 7}}) {
        SCOPED_TRACE(testing::Message() << g.w << "x" << g.w << " filter " << g.f << " stride " << g.stride);
        const size_t n = size_t(g.w) * g.w * 3;
        const auto data = rtref::random_s8(n, 61);
        const auto w = rtref::random_s8(size_t(g.out_c) * g.f * g.f * 3, 62);
        std::vector<ai_i32> b(size_t(g.out_c), 100);
        const std::vector<float> scales(size_t(g.out_c), 0.004f);
        std::vector<ai_i8> outs[2];
        for (int run = 0; run < 2; ++run) {
            std::vector<ai_i8> in(data);
            // resize() fills the 16 new bytes and leaves the image as it was. The fills 0 and 127
            // are far apart, so that a weighted sum including one of them is likely to change the
            // output code.
            in.resize(n + 16, ai_i8(run == 0 ? 0 : 127));
            outs[run].assign(size_t(g.out_w) * g.out_w * g.out_c, 0x55);
            forward_lite_conv2d_rgb_sssa8_ch(in.data(), ai_u16(g.w), w.data(), ai_u16(g.out_c), ai_u16(g.f), g.pad,
                                             ai_u16(g.stride), b.data(), -128, -128, 0.0039f, 0.06f, scales.data(),
                                             AI_LAYER_FORMAT_CHANNEL_LAST_VALID, outs[run].data(), ai_u16(g.out_w), 0,
                                             nullptr);
        }
        EXPECT_EQ(outs[0], outs[1]);
        // The exact-size input gives the same.
        std::vector<ai_i8> exact(data), out(outs[0].size(), 0x55);
        // Repeats the run on a vector that ends with the image, where a sanitiser can report a
        // stray read even if its value would not alter the output.
        forward_lite_conv2d_rgb_sssa8_ch(exact.data(), ai_u16(g.w), w.data(), ai_u16(g.out_c), ai_u16(g.f), g.pad,
                                         ai_u16(g.stride), b.data(), -128, -128, 0.0039f, 0.06f, scales.data(),
                                         AI_LAYER_FORMAT_CHANNEL_LAST_VALID, out.data(), ai_u16(g.out_w), 0, nullptr);
        EXPECT_EQ(out, outs[0]);
    }
}

// Sends each shape through the lite and the layer entry point and compares both with the
// reference, mostly around the channel count where the kernel changes the way it reads its input.
TEST(RuntimeConvInt8, PointwiseKernelsWithoutScratchEqualTheReference) {
    // The generated code lends a 1x1 convolution no scratch while its input columns fit the stack
    // (up to 224 channels; past that the clipped body reads the input directly). Exact-size
    // buffers (the sanitiser build sees any byte read or written past them), an odd pixel count,
    // a stride, channel counts around the limits, lite and layer entry points.
    struct Pw {
        int h, w, in_c, out_c, stride;
    };
    // 224 and 225 channels lie on either side of the stack limit. The 3x3 and 3x5 images have 9
    // and 15 pixels, so a body that works on pixels in pairs has one left over.
    for (const Pw g : {Pw{6, 8, 8, 16, 1}, Pw{3, 3, 5, 7, 1}, Pw{5, 5, 146, 6, 2}, Pw{3, 5, 220, 5, 1},
                       Pw{3, 3, 224, 6, 1}, Pw{3, 3, 225, 6, 1}, Pw{2, 3, 256, 9, 2}}) {
        SCOPED_TRACE(testing::Message() << g.h << "x" << g.w << "x" << g.in_c << " to " << g.out_c << " stride "
                                        << g.stride);
        ConvCase c = base(g.h, g.w, g.in_c, g.out_c, 1, 1);
        c.sy = c.sx = g.stride;
        // Dividing by the channel count offsets the longer sum: 0.006 for 5 channels, about
        // 0.00012 for 256. With one fixed scale the wide cases would mostly saturate, and
        // saturated outputs hide wrong sums.
        c.w_scales = scales_for(g.out_c, 0.03f / float(g.in_c));
        const auto in = rtref::random_s8(size_t(c.in_h) * c.in_w * c.in_c, 71);
        const auto w = weights_for(c, 72);
        const auto b = bias_for(c, 73);
        const auto expected = rtref::conv_s8(c, in, w, b);
        std::vector<ai_i8> lite_out(expected.size(), 0x55);
        lite_pw(c, in.data(), w.data(), b.data(), lite_out.data(), AI_LAYER_FORMAT_CHANNEL_LAST_VALID);
        EXPECT_EQ(lite_out, expected) << "lite";

        // A tensor works directly on the vector it is made from, as the comparison of `out` after
        // the run shows. The const input, weights and bias are therefore copied first, at their
        // exact size.
        std::vector<ai_i8> layer_in(in), out(expected.size(), 0x55);
        auto tin = rtfix::Tensor::make(layer_in, LISIDUL_FORMAT_S8, 1, c.in_h, c.in_w, c.in_c);
        tin.quant({c.in_scale}, c.in_zp);
        auto tout = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, c.out_h(), c.out_w(), c.out_c);
        tout.quant({c.out_scale}, c.out_zp);
        std::vector<ai_i8> tw_data(w);
        std::vector<ai_i32> tb_data(b);
        auto tw = rtfix::Tensor::make(tw_data, LISIDUL_FORMAT_S8, c.out_c, 1, 1, c.in_c);
        tw.quant(c.w_scales, 0);
        auto tb = rtfix::Tensor::make(tb_data, LISIDUL_FORMAT_S32, 1, 1, 1, c.out_c);
        rtfix::Layer<ai_layer_conv2d> layer;
        layer.wire({&tin}, {&tout}, {&tw, &tb});
        layer.l.groups = 1;
        layer.l.filter_stride = AI_SHAPE_2D_INIT(c.sx, c.sy);
        layer.l.dilation = AI_SHAPE_2D_INIT(1, 1);
        layer.l.filter_pad = AI_SHAPE_INIT(4, 0, 0, 0, 0);
        forward_pw_sssa8_ch(layer.base());
        EXPECT_EQ(layer.l.status, AI_LAYER_STATUS_OK);
        EXPECT_EQ(out, expected) << "layer";
    }
}

// Picks its two cases out of the table by name and checks them against values worked out by hand,
// so an error shared by the kernels and the reference would still be seen.
TEST(RuntimeConvInt8, RequantisationEdgesGiveTheExpectedExtremes) {
    // Independent of the reference: the flushed multiplier leaves only the zero point, and the
    // 2^31 rounding case is the identity on (input - zero point) * weight.
    for (const auto& tc : int8_cases()) {
        if (tc.name == "requantisation: shift below -31") {
            auto in = rtref::random_s8(size_t(tc.c.in_h) * tc.c.in_w * tc.c.in_c, 3);
            auto w = weights_for(tc.c, 4);
            auto b = bias_for(tc.c, 5);
            std::vector<ai_i8> out(size_t(tc.c.out_h()) * tc.c.out_w() * tc.c.out_c);
            tc.lite(tc.c, in.data(), w.data(), b.data(), out.data(), AI_LAYER_FORMAT_CHANNEL_LAST_VALID);
            // The largest sum here is about 18 * 128 * 132 + 4736 = 308864, which times 1.7e-14 is
            // nowhere near 0.5. Every output is then 0 plus the zero point, 3.
            for (ai_i8 v : out) ASSERT_EQ(v, tc.c.out_zp);
        }
        if (tc.name == "requantisation: rounding to 2^31") {
            // Sixteen values for the 4x4x1 input. The multiplier acts as exactly 1, so 10 gives 10
            // * 3 + 3 = 33 and -20 gives -57. None reaches the clamp, and the negative inputs
            // would expose a multiplier that wrapped round to a negative number.
            std::vector<ai_i8> in = {1, 2, 3, 4, -1, -2, -3, -4, 10, -10, 20, -20, 0, 5, -5, 7};
            std::vector<ai_i8> w = {3};
            std::vector<ai_i32> b = {0};
            std::vector<ai_i8> out(16);
            tc.lite(tc.c, in.data(), w.data(), b.data(), out.data(), AI_LAYER_FORMAT_CHANNEL_LAST_VALID);
            for (size_t i = 0; i < in.size(); ++i)
                EXPECT_EQ(out[i], std::clamp(in[i] * 3 + tc.c.out_zp, -128, 127)) << i;
        }
    }
}

// Covers two forms the case table does not hold: a convolution whose filters see half of the input
// channels, and a depthwise kernel that reads its input plane by plane.
TEST(RuntimeConvInt8, GroupedConvolutionAndChannelFirstDepthwise) {
    // Grouped (two groups) through the layer form.
    ConvCase c = base(5, 5, 4, 6, 3, 3);
    // Must be set before weights_for and conv_s8 are called, as both depend on it: a filter has 4
    // / 2 = 2 input channels. Outputs 0 to 2 read inputs 0 and 1, outputs 3 to 5 read inputs 2 and
    // 3.
    c.groups = 2;
    c.py = c.px = 1;
    auto in = rtref::random_s8(size_t(c.in_h) * c.in_w * c.in_c, 21);
    auto w = weights_for(c, 22);
    auto b = bias_for(c, 23);
    const auto expected = rtref::conv_s8(c, in, w, b);
    std::vector<ai_i8> out(expected.size());
    auto tin = rtfix::Tensor::make(in, LISIDUL_FORMAT_S8, 1, c.in_h, c.in_w, c.in_c);
    tin.quant({c.in_scale}, c.in_zp);
    auto tout = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, c.out_h(), c.out_w(), c.out_c);
    tout.quant({c.out_scale}, c.out_zp);
    auto tw = rtfix::Tensor::make(w, LISIDUL_FORMAT_S8, c.out_c, c.fh, c.fw, c.in_c / c.groups);
    tw.quant(c.w_scales, 0);
    auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_S32, 1, 1, 1, c.out_c);
    rtfix::Layer<ai_layer_conv2d> layer;
    layer.wire({&tin}, {&tout}, {&tw, &tb});
    layer.l.groups = 2;
    layer.l.filter_stride = AI_SHAPE_2D_INIT(1, 1);
    layer.l.dilation = AI_SHAPE_2D_INIT(1, 1);
    layer.l.filter_pad = AI_SHAPE_INIT(4, 1, 1, 1, 1);
    forward_conv2d_sssa8_ch(layer.base());
    EXPECT_EQ(out, expected);

    // Channel-first depthwise 3x3: the input transposed, the output channel last.
    ConvCase d = base(6, 5, 3, 3, 3, 3);
    d.depthwise = true;
    auto din = rtref::random_s8(size_t(d.in_h) * d.in_w * d.in_c, 31);
    auto dw = weights_for(d, 32);
    auto db = bias_for(d, 33);
    const auto dexp = rtref::conv_s8(d, din, dw, db);
    // The reference ran on the channel-last `din`; `chw` holds the same pixels transposed for the
    // kernel. The result needs no transposing back before the comparison.
    std::vector<ai_i8> chw(din.size()), dout(dexp.size());
    for (int y = 0; y < d.in_h; ++y)
        for (int x = 0; x < d.in_w; ++x)
            for (int ch = 0; ch < d.in_c; ++ch) chw[(ch * d.in_h + y) * d.in_w + x] = din[(y * d.in_w + x) * d.in_c + ch];
    forward_lite_dw_3x3_ch1st_sssa8_ch(chw.data(), d.in_w, d.in_h, d.in_c, dw.data(), 1, 1, db.data(), ai_i8(d.in_zp),
                                       ai_i8(d.out_zp), d.in_scale, d.out_scale, d.w_scales.data(), dout.data(),
                                       d.out_w(), d.out_h(), 0, 0, nullptr);
    EXPECT_EQ(dout, dexp);
}

// Builds the expectation in three separate steps (reference convolution, clamp, pool) and compares
// it with a single call of the merged layer, once per kind of pool.
TEST(RuntimeConvInt8, MergedActivationAndPool) {
    // Convolution, relu (a clamp at the zero point), then a 2x2 max or average pool of stride 2.
    ConvCase c = base(8, 8, 3, 4, 3, 3);
    c.py = c.px = 1;
    auto in = rtref::random_s8(size_t(c.in_h) * c.in_w * c.in_c, 41);
    auto w = weights_for(c, 42);
    auto b = bias_for(c, 43);
    auto conv = rtref::conv_s8(c, in, w, b);
    // Real zero is the code out_zp = 3, so relu on codes raises anything below 3 to 3. Clamping at
    // code 0 would let negative real values through.
    for (auto& v : conv) v = std::max<ai_i8>(v, ai_i8(c.out_zp));
    for (int kind = 1; kind <= 2; ++kind) {
        std::vector<ai_i8> expected(4 * 4 * 4);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                for (int o = 0; o < 4; ++o) {
                    // The starting value must not affect the result: -128 is the lowest int8 for
                    // the maximum, 0 is neutral for the sum.
                    int acc = kind == 1 ? -128 : 0;
                    for (int wy = 0; wy < 2; ++wy)
                        for (int wx = 0; wx < 2; ++wx) {
                            const int v = conv[((2 * y + wy) * 8 + 2 * x + wx) * 4 + o];
                            acc = kind == 1 ? std::max(acc, v) : acc + v;
                        }
                    // Integer division drops the fraction, so half the divisor is added first to
                    // round to nearest with halves away from zero: a sum of 13 gives 15 / 4 = 3
                    // and 14 (3.5) gives 16 / 4 = 4.
                    if (kind == 2) acc = acc > 0 ? (acc + 2) / 4 : (acc - 2) / 4;
                    expected[(y * 4 + x) * 4 + o] = ai_i8(acc);
                }
        std::vector<ai_i8> out(expected.size());
        auto tin = rtfix::Tensor::make(in, LISIDUL_FORMAT_S8, 1, 8, 8, 3);
        tin.quant({c.in_scale}, c.in_zp);
        // The output tensor has the pooled size, 4x4; the 8x8 convolution result in between has no
        // tensor of its own.
        auto tout = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, 4, 4, 4);
        tout.quant({c.out_scale}, c.out_zp);
        auto tw = rtfix::Tensor::make(w, LISIDUL_FORMAT_S8, 4, 3, 3, 3);
        tw.quant(c.w_scales, 0);
        auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_S32, 1, 1, 1, 4);
        rtfix::Layer<ai_layer_conv2d_nl_pool> layer;
        layer.wire({&tin}, {&tout}, {&tw, &tb});
        layer.l.groups = 1;
        // The activation and the pool are plugged in as function pointers, and both have to be the
        // integer versions to match the int8 data.
        layer.l.nl_func = AI_HANDLE_PTR(nl_func_relu_array_integer);
        layer.l.filter_stride = AI_SHAPE_2D_INIT(1, 1);
        layer.l.dilation = AI_SHAPE_2D_INIT(1, 1);
        layer.l.filter_pad = AI_SHAPE_INIT(4, 1, 1, 1, 1);
        layer.l.pool_size = AI_SHAPE_2D_INIT(2, 2);
        layer.l.pool_stride = AI_SHAPE_2D_INIT(2, 2);
        layer.l.pool_pad = AI_SHAPE_INIT(4, 0, 0, 0, 0);
        layer.l.pool_func = kind == 1 ? AI_HANDLE_PTR(pool_func_mp_array_integer_INT8)
                                      : AI_HANDLE_PTR(pool_func_ap_array_integer_INT8);
        forward_conv2d_sssa8_ch_nl_pool(layer.base());
        EXPECT_EQ(layer.l.status, AI_LAYER_STATUS_OK);
        EXPECT_EQ(out, expected) << (kind == 1 ? "max" : "average");
    }
}

// The output tensor gets no quant() call, so there is no output scale to requantise with. The
// kernel has to notice before it writes: the status must be BAD_PARAMS and the 7s must survive.
TEST(RuntimeConvInt8, MalformedLayerIsReportedNotRun) {
    std::vector<ai_i8> in(16), out(16, 7), w(4);
    auto tin = rtfix::Tensor::make(in, LISIDUL_FORMAT_S8, 1, 4, 4, 1);
    tin.quant({0.1f}, 0);
    auto tout = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, 4, 4, 1);  // output not quantised
    auto tw = rtfix::Tensor::make(w, LISIDUL_FORMAT_S8, 1, 2, 2, 1);
    tw.quant({0.1f}, 0);
    rtfix::Layer<ai_layer_conv2d> layer;
    layer.wire({&tin}, {&tout}, {&tw});
    forward_conv2d_sssa8_ch(layer.base());
    EXPECT_EQ(layer.l.status, AI_LAYER_STATUS_BAD_PARAMS);
    for (ai_i8 v : out) EXPECT_EQ(v, 7);
}

// ------------------------------------------------------------------ float

std::vector<float> conv_f32_ref(const ConvCase& c, const std::vector<float>& in, const std::vector<float>& w,
                                const std::vector<float>& b) {
    // taps_of(c) yields a function that, for one output element, calls back with the index of each
    // input and of the weight it is multiplied by. Padding, stride, dilation, groups and depthwise
    // are settled there, so this one loop serves every kind of float case.
    const int oh = c.out_h(), ow = c.out_w();
    const auto taps = rtref::taps_of(c);
    std::vector<float> out(size_t(oh) * ow * c.out_c);
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x)
            for (int o = 0; o < c.out_c; ++o) {
                // Summing in double and rounding to float once at the end keeps the reference's
                // own error far below the 1e-6 the tests allow.
                double total = 0;
                taps(y, x, o, [&](size_t i, size_t k) { total += double(in[i]) * w[k]; });
                out[(size_t(y) * ow + x) * c.out_c + o] = float(total + b[o]);
            }
    return out;
}

// Float results depend on the order of the additions, so the kernels are held to a tolerance, not
// to equal bits.
TEST(RuntimeConvFloat, LiteKernelsWithinOneMillionth) {
    struct Case {
        const char* name;
        ConvCase c;
        // Chooses the entry point in the loop below; it has to agree with c.depthwise and
        // c.groups, which shape the weights and the reference.
        int kind;  // 0 conv, 1 depthwise, 2 group
    };
    std::vector<Case> cases;
    auto mk = [](int h, int w, int ic, int oc, int fh, int fw) {
        ConvCase c = base(h, w, ic, oc, fh, fw);
        return c;
    };
    cases.push_back({"1x1", mk(4, 5, 6, 3, 1, 1), 0});
    {
        auto c = mk(9, 8, 3, 4, 3, 3);
        c.sy = 2;
        c.sx = 2;
        c.py = c.px = 1;
        cases.push_back({"3x3 strided padded", c, 0});
    }
    {
        auto c = mk(10, 10, 2, 3, 3, 3);
        c.dy = c.dx = 2;
        cases.push_back({"3x3 dilated", c, 0});
    }
    {
        auto c = mk(6, 6, 3, 6, 3, 3);
        c.depthwise = true;
        c.py = c.px = 1;
        cases.push_back({"depthwise multiplier 2", c, 1});
    }
    {
        auto c = mk(6, 6, 4, 6, 3, 3);
        c.groups = 2;
        c.py = c.px = 1;
        cases.push_back({"two groups", c, 2});
    }
    for (const auto& tc : cases) {
        const ConvCase& c = tc.c;
        auto in = rtref::random_f32(size_t(c.in_h) * c.in_w * c.in_c, 51, 1.0f);
        // The same count as in weights_for, which cannot be used here because it returns int8
        // values.
        const size_t nw = c.depthwise ? size_t(c.fh) * c.fw * c.out_c : size_t(c.out_c) * c.fh * c.fw * (c.in_c / c.groups);
        auto w = rtref::random_f32(nw, 52, 0.5f);
        auto b = rtref::random_f32(c.out_c, 53, 0.2f);
        const auto expected = conv_f32_ref(c, in, w, b);
        std::vector<float> out(expected.size(), 1e9f);
        // These three entry points take weights and biases as byte pointers, though the data are
        // floats; the pooled kernel in the next test takes the float pointers as they are.
        const auto* wp = reinterpret_cast<const ai_u8*>(w.data());
        const auto* bp = reinterpret_cast<const ai_u8*>(b.data());
        // The filter's extent with its gaps: 3 taps at dilation 2 span (3 - 1) * 2 + 1 = 5, and at
        // dilation 1 it is the filter size itself. The kernels take it besides the plain size,
        // height first.
        const ai_u32 fhd = ai_u32((c.fh - 1) * c.dy + 1), fwd = ai_u32((c.fw - 1) * c.dx + 1);
        // The three argument lists look alike but are not: the first two take the dilations as y,
        // x and the group form as x, y. The first ends with a group count of 1, the depthwise one
        // with in_c, one group per input channel.
        if (tc.kind == 0)
            forward_lite_conv2d_if32of32wf32(in.data(), out.data(), wp, bp, nullptr, c.in_c, c.out_c, c.in_w, c.in_h,
                                             c.out_w(), c.out_h(), c.fw, c.fh, c.px, c.py, c.sx, c.sy, fhd, fwd, c.dy,
                                             c.dx, 1);
        else if (tc.kind == 1)
            forward_lite_dw_if32of32wf32(in.data(), out.data(), wp, bp, c.in_c, c.out_c, c.in_w, c.in_h, c.out_w(),
                                         c.out_h(), c.fw, c.fh, c.px, c.py, c.sx, c.sy, fhd, fwd, c.dy, c.dx, c.in_c);
        else
            forward_lite_conv2d_if32of32wf32_group(in.data(), out.data(), wp, bp, c.in_c, c.out_c, c.in_w, c.in_h,
                                                   c.out_w(), c.out_h(), c.fw, c.fh, c.px, c.py, c.sx, c.sy, fhd, fwd,
                                                   c.dx, c.dy, ai_size(c.groups));
        // Relative above 1 and absolute below: an expected 2.5 may be off by 2.5e-6, an expected
        // 0.01 by 1e-6. A purely relative bound would be too strict where terms cancel to nearly
        // zero.
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_NEAR(out[i], expected[i], 1e-6 * std::max(1.0f, std::fabs(expected[i]))) << tc.name << " " << i;
    }
}

TEST(RuntimeConvFloat, PooledConvolutionWithLiteActivation) {
    // 3x3 padded convolution, relu through the lite callback, 2x2 max pool of stride 2.
    ConvCase c = base(6, 6, 2, 3, 3, 3);
    c.py = c.px = 1;
    auto in = rtref::random_f32(6 * 6 * 2, 61, 1.0f);
    auto w = rtref::random_f32(3 * 3 * 3 * 2, 62, 0.5f);
    auto b = rtref::random_f32(3, 63, 0.2f);
    auto conv = conv_f32_ref(c, in, w, b);
    // Pooling 2x2 with stride 2 halves the 6x6 convolution to 3x3, with three channels.
    std::vector<float> expected(3 * 3 * 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            for (int o = 0; o < 3; ++o) {
                float m = 0.0f;  // relu first: every value is at least 0
                for (int wy = 0; wy < 2; ++wy)
                    for (int wx = 0; wx < 2; ++wx) m = std::max(m, conv[((2 * y + wy) * 6 + 2 * x + wx) * 3 + o]);
                expected[(y * 3 + x) * 3 + o] = m;
            }
    // Relu followed by a maximum cannot give a negative value, so a -1 left in the buffer means an
    // element was not written.
    std::vector<float> out(expected.size(), -1.0f);
    // Up to the group count the numbers follow the order used for
    // forward_lite_conv2d_if32of32wf32, except that the output size 3, 3 is the pooled one. Relu
    // and pool come in as function pointers, here the float versions.
    forward_lite_conv2d_if32of32wf32_pool(in.data(), out.data(), w.data(), b.data(), nullptr, nullptr, 2, 3, 6, 6, 3, 3, 3,
                                          3, 1, 1, 1, 1, 3, 3, 1, 1, 1, 6, 6,
                                          AI_HANDLE_PTR(forward_lite_nl_relu_if32of32), nullptr, 0, 0,
                                          AI_HANDLE_PTR(pool_func_mp_array_f32), 2, 2, 2, 2, 0, 0);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], expected[i], 1e-6 * std::max(1.0f, std::fabs(expected[i])));
}

}  // namespace

// An ONNX layer's requant_float: the sum times in scale x weight scale / out scale in float,
// rounded half to even (ONNX Runtime), in place of the fixed-point multiplier, which rounds ties
// otherwise (TFLite). Power-of-two scales and weights and biases that are multiples of 64 put
// one sum in 16 or 32 on a tie; the expected codes are computed here from the sums. The geometry
// is one the shape-specialised bodies serve, so the flag must also keep them out.
TEST(RuntimeConvInt8, FloatRequantisationRoundsTiesToEvenPerChannel) {
    // The test first computes both expectations, half to even and TFLite's, proves that the data
    // tell them apart, and only then runs the layer with and without the flag.
    const int H = 12, W = 12, C = 3, M = 4, K = 3;
    const int in_zp = -10, out_zp = 3;
    const float in_s = 0.0625f, out_s = 0.5f;
    // The total factor is (1/16) * (1/128) / (1/2) = 1/1024 for channels 0 and 2, and 1/2048 for 1
    // and 3. Sums are multiples of 64, so the results are multiples of 1/16 or 1/32 and land
    // exactly on halves.
    const std::vector<float> w_s = {1.0f / 128, 1.0f / 256, 1.0f / 128, 1.0f / 256};
    auto in = rtref::random_s8(size_t(H) * W * C, 71);
    std::vector<ai_i8> w(size_t(M) * K * K * C);
    auto raw = rtref::random_s8(w.size(), 72);
    // Integer division truncates toward zero, so the weights become -128, -64, 0 or 64: 100 gives
    // 64, 63 gives 0, -100 gives -64.
    for (size_t i = 0; i < w.size(); ++i) w[i] = ai_i8((raw[i] / 64) * 64);
    std::vector<ai_i32> b = {-320, 192, 64, -64};
    std::vector<ai_i8> even(size_t(H) * W * M);
    int ties = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int o = 0; o < M; ++o) {
                long acc = b[o];
                for (int fy = 0; fy < K; ++fy)
                    for (int fx = 0; fx < K; ++fx) {
                        // The 1 is the padding. A tap outside the image is skipped, which equals
                        // padding with the input zero point, since its offset input would be 0.
                        const int iy = y + fy - 1, ix = x + fx - 1;
                        if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
                        for (int c = 0; c < C; ++c)
                            acc += long(w[((o * K + fy) * K + fx) * C + c]) * (in[(iy * W + ix) * C + c] - in_zp);
                    }
                const double real = double(acc) * in_s * w_s[o] / out_s;  // exact: powers of two
                // Receives a value already rounded, so the conversion to int loses nothing; the
                // zero point is added before the clamp to int8.
                const auto code = [&](double r) { return ai_i8(std::clamp(int(r) + out_zp, -128, 127)); };
                const size_t i = size_t(y * W + x) * M + o;
                // nearbyint follows the current rounding mode, by default nearest with ties to
                // even. A sum of 512 in channel 0 is 0.5 and goes to 0, code 3; a sum of 1536 is
                // 1.5 and goes to 2, code 5.
                even[i] = code(std::nearbyint(real));
                // Counts results whose distance from the integer below is one half; taking floor
                // makes this work for negative values too, as -2.5 - (-3) = 0.5.
                ties += std::fabs(real - std::floor(real) - 0.5) < 1e-12;
            }
    ASSERT_GT(ties, 8);
    // Without the flag: TFLite's arithmetic, the reference written from TFLite Micro's kernels.
    ConvCase rc = base(H, W, C, M, K, K);
    rc.py = rc.px = 1;
    rc.in_zp = in_zp;
    rc.out_zp = out_zp;
    rc.in_scale = in_s;
    rc.out_scale = out_s;
    rc.w_scales = w_s;
    const std::vector<ai_i8> tflite = rtref::conv_s8(rc, in, w, b);
    int differ = 0;
    // A tie alone is not enough: 1.5 becomes 2 under both rules, whereas 0.5 becomes 0 here and 1
    // in TFLite's arithmetic. Without enough real differences the flag could be ignored and the
    // test would still pass.
    for (size_t i = 0; i < even.size(); ++i) differ += even[i] != tflite[i];
    ASSERT_GT(differ, 4) << "no tie that the two roundings settle apart";
    for (int flag : {1, 0}) {
        // Three combinations run: the flag with per-channel scales, the flag with one scale, and
        // no flag with per-channel scales.
        for (bool tensor_scale : {false, true}) {
            SCOPED_TRACE(std::string(flag ? "float" : "fixed point") + (tensor_scale ? ", one scale" : ", per channel"));
            if (tensor_scale && flag == 0) continue;
            std::vector<float> scales = tensor_scale ? std::vector<float>{w_s[0]} : w_s;
            std::vector<ai_i8> out(even.size());
            auto tin = rtfix::Tensor::make(in, LISIDUL_FORMAT_S8, 1, H, W, C);
            tin.quant({in_s}, in_zp);
            auto tout = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, H, W, M);
            tout.quant({out_s}, out_zp);
            auto tw = rtfix::Tensor::make(w, LISIDUL_FORMAT_S8, M, K, K, C);
            tw.quant(scales, 0);
            auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_S32, 1, 1, 1, M);
            rtfix::Layer<ai_layer_conv2d> layer;
            layer.wire({&tin}, {&tout}, {&tw, &tb});
            layer.l.groups = 1;
            layer.l.filter_stride = AI_SHAPE_2D_INIT(1, 1);
            layer.l.dilation = AI_SHAPE_2D_INIT(1, 1);
            layer.l.filter_pad = AI_SHAPE_INIT(4, 1, 1, 1, 1);
            // The one setting that separates the two expectations; the tensors and the geometry
            // stay the same.
            layer.l.requant_float = flag;
            forward_conv2d_integer_SSSA(layer.base());
            ASSERT_EQ(layer.l.status, AI_LAYER_STATUS_OK);
            // `even` was computed with each channel's own scale, so with w_s[0] used throughout
            // the loop steps by M and compares channel 0.
            if (tensor_scale) {
                // One scale for every channel: the expectation of channel 0's scale.
                for (size_t i = 0; i < out.size(); i += M) EXPECT_EQ(out[i], even[i]) << i;
            } else {
                EXPECT_EQ(out, flag ? even : tflite);
            }
        }
    }
}
