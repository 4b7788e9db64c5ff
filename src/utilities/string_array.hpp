// Parameter arrays of texts, which the numeric array facility cannot hold: a shape and the texts
// in row-major order, carried in a Value map {"dtype": "str", "shape": [...], "data": [...]}.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

struct StringArray {
    NdShape shape;
    std::vector<std::string> values;

    std::int64_t size() const { return static_cast<std::int64_t>(values.size()); }
    // ValueError when the element count does not match the shape.
    Value to_value() const;
    // None when `v` holds no string array; ValueError when it is a malformed one.
    static std::optional<StringArray> from_value(const Value& v);
};

}  // namespace corvane
