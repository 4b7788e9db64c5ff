/*
 * Converts string arrays to and from a generic Value map. Both directions apply the same test,
 * that the product of the dimensions equals the number of texts, so a map written here meets the
 * count check when read back.
 */
#include "utilities/string_array.hpp"

#include <fmt/format.h>

#include "core/exceptions.hpp"

namespace corvane {

namespace {
std::int64_t count_of(const NdShape& shape) {
    // Starting at 1 means an empty shape stands for a single text, while a zero dimension makes
    // the count 0 and requires an empty list.
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}
}  // namespace

Value StringArray::to_value() const {
    if (count_of(shape) != size())
        throw ValueError(fmt::format("A string array of {} texts cannot have {} elements", size(), count_of(shape)));
    ValueMap m;
    m.insert_or_assign("dtype", Value(std::string("str")));
    ValueList dims;
    for (auto d : shape) dims.push_back(Value(d));
    m.insert_or_assign("shape", Value(std::move(dims)));
    ValueList data;
    for (const auto& s : values) data.push_back(Value(s));
    m.insert_or_assign("data", Value(std::move(data)));
    return Value(std::move(m));
}

std::optional<StringArray> StringArray::from_value(const Value& v) {
    if (!v.is_map()) return std::nullopt;
    const ValueMap& m = v.as_map();
    // The dtype decides between the two outcomes: without "str" the value is simply something
    // else, but once it matches, any later mismatch throws.
    if (!m.contains("dtype") || !m.at("dtype").is_string() || m.at("dtype").as_string() != "str") return std::nullopt;
    if (!m.contains("shape") || !m.at("shape").is_list() || !m.contains("data") || !m.at("data").is_list())
        throw ValueError("A string array needs a shape and a data list");
    StringArray out;
    for (const Value& d : m.at("shape").as_list()) out.shape.push_back(d.as_int());
    for (const Value& s : m.at("data").as_list()) {
        if (!s.is_string()) throw ValueError("A string array holds texts only");
        out.values.push_back(s.as_string());
    }
    // For example, shape [2, 3] needs exactly 6 texts.
    if (count_of(out.shape) != out.size())
        throw ValueError(fmt::format("A string array of {} texts cannot have {} elements", out.size(), count_of(out.shape)));
    return out;
}

}  // namespace corvane
