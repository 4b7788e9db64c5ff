// Text and number routines of the reports: truncated names, JSON-safe integers, differences
// with percentages, and the operation-type labels and model format of the generated C graph.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

class AIShape;

// "[b:1,h:28,w:28,c:8]": batch, H, W, D, E and channel sizes present in the shape, always in
// that order (time and input-channel axes are not shown).
std::string _model_act_shape_desc(const AIShape& shape);
// The sizes in C order: batch (activations) or input channels (weights) first, then time,
// the spatial axes the shape has, and channels last.
std::vector<long long> shape_to_c_format(const AIShape& shape, bool activation = true);

// Head, "..", last 10 characters, counting UTF-8 characters, never longer than the name.
std::string _truncate_str(const std::string& name, int maxlen = 30);
inline const std::string& _reduce_name(const std::string& name) { return name; }
// A plain integer for the JSON report, or "NULL" for no value; ValueError for a non-integer.
nlohmann::ordered_json _to_int(const nlohmann::ordered_json& val);
// The C name without one leading "&" ("NULL" stays).
std::string _get_name(const std::string& c_name);
// "+500(+50.0%)", "-500(-33.3%)", "" when equal; no percentage when the base is 0.
std::string _diff_to_str(long long new_value, long long prev_value);

// The format of one C array as the operation labels read it.
struct OpFormatRecord {
    std::string c_type;         // lower-case format name, "const " ahead for weights
    int c_bits = 0;             // bits per element
    std::vector<double> scale;  // empty: not quantised
    std::vector<double> zp;
};

// (model format, operation-type label) after one C layer; `model_fmt` threads through layers.
std::pair<std::string, std::string> _get_op_type(std::string model_fmt,
                                                 const std::string& layer_type,
                                                 const std::vector<OpFormatRecord>& op_i,
                                                 const std::vector<OpFormatRecord>& op_w,
                                                 const std::vector<OpFormatRecord>& op_o,
                                                 bool is_last);

}  // namespace corvane
