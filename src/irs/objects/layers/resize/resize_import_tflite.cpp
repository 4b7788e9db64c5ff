// TFLite import of RESIZE_BILINEAR and RESIZE_NEAREST_NEIGHBOR: one Resize of mode "linear" or
// "nearest" whose output height and width come from the operator's constant size tensor. The
// operators' align_corners and half_pixel_centers flags become the coordinate rule (and, for the
// nearest mode, the rounding) that TFLite's reference kernels use.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/resize/resize.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"

namespace corvane {

std::vector<TfliteImportedLayer> Resize::import_tflite_layer(const TfliteImportCall& call) {
    const std::string type = call.layer_type();
    const std::string what = fmt::format("Operator {} ({})", call.index, type);
    const bool bilinear = type == "RESIZE_BILINEAR";
    if (!bilinear && type != "RESIZE_NEAREST_NEIGHBOR") throw AssertionError("Unexpected raw layer type: " + type);
    bool align = false, half = false;
    if (bilinear) {
        if (const auto* o = call.raw_layer.builtin_options_as_ResizeBilinearOptions()) {
            align = o->align_corners();
            half = o->half_pixel_centers();
        }
    } else if (const auto* o = call.raw_layer.builtin_options_as_ResizeNearestNeighborOptions()) {
        align = o->align_corners();
        half = o->half_pixel_centers();
    }
    // TFLite's kernels refuse the two flags together.
    if (align && half) throw InvalidModelError(what + ": align_corners and half_pixel_centers are both set");
    const tflite::Tensor* data = extract_input_tensor(call.model, call.raw_layer, 0);
    if (!data) throw InvalidModelError(what + " has no data input");
    const auto in_shape = extract_shape(*data);
    if (!in_shape || in_shape->size() != 4)
        throw InvalidModelError(fmt::format("{}: input '{}' is no 4-D (n, h, w, c) tensor", what, call.model.tensor_name(*data)));
    const tflite::Tensor* size = extract_input_tensor(call.model, call.raw_layer, 1);
    const auto values = size ? extract_array(call.tflite_helper, call.context, call.model, *size) : std::nullopt;
    if (!values) throw NotImplementedError(what + " with an output size computed at run time");
    const std::vector<std::int64_t> hw = values->to_int64s();
    if (hw.size() != 2 || hw[0] < 1 || hw[1] < 1)
        throw InvalidModelError(fmt::format("{}: the size tensor holds {} values, not a height and a width of at least 1",
                                            what, hw.size()));
    const auto ih = static_cast<double>((*in_shape)[1]);
    const auto iw = static_cast<double>((*in_shape)[2]);
    if (ih < 1 || iw < 1) throw InvalidModelError(fmt::format("{}: input '{}' has an empty axis", what, call.model.tensor_name(*data)));

    AILayerDescription d;
    d.layer_type = AILayerType::RESIZE;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("mode", Value(bilinear ? "linear" : "nearest"));
    ValueMap scales, sizes;
    scales.insert_or_assign("H", Value(static_cast<double>(static_cast<float>(hw[0] / ih))));
    scales.insert_or_assign("W", Value(static_cast<double>(static_cast<float>(hw[1] / iw))));
    sizes.insert_or_assign("H", Value(hw[0]));
    sizes.insert_or_assign("W", Value(hw[1]));
    d.attributes->insert_or_assign("scales", Value(std::move(scales)));
    d.attributes->insert_or_assign("sizes", Value(std::move(sizes)));
    if (bilinear) {
        d.attributes->insert_or_assign("coordinate", Value(align ? "align_corners" : half ? "half_pixel" : "asymmetric"));
    } else {
        // align_corners rounds half away from zero; otherwise the coordinate is floored.
        d.attributes->insert_or_assign("coordinate",
                                       Value(align ? "align_corners" : half ? "tf_half_pixel_for_nn" : "asymmetric"));
        d.attributes->insert_or_assign("nearest_mode", Value(align ? "round_prefer_ceil" : "floor"));
        // TFLite multiplies the index by in/out (float32): the quotient by out/in misses by a bit
        // where the exact coordinate is whole.
        d.attributes->insert_or_assign("tf_index_scale", Value(std::int64_t{1}));
    }
    for (const auto& [key, fmt] : call.out_fmts) d.formats.insert_or_assign(key, fmt);
    return {TfliteImportedLayer{std::move(d), {}}};
}

int Resize::get_tflite_params_count(const std::string& layer_type, int) {
    if (layer_type == "RESIZE_BILINEAR" || layer_type == "RESIZE_NEAREST_NEIGHBOR") return 1;  // the size
    throw AssertionError("Unexpected raw layer type: " + layer_type);
}

}  // namespace corvane
