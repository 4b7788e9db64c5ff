// Text forms the way Python writes them: float repr, str of ints and bools, the format-spec
// mini-language ("{:,d}", "{:.2f}", "{:>10}", "{:%}", "{:g}" ...), str.format templates, and the
// printed forms of None, lists, tuples and dicts. Reports and generated C files are compared
// byte for byte with those texts, so every rule here follows Python 3.11 exactly.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::py {

// A Python value, enough for printing: None, bool, int, float, str, list, tuple, dict.
class PyValue {
public:
    struct List {
        std::vector<PyValue> items;
    };
    struct Tuple {
        std::vector<PyValue> items;
    };
    // Insertion-ordered, as Python's dicts are.
    struct Dict {
        std::vector<PyValue> keys;
        std::vector<PyValue> values;
    };
    struct None {};

    PyValue() : v_(None{}) {}
    PyValue(std::nullptr_t) : v_(None{}) {}
    PyValue(bool b) : v_(b) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    PyValue(T i) : v_(static_cast<std::int64_t>(i)) {}
    PyValue(double d) : v_(d) {}
    PyValue(float f) : v_(static_cast<double>(f)) {}
    PyValue(const char* s) : v_(std::string(s)) {}
    PyValue(std::string s) : v_(std::move(s)) {}
    PyValue(std::string_view s) : v_(std::string(s)) {}
    PyValue(List l) : v_(std::move(l)) {}
    PyValue(Tuple t) : v_(std::move(t)) {}
    PyValue(Dict d) : v_(std::move(d)) {}
    // A std::vector becomes a list.
    template <class T>
    PyValue(const std::vector<T>& items) : v_(List{std::vector<PyValue>(items.begin(), items.end())}) {}

    static PyValue list(std::initializer_list<PyValue> items) { return PyValue(List{items}); }
    static PyValue tuple(std::initializer_list<PyValue> items) { return PyValue(Tuple{items}); }
    template <class T> static PyValue tuple_of(const std::vector<T>& items) {
        return PyValue(Tuple{std::vector<PyValue>(items.begin(), items.end())});
    }
    static PyValue dict(std::initializer_list<std::pair<PyValue, PyValue>> items);
    // JSON null/bool/number/string/array/object as None/bool/int/float/str/list/dict.
    static PyValue from_json(const nlohmann::ordered_json& j);

    bool is_none() const { return std::holds_alternative<None>(v_); }
    bool is_bool() const { return std::holds_alternative<bool>(v_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_float() const { return std::holds_alternative<double>(v_); }
    bool is_str() const { return std::holds_alternative<std::string>(v_); }
    const auto& variant() const { return v_; }

private:
    std::variant<None, bool, std::int64_t, double, std::string, List, Tuple, Dict> v_;
};

// repr(float): the shortest text that reads back to the same double, in Python's layout
// ("0.5", "1e-05", "-1.0", "inf", "nan", "1e+16", "123456789012345.0").
std::string float_repr(double v);
// The same for a float32 value (numpy's repr of a float32 scalar: "0.1", not "0.10000000149").
std::string float32_repr(float v);
std::string str(bool b);  // "True" / "False"
std::string str(std::int64_t i);
inline std::string str(int i) { return str(static_cast<std::int64_t>(i)); }
std::string str(double d);  // as float_repr
// repr of a str: single quotes unless the text holds ' and no ", escapes as Python writes them.
std::string quote(std::string_view s);

// str() and repr() of any value (they differ only for strings at the top level).
std::string str(const PyValue& v);
std::string repr(const PyValue& v);

// format(value, spec) with Python's format-spec mini-language; ValueError with Python's message
// for specs the type refuses ("Unknown format code 'd' for object of type 'float'").
std::string format_int(std::int64_t v, std::string_view spec);
std::string format_float(double v, std::string_view spec);
std::string format_str(std::string_view v, std::string_view spec);
std::string format(const PyValue& v, std::string_view spec);

// str.format: "{}", "{0}", "{name}", "{!r}", "{:spec}", nested "{:{}}" and "{{" / "}}".
// Named fields come from `kwargs` (a dict with string keys).
std::string format_template(std::string_view tmpl, const std::vector<PyValue>& args,
                            const PyValue& kwargs = PyValue());

// Shortcuts for the common containers of plain values.
template <class T> std::string list_repr(const std::vector<T>& items) { return repr(PyValue(items)); }
template <class T> std::string tuple_repr(const std::vector<T>& items) {
    return repr(PyValue::tuple_of(items));
}

}  // namespace corvane::py
