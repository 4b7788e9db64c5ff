// The log-softmax layer's C check: int8 in, int8 (16/256, 127) out and an axis of at most 4095
// elements take the integer kernel (lite, "sm" layer, five int32 parameters); float takes the
// float kernel, and so does a quantised ONNX layer (between conversions, as ONNX Runtime
// computes it); everything else is refused by name before any C format is set. An int8 softmax
// whose input scale has no fixed-point multiplier is refused by name too.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "irs/base/context.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/formats.hpp"

namespace corvane {
namespace {

using namespace testing_support::formats;
using testing_support::message_of;

std::shared_ptr<NonLinearity> log_softmax(AIFormatPtr in, AIFormatPtr out, std::int64_t channels) {
    AILayerDescription d;
    d.name = "ls";
    d.layer_type = AILayerType::NON_LINEARITY;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("nonlinearity", "log_softmax");
    d.attributes->insert_or_assign("axis", Value("CH"));
    auto l = std::dynamic_pointer_cast<NonLinearity>(AILayerFactory::standard().create_layer(std::move(d)));
    l->set_format("in_0", std::move(in));
    l->set_format("out_0", std::move(out));
    auto shape = std::make_shared<AIShape>(ShapeValues{1, 2, channels}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::CH});
    l->get_shapes(Direction::INPUT, Implementation::DL) = {shape};
    l->get_shapes(Direction::OUTPUT, Implementation::DL) = {shape};
    return l;
}

TEST(NonLinearityLogSoftmax, TheIntegerKernelOrARefusalByName) {
    const AIFormatPtr kernel_out = q(AIFormatType::SIGNED, 8, 0.0625, 127);
    auto ok = log_softmax(s8(0.0627, -3), kernel_out, 4095);
    ok->check_c_implementation(nullptr, nullptr);
    EXPECT_EQ(*ok->get_format("c_in_0"), *s8(0.0627, -3));
    EXPECT_EQ(*ok->get_format("c_out_0"), *kernel_out);
    EXPECT_EQ(ok->_c_implementation(), AILayerLite::CImplementations::LITE);
    EXPECT_EQ(ok->get_c_functions(), (std::vector<std::string>{"sm", "forward_log_sm_integer", "sm"}));

    struct Refused {
        const char* name;
        AIFormatPtr in, out;
        std::int64_t channels;
        std::string says;
    };
    const std::vector<Refused> refused = {
        {"other output", s8(0.0627, -3), s8(0.1, 0), 10, "(the integer kernel takes int8 in and writes int8"},
        {"unsigned", u8(0.0627, 128), q(AIFormatType::UNSIGNED, 8, 0.0625, 255), 10, "(the integer kernel takes int8"},
        {"16-bit", q(AIFormatType::SIGNED, 16, 0.001, 0), kernel_out, 10, "(the integer kernel takes int8"},
        {"long axis", s8(0.0627, -3), kernel_out, 4096, "layer ls: an int8 LOG_SOFTMAX over 4096 elements"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        auto l = log_softmax(r.in, r.out, r.channels);
        EXPECT_NE(message_of<NotImplementedError>([&] { l->check_c_implementation(nullptr, nullptr); }).find(r.says),
                  std::string::npos);
        EXPECT_FALSE(l->has_format("c_in_0"));
    }
}

// Float, and a quantised ONNX layer of any output format: the float kernel, lite, its call given
// the row's spacing and length (a C check that refused the float form left -inf for wide rows to
// a softmax then a log).
TEST(NonLinearityLogSoftmax, FloatAndQuantisedOnnxTakeTheFloatKernel) {
    Context onnx;
    onnx.net_type = "onnx";
    struct Case {
        const char* name;
        AIFormatPtr in, out;
        Context* context;
    };
    for (const Case& c : std::vector<Case>{{"float", f32(), f32(), nullptr},
                                           {"quantised ONNX", s8(0.0627, -3), s8(0.1, 0), &onnx}}) {
        SCOPED_TRACE(c.name);
        auto l = log_softmax(c.in, c.out, 10);
        l->check_c_implementation(nullptr, c.context);
        EXPECT_TRUE(l->get_format("c_in_0")->is_float());
        EXPECT_TRUE(l->get_format("c_out_0")->is_float());
        EXPECT_EQ(l->_c_implementation(), AILayerLite::CImplementations::LITE);
        EXPECT_EQ(l->get_c_functions(), (std::vector<std::string>{"sm", "forward_log_sm", "sm"}));
        std::vector<CConf> apis = NonLinearLayer::kCLiteApis.at("_if32of32").at("apis");
        l->get_shapes(Direction::INPUT, Implementation::C) = l->get_shapes(Direction::INPUT, Implementation::DL);
        const CConf call = l->_c_functions_lite_apis_update(apis).front();
        EXPECT_EQ(call.at("name"), "forward_lite_nl_log_softmax_if32of32");
        EXPECT_EQ(call.at("args").size(), 5u);
        EXPECT_EQ(call.at("args").at(4), "v.eval(10)");
    }
}

// A subnormal input scale (as a damaged file holds): beta x scale x 2^31 is not above 1, so no
// multiplier exists. Both the C remap and the kernel's arguments stopped "TOOL ERROR: No softmax
// multiplier above 1 ...", naming neither the layer nor the reason.
TEST(NonLinearitySoftmax, AnInt8ScaleWithoutAFixedPointMultiplierIsRefusedByName) {
    AILayerDescription d;
    d.name = "sm";
    d.layer_type = AILayerType::NON_LINEARITY;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("nonlinearity", "softmax");
    d.attributes->insert_or_assign("axis", Value("CH"));
    auto l = std::dynamic_pointer_cast<NonLinearity>(AILayerFactory::standard().create_layer(std::move(d)));
    l->set_format("c_in_0", s8(8.828180325246348e-44, -3));
    l->set_format("c_out_0", s8(1.0 / 256, -128));
    auto shape = std::make_shared<AIShape>(ShapeValues{1, 2, 10}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::CH});
    l->get_shapes(Direction::INPUT, Implementation::DL) = {shape};
    l->get_shapes(Direction::INPUT, Implementation::C) = {shape};
    const std::string says = "Softmax sm over int8 with input scale 8.828180325246348e-44 and beta 1.0: beta x scale "
                             "x 2^31 is not above 1, so the integer kernel's input multiplier has no fixed-point form";
    EXPECT_EQ(message_of<NotImplementedError>([&] { l->_remap_nl_function(); }), says);
    std::vector<CConf> apis = NonLinearLayer::kCLiteApis.at("_is8os8").at("apis");
    EXPECT_EQ(message_of<NotImplementedError>([&] { l->_c_functions_lite_apis_update(apis); }), says);
}

}  // namespace
}  // namespace corvane
