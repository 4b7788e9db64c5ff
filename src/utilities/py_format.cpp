/*
 * Renders values as Python text (repr and str, format specs, str.format templates, percent
 * formatting, JSON dumps) and turns JSON and arrays into PyValue trees. For numbers, parse_spec
 * reads the format spec into a Spec, the digits are built from the magnitude, and assemble adds
 * sign, prefix, grouping and padding. format picks the function by the type the value holds, and
 * format_template calls format once for each replacement field. percent_format has its own parser
 * and padding but shares str, repr and the UTF-8 helpers. Nothing is kept between calls, and bad
 * specs or arguments raise exceptions named after Python's.
 */
#include "utilities/py_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "utilities/nd_array.hpp"

namespace corvane::py {

// Keys should be distinct: entries are appended without a check, and the look-up in
// TemplateFormatter stops at the first match.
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
            // Keys and values go into two parallel vectors, so the two pushes must stay together.
            // The order is the object's own, which ordered_json keeps as inserted.
            for (const auto& [k, v] : j.items()) {
                d.keys.emplace_back(k);
                d.values.push_back(from_json(v));
            }
            return PyValue(std::move(d));
        }
        // What is left, binary and discarded values, becomes a string holding the JSON library's
        // own dump.
        default: return PyValue(j.dump());
    }
}

namespace {

// Shortest round-trip digits and decimal exponent: value = 0.d1d2d3... * 10^decpt.
struct Shortest {
    std::string digits;
    // Place of the decimal point counted from the left end of digits: 1500.0 is "15" with 4, and
    // 0.00015 is "15" with -3.
    int decpt = 0;
};

// F decides how many digits are needed: the float 0.1f gives "1", while the same value widened to
// double would give "10000000149011612". v must be finite, since the text of an infinity or NaN
// has no 'e' to split at.
template <class F> Shortest shortest_digits(F v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = s.find('e');
    Shortest out;
    for (char c : s.substr(0, e))
        if (c >= '0' && c <= '9') out.digits += c;
    // Scientific text has one digit before the point, while decpt counts from 0.d1d2, hence the +
    // 1: 1500.0 prints as "1.5e+03" and gets 3 + 1 = 4.
    out.decpt = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
    while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
    return out;
}

// Writes at least two exponent digits, as Python does: 5 gives "e+05", -7 gives "e-07" and 100
// gives "e+100".
std::string exponent_text(int exp) {
    return fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
}

// Python's 'r' layout of shortest digits: fixed for 1e-4 <= |v| < 1e16, else exponent form.
std::string layout_repr(bool negative, const Shortest& s, std::optional<bool> fixed = std::nullopt) {
    std::string out = negative ? "-" : "";
    // The exponent of the d.ddd form, one less than decpt. A caller that passes `fixed` overrides
    // the range test made on it.
    const int exp = s.decpt - 1;
    const int n = static_cast<int>(s.digits.size());
    if (fixed.value_or(exp >= -4 && exp < 16)) {
        // No digit stands left of the point: "15" with decpt -3 gets three zeros and becomes
        // "0.00015".
        if (s.decpt <= 0) {
            out += "0." + std::string(static_cast<std::size_t>(-s.decpt), '0') + s.digits;
        } else if (s.decpt >= n) {
            // All digits stand left of the point: "15" with decpt 4 gets two zeros and ".0",
            // giving "1500.0". The ".0" keeps the text recognisable as a float.
            out += s.digits + std::string(static_cast<std::size_t>(s.decpt - n), '0') + ".0";
        } else {
            // The point falls inside the digits: "125" with decpt 2 splits into "12" and "5".
            out += s.digits.substr(0, static_cast<std::size_t>(s.decpt)) + "." +
                   s.digits.substr(static_cast<std::size_t>(s.decpt));
        }
    } else {
        // The point is written only if a second digit exists: "15" with decpt -6 gives "1.5e-07",
        // and a lone "1" with decpt 17 gives "1e+16".
        out += s.digits.substr(0, 1);
        if (n > 1) out += "." + s.digits.substr(1);
        out += exponent_text(exp);
    }
    return out;
}

template <class F> std::string repr_of(F v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // v < 0 is false for negative zero, so the sign has to come from signbit, which gives "-0.0".
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    return layout_repr(std::signbit(v), shortest_digits(std::fabs(v)));
}

// ---------------------------------------------------------------- format specs

struct Spec {
    // A string rather than a char, since the fill may be one multi-byte UTF-8 character.
    std::string fill = " ";
    char align = 0;  // '<' '>' '^' '=' or 0
    char sign = 0;   // '+' '-' ' ' or 0
    bool z = false;
    bool alt = false;
    bool zero = false;
    // -1 means not given, here and for precision; a precision of 0 is a real request, as in ".0f".
    int width = -1;
    char grouping = 0;  // ',' '_' or 0
    int precision = -1;
    char type = 0;
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" (c3 a9) counts as 1.
// Padding is worked out from this count, not from the byte length.
std::size_t utf8_len(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}

// Reads the sequence length from the top bits of the lead byte. A stray continuation byte or a bad
// lead gives 1, never 0, so loops that step by the result move forward.
std::size_t utf8_char_len(unsigned char c) {
    if (c < 0x80) return 1;
    if ((c >> 5) == 6) return 2;
    if ((c >> 4) == 14) return 3;
    if ((c >> 3) == 30) return 4;
    return 1;
}

// Reads the parts in a fixed order: fill, align, sign, z, #, 0, width, grouping, precision, type.
// Each step moves i past what it took, and a leftover character is an error. ">08,.2f" gives align
// '>', zero, width 8, grouping ',', precision 2 and type 'f'. Whether the type suits the value is
// left to the caller; type_name only serves the error text.
Spec parse_spec(std::string_view s, const char* type_name) {
    Spec p;
    std::size_t i = 0;
    auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
    if (!s.empty()) {
        const std::size_t cl = utf8_char_len(static_cast<unsigned char>(s[0]));
        // The fill is tested first, because an align character can itself be a fill: "<<5" means
        // fill '<' and align '<', while "<5" has an align only.
        if (cl < s.size() && is_align(s[cl])) {
            p.fill = std::string(s.substr(0, cl));
            p.align = s[cl];
            i = cl + 1;
        } else if (is_align(s[0])) {
            p.align = s[0];
            i = 1;
        }
    }
    // i is 1 after a lone align and at least 2 after a fill with align. This tells "<08", where
    // the fill becomes '0', from "*<08", where it stays '*'.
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
        // Nine digits at most keep the value within int, so atoi cannot overflow.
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
    // A '0' before the width is short for fill '0' with align '=', but an explicit fill or align
    // wins: "08" pads between sign and digits, "<08" adds its zeros on the right.
    if (p.zero) {
        if (!fill_given) p.fill = "0";
        if (!p.align) p.align = '=';
    }
    return p;
}

// Inserts the separator every `every` digits from the right; with a minimum width the digits
// are first zero-padded so the grouped text reaches it (Python never starts with a separator).
std::string group_digits(std::string digits, char sep, int every, std::size_t min_width) {
    // Without a separator only the zero padding is left: "1234" with a minimum of 8 gives
    // "00001234".
    if (!sep) {
        if (digits.size() < min_width) digits.insert(0, min_width - digits.size(), '0');
        return digits;
    }
    // Length of n digits with their separators. n must be at least 1, as n - 1 is unsigned;
    // assemble calls in only with non-empty digits.
    auto grouped_len = [every](std::size_t n) { return n + (n - 1) / static_cast<std::size_t>(every); };
    // Finds the smallest digit count whose grouped text reaches min_width. For "1234", every 3 and
    // a minimum of 8, six digits give 7 characters and seven give 9, so the result is "0,001,234",
    // one wider than asked.
    std::size_t n = digits.size();
    while (grouped_len(n) < min_width) ++n;
    digits.insert(0, n - digits.size(), '0');
    std::string out;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        // A separator goes where the number of digits still to come is a multiple of `every`. k ==
        // 0 is left out, or "123456" would start with one.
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
    // Zero fill with '=' is done by group_digits and not by the fill below, so that the added
    // zeros are grouped too. For -1.5 with "08.2f" the sign and ".50" use 4 of the 8 places, which
    // leaves a minimum of 4 digits: "-0001.50".
    if (align == '=' && p.fill == "0" && p.width > 0) {
        const std::size_t used = sign.size() + prefix.size() + utf8_len(rest);
        if (static_cast<std::size_t>(p.width) > used) min_digits = static_cast<std::size_t>(p.width) - used;
    }
    // The words for infinity and NaN and the character of type 'c' arrive in `rest` with no
    // integer digits, and group_digits must not see an empty string.
    const bool numeric = !intdigits.empty();
    std::string body = numeric ? group_digits(std::move(intdigits), p.grouping, group_every, min_digits)
                               : std::move(intdigits);
    std::string left = sign + std::string(prefix);
    std::string right = body + std::string(rest);
    const std::size_t len = utf8_len(left) + utf8_len(right);
    // The width is a minimum: longer text is returned whole, including grouped digits that
    // overshot it.
    if (p.width < 0 || len >= static_cast<std::size_t>(p.width)) return left + right;
    const std::size_t pad = static_cast<std::size_t>(p.width) - len;
    auto fill = [&](std::size_t n) {
        std::string f;
        for (std::size_t k = 0; k < n; ++k) f += p.fill;
        return f;
    };
    switch (align) {
        case '<': return left + right + fill(pad);
        // An odd pad puts the extra fill on the right: 3 gives 1 left and 2 right.
        case '^': return fill(pad / 2) + left + right + fill(pad - pad / 2);
        // The fill goes between the sign or prefix and the digits: -42 with "*=8" gives
        // "-*****42".
        case '=': return left + fill(pad) + right;
        default: return fill(pad) + left + right;
    }
}

// Text counterpart of assemble, with no sign or digits to keep apart. Alignments other than '<'
// and '^' put the fill on the left, so a caller must refuse '=' beforehand, as format_str does.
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

// Cuts the code point into groups of six bits, low bits last, behind a lead byte that tells the
// length: U+20AC becomes e2 82 ac. There is no range check here; the callers refuse values below 0
// or above 0x10ffff first.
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
    // "1234.50" splits into "1234" and ".50", and "1e+16" into "1" and "e+16", so grouping never
    // touches the fraction or the exponent.
    std::size_t k = 0;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    return {s.substr(0, k), s.substr(k)};
}

std::string strip_trailing_zeros(std::string mantissa) {
    // Without a point the zeros are part of the value: "100" must stay as it is. With one, the
    // loop stops at the point at the latest, so the text cannot run empty: "2.000" becomes "2".
    if (mantissa.find('.') == std::string::npos) return mantissa;
    while (mantissa.back() == '0') mantissa.pop_back();
    if (mantissa.back() == '.') mantissa.pop_back();
    return mantissa;
}

// The decimal exponent of |v| once rounded to `p` significant digits.
int rounded_exponent(double v, int p) {
    // Formatting first lets rounding carry into the exponent: 9.996 with p = 3 prints as
    // "1.00e+01", so the result is 1 and not the 0 of the unrounded value.
    const std::string e = fmt::format("{:.{}e}", v, p - 1);
    return std::atoi(e.c_str() + e.find('e') + 1);
}

// 'g'-style text of a finite non-negative value: p significant digits, trailing zeros removed
// unless `keep_zeros`; `min_one_decimal` adds ".0" to fixed forms (a format spec with no type).
std::string general(double v, int p, bool keep_zeros, bool min_one_decimal, bool upper) {
    // Zero significant digits count as one; p - 1 would otherwise be a negative precision.
    if (p == 0) p = 1;
    // For 123.0 with p = 3 the exponent is 2. Type 'g' tests 2 < 3 and gives "123", but with
    // min_one_decimal 2 < 2 fails and the result is "1.23e+02".
    const int exp = v == 0 ? 0 : rounded_exponent(v, p);
    std::string out;
    // With ".0" to add, a fixed form needs one more digit than `p` gives: exponent form then.
    if (exp >= -4 && exp < (min_one_decimal ? p - 1 : p)) {
        // p significant digits leave p - 1 - exp decimals: 1234.5 with p = 6 has exponent 3,
        // prints as "1234.50" and is stripped to "1234.5".
        out = fmt::format("{:.{}f}", v, std::max(0, p - 1 - exp));
        if (!keep_zeros) out = strip_trailing_zeros(out);
        if (min_one_decimal && out.find('.') == std::string::npos) out += ".0";
        // Keeping zeros is the '#' flag, which also keeps the point: 5.0 with p = 1 gives "5.".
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
    // The float 1e-4f is really about 9.9999997e-05, below the limit, so it prints as "1e-04". Its
    // shortest digit alone would place it at exactly 1e-4 and give "0.0001".
    return layout_repr(std::signbit(v), shortest_digits(std::fabs(v)), a >= 1e-4L && a < 1e16L);
}
std::string str(bool b) { return b ? "True" : "False"; }
std::string str(std::int64_t i) { return std::to_string(i); }
std::string str(double d) { return float_repr(d); }

namespace {
// Python escapes the unprintable characters of Latin-1 (C1 controls, no-break space, soft
// hyphen) and the line and paragraph separators; other characters pass as UTF-8.
std::string escape_unprintable(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Cut to the bytes that remain, so the reads of s[i + 1] and s[i + 2] below stay inside
        // the string.
        const std::size_t len = c < 0x80 ? 1 : std::min(utf8_char_len(c), s.size() - i);
        std::uint32_t cp = c;
        if (len == 2) cp = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3fu);
        else if (len == 3)
            cp = ((c & 0x0fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3fu) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3fu);
        // Only two- and three-byte sequences are looked at for escaping: c2 a0 decodes to 0xa0 and
        // becomes the four characters \xa0. The rest is copied a whole sequence at a time.
        if (len == 2 && ((cp >= 0x80 && cp <= 0xa0) || cp == 0xad)) out += fmt::format("\\x{:02x}", cp);
        else if (len == 3 && (cp == 0x2028 || cp == 0x2029)) out += fmt::format("\\u{:04x}", cp);
        else out.append(s, i, len);
        i += len;
    }
    return out;
}
}  // namespace

std::string quote(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    // Double quotes are used only when the text has a single quote and no double one, as in
    // "it's". With both kinds present, single quotes are used and the inner ones escaped.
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
    // Runs last, because the backslashes it adds would be doubled by the loop above.
    return escape_unprintable(out);
}

std::string format_int(std::int64_t v, std::string_view spec) {
    const Spec p = parse_spec(spec, "int");
    const char t = p.type;
    // Float types hand over the original spec, which format_float parses again, so 3 with ".1f"
    // gives "3.0". This must come before the precision check below, which would refuse that spec.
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
        // Checked before the cast to uint32_t, which would drop the high bits of a larger value.
        if (v < 0 || v > 0x10ffff) throw OverflowError("%c arg not in range(0x110000)");
        Spec q = p;
        // The character travels as `rest`, so it is padded to the width but not treated as digits.
        return assemble(q, false, "", "", utf8_encode(static_cast<std::uint32_t>(v)), 3);
    }
    const bool negative = v < 0;
    // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude 2^63 does
    // not fit a signed value.
    const std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    std::string digits, prefix;
    int every = 3;
    // Decimal digits group by 3, the other bases by 4: 0xdeadbeef with "_x" gives "dead_beef".
    // 'd', 'n' and an absent type share the default branch.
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
    // The sign is split off here and the rest works on the magnitude. A NaN shows no minus even if
    // its sign bit is set.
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
        // The zeros are passed as integer digits and the word as `rest`, with grouping off: -inf
        // with "06" has length 4, gets two zeros and gives "-00inf".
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
        // Scaling comes before rounding: 0.256 with ".1%" is rounded as 25.6. The '%' sign is
        // added after the switch but before assemble, so it counts towards the width.
        case '%': body = fmt::format("{:.{}f}", a * 100, prec < 0 ? 6 : prec); break;
        case 'e':
        case 'E': {
            const std::string m = fmt::format("{:.{}e}", a, prec < 0 ? 6 : prec);
            const std::size_t e = m.find('e');
            body = m.substr(0, e) + exponent_text(std::atoi(m.c_str() + e + 1));
            // The 'e' still sits at index e, because the mantissa was copied unchanged in front of
            // it: "1e+05" becomes "1.e+05".
            if (p.alt && body.find('.') == std::string::npos) body.insert(e, ".");
            if (upper) body[body.find('e')] = 'E';
            break;
        }
        case 'g':
        case 'G': body = general(a, prec < 0 ? 6 : prec, p.alt, false, upper); break;
        default:
            // With no type and no precision the text is the repr form, so 1e16 gives "1e+16". With
            // a precision it follows 'g' but keeps a decimal in fixed form, so 5.0 with ".3" gives
            // "5.0".
            if (prec < 0) {
                body = a == 0 ? "0.0" : layout_repr(false, shortest_digits(a));
                const std::size_t e = body.find('e');
                if (p.alt && e != std::string::npos && body.find('.') == std::string::npos) body.insert(e, ".");
            } else {
                body = general(a, prec, p.alt, true, false);
            }
            break;
    }
    if ((t == 'f' || t == 'F' || t == '%') && p.alt && body.find('.') == std::string::npos) body += ".";
    if (t == '%') body += "%";
    // Decided on the rounded text, so it must follow the switch: -0.001 with "z.1f" has the body
    // "0.0" and loses its minus, while -0.06 has "0.1" and keeps it.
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
    // Precision cuts the text by code points, and before padding: "abcdef" with "5.2" becomes "ab"
    // and then gets three spaces. k moves by whole characters and may step past the end if the
    // last sequence is cut short, hence the min.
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
            // Elements go through repr, not str, so a string inside a list is quoted even when the
            // list itself is printed with str: ['a'].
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
        // A tuple of one keeps a comma, as in (1,), since (1) would read as a plain number in
        // Python.
        if (t.items.size() == 1) out += ",";
        return out + ")";
    }
    std::string operator()(const PyValue::Raw& r) const { return r.text; }
    std::string operator()(const PyValue::Dict& d) const {
        std::string out = "{";
        // The two vectors are walked by one index, so values must be at least as long as keys.
        for (std::size_t k = 0; k < d.keys.size(); ++k) {
            if (k) out += ", ";
            out += repr(d.keys[k]) + ": " + repr(d.values[k]);
        }
        return out + "}";
    }
};

const char* py_format_type_name(const PyValue& v) {
    // Indexed by the number of the alternative held, so the names must stay in the order in which
    // PyValue's variant lists its types.
    static const char* names[] = {"NoneType", "bool", "int", "float", "str", "list", "tuple", "dict", "object"};
    return names[v.variant().index()];
}
}  // namespace

std::string str(const PyValue& v) { return std::visit(ReprVisitor{true}, v.variant()); }
std::string repr(const PyValue& v) { return std::visit(ReprVisitor{false}, v.variant()); }

std::string format(const PyValue& v, std::string_view spec) {
    const auto& var = v.variant();
    // With an empty spec a bool prints as "True" or "False"; any other spec formats it as the
    // integer 1 or 0, so "d" gives "1".
    if (const auto* b = std::get_if<bool>(&var)) return spec.empty() ? str(*b) : format_int(*b ? 1 : 0, spec);
    if (const auto* i = std::get_if<std::int64_t>(&var)) return format_int(*i, spec);
    if (const auto* d = std::get_if<double>(&var)) return format_float(*d, spec);
    if (const auto* s = std::get_if<std::string>(&var)) return format_str(*s, spec);
    // None, containers and raw values accept an empty spec only, and then print as str does.
    if (!spec.empty())
        throw TypeError(fmt::format("unsupported format string passed to {}.__format__", py_format_type_name(v)));
    return str(v);
}

namespace {
// str.format's state: automatic numbering runs across nested fields of a format spec.
struct TemplateFormatter {
    // Held by reference, as are the values lookup returns, so the caller's arguments must outlive
    // the formatter and stay unchanged while it runs.
    const std::vector<PyValue>& args;
    const PyValue& kwargs;
    std::size_t auto_index = 0;
    // Once one numbering style has been used, the other throws. Named fields set neither flag and
    // mix with both.
    bool used_auto = false, used_manual = false;

    const PyValue& lookup(std::string_view name) {
        if (name.empty()) {
            if (used_manual)
                throw ValueError("cannot switch from manual to automatic field numbering");
            used_auto = true;
            if (auto_index >= args.size())
                throw IndexError(fmt::format("Replacement index {} out of range for positional args tuple", auto_index));
            return args[auto_index++];
        }
        if (name[0] >= '0' && name[0] <= '9') {
            if (used_auto)
                throw ValueError("cannot switch from automatic to manual field numbering");
            used_manual = true;
            const std::size_t k = static_cast<std::size_t>(std::atoll(std::string(name).c_str()));
            if (k >= args.size())
                throw IndexError(fmt::format("Replacement index {} out of range for positional args tuple", k));
            return args[k];
        }
        // Keys are searched in order and the first equal string wins; keys of other types are
        // skipped. If kwargs holds no dict, every name ends in the KeyError.
        if (const auto* d = std::get_if<PyValue::Dict>(&kwargs.variant())) {
            for (std::size_t k = 0; k < d->keys.size(); ++k)
                if (d->keys[k].is_str() && str(d->keys[k]) == name) return d->values[k];
        }
        throw KeyError(quote(name));
    }

    std::string run(std::string_view tmpl, int depth) {
        // The template runs at depth 0, and specs with fields of their own at 1 and then 2; a
        // third nesting throws.
        if (depth > 2) throw ValueError("Max string recursion exceeded");
        std::string out;
        std::size_t i = 0;
        while (i < tmpl.size()) {
            const char c = tmpl[i];
            // A '}' seen here belongs to no field, as the field code below steps past its own
            // closing brace, so it must be doubled.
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
            // A replacement field up to the matching brace (nested fields allowed in its format spec).
            std::size_t j = i + 1;
            int level = 1;
            // In "{:{}}" the inner '{' raises level to 2, the first '}' lowers it to 1, and the
            // second brings it to 0 and ends the field with j on it.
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
            // A '!' after the colon is part of the spec and not a conversion: in "{:!<5}" it is
            // the fill character.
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
            // Looked up before the spec is expanded, so that automatic numbers go from left to
            // right: in "{:{}}" the value takes argument 0 and the width argument 1.
            const PyValue& v = lookup(name);
            std::string spec = colon == std::string_view::npos ? "" : std::string(field.substr(colon + 1));
            if (spec.find('{') != std::string::npos) spec = run(spec, depth + 1);
            // A conversion turns the value into a string first, so the spec follows string rules:
            // "{!r:>5}" with 1.5 gives two spaces and "1.5", while "{!r:.2f}" throws.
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
    // A fresh formatter for each call starts the automatic numbering at 0 again.
    TemplateFormatter f{args, kwargs};
    return f.run(tmpl, 0);
}

std::string percent_format(std::string_view f, const std::vector<PyValue>& args) {
    std::string out;
    // Index of the next argument. Each conversion except "%%" takes one, and too few or too many
    // arguments throw.
    std::size_t next = 0;
    std::size_t i = 0;
    while (i < f.size()) {
        if (f[i] != '%') {
            out += f[i++];
            continue;
        }
        ++i;
        std::string flags;
        while (i < f.size() && std::string_view("-+ #0").find(f[i]) != std::string_view::npos) flags += f[i++];
        int width = -1, precision = -1;
        // Leaves v alone when no digit follows, so an absent width stays -1 and a bare "." keeps
        // precision 0. The limit is tested before each multiplication: v is at most 100000000
        // there, so the result is at most 1000000009 and fits an int.
        auto number = [&](int& v) {
            if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
                v = 0;
                while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
                    if (v > 100000000) throw ValueError("width too big");
                    v = v * 10 + (f[i++] - '0');
                }
            }
        };
        number(width);
        if (i < f.size() && f[i] == '.') {
            ++i;
            precision = 0;
            number(precision);
        }
        while (i < f.size() && (f[i] == 'h' || f[i] == 'l' || f[i] == 'L')) ++i;  // length modifiers are ignored
        if (i >= f.size()) throw ValueError("incomplete format");
        const char conv = f[i++];
        if (conv == '%') {
            out += '%';
            continue;
        }
        if (std::string_view("diuoxXeEfFgGcsra").find(conv) == std::string_view::npos)
            throw ValueError(fmt::format("unsupported format character '{}' (0x{:x}) at index {}", conv,
                                         static_cast<unsigned char>(conv), i - 1));
        if (next >= args.size()) throw TypeError("not enough arguments for format string");
        const PyValue& v = args[next++];
        const bool left = flags.find('-') != std::string::npos;
        // '-' cancels '0', and '+' wins over a space, whatever their order among the flags.
        const bool zero = flags.find('0') != std::string::npos && !left;
        const bool alt = flags.find('#') != std::string::npos;
        const char sign_flag = flags.find('+') != std::string::npos ? '+' : (flags.find(' ') != std::string::npos ? ' ' : 0);
        // The first argument holds what must stay in front of padding zeros, the sign and the
        // prefix: -42 with "%05d" gives "-0042", and 255 with "%#06x" gives "0x00ff". Text
        // conversions pass zero_ok as false and get spaces.
        auto pad = [&](std::string sign, std::string body, bool zero_ok) {
            const std::size_t len = sign.size() + utf8_len(body);
            if (width < 0 || len >= static_cast<std::size_t>(width)) return sign + body;
            const std::size_t n = static_cast<std::size_t>(width) - len;
            if (left) return sign + body + std::string(n, ' ');
            if (zero && zero_ok) return sign + std::string(n, '0') + body;
            return std::string(n, ' ') + sign + body;
        };
        const auto& var = v.variant();
        const bool is_num = v.is_int() || v.is_bool() || v.is_float();
        if (conv == 's' || conv == 'r' || conv == 'a') {
            std::string text = conv == 's' ? str(v) : repr(v);
            // The same cut by code points as in format_str: "%.2s" keeps two characters, not two
            // bytes.
            if (precision >= 0) {
                std::size_t cps = 0, k = 0;
                while (k < text.size() && cps < static_cast<std::size_t>(precision)) {
                    k += utf8_char_len(static_cast<unsigned char>(text[k]));
                    ++cps;
                }
                text.resize(std::min(k, text.size()));
            }
            out += pad("", text, false);
            continue;
        }
        if (conv == 'c') {
            std::string ch;
            // An integer is taken as a code point; a string must be exactly one character long,
            // counted in code points, so "é" is accepted.
            if (const auto* i64 = std::get_if<std::int64_t>(&var)) {
                if (*i64 < 0 || *i64 > 0x10ffff) throw OverflowError("%c arg not in range(0x110000)");
                ch = utf8_encode(static_cast<std::uint32_t>(*i64));
            } else if (v.is_str() && utf8_len(str(v)) == 1) {
                ch = str(v);
            } else {
                throw TypeError("%c requires int or char");
            }
            out += pad("", ch, false);
            continue;
        }
        if (!is_num) {
            const bool integer_conv = std::string_view("diuoxX").find(conv) != std::string_view::npos;
            // The wording follows the conversion: d, i, u and the floating ones ask for a real
            // number, o, x and X for an integer.
            const bool real = conv == 'd' || conv == 'i' || conv == 'u' || !integer_conv;
            throw TypeError(fmt::format("%{} format: {} is required, not {}", conv,
                                        real ? "a real number" : "an integer", py_format_type_name(v)));
        }
        if (std::string_view("diuoxX").find(conv) != std::string_view::npos) {
            std::int64_t n;
            if (const auto* d = std::get_if<double>(&var)) {
                // A float is accepted by the decimal conversions only. Its type decides and not
                // its value, so "%x" refuses 2.0 as well.
                if (conv != 'd' && conv != 'i' && conv != 'u')
                    throw TypeError(fmt::format("%{} format: an integer is required, not float", conv));
                if (std::isnan(*d)) throw ValueError("cannot convert float NaN to integer");
                if (std::isinf(*d)) throw OverflowError("cannot convert float infinity to integer");
                n = static_cast<std::int64_t>(std::trunc(*d));
            } else if (const auto* b = std::get_if<bool>(&var)) {
                n = *b ? 1 : 0;
            } else {
                n = std::get<std::int64_t>(var);
            }
            const bool neg = n < 0;
            const std::uint64_t mag = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
            std::string digits, prefix;
            switch (conv) {
                case 'o': digits = fmt::format("{:o}", mag); prefix = alt ? "0o" : ""; break;
                case 'x': digits = fmt::format("{:x}", mag); prefix = alt ? "0x" : ""; break;
                case 'X': digits = fmt::format("{:X}", mag); prefix = alt ? "0X" : ""; break;
                default: digits = std::to_string(mag); break;
            }
            // For integers the precision is a minimum digit count and is applied before the width:
            // 7 with "%5.3d" becomes "007" and then gets two spaces.
            if (precision >= 0 && digits.size() < static_cast<std::size_t>(precision))
                digits.insert(0, static_cast<std::size_t>(precision) - digits.size(), '0');
            const std::string sign = neg ? "-" : (sign_flag ? std::string(1, sign_flag) : "");
            out += pad(sign + prefix, digits, true);
            continue;
        }
        // Floating conversions: the C library's text, with NaN unsigned as Python writes it.
        double d;
        if (const auto* x = std::get_if<double>(&var)) d = *x;
        else if (const auto* b = std::get_if<bool>(&var)) d = *b ? 1.0 : 0.0;
        else d = static_cast<double>(std::get<std::int64_t>(var));
        const bool upper = conv == 'E' || conv == 'F' || conv == 'G';
        if (std::isnan(d) || std::isinf(d)) {
            std::string body = std::isnan(d) ? "nan" : "inf";
            if (upper) body = std::isnan(d) ? "NAN" : "INF";
            const std::string sign = (!std::isnan(d) && d < 0) ? "-" : (sign_flag ? std::string(1, sign_flag) : "");
            out += pad(sign, body, false);
            continue;
        }
        std::string cfmt = "%";
        if (alt) cfmt += '#';
        // Only '#', the precision and the conversion go to snprintf. Sign and width are left to
        // pad, which is why the magnitude is printed: a minus inside the text would end up behind
        // the padding zeros.
        cfmt += fmt::format(".{}", precision < 0 ? 6 : precision);
        cfmt += conv;
        const double a = std::fabs(d);
        // The first call only measures and the second writes. The + 1 counts the terminator, which
        // lands on the string's own.
        const int len = std::snprintf(nullptr, 0, cfmt.c_str(), a);
        std::string body(static_cast<std::size_t>(len), '\0');
        std::snprintf(body.data(), body.size() + 1, cfmt.c_str(), a);
        // signbit also marks negative zero, so "%.1f" of -0.0 gives "-0.0".
        const std::string sign = std::signbit(d) ? "-" : (sign_flag ? std::string(1, sign_flag) : "");
        out += pad(sign, body, true);
    }
    if (next < args.size()) throw TypeError("not all arguments converted during string formatting");
    return out;
}

namespace {
std::string json_string(const std::string& s, bool ensure_ascii) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            // `continue` acts on the for loop, not the switch, so a character escaped here skips
            // the code below.
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\b': out += "\\b"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            default: break;
        }
        if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
            ++i;
            continue;
        }
        // Without ensure_ascii the bytes of a UTF-8 sequence pass one at a time and come out
        // unchanged.
        if (c < 0x80 || !ensure_ascii) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Decode one UTF-8 sequence and write it as \uXXXX (a surrogate pair above U+FFFF).
        const std::size_t len = std::min(utf8_char_len(c), s.size() - i);
        // The lead byte gives the top bits through a mask that fits its length, then each
        // continuation byte adds six: e2 82 ac gives 0x20ac.
        std::uint32_t cp = len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : len == 4 ? (c & 0x07) : c;
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += fmt::format("\\u{:04x}\\u{:04x}", 0xd800 + (cp >> 10), 0xdc00 + (cp & 0x3ff));
        } else {
            out += fmt::format("\\u{:04x}", cp);
        }
    }
    return out + "\"";
}

void json_dump(const nlohmann::ordered_json& j, std::optional<int> indent, bool ensure_ascii, bool sort_keys,
               int level, std::string& out) {
    using T = nlohmann::ordered_json::value_t;
    // Dereferences indent, so it may be called only when indent is set. A value of 0 breaks lines
    // without adding spaces.
    auto newline = [&](int lvl) {
        out += '\n';
        out.append(static_cast<std::size_t>(*indent * lvl), ' ');
    };
    switch (j.type()) {
        case T::null: out += "null"; return;
        case T::boolean: out += j.get<bool>() ? "true" : "false"; return;
        case T::number_integer: out += std::to_string(j.get<std::int64_t>()); return;
        case T::number_unsigned: out += std::to_string(j.get<std::uint64_t>()); return;
        case T::number_float: {
            const double d = j.get<double>();
            // Written as the words Python's json uses for these values, which strict JSON does not
            // know.
            if (std::isnan(d)) out += "NaN";
            else if (std::isinf(d)) out += d < 0 ? "-Infinity" : "Infinity";
            else out += float_repr(d);
            return;
        }
        case T::string: out += json_string(j.get_ref<const std::string&>(), ensure_ascii); return;
        case T::array: {
            // An empty container stays on one line even when indent is set.
            if (j.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& e : j) {
                // When a line break follows, the comma gets no space after it, so lines do not end
                // in a blank.
                if (!first) out += indent ? "," : ", ";
                first = false;
                if (indent) newline(level + 1);
                json_dump(e, indent, ensure_ascii, sort_keys, level + 1, out);
            }
            if (indent) newline(level);
            out += ']';
            return;
        }
        case T::object: {
            if (j.empty()) {
                out += "{}";
                return;
            }
            // Pointers into j spare copying whole subtrees and let the entries be sorted while j
            // stays const.
            std::vector<std::pair<std::string, const nlohmann::ordered_json*>> items;
            for (const auto& [k, v] : j.items()) items.emplace_back(k, &v);
            // Keys compare byte by byte, which for UTF-8 is code point order. Without the flag the
            // insertion order stays; the flag is passed down, so nested objects are sorted too.
            if (sort_keys)
                std::stable_sort(items.begin(), items.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
            out += '{';
            bool first = true;
            for (const auto& [k, v] : items) {
                if (!first) out += indent ? "," : ", ";
                first = false;
                if (indent) newline(level + 1);
                out += json_string(k, ensure_ascii) + ": ";
                json_dump(*v, indent, ensure_ascii, sort_keys, level + 1, out);
            }
            if (indent) newline(level);
            out += '}';
            return;
        }
        default: out += "null"; return;
    }
}
}  // namespace

std::string json_dumps(const nlohmann::ordered_json& j, std::optional<int> indent, bool ensure_ascii, bool sort_keys) {
    // newline casts its space count to size_t, so a negative indent would ask for a huge run of
    // spaces. It is treated as 0, which gives line breaks only.
    if (indent && *indent < 0) indent = 0;
    std::string out;
    json_dump(j, indent, ensure_ascii, sort_keys, 0, out);
    return out;
}

namespace {
// Goes one axis deeper with each call and carries the offset of the current sub-array. With shape
// {2, 3} and strides {3, 1}, element [1][2] is read at 1 * 3 + 2 * 1 = 5.
PyValue tolist_at(const NdArray& a, std::size_t axis, std::int64_t offset, const NdShape& strides) {
    // Past the last axis there is one element to read. A zero-dimensional array gets here at once
    // and gives a plain value, not a list.
    if (axis == a.shape().size()) {
        const DType t = a.dtype();
        // The dtype, not the value, picks the Python type: a float 1.0 stays a float, and a Bool
        // element becomes True or False.
        if (t == DType::Bool) return PyValue(a.get(offset) != 0);
        if (dtype_is_float(t)) return PyValue(a.get(offset));
        return PyValue(a.get_int(offset));
    }
    // An axis of length 0 skips the loop and gives an empty list.
    PyValue::List l;
    l.items.reserve(static_cast<std::size_t>(a.shape()[axis]));
    for (std::int64_t i = 0; i < a.shape()[axis]; ++i)
        l.items.push_back(tolist_at(a, axis + 1, offset + i * strides[axis], strides));
    return PyValue(std::move(l));
}
}  // namespace

PyValue tolist(const NdArray& a) { return tolist_at(a, 0, 0, a.strides()); }

}  // namespace corvane::py
