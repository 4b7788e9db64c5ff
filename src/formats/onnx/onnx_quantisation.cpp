#include "formats/onnx/onnx_quantisation.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"

namespace corvane {

namespace {

struct Range {
    std::int64_t low, high;
};

std::optional<Range> code_range(DType t) {
    switch (t) {
        case DType::Int8: return Range{-128, 127};
        case DType::UInt8: return Range{0, 255};
        case DType::Int16: return Range{-32768, 32767};
        case DType::UInt16: return Range{0, 65535};
        case DType::Int32: return Range{INT32_MIN, INT32_MAX};
        default: return std::nullopt;
    }
}

}  // namespace

AIFormat onnx_quantised_format(const NdArray& scale, const NdArray* zero_point, std::optional<DType> codes,
                               std::optional<std::int64_t> axis_size, const std::string& what) {
    if (scale.ndim() > 1)
        throw ValueError(fmt::format("{}: the scale has {} axes; it must be a single value or one value per element "
                                     "of the quantised axis", what, scale.ndim()));
    // A scalar and a one-element vector are the same per-tensor quantisation (torch writes one, others the other).
    if (zero_point && zero_point->size() != scale.size())
        throw ValueError(fmt::format("{}: the zero point has {} values where the scale has {}", what,
                                     zero_point->size(), scale.size()));
    if (zero_point && zero_point->shape() != scale.shape() && scale.size() != 1)
        throw ValueError(fmt::format("{}: the zero point has shape ({}) where the scale has shape ({})", what,
                                     fmt::join(zero_point->shape(), ", "), fmt::join(scale.shape(), ", ")));
    if (scale.size() == 0) throw ValueError(fmt::format("{}: the scale holds no value", what));
    if (scale.size() > 1 && axis_size && *axis_size != scale.size())
        throw ValueError(fmt::format("{}: the scale has {} values, but the quantised axis has {} elements", what,
                                     scale.size(), *axis_size));
    const DType type = zero_point ? zero_point->dtype() : codes.value_or(DType::UInt8);
    if (codes && zero_point && *codes != zero_point->dtype())
        throw ValueError(fmt::format("{}: the zero point is {} but the codes are {}", what, dtype_name(type),
                                     dtype_name(*codes)));
    const std::optional<Range> range = code_range(type);
    if (!range)
        throw NotImplementedError(fmt::format("{}: codes of type {} (int8, uint8, int16, uint16 and int32 are "
                                              "imported)", what, dtype_name(type)));
    std::vector<double> scales = scale.to_doubles();
    for (const double s : scales)
        if (!(s > 0.0) || !std::isfinite(s))
            throw ValueError(fmt::format("{}: the scale {} is not a positive finite number", what, s));
    std::vector<AIZeroPoint> zeros;
    const std::vector<std::int64_t> given =
        zero_point ? zero_point->to_int64s() : std::vector<std::int64_t>(scales.size(), 0);
    for (const std::int64_t z : given) {
        if (z < range->low || z > range->high)
            throw ValueError(fmt::format("{}: the zero point {} is outside the {} range [{}, {}]", what, z,
                                         dtype_name(type), range->low, range->high));
        zeros.emplace_back(z);
    }
    return AIFormat::build_from_numpy(type, std::move(scales), std::move(zeros), AIQuantizerType::UNIFORM);
}

NdArray onnx_quantise(const NdArray& x, const NdArray& scale, const NdArray* zero_point, std::int64_t axis,
                      const std::string& what) {
    if (!dtype_is_float(x.dtype()))
        throw ValueError(fmt::format("{}: its input is {}; QuantizeLinear quantises real numbers", what,
                                     dtype_name(x.dtype())));
    const DType type = zero_point ? zero_point->dtype() : DType::UInt8;
    const std::optional<Range> range = code_range(type);
    if (!range)
        throw NotImplementedError(fmt::format("{}: a constant quantised to codes of type {} (int8, uint8, int16, "
                                              "uint16 and int32 are folded)", what, dtype_name(type)));
    const std::vector<double> scales = scale.to_doubles();
    const std::vector<std::int64_t> zeros =
        zero_point ? zero_point->to_int64s() : std::vector<std::int64_t>(scales.size(), 0);
    if (scales.empty() || zeros.size() != scales.size())
        throw ValueError(fmt::format("{}: {} scales and {} zero points", what, scales.size(), zeros.size()));
    // A scale of 0 would make 0 / 0 a NaN, whose conversion to an integer C++ leaves undefined.
    for (const double s : scales)
        if (!(s > 0.0) || !std::isfinite(s))
            throw ValueError(fmt::format("{}: the scale {} is not a positive finite number", what, s));
    // Per axis: the scale of element i is that of its index along the axis.
    std::int64_t inner = 1, steps = 1;
    if (scales.size() > 1) {
        const auto rank = static_cast<std::int64_t>(x.ndim());
        if (axis < -rank || axis >= rank)
            throw ValueError(fmt::format("{}: axis {} is outside the {} axes of its input", what, axis, rank));
        if (axis < 0) axis += rank;
        steps = x.shape()[static_cast<std::size_t>(axis)];
        if (steps != static_cast<std::int64_t>(scales.size()))
            throw ValueError(fmt::format("{}: the scale has {} values, but axis {} of the input has {} elements", what,
                                         scales.size(), axis, steps));
        for (std::int64_t k = axis + 1; k < rank; ++k) inner *= x.shape()[static_cast<std::size_t>(k)];
    }
    const std::vector<double> v = x.to_doubles();
    std::vector<std::int64_t> codes(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto c = static_cast<std::size_t>((static_cast<std::int64_t>(i) / inner) % steps);
        if (std::isnan(v[i])) throw ValueError(fmt::format("{}: element {} of its input is not a number", what, i));
        const float ratio = static_cast<float>(v[i]) / static_cast<float>(scales[c]);
        // nearbyint rounds ties to even in the default rounding mode; clipped before the cast so
        // that infinities and large values stay defined.
        const double r = std::nearbyint(static_cast<double>(ratio)) + static_cast<double>(zeros[c]);
        codes[i] = static_cast<std::int64_t>(
            std::clamp(r, static_cast<double>(range->low), static_cast<double>(range->high)));
    }
    return NdArray::from_int64s(codes, x.shape(), type);
}

}  // namespace corvane
