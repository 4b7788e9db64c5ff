// The convolution's C side on the shared models' layers: which layers offer the lite interface,
// the completed kernel records, a merged activation the lite kernels cannot apply, and the fields
// of the legacy layer description.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/targets/installation_info.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/conv_2d/conv_2d_import.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "unit/conv_2d/conv_layer_builder.hpp"
#include "unit/support/layer_samples.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::message_of;
// Root of the model files, set by a build-time macro. The tests here look for INDEX.md under it
// and skip when it is absent, so a checkout without the models passes without having exercised
// these layers.
const fs::path kModels = CORVANE_SHARED_MODELS;

using conv_test::model_convs;

// Flattens an argument list for comparison: a string entry is taken as it stands, an object entry
// becomes its compact JSON. The expected texts below therefore contain no spaces inside the
// braces.
std::vector<std::string> texts(const CConf& args) {
    std::vector<std::string> out;
    for (const auto& a : args) out.push_back(a.is_string() ? a.get<std::string>() : a.dump());
    return out;
}

using testing_support::activation;

}  // namespace

// Looks at what get_layer_lite_apis returns for real layers, first quantised and then float: the
// chosen kernel, its argument count and the placeholders that completion has or has not filled.
TEST(Conv2DLite, SharedModelLayersGetTheirCompletedKernelRecord) {
    if (!fs::exists(kModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    auto q = model_convs("tinymaix/cifar10_q.tflite");
    ASSERT_EQ(q->convs.size(), 3u);
    // Both interfaces are offered, legacy first. The comparison is on the whole vector, so the
    // order counts as well.
    for (const auto& c : q->convs) EXPECT_EQ(c->get_internal_apis(), (std::vector<ApiType>{ApiType::LEGACY, ApiType::LITE}));
    // conv 1: 5x5, stride 2: the per-channel kernel, every argument as the table lists it.
    const auto apis = q->convs[1]->get_layer_lite_apis();
    // The size checks are ASSERTs because the lines after them index into the list; a wrong count
    // has to stop the test before that.
    ASSERT_EQ(apis.size(), 1u);
    EXPECT_EQ(apis[0]["name"], "forward_lite_conv2d_sssa8_ch_rq");
    const auto args = texts(apis[0]["args"]);
    ASSERT_EQ(args.size(), 24u);
    EXPECT_EQ(args[0], "t.in[0].ptr.type(const s8)");
    // The requantisation pairs are left to the binding (the call's tensors' scales).
    EXPECT_EQ(args[14], "t.out[0].fmt.zero[0].type(const s8)");
    // These two entries still have only a name and no "value" key, unlike the dilated filter
    // extents of the float kernels further down.
    EXPECT_EQ(args[15], R"({"name":"rq_multipliers"})");
    EXPECT_EQ(args[16], R"({"name":"rq_shifts"})");
    EXPECT_EQ(args[17], "l.attr[out_ch_format].type(const layer_format_type)");
    EXPECT_EQ(args[21], "v.eval(1)");
    // Read after get_layer_lite_apis on purpose: completing the record is what stores
    // out_ch_format on the layer, and argument 17 refers to that attribute.
    EXPECT_EQ(q->convs[1]->get_attribute("out_ch_format").as_string(), "AI_LAYER_FORMAT_CHANNEL_LAST_VALID");
    // The first convolution of the same model resolves to another kernel, so the choice is made
    // per layer and not per model.
    EXPECT_EQ(q->convs[0]->get_layer_lite_apis()[0]["name"], "forward_lite_conv2d_rgb_sssa8_ch_rq");
    // The class table is not changed by a layer's completion.
    EXPECT_TRUE(Conv2D::kCLiteApis["_conv2d_if32of32wf32_group"]["apis"][0]["args"][16].is_object());
    // In the group kernel's entry, argument 16 is the filt_height_dilated placeholder. It must
    // stay without a value in the shared table, since a value left there would carry over to other
    // layers that start from the same entry.
    EXPECT_FALSE(Conv2D::kCLiteApis["_conv2d_if32of32wf32_group"]["apis"][0]["args"][16].contains("value"));

    // Float: the dilated filter extents are bound, the kernel without groups has no n_groups.
    auto f = model_convs("tinymaix/cifar10_f.tflite");
    const auto fa = f->convs[1]->get_layer_lite_apis();
    EXPECT_EQ(fa[0]["name"], "forward_lite_conv2d_if32of32wf32");
    const auto fargs = texts(fa[0]["args"]);
    ASSERT_EQ(fargs.size(), 22u);
    // The filter size is stored height first. Comparing it directly with the dilated extents works
    // only because this layer has dilation 1: 1 * (5 - 1) + 1 = 5, the plain filter size.
    const auto fs_ = f->convs[1]->get_attribute("filter_size").as_list();
    // The doubled braces are fmt's escape for literal ones. The result must match the JSON dump
    // character for character, for example {"name":"filt_height_dilated","value":"v.eval(5)"}.
    const std::string fh = fmt::format("{{\"name\":\"filt_height_dilated\",\"value\":\"v.eval({})\"}}", fs_[0].as_int());
    const std::string fw = fmt::format("{{\"name\":\"filt_width_dilated\",\"value\":\"v.eval({})\"}}", fs_[1].as_int());
    EXPECT_EQ(fargs[17], fh);
    EXPECT_EQ(fargs[18], fw);
}

// Calls the completion step directly on hand-picked table entries, which bypasses kernel
// selection. That allows lists and attribute values that the models' own layers would not produce.
TEST(Conv2DLite, UpdateRefusalsAndBindings) {
    if (!fs::exists(kModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    auto q = model_convs("tinymaix/cifar10_q.tflite");
    Conv2D& conv = *q->convs[1];
    // Set to 1 so that a change is visible: the update below turns it into 0 although the same
    // call ends in an exception.
    conv.set_attribute("pad_value", Value(1));
    // Two copies of one entry break the rule that exactly one kernel is completed at a time. Being
    // copies, they also keep the update from writing into the class table.
    std::vector<CConf> two = {Conv2D::kCLiteApis["_conv2d_sssa8_ch"]["apis"][0], Conv2D::kCLiteApis["_conv2d_sssa8_ch"]["apis"][0]};
    EXPECT_EQ(message_of<AssertionError>([&] { conv._c_functions_lite_apis_update(two); }), "APIs Len != 1");
    // The attribute steps ran before the refusal.
    EXPECT_EQ(conv.get_attribute("pad_value").as_int(), 0);
    EXPECT_EQ(conv.get_attribute("out_ch_format").as_string(), "AI_LAYER_FORMAT_CHANNEL_LAST_VALID");
    // In contrast to the 1 above, a pad_value of 2 is still there after an update that succeeds.
    conv.set_attribute("pad_value", Value(2));
    std::vector<CConf> one = {two[0]};
    conv._c_functions_lite_apis_update(one);
    EXPECT_EQ(conv.get_attribute("pad_value").as_int(), 2);

    // The group kernel binds its group count; (3, 3) dilated by 2 spans 5.
    auto f = model_convs("tinymaix/cifar10_f.tflite");
    Conv2D& fc = *f->convs[1];
    // The attributes are overwritten after import, so they no longer describe the stored weights;
    // the update reads only the attributes. Each extent comes from dilation * (size - 1) + 1, here
    // 2 * (3 - 1) + 1 = 5.
    fc.set_attribute("filter_size", Value(std::vector<std::int64_t>{3, 3}));
    fc.set_attribute("dilation", Value(ValueMap{{"H", Value(2)}, {"W", Value(2)}}));
    fc.set_attribute("groups", Value(4));
    std::vector<CConf> g = {Conv2D::kCLiteApis["_conv2d_if32of32wf32_group"]["apis"][0]};
    fc._c_functions_lite_apis_update(g);
    // The update fills the list it is given in place, so the bound values are read back from g.
    // The indices are one lower than in the kernel without groups, where the extents sit at 17 and
    // 18.
    const auto gargs = texts(g[0]["args"]);
    EXPECT_EQ(gargs[16], "{\"name\":\"filt_height_dilated\",\"value\":\"v.eval(5)\"}");
    EXPECT_EQ(gargs[17], "{\"name\":\"filt_width_dilated\",\"value\":\"v.eval(5)\"}");
    EXPECT_EQ(gargs[20], "{\"name\":\"n_groups\",\"value\":\"v.n_groups.eval(4).type(const size)\"}");
    // A filter size may have one or two entries. The third one triggers the refusal, and the
    // message prints the offending list. A fresh copy of the entry is used because g has already
    // been filled in.
    fc.set_attribute("filter_size", Value(std::vector<std::int64_t>{3, 3, 3}));
    std::vector<CConf> g2 = {Conv2D::kCLiteApis["_conv2d_if32of32wf32_group"]["apis"][0]};
    EXPECT_EQ(message_of<AssertionError>([&] { fc._c_functions_lite_apis_update(g2); }),
              "Filter size length not in (1,2): [3, 3, 3]");
}

// The lite kernel has no argument for an activation; it only saturates to int8. The lite interface
// may therefore be offered only when that saturation already gives the activation's result, which
// depends on the output's zero point and scale.
TEST(Conv2DLite, AMergedActivationTheKernelWouldDropKeepsTheLegacyInterface) {
    if (!fs::exists(kModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    // cifar10_q conv 1's output: the zero point decides whether int8 clamping is the relu.
    auto q = model_convs("tinymaix/cifar10_q.tflite");
    Conv2D& conv = *q->convs[1];
    const AIFormatPtr out = conv.get_format("c_out_0");
    const double scale = out->get_scale(std::vector<double>{}).at(0);
    // Replaces the output format by one that differs only in its zero point. Formats are shared
    // pointers to const objects, so a new one is made instead of editing the old.
    auto with_zero = [&](std::int64_t z) {
        conv.set_format("c_out_0", std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{scale},
                                                                    std::vector<AIZeroPoint>{AIZeroPoint(z)},
                                                                    AIQuantizerType::UNIFORM));
    };
    const std::vector<ApiType> both{ApiType::LEGACY, ApiType::LITE}, legacy{ApiType::LEGACY};
    struct Case {
        const char* what;
        std::int64_t zero;
        AILayerPtr act;
        std::vector<ApiType> apis;
    };
    // A code q stands for (q - zero) * scale. With zero point -128 the int8 codes cover 0 to 255 *
    // scale, so the lower end is exactly the relu's bound.
    const double top = (127 + 128) * scale;  // the range's top with zero point -128
    // With zero point -20 the lowest code stands for -108 * scale, a negative value that
    // saturation lets through, so relu needs the legacy kernel. A bound inside the range, such as
    // top / 2 or a minimum of 0.5, would also be lost, while bounds at or beyond both ends change
    // nothing. Leaky relu and sigmoid reshape values instead of clamping them, so no zero point
    // helps.
    const std::vector<Case> cases = {
        {"relu onto zero point -128", -128, activation("relu"), both},
        {"relu with a zero point inside the range", -20, activation("relu"), legacy},
        {"relu6 below the range's top", -128, activation("relu", {{"max_value", Value(top / 2)}}), legacy},
        {"relu6 above the range's top", -128, activation("relu", {{"max_value", Value(top * 2)}}), both},
        {"leaky relu", -128, activation("relu", {{"alpha", Value(0.1)}}), legacy},
        {"clip covering the range", -128, activation("clip", {{"min", Value(-1.0)}, {"max", Value(top + 1)}}), both},
        {"clip inside the range", -128, activation("clip", {{"min", Value(0.5)}, {"max", Value(top + 1)}}), legacy},
        {"sigmoid", -128, activation("sigmoid"), legacy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        with_zero(c.zero);
        // All cases share one layer, and the merged list is returned by reference. Without the
        // clear, activations of earlier cases would pile up and decide the later results.
        conv.get_merged_layers().clear();
        conv.get_merged_layers().push_back(c.act);
        EXPECT_EQ(conv.get_internal_apis(), c.apis);
    }
}

// Checks the field texts of the legacy layer description, first with the model's own attributes
// and then with incomplete ones that have to be filled with defaults.
TEST(Conv2DRender, LegacyFieldsOfTheSharedModelsLayers) {
    if (!fs::exists(kModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    auto q = model_convs("tinymaix/cifar10_q.tflite");
    Conv2D& conv = *q->convs[1];
    const auto f = conv.get_c_functions();
    // Element 3 of the C function record is a JSON text describing the kernel, and it is parsed
    // before rendering. The result is a pair: the field initialisers in order, and the constant
    // arrays those fields refer to.
    auto [fields, arrays] = conv.render_layer_params(CConf::parse(f.at(3)));
    EXPECT_EQ(fields, (std::vector<std::string>{".groups = 1", ".filter_stride = AI_SHAPE_2D_INIT(2, 2)",
                                                ".dilation = AI_SHAPE_2D_INIT(1, 1)", ".filter_pad = AI_SHAPE_INIT(4, 1, 1, 3, 3)",
                                                ".in_ch_format = AI_LAYER_FORMAT_CHANNEL_LAST_SAME",
                                                ".out_ch_format = AI_LAYER_FORMAT_CHANNEL_LAST_VALID"}));
    // No activation is merged here, so there are no parameters that would need an array.
    EXPECT_TRUE(arrays.empty());
    // Twice gives the same.
    EXPECT_EQ(conv.render_layer_params(CConf::parse(f.at(3))).first, fields);

    // A one-dimensional stride and a dilation without W: W 1; the stored map gains W.
    conv.set_attribute("stride", Value(std::vector<std::int64_t>{3}));
    // Only H is given. Two-dimensional fields are written W first, so the missing W shows up as
    // the leading 1 in (1, 2), just as the single stride 3 becomes (1, 3).
    conv.set_attribute("dilation", Value(ValueMap{{"H", Value(2)}}));
    conv.set_attribute("pad", Value(ValueMap{{"H", Value(std::vector<std::int64_t>{1, 2})}}));
    fields = conv.render_layer_params(CConf::parse(f.at(3))).first;
    EXPECT_EQ(fields.at(1), ".filter_stride = AI_SHAPE_2D_INIT(1, 3)");
    EXPECT_EQ(fields.at(2), ".dilation = AI_SHAPE_2D_INIT(1, 2)");
    // The order is H before, W before, H after, W after. The pair {1, 2} for H therefore lands in
    // the first and third places, and the absent W counts as 0 on both sides.
    EXPECT_EQ(fields.at(3), ".filter_pad = AI_SHAPE_INIT(4, 1, 0, 2, 0)");
    // Rendering is not free of side effects: it completes the dilation map stored on the layer.
    EXPECT_TRUE(conv.get_attribute("dilation").as_map().contains("W"));
}

// A merged activation must appear in the legacy description or raise an error, because the
// generated code has no other trace of it.
TEST(Conv2DRender, MergedActivationsAreRenderedOrRefusedNeverDropped) {
    if (!fs::exists(kModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    // Integer: the kernel's map gives the function, the parameters become an array.
    auto q = model_convs("tinymaix/cifar10_q.tflite");
    Conv2D& conv = *q->convs[1];
    // The merged layer, the nonlinearity name and the parameter list are three separate pieces of
    // state, so the test sets them together by hand.
    conv.get_merged_layers().push_back(activation("clip"));
    conv.set_attribute("nonlinearity", Value("clip"));
    conv.set_attribute("params", Value(ValueList{Value(0.0), Value(6.0)}));
    auto [fields, arrays] = conv.render_layer_params(CConf::parse(conv.get_c_functions().at(3)));
    ASSERT_GE(fields.size(), 3u);
    // The array takes its name from the layer, and the field holds its address. Both activation
    // fields come directly after .groups.
    EXPECT_EQ(fields[1], ".nl_params = &conv_1_nl_params");
    EXPECT_EQ(fields[2], ".nl_func = AI_HANDLE_PTR(nl_func_clip_array_integer)");
    ASSERT_EQ(arrays.size(), 1u);
    // The array's initialiser is ready C text, and its size counts elements, not bytes.
    EXPECT_EQ(arrays[0]["init"], "0.0, 6.0");
    EXPECT_EQ(arrays[0]["size"], 2);
    // An empty parameter list: no nl_params field, the function still follows.
    conv.set_attribute("params", Value(ValueList{}));
    fields = conv.render_layer_params(CConf::parse(conv.get_c_functions().at(3))).first;
    // With nl_params gone, the function moves up from index 2 to index 1.
    EXPECT_EQ(fields[1], ".nl_func = AI_HANDLE_PTR(nl_func_clip_array_integer)");

    // Float without a merged pool: the float kernel applies the array function it is given
    // (an activation left out of the description would be lost).
    auto fl = model_convs("tinymaix/cifar10_f.tflite");
    Conv2D& fc = *fl->convs[1];
    fc.get_merged_layers().push_back(activation("relu"));
    fc.set_attribute("nonlinearity", Value("relu"));
    // The kernel's text may be empty, and an empty string is not valid JSON, so an empty object
    // takes its place.
    const auto ff = fc.render_layer_params(CConf::parse(fc.get_c_functions().at(3).empty() ? "{}" : fc.get_c_functions().at(3))).first;
    ASSERT_GE(ff.size(), 3u);
    // The float layer writes an explicit NULL where the integer layer with an empty list left the
    // field out, so nl_func stays at index 2.
    EXPECT_EQ(ff[1], ".nl_params = NULL");
    EXPECT_EQ(ff[2], ".nl_func = AI_HANDLE_PTR(nl_func_relu_array_f32)");
    // An activation the kernel has no function for is an error naming layer and kind.
    fc.set_attribute("nonlinearity", Value("no_such_activation"));
    // The merged relu layer is still in place and only the attribute has changed, so the function
    // is looked up by the nonlinearity attribute. An empty description is enough to reach the
    // error.
    EXPECT_EQ(message_of<KeyError>([&] { fc.render_layer_params(CConf::object()); }),
              "conv_1: the kernel has no activation function for 'no_such_activation'");
}

// Follows the two channel-format fields as the layer's C shapes go from channel last to channel
// first. Output, input and padding are changed one after another on the same layer, so each step
// builds on the one before.
TEST(Conv2DRender, ChannelLayouts) {
    if (!fs::exists(kModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    auto q = model_convs("tinymaix/cifar10_q.tflite");
    Conv2D& conv = *q->convs[1];
    // Parsed once, before any shape is changed, so the renders below differ only in the layer's
    // state.
    const CConf caps = CConf::parse(conv.get_c_functions().at(3));
    // Rebuilds a shape in the axis order batch, channel, height, width with its sizes kept; an
    // axis the shape lacks gets size 1. For example H 16, W 16, CH 32 becomes (1, 32, 16, 16).
    auto first = [&](const AIShape& s) {
        std::vector<AIShapeMap> axes;
        for (auto a : {AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W}) axes.push_back(a);
        std::vector<std::int64_t> v;
        for (auto a : axes) v.push_back(s.get_value(a, 1));
        return std::make_shared<AIShape>(ShapeValues(v.begin(), v.end()), ShapeMap(axes.begin(), axes.end()));
    };
    // Channel-first output without a successor: channel first, valid (no crash).
    const auto out = conv.get_shapes(Direction::OUTPUT, Implementation::C).at(0);
    conv.set_shapes({first(*out)}, Direction::OUTPUT, Implementation::C);
    auto fields = conv.render_layer_params(caps).first;
    EXPECT_EQ(fields.back(), ".out_ch_format = AI_LAYER_FORMAT_CHANNEL_FIRST_VALID");
    // Channel-first input on a padded convolution is refused, naming the layer.
    const auto in = conv.get_shapes(Direction::INPUT, Implementation::C).at(0);
    conv.set_shapes({first(*in)}, Direction::INPUT, Implementation::C);
    EXPECT_EQ(message_of<AssertionError>([&] { conv.render_layer_params(caps); }),
              "Input channel first same padding not supported (conv_1)");
    // Zero padding on all sides removes the reason for the refusal. The same channel-first input
    // is now accepted, and its format ends in VALID instead of SAME.
    conv.set_attribute("pad", Value(ValueMap{{"H", Value(std::vector<std::int64_t>{0, 0})},
                                             {"W", Value(std::vector<std::int64_t>{0, 0})}}));
    fields = conv.render_layer_params(caps).first;
    EXPECT_EQ(fields[fields.size() - 2], ".in_ch_format = AI_LAYER_FORMAT_CHANNEL_FIRST_VALID");
}

// Renders the complete C call of one quantised layer from a binding built by hand, and recomputes
// the requantisation tables independently to compare them digit for digit.
TEST(Conv2DLite, TheCallOfCifar10QConvOne) {
    if (!fs::exists(kModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    auto q = model_convs("tinymaix/cifar10_q.tflite");
    Conv2D& conv = *q->convs[1];
    // The layer as the lite rendering sees it: its C shapes and formats, its weight tensors and
    // the scratch buffer its sizing gives (8768 bytes).
    auto tensor = [](const std::string& ptr, const AIShape& shape, const AIFormatPtr& fmt) {
        LiteTensor t;
        t.name = ptr;
        t.pointer = ptr;
        t.shape = shape;
        if (fmt) {
            t.scale = fmt->get_scale(std::vector<double>{});
            for (const auto& z : fmt->get_zero(std::vector<AIZeroPoint>{})) t.zero.push_back(z.value());
        }
        return t;
    };
    SimpleLiteBinding b;
    b.name = conv.get_name();
    b.in = {tensor("in", *conv.get_shapes(Direction::INPUT, Implementation::C).at(0), conv.get_format("c_in_0"))};
    b.out = {tensor("out", *conv.get_shapes(Direction::OUTPUT, Implementation::C).at(0), conv.get_format("c_out_0"))};
    // The weight shapes come from the model's view, while input and output use the generated-code
    // view.
    const auto& ws = conv.get_weight_shapes(Implementation::DL);
    b.weight = {tensor("w", *ws.at("weights"), conv.get_format("c_weights")),
                tensor("bias", *ws.at("bias"), nullptr)};
    LiteTensor scratch = tensor("scratch", AIShape({8768}, {AIShapeMap::CH}), nullptr);
    // The size is in bytes although the kernel takes the buffer as a 16-bit pointer; argument 22
    // of the call prints this number.
    scratch.byte_size = 8768;
    b.scratch = {scratch};
    // The completion writes the attributes the call reads (out_ch_format): complete, then bind.
    const auto apis = conv.get_layer_lite_apis();
    ASSERT_EQ(apis.size(), 1u);
    b.attributes = conv.get_attributes();
    const std::vector<LiteCall> calls = conv.render_lite_calls(b);
    ASSERT_EQ(calls.size(), 1u);
    const LiteCall& call = calls[0];
    EXPECT_EQ(call.function, "forward_lite_conv2d_sssa8_ch_rq");
    ASSERT_EQ(call.arguments.size(), 24u);
    // One multiplier and one shift per output channel, TFLite's QuantizeMultiplier of
    // in_scale * w_scale / out_scale (the float scales, the quotient in double).
    ASSERT_EQ(call.declarations.size(), 2u);
    EXPECT_EQ(call.declarations[0].name, "conv_1_rq_mult");
    EXPECT_EQ(call.declarations[1].name, "conv_1_rq_shift");
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // values themselves are compared in the loop below.
    EXPECT_EQ(call.declarations[0].text().rfind("static const ai_i32 conv_1_rq_mult[32] = {", 0), 0u);
    EXPECT_EQ(call.declarations[1].text().rfind("static const ai_i8 conv_1_rq_shift[32] = {", 0), 0u);
    const auto& w_scales = b.weight[0].scale;
    // One weight scale per output channel. The three size checks guard the indexing in the loop.
    ASSERT_EQ(w_scales.size(), 32u);
    ASSERT_EQ(call.declarations[0].values.size(), 32u);
    ASSERT_EQ(call.declarations[1].values.size(), 32u);
    for (std::size_t k = 0; k < 32; ++k) {
        // Narrowing each scale to float before multiplying matters: with the full doubles the last
        // digits of a multiplier could differ, and the comparison is exact.
        const double real = double(float(b.in[0].scale[0])) * double(float(w_scales[k])) / double(float(b.out[0].scale[0]));
        int e = 0;
        // frexp splits the factor into f * 2^e with f in [0.5, 1), and f becomes a 31-bit
        // fixed-point number. For example 0.005 = 0.64 * 2^-7 gives multiplier 1374389535 and
        // shift -7.
        const double f = std::frexp(real, &e);
        std::int64_t m = std::llround(f * 2147483648.0);
        // An f just below 1 can round up to 2^31, which does not fit a signed 32-bit integer.
        // Halving it and raising the exponent by one keeps the same factor.
        if (m == (std::int64_t(1) << 31)) m /= 2, ++e;
        EXPECT_EQ(call.declarations[0].values[k], std::to_string(m)) << k;
        EXPECT_EQ(call.declarations[1].values[k], std::to_string(e)) << k;
    }
    // The leading arguments, indices 0 to 12. Plain numbers carry the cast of the kernel's
    // parameter type, and tensors appear under the names given in the binding.
    const std::vector<std::string> fixed = {
        "(const ai_i8*)in",   "(ai_u16)16",        "(ai_u16)16",   "(ai_u16)32",  "(const ai_i8*)w",
        "(ai_u16)32",         "(ai_u16)5",         "(ai_u16)5",    "(ai_u16)2",   "(ai_u16)2",
        "(ai_i32)1",          "(ai_i32)1",         "(const ai_i32*)bias"};
    for (std::size_t i = 0; i < fixed.size(); ++i) EXPECT_EQ(call.arguments[i], fixed[i]) << i;
    // The placeholders that the completed record left without a value are resolved here to the
    // names of the two declared arrays.
    EXPECT_EQ(call.arguments[15], "conv_1_rq_mult");
    EXPECT_EQ(call.arguments[16], "conv_1_rq_shift");
    EXPECT_EQ(call.arguments[17], "(ai_layer_format_type)AI_LAYER_FORMAT_CHANNEL_LAST_VALID");
    EXPECT_EQ(call.arguments[18], "(ai_i8*)out");
    EXPECT_EQ(call.arguments[21], "1");
    EXPECT_EQ(call.arguments[22], "8768");
    EXPECT_EQ(call.arguments[23], "(ai_i16*)scratch");
    std::cout << call.text() << "\n";
}

}  // namespace corvane

namespace corvane {

// cifar10_f conv 0 (32x32x3 -> 16x16x32, 5x5 filters, stride 2, "same": pads (1, 2)): the float
// kernel's call, every argument; the filter extents come from the dilation bindings.
TEST(Conv2DLite, TheFloatCallOfCifar10FConvZero) {
    // Unlike the quantised call, this one goes through the argument renderer directly and compares
    // the whole argument list at once.
    if (!fs::exists(kModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    auto f = model_convs("tinymaix/cifar10_f.tflite");
    Conv2D& conv = *f->convs[0];
    auto tensor = [](const std::string& ptr, const AIShape& shape) {
        LiteTensor t;
        t.name = ptr;
        t.pointer = ptr;
        t.shape = shape;
        return t;
    };
    SimpleLiteBinding b;
    b.name = conv.get_name();
    b.in = {tensor("in", *conv.get_shapes(Direction::INPUT, Implementation::C).at(0))};
    b.out = {tensor("out", *conv.get_shapes(Direction::OUTPUT, Implementation::C).at(0))};
    const auto& ws = conv.get_weight_shapes(Implementation::DL);
    b.weight = {tensor("w", *ws.at("weights")), tensor("bias", *ws.at("bias"))};
    // The scratch buffer has the shape of one filter window over the input: 5 x 5 positions with 3
    // channels.
    b.scratch = {tensor("scratch", AIShape({5, 5, 3}, {AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH}))};
    const auto apis = conv.get_layer_lite_apis();
    ASSERT_EQ(apis.size(), 1u);
    b.attributes = conv.get_attributes();
    // Built only after the binding has its attributes, which in turn are copied after the
    // completion has written them to the layer.
    LiteArgRenderer renderer(b);
    const LiteCall call = AILayerLite::render_lite_call(apis[0], renderer, b.name);
    EXPECT_EQ(call.function, "forward_lite_conv2d_if32of32wf32");
    // The sizes fit together: (32 + 1 + 2 - 5) / 2 + 1 = 16 outputs per side. Only the leading pad
    // of 1 is passed, not the trailing 2. The two bare 5s are the dilated extents, whose bindings
    // name no type and so get no cast.
    const std::vector<std::string> want = {
        "(const ai_float*)in", "(ai_float*)out", "(const ai_u8*)w", "(const ai_u8*)bias", "(ai_float*)scratch",
        "(ai_u32)3",           "(ai_u32)32",     "(ai_u32)32",      "(ai_u32)32",         "(ai_u32)16",
        "(ai_u32)16",          "(ai_u32)5",      "(ai_u32)5",       "(ai_i32)1",          "(ai_i32)1",
        "(ai_u16)2",           "(ai_u16)2",      "5",               "5",                  "(ai_u16)1",
        "(ai_u16)1",           "(ai_size)1"};
    EXPECT_EQ(call.arguments, want);
    // Float kernels need no requantisation, so the call brings no constant arrays with it.
    EXPECT_TRUE(call.declarations.empty());
    std::cout << call.text() << "\n";
}

}  // namespace corvane
