// The resize layer: construction, shapes, the generated-code view and the class record.
#include "irs/objects/layers/resize/resize.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ai_enum.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "formats/import_calls.hpp"
#include "irs/helpers/c_text.hpp"
#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

AILayerDescription as_resize(AILayerDescription d) {
    d.layer_type = AILayerType::RESIZE;
    return d;
}

const std::vector<std::string> kMandatory{"mode", "scales"};
const std::vector<std::string> kOptional{"align",        "sizes",       "coordinate", "port_roles",
                                          "nearest_mode", "cubic_coeff_a", "exclude_outside"};

// The coordinate transformations of ONNX the linear kernel runs, by its code.
const std::vector<std::string> kCoordinates{"half_pixel", "align_corners", "asymmetric", "pytorch_half_pixel",
                                            "tf_half_pixel_for_nn"};
// The nearest kernel's rounding rules, by its code.
const std::vector<std::string> kNearestModes{"round_prefer_floor", "round_prefer_ceil", "floor", "ceil"};

}  // namespace

Resize::Resize(AILayerDescription description) : AILayer(as_resize(std::move(description)), kMandatory, kOptional) {
    const Value& mode = get_attribute("mode");
    if (is_sized()) return;
    if (!mode.is_string() || mode.as_string() != "upsample_zeros")
        throw NotImplementedError(fmt::format("Resize {}: mode {} is not built (only \"upsample_zeros\", \"linear\", "
                                              "\"nearest\" and \"cubic\" are)", get_name(),
                                              mode.is_string() ? "\"" + mode.as_string() + "\"" : mode.repr()));
    (void)factors();
}

bool Resize::is_linear() const {
    const Value& mode = get_attribute("mode");
    return mode.is_string() && mode.as_string() == "linear";
}

bool Resize::is_nearest() const {
    const Value& mode = get_attribute("mode");
    return mode.is_string() && mode.as_string() == "nearest";
}

bool Resize::is_cubic() const {
    const Value& mode = get_attribute("mode");
    return mode.is_string() && mode.as_string() == "cubic";
}

bool Resize::is_sized() const { return is_linear() || is_nearest() || is_cubic(); }

std::vector<AILayerDescription> Resize::import_onnx_layer(const OnnxImportCall& call) {
    const std::string where = fmt::format("{} node {}", call.layer_type, call.layer_name);
    const ValueMap& info = call.layer_info.as_map();
    const ValueMap& attr = info.at("attr").as_map();
    auto text = [&](const std::string& name, const std::string& fallback) {
        const auto it = attr.find(name);
        return it == attr.end() ? fallback : it->second.as_string();
    };
    auto integer = [&](const std::string& name, std::int64_t fallback) {
        const auto it = attr.find(name);
        return it == attr.end() ? fallback : it->second.as_int();
    };
    const std::string mode = text("mode", "nearest");
    if (mode != "linear" && mode != "nearest" && mode != "cubic")
        throw NotImplementedError(
            fmt::format("{}: mode \"{}\" is not built (\"linear\", \"nearest\" and \"cubic\" are)", where, mode));
    const std::string coordinate = text("coordinate_transformation_mode", "half_pixel");
    // tf_half_pixel_for_nn is a rule of the nearest mode only.
    if (std::find(kCoordinates.begin(), kCoordinates.end(), coordinate) == kCoordinates.end() ||
        (mode != "nearest" && coordinate == "tf_half_pixel_for_nn"))
        throw NotImplementedError(fmt::format("{}: coordinate_transformation_mode \"{}\" is not built", where, coordinate));
    const std::string nearest_mode = text("nearest_mode", "round_prefer_floor");
    if (mode == "nearest" && std::find(kNearestModes.begin(), kNearestModes.end(), nearest_mode) == kNearestModes.end())
        throw InvalidModelError(fmt::format("{}: unknown nearest_mode \"{}\"", where, nearest_mode));
    if (integer("antialias", 0) != 0)
        throw NotImplementedError(fmt::format("{}: antialias 1 is not built", where));
    if (attr.find("axes") != attr.end())
        throw NotImplementedError(fmt::format("{}: the axes attribute is not built (every axis is given)", where));
    if (text("keep_aspect_ratio_policy", "stretch") != "stretch")
        throw NotImplementedError(fmt::format("{}: keep_aspect_ratio_policy \"{}\" is not built", where,
                                              text("keep_aspect_ratio_policy", "")));
    // The ONNX role of each port: opset 10 reads (X, scales), later ones (X, roi, scales, sizes).
    std::int64_t opset = 11;
    if (const auto o = info.find("model_opsets"); o != info.end() && o->second.is_map())
        if (const auto d = o->second.as_map().find(""); d != o->second.as_map().end()) opset = d->second.as_int();
    const std::vector<std::string> roles =
        opset < 11 ? std::vector<std::string>{"X", "scales"} : std::vector<std::string>{"X", "roi", "scales", "sizes"};
    ValueList ports;
    const ValueList& inputs = info.at("input_layers").as_list();
    for (std::size_t k = 0; k < inputs.size(); ++k)
        if (!inputs[k].as_string().empty()) ports.emplace_back(k < roles.size() ? roles[k] : std::string("extra"));
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::RESIZE;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("mode", Value(mode));
    d.attributes->insert_or_assign("scales", Value());
    if (mode == "nearest") d.attributes->insert_or_assign("nearest_mode", Value(nearest_mode));
    if (mode == "cubic") {
        double a = -0.75;
        if (const auto it = attr.find("cubic_coeff_a"); it != attr.end())
            a = it->second.is_int() ? static_cast<double>(it->second.as_int()) : it->second.as_double();
        d.attributes->insert_or_assign("cubic_coeff_a", Value(a));
        d.attributes->insert_or_assign("exclude_outside", Value(static_cast<std::int64_t>(integer("exclude_outside", 0) != 0)));
    }
    d.attributes->insert_or_assign("coordinate", Value(coordinate));
    d.attributes->insert_or_assign("port_roles", Value(std::move(ports)));
    for (const auto& [k, f] : call.formats) d.formats.insert_or_assign(k, f);
    return {d};
}

void Resize::absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) {
    if (!is_sized() || !input_values || input_shapes.empty() || !input_shapes[0]) return;
    if (!get_attribute("scales").is_none()) return;
    const ValueList roles = get_attribute("port_roles", Value(ValueList{})).as_list();
    const ShapeMap& axes = input_shapes[0]->get_shape_map();
    ValueMap scales, sizes;
    for (std::size_t p = 1; p < roles.size() && p < input_values->size(); ++p) {
        const std::string& role = roles[p].as_string();
        const NdArrayPtr& v = (*input_values)[p];
        if (role == "roi" || !v || v->size() == 0) continue;
        if (role != "scales" && role != "sizes") continue;
        if (static_cast<std::size_t>(v->size()) != axes.size())
            throw InvalidModelError(fmt::format("Resize {}: {} holds {} values for an input of {} axes {}", get_name(),
                                                role, v->size(), axes.size(), input_shapes[0]->str()));
        const std::vector<double> values = v->to_doubles();
        for (std::size_t k = 0; k < axes.size(); ++k) {
            const std::string axis(ai_enum_name(axes[k]));
            const auto in = static_cast<double>(input_shapes[0]->get_values()[k]);
            if (role == "sizes") {
                if (values[k] < 1 || values[k] != std::floor(values[k]))
                    throw InvalidModelError(fmt::format("Resize {}: the size {} of axis {} is no whole number of at "
                                                        "least 1", get_name(), values[k], axis));
                sizes.insert_or_assign(axis, Value(static_cast<std::int64_t>(values[k])));
                // The kernel's scale: output size over input size, as ONNX takes it then.
                scales.insert_or_assign(axis, Value(static_cast<double>(static_cast<float>(values[k] / in))));
            } else {
                if (!(values[k] > 0))
                    throw InvalidModelError(fmt::format("Resize {}: the scale {} of axis {} is not above 0", get_name(),
                                                        values[k], axis));
                scales.insert_or_assign(axis, Value(values[k]));
                sizes.insert_or_assign(axis, Value(static_cast<std::int64_t>(std::floor(in * values[k]))));
            }
        }
    }
    if (scales.empty()) return;
    set_attribute("scales", Value(std::move(scales)));
    set_attribute("sizes", Value(std::move(sizes)));
}

bool Resize::input_can_be_removed(const std::vector<int>& input_index) const {
    if (!is_sized()) return AILayer::input_can_be_removed(input_index);
    return input_index.size() == 1 && input_index[0] >= 1 && !get_attribute("scales").is_none();
}

std::map<AIShapeMap, std::int64_t> Resize::factors() const {
    const Value& scales = get_attribute("scales");
    if (!scales.is_map()) throw InvalidModelError(fmt::format("Resize {}: scales {} are no axis map", get_name(), scales.repr()));
    std::map<AIShapeMap, std::int64_t> out;
    for (const auto& [axis, v] : scales.as_map()) {
        const double f = v.is_int() ? double(v.as_int()) : v.is_double() ? v.as_double() : -1.0;
        if (!(f >= 1.0) || f != std::floor(f) || f > 65535.0)
            throw InvalidModelError(
                fmt::format("Resize {}: the factor {} of axis {} is not a whole number of at least 1", get_name(), v.repr(), axis));
        const auto a = ai_enum_from_name<AIShapeMap>(axis);
        if (!a) throw InvalidModelError(fmt::format("Resize {}: scales name no axis {}", get_name(), axis));
        out[*a] = std::int64_t(f);
    }
    return out;
}

AILayer::ComputedShapes Resize::compute_shapes(AIGraph*, const ShapeList& input_shapes, const std::optional<ValueArrays>&) {
    if (input_shapes.empty() || !input_shapes[0]) throw IndexError(fmt::format("Resize {}: no input shape", get_name()));
    const AIShape& in = *input_shapes[0];
    std::map<AIShapeMap, std::int64_t> updates;
    if (is_sized()) {
        const Value& sizes = get_attribute("sizes", Value());
        if (!sizes.is_map())
            throw NotImplementedError(fmt::format("Resize {}: its scales or sizes are not constants", get_name()));
        for (const auto& [axis, v] : sizes.as_map()) {
            const auto a = ai_enum_from_name<AIShapeMap>(axis);
            if (!a || !in.has_axis(*a))
                throw InvalidModelError(fmt::format("Resize {}: its input {} has no {} axis", get_name(), in.str(), axis));
            updates[*a] = v.as_int();
        }
        ComputedShapes r;
        r.input_shapes = input_shapes;
        r.output_shapes = {std::make_shared<AIShape>(in.copy_update(updates))};
        return r;
    }
    for (const auto& [axis, s] : factors()) {
        if (s == 1) continue;
        if (!in.has_axis(axis))
            throw InvalidModelError(fmt::format("Resize {}: its input {} has no {} axis to scale", get_name(), in.str(),
                                                ai_enum_name(axis)));
        const std::int64_t n = in.get_value(axis);
        updates[axis] = n < 1 ? n : (n - 1) * s + 1;
    }
    ComputedShapes r;
    r.output_shapes = {std::make_shared<AIShape>(in.copy_update(updates))};
    return r;
}

void Resize::check_c_implementation(const OptimizationObjective*, Context*) {
    _set_c_formats();
    if (is_sized()) {
        const AIFormatPtr& in = get_format("c_in_0");
        const AIFormatPtr& out = get_format("c_out_0");
        // int8 runs TFLite's integer interpolation: codes of one format, its coordinate rules only.
        const bool float_linear = in && out && in->is_float() && in->get_bit_size() == 32 && *in == *out;
        const bool tflite_int8 = in && out && *in == *out && in->get_format_type() == AIFormatType::SIGNED &&
                                 in->get_bit_size() == 8 && get_original_layer_type() &&
                                 *get_original_layer_type() == "RESIZE_BILINEAR";
        if (is_cubic() && !float_linear)
            throw NotImplementedError(fmt::format("Resize {}: the cubic kernel runs float32 tensors, not {} to {}",
                                                  get_name(), in ? in->str() : "None", out ? out->str() : "None"));
        if (is_linear() && !float_linear && !tflite_int8)
            throw NotImplementedError(fmt::format("Resize {}: the linear kernel runs float32 tensors, and int8 tensors "
                                                  "of one format from TFLite's RESIZE_BILINEAR, not {} to {}",
                                                  get_name(), in ? in->str() : "None", out ? out->str() : "None"));
        // Nearest moves codes: the same format (scale and zero point too) on both sides.
        const bool moves = in && out && *in == *out &&
                           ((in->is_float() && in->get_bit_size() == 32) ||
                            ((in->get_format_type() == AIFormatType::SIGNED ||
                              in->get_format_type() == AIFormatType::UNSIGNED) && in->get_bit_size() == 8));
        if (is_nearest() && !moves)
            throw NotImplementedError(fmt::format("Resize {}: the nearest kernel runs float32, int8 and uint8 tensors "
                                                  "of one format, not {} to {}", get_name(), in ? in->str() : "None",
                                                  out ? out->str() : "None"));
        const ShapeList& ins = get_shapes(Direction::INPUT);
        if (ins.empty() || !ins[0]) throw IndexError(fmt::format("Resize {}: no input shape", get_name()));
        for (const auto& [axis, v] : get_attribute("sizes").as_map()) {
            const auto a = ai_enum_from_name<AIShapeMap>(axis);
            if (a && *a != AIShapeMap::H && *a != AIShapeMap::W && *a != AIShapeMap::CH && v.as_int() != ins[0]->get_value(*a))
                throw NotImplementedError(fmt::format("Resize {}: the kernel resizes H, W and CH, not {}", get_name(), axis));
        }
        for (const AIShapeMap a : ins[0]->get_shape_map())
            if (a != AIShapeMap::BATCH && a != AIShapeMap::H && a != AIShapeMap::W && a != AIShapeMap::CH &&
                ins[0]->get_value(a) != 1)
                throw NotImplementedError(fmt::format(
                    "Resize {}: the {} axis of its input {} has no place in the kernel's (n, h, w, ch) tensors", get_name(),
                    ai_enum_name(a), ins[0]->str()));
        _set_c_activation_shapes();
        return;
    }
    const AIFormatPtr& in = get_format("c_in_0");
    const AIFormatPtr& out = get_format("c_out_0");
    auto runs = [](const AIFormat& f) {
        return (f.is_float() && f.get_bit_size() == 32) ||
               ((f.get_format_type() == AIFormatType::SIGNED || f.get_format_type() == AIFormatType::UNSIGNED) &&
                f.get_bit_size() == 8) ||
               (f.get_format_type() == AIFormatType::SIGNED && f.get_bit_size() == 16);
    };
    if (!in || !out || !(*in == *out) || !runs(*in))
        throw NotImplementedError(fmt::format("Resize {}: the upsampling kernel runs float32, int8, uint8 and int16 tensors of "
                                              "one format, not {} to {}",
                                              get_name(), in ? in->str() : "None", out ? out->str() : "None"));
    const ShapeList& ins = get_shapes(Direction::INPUT);
    if (ins.empty() || !ins[0]) throw IndexError(fmt::format("Resize {}: no input shape", get_name()));
    for (const auto& [axis, s] : factors())
        if (s != 1 && axis != AIShapeMap::H && axis != AIShapeMap::W)
            throw NotImplementedError(
                fmt::format("Resize {}: the kernel upsamples H and W only, not {}", get_name(), ai_enum_name(axis)));
    for (const AIShapeMap a : ins[0]->get_shape_map())
        if (a != AIShapeMap::BATCH && a != AIShapeMap::H && a != AIShapeMap::W && a != AIShapeMap::CH &&
            ins[0]->get_value(a) != 1)
            throw NotImplementedError(fmt::format(
                "Resize {}: the {} axis of its input {} has no place in the kernel's (n, h, w, ch) tensors", get_name(),
                ai_enum_name(a), ins[0]->str()));
    _set_c_activation_shapes();
}

std::vector<std::string> Resize::get_c_functions() const {
    if (is_linear()) return {"resize", "forward_resize_linear", "resize", ""};
    if (is_nearest()) return {"resize", "forward_resize_nearest", "resize", ""};
    if (is_cubic()) return {"resize", "forward_resize_cubic", "resize", ""};
    return {"resize", "forward_upsample_zeros", "resize", ""};
}

std::int64_t Resize::zero_code() const {
    const AIFormat& f = *get_format("c_in_0");
    if (f.is_float()) return 0;
    const auto& zeros = f.get_zero();
    return zeros && !zeros->empty() ? (*zeros)[0].as_int() : 0;
}

std::pair<std::vector<std::string>, std::vector<CConf>> Resize::render_layer_params(const CConf&) {
    if (is_sized()) {
        const ValueMap& scales = get_attribute("scales").as_map();
        auto scale = [&](const char* axis) {
            const auto it = scales.find(axis);
            return c_text::c_float32_literal(it == scales.end() ? 1.0f : static_cast<float>(it->second.as_double()));
        };
        const std::string& c = get_attribute("coordinate").as_string();
        const auto code = std::find(kCoordinates.begin(), kCoordinates.end(), c) - kCoordinates.begin();
        if (is_cubic())
            return {_render_scalar({"coordinate", "scale_h", "scale_w", "scale_ch", "cubic_a", "exclude_outside"},
                                   {std::to_string(code), scale("H"), scale("W"), scale("CH"),
                                    c_text::c_float32_literal(static_cast<float>(
                                        get_attribute("cubic_coeff_a", Value(-0.75)).as_double())),
                                    std::to_string(get_attribute("exclude_outside", Value(std::int64_t{0})).as_int())}),
                    {}};
        if (is_linear())
            return {_render_scalar({"coordinate", "scale_h", "scale_w", "scale_ch"},
                                   {std::to_string(code), scale("H"), scale("W"), scale("CH")}),
                    {}};
        const std::string m = get_attribute("nearest_mode", Value("round_prefer_floor")).as_string();
        const auto mcode = std::find(kNearestModes.begin(), kNearestModes.end(), m) - kNearestModes.begin();
        if (static_cast<std::size_t>(mcode) >= kNearestModes.size())
            throw InvalidModelError(fmt::format("Resize {}: unknown nearest_mode \"{}\"", get_name(), m));
        return {_render_scalar({"coordinate", "scale_h", "scale_w", "scale_ch", "nearest_mode"},
                               {std::to_string(code), scale("H"), scale("W"), scale("CH"), std::to_string(mcode)}),
                {}};
    }
    const auto f = factors();
    auto at = [&](AIShapeMap a) { return f.contains(a) ? f.at(a) : std::int64_t(1); };
    std::vector<std::string> texts = _render_shape_2d({"scale"}, {{at(AIShapeMap::W), at(AIShapeMap::H)}});
    const auto z = _render_scalar({"zero_code"}, {std::to_string(zero_code())});
    texts.insert(texts.end(), z.begin(), z.end());
    return {texts, {}};
}

void Resize::get_description(OperatorDescriptor& op_desc) {
    // Keras UpSampling has no import: it stays unlisted.
    if (op_desc.toolbox() == DLFramework::KERAS) {
        op_desc.set_not_supported();
        return;
    }
    op_desc.set_category("resizing layer");
    if (op_desc.toolbox() == DLFramework::TFLITE) {
        const bool bilinear = op_desc.name() == "RESIZE_BILINEAR";
        op_desc.set_input_data_types(bilinear ? std::vector<std::string>{"float32", "int8"}
                                              : std::vector<std::string>{"float32", "int8", "uint8"});
        op_desc.set_description(bilinear ? "Resizes the input by bilinear interpolation"
                                         : "Resizes the input to the nearest sample");
        op_desc.add_notes("a constant output size; align_corners and half_pixel_centers");
        return;
    }
    op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
    op_desc.set_description("Resizes the input by linear or cubic interpolation or to the nearest sample");
    op_desc.add_notes("modes linear (float32), cubic (float32; cubic_coeff_a and exclude_outside) and "
                      "nearest (float32, int8, uint8), with constant scales or sizes; "
                      "coordinate transformations half_pixel, align_corners, asymmetric, pytorch_half_pixel and "
                      "(nearest) tf_half_pixel_for_nn; every nearest_mode; H, W and channel axes");
}

// ONNX Resize and the two TFLite resize operators import; Keras UpSampling stays without an
// import: the importer names it among the types it does not convert.
const LayerClassInfo Resize::class_record{
    .name = "Resize",
    .layer_type = AILayerType::RESIZE,
    .operators = {.keras = {"UpSampling1D", "UpSampling2D"},
                  .onnx = {"Resize"},
                  .tflite = {"RESIZE_BILINEAR", "RESIZE_NEAREST_NEIGHBOR"}},
    .construct = &construct_layer<Resize>,
    .import_onnx_layer = &Resize::import_onnx_layer,
    .import_tflite_layer = &Resize::import_tflite_layer,
    .get_tflite_params_count = &Resize::get_tflite_params_count,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &Resize::get_description,
    .bases = {&DataMovementLayer::class_record},
};

}  // namespace corvane
