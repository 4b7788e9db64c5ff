// The weight rendering pass: every parameter record of the graph gets the bytes of the generated
// C data, "data" (the values) and "lut" (a codebook), in the target's byte order and alignment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "passes/middleend/rendering/renderer.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

class AIArray;

class ParamsRenderer : public Renderer {
public:
    ParamsRenderer() : Renderer(AIPassType::BAZUDETH) {}

    // +-1 values packed one bit per value (1 for -1) into words of `bits` (8, 16, 32, 64): a
    // channel group of `channels` values (0 or less: the last axis) starts a new word, and so does
    // the rest after the last full group; `pad_bit` fills the unused bits of a group's last word
    // with ones; `pack_msb` puts the first value in the top bit. Gives the words (signed integers
    // of the width) and their hexadecimal texts.
    std::pair<NdArray, std::vector<std::string>> _pack_binary(const NdArray& values, std::int64_t channels,
                                                              int bits = 32, bool pad_bit = false,
                                                              bool pack_msb = true) const;

    // Renders one array's parameter record in place; gives the bytes it adds to the total (0 for
    // an array without parameters). `lcut_dir` set: also writes its validation text file there.
    std::int64_t render_array(AIArray& array, const std::string& endianness, std::int64_t alignment,
                              const std::optional<std::string>& lcut_dir = std::nullopt) const;

protected:
    AIPassOutcome _exec() override;
};

// The validation text file name of an array: its name without "_array", reduced to C identifier
// characters (others become "_"), and ".txt".
std::string lcut_file_name(const std::string& array_name);

}  // namespace corvane
