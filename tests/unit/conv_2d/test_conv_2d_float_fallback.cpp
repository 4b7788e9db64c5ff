// A quantised convolution that falls back to the float kernels gets the real values of its
// parameter codes: per tensor, per channel along the first axis (regular filters, bias) and
// along the last (depthwise filters). The expected values are worked out here element by element.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "unit/conv_2d/conv_layer_builder.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace {

using V = std::vector<std::int64_t>;

// Takes one zero point per scale. A single pair describes a whole tensor, several describe one
// channel each.
AIFormatPtr q(int bits, std::vector<double> scales, std::vector<std::int64_t> zeros) {
    std::vector<AIZeroPoint> z;
    for (auto v : zeros) z.emplace_back(v);
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, bits, std::move(scales), std::move(z), AIQuantizerType::UNIFORM);
}

struct Case {
    const char* name;
    NdShape shape;  // of the weights: (out, h, w, in) or, depthwise, (1, h, w, channels)
    std::vector<double> scales;
    std::vector<std::int64_t> zeros;
    int axis;  // the axis the scales run along; -1: one scale for all
};

// Builds a quantised layer with weights and bias, converts its parameters in place and compares
// each element with (code - zero point) * scale, the channel being worked out from the element's
// flat index.
TEST(Conv2DFloatFallback, CodesBecomeTheirRealValuesAlongTheChannelAxis) {
    // Each case has a zero point other than 0, so a conversion that left out the subtraction would
    // fail in all three.
    const std::vector<Case> cases{
        {"per tensor", {2, 1, 1, 3}, {0.5}, {1}, -1},
        {"per output channel", {2, 1, 1, 3}, {0.5, 0.25}, {0, 2}, 0},
        {"depthwise, per channel on the last axis", {1, 1, 2, 3}, {0.5, 0.25, 2.0}, {0, 1, -1}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t n = 1;
        for (auto d : c.shape) n *= d;
        std::vector<double> codes;
        // The remainder lies in 0..254, so the codes stay within -127..127 and fit int8. The first
        // ones are -127, -90 and -53.
        for (std::int64_t i = 0; i < n; ++i) codes.push_back(double((i * 37) % 255 - 127));
        // Output channels: the last axis for depthwise weights, 3 here, and the first axis
        // otherwise, 2 here.
        const std::int64_t co = c.axis == 3 ? c.shape[3] : c.shape[0];
        std::vector<double> bias_codes;
        // Gives -7, 993, 1993: values past int8, as bias codes are held in 32 bits.
        for (std::int64_t i = 0; i < co; ++i) bias_codes.push_back(double(1000 * i - 7));

        AILayerDescription d;
        d.name = "conv";
        d.layer_type = AILayerType::CONV_2D;
        const bool dw = c.axis == 3;
        d.attributes = conv_test::conv_attributes({.filter = {c.shape[1], c.shape[2]},
                                                   .num_filters = dw ? 1 : co,
                                                   .groups = dw ? co : 1,
                                                   .depthwise = dw,
                                                   .use_bias = true});
        auto wrec = std::make_shared<ValueMap>();
        wrec->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::from_doubles(codes, c.shape, DType::Int8))));
        auto brec = std::make_shared<ValueMap>();
        brec->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::from_doubles(bias_codes, {co}, DType::Int32))));
        d.params = {wrec, brec};
        d.formats.insert_or_assign("in_0", q(8, {0.1}, {0}));
        d.formats.insert_or_assign("out_0", q(8, {0.1}, {0}));
        d.formats.insert_or_assign("weights", q(8, c.scales, c.zeros));
        std::vector<double> bias_scales;
        // A bias code counts in steps of input scale times weight scale, with 0.1 as the input
        // scale. One weight scale therefore gives one bias scale, and several give one per
        // channel.
        for (double s : c.scales) bias_scales.push_back(0.1 * s);
        d.formats.insert_or_assign("bias", q(32, bias_scales, std::vector<std::int64_t>(bias_scales.size(), 0)));
        auto conv = make_layer<Conv2D>(std::move(d));

        conv->_dequantize_params_for_float();
        const ParamList& p = conv->get_params();
        ASSERT_EQ(p.size(), 2u);
        const NdArray& w = *p[0]->at("values").as_array();
        ASSERT_EQ(w.dtype(), DType::Float32);
        ASSERT_EQ(w.shape(), c.shape);
        for (std::int64_t i = 0; i < n; ++i) {
            std::int64_t ch = 0;
            // n / shape[0] is the number of weights per output, 6 / 2 = 3, so elements 0 to 2
            // belong to channel 0 and 3 to 5 to channel 1.
            if (c.axis == 0) ch = i / (n / c.shape[0]);
            // The channel is the innermost axis here, so it changes with each element: index 4 of
            // 3 channels is channel 1.
            if (c.axis == 3) ch = i % c.shape[3];
            // Element 4 has the code 148 - 127 = 21. Per output channel this gives (21 - 2) * 0.25
            // = 4.75, and depthwise (21 - 1) * 0.25 = 5.
            const double want = (codes[std::size_t(i)] - double(c.zeros[std::size_t(ch)])) * c.scales[std::size_t(ch)];
            EXPECT_FLOAT_EQ(w.get(i), want) << "weight " << i;
        }
        const NdArray& b = *p[1]->at("values").as_array();
        for (std::int64_t i = 0; i < co; ++i) {
            // A single scale serves all the bias values; otherwise value i uses scale i.
            const double s = bias_scales[bias_scales.size() == 1 ? 0 : std::size_t(i)];
            EXPECT_FLOAT_EQ(b.get(i), bias_codes[std::size_t(i)] * s) << "bias " << i;
        }
        // The model's record is left as it was (another layer may share it).
        EXPECT_EQ(wrec->at("values").as_array()->dtype(), DType::Int8);
    }
}

TEST(Conv2DFloatFallback, ScalesFittingNoAxisAreRefusedByName) {
    AILayerDescription d;
    d.name = "odd";
    d.layer_type = AILayerType::CONV_2D;
    d.attributes = conv_test::conv_attributes({.filter = {1, 1}, .num_filters = 2, .use_bias = false});
    auto wrec = std::make_shared<ValueMap>();
    wrec->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::from_doubles(std::vector<double>(6, 1.0), {2, 1, 1, 3}, DType::Int8))));
    d.params = {wrec};
    d.formats.insert_or_assign("in_0", q(8, {0.1}, {0}));
    d.formats.insert_or_assign("out_0", q(8, {0.1}, {0}));
    // Five scales match none of the axis lengths 2, 1, 1 and 3, so no channel axis can be chosen
    // and the layer has to refuse.
    d.formats.insert_or_assign("weights", q(8, {0.5, 0.25, 0.125, 1.0, 2.0}, {0, 0, 0, 0, 0}));
    auto conv = make_layer<Conv2D>(std::move(d));
    try {
        conv->_dequantize_params_for_float();
        // FAIL records the failure and returns from the test without throwing, so the handler
        // below does not catch it. An exception of another type is not caught either and fails the
        // test.
        FAIL() << "no error";
    } catch (const NotImplementedError& e) {
        EXPECT_NE(std::string(e.what()).find("odd: 5 scales of weights fit no axis"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace corvane
