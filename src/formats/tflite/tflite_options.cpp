#include "formats/tflite/tflite_options.hpp"

#include <array>

namespace corvane {

std::vector<std::uint8_t> get_custom_options(const TfliteModel& model, const tflite::Operator& layer) {
    const std::string name =
        model.operator_code(layer).custom_code() ? model.operator_code(layer).custom_code()->str() : std::string("?");
    // The schema knows one format; the verifier leaves an enum's value unchecked, so any other
    // byte is a model outside the schema.
    if (layer.custom_options_format() != tflite::CustomOptionsFormat::FLEXBUFFERS) {
        int index = -1;
        for (int i = 0; i < model.operator_count() && index < 0; ++i)
            if (&model.op(i) == &layer) index = i;
        throw InvalidModelError(fmt::format("Operator {} (custom operator '{}'): its custom options are in format {}, "
                                            "which the TFLite schema does not define (FLEXBUFFERS, 0, is its only one)",
                                            index, name, static_cast<int>(layer.custom_options_format())));
    }
    const auto bytes = model.custom_options(layer);
    if (bytes.empty()) throw InvalidModelError(fmt::format("Custom operator '{}' has no custom options", name));
    return {bytes.begin(), bytes.end()};
}

AIShapeMap convert_axis_to_aishapemap(int axis, int dims) {
    if (axis < 0) axis += dims;
    if (dims == 1) return AIShapeMap::BATCH;
    if (dims < 2 || dims > 6) throw AssertionError(fmt::format("dims is {}", dims));
    if (axis < 0 || axis >= dims) throw AssertionError(fmt::format("Axis is {} - Dims is {}", axis, dims));
    if (axis == 0) return AIShapeMap::BATCH;
    if (axis == dims - 1) return AIShapeMap::CH;
    // The label the import gives that position of a tensor of this rank (five axes: (BATCH, D, H, W,
    // CH)): a middle axis named otherwise stacked or joined the tensors along another position.
    return AIShape::build_shape_map(static_cast<std::size_t>(dims), true, true)[static_cast<std::size_t>(axis)];
}

int convert_axis(int axis, int dims) {
    if (axis < 0) axis += dims;
    if (dims >= 0 && dims <= 2) return 0;
    if (dims == 3) {
        if (axis == 0) return 1;
        if (axis == 1) return 0;
        throw AssertionError(fmt::format("Axis is {} - Dims is {}", axis, dims));
    }
    if (dims == 4) {
        // Channels-last to channels-first positions; a still negative axis counts from the end.
        static constexpr std::array<int, 3> kChwToHwc = {1, 2, 0};
        const int idx = axis < 0 ? axis + 3 : axis;
        if (idx < 0 || idx >= 3) throw IndexError("tuple index out of range");
        return kChwToHwc[static_cast<std::size_t>(idx)];
    }
    throw AssertionError(fmt::format("dims is {}", dims));
}

}  // namespace corvane
