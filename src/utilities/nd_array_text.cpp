// numpy's text forms of arrays (str and repr) with its default print options: precision 8,
// threshold 1000, 3 edge items, line width 75, "maxprec" float mode.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "utilities/nd_array.hpp"
#include "utilities/py_format.hpp"

namespace corvane::np {

namespace {

constexpr int kPrecision = 8;
constexpr std::int64_t kThreshold = 1000;
// An axis is cut only when it is longer than twice this: length 7 shows 3 items, "..." and 3 more,
// while length 6 prints whole.
constexpr std::int64_t kEdgeItems = 3;
constexpr std::size_t kLineWidth = 75;

// Shortest digits that read back to the same value of `dtype`; value = 0.DIGITS * 10^decpt.
struct Digits {
    std::string digits;
    // Places the point relative to the start of the digits: 1234.5 is "12345" with decpt 4, and
    // 0.05 is "5" with decpt -1.
    int decpt = 0;
};

// Needs text with an exponent. That exponent counts from after the first digit and decpt from
// before it, hence the added 1: "1.25e+03" gives "125" and decpt 4.
Digits parse_sci(const std::string& s) {
    Digits d;
    const std::size_t e = s.find('e');
    for (char c : s.substr(0, e))
        if (c >= '0' && c <= '9') d.digits += c;
    d.decpt = std::atoi(s.c_str() + e + 1) + 1;
    return d;
}

// Callers pass a finite, nonzero magnitude and deal with zero, sign, nan and infinity themselves.
Digits shortest(double a, DType dtype) {
    char buf[64];
    std::string s;
    if (dtype == DType::Float64) {
        auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
        s.assign(buf, r.ptr);
    } else if (dtype == DType::Float32) {
        // The narrowing picks the float overload; as a double, float32 0.1 would come out as
        // 0.10000000149011612.
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(a), std::chars_format::scientific);
        s.assign(buf, r.ptr);
    } else {
        // float16: the fewest significant digits that round back to the same half.
        const std::uint16_t bits = double_to_half(a);
        // Half 0.1 is stored as 0.0999755859375, yet "1e-01" already converts back to the same
        // bits, so the loop stops at one digit. Five digits are enough for any half.
        for (int p = 1; p <= 5; ++p) {
            s = fmt::format("{:.{}e}", a, p - 1);
            if (double_to_half(std::strtod(s.c_str(), nullptr)) == bits) break;
        }
    }
    Digits d = parse_sci(s);
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    return d;
}

struct Positional {
    std::string int_part, frac_part;  // int_part carries the sign
};

// Dragon4-style positional text: shortest digits, at most `precision` after the point.
Positional positional(double x, DType dtype, int precision) {
    Positional p;
    const bool neg = std::signbit(x);
    const double a = std::fabs(x);
    std::string digits;
    int decpt;
    if (a == 0) {
        digits = "0";
        decpt = 1;
    } else {
        Digits d = shortest(a, dtype);
        const int frac = std::max(0, static_cast<int>(d.digits.size()) - d.decpt);
        // Too many places: rounds the value itself instead of its digit string, then drops
        // trailing zeros. 3.14159265358979 has 14 places and becomes "3" and "14159265".
        if (frac > precision) {
            std::string f = fmt::format("{:.{}f}", a, precision);
            const std::size_t dot = f.find('.');
            p.int_part = f.substr(0, dot);
            p.frac_part = dot == std::string::npos ? "" : f.substr(dot + 1);
            while (!p.frac_part.empty() && p.frac_part.back() == '0') p.frac_part.pop_back();
            if (neg) p.int_part.insert(0, "-");
            return p;
        }
        digits = d.digits;
        decpt = d.decpt;
        // The digits stop before the units place. Half 65504 has shortest digits "655" with decpt
        // 5, but prints as 65504 rather than 65500.
        if (decpt > static_cast<int>(digits.size())) {
            // Positional text never stands zeros in for integer digits: they are exact.
            p.int_part = fmt::format("{:.0f}", a);
            if (neg) p.int_part.insert(0, "-");
            return p;
        }
    }
    const int n = static_cast<int>(digits.size());
    if (decpt <= 0) {
        p.int_part = "0";
        p.frac_part = std::string(static_cast<std::size_t>(-decpt), '0') + digits;
    } else if (decpt >= n) {
        p.int_part = digits + std::string(static_cast<std::size_t>(decpt - n), '0');
    } else {
        p.int_part = digits.substr(0, static_cast<std::size_t>(decpt));
        p.frac_part = digits.substr(static_cast<std::size_t>(decpt));
    }
    if (neg) p.int_part.insert(0, "-");
    return p;
}

struct Scientific {
    std::string int_part, frac_part;
    int exp = 0;
};

// Dragon4-style scientific text: shortest digits, at most `precision` after the point.
Scientific scientific(double x, DType dtype, int precision) {
    Scientific s;
    const bool neg = std::signbit(x);
    const double a = std::fabs(x);
    Digits d;
    if (a == 0) {
        d.digits = "0";
        d.decpt = 1;
    } else {
        d = shortest(a, dtype);
        if (static_cast<int>(d.digits.size()) - 1 > precision) {
            // Rounding can carry into a new power of ten, so the exponent is read again along with
            // the digits: 9.999999999 at precision 8 becomes 1e+01.
            d = parse_sci(fmt::format("{:.{}e}", a, precision));
            while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
        }
    }
    s.int_part = (neg ? "-" : "") + d.digits.substr(0, 1);
    s.frac_part = d.digits.substr(1);
    s.exp = a == 0 ? 0 : d.decpt - 1;
    return s;
}

// The digits argument is a minimum: with 2, exponent 5 gives "e+05" and -300 gives "e-300".
std::string exp_text(int exp, std::size_t digits) {
    std::string e = std::to_string(std::abs(exp));
    if (e.size() < digits) e.insert(0, digits - e.size(), '0');
    return std::string("e") + (exp < 0 ? "-" : "+") + e;
}

std::string rjust(std::string s, std::size_t w) {
    if (s.size() < w) s.insert(0, w - s.size(), ' ');
    return s;
}
std::string ljust(std::string s, std::size_t w) {
    if (s.size() < w) s.append(w - s.size(), ' ');
    return s;
}

// Builds numpy's element formatter from the values that will be shown.
std::function<std::string(std::int64_t)> element_formatter(const NdArray& a, const std::vector<std::int64_t>& shown,
                                                           bool scalar) {
    const DType t = a.dtype();
    if (t == DType::Bool) {
        // Holds the array by reference, as the other formatters below do, so the array must
        // outlive the returned function.
        return [&a, scalar](std::int64_t i) -> std::string {
            // Padded to the five characters of "False" so that columns line up; a 0-d array has no
            // column to match.
            if (a.get(i) != 0) return scalar ? "True" : " True";
            return "False";
        };
    }
    if (dtype_is_integer(t)) {
        auto text = [&a, t](std::int64_t i) {
            // Read through the unsigned view so that values above 2^63 - 1 keep their magnitude.
            if (t == DType::UInt64) return std::to_string(a.view<std::uint64_t>()[static_cast<std::size_t>(i)]);
            return std::to_string(a.get_int(i));
        };
        std::size_t width = 0;
        for (auto i : shown) width = std::max(width, text(i).size());
        return [text, width](std::int64_t i) { return rjust(text(i), width); };
    }
    // Floats.
    auto in_type = [t](double v) { return NdArray::scalar(v, t).get(0); };
    std::vector<double> finite;
    bool has_nonfinite = false, neg_inf = false;
    for (auto i : shown) {
        const double v = a.get(i);
        if (std::isfinite(v)) finite.push_back(v);
        else {
            has_nonfinite = true;
            if (std::isinf(v) && v < 0) neg_inf = true;
        }
    }
    bool exp_format = false;
    double max_val = -1, min_val = -1;
    for (double v : finite) {
        // A zero would become the minimum and force exponent form, besides putting a division by
        // zero into the ratio test.
        if (v == 0) continue;
        const double m = std::fabs(v);
        if (max_val < 0 || m > max_val) max_val = m;
        if (min_val < 0 || m < min_val) min_val = m;
    }
    // Stays positional when no finite value is nonzero. Otherwise the spread counts too: 0.001
    // beside 2 has ratio 2000 and switches to exponents, 0.01 beside 2 has ratio 200 and does not.
    if (max_val >= 0) {
        // numpy compares in the array's own precision.
        exp_format = max_val >= in_type(1e8) || min_val < in_type(0.0001) || in_type(max_val / min_val) > in_type(1000.0);
    }
    std::size_t pad_left = 0, pad_right = 0, exp_size = 0;
    int precision = kPrecision;
    if (!finite.empty()) {
        if (exp_format) {
            // Grows only to the longest fraction in use: 1.5e10 and 2.25e10 need 2 digits, so the
            // first prints as 1.50e+10.
            precision = 0;
            for (double v : finite) {
                const Scientific s = scientific(v, t, kPrecision);
                pad_left = std::max(pad_left, s.int_part.size());
                precision = std::max(precision, static_cast<int>(s.frac_part.size()));
                exp_size = std::max(exp_size, std::max<std::size_t>(2, std::to_string(std::abs(s.exp)).size()));
            }
            // Counts what follows the point: fraction, "e", sign and exponent. "2.25e+10" has 2 +
            // 2 + 2 = 6.
            pad_right = exp_size + 2 + static_cast<std::size_t>(precision);
        } else {
            for (double v : finite) {
                const Positional p = positional(v, t, kPrecision);
                pad_left = std::max(pad_left, p.int_part.size());
                pad_right = std::max(pad_right, p.frac_part.size());
            }
        }
    }
    if (has_nonfinite) {
        const std::size_t offset = pad_right + 1;
        const std::size_t inflen = 3 + (neg_inf ? 1 : 0);
        // Only the left side grows, which keeps the points aligned. For 1 and nan, pad_right is 0
        // and offset is 1, so pad_left rises from 1 to 2 and " 1." stands beside "nan".
        if (3 > offset) pad_left = std::max(pad_left, 3 - offset);
        if (inflen > offset) pad_left = std::max(pad_left, inflen - offset);
    }
    return [&a, t, exp_format, pad_left, pad_right, exp_size, precision](std::int64_t i) -> std::string {
        const double v = a.get(i);
        if (!std::isfinite(v)) {
            const std::string r = std::isnan(v) ? "nan" : (v < 0 ? "-inf" : "inf");
            return rjust(r, pad_left + pad_right + 1);
        }
        if (exp_format) {
            Scientific s = scientific(v, t, precision);
            // Float32 0.1 at precision 8 becomes 1.00000001e-01, not 1.00000000e-01. Zero has no
            // further digits and is left to the padding below.
            if (s.frac_part.size() < static_cast<std::size_t>(precision) && v != 0) {
                // Digits past the shortest ones are the value's exact digits, rounded.
                const Digits d = parse_sci(fmt::format("{:.{}e}", std::fabs(v), precision));
                s.int_part = (std::signbit(v) ? "-" : "") + d.digits.substr(0, 1);
                s.frac_part = d.digits.substr(1);
                s.exp = d.decpt - 1;
            }
            if (s.frac_part.size() < static_cast<std::size_t>(precision))
                s.frac_part.append(static_cast<std::size_t>(precision) - s.frac_part.size(), '0');
            return rjust(s.int_part, pad_left) + "." + s.frac_part + exp_text(s.exp, exp_size);
        }
        const Positional p = positional(v, t, kPrecision);
        // Short fractions are filled with spaces, not zeros: beside 10.25, the value 1.5 prints as
        // " 1.5 ".
        return rjust(p.int_part, pad_left) + "." + ljust(p.frac_part, pad_right);
    };
}

// numpy's _extendLine: wrap before `word` when the line would pass the width.
void extend_line(std::string& s, std::string& line, const std::string& word, std::size_t width,
                 const std::string& next_line_prefix) {
    bool needs_wrap = line.size() + word.size() > width;
    // A line holding only its indent takes the word whatever its size; wrapping would leave an
    // empty line and gain no room.
    if (line.size() <= next_line_prefix.size()) needs_wrap = false;
    if (needs_wrap) {
        std::size_t end = line.find_last_not_of(' ');
        s += line.substr(0, end == std::string::npos ? 0 : end + 1) + "\n";
        line = next_line_prefix;
    }
    line += word;
}

// Strides count elements, not bytes, since the offsets built from them go to fmt_elem as flat
// indices. array2string_impl initialises the fields by position, so their order matters.
struct Layout {
    const NdArray& a;
    NdShape strides;
    std::function<std::string(std::int64_t)> fmt_elem;
    std::string separator;
    bool summarize;

    // Returns the text of the sub-array that starts at offset. Each level adds a space to hanging,
    // to line up inside the opening bracket, and gives up a column of width for the closing one.
    std::string recurse(std::size_t axis, std::int64_t offset, const std::string& hanging, std::size_t width) const {
        const std::size_t nd = a.shape().size();
        // Past the last axis. A 0-d array lands here at once and prints without brackets.
        if (axis == nd) return fmt_elem(offset);
        const std::string next_hanging = hanging + " ";
        const std::size_t next_width = width - 1;
        const std::int64_t len = a.shape()[axis];
        const bool show_summary = summarize && 2 * kEdgeItems < len;
        // When nothing is cut, leading is 0 and trailing is the full length, so the trailing loop
        // does all the work.
        const std::int64_t leading = show_summary ? kEdgeItems : 0;
        const std::int64_t trailing = show_summary ? kEdgeItems : len;
        const std::int64_t stride = strides[axis];
        std::string s;
        std::string sep_r = separator;
        while (!sep_r.empty() && sep_r.back() == ' ') sep_r.pop_back();
        if (nd - axis == 1) {
            // Keeps room after an element for the separator or at least the closing bracket: with
            // " " as separator, a width of 75 leaves 74.
            const std::size_t elem_width = width - std::max<std::size_t>(sep_r.size(), 1);
            std::string line = hanging;
            for (std::int64_t i = 0; i < leading; ++i) {
                extend_line(s, line, recurse(axis + 1, offset + i * stride, next_hanging, next_width), elem_width, hanging);
                line += separator;
            }
            if (show_summary) {
                extend_line(s, line, "...", elem_width, hanging);
                line += separator;
            }
            // Here i is the distance from the end. The loop stops at 2 because the last element
            // takes no separator: for length 5 it prints positions 0 to 3 and leaves 4 to the call
            // below.
            for (std::int64_t i = trailing; i > 1; --i) {
                extend_line(s, line, recurse(axis + 1, offset + (len - i) * stride, next_hanging, next_width),
                            elem_width, hanging);
                line += separator;
            }
            // Relies on len being at least 1, which the empty check in array2string_impl ensures.
            extend_line(s, line, recurse(axis + 1, offset + (len - 1) * stride, next_hanging, next_width), elem_width,
                        hanging);
            s += line;
        } else {
            // One newline for each axis further in: in a 3-d array, matrices are parted by a blank
            // line and rows by a single break.
            const std::string line_sep = sep_r + std::string(nd - axis - 1, '\n');
            for (std::int64_t i = 0; i < leading; ++i)
                s += hanging + recurse(axis + 1, offset + i * stride, next_hanging, next_width) + line_sep;
            if (show_summary) s += hanging + "..." + line_sep;
            for (std::int64_t i = trailing; i > 1; --i)
                s += hanging + recurse(axis + 1, offset + (len - i) * stride, next_hanging, next_width) + line_sep;
            s += hanging + recurse(axis + 1, offset + (len - 1) * stride, next_hanging, next_width);
        }
        // The first indent is dropped because the caller has already positioned the start of this
        // text; later lines keep theirs.
        return "[" + s.substr(hanging.size()) + "]";
    }
};

// Flat indices of the elements a summarised print shows (all of them when not summarised).
void shown_indices(const NdArray& a, const NdShape& strides, bool summarize, std::size_t axis, std::int64_t offset,
                   std::vector<std::int64_t>& out) {
    if (axis == a.shape().size()) {
        out.push_back(offset);
        return;
    }
    const std::int64_t len = a.shape()[axis];
    for (std::int64_t i = 0; i < len; ++i) {
        // Jumps over the hidden middle: length 10 visits 0, 1, 2, 7, 8 and 9. This must stay in
        // step with recurse, or column widths would be measured from elements that are not
        // printed.
        if (summarize && 2 * kEdgeItems < len && i == kEdgeItems) i = len - kEdgeItems;
        shown_indices(a, strides, summarize, axis + 1, offset + i * strides[axis], out);
    }
}

// The prefix is not printed; its length only sets the indent of continuation lines. suffix_len
// columns are held back on every line, not just the last.
std::string array2string_impl(const NdArray& a, const std::string& separator, const std::string& prefix,
                              std::size_t suffix_len) {
    if (a.size() == 0) return "[]";
    // The total decides, not a single axis: shape (2, 600) has 1200 elements, so both rows are
    // shown but each is cut.
    const bool summarize = a.size() > kThreshold;
    const NdShape strides = a.strides();
    std::vector<std::int64_t> shown;
    shown_indices(a, strides, summarize, 0, 0, shown);
    Layout l{a, strides, element_formatter(a, shown, a.ndim() == 0), separator, summarize};
    return l.recurse(0, 0, " " + std::string(prefix.size(), ' '), kLineWidth - suffix_len);
}

}  // namespace

std::string array2string(const NdArray& a, std::string_view separator, std::string_view prefix) {
    return array2string_impl(a, std::string(separator), std::string(prefix), 0);
}

std::string array_str(const NdArray& a) {
    if (a.ndim() == 0) {
        const double v = a.get(0);
        switch (a.dtype()) {
            case DType::Bool: return v != 0 ? "True" : "False";
            case DType::Float64: return py::float_repr(v);
            case DType::Float32:
            case DType::Float16: {
                if (!std::isfinite(v) || v == 0) return py::float_repr(v);
                const Digits d = shortest(std::fabs(v), a.dtype());
                // numpy's scalar text: positional between 1e-4 and 1e16, else scientific.
                const double m = std::fabs(v);
                std::string out = std::signbit(v) ? "-" : "";
                const int n = static_cast<int>(d.digits.size());
                // Unlike positional, missing integer digits are filled with zeros here: half 65504
                // prints as 65500.0.
                if (m >= 1e-4 && m < 1e16) {
                    if (d.decpt <= 0) out += "0." + std::string(static_cast<std::size_t>(-d.decpt), '0') + d.digits;
                    else if (d.decpt >= n) out += d.digits + std::string(static_cast<std::size_t>(d.decpt - n), '0') + ".0";
                    else out += d.digits.substr(0, static_cast<std::size_t>(d.decpt)) + "." + d.digits.substr(static_cast<std::size_t>(d.decpt));
                } else {
                    out += d.digits.substr(0, 1);
                    if (n > 1) out += "." + d.digits.substr(1);
                    out += exp_text(d.decpt - 1, 2);
                }
                return out;
            }
            case DType::UInt64: return std::to_string(a.view<std::uint64_t>()[0]);
            default: return std::to_string(a.get_int(0));
        }
    }
    return array2string_impl(a, " ", "", 0);
}

std::string array_repr(const NdArray& a) {
    const DType t = a.dtype();
    // An empty array states its dtype whatever it is, as there are no elements to suggest one.
    const bool implied = (t == DType::Int64 || t == DType::Float64 || t == DType::Bool) && a.size() > 0;
    const std::string prefix = "array(";
    const std::string suffix = implied ? ")" : ",";
    std::string lst;
    // A plain "[]" stands for shape (0,) alone; other empty shapes have to be spelled out.
    if (a.size() > 0 || (a.ndim() == 1 && a.shape()[0] == 0))
        lst = array2string_impl(a, ", ", prefix, suffix.size());
    else
        lst = "[], shape=" + shape_str(a.shape());
    std::string out = prefix + lst + suffix;
    if (implied) return out;
    const std::string dtype = fmt::format("dtype={})", dtype_name(t));
    const std::size_t nl = out.rfind('\n');
    const std::size_t last_line = out.size() - (nl == std::string::npos ? 0 : nl + 1);
    // The 1 is the joining space: a last line of 60 characters plus 14 of dtype text makes 75 and
    // stays, while 61 moves the dtype to its own line, indented by the length of "array(".
    const std::string spacer = last_line + dtype.size() + 1 > kLineWidth ? "\n" + std::string(prefix.size(), ' ') : " ";
    return out + spacer + dtype;
}

}  // namespace corvane::np
