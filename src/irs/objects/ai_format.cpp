#include "irs/objects/ai_format.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

namespace {

using T = AIFormatType;

// Python's float text (repr): messages and texts quote values the way the reports do.
std::string float_text(double v) { return py::float_repr(v); }

std::string ai_format_list_text(const std::vector<double>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + float_text(v[i]);
    return s + "]";
}

std::string ai_format_list_text(const std::vector<AIZeroPoint>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i].str();
    return s + "]";
}

// (kind, bit size) -> text tables, looked up by the exact pair.
struct PairRow {
    AIFormatType type;
    int bits;
    std::string_view text;
};

template <std::size_t N>
const PairRow* find_row(const std::array<PairRow, N>& table, AIFormatType t, int bits) {
    for (const auto& r : table)
        if (r.type == t && r.bits == bits) return &r;
    return nullptr;
}

struct DTypeRow {
    std::string_view name;
    AIFormatType type;
    int bits;
};

// Element-type names of the array facility -> (kind, bit size). 64-bit integers become 32-bit.
constexpr std::array<DTypeRow, 12> kDtypeToFormat{{
    {"int4", T::SIGNED, 4},     {"uint8", T::UNSIGNED, 8},   {"int8", T::SIGNED, 8},
    {"uint16", T::UNSIGNED, 16}, {"int16", T::SIGNED, 16},   {"uint32", T::UNSIGNED, 32},
    {"int32", T::SIGNED, 32},   {"uint64", T::UNSIGNED, 32}, {"int64", T::SIGNED, 32},
    {"float32", T::FLOAT, 32},  {"float64", T::FLOAT, 64},   {"bool", T::BOOL, 8},
}};

// (kind, bit size) -> element type holding the values: sub-byte in 8 bits, 24 bits in 32.
constexpr std::array<PairRow, 15> kFormatToDtype{{
    {T::SIGNED, 1, "int8"},     {T::UNSIGNED, 2, "uint8"},   {T::SIGNED, 2, "int8"},
    {T::UNSIGNED, 4, "uint8"},  {T::SIGNED, 4, "int8"},      {T::UNSIGNED, 8, "uint8"},
    {T::SIGNED, 8, "int8"},     {T::UNSIGNED, 16, "uint16"}, {T::SIGNED, 16, "int16"},
    {T::UNSIGNED, 32, "uint32"}, {T::SIGNED, 32, "int32"},   {T::UNSIGNED, 24, "uint32"},
    {T::SIGNED, 24, "int32"},   {T::FLOAT, 32, "float32"},   {T::BOOL, 8, "bool"},
}};

struct OnnxRow {
    AIFormatType type;
    int bits;
    OnnxElementType onnx;
};
using O = OnnxElementType;
constexpr std::array<OnnxRow, 13> kOnnxTable{{
    {T::FLOAT, 32, O::FLOAT},     {T::UNSIGNED, 2, O::UINT8},   {T::SIGNED, 2, O::INT8},
    {T::UNSIGNED, 4, O::UINT8},   {T::SIGNED, 4, O::INT8},      {T::UNSIGNED, 8, O::UINT8},
    {T::SIGNED, 8, O::INT8},      {T::UNSIGNED, 24, O::UINT32}, {T::SIGNED, 24, O::INT32},
    {T::UNSIGNED, 32, O::UINT32}, {T::SIGNED, 32, O::INT32},    {T::UNSIGNED, 64, O::UINT64},
    {T::SIGNED, 64, O::INT64},
}};

constexpr std::array<PairRow, 19> kCFormat{{
    {T::FLOAT, 32, "LISIDUL_FORMAT_FLOAT"},
    {T::SIGNED, 1, "LISIDUL_FORMAT_S1"},
    {T::UNSIGNED, 2, "LISIDUL_FORMAT_U2"},
    {T::SIGNED, 2, "LISIDUL_FORMAT_S2"},
    {T::UNSIGNED, 4, "LISIDUL_FORMAT_U4"},
    {T::SIGNED, 4, "LISIDUL_FORMAT_S4"},
    {T::UNSIGNED, 8, "LISIDUL_FORMAT_U8"},
    {T::SIGNED, 8, "LISIDUL_FORMAT_S8"},
    {T::UNSIGNED, 16, "LISIDUL_FORMAT_U16"},
    {T::SIGNED, 16, "LISIDUL_FORMAT_S16"},
    {T::UNSIGNED, 24, "LISIDUL_FORMAT_U24"},
    {T::SIGNED, 24, "LISIDUL_FORMAT_S24"},
    {T::UNSIGNED, 32, "LISIDUL_FORMAT_U32"},
    {T::SIGNED, 32, "LISIDUL_FORMAT_S32"},
    {T::SIGNED, 64, "LISIDUL_FORMAT_S64"},
    {T::UNSIGNED, 64, "LISIDUL_FORMAT_U64"},
    {T::LUT_FLOAT, 4, "LISIDUL_FORMAT_LUT4_FLOAT"},
    {T::LUT_FLOAT, 8, "LISIDUL_FORMAT_LUT8_FLOAT"},
    {T::BOOL, 8, "LISIDUL_FORMAT_BOOL"},
}};

constexpr std::array<PairRow, 15> kCBufferFormat{{
    {T::FLOAT, 32, "FORMAT_FLOAT"},         {T::FLOAT, 64, "FORMAT_DOUBLE"},
    {T::UNSIGNED, 1, "FORMAT_U1"},          {T::SIGNED, 1, "FORMAT_S1"},
    {T::UNSIGNED, 8, "FORMAT_U8"},          {T::SIGNED, 8, "FORMAT_S8"},
    {T::UNSIGNED, 16, "FORMAT_U16"},        {T::SIGNED, 16, "FORMAT_S16"},
    {T::UNSIGNED, 32, "FORMAT_U32"},        {T::SIGNED, 32, "FORMAT_S32"},
    {T::SIGNED, 64, "FORMAT_S64"},          {T::UNSIGNED, 64, "FORMAT_U64"},
    {T::LUT_FLOAT, 4, "FORMAT_LUT4_FLOAT"}, {T::LUT_FLOAT, 8, "FORMAT_LUT8_FLOAT"},
    {T::BOOL, 8, "FORMAT_BOOL"},
}};

constexpr std::array<PairRow, 14> kCType{{
    {T::FLOAT, 32, "ai_float"},   {T::UNSIGNED, 8, "ai_u8"},   {T::SIGNED, 8, "ai_i8"},
    {T::UNSIGNED, 16, "ai_u16"},  {T::SIGNED, 16, "ai_i16"},   {T::UNSIGNED, 32, "ai_u32"},
    {T::SIGNED, 32, "ai_i32"},    {T::UNSIGNED, 64, "ai_u64"}, {T::SIGNED, 64, "ai_i64"},
    {T::LUT_FLOAT, 4, "ai_u8"},   {T::LUT_FLOAT, 8, "ai_u8"},  {T::BOOL, 8, "ai_bool"},
    {T::SIGNED, 1, "ai_pbits"},   {T::STRING, 0, "ai_float"},
}};

struct StorageRow {
    std::string_view word;
    AIFormatType type;
    int bits;
};
// Storage words of quantisation descriptions; 64-bit words keep 64 bits here.
constexpr std::array<StorageRow, 16> kStorageToFormat{{
    {"U1", T::UNSIGNED, 1},   {"S1", T::SIGNED, 1},   {"U2", T::UNSIGNED, 2},
    {"S2", T::SIGNED, 2},     {"U4", T::UNSIGNED, 4}, {"S4", T::SIGNED, 4},
    {"U8", T::UNSIGNED, 8},   {"S8", T::SIGNED, 8},   {"U16", T::UNSIGNED, 16},
    {"S16", T::SIGNED, 16},   {"U24", T::UNSIGNED, 24}, {"S24", T::SIGNED, 24},
    {"U32", T::UNSIGNED, 32}, {"S32", T::SIGNED, 32}, {"U64", T::UNSIGNED, 64},
    {"S64", T::SIGNED, 64},
}};

std::string not_supported(const AIFormat& f) { return fmt::format("Not supported type {}", f.str()); }

// Code bounds of an n-bit integer format, exact: SIGNED -2**(n-1)..2**(n-1)-1, else 0..2**n-1.
std::pair<__int128, __int128> code_bounds(bool is_signed, int n) {
    const __int128 m = static_cast<__int128>(1) << n;
    if (is_signed) {
        const __int128 half = m / 2;
        return {-half, half - 1};
    }
    return {0, m - 1};
}

using ojson = nlohmann::ordered_json;

// Python's name of a parsed JSON value's type, for messages.
std::string json_type_name(const ojson& v) {
    switch (v.type()) {
        case ojson::value_t::null: return "NoneType";
        case ojson::value_t::boolean: return "bool";
        case ojson::value_t::number_integer:
        case ojson::value_t::number_unsigned: return "int";
        case ojson::value_t::number_float: return "float";
        case ojson::value_t::string: return "str";
        case ojson::value_t::array: return "list";
        case ojson::value_t::object: return "dict";
        default: return "object";
    }
}

std::string json_text(const ojson& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_float()) return float_text(v.get<double>());
    if (v.is_null()) return "None";
    return v.dump();
}

[[noreturn]] void invalid_params(const std::string& why) {
    throw ConfigurationError("Invalid quantization parameters: " + why);
}

const StorageRow& storage_row(const ojson& word) {
    if (word.is_string()) {
        const auto w = word.get<std::string>();
        for (const auto& r : kStorageToFormat)
            if (r.word == w) return r;
    }
    // A user's description: name the word and the accepted ones rather than a bare key error.
    std::string accepted;
    for (const auto& r : kStorageToFormat) accepted += (accepted.empty() ? "" : ", ") + std::string(r.word);
    invalid_params(fmt::format("unknown storage type '{}' (expected one of {})", json_text(word), accepted));
}

// Constructor checks that come before scales and zero points are looked at.
void check_arguments(AIFormatType format_type, int size, bool scale_set, bool zero_set,
                     const std::optional<AIQuantizerType>& quantizer_type,
                     const std::function<std::string()>& zero_text,
                     const std::function<std::string()>& scale_text) {
    const bool quant_set = quantizer_type.has_value();
    if ((scale_set || zero_set || quant_set) && format_type != T::SIGNED &&
        format_type != T::UNSIGNED) {
        throw AssertionError(fmt::format(
            "Setting scale, zero or quantizer_type for non integer type ({}): {} {} {}", format_type,
            zero_text(), scale_text(), quant_set ? to_string(*quantizer_type) : std::string("None")));
    }
    const int count = int(scale_set) + int(zero_set) + int(quant_set);
    if (count == 1 || count == 2)
        throw AssertionError("Setting scale, zero, and quantizer must be set at the same time");
    if (size < 0) throw AssertionError("Size must be >= 0");
    if (format_type == T::STRING && size != 0)
        throw AssertionError(
            fmt::format("Invalid bit size for AIFormatType.STRING: {} (must be 0)", size));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Small types

std::string_view onnx_element_type_name(OnnxElementType t) {
    switch (t) {
        case O::FLOAT: return "FLOAT";
        case O::UINT8: return "UINT8";
        case O::INT8: return "INT8";
        case O::INT32: return "INT32";
        case O::INT64: return "INT64";
        case O::UINT32: return "UINT32";
        case O::UINT64: return "UINT64";
    }
    return "?";
}

std::string AIZeroPoint::str() const { return is_float_ ? float_text(float_) : std::to_string(int_); }

bool AIBitSizes::matches(int bit_size) const {
    if (any_) return true;
    return std::find(sizes_.begin(), sizes_.end(), bit_size) != sizes_.end();
}

// ---------------------------------------------------------------------------------------------
// Construction

AIFormat::AIFormat(AIFormatType format_type, int size, std::vector<double> scale,
                   std::vector<AIZeroPoint> zero, std::optional<AIQuantizerType> quantizer_type)
    : format_type_(format_type), bit_size_(size), quantizer_type_(quantizer_type) {
    check_arguments(
        format_type, size, !scale.empty(), !zero.empty(), quantizer_type,
        [&] { return zero.empty() ? std::string("None") : ai_format_list_text(zero); },
        [&] { return scale.empty() ? std::string("None") : ai_format_list_text(scale); });
    _set_scale_zero(std::move(scale), std::move(zero));
}

const AIFormatPtr& AIFormat::get_default_float32() {
    // Const: a change through one holder would otherwise reach every float tensor.
    static const AIFormatPtr shared = std::make_shared<const AIFormat>(AIFormatType::FLOAT, 32);
    return shared;
}

void AIFormat::_set_scale_zero(std::vector<double> scale, std::vector<AIZeroPoint> zero) {
    if (scale.size() != zero.size())
        throw AssertionError(fmt::format("Scale and zero point size must match: {} != {}",
                                         scale.size(), zero.size()));
    if (bit_size_ != 1 && format_type_ != T::STRING && !zero.empty()) {
        std::optional<std::vector<AIZeroPoint>> given;  // as received, for the message
        if (get_bit_size() == 4 && zero.front().is_float()) {
            // 4-bit zero points may arrive as floats: truncate toward zero, then check them like
            // any other (a truncated value outside the code range would corrupt every value).
            given = zero;
            for (auto& z : zero) z = AIZeroPoint(z.as_int());
        }
        const AIValueRange r = get_value_range();
        bool ok = true;
        for (const auto& z : zero) {
            if (z.is_float() || (r.is_integer() && (z.as_int() < r.int_low || z.as_int() > r.int_high)))
                ok = false;
        }
        if (!ok)
            throw AssertionError(fmt::format("Value of zero not correct: {}", ai_format_list_text(given ? *given : zero)));
    }
    const bool scales_uniform =
        !scale.empty() && std::all_of(scale.begin(), scale.end(), [&](double s) { return s == scale.front(); });
    const bool zeros_uniform =
        !zero.empty() && std::all_of(zero.begin(), zero.end(), [&](const AIZeroPoint& z) { return z == zero.front(); });
    if (scales_uniform && zeros_uniform) {
        scale_ = std::vector<double>{scale.front()};
        zero_ = std::vector<AIZeroPoint>{zero.front()};
    } else if (!scale.empty() && !zero.empty()) {
        scale_ = std::move(scale);
        zero_ = std::move(zero);
    }
}

AIFormat AIFormat::build_from_numpy(DType dtype, std::vector<double> scales,
                                    std::vector<AIZeroPoint> zeros,
                                    std::optional<AIQuantizerType> quantizer_type) {
    return build_from_numpy(dtype_name(dtype), std::move(scales), std::move(zeros), quantizer_type);
}

AIFormat AIFormat::build_from_numpy(std::string_view dtype, std::vector<double> scales,
                                    std::vector<AIZeroPoint> zeros,
                                    std::optional<AIQuantizerType> quantizer_type) {
    for (const auto& r : kDtypeToFormat)
        if (r.name == dtype) return AIFormat(r.type, r.bits, std::move(scales), std::move(zeros), quantizer_type);
    std::string names;
    for (const auto& r : kDtypeToFormat) names += fmt::format("{}'{}'", names.empty() ? "" : ", ", r.name);
    throw NotImplementedError(fmt::format("Unexpected numpy.dtype: {} ([{}])", dtype, names));
}

AIFormatPtr AIFormat::build_from_json_v2(const nlohmann::ordered_json& quant) {
    if (!quant.is_object() || !quant.contains("format") || !quant.at("format").is_object())
        throw ConfigurationError("Invalid quantization file.");
    const ojson& entry = quant.at("format");
    std::string word = "Float";
    if (entry.contains("class")) {
        const ojson& c = entry.at("class");
        if (!c.is_string()) throw ConfigurationError("Missing quantization parameters.");
        word = c.get<std::string>();
    }
    if (word == "Float" || word == "float32") return get_default_float32();
    if (word == "Bool" || word == "bool") return std::make_shared<const AIFormat>(T::BOOL, 8);
    const bool integer = word == "Integer" || word == "integer";
    if ((!integer && word != "fxp") || !entry.contains("params") || !entry.contains("type"))
        throw ConfigurationError("Missing quantization parameters.");
    const ojson& params = entry.at("params");
    const ojson& type_word = entry.at("type");

    if (!integer) {  // fixed point: [a, n, b], n fractional bits
        if (!params.is_array() || params.size() != 3)
            throw ConfigurationError("Invalid quantization parameters");
        const ojson& n = params.at(1);
        if (!n.is_number())
            invalid_params(fmt::format("the number of fractional bits must be a number, got {}", json_text(n)));
        const auto& row = storage_row(type_word);
        return std::make_shared<const AIFormat>(row.type, row.bits,
                                                std::vector<double>{std::pow(2.0, -n.get<double>())},
                                                std::vector<AIZeroPoint>{0}, AIQuantizerType::UNIFORM);
    }

    if (params == ojson::array({nullptr, nullptr})) {
        const auto& row = storage_row(type_word);
        return std::make_shared<const AIFormat>(row.type, row.bits);
    }
    if (!params.is_array() || params.size() != 2 || !params.at(0).is_array() || !params.at(1).is_array())
        invalid_params(fmt::format("expected [null, null] or [scales, zero points], got {}", params.dump()));
    const ojson& jscales = params.at(0);
    ojson jzeros = params.at(1);
    if (jzeros.empty()) jzeros = ojson(std::vector<int>(jscales.size(), 0));
    const auto& row = storage_row(type_word);
    if (row.type == T::SIGNED && row.bits == 32 && jscales.size() == 1 && jzeros.size() == 1 &&
        jscales[0].is_number() && jscales[0].get<double>() == 1.0 && jzeros[0].is_number() &&
        jzeros[0].get<double>() == 0.0)
        return std::make_shared<const AIFormat>(T::SIGNED, 32);

    // The constructor's checks, in its order, on the values as the description types them.
    check_arguments(row.type, row.bits, !jscales.empty(), !jzeros.empty(), AIQuantizerType::UNIFORM,
                    [&] { return jzeros.dump(); }, [&] { return jscales.dump(); });
    if (jscales.size() != jzeros.size())
        throw AssertionError(fmt::format("Scale and zero point size must match: {} != {}",
                                         jscales.size(), jzeros.size()));
    std::vector<double> scales;
    for (const auto& s : jscales) {
        if (!s.is_number_float())
            throw AssertionError(fmt::format("Scale type of {} is {}", json_text(s), json_type_name(s)));
        scales.push_back(s.get<double>());
    }
    std::vector<AIZeroPoint> zeros;
    for (const auto& z : jzeros) {
        if (z.is_number_integer() && !z.is_number_unsigned()) {
            zeros.emplace_back(z.get<std::int64_t>());
        } else if (z.is_number_unsigned() &&
                   z.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            zeros.emplace_back(static_cast<std::int64_t>(z.get<std::uint64_t>()));
        } else if (z.is_number_float()) {
            zeros.emplace_back(z.get<double>());
        } else {
            throw AssertionError(fmt::format("Value of zero not correct: {}", jzeros.dump()));
        }
    }
    return std::make_shared<const AIFormat>(row.type, row.bits, std::move(scales), std::move(zeros),
                                            AIQuantizerType::UNIFORM);
}

nlohmann::ordered_json AIFormat::to_ir(const nlohmann::ordered_json& /*builder*/) const {
    return to_ir();
}

nlohmann::ordered_json AIFormat::to_ir() const {
    // The object base's record of the stored entries; a format adds nothing of its own.
    ojson record = ojson::object();
    record["this_type"] = "FORMAT";
    record["format_type"] = to_string(format_type_);
    record["bit_size"] = bit_size_;
    if (quantizer_type_) record["quantizer_type"] = to_string(*quantizer_type_);
    if (scale_) record["scale"] = *scale_;
    if (zero_) {
        ojson zeros = ojson::array();
        for (const auto& z : *zero_) {
            if (z.is_float())
                zeros.push_back(z.value());
            else
                zeros.push_back(z.as_int());
        }
        record["zero"] = std::move(zeros);
    }
    return record;
}

// ---------------------------------------------------------------------------------------------
// Predicates and sign counterparts

bool AIFormat::is_quantized_integer(const AIBitSizes& size) const {
    return (is_signed() || is_unsigned()) && scale_.has_value() && zero_.has_value() &&
           size.matches(get_bit_size());
}

bool AIFormat::is_non_quantized_integer(const AIBitSizes& size) const {
    return (is_signed() || is_unsigned()) && !scale_.has_value() && !zero_.has_value() &&
           size.matches(get_bit_size());
}

bool AIFormat::is_minus_plus_one() const {
    return is_quantized_integer(1) && *scale_ == std::vector<double>{2.0} &&
           *zero_ == std::vector<AIZeroPoint>{-0.5};
}

namespace {
// Zero points of the other sign: shifted by half the code range of `c_bits`
// (128 for 8 bits, 32768 for 16, 8 for 4).
std::vector<AIZeroPoint> shift_zero_points(const std::vector<AIZeroPoint>& zeros, int c_bits, int sign) {
    const __int128 shift = c_bits >= 1 ? (static_cast<__int128>(1) << (c_bits - 1)) : 0;
    std::vector<AIZeroPoint> out;
    out.reserve(zeros.size());
    for (const auto& z : zeros) {
        if (z.is_float()) {
            out.emplace_back(z.value() + sign * static_cast<double>(shift));
        } else {
            const __int128 v = static_cast<__int128>(z.as_int()) + sign * shift;
            if (v < std::numeric_limits<std::int64_t>::min() || v > std::numeric_limits<std::int64_t>::max())
                throw OverflowError(fmt::format("zero point {} does not fit after the sign change", z.str()));
            out.emplace_back(static_cast<std::int64_t>(v));
        }
    }
    return out;
}
}  // namespace

AIFormat AIFormat::to_signed() const {
    if (!is_unsigned()) throw AssertionError(str());
    if (!zero_) throw AssertionError(fmt::format("Format {} has no zero points to convert", str()));
    const int c_bits = get_c_bit_size();
    return AIFormat(T::SIGNED, c_bits, scale_.value_or(std::vector<double>{}),
                    shift_zero_points(*zero_, c_bits, -1), quantizer_type_);
}

AIFormat AIFormat::to_unsigned() const {
    if (!is_signed()) throw AssertionError(str());
    if (!zero_) throw AssertionError(fmt::format("Format {} has no zero points to convert", str()));
    const int c_bits = get_c_bit_size();
    return AIFormat(T::UNSIGNED, c_bits, scale_.value_or(std::vector<double>{}),
                    shift_zero_points(*zero_, c_bits, +1), quantizer_type_);
}

// ---------------------------------------------------------------------------------------------
// Scales, zero points and ranges

AIValueRange AIFormat::get_value_range(bool consider_scale_zero) const {
    const AIFormatType t = get_format_type();
    const int n = get_bit_size();
    AIValueRange r;
    if ((t == T::FLOAT && n == 32) || t == T::LUT_FLOAT) {
        r.kind = AIValueRange::Kind::FLOAT32;
        r.low = std::numeric_limits<float>::lowest();
        r.high = std::numeric_limits<float>::max();
        return r;
    }
    if (t == T::FLOAT && n == 64) {
        r.kind = AIValueRange::Kind::FLOAT64;
        r.low = std::numeric_limits<double>::lowest();
        r.high = std::numeric_limits<double>::max();
        return r;
    }
    const bool quantized = is_quantized_integer(AIBitSizes::any());
    const auto unexpected = [&] {
        return NotImplementedError(fmt::format("Unexpected combination {} {} bit", t, n));
    };
    if (consider_scale_zero && quantized) {
        if (n > 64) throw unexpected();
        const std::size_t pairs = std::min(scale_->size(), zero_->size());
        if (pairs == 0)
            throw ValueError(fmt::format("No scale and zero point pair to give the range of {}", str()));
        r.kind = AIValueRange::Kind::REAL;
        r.low = std::numeric_limits<double>::infinity();
        r.high = -std::numeric_limits<double>::infinity();
        const auto [q_low, q_high] = code_bounds(t == T::SIGNED, n);
        for (std::size_t i = 0; i < pairs; ++i) {
            const double s = (*scale_)[i];
            const AIZeroPoint& z = (*zero_)[i];
            double lo, hi;
            if (z.is_float()) {
                lo = (static_cast<double>(q_low) - z.value()) * s;
                hi = (static_cast<double>(q_high) - z.value()) * s;
            } else {
                lo = static_cast<double>(q_low - z.as_int()) * s;
                hi = static_cast<double>(q_high - z.as_int()) * s;
            }
            r.low = std::min(r.low, lo);
            r.high = std::max(r.high, hi);
        }
        return r;
    }
    if (quantized || is_non_quantized_integer()) {
        if (n > 64) throw unexpected();
        const auto [lo, hi] = code_bounds(t == T::SIGNED, n);
        r.kind = AIValueRange::Kind::INTEGER;
        r.int_low = lo;
        r.int_high = hi;
        r.low = static_cast<double>(lo);
        r.high = static_cast<double>(hi);
        return r;
    }
    if (t == T::BOOL) {
        r.kind = AIValueRange::Kind::INTEGER;
        r.int_low = 0;
        r.int_high = 1;
        r.low = 0.0;
        r.high = 1.0;
        return r;
    }
    throw unexpected();
}

std::vector<std::int64_t> AIFormat::get_zero_ints() const {
    std::vector<std::int64_t> out;
    if (zero_)
        for (const auto& z : *zero_) out.push_back(z.as_int());
    return out;
}

void AIFormat::set_scale(std::vector<double> values) { scale_ = std::move(values); }

void AIFormat::set_zero(std::vector<AIZeroPoint> values) { zero_ = std::move(values); }

bool AIFormat::has_entry(AIFormatObjects key) const {
    switch (key) {
        case AIFormatObjects::FORMAT_TYPE:
        case AIFormatObjects::BIT_SIZE: return true;
        case AIFormatObjects::QUANTIZER_TYPE: return quantizer_type_.has_value();
        case AIFormatObjects::SCALE: return scale_.has_value();
        case AIFormatObjects::ZERO: return zero_.has_value();
        case AIFormatObjects::STRING: return false;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Sizes and element types

int AIFormat::get_c_bit_size() const {
    const int size = get_bit_size();
    const AIFormatType kind = get_format_type();
    if (is_quantized_integer(1)) return 1;
    if (is_quantized_integer(4)) return 4;
    if (is_quantized_integer(AIBitSizes::any())) return (size + 7) / 8 * 8;
    if (size == 4) return kind == T::LUT_FLOAT ? 4 : 8;
    if (size % 8 != 0) throw AssertionError(fmt::format("Type format is {}. Size is {}", kind, size));
    return size;
}

std::string AIFormat::get_scheme() const {
    const bool q8 = is_quantized_integer(8);
    if (!q8 && !is_quantized_integer(16)) throw AssertionError("Type of format_type is AIFormatType");
    if (is_unsigned()) return q8 ? "UINT8" : "UINT16";
    return q8 ? "INT8" : "INT16";
}

OnnxElementType AIFormat::get_tensorproto_format() const {
    const AIFormatType t = get_format_type();
    const int n = get_bit_size();
    for (const auto& r : kOnnxTable)
        if (r.type == t && r.bits == n) return r.onnx;
    throw NotImplementedError(not_supported(*this));
}

std::string AIFormat::get_numpy_format() const {
    const AIFormatType t = get_format_type();
    const int n = get_bit_size();
    if (const auto* r = find_row(kFormatToDtype, t, n)) return std::string(r->text);
    std::string table;
    for (const auto& row : kFormatToDtype)
        table += fmt::format("{}({}, {}): '{}'", table.empty() ? "" : ", ", row.type, row.bits, row.text);
    throw NotImplementedError(
        fmt::format("No dtype for ({} {} bit). Supported dtype are {{{}}}", t, n, table));
}

DType AIFormat::get_dtype() const { return *dtype_from_name(get_numpy_format()); }

AIQmn AIFormat::get_qmn_values(bool allow_negative_values, std::optional<int> max_bits,
                               std::optional<int> min_bits) const {
    const AIValueRange r = get_value_range();
    const double largest = std::max(std::fabs(r.low), std::fabs(r.high));
    // A range of zeros only needs no integer bit (log2(0) has no value).
    int integer_bits = largest > 0.0 ? static_cast<int>(std::ceil(std::log2(largest))) : 0;
    int available = get_c_bit_size();
    if (max_bits) available = std::min(available, *max_bits);
    if (min_bits) available = std::max(available, *min_bits);
    if (is_signed()) available -= 1;
    if (!allow_negative_values) {
        if (integer_bits > available)
            integer_bits = available;
        else if (integer_bits < 0)
            integer_bits = 0;
    }
    return AIQmn{integer_bits, available - integer_bits, is_signed()};
}

// ---------------------------------------------------------------------------------------------
// C descriptors

std::string AIFormat::get_c_format() const {
    const AIFormatType t = get_format_type();
    const int n = get_bit_size();
    if (const auto* r = find_row(kCFormat, t, n)) return std::string(r->text);
    throw NotImplementedError(not_supported(*this));
}

std::string AIFormat::get_c_buffer_format(const std::optional<std::string>& prefix) const {
    const AIFormatType t = get_format_type();
    const int n = get_bit_size();
    const auto* r = find_row(kCBufferFormat, t, n);
    if (!r) throw NotImplementedError(not_supported(*this));
    const std::string joined = fmt::format("{}_{}", prefix ? *prefix : std::string("AI_BUFFER"), r->text);
    if (joined == "QVAI_FORMAT_FLOAT") return "QVAI_FORMAT_FLOAT32";
    if (joined == "QVAI_FORMAT_DOUBLE") return "QVAI_FORMAT_FLOAT64";
    return joined;
}

std::string AIFormat::get_c_type() const {
    const AIFormatType t = get_format_type();
    const int n = get_bit_size();
    if (const auto* r = find_row(kCType, t, n)) return std::string(r->text);
    throw NotImplementedError(not_supported(*this));
}

std::string AIFormat::get_c_type_desc() const {
    const AIFormatType t = get_format_type();
    switch (t) {
        case T::FLOAT:
        case T::LUT_FLOAT: get_c_bit_size(); return "float";
        case T::BOOL: get_c_bit_size(); return "bool";
        case T::SIGNED: return fmt::format("int{}_t", get_c_bit_size());
        case T::UNSIGNED: return fmt::format("uint{}_t", get_c_bit_size());
        default: break;
    }
    throw AssertionError(fmt::format("Unexpected type {}", t));
}

// ---------------------------------------------------------------------------------------------
// Texts, equality, hash

std::string AIFormat::get_desc() const {
    const int n = get_bit_size();
    if (is_float()) return fmt::format("float{}", n);
    if (get_format_type() == T::LUT_FLOAT) {
        const int c = get_c_bit_size();
        return fmt::format("c{} (LUT{})", c, c);
    }
    const char sign = get_format_type() == T::SIGNED ? 's' : 'u';
    if (is_quantized_integer(AIBitSizes::any())) {
        if (n < 8) return fmt::format("{}{}/packed", sign, n);
        char symmetry = 'a';
        if (sign == 's')
            symmetry = std::all_of(zero_->begin(), zero_->end(), [](const AIZeroPoint& z) { return z.value() == 0.0; })
                           ? 's'
                           : 'a';
        std::string out = fmt::format("{}{}{}", sign, symmetry, n);
        if (zero_->size() != 1) out += fmt::format("/ch({})", zero_->size());
        return out;
    }
    if (is_non_quantized_integer()) return fmt::format("{}{}", sign, n);
    if (is_bool()) return "bool";
    if (is_string()) return "string";
    throw AssertionError(fmt::format("Unexpected type {}", get_format_type()));
}

std::string AIFormat::get_short_name() const {
    if (is_minus_plus_one()) return "s1";
    const int c = get_c_bit_size();
    if (c == 1) return "sq1";
    if (get_bit_size() == 4) return is_signed() ? "s4" : "u4";
    if (is_signed()) return fmt::format("s{}", c);
    if (is_unsigned()) return fmt::format("u{}", c);
    if (is_float()) return fmt::format("f{}", c);
    if (is_bool()) return "b";
    throw AssertionError(fmt::format("Unexpected type {}", str()));
}

std::string AIFormat::get_conv_type() const {
    const int c = get_c_bit_size();
    if (is_float()) return fmt::format("f{}", c);
    if (get_format_type() == T::LUT_FLOAT) return fmt::format("c{}", c);
    if (is_quantized_integer(AIBitSizes::any()) || is_non_quantized_integer()) return fmt::format("i{}", c);
    if (is_bool()) return fmt::format("b{}", c);
    throw AssertionError(fmt::format("Unexpected type {}", str()));
}

std::string AIFormat::get_qkeras_declaration() const {
    if (is_float()) return "None";
    const auto refuse = [&] {
        return NotImplementedError(fmt::format("Format {} is not supported in qkeras exporter", str()));
    };
    if (!is_signed()) throw refuse();
    if (is_minus_plus_one()) return "binary(alpha=1)";
    if (quantizer_type_ != AIQuantizerType::UNIFORM || !scale_ || scale_->size() != 1) throw refuse();
    const double s = scale_->front();
    // A scale that is not a positive finite number has no power of two: refuse it as unsupported.
    if (!(s > 0.0) || !std::isfinite(s)) throw refuse();
    const double p = std::log2(s);
    const int bits = get_c_bit_size();
    if (std::floor(p) != p || p >= 0.0 || -p >= bits) throw refuse();
    const int k = static_cast<int>(-p);
    return fmt::format("'quantized_bits({}, {}, alpha=1)'", bits, bits - k - 1);
}

std::string AIFormat::str() const {
    std::string out = fmt::format("({}, {} bit, C Size: {} bits", get_format_type(), get_bit_size(),
                                  get_c_bit_size());
    if (scale_ && !scale_->empty()) {
        if (scale_->size() > 1)
            out += " Scales[0:2]: " + float_text((*scale_)[0]) + "," + float_text((*scale_)[1]);
        else
            out += " Scales: " + ai_format_list_text(*scale_);
    }
    if (zero_ && !zero_->empty()) {
        if (zero_->size() > 1)
            out += " Zeros[0:2]: " + (*zero_)[0].str() + "," + (*zero_)[1].str();
        else
            out += " Zeros: " + ai_format_list_text(*zero_);
    }
    if (quantizer_type_) out += " Quantizer: " + to_string(*quantizer_type_);
    return out + ")";
}

bool AIFormat::operator==(const AIFormat& rhs) const {
    if (is_non_quantized_integer() && rhs.is_non_quantized_integer())
        return bit_size_ == rhs.bit_size_ && format_type_ == rhs.format_type_;
    return format_type_ == rhs.format_type_ && bit_size_ == rhs.bit_size_ &&
           quantizer_type_ == rhs.quantizer_type_ && scale_ == rhs.scale_ && zero_ == rhs.zero_;
}

std::array<std::int64_t, 2> AIFormat::hash_values() const {
    return {static_cast<std::int64_t>(ai_enum_value(format_type_)), bit_size_};
}

std::size_t AIFormat::hash() const {
    const auto v = hash_values();
    std::size_t h = std::hash<std::int64_t>{}(v[0]);
    h ^= std::hash<std::int64_t>{}(v[1]) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

std::string to_string(const AIFormat& f) { return f.str(); }

std::ostream& operator<<(std::ostream& os, const AIFormat& f) { return os << f.str(); }

}  // namespace corvane
