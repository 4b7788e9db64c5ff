/*
 * Locates one axis inside the n dimension by a single walk over the shape's axes, and formats
 * range-checked 16-bit initializers.
 */
#include "irs/objects/n_runs.hpp"

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/relabelled_batch.hpp"

namespace corvane {

std::optional<NRun> n_run(const AIShape& shape, AIShapeMap a) {
    if (!folded_into_n(shape, a)) return std::nullopt;
    NRun r;
    bool seen = false;
    const ShapeMap& axes = shape.get_shape_map();
    for (std::size_t k = 0; k < axes.size(); ++k) {
        const AIShapeMap m = axes[k];
        // The first axis outside n ends the walk, so later sizes never enter the products. With
        // batch 1, D 2, E 3, asking for E gives outer 2, size 3, inner 1.
        if (m != AIShapeMap::BATCH && !folded_into_n(shape, m)) break;
        const std::int64_t v = shape.get_values()[k];
        if (m == a) {
            r.size = v;
            seen = true;
        } else if (seen) {
            r.inner *= v;
        } else {
            r.outer *= v;
        }
    }
    return r;
}

std::string n_field_u16(const std::string& layer, const char* field, std::int64_t value) {
    if (value < 0 || value > 65535)
        throw NotImplementedError(fmt::format("{}: {} of {} does not fit the kernel's 16-bit field", layer, field, value));
    return fmt::format(".{} = {}", field, value);
}

}  // namespace corvane
