// The ONNX import of the convolution: the record of a "Conv" or "QLinearConv" node, which inputs
// get a placeholder layer, and the per-axis reading of the node's list attributes.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/conv_2d/conv_2d_values.hpp"
#include "irs/objects/layers/bases/window_checks.hpp"
#include "utilities/onnx_utils.hpp"
#include "irs/objects/layers/rounding.hpp"

namespace corvane {

namespace {

// Spatial axes in the order list attributes name them: H and W first (what every convolution
// operation reads), then the further axes.
constexpr AIShapeMap kListAxes[] = {AIShapeMap::H, AIShapeMap::W, AIShapeMap::D, AIShapeMap::T, AIShapeMap::E};

bool non_empty_list(const Value& v) { return v.is_list() && !v.as_list().empty(); }

Value zero_pads() {
    ValueMap m;
    m.insert_or_assign("H", PaddingLayer::pad_pair(0, 0));
    m.insert_or_assign("W", PaddingLayer::pad_pair(0, 0));
    return Value(std::move(m));
}

// The spatial sizes of the node's data input (ONNX order: batch, channels, then space), when the
// importer knows them all.
std::optional<std::vector<std::int64_t>> data_input_space(const ValueMap& info) {
    if (!info.contains("inp_shapes") || !info.at("inp_shapes").is_list()) return std::nullopt;
    const ValueList& shapes = info.at("inp_shapes").as_list();
    if (shapes.empty() || !shapes[0].is_list() || shapes[0].as_list().size() < 3) return std::nullopt;
    std::vector<std::int64_t> out;
    const ValueList& dims = shapes[0].as_list();
    for (std::size_t i = 2; i < dims.size(); ++i) {
        if (!dims[i].is_int() || dims[i].as_int() <= 0) return std::nullopt;
        out.push_back(dims[i].as_int());
    }
    return out;
}

}  // namespace

ValueMap Conv2D::from_list_to_dict_attr(const Value& attr_list, std::size_t filter_dims) {
    if (!attr_list.is_list())
        throw AssertionError(
            fmt::format("Unexpected attribute type \"{}\" instead of list or tuple.", Value::kind_name(attr_list.kind())));
    ValueList values = attr_list.as_list();
    if (values.size() == 1 && filter_dims != 1) values = ValueList(filter_dims, values[0]);
    if (values.size() != filter_dims)
        throw AssertionError(fmt::format("Attribute should have lenght in (1, len(filter_size))-> attr: {} filter_size: {}",
                                         attr_list.repr(), filter_dims));
    ValueMap out;
    for (std::size_t i = 0; i < values.size() && i < std::size(kListAxes); ++i)
        out.insert_or_assign(std::string(ai_enum_name(kListAxes[i])), values[i]);
    return out;
}

std::vector<AILayerDescription> Conv2D::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    const std::string& type = call.layer_type;
    if (type != "Conv" && type != "QLinearConv") throw AssertionError("Unexpected layer type: " + type);

    const Value kernel = attr.contains("kernel_shape") ? attr.at("kernel_shape") : Value();
    const Value strides = get_onnx_param(attr, "strides", Value(std::vector<std::int64_t>{1, 1}));
    const Value group = get_onnx_param(attr, "group", Value(1));
    const Value pads = get_onnx_param(attr, "pads", Value(std::vector<std::int64_t>{0, 0, 0, 0}));
    const std::string strategy = attr.contains("auto_pad") ? attr.at("auto_pad").as_string() : std::string("NOTSET");

    // The dilations as per-axis factors once the kernel's dimension count is known. Without a
    // kernel shape (it is optional) the weights give the filter size later: the list is kept
    // for the constant absorption, which makes the map then.
    Value dilations_read;  // as the node states them (defaulted from the kernel)
    Value dilation;        // the axis map, or none
    Value kept_dilations;  // the list kept for the absorption
    if (non_empty_list(kernel)) {
        const std::size_t dims = kernel.as_list().size();
        dilations_read = get_onnx_param(attr, "dilations", Value(std::vector<std::int64_t>(dims, 1)));
        ValueMap m = from_list_to_dict_attr(dilations_read, dims);
        if (!m.empty()) dilation = Value(std::move(m));
    } else if (attr.contains("dilations")) {
        kept_dilations = attr.at("dilations");
        if (!kept_dilations.is_list())
            throw AssertionError(fmt::format("Unexpected attribute type \"{}\" instead of list or tuple.",
                                             Value::kind_name(kept_dilations.kind())));
        dilations_read = kept_dilations;
    }

    window_checks::check_positive(call.layer_name, "kernel size", window_checks::int_entries(kernel));
    window_checks::check_positive(call.layer_name, "stride", window_checks::int_entries(strides));
    window_checks::check_positive(call.layer_name, "dilation", window_checks::int_entries(dilations_read));
    window_checks::check_pads(call.layer_name, window_checks::int_entries(pads));

    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::CONV_2D;
    d.attributes = std::make_shared<ValueMap>();
    ValueMap& a = *d.attributes;
    if (type == "Conv") {
        a.insert_or_assign("pad", zero_pads());
        a.insert_or_assign("pad_strategy", strategy);
        a.insert_or_assign("orig_pad", pads);
        d.formats.insert_or_assign("weights", AIFormat::get_default_float32());
    } else {
        // The pads are known now when the strategy is explicit, or when the kernel and the input
        // sizes are; otherwise the absorption resolves them from the weights and input shape.
        const std::optional<std::vector<std::int64_t>> space = data_input_space(call.layer_info.as_map());
        const bool same = strategy == "SAME_UPPER" || strategy == "SAME_LOWER";
        if (same && (!non_empty_list(kernel) || !space)) {
            a.insert_or_assign("pad", zero_pads());
            a.insert_or_assign("orig_pad", pads);
        } else {
            const std::vector<std::int64_t> filter = non_empty_list(kernel) ? conv_values::ints(kernel) : std::vector<std::int64_t>{};
            const std::vector<std::int64_t> factors =
                dilation.is_map() ? conv_values::dilation_factors(dilation) : std::vector<std::int64_t>(filter.size(), 1);
            const PaddingMap p = get_onnx_padding(conv_values::ints(pads), strategy, filter, conv_values::ints(strides),
                                                  factors, space);
            ValueMap m;
            m.insert_or_assign("H", pad_pair(p.at(AIShapeMap::H).first, p.at(AIShapeMap::H).second));
            m.insert_or_assign("W", pad_pair(p.at(AIShapeMap::W).first, p.at(AIShapeMap::W).second));
            a.insert_or_assign("pad", Value(std::move(m)));
        }
        a.insert_or_assign("pad_strategy", strategy);
    }
    a.insert_or_assign("stride", strides);
    a.insert_or_assign("groups", group);
    a.insert_or_assign("filter_size", kernel);
    if (!dilation.is_none()) {
        a.insert_or_assign("dilation", dilation);
    } else if (type == "QLinearConv") {
        a.insert_or_assign("dilation", Value());
    }
    if (!kept_dilations.is_none()) a.insert_or_assign("orig_dilation", kept_dilations);
    a.insert_or_assign("orig_num_filters", Value());
    a.insert_or_assign("use_bias", Value());
    a.insert_or_assign("is_depthwise", Value());
    a.insert_or_assign("pad_value", Value(0));
    // ONNX Runtime requantises an integer sum in float, half to even (the fixed-point multiplier
    // of the TFLite kernels lands a step off near ties).
    rounding::mark(a);
    return {std::move(d)};
}

std::pair<bool, std::optional<bool>> Conv2D::create_onnx_placeholder(Logger*, int input_counter, AILayerType,
                                                                     const AIShape*) {
    return {input_counter == 0, std::nullopt};
}

bool Conv2D::is_onnx_channel_first(Logger*, AILayerType) { return true; }

}  // namespace corvane
