// The operators the convolution imports, their description, and the TFLite import.
#include "irs/objects/layers/conv_2d/conv_2d_import.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/bases/window_checks.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "formats/tflite/tflite_options.hpp"
#include "irs/helpers/shape_utils.hpp"

namespace corvane {

namespace {

// Names the convolution operators that each framework may bring in, describes them, and turns a
// TFLite convolution into layer descriptions with parameter records. The three Keras name lists
// feed both the supported-layer list and the prefixed short names. For TFLite,
// Conv2D::import_tflite_layer is the entry: it has import_tflite_conv check the operator, work out
// groups and padding and read the constants, then appends the layers of the fused activation. An
// operator that fails a check throws, so no partly filled description is returned.
const std::vector<std::string> kKerasPlain{"Conv1D",          "Conv2D",          "SeparableConv1D",
                                           "SeparableConv2D", "DepthwiseConv1D", "DepthwiseConv2D"};
// A name added to one of these lists becomes supported and also takes that list's prefix in
// _get_keras_short_name. Keep the lists disjoint: the short name comes from the first list that
// matches.
const std::vector<std::string> kKerasQkeras{"QConv1D", "QConv2D", "QDepthwiseConv2D"};
const std::vector<std::string> kKerasLarq{"QuantConv2D", "QuantDepthwiseConv2D"};

bool in(const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
}

}  // namespace

// Starts from a copy of the plain names, so the shared constants stay unchanged. A framework
// without convolutions here gets an empty list, not an exception.
std::vector<std::string> Conv2D::get_supported_layers(DLFramework framework) {
    if (framework == DLFramework::KERAS) {
        std::vector<std::string> out = kKerasPlain;
        out.insert(out.end(), kKerasQkeras.begin(), kKerasQkeras.end());
        out.insert(out.end(), kKerasLarq.begin(), kKerasLarq.end());
        return out;
    }
    if (framework == DLFramework::ONNX) return {"Conv", "QLinearConv"};
    if (framework == DLFramework::TFLITE) return {"CONV_2D", "DEPTHWISE_CONV_2D"};
    return {};
}

// Counts the filter and the bias, so the answer is 2 even for an operator that leaves its bias
// out. The version serves only the error text.
int Conv2D::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "CONV_2D" || layer_type == "DEPTHWISE_CONV_2D") return 2;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

// Matches whole names, so "QuantConv2D" becomes "larq.layers.QuantConv2D" and is never taken for a
// QKeras name because of its leading Q. A name outside the three lists throws.
std::string Conv2D::_get_keras_short_name(const OperatorDescriptor& op_desc) {
    const std::string& n = op_desc.op_name();
    if (in(kKerasPlain, n)) return "layers." + n;
    if (in(kKerasQkeras, n)) return "qkeras." + n;
    if (in(kKerasLarq, n)) return "larq.layers." + n;
    throw AssertionError(fmt::format("_get_keras_short_name to be set for {}", n));
}

void Conv2D::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("convolutional layer");
    op_desc.set_description("Performs convolution operation");
    op_desc.add_notes(std::vector<std::string>{"arbitrary strides, provided that they are smaller than the input size",
                                               "arbitrary filter kernel sizes, provided that they are smaller than the input size"});
    const std::string& name = op_desc.op_name();
    // Both QKeras and Larq names start with Q, and "Quant" tells Larq apart. The toolbox test is
    // needed because ONNX's "QLinearConv" starts with Q too and must reach the end of the method.
    if (op_desc.toolbox() == DLFramework::KERAS && name.starts_with("Q")) {
        op_desc.add_notes(name.starts_with("Quant") ? "Custom Keras layer from **LARQ** framework"
                                                    : "Custom Keras layer from **QKeras** framework");
        op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "binary"});
        op_desc.add_external_ref("X_MARLO_AI_DQNN");
        // Leaves before the integer schemes and fused activations, which describe the plain Keras
        // and TFLite operators.
        return;
    }
    // The starting value, which stands for ONNX "Conv"; the branches below set wider or different
    // types for the other operators.
    op_desc.set_input_data_types("float32");
    if (op_desc.toolbox() == DLFramework::KERAS || op_desc.toolbox() == DLFramework::TFLITE) {
        op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
        op_desc.set_integer_schemes({"SSSA", "SSSA_CH", "SSUA", "SSUA_CH", "UAUA", "UAUA_CH"});
        op_desc.add_notes("dilation factors different from 1 are not supported for int8 model");
        std::vector<std::string> nls;
        for (const auto& [k, v] : shape_utils::NL_MAP.entries) nls.emplace_back(k);
        op_desc.set_fused_activations(std::move(nls));
    }
    if (name == "QLinearConv") {
        op_desc.set_description("Consumes a quantized input tensor");
        op_desc.set_input_data_types(std::vector<std::string>{"int8", "uint8"});
    }
}

namespace {

// How the channels are split. is_depthwise_conv records the operator kind, which is not the same
// as the "is_depthwise" attribute: that one also needs more than one group.
struct ConvGroups {
    std::int64_t groups;
    std::int64_t depth_mul;
    bool is_depthwise_conv;
};

// A template because the two operator kinds have separate options types whose accessors share
// these names. The depth multiplier exists only for the depthwise kind, so the caller reads it.
template <class Options>
TfliteConvOptions read_options(const Options& o, const TfliteHelper& helper) {
    TfliteConvOptions out;
    out.stride_h = o.stride_h();
    out.stride_w = o.stride_w();
    out.dilation_h = o.dilation_h_factor();
    out.dilation_w = o.dilation_w_factor();
    out.padding = helper.get_padding(o);
    out.fused_activation = static_cast<int>(o.fused_activation_function());
    return out;
}

}  // namespace

// Validates first and builds afterwards: shapes, groups, strides and dilations are checked before
// any constant is read. The entries of out_fmts are written into the description last, so they win
// over a format already stored under the same key.
TfliteConvImport import_tflite_conv(Logger* logger, const Context& context, const TfliteModel& model,
                                    const tflite::Operator& raw_layer, const TfliteHelper& tflite_helper,
                                    const std::vector<std::pair<std::string, AIFormatPtr>>& out_fmts) {
    const auto inputs = extract_tensors(model, raw_layer.inputs());
    // Names the operator in error messages by its first output tensor. The size and index tests
    // come first, so an operator without a usable output is reported as "?".
    const std::string op_text = fmt::format("convolution {}", raw_layer.outputs() && raw_layer.outputs()->size() > 0 &&
                                                                      raw_layer.outputs()->Get(0) >= 0
                                                                  ? model.tensor_name(model.tensor(raw_layer.outputs()->Get(0)))
                                                                  : std::string("?"));
    // The size is tested before indexing, and an entry can be null even when the list is long
    // enough.
    if (inputs.size() < 2 || !inputs[0] || !inputs[1])
        throw InvalidModelError(fmt::format("The {} needs a data input and a filter", op_text));
    const auto input_shape_values = extract_shape(*inputs[0]);
    if (!input_shape_values || input_shape_values->empty())
        throw InvalidModelError(fmt::format("The {} reads the data input '{}', which has no shape or a size of 0",
                                            op_text, model.tensor_name(*inputs[0])));
    const AIShape in_shape(*input_shape_values, true);

    const std::string type = tflite_helper.get_layer_type(model, raw_layer);
    ConvGroups g{};
    TfliteConvOptions options;
    const auto filter_shape = extract_shape(*inputs[1]);
    if (!filter_shape || filter_shape->size() != 4)
        throw InvalidModelError(fmt::format("The filter of the {} is not a 4-dimensional tensor", op_text));
    const std::int64_t in_channels_total = in_shape.get_value(AIShapeMap::CH);
    g.is_depthwise_conv = type.find("DEPTHWISE") != std::string::npos;
    if (g.is_depthwise_conv) {
        const auto& o = get_options<tflite::DepthwiseConv2DOptions>(raw_layer);
        options = read_options(o, tflite_helper);
        // Each input channel is its own group. With 16 channels and a multiplier of 2, groups is
        // 16 and num_filters becomes 1 * 2 = 2, the filters per group.
        g.groups = in_channels_total;
        g.depth_mul = o.depth_multiplier();
    } else {
        const auto& o = get_options<tflite::Conv2DOptions>(raw_layer);
        options = read_options(o, tflite_helper);
        // The last filter axis holds the input channels one group reads. With 8 input channels and
        // a last axis of 4, there are 2 groups; a last axis of 3 is refused. The test for zero
        // must stay ahead of the remainder, which would otherwise divide by zero.
        const std::int64_t per_group = filter_shape->back();
        // A filter that does not divide the input channels describes no convolution.
        if (per_group <= 0 || in_channels_total % per_group != 0)
            throw InvalidModelError(fmt::format(
                "The {} has {} input channels, not a multiple of the filter's {} input channels", op_text,
                in_channels_total, per_group));
        g.groups = in_channels_total / per_group;
        g.depth_mul = 1;
    }
    if (options.stride_h < 1 || options.stride_w < 1)
        throw InvalidModelError(fmt::format("Stride {} is not supported: strides must be at least 1",
                                            std::min(options.stride_h, options.stride_w)));
    // Cuts the "convolution " prefix off again, leaving the bare tensor name for the window
    // checks.
    const std::string layer_name = op_text.substr(std::string("convolution ").size());
    window_checks::check_positive(layer_name, "stride", {options.stride_h, options.stride_w});
    window_checks::check_positive(layer_name, "dilation", {options.dilation_h, options.dilation_w});
    window_checks::check_positive(layer_name, "kernel size", {filter_shape->at(1), filter_shape->at(2)});
    const bool is_grouped_conv = !g.is_depthwise_conv && g.groups > 1;
    // A depthwise operator on a single input channel has one group and is recorded as a regular
    // convolution; the weight axes below follow the same distinction.
    const bool is_depthwise = g.is_depthwise_conv && g.groups > 1;
    const std::int64_t num_filters = filter_shape->at(0) * g.depth_mul;

    // Parameters: the filter, and the bias unless the operator marks it absent (index -1).
    std::vector<NdArray> params;
    // Runs parallel to params: index 0 is the filter and index 1 the bias in both, so the two must
    // be filled together.
    std::vector<const tflite::Tensor*> param_tensors;
    for (std::size_t i = 1; i < inputs.size(); ++i) {
        if (!inputs[i]) continue;
        auto array = extract_array(tflite_helper, context, model, *inputs[i]);
        // The filter and bias must be constants of the model; one without constant data stops the
        // import.
        if (!array)
            throw InvalidModelError(fmt::format("The {} of the {} has no constant data", i == 1 ? "filter" : "bias", op_text));
        params.push_back(std::move(*array));
        param_tensors.push_back(inputs[i]);
    }
    // May refer into params[0], so the arrays are moved out only after the last use of this shape.
    const auto& wshape = params[0].shape();
    const std::vector<std::int64_t> filter_size{wshape.at(1), wshape.at(2)};
    const std::vector<std::int64_t> stride{options.stride_h, options.stride_w};
    const std::vector<std::int64_t> dilation{options.dilation_h, options.dilation_w};
    // Padding depends on the span of the dilated filter, not on its number of taps: 3 taps at
    // dilation 2 reach over 5 positions.
    const auto filter_eff = shape_utils::dilated_filter_size(filter_size, dilation);
    std::vector<std::optional<std::int64_t>> space;
    for (auto v : in_shape.get_space_values()) space.emplace_back(v);
    Value pad = PaddingLayer::get_padding(logger, options.padding, filter_eff, stride, space);
    const bool use_bias = params.size() == 2;

    TfliteConvImport out;
    out.options = options;
    AILayerDescription& d = out.description;
    d.layer_type = AILayerType::CONV_2D;
    d.attributes = std::make_shared<ValueMap>();
    ValueMap& a = *d.attributes;
    a.insert_or_assign("num_filters", Value(num_filters));
    ValueMap dil;
    dil.insert_or_assign("H", Value(options.dilation_h));
    dil.insert_or_assign("W", Value(options.dilation_w));
    a.insert_or_assign("dilation", Value(std::move(dil)));
    a.insert_or_assign("filter_size", Value(filter_size));
    a.insert_or_assign("stride", Value(stride));
    a.insert_or_assign("groups", Value(g.groups));
    a.insert_or_assign("pad", std::move(pad));
    a.insert_or_assign("use_bias", Value(use_bias));
    a.insert_or_assign("is_grouped_conv", Value(is_grouped_conv));
    a.insert_or_assign("is_depthwise", Value(is_depthwise));

    d.formats.insert_or_assign("weights", get_tflite_param_format(param_tensors[0], tflite_helper, context));
    // A depthwise filter is stored as 1, H, W, channels * multiplier. On one input channel with
    // multiplier 8 it is 1x3x3x8 and acts as a regular filter with 8 outputs, so the last axis is
    // labelled CH and the first CH_IN. Every other case keeps CH first, including a true depthwise
    // filter, whose last axis then counts as CH_IN.
    const ShapeMap w_axes = g.is_depthwise_conv && !is_depthwise
                                ? ShapeMap{AIShapeMap::CH_IN, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH}
                                : ShapeMap{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH_IN};
    d.shapes.weight_dl.insert_or_assign("weights", std::make_shared<AIShape>(wshape, w_axes));
    if (use_bias) {
        AIFormatPtr bias_format = get_tflite_bias_format(param_tensors[1], tflite_helper, context, logger,
                                                         fmt::format("the bias of the {}", op_text));
        d.formats.insert_or_assign("bias", std::move(bias_format));
        d.shapes.weight_dl.insert_or_assign("bias", std::make_shared<AIShape>(params[1].shape(), ShapeMap{AIShapeMap::CH}));
    }
    for (const auto& [k, f] : out_fmts) d.formats.insert_or_assign(k, f);
    // Wraps each array in a record under "values", filter first. The arrays are moved, so params
    // must not be read after this loop.
    for (auto& p : params) {
        auto rec = std::make_shared<ValueMap>();
        rec->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(p))));
        out.params.push_back(std::move(rec));
    }
    return out;
}

// Returns the convolution first, followed by whatever layers the fused activation yields, in the
// order the data passes through them.
std::vector<TfliteImportedLayer> Conv2D::import_tflite_layer(const TfliteImportCall& call) {
    std::vector<std::pair<std::string, AIFormatPtr>> fmts(call.out_fmts.begin(), call.out_fmts.end());
    TfliteConvImport conv = import_tflite_conv(call.logger, call.context, call.model,
                                               call.raw_layer, call.tflite_helper, fmts);
    std::vector<TfliteImportedLayer> layers;
    layers.emplace_back(std::move(conv.description), std::move(conv.params));
    const std::string type = call.layer_type();
    // The options type must match the operator kind, so the same "DEPTHWISE" test as in
    // import_tflite_conv selects it. Both branches yield the same list type.
    std::vector<TfliteImportedLayer> nl =
        type.find("DEPTHWISE") != std::string::npos
            ? NonLinearLayer::import_tflite_fused_nl_layer(call.tflite_helper, call.raw_layer,
                                                           get_options<tflite::DepthwiseConv2DOptions>(call.raw_layer))
            : NonLinearLayer::import_tflite_fused_nl_layer(call.tflite_helper, call.raw_layer,
                                                           get_options<tflite::Conv2DOptions>(call.raw_layer));
    for (auto& l : nl) layers.push_back(std::move(l));
    // The activation layers need the output formats as well. The convolution already received them
    // during its import, and assigning them again changes nothing there.
    for (auto& [d, p] : layers)
        for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
    return layers;
}

}  // namespace corvane
