// Reading the QKeras and Larq quantisers of a layer config, their output formats and the Larq
// kernel quantisation.
#include "irs/objects/layers/keras_quantizers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>

#include "core/exceptions.hpp"
#include "irs/helpers/dorefa_quantizer.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

namespace kq {

// The kinds that have an output format. Not all of them can quantise weights: quantized_tanh is
// accepted here and refused at the end of qkeras_quantize_weights.
const std::set<std::string>& qkeras_kinds() {
    static const std::set<std::string> s = {"quantized_bits", "quantized_relu",    "quantized_tanh",
                                            "binary",         "stochastic_binary", "ternary",
                                            "stochastic_ternary", "quantized_po2"};
    return s;
}

// Larq class names (and the tool's own DoReFa) to their aliases.
const std::map<std::string, std::string>& larq_classes() {
    static const std::map<std::string, std::string> m = {
        {"SteSign", "ste_sign"},
        {"ApproxSign", "approx_sign"},
        {"SwishSign", "swish_sign"},
        {"MagnitudeAwareSign", "magnitude_aware_sign"},
        {"SteHeaviside", "ste_heaviside"},
        {"DoReFa", "dorefa_quantizer"},
        {"DoReFaQuantizer", "dorefa_quantizer"},
        {"QVCustomDoReFa", "qv_custom_dorefa"},
        {"CustomDoReFa", "qv_custom_dorefa"},
        {"CustomDoReFaQuantizer", "qv_custom_dorefa"},
    };
    return m;
}

// Every alias that larq_classes can produce must be in this set, or its class would be refused as
// unsupported.
const std::set<std::string>& larq_kinds() {
    static const std::set<std::string> s = {"ste_sign",      "approx_sign",      "swish_sign",      "magnitude_aware_sign",
                                            "ste_heaviside", "dorefa_quantizer", "qv_custom_dorefa"};
    return s;
}

// Reduces the different spellings of a quantiser to the one name that the rest of the code
// compares. The package is cut off first because the class map has plain class names:
// "Larq>SteSign" becomes "SteSign" and then "ste_sign". A name without an entry, such as
// "quantized_bits", passes through unchanged.
std::string canonical_kind(const std::string& name) {
    std::string n = name;
    // Keras 3 names a registered class "package>Class".
    if (const auto gt = n.rfind('>'); gt != std::string::npos) n = n.substr(gt + 1);
    if (const auto it = larq_classes().find(n); it != larq_classes().end()) return it->second;
    if (n == "dorefa") return "dorefa_quantizer";
    return n;
}

// ---- the text form: name(arg, ..., key=value, ...) ----
class CallText {
public:
    // Keeps references to both texts, so the object must not outlive them. parse() moves i_
    // forward and never resets it, so an object reads its text once.
    CallText(const std::string& text, const std::string& where) : s_(text), where_(where) {}

    // Reads a name, then an optional argument list, then demands the end of the text.
    // "quantized_bits(4, 0, alpha=1)" gives the positional values 4 and 0 and the keyword alpha =
    // 1. A bare name such as "ste_sign" is a call without arguments, and the defaults apply later
    // through arg().
    KerasQuantizer parse() {
        KerasQuantizer q;
        skip();
        const std::size_t start = i_;
        while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_' || s_[i_] == '.')) ++i_;
        q.class_name = s_.substr(start, i_ - start);
        if (q.class_name.empty()) fail("no quantiser name");
        // "qkeras.quantized_bits(...)": the module prefix is not part of the name.
        if (const auto dot = q.class_name.rfind('.'); dot != std::string::npos) q.class_name = q.class_name.substr(dot + 1);
        skip();
        if (i_ < s_.size() && s_[i_] == '(') {
            ++i_;
            skip();
            bool keywords_started = false;
            while (i_ < s_.size() && s_[i_] != ')') {
                std::string key;
                // Whether an argument is a keyword shows only after its first word, so the
                // position is saved and the word is read on trial. Without an equals sign after
                // it, i_ goes back and value() reads the same characters again.
                const std::size_t save = i_;
                while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
                key = s_.substr(save, i_ - save);
                skip();
                // A key cannot start with a digit. Text such as "2=3" is therefore taken as a
                // positional value, which value() then refuses because it is no number.
                if (!key.empty() && i_ < s_.size() && s_[i_] == '=' && !std::isdigit(static_cast<unsigned char>(key[0]))) {
                    ++i_;
                    q.keywords.insert_or_assign(key, value());
                    keywords_started = true;
                } else {
                    i_ = save;
                    // Arguments by position are found by index, so one that follows a keyword
                    // would have no clear place. This is Python's own rule.
                    if (keywords_started) fail("a positional argument after a keyword argument");
                    q.positional.push_back(value());
                }
                skip();
                if (i_ < s_.size() && s_[i_] == ',') {
                    ++i_;
                    // After this the loop test sees the next character, so a trailing comma before
                    // the closing bracket is accepted.
                    skip();
                } else if (i_ >= s_.size() || s_[i_] != ')') {
                    fail("an argument list that does not close");
                }
            }
            // The loop also ends when the text runs out right after the opening bracket or after a
            // comma. Without this test ++i_ would step past the end.
            if (i_ >= s_.size()) fail("an argument list that does not close");
            ++i_;
        }
        skip();
        if (i_ != s_.size()) fail("text after the call");
        q.kind = canonical_kind(q.class_name);
        return q;
    }

private:
    void skip() {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    [[noreturn]] void fail(const std::string& why) const {
        throw InvalidModelError(fmt::format("{}: the quantiser '{}' cannot be read ({})", where_, s_, why));
    }
    // Reads one literal: a quoted text, True, False, None or a number. Other words are refused, so
    // auto has to be written in quotes. Nested calls and lists are not read either.
    Value value() {
        skip();
        if (i_ >= s_.size()) fail("a missing value");
        const char c = s_[i_];
        if (c == '\'' || c == '"') {
            // The text ends at the next quote of the same kind. Backslash escapes are not
            // interpreted.
            const std::size_t end = s_.find(c, i_ + 1);
            if (end == std::string::npos) fail("an unclosed text");
            Value v(s_.substr(i_ + 1, end - i_ - 1));
            i_ = end + 1;
            return v;
        }
        const std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != ')' && !std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
        const std::string word = s_.substr(start, i_ - start);
        if (word == "True") return Value(true);
        if (word == "False") return Value(false);
        if (word == "None") return Value();
        try {
            std::size_t used = 0;
            // Words without a point or an exponent are tried as integers first, so that 4 stays an
            // integer and 4.0 becomes a double. used shows how much of the word was read: for "4x"
            // it is 1 of 2 in both attempts, and the word is refused.
            if (word.find_first_of(".eE") == std::string::npos) {
                const long long n = std::stoll(word, &used);
                if (used == word.size()) return Value(n);
            }
            const double d = std::stod(word, &used);
            // stoll and stod throw on a word with no number in it or one out of range. The catch
            // below drops that exception so that fail() can name the quantiser and the value.
            if (used == word.size()) return Value(d);
        } catch (const std::exception&) {
        }
        fail(fmt::format("the value '{}'", word));
    }

    const std::string& s_;
    const std::string& where_;
    std::size_t i_ = 0;
};

// ---- numbers of an argument ----
double number_of(const Value& v, const KerasQuantizer& q, const char* key, const std::string& where) {
    if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
    if (v.is_int() || v.is_double()) return v.as_double();
    throw InvalidModelError(fmt::format("{}: {} has '{}' {}, not a number", where, q.text(), key, v.repr()));
}

int int_of(const Value& v, const KerasQuantizer& q, const char* key, const std::string& where) {
    const double d = number_of(v, q, key, where);
    // The floor test also refuses NaN, which is unequal to itself. The magnitude limit refuses
    // infinity and keeps the cast to int within range. A whole double such as 4.0 passes.
    if (d != std::floor(d) || std::fabs(d) > 1e6)
        throw InvalidModelError(fmt::format("{}: {} has '{}' {}, not an integer", where, q.text(), key, v.repr()));
    return static_cast<int>(d);
}

// Follows Python's truth test for these kinds, since flags such as keep_negative come as True, 1
// or 1.0. None, zero and the empty text are false, and a value of another kind counts as true.
bool truthy(const Value& v) {
    if (v.is_none()) return false;
    if (v.is_bool()) return v.as_bool();
    if (v.is_int() || v.is_double()) return v.as_double() != 0.0;
    if (v.is_string()) return !v.as_string().empty();
    return true;
}

// For a quantiser that is understood but not built. A malformed argument throws InvalidModelError
// instead, so the two cases can be told apart by the exception type.
[[noreturn]] void refuse(const KerasQuantizer& q, const std::string& where, const std::string& why) {
    throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {}: the quantiser {} {}", where, q.text(), why));
}

// A qnoise_factor below 1 mixes the unquantised values into the output (a training schedule).
void check_no_noise(const KerasQuantizer& q, const std::string& where) {
    // An absent factor and None both pass as no noise.
    if (!q.keywords.contains("qnoise_factor") || q.keywords.at("qnoise_factor").is_none()) return;
    const Value& f = q.keywords.at("qnoise_factor");
    if (number_of(f, q, "qnoise_factor", where) != 1.0)
        refuse(q, where, fmt::format("with qnoise_factor {} (the output mixes in the unquantised values; 1 is imported)", f.repr()));
}

// The alpha of a binary or ternary quantiser: the scale of its values, fixed or computed per
// output channel from the values themselves.
struct Alpha {
    enum class Kind { UNIT, NUMBER, AUTO, AUTO_PO2 } kind = Kind::UNIT;
    // Holds the scale for UNIT and NUMBER only. For the two automatic kinds it stays 1.0 as a
    // filler, and the real scales come from fitted_scale.
    double value = 1.0;
};

// index is the place of alpha among the positional arguments, which differs between quantisers: 4
// for quantized_bits, 1 for binary, 0 for the ternary kinds. for_weights must be true for any
// scale other than 1 to be accepted.
Alpha alpha_of(const KerasQuantizer& q, const std::string& where, std::size_t index, bool for_weights) {
    const Value alpha = q.arg("alpha", index, Value());
    Alpha a;
    if (alpha.is_none()) return a;
    if (alpha.is_int() || alpha.is_double()) {
        a.value = alpha.as_double();
        if (!std::isfinite(a.value) || a.value <= 0.0)
            throw InvalidModelError(fmt::format("{}: {} has alpha {}, not a positive number", where, q.text(), alpha.repr()));
        // An alpha of exactly 1 stays UNIT, so the quantiser keeps its small integer format. As
        // NUMBER it would make the callers fall back to float32.
        if (a.value != 1.0) a.kind = Alpha::Kind::NUMBER;
    } else if (alpha.is_string() && (alpha.as_string() == "auto" || alpha.as_string() == "auto_po2")) {
        a.kind = alpha.as_string() == "auto" ? Alpha::Kind::AUTO : Alpha::Kind::AUTO_PO2;
    } else {
        kq::refuse(q, where, fmt::format("with alpha {} (none, a number, 'auto' or 'auto_po2' is imported)", alpha.repr()));
    }
    if (a.kind != Alpha::Kind::UNIT && !for_weights)
        kq::refuse(q, where, fmt::format("with alpha {} on activations (only none or 1 is imported there: the scale "
                                         "would be the data's own)", alpha.repr()));
    return a;
}

// Element i of an array belongs to channel i % channels: the last axis (channels last), or one
// channel for a vector.
std::size_t channels_of(const NdArray& values) {
    const NdShape& s = values.shape();
    return s.size() > 1 && s.back() > 0 ? static_cast<std::size_t>(s.back()) : 1;
}

constexpr double kEpsilon = 1e-7;  // the Keras backend's epsilon

// An automatic alpha is imported as every QKeras release computes it: one scale per index of the
// last axis of a kernel. Releases differ on a vector (one scale, or one per element) and the
// newer options regroup the scales.
void check_automatic_alpha(const KerasQuantizer& q, const NdArray& values, const std::string& where) {
    if (values.shape().size() < 2)
        kq::refuse(q, where, "on a vector (QKeras releases differ there: one scale for all, or one per element)");
    for (const char* key : {"scale_axis", "elements_per_scale", "min_po2_exponent", "max_po2_exponent"})
        if (q.keywords.contains(key) && !q.keywords.at(key).is_none())
            kq::refuse(q, where, fmt::format("with {} {} (only the per-channel scales of the last axis are imported)", key,
                                             q.keywords.at(key).repr()));
}

// The nearest power of two on the logarithmic scale: 0.3 has log2 -1.74, which rounds to -2 and
// gives 0.25. The epsilon keeps the logarithm finite for a scale of zero, which ends at 2^-23.
double po2_of(double scale) { return std::exp2(std::nearbyint(std::log2(scale + kEpsilon))); }

// The least-squares scale of q for x per channel, mean(x q) / (mean(q q) + eps), rounded to a power
// of two for "auto_po2".
std::vector<double> fitted_scale(const std::vector<double>& x, const std::vector<double>& q, std::size_t channels, bool po2) {
    std::vector<double> xq(channels, 0.0), qq(channels, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) {
        xq[i % channels] += x[i] * q[i];
        qq[i % channels] += q[i] * q[i];
    }
    // The number of elements in each channel, an exact division as channels is the last axis of
    // the array.
    const double per = static_cast<double>(x.size() / channels);
    std::vector<double> s(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        s[c] = (xq[c] / per) / (qq[c] / per + kEpsilon);
        if (po2) s[c] = po2_of(s[c]);
    }
    return s;
}

// sign(x) where |x| reaches the threshold, else 0.
double ternary_code(double x, double threshold) { return std::fabs(x) >= threshold ? (x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0)) : 0.0; }

AIFormatPtr signed_format(int bits, double scale, std::optional<AIQuantizerType> qt = AIQuantizerType::UNIFORM) {
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, bits, std::vector<double>{scale}, std::vector<AIZeroPoint>{0}, qt);
}

AIFormatPtr unsigned_format(int bits, double scale, std::optional<AIQuantizerType> qt = AIQuantizerType::UNIFORM) {
    return std::make_shared<AIFormat>(AIFormatType::UNSIGNED, bits, std::vector<double>{scale}, std::vector<AIZeroPoint>{0}, qt);
}

// The +-1 format: 1-bit codes -1 and 0 for the values -1 and +1.
AIFormatPtr minus_plus_one(AIQuantizerType qt = AIQuantizerType::UNIFORM) {
    // The values follow from scale times (code minus zero point): 2 * (-1 + 0.5) = -1 and 2 * (0 +
    // 0.5) = +1.
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, 1, std::vector<double>{2.0}, std::vector<AIZeroPoint>{-0.5}, qt);
}

// Returns the checked number so that it can wrap the read of the argument. Callers raise at_least
// to 2 where a single bit would leave no range or divide by zero.
int check_bits(int bits, const KerasQuantizer& q, const std::string& where, int at_least = 1) {
    if (bits < at_least || bits > 32)
        throw InvalidModelError(fmt::format("{}: {} has {} bits (from {} to 32 are possible)", where, q.text(), bits, at_least));
    return bits;
}

// ---- the kernel quantisation ----
std::vector<double> larq_sign(const std::vector<double>& v) {
    std::vector<double> out(v.size());
    // The sign of 0 is +1: the binary kernels know no zero.
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] >= 0.0 ? 1.0 : -1.0;
    return out;
}

// Puts the new values into the shape and dtype of the original array, so a quantised kernel can
// take its place. values must have one entry per element, in the same order.
NdArrayPtr same_kind(const NdArray& like, const std::vector<double>& values) {
    return std::make_shared<NdArray>(NdArray::from_doubles(values, like.shape(), like.dtype()));
}

}  // namespace kq

}  // namespace

// A keyword wins over a positional value. index is the argument's place in the Python signature,
// and the fallback is used only when neither is given. An argument given as None is returned as
// None, so several callers test is_none afterwards.
Value KerasQuantizer::arg(const std::string& key, std::size_t index, Value fallback) const {
    if (keywords.contains(key)) return keywords.at(key);
    if (index < positional.size()) return positional[index];
    return fallback;
}

// Rebuilds the call for error messages, with the class name as it was given and not the canonical
// kind. A quantiser read from a record has its whole config listed as keywords.
std::string KerasQuantizer::text() const {
    std::vector<std::string> parts;
    for (const Value& v : positional) parts.push_back(v.repr());
    for (const auto& [k, v] : keywords) parts.push_back(k + "=" + v.repr());
    return fmt::format("{}({})", class_name, fmt::join(parts, ", "));
}

// No value means that no quantiser is set, which None and an empty text both express. Anything
// that cannot be read throws, so a damaged entry is not mistaken for an absent one. A record fills
// only keywords and a text may fill positional too, which arg() hides from the callers.
std::optional<KerasQuantizer> parse_keras_quantizer(const Value& entry, const std::string& where) {
    if (entry.is_none()) return std::nullopt;
    if (entry.is_string()) {
        if (entry.as_string().empty()) return std::nullopt;
        return kq::CallText(entry.as_string(), where).parse();
    }
    if (entry.is_map()) {
        const ValueMap& m = entry.as_map();
        KerasQuantizer q;
        if (m.contains("class_name") && m.at("class_name").is_string()) q.class_name = m.at("class_name").as_string();
        if (q.class_name.empty())
            throw InvalidModelError(fmt::format("{}: a quantiser record without a class_name", where));
        std::string lookup = q.class_name;
        // The registered name decides the kind when there is one. class_name stays as it was, for
        // the messages.
        if (m.contains("registered_name") && m.at("registered_name").is_string()) lookup = m.at("registered_name").as_string();
        // A config that is missing or None leaves keywords empty, so each argument takes its
        // default. Any other kind of value is refused.
        if (m.contains("config")) {
            const Value& c = m.at("config");
            if (c.is_map()) q.keywords = c.as_map();
            else if (!c.is_none())
                throw InvalidModelError(fmt::format("{}: the quantiser {}'s config is {}, not a record", where, q.class_name, c.repr()));
        }
        q.kind = kq::canonical_kind(lookup);
        return q;
    }
    throw InvalidModelError(fmt::format("{}: a quantiser given as {}, neither a record nor a text", where, entry.repr()));
}

// Accepts class names, aliases and names with a package in front, since all of them pass through
// canonical_kind: "SteSign", "Larq>SteSign" and "ste_sign" all give true.
bool is_larq_quantizer_name(const std::string& name) { return kq::larq_kinds().contains(kq::canonical_kind(name)); }

// Finds the grid on which the quantiser's values lie, from its arguments alone. Where the values
// fit no format with a single step, weights get float32 and activations are refused.
// qkeras_quantize_weights calls this first and relies on its checks, so an argument checked here
// is read again there without a second test.
AIFormatPtr qkeras_compute_output_format(const KerasQuantizer& q, const std::string& where, bool for_weights) {
    const std::string& k = q.kind;
    if (!kq::qkeras_kinds().contains(k))
        kq::refuse(q, where, "is not supported (QKeras quantisers: quantized_bits, quantized_relu, quantized_tanh, binary, "
                             "stochastic_binary, ternary, stochastic_ternary, quantized_po2)");
    // The positional indexes are 0 bits, 1 integer, 2 symmetric, 3 keep_negative and 4 alpha.
    // qkeras_quantize_weights reads the same places with the same defaults, and both have to
    // change together. symmetric has no effect on the format, as it only drops the lowest code.
    if (k == "quantized_bits") {
        const int bits = kq::check_bits(kq::int_of(q.arg("bits", 0, Value(8)), q, "bits", where), q, where);
        const int integer = kq::int_of(q.arg("integer", 1, Value(0)), q, "integer", where);
        const bool keep_negative = kq::truthy(q.arg("keep_negative", 3, Value(true)));
        kq::check_no_noise(q, where);
        const kq::Alpha alpha = kq::alpha_of(q, where, 4, for_weights);
        if (alpha.kind == kq::Alpha::Kind::AUTO || alpha.kind == kq::Alpha::Kind::AUTO_PO2)
            kq::refuse(q, where, fmt::format("with alpha {} (the automatic scales of quantized_bits differ between QKeras "
                                             "releases; none or a number is imported)", q.arg("alpha", 4, Value()).repr()));
        // A fixed alpha scales the values on the grid: weights keep them as floats.
        if (alpha.kind == kq::Alpha::Kind::NUMBER) return AIFormat::get_default_float32();
        // Steps of 2^(integer - bits + keep_negative): `integer` bits above the point, one for the sign.
        const int unsigned_bits = bits - (keep_negative ? 1 : 0);
        // With 4 bits, integer 0 and a sign, 3 bits remain and the step is 2^-3 = 0.125, so codes
        // -8 to 7 stand for -1 to 0.875. Each further integer bit doubles the step and the range.
        const double step = std::ldexp(1.0, integer - unsigned_bits);
        return keep_negative ? kq::signed_format(bits, step) : kq::unsigned_format(bits, step);
    }
    if (k == "quantized_relu") {
        const int bits = kq::check_bits(kq::int_of(q.arg("bits", 0, Value(8)), q, "bits", where), q, where);
        const int integer = kq::int_of(q.arg("integer", 1, Value(0)), q, "integer", where);
        // use_sigmoid rounds a hard sigmoid at twice the step and clips to an odd top code: no
        // layer computes that.
        if (kq::truthy(q.arg("use_sigmoid", 2, Value(0))))
            kq::refuse(q, where, "with use_sigmoid (a hard sigmoid rounded at twice the step is not built)");
        kq::check_no_noise(q, where);
        const Value ns = q.arg("negative_slope", 3, Value(0.0));
        const double slope = ns.is_none() ? 0.0 : kq::number_of(ns, q, "negative_slope", where);
        // Without a slope no bit goes to the sign: 8 bits and integer 0 give steps of 1/256, from
        // 0 up to 255/256.
        if (slope == 0.0) return kq::unsigned_format(bits, std::ldexp(1.0, integer - bits));
        // A leaky relu: one bit for the sign, and below zero round(slope x / step) steps down to
        // -slope 2^integer, a whole number of steps when the slope is 2^-k, k < bits.
        int exponent = 0;
        // frexp gives a mantissa of exactly 0.5 for a power of two and for no other positive
        // number: 0.25 is 0.5 * 2^-1 and passes, while 0.3 is 0.6 * 2^-1 and is refused. The first
        // test is written as a negation so that NaN fails it too.
        if (!(slope > 0.0) || std::frexp(slope, &exponent) != 0.5)
            throw InvalidModelError(fmt::format("{}: {} has negative_slope {}, not a power of two (QKeras requires one)",
                                                where, q.text(), ns.repr()));
        if (slope > 1.0)
            kq::refuse(q, where, "with a negative_slope above 1 (its values pass the bits' range)");
        // With 4 bits there are 8 steps per side, so a slope of 1/8 reaches just one step and 1/16
        // only half a step, which is refused. With a single bit nothing is left beside the sign.
        if (bits < 2 || slope * std::ldexp(1.0, bits - 1) < 1.0)
            kq::refuse(q, where, "with a negative_slope below one step of the grid (its bottom value is off the grid)");
        return kq::signed_format(bits, std::ldexp(1.0, integer - (bits - 1)));
    }
    if (k == "quantized_po2") {
        // Signed powers of two are no uniform grid: weights keep them as floats.
        if (!for_weights) kq::refuse(q, where, "on activations (powers of two are no grid of a format)");
        // The result is not used, only the check: with fewer than 2 bits the exponent range worked
        // out in qkeras_quantize_weights would have a negative number of bits.
        kq::check_bits(kq::int_of(q.arg("bits", 0, Value(8)), q, "bits", where), q, where, 2);
        kq::check_no_noise(q, where);
        const Value rounding = q.arg("log2_rounding", 4, Value("rnd"));
        // Making sure here that this is a text lets qkeras_quantize_weights call as_string on it
        // directly.
        if (!rounding.is_string() || (rounding.as_string() != "rnd" && rounding.as_string() != "floor"))
            throw InvalidModelError(fmt::format("{}: {} has log2_rounding {}, neither 'rnd' nor 'floor'", where, q.text(), rounding.repr()));
        return AIFormat::get_default_float32();
    }
    if (k == "quantized_tanh") {
        const int bits = kq::check_bits(kq::int_of(q.arg("bits", 0, Value(8)), q, "bits", where), q, where, 2);
        // Values in [-1, 1): 2^(bits-1) steps on each side.
        return kq::signed_format(bits, std::ldexp(1.0, 1 - bits));
    }
    // Scaled values (a number or a per-channel fit) keep their exact values as floats.
    if (k == "binary" || k == "stochastic_binary") {
        const bool use_01 = k == "binary" && kq::truthy(q.arg("use_01", 0, Value(false)));
        // binary has use_01 in front of alpha, so its alpha is at index 1. stochastic_binary has
        // no use_01 and its alpha is at index 0. The same shift appears in
        // qkeras_quantize_weights.
        if (kq::alpha_of(q, where, k == "binary" ? 1 : 0, for_weights).kind != kq::Alpha::Kind::UNIT)
            return AIFormat::get_default_float32();
        return use_01 ? kq::unsigned_format(1, 1.0) : kq::minus_plus_one();
    }
    // ternary: -1, 0 and +1.
    if (kq::alpha_of(q, where, 0, for_weights).kind != kq::Alpha::Kind::UNIT) return AIFormat::get_default_float32();
    // Two signed bits hold codes -2 to 1. Only -1, 0 and 1 are produced by ternary_code.
    return kq::signed_format(2, 1.0);
}

// Returns the quantised values as real numbers in the shape and dtype of the input, not as integer
// codes. The kernel then holds exactly what the float model computes with.
NdArrayPtr qkeras_quantize_weights(const KerasQuantizer& q, const NdArray& values, const std::string& where) {
    // The format check refuses what is not built, with the same message.
    const AIFormatPtr format = qkeras_compute_output_format(q, where, true);
    std::vector<double> v = values.to_doubles();
    const std::size_t channels = kq::channels_of(values);
    if (q.kind == "quantized_bits") {
        // Codes round(x / step), ties to even, within the code range (one less at the bottom when
        // symmetric), times a fixed alpha.
        const int bits = kq::int_of(q.arg("bits", 0, Value(8)), q, "bits", where);
        const int integer = kq::int_of(q.arg("integer", 1, Value(0)), q, "integer", where);
        const bool keep_negative = kq::truthy(q.arg("keep_negative", 3, Value(true)));
        // Only value is needed, because the format check has already refused an automatic alpha
        // for this kind.
        const double alpha = kq::alpha_of(q, where, 4, true).value;
        const double step = std::ldexp(1.0, integer - (bits - (keep_negative ? 1 : 0)));
        const bool symmetric = kq::truthy(q.arg("symmetric", 2, Value(0)));
        // With 4 bits and a sign, top is 7 and bottom is -8, or -7 when symmetric. Without a sign
        // the codes run from 0 to 15.
        const double top = std::ldexp(1.0, bits - (keep_negative ? 1 : 0)) - 1.0;
        const double bottom = keep_negative ? -(top + 1.0) + (symmetric ? 1.0 : 0.0) : 0.0;
        // With 4 bits and integer 0 the step is 0.125: 0.3 becomes code 2.4, rounds to 2 and gives
        // 0.25, and 1.2 becomes 10, is clamped to 7 and gives 0.875. alpha applies after the
        // clamp, so it stretches the range as well: alpha 2 raises the top to 1.75.
        for (double& x : v) x = alpha * std::clamp(std::nearbyint(x / step), bottom, top) * step;
    } else if (q.kind == "binary" || q.kind == "stochastic_binary") {
        // At inference both take sign(x), with +1 for 0 (the 0/1 form: 1 from 0 up), times alpha.
        const bool use_01 = q.kind == "binary" && kq::truthy(q.arg("use_01", 0, Value(false)));
        const kq::Alpha alpha = kq::alpha_of(q, where, q.kind == "binary" ? 1 : 0, true);
        std::vector<double> code(v.size());
        // The codes come before the scale, because an automatic scale is fitted to them.
        for (std::size_t i = 0; i < v.size(); ++i) code[i] = use_01 ? (v[i] >= 0.0 ? 1.0 : 0.0) : (v[i] >= 0.0 ? 1.0 : -1.0);
        // A fixed alpha is spread over all channels, so the last step is the same for fixed and
        // fitted scales. For an automatic alpha these are fillers that the fit replaces.
        std::vector<double> scale(channels, alpha.value);
        if (alpha.kind == kq::Alpha::Kind::AUTO || alpha.kind == kq::Alpha::Kind::AUTO_PO2) {
            kq::check_automatic_alpha(q, values, where);
            scale = kq::fitted_scale(v, code, channels, alpha.kind == kq::Alpha::Kind::AUTO_PO2);
        }
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = scale[i % channels] * code[i];
    } else if (q.kind == "ternary" || q.kind == "stochastic_ternary") {
        // ternary, and stochastic_ternary at inference: sign(x) where |x| reaches the threshold
        // (0.33 unless given), times alpha. An automatic alpha starts from 2/3 of each channel's
        // largest magnitude, then alternates the threshold (half the scale, on x rounded to the
        // scale's grid) and the least-squares scale, `number_of_unrolls` times.
        const kq::Alpha alpha = kq::alpha_of(q, where, 0, true);
        const bool automatic = alpha.kind == kq::Alpha::Kind::AUTO || alpha.kind == kq::Alpha::Kind::AUTO_PO2;
        std::vector<double> code(v.size());
        std::vector<double> scale(channels, alpha.value);
        if (!automatic) {
            const Value t = q.arg("threshold", 1, Value());
            // A threshold of None means the default, so it is tested before number_of, which would
            // throw on it.
            const double threshold = t.is_none() ? 0.33 : kq::number_of(t, q, "threshold", where);
            for (std::size_t i = 0; i < v.size(); ++i) code[i] = kq::ternary_code(v[i], threshold);
        } else {
            // The automatic alpha works out its own thresholds from the scale, so a given one
            // would be ignored. It is refused instead.
            if (!q.arg("threshold", 1, Value()).is_none())
                throw InvalidModelError(fmt::format("{}: {} has both an automatic alpha and a threshold", where, q.text()));
            kq::check_automatic_alpha(q, values, where);
            // stochastic_ternary has one more argument ahead of number_of_unrolls than ternary
            // has.
            const std::size_t unroll_index = q.kind == "ternary" ? 3 : 4;
            const int unrolls = kq::int_of(q.arg("number_of_unrolls", unroll_index, Value(5)), q, "number_of_unrolls", where);
            // Without a single pass the codes would all keep their initial zero, and so would the
            // whole kernel.
            if (unrolls < 1)
                throw InvalidModelError(fmt::format("{}: {} has number_of_unrolls {}: the automatic alpha needs at least one",
                                                    where, q.text(), unrolls));
            const bool po2 = alpha.kind == kq::Alpha::Kind::AUTO_PO2;
            std::vector<double> largest(channels, 0.0);
            for (std::size_t i = 0; i < v.size(); ++i) largest[i % channels] = std::max(largest[i % channels], std::fabs(v[i]));
            // The first guess only. For one channel [0.9, 0.4, 0.2] the largest magnitude is 0.9
            // and the scale starts at 0.6.
            for (std::size_t c = 0; c < channels; ++c) scale[c] = po2 ? kq::po2_of(2.0 * largest[c] / 3.0) : 2.0 * largest[c] / 3.0;
            for (int n = 0; n < unrolls; ++n) {
                for (std::size_t i = 0; i < v.size(); ++i) {
                    // Each pass takes its thresholds from the scales of the pass before, which is
                    // why scale changes only after the whole loop over the elements.
                    const double s = scale[i % channels];
                    // A zero channel gives 0 / 0: no code reaches the threshold, as in the float model.
                    const double rounded = s * std::nearbyint(v[i] / s);
                    // For [0.9, 0.4, 0.2] at scale 0.6 the rounded values are 1.2, 0.6 and 0, so
                    // the codes are 1, 1 and 0. The rounded value only decides whether a code is
                    // set. The sign comes from the original value.
                    code[i] = std::fabs(rounded) >= s / 2.0 ? kq::ternary_code(v[i], 0.0) : 0.0;
                }
                // Those codes give (1.3 / 3) / (2 / 3), a scale of about 0.65. The next pass finds
                // the same codes, so the channel ends as [0.65, 0.65, 0].
                scale = kq::fitted_scale(v, code, channels, po2);
            }
        }
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = scale[i % channels] * code[i];
    } else if (q.kind == "quantized_po2") {
        // sign(x) (+1 for 0) times 2^e, e = round (or floor) of log2 |x|, of log2 sqrt|x| doubled
        // under quadratic_approximation, within the exponents that bits - 1 give (one of them for
        // the exponent's sign unless max_value is at most 1); |x| is capped at max_value first and
        // below 1e-7 takes the smallest exponent.
        const int bits = kq::int_of(q.arg("bits", 0, Value(8)), q, "bits", where);
        const Value max_arg = q.arg("max_value", 1, Value());
        const bool capped = !max_arg.is_none();
        const double max_value = capped ? kq::number_of(max_arg, q, "max_value", where) : 0.0;
        if (capped && max_value < 0.0)
            throw InvalidModelError(fmt::format("{}: {} has max_value {}, below zero", where, q.text(), max_arg.repr()));
        const bool quadratic = kq::truthy(q.arg("quadratic_approximation", 3, Value(false)));
        const bool floor_rounding = q.arg("log2_rounding", 4, Value("rnd")).as_string() == "floor";
        // With no cap, or a cap above 1, exponents above zero can occur and one bit goes to their
        // sign. With a cap of at most 1 that bit widens the range instead.
        const int exponent_sign = !capped || max_value > 1.0 ? 1 : 0;
        const int effect_bits = bits - 1 - exponent_sign;
        // With 4 bits and no cap, effect_bits is 2 and the exponents run from -4 to 3. With
        // max_value 1 it is 3 and they run from -8 to 7, where the cap holds the results at 1 or
        // below.
        const double min_exp = -std::ldexp(1.0, effect_bits);
        double max_exp = std::ldexp(1.0, effect_bits) - 1.0;
        // Makes the upper limit even: 3 becomes 2.
        if (quadratic) max_exp = 2.0 * std::floor(max_exp / 2.0);
        for (double& x : v) {
            const double sign = x >= 0.0 ? 1.0 : -1.0;
            const double magnitude = std::fabs(x);
            double e = min_exp;
            // Keeps the logarithm away from zero. A weight of 0 ends as the smallest positive
            // power of two, since the format has no zero.
            if (magnitude >= kq::kEpsilon) {
                double m = capped && magnitude >= max_value ? max_value : magnitude;
                if (quadratic) m = std::sqrt(m);
                const double l = std::log2(m);
                // With 4 bits, 0.2 has log2 -2.32: rounding gives -2 and the value 0.25, floor
                // gives -3 and 0.125. In the quadratic case the square root halves the exponent,
                // and the doubling after the clamp restores it.
                e = std::clamp(floor_rounding ? std::floor(l) : std::nearbyint(l), min_exp, max_exp) * (quadratic ? 2.0 : 1.0);
            }
            x = sign * std::exp2(e);
        }
    } else {
        // quantized_tanh ends here: it has an output format but no rule for weights.
        kq::refuse(q, where, "as a weight or bias quantiser");
    }
    return kq::same_kind(values, v);
}

// The Larq counterpart of qkeras_compute_output_format. larq_get_params_quantizer calls it first
// with for_weights set and counts on a valid mode and bit count afterwards.
AIFormatPtr larq_compute_output_format(const KerasQuantizer& q, const std::string& where, bool for_weights) {
    const std::string& k = q.kind;
    if (!kq::larq_kinds().contains(k))
        kq::refuse(q, where, "is not supported (Larq quantisers: ste_sign, approx_sign, swish_sign, magnitude_aware_sign, ste_heaviside, dorefa)");
    if (k == "ste_sign" || k == "approx_sign" || k == "swish_sign") return kq::minus_plus_one();
    if (k == "magnitude_aware_sign") {
        // Signs times the mean magnitude of each output channel: the kernel keeps float values.
        if (for_weights) return AIFormat::get_default_float32();
        kq::refuse(q, where, "on activations (its scale is the mean magnitude of the data)");
    }
    if (k == "ste_heaviside") return kq::unsigned_format(1, 1.0);
    // A mode that is not a text becomes an empty one, which the test below refuses with the value
    // as given. The check also lets larq_get_params_quantizer call as_string on mode without a
    // test.
    const std::string mode = q.arg("mode", 1, Value("activations")).is_string() ? q.arg("mode", 1, Value("activations")).as_string() : "";
    if (mode != "activations" && mode != "weights")
        throw InvalidModelError(fmt::format("{}: {} has mode {}, neither 'activations' nor 'weights'", where, q.text(),
                                            q.arg("mode", 1, Value()).repr()));
    if (k == "dorefa_quantizer") {
        const int bits = kq::check_bits(kq::int_of(q.arg("k_bit", 0, Value(2)), q, "k_bit", where), q, where);
        const double levels = std::ldexp(1.0, bits) - 1.0;
        // Activations: [0, 1] in 2^k - 1 steps. Weights: 2n/(2^k - 1) - 1, a grid without zero
        // that only a zero point of -0.5 reads; formats carry one for a single bit only (the +-1
        // format), so wider weights keep their exact values as floats.
        if (mode == "activations") return kq::unsigned_format(bits, 1.0 / levels, AIQuantizerType::DOREFA);
        if (bits == 1) return kq::minus_plus_one();
        return AIFormat::get_default_float32();
    }
    // The tool's own DoReFa: signed grids of 2^(1-k) (activations) and 1/(2^(k-1) - 1) (weights).
    const int bits = kq::check_bits(kq::int_of(q.arg("k_bit", 0, Value(8)), q, "k_bit", where), q, where, mode == "weights" ? 2 : 1);
    if (mode == "activations") return kq::signed_format(bits, std::ldexp(1.0, 1 - bits), AIQuantizerType::DOREFA);
    // For 8 bits the step is 1/127, so code 127 stands for exactly 1.
    return kq::signed_format(bits, 1.0 / (std::ldexp(1.0, bits - 1) - 1.0), AIQuantizerType::DOREFA);
}

// Returns a function that quantises a layer's parameters in place. It replaces the first array,
// the kernel, and leaves the others, such as a bias, as they are. The array is replaced and not
// written to, so other holders of the old one keep their values. An empty list is left alone. The
// functions capture their settings by value and do not depend on q or where after the return.
std::optional<KerasParamsQuantizer> larq_get_params_quantizer(const KerasQuantizer& q, const std::string& where) {
    // The format check refuses what is not built, with the same message.
    (void)larq_compute_output_format(q, where, true);
    const std::string k = q.kind;
    const std::string w = where;
    if (k == "ste_sign" || k == "approx_sign" || k == "swish_sign")
        return KerasParamsQuantizer([](std::vector<NdArrayPtr>& params) {
            if (params.empty()) return;
            params[0] = kq::same_kind(*params[0], kq::larq_sign(params[0]->to_doubles()));
        });
    if (k == "magnitude_aware_sign")
        return KerasParamsQuantizer([](std::vector<NdArrayPtr>& params) {
            if (params.empty()) return;
            const NdArray& kernel = *params[0];
            const std::vector<double> v = kernel.to_doubles();
            // Every index of the last axis is a channel. For a vector this differs from
            // channels_of: each element is a channel of its own, so its mean is its own magnitude.
            const std::size_t channels = kernel.shape().empty() ? 1 : static_cast<std::size_t>(kernel.shape().back());
            std::vector<double> mean(channels, 0.0);
            for (std::size_t i = 0; i < v.size(); ++i) mean[i % channels] += std::fabs(v[i]);
            // The max avoids an integer division by zero when the last axis is empty. There are no
            // elements to scale in that case.
            const double per = static_cast<double>(v.size() / std::max<std::size_t>(channels, 1));
            for (double& m : mean) m /= per;
            std::vector<double> out(v.size());
            // A channel holding 0.2 and -0.6 has a mean magnitude of 0.4 and becomes 0.4 and -0.4.
            // A zero takes the plus sign, as in larq_sign.
            for (std::size_t i = 0; i < v.size(); ++i) out[i] = (v[i] >= 0.0 ? 1.0 : -1.0) * mean[i % channels];
            params[0] = kq::same_kind(kernel, out);
        });
    if (k == "ste_heaviside")
        return KerasParamsQuantizer([](std::vector<NdArrayPtr>& params) {
            if (params.empty()) return;
            std::vector<double> v = params[0]->to_doubles();
            // Zero gives 0 here, while the sign quantisers above turn it into +1.
            for (double& x : v) x = x > 0.0 ? 1.0 : 0.0;
            params[0] = kq::same_kind(*params[0], v);
        });
    const std::string mode = q.arg("mode", 1, Value("activations")).as_string();
    if (k == "dorefa_quantizer") {
        const int bits = kq::int_of(q.arg("k_bit", 0, Value(2)), q, "k_bit", where);
        return KerasParamsQuantizer([bits, mode](std::vector<NdArrayPtr>& params) {
            if (params.empty()) return;
            std::vector<double> v = params[0]->to_doubles();
            const double levels = std::ldexp(1.0, bits) - 1.0;
            if (mode == "activations") {
                // The clamp comes first so that the codes stay within 0 and levels. With 2 bits,
                // 0.4 becomes 1.2, rounds to 1 and gives 1/3.
                for (double& x : v) x = std::nearbyint(std::clamp(x, 0.0, 1.0) * levels) / levels;
            } else {
                double largest = 0.0;
                // One maximum for the whole kernel, not one per channel, so it must be complete
                // before any value is changed.
                for (double x : v) largest = std::max(largest, std::fabs(std::tanh(x)));
                for (double& x : v) {
                    // Maps tanh(x) from [-largest, largest] to [0, 1]. In a kernel of zeros the
                    // division would be 0 / 0, so the middle of the range is used directly.
                    const double unit = largest == 0.0 ? 0.5 : std::tanh(x) / (2.0 * largest) + 0.5;
                    // With 2 bits the results are -1, -1/3, 1/3 and 1. A weight of 0 has unit 0.5
                    // and code 1.5, which rounds to the even 2 and gives 1/3.
                    x = 2.0 * (std::nearbyint(unit * levels) / levels) - 1.0;
                }
            }
            params[0] = kq::same_kind(*params[0], v);
        });
    }
    const int bits = kq::int_of(q.arg("k_bit", 0, Value(8)), q, "k_bit", where);
    // Built once here and copied into the function, so bits and mode are fixed before any kernel
    // is seen.
    const QVCustomDoReFa dorefa(bits, mode);
    return KerasParamsQuantizer([dorefa](std::vector<NdArrayPtr>& params) {
        if (params.empty()) return;
        params[0] = kq::same_kind(*params[0], dorefa.call(params[0]->to_doubles()));
    });
}

}  // namespace corvane
