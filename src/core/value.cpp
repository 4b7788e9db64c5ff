#include "core/value.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace corvane {

Value::Value(unsigned long v) {
    if (v > static_cast<unsigned long>(std::numeric_limits<std::int64_t>::max()))
        throw OverflowError("value does not fit in a 64-bit signed integer");
    data_ = static_cast<std::int64_t>(v);
}

Value::Value(unsigned long long v) {
    if (v > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
        throw OverflowError("value does not fit in a 64-bit signed integer");
    data_ = static_cast<std::int64_t>(v);
}

const char* Value::kind_name(Kind k) {
    switch (k) {
        case Kind::NONE: return "none";
        case Kind::BOOL: return "bool";
        case Kind::INT: return "int";
        case Kind::DOUBLE: return "float";
        case Kind::STRING: return "str";
        case Kind::LIST: return "list";
        case Kind::MAP: return "dict";
        case Kind::ARRAY: return "array";
    }
    return "?";
}

namespace {
[[noreturn]] void wrong_kind(const char* wanted, Value::Kind got) {
    throw TypeError(fmt::format("expected a {} value, got {}", wanted, Value::kind_name(got)));
}
}  // namespace

bool Value::as_bool() const {
    if (const bool* b = std::get_if<bool>(&data_)) return *b;
    wrong_kind("bool", kind());
}

std::int64_t Value::as_int() const {
    if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
    if (const bool* b = std::get_if<bool>(&data_)) return *b ? 1 : 0;
    wrong_kind("int", kind());
}

double Value::as_double() const {
    if (const double* d = std::get_if<double>(&data_)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
    if (const bool* b = std::get_if<bool>(&data_)) return *b ? 1.0 : 0.0;
    wrong_kind("float", kind());
}

const std::string& Value::as_string() const {
    if (const auto* s = std::get_if<std::string>(&data_)) return *s;
    wrong_kind("str", kind());
}

const ValueList& Value::as_list() const {
    if (const auto* l = std::get_if<ValueList>(&data_)) return *l;
    wrong_kind("list", kind());
}

ValueList& Value::as_list() {
    if (auto* l = std::get_if<ValueList>(&data_)) return *l;
    wrong_kind("list", kind());
}

const ValueMap& Value::as_map() const {
    if (const auto* m = std::get_if<ValueMap>(&data_)) return *m;
    wrong_kind("dict", kind());
}

ValueMap& Value::as_map() {
    if (auto* m = std::get_if<ValueMap>(&data_)) return *m;
    wrong_kind("dict", kind());
}

const NdArrayPtr& Value::as_array() const {
    if (const auto* a = std::get_if<NdArrayPtr>(&data_)) return *a;
    wrong_kind("array", kind());
}

bool Value::truthy() const {
    switch (kind()) {
        case Kind::NONE: return false;
        case Kind::BOOL: return std::get<bool>(data_);
        case Kind::INT: return std::get<std::int64_t>(data_) != 0;
        case Kind::DOUBLE: return std::get<double>(data_) != 0.0;
        case Kind::STRING: return !std::get<std::string>(data_).empty();
        case Kind::LIST: return !std::get<ValueList>(data_).empty();
        case Kind::MAP: return !std::get<ValueMap>(data_).empty();
        case Kind::ARRAY: return std::get<NdArrayPtr>(data_) != nullptr;
    }
    return false;
}

bool Value::operator==(const Value& other) const {
    if (is_number() && other.is_number()) {
        if (is_double() || other.is_double()) return as_double() == other.as_double();
        return as_int() == other.as_int();
    }
    if (kind() != other.kind()) return false;
    switch (kind()) {
        case Kind::NONE: return true;
        case Kind::STRING: return as_string() == other.as_string();
        case Kind::LIST: return as_list() == other.as_list();
        case Kind::MAP: return as_map() == other.as_map();
        case Kind::ARRAY: return as_array() == other.as_array();
        default: return false;
    }
}

std::string py_float_repr(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // fmt's "{}" gives the shortest round-trip digits; Python switches to exponent form
    // from 1e16 on and below 1e-4.
    const double a = std::fabs(v);
    std::string s;
    if (a != 0.0 && (a >= 1e16 || a < 1e-4)) {
        // Shortest digits, in exponent form.
        s = fmt::format("{}", v);
        if (s.find('e') == std::string::npos) s = fmt::format("{:e}", v);
        // Python writes at least two exponent digits: 1e-05, 1e+16.
        const auto e = s.find('e');
        std::string mant = s.substr(0, e);
        std::string exp = s.substr(e + 1);
        char sign = '+';
        if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) {
            sign = exp[0];
            exp = exp.substr(1);
        }
        while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
        if (exp.size() < 2) exp = "0" + exp;
        return mant + "e" + sign + exp;
    }
    s = fmt::format("{}", v);
    if (s.find('e') != std::string::npos) {
        // fmt chose exponent form inside Python's fixed range: write it out fixed.
        s = fmt::format("{:f}", v);
        while (!s.empty() && s.back() == '0') s.pop_back();
    }
    if (s.find('.') == std::string::npos) s += ".0";
    if (s.back() == '.') s += "0";
    return s;
}

namespace {
std::string quote(const std::string& s) {
    // Python prefers single quotes, switching to double quotes when the text holds a single
    // quote and no double quote.
    const bool use_double = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
    const char q = use_double ? '"' : '\'';
    std::string out(1, q);
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c == q) {
                    out += '\\';
                    out += c;
                } else {
                    out += c;
                }
        }
    }
    out += q;
    return out;
}
}  // namespace

std::string Value::repr() const {
    switch (kind()) {
        case Kind::NONE: return "None";
        case Kind::BOOL: return std::get<bool>(data_) ? "True" : "False";
        case Kind::INT: return fmt::format("{}", std::get<std::int64_t>(data_));
        case Kind::DOUBLE: return py_float_repr(std::get<double>(data_));
        case Kind::STRING: return quote(std::get<std::string>(data_));
        case Kind::LIST: {
            std::string out = "[";
            bool first = true;
            for (const auto& v : std::get<ValueList>(data_)) {
                if (!first) out += ", ";
                first = false;
                out += v.repr();
            }
            return out + "]";
        }
        case Kind::MAP: {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, v] : std::get<ValueMap>(data_)) {
                if (!first) out += ", ";
                first = false;
                out += quote(k) + ": " + v.repr();
            }
            return out + "}";
        }
        case Kind::ARRAY: return std::get<NdArrayPtr>(data_) ? "<array>" : "None";
    }
    return "?";
}

std::string Value::str() const {
    if (is_string()) return as_string();
    return repr();
}

std::string to_string(const Value& v) { return v.str(); }

}  // namespace corvane
