// Convolution layers for the conv_2d tests: the attributes of a description, a small layer from a
// few numbers with its formats and shapes in both views, and the convolutions of a shared model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/context.hpp"
#include "irs/targets/installation_info.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/conv_2d/conv_2d_import.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "unit/support/stand_in_layer.hpp"

namespace corvane::conv_test {

// A run on the generic device (no TXU, no MVE).
inline Context* generic_context() {
    static Context c = [] {
        Context ctx(std::make_shared<InstallationInfo>(std::filesystem::path(CORVANE_SOURCE_DIR) / "targets"));
        ctx.set_device_info(std::make_shared<AIDeviceInfo>("", ctx.get_installation_info()));
        return ctx;
    }();
    return &c;
}

// `s` as `edit` leaves it: a table row that differs from a base case in a field or two.
template <typename Spec, typename Edit>
Spec with(Spec s, Edit edit) {
    edit(s);
    return s;
}

// A one-bit format (scale 2, zero point -0.5): the binary kernels' operands.
inline AIFormatPtr binary() {
    return std::make_shared<const AIFormat>(AIFormatType::SIGNED, 1, std::vector<double>{2.0}, std::vector<AIZeroPoint>{-0.5},
                                            AIQuantizerType::UNIFORM);
}

// What a convolution description's attributes hold; an unset optional leaves its attribute out.
struct ConvAttributes {
    std::vector<std::int64_t> filter{3, 3};
    std::vector<std::int64_t> stride{1, 1};
    std::vector<std::int64_t> pad{0, 0, 0, 0};  // top, bottom, left, right
    std::int64_t num_filters = 1, groups = 1;
    std::optional<bool> depthwise;
    std::optional<Value> dilation;
    std::optional<Value> pad_value;
    bool use_bias = true;
    std::optional<bool> deep;  // use_deep_kernels
};

inline std::shared_ptr<ValueMap> conv_attributes(const ConvAttributes& s) {
    auto out = std::make_shared<ValueMap>();
    auto& a = *out;
    a.insert_or_assign("filter_size", Value(s.filter));
    a.insert_or_assign("stride", Value(s.stride));
    a.insert_or_assign("use_bias", Value(s.use_bias));
    ValueMap pad;
    pad.insert_or_assign("H", PaddingLayer::pad_pair(s.pad[0], s.pad[1]));
    pad.insert_or_assign("W", PaddingLayer::pad_pair(s.pad[2], s.pad[3]));
    a.insert_or_assign("pad", Value(std::move(pad)));
    a.insert_or_assign("num_filters", Value(s.num_filters));
    a.insert_or_assign("groups", Value(s.groups));
    if (s.depthwise) a.insert_or_assign("is_depthwise", Value(*s.depthwise));
    if (s.dilation) a.insert_or_assign("dilation", *s.dilation);
    if (s.pad_value) a.insert_or_assign("pad_value", *s.pad_value);
    if (s.deep) a.insert_or_assign("use_deep_kernels", Value(*s.deep));
    return out;
}

// A convolution "c" of an hi x wi x cin input to co channels.
struct ConvLayerSpec {
    AIFormatPtr in, out, w;
    std::vector<std::int64_t> filter{3, 3};
    std::vector<std::int64_t> stride{1, 1};
    std::vector<std::int64_t> pad{0, 0, 0, 0};
    std::int64_t hi = 8, wi = 8, cin = 4, co = 8;
    // Unset: one filter a group and a group an input channel when depthwise, else co and one group.
    std::optional<std::int64_t> num_filters, groups;
    std::optional<bool> depthwise = false;  // unset: no is_depthwise attribute
    std::optional<Value> dilation;
    Value pad_value = Value(0);
    bool deep = false;
    std::optional<std::string> nonlinearity;  // as a merge leaves it: the activation's attribute copied on
};

// The layer of `s` with the model formats copied to the C view, its shapes in both views and the
// generic device; in no graph yet.
inline std::shared_ptr<Conv2D> spec_conv(const ConvLayerSpec& s) {
    const bool dw = s.depthwise.value_or(false);
    AILayerDescription d;
    d.name = "c";
    d.layer_type = AILayerType::CONV_2D;
    d.attributes = conv_attributes({.filter = s.filter,
                                    .stride = s.stride,
                                    .pad = s.pad,
                                    .num_filters = s.num_filters.value_or(dw ? 1 : s.co),
                                    .groups = s.groups.value_or(dw ? s.cin : 1),
                                    .depthwise = s.depthwise,
                                    .dilation = s.dilation,
                                    .pad_value = s.pad_value,
                                    .use_bias = true,
                                    .deep = s.deep});
    d.formats.insert_or_assign("in_0", s.in);
    d.formats.insert_or_assign("out_0", s.out);
    d.formats.insert_or_assign("weights", s.w);
    auto conv = make_layer<Conv2D>(std::move(d));
    if (s.nonlinearity) conv->set_attribute("nonlinearity", Value(*s.nonlinearity));
    for (const char* k : {"in_0", "out_0", "weights"}) conv->set_format(std::string("c_") + k, conv->get_format(k));
    conv->set_context(generic_context());
    const std::int64_t ho = (s.hi + s.pad[0] + s.pad[1] - s.filter[0]) / s.stride[0] + 1;
    const std::int64_t wo = (s.wi + s.pad[2] + s.pad[3] - s.filter[1]) / s.stride[1] + 1;
    for (auto view : {Implementation::DL, Implementation::C}) {
        conv->set_shapes({std::make_shared<AIShape>(AIShape(std::vector<std::int64_t>{1, s.hi, s.wi, s.cin}, true))},
                         Direction::INPUT, view);
        conv->set_shapes({std::make_shared<AIShape>(AIShape(std::vector<std::int64_t>{1, ho, wo, s.co}, true))},
                         Direction::OUTPUT, view);
    }
    return conv;
}

// The convolutions of a shared model, each in a graph behind a stand-in producer, with the model's
// own formats and shapes in both views (as the C check leaves them) and no deep kernels.
struct ModelConvs {
    AIGraph graph;
    std::vector<std::shared_ptr<Conv2D>> convs;
};

inline std::unique_ptr<ModelConvs> model_convs(const std::string& rel) {
    static Context context = [] {
        Context c;
        c.set_option("env._USE_TF_FORMATS", true);
        return c;
    }();
    static const TfliteHelper helper;
    auto model = TfliteModel::load((std::filesystem::path(CORVANE_SHARED_MODELS) / "tflite" / rel).string());
    auto out = std::make_unique<ModelConvs>();
    for (int i = 0; i < model->operator_count(); ++i) {
        const auto& op = model->op(i);
        const std::string type = helper.get_layer_type(*model, op);
        if (type != "CONV_2D" && type != "DEPTHWISE_CONV_2D") continue;
        const auto& in_t = model->tensor(op.inputs()->Get(0));
        const auto& out_t = model->tensor(op.outputs()->Get(0));
        const auto rec = import_tflite_conv(nullptr, context, *model, op, helper, {{"out_0", helper.to_ir_format(context, &out_t)}});
        AILayerDescription d = rec.description;
        d.name = fmt::format("conv_{}", out->convs.size());
        d.formats.insert_or_assign("in_0", helper.to_ir_format(context, &in_t));
        auto conv = make_layer<Conv2D>(std::move(d));
        for (const char* k : {"in_0", "out_0", "weights"}) conv->set_format(std::string("c_") + k, conv->get_format(k));
        auto in = std::make_shared<AIShape>(*extract_shape(in_t), true);
        auto o = std::make_shared<AIShape>(*extract_shape(out_t), true);
        for (auto view : {Implementation::DL, Implementation::C}) {
            conv->set_shapes({in}, Direction::INPUT, view);
            conv->set_shapes({o}, Direction::OUTPUT, view);
        }
        conv->set_attribute("use_deep_kernels", Value(false));
        conv->set_context(generic_context());
        auto producer = testing_support::stand_in(fmt::format("src_{}", out->convs.size()));
        out->graph.add_layer(producer);
        out->graph.add_layer(conv, {{producer, 0}});
        out->convs.push_back(conv);
    }
    return out;
}

}  // namespace corvane::conv_test
