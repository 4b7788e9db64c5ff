#include "utilities/py_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "irs/base/exceptions.hpp"

namespace corvane::py {

PyValue PyValue::dict(std::initializer_list<std::pair<PyValue, PyValue>> items) {
    Dict d;
    for (const auto& [k, v] : items) {
        d.keys.push_back(k);
        d.values.push_back(v);
    }
    return PyValue(std::move(d));
}

PyValue PyValue::from_json(const nlohmann::ordered_json& j) {
    switch (j.type()) {
        case nlohmann::ordered_json::value_t::null: return PyValue();
        case nlohmann::ordered_json::value_t::boolean: return PyValue(j.get<bool>());
        case nlohmann::ordered_json::value_t::number_integer: return PyValue(j.get<std::int64_t>());
        case nlohmann::ordered_json::value_t::number_unsigned:
            return PyValue(static_cast<std::int64_t>(j.get<std::uint64_t>()));
        case nlohmann::ordered_json::value_t::number_float: return PyValue(j.get<double>());
        case nlohmann::ordered_json::value_t::string: return PyValue(j.get<std::string>());
        case nlohmann::ordered_json::value_t::array: {
            List l;
            for (const auto& e : j) l.items.push_back(from_json(e));
            return PyValue(std::move(l));
        }
        case nlohmann::ordered_json::value_t::object: {
            Dict d;
            for (const auto& [k, v] : j.items()) {
                d.keys.emplace_back(k);
                d.values.push_back(from_json(v));
            }
            return PyValue(std::move(d));
        }
        default: return PyValue(j.dump());
    }
}

namespace {

// Shortest round-trip digits and decimal exponent: value = 0.d1d2d3... * 10^decpt.
struct Shortest {
    std::string digits;
    int decpt = 0;
};

template <class F> Shortest shortest_digits(F v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = s.find('e');
    Shortest out;
    for (char c : s.substr(0, e))
        if (c >= '0' && c <= '9') out.digits += c;
    out.decpt = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
    while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
    return out;
}

std::string exponent_text(int exp) {
    return fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
}

// Python's 'r' layout of shortest digits: fixed for 1e-4 <= |v| < 1e16, else exponent form.
std::string layout_repr(bool negative, const Shortest& s, std::optional<bool> fixed = std::nullopt) {
    std::string out = negative ? "-" : "";
    const int exp = s.decpt - 1;
    const int n = static_cast<int>(s.digits.size());
    if (fixed.value_or(exp >= -4 && exp < 16)) {
        if (s.decpt <= 0) {
            out += "0." + std::string(static_cast<std::size_t>(-s.decpt), '0') + s.digits;
        } else if (s.decpt >= n) {
            out += s.digits + std::string(static_cast<std::size_t>(s.decpt - n), '0') + ".0";
        } else {
            out += s.digits.substr(0, static_cast<std::size_t>(s.decpt)) + "." +
                   s.digits.substr(static_cast<std::size_t>(s.decpt));
        }
    } else {
        out += s.digits.substr(0, 1);
        if (n > 1) out += "." + s.digits.substr(1);
        out += exponent_text(exp);
    }
    return out;
}

template <class F> std::string repr_of(F v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    return layout_repr(std::signbit(v), shortest_digits(std::fabs(v)));
}

// ---------------------------------------------------------------- format specs

struct Spec {
    std::string fill = " ";
    char align = 0;  // '<' '>' '^' '=' or 0
    char sign = 0;   // '+' '-' ' ' or 0
    bool z = false;
    bool alt = false;
    bool zero = false;
    int width = -1;
    char grouping = 0;  // ',' '_' or 0
    int precision = -1;
    char type = 0;
};

std::size_t utf8_len(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}

std::size_t utf8_char_len(unsigned char c) {
    if (c < 0x80) return 1;
    if ((c >> 5) == 6) return 2;
    if ((c >> 4) == 14) return 3;
    if ((c >> 3) == 30) return 4;
    return 1;
}

Spec parse_spec(std::string_view s, const char* type_name) {
    Spec p;
    std::size_t i = 0;
    auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
    if (!s.empty()) {
        const std::size_t cl = utf8_char_len(static_cast<unsigned char>(s[0]));
        if (cl < s.size() && is_align(s[cl])) {
            p.fill = std::string(s.substr(0, cl));
            p.align = s[cl];
            i = cl + 1;
        } else if (is_align(s[0])) {
            p.align = s[0];
            i = 1;
        }
    }
    const bool fill_given = i > 1;
    if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) p.sign = s[i++];
    if (i < s.size() && s[i] == 'z') {
        p.z = true;
        ++i;
    }
    if (i < s.size() && s[i] == '#') {
        p.alt = true;
        ++i;
    }
    if (i < s.size() && s[i] == '0') {
        p.zero = true;
        ++i;
    }
    auto read_int = [&](int& out) {
        std::size_t j = i;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        if (j == i) return false;
        if (j - i > 9) throw ValueError("Too many decimal digits in format string");
        out = std::atoi(std::string(s.substr(i, j - i)).c_str());
        i = j;
        return true;
    };
    read_int(p.width);
    if (i < s.size() && (s[i] == ',' || s[i] == '_')) p.grouping = s[i++];
    if (i < s.size() && (s[i] == ',' || s[i] == '_')) throw ValueError("Cannot specify both ',' and '_'.");
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!read_int(p.precision)) throw ValueError("Format specifier missing precision");
    }
    if (i < s.size()) p.type = s[i++];
    if (i < s.size())
        throw ValueError(fmt::format("Invalid format specifier '{}' for object of type '{}'", s, type_name));
    if (p.zero) {
        if (!fill_given) p.fill = "0";
        if (!p.align) p.align = '=';
    }
    return p;
}

// Inserts the separator every `every` digits from the right; with a minimum width the digits
// are first zero-padded so the grouped text reaches it (Python never starts with a separator).
std::string group_digits(std::string digits, char sep, int every, std::size_t min_width) {
    if (!sep) {
        if (digits.size() < min_width) digits.insert(0, min_width - digits.size(), '0');
        return digits;
    }
    auto grouped_len = [every](std::size_t n) { return n + (n - 1) / static_cast<std::size_t>(every); };
    std::size_t n = digits.size();
    while (grouped_len(n) < min_width) ++n;
    digits.insert(0, n - digits.size(), '0');
    std::string out;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        if (k && (digits.size() - k) % static_cast<std::size_t>(every) == 0) out += sep;
        out += digits[k];
    }
    return out;
}

// Puts a number's parts together: sign, prefix ("0x"), integer digits (grouped), the rest
// (fraction, exponent, '%'), padded to the width.
std::string assemble(const Spec& p, bool negative, std::string_view prefix, std::string intdigits,
                     std::string_view rest, int group_every) {
    std::string sign;
    if (negative) sign = "-";
    else if (p.sign == '+') sign = "+";
    else if (p.sign == ' ') sign = " ";
    const char align = p.align ? p.align : '>';
    std::size_t min_digits = 0;
    if (align == '=' && p.fill == "0" && p.width > 0) {
        const std::size_t used = sign.size() + prefix.size() + utf8_len(rest);
        if (static_cast<std::size_t>(p.width) > used) min_digits = static_cast<std::size_t>(p.width) - used;
    }
    const bool numeric = !intdigits.empty() && intdigits[0] >= '0' && intdigits[0] <= '9';
    std::string body = numeric ? group_digits(std::move(intdigits), p.grouping, group_every, min_digits)
                               : std::move(intdigits);
    std::string left = sign + std::string(prefix);
    std::string right = body + std::string(rest);
    const std::size_t len = utf8_len(left) + utf8_len(right);
    if (p.width < 0 || len >= static_cast<std::size_t>(p.width)) return left + right;
    const std::size_t pad = static_cast<std::size_t>(p.width) - len;
    auto fill = [&](std::size_t n) {
        std::string f;
        for (std::size_t k = 0; k < n; ++k) f += p.fill;
        return f;
    };
    switch (align) {
        case '<': return left + right + fill(pad);
        case '^': return fill(pad / 2) + left + right + fill(pad - pad / 2);
        case '=': return left + fill(pad) + right;
        default: return fill(pad) + left + right;
    }
}

std::string pad_text(const Spec& p, std::string text, char default_align) {
    const std::size_t len = utf8_len(text);
    if (p.width < 0 || len >= static_cast<std::size_t>(p.width)) return text;
    const std::size_t pad = static_cast<std::size_t>(p.width) - len;
    auto fill = [&](std::size_t n) {
        std::string f;
        for (std::size_t k = 0; k < n; ++k) f += p.fill;
        return f;
    };
    const char align = p.align ? p.align : default_align;
    if (align == '<') return text + fill(pad);
    if (align == '^') return fill(pad / 2) + text + fill(pad - pad / 2);
    return fill(pad) + text;
}

std::string utf8_encode(std::uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xc0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xe0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        s += static_cast<char>(0xf0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return s;
}

// Splits a formatted non-negative number into integer digits and the rest.
std::pair<std::string, std::string> split_number(const std::string& s) {
    std::size_t k = 0;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    return {s.substr(0, k), s.substr(k)};
}

std::string strip_trailing_zeros(std::string mantissa) {
    if (mantissa.find('.') == std::string::npos) return mantissa;
    while (mantissa.back() == '0') mantissa.pop_back();
    if (mantissa.back() == '.') mantissa.pop_back();
    return mantissa;
}

// The decimal exponent of |v| once rounded to `p` significant digits.
int rounded_exponent(double v, int p) {
    const std::string e = fmt::format("{:.{}e}", v, p - 1);
    return std::atoi(e.c_str() + e.find('e') + 1);
}

// 'g'-style text of a finite non-negative value: p significant digits, trailing zeros removed
// unless `keep_zeros`; `min_one_decimal` adds ".0" to fixed forms (the spec with no type).
std::string general(double v, int p, bool keep_zeros, bool min_one_decimal, bool upper) {
    if (p == 0) p = 1;
    const int exp = v == 0 ? 0 : rounded_exponent(v, p);
    std::string out;
    if (exp >= -4 && exp < p) {
        out = fmt::format("{:.{}f}", v, std::max(0, p - 1 - exp));
        if (!keep_zeros) out = strip_trailing_zeros(out);
        if (min_one_decimal && out.find('.') == std::string::npos) out += ".0";
        if (keep_zeros && out.find('.') == std::string::npos) out += ".";
    } else {
        std::string m = fmt::format("{:.{}e}", v, p - 1);
        const std::size_t e = m.find('e');
        std::string mant = m.substr(0, e);
        if (!keep_zeros) mant = strip_trailing_zeros(mant);
        else if (mant.find('.') == std::string::npos) mant += ".";
        out = mant + exponent_text(std::atoi(m.c_str() + e + 1));
        if (upper) out[out.find('e')] = 'E';
    }
    return out;
}

}  // namespace

std::string float_repr(double v) { return repr_of(v); }
std::string float32_repr(float v) {
    if (std::isnan(v) || std::isinf(v) || v == 0) return repr_of(v);
    // numpy picks the layout from the value itself, not from its shortest digits.
    const long double a = std::fabs(static_cast<long double>(v));
    return layout_repr(std::signbit(v), shortest_digits(std::fabs(v)), a >= 1e-4L && a < 1e16L);
}
std::string str(bool b) { return b ? "True" : "False"; }
std::string str(std::int64_t i) { return std::to_string(i); }
std::string str(double d) { return float_repr(d); }

std::string quote(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    const char q = has_single && !has_double ? '"' : '\'';
    std::string out(1, q);
    for (unsigned char c : s) {
        if (c == static_cast<unsigned char>(q) || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += q;
    return out;
}

std::string format_int(std::int64_t v, std::string_view spec) {
    const Spec p = parse_spec(spec, "int");
    const char t = p.type;
    if (t == 'e' || t == 'E' || t == 'f' || t == 'F' || t == 'g' || t == 'G' || t == '%')
        return format_float(static_cast<double>(v), spec);
    if (t != 0 && t != 'd' && t != 'n' && t != 'b' && t != 'o' && t != 'x' && t != 'X' && t != 'c')
        throw ValueError(fmt::format("Unknown format code '{}' for object of type 'int'", t));
    if (p.precision >= 0) throw ValueError("Precision not allowed in integer format specifier");
    if (p.grouping == ',' && (t == 'b' || t == 'o' || t == 'x' || t == 'X' || t == 'n' || t == 'c'))
        throw ValueError(fmt::format("Cannot specify ',' with '{}'.", t));
    if (p.grouping == '_' && (t == 'n' || t == 'c'))
        throw ValueError(fmt::format("Cannot specify '_' with '{}'.", t));
    if (t == 'c') {
        if (p.sign) throw ValueError("Sign not allowed with integer format specifier 'c'");
        if (p.alt) throw ValueError("Alternate form (#) not allowed with integer format specifier 'c'");
        if (v < 0 || v > 0x10ffff) throw OverflowError("%c arg not in range(0x110000)");
        Spec q = p;
        return assemble(q, false, "", "", utf8_encode(static_cast<std::uint32_t>(v)), 3);
    }
    const bool negative = v < 0;
    const std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    std::string digits, prefix;
    int every = 3;
    switch (t) {
        case 'b': digits = fmt::format("{:b}", mag); prefix = "0b"; every = 4; break;
        case 'o': digits = fmt::format("{:o}", mag); prefix = "0o"; every = 4; break;
        case 'x': digits = fmt::format("{:x}", mag); prefix = "0x"; every = 4; break;
        case 'X': digits = fmt::format("{:X}", mag); prefix = "0X"; every = 4; break;
        default: digits = std::to_string(mag); break;
    }
    if (!p.alt) prefix.clear();
    return assemble(p, negative, prefix, digits, "", every);
}

std::string format_float(double v, std::string_view spec) {
    const Spec p = parse_spec(spec, "float");
    char t = p.type;
    if (t != 0 && t != 'e' && t != 'E' && t != 'f' && t != 'F' && t != 'g' && t != 'G' && t != 'n' &&
        t != '%')
        throw ValueError(fmt::format("Unknown format code '{}' for object of type 'float'", t));
    if (p.grouping == ',' && t == 'n') throw ValueError("Cannot specify ',' with 'n'.");
    if (p.grouping == '_' && t == 'n') throw ValueError("Cannot specify '_' with 'n'.");
    if (t == 'n') t = 'g';
    bool negative = std::signbit(v) && !std::isnan(v);
    double a = std::fabs(v);
    const bool upper = t == 'E' || t == 'F' || t == 'G';
    std::string body;
    if (std::isnan(a) || std::isinf(a)) {
        body = std::isnan(a) ? "nan" : "inf";
        if (upper) body = std::isnan(a) ? "NAN" : "INF";
        if (t == '%') body += "%";
        // Not digits: no grouping, but zero padding still applies as Python does it.
        const std::size_t len = (negative || p.sign == '+' || p.sign == ' ' ? 1 : 0) + body.size();
        if (p.align == '=' && p.fill == "0" && p.width > 0 && static_cast<std::size_t>(p.width) > len) {
            Spec q = p;
            q.grouping = 0;
            return assemble(q, negative, "", std::string(static_cast<std::size_t>(p.width) - len, '0'), body, 3);
        }
        return assemble(p, negative, "", "", body, 3);
    }
    const int prec = p.precision;
    switch (t) {
        case 'f':
        case 'F': body = fmt::format("{:.{}f}", a, prec < 0 ? 6 : prec); break;
        case '%': body = fmt::format("{:.{}f}", a * 100, prec < 0 ? 6 : prec); break;
        case 'e':
        case 'E': {
            const std::string m = fmt::format("{:.{}e}", a, prec < 0 ? 6 : prec);
            const std::size_t e = m.find('e');
            body = m.substr(0, e) + exponent_text(std::atoi(m.c_str() + e + 1));
            if (p.alt && body.find('.') == std::string::npos) body.insert(e, ".");
            if (upper) body[body.find('e')] = 'E';
            break;
        }
        case 'g':
        case 'G': body = general(a, prec < 0 ? 6 : prec, p.alt, false, upper); break;
        default:
            if (prec < 0) body = a == 0 ? "0.0" : layout_repr(false, shortest_digits(a));
            else body = general(a, prec, p.alt, true, false);
            break;
    }
    if ((t == 'f' || t == 'F' || t == '%') && p.alt && body.find('.') == std::string::npos) body += ".";
    if (t == '%') body += "%";
    if (p.z && negative) {
        // 'z' turns a negative zero result into a positive one.
        bool all_zero = true;
        for (char c : body)
            if (c >= '1' && c <= '9') all_zero = false;
        if (all_zero) negative = false;
    }
    auto [intdigits, rest] = split_number(body);
    return assemble(p, negative, "", intdigits, rest, 3);
}

std::string format_str(std::string_view v, std::string_view spec) {
    const Spec p = parse_spec(spec, "str");
    if (p.type != 0 && p.type != 's')
        throw ValueError(fmt::format("Unknown format code '{}' for object of type 'str'", p.type));
    if (p.sign) throw ValueError("Sign not allowed in string format specifier");
    if (p.alt) throw ValueError("Alternate form (#) not allowed in string format specifier");
    if (p.align == '=') throw ValueError("'=' alignment not allowed in string format specifier");
    if (p.grouping) throw ValueError(fmt::format("Cannot specify '{}' with 's'.", p.grouping));
    std::string text(v);
    if (p.precision >= 0) {
        std::size_t cps = 0, k = 0;
        while (k < text.size() && cps < static_cast<std::size_t>(p.precision)) {
            k += utf8_char_len(static_cast<unsigned char>(text[k]));
            ++cps;
        }
        text.resize(std::min(k, text.size()));
    }
    return pad_text(p, std::move(text), '<');
}

namespace {
struct ReprVisitor {
    bool top_str;  // str() of a str is the text itself
    std::string operator()(const PyValue::None&) const { return "None"; }
    std::string operator()(bool b) const { return str(b); }
    std::string operator()(std::int64_t i) const { return str(i); }
    std::string operator()(double d) const { return float_repr(d); }
    std::string operator()(const std::string& s) const { return top_str ? s : quote(s); }
    std::string operator()(const PyValue::List& l) const {
        std::string out = "[";
        for (std::size_t k = 0; k < l.items.size(); ++k) {
            if (k) out += ", ";
            out += repr(l.items[k]);
        }
        return out + "]";
    }
    std::string operator()(const PyValue::Tuple& t) const {
        std::string out = "(";
        for (std::size_t k = 0; k < t.items.size(); ++k) {
            if (k) out += ", ";
            out += repr(t.items[k]);
        }
        if (t.items.size() == 1) out += ",";
        return out + ")";
    }
    std::string operator()(const PyValue::Dict& d) const {
        std::string out = "{";
        for (std::size_t k = 0; k < d.keys.size(); ++k) {
            if (k) out += ", ";
            out += repr(d.keys[k]) + ": " + repr(d.values[k]);
        }
        return out + "}";
    }
};

const char* type_name(const PyValue& v) {
    static const char* names[] = {"NoneType", "bool", "int", "float", "str", "list", "tuple", "dict"};
    return names[v.variant().index()];
}
}  // namespace

std::string str(const PyValue& v) { return std::visit(ReprVisitor{true}, v.variant()); }
std::string repr(const PyValue& v) { return std::visit(ReprVisitor{false}, v.variant()); }

std::string format(const PyValue& v, std::string_view spec) {
    const auto& var = v.variant();
    if (const auto* b = std::get_if<bool>(&var)) return spec.empty() ? str(*b) : format_int(*b ? 1 : 0, spec);
    if (const auto* i = std::get_if<std::int64_t>(&var)) return format_int(*i, spec);
    if (const auto* d = std::get_if<double>(&var)) return format_float(*d, spec);
    if (const auto* s = std::get_if<std::string>(&var)) return format_str(*s, spec);
    if (!spec.empty())
        throw TypeError(fmt::format("unsupported format string passed to {}.__format__", type_name(v)));
    return str(v);
}

namespace {
// str.format's state: automatic numbering runs across nested fields of the spec.
struct TemplateFormatter {
    const std::vector<PyValue>& args;
    const PyValue& kwargs;
    std::size_t auto_index = 0;
    bool used_auto = false, used_manual = false;

    const PyValue& lookup(std::string_view name) {
        if (name.empty()) {
            if (used_manual)
                throw ValueError("cannot switch from manual field specification to automatic field numbering");
            used_auto = true;
            if (auto_index >= args.size())
                throw IndexError(fmt::format("Replacement index {} out of range for positional args tuple", auto_index));
            return args[auto_index++];
        }
        if (name[0] >= '0' && name[0] <= '9') {
            if (used_auto)
                throw ValueError("cannot switch from automatic field numbering to manual field specification");
            used_manual = true;
            const std::size_t k = static_cast<std::size_t>(std::atoll(std::string(name).c_str()));
            if (k >= args.size())
                throw IndexError(fmt::format("Replacement index {} out of range for positional args tuple", k));
            return args[k];
        }
        if (const auto* d = std::get_if<PyValue::Dict>(&kwargs.variant())) {
            for (std::size_t k = 0; k < d->keys.size(); ++k)
                if (d->keys[k].is_str() && str(d->keys[k]) == name) return d->values[k];
        }
        throw KeyError(quote(name));
    }

    std::string run(std::string_view tmpl, int depth) {
        if (depth > 2) throw ValueError("Max string recursion exceeded");
        std::string out;
        std::size_t i = 0;
        while (i < tmpl.size()) {
            const char c = tmpl[i];
            if (c == '}') {
                if (i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
                    out += '}';
                    i += 2;
                    continue;
                }
                throw ValueError("Single '}' encountered in format string");
            }
            if (c != '{') {
                out += c;
                ++i;
                continue;
            }
            if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
                out += '{';
                i += 2;
                continue;
            }
            // A replacement field up to the matching brace (nested fields allowed in the spec).
            std::size_t j = i + 1;
            int level = 1;
            while (j < tmpl.size()) {
                if (tmpl[j] == '{') ++level;
                else if (tmpl[j] == '}' && --level == 0) break;
                ++j;
            }
            if (level) throw ValueError("expected '}' before end of string");
            const std::string_view field = tmpl.substr(i + 1, j - i - 1);
            i = j + 1;
            const std::size_t colon = field.find(':');
            std::size_t bang = field.find('!');
            if (bang != std::string_view::npos && colon != std::string_view::npos && bang > colon)
                bang = std::string_view::npos;
            const std::size_t name_end = std::min({colon, bang, field.size()});
            const std::string_view name = field.substr(0, name_end);
            char conv = 0;
            if (bang != std::string_view::npos) {
                if (bang + 1 >= field.size())
                    throw ValueError("end of string while looking for conversion specifier");
                conv = field[bang + 1];
                if (bang + 2 < field.size() && field[bang + 2] != ':')
                    throw ValueError("expected ':' after conversion specifier");
            }
            const PyValue& v = lookup(name);
            std::string spec = colon == std::string_view::npos ? "" : std::string(field.substr(colon + 1));
            if (spec.find('{') != std::string::npos) spec = run(spec, depth + 1);
            if (conv == 'r' || conv == 'a') out += format(PyValue(repr(v)), spec);
            else if (conv == 's') out += format(PyValue(str(v)), spec);
            else if (conv != 0) throw ValueError(fmt::format("Unknown conversion specifier {}", conv));
            else out += format(v, spec);
        }
        return out;
    }
};
}  // namespace

std::string format_template(std::string_view tmpl, const std::vector<PyValue>& args, const PyValue& kwargs) {
    TemplateFormatter f{args, kwargs};
    return f.run(tmpl, 0);
}

}  // namespace corvane::py
