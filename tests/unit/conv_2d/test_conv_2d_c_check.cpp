// The generated-code view of a convolution: C formats over a table of format combinations, the
// float fallback and its warning, the bias-scale check, C shapes, the C mapping pass, and every
// convolution of the shared TFLite models.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/targets/installation_info.hpp"
#include "irs/base/optimizations_configuration.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/conv_2d/conv_2d_import.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "irs/objects/layers/pool/pool.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "passes/middleend/analysis/c_mapper.hpp"
#include "passes/middleend/analysis/channel_first_propagator.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "unit/conv_2d/conv_layer_builder.hpp"
#include "utilities/nd_array.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "core/logging.hpp"

namespace corvane {
namespace unity_test_conv_2d_c_check {
namespace {

namespace fs = std::filesystem;
using testing_support::message_of;
using V = std::vector<std::int64_t>;
// Builds small convolutions from a Spec and checks what the layer decides about generated C code
// and about its own graph neighbourhood. A layer has two views: the model formats and shapes (DL),
// which the builders fill, and the C view, which check_c_implementation derives from them and may
// turn into float. The rewrite tests ask can_be_optimized, call optimize, and compare layers,
// edges, pads and shapes afterwards; where the C check follows, it reads what the rewrite left.
// Reasons for decisions reach the tests as log lines collected by Capture, and refusals as
// exception texts.
const fs::path kModels = CORVANE_SHARED_MODELS;
// Filters outermost, input channels innermost. The C view uses this one layout for regular and
// depthwise weights alike, so a regrouped weight changes its sizes but not this axis map.
const ShapeMap kOutFirst{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH_IN};

using conv_test::binary;
using conv_test::generic_context;
using conv_test::with;

// Keeps the message text of each record in arrival order. Tests read it in two ways: by searching
// for a phrase or a whole line, or by comparing the last line, which states the reason for a
// decision.
class Capture : public Handler {
public:
    void emit(LogRecord& r) override { lines.push_back(r.msg); }
    std::vector<std::string> lines;
};

// The single zero point is repeated once per scale, so that both lists have equal length: scales
// {0.5, 0.25} with zero 3 give zero points {3, 3}. The quantiser type is uniform for every format
// made here.
AIFormatPtr q(AIFormatType t, int bits, std::vector<double> scales, std::int64_t zero = 0) {
    const std::size_t n = scales.size();
    return std::make_shared<const AIFormat>(t, bits, std::move(scales), std::vector<AIZeroPoint>(n, zero),
                                            AIQuantizerType::UNIFORM);
}
// Per-channel scales 0.5, 0.51, ... (equal scales would make a per-tensor format).
std::vector<double> channel_scales(std::size_t n) {
    // channel_scales(8) runs from 0.5 to 0.57. A bias format that goes with these weights needs
    // its own list, each scale multiplied by the input scale.
    std::vector<double> s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(0.5 + 0.01 * static_cast<double>(i));
    return s;
}

// Rows set the first fields by position, in the order in, out, weights, bias, filter, stride, pad.
// The first four have the same type, so reordering them would still compile and silently swap
// formats. Pads run H begin, H end, W begin, W end. With the default cin = 4 and co = 8, a
// depthwise row needs groups = 4 and num_filters = 2 to make up the 8 output channels.
struct Spec {
    AIFormatPtr in, out, w, bias;  // no bias format: no bias
    V filter{3, 3};
    V stride{1, 1};
    V pad{0, 0, 0, 0};
    std::int64_t cin = 4, co = 8, num_filters = 8, groups = 1;
    bool depthwise = false, one_d = false;
    std::optional<Value> dilation;
    Value pad_value = Value(0);
};

// A convolution with model formats and shapes only (no C view yet) behind a producer.
struct Layer {
    // The convolution keeps a plain pointer to the logger below, and the tests read the handler's
    // lines after the check. Graph, layer, logger and handler sit in one object so that they stay
    // alive together.
    AIGraph graph;
    std::shared_ptr<Conv2D> conv;
    Logger logger{"c_check_test"};
    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
};

// The convolution of `s` alone, with model formats and input 8x8 -> output 6x6 unless given.
std::shared_ptr<Conv2D> make_conv(const Spec& s, const std::string& name = "conv", V in_hw = {8, 8}, V out_hw = {6, 6}) {
    // What construction checks goes into the description first; context and activation shapes
    // follow on the finished layer. The output size is taken from the caller and not computed, so
    // a padded or dilated spec needs a matching out_hw wherever a test recomputes shapes. With the
    // defaults, 8 - 3 + 1 = 6 matches an unpadded 3x3 filter.
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::CONV_2D;
    d.original_layer_type = "CONV_2D";
    d.attributes = conv_test::conv_attributes({.filter = s.filter,
                                               .stride = s.stride,
                                               .pad = s.pad,
                                               .num_filters = s.num_filters,
                                               .groups = s.groups,
                                               .depthwise = s.depthwise,
                                               .dilation = s.dilation,
                                               .pad_value = s.pad_value,
                                               .use_bias = s.bias != nullptr});
    d.formats.insert_or_assign("in_0", s.in);
    d.formats.insert_or_assign("out_0", s.out);
    d.formats.insert_or_assign("weights", s.w);
    // A depthwise filter sees one input channel; a grouped one sees its share, for example 4
    // channels in 2 groups give 2. The integer division assumes that cin is a multiple of groups.
    const std::int64_t w_cin = s.depthwise ? 1 : s.cin / s.groups;
    // The one-dimensional weight has no W axis at all, which is different from W = 1: the C check
    // is expected to add that axis itself.
    if (s.one_d)
        d.shapes.weight_dl.insert_or_assign(
            "weights", std::make_shared<AIShape>(V{s.co, s.filter[0], w_cin}, ShapeMap{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::CH_IN}));
    else
        d.shapes.weight_dl.insert_or_assign("weights", std::make_shared<AIShape>(V{s.co, s.filter[0], s.filter[1], w_cin}, kOutFirst));
    // Format and shape of the bias are added together or not at all. use_bias above follows the
    // same null test, so the three cannot disagree.
    if (s.bias) {
        d.formats.insert_or_assign("bias", s.bias);
        d.shapes.weight_dl.insert_or_assign("bias", std::make_shared<AIShape>(V{s.co}, ShapeMap{AIShapeMap::CH}));
    }
    auto conv = make_layer<Conv2D>(std::move(d));
    conv->set_context(generic_context());
    conv->set_shapes({std::make_shared<AIShape>(AIShape(V{1, in_hw[0], in_hw[1], s.cin}, true))}, Direction::INPUT,
                     Implementation::DL);
    conv->set_shapes({std::make_shared<AIShape>(AIShape(V{1, out_hw[0], out_hw[1], s.co}, true))}, Direction::OUTPUT,
                     Implementation::DL);
    return conv;
}

// The holder is allocated on the heap because the convolution gets the address of its logger,
// which must not move when the function returns. DEBUG level lets the reasons through, and
// propagate = false keeps them out of the parent loggers. The producer has to be in the graph
// before the convolution that names it as its input.
std::unique_ptr<Layer> layer(const Spec& s) {
    auto out = std::make_unique<Layer>();
    out->conv = make_conv(s);
    out->logger.setLevel(LogLevel::DEBUG);
    out->logger.propagate = false;
    out->logger.addHandler(out->capture);
    out->conv->set_logger(&out->logger);
    auto src = testing_support::stand_in("src");
    out->graph.add_layer(src);
    out->graph.add_layer(out->conv, {{src, 0}});
    return out;
}

// The phrase holds the layer name and the original type as make_conv sets them by default, so a
// convolution built under another name would not be found by this search.
bool warned_float(const Layer& l) {
    for (const auto& m : l.capture->lines)
        if (m.find("conv (CONV_2D) falls back to float kernels") != std::string::npos) return true;
    return false;
}

// The check and the rewrite rules take the objective by address, so it has to be a named object; a
// literal enum value could not be passed.
const OptimizationObjective kTime = OptimizationObjective::INFERENCE_TIME;

// What the C view holds after the check, per port: "model" (the model's own format object),
// "f32" (the shared float format), or the text of a new format.
std::string c_view(const Conv2D& c, const std::string& key) {
    // Formats are compared by object and not by content: "model" means that the C view shares the
    // very object of the model view. That test comes first, so a model that already uses the
    // shared float format would read "model" whether its view was kept or replaced; tables that
    // must tell the two apart use a float format of their own.
    const AIFormatPtr& cf = c.get_format("c_" + key);
    if (cf == c.get_format(key)) return "model";
    if (cf == AIFormat::get_default_float32()) return "f32";
    return cf->str();
}

// Each row gives the model formats and what the C view should hold for the four ports. A fallback
// covers the whole layer at once: rows with the warning read "f32" on each port they have. The
// plain float row also ends in "f32", but without a warning, since no integer kernel was given up.
TEST(Conv2DCCheck, FormatTable) {
    // A model float format of its own, told apart from the shared one the C view gets.
    const auto fl = std::make_shared<const AIFormat>(AIFormatType::FLOAT, 32);
    const auto s8 = q(AIFormatType::SIGNED, 8, {0.5}), u8 = q(AIFormatType::UNSIGNED, 8, {0.5}, 128);
    const auto s8ch = q(AIFormatType::SIGNED, 8, {0.25, 0.5, 0.25, 0.5, 0.25, 0.5, 0.25, 0.5});
    // A 32-bit bias scale must equal input scale x weight scale, or the check calls the model
    // malformed: 0.5 x 0.5 = 0.25 here, and 0.5 x {0.25, 0.5} = {0.125, 0.25} for the per-channel
    // format below.
    const auto s32 = q(AIFormatType::SIGNED, 32, {0.25});
    const auto s32ch = q(AIFormatType::SIGNED, 32, {0.125, 0.25, 0.125, 0.25, 0.125, 0.25, 0.125, 0.25});
    const auto s16 = q(AIFormatType::SIGNED, 16, {1.0}), s4 = q(AIFormatType::SIGNED, 4, {0.5});
    const auto u8_out = q(AIFormatType::UNSIGNED, 8, {0.75}, 3);
    struct Case {
        const char* what;
        Spec spec;
        std::string in, out, weights, bias;  // c_view texts; "" for no bias
        bool warning;
    };
    // The signed replacement of the unsigned output keeps the scale 0.75 but has zero point -128,
    // not 3 - 128 = -125. Real zero then sits on the lowest code, so the signed output can hold no
    // negative value.
    const std::string relu_out = AIFormat(AIFormatType::SIGNED, 8, {0.75}, {AIZeroPoint(-128)}, AIQuantizerType::UNIFORM).str();
    // An 8-bit bias is widened to 32 bits at the product scale 0.5 x 0.5 = 0.25, with zero point
    // 0.
    const std::string s32_bias = AIFormat(AIFormatType::SIGNED, 32, {0.25}, {AIZeroPoint(0)}, AIQuantizerType::UNIFORM).str();
    const std::vector<Case> cases{
        {"float", {fl, fl, fl, fl}, "f32", "f32", "f32", "f32", false},
        {"int8 per tensor", {s8, s8, s8, s32}, "model", "model", "model", "model", false},
        {"int8 per channel", {s8, s8, s8ch, s32ch}, "model", "model", "model", "model", false},
        {"uint8", {u8, u8, u8, s32}, "model", "model", "model", "model", false},
        {"signed in, unsigned out: signed C output from the lowest code", {s8, u8_out, s8, s32}, "model", relu_out, "model", "model", false},
        {"8-bit bias becomes a 32-bit one of input x weight scales", {s8, s8, s8, s8}, "model", "model", "model", s32_bias, false},
        {"4-bit weights in 8-bit containers", {s8, s8, s4, s32}, "model", "model",
         AIFormat(AIFormatType::SIGNED, 8, {0.5}, {AIZeroPoint(0)}, AIQuantizerType::UNIFORM).str(), "model", false},
        {"unsigned in, signed out: float", {u8, s8, s8, s32}, "f32", "f32", "f32", "f32", true},
        // Per channel, the dilated integer kernel serves it; per tensor there is none.
        {"int8 per-channel dilated stays integer", with(Spec{s8, s8, s8ch, s32ch}, [](Spec& s) {
             ValueMap m;
             m.insert_or_assign("H", Value(2));
             m.insert_or_assign("W", Value(1));
             s.dilation = Value(std::move(m));
         }), "model", "model", "model", "model", false},
        {"int8 per-tensor dilated: float", with(Spec{s8, s8, s8, s32}, [](Spec& s) {
             ValueMap m;
             m.insert_or_assign("H", Value(2));
             m.insert_or_assign("W", Value(1));
             s.dilation = Value(std::move(m));
         }), "f32", "f32", "f32", "f32", true},
        // Grouped (not depthwise): symmetric int8 weights take a body that walks groups, one weight
        // scale or one per channel; the unsigned kernels have no groups.
        {"int8 grouped, not depthwise, stays integer", with(Spec{s8, s8, s8, s32}, [](Spec& s) { s.groups = 2; }), "model", "model", "model", "model", false},
        {"int8 per-channel grouped stays integer", with(Spec{s8, s8, s8ch, s32ch}, [](Spec& s) { s.groups = 2; }), "model", "model", "model", "model", false},
        {"uint8 grouped: float", with(Spec{u8, u8, u8, s32}, [](Spec& s) { s.groups = 2; }), "f32", "f32", "f32", "f32", true},
        {"int8 depthwise stays integer", with(Spec{s8, s8, s8ch, s32ch}, [](Spec& s) { s.depthwise = true; s.groups = 4; s.num_filters = 2; }),
         "model", "model", "model", "model", false},
        // The dilated depthwise integer kernels (per channel, or one weight scale) pad with the
        // input zero point; padded with another value, there is none.
        {"int8 per-channel dilated padded depthwise stays integer", with(Spec{s8, s8, s8ch, s32ch}, [](Spec& s) {
             // Pad 2 on each side is what a 3-wide filter with dilation 2 needs to keep the size,
             // as it spans 2 x 2 + 1 = 5. A later row differs from this one just in pad_value = 3
             // and ends in float.
             s.depthwise = true; s.groups = 4; s.num_filters = 2; s.pad = {2, 2, 2, 2};
             ValueMap m;
             m.insert_or_assign("H", Value(2));
             m.insert_or_assign("W", Value(2));
             s.dilation = Value(std::move(m));
         }), "model", "model", "model", "model", false},
        {"int8 per-tensor dilated depthwise stays integer", with(Spec{s8, s8, s8, s32}, [](Spec& s) {
             s.depthwise = true; s.groups = 4; s.num_filters = 2;
             ValueMap m;
             m.insert_or_assign("H", Value(1));
             m.insert_or_assign("W", Value(2));
             s.dilation = Value(std::move(m));
         }), "model", "model", "model", "model", false},
        {"int8 per-channel dilated depthwise padded with another value: float", with(Spec{s8, s8, s8ch, s32ch}, [](Spec& s) {
             s.depthwise = true; s.groups = 4; s.num_filters = 2; s.pad = {2, 2, 2, 2}; s.pad_value = Value(3);
             ValueMap m;
             m.insert_or_assign("H", Value(2));
             m.insert_or_assign("W", Value(2));
             s.dilation = Value(std::move(m));
         }), "f32", "f32", "f32", "f32", true},
        {"binary with a 32-bit bias (the last entry is not looked at)", {binary(), binary(), binary(), s32}, "model", "model", "model", "model", false},
        {"16-bit with -1/+1 weights", {s16, s16, binary(), nullptr}, "model", "model", "model", "", false},
        {"-1/+1 in and weights, 16-bit out", {binary(), s16, binary(), nullptr}, "model", "model", "model", "", false},
        {"16-bit fixed point off the in-sensor run time: float", {s16, s16, s16, nullptr}, "f32", "f32", "f32", "", true},
        {"int8 in, 16-bit out: no kernel, float", {s8, s16, s8, nullptr}, "f32", "f32", "f32", "", true},
        {"float activations, 8-bit weights", {fl, fl, s8, nullptr}, "f32", "f32", "f32", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new layer per row, since the check writes formats, shapes and attributes such as
        // use_deep_kernels into the layer, and these would carry over into the next row.
        auto l = layer(c.spec);
        l->conv->check_c_implementation(&kTime, generic_context());
        EXPECT_EQ(c_view(*l->conv, "in_0"), c.in);
        EXPECT_EQ(c_view(*l->conv, "out_0"), c.out);
        EXPECT_EQ(c_view(*l->conv, "weights"), c.weights);
        // An empty text means that the spec has no bias, so the port is not asked for.
        if (!c.bias.empty()) {
            EXPECT_EQ(c_view(*l->conv, "bias"), c.bias);
        }
        EXPECT_EQ(warned_float(*l), c.warning);
        // The model formats are never touched.
        EXPECT_EQ(l->conv->get_format("in_0"), c.spec.in);
        EXPECT_EQ(l->conv->get_format("weights"), c.spec.w);
        // C shapes: channel-last activations and (CH, H, W, CH_IN) weights, but for a float depthwise.
        EXPECT_EQ(l->conv->get_shapes(Direction::INPUT, Implementation::C).at(0)->get_values(), (ShapeValues{8, 8, c.spec.cin}));
        EXPECT_EQ(l->conv->get_weight_shapes(Implementation::C).at("weights")->get_shape_map(), kOutFirst);
    }
}

// Each block uses a layer of its own and provokes a refusal or shows where one ends. Messages are
// compared whole where they are fixed, and by prefix (rfind(text, 0) == 0) where they go on to
// list formats. The kind matters as much as the text: NotImplementedError for what has no kernel,
// AssertionError for a layer that may not take the float path.
TEST(Conv2DCCheck, RefusalsAndTheirTexts) {
    const auto f32 = AIFormat::get_default_float32();
    const auto s8 = q(AIFormatType::SIGNED, 8, {0.5}), s16 = q(AIFormatType::SIGNED, 16, {0.5});
    const auto s8ch = q(AIFormatType::SIGNED, 8, channel_scales(32));
    const auto boolean = std::make_shared<const AIFormat>(AIFormatType::BOOL, 8);
    const auto i32 = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 32);  // no scale, no zero point
    {
        auto l = layer({s8, boolean, s8});
        EXPECT_EQ(message_of<NotImplementedError>([&] { l->conv->check_c_implementation(&kTime, generic_context()); }),
                  "CONV_2D with output type " + boolean->str() + " not supported");
    }
    {
        // A 32-bit integer bias without a scale beside float operands leaves its codes without a
        // meaning in real numbers. The check does not guess one; it lists the operands by port
        // name and stops.
        auto l = layer({f32, f32, f32, i32});
        const std::string m = message_of<NotImplementedError>([&] { l->conv->check_c_implementation(&kTime, generic_context()); });
        EXPECT_EQ(m.rfind("CONV_2D with operands {'in_0': ", 0), 0u) << m;
        EXPECT_NE(m.find("'bias': " + i32->str()), std::string::npos) << m;
    }
    {
        // No kernel and a pad value the float kernels cannot honour: float formats stay set.
        auto l = layer({s16, s8, s8, nullptr, {3, 3}, {1, 1}, {1, 1, 1, 1}});
        // The pad value is set on the finished layer, after the spec has given it 0. The formats
        // (16-bit in, 8-bit out) have no integer kernel, and -128 rules out the float ones, so
        // both ways are closed.
        l->conv->set_attribute("pad_value", Value(-128));
        const std::string m = message_of<NotImplementedError>([&] { l->conv->check_c_implementation(&kTime, generic_context()); });
        EXPECT_EQ(m.rfind("CONV_2D (padded with -128) with formats {", 0), 0u) << m;
        EXPECT_EQ(l->conv->get_format("c_out_0"), f32);
    }
    {
        auto l = layer({s8, s16, s8});
        // 8-bit in and 16-bit out would fall back to float, but the float path refuses a layer
        // with scale and offset parameters, so the fallback itself becomes the error.
        l->conv->set_attribute("use_scale_offset", Value(true));
        l->conv->set_format("scale", f32);
        l->conv->set_format("offset", f32);
        EXPECT_EQ(message_of<AssertionError>([&] { l->conv->check_c_implementation(&kTime, generic_context()); }),
                  "Fallback on float of layer with scale and offset");
    }
    {
        // Per-channel deep kernels cannot pad: a padded convolution takes the regular per-channel
        // kernel, which pads with the input zero point; with a pad value no kernel of ours pads
        // with, the pad must have moved out before the C check.
        Spec s{s8, s8, s8ch, nullptr, {3, 3}, {1, 1}, {1, 1, 1, 1}};
        // 32 input channels are above the deep-kernel threshold, so the padding alone decides
        // here: padded takes the regular kernel, unpadded the deep one. The spec is edited between
        // the three layers, which is possible because each layer has been given its own attributes
        // when it was built.
        s.cin = 32;
        s.co = 32;
        s.num_filters = 32;
        auto l = layer(s);
        l->conv->check_c_implementation(&kTime, generic_context());
        EXPECT_FALSE(l->conv->get_attribute("use_deep_kernels").as_bool());
        EXPECT_EQ(l->conv->get_c_functions().at(1), "forward_conv2d_sssa8_ch");
        s.pad_value = Value(3);
        auto v = layer(s);
        EXPECT_EQ(message_of<NotImplementedError>([&] { v->conv->check_c_implementation(&kTime, generic_context()); }),
                  "Pad value of layer conv not supported");
        // Without padding the pad value of 3 no longer matters: the same spec that was just
        // refused is accepted, and the deep kernel becomes available.
        s.pad = {0, 0, 0, 0};
        auto u = layer(s);
        u->conv->check_c_implementation(&kTime, generic_context());
        EXPECT_TRUE(u->conv->get_attribute("use_deep_kernels").as_bool());
    }
    {
        // 8-bit bias codes of a zero point of their own (a DequantizeLinear's) are no refusal: they
        // become int32 codes of zero point 0 at input x weight scale, (c - 3) x 0.25 = (c - 3) x
        // (0.5 x 0.5). They stopped once with "Bias with zero value different from 0".
        const auto zero3 = q(AIFormatType::SIGNED, 8, {0.25}, 3);
        auto l = layer({s8, s8, s8, zero3});
        // A parameter record is a map with its array under "values", and the position of the
        // record counts: weights first, bias second. The bias is read back from record 1 after the
        // check has replaced the codes.
        auto record = [](NdArray a) {
            auto r = std::make_shared<ValueMap>();
            r->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(a))));
            return r;
        };
        l->conv->set_params({record(NdArray::zeros({8, 3, 3, 4}, DType::Int8)),
                             record(NdArray::from_values<std::int8_t>({3, 4, 0, 127, -128, 5, 2, 3}))});
        l->conv->check_c_implementation(&kTime, generic_context());
        const NdArray& codes = *l->conv->get_params()[1]->at("values").as_array();
        EXPECT_EQ(codes.dtype(), DType::Int32);
        // Each code loses its zero point of 3: 4 becomes 1, 127 becomes 124 and -128 becomes -131.
        // That last value no longer fits 8 bits, which is why the data type has to change along
        // with the values.
        EXPECT_EQ(codes.to_int64s(), (std::vector<std::int64_t>{0, 1, -3, 124, -131, 2, -1, 0}));
        EXPECT_EQ(l->conv->get_format("bias")->get_zero_ints(), (std::vector<std::int64_t>{0}));
        EXPECT_EQ(*l->conv->get_format("c_bias")->get_scale(), (std::vector<double>{0.25}));
    }
}

// Deep kernels: more input channels than the threshold (option, else 16 for memory and 8
// otherwise), not 16 or fewer at stride 2, not depthwise.
TEST(Conv2DCCheck, DeepKernelDecision) {
    const auto s8 = q(AIFormatType::SIGNED, 8, {0.5});
    struct Case {
        std::int64_t cin;
        V stride;
        OptimizationObjective objective;
        std::optional<int> option;
        bool depthwise, deep;
    };
    // The threshold must be exceeded, not reached: 8 channels stay regular and 9 go deep, and for
    // the memory objective the same holds for 16 and 17. Stride 2 adds its own limit at 16. An
    // option of 24 keeps 20 channels regular, while 0 counts as not set, so 20 > 8 goes deep
    // again.
    const std::vector<Case> cases{
        {8, {1, 1}, kTime, {}, false, false},
        {9, {1, 1}, kTime, {}, false, true},
        {16, {2, 2}, kTime, {}, false, false},
        {17, {2, 2}, kTime, {}, false, true},
        {16, {1, 1}, OptimizationObjective::ACTIVATION_MEMORY, {}, false, false},
        {17, {1, 1}, OptimizationObjective::ACTIVATION_MEMORY, {}, false, true},
        {20, {1, 1}, kTime, 24, false, false},
        {20, {1, 1}, kTime, 0, false, true},  // 0 is the default
        {32, {1, 1}, kTime, {}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("cin {} stride {} option {} depthwise {}", c.cin, c.stride[0], c.option.value_or(-1), c.depthwise));
        Spec s{s8, s8, s8};
        s.cin = c.cin;
        s.stride = c.stride;
        s.depthwise = c.depthwise;
        // A depthwise layer has as many groups as input channels. 32 channels at stride 1 would
        // otherwise be deep, so that row shows that being depthwise rules it out.
        if (c.depthwise) s.groups = c.cin;
        // The context is made per row: setting the option on the shared generic_context would
        // carry it over into other rows and tests.
        Context ctx;
        if (c.option) ctx.set_option("optimize.channel_deep_threshold", *c.option);
        auto l = layer(s);
        l->conv->check_c_implementation(&c.objective, &ctx);
        EXPECT_EQ(l->conv->get_attribute("use_deep_kernels").as_bool(), c.deep);
    }
}

// The scale of a 32-bit bias is input scale x weight scale per channel, to 1 %: on scales near
// 1e-4 a doubled scale is a malformed model, and a per-tensor weight scale is compared with
// every bias channel.
TEST(Conv2DCCheck, BiasScaleIsCheckedRelativelyOnEveryChannel) {
    const auto in = q(AIFormatType::SIGNED, 8, {0.02});
    const std::vector<double> w_scales{0.005, 0.01};
    // The product is taken in float32 and then widened, the way the error text reports it. 0.02 x
    // 0.005 computed in double would print different digits, and the comparison of messages would
    // fail.
    auto expect = [](double i, double w) { return static_cast<double>(static_cast<float>(i) * static_cast<float>(w)); };
    struct Case {
        const char* what;
        std::vector<double> w, bias;
        std::string error;  // "" accepted
    };
    // A relative limit of 1 % accepts a factor of 1.005 and refuses 2. The messages name channel 1
    // because channel 0 is right in the failing rows. A single scale is reused for the missing
    // channels on either side: one bias scale of about 0.0001 is held against the 0.0002 expected
    // on channel 1.
    const std::vector<Case> cases{
        {"exact per channel", w_scales, {expect(0.02, 0.005), expect(0.02, 0.01)}, ""},
        {"within 1 %", w_scales, {expect(0.02, 0.005) * 1.005, expect(0.02, 0.01)}, ""},
        {"doubled on channel 1", w_scales, {expect(0.02, 0.005), 2 * expect(0.02, 0.01)},
         fmt::format("Model is malformed: wrong bias format for conv channel 1: {} vs. {}", 2 * expect(0.02, 0.01), expect(0.02, 0.01))},
        {"per-tensor weights, second bias channel wrong", {0.005}, {expect(0.02, 0.005), 3 * expect(0.02, 0.005)},
         fmt::format("Model is malformed: wrong bias format for conv channel 1: {} vs. {}", 3 * expect(0.02, 0.005), expect(0.02, 0.005))},
        {"one bias scale for two channels", w_scales, {expect(0.02, 0.005)},
         fmt::format("Model is malformed: wrong bias format for conv channel 1: {} vs. {}", expect(0.02, 0.005), expect(0.02, 0.01))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Spec s{in, in, q(AIFormatType::SIGNED, 8, c.w), q(AIFormatType::SIGNED, 32, c.bias)};
        s.co = 2;
        s.num_filters = 2;
        auto l = layer(s);
        // An accepted bias keeps the model's own format object in the C view, even when its scale
        // was half a percent off; the check compares scales but does not correct them.
        if (c.error.empty()) {
            l->conv->check_c_implementation(&kTime, generic_context());
            EXPECT_EQ(c_view(*l->conv, "bias"), "model");
        } else {
            EXPECT_EQ(message_of<InvalidModelError>([&] { l->conv->check_c_implementation(&kTime, generic_context()); }), c.error);
        }
    }
}

TEST(Conv2DCCheck, WeightShapesAndChannelFirst) {
    const auto f32 = AIFormat::get_default_float32();
    const auto s8 = q(AIFormatType::SIGNED, 8, {0.5}), s32 = q(AIFormatType::SIGNED, 32, {0.25});
    {
        // Float and integer depthwise alike: (CH, H, W, CH_IN), the layout the library's
        // depthwise kernels read (the glow float depthwise models of the generate test show it).
        Spec s{f32, f32, f32};
        s.depthwise = true;
        s.groups = 4;
        s.num_filters = 2;
        auto l = layer(s);
        l->conv->check_c_implementation(&kTime, generic_context());
        const auto& w = *l->conv->get_weight_shapes(Implementation::C).at("weights");
        EXPECT_EQ(w.get_shape_map(), kOutFirst);
        EXPECT_EQ(w.get_values(), (ShapeValues{8, 3, 3, 1}));
        // The same spec is reused with 8-bit formats and a new layer, so the formats are the one
        // difference between the two results.
        s.in = s.out = s.w = s8;
        auto i = layer(s);
        i->conv->check_c_implementation(&kTime, generic_context());
        EXPECT_EQ(i->conv->get_weight_shapes(Implementation::C).at("weights")->get_values(), (ShapeValues{8, 3, 3, 1}));
    }
    {
        // One-dimensional: W = 1; the bias shape is the model's own object.
        Spec s{s8, s8, s8, s32, {5, 1}};
        // The filter {5, 1} has two entries but the weight has three axes, (8, 5, 4). The C view
        // puts W = 1 before the input channels and gets (8, 5, 1, 4), without moving an element.
        s.one_d = true;
        auto l = layer(s);
        l->conv->check_c_implementation(&kTime, generic_context());
        const auto& c = l->conv->get_weight_shapes(Implementation::C);
        EXPECT_EQ(c.at("weights")->get_values(), (ShapeValues{8, 5, 1, 4}));
        // Compared as pointers: the bias shape object is passed on and not copied, so an in-place
        // change made through one view would show in the other.
        EXPECT_EQ(c.at("bias"), l->conv->get_weight_shapes(Implementation::DL).at("bias"));
        EXPECT_EQ(c.size(), 2u);
    }
    {
        // Enabled channel first: default types, channel-first input, channel-last output, the
        // weights in the one depthwise layout (the channel-first kernels read the filters as the
        // channel-last ones do); nothing of the scheme rows (no deep-kernel decision).
        Spec s{s8, s8, s8, s32};
        s.depthwise = true;
        s.groups = 4;
        s.num_filters = 2;
        auto l = layer(s);
        // The flag is set directly, as the channel-first rewrite sets it in optimize; that rewrite
        // would refuse this layer, whose producer is neither an activation nor a convolution. It
        // has to be set before the check, which reads it to choose the path.
        l->conv->_enabled_channel_first_implementation = true;
        l->conv->check_c_implementation(&kTime, generic_context());
        EXPECT_EQ(c_view(*l->conv, "weights"), "model");
        EXPECT_EQ(l->conv->get_shapes(Direction::INPUT, Implementation::C).at(0)->get_values(),
                  (l->conv->get_shapes(Direction::INPUT, Implementation::DL).at(0)->to_c_channel_first().get_values()));
        EXPECT_TRUE(l->conv->get_shapes(Direction::OUTPUT, Implementation::C).at(0)->is_channel_last());
        const auto& w = *l->conv->get_weight_shapes(Implementation::C).at("weights");
        EXPECT_EQ(w.get_shape_map(), kOutFirst);
        EXPECT_EQ(w.get_values(), (ShapeValues{8, 3, 3, 1}));
        // The attribute is absent here rather than false, so code that reads it after the check
        // needs a default, as the test over the shared models passes one.
        EXPECT_FALSE(l->conv->is_attribute("use_deep_kernels"));
    }
    {
        // set_all_float: float everywhere, depthwise weights in the one depthwise layout.
        Spec s{s8, s8, s8};
        s.depthwise = true;
        s.groups = 4;
        auto l = layer(s);
        // set_all_float works without a preceding check: it fills the formats and the weight
        // shapes of the C view by itself.
        l->conv->set_all_float();
        EXPECT_EQ(l->conv->get_format("c_weights"), f32);
        EXPECT_EQ(l->conv->get_weight_shapes(Implementation::C).at("weights")->get_values(), (ShapeValues{8, 3, 3, 1}));
    }
}

// Of the combinations tried, true with the output direction is the one granted, and that for
// per-channel weights on a convolution that is not depthwise. Leaving the direction out is refused
// too. The head of a channel-first chain relies on this answer, as its output is switched while
// its input stays.
TEST(Conv2DCCheck, ChannelPositionSwitch) {
    const auto s8 = q(AIFormatType::SIGNED, 8, {0.5});
    const auto s8ch = q(AIFormatType::SIGNED, 8, channel_scales(8));
    auto l = layer({s8, s8, s8ch});
    EXPECT_TRUE(l->conv->can_switch_channel_position(true, Direction::OUTPUT));
    EXPECT_FALSE(l->conv->can_switch_channel_position(false, Direction::OUTPUT));
    EXPECT_FALSE(l->conv->can_switch_channel_position(true, Direction::INPUT));
    EXPECT_FALSE(l->conv->can_switch_channel_position(true));
    auto per_tensor = layer({s8, s8, s8});
    EXPECT_FALSE(per_tensor->conv->can_switch_channel_position(true, Direction::OUTPUT));
    Spec dw{s8, s8, s8ch};
    dw.depthwise = true;
    dw.groups = 4;
    EXPECT_FALSE(layer(dw)->conv->can_switch_channel_position(true, Direction::OUTPUT));
}

// The pass: every layer in graph order; a failing layer stops the run with its kind kept,
// naming the layer and its formats.
TEST(CMapper, ChecksEveryLayerAndNamesTheOneThatFails) {
    const auto s8 = q(AIFormatType::SIGNED, 8, {0.5}), s16 = q(AIFormatType::SIGNED, 16, {0.5});
    auto make = [&](const std::string& name, AIFormatPtr out) {
        // layer() also puts the convolution into a graph of its own. The holder is returned, and
        // not just the convolution, because the convolution logs through the holder's logger and
        // would otherwise be left with a dangling pointer.
        auto l = layer({s8, std::move(out), s8});
        l->conv->set_name(name);
        return l;
    };
    {
        testing_support::PassRun run;
        auto owned = make_owned<AINetwork>("net");
        // The plain pointer is taken before ownership moves into the run, as the network is still
        // needed to add the graph.
        AINetwork* net = owned.get();
        run.ir.set_network(std::move(owned));
        auto g = net->add_graph(&run.context(), "main", true);
        auto a = make("a", s8), b = make("b", s16);
        g->add_layer(a->conv);
        g->add_layer(b->conv, {{a->conv, 0}});
        CMapper pass;
        pass.initialize(run.ir);
        // An 8-bit input with a 16-bit output has no integer kernel, so layer b turns to float.
        // That is a fallback and not a failure: the pass still reports SUCCESS, and layer a keeps
        // its integer view.
        EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);
        EXPECT_EQ(c_view(*a->conv, "out_0"), "model");
        EXPECT_EQ(c_view(*b->conv, "out_0"), "f32");
    }
    {
        testing_support::PassRun run;
        auto owned = make_owned<AINetwork>("net");
        AINetwork* net = owned.get();
        run.ir.set_network(std::move(owned));
        auto g = net->add_graph(&run.context(), "main", true);
        auto a = make("a", s8);
        auto src = testing_support::stand_in("src");
        // The convolution comes first and the bare layer second. src has no C check of its own, so
        // the pass fails on it after a has been mapped, and what was written to a stays.
        g->add_layer(a->conv);
        g->add_layer(src, {{a->conv, 0}});
        CMapper pass;
        pass.initialize(run.ir);
        const std::string m = message_of<NotImplementedError>([&] { pass.exec(); });
        // The layer's own message stays in front, and the pass appends the layer name and its
        // formats. The exception kind is kept, so callers can still tell an unsupported layer from
        // a malformed model.
        EXPECT_EQ(m.rfind("C implementation check of layer class", 0), 0u) << m;
        EXPECT_NE(m.find("(C mapping of layer src, formats "), std::string::npos) << m;
        EXPECT_EQ(c_view(*a->conv, "in_0"), "model");  // the layer before was checked
    }
}

// A float activation of another width than float32 stops the mapping before the layer's own check
// (its float kernels would read float32 from float64 or float16 bytes); a float32 one goes on to it.
TEST(CMapper, RefusesFloatActivationsOfOtherWidths) {
    const auto f64 = std::make_shared<const AIFormat>(AIFormatType::FLOAT, 64);
    const auto f16 = std::make_shared<const AIFormat>(AIFormatType::FLOAT, 16);
    struct Case {
        std::string port;
        AIFormatPtr format;
        std::string want;
    };
    // The bare layer has no C check, so reaching the message about the missing implementation
    // shows that the width test let the format through. That is the case for float32 and for a
    // port that is not an activation, even at 64 bits.
    const std::vector<Case> cases = {
        {"in_0", f64, "Identity s: in_0 of format (FLOAT, 64 bit, C Size: 64 bits) (float32 only)"},
        {"out_0", f16, "Identity s: out_0 of format (FLOAT, 16 bit, C Size: 16 bits) (float32 only)"},
        {"in_0", AIFormat::get_default_float32(), "C implementation check of layer class"},
        // A table of the layer, not an activation, is the renderer's concern.
        {"weights", f64, "C implementation check of layer class"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port + " " + c.format->str());
        testing_support::PassRun run;
        auto owned = make_owned<AINetwork>("net");
        AINetwork* net = owned.get();
        run.ir.set_network(std::move(owned));
        auto g = net->add_graph(&run.context(), "main", true);
        auto s = testing_support::stand_in("s");
        s->set_format(c.port, c.format);
        g->add_layer(s);
        CMapper pass;
        pass.initialize(run.ir);
        const std::string m = message_of<NotImplementedError>([&] { pass.exec(); });
        EXPECT_EQ(m.rfind(c.want, 0), 0u) << m;
    }
}

// Every convolution of the shared TFLite models passes the check, the padded per-channel deep
// ones once the pad-before rewrite has handed them over unpadded; with the C view the check sets,
// the kernel is the one of the kernel table for the model formats.
TEST(Conv2DCCheck, EverySharedTfliteConvolution) {
    // The models are optional data: without the index the test is skipped and not failed. The
    // count at the end guards the other way, since more than 90 convolutions must have been
    // checked and a nearly empty directory cannot pass unnoticed.
    if (!fs::exists(kModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    Context context;
    context.set_option("env._USE_TF_FORMATS", true);
    const TfliteHelper helper;
    int checked = 0, fell_back = 0, pad_refused = 0;
    std::map<std::string, int> kernels;
    std::vector<std::string> refused;
    for (const auto& e : fs::recursive_directory_iterator(kModels)) {
        if (e.path().extension() != ".tflite") continue;
        std::shared_ptr<const TfliteModel> model;
        try {
            model = TfliteModel::load(e.path().string());
        } catch (const Exception&) {
            continue;  // models the reader refuses are the reader's tests' concern
        }
        for (int i = 0; i < model->operator_count(); ++i) {
            const auto& op = model->op(i);
            const std::string type = helper.get_layer_type(*model, op);
            if (type != "CONV_2D" && type != "DEPTHWISE_CONV_2D") continue;
            SCOPED_TRACE(fmt::format("{} op {}", e.path().filename().string(), i));
            const auto& in_t = model->tensor(op.inputs()->Get(0));
            const auto& out_t = model->tensor(op.outputs()->Get(0));
            // The importer is handed the output format and returns a description with the weight
            // side filled in. The input format is added to that description below, before the
            // layer is made from it.
            const auto rec = import_tflite_conv(nullptr, context, *model, op, helper, {{"out_0", helper.to_ir_format(context, &out_t)}});
            AILayerDescription d = rec.description;
            d.name = fmt::format("conv_{}", i);
            d.formats.insert_or_assign("in_0", helper.to_ir_format(context, &in_t));
            auto conv = make_layer<Conv2D>(std::move(d));
            // Activation shapes come from the tensors of the file and not from compute_shapes, so
            // the check sees what the model declares.
            conv->set_shapes({std::make_shared<AIShape>(*extract_shape(in_t), true)}, Direction::INPUT, Implementation::DL);
            conv->set_shapes({std::make_shared<AIShape>(*extract_shape(out_t), true)}, Direction::OUTPUT, Implementation::DL);
            conv->set_context(generic_context());
            // A graph per operator with one bare producer gives the convolution the input edge
            // that the pad rule needs, without importing the rest of the model.
            AIGraph graph;
            auto producer = testing_support::stand_in("src");
            graph.add_layer(producer);
            graph.add_layer(conv, {{producer, 0}});
            // A padded deep convolution keeps its padding (our regular per-channel kernel pads it);
            // the Part's rule would move it out, our dispatch does not.
            const bool pad_before = conv->can_be_optimized(&graph, RewriteKind::OPT_PAD_BEFORE_CONV2D, nullptr, generic_context(), &kTime);
            EXPECT_FALSE(pad_before);
            // The rule itself may still say yes. Such convolutions are counted and listed in the
            // printed summary, while the dispatch above must refuse each of them.
            if (conv->_can_be_optimized_pad_before_conv2d(&graph, generic_context(), &kTime)) {
                ++pad_refused;
                refused.push_back(fmt::format("{} op {}", e.path().filename().string(), i));
            }
            conv->check_c_implementation(&kTime, generic_context());
            // A deep kernel cannot pad, so padding and use_deep_kernels must not both hold after
            // the check. The default covers layers on which the attribute was not set.
            EXPECT_FALSE(conv->has_pad() && conv->get_attribute("use_deep_kernels", Value(false)).truthy());
            ++checked;
            // Float in the C view counts as a fallback when the model's own output is not float;
            // without the second condition a float model would be counted too.
            const bool fallback = conv->get_format("c_out_0") == AIFormat::get_default_float32() &&
                                  !conv->get_format("out_0")->is_float();
            fell_back += fallback;
            // The kernel table's answer for the model's formats (float ones after a fallback).
            const std::string k = conv->get_c_functions().at(1);
            for (const char* key : {"in_0", "out_0", "weights"})
                conv->set_format(std::string("c_") + key, fallback ? AIFormat::get_default_float32() : conv->get_format(key));
            EXPECT_EQ(k, conv->get_c_functions().at(1));
            ++kernels[k];
        }
    }
    std::vector<std::string> rows;
    for (const auto& [k, n] : kernels) rows.push_back(fmt::format("{} {}", k, n));
    std::cout << fmt::format("checked {}, float fallbacks {}, padded deep kept padded in the regular kernel {} ({})\n  {}\n", checked, fell_back,
                             pad_refused, fmt::join(refused, ", "), fmt::join(rows, "\n  "));
    EXPECT_GT(checked, 90);
}


// Depthwise 8-bit weights regrouped for the integer kernels: the element at row-major position
// ((h*W + w)*CI + ci)*CO + co of the new array is the old weight [co, h, w, ci] (the transpose
// (1, 2, 3, 0) read row-major), declared (CH', H, W, CH_IN'). A grouped conv's stay as they are:
// the integer bodies read them (out, fh, fw, in / groups), as the float one does (re-laid, a
// 2-group uint8 conv gave l2r 0.76 against ONNX Runtime).
TEST(Conv2DWeights, RegroupedForTheIntegerKernels) {
    const auto s8 = q(AIFormatType::SIGNED, 8, {0.5});
    struct Case {
        const char* what;
        bool depthwise;
        std::int64_t groups, num_filters, ch, ch_in;
        ShapeValues c_shape;  // "" when not re-laid
    };
    // The depthwise row has 2 x 3 x 3 x 8 = 144 elements, and its new shape (8, 3, 3, 2) has as
    // many: regrouping reorders the weights and redraws the axes but neither gains nor loses an
    // element. An empty shape marks the rows that must come back unchanged, among them a depthwise
    // one with a single filter.
    const std::vector<Case> cases{
        {"grouped", false, 4, 8, 8, 2, {}},
        {"depthwise", true, 8, 4, 2, 8, {8, 3, 3, 2}},
        {"one group", false, 1, 8, 8, 2, {}},
        {"one filter", true, 4, 1, 4, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Spec s{s8, s8, s8};
        s.depthwise = c.depthwise;
        s.groups = c.groups;
        s.num_filters = c.num_filters;
        auto l = layer(s);
        Conv2D& conv = *l->conv;
        const ShapeValues sizes{c.ch, 3, 3, c.ch_in};
        // layer() has given the weights the shape of an ordinary convolution from 4 to 8 channels,
        // so both views are overwritten with the sizes of the row. The C check is not run here;
        // c_out_0 is set by hand to supply the integer output format.
        conv.get_weight_shapes(Implementation::DL).insert_or_assign("weights", std::make_shared<AIShape>(sizes, kOutFirst));
        conv.get_weight_shapes(Implementation::C).insert_or_assign("weights", std::make_shared<AIShape>(sizes, kOutFirst));
        conv.set_format("c_out_0", s8);
        // The weights are filled with 0, 1, 2, ..., so that a value tells its own old position.
        // That is what lets the loops below check the order and not just the shape.
        const std::int64_t n = c.ch * 9 * c.ch_in;
        auto rec = std::make_shared<ValueMap>();
        rec->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::arange(n, DType::Float32).reshape(NdShape{c.ch, 3, 3, c.ch_in}))));
        conv.set_params({rec});
        conv.resize_weights(nullptr);
        const NdArray& out = *conv.get_params()[0]->at("values").as_array();
        const auto& cs = *conv.get_weight_shapes(Implementation::C).at("weights");
        if (c.c_shape.empty()) {
            EXPECT_EQ(cs.get_values(), sizes);
            EXPECT_EQ(out.to_doubles(), NdArray::arange(n, DType::Float32).to_doubles());
            continue;
        }
        EXPECT_EQ(cs.get_values(), c.c_shape);
        EXPECT_EQ(cs.get_shape_map(), kOutFirst);
        const std::vector<double> got = out.to_doubles();
        ASSERT_EQ(static_cast<std::int64_t>(got.size()), n);
        for (std::int64_t co = 0; co < c.ch; ++co)
            for (std::int64_t h = 0; h < 3; ++h)
                for (std::int64_t w = 0; w < 3; ++w)
                    for (std::int64_t ci = 0; ci < c.ch_in; ++ci) {
                        // With ch = 2 and ch_in = 8, filter 1 at h = w = ci = 0 was element ((1 x
                        // 3 + 0) x 3 + 0) x 8 + 0 = 72 and lands on position (0 x 8 + 0) x 2 + 1 =
                        // 1: the filters, outermost before, now vary fastest. Since the values
                        // equal the old indices, got[1] must read 72.
                        const std::int64_t old_index = ((co * 3 + h) * 3 + w) * c.ch_in + ci;
                        const std::int64_t new_index = ((h * 3 + w) * c.ch_in + ci) * c.ch + co;
                        ASSERT_EQ(got[static_cast<std::size_t>(new_index)], static_cast<double>(old_index));
                    }
    }
    {
        // Two weights a channel for four filters each: no regrouping exists; a model error,
        // weights kept.
        Spec s{s8, s8, s8};
        s.depthwise = true;
        s.groups = 4;
        s.num_filters = 4;
        auto l = layer(s);
        const ShapeValues sizes{6, 3, 3, 2};
        l->conv->get_weight_shapes(Implementation::DL).insert_or_assign("weights", std::make_shared<AIShape>(sizes, kOutFirst));
        l->conv->get_weight_shapes(Implementation::C).insert_or_assign("weights", std::make_shared<AIShape>(sizes, kOutFirst));
        l->conv->set_format("c_out_0", s8);
        auto rec = std::make_shared<ValueMap>();
        rec->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::arange(108, DType::Float32).reshape(NdShape{6, 3, 3, 2}))));
        l->conv->set_params({rec});
        // The error is raised before the C shape is written, so the sizes still read (6, 3, 3, 2),
        // which are the 108 elements the message mentions.
        const std::string m = message_of<InvalidModelError>([&] { l->conv->resize_weights(nullptr); });
        EXPECT_NE(m.find("conv: weights of 108 elements in C shape"), std::string::npos) << m;
        EXPECT_EQ(l->conv->get_weight_shapes(Implementation::C).at("weights")->get_values(), sizes);
    }
}

// The overlay permissions: each kind of convolution opens only its own; none revokes.
TEST(Conv2DRewrites, OverlayPermissions) {
    const auto s8 = q(AIFormatType::SIGNED, 8, {0.5});
    Spec regular{s8, s8, s8};
    Spec dw{s8, s8, s8};
    dw.depthwise = true;
    dw.groups = 4;
    Spec pw{s8, s8, s8, nullptr, {1, 1}};
    struct Case {
        const char* what;
        Spec spec;
        bool conv2d, depthwise, pointwise;
    };
    for (const auto& c : std::vector<Case>{{"regular", regular, true, false, false},
                                           {"depthwise", dw, false, true, false},
                                           {"pointwise", pw, false, false, true}}) {
        SCOPED_TRACE(c.what);
        const std::vector<std::pair<RewriteKind, bool>> kinds{{RewriteKind::OPT_ALLOW_CONV2D_OVERLAY, c.conv2d},
                                                             {RewriteKind::OPT_ALLOW_DEPTHWISE_OVERLAY, c.depthwise},
                                                             {RewriteKind::OPT_ALLOW_POINTWISE_OVERLAY, c.pointwise}};
        for (const auto& [kind, allowed] : kinds) {
            // A fresh layer per permission, because optimize records the answer in
            // _allow_use_overlay and a granted one would still be set for the next kind. optimize
            // is called even where can_be_optimized said no, to show that the flag then remains
            // false.
            auto l = layer(c.spec);
            EXPECT_EQ(l->conv->can_be_optimized(&l->graph, kind, nullptr, generic_context(), &kTime), allowed);
            EXPECT_FALSE(l->conv->optimize(&l->graph, kind, nullptr, nullptr));  // the graph never changes
            EXPECT_EQ(l->conv->_allow_use_overlay, allowed);
        }
    }
    // Splitting and pruning are routed to their own rewrites: a lone pointwise convolution feeds
    // nothing to prune, and a split through the standard factory cuts the convolution into its
    // tiles: input, four slices, four tiles and their concatenation (their own tests are
    // test_conv_2d_split.cpp and test_conv_2d_prune.cpp).
    {
        auto l = layer(pw);
        EXPECT_FALSE(l->conv->can_be_optimized(&l->graph, RewriteKind::OPT_ZERO_CHANNEL_PRUNE, nullptr, generic_context(), &kTime));
        EXPECT_TRUE(l->conv->can_be_optimized(&l->graph, RewriteKind::OPT_SPLIT_TENSORS, nullptr, generic_context(), &kTime));
        // Taken as chosen: alone, the memory decision would keep it whole.
        l->conv->_split_chosen = true;
        l->conv->_split_chain_end = true;
        EXPECT_TRUE(l->conv->optimize(&l->graph, RewriteKind::OPT_SPLIT_TENSORS, &AILayerFactory::standard(), nullptr));
        // 1 input + 4 slices + 4 tiles + 1 concatenation = 10, so the original convolution is no
        // longer among the layers.
        EXPECT_EQ(l->graph.get_layers().size(), 10u);
    }
}


// Degenerate scales (+inf or 0) on all-zero weights: whole tensor -> 1.0 and the input scale;
// per channel -> 1.0 for the zero channel and the input scale (times the weight scale for a
// zero bias) for its bias. Every refusal leaves the formats as they were, a repair that changed
// scales says so, and the format objects shared with other keys are never changed.
TEST(Conv2DFormatsFixer, DegenerateScalesOnZeroWeights) {
    const double inf = std::numeric_limits<double>::infinity();
    const auto in = q(AIFormatType::SIGNED, 8, {0.25});
    struct Case {
        const char* what;
        std::vector<double> w_scales, b_scales;
        std::vector<double> weights;  // 2 channels x 2 values (CH, H, W, CH_IN) = (2, 1, 1, 2)
        std::vector<double> bias;
        std::vector<double> want_w, want_b;  // empty: an error
        std::string error;
        bool changed;
    };
    // A degenerate weight scale becomes 1.0, and the bias scale becomes input scale x weight
    // scale, here 0.25 x 1.0 = 0.25. Where the weight scale of 0.75 is sound, the zero bias gets
    // 0.25 x 0.75 = 0.1875. Replacement is allowed just where the values concerned are 0, since a
    // zero means 0 at whatever scale.
    const std::vector<Case> cases{
        {"whole tensor infinite", {inf}, {inf}, {0, 0, 0, 0}, {0, 0}, {1.0}, {0.25}, "", true},
        {"whole tensor zero", {0.0}, {0.0}, {0, 0, 0, 0}, {0, 0}, {1.0}, {0.25}, "", true},
        {"whole tensor, a weight not zero", {inf}, {inf}, {0, 1, 0, 0}, {0, 0}, {}, {},
         "Value different from 0 in weights of conv which have infinite scale", false},
        {"whole tensor, bias scale finite", {inf}, {0.5}, {0, 0, 0, 0}, {0, 0}, {}, {}, "Unexpected bias scale: [0.5]", false},
        {"channel 1 zero", {0.5, inf}, {0.125, inf}, {3, 4, 0, 0}, {7, 0}, {0.5, 1.0}, {0.125, 0.25}, "", true},
        {"bias of a live channel degenerate, bias 0", {0.5, 0.75}, {0.125, 0.0}, {3, 4, 5, 6}, {7, 0}, {0.5, 0.75},
         {0.125, 0.25 * 0.75}, "", true},
        {"channel 1 zero scale but a value", {0.5, inf}, {0.125, inf}, {3, 4, 0, 2}, {7, 0}, {}, {},
         "Unexpected value 2 with scale inf in weights of channel 1 of conv", false},
        {"degenerate bias with a value", {0.5, 0.75}, {0.125, inf}, {3, 4, 5, 6}, {7, 9}, {}, {},
         "Unexpected bias scale for channel 1 of conv (weight scale is 0.75)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto w = q(AIFormatType::SIGNED, 8, c.w_scales), b = q(AIFormatType::SIGNED, 32, c.b_scales);
        // A 1x1 filter with 2 input and 2 output channels leaves four weights, two per output
        // channel in the order given: {3, 4, 0, 0} makes channel 1 the zero one.
        Spec s{in, in, w, b, {1, 1}};
        s.cin = 2;
        s.co = 2;
        s.num_filters = 2;
        auto l = layer(s);
        Conv2D& conv = *l->conv;
        // The C view points to the same format object as the model view. A repair done in place
        // would change both; the checks at the end require new scales under the model key and the
        // old ones behind this key.
        conv.set_format("c_weights", w);  // shared with the model key
        auto rec = [](const std::vector<double>& v, NdShape shape) {
            auto r = std::make_shared<ValueMap>();
            r->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::from_doubles(v, std::move(shape), DType::Float32))));
            return r;
        };
        conv.set_params({rec(c.weights, {2, 1, 1, 2}), rec(c.bias, {2})});
        // The answer is yes even for the rows that then fail: the values are judged in optimize,
        // and that is where the error arises.
        EXPECT_TRUE(conv.can_be_optimized(&l->graph, RewriteKind::OPT_FORMATS_FIXER, nullptr, generic_context(), &kTime));
        if (!c.error.empty()) {
            EXPECT_EQ(message_of<InvalidModelError>([&] { conv.optimize(&l->graph, RewriteKind::OPT_FORMATS_FIXER, nullptr, nullptr); }), c.error);
            // Pointer comparison: after a refusal the model keys still hold the objects they
            // started with, even in the row where the weights alone could have been repaired and
            // the bias stood in the way.
            EXPECT_EQ(conv.get_format("weights"), w);
            EXPECT_EQ(conv.get_format("bias"), b);
            continue;
        }
        EXPECT_EQ(conv.optimize(&l->graph, RewriteKind::OPT_FORMATS_FIXER, nullptr, nullptr), c.changed);
        EXPECT_EQ(*conv.get_format("weights")->get_scale(), c.want_w);
        EXPECT_EQ(*conv.get_format("bias")->get_scale(), c.want_b);
        EXPECT_EQ(*w->get_scale(), c.w_scales);  // the shared object is untouched
        EXPECT_EQ(conv.get_format("c_weights"), w);
        // Nothing is left to repair, so a second round over the graph has no reason to treat this
        // layer again.
        EXPECT_FALSE(conv._weights_formats_can_be_fixed());
    }
}

// A following softmax merges only into a float convolution, along the channel axis.
TEST(Conv2DRewrites, SoftmaxRule) {
    const auto s8 = q(AIFormatType::SIGNED, 8, {0.5});
    const auto fl = std::make_shared<const AIFormat>(AIFormatType::FLOAT, 32);
    // The axis attribute is left out when none is given: a relu has none, and the integer
    // convolution refuses a softmax without needing it.
    auto nl = [](const char* kind, std::optional<AIShapeMap> axis) {
        auto l = testing_support::stand_in("nl");
        l->set_attribute("nonlinearity", Value(kind));
        if (axis) l->set_attribute("axis", axis_value(*axis));
        return l;
    };
    auto fconv = layer({fl, fl, fl}), iconv = layer({s8, s8, s8});
    // An activation other than softmax passes this rule even on an integer convolution; whether it
    // can really be merged is decided elsewhere.
    EXPECT_TRUE(iconv->conv->_merge_softmax(*nl("relu", {})));
    EXPECT_FALSE(iconv->conv->_merge_softmax(*nl("softmax", {})));  // axis not read
    EXPECT_TRUE(fconv->conv->_merge_softmax(*nl("softmax", AIShapeMap::CH)));
    EXPECT_FALSE(fconv->conv->_merge_softmax(*nl("softmax", AIShapeMap::W)));
}


// Binary operands beside 8-bit ones: unit-scale 8-bit views of binary activations, product-scale
// 32-bit biases, and the signed view of an unsigned 8-bit input at code - 128.
TEST(Conv2DCCheck, BinaryRows) {
    // The signed view of the unsigned input keeps the scale 0.1 and shifts the zero point to 130 -
    // 128 = 2, so the real values stay the same.
    const auto s8 = q(AIFormatType::SIGNED, 8, {0.5}), u8 = q(AIFormatType::UNSIGNED, 8, {0.1}, 130);
    const auto u8_out = q(AIFormatType::UNSIGNED, 8, {0.5}, 0);
    const auto s32 = q(AIFormatType::SIGNED, 32, {0.375}), s16 = q(AIFormatType::SIGNED, 16, {0.5});
    const auto wch = q(AIFormatType::SIGNED, 8, {0.5, 0.25, 0.5, 0.25, 0.5, 0.25, 0.5, 0.25});
    const auto fl = std::make_shared<const AIFormat>(AIFormatType::FLOAT, 32);
    auto fmt_text = [](AIFormatType t, int bits, std::vector<double> sc, std::vector<AIZeroPoint> z) {
        return AIFormat(t, bits, std::move(sc), std::move(z), AIQuantizerType::UNIFORM).str();
    };
    // Binary activations seen as 8-bit have scale 1.0, so a bias beside them has just the weight
    // scale: 1.0 x 0.5 = 0.5, or one value per channel. The 0.375 of the model's 32-bit bias gives
    // way to that value when the output is 8-bit and is kept when the output is binary.
    const std::string unit = fmt_text(AIFormatType::SIGNED, 8, {1.0}, {AIZeroPoint(0)});
    const std::string bias_w = fmt_text(AIFormatType::SIGNED, 32, {0.5}, {AIZeroPoint(0)});
    const std::string bias_ch = fmt_text(AIFormatType::SIGNED, 32, {0.5, 0.25, 0.5, 0.25, 0.5, 0.25, 0.5, 0.25},
                                         std::vector<AIZeroPoint>(8, AIZeroPoint(0)));
    struct Case {
        const char* what;
        Spec spec;
        std::string in, out, weights, bias;
    };
    // For -1/+1 weights beside 8-bit data the bias scale is twice the input scale, 2 x 0.5 = 1.0,
    // and the weights get unit scale. Other 1-bit weights keep their own scale, 0.25 here, in an
    // 8-bit format. A float output with binary operands keeps its formats for a 1x1 filter, or for
    // a larger one padded with 1 or -1.
    const std::vector<Case> cases{
        {"is1os1ws8, no bias", {binary(), binary(), s8}, unit, unit, "model", ""},
        {"is1os1ws8 keeps a 32-bit bias", {binary(), binary(), s8, s32}, unit, unit, "model", "model"},
        {"is1os8ws8 rebuilds a 32-bit bias", {binary(), s8, s8, s32}, unit, "model", "model", bias_w},
        {"is1os8ws8, per-channel weights, 8-bit bias", {binary(), s8, wch, s8}, unit, "model", "model", bias_ch},
        {"is1os8ws1, unsigned output", {binary(), u8_out, binary()}, "model",
         fmt_text(AIFormatType::SIGNED, 8, {0.5}, {AIZeroPoint(-128)}), "model", ""},
        {"is1os8ws1, signed output", {binary(), s8, binary()}, "model", "model", "model", ""},
        {"is1of32ws1 1x1", {binary(), fl, binary(), nullptr, {1, 1}}, "model", "model", "model", ""},
        {"is1of32ws1 3x3, pad value 0", {binary(), fl, binary()}, "f32", "f32", "f32", ""},
        // Padding with a +-1 value keeps the binary formats (the float kernels would pad with 0);
        // without padding the value does not matter.
        {"is1of32ws1 3x3 padded with 1", with(Spec{binary(), fl, binary()}, [](Spec& s) { s.pad = {1, 1, 1, 1}; s.pad_value = Value(1); }),
         "model", "model", "model", ""},
        {"is1of32ws1 3x3 padded with -1", with(Spec{binary(), fl, binary()}, [](Spec& s) { s.pad = {1, 1, 1, 1}; s.pad_value = Value(-1); }),
         "model", "model", "model", ""},
        {"is1of32ws1 3x3 zero-padded", with(Spec{binary(), fl, binary()}, [](Spec& s) { s.pad = {1, 1, 1, 1}; }), "f32", "f32",
         "f32", ""},
        {"is1of32ws1 3x3 unpadded, pad value 1", with(Spec{binary(), fl, binary()}, [](Spec& s) { s.pad_value = Value(1); }),
         "f32", "f32", "f32", ""},
        {"is8os1ws1, unsigned input: signed at code - 128", {u8, binary(), binary()},
         fmt_text(AIFormatType::SIGNED, 8, {0.1}, {AIZeroPoint(2)}), "model", unit, ""},
        {"is8os1ws8", {s8, binary(), s8, s16}, "model", "model", "model", "model"},
        {"is8os8ws1, -1/+1 weights, 8-bit bias at 2 x input scale", {s8, s8, binary(), s8}, "model", "model", unit,
         fmt_text(AIFormatType::SIGNED, 32, {1.0}, {AIZeroPoint(0)})},
        {"is8os8ws1, other 1-bit weights zero-cleared", {s8, s8, q(AIFormatType::SIGNED, 1, {0.25}, 0)}, "model", "model",
         fmt_text(AIFormatType::SIGNED, 8, {0.25}, {AIZeroPoint(0)}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto l = layer(c.spec);
        l->conv->check_c_implementation(&kTime, generic_context());
        EXPECT_EQ(c_view(*l->conv, "in_0"), c.in);
        EXPECT_EQ(c_view(*l->conv, "out_0"), c.out);
        EXPECT_EQ(c_view(*l->conv, "weights"), c.weights);
        if (!c.bias.empty()) {
            EXPECT_EQ(c_view(*l->conv, "bias"), c.bias);
        }
    }
    {
        auto l = layer({binary(), s8, s8, s16});
        const std::string m = message_of<NotImplementedError>([&] { l->conv->check_c_implementation(&kTime, generic_context()); });
        EXPECT_EQ(m.rfind("CONV_2D with formats {", 0), 0u) << m;
        // The refusal does not roll back what was done before it, so after an exception the C view
        // may be filled in part.
        EXPECT_EQ(c_view(*l->conv, "in_0"), unit);  // set before the refusal
    }
    {
        auto l = layer(with(Spec{binary(), fl, binary()}, [](Spec& s) { s.pad = {1, 1, 1, 1}; }));
        // 0.5 is neither the -1 or +1 that the binary kernels pad with nor the 0 of the float
        // kernels, so both ways are closed and the text names the value.
        l->conv->set_attribute("pad_value", Value(0.5));
        const std::string m = message_of<NotImplementedError>([&] { l->conv->check_c_implementation(&kTime, generic_context()); });
        EXPECT_EQ(m.rfind("CONV_2D (padded with 0.5) with formats {", 0), 0u) << m;
    }
    // Depthwise ones padded with +1 or -1 keep the binary formats too (their own kernel); padded
    // with 0 they go to the float kernels, which pad so.
    for (const auto& [pad, binary_kept] : std::vector<std::pair<double, bool>>{{-1.0, true}, {1.0, true}, {0.0, false}}) {
        SCOPED_TRACE(pad);
        // pad is a structured binding, which a C++17 lambda cannot capture by its plain name; the
        // init-capture pad = pad makes a copy instead.
        auto l = layer(with(Spec{binary(), fl, binary()}, [pad = pad](Spec& s) {
            s.depthwise = true;
            s.co = s.cin;
            s.pad = {1, 1, 1, 1};
            s.pad_value = Value(pad);
        }));
        l->conv->check_c_implementation(&kTime, generic_context());
        EXPECT_EQ(c_view(*l->conv, "in_0"), binary_kept ? "model" : "f32");
        EXPECT_EQ(c_view(*l->conv, "weights"), binary_kept ? "model" : "f32");
    }
}


// conv -> activation -> pool folded into the convolution: the decision table of the combined
// merge, and the fused kernel the merged convolution renders.
struct MergeGraph {
    // The activation and the pool are held here besides the graph because a merge takes them out
    // of it, and the tests still compare their attributes with what the convolution took over.
    // sink is the consumer that has to end up fed by whatever layer remains last.
    std::unique_ptr<Layer> l;
    std::shared_ptr<NonLinearity> act;
    std::shared_ptr<Pool> pool;
    AILayerPtr sink;
};

Context* api_context(const char* api) {
    // One context per interface name, created on first use and kept for the whole run: layers are
    // given a plain pointer to it, so it must outlive them. The map holds unique_ptrs, so adding a
    // second name does not move the first context.
    static std::map<std::string, std::unique_ptr<Context>> contexts;
    auto& c = contexts[api];
    if (!c) {
        c = std::make_unique<Context>(std::make_shared<InstallationInfo>(fs::path(CORVANE_SOURCE_DIR) / "targets"));
        c->set_device_info(std::make_shared<AIDeviceInfo>("", c->get_installation_info()));
        c->set_option("generate.c_api", OptionValue(api));
    }
    return c.get();
}

MergeGraph merge_graph(const Spec& s, bool with_act, const char* nl, V pool_stride, AIFormatPtr act_out = nullptr,
                       bool conv_is_output = false, bool global_pool = false, const char* api = "legacy") {
    MergeGraph m;
    m.l = layer(s);
    // make_conv has set the generic context; it is replaced because the C interface option decides
    // which fused kernels exist. The lite rows of the table depend on this line.
    m.l->conv->set_context(api_context(api));
    AIGraph& g = m.l->graph;
    // last follows the tail of the chain, so that activation and pool can be left out
    // independently and the sink is still attached to the right layer.
    AILayerPtr last = m.l->conv;
    auto shape = [](std::int64_t h, std::int64_t c) { return std::make_shared<AIShape>(AIShape(V{1, h, h, c}, true)); };
    if (with_act) {
        AILayerDescription d;
        d.name = "act";
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("nonlinearity", Value(nl));
        if (std::string(nl) == "softmax") d.attributes->insert_or_assign("axis", axis_value(AIShapeMap::CH));
        d.formats.insert_or_assign("in_0", s.out);
        // Without act_out the activation writes the same codes it reads, which allows an integer
        // relu to become a clamp. A different format makes it requantise, and without a pool it
        // then stays a layer of its own.
        d.formats.insert_or_assign("out_0", act_out ? act_out : s.out);
        m.act = make_layer<NonLinearity>(std::move(d));
        m.act->set_shapes({shape(6, s.co)}, Direction::INPUT, Implementation::DL);
        m.act->set_shapes({shape(6, s.co)}, Direction::OUTPUT, Implementation::DL);
        g.add_layer(m.act, {{last, 0}});
        last = m.act;
    }
    // An empty stride means no pool. The output is stored as 3x3 whatever the stride, which fits
    // size 2 with stride 2 on 6x6: (6 - 2) / 2 + 1 = 3. The merge hands on this stored shape, so
    // the unit-stride row expects 3x3 as well.
    if (!pool_stride.empty()) {
        AILayerDescription d;
        d.name = "pool";
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("pool_function", Value("max"));
        d.attributes->insert_or_assign("pool_pad", Value(std::vector<std::int64_t>{0, 0, 0, 0}));
        d.attributes->insert_or_assign("pool_size", Value(global_pool ? V{6, 6} : V{2, 2}));
        d.attributes->insert_or_assign("pool_stride", Value(pool_stride));
        const AIFormatPtr f = act_out ? act_out : s.out;
        d.formats.insert_or_assign("in_0", f);
        d.formats.insert_or_assign("out_0", f);
        m.pool = make_layer<Pool>(std::move(d));
        m.pool->set_shapes({shape(6, s.co)}, Direction::INPUT, Implementation::DL);
        m.pool->set_shapes({shape(3, s.co)}, Direction::OUTPUT, Implementation::DL);
        g.add_layer(m.pool, {{last, 0}});
        last = m.pool;
    }
    m.sink = testing_support::stand_in("sink");
    g.add_layer(m.sink, {{last, 0}});
    // As a graph output the convolution's own result must stay available, so nothing may be folded
    // into it.
    if (conv_is_output) g.set_output_layers(std::vector<LayerOutput>{LayerOutput{m.l->conv, 0}});
    return m;
}

TEST(Conv2DMerges, ActivationAndPoolDecisionTable) {
    const auto fl = std::make_shared<const AIFormat>(AIFormatType::FLOAT, 32);
    const auto s8 = q(AIFormatType::SIGNED, 8, {0.5});
    const auto s8ch = q(AIFormatType::SIGNED, 8, channel_scales(8));
    const Spec f{fl, fl, fl};
    const Spec i8{s8, s8, s8ch};
    Spec dw = i8;
    dw.depthwise = true;
    dw.groups = 4;
    struct Case {
        const char* what;
        MergeGraph g;
        RewriteKind kind;
        bool changed;
        std::vector<std::string> merged;  // merged types afterwards
        std::string kernel;               // "" when not asked
    };
    // Rows are pushed one by one: MergeGraph holds a unique_ptr and can be moved but not copied,
    // and a braced initialiser list would have to copy its elements.
    std::vector<Case> cases;
    cases.push_back({"float conv, relu, pool stride 2", merge_graph(f, true, "relu", {2, 2}), RewriteKind::OPT_MERGE_NL_POOL, true,
                     {"Nonlinearity", "Pool"}, "forward_conv2d_if32of32wf32_nl_pool"});
    cases.push_back({"int8 conv, relu, pool stride 2", merge_graph(i8, true, "relu", {2, 2}), RewriteKind::OPT_MERGE_NL_POOL, true,
                     {"Nonlinearity", "Pool"}, "forward_conv2d_sssa8_ch_nl_pool"});
    cases.push_back({"pool alone", merge_graph(f, false, "relu", {2, 2}), RewriteKind::OPT_MERGE_NL_POOL, true, {"Pool"}, ""});
    // A float convolution's kernel applies an element-wise activation to its own output; an
    // integer one's relu or clip on its own codes is its clamp; a requantising or other integer
    // activation without a pool stays, and so does a float softmax or prelu.
    cases.push_back({"float activation without a pool merges", merge_graph(f, true, "relu", {}), RewriteKind::OPT_MERGE_NL_POOL,
                     true, {"Nonlinearity"}, "forward_conv2d_if32of32wf32"});
    // A pool over the whole 6x6 map stays behind, even with the kind that merges unit-stride
    // pools, but the activation in front of it is still taken.
    cases.push_back({"float tanh, global pool: the activation merges", merge_graph(f, true, "tanh", {1, 1}, nullptr, false, true),
                     RewriteKind::RERELIK, true, {"Nonlinearity"}, ""});
    cases.push_back({"int8 relu without a pool: the clamp", merge_graph(i8, true, "relu", {}), RewriteKind::OPT_MERGE_NL_POOL,
                     true, {"Nonlinearity"}, ""});
    cases.push_back({"int8 relu that requantises stays", merge_graph(i8, true, "relu", {}, q(AIFormatType::SIGNED, 8, {0.25})),
                     RewriteKind::OPT_MERGE_NL_POOL, false, {}, ""});
    cases.push_back({"int8 tanh without a pool stays", merge_graph(i8, true, "tanh", {}), RewriteKind::OPT_MERGE_NL_POOL, false,
                     {}, ""});
    cases.push_back({"float softmax without a pool stays", merge_graph(f, true, "softmax", {}), RewriteKind::OPT_MERGE_NL_POOL,
                     false, {}, ""});
    cases.push_back({"float prelu without a pool stays", merge_graph(f, true, "prelu", {}), RewriteKind::OPT_MERGE_NL_POOL, false,
                     {}, ""});
    cases.push_back({"unit-stride pool refused, the float activation merges alone", merge_graph(f, true, "relu", {1, 1}),
                     RewriteKind::OPT_MERGE_NL_POOL, true, {"Nonlinearity"}, ""});
    cases.push_back({"unit-stride pool refused", merge_graph(f, false, "relu", {1, 1}), RewriteKind::OPT_MERGE_NL_POOL, false, {}, ""});
    // Here the two rewrite kinds differ: OPT_MERGE_NL_POOL leaves a unit-stride pool in the graph,
    // while RERELIK folds it in.
    cases.push_back({"unit-stride pool merged always", merge_graph(f, true, "relu", {1, 1}), RewriteKind::RERELIK, true,
                     {"Nonlinearity", "Pool"}, ""});
    // The pool stays after an int8 depthwise convolution (not a regular one) and after a global
    // pool; the relu becomes the clamp.
    cases.push_back({"int8 depthwise, relu, pool stride 2", merge_graph(dw, true, "relu", {2, 2}), RewriteKind::OPT_MERGE_NL_POOL,
                     true, {"Nonlinearity"}, ""});
    cases.push_back({"int8 depthwise, relu, pool merged always", merge_graph(dw, true, "relu", {2, 2}), RewriteKind::RERELIK, true,
                     {"Nonlinearity", "Pool"}, ""});
    cases.push_back({"global pool", merge_graph(i8, true, "relu", {1, 1}, nullptr, false, true), RewriteKind::RERELIK, true,
                     {"Nonlinearity"}, ""});
    cases.push_back({"conv is a graph output", merge_graph(f, true, "relu", {2, 2}, nullptr, true), RewriteKind::OPT_MERGE_NL_POOL,
                     false, {}, ""});
    cases.push_back({"int8 conv with a float activation output", merge_graph(i8, true, "relu", {2, 2}, fl), RewriteKind::OPT_MERGE_NL_POOL,
                     false, {}, ""});
    // The lite float kernels have no fused activation and pool: the activation merges alone.
    cases.push_back({"float conv, relu, pool on the lite interface", merge_graph(f, true, "relu", {2, 2}, nullptr, false, false, "lite"),
                     RewriteKind::OPT_MERGE_NL_POOL, true, {"Nonlinearity"}, ""});
    cases.push_back({"int8 conv, relu, pool on the lite interface", merge_graph(i8, true, "relu", {2, 2}, nullptr, false, false, "lite"),
                     RewriteKind::OPT_MERGE_NL_POOL, true, {"Nonlinearity", "Pool"}, ""});
    // An activation that has to stay blocks the pool behind it as well, since folding the pool
    // alone would apply it before the softmax.
    cases.push_back({"softmax on an integer conv", merge_graph(i8, true, "softmax", {2, 2}), RewriteKind::OPT_MERGE_NL_POOL, false, {}, ""});
    // A merged ("custom") activation is a generated function no convolution kernel calls: it stays,
    // and so does the pool behind it.
    cases.push_back({"float conv, custom activation, pool stride 2", merge_graph(f, true, "custom", {2, 2}),
                     RewriteKind::OPT_MERGE_NL_POOL, false, {}, ""});
    cases.push_back({"float conv, custom activation, pool merged always", merge_graph(f, true, "custom", {1, 1}),
                     RewriteKind::RERELIK, false, {}, ""});
    cases.push_back({"float custom activation without a pool stays", merge_graph(f, true, "custom", {}),
                     RewriteKind::OPT_MERGE_NL_POOL, false, {}, ""});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Conv2D& conv = *c.g.l->conv;
        AIGraph& g = c.g.l->graph;
        const std::size_t before = g.get_layers().size();
        // can_be_optimized says yes in each row, including those where optimize then changes
        // nothing. The return value of optimize is what tells whether the graph was altered.
        ASSERT_TRUE(conv.can_be_optimized(&g, c.kind, nullptr, generic_context(), &kTime));
        EXPECT_EQ(conv.optimize(&g, c.kind, nullptr, nullptr), c.changed);
        EXPECT_EQ(conv.get_merged_types(), c.merged);
        EXPECT_EQ(g.get_layers().size(), before - c.merged.size());
        // The rest looks at the result of a merge. The second condition leaves a row whose merged
        // list is already wrong, because the branches below pick the expected neighbour from that
        // list.
        if (!c.changed || conv.get_merged_types() != c.merged) continue;
        const auto succ = g.get_successor_layers(c.g.l->conv);
        ASSERT_EQ(succ.size(), 1u);
        if (c.merged.back() == "Pool") {
            // The pool's consumer is fed by the convolution, which takes the pool's output shape.
            EXPECT_EQ(succ[0], c.g.sink);
            EXPECT_EQ(conv.get_shapes(Direction::OUTPUT).at(0)->get_values(), (ShapeValues{1, 3, 3, 8}));
            EXPECT_EQ(conv.get_attribute("pool_stride"), c.g.pool->get_attribute("pool_stride"));
        } else {
            // The activation alone: the convolution feeds what the activation fed.
            EXPECT_EQ(succ[0], c.g.pool ? AILayerPtr(c.g.pool) : c.g.sink);
            EXPECT_EQ(conv.get_attribute("nonlinearity"), c.g.act->get_attribute("nonlinearity"));
        }
        if (!c.kernel.empty()) {
            // The C formats that select the kernel do not exist before the check, so it has to run
            // after the merge and before the name is read. The attributes the merge left on the
            // convolution account for the _nl_pool ending.
            conv.check_c_implementation(&kTime, generic_context());
            EXPECT_EQ(conv.get_c_functions().at(1), c.kernel);
        }
    }
}


// ---- rewrites of the convolution's neighbourhood ----

struct Chain {
    // Graph, logger and collected lines for the rewrite tests. Layers are attached by the address
    // of the logger, so a Chain has to stay in place for as long as its layers are in use.
    AIGraph graph;
    Logger logger{"rewrite_test"};
    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
    Chain() {
        logger.setLevel(LogLevel::DEBUG);
        logger.propagate = false;
        logger.addHandler(capture);
    }
    // Compares whole lines, which is stricter than the phrase search in warned_float: a longer
    // line that merely contains the text does not count.
    bool logged(const std::string& text) const {
        for (const auto& m : capture->lines)
            if (m == text) return true;
        return false;
    }
};

// Input and output share one format and one shape object, so the activation neither requantises
// nor resizes. Whether it counts as an 8-bit activation in the channel-first walk depends on the
// format passed in.
std::shared_ptr<NonLinearity> activation(const std::string& name, const AIFormatPtr& f, std::int64_t c, std::int64_t h) {
    AILayerDescription d;
    d.name = name;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("nonlinearity", Value("relu"));
    d.formats.insert_or_assign("in_0", f);
    d.formats.insert_or_assign("out_0", f);
    auto act = make_layer<NonLinearity>(std::move(d));
    const auto shape = std::make_shared<AIShape>(AIShape(V{1, h, h, c}, true));
    act->set_shapes({shape}, Direction::INPUT, Implementation::DL);
    act->set_shapes({shape}, Direction::OUTPUT, Implementation::DL);
    return act;
}

// A new context per call and not a cached one, because the options vary from row to row. The
// caller has to hold the unique_ptr while the rule that receives the plain pointer is running.
std::unique_ptr<Context> options_context(std::vector<std::pair<const char*, OptionValue>> options) {
    auto c = std::make_unique<Context>(std::make_shared<InstallationInfo>(fs::path(CORVANE_SOURCE_DIR) / "targets"));
    c->set_device_info(std::make_shared<AIDeviceInfo>("", c->get_installation_info()));
    for (auto& [k, v] : options) c->set_option(k, v);
    return c;
}

// A 1x1 head convolution and a 3x3 depthwise one over 8 channels, both int8 with per-channel
// weights: the pair whose depthwise layer may read its input channel first.
std::pair<Spec, Spec> channel_first_pair(const AIFormatPtr& s8, const AIFormatPtr& s8ch) {
    // Both layers have 8 channels in and out, so the output of the head fits the depthwise input.
    // For the depthwise one 8 groups x 1 filter = 8 outputs.
    Spec head{s8, s8, s8ch};
    head.filter = {1, 1};
    head.cin = 8;
    Spec dw{s8, s8, s8ch};
    dw.depthwise = true;
    dw.cin = 8;
    dw.num_filters = 1;
    dw.groups = 8;
    return {head, dw};
}

// head convolution -> 8-bit activation -> 3x3 depthwise: the test's steps, each refusal with its
// reason, and the walk up to a head that writes channel first.
TEST(Conv2DChannelFirst, DecisionTable) {
    const auto s8 = q(AIFormatType::SIGNED, 8, {0.5});
    const auto s16 = q(AIFormatType::SIGNED, 16, {0.5});
    const auto s8ch = q(AIFormatType::SIGNED, 8, channel_scales(8));
    const auto s32 = q(AIFormatType::SIGNED, 32, {0.25});
    auto [head, dw] = channel_first_pair(s8, s8ch);
    struct Case {
        const char* what;
        // edit works on copies of the accepted pair, so a row states just its difference from it.
        // The activation, the options and a second consumer are set apart from it, as they concern
        // the graph and the context and not the two specs.
        std::function<void(Spec& head, Spec& dw)> edit;
        bool activation = true;  // an 8-bit activation between head and depthwise
        std::vector<std::pair<const char*, OptionValue>> options;
        bool answer;
        std::string line;  // the last debug line ("" none at all)
        bool second_consumer = false;
    };
    const auto none = [](Spec&, Spec&) {};
    // The pattern in the message runs H begin, W begin, H end, W end, unlike the Spec: pad {1, 1,
    // 0, 2} is printed as (1, 0, 1, 2). Without an activation between them the head's padding is
    // examined, and the accepted rows have the same pair on both axes, (1, 1) or (0, 2). The
    // height minimum is inclusive: 8 rows meet a minimum of 8 and miss one of 9.
    std::vector<Case> cases{
        {"accepted", none, true, {}, true, "dw can be channel first"},
        {"CMSIS-NN set", none, true, {{"env._USE_CMSISNN", OptionValue(1)}}, false, ""},
        {"CMSIS-NN 0", none, true, {{"env._USE_CMSISNN", OptionValue(0)}}, true, "dw can be channel first"},
        {"16-bit output", [&](Spec&, Spec& d) { d.out = s16; }, true, {}, false, "dw cannot be channel first since not int8"},
        {"8-bit bias", [&](Spec&, Spec& d) { d.bias = s8; }, true, {}, false,
         fmt::format("dw cannot be channel first since bias format is {}", s8->str())},
        {"32-bit bias", [&](Spec&, Spec& d) { d.bias = s32; }, true, {}, true, "dw can be channel first"},
        {"not depthwise", [](Spec&, Spec& d) { d.depthwise = false; d.groups = 1; d.num_filters = 8; }, true, {}, false,
         "dw cannot be channel first implementation since not depthwise"},
        {"filter 3x1", [](Spec&, Spec& d) { d.filter = {3, 1}; }, true, {}, false,
         "dw cannot be channel first implementation since filter size is [3, 1]"},
        {"stride (1, 2)", [](Spec&, Spec& d) { d.stride = {1, 2}; }, true, {}, false, "dw cannot be channel first since stride is [1, 2]"},
        {"stride (2, 2) behind a pointwise head", [](Spec&, Spec& d) { d.stride = {2, 2}; }, true, {}, true, "dw can be channel first"},
        {"stride (2, 2) behind a 3x3 head: no line", [](Spec& h, Spec& d) { d.stride = {2, 2}; h.filter = {3, 3}; }, true, {}, false,
         "Checking act"},
        {"own pad", [](Spec&, Spec& d) { d.pad = {1, 1, 1, 1}; }, true, {}, false, "dw cannot be channel first since input has pad"},
        {"feeder pad (1, 1) both axes", [](Spec& h, Spec&) { h.pad = {1, 1, 1, 1}; }, false, {}, true, "dw can be channel first"},
        {"feeder pad (0, 2) both axes", [](Spec& h, Spec&) { h.pad = {0, 2, 0, 2}; }, false, {}, true, "dw can be channel first"},
        {"feeder pad mixed", [](Spec& h, Spec&) { h.pad = {1, 1, 0, 2}; }, false, {}, false,
         "dw cannot be channel first since padding pattern is (1, 0, 1, 2)"},
        {"feeder valid pad", none, false, {}, false, "dw cannot be channel first since padding pattern is (0, 0, 0, 0)"},
        {"height minimum 8 met", none, true, {{"generate.ch_first_h_min_size", OptionValue(8)}}, true, "dw can be channel first"},
        {"height minimum 9 missed", none, true, {{"generate.ch_first_h_min_size", OptionValue(9)}}, false,
         "dw cannot be channel first since h input is too small: " + AIShape(V{1, 8, 8, 8}, true).str()},
        {"head feeds two layers", none, true, {}, false, "dw cannot be channel first because its ancestor head has multiple successors",
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Spec h = head, d = dw;
        c.edit(h, d);
        Chain g;
        auto src = testing_support::stand_in("src");
        // The sizes are stored by hand: the head keeps 8x8 whatever its filter and padding, and
        // the depthwise layer goes from 8x8 to 6x6. The height limit is tested against the 8 of
        // the depthwise input.
        auto hc = make_conv(h, "head", {8, 8}, {8, 8});
        auto dc = make_conv(d, "dw", {8, 8}, {6, 6});
        dc->set_logger(&g.logger);
        g.graph.add_layer(src);
        g.graph.add_layer(hc, {{src, 0}});
        AILayerPtr feeder = hc;
        if (c.activation) {
            feeder = activation("act", s8, 8, 8);
            g.graph.add_layer(feeder, {{hc, 0}});
        }
        g.graph.add_layer(dc, {{feeder, 0}});
        // The extra consumer hangs on the head and not on the activation: switching the order of
        // the head's output would also change what this other layer reads.
        if (c.second_consumer) g.graph.add_layer(testing_support::stand_in("other"), {{hc, 0}});
        auto ctx = options_context(c.options);
        EXPECT_EQ(dc->can_be_optimized(&g.graph, RewriteKind::OPT_ALLOW_CHANNEL_FIRST_IMPLEMENTATION, nullptr, ctx.get(), &kTime),
                  c.answer);
        if (c.line.empty()) {
            // An empty expected text means that the answer was given before the first log line.
            // front() is evaluated just when the expectation fails, so it is not called on an
            // empty list.
            EXPECT_TRUE(g.capture->lines.empty()) << g.capture->lines.front();
        } else {
            ASSERT_FALSE(g.capture->lines.empty());
            EXPECT_EQ(g.capture->lines.back(), c.line);
        }
        if (std::string(c.what) == "accepted") {
            EXPECT_TRUE(g.logged("Checking dw"));
            EXPECT_TRUE(g.logged("Checking act"));
            EXPECT_TRUE(g.logged("head can switch from channel first to channel last"));
            // Asking leaves the flag alone. optimize sets it and still returns false, since the
            // graph itself has not changed.
            EXPECT_FALSE(dc->_enabled_channel_first_implementation);
            EXPECT_FALSE(dc->optimize(&g.graph, RewriteKind::OPT_ALLOW_CHANNEL_FIRST_IMPLEMENTATION, nullptr, nullptr));
            EXPECT_TRUE(dc->_enabled_channel_first_implementation);
            // The C check then takes the channel-first view.
            dc->check_c_implementation(&kTime, generic_context());
            EXPECT_EQ(dc->get_shapes(Direction::INPUT, Implementation::C).at(0)->get_shape_map().back(), AIShapeMap::W);
        }
    }
}

// Once the depthwise convolution reads its input channel first, the propagation pass asks the
// chain's own classes: the activation switches both sides, the head convolution its output, so
// every edge of the chain carries the order its reader expects.
TEST(Conv2DChannelFirst, TheEnabledChainIsSwitchedUpToTheHead) {
    const auto s8 = q(AIFormatType::SIGNED, 8, {0.5});
    const auto s8ch = q(AIFormatType::SIGNED, 8, channel_scales(8));
    auto [head, dw] = channel_first_pair(s8, s8ch);
    Chain g;
    auto src = testing_support::stand_in("src");
    auto hc = make_conv(head, "head", {8, 8}, {8, 8});
    auto act = activation("act", s8, 8, 8);
    auto dc = make_conv(dw, "dw", {8, 8}, {6, 6});
    g.graph.add_layer(src);
    g.graph.add_layer(hc, {{src, 0}});
    g.graph.add_layer(act, {{hc, 0}});
    g.graph.add_layer(dc, {{act, 0}});
    ASSERT_TRUE(dc->can_be_optimized(&g.graph, RewriteKind::OPT_ALLOW_CHANNEL_FIRST_IMPLEMENTATION, nullptr,
                                     generic_context(), &kTime));
    dc->optimize(&g.graph, RewriteKind::OPT_ALLOW_CHANNEL_FIRST_IMPLEMENTATION, nullptr, nullptr);
    // The three layers are checked first because propagation works on the C shapes that the check
    // sets. At this point the activation still writes (H, W, CH) while the depthwise layer reads
    // (CH, H, W), and that edge is the one demand listed.
    for (const AILayerPtr& l : {AILayerPtr(hc), AILayerPtr(act), AILayerPtr(dc)}) l->check_c_implementation(&kTime, generic_context());
    const ShapeMap last{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH};
    const ShapeMap first{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W};
    ASSERT_EQ(dc->get_shapes(Direction::INPUT, Implementation::C).at(0)->get_shape_map(), first);
    ASSERT_EQ(act->get_shapes(Direction::OUTPUT, Implementation::C).at(0)->get_shape_map(), last);
    EXPECT_EQ(ChannelFirstPropagator::channel_first_demands(g.graph), (std::vector<std::string>{"act:0 -> dw:0"}));

    // Propagation runs against the data flow, from the reader to its producers, hence act before
    // head. It ends at the head's output: the input of the head stays channel last, so the change
    // does not travel further up.
    EXPECT_EQ(ChannelFirstPropagator::propagate(g.graph), (std::vector<std::string>{"act", "head"}));
    EXPECT_EQ(hc->get_shapes(Direction::OUTPUT, Implementation::C).at(0)->get_shape_map(), first);
    EXPECT_EQ(hc->get_shapes(Direction::INPUT, Implementation::C).at(0)->get_shape_map(), last);
    EXPECT_EQ(act->get_shapes(Direction::INPUT, Implementation::C).at(0)->get_shape_map(), first);
    EXPECT_EQ(act->get_shapes(Direction::OUTPUT, Implementation::C).at(0)->get_shape_map(), first);
    EXPECT_EQ(dc->get_shapes(Direction::OUTPUT, Implementation::C).at(0)->get_shape_map(), last);
    // No edge joins two different orders any more, so a second run has nothing to switch. This
    // makes the propagation repeatable.
    EXPECT_TRUE(ChannelFirstPropagator::channel_first_demands(g.graph).empty());
    EXPECT_TRUE(ChannelFirstPropagator::propagate(g.graph).empty());
}

// A chain that reaches a layer other than an 8-bit activation or a convolution, and a chain that
// runs out of producers, answer false naming where the walk stopped.
TEST(Conv2DChannelFirst, WalkStopsAtOtherLayersAndAtTheInput) {
    const auto s8 = q(AIFormatType::SIGNED, 8, {0.5});
    const auto s8ch = q(AIFormatType::SIGNED, 8, channel_scales(8));
    Spec dw{s8, s8, s8ch};
    dw.depthwise = true;
    dw.cin = 8;
    dw.num_filters = 1;
    dw.groups = 8;
    {
        Chain g;
        // The producer is a bare layer that happens to be named concat; the refusal repeats the
        // name of the layer where the walk stopped, not its type.
        auto src = testing_support::stand_in("concat");
        auto dc = make_conv(dw, "dw");
        dc->set_logger(&g.logger);
        g.graph.add_layer(src);
        g.graph.add_layer(dc, {{src, 0}});
        EXPECT_FALSE(dc->_can_be_enabled_channel_first_implementation(generic_context()));
        EXPECT_EQ(g.capture->lines.back(), "dw cannot be channel first because of concat");
    }
    {
        Chain g;
        auto dc = make_conv(dw, "dw");
        dc->set_logger(&g.logger);
        // The depthwise layer is alone in its graph and thus both the layer that asks and the one
        // where the walk ends, which is why the message names dw twice.
        g.graph.add_layer(dc);
        EXPECT_FALSE(dc->_can_be_enabled_channel_first_implementation(generic_context()));
        EXPECT_EQ(g.capture->lines.back(), "dw cannot be channel first because dw has no predecessor");
    }
}

}  // namespace
}  // namespace unity_test_conv_2d_c_check
}  // namespace corvane

namespace corvane {
namespace unity_test_conv_2d_c_check {
namespace {

// W is always present here and equal to 1, so dil(2) dilates along H alone.
Value dil(std::int64_t h) {
    ValueMap m;
    m.insert_or_assign("H", Value(h));
    m.insert_or_assign("W", Value(1));
    return Value(std::move(m));
}

// The regular pad-before test over channel counts, strides, objectives and the threshold option
// (padded regular per-channel signed convolutions unless the row says otherwise).
TEST(Conv2DPadBefore, RegularEligibilityTable) {
    const auto s8 = q(AIFormatType::SIGNED, 8, {0.5});
    const auto s8ch = q(AIFormatType::SIGNED, 8, channel_scales(8));
    const auto u8 = q(AIFormatType::UNSIGNED, 8, {0.5}, 128);
    const auto fl = std::make_shared<const AIFormat>(AIFormatType::FLOAT, 32);
    // Rows keep the address of the objective, so this object must live as long as the table. The
    // threshold differs between the two objectives at one point only, 16 channels with stride 2.
    const OptimizationObjective kRam = OptimizationObjective::ACTIVATION_MEMORY;
    struct Case {
        const char* what;
        std::int64_t cin;
        V stride;
        const OptimizationObjective* objective;
        std::vector<std::pair<const char*, OptionValue>> options;
        bool answer;
        // The default does nothing, so a row without a special spec can stop after its answer.
        std::function<void(Spec&)> edit = [](Spec&) {};
    };
    // More than 8 channels are needed, or more than the threshold option when it is not 0. At 16
    // channels with stride 2 the objective decides: yes for time, no for memory, and 24 channels
    // pass again. A dilated convolution qualifies with just 4 channels, but not without padding.
    const std::vector<Case> cases{
        {"32 channels", 32, {1, 1}, &kTime, {}, true},
        {"16 channels stride 2, time", 16, {2, 2}, &kTime, {}, true},
        {"16 channels stride 2, ram", 16, {2, 2}, &kRam, {}, false},
        {"16 channels stride 1", 16, {1, 1}, &kRam, {}, true},
        {"24 channels stride 2", 24, {2, 2}, &kRam, {}, true},
        {"8 channels", 8, {1, 1}, &kTime, {}, false},
        {"8 channels stride 2", 8, {2, 2}, &kTime, {}, false},
        {"9 channels", 9, {1, 1}, &kTime, {}, true},
        {"threshold 32, 24 channels", 24, {1, 1}, &kTime, {{"optimize.channel_deep_threshold", OptionValue(32)}}, false},
        {"threshold 32, 40 channels", 40, {1, 1}, &kTime, {{"optimize.channel_deep_threshold", OptionValue(32)}}, true},
        {"threshold 0 means 8", 9, {1, 1}, &kTime, {{"optimize.channel_deep_threshold", OptionValue(0)}}, true},
        {"no padding", 32, {1, 1}, &kTime, {}, false, [](Spec& s) { s.pad = {0, 0, 0, 0}; }},
        {"float", 32, {1, 1}, &kTime, {}, false, [&](Spec& s) { s.in = s.out = s.w = fl; }},
        {"unsigned", 32, {1, 1}, &kTime, {}, false, [&](Spec& s) { s.in = s.out = u8; }},
        {"per-tensor weights", 32, {1, 1}, &kTime, {}, false, [&](Spec& s) { s.w = s8; }},
        {"depthwise", 32, {1, 1}, &kTime, {}, false, [](Spec& s) { s.depthwise = true; s.groups = 32; s.num_filters = 1; s.co = 32; }},
        {"dilated with 4 channels", 4, {1, 1}, &kRam, {}, true, [](Spec& s) { s.dilation = dil(2); }},
        {"dilated without padding", 4, {1, 1}, &kRam, {}, false, [](Spec& s) { s.dilation = dil(2); s.pad = {0, 0, 0, 0}; }},
        {"32 channels, pad value 3", 32, {1, 1}, &kTime, {}, true, [](Spec& s) { s.pad_value = Value(3); }},
        {"dilated, pad value 3", 4, {1, 1}, &kRam, {}, true, [](Spec& s) { s.dilation = dil(2); s.pad_value = Value(3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Spec s{s8, s8, s8ch};
        s.cin = c.cin;
        s.stride = c.stride;
        // Padding is switched on before edit runs, so that a row can take it away again; the other
        // way round, the rows without padding would silently be padded.
        s.pad = {1, 1, 1, 1};
        c.edit(s);
        auto l = layer(s);
        auto ctx = options_context(c.options);
        // Two answers are compared: the rule itself and the dispatch, which adds a condition. "32
        // channels" gives yes and then no, since the kernel pads with 0 by itself; with pad value
        // 3 both say yes.
        EXPECT_EQ(l->conv->_can_be_optimized_pad_before_conv2d(&l->graph, ctx.get(), c.objective), c.answer);
        // The dispatch moves the pad out only where our kernel cannot pad: a pad value other than
        // the zero point (the dilated kernel pads in its layer form).
        const bool kernel_cannot_pad = s.pad_value.as_double() != 0.0;
        EXPECT_EQ(l->conv->can_be_optimized(&l->graph, RewriteKind::OPT_PAD_BEFORE_CONV2D, nullptr, ctx.get(), c.objective),
                  c.answer && kernel_cannot_pad);
    }
}

// The padding moved into an explicit Pad: an int8 per-channel 3x3 convolution over 32 channels
// (pads H (1, 1), W (0, 2)) and a padded 3x3 depthwise. The Pad sits on the input edge with the
// convolution's pads and pad value, the convolution is unpadded on the padded input with the same
// output shape, and the deep kernel then takes it.
TEST(Conv2DPadBefore, RewriteKeepsTheOutputShape) {
    const auto s8 = q(AIFormatType::SIGNED, 8, {0.5});
    const auto s32 = q(AIFormatType::SIGNED, 32, {0.25});
    struct Case {
        const char* what;
        Spec spec;
        RewriteKind kind;
        V out_hw;
    };
    // Each bias scale is the input scale 0.5 times the weight scale of its channel, because the C
    // check at the end of the test would call other scales malformed.
    std::vector<double> bias_scales;
    for (double w : channel_scales(8)) bias_scales.push_back(0.5 * w);
    const auto s32ch = q(AIFormatType::SIGNED, 32, bias_scales);
    Spec deep{s8, s8, q(AIFormatType::SIGNED, 8, channel_scales(8)), s32ch};
    deep.cin = 32;
    // Unequal pads tell begin from end and H from W. H is 8 + 1 + 1 = 10 and W is 8 + 0 + 2 = 10,
    // so a 3x3 filter gives 10 - 3 + 1 = 8 and the output stays 8x8.
    deep.pad = {1, 1, 0, 2};
    deep.pad_value = Value(0);
    Spec dw{s8, s8, q(AIFormatType::SIGNED, 8, channel_scales(8)), s32ch};
    dw.depthwise = true;
    dw.cin = 8;
    dw.num_filters = 1;
    dw.groups = 8;
    dw.pad = {1, 1, 1, 1};
    (void)s32;
    const std::vector<Case> cases{{"deep int8 per-channel", deep, RewriteKind::OPT_PAD_BEFORE_CONV2D, {8, 8}},
                                  {"3x3 depthwise", dw, RewriteKind::BORULEN, {8, 8}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Chain g;
        auto src = testing_support::stand_in("src");
        auto conv = make_conv(c.spec, "conv1", {8, 8}, c.out_hw);
        // Depthwise weights as imported: (1, H, W, channels).
        if (c.spec.depthwise)
            conv->get_weight_shapes(Implementation::DL).insert_or_assign("weights", std::make_shared<AIShape>(V{1, 3, 3, 8}, kOutFirst));
        conv->set_logger(&g.logger);
        auto sink = testing_support::stand_in("sink");
        g.graph.add_layer(src);
        g.graph.add_layer(conv, {{src, 0}});
        g.graph.add_layer(sink, {{conv, 0}});
        // A copy and not a pointer, because the rewrite may replace or change the stored shape and
        // the old one is needed for the comparison at the end.
        const AIShape out_before = *conv->get_shapes(Direction::OUTPUT, Implementation::DL).at(0);
        // The Part's rule takes both; our kernels pad them, so the dispatch leaves them.
        const bool eligible = c.kind == RewriteKind::BORULEN
                                  ? conv->_can_be_optimized_pad_before_dw(&g.graph)
                                  : conv->_can_be_optimized_pad_before_conv2d(&g.graph, generic_context(), &kTime);
        ASSERT_TRUE(eligible);
        EXPECT_FALSE(conv->can_be_optimized(&g.graph, c.kind, nullptr, generic_context(), &kTime));
        // optimize does the rewrite although can_be_optimized has just said no: the dispatch
        // decides whether the pad should move out, and optimize carries it out when told to. The
        // standard factory is passed in because a new Pad layer has to be created.
        ASSERT_TRUE(conv->optimize(&g.graph, c.kind, &AILayerFactory::standard(), nullptr));
        const auto preds = g.graph.get_predecessor_layers(conv);
        ASSERT_EQ(preds.size(), 1u);
        const AILayerPtr pad = preds[0];
        EXPECT_EQ(pad->get_name(), "conv1_pad_before");
        EXPECT_EQ(pad->get_type_enum(), AILayerType::PAD);
        EXPECT_EQ(g.graph.get_predecessor_layers(pad), std::vector<AILayerPtr>{src});
        ValueMap expected_pads;
        expected_pads.insert_or_assign("H", PaddingLayer::pad_pair(c.spec.pad[0], c.spec.pad[1]));
        expected_pads.insert_or_assign("W", PaddingLayer::pad_pair(c.spec.pad[2], c.spec.pad[3]));
        // The pads move over unchanged, begin and end per axis. The Pad also works in the
        // convolution's input format, so no requantisation comes in between.
        EXPECT_EQ(pad->get_attribute("pads"), Value(expected_pads));
        EXPECT_EQ(pad->get_attribute("mode"), Value("constant"));
        EXPECT_EQ(pad->get_format("in_0"), conv->get_format("in_0"));
        // The Pad's own shape rule gives the convolution's new input; no padding is left on it.
        const auto padded = pad->compute_shapes(&g.graph, {std::make_shared<AIShape>(AIShape(V{1, 8, 8, c.spec.cin}, true))}, std::nullopt);
        const ShapeValues want_in{1, 8 + c.spec.pad[0] + c.spec.pad[1], 8 + c.spec.pad[2] + c.spec.pad[3], c.spec.cin};
        EXPECT_EQ(padded.output_shapes.at(0)->get_values(), want_in);
        EXPECT_EQ(conv->get_shapes(Direction::INPUT, Implementation::DL).at(0)->get_values(), want_in);
        EXPECT_FALSE(conv->has_pad());
        // The convolution's own shape rule, run on the padded input with no pad left, must
        // reproduce the output stored before: 10 - 3 + 1 = 8 on both axes.
        const auto recomputed = conv->compute_shapes(&g.graph, conv->get_shapes(Direction::INPUT, Implementation::DL), std::nullopt);
        EXPECT_EQ(*recomputed.output_shapes.at(0), out_before);
        EXPECT_EQ(*conv->get_shapes(Direction::OUTPUT, Implementation::DL).at(0), out_before);
        // Nothing is left to move out.
        EXPECT_FALSE(conv->can_be_optimized(&g.graph, c.kind, nullptr, generic_context(), &kTime));
        conv->check_c_implementation(&kTime, generic_context());
        // The C output is the model's own format object, which a fallback to float would have
        // replaced.
        EXPECT_EQ(conv->get_format("c_out_0"), conv->get_format("out_0"));
    }
}

// A recomputed output shape that differs from the stored one stops the rewrite before any
// change: the convolution keeps its padding and the graph its edges.
TEST(Conv2DPadBefore, MismatchChangesNothing) {
    const auto s8 = q(AIFormatType::SIGNED, 8, {0.5});
    Spec s{s8, s8, q(AIFormatType::SIGNED, 8, channel_scales(8))};
    s.cin = 32;
    s.pad = {1, 1, 1, 1};
    auto l = layer(s);  // 8x8 -> 6x6 stored, but padded 3x3 gives 8x8
    const Value pad_before = l->conv->get_attribute("pad");
    const std::string m = message_of<AssertionError>(
        [&] { l->conv->optimize(&l->graph, RewriteKind::OPT_PAD_BEFORE_CONV2D, &AILayerFactory::standard(), nullptr); });
    // The text gives the computed shape first and the stored one second: 8 + 2 - 3 + 1 = 8 against
    // the 6 that make_conv stores by default. The comparison comes before the first edit, so pad,
    // input shape and edges are found as they were.
    EXPECT_EQ(m, fmt::format("Mismatch {} vs. {}", AIShape(V{1, 8, 8, 8}, true).str(), AIShape(V{1, 6, 6, 8}, true).str()));
    EXPECT_EQ(l->conv->get_attribute("pad"), pad_before);
    EXPECT_EQ(l->conv->get_shapes(Direction::INPUT, Implementation::DL).at(0)->get_values(), (ShapeValues{1, 8, 8, 32}));
    EXPECT_EQ(l->graph.get_layers().size(), 2u);
    EXPECT_EQ(l->graph.get_predecessor_layers(l->conv).at(0)->get_name(), "src");
}

// The depthwise test and its one-call form: only padded 3x3 per-channel depthwise convolutions of
// depth multiplier 1; the one-call form skips the TXU question and answers false once done.
TEST(Conv2DPadBefore, DepthwiseConditions) {
    const auto s8 = q(AIFormatType::SIGNED, 8, {0.5});
    const auto s8ch = q(AIFormatType::SIGNED, 8, channel_scales(8));
    Spec dw{s8, s8, s8ch};
    dw.depthwise = true;
    dw.cin = 8;
    dw.num_filters = 1;
    dw.groups = 8;
    dw.pad = {1, 1, 1, 1};
    struct Case {
        const char* what;
        std::function<void(Spec&)> edit;
        bool answer;
    };
    const std::vector<Case> cases{
        {"padded 3x3 multiplier 1", [](Spec&) {}, true},
        // Eligible too, and our dilated depthwise kernel pads it: the dispatch leaves it as well.
        {"dilated padded 3x3 multiplier 1", [](Spec& s) { s.dilation = dil(2); s.pad = {2, 2, 1, 1}; }, true},
        {"multiplier 2", [](Spec& s) { s.num_filters = 2; s.co = 16; }, false},
        {"5x5", [](Spec& s) { s.filter = {5, 5}; }, false},
        {"3x1", [](Spec& s) { s.filter = {3, 1}; }, false},
        {"no padding", [](Spec& s) { s.pad = {0, 0, 0, 0}; }, false},
        {"per-tensor weights", [&](Spec& s) { s.w = s8; }, false},
        {"not depthwise", [](Spec& s) { s.depthwise = false; s.groups = 1; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Spec s = dw;
        c.edit(s);
        Chain g;
        auto src = testing_support::stand_in("src");
        // With a pad of 1 per side the output is 8 + 2 - f + 1, written here as 8 - f + 3: 8 for a
        // 3-wide filter and 6 for a 5-wide one. The dilated row comes out the same on H, 8 + 4 - 5
        // + 1 = 8. An accepted rewrite recomputes this size and would stop on a wrong one.
        auto conv = make_conv(s, "dw", {8, 8}, {8 - s.filter[0] + 3, 8 - s.filter[1] + 3});
        // Depthwise weights are put into their imported layout (1, H, W, cin x num_filters), in
        // which the channels lie in the last axis, instead of the (CH, H, W, 1) that make_conv
        // gives them.
        if (s.depthwise)
            conv->get_weight_shapes(Implementation::DL).insert_or_assign(
                "weights", std::make_shared<AIShape>(V{1, s.filter[0], s.filter[1], s.cin * s.num_filters}, kOutFirst));
        g.graph.add_layer(src);
        g.graph.add_layer(conv, {{src, 0}});
        EXPECT_EQ(conv->_can_be_optimized_pad_before_dw(&g.graph), c.answer);
        EXPECT_FALSE(conv->can_be_optimized(&g.graph, RewriteKind::BORULEN, nullptr, generic_context(), &kTime));
        // The first call adds the Pad, which makes three layers with src and the convolution, and
        // leaves the convolution without padding. The second call therefore finds nothing to move
        // and returns false without adding another.
        EXPECT_EQ(conv->_optimize_pad_before_dw(&g.graph, &AILayerFactory::standard()), c.answer);
        EXPECT_EQ(g.graph.get_layers().size(), c.answer ? 3u : 2u);
        EXPECT_FALSE(conv->_optimize_pad_before_dw(&g.graph, &AILayerFactory::standard()));
        EXPECT_EQ(g.graph.get_layers().size(), c.answer ? 3u : 2u);
    }
}

}  // namespace
}  // namespace unity_test_conv_2d_c_check
}  // namespace corvane

namespace corvane {
namespace unity_test_conv_2d_c_check {
namespace {

// Built by the standard factory from the type PAD, so the tests get the real padding layer and not
// a bare one. The input is fixed at 6x6 with 8 channels and the output grows by the pads: (1, 1,
// 1, 1) gives 8x8. In spite of the function's name, value lets a row ask for a pad that is not
// zero.
AILayerPtr zero_pad(const std::string& name, std::int64_t hb, std::int64_t he, std::int64_t wb, std::int64_t we,
                    double value = 0.0) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::PAD;
    d.original_layer_type = "PAD";
    d.attributes = std::make_shared<ValueMap>();
    ValueMap pads;
    pads.insert_or_assign("H", PaddingLayer::pad_pair(hb, he));
    pads.insert_or_assign("W", PaddingLayer::pad_pair(wb, we));
    d.attributes->insert_or_assign("pads", Value(std::move(pads)));
    d.attributes->insert_or_assign("mode", Value("constant"));
    d.attributes->insert_or_assign("constant_value", Value(value));
    auto p = AILayerFactory::standard().create_layer(std::move(d));
    p->set_shapes({std::make_shared<AIShape>(AIShape(V{1, 6, 6, 8}, true))}, Direction::INPUT, Implementation::DL);
    p->set_shapes({std::make_shared<AIShape>(AIShape(V{1, 6 + hb + he, 6 + wb + we, 8}, true))}, Direction::OUTPUT,
                  Implementation::DL);
    return p;
}

// The three 8-channel convolutions the zero-pad merge tables ask about: an int8 depthwise one, an
// int8 per-channel regular one and a float regular one.
struct ZeroPadMergeSpecs {
    Spec dw, regular_ch, regular_f;
};
ZeroPadMergeSpecs zero_pad_merge_specs() {
    const auto s8 = q(AIFormatType::SIGNED, 8, {0.5});
    const auto s8ch = q(AIFormatType::SIGNED, 8, channel_scales(8));
    const auto fl = std::make_shared<const AIFormat>(AIFormatType::FLOAT, 32);
    // The default co = 8 is kept in the three specs. For the depthwise one it equals 8 groups x 1
    // filter; for the regular ones it equals num_filters.
    Spec dw{s8, s8, s8ch};
    dw.depthwise = true;
    dw.cin = 8;
    dw.num_filters = 1;
    dw.groups = 8;
    Spec regular_ch{s8, s8, s8ch};
    regular_ch.cin = 8;
    Spec regular_f{fl, fl, fl};
    regular_f.cin = 8;
    return {dw, regular_ch, regular_f};
}

// A zero Pad before the convolution folded into its padding: which convolutions take it, and
// the merged convolution (its padding the sum, the Pad's input shape, the Pad among its merged
// layers, the Pad gone from the graph).
TEST(Conv2DMergeZeroPad, DecisionTableAndMerge) {
    const auto [dw, regular_ch, regular_f] = zero_pad_merge_specs();
    struct Case {
        const char* what;
        Spec spec;
        V pads;  // of the Pad layer
        double value;
        bool second_consumer, second_input;
        bool answer;
    };
    // Folding must not change what other layers read or what is padded with: a second consumer
    // still needs the padded tensor, and a value of 1 cannot be expressed by the zero padding of
    // the convolution. A pad of 4 in front is refused for exceeding the filter size of 3.
    const std::vector<Case> cases{
        {"int8 depthwise", dw, {1, 1, 1, 1}, 0.0, false, false, true},
        {"float regular", regular_f, {1, 1, 1, 1}, 0.0, false, false, true},
        {"int8 per-channel regular: its kernel pads apart", regular_ch, {1, 1, 1, 1}, 0.0, false, false, false},
        {"non-zero pad value", dw, {1, 1, 1, 1}, 1.0, false, false, false},
        {"pad feeds another layer", dw, {1, 1, 1, 1}, 0.0, true, false, false},
        {"two inputs", dw, {1, 1, 1, 1}, 0.0, false, true, false},
        {"pad larger than the filter", dw, {4, 0, 0, 0}, 0.0, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Chain g;
        auto src = testing_support::stand_in("src");
        auto pad = zero_pad("pad", c.pads[0], c.pads[1], c.pads[2], c.pads[3], c.value);
        Spec s = c.spec;
        // The convolution has pads of its own, one in front of H and one behind W, so the merge
        // has to add and not replace. With them the output is one less than the input, 8 + 1 - 3 +
        // 1 = 7.
        s.pad = {1, 0, 0, 1};
        const V in_hw{6 + c.pads[0] + c.pads[1], 6 + c.pads[2] + c.pads[3]};
        auto conv = make_conv(s, "conv", in_hw, {in_hw[0] - 1, in_hw[1] - 1});
        g.graph.add_layer(src);
        g.graph.add_layer(pad, {{src, 0}});
        std::vector<LayerOutput> inputs{{pad, 0}};
        if (c.second_input) {
            auto other = testing_support::stand_in("other_in");
            g.graph.add_layer(other);
            inputs.push_back({other, 0});
        }
        g.graph.add_layer(conv, inputs);
        if (c.second_consumer) g.graph.add_layer(testing_support::stand_in("other"), {{pad, 0}});
        ASSERT_EQ(conv->can_be_optimized(&g.graph, RewriteKind::VIPISUN, nullptr, generic_context(), &kTime), c.answer);
        if (!c.answer) continue;
        EXPECT_TRUE(conv->optimize(&g.graph, RewriteKind::VIPISUN, &AILayerFactory::standard(), nullptr));
        EXPECT_EQ(g.graph.get_predecessor_layers(conv), std::vector<AILayerPtr>{src});
        EXPECT_EQ(g.graph.get_layers().size(), 2u);
        ValueMap want;
        // Sums are taken per side: H is (1 + 1, 0 + 1) = (2, 1) and W is (0 + 1, 1 + 1) = (1, 2).
        // Because the two pairs differ, a mix-up of sides or axes would show.
        want.insert_or_assign("H", PaddingLayer::pad_pair(1 + c.pads[0], c.pads[1]));
        want.insert_or_assign("W", PaddingLayer::pad_pair(c.pads[2], 1 + c.pads[3]));
        EXPECT_EQ(conv->get_attribute("pad"), Value(want));
        EXPECT_EQ(conv->get_shapes(Direction::INPUT, Implementation::DL).at(0)->get_values(), (ShapeValues{1, 6, 6, 8}));
        EXPECT_EQ(conv->get_merged_types(), std::vector<std::string>{"Pad"});
        // The summed padding gives the output the Pad and the convolution gave together.
        if (!s.depthwise) {
            // On the raw 6x6 input the summed pads give 6 + 3 - 3 + 1 = 7, the same as the Pad and
            // the convolution gave one after the other.
            const auto out = conv->compute_shapes(&g.graph, conv->get_shapes(Direction::INPUT, Implementation::DL), std::nullopt);
            EXPECT_EQ(out.output_shapes.at(0)->get_values(), (ShapeValues{1, in_hw[0] - 1, in_hw[1] - 1, 8}));
        }
    }
}

}  // namespace
}  // namespace unity_test_conv_2d_c_check
}  // namespace corvane

namespace corvane {
namespace unity_test_conv_2d_c_check {
namespace {

// The layers around a dilated convolution as a converter leaves them.
class Role : public testing_support::StandInLayer {
public:
    // The rebuild recognises its neighbours through the is_... questions, so a bare layer that
    // answers one of them with yes can play that part. OTHER answers no to the three and reports a
    // type name of its own, which the refusal text repeats.
    enum Kind { S2B, B2S, RESHAPE, OTHER };
    Role(const std::string& name, Kind k, ValueMap attributes = {}) : StandInLayer(describe(name, std::move(attributes)), {}, {}), kind(k) {}
    bool is_space_to_batch() const override { return kind == S2B; }
    bool is_batch_to_space() const override { return kind == B2S; }
    bool is_reshape() const override { return kind == RESHAPE; }
    std::string get_type_name() const override { return kind == OTHER ? "other" : "role"; }
    Kind kind;

private:
    static AILayerDescription describe(const std::string& name, ValueMap attributes) {
        AILayerDescription d;
        d.name = name;
        d.attributes = std::make_shared<ValueMap>(std::move(attributes));
        // The Role layers get this identifier and the convolution does not, so finding 77 on the
        // rebuilt convolution shows that it was taken over from the chain around it.
        d.original_id = 77;
        return d;
    }
};

// An entry {"H", {2, 3}} becomes an H pair with begin 2 and end 3. Axes that are not listed stay
// absent, which is how the one-dimensional chain leaves out W.
ValueMap axis_pairs(std::vector<std::pair<const char*, std::pair<std::int64_t, std::int64_t>>> entries) {
    ValueMap m;
    for (const auto& [axis, p] : entries) m.insert_or_assign(axis, PaddingLayer::pad_pair(p.first, p.second));
    return m;
}

struct DilatedChain {
    Chain g;
    std::shared_ptr<Conv2D> conv;
    AILayerPtr src, s2b, b2s, sink;
};

// src -> space-to-batch -> [reshape] -> conv (batch 4) -> [reshape] -> batch-to-space -> sink.
std::unique_ptr<DilatedChain> dilated_chain(bool two_d, bool pre_reshape, bool post_reshape, ValueMap crops) {
    const auto fl = std::make_shared<const AIFormat>(AIFormatType::FLOAT, 32);
    auto c = std::make_unique<DilatedChain>();
    ValueMap block;
    // The block shape multiplies the batch: 2 x 2 in two dimensions and 4 on H alone in one, so
    // the convolution sees a batch of 4 either way.
    block.insert_or_assign("H", Value(two_d ? 2 : 4));
    if (two_d) block.insert_or_assign("W", Value(2));
    ValueMap s2b_attr;
    s2b_attr.insert_or_assign("block_shape", Value(std::move(block)));
    // Padding is (2, 3) per axis, or (4, 5) on H alone. The surplus at the end is what crops of
    // (0, 1) take back, leaving (2, 2) or (4, 4) for the rebuilt convolution.
    s2b_attr.insert_or_assign("pad", Value(two_d ? axis_pairs({{"H", {2, 3}}, {"W", {2, 3}}}) : axis_pairs({{"H", {4, 5}}})));
    ValueMap b2s_attr;
    b2s_attr.insert_or_assign("crops", Value(std::move(crops)));
    auto s2b = make_layer<Role>("s2b", Role::S2B, std::move(s2b_attr));
    auto b2s = make_layer<Role>("b2s", Role::B2S, std::move(b2s_attr));
    s2b->set_format("in_0", fl);
    b2s->set_format("out_0", fl);
    // These two outer shapes have batch 1, and the rebuilt convolution must take over the first as
    // its input. The convolution in the middle has the shapes of the split-up batches instead.
    s2b->set_shapes({std::make_shared<AIShape>(AIShape(V{1, 16, 16, 16}, true))}, Direction::INPUT, Implementation::DL);
    b2s->set_shapes({std::make_shared<AIShape>(AIShape(V{1, 16, 16, 8}, true))}, Direction::OUTPUT, Implementation::DL);
    Spec s{fl, fl, fl, fl};
    s.cin = 16;
    s.co = 8;
    // In one dimension the model's convolution runs along W with filter {1, 3}; the rebuilt one is
    // expected to have the 3 on H, the axis of the block shape.
    s.filter = two_d ? V{3, 3} : V{1, 3};
    auto conv = make_conv(s, "conv", {9, 9}, {7, 7});
    // make_conv stores a batch of 1, so the input shape is written again with 4; a batch of 1
    // would end the search at once.
    conv->set_shapes({std::make_shared<AIShape>(AIShape(V{4, 9, 9, 16}, true))}, Direction::INPUT, Implementation::DL);
    NdArray w(DType::Float32, NdShape{8, s.filter[0], s.filter[1], 16});
    auto rec = std::make_shared<ValueMap>();
    rec->insert_or_assign("values", Value(std::make_shared<NdArray>(w)));
    auto brec = std::make_shared<ValueMap>();
    brec->insert_or_assign("values", Value(std::make_shared<NdArray>(DType::Float32, NdShape{8})));
    // Weights and bias are given as arrays, because the rebuild has to reshape the weight values
    // and not just their declared shape. Weights come first, as in the parameter names.
    conv->set_params({rec, brec});
    conv->set_logger(&c->g.logger);
    c->src = testing_support::stand_in("src");
    c->sink = testing_support::stand_in("sink");
    AIGraph& g = c->g.graph;
    g.add_layer(c->src);
    g.add_layer(s2b, {{c->src, 0}});
    AILayerPtr last = s2b;
    if (pre_reshape) {
        auto r = make_layer<Role>("pre", Role::RESHAPE);
        g.add_layer(r, {{last, 0}});
        last = r;
    }
    g.add_layer(conv, {{last, 0}});
    last = conv;
    if (post_reshape) {
        auto r = make_layer<Role>("post", Role::RESHAPE);
        g.add_layer(r, {{last, 0}});
        last = r;
    }
    g.add_layer(b2s, {{last, 0}});
    g.add_layer(c->sink, {{b2s, 0}});
    c->conv = conv;
    c->s2b = s2b;
    c->b2s = b2s;
    return c;
}

// The worked two- and one-dimensional chains, with and without the reshapes: one convolution
// with the block shape as dilation and the padding less the crops, between the chain's producer
// and consumer, carrying the batch-to-space layer's identifier.
TEST(Conv2DDilatedRebuild, ChainsBecomeOneDilatedConvolution) {
    // Eight combinations, two dimensionalities by two optional reshapes. The expected result
    // depends on two_d alone, so the reshapes must be walked through without leaving a trace.
    for (const bool two_d : {true, false})
        for (const bool pre : {false, true})
            for (const bool post : {false, true}) {
                SCOPED_TRACE(fmt::format("2-D {} pre {} post {}", two_d, pre, post));
                auto c = dilated_chain(two_d, pre, post, two_d ? axis_pairs({{"H", {0, 1}}, {"W", {0, 1}}}) : axis_pairs({{"H", {0, 1}}}));
                AIGraph& g = c->g.graph;
                ASSERT_TRUE(c->conv->can_be_optimized(&g, RewriteKind::OPT_REBUILD_DILATED_CONV, nullptr, generic_context(), &kTime));
                ASSERT_TRUE(c->conv->optimize(&g, RewriteKind::OPT_REBUILD_DILATED_CONV, &AILayerFactory::standard(), nullptr));
                // Three layers remain: src, the new convolution and sink. The convolution is a new
                // object under the old name, so a pointer to the old one does not follow the
                // rewrite; the new one is found through the successor of src.
                ASSERT_EQ(g.get_layers().size(), 3u);
                const AILayerPtr rebuilt = g.get_successor_layers(c->src).at(0);
                EXPECT_NE(rebuilt, AILayerPtr(c->conv));
                EXPECT_EQ(rebuilt->get_name(), "conv");
                EXPECT_EQ(rebuilt->get_type_enum(), AILayerType::CONV_2D);
                EXPECT_EQ(g.get_successor_layers(rebuilt), std::vector<AILayerPtr>{c->sink});
                EXPECT_EQ(rebuilt->get_original_id(), std::optional<std::int64_t>(77));
                ValueMap dilation;
                dilation.insert_or_assign("H", Value(two_d ? 2 : 4));
                if (two_d) dilation.insert_or_assign("W", Value(2));
                EXPECT_EQ(rebuilt->get_attribute("dilation"), Value(dilation));
                // Padding less crops: (2 - 0, 3 - 1) = (2, 2) on both axes, or (4 - 0, 5 - 1) =
                // (4, 4) on H with a zero pair filled in for W.
                EXPECT_EQ(rebuilt->get_attribute("pad"),
                          Value(two_d ? axis_pairs({{"H", {2, 2}}, {"W", {2, 2}}}) : axis_pairs({{"H", {4, 4}}, {"W", {0, 0}}})));
                EXPECT_EQ(rebuilt->get_attribute("filter_size"), two_d ? Value(V{3, 3}) : Value(V{3}));
                EXPECT_EQ(rebuilt->get_attribute("stride"), two_d ? Value(V{1, 1}) : Value(V{1}));
                EXPECT_EQ(rebuilt->get_shapes(Direction::INPUT, Implementation::DL).at(0)->get_values(), (ShapeValues{1, 16, 16, 16}));
                // The one-dimensional weight (8, 1, 3, 16) becomes (8, 3, 1, 16): the 3 moves from
                // W to H while the number of elements stays. The declared weight shape is then
                // compared with the array, since both have to change together.
                const NdShape w = rebuilt->get_params().at(0)->at("values").as_array()->shape();
                EXPECT_EQ(w, two_d ? (NdShape{8, 3, 3, 16}) : (NdShape{8, 3, 1, 16}));
                EXPECT_EQ(rebuilt->get_weight_shapes(Implementation::DL).at("weights")->get_values(), ShapeValues(w.begin(), w.end()));
            }
}

// Neighbourhoods that are no such chain answer false, with their reason; a crop beyond the
// padding is no candidate either (the layers stay as the model has them).
TEST(Conv2DDilatedRebuild, RefusalsLeaveTheGraph) {
    {
        // A crop of 4 at the end of H is more than the padding of 3 there, and 3 - 4 would be a
        // negative pad. The pad attribute of the space-to-batch layer is compared afterwards to
        // show that asking has changed nothing.
        auto c = dilated_chain(true, false, false, axis_pairs({{"H", {0, 4}}}));
        EXPECT_FALSE(c->conv->_can_be_optimized_rebuild_dilated_conv(&c->g.graph));
        EXPECT_NE(c->g.capture->lines.back().find("exceed the padding on axis H"), std::string::npos)
            << c->g.capture->lines.back();
        EXPECT_EQ(c->g.graph.get_layers().size(), 5u);
        EXPECT_EQ(c->g.graph.get_predecessor_layers(c->conv), std::vector<AILayerPtr>{c->s2b});
        EXPECT_EQ(c->s2b->get_attribute("pad"), Value(axis_pairs({{"H", {2, 3}}, {"W", {2, 3}}})));
    }
    {
        auto c = dilated_chain(true, false, false, {});
        // The neighbours are still the right ones here; the batch of 1 alone says that no space
        // was folded into batches, and the reason names it.
        c->conv->set_shapes({std::make_shared<AIShape>(AIShape(V{1, 9, 9, 16}, true))}, Direction::INPUT, Implementation::DL);
        EXPECT_FALSE(c->conv->_can_be_optimized_rebuild_dilated_conv(&c->g.graph));
        EXPECT_EQ(c->g.capture->lines.back(), "<--Batch size is 1");
    }
    {
        // Several inputs: false, not an error.
        auto c = dilated_chain(true, false, false, {});
        auto other = testing_support::stand_in("other");
        c->g.graph.add_layer(other);
        // Output 0 of the extra layer goes to input 1 of the convolution, whose input 0 is already
        // fed by the space-to-batch layer.
        c->g.graph.add_edge(other, c->conv, 0, 1);
        EXPECT_FALSE(c->conv->_can_be_optimized_rebuild_dilated_conv(&c->g.graph));
    }
    {
        // No successor: false, not an index error.
        auto c = dilated_chain(true, false, false, {});
        // The consumer goes first, then the batch-to-space layer, which leaves the convolution at
        // the end of the graph.
        c->g.graph.remove_layer(c->sink);
        c->g.graph.remove_layer(c->b2s);
        EXPECT_FALSE(c->conv->_can_be_optimized_rebuild_dilated_conv(&c->g.graph));
    }
    {
        auto c = dilated_chain(true, false, false, {});
        c->g.graph.add_layer(testing_support::stand_in("second"), {{c->conv, 0}});
        EXPECT_FALSE(c->conv->_can_be_optimized_rebuild_dilated_conv(&c->g.graph));
        EXPECT_EQ(c->g.capture->lines.back(), "<--Convolution layer has more than one successor");
    }
    {
        auto c = dilated_chain(true, false, true, {});
        // The second consumer hangs on the reshape this time and not on the convolution. A reshape
        // that feeds two layers ends the walk, and the text reports IDENTITY, the type these Role
        // layers carry.
        c->g.graph.add_layer(testing_support::stand_in("second"), {{c->g.graph.get_successor_layers(c->conv).at(0), 0}});
        EXPECT_FALSE(c->conv->_can_be_optimized_rebuild_dilated_conv(&c->g.graph));
        EXPECT_EQ(c->g.capture->lines.back(), fmt::format("<--Successor is {}", display_name(AILayerType::IDENTITY)));
    }
    {
        // Something else before the convolution.
        Chain g;
        const auto fl = std::make_shared<const AIFormat>(AIFormatType::FLOAT, 32);
        auto conv = make_conv(Spec{fl, fl, fl});
        // A batch of 4 and a proper batch-to-space layer behind the convolution are in place, so
        // the layer in front is what the refusal must be about.
        conv->set_shapes({std::make_shared<AIShape>(AIShape(V{4, 8, 8, 4}, true))}, Direction::INPUT, Implementation::DL);
        conv->set_logger(&g.logger);
        auto prev = make_layer<Role>("prev", Role::OTHER);
        g.graph.add_layer(prev);
        g.graph.add_layer(conv, {{prev, 0}});
        g.graph.add_layer(make_layer<Role>("b2s", Role::B2S), {{conv, 0}});
        EXPECT_FALSE(conv->_can_be_optimized_rebuild_dilated_conv(&g.graph));
        EXPECT_EQ(g.capture->lines.back(), "<--Previous layer is other");
    }
}

}  // namespace
}  // namespace unity_test_conv_2d_c_check
}  // namespace corvane

namespace corvane {
namespace unity_test_conv_2d_c_check {
namespace {

// ---- convolutions inside a time-distributed wrapper ----
// The graph holds the wrappers; each wraps one layer whose own shapes have no time axis.

AIShapePtr shape_of(V values, ShapeMap map) { return std::make_shared<AIShape>(std::move(values), std::move(map)); }

// Channel-last order with the time steps between batch and height, as the wrappers in the chains
// below have it.
const ShapeMap kBTHWC{AIShapeMap::BATCH, AIShapeMap::T, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH};

// The inner layer is attached to the wrapper and not added to the graph. A null shape leaves that
// side unset, which one test uses to provoke the error about a missing input shape.
std::shared_ptr<testing_support::StandInLayer> wrap(const std::string& name, const AILayerPtr& inner, AIShapePtr in,
                                                    AIShapePtr out) {
    auto w = testing_support::stand_in(name, AILayerType::TIME_DISTRIBUTED);
    w->set_wrapped_layer(inner);
    if (in) w->set_shapes({in}, Direction::INPUT, Implementation::DL);
    if (out) w->set_shapes({out}, Direction::OUTPUT, Implementation::DL);
    return w;
}

// The wrapper's shape is the wrapped output with the time axis added: (batch, steps) in front of
// the per-step shape, as Keras' TimeDistributed gives it, or the steps right after the channels
// channel first. The steps come from the wrapper's T axis, else from its H axis.
TEST(Conv2DWrappedMerges, WrapperShapeIsTheWrappedOutputWithItsTimeSteps) {
    const ShapeMap hwc{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH};
    const ShapeMap bhwc{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH};
    const ShapeMap chw{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W};
    const ShapeMap bchw{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W};
    struct Case {
        const char* what;
        AIShape inner, reference;
        AIShape want;
    };
    // Sizes come from two places: batch and steps from the reference shape of the wrapper, height,
    // width and channels from the wrapped output. In the row "steps on T" the reference (2, 5, 8,
    // 8, 4) gives batch 2 and 5 steps, and the inner (1, 3, 3, 8) gives the rest. The axis order
    // follows the reference, even where the inner layer has the other one.
    const std::vector<Case> cases{
        {"channel last, steps on H, batch", AIShape(V{1, 8, 8, 16}, bhwc), AIShape(V{1, 10, 8, 16}, bhwc),
         AIShape(V{1, 10, 8, 8, 16}, kBTHWC)},
        {"channel last, no batch", AIShape(V{8, 8, 16}, hwc), AIShape(V{10, 8, 16}, hwc),
         AIShape(V{10, 8, 8, 16}, ShapeMap{AIShapeMap::T, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH})},
        {"channel first, no batch", AIShape(V{16, 8, 8}, chw), AIShape(V{16, 10, 8}, chw),
         AIShape(V{16, 10, 8, 8}, ShapeMap{AIShapeMap::CH, AIShapeMap::T, AIShapeMap::H, AIShapeMap::W})},
        {"steps on T", AIShape(V{1, 3, 3, 8}, bhwc), AIShape(V{2, 5, 8, 8, 4}, kBTHWC), AIShape(V{2, 5, 3, 3, 8}, kBTHWC)},
        {"channel first with batch and T", AIShape(V{2, 8, 3, 3}, bchw),
         AIShape(V{2, 4, 7, 9, 9}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::T, AIShapeMap::H, AIShapeMap::W}),
         AIShape(V{2, 8, 7, 3, 3}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::T, AIShapeMap::H, AIShapeMap::W})},
        {"channel-last inner under a channel-first wrapper", AIShape(V{1, 3, 3, 8}, bhwc), AIShape(V{1, 4, 6, 9, 9},
         ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::T, AIShapeMap::H, AIShapeMap::W}),
         AIShape(V{1, 8, 6, 3, 3}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::T, AIShapeMap::H, AIShapeMap::W})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(*Conv2D::_time_distributed_shape(c.inner, c.reference, "td"), c.want);
    }
    // Batch and channels alone leave nothing to read the steps from. The third argument is the
    // wrapper's name and stands in front of the error text.
    EXPECT_EQ(message_of<AssertionError>([&] {
                  Conv2D::_time_distributed_shape(AIShape(V{1, 8}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH}),
                                                  AIShape(V{1, 8}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH}), "td");
              }),
              "td: its shape (BATCH: 1, CH: 8) has no axis T or H to count the time steps");
}

// src -> [conv] -> [act] -> [pool] -> sink, each bracket a wrapper (the activation optionally
// plain), five time steps.
struct WrappedChain {
    // m keeps the plain chain alive, as the wrappers of the second graph hold its layers. Tests
    // reach the inner layers through m and the wrappers through the pointers here.
    std::unique_ptr<MergeGraph> m;
    AIGraph graph;
    AILayerPtr src, wconv, wact, wpool, sink;
};

std::unique_ptr<WrappedChain> wrapped_chain(const Spec& s, bool with_act, V pool_stride, bool wrap_act = true,
                                            bool conv_wrapper_shapes = true) {
    auto w = std::make_unique<WrappedChain>();
    // The layers of the plain chain, re-linked through wrappers in a graph of their own.
    w->m = std::make_unique<MergeGraph>(merge_graph(s, with_act, "relu", pool_stride));
    auto conv = w->m->l->conv;
    w->src = testing_support::stand_in("src");
    w->graph.add_layer(w->src);
    // Wrapper shapes are the plain ones with five steps put in after the batch: (1, 8, 8, 4)
    // becomes (1, 5, 8, 8, 4). The output shape is set even when the input shape is withheld.
    w->wconv = wrap("wconv", conv, conv_wrapper_shapes ? shape_of(V{1, 5, 8, 8, 4}, kBTHWC) : nullptr,
                    shape_of(V{1, 5, 6, 6, 8}, kBTHWC));
    w->graph.add_layer(w->wconv, {{w->src, 0}});
    AILayerPtr last = w->wconv;
    if (with_act) {
        // Without wrapping, the activation enters the second graph itself and stands between two
        // wrappers, so the merge has to accept both forms.
        w->wact = wrap_act ? AILayerPtr(wrap("wact", w->m->act, shape_of(V{1, 5, 6, 6, 8}, kBTHWC), shape_of(V{1, 5, 6, 6, 8}, kBTHWC)))
                           : AILayerPtr(w->m->act);
        w->graph.add_layer(w->wact, {{last, 0}});
        last = w->wact;
    }
    if (w->m->pool) {
        w->wpool = wrap("wpool", w->m->pool, shape_of(V{1, 5, 6, 6, 8}, kBTHWC), shape_of(V{1, 5, 3, 3, 8}, kBTHWC));
        w->graph.add_layer(w->wpool, {{last, 0}});
        last = w->wpool;
    }
    w->sink = testing_support::stand_in("wsink");
    w->graph.add_layer(w->sink, {{last, 0}});
    return w;
}

// Layer names in graph order; comparing two such lists shows a removed, an added and a reordered
// layer alike.
std::vector<std::string> names_of(const std::vector<AILayerPtr>& layers) {
    std::vector<std::string> out;
    for (const auto& l : layers) out.push_back(l->get_name());
    return out;
}

// An activation and a pool behind a wrapped convolution merge into it (the pool is looked for
// behind the activation's wrapper, not again behind the convolution's); the pool's output shape
// reaches the convolution, and its wrapper gets it with the time steps. Every refusal of the
// plain decision table holds, and a refusal changes nothing.
TEST(Conv2DWrappedMerges, ActivationAndPoolMergeIntoAWrappedConvolution) {
    const auto fl = std::make_shared<const AIFormat>(AIFormatType::FLOAT, 32);
    const auto s8 = q(AIFormatType::SIGNED, 8, {0.5});
    const Spec f{fl, fl, fl};
    const Spec i8{s8, s8, q(AIFormatType::SIGNED, 8, channel_scales(8))};
    struct Case {
        const char* what;
        std::unique_ptr<WrappedChain> w;
        RewriteKind kind;
        std::vector<std::string> merged;  // empty: refused
        const char* output = nullptr;     // a graph output: "wconv" or "wact"
    };
    std::vector<Case> cases;
    cases.push_back({"float relu and pool", wrapped_chain(f, true, {2, 2}), RewriteKind::OPT_MERGE_NL_POOL, {"Nonlinearity", "Pool"}});
    cases.push_back({"int8 relu and pool", wrapped_chain(i8, true, {2, 2}), RewriteKind::OPT_MERGE_NL_POOL, {"Nonlinearity", "Pool"}});
    cases.push_back({"plain activation between wrappers", wrapped_chain(f, true, {2, 2}, false), RewriteKind::OPT_MERGE_NL_POOL,
                     {"Nonlinearity", "Pool"}});
    cases.push_back({"pool alone", wrapped_chain(f, false, {2, 2}), RewriteKind::OPT_MERGE_NL_POOL, {"Pool"}});
    cases.push_back({"unit-stride pool merged always", wrapped_chain(f, true, {1, 1}), RewriteKind::RERELIK, {"Nonlinearity", "Pool"}});
    // Unlike in the plain table, the activation is not merged alone: a refused pool keeps the relu
    // out as well, and so does the lack of a pool in the next row.
    cases.push_back({"unit-stride pool refused", wrapped_chain(f, true, {1, 1}), RewriteKind::OPT_MERGE_NL_POOL, {}});
    cases.push_back({"activation without a pool", wrapped_chain(f, true, {}), RewriteKind::OPT_MERGE_NL_POOL, {}});
    cases.push_back({"the convolution's wrapper is a graph output", wrapped_chain(f, true, {2, 2}), RewriteKind::OPT_MERGE_NL_POOL, {},
                     "wconv"});
    cases.push_back({"the activation's wrapper is a graph output", wrapped_chain(f, true, {2, 2}), RewriteKind::OPT_MERGE_NL_POOL, {},
                     "wact"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        WrappedChain& w = *c.w;
        Conv2D& conv = *w.m->l->conv;
        if (c.output) {
            const AILayerPtr out = std::string(c.output) == "wconv" ? w.wconv : w.wact;
            // The sink is named again beside the wrapper, so that the end of the chain is an
            // output too and the wrapper becomes an additional one.
            w.graph.set_output_layers(std::vector<LayerOutput>{{out, 0}, {w.sink, 0}});
        }
        const std::vector<std::string> before = names_of(w.graph.get_layers());
        // The wrapper goes along with each call, as the convolution itself is not a node of this
        // graph and its neighbours have to be found through the wrapper.
        ASSERT_TRUE(conv.can_be_optimized(&w.graph, c.kind, w.wconv.get(), generic_context(), &kTime));
        EXPECT_EQ(conv.optimize(&w.graph, c.kind, nullptr, w.wconv.get()), !c.merged.empty());
        EXPECT_EQ(conv.get_merged_types(), c.merged);
        // A refusal has to leave three things alone: the list of layers, the convolution's own
        // output shape and the wrapper's output shape with its steps.
        if (c.merged.empty()) {
            EXPECT_EQ(names_of(w.graph.get_layers()), before);
            EXPECT_EQ(conv.get_shapes(Direction::OUTPUT).at(0)->get_values(), (ShapeValues{1, 6, 6, 8}));
            EXPECT_EQ(*w.wconv->get_shapes(Direction::OUTPUT).at(0), AIShape(V{1, 5, 6, 6, 8}, kBTHWC));
            continue;
        }
        EXPECT_EQ(names_of(w.graph.get_layers()), (std::vector<std::string>{"src", "wconv", "wsink"}));
        EXPECT_EQ(w.graph.get_successor_layers(w.wconv), std::vector<AILayerPtr>{w.sink});
        // Both shapes move together: the pool's (1, 3, 3, 8) goes to the convolution, and the same
        // with 5 steps, (1, 5, 3, 3, 8), to its wrapper.
        EXPECT_EQ(conv.get_shapes(Direction::OUTPUT).at(0)->get_values(), (ShapeValues{1, 3, 3, 8}));
        EXPECT_EQ(*w.wconv->get_shapes(Direction::OUTPUT).at(0), AIShape(V{1, 5, 3, 3, 8}, kBTHWC));
        EXPECT_EQ(conv.get_attribute("pool_stride"), w.m->pool->get_attribute("pool_stride"));
        if (w.m->act) {
            EXPECT_EQ(conv.get_attribute("nonlinearity"), Value("relu"));
        }
    }
    // A wrapper without an input shape cannot get its new output shape: it stops before the
    // activation is merged.
    auto w = wrapped_chain(f, true, {2, 2}, true, false);
    const std::vector<std::string> before = names_of(w->graph.get_layers());
    EXPECT_EQ(message_of<AssertionError>([&] { w->m->l->conv->optimize(&w->graph, RewriteKind::OPT_MERGE_NL_POOL, nullptr, w->wconv.get()); }),
              "wconv has no input shape");
    EXPECT_EQ(names_of(w->graph.get_layers()), before);
    EXPECT_TRUE(w->m->l->conv->get_merged_types().empty());
    EXPECT_FALSE(w->m->l->conv->is_attribute("nonlinearity"));
}

// A zero Pad (wrapped, or plain) before a wrapped convolution folds into the convolution's
// padding: the Pad's wrapper leaves the graph, the convolution takes the Pad's input shape and
// its wrapper the Pad wrapper's, and the wrapper's output keeps its time steps. The plain
// refusals hold (a per-channel regular int8 convolution is asked about its weights' format,
// since a wrapped layer has no weight tensor in the graph).
TEST(Conv2DWrappedMerges, ZeroPadMergesIntoAWrappedConvolution) {
    const auto [dw, regular_ch, regular_f] = zero_pad_merge_specs();
    struct Case {
        const char* what;
        Spec spec;
        double value;
        bool wrap_pad, second_consumer;
        bool answer;
    };
    const std::vector<Case> cases{
        {"int8 depthwise", dw, 0.0, true, false, true},
        {"float regular", regular_f, 0.0, true, false, true},
        {"a plain Pad before the wrapper", regular_f, 0.0, false, false, true},
        {"int8 per-channel regular: its kernel pads apart", regular_ch, 0.0, true, false, false},
        {"non-zero pad value", dw, 1.0, true, false, false},
        {"the Pad's wrapper feeds another layer", dw, 0.0, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AIGraph g;
        auto src = testing_support::stand_in("src");
        auto pad = zero_pad("pad", 1, 1, 1, 1, c.value);
        Spec s = c.spec;
        s.pad = {1, 0, 0, 1};
        auto conv = make_conv(s, "conv", {8, 8}, {7, 7});
        // raw is what the source delivers and padded what the Pad makes of it, both with 5 steps:
        // 6 + 1 + 1 = 8 on either spatial axis.
        const AIShapePtr raw = shape_of(V{1, 5, 6, 6, 8}, kBTHWC), padded = shape_of(V{1, 5, 8, 8, 8}, kBTHWC);
        AILayerPtr wpad = pad;
        if (c.wrap_pad) {
            wpad = wrap("wpad", pad, raw, padded);
        } else {
            // A Pad that is not wrapped works on the five-axis tensor itself, so the four-axis
            // shapes set by zero_pad are replaced by those with the steps.
            pad->set_shapes({raw}, Direction::INPUT, Implementation::DL);
            pad->set_shapes({padded}, Direction::OUTPUT, Implementation::DL);
        }
        auto wconv = wrap("wconv", conv, padded, shape_of(V{1, 5, 7, 7, 8}, kBTHWC));
        g.add_layer(src);
        g.add_layer(wpad, {{src, 0}});
        g.add_layer(wconv, {{wpad, 0}});
        g.add_layer(testing_support::stand_in("sink"), {{wconv, 0}});
        if (c.second_consumer) g.add_layer(testing_support::stand_in("other"), {{wpad, 0}});
        const std::vector<std::string> before = names_of(g.get_layers());
        ASSERT_EQ(conv->can_be_optimized(&g, RewriteKind::VIPISUN, wconv.get(), generic_context(), &kTime), c.answer);
        if (!c.answer) {
            EXPECT_EQ(names_of(g.get_layers()), before);
            continue;
        }
        EXPECT_TRUE(conv->optimize(&g, RewriteKind::VIPISUN, &AILayerFactory::standard(), wconv.get()));
        EXPECT_EQ(names_of(g.get_layers()), (std::vector<std::string>{"src", "wconv", "sink"}));
        EXPECT_EQ(g.get_predecessor_layers(wconv), std::vector<AILayerPtr>{src});
        ValueMap want;
        // The convolution's own pads (1, 0) on H and (0, 1) on W plus 1 on each side give (2, 1)
        // and (1, 2).
        want.insert_or_assign("H", PaddingLayer::pad_pair(2, 1));
        want.insert_or_assign("W", PaddingLayer::pad_pair(1, 2));
        EXPECT_EQ(conv->get_attribute("pad"), Value(want));
        EXPECT_EQ(conv->get_merged_types(), std::vector<std::string>{"Pad"});
        // The wrapper takes over the shape from before the padding, while its output stays as it
        // was: padding in front of the convolution or inside it gives the same 7x7.
        EXPECT_EQ(*wconv->get_shapes(Direction::INPUT, Implementation::DL).at(0), *raw);
        EXPECT_EQ(*wconv->get_shapes(Direction::OUTPUT).at(0), AIShape(V{1, 5, 7, 7, 8}, kBTHWC));
        // A wrapped Pad has a per-step shape to pass to the convolution. A plain one carries the
        // time axis in its own shape, so the inner input shape is not compared in that row.
        if (c.wrap_pad) {
            EXPECT_EQ(conv->get_shapes(Direction::INPUT, Implementation::DL).at(0)->get_values(), (ShapeValues{1, 6, 6, 8}));
        }
        // The summed padding gives the output the Pad and the convolution gave together.
        if (c.wrap_pad && !s.depthwise) {
            // 6 + 2 + 1 - 3 + 1 = 7 on H, and the same on W with its pads (1, 2). The graph
            // argument is null, as the input shapes are handed in directly.
            const auto out = conv->compute_shapes(nullptr, conv->get_shapes(Direction::INPUT, Implementation::DL), std::nullopt);
            EXPECT_EQ(out.output_shapes.at(0)->get_values(), (ShapeValues{1, 7, 7, 8}));
        }
    }
}

}  // namespace
}  // namespace unity_test_conv_2d_c_check
}  // namespace corvane
