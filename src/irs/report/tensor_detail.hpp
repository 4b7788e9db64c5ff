// One-line text of a tensor of the generated model for the report tables: name, data type and
// shape, size, quantisation or packing, memory pool.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane {

// `tens` is a tensor description record: "name", "shape" (sizes without the batch axis) and
// "array" with "c_type", "c_bits", "c_size_in_byte", "scale", "zp", "mem_pool".
// contents "shape": "int8(1x32x32x3)"; "name+shape": "'x', int8(1x32x32x3)" (with a sample
// count: "'x', 10 x int8(...)"); anything else: the full line
// "'x', int8(1x32x32x3), <size>, QLinear(0.007843138,-1,int8), activations".
// A record lacking what the form needs is a KeyError naming the key.
std::string _tensor_detail_to_str(const nlohmann::ordered_json& tens,
                                  std::string_view contents = "all", long long n_samples = 0);

// "int8", "uint8", "c4" (look-up table), "bool8", "f32", or the bit count alone, from the
// lower-case data-type name (a "const " qualifier ignored) and the bits per element.
std::string short_type_name(std::string_view c_type, int c_bits);

}  // namespace corvane
