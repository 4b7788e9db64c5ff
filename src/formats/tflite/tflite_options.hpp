// Builtin and custom options of TFLite operators, and TFLite axes in the representation's terms.
#pragma once

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "formats/tflite/tflite_model.hpp"

namespace corvane {

// An empty `Options` table: every field reads its schema default.
template <class Options>
const Options& default_options() {
    static const std::vector<std::uint8_t> bytes = [] {
        flatbuffers::FlatBufferBuilder fbb;
        const auto start = fbb.StartTable();
        fbb.Finish(flatbuffers::Offset<Options>(fbb.EndTable(start)));
        return std::vector<std::uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
    }();
    return *flatbuffers::GetRoot<Options>(bytes.data());
}

// The operator's builtin options as the table type `Options` (Conv2DOptions, ...). A model may
// leave an operator's options out (kind 0): the defaults then apply, as the framework's own reader
// has it. AssertionError "<actual code> vs. <expected code>" when the operator carries another
// kind of options; InvalidModelError when the kind is set but the table is missing.
template <class Options>
const Options& get_options(const tflite::Operator& layer) {
    const auto expected = tflite::BuiltinOptionsTraits<Options>::enum_value;
    const auto actual = layer.builtin_options_type();
    if (actual == tflite::BuiltinOptions::NONE) return default_options<Options>();
    if (actual != expected) {
        throw AssertionError(fmt::format("{} vs. {}", static_cast<int>(actual), static_cast<int>(expected)));
    }
    const auto* options = static_cast<const Options*>(layer.builtin_options());
    if (!options) {
        throw InvalidModelError(fmt::format("Operator options of kind {} are declared but missing",
                                            tflite::EnumNameBuiltinOptions(expected)));
    }
    return *options;
}

// The custom options bytes of a custom operator, exactly as stored. InvalidModelError for a
// format other than FlexBuffers (the schema's only one), naming the operator, and when the
// operator has none.
std::vector<std::uint8_t> get_custom_options(const TfliteModel& model, const tflite::Operator& layer);

// A TFLite axis of a tensor of rank `dims` (batch included) as an axis name: BATCH first, CH
// last, H, W, D, E between. Negative axes count from the end.
AIShapeMap convert_axis_to_aishapemap(int axis, int dims);

// A TFLite axis as an index in channel-first order.
int convert_axis(int axis, int dims);

}  // namespace corvane
