// The TFLite import of TRANSPOSE_CONV, the Keras import (the convolution's import, then the
// transposed kernel's axes, a width of 1 for Conv1DTranspose and the pads of the output Keras
// gives), the catalogue texts and the class record.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "formats/tflite/tflite_options.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/conv_transpose/conv_transpose.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "irs/helpers/shape_utils.hpp"
#include "utilities/nd_array.hpp"
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "core/logging.hpp"
#include "irs/objects/layers/conv_2d/conv_2d_values.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"

namespace corvane {

// The count is 1 because the filter is the one constant that reorder_input_tensors leaves among
// the edges; a bias is picked up by import_tflite_layer itself. The version only appears in the
// error text.
int ConvTranspose::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "TRANSPOSE_CONV") return 1;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

std::vector<std::int64_t> ConvTranspose::reorder_input_tensors(const std::string&, std::vector<std::int64_t> input_tensors) {
    // TFLite orders the operands as output shape, filter, input, then an optional bias, so index 2
    // must exist before it is read below. A list [7, 8, 9, 10] becomes [9, 8].
    if (input_tensors.size() < 3)
        throw InvalidModelError(fmt::format("TRANSPOSE_CONV has {} inputs: it needs the output shape, the filter and "
                                            "the input",
                                            input_tensors.size()));
    // The output shape is no edge: the import reads a constant one, and one fed at run time is
    // read by nothing (the output tensor's shape rules).
    return {input_tensors[2], input_tensors[1]};
}

// Validates the operands first, then settles the requested output shape, reads the constants,
// turns the shape into signed pads and finally builds the description. The shapes are checked
// before any of their axes is indexed. The result starts with the transposed convolution, followed
// by the layers of a fused activation, if there are any.
std::vector<TfliteImportedLayer> ConvTranspose::import_tflite_layer(const TfliteImportCall& call) {
    const TfliteModel& model = call.model;
    const tflite::Operator& op = call.raw_layer;
    const auto& options = get_options<tflite::TransposeConvOptions>(op);
    const auto inputs = extract_tensors(model, op.inputs());
    // The output tensor's name serves only to identify the operator in error messages; "?" stands
    // in when there is no usable output index, so that building the text cannot itself fail.
    const std::string out_name = op.outputs() && op.outputs()->size() > 0 && op.outputs()->Get(0) >= 0
                                     ? model.tensor_name(model.tensor(op.outputs()->Get(0)))
                                     : std::string("?");
    const std::string text = "TRANSPOSE_CONV " + out_name;
    // An entry can be null as well as absent, and the references below dereference the first
    // three, so both cases are refused here.
    if (inputs.size() < 3 || !inputs[0] || !inputs[1] || !inputs[2])
        throw InvalidModelError(fmt::format("{}: it needs the output shape, the filter and the input", text));
    const tflite::Tensor& shape_tensor = *inputs[0];
    const tflite::Tensor& filter_tensor = *inputs[1];
    const tflite::Tensor& input_tensor = *inputs[2];
    // The bias is optional: a list of three operands and a null fourth entry both leave this
    // pointer null, and the constant loop below then skips it.
    const tflite::Tensor* bias_tensor = inputs.size() > 3 ? inputs[3] : nullptr;

    if (options.stride_h() < 1 || options.stride_w() < 1)
        throw InvalidModelError(fmt::format("{}: stride ({}, {}) is not supported: strides must be at least 1", text,
                                            options.stride_h(), options.stride_w()));
    // The filter is laid out as (output channels, height, width, input channels). Axis 3 is
    // therefore compared with the input's channels and axis 0 with those of the requested output.
    const auto filter_shape = extract_shape(filter_tensor);
    if (!filter_shape || filter_shape->size() != 4)
        throw InvalidModelError(fmt::format("{}: the filter is not a 4-dimensional tensor (output channels, height, "
                                            "width, input channels)",
                                            text));
    const auto in_values = extract_shape(input_tensor);
    if (!in_values || in_values->size() != 4)
        throw InvalidModelError(fmt::format("{}: the input is not a 4-dimensional (batch, height, width, channels) tensor", text));
    // For a filter of shape (16, 3, 3, 8) the input must have 8 channels; 16 is what the output
    // will have.
    if ((*in_values)[3] != (*filter_shape)[3])
        throw InvalidModelError(fmt::format("{}: the filter takes {} input channels, the input has {}", text,
                                            (*filter_shape)[3], (*in_values)[3]));

    // An output shape fed at run time (a graph input, as in models exported for streaming) is
    // read by no interpreter: the framework takes the output tensor's static shape. Only a
    // computed shape with no fully stated output tensor is refused.
    const auto requested_array = extract_array(call.tflite_helper, call.context, model, shape_tensor);
    std::vector<std::int64_t> requested;
    // A constant shape takes precedence. Otherwise the output tensor's own shape is used, provided
    // it has four dimensions that are all at least 1, since the pads can only be worked out from
    // concrete sizes.
    if (requested_array) {
        requested = requested_array->to_int64s();
    } else {
        std::optional<std::vector<std::int64_t>> declared;
        if (op.outputs() && op.outputs()->size() > 0 && op.outputs()->Get(0) >= 0)
            declared = extract_shape(model.tensor(op.outputs()->Get(0)));
        if (!declared || declared->size() != 4 ||
            std::any_of(declared->begin(), declared->end(), [](std::int64_t v) { return v < 1; }))
            throw NotImplementedError(fmt::format("{}: an output shape the model computes (only a constant output "
                                                  "shape or a fully stated output tensor is supported)",
                                                  text));
        requested = *declared;
    }
    // Needed for the constant case, whose value count has not been checked yet; indices up to 3
    // are read from here on.
    if (requested.size() != 4)
        throw InvalidModelError(fmt::format("{}: the output shape has {} values, not (batch, height, width, channels)", text,
                                            requested.size()));
    // A constant shape and a stated output tensor must agree in every dimension. When the shape
    // was taken from the output tensor above, this comparison holds trivially. An empty declared
    // shape is treated as unstated.
    if (op.outputs() && op.outputs()->size() > 0 && op.outputs()->Get(0) >= 0) {
        const auto declared = extract_shape(model.tensor(op.outputs()->Get(0)));
        if (declared && !declared->empty() && *declared != requested)
            throw InvalidModelError(fmt::format("{}: the output shape input [{}] disagrees with the output tensor's "
                                                "shape [{}]",
                                                text, fmt::join(requested, ", "), fmt::join(*declared, ", ")));
    }
    // Only height and width are free to choose. With input (1, 10, 10, 8) and filter (16, 3, 3,
    // 8), the request must read (1, H, W, 16).
    if (requested[0] != (*in_values)[0] || requested[3] != (*filter_shape)[0])
        throw InvalidModelError(fmt::format("{}: the output shape [{}] does not hold the input's batch {} and the "
                                            "filter's {} output channels",
                                            text, fmt::join(requested, ", "), (*in_values)[0], (*filter_shape)[0]));

    // These two vectors run in parallel: index 0 is the filter and index 1 the bias. An absent
    // bias adds no entry, so a size of 2 is the test for a bias throughout the rest of the method.
    std::vector<NdArray> params;
    std::vector<const tflite::Tensor*> param_tensors;
    for (const tflite::Tensor* t : {&filter_tensor, bias_tensor}) {
        if (!t) continue;
        auto array = extract_array(call.tflite_helper, call.context, model, *t);
        if (!array) {
            if (t == &filter_tensor)
                throw NotImplementedError(fmt::format("{}: a filter the model computes (only constant filters are supported)", text));
            throw NotImplementedError(fmt::format("{}: a bias the model computes (only a constant bias is supported)", text));
        }
        params.push_back(std::move(*array));
        param_tensors.push_back(t);
    }
    // A bias stored with extra axes, such as (1, 1, 1, 16), is reduced to one axis, because its
    // shape is recorded below with the single CH label. Its length must then equal the output
    // channels.
    if (params.size() == 2 && params[1].ndim() > 1) params[1] = params[1].flatten();
    if (params.size() == 2 && params[1].size() != (*filter_shape)[0])
        throw InvalidModelError(fmt::format("{}: the bias has {} values for {} output channels", text, params[1].size(),
                                            (*filter_shape)[0]));

    const std::string pad_type = call.tflite_helper.get_padding(options);
    const std::array<std::int64_t, 2> filter{(*filter_shape)[1], (*filter_shape)[2]};
    const std::array<std::int64_t, 2> stride{options.stride_h(), options.stride_w()};
    // Worked along one axis with input 5, filter 3 and stride 2: the windows span 2 * 4 + 3 = 11.
    // A VALID request of 11 needs no pad, SAME with 10 gives begin 0 and end 1, and VALID with 12
    // gives an end of -1, meaning one output element past the windows.
    const auto pad4 = conv_transpose_pad_for_output(call.logger, pad_type, {requested[1], requested[2]},
                                                    {(*in_values)[1], (*in_values)[2]}, filter, stride, text);

    AILayerDescription d;
    d.layer_type = AILayerType::CONV_TRANSPOSE;
    d.attributes = std::make_shared<ValueMap>();
    ValueMap& a = *d.attributes;
    a.insert_or_assign("num_filters", Value((*filter_shape)[0]));
    a.insert_or_assign("stride", Value(std::vector<std::int64_t>{stride[0], stride[1]}));
    a.insert_or_assign("filter_size", Value(std::vector<std::int64_t>{filter[0], filter[1]}));
    a.insert_or_assign("pad_type", Value(pad_type));
    a.insert_or_assign("groups", Value(1));
    // TRANSPOSE_CONV carries neither a dilation nor a group option, so both are written as 1; the
    // layer class lists them as mandatory attributes.
    ValueMap dil;
    dil.insert_or_assign("H", Value(1));
    dil.insert_or_assign("W", Value(1));
    a.insert_or_assign("dilation", Value(std::move(dil)));
    a.insert_or_assign("use_bias", Value(params.size() == 2));
    // A negative end pad is output past every window: it goes to the output padding.
    ConvTransposePadMaps pads = conv_transpose_pad_maps(pad4);
    a.insert_or_assign("pad", Value(std::move(pads.pad)));
    // The attribute is present only when an end pad is negative. For an end of -1 on the height,
    // "pad" keeps 0 there and "output_padding" gets (0, 1).
    if (pad4[2] < 0 || pad4[3] < 0) a.insert_or_assign("output_padding", Value(std::move(pads.output_padding)));
    a.insert_or_assign("output_shape", Value(requested));

    for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
    d.formats.insert_or_assign("weights", get_tflite_param_format(param_tensors[0], call.tflite_helper, call.context));
    // The labels follow the stored filter order, so the array itself is not transposed. The shape
    // has to be read here, before the record loop below moves the arrays out of params.
    d.shapes.weight_dl.insert_or_assign(
        "weights", std::make_shared<AIShape>(params[0].shape(),
                                             ShapeMap{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH_IN}));
    if (params.size() == 2) {
        d.formats.insert_or_assign("bias", get_tflite_bias_format(param_tensors[1], call.tflite_helper, call.context,
                                                                  call.logger, fmt::format("the bias of {}", text)));
        d.shapes.weight_dl.insert_or_assign("bias", std::make_shared<AIShape>(params[1].shape(), ShapeMap{AIShapeMap::CH}));
    }
    // The records keep the order of params, weights first and then the bias. Each array is moved
    // into its record, so params must not be read for shapes or values after this loop.
    LayerParamRecords records;
    for (auto& p : params) {
        auto rec = std::make_shared<ValueMap>();
        rec->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(p))));
        records.push_back(std::move(rec));
    }
    std::vector<TfliteImportedLayer> layers;
    layers.emplace_back(std::move(d), std::move(records));
    // The fused activation follows as its own layer, as the convolution's does; it merges into
    // the convolution of the split.
    for (auto& l : NonLinearLayer::import_tflite_fused_nl_layer(call.tflite_helper, op, options)) layers.push_back(std::move(l));
    // With a fused activation, the operator's output is what the last layer yields, so the output
    // formats go to every layer in the list and not just to the convolution.
    for (auto& [desc, p] : layers)
        for (const auto& [k, f] : call.out_fmts) desc.formats.insert_or_assign(k, f);
    return layers;
}

// Builds the display name with the prefix of the package the class comes from, for example
// "layers.Conv1DTranspose" or "qkeras.QConv2DTranspose". The names handled are those in the Keras
// list of class_record; a name added there needs a branch here, or this throws.
std::string ConvTranspose::_get_keras_short_name(const OperatorDescriptor& op_desc) {
    const std::string& n = op_desc.op_name();
    if (n == "Conv1DTranspose" || n == "Conv2DTranspose") return "layers." + n;
    if (n == "QConv2DTranspose215" || n == "QConv2DTranspose") return "qkeras." + n;
    throw AssertionError(fmt::format("_get_keras_short_name to be set for {}", n));
}

// Fills in the catalogue entry according to the toolbox. Quantized Keras operators, recognised by
// their leading Q, return early with their own notes and data types, so they get neither the
// general size notes nor the list of fused activations.
void ConvTranspose::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("convolutional layer");
    op_desc.set_description("Transposed convolutional layer");
    if (op_desc.toolbox() == DLFramework::KERAS && op_desc.op_name().starts_with("Q")) {
        op_desc.add_notes(std::vector<std::string>{"Custom Keras layer from **QKeras** framework", "Padding must be valid",
                                                   "Stride must be (1, 1)"});
        op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "binary"});
        op_desc.add_external_ref("X_MARLO_AI_DQNN");
        return;
    }
    // An ONNX operator gets no input data types from this method; Keras and TFLite share the same
    // three.
    if (op_desc.toolbox() != DLFramework::ONNX) op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
    if (op_desc.toolbox() == DLFramework::KERAS) {
        std::vector<std::string> nls;
        for (const auto& [k, v] : shape_utils::NL_MAP.entries) nls.emplace_back(k);
        op_desc.set_fused_activations(std::move(nls));
    }
    op_desc.add_notes(std::vector<std::string>{"arbitrary strides, provided that they are smaller than the input size",
                                               "arbitrary filter kernel sizes, provided that they are smaller than the input size"});
}

// Ties the operator names of the three toolboxes to this class's import and catalogue functions.
// Conv2D's record is listed as the base. The two custom-object hooks do nothing and the lambda
// operator set is empty, so this layer contributes none of these.
const LayerClassInfo ConvTranspose::class_record{
    .name = "ConvTranspose",
    .layer_type = AILayerType::CONV_TRANSPOSE,
    .operators = {.keras = {"Conv2DTranspose", "QConv2DTranspose", "QConv2DTranspose215", "Conv1DTranspose"},
                  .onnx = {"ConvTranspose"},
                  .tflite = {"TRANSPOSE_CONV"}},
    .construct = &construct_layer<ConvTranspose>,
    .import_keras_layer = &ConvTranspose::import_keras_layer,
    .import_onnx_layer = &ConvTranspose::import_onnx_layer,
    .import_tflite_layer = &ConvTranspose::import_tflite_layer,
    .get_tflite_params_count = &ConvTranspose::get_tflite_params_count,
    .reorder_input_tensors = &ConvTranspose::reorder_input_tensors,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &ConvTranspose::get_description,
    .get_keras_short_name = &ConvTranspose::_get_keras_short_name,
    .rewrites = ConvTranspose::_rewrites(),
    .bases = {&Conv2D::class_record},
};

}  // namespace corvane

// ---- the Keras import ----

namespace corvane {

using conv_values::ints;

// With input 5, kernel 3 and stride 2, "same" gives 10 and "valid" gives 10 + 1 = 11. An explicit
// output padding switches to the window formula: "same" with 1 gives 8 + 3 - 2 + 1 = 10. For
// "valid" with kernel 1 the result is 10 although the windows span only 9, which later becomes a
// negative end pad.
std::int64_t keras_conv_transpose_output_size(const std::string& padding, std::int64_t input, std::int64_t kernel_eff,
                                              std::int64_t stride, std::optional<std::int64_t> output_padding) {
    if (output_padding)
        return (input - 1) * stride + kernel_eff - 2 * (padding == "same" ? kernel_eff / 2 : 0) + *output_padding;
    if (padding == "valid") return input * stride + std::max<std::int64_t>(kernel_eff - stride, 0);
    return input * stride;
}

// Lets the ordinary convolution's import build the layers, then rewrites the first one in place:
// pads, kernel axes, one-dimensional attributes and layer type. The other layers it returned pass
// through unchanged.
std::vector<AILayerDescription> ConvTranspose::import_keras_layer(const KerasImportCall& call) {
    const KerasLayerRecord layer(call.raw_layer, call.is_keras_3);
    const std::string where = layer.where();
    // The pads are read from a channel-last input shape: a channel-first one would give others.
    if (layer.get_or("data_format", Value("channels_last")) == Value("channels_first"))
        throw NotImplementedError(fmt::format("{}: data_format channels_first (only channels_last is supported)", where));
    std::vector<AILayerDescription> layers = import_keras_conv_2d(call);
    // Both references point into the first layer, so nothing may be added to or removed from the
    // vector while they are in use.
    AILayerDescription& d = layers.front();
    ValueMap& a = *d.attributes;

    // These are copies taken before the one-dimensional case overwrites the attributes, and the
    // later steps rely on them still holding one value per original kernel axis.
    const std::vector<std::int64_t> filter = ints(a.at("filter_size"));
    const std::vector<std::int64_t> stride = ints(a.at("stride"));
    const std::vector<std::int64_t> factors = conv_values::dilation_factors(a.at("dilation"));
    // The pads depend on the extent a filter covers, not on its number of taps: a kernel of 3 with
    // dilation 2 covers 5.
    const std::vector<std::int64_t> eff = shape_utils::dilated_filter_size(filter, factors);
    const std::size_t dims = filter.size();
    // The axis loop below indexes stride and eff by the kernel's axis count, so a mismatch must
    // stop here.
    if (stride.size() != dims || eff.size() != dims)
        throw InvalidModelError(fmt::format("{}: strides [{}] for a kernel of {} axes", where, fmt::join(stride, ", "), dims));
    if (a.at("groups").as_int() != 1)
        // Keras 3 has no such argument and tf.keras writes 1: a file holding more was not
        // written by Keras, and what its layer computed is not known.
        throw NotImplementedError(fmt::format("{}: groups {} (a Keras transposed convolution takes no groups; Keras "
                                              "writes 1 or nothing)",
                                              where, a.at("groups").as_int()));
    std::string padding = layer.get_text("padding");
    // The cast through unsigned char matters because std::tolower is undefined for negative values
    // other than EOF. The lowered text is also what the size formula compares against.
    std::transform(padding.begin(), padding.end(), padding.begin(), [](unsigned char c) { return std::tolower(c); });
    if (padding != "same" && padding != "valid")
        throw NotImplementedError(fmt::format("{}: padding '{}' (same and valid are supported)", where, padding));

    // The input shape (batch first), the wrapper's when there is one.
    const bool wrapped = call.wrapper.truthy();
    std::vector<std::int64_t> in_shape =
        wrapped ? KerasLayerRecord(call.wrapper, call.is_keras_3).input_shape(0) : layer.input_shape(0);
    // In a TimeDistributed over (batch, steps, rows, cols, channels) the steps count into the batch.
    if (a.contains("steps_in_batch") && in_shape.size() == 5) in_shape.erase(in_shape.begin() + 1);
    if (in_shape.size() != dims + 2)
        throw InvalidModelError(fmt::format("{}: an input of shape [{}] for a kernel of {} spatial axes", where,
                                            fmt::join(in_shape, ", "), dims));
    // None and 0 are not equivalent. For "same" with input 5, kernel 3 and stride 2, None gives an
    // output of 10, while 0 gives 8 + 3 - 2 = 9. The optional therefore stays empty only when the
    // attribute is None.
    const Value op_value = layer.get_or("output_padding", Value());
    std::vector<std::int64_t> op;
    if (!op_value.is_none()) {
        op = layer.get_ints("output_padding");
        // A single value applies to each spatial axis, so 1 becomes [1, 1] for a two-dimensional
        // kernel.
        if (op.size() == 1 && dims > 1) op.assign(dims, op[0]);
        if (op.size() != dims)
            throw InvalidModelError(fmt::format("{}: output_padding {} for {} spatial axes", where, op_value.repr(), dims));
    }
    // Starting from 1 makes the width of a one-dimensional layer neutral: input, kernel, stride
    // and output are all 1 there, so that axis needs no pad. The loop only overwrites the axes the
    // kernel has.
    std::array<std::int64_t, 2> requested{1, 1}, input{1, 1}, kernel{1, 1}, strides{1, 1};
    for (std::size_t i = 0; i < dims; ++i) {
        input[i] = in_shape[1 + i];
        kernel[i] = eff[i];
        strides[i] = stride[i];
        requested[i] = keras_conv_transpose_output_size(padding, input[i], eff[i], stride[i],
                                                        op.empty() ? std::nullopt : std::optional<std::int64_t>(op[i]));
    }
    if (Logger* l = call.logger)
        l->debug(fmt::format("{}: effective filter [{}], strides [{}], input [{}], padding {}, output_padding {}", where,
                             fmt::join(eff, ", "), fmt::join(stride, ", "), fmt::join(in_shape, ", "), padding,
                             op_value.repr()));
    // Keras states no output shape, so the computed size plays the part of the requested one, and
    // the effective extents are passed as the filter. From here the path is the same as for
    // TFLite.
    const auto pad4 = conv_transpose_pad_for_output(call.logger, padding, requested, input, kernel, strides, where);

    // Weights: (fh, fw, out, in), or (f, out, in) given a width of 1.
    NdArrayPtr w = d.params.at(0).value.as_array();
    if (!w) throw AssertionError(fmt::format("{}: the convolution's import gave no kernel", where));
    // A kernel of shape (5, 8, 4) becomes (5, 1, 8, 4). The parameter entry has to be replaced
    // along with the local pointer, otherwise the layer would keep the three-axis array while its
    // recorded shape has four.
    if (w->ndim() == 3) {
        w = std::make_shared<NdArray>(w->reshape({w->dim(0), 1, w->dim(1), w->dim(2)}));
        d.params[0] = ParamEntry(Value(w));
    }
    // A Keras transposed kernel holds output channels before input channels, the reverse of an
    // ordinary one, so the axis labels are assigned again here. The values keep their order.
    d.shapes.weight_dl.insert_or_assign(
        "weights", std::make_shared<AIShape>(ShapeValues(w->shape().begin(), w->shape().end()),
                                             ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH, AIShapeMap::CH_IN}));
    // Adds the missing width to the attributes to match the reshaped kernel: filter size [5]
    // becomes [5, 1] and stride [2] becomes [2, 1]. A W already in the dilation map is kept.
    if (dims == 1) {
        ValueMap dil = a.at("dilation").as_map();
        if (!dil.contains("W")) dil.insert_or_assign("W", Value(1));
        a.insert_or_assign("dilation", Value(std::move(dil)));
        a.insert_or_assign("filter_size", Value(std::vector<std::int64_t>{filter[0], 1}));
        // The layer computes over H and W: a stride of 1 along the width of 1.
        a.insert_or_assign("stride", Value(std::vector<std::int64_t>{stride[0], 1}));
    }
    d.layer_type = AILayerType::CONV_TRANSPOSE;
    // Replaces whatever pad the convolution's import left, since that one was not derived from the
    // transposed output size. As in the TFLite import, a negative end is moved to
    // "output_padding", which is written only in that case.
    ConvTransposePadMaps pads = conv_transpose_pad_maps(pad4);
    a.insert_or_assign("pad", Value(std::move(pads.pad)));
    if (pad4[2] < 0 || pad4[3] < 0) a.insert_or_assign("output_padding", Value(std::move(pads.output_padding)));
    if (Logger* l = call.logger) l->debug(fmt::format("Updating pad to {}", a.at("pad").repr()));
    return layers;
}

}  // namespace corvane
