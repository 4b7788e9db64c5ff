/*
 * Turns facts about the generated C graph into the short texts and JSON-safe numbers of the
 * reports. The small helpers for shapes, names, integers and differences work from their arguments
 * alone and keep no state. Operation labels are built in steps: scan_side reduces the arrays of
 * one operand to its narrowest element width, with op_prefix reading the type name, and
 * _get_op_type joins both sides into a label. It also settles the model format, which is passed in
 * again for the next layer, so layers have to be visited in graph order.
 */
#include "irs/report/report_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

namespace {

// Byte offsets of the UTF-8 characters of `s` (a stray byte counts as one character).
std::vector<std::size_t> char_starts(const std::string& s) {
    std::vector<std::size_t> starts;
    // UTF-8 continuation bytes have the top bits 10, so this test keeps just the first byte of a
    // character: a two-byte "é" gives one offset.
    for (std::size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
    return starts;
}

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

std::string op_prefix(const OpFormatRecord& op) {
    // The "const " qualifier of weight arrays is no part of the format name: an unsigned weight
    // array must not read as signed because the qualifier holds an "s".
    std::string c_type = op.c_type;
    if (c_type.rfind("const ", 0) == 0) c_type.erase(0, 6);
    // The tests look for substrings and the first match wins, so the single letter "s" has to come
    // after the longer names. A name that matches nothing reads as unsigned.
    if (contains(c_type, "lut_")) return "f32c";
    if (contains(c_type, "float")) return "f";
    if (contains(c_type, "bool")) return "b";
    if (contains(c_type, "s")) return "s";
    return "u";
}

// What scan_side finds for one operand. The 128 bits are a starting value above the usual widths;
// they stay, with an empty prefix, when the list is empty.
struct Side {
    int bits = 128;
    std::string prefix, granularity, symmetry;
};

Side scan_side(const std::vector<OpFormatRecord>& records, bool destination) {
    Side side;
    for (const auto& r : records) {
        // Only a strictly narrower array replaces the current one, so among equal widths the first
        // decides. With widths 8, 32, 8 just the first record is used.
        if (r.c_bits >= side.bits) continue;
        side.bits = r.c_bits;
        side.prefix = op_prefix(r);
        if (side.granularity.empty() && !r.scale.empty()) {
            side.granularity = r.scale.size() > 1 ? "channel" : "tensor";
            // An empty zero-point list counts as all zero, as std::all_of is true on an empty
            // range. Only the destination can read "s"; a source reads "a" even when its zero
            // points are 0.
            const bool zero_zp =
                std::all_of(r.zp.begin(), r.zp.end(), [](double z) { return z == 0.0; });
            side.symmetry = destination && zero_zp ? "s" : "a";
        }
    }
    return side;
}

// An empty list gives true as well, as std::all_of does.
bool all_c_types(const std::vector<OpFormatRecord>& records, std::string_view part) {
    return std::all_of(records.begin(), records.end(),
                       [&](const OpFormatRecord& r) { return contains(r.c_type, part); });
}

}  // namespace

std::string _model_act_shape_desc(const AIShape& shape) {
    static constexpr std::pair<AIShapeMap, const char*> kAxes[] = {
        {AIShapeMap::BATCH, "b:"}, {AIShapeMap::H, "h:"}, {AIShapeMap::W, "w:"},
        {AIShapeMap::D, "d:"},     {AIShapeMap::E, "e:"}, {AIShapeMap::CH, "c:"}};
    std::string out = "[";
    bool first = true;
    for (const auto& [axis, letter] : kAxes) {
        // An absent axis is left out rather than shown as 1: batch 1 with 10 channels reads
        // "[b:1,c:10]", and a shape with none of these axes gives "[]".
        if (!shape.has_axis(axis)) continue;
        out += (first ? "" : ",") + std::string(letter) + std::to_string(shape.get_value(axis));
        first = false;
    }
    return out + "]";
}

std::vector<long long> shape_to_c_format(const AIShape& shape, bool activation) {
    std::vector<long long> out;
    // Spatial axes to list: every axis but channels, batch, time and input channels.
    long long counter = static_cast<long long>(shape.size()) - 1;
    if (shape.has_axis(AIShapeMap::BATCH)) --counter;
    if (activation) out.push_back(shape.get_value(AIShapeMap::BATCH, 1));
    // An activation's input channels are not written, but they must still leave the count, or the
    // loop below would list one spatial axis too many.
    if (shape.has_axis(AIShapeMap::CH_IN)) {
        if (!activation) out.push_back(shape.get_value(AIShapeMap::CH_IN));
        --counter;
    }
    if (shape.has_axis(AIShapeMap::T)) {
        out.push_back(shape.get_value(AIShapeMap::T));
        --counter;
    }
    const AIShapeMap spatial[] = {AIShapeMap::H, AIShapeMap::W, AIShapeMap::D, AIShapeMap::E};
    // For batch 1, H 28, W 28 and 8 channels the size is 4, so counter goes to 3 and, after the
    // batch, to 2; the loop writes H and W and the result is {1, 28, 28, 8}. A counter of zero or
    // below writes no spatial axis.
    for (long long i = 0; i < 4 && i < counter; ++i) out.push_back(shape.get_value(spatial[i], 1));
    out.push_back(shape.get_value(AIShapeMap::CH, 1));
    return out;
}

std::string _truncate_str(const std::string& name, int maxlen) {
    const auto starts = char_starts(name);
    const long long length = static_cast<long long>(starts.size());
    if (maxlen >= length) return name;
    auto sub = [&](long long from, long long to) {  // characters [from, to)
        // Character indexes at or past the end map to the byte length, so cuts fall between
        // characters and never index past `starts`.
        const std::size_t b = from >= length ? name.size() : starts[from];
        const std::size_t e = to >= length ? name.size() : starts[to];
        return name.substr(b, e - b);
    };
    // Short maxima keep no head rather than a head counted from the end of the name.
    const long long head = std::max<long long>(0, maxlen - 12);
    // With 40 characters and maxlen 30 the head is 18 long and the tail starts at 30: 18 + 2 + 10
    // gives 30 again.
    const long long tail_from = std::max<long long>(0, length - 10);
    return sub(0, head) + ".." + sub(tail_from, length);
}

nlohmann::ordered_json _to_int(const nlohmann::ordered_json& val) {
    if (val.is_null()) return "NULL";
    // The JSON library counts neither floats nor booleans as integers, so 3.0 and true fall
    // through to the ValueError.
    if (val.is_number_integer()) return val;
    if (val.is_string()) {
        std::string text = val.get<std::string>();
        const auto first = text.find_first_not_of(" \t\n");
        const auto last = text.find_last_not_of(" \t\n");
        if (first != std::string::npos) text = text.substr(first, last - first + 1);
        std::string digits = text;
        // Underscores are dropped, so " 1_000 " becomes 1000. A leading plus is stepped over below
        // because std::from_chars does not accept one.
        digits.erase(std::remove(digits.begin(), digits.end(), '_'), digits.end());
        long long v = 0;
        const char* b = digits.data();
        if (!digits.empty() && digits[0] == '+') ++b;
        const auto [ptr, ec] = std::from_chars(b, digits.data() + digits.size(), v);
        // The whole text has to be consumed and fit a long long: "12a" stops early, a value too
        // large sets ec, and both end in the ValueError.
        if (ec == std::errc() && ptr == digits.data() + digits.size() && !digits.empty())
            return v;
    }
    throw ValueError(fmt::format("invalid literal for int() with base 10: {}", val.dump()));
}

std::string _get_name(const std::string& c_name) {
    if (c_name != "NULL" && !c_name.empty() && c_name[0] == '&') return c_name.substr(1);
    return c_name;
}

std::string _diff_to_str(long long new_value, long long prev_value) {
    const long long diff = new_value - prev_value;
    if (diff == 0) return "";
    // Without a positive previous value the new one is the base, so 0 to 200 reads
    // "+200(+100.0%)". The base is 0 only when a negative value rises to 0.
    const long long base = prev_value > 0 ? prev_value : new_value;
    // Only the plus is added by hand; a negative number brings its own minus.
    const std::string sign = diff > 0 ? "+" : "";
    if (base == 0) return sign + py::format_int(diff, ",d");
    // The percentage takes the sign of the difference: a drop from a negative base is a drop.
    const double pct = static_cast<double>(diff) * 100.0 / std::fabs(static_cast<double>(base));
    return sign + py::format_int(diff, ",d") + "(" + sign + py::format_float(pct, "0.1f") + "%)";
}

std::pair<std::string, std::string> _get_op_type(std::string model_fmt,
                                                 const std::string& layer_type,
                                                 const std::vector<OpFormatRecord>& op_i,
                                                 const std::vector<OpFormatRecord>& op_w,
                                                 const std::vector<OpFormatRecord>& op_o,
                                                 bool is_last) {
    // "undefined" counts as no format yet, so the tests for an empty format below cover it too.
    if (model_fmt == "undefined") model_fmt.clear();
    Side src = scan_side(op_i, false);
    const auto& op_dst = op_w.empty() ? op_o : op_w;
    const Side dst = scan_side(op_dst, true);
    // With weights present the destination scan never looks at the outputs, so outputs below 8
    // bits are checked separately here.
    if (!op_w.empty())
        for (const auto& r : op_o)
            if (r.c_bits < 8) model_fmt = "dqnn";
    // A layer without inputs borrows the destination's values; the empty scan would put a bare
    // "128" in the label.
    if (op_i.empty()) src = dst;
    const bool is_compressed_float = all_c_types(op_w, "float");
    if ((src.bits < 8 || dst.bits < 8) && !is_compressed_float) model_fmt = "dqnn";
    const std::string src_ = src.prefix + std::to_string(src.bits);
    const std::string dest_ = dst.prefix + std::to_string(dst.bits);

    static const std::vector<std::string> kOpTypes{"pack",   "unpack", "argmin",    "argmax",
                                                   "ScaleBiasnl", "pool", "concat", "transpose",
                                                   "Nonlinearity"};
    std::string kind;
    bool eval_model_fmt = true;
    if (layer_type == "conv" || layer_type == "cast" || layer_type == "converter") {
        kind = "conv_";
        eval_model_fmt = false;
    } else if (contains(layer_type, "Eltwise") ||
               std::find(kOpTypes.begin(), kOpTypes.end(), layer_type) != kOpTypes.end()) {
        kind = "op_";
        eval_model_fmt = false;
    } else if (src.prefix == "s" && src.bits == 1 && dst.prefix == "s" && dst.bits == 1) {
        // Binary (one-bit) operands on both sides; "s16" must not read as "s1".
        kind = "sxor_";
    } else {
        kind = "smul_";
    }
    // An "s8" input with "const s8" weights on a layer type not listed above gives "smul_s8_s8".
    const std::string op_type = kind + src_ + "_" + dest_;

    // Layers labelled "conv_" or "op_" pass the format on unchanged, except that the last layer
    // still has to settle it.
    if (!eval_model_fmt && !is_last) return {model_fmt, op_type};
    if (contains(model_fmt, "dqnn")) return {model_fmt, op_type};
    if (contains(model_fmt, "tensor") || contains(model_fmt, "channel")) return {model_fmt, op_type};
    if (!src.granularity.empty() && !dst.granularity.empty()) {
        if (is_last && op_w.empty()) return {"--/" + src.prefix + src.symmetry, op_type};
        // Weights "const s8" with two scales and zero points of 0, and an "s8" input with a scale,
        // give "ss/sa per channel": destination first, then source.
        return {dst.prefix + dst.symmetry + "/" + src.prefix + src.symmetry + " per " +
                    dst.granularity,
                op_type};
    }
    if (model_fmt.empty() && all_c_types(op_i, "bool")) return {"bool", op_type};
    const bool is_float_i = all_c_types(op_i, "float");
    const bool is_float_o = all_c_types(op_dst, "float");
    if ((model_fmt.empty() && is_float_i && is_float_o) || is_compressed_float)
        return {"float", op_type};
    if (model_fmt.empty() && !is_float_i && !is_float_o) return {"integer", op_type};
    // Before the last layer an empty format stays empty, so that a later layer can still set it.
    if (model_fmt.empty() && is_last) return {"undefined", op_type};
    return {model_fmt, op_type};
}

}  // namespace corvane
