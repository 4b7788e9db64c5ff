/*
 * Builds the one-line tensor text of the report tables from a JSON record. The line grows from
 * left to right and the shorter forms return as soon as their part is done, so a record needs just
 * the fields its form reads. Each field is fetched through tensor_detail_need, which turns a
 * missing one into a KeyError.
 */
#include "irs/report/tensor_detail.hpp"

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/report/report_text.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

namespace {

// The result refers into `obj`, which must outlive it. Checking first keeps the JSON library from
// raising its own exception type.
const json& tensor_detail_need(const json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key)) throw KeyError(fmt::format("'{}'", key));
    return obj.at(key);
}

std::string strip_const(std::string_view c_type) {
    std::string t(c_type);
    // The qualifier holds an "s", which short_type_name would take for a signed integer.
    for (std::size_t p; (p = t.find("const ")) != std::string::npos;) t.erase(p, 6);
    return t;
}

std::string int_text(const json& v) {
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    // Floats are cut towards zero, so a zero point stored as -1.0 prints as "-1".
    if (v.is_number_float()) return std::to_string(static_cast<long long>(v.get<double>()));
    throw TypeError(fmt::format("not an integer: {}", v.dump()));
}

}  // namespace

std::string short_type_name(std::string_view c_type, int c_bits) {
    const std::string t = strip_const(c_type);
    const std::string b = std::to_string(c_bits);
    // "lut" must be tested first: it holds a "u" and would otherwise read as unsigned.
    if (t.find("lut") != std::string::npos) return "c" + b;
    if (t.find('s') != std::string::npos) return "int" + b;
    if (t.find('u') != std::string::npos) return "uint" + b;
    if (t.find("bool") != std::string::npos) return "bool" + b;
    if (t.find("float") != std::string::npos) return "f" + b;
    return b;
}

std::string _tensor_detail_to_str(const json& tens, std::string_view contents, long long n_samples) {
    const json& array = tensor_detail_need(tens, "array");
    const std::string full_type = tensor_detail_need(array, "c_type").get<std::string>();
    const int c_bits = tensor_detail_need(array, "c_bits").get<int>();
    const bool is_const = full_type.find("const") != std::string::npos;
    const std::string short_type = short_type_name(full_type, c_bits);

    // Variables start with 1 for the batch axis the record leaves out; constants have none. Sizes
    // 32, 32, 3 give "1x32x32x3" for a variable and "32x32x3" for a constant.
    std::string sizes = is_const ? "" : "1";
    for (const auto& s : tensor_detail_need(tens, "shape")) {
        if (!sizes.empty()) sizes += "x";
        sizes += int_text(s);
    }
    // Only a constant with an empty shape gets here without sizes; it counts as one element.
    if (sizes.empty()) sizes = "1";
    const std::string type_shape = short_type + "(" + sizes + ")";
    if (contents == "shape") return type_shape;

    const std::string name = "'" + _truncate_str(tensor_detail_need(tens, "name").get<std::string>()) + "'";
    if (contents == "name+shape") {
        if (n_samples != 0) return fmt::format("{}, {} x {}", name, n_samples, type_shape);
        return name + ", " + type_shape;
    }

    std::string line = name + ", " + type_shape + ", " +
                       gu::size_to_str(tensor_detail_need(array, "c_size_in_byte").get<long long>());
    const json& scale = tensor_detail_need(array, "scale");
    // Packed means one bit per element; a type name merely holding "s1"/"u1" (s16, u16) is
    // a quantised integer type and keeps its quantisation text.
    if (c_bits == 1) {
        line += ", 1b-32bpacked";
    } else if (scale.is_array() && !scale.empty()) {
        // Just the first scale and zero point are shown, even if the array has one per channel.
        const json& zp = tensor_detail_need(array, "zp");
        if (!zp.is_array() || zp.empty()) throw IndexError("list index out of range");
        line += fmt::format(", QLinear({:.9f},{},{})", scale.at(0).get<double>(), int_text(zp.at(0)),
                            short_type);
    }
    line += ", " + tensor_detail_need(array, "mem_pool").get<std::string>();
    return line;
}

}  // namespace corvane
