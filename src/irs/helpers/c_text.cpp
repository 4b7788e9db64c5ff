/*
 * Turns values, names, shapes and tensors into the text of C source: literals, address
 * expressions, pointer lists and array and tensor initialisers. The larger renderers are built on
 * the smaller ones: the tensor renderer passes its shape, scales and zero points through
 * render_c_qvai_array and its name through c_string_literal. Input that fails a check raises an
 * exception instead of yielding text. The last function computes shift amounts for fixed-point
 * kernels and writes no text.
 */
#include "irs/helpers/c_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "irs/objects/direction.hpp"
#include "irs/objects/implementation.hpp"

namespace corvane::c_text {

// --- tables ---

std::string_view CNameTable::at(std::string_view key) const {
    for (const auto& [k, v] : entries)
        if (k == key) return v;
    throw KeyError(py::quote(key));
}

bool CNameTable::contains(std::string_view key) const {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
}

std::string node_type_to_str(std::int64_t ltype) {
    static constexpr std::array<std::string_view, 35> kBase = {
        "Base",    "Add",       "BN",        "Conv2D",      "Dense",         "GRU",
        "LRN",     "NL",        "Norm",      "Conv2dPool",  "Transpose",     "Pool",
        "Softmax", "Split",     "TimeDelay", "TimeDistributed", "Concat",    "GEMM",
        "Eltwise", "EltwiseInt", "InstNorm", "Pad",         "Slice",         "Tile",
        "Reduce",  "RNN",       "Resize",    "Gather",      "Pack",          "UnPack",
        "Container", "Lambda",  "TopK",      "MatMul",      "BroadcastArgs"};
    static constexpr std::array<std::string_view, 3> kBase2 = {"Stateful", "LSTM", "Custom"};
    // Only the low 16 bits name the type, so 0x10103 and 0x103 print alike. 0x103 is index 3 of
    // the first table and gives "Conv2D (0x103)". A name's position is its code, so inserting one
    // in the middle renames all that follow.
    const auto code = static_cast<std::uint64_t>(ltype) & 0xFFFFu;
    std::string_view name = "UNKNOW";
    if (code == 0) name = "Output";
    else if (code >= 0x100 && code < 0x100 + kBase.size()) name = kBase[code - 0x100];
    else if (code >= 0x180 && code < 0x180 + kBase2.size()) name = kBase2[code - 0x180];
    return fmt::format("{} (0x{:x})", name, code);
}

// --- literals and pointer lists ---

std::int64_t get_array_byte_size(double count, double c_size, double padding_bits) {
    // Both sizes are in bits, and adding 7 before dividing by 8 rounds up: 3 elements of 4 bits
    // make 12 bits, 19 after the addition, hence 2 bytes.
    const double bits = count * (c_size + padding_bits);
    // C++ division truncates toward zero, so a negative total takes its own branch: -12 bits
    // become -5 and give -1 byte.
    const auto whole = static_cast<std::int64_t>(std::trunc(bits + 7));
    // Floor division, as for negative counts.
    return whole >= 0 ? whole / 8 : -((-whole + 7) / 8);
}

std::string to_bool(bool condition) { return condition ? "true" : "false"; }

std::string to_hex(std::optional<std::int64_t> value) {
    const std::int64_t v = value.value_or(AI_FLAG_NONE);
    // Negating as unsigned gives the magnitude even for the smallest 64-bit value, whose positive
    // counterpart does not fit in a signed type; -255 prints as "-0xff".
    if (v < 0) return fmt::format("-0x{:x}", static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v));
    return fmt::format("0x{:x}", v);
}

std::string to_hex(double value) {
    if (!std::isfinite(value)) throw ValueError(fmt::format("cannot convert float {} to integer", py::float_repr(value)));
    return to_hex(std::optional<std::int64_t>{static_cast<std::int64_t>(std::trunc(value))});
}

std::string to_ptr() { return std::string(NULL_PTR); }

std::string to_ptr(std::int64_t address) { return to_hex(std::optional<std::int64_t>{address}); }

std::string to_ptr(std::string_view name) {
    bool ok = !name.empty();
    for (std::size_t i = 0; ok && i < name.size(); ++i) {
        const char c = name[i];
        const bool ident = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        // "-" and ">" pass only as the pair "->", so "net->in[0]" becomes "&net->in[0]" while
        // "a-b" and "a>b" throw.
        const bool arrow = (c == '-' && i + 1 < name.size() && name[i + 1] == '>') ||
                           (c == '>' && i > 0 && name[i - 1] == '-');
        ok = ident || arrow || c == '.' || c == '[' || c == ']';
    }
    if (!ok)
        throw ValueError(fmt::format("{} is not a C object name to take the address of", py::quote(name)));
    return fmt::format("&{}", name);
}

std::vector<py::PyValue> to_qvai_array(const std::vector<py::PyValue>& values) {
    std::vector<py::PyValue> out;
    out.reserve(values.size() + 1);
    out.emplace_back(static_cast<std::int64_t>(values.size()));
    out.insert(out.end(), values.begin(), values.end());
    return out;
}

std::vector<std::string> null_ptr_list(std::int64_t size) {
    // Guards the cast below: a negative size would become a huge unsigned count. tensor_list_pad
    // depends on it, passing a negative difference when the list is already longer than asked.
    if (size <= 0) return {};
    return std::vector<std::string>(static_cast<std::size_t>(size), std::string(NULL_PTR));
}

void tensor_list_pad(std::vector<std::string>& tensor_list, std::int64_t size) {
    const auto extra = null_ptr_list(size - static_cast<std::int64_t>(tensor_list.size()));
    tensor_list.insert(tensor_list.end(), extra.begin(), extra.end());
}

// Puts each text in the slot of the parameter name it contains and fills the rest with NULL_PTR:
// the names {"in", "out"}, the single text "&x_out" and size 3 give {NULL_PTR, "&x_out",
// NULL_PTR}. One loop picks the slots and a later one fills them.
std::vector<std::string> tensor_list_sort(const std::vector<std::string>& tensor_list,
                                          const std::vector<std::string>& params,
                                          std::optional<std::int64_t> size) {
    const std::int64_t effective =
        std::max(static_cast<std::int64_t>(tensor_list.size()), size.value_or(0));
    // Each text goes to the one name it contains; a name that is part of another matching name
    // ("a" in "ab") gives way to it. Two unrelated names in one text cannot be placed.
    std::vector<std::size_t> slot_of(tensor_list.size());
    std::vector<std::string> unplaced;
    std::vector<std::string> ambiguous;
    for (std::size_t t = 0; t < tensor_list.size(); ++t) {
        const std::string& text = tensor_list[t];
        std::vector<std::size_t> cand;
        for (std::size_t i = 0; i < params.size(); ++i)
            if (text.find(params[i]) != std::string::npos) cand.push_back(i);
        std::optional<std::size_t> chosen;
        for (std::size_t c : cand) {
            // A candidate wins only if it contains all the other candidates. For the text "abc",
            // "ab" beats "a", but between "a" and "c" the text is ambiguous.
            const bool covers_all = std::all_of(cand.begin(), cand.end(), [&](std::size_t o) {
                return params[c].find(params[o]) != std::string::npos;
            });
            if (covers_all && (!chosen || params[c].size() > params[*chosen].size())) chosen = c;
        }
        if (cand.empty()) {
            if (std::find(unplaced.begin(), unplaced.end(), text) == unplaced.end()) unplaced.push_back(text);
        } else if (!chosen) {
            ambiguous.push_back(text);
        } else {
            slot_of[t] = *chosen;
        }
    }
    // Texts that found no name still have 0 in slot_of, so both throws must come before the slots
    // are read.
    if (!unplaced.empty()) {
        throw ValueError(fmt::format("tensors {} are not in the params list {}", py::tuple_repr(unplaced),
                                     py::list_repr(params)));
    }
    if (!ambiguous.empty()) {
        throw ValueError(fmt::format("tensors {} match more than one name of the params list {}",
                                     py::tuple_repr(ambiguous), py::list_repr(params)));
    }
    std::int64_t length = effective;
    // The result grows to reach the highest slot in use: one text matching the third name gives
    // three entries even without a size.
    for (std::size_t s : slot_of) length = std::max(length, static_cast<std::int64_t>(s) + 1);
    std::vector<std::string> result = null_ptr_list(length);
    std::vector<bool> taken(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)), false);
    for (std::size_t t = 0; t < tensor_list.size(); ++t) {
        if (taken[slot_of[t]]) {
            std::vector<std::string> clash;
            for (std::size_t u = 0; u < tensor_list.size(); ++u)
                if (slot_of[u] == slot_of[t]) clash.push_back(tensor_list[u]);
            throw ValueError(fmt::format("tensors {} all match the parameter {} of the params list {}",
                                         py::tuple_repr(clash), py::quote(params[slot_of[t]]),
                                         py::list_repr(params)));
        }
        taken[slot_of[t]] = true;
        result[slot_of[t]] = tensor_list[t];
    }
    return result;
}

// --- runtime array and tensor initialisers ---

std::string c_float_literal(double value) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value > 0 ? "INFINITY" : "-INFINITY";
    return py::float_repr(value);
}

std::string c_float32_literal(double value) {
    // Narrowing comes before the finiteness test because a finite double can be too large for a
    // float: 1e39 becomes infinity and is written "INFINITY", without the suffix.
    const float f = static_cast<float>(value);
    if (!std::isfinite(f)) return c_float_literal(static_cast<double>(f));
    return py::float32_repr(f) + "f";
}

std::string c_string_literal(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '?') {
            out += "\\?";  // no trigraphs
        } else if (c < 0x20 || c >= 0x7F) {
            // An octal escape ends after three digits at most, so a digit that follows stays a
            // separate character: a line feed before "1" gives \0121, whereas a hex escape would
            // take in the "1".
            out += fmt::format("\\{:03o}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string render_c_qvai_array(const std::vector<CArrayElement>& array,
                                const std::optional<std::string>& c_type) {
    // C has no zero-length array literal, so an empty list becomes a count of 0 with a null
    // pointer, whatever the type.
    if (array.empty()) return "{0, NULL}";
    std::string type;
    if (c_type) {
        type = *c_type;
    } else {
        // Without a type, one double makes the whole array float: {1, 2.5} gives "{2, (const
        // float[2]){1, 2.5}}". Integers alone give int32_t. Ready-made text needs an explicit type
        // because none can be read from it.
        bool any_float = false;
        for (const auto& e : array) {
            if (std::holds_alternative<std::string>(e)) {
                // Python's name of the element's type.
                throw AssertionError("<class 'str'> is not supported");
            }
            any_float = any_float || std::holds_alternative<double>(e);
        }
        type = any_float ? "float" : "int32_t";
    }
    // An integer the element type cannot hold would be changed silently by the C compiler.
    static const std::vector<std::tuple<std::string_view, std::int64_t, std::int64_t>> kIntRanges = {
        {"int8_t", -128, 127},       {"uint8_t", 0, 255},
        {"int16_t", -32768, 32767},  {"uint16_t", 0, 65535},
        {"int32_t", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()},
        {"uint32_t", 0, std::numeric_limits<std::uint32_t>::max()},
    };
    // The check covers integer elements of the listed types only, including an inferred int32_t:
    // 3000000000 without a type throws. Doubles, texts and other type names pass through.
    for (const auto& [name, lo, hi] : kIntRanges) {
        if (name != type) continue;
        for (const auto& e : array) {
            const auto* v = std::get_if<std::int64_t>(&e);
            if (v && (*v < lo || *v > hi))
                throw ValueError(fmt::format("{} does not fit a C {} element", *v, type));
        }
    }
    // When an int16_t list starts with a double, every element is written as 0.
    // render_c_qvai_tensor relies on it for floating-point zero points, which it passes under the
    // type int16_t.
    const bool zero_fill = type == "int16_t" && std::holds_alternative<double>(array.front());
    std::string elems;
    for (std::size_t i = 0; i < array.size(); ++i) {
        if (i) elems += ", ";
        if (zero_fill) {
            elems += "0";
        } else if (const auto* iv = std::get_if<std::int64_t>(&array[i])) {
            elems += std::to_string(*iv);
        } else if (const auto* dv = std::get_if<double>(&array[i])) {
            elems += c_float_literal(*dv);
        } else {
            elems += std::get<std::string>(array[i]);
        }
    }
    return fmt::format("{{{0}, (const {1}[{0}]){{{2}}}}}", array.size(), type, elems);
}

std::string render_c_qvai_array(const std::vector<std::int64_t>& array,
                                const std::optional<std::string>& c_type) {
    return render_c_qvai_array(std::vector<CArrayElement>(array.begin(), array.end()), c_type);
}

std::string render_c_qvai_array(const std::vector<double>& array,
                                const std::optional<std::string>& c_type) {
    return render_c_qvai_array(std::vector<CArrayElement>(array.begin(), array.end()), c_type);
}

std::string render_c_qvai_array(const NdArray& array, const std::optional<std::string>& c_type) {
    std::vector<CArrayElement> elems;
    elems.reserve(static_cast<std::size_t>(array.size()));
    // Integer arrays are read with get_int so that they stay integers and get the range check and
    // the int32_t default.
    const bool floating = dtype_is_float(array.dtype());
    for (std::int64_t i = 0; i < array.size(); ++i) {
        if (floating) elems.emplace_back(array.get(i));
        else elems.emplace_back(array.get_int(i));
    }
    return render_c_qvai_array(elems, c_type);
}

// Writes the designated initialisers of one tensor, without the enclosing braces. The tensor needs
// an array, a format and an input shape in the C view; the absence of one throws.
std::string render_c_qvai_tensor(const AITensor& tensor) {
    const AIArrayPtr array = tensor.get_array();
    if (!array) throw ValueError(fmt::format("Tensor {} has no array to describe", tensor.get_name()));
    const AIFormatPtr& fmt_ptr = array->get_attribute("fmt").as_format();
    if (!fmt_ptr) throw ValueError(fmt::format("Array {} has no format", array->get_name()));
    const AIFormat& format = *fmt_ptr;
    // The size counts padded elements, so it can exceed what the shape alone would need: 5
    // elements of 4 bits give 27 / 8 = 3 bytes.
    const std::int64_t padded = array->get_attribute("padded_elements").as_int();
    // Sub-byte elements round up to whole bytes: the buffer must hold the last partial byte.
    const std::int64_t size_bytes = (padded * format.get_bit_size() + 7) / 8;

    const ShapeEntry entry = tensor.get_shapes(Direction::INPUT, Implementation::C);
    const AIShapePtr* shape_ptr = std::get_if<AIShapePtr>(&entry);
    if (!shape_ptr || !*shape_ptr)
        throw ValueError(fmt::format("Tensor {} has no input shape in the C view", tensor.get_name()));
    const AIShape& shape = **shape_ptr;

    // The leading 1 is the batch dimension announced by QVAI_FLAG_HAS_BATCH. Shape values 8, 8, 3
    // render as "{4, (const int32_t[4]){1, 8, 8, 3}}".
    std::vector<std::int64_t> dims{1};
    for (std::int64_t v : shape.get_values(shape.get_shape_map())) dims.push_back(v);

    const auto scales = format.get_scale();
    std::vector<CArrayElement> zeros;
    if (const auto& z = format.get_zero()) {
        for (const auto& zp : *z) {
            if (zp.is_float()) zeros.emplace_back(zp.value());
            else zeros.emplace_back(zp.as_int());
        }
    }
    return fmt::format(
        ".size_bytes = {}, .flags = (QVAI_FLAG_HAS_BATCH|{}), .format = {}, .shape = {}, .scale = {}, "
        ".zeropoint = {}, .name = {}",
        size_bytes, shape.is_channel_last() ? "QVAI_FLAG_CHANNEL_LAST" : "QVAI_FLAG_CHANNEL_FIRST",
        format.get_c_buffer_format("QVAI"), render_c_qvai_array(dims),
        scales ? render_c_qvai_array(*scales) : std::string("{0, NULL}"),
        render_c_qvai_array(zeros, std::string("int16_t")), c_string_literal(tensor.get_name()));
}

// --- fixed-point kernels ---

std::vector<double> get_fixed_point_shifts(const std::vector<double>& output_scales,
                                           const std::vector<double>& weights_scales,
                                           std::int64_t n_channels) {
    const auto n = static_cast<std::size_t>(std::max<std::int64_t>(n_channels, 0));
    // A list holds either one scale for all channels or one per channel. The test for a negative
    // channel count is needed because n is clamped to 0, which an empty list would otherwise
    // match.
    const auto fits = [&](std::size_t len) { return len == 1 || (n_channels >= 0 && len == n); };
    ai_assert(fits(output_scales.size()), "Invalid output scales lenght");
    ai_assert(fits(weights_scales.size()), "Invalid weights scales lenght");
    for (const auto* list : {&output_scales, &weights_scales}) {
        for (double s : *list) {
            if (!std::isfinite(s) || s <= 0)
                throw ValueError(fmt::format("Fixed-point shifts need finite positive scales, not {}",
                                             py::float_repr(s)));
        }
    }
    std::vector<double> shifts;
    shifts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double w = weights_scales[weights_scales.size() == 1 ? 0 : i];
        const double o = output_scales[output_scales.size() == 1 ? 0 : i];
        // The shift is the negated, rounded exponent of w / o: w = 0.5 and o = 4 give log2(0.125)
        // = -3, so 3. nearbyint follows the current rounding mode, by default ties to even, so an
        // exponent of 2.5 gives -2.
        shifts.push_back(-std::nearbyint(std::log2(w / o)));
    }
    return shifts;
}

}  // namespace corvane::c_text
