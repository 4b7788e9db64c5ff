#include "irs/objects/ir_export.hpp"

#include "core/exceptions.hpp"
#include "utilities/dtype.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/runtime_names.hpp"

namespace corvane {

nlohmann::ordered_json value_to_ir(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::NONE: return nullptr;
        case Value::Kind::BOOL: return v.as_bool();
        case Value::Kind::INT: return v.as_int();
        case Value::Kind::DOUBLE: return v.as_double();
        case Value::Kind::STRING: return v.as_string();
        case Value::Kind::LIST: {
            auto out = nlohmann::ordered_json::array();
            for (const auto& item : v.as_list()) out.push_back(value_to_ir(item));
            return out;
        }
        case Value::Kind::MAP: {
            auto out = nlohmann::ordered_json::object();
            for (const auto& [k, item] : v.as_map()) out[k] = value_to_ir(item);
            return out;
        }
        case Value::Kind::ARRAY: {
            const auto& a = v.as_array();
            if (!a) return nullptr;
            nlohmann::ordered_json out;
            out["dtype"] = std::string(dtype_name(a->dtype()));
            out["shape"] = a->shape();
            if (a->dtype() == DType::Bool) {
                auto data = nlohmann::ordered_json::array();
                for (auto x : a->to_int64s()) data.push_back(x != 0);
                out["data"] = std::move(data);
            } else if (dtype_is_float(a->dtype())) {
                out["data"] = a->to_doubles();
            } else {
                out["data"] = a->to_int64s();
            }
            return out;
        }
    }
    return nullptr;
}

Value value_from_json(const nlohmann::ordered_json& j) {
    if (j.is_null()) return Value();
    if (j.is_boolean()) return Value(j.get<bool>());
    if (j.is_number_integer()) return Value(j.get<std::int64_t>());
    if (j.is_number()) return Value(j.get<double>());
    if (j.is_string()) return Value(j.get<std::string>());
    if (j.is_array()) {
        ValueList list;
        for (const auto& e : j) list.push_back(value_from_json(e));
        return Value(std::move(list));
    }
    ValueMap map;
    for (const auto& [k, v] : j.items()) map.insert_or_assign(k, value_from_json(v));
    return Value(std::move(map));
}

std::string c_identifier_chars(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 1);
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_';
        out += ok ? c : '_';
    }
    if (!out.empty() && out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), '_');
    return out;
}

std::string sanitize_name(std::string_view name) { return avoid_runtime_symbols(c_identifier_chars(name)); }

void merge_record(nlohmann::ordered_json& into, const nlohmann::ordered_json& record) {
    if (!record.is_object()) throw TypeError("a record to merge must be a map");
    for (auto it = record.begin(); it != record.end(); ++it) into[it.key()] = it.value();
}

}  // namespace corvane
