// Dense, quantize, dequantize, concat, pad and reshape.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_reference.hpp"

namespace {

// The expected codes come from a plain triple loop over 64-bit sums, and each shape is then run
// through the per-tensor and per-channel layer kernels and the two lite ones. All must match byte
// for byte, so there is no tolerance to hide a different rounding or a skipped tail.
TEST(RuntimeDense, Int8PerTensorAndPerChannelAndLiteAgainstReference) {
    struct Shape {
        int rows, n_in, n_out;
    };
    // Fewer rows than a group; whole groups with inputs in blocks of four; groups, a tail of
    // rows and inputs left over after the blocks.
    for (const Shape sh : {Shape{3, 10, 4}, Shape{1, 16, 12}, Shape{2, 13, 14}}) {
    const int rows = sh.rows, n_in = sh.n_in, n_out = sh.n_out;
    SCOPED_TRACE(testing::Message() << rows << "x" << n_in << " -> " << n_out);
    auto x = rtref::random_s8(rows * n_in, 131);
    auto w = rtref::random_s8(n_out * n_in, 132);
    std::vector<ai_i32> b(static_cast<size_t>(n_out));
    // Biases mix signs and sizes, and the added o makes each one distinct, so a row paired with
    // another row's bias changes the sum. For example o = 5 gives -250 + 5 = -245 and o = 7 gives
    // 3007.
    for (int o = 0; o < n_out; ++o) b[size_t(o)] = (o % 4 == 0 ? 100 : o % 4 == 1 ? -250 : o % 4 == 2 ? 0 : 3000) + o;
    const float si = 0.05f, so = 0.2f;
    const int zi = -7, zo = 4;
    std::vector<float> ws(static_cast<size_t>(n_out));
    // Each output gets its own weight scale, such as 0.0045 for o = 3. The per-tensor pass uses
    // ws[0] alone, both in the expectation and in the tensor.
    for (int o = 0; o < n_out; ++o) ws[size_t(o)] = 0.0033f + 0.0004f * float(o);
    for (bool per_channel : {false, true}) {
        std::vector<ai_i8> expected(rows * n_out), out(rows * n_out);
        for (int r = 0; r < rows; ++r)
            for (int o = 0; o < n_out; ++o) {
                int64_t acc = b[o];
                // Weights are read row by row, one row of n_in codes per output. Only the input
                // zero point is subtracted, since the weights have a zero point of 0; with zi = -7
                // an input code of 3 counts as 10.
                for (int i = 0; i < n_in; ++i) acc += int64_t(w[o * n_in + i]) * (x[r * n_in + i] - zi);
                // TFLite's fully connected forms the scale product in float first.
                const double real = per_channel ? double(si) * double(ws[o]) / double(so)
                                                : double(float(si * ws[0])) / double(so);
                // The output zero point is added after the scaling and before the saturation.
                // Clamping first would let a result near the end of the range leave int8 again
                // once 4 is added.
                expected[r * n_out + o] = rtref::sat8(int64_t(rtref::mbqm(int32_t(acc), rtref::quantize(real))) + zo);
            }
        auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_S8, rows, 1, 1, n_in);
        tx.quant({si}, zi);
        // The per-tensor kernels read the grouped layout the generator writes.
        std::vector<ai_i8> w_kernel = per_channel ? w : rtref::grouped_dense_rows(w, size_t(n_out), size_t(n_in));
        auto tw = rtfix::Tensor::make(w_kernel, LISIDUL_FORMAT_S8, n_out, 1, 1, n_in);
        // The number of scales has to fit the kernel picked below: n_out of them for the
        // per-channel kernel, a single one for the per-tensor kernel.
        tw.quant(per_channel ? ws : std::vector<float>{ws[0]}, 0);
        auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_S32, 1, 1, 1, n_out);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, rows, 1, 1, n_out);
        to.quant({so}, zo);
        rtfix::Layer<ai_layer_dense> l;
        // Inputs, outputs and weights are wired as three lists, with the weight tensor ahead of
        // the bias. The layer is handed addresses of these locals, so they are declared before it
        // and outlive the forward call.
        l.wire({&tx}, {&to}, {&tw, &tb});
        if (per_channel) forward_dense_integer_SSSA_ch(l.base());
        else forward_dense_integer_SSSA(l.base());
        EXPECT_EQ(out, expected) << (per_channel ? "per channel" : "per tensor");
        if (!per_channel) {
            std::vector<ai_i8> lite(out.size());
            // The lite kernel takes raw pointers, sizes and scales instead of a layer. It gets
            // w_kernel, the grouped weights, and not w; the plain order would pair inputs with the
            // wrong weights.
            forward_lite_dense_is8os8ws8(lite.data(), x.data(), w_kernel.data(), b.data(), ai_i8(zi), ai_i8(zo), ai_u16(n_in),
                                         ai_u16(n_out), ai_u32(rows), si, so, ws[0], nullptr);
            EXPECT_EQ(lite, expected) << "lite";
            // The same kernel handed the requantisation formed beforehand.
            const rtref::QM qm = rtref::quantize(double(float(si * ws[0])) / double(so));
            std::vector<ai_i8> formed(out.size());
            forward_lite_dense_is8os8ws8_rq(formed.data(), x.data(), w_kernel.data(), b.data(), ai_i8(zi), ai_i8(zo),
                                            ai_u16(n_in), ai_u16(n_out), ai_u32(rows), qm.m, qm.shift, nullptr);
            EXPECT_EQ(formed, expected) << "lite, requantisation formed";
        }
    }
    }
}

// An ONNX layer's requant_float: each sum times in scale x weight scale / out scale in float32,
// rounded half to even, as ONNX Runtime's quantised products do. Power-of-two scales and weight
// codes that are multiples of 16 put many sums exactly on a half step; the expectation is the exact
// real value rounded to even (numpy's rint). Without the flag the same layers keep TFLite's
// fixed-point arithmetic, which settles those ties the other way on some codes. Per tensor (the
// grouped layout), per channel, int8 weights with a zero point, and uint8 throughout.
TEST(RuntimeDense, FloatRequantisationRoundsTiesToEven) {
    const int rows = 7, n_in = 20, n_out = 13;
    // The per-tensor factor is 0.0625 x 1/32 / 0.5 = 1/256, so a sum of 128 lands on 0.5 exactly.
    // Channels with a weight scale of 1/64 have a factor of 1/512 and tie at 256.
    const float si = 0.0625f, so = 0.5f;
    const std::vector<float> ws = {1.0f / 32, 1.0f / 64, 1.0f / 32, 1.0f / 64, 1.0f / 32, 1.0f / 64, 1.0f / 32,
                                   1.0f / 64, 1.0f / 32, 1.0f / 64, 1.0f / 32, 1.0f / 64, 1.0f / 32};
    const int zi = -10, zo = 3;
    auto x = rtref::random_s8(size_t(rows) * n_in, 141);
    auto raw = rtref::random_s8(size_t(n_out) * n_in, 142);
    std::vector<ai_i8> w(raw.size());
    // Integer division truncates toward zero, so -37 becomes -32 and 127 becomes 112. The largest
    // weight is therefore 112, which leaves room to add the weight zero point of 5 later without
    // leaving int8.
    for (size_t i = 0; i < w.size(); ++i) w[i] = ai_i8((raw[i] / 16) * 16);
    std::vector<ai_i32> b(static_cast<size_t>(n_out));
    // Biases are multiples of 16 from -320 to 320, for example 16 x (37 - 20) = 272 for o = 1.
    // Together with the weights this keeps every sum a multiple of 16, which is what makes exact
    // ties frequent.
    for (int o = 0; o < n_out; ++o) b[size_t(o)] = 16 * ((o * 37) % 41 - 20);
    struct Case {
        const char* name;
        bool per_channel;
        int w_zero;  // stored codes are w + w_zero, read less it
    };
    for (const Case c : {Case{"per tensor", false, 0}, Case{"per channel", true, 0}, Case{"weight zero point", false, 5}}) {
        SCOPED_TRACE(c.name);
        std::vector<ai_i8> even(size_t(rows) * n_out), tflite(even.size());
        int ties = 0;
        for (int r = 0; r < rows; ++r)
            for (int o = 0; o < n_out; ++o) {
                int64_t acc = b[size_t(o)];
                for (int i = 0; i < n_in; ++i) acc += int64_t(w[size_t(o * n_in + i)]) * (x[size_t(r * n_in + i)] - zi);
                const float s_w = c.per_channel ? ws[size_t(o)] : ws[0];
                const double real = double(acc) * si * s_w / so;  // exact: powers of two
                // Taking floor first makes this work for negative values too: -1.5 - (-2) - 0.5 is
                // 0. The real values are multiples of 1/16 or 1/32, so nothing but a true tie
                // comes within the tolerance.
                ties += std::fabs(real - std::floor(real) - 0.5) < 1e-12;
                // nearbyint follows the current rounding mode, which by default is to nearest with
                // ties to even: 0.5 gives 0 and 1.5 gives 2. std::round would take 0.5 to 1 and
                // spoil the expectation.
                even[size_t(r * n_out + o)] = rtref::sat8(int64_t(std::nearbyint(real)) + zo);
                const double m = c.per_channel ? double(si) * double(s_w) / double(so) : double(float(si * s_w)) / double(so);
                tflite[size_t(r * n_out + o)] = rtref::sat8(int64_t(rtref::mbqm(int32_t(acc), rtref::quantize(m))) + zo);
            }
        // These two assertions guard the test data, not the kernels. If no tie were settled
        // differently, both expectations would be equal and a kernel that ignored requant_float
        // would still pass.
        ASSERT_GT(ties, 4);
        int differ = 0;
        for (size_t i = 0; i < even.size(); ++i) differ += even[i] != tflite[i];
        ASSERT_GT(differ, 0) << "no tie that the two roundings settle apart";
        std::vector<ai_i8> stored(w.size());
        for (size_t i = 0; i < w.size(); ++i) stored[i] = ai_i8(w[i] + c.w_zero);
        // This one condition picks both the weight layout and the kernel further down, and the two
        // must agree. Per-channel weights and weights with a zero point stay in plain row order.
        const bool grouped = !c.per_channel && c.w_zero == 0;
        std::vector<ai_i8> w_kernel = grouped ? rtref::grouped_dense_rows(stored, size_t(n_out), size_t(n_in)) : stored;
        // Both passes build the same tensors and differ only in the flag, so a change in the
        // output can come only from the requantisation. The output buffer is new each time and
        // carries nothing over from the pass before.
        for (int flag : {1, 0}) {
            SCOPED_TRACE(flag ? "float" : "fixed point");
            std::vector<ai_i8> out(even.size());
            auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_S8, rows, 1, 1, n_in);
            tx.quant({si}, zi);
            auto tw = rtfix::Tensor::make(w_kernel, LISIDUL_FORMAT_S8, n_out, 1, 1, n_in);
            // The zero point undoes the shift made in stored: with 5, a weight of 16 is stored as
            // 21 and read as 21 - 5 = 16. The sums, and so both expectations, match the per-tensor
            // case.
            tw.quant(c.per_channel ? ws : std::vector<float>{ws[0]}, c.w_zero);
            auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_S32, 1, 1, 1, n_out);
            auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, rows, 1, 1, n_out);
            to.quant({so}, zo);
            rtfix::Layer<ai_layer_dense> l;
            l.wire({&tx}, {&to}, {&tw, &tb});
            l.l.requant_float = flag;
            if (c.per_channel) forward_dense_integer_SSSA_ch(l.base());
            else if (grouped) forward_dense_integer_SSSA(l.base());
            else forward_dense_integer(l.base());
            ASSERT_EQ(l.l.status, AI_LAYER_STATUS_OK);
            EXPECT_EQ(out, flag ? even : tflite);
        }
    }
    // uint8 codes throughout (zero points 118, 128 and 131), one weight scale.
    {
        SCOPED_TRACE("uint8");
        // These are the int8 zero points plus 128: 118 = -10 + 128, 128 = 0 + 128 and 131 = 3 +
        // 128. With the codes shifted by 128 as well, the sums equal those of the per-tensor case
        // above.
        const int zx = 118, zw = 128, zy = 131;
        std::vector<ai_u8> xu(x.size()), wu(w.size()), even(size_t(rows) * n_out), tflite(even.size());
        for (size_t i = 0; i < x.size(); ++i) xu[i] = ai_u8(x[i] + 128);
        for (size_t i = 0; i < w.size(); ++i) wu[i] = ai_u8(w[i] + zw);
        int differ = 0;
        for (int r = 0; r < rows; ++r)
            for (int o = 0; o < n_out; ++o) {
                int64_t acc = b[size_t(o)];
                for (int i = 0; i < n_in; ++i)
                    acc += int64_t(wu[size_t(o * n_in + i)] - zw) * (xu[size_t(r * n_in + i)] - zx);
                const double real = double(acc) * si * ws[0] / so;
                // Clamping is done in 64 bits before the narrowing cast. Casting first would wrap,
                // so that 260 became 4 instead of 255.
                const auto u8 = [](int64_t v) { return ai_u8(std::clamp<int64_t>(v, 0, 255)); };
                even[size_t(r * n_out + o)] = u8(int64_t(std::nearbyint(real)) + zy);
                tflite[size_t(r * n_out + o)] =
                    u8(int64_t(rtref::mbqm(int32_t(acc), rtref::quantize(double(float(si * ws[0])) / double(so)))) + zy);
                differ += even[size_t(r * n_out + o)] != tflite[size_t(r * n_out + o)];
            }
        ASSERT_GT(differ, 1);
        for (int flag : {1, 0}) {
            SCOPED_TRACE(flag ? "float" : "fixed point");
            std::vector<ai_u8> out(even.size());
            auto tx = rtfix::Tensor::make(xu, LISIDUL_FORMAT_U8, rows, 1, 1, n_in);
            tx.quant({si}, zx);
            auto tw = rtfix::Tensor::make(wu, LISIDUL_FORMAT_U8, n_out, 1, 1, n_in);
            tw.quant({ws[0]}, zw);
            auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_S32, 1, 1, 1, n_out);
            auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_U8, rows, 1, 1, n_out);
            to.quant({so}, zy);
            rtfix::Layer<ai_layer_dense> l;
            l.wire({&tx}, {&to}, {&tw, &tb});
            l.l.requant_float = flag;
            forward_dense_integer_UAUA(l.base());
            ASSERT_EQ(l.l.status, AI_LAYER_STATUS_OK);
            EXPECT_EQ(out, flag ? even : tflite);
        }
    }
}

// The lite kernel and the layer get the same data but have different expectations. The layer has a
// relu merged in and must give max(0, t), while the lite call has no activation and must give t
// itself, negative values included.
TEST(RuntimeDense, FloatLayerAndLiteStructure) {
    auto x = rtref::random_f32(2 * 6, 141, 1.0f);
    auto w = rtref::random_f32(3 * 6, 142, 1.0f);
    std::vector<float> b = {0.5f, -0.25f, 1.0f}, out(6), lite(6);
    // After the four pointers come the inputs per row (6), the outputs per row (3) and the number
    // of rows (2), matching the sizes of x and w above.
    forward_lite_dense_if32of32wf32_args args = {lite.data(), x.data(), w.data(), b.data(), 6, 3, 2};
    forward_lite_dense_if32of32wf32(&args);
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 2, 1, 1, 6);
    auto tw = rtfix::Tensor::make(w, LISIDUL_FORMAT_FLOAT, 3, 1, 1, 6);
    auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 3);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 2, 1, 1, 3);
    rtfix::Layer<ai_layer_dense> l;
    l.wire({&tx}, {&to}, {&tw, &tb});
    l.l.nl_func = AI_HANDLE_PTR(nl_func_relu_array_f32);
    forward_dense(l.base());
    for (int r = 0; r < 2; ++r)
        for (int o = 0; o < 3; ++o) {
            double t = b[o];
            // The reference sums in double, so its own rounding is far below the 1e-6 allowed to
            // the float32 kernels, whose order of additions may differ from this loop.
            for (int i = 0; i < 6; ++i) t += double(x[r * 6 + i]) * w[o * 6 + i];
            EXPECT_NEAR(lite[r * 3 + o], t, 1e-6);
            EXPECT_NEAR(out[r * 3 + o], std::max(0.0, t), 1e-6);
        }
}

// A relu or clip merged into a 16x8 dense layer clamps its int16 codes to TFLite's activation range
// (zero point plus the real bound over the output scale, rounded half away from zero); any other
// merged function, or a clip without bounds, is refused with the output untouched. Scales of 0.25
// and unit weights make each code the bias plus one, so the clamp alone decides the result.
TEST(RuntimeDense, Int16MergedActivationIsTheCodesClampOrRefused) {
    // The values sit on and around each bound used below: -3 to -1 and 2 to 4 for the half-code
    // clip, 24 and 25 for relu6. The values of 40000 in either direction lie outside int16 and
    // show the saturation.
    const std::vector<ai_i32> sums = {-40000, -3, -2, -1, 0, 2, 3, 4, 24, 25, 40000};
    const int n_out = int(sums.size());
    std::vector<float> ceiling = {6.0f}, ties = {-0.375f, 0.625f};  // 24 codes; -1.5 and 2.5 codes
    // The cases keep pointers to these two arrays, which in turn point at the vectors' storage.
    // The vectors must therefore not be resized or go out of scope before the loops finish.
    ai_array ceiling_a{LISIDUL_FORMAT_FLOAT, 1, ceiling.data()}, ties_a{LISIDUL_FORMAT_FLOAT, 2, ties.data()};
    struct Case {
        const char* what;
        ai_nl_array_func f;
        const ai_array* params;
        // Bounds are in output codes. At a scale of 0.25, relu6 ends at 6 / 0.25 = 24, and the
        // clip from -0.375 to 0.625 is -1.5 to 2.5 codes, rounded away from zero to -2 and 3.
        ai_i32 lo, hi;  // lo > hi: refused
    };
    const std::vector<Case> cases = {
        {"none", nullptr, nullptr, -32768, 32767},
        {"relu", nl_func_relu_array_integer, nullptr, 0, 32767},
        {"relu6", nl_func_relu_array_integer, &ceiling_a, 0, 24},
        {"clip at half codes", nl_func_clip_array_integer, &ties_a, -2, 3},
        {"a table function", nl_func_array_integer, &ties_a, 1, 0},
        {"a clip without bounds", nl_func_clip_array_integer, nullptr, 1, 0},
    };
    for (auto kernel : {forward_dense_is16os16ws8, forward_dense_is16os16ws8_32})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (kernel == forward_dense_is16os16ws8 ? " (64-bit sums)" : " (32-bit sums)"));
            // The output starts at -7, a code that no accepted case can produce from these sums. A
            // refused layer must leave it everywhere, so even a partial write before the refusal
            // shows.
            std::vector<ai_i16> x = {1}, y(size_t(n_out), ai_i16(-7));
            std::vector<ai_i8> w(size_t(n_out), 1);
            std::vector<ai_i32> b;
            // With one input of 1 and weights of 1, the kernel adds 1 to each bias, so v - 1 gives
            // a sum of exactly v. The scale factor is 0.25 x 1 / 0.25 = 1, which makes the sum the
            // unclamped code.
            for (ai_i32 v : sums) b.push_back(v - 1);
            auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_S16, 1, 1, 1, 1);
            tx.quant({0.25f}, 0);
            auto tw = rtfix::Tensor::make(w, LISIDUL_FORMAT_S8, n_out, 1, 1, 1);
            tw.quant({1.0f}, 0);
            auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_S32, 1, 1, 1, n_out);
            auto ty = rtfix::Tensor::make(y, LISIDUL_FORMAT_S16, 1, 1, 1, n_out);
            ty.quant({0.25f}, 0);
            rtfix::Layer<ai_layer_dense> l;
            l.wire({&tx}, {&ty}, {&tw, &tb});
            l.l.nl_func = c.f ? AI_HANDLE_PTR(c.f) : nullptr;
            l.l.nl_params = c.params;
            kernel(l.base());
            std::vector<ai_i16> want(size_t(n_out), ai_i16(-7));
            if (c.lo <= c.hi)
                for (int o = 0; o < n_out; ++o) want[size_t(o)] = ai_i16(std::clamp(sums[size_t(o)], c.lo, c.hi));
            EXPECT_EQ(l.l.status, c.lo <= c.hi ? AI_LAYER_STATUS_OK : AI_LAYER_STATUS_BAD_PARAMS);
            EXPECT_EQ(y, want);
        }
}

TEST(RuntimeConvert, QuantizeRoundsHalfAwayAndSaturatesDequantizeExactly) {
    // The last three values cover the ends and a near miss. 100 / 0.5 + 3 = 203 saturates to 127,
    // -197 saturates to -128, and 0.24999 / 0.5 = 0.49998 stays just below the half and rounds to
    // 0.
    std::vector<float> x = {0.0f, 0.25f, -0.25f, 0.75f, -0.75f, 0.1f, 100.0f, -100.0f, 0.24999f};
    std::vector<ai_i8> q(x.size());
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(x.size()));
    auto tq = rtfix::Tensor::make(q, LISIDUL_FORMAT_S8, 1, 1, 1, ai_u32(q.size()));
    tq.quant({0.5f}, 3);
    rtfix::Layer<ai_layer_quantize> l;
    l.wire({&tx}, {&tq});
    forward_quantize(l.base());
    // x / 0.5: 0, 0.5, -0.5, 1.5, -1.5, 0.2 -> 0, 1, -1, 2, -2, 0; then + 3, saturated.
    EXPECT_EQ(q, (std::vector<ai_i8>{3, 4, 2, 5, 1, 3, 127, -128, 3}));
    std::vector<float> back(q.size());
    auto tb = rtfix::Tensor::make(back, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(back.size()));
    rtfix::Layer<ai_layer_dequantize> d;
    // The quantised tensor is reused as the input here, so the quantize layer must have run first.
    d.wire({&tq}, {&tb});
    forward_dequantize(d.base());
    // Exact equality is fair because half of a small integer has an exact float32 value. The
    // saturated code 127 comes back as 0.5 x 124 = 62, not 100, so the expectation starts from q
    // and not from x.
    for (size_t i = 0; i < q.size(); ++i) EXPECT_EQ(back[i], float(0.5 * (q[i] - 3)));
}

TEST(RuntimeMove, ConcatPadReshape) {
    // Concat over channels and over width.
    std::vector<ai_i8> a = {1, 2, 3, 4}, b = {5, 6, 7, 8, 9, 10}, out(10);
    auto ta = rtfix::Tensor::make(a, LISIDUL_FORMAT_S8, 1, 1, 2, 2);
    auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_S8, 1, 1, 2, 3);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, 1, 2, 5);
    rtfix::Layer<ai_layer_concat> c;
    c.wire({&ta, &tb}, {&to});
    c.l.axis = AI_AXIS_CHANNEL;
    forward_concat(c.base());
    // The channel is the innermost axis, so the inputs alternate at each width position: two
    // values of a, then three of b. Copying a whole and then b whole would give 1, 2, 3, 4, 5 and
    // so on.
    EXPECT_EQ(out, (std::vector<ai_i8>{1, 2, 5, 6, 7, 3, 4, 8, 9, 10}));
    std::vector<float> fa = {1, 2}, fb = {3, 4, 5, 6}, fo(6);
    auto tfa = rtfix::Tensor::make(fa, LISIDUL_FORMAT_FLOAT, 1, 2, 1, 1);
    auto tfb = rtfix::Tensor::make(fb, LISIDUL_FORMAT_FLOAT, 1, 2, 2, 1);
    auto tfo = rtfix::Tensor::make(fo, LISIDUL_FORMAT_FLOAT, 1, 2, 3, 1);
    rtfix::Layer<ai_layer_concat> cw;
    cw.wire({&tfa, &tfb}, {&tfo});
    cw.l.axis = AI_AXIS_WIDTH;
    forward_concat(cw.base());
    // Joining over width alternates once per row instead: one value of fa, then two of fb, for
    // each of the two rows.
    EXPECT_EQ(fo, (std::vector<float>{1, 3, 4, 2, 5, 6}));
    // Inputs larger than the output are refused.
    rtfix::Layer<ai_layer_concat> bad;
    // Wiring the three-channel tensor twice asks for 3 + 3 = 6 channels in an output that has 5.
    bad.wire({&tb, &tb}, {&to});
    bad.l.axis = AI_AXIS_CHANNEL;
    forward_concat(bad.base());
    EXPECT_EQ(bad.l.status, AI_LAYER_STATUS_BAD_PARAMS);

    // Pad: one row on top, one column left and right, int8 pad value the zero point.
    std::vector<ai_i8> pin = {1, 2, 3, 4}, pout(3 * 4);
    auto tpi = rtfix::Tensor::make(pin, LISIDUL_FORMAT_S8, 1, 2, 2, 1);
    auto tpo = rtfix::Tensor::make(pout, LISIDUL_FORMAT_S8, 1, 3, 4, 1);
    rtfix::Layer<ai_layer_pad> p;
    p.wire({&tpi}, {&tpo});
    // The sides add up to the output shape: 1 + 2 + 0 = 3 rows and 1 + 2 + 1 = 4 columns. The
    // single 0 is the bottom side.
    p.l.pads = AI_SHAPE_INIT(4, 1, 1, 0, 1);
    // The fill value differs from the zeros pout starts with, so a border cell that was never
    // written would show up as 0.
    p.l.int_value = -5;
    forward_pad(p.base());
    EXPECT_EQ(pout, (std::vector<ai_i8>{-5, -5, -5, -5, -5, 1, 2, -5, -5, 3, 4, -5}));

    // Reshape copies when the buffers differ and refuses a size change.
    std::vector<ai_i8> r(4);
    auto tr = rtfix::Tensor::make(r, LISIDUL_FORMAT_S8, 1, 4, 1, 1);
    rtfix::Layer<ai_layer_reshape> rs;
    rs.wire({&tpi}, {&tr});
    forward_reshape(rs.base());
    EXPECT_EQ(r, pin);
    rtfix::Layer<ai_layer_reshape> rs2;
    // The padded tensor has 12 elements against the input's 4, so this reshape has to report bad
    // parameters.
    rs2.wire({&tpi}, {&tpo});
    forward_reshape(rs2.base());
    EXPECT_EQ(rs2.l.status, AI_LAYER_STATUS_BAD_PARAMS);
}

TEST(RuntimeReshape, AFiveAxisTensorIsCopiedWholeAndASizeChangeStillRefused) {
    // (2, 3, 4, 5) in a record of four axes (1, 3, 4, 5): its byte size holds the fifth axis.
    std::vector<float> in(120), out(120, -1.0f), small(60, -1.0f);
    // Each element is distinct and none equals the -1 used to fill the outputs, so a short copy or
    // a shifted one cannot pass.
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(i) + 0.5f;
    // The four axes multiply to 60, while the buffer holds 120 floats. A reshape that sized its
    // copy from the axes would leave the second half of out at -1.
    auto t_in = rtfix::Tensor::make(in, LISIDUL_FORMAT_FLOAT, 1, 3, 4, 5);
    auto t_out = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 120);
    rtfix::Layer<ai_layer_reshape> rs;
    rs.wire({&t_in}, {&t_out});
    forward_reshape(rs.base());
    EXPECT_EQ(rs.l.status, AI_LAYER_STATUS_OK);
    EXPECT_EQ(out, in);
    // 120 elements into 60: refused, nothing written.
    auto t_small = rtfix::Tensor::make(small, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 60);
    rtfix::Layer<ai_layer_reshape> bad;
    bad.wire({&t_in}, {&t_small});
    forward_reshape(bad.base());
    EXPECT_EQ(bad.l.status, AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ(small, std::vector<float>(60, -1.0f));
}

}  // namespace
