// The signed view that the C check gives an unsigned 8-bit convolution input: the library's 8-bit
// kernels read signed codes (the uint8 codes minus 128, byte for byte the same bits with the top
// one flipped) at the scale and zero point of that view. Fed that way, a library convolution must
// give the bytes that the framework's uint8 arithmetic gives on the model's own codes, scale and
// zero point (TFLite: acc = sum w * (q - zero point) + bias, padding counted as zero).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai_kernels.h"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/base/optimizations_configuration.hpp"
#include "unit/conv_2d/conv_layer_builder.hpp"
#include "unit/support/rt_reference.hpp"

namespace corvane {
namespace {

using rtref::ConvCase;

// The framework's uint8-input convolution: int64 accumulators from the model's codes and zero
// point, TFLite's requantisation, an int8 output.
std::vector<std::int8_t> framework_conv_u8(const ConvCase& c, const std::vector<std::uint8_t>& in, int in_zero,
                                           const std::vector<std::int8_t>& w, const std::vector<std::int32_t>& bias) {
    const rtref::ConvTaps taps = rtref::taps_of(c);
    std::vector<std::int8_t> out(std::size_t(c.out_h()) * c.out_w() * c.out_c);
    for (int y = 0; y < c.out_h(); ++y)
        for (int x = 0; x < c.out_w(); ++x)
            for (int o = 0; o < c.out_c; ++o) {
                std::int64_t acc = bias[o];
                taps(y, x, o, [&](std::size_t i, std::size_t k) { acc += std::int64_t(w[k]) * (int(in[i]) - in_zero); });
                const rtref::QM qm = rtref::quantize(double(c.in_scale) * double(c.w_scales[o]) / double(c.out_scale));
                out[(std::size_t(y) * c.out_w() + x) * c.out_c + o] = rtref::sat8(std::int64_t(rtref::mbqm(std::int32_t(acc), qm)) + c.out_zp);
            }
    return out;
}

TEST(UnsignedInputView, ALibraryKernelOnTheSignedViewComputesWhatTheFrameworkDoes) {
    struct Case {
        double scale;
        int zero;
    };
    // Zero points across the uint8 range, scales on both sides of 1/2 (the view keeps any scale).
    const std::vector<Case> cases{{0.1, 128}, {0.5, 0}, {1.0 / 255.0, 0}, {0.02, 200}, {0.05, 3}, {0.75, 100}, {0.3, 255}};
    ConvCase c{};
    c.in_h = 6;
    c.in_w = 5;
    c.in_c = 3;
    c.out_c = 4;
    c.fh = c.fw = 3;
    c.sy = c.sx = c.dy = c.dx = 1;
    c.py = c.px = 1;  // the border is padded with the zero point: real zero
    c.out_zp = -7;
    c.out_scale = 0.6f;
    c.w_scales = {0.011f, 0.007f, 0.013f, 0.009f};
    const std::vector<std::int8_t> w = rtref::random_s8(std::size_t(c.out_c) * c.fh * c.fw * c.in_c, 21);
    std::vector<std::int32_t> bias(c.out_c);
    for (int o = 0; o < c.out_c; ++o) bias[o] = (o - 2) * 291;
    std::vector<std::uint8_t> in_u8;
    for (std::int8_t v : rtref::random_s8(std::size_t(c.in_h) * c.in_w * c.in_c, 22)) in_u8.push_back(std::uint8_t(v));
    in_u8[0] = 0;
    in_u8[1] = 255;

    for (const Case& k : cases) {
        SCOPED_TRACE(fmt::format("uint8 input scale {} zero point {}", k.scale, k.zero));
        // A convolution with that input, 8-bit weights and a binary output: its C check builds the view.
        const auto u8 = std::make_shared<const AIFormat>(AIFormatType::UNSIGNED, 8, std::vector<double>{k.scale},
                                                         std::vector<AIZeroPoint>{AIZeroPoint(k.zero)}, AIQuantizerType::UNIFORM);
        std::vector<double> ws(c.w_scales.begin(), c.w_scales.end());
        const auto s8w = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8, ws, std::vector<AIZeroPoint>(ws.size(), AIZeroPoint(0)),
                                                          AIQuantizerType::UNIFORM);
        conv_test::ConvLayerSpec spec{u8, conv_test::binary(), s8w};
        spec.pad = {1, 1, 1, 1};
        spec.hi = c.in_h;
        spec.wi = c.in_w;
        spec.cin = c.in_c;
        spec.co = c.out_c;
        auto conv = conv_test::spec_conv(spec);
        std::vector<double> bias_scales;
        for (double x : ws) bias_scales.push_back(x * k.scale);
        const auto s32 = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 32, bias_scales,
                                                          std::vector<AIZeroPoint>(ws.size(), AIZeroPoint(0)), AIQuantizerType::UNIFORM);
        conv->set_format("bias", s32);
        auto& weight_shapes = conv->get_weight_shapes(Implementation::DL);
        weight_shapes.insert_or_assign("weights", std::make_shared<AIShape>(ShapeValues{c.out_c, c.fh, c.fw, c.in_c},
                                                                            ShapeMap{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH_IN}));
        weight_shapes.insert_or_assign("bias", std::make_shared<AIShape>(ShapeValues{c.out_c}, ShapeMap{AIShapeMap::CH}));
        const OptimizationObjective objective = OptimizationObjective::INFERENCE_TIME;
        conv->check_c_implementation(&objective, conv_test::generic_context());
        const AIFormat& view = *conv->get_format("c_in_0");
        ASSERT_TRUE(view.is_signed() && view.get_bit_size() == 8) << view.str();
        const auto scales = view.get_scale(std::vector<double>{});
        const auto zeros = view.get_zero(std::vector<AIZeroPoint>{});
        ASSERT_EQ(scales, std::vector<double>{k.scale});
        ASSERT_EQ(zeros.size(), 1u);

        ConvCase run = c;
        run.in_scale = float(k.scale);
        run.in_zp = int(zeros[0].as_int());
        const auto expected = framework_conv_u8(run, in_u8, k.zero, w, bias);
        std::vector<ai_i8> signed_codes;
        for (std::uint8_t v : in_u8) signed_codes.push_back(ai_i8(int(v) - 128));
        std::vector<ai_i8> out(expected.size(), 0x55);
        forward_lite_conv2d_sssa8_ch(signed_codes.data(), run.in_w, run.in_h, run.in_c, w.data(), run.out_c, run.fw, run.fh,
                                     run.sx, run.sy, run.px, run.py, bias.data(), ai_i8(run.in_zp), ai_i8(run.out_zp),
                                     run.in_scale, run.out_scale, run.w_scales.data(), AI_LAYER_FORMAT_CHANNEL_LAST_VALID,
                                     out.data(), run.out_w(), run.out_h(), 1, 0, nullptr);
        EXPECT_EQ(std::vector<std::int8_t>(out.begin(), out.end()), expected) << "view " << view.str();
    }
}

}  // namespace
}  // namespace corvane
