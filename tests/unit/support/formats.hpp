// The data formats the layer tests build their tensors with: float32, uniform quantised with one
// scale and zero point, and plain (unquantised) integer and bool formats.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "irs/objects/ai_format.hpp"

namespace corvane::testing_support::formats {

inline AIFormatPtr f32() { return AIFormat::get_default_float32(); }
inline AIFormatPtr q(AIFormatType t, int bits, double scale, std::int64_t zero) {
    return std::make_shared<const AIFormat>(t, bits, std::vector<double>{scale}, std::vector<AIZeroPoint>{AIZeroPoint(zero)},
                                            AIQuantizerType::UNIFORM);
}
inline AIFormatPtr s8(double scale = 0.1, std::int64_t zero = 0) { return q(AIFormatType::SIGNED, 8, scale, zero); }
inline AIFormatPtr u8(double scale = 0.1, std::int64_t zero = 128) { return q(AIFormatType::UNSIGNED, 8, scale, zero); }
inline AIFormatPtr plain(AIFormatType t, int bits) { return std::make_shared<const AIFormat>(t, bits); }
inline AIFormatPtr boolean() { return std::make_shared<const AIFormat>(AIFormatType::BOOL, 8); }

}  // namespace corvane::testing_support::formats
