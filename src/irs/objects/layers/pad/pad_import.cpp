// TFLite import of PAD, PADV2 and MIRROR_PAD: one Pad whose pads come from the operator's
// constant (rank, 2) paddings, named by the input's axes; MIRROR_PAD's REFLECT and SYMMETRIC
// become the modes "reflect" and "symmetric".
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "irs/objects/layers/positional_axes.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/pad/pad.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"

namespace corvane {

namespace {

// The real value of PADV2's one-element constant (a quantised code is read through its own
// scale and zero point).
double pad_value(const TfliteHelper& helper, const Context& context, const TfliteModel& model,
                 const tflite::Tensor& tensor, const std::string& what) {
    const auto data = extract_array(helper, context, model, tensor);
    if (!data) throw NotImplementedError(what + " with a pad value computed at run time");
    if (data->size() != 1) throw InvalidModelError(fmt::format("{}: the pad value holds {} elements, not 1", what, data->size()));
    const double v = data->to_doubles().front();
    const auto* q = tensor.quantization();
    if (data->dtype() == DType::Float32 || data->dtype() == DType::Float64 || !q || !q->scale() || q->scale()->size() == 0)
        return v;
    const double zero = q->zero_point() && q->zero_point()->size() > 0 ? static_cast<double>(q->zero_point()->Get(0)) : 0.0;
    return (v - zero) * static_cast<double>(q->scale()->Get(0));
}

// MIRROR_PAD's mode; a file without options holds the schema's default, REFLECT.
std::string mirror_mode(const tflite::Operator& raw_layer, const std::string& what) {
    const auto* options = raw_layer.builtin_options_as_MirrorPadOptions();
    const tflite::MirrorPadMode mode = options ? options->mode() : tflite::MirrorPadMode::REFLECT;
    if (mode == tflite::MirrorPadMode::REFLECT) return "reflect";
    if (mode == tflite::MirrorPadMode::SYMMETRIC) return "symmetric";
    throw InvalidModelError(fmt::format("{}: unknown mirror pad mode {}", what, static_cast<int>(mode)));
}

}  // namespace

std::vector<TfliteImportedLayer> Pad::import_tflite_layer(const TfliteImportCall& call) {
    const std::string type = call.layer_type();
    const std::string what = fmt::format("Operator {} ({})", call.index, type);
    if (type != "PAD" && type != "PADV2" && type != "MIRROR_PAD") throw AssertionError("Unexpected raw layer type: " + type);
    const std::string mode = type == "MIRROR_PAD" ? mirror_mode(call.raw_layer, what) : "constant";
    const tflite::Tensor* data = extract_input_tensor(call.model, call.raw_layer, 0);
    if (!data) throw InvalidModelError(what + " has no data input");
    const auto in_shape = extract_shape(*data);
    if (!in_shape) throw InvalidModelError(fmt::format("{}: input '{}' has no shape", what, call.model.tensor_name(*data)));
    const tflite::Tensor* paddings = extract_input_tensor(call.model, call.raw_layer, 1);
    const auto pads = paddings ? extract_array(call.tflite_helper, call.context, call.model, *paddings) : std::nullopt;
    if (!pads) throw NotImplementedError(what + " with paddings computed at run time");
    const std::vector<std::int64_t> p = pads->to_int64s();
    const std::size_t rank = in_shape->size();
    if (p.size() != 2 * rank)
        throw InvalidModelError(fmt::format("{}: {} paddings for an input of rank {} ({} expected)", what, p.size(), rank,
                                            2 * rank));
    const ShapeMap in_map = AIShape(*in_shape, true).get_shape_map();
    ValueMap pad_map;
    for (std::size_t i = 0; i < rank; ++i) {
        if (p[2 * i] < 0 || p[2 * i + 1] < 0)
            throw InvalidModelError(fmt::format("{}: negative padding ({}, {}) on axis {}", what, p[2 * i], p[2 * i + 1], i));
        if (p[2 * i] == 0 && p[2 * i + 1] == 0) continue;
        pad_map.insert_or_assign(axis_value(in_map[i]).as_string(), Value::list({Value(p[2 * i]), Value(p[2 * i + 1])}));
    }
    double value = 0.0;
    if (type == "PADV2") {
        const tflite::Tensor* constant = extract_input_tensor(call.model, call.raw_layer, 2);
        if (constant) value = pad_value(call.tflite_helper, call.context, call.model, *constant, what);
    }

    AILayerDescription d;
    d.layer_type = AILayerType::PAD;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("pads", Value(std::move(pad_map)));
    d.attributes->insert_or_assign(kAxesByPosition, Value(true));
    d.attributes->insert_or_assign("mode", Value(mode));
    d.attributes->insert_or_assign("constant_value", Value(value));
    for (const auto& [key, fmt] : call.out_fmts) d.formats.insert_or_assign(key, fmt);
    return {TfliteImportedLayer{std::move(d), {}}};
}

}  // namespace corvane
