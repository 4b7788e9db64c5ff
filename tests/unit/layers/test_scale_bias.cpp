// The scale-and-bias layer's C side: the formats each kernel takes, the refusals naming the layer,
// the parameters it renders and the weights it keeps.
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/layers/scale_bias/scale_bias.hpp"
#include "unit/eltwise/eltwise_fixture.hpp"
#include "unit/support/error_text.hpp"

namespace corvane {
namespace {

using namespace eltwise_test;

// x (1, 2, 2, 3) * scale + bias; `bias` empty for a scale alone.
std::shared_ptr<ScaleBias> scale_bias(std::vector<double> scale, std::vector<double> bias, AIFormatPtr data,
                                      AIFormatPtr params, DType dtype = DType::Float32) {
    AILayerDescription d;
    d.name = "sb";
    d.layer_type = AILayerType::SCALE_BIAS;
    d.original_id = 3;
    // The values are stored as they are given: for an Int8 dtype they are codes, not real numbers.
    auto make = [&](const std::vector<double>& v) {
        return Value(std::make_shared<NdArray>(NdArray::from_doubles(v, {std::int64_t(v.size())}, dtype)));
    };
    // The scale comes first and the bias second; the tests below read get_params() by these
    // positions. A missing bias must be left out everywhere at once: params, use_bias, the formats
    // and the weight shapes.
    d.params = {make(scale)};
    if (!bias.empty()) d.params.push_back(make(bias));
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("ir_axis", Value(std::string("CH")));
    d.attributes->insert_or_assign("use_bias", Value(!bias.empty()));
    // Input and output share one format here. A test that needs another output format replaces
    // out_0 afterwards.
    d.formats.insert_or_assign("in_0", data);
    d.formats.insert_or_assign("out_0", data);
    d.formats.insert_or_assign("scale", params);
    if (!bias.empty()) d.formats.insert_or_assign("bias", params);
    d.shapes.input_dl = {bhwc(1, 2, 2, 3)};
    d.shapes.output_dl = {bhwc(1, 2, 2, 3)};
    d.shapes.weight_dl.insert_or_assign("scale", shape({3}, {AIShapeMap::CH}));
    if (!bias.empty()) d.shapes.weight_dl.insert_or_assign("bias", shape({3}, {AIShapeMap::CH}));
    // The cast gives null if the factory returns another class; the first test asserts that it
    // does not.
    return std::dynamic_pointer_cast<ScaleBias>(AILayerFactory::standard().create_layer(std::move(d)));
}

// The data formats choose the kernel: float data gives forward_scale_bias, 8-bit data
// forward_scale_bias_integer.
TEST(ScaleBiasLayer, FloatAndInt8KernelsWithTheirParameters) {
    auto f = scale_bias({1.5, -2, 0.5}, {0.25, 1, -3}, f32(), f32());
    ASSERT_TRUE(f);
    f->check_c_implementation(nullptr, nullptr);
    EXPECT_EQ(f->get_c_functions(), (std::vector<std::string>{"scale_bias", "forward_scale_bias", "scale_bias", ""}));
    EXPECT_EQ(f->get_weight_shapes(Implementation::C).at("bias")->get_values(), (ShapeValues{3}));
    // Without scaled_scale and scaled_zero attributes the two parameters are still rendered, as
    // 0.0f and 0.
    EXPECT_EQ(f->render_layer_params(CConf::object()).first,
              (std::vector<std::string>{".has_scale = 1", ".has_bias = 1", ".scaled_scale = 0.0f", ".scaled_zero = 0"}));

    // The constants are codes with scale 0.02 and zero point 1: the code 3 stands for (3 - 1) x
    // 0.02 = 0.04.
    auto q = scale_bias({3, 4, 5}, {-5, 6, 7}, qs8(0.05, -3), qs8(0.02, 1), DType::Int8);
    q->set_format("out_0", qs8(0.2, -7));
    // The format between the scaling and the bias. It is set by hand here and appears unchanged in
    // the rendered parameters, as 0.1f and 4.
    q->set_attribute("scaled_scale", Value(0.1));
    q->set_attribute("scaled_zero", Value(std::int64_t{4}));
    q->check_c_implementation(nullptr, nullptr);
    EXPECT_EQ(q->get_format("c_scale"), q->get_format("scale"));
    EXPECT_EQ(q->get_c_functions()[1], "forward_scale_bias_integer");
    EXPECT_EQ(q->render_layer_params(CConf::object()).first,
              (std::vector<std::string>{".has_scale = 1", ".has_bias = 1", ".scaled_scale = 0.1f",
                                        ".scaled_zero = 4"}));
}

// Float in and out with 8-bit constant codes (an Add of a DequantizeLinear's codes in real
// numbers): the float kernel adds (code - zero point) x scale, the values and formats made float
// together. It stopped once with "no kernel for the formats".
TEST(ScaleBiasLayer, ConstantCodesBesideFloatDataBecomeTheirRealValues) {
    // With scale 0.02 and zero point 1, the code 51 is (51 - 1) x 0.02 = 1.0, -100 is -101 x 0.02
    // = -2.02, 77 is 76 x 0.02 = 1.52, and 1 is the zero point itself, so 0.
    auto f = scale_bias({51, 51, 51}, {-100, 77, 1}, f32(), qs8(0.02, 1), DType::Int8);
    f->check_c_implementation(nullptr, nullptr);
    EXPECT_EQ(f->get_c_functions()[1], "forward_scale_bias");
    const std::vector<std::vector<double>> real = {{1.0, 1.0, 1.0}, {-2.02, 1.52, 0.0}};
    for (std::size_t i = 0; i < 2; ++i) {
        const NdArray& v = *f->get_params()[i]->at("values").as_array();
        EXPECT_EQ(v.dtype(), DType::Float32);
        const std::vector<double> got = v.to_doubles();
        ASSERT_EQ(got.size(), 3u);
        // The expected value is rounded to float first, as the layer stores Float32: 1.52 has no
        // exact float, and the plain double would not compare equal.
        for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(got[j], static_cast<double>(static_cast<float>(real[i][j]))) << i << " " << j;
    }
    // An 8-bit format left beside float values would have them read as codes, so the layer's
    // formats and the C side's must both have changed.
    for (const char* key : {"scale", "bias", "c_scale", "c_bias"}) EXPECT_TRUE(f->get_format(key)->is_float()) << key;
}

TEST(ScaleBiasLayer, FormatsWithoutAKernelAreRefusedByName) {
    // Unlike the accepted 8-bit layer above, this one has no scaled_scale or scaled_zero, and its
    // output keeps the input's format. The message lists the four formats, so the expected text is
    // built from the same format objects' str().
    auto no_mid = scale_bias({3, 4, 5}, {-5, 6, 7}, qs8(0.05, -3), qs8(0.02, 1), DType::Int8);
    EXPECT_EQ(testing_support::message_of<NotImplementedError>([&] { no_mid->check_c_implementation(nullptr, nullptr); }),
              "ScaleBias sb: no kernel for the formats in_0 " + qs8(0.05, -3)->str() + ", out_0 " +
                  qs8(0.05, -3)->str() + ", scale " + qs8(0.02, 1)->str() + ", bias " + qs8(0.02, 1)->str());
    // Float formats have a kernel, so it is the axis that is refused here. The start of the
    // message is enough for the check.
    auto batch = scale_bias({1, 2, 3}, {}, f32(), f32());
    batch->set_attribute("ir_axis", Value(std::string("BATCH")));
    EXPECT_NE(testing_support::message_of<NotImplementedError>([&] { batch->check_c_implementation(nullptr, nullptr); })
                  .find("ScaleBias sb: a scale along axis"),
              std::string::npos);
}

TEST(ScaleBiasLayer, TheCSideKeepsNoScaleOfOnesAndARepeatedValueOnce) {
    // x * 1 + 0.5 is x + 0.5, so the scale can go without changing the result, and three equal
    // biases shrink to one value. The checks follow resize_weights, which comes after
    // check_c_implementation in these cases.
    auto adds = scale_bias({1, 1, 1}, {0.5, 0.5, 0.5}, f32(), f32());
    adds->check_c_implementation(nullptr, nullptr);
    adds->resize_weights(nullptr);
    EXPECT_FALSE(adds->use_scale());
    EXPECT_EQ(adds->get_param_names(), std::vector<std::string>{"bias"});
    // With the scale gone the bias moves to position 0. Code that reads the parameters by position
    // has to ask use_scale() or get_param_names() first.
    ASSERT_EQ(adds->get_params().size(), 1u);
    EXPECT_EQ(adds->get_params()[0]->at("values").as_array()->to_doubles(), std::vector<double>{0.5});
    EXPECT_FALSE(adds->has_format("c_scale"));
    EXPECT_EQ(adds->render_layer_params(CConf::object()).first[0], ".has_scale = 0");
    // A scale alone keeps its ones (nothing else would be computed); per-channel values stay.
    auto scales = scale_bias({1, 1, 1}, {}, f32(), f32());
    // The scale stays in use, but its three equal values are still stored once, as {1}.
    scales->check_c_implementation(nullptr, nullptr);
    scales->resize_weights(nullptr);
    EXPECT_TRUE(scales->use_scale());
    EXPECT_EQ(scales->get_params()[0]->at("values").as_array()->to_doubles(), std::vector<double>{1});
    // Neither list is one repeated value, and the scale is not all ones, so both keep their three
    // entries.
    auto mixed = scale_bias({1, 2, 3}, {4, 5, 6}, f32(), f32());
    mixed->check_c_implementation(nullptr, nullptr);
    mixed->resize_weights(nullptr);
    EXPECT_EQ(mixed->get_params()[0]->at("values").as_array()->to_doubles(), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(mixed->get_params()[1]->at("values").as_array()->to_doubles(), (std::vector<double>{4, 5, 6}));
}

}  // namespace
}  // namespace corvane
