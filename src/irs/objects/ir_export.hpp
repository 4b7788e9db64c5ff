// Helpers shared by the IR export records of arrays, tensors and networks, and the way back from
// JSON to a value.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/value.hpp"

namespace corvane {

// JSON form of a value: numeric arrays as {"dtype", "shape", "data"} (data in flattened
// row-major order).
nlohmann::ordered_json value_to_ir(const Value& value);

// A JSON value as a Value: arrays as lists, objects as maps in their order, integers as INT and
// other numbers as DOUBLE.
Value value_from_json(const nlohmann::ordered_json& j);

// A name usable as a C identifier: every character outside [A-Za-z0-9_] becomes '_' and a
// leading digit is prefixed with '_'. Empty for an empty name.
std::string c_identifier_chars(std::string_view name);
// A layer's or tensor's name as its generated C symbols' stem: c_identifier_chars, and a stem
// whose symbols the run-time headers declare (avoid_runtime_symbols) takes a trailing '_'.
std::string sanitize_name(std::string_view name);


// Inserts the entries of `record` into `into`: a key already present keeps its place and takes
// the new value, the others follow at the end in `record`'s order. TypeError when `record` is
// not a map.
void merge_record(nlohmann::ordered_json& into, const nlohmann::ordered_json& record);

}  // namespace corvane
