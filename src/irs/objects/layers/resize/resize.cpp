// The resize layer: construction, shapes, the generated-code view and the class record.
#include "irs/objects/layers/resize/resize.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ai_enum.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/layer_class_info.hpp"

namespace corvane {

namespace {

AILayerDescription as_resize(AILayerDescription d) {
    d.layer_type = AILayerType::RESIZE;
    return d;
}

const std::vector<std::string> kMandatory{"mode", "scales"};
const std::vector<std::string> kOptional{"align"};

}  // namespace

Resize::Resize(AILayerDescription description) : AILayer(as_resize(std::move(description)), kMandatory, kOptional) {
    const Value& mode = get_attribute("mode");
    if (!mode.is_string() || mode.as_string() != "upsample_zeros")
        throw NotImplementedError(fmt::format("Resize {}: mode {} is not built (only \"upsample_zeros\" is)", get_name(),
                                              mode.is_string() ? "\"" + mode.as_string() + "\"" : mode.repr()));
    (void)factors();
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
    const AIFormatPtr& in = get_format("c_in_0");
    const AIFormatPtr& out = get_format("c_out_0");
    auto runs = [](const AIFormat& f) {
        return (f.is_float() && f.get_bit_size() == 32) ||
               ((f.get_format_type() == AIFormatType::SIGNED || f.get_format_type() == AIFormatType::UNSIGNED) &&
                f.get_bit_size() == 8);
    };
    if (!in || !out || !(*in == *out) || !runs(*in))
        throw NotImplementedError(fmt::format("Resize {}: the upsampling kernel runs float32, int8 and uint8 tensors of "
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

std::vector<std::string> Resize::get_c_functions() const { return {"resize", "forward_upsample_zeros", "resize", ""}; }

std::int64_t Resize::zero_code() const {
    const AIFormat& f = *get_format("c_in_0");
    if (f.is_float()) return 0;
    const auto& zeros = f.get_zero();
    return zeros && !zeros->empty() ? (*zeros)[0].as_int() : 0;
}

std::pair<std::vector<std::string>, std::vector<CConf>> Resize::render_layer_params(const CConf&) {
    const auto f = factors();
    auto at = [&](AIShapeMap a) { return f.contains(a) ? f.at(a) : std::int64_t(1); };
    std::vector<std::string> texts = _render_shape_2d({"scale"}, {{at(AIShapeMap::W), at(AIShapeMap::H)}});
    const auto z = _render_scalar({"zero_code"}, {std::to_string(zero_code())});
    texts.insert(texts.end(), z.begin(), z.end());
    return {texts, {}};
}

// The operators of the other modes stay without an import until their modes are built: the
// importers name them among the types they do not convert.
const LayerClassInfo Resize::class_record{
    .name = "Resize",
    .layer_type = AILayerType::RESIZE,
    .operators = {.keras = {"UpSampling1D", "UpSampling2D"},
                  .onnx = {"Resize", "Upsample"},
                  .tflite = {"RESIZE_BILINEAR", "RESIZE_NEAREST_NEIGHBOR"}},
    .construct = &construct_layer<Resize>,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .bases = {&DataMovementLayer::class_record},
};

}  // namespace corvane
