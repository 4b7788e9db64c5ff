// Where one of the axes a tensor record counts into n stands among the others: the generated
// tensors are (n, h, w, ch), n the product of the batch of one and the outer D, E and T axes, so
// a kernel working along one of those axes reads n as `outer` runs of `size` steps of `inner`
// samples.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "irs/objects/ai_shape.hpp"

namespace corvane {

struct NRun {
    std::int64_t outer = 1;  // the samples of the n axes outside the axis
    std::int64_t size = 1;   // the axis's own elements
    std::int64_t inner = 1;  // the samples of the n axes inside it
};

// The run of axis `a` of `shape` in its tensors' n; none when `a` is not counted into n
// (folded_into_n).
std::optional<NRun> n_run(const AIShape& shape, AIShapeMap a);

// The designated initializer `.field = value` of a 16-bit field of a kernel description (the
// parts of n around a second and third axis); a value above 65535 stops, naming `layer` (as
// "Slice name") and the field.
std::string n_field_u16(const std::string& layer, const char* field, std::int64_t value);

}  // namespace corvane
