// The C kernel chosen for convolutions: on the shared models with the formats the model gives
// (the generated-code formats and shapes set as the C check would), and on small layers for the
// families the models do not hold.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/context.hpp"
#include "irs/targets/installation_info.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/conv_2d/conv_2d_import.hpp"
#include "irs/base/optimizations_configuration.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "unit/conv_2d/conv_layer_builder.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace unity_test_conv_2d_kernels {
namespace {

namespace fs = std::filesystem;
using testing_support::message_of;
using V = std::vector<std::int64_t>;
const fs::path kKernelModels = CORVANE_SHARED_MODELS;

using conv_test::binary;
using conv_test::generic_context;
using conv_test::model_convs;
using conv_test::with;

std::vector<std::string> kernels(const std::string& rel) {
    std::vector<std::string> out;
    const auto m = model_convs(rel);
    for (const auto& c : m->convs) out.push_back(c->get_c_functions().at(1));
    return out;
}

TEST(Conv2DKernels, SharedModels) {
    if (!fs::exists(kKernelModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    EXPECT_EQ(kernels("tinymaix/cifar10_f.tflite"),
              (std::vector<std::string>{"forward_conv2d_if32of32wf32", "forward_conv2d_if32of32wf32", "forward_conv2d_if32of32wf32"}));
    EXPECT_EQ(kernels("tinymaix/cifar10_q.tflite"),
              (std::vector<std::string>{"forward_conv2d_rgb_sssa8_ch", "forward_conv2d_sssa8_ch", "forward_conv2d_sssa8_ch"}));
    const auto vww_f = kernels("tinymaix/vww96_f.tflite");
    EXPECT_NE(std::find(vww_f.begin(), vww_f.end(), "forward_dw_if32of32wf32"), vww_f.end());
    const auto vww = kernels("tinymaix/vww96_q.tflite");
    ASSERT_FALSE(vww.empty());
    EXPECT_EQ(vww[0], "forward_conv2d_rgb_sssa8_ch");
    std::map<std::string, int> kinds;
    for (const auto& k : vww) ++kinds[k];
    EXPECT_EQ(kinds["forward_pw_sssa8_ch"] + kinds["forward_dw_sssa8_ch"] + kinds["forward_conv2d_rgb_sssa8_ch"],
              static_cast<int>(vww.size()))
        << fmt::format("{}", fmt::join(vww, " "));
    EXPECT_EQ(kinds["forward_conv2d_rgb_sssa8_ch"], 1);
    EXPECT_EQ(kinds["forward_dw_sssa8_ch"], 13);  // padded 3x3 depthwise

    // No kernel reads past its input, the RGB one included.
    {
        auto m = model_convs("tinymaix/cifar10_q.tflite");
        EXPECT_EQ(m->convs[0]->get_extra_elements_padding(&m->graph, 0).str(), "{'padded': 0, 'allocated': 0}");
        EXPECT_EQ(m->convs[1]->get_extra_elements_padding(&m->graph, 0).str(), "{'padded': 0, 'allocated': 0}");
        EXPECT_EQ(message_of<AssertionError>([&] { m->convs[0]->get_extra_elements_padding(&m->graph, 1); }),
                  "Asking for extra elements padding 1 of conv_0");
        auto f = model_convs("tinymaix/cifar10_f.tflite");
        EXPECT_EQ(f->convs[0]->get_extra_elements_padding(&f->graph, 0).str(), "{'padded': 0, 'allocated': 0}");
    }
    // The lite keys of the chosen kernels.
    auto cifar = model_convs("tinymaix/cifar10_q.tflite");
    EXPECT_EQ(cifar->convs[1]->_get_c_func_signature(), "_conv2d_sssa8_ch");
    // Record shape: the RGB kernel is the optimised word with the plain postfix.
    const auto rgb = cifar->convs[0]->get_c_functions();
    EXPECT_EQ(rgb[0], "optimized_conv2d");
    EXPECT_EQ(rgb[2], "conv2d");
    EXPECT_EQ(CConf::parse(rgb[3]).dump(),
              R"({"prelu":"nl_func_prelu_array_integer","relu":"nl_func_relu_array_integer","clip":"nl_func_clip_array_integer","lut":"nl_func_array_integer","swish":"nl_func_array_integer","identity":"NULL"})");
}

// A layer with the given formats in both views and a graph around it.
struct Layer {
    AIGraph graph;
    std::shared_ptr<Conv2D> conv;
};

AIFormatPtr q(AIFormatType t, int bits, std::size_t scales = 1, std::int64_t zero = 0, std::optional<AIQuantizerType> qt = AIQuantizerType::UNIFORM) {
    std::vector<double> s;
    for (std::size_t i = 0; i < scales; ++i) s.push_back(0.5 + 0.125 * static_cast<double>(i));
    return std::make_shared<const AIFormat>(t, bits, s, std::vector<AIZeroPoint>(scales, zero), qt);
}

using Spec = conv_test::ConvLayerSpec;

// Eight filters in one group unless a case says otherwise, whatever the depthwise flag.
std::unique_ptr<Layer> layer(Spec s) {
    if (!s.num_filters) s.num_filters = 8;
    if (!s.groups) s.groups = 1;
    auto out = std::make_unique<Layer>();
    out->conv = conv_test::spec_conv(s);
    auto src = testing_support::stand_in("src");
    out->graph.add_layer(src);
    out->graph.add_layer(out->conv, {{src, 0}});
    return out;
}

Value dil(std::int64_t h, std::int64_t w) {
    ValueMap m;
    m.insert_or_assign("H", Value(h));
    m.insert_or_assign("W", Value(w));
    return Value(std::move(m));
}

TEST(Conv2DKernels, ChoiceTable) {
    const auto f32 = AIFormat::get_default_float32();
    const auto s8 = q(AIFormatType::SIGNED, 8), s8ch = q(AIFormatType::SIGNED, 8, 8), u8 = q(AIFormatType::UNSIGNED, 8, 1, 128);
    const auto s16 = q(AIFormatType::SIGNED, 16), u16 = q(AIFormatType::UNSIGNED, 16);
    struct Case {
        const char* what;
        Spec spec;
        std::string kernel;
    };
    const Spec fl{f32, f32, f32};
    const Spec ch{s8, s8, s8ch};
    const std::vector<Case> cases{
        {"float", fl, "forward_conv2d_if32of32wf32"},
        {"float depthwise", with(fl, [](Spec& s) { s.depthwise = true; s.num_filters = 1; s.groups = 4; s.co = 4; }), "forward_dw_if32of32wf32"},
        {"float dilated depthwise", with(fl, [](Spec& s) { s.depthwise = true; s.dilation = dil(2, 1); s.hi = 10; }), "forward_conv2d_if32of32wf32_group"},
        {"float grouped", with(fl, [](Spec& s) { s.groups = 2; }), "forward_conv2d_if32of32wf32_group"},
        {"int8 input, float output", with(fl, [&](Spec& s) { s.in = s8; }), "forward_conv2d_if32of32wf32"},
        {"s8 per channel", ch, "forward_conv2d_sssa8_ch"},
        {"s8 1x1", with(ch, [](Spec& s) { s.filter = {1, 1}; }), "forward_pw_sssa8_ch"},
        {"s8 1x1 padded", with(ch, [](Spec& s) { s.filter = {1, 1}; s.pad = {1, 1, 1, 1}; }), "forward_conv2d_sssa8_ch"},
        // The only consumer of its producer: stride 2 is allowed.
        {"s8 1x1 stride 2", with(ch, [](Spec& s) { s.filter = {1, 1}; s.stride = {2, 2}; }), "forward_pw_sssa8_ch"},
        {"s8 dilated", with(ch, [](Spec& s) { s.dilation = dil(1, 2); }), "forward_conv2d_dilated_sssa8_ch"},
        {"u8 dilated", with(ch, [&](Spec& s) { s.dilation = dil(2, 2); s.in = u8; s.out = u8; s.hi = 10; s.wi = 10; }), "forward_conv2d_dilated_sssa8_ch"},
        {"dw padded", with(ch, [](Spec& s) { s.depthwise = true; s.num_filters = 1; s.groups = 4; s.pad = {1, 1, 1, 1}; }), "forward_dw_sssa8_ch"},
        {"dw 3x3 valid", with(ch, [](Spec& s) { s.depthwise = true; s.num_filters = 1; s.groups = 4; }), "forward_dw_3x3_sssa8_ch"},
        {"dw multiplier 2", with(ch, [](Spec& s) { s.depthwise = true; s.num_filters = 2; s.groups = 4; }), "forward_dw_dm_sssa8_ch"},
        // Our library's dilated depthwise kernel: padded or not, any multiplier.
        {"dw dilated padded", with(ch, [](Spec& s) { s.depthwise = true; s.num_filters = 1; s.groups = 4; s.pad = {2, 2, 2, 2};
                                                     s.dilation = dil(2, 2); }), "forward_dw_dilated_sssa8_ch"},
        {"dw dilated multiplier 2", with(ch, [](Spec& s) { s.depthwise = true; s.num_filters = 2; s.groups = 4;
                                                           s.dilation = dil(1, 2); s.wi = 10; }), "forward_dw_dilated_sssa8_ch"},
        {"dw 1xN", with(ch, [](Spec& s) { s.depthwise = true; s.num_filters = 1; s.filter = {5, 1}; s.wi = 1; }), "forward_dw_1xN_sssa8_ch"},
        // One weight scale: the depthwise body, dilated or not (never the regular
        // per-tensor kernel, which reads the weights as a regular convolution's).
        {"dw per tensor", with(ch, [&](Spec& s) { s.depthwise = true; s.w = s8; }), "forward_dw_integer_SSSA"},
        {"dw per tensor dilated", with(ch, [&](Spec& s) { s.depthwise = true; s.w = s8; s.dilation = dil(2, 2); s.hi = s.wi = 10; }),
         "forward_dw_integer_SSSA"},
        {"rgb", with(ch, [](Spec& s) { s.cin = 3; s.pad = {1, 1, 1, 1}; s.stride = {2, 2}; }), "forward_conv2d_rgb_sssa8_ch"},
        {"s8 per tensor", with(ch, [&](Spec& s) { s.w = s8; }), "forward_conv2d_integer_SSSA"},
        // Grouped, not depthwise: the body that walks groups, never a one-group kernel the shape
        // would pick (regular, pointwise, deep, per tensor).
        {"s8 grouped", with(ch, [](Spec& s) { s.groups = 2; }), "forward_conv2d_group_integer_SSSA"},
        {"s8 grouped 1x1", with(ch, [](Spec& s) { s.groups = 4; s.filter = {1, 1}; }), "forward_conv2d_group_integer_SSSA"},
        {"s8 grouped deep 3x3", with(ch, [](Spec& s) { s.groups = 2; s.deep = true; }), "forward_conv2d_group_integer_SSSA"},
        {"s8 grouped per tensor", with(ch, [&](Spec& s) { s.groups = 2; s.w = s8; }), "forward_conv2d_group_integer_SSSA"},
        {"u8", with(ch, [&](Spec& s) { s.in = u8; s.out = u8; s.w = u8; }), "forward_conv2d_integer_UAUA"},
        {"float weights", with(ch, [&](Spec& s) { s.w = f32; }), "forward_conv2d_integer"},
        {"deep 3x3", with(ch, [](Spec& s) { s.deep = true; }), "forward_conv2d_deep_3x3_sssa8_ch"},
        {"deep stride 2, 16 ch", with(ch, [](Spec& s) { s.deep = true; s.stride = {2, 2}; s.cin = 16; }), "forward_conv2d_sssa8_ch"},
        {"deep stride 2, 17 ch", with(ch, [](Spec& s) { s.deep = true; s.stride = {2, 2}; s.cin = 17; }), "forward_conv2d_deep_sssa8_ch"},
        {"16-bit on another run time is refused below", with(ch, [&](Spec& s) { s.in = s16; s.out = s16; s.w = s16; }), "<error>"},
        // Binary: 3x3, 32 outputs, even plane, pad value 1 (bits 1, 2, 4 set).
        {"1-bit 3x3", with(ch, [&](Spec& s) { s.in = binary(); s.out = binary(); s.w = binary(); s.co = 32; s.num_filters = 32;
                                             s.pad = {1, 1, 1, 1}; s.pad_value = Value(1); }),
         "forward_conv2d_is1os1ws1_bn_pad1_optim2"},
        {"1-bit depthwise flag absent is regular", with(ch, [&](Spec& s) { s.in = binary(); s.out = binary(); s.w = binary();
                                                                          s.depthwise.reset(); }),
         "forward_conv2d_is1os1ws1_bn_pad1"},
        {"1-bit depthwise", with(ch, [&](Spec& s) { s.in = binary(); s.out = binary(); s.w = binary(); s.depthwise = true; s.co = 32;
                                                   s.hi = 6; s.wi = 6; }),
         "forward_dw_is1os1ws1_bn_pad1_optim3"},
        // Binary in and weights, float out: pointwise, or padded with +1 or -1 on the general kernel.
        {"1-bit in, float out, 1x1", with(ch, [&](Spec& s) { s.in = binary(); s.w = binary(); s.out = f32; s.filter = {1, 1}; }),
         "forward_pw_is1of32ws1_bn_optim1"},
        {"1-bit in, float out, 3x3 padded with -1", with(ch, [&](Spec& s) { s.in = binary(); s.w = binary(); s.out = f32;
                                                                           s.pad = {1, 1, 1, 1}; s.pad_value = Value(-1); }),
         "forward_conv2d_is1of32ws1_bn_pad1"},
        // Depthwise ones on the depthwise kernel, 1x1 too: the pointwise kernel sums every channel.
        {"1-bit in, float out, depthwise 3x3 padded with +1",
         with(ch, [&](Spec& s) { s.in = binary(); s.w = binary(); s.out = f32; s.depthwise = true; s.pad = {1, 1, 1, 1};
                                 s.pad_value = Value(1); }),
         "forward_dw_is1of32ws1_bn_pad1"},
        {"1-bit in, float out, depthwise 1x1", with(ch, [&](Spec& s) { s.in = binary(); s.w = binary(); s.out = f32;
                                                                      s.depthwise = true; s.filter = {1, 1}; }),
         "forward_dw_is1of32ws1_bn_pad1"},
        {"binary in, u16 out", with(ch, [&](Spec& s) { s.in = binary(); s.w = binary(); s.out = u16; s.pad = {1, 1, 1, 1}; }),
         "forward_conv2d_is1ou16ws1_bn_pad0_fxp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto l = layer(c.spec);
        if (c.kernel == "<error>") {
            EXPECT_EQ(message_of<AssertionError>([&] { l->conv->get_c_functions(); }),
                      "Unsupported operands type: " + c.spec.out->str());
            continue;
        }
        EXPECT_EQ(l->conv->get_c_functions().at(1), c.kernel);
    }
    // The 16-bit operands refused above take the in-sensor run time's fixed-point kernels there,
    // named by the signedness of input and output.
    Context yorth(std::make_shared<InstallationInfo>(fs::path(CORVANE_SOURCE_DIR) / "targets"));
    yorth.set_device_info(std::make_shared<AIDeviceInfo>("yorth1", yorth.get_installation_info()));
    ASSERT_TRUE(yorth.is_yorth_runtime());
    for (const auto& [in, out, kernel] : std::vector<std::tuple<AIFormatPtr, AIFormatPtr, std::string>>{
             {s16, s16, "forward_conv2d_is16os16ws16_fxp"}, {u16, s16, "forward_conv2d_iu16os16ws16_fxp"},
             {s16, u16, "forward_conv2d_is16ou16ws16_fxp"}}) {
        SCOPED_TRACE(kernel);
        auto l = layer(Spec{in, out, s16});
        l->conv->set_context(&yorth);
        EXPECT_EQ(l->conv->get_c_functions().at(1), kernel);
    }
    // A 1-bit regular convolution there, off the fast path (8 outputs): the plain kernel, whose
    // call carries no pad value and pads with +1, only when unpadded or padded with +1; padded
    // with -1 or 0 the padded kernels, which read the pad value or pad with 0. Before, every
    // padding took the plain kernel, and -1 or 0 padding would have run as +1.
    const auto bin = conv_test::binary();
    for (const auto& [pad, value, kernel] : std::vector<std::tuple<std::int64_t, double, std::string>>{
             {1, 1.0, "forward_conv2d_is1os1ws1_bn"},
             {0, -1.0, "forward_conv2d_is1os1ws1_bn"},
             {1, -1.0, "forward_conv2d_is1os1ws1_bn_pad1"},
             {1, 0.0, "forward_conv2d_is1os1ws1_bn_pad0"}}) {
        SCOPED_TRACE(testing::Message() << pad << " " << value);
        auto l = layer(with(Spec{bin, bin, bin}, [&, pad = pad, value = value](Spec& s) {
            s.pad = {pad, pad, pad, pad};
            s.pad_value = Value(value);
        }));
        l->conv->set_context(&yorth);
        EXPECT_EQ(l->conv->get_c_functions().at(1), kernel);
    }
    // There a pad value other than 0 goes to an explicit Pad layer, while the convolution still
    // has pads to give: asked again once they moved, the rewrite added Pad layers without end.
    for (const auto& [pad, value, moves] : std::vector<std::tuple<std::int64_t, double, bool>>{
             {1, 1.0, true}, {1, -1.0, true}, {0, 1.0, false}, {0, -1.0, false}}) {
        SCOPED_TRACE(testing::Message() << pad << " " << value);
        auto l = layer(with(Spec{bin, bin, bin}, [&, pad = pad, value = value](Spec& s) {
            s.pad = {pad, pad, pad, pad};
            s.pad_value = Value(value);
        }));
        l->conv->set_context(&yorth);
        EXPECT_EQ(l->conv->_can_be_optimized_pad_before_conv2d(&l->graph, &yorth, nullptr), moves);
    }
    {
        // A flattened output is not the library's layout: refused, not run.
        auto l = layer(with(Spec{bin, bin, bin}, [](Spec& s) { s.pad = {1, 1, 1, 1}; s.pad_value = Value(1); }));
        l->conv->set_attribute("flatten_output", Value(true));
        l->conv->set_context(&yorth);
        EXPECT_EQ(message_of<NotImplementedError>([&] { l->conv->get_c_functions(); }),
                  "NOT IMPLEMENTED: layer c: a flattened 1-bit output (flatten_output) on the in-sensor run time");
    }
}

TEST(Conv2DKernels, PredicatesAndErrors) {
    const auto s8 = q(AIFormatType::SIGNED, 8), s8ch = q(AIFormatType::SIGNED, 8, 8);
    Spec ch{s8, s8, s8ch};
    ch.filter = {1, 1};
    ch.stride = {2, 2};
    // Stride 2 pointwise only for the last consumer (in order) of the producer.
    auto l = layer(ch);
    auto other = testing_support::stand_in("later");
    l->graph.add_layer(other, {{l->graph.get_predecessor_layers(l->conv.get()).at(0), 0}});
    l->conv->set_order(1);
    other->set_order(2);
    EXPECT_FALSE(l->conv->is_pointwise());
    other->set_order(0);
    EXPECT_TRUE(l->conv->is_pointwise());
    // Without a producer there is no consumer order to read: no allowance, no crash.
    auto alone = layer(ch);
    alone->graph.remove_layer(alone->graph.get_predecessor_layers(alone->conv.get()).at(0));
    EXPECT_FALSE(alone->conv->is_pointwise());

    Spec deep{s8, s8, s8ch};
    deep.deep = true;
    deep.pad = {1, 1, 1, 1};
    EXPECT_EQ(message_of<AssertionError>([&] { layer(deep)->conv->get_c_functions(); }), "Pad not extracted from c");
    // Weights with a zero point per channel take the portable body that subtracts them.
    Spec sa{s8, s8, q(AIFormatType::SIGNED, 8, 8, 3)};
    EXPECT_EQ(layer(sa)->conv->get_c_functions().at(1), "forward_conv2d_integer_SASA");
    Spec ua{s8, s8, q(AIFormatType::UNSIGNED, 8, 8, 3)};
    EXPECT_EQ(message_of<AssertionError>([&] { layer(ua)->conv->get_c_functions(); }), "Unsupported integer scheme UASS_CH");
    Spec bin{binary(), binary(), binary()};
    bin.depthwise = true;
    bin.pad = {1, 1, 1, 1};
    bin.pad_value = Value(2);
    EXPECT_EQ(message_of<AssertionError>([&] { layer(bin)->conv->get_c_functions(); }), "Pad value 2 not supported");
    bin.pad = {0, 0, 0, 0};
    EXPECT_EQ(layer(bin)->conv->get_c_functions().at(1), "forward_dw_is1os1ws1_bn_pad1");

    // optim_id: 64 outputs 7x7 with 3x3 filter 5; 48 outputs 4x4 with 5x5 filter 2; 32 outputs 2x2 1x1 filter 7.
    for (auto [co, plane, k, id] : std::vector<std::tuple<int, int, int, int>>{{64, 7, 3, 5}, {48, 4, 5, 2}, {32, 2, 1, 7}}) {
        Spec s{s8, s8, s8ch};
        s.co = co;
        s.filter = {k, k};
        s.hi = s.wi = plane + k - 1;
        EXPECT_EQ(layer(s)->conv->optim_id(), id) << co;
    }
    // Dilated: a regular convolution with a factor above 1; never a depthwise one.
    Spec d{s8, s8, s8ch};
    d.dilation = dil(1, 2);
    EXPECT_TRUE(layer(d)->conv->_is_dilated_conv());
    d.depthwise = true;
    EXPECT_FALSE(layer(d)->conv->_is_dilated_conv());
    d.depthwise = false;
    d.dilation = dil(1, 1);
    EXPECT_FALSE(layer(d)->conv->_is_dilated_conv());
}

}  // namespace
}  // namespace unity_test_conv_2d_kernels
}  // namespace corvane

namespace corvane {
namespace unity_test_conv_2d_kernels {
namespace {

std::int64_t scratch_bytes(Conv2D& c, AIGraph* graph, bool cmsis) {
    Context ctx(std::make_shared<InstallationInfo>(fs::path(CORVANE_SOURCE_DIR) / "targets"));
    ctx.set_device_info(std::make_shared<AIDeviceInfo>("", ctx.get_installation_info()));
    if (cmsis) ctx.set_option("env._USE_CMSISNN", 1);
    const auto [shape, fmt] = c._int_conv_scratch(graph, &ctx, c._merged_with_pool(), c._has_ch(graph), c._has_sssa(graph, &ctx));
    EXPECT_EQ(fmt, AIFormat(AIFormatType::SIGNED, 8));
    EXPECT_EQ(shape.get_shape_map(), (ShapeMap{AIShapeMap::CH}));
    return shape.get_value(AIShapeMap::CH);
}

// Bytes of the integer kernels' working buffer, default kernels / with env._USE_CMSISNN.
TEST(Conv2DScratch, SharedModels) {
    if (!fs::exists(kKernelModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    auto cifar = model_convs("tinymaix/cifar10_q.tflite");
    EXPECT_EQ(scratch_bytes(*cifar->convs[1], &cifar->graph, false), 8768);
    EXPECT_EQ(scratch_bytes(*cifar->convs[1], &cifar->graph, true), 3456);
    auto vww = model_convs("tinymaix/vww96_q.tflite");
    EXPECT_EQ(scratch_bytes(*vww->convs[0], &vww->graph, false), 652);  // RGB
    bool dw = false, pw = false;
    for (const auto& c : vww->convs) {
        const std::string k = c->get_c_functions().at(1);
        if (!dw && k == "forward_dw_sssa8_ch" && c->get_shapes(Direction::OUTPUT)[0]->get_value(AIShapeMap::CH) == 8) {
            dw = true;
            EXPECT_EQ(scratch_bytes(*c, &vww->graph, false), 297);
            EXPECT_EQ(scratch_bytes(*c, &vww->graph, true), 208);
        }
        if (!pw && k == "forward_pw_sssa8_ch" && c->get_shapes(Direction::OUTPUT)[0]->get_value(AIShapeMap::CH) == 16) {
            pw = true;
            EXPECT_EQ(scratch_bytes(*c, &vww->graph, false), 192);
            EXPECT_EQ(scratch_bytes(*c, &vww->graph, true), 128);
        }
    }
    EXPECT_TRUE(dw && pw);
}

TEST(Conv2DScratch, SizingTable) {
    const auto s8 = q(AIFormatType::SIGNED, 8), s8ch = q(AIFormatType::SIGNED, 8, 8);
    struct Case {
        const char* what;
        Spec spec;
        bool has_ch, has_sssa;
        bool ch_first = false;
        std::int64_t bytes;
    };
    const Spec pt{s8, s8, s8};
    const Spec ch{s8, s8, s8ch};
    const std::vector<Case> cases{
        {"cmsis dw 3x3 32", with(ch, [](Spec& s) { s.depthwise = true; s.cin = s.co = 32; s.num_filters = 1; s.groups = 32; }), true, true, false, 832},
        {"cmsis pw 64", with(ch, [](Spec& s) { s.filter = {1, 1}; s.cin = 5; s.co = 64; }), true, true, false, 512},
        {"cmsis regular 3x3 3->8", with(ch, [](Spec& s) { s.cin = 3; s.co = 8; s.hi = 9; }), true, true, false, 176},
        {"per tensor regular 16->32", with(pt, [](Spec& s) { s.cin = 16; s.co = 32; }), false, false, false, 5824},
        {"per tensor dw 32", with(pt, [](Spec& s) { s.depthwise = true; s.co = 32; s.cin = 32; }), false, false, false, 865},
        {"per tensor rgb 3->16", with(pt, [](Spec& s) { s.cin = 3; s.co = 16; s.pad = {1, 1, 1, 1}; }), false, false, false, 1036},
        {"per tensor pw 64->128", with(pt, [](Spec& s) { s.filter = {1, 1}; s.cin = 64; s.co = 128; }), false, false, false, 256},
        {"ch dw ch-first 32", with(ch, [](Spec& s) { s.depthwise = true; s.co = 32; }), false, false, true, 768},
        {"ch dw ch-first 32 has_ch", with(ch, [](Spec& s) { s.depthwise = true; s.co = 32; }), true, false, true, 1088},
        {"per tensor dw ch-first", with(pt, [](Spec& s) { s.depthwise = true; s.co = 32; }), false, false, true, 865},
        // The default kernels take a channel-first 5x5 depthwise: no per-channel check applies.
        {"per tensor dw ch-first 5x5", with(pt, [](Spec& s) { s.depthwise = true; s.co = 32; s.filter = {5, 5}; }), false, false, true, 3 * 25 * 32 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto l = layer(c.spec);
        if (c.ch_first)
            l->conv->set_shapes({std::make_shared<AIShape>(l->conv->get_shapes(Direction::INPUT, Implementation::C)[0]->to_c_channel_first())},
                                Direction::INPUT, Implementation::C);
        const auto [shape, fmt] = l->conv->_int_conv_scratch(&l->graph, nullptr, false, c.has_ch, c.has_sssa);
        EXPECT_EQ(shape.get_value(AIShapeMap::CH), c.bytes);
    }
    Spec bad = with(ch, [](Spec& s) { s.depthwise = true; s.co = 32; s.filter = {5, 5}; });
    auto l = layer(bad);
    l->conv->set_shapes({std::make_shared<AIShape>(l->conv->get_shapes(Direction::INPUT, Implementation::C)[0]->to_c_channel_first())},
                        Direction::INPUT, Implementation::C);
    EXPECT_EQ(message_of<AssertionError>([&] { l->conv->_int_conv_scratch(&l->graph, nullptr, false, false, false); }),
              "Unexpected filter size of ch first dw: (5, 5)");

    // Predicates: one scale is per tensor; the env setting counts only with a signed output.
    auto p = layer(ch);
    EXPECT_TRUE(p->conv->_has_ch(&p->graph));
    EXPECT_TRUE(p->conv->_is_sssa_ch(&p->graph));
    EXPECT_FALSE(layer(pt)->conv->_has_ch(nullptr));
    Context on;
    on.set_option("env._USE_CMSISNN", 1);
    EXPECT_TRUE(p->conv->_has_sssa(&p->graph, &on));
    Context off;
    off.set_option("env._USE_CMSISNN", 0);
    EXPECT_FALSE(p->conv->_has_sssa(&p->graph, &off));
    Spec u = ch;
    u.out = q(AIFormatType::UNSIGNED, 8, 1, 128);
    auto un = layer(u);
    EXPECT_FALSE(un->conv->_has_sssa(&un->graph, &on));
    EXPECT_FALSE(un->conv->_is_sssa_ch(&un->graph));
}

}  // namespace
}  // namespace unity_test_conv_2d_kernels
}  // namespace corvane

namespace corvane {
namespace unity_test_conv_2d_kernels {
namespace {

// A shape reset (the transposes added around a channel-first network ask for one) clears the
// shapes only: with no constant absorption to take the weights again, the parameters and the
// filter count stay.
TEST(Conv2DResetShapes, ClearsTheShapesAndKeepsTheParametersAndTheFilterCount) {
    auto l = layer(Spec{q(AIFormatType::SIGNED, 8), q(AIFormatType::SIGNED, 8), q(AIFormatType::SIGNED, 8, 8)});
    auto weights = std::make_shared<ValueMap>();
    weights->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::zeros(NdShape{8, 3, 3, 4}, DType::Int8))));
    auto bias = std::make_shared<ValueMap>();
    bias->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::zeros(NdShape{8}, DType::Int32))));
    l->conv->set_params({weights, bias});
    l->conv->reset_shapes();
    EXPECT_TRUE(l->conv->get_shapes(Direction::INPUT, Implementation::DL).empty());
    EXPECT_TRUE(l->conv->get_shapes(Direction::OUTPUT, Implementation::C).empty());
    ASSERT_EQ(l->conv->get_params().size(), 2u);
    EXPECT_EQ(l->conv->get_params()[0], weights);
    EXPECT_EQ(l->conv->get_params()[1], bias);
    EXPECT_EQ(l->conv->get_attribute("num_filters"), Value(8));
}

}  // namespace
}  // namespace unity_test_conv_2d_kernels
}  // namespace corvane

namespace corvane {
namespace unity_test_conv_2d_kernels {
namespace {

// The convolution's class record answers each rewrite kind of its dispatch with a check and an
// apply; a check, answered on padded, depthwise, dilated and float layers alike, never changes
// the layer or the graph.
TEST(Conv2DRewriteRecord, EveryKindHasACheckThatChangesNothing) {
    const std::vector<RewriteKind> expected{
        RewriteKind::OPT_ADD_BATCH_ONE,
        RewriteKind::OPT_ALLOW_CHANNEL_FIRST_IMPLEMENTATION, RewriteKind::OPT_ALLOW_CONV2D_OVERLAY,
        RewriteKind::OPT_ALLOW_DEPTHWISE_OVERLAY,            RewriteKind::OPT_ALLOW_POINTWISE_OVERLAY,
        RewriteKind::OPT_MERGE_NL_POOL,                      RewriteKind::RERELIK,
        RewriteKind::VIPISUN,                                RewriteKind::OPT_PAD_BEFORE_CONV2D,
        RewriteKind::BORULEN,                                RewriteKind::OPT_REBUILD_DILATED_CONV,
        RewriteKind::OPT_SPLIT_TENSORS,                      RewriteKind::OPT_ZERO_CHANNEL_PRUNE,
        RewriteKind::OPT_MERGE_SCALE_BIAS};
    std::vector<RewriteKind> kinds;
    for (const LayerRewrite& r : Conv2D::_rewrites()) {
        kinds.push_back(r.kind);
        EXPECT_NE(r.check, nullptr);
        EXPECT_NE(r.apply, nullptr);
    }
    EXPECT_EQ(kinds, expected);

    const auto s8 = q(AIFormatType::SIGNED, 8), s8ch = q(AIFormatType::SIGNED, 8, 8);
    const auto f32 = AIFormat::get_default_float32();
    const std::vector<std::pair<const char*, Spec>> layers{
        {"int8 padded 3x3 over 32 channels", with(Spec{s8, s8, s8ch}, [](Spec& s) { s.cin = 32; s.pad = {1, 1, 1, 1}; })},
        {"int8 padded depthwise", with(Spec{s8, s8, s8ch}, [](Spec& s) { s.depthwise = true; s.co = 4; s.pad = {1, 1, 1, 1}; })},
        {"int8 dilated", with(Spec{s8, s8, s8ch}, [](Spec& s) { s.dilation = dil(2, 2); s.hi = s.wi = 10; })},
        {"float 1x1", with(Spec{f32, f32, f32}, [](Spec& s) { s.filter = {1, 1}; })},
    };
    const OptimizationObjective objective = OptimizationObjective::INFERENCE_TIME;
    for (const auto& [what, spec] : layers) {
        auto l = layer(spec);
        const AIFormatPtr bias = spec.in->is_float() ? f32 : q(AIFormatType::SIGNED, 32, 8);
        l->conv->set_format("bias", bias);
        l->conv->set_format("c_bias", bias);
        auto sink = testing_support::stand_in("sink");
        l->graph.add_layer(sink, {{l->conv, 0}});
        for (RewriteKind kind : expected) {
            SCOPED_TRACE(std::string(what) + ", kind " + std::to_string(static_cast<int>(kind)));
            const ValueMap attributes = l->conv->get_attributes();
            const auto formats = l->conv->get_formats();
            const std::size_t n_layers = l->graph.get_layers().size();
            (void)l->conv->can_be_optimized(&l->graph, kind, nullptr, generic_context(), &objective);
            EXPECT_TRUE(l->conv->get_attributes() == attributes);
            EXPECT_TRUE(l->conv->get_formats() == formats);
            EXPECT_EQ(l->graph.get_layers().size(), n_layers);
            EXPECT_EQ(l->graph.get_successor_layers(l->conv.get()).size(), 1u);
            EXPECT_EQ(l->graph.get_predecessor_layers(l->conv.get()).size(), 1u);
        }
    }
}

}  // namespace
}  // namespace unity_test_conv_2d_kernels
}  // namespace corvane

namespace corvane {
namespace unity_test_conv_2d_kernels {
namespace {

// The SSSA conversion of a uint8 convolution: signed activations one zero point lower, weights
// and bias quantised again as signed symmetric codes whose real values stay within half a new
// step of the old ones. A signed convolution has nothing to convert.
TEST(Conv2DToSssa, AUint8ConvolutionBecomesSignedWithItsRealValuesKept) {
    const auto u8 = q(AIFormatType::UNSIGNED, 8, 1, 128);
    auto wfmt = std::make_shared<const AIFormat>(AIFormatType::UNSIGNED, 8, std::vector<double>{0.01},
                                                 std::vector<AIZeroPoint>{AIZeroPoint(128)}, AIQuantizerType::UNIFORM);
    auto bfmt = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 32, std::vector<double>{0.005},
                                                 std::vector<AIZeroPoint>{AIZeroPoint(0)}, AIQuantizerType::UNIFORM);
    auto l = layer(Spec{u8, u8, wfmt});
    l->conv->set_format("bias", bfmt);
    l->conv->set_format("c_bias", bfmt);
    std::vector<std::int64_t> wcodes, bcodes;
    for (int i = 0; i < 8 * 3 * 3 * 4; ++i) wcodes.push_back((i * 37) % 256);
    for (int i = 0; i < 8; ++i) bcodes.push_back(i * 1000 - 3500);
    auto weights = std::make_shared<ValueMap>();
    weights->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::from_int64s(wcodes, NdShape{8, 3, 3, 4}, DType::UInt8))));
    auto bias = std::make_shared<ValueMap>();
    bias->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::from_int64s(bcodes, NdShape{8}, DType::Int32))));
    l->conv->set_params({weights, bias});

    ValueMap created;
    EXPECT_TRUE(l->conv->to_sssa(&created, &AILayerFactory::standard(), &AILayerFactory::standard()));
    for (const char* port : {"in_0", "out_0", "c_in_0", "c_out_0"}) {
        SCOPED_TRACE(port);
        const AIFormat& f = *l->conv->get_format(port);
        EXPECT_TRUE(f.is_signed());
        EXPECT_EQ(f.get_scale(std::vector<double>{}), std::vector<double>{0.5});
        EXPECT_EQ(f.get_zero(std::vector<AIZeroPoint>{}).at(0).value(), 0.0);
    }
    const AIFormat& w2 = *l->conv->get_format("weights");
    ASSERT_TRUE(w2.is_signed());
    EXPECT_EQ(w2.get_zero(std::vector<AIZeroPoint>{}).at(0).value(), 0.0);
    const double ws = w2.get_scale(std::vector<double>{}).at(0);
    const NdArray& wv = *l->conv->get_params().at(0)->at("values").as_array();
    ASSERT_EQ(wv.dtype(), DType::Int8);
    const auto new_w = wv.to_int64s();
    ASSERT_EQ(new_w.size(), wcodes.size());
    for (std::size_t i = 0; i < wcodes.size(); ++i)
        EXPECT_LE(std::abs(double(new_w[i]) * ws - double(wcodes[i] - 128) * 0.01), ws / 2 + 1e-12) << "weight " << i;
    const double bs = l->conv->get_format("bias")->get_scale(std::vector<double>{}).at(0);
    EXPECT_DOUBLE_EQ(bs, 0.5 * ws);  // input scale x weight scale
    const auto new_b = l->conv->get_params().at(1)->at("values").as_array()->to_int64s();
    for (std::size_t i = 0; i < bcodes.size(); ++i)
        EXPECT_LE(std::abs(double(new_b[i]) * bs - double(bcodes[i]) * 0.005), bs / 2 + 1e-12) << "bias " << i;

    auto s8 = layer(Spec{q(AIFormatType::SIGNED, 8), q(AIFormatType::SIGNED, 8), q(AIFormatType::SIGNED, 8, 8)});
    EXPECT_FALSE(s8->conv->to_sssa(&created, &AILayerFactory::standard(), &AILayerFactory::standard()));
}

// Uint8 weights of one scale before the generated-code view exists (as an ONNX model's reach the
// conversion): where a code less the zero point (95) passes int8, the codes are shifted by 128 and
// keep their scale and zero point (-33), so the bias keeps its codes and scale; twice the scale
// would drop a bit. Where every difference fits int8, they become that difference, symmetric.
TEST(Conv2DToSssa, Uint8WeightsOfOneScalePastInt8KeepTheirScaleAndZeroPoint) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> codes;
        std::vector<std::int64_t> weights;  // after the conversion
        std::int64_t zero;                  // the weights' zero point after it
        std::string scheme;
    };
    const Case cases[] = {
        {"past int8", {0, 255, 95, 96, 223, 1}, {-128, 127, -33, -32, 95, -127}, -33, "SASS"},
        {"fits int8", {0, 222, 95, 96, 200, 1}, {-95, 127, 0, 1, 105, -94}, 0, "SSSS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto u8 = q(AIFormatType::UNSIGNED, 8, 1, 128);
        auto wfmt = std::make_shared<const AIFormat>(AIFormatType::UNSIGNED, 8, std::vector<double>{0.01},
                                                     std::vector<AIZeroPoint>{AIZeroPoint(95)}, AIQuantizerType::UNIFORM);
        auto bfmt = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 32, std::vector<double>{0.005},
                                                     std::vector<AIZeroPoint>{AIZeroPoint(0)}, AIQuantizerType::UNIFORM);
        auto l = layer(Spec{u8, u8, wfmt});
        l->conv->set_format("bias", bfmt);
        std::vector<std::string> code_view;
        for (const auto& [key, f] : l->conv->get_formats())
            if (key.starts_with("c_")) code_view.push_back(key);
        for (const auto& key : code_view) l->conv->get_formats().erase(key);
        std::vector<std::int64_t> wcodes;
        for (int i = 0; i < 8 * 3 * 3 * 4; ++i) wcodes.push_back(c.codes[static_cast<std::size_t>(i) % c.codes.size()]);
        auto weights = std::make_shared<ValueMap>();
        weights->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::from_int64s(wcodes, NdShape{8, 3, 3, 4}, DType::UInt8))));
        auto bias = std::make_shared<ValueMap>();
        bias->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::from_int64s({-3500, 7, 0, 1, 2, 3, 4, 99}, NdShape{8}, DType::Int32))));
        l->conv->set_params({weights, bias});

        ValueMap created;
        EXPECT_TRUE(l->conv->to_sssa(&created, &AILayerFactory::standard(), &AILayerFactory::standard()));
        for (const char* port : {"in_0", "out_0"}) {
            const AIFormat& f = *l->conv->get_format(port);
            EXPECT_TRUE(f.is_signed()) << port;
            EXPECT_EQ(f.get_zero(std::vector<AIZeroPoint>{}).at(0).value(), 0.0) << port;
        }
        const AIFormat& w2 = *l->conv->get_format("weights");
        EXPECT_TRUE(w2.is_signed());
        EXPECT_EQ(w2.get_scale(std::vector<double>{}), std::vector<double>{0.01});
        EXPECT_EQ(w2.get_zero(std::vector<AIZeroPoint>{}).at(0).value(), static_cast<double>(c.zero));
        const NdArray& wv = *l->conv->get_params().at(0)->at("values").as_array();
        ASSERT_EQ(wv.dtype(), DType::Int8);
        const auto got = wv.to_int64s();
        EXPECT_EQ(std::vector<std::int64_t>(got.begin(), got.begin() + 6), c.weights);
        // The same real values: code less zero point at the same scale.
        for (std::size_t i = 0; i < wcodes.size(); ++i) ASSERT_EQ(got[i] - c.zero, wcodes[i] - 95) << "weight " << i;
        EXPECT_EQ(l->conv->get_format("bias")->get_scale(std::vector<double>{}), std::vector<double>{0.005});
        EXPECT_EQ(l->conv->get_params().at(1)->at("values").as_array()->to_int64s(),
                  (std::vector<std::int64_t>{-3500, 7, 0, 1, 2, 3, 4, 99}));
        EXPECT_EQ(l->conv->_get_integer_scheme().value_or("none"), c.scheme);
    }
}

}  // namespace
}  // namespace unity_test_conv_2d_kernels
}  // namespace corvane

namespace corvane {
namespace unity_test_conv_2d_kernels {
namespace {

// The pad-before rewrite once the input edge holds its tensor stops by name before any change
// (every convolution whose kernel cannot pad has lost its padding before the tensors are
// built); the check answers false.
TEST(Conv2DRewriteRefusals, PadBeforeOnceTensorsAreBuiltStopsByName) {
    const auto s8 = q(AIFormatType::SIGNED, 8), s8ch = q(AIFormatType::SIGNED, 8, 8);
    // A dilated padded int8 convolution (its kernel cannot pad) whose input edge holds a tensor.
    auto l = layer(with(Spec{s8, s8, s8ch}, [](Spec& s) { s.dilation = dil(2, 2); s.pad = {2, 2, 2, 2}; }));
    const AILayerPtr src = l->graph.get_predecessor_layers(l->conv.get()).at(0);
    ASSERT_TRUE(l->conv->_can_be_optimized_pad_before_conv2d(&l->graph, generic_context(), nullptr));  // before the tensor
    const auto in_shape = l->conv->get_shapes(Direction::INPUT, Implementation::DL).at(0);
    TensorShapes shapes;
    ViewShapes in_views, out_views;
    in_views.insert_or_assign(Implementation::DL, ShapeEntry(in_shape));
    out_views.insert_or_assign(Implementation::DL,
                               ShapeEntry(std::make_shared<OutputShapes>(OutputShapes{{{l->conv.get(), 0}, in_shape}})));
    shapes.insert_or_assign(Direction::INPUT, std::move(in_views));
    shapes.insert_or_assign(Direction::OUTPUT, std::move(out_views));
    l->graph.add_tensor(src, l->conv, std::make_shared<AITensor>("src_output", std::move(shapes), AITensor::TYPES::ACTIVATIONS,
                                                                 std::make_shared<ArrayCollection>()));
    const Value pad_before = l->conv->get_attribute("pad");
    EXPECT_FALSE(l->conv->_can_be_optimized_pad_before_conv2d(&l->graph, generic_context(), nullptr));
    EXPECT_FALSE(l->conv->can_be_optimized(&l->graph, RewriteKind::OPT_PAD_BEFORE_CONV2D, nullptr, generic_context(), nullptr));
    EXPECT_EQ(message_of<NotImplementedError>([&] { l->conv->_optimize_pad_before(&l->graph, &AILayerFactory::standard()); }),
              "NOT IMPLEMENTED: pad-before rewrite of c once the graph's tensors are built");
    EXPECT_EQ(l->conv->get_attribute("pad"), pad_before);
    EXPECT_EQ(l->graph.get_layers().size(), 2u);
}

}  // namespace
}  // namespace unity_test_conv_2d_kernels
}  // namespace corvane
