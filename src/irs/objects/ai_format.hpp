// Tensor data formats: how the elements of a tensor or array are stored.
//
// `AIFormat` is a small value type: kind, bit size, optional quantiser kind and optional scale
// and zero-point lists (one entry per tensor, or one per channel). Formats are copied freely;
// the one float32 format that many holders share is handed out as `AIFormatPtr`
// (`std::shared_ptr<const AIFormat>`), so no holder can change it under the others' feet.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "core/ai_enum.hpp"
#include "utilities/dtype.hpp"

namespace corvane {

#define CORVANE_AI_FORMAT_TYPE_MEMBERS(X) X(FLOAT) X(LUT_FLOAT) X(SIGNED) X(UNSIGNED) X(BOOL) X(STRING)
// Kind of a format; flag values FLOAT 1, LUT_FLOAT 2, SIGNED 4, UNSIGNED 8, BOOL 16, STRING 32.
CORVANE_AI_ENUM(AIFormatType, CORVANE_AI_FORMAT_TYPE_MEMBERS);

#define CORVANE_AI_QUANTIZER_TYPE_MEMBERS(X) X(DOREFA) X(UNIFORM)
// Quantiser that produced a quantised integer format; DOREFA 1, UNIFORM 2.
CORVANE_AI_ENUM(AIQuantizerType, CORVANE_AI_QUANTIZER_TYPE_MEMBERS);

#define CORVANE_AI_FORMAT_OBJECTS_MEMBERS(X) \
    X(FORMAT_TYPE) X(BIT_SIZE) X(QUANTIZER_TYPE) X(SCALE) X(ZERO) X(STRING)
// Entries a format record holds (`AIFormat::has_entry`). STRING is never stored.
CORVANE_AI_ENUM(AIFormatObjects, CORVANE_AI_FORMAT_OBJECTS_MEMBERS);

// ONNX `TensorProto` element types a format maps to (values as ONNX numbers them, so callers can
// cast to onnx::TensorProto_DataType without this header pulling in ONNX).
enum class OnnxElementType : int {
    FLOAT = 1,
    UINT8 = 2,
    INT8 = 3,
    INT32 = 6,
    INT64 = 7,
    UINT32 = 12,
    UINT64 = 13,
};
std::string_view onnx_element_type_name(OnnxElementType t);

// One zero point: an integer code, or a floating-point value (the -0.5 of the binary +-1 format,
// or a 4-bit zero point that arrives as a float and is truncated). Integers convert implicitly,
// so `{0}`, `{128, 3}` and `{-0.5}` all read as expected. Equality is numeric (2 == 2.0).
class AIZeroPoint {
public:
    constexpr AIZeroPoint() = default;
    template <std::integral I>
    constexpr AIZeroPoint(I v) : int_(static_cast<std::int64_t>(v)), float_(static_cast<double>(v)) {}
    constexpr AIZeroPoint(double v) : int_(truncate(v)), float_(v), is_float_(true) {}

    constexpr bool is_float() const { return is_float_; }
    // The value as a double (exact for integers up to 2**53).
    constexpr double value() const { return float_; }
    // The integer code; a floating-point zero point truncated toward zero.
    constexpr std::int64_t as_int() const { return int_; }

    bool operator==(const AIZeroPoint& o) const {
        return (!is_float_ && !o.is_float_) ? int_ == o.int_ : float_ == o.float_;
    }
    // Decimal for integers, Python's float text for floats ("-0.5", "2.0").
    std::string str() const;

private:
    // Toward zero; values outside int64 (or NaN) give 0 rather than undefined behaviour.
    static constexpr std::int64_t truncate(double v) {
        return (v > -9.2233720368547758e18 && v < 9.2233720368547758e18) ? static_cast<std::int64_t>(v)
                                                                          : 0;
    }
    std::int64_t int_ = 0;
    double float_ = 0.0;
    bool is_float_ = false;
};

// The sizes an integer predicate asks about: one bit size, a list of them, or any size.
class AIBitSizes {
public:
    AIBitSizes(int size) : sizes_{size} {}
    AIBitSizes(std::initializer_list<int> sizes) : sizes_(sizes) {}
    explicit AIBitSizes(std::vector<int> sizes) : sizes_(std::move(sizes)) {}
    static AIBitSizes any() {
        AIBitSizes s{std::vector<int>{}};
        s.any_ = true;
        return s;
    }
    bool matches(int bit_size) const;

private:
    std::vector<int> sizes_;
    bool any_ = false;
};

// Range of values a format covers. Integer ranges (storage codes, bool) are exact; the others
// are floating-point bounds (float32 limits, float64 limits, or the real range of a quantised
// integer format). `low`/`high` hold every kind as doubles.
struct AIValueRange {
    enum class Kind { FLOAT32, FLOAT64, REAL, INTEGER };
    Kind kind = Kind::INTEGER;
    double low = 0.0;
    double high = 0.0;
    __int128 int_low = 0;   // INTEGER only
    __int128 int_high = 0;  // INTEGER only

    bool is_integer() const { return kind == Kind::INTEGER; }
    bool operator==(const AIValueRange&) const = default;
};

// Integer and fractional bits of the Qm.n split of a format's value range.
struct AIQmn {
    int integer_bits = 0;
    int fractional_bits = 0;
    bool is_signed = false;
    bool operator==(const AIQmn&) const = default;
};

class AIFormat;
using AIFormatPtr = std::shared_ptr<const AIFormat>;

class AIFormat {
public:
    // Scales and zero points are given together with a quantiser kind, or not at all; empty
    // lists count as not given. Throws AssertionError for a refused combination.
    AIFormat(AIFormatType format_type, int size, std::vector<double> scale = {},
             std::vector<AIZeroPoint> zero = {},
             std::optional<AIQuantizerType> quantizer_type = std::nullopt);

    // The one shared float32 format (FLOAT, 32 bits, nothing else); the same object every call.
    static const AIFormatPtr& get_default_float32();

    // A format for an element type of the array facility (by type or by its numpy name).
    // Throws NotImplementedError for a type without a format.
    static AIFormat build_from_numpy(DType dtype, std::vector<double> scales = {},
                                     std::vector<AIZeroPoint> zeros = {},
                                     std::optional<AIQuantizerType> quantizer_type = std::nullopt);
    static AIFormat build_from_numpy(std::string_view dtype, std::vector<double> scales = {},
                                     std::vector<AIZeroPoint> zeros = {},
                                     std::optional<AIQuantizerType> quantizer_type = std::nullopt);

    // A format from one record {"format": {"class", "type", "params"}} of a quantisation
    // description. Float records give the shared float32 format. Malformed records raise
    // ConfigurationError.
    static AIFormatPtr build_from_json_v2(const nlohmann::ordered_json& quant);

    // Export record of the format: the object base's record of its entries ("this_type",
    // "format_type", "bit_size", then "quantizer_type", "scale", "zero" where set). A new
    // object every call; `builder` is handed down unused.
    nlohmann::ordered_json to_ir() const;
    nlohmann::ordered_json to_ir(const nlohmann::ordered_json& builder) const;

    // --- kind and sizes ---
    AIFormatType get_format_type() const { return format_type_; }
    int get_bit_size() const { return bit_size_; }
    // Bits one element takes in the generated C code.
    int get_c_bit_size() const;
    // "UINT8", "UINT16", "INT8" or "INT16" for quantised 8/16-bit integers.
    std::string get_scheme() const;
    OnnxElementType get_tensorproto_format() const;
    // numpy name of the element type that holds the format's values ("int8", "float32", ...).
    std::string get_numpy_format() const;
    DType get_dtype() const;
    AIQmn get_qmn_values(bool allow_negative_values, std::optional<int> max_bits = std::nullopt,
                         std::optional<int> min_bits = std::nullopt) const;

    // --- predicates ---
    std::optional<AIQuantizerType> get_quantizer_type() const { return quantizer_type_; }
    bool is_float() const { return format_type_ == AIFormatType::FLOAT; }
    bool is_compressed() const { return format_type_ == AIFormatType::LUT_FLOAT; }
    bool is_signed() const { return format_type_ == AIFormatType::SIGNED; }
    bool is_unsigned() const { return format_type_ == AIFormatType::UNSIGNED; }
    bool is_bool() const { return format_type_ == AIFormatType::BOOL; }
    bool is_string() const { return format_type_ == AIFormatType::STRING; }
    // SIGNED/UNSIGNED with both scales and zero points present (values not examined).
    bool is_quantized_integer(const AIBitSizes& size = 8) const;
    // SIGNED/UNSIGNED with neither scales nor zero points.
    bool is_non_quantized_integer(const AIBitSizes& size = AIBitSizes::any()) const;
    // Quantised 1-bit format with scale [2] and zero point [-0.5]: codes stand for -1 and +1.
    bool is_minus_plus_one() const;

    // New format of the other sign; zero points shift by half the code range of the new size.
    AIFormat to_signed() const;
    AIFormat to_unsigned() const;

    // --- scales, zero points, ranges ---
    AIValueRange get_value_range(bool consider_scale_zero = true) const;
    const std::optional<std::vector<double>>& get_scale() const { return scale_; }
    std::vector<double> get_scale(std::vector<double> default_value) const {
        return scale_ ? *scale_ : std::move(default_value);
    }
    const std::optional<std::vector<AIZeroPoint>>& get_zero() const { return zero_; }
    std::vector<AIZeroPoint> get_zero(std::vector<AIZeroPoint> default_value) const {
        return zero_ ? *zero_ : std::move(default_value);
    }
    // Zero points as integer codes (floats truncated); empty when absent.
    std::vector<std::int64_t> get_zero_ints() const;
    // Replace one list as given: no length comparison, no folding of uniform lists.
    void set_scale(std::vector<double> values);
    void set_zero(std::vector<AIZeroPoint> values);
    bool has_entry(AIFormatObjects key) const;

    // --- C descriptors ---
    std::string get_c_format() const;
    std::string get_c_buffer_format(const std::optional<std::string>& prefix = std::nullopt) const;
    std::string get_c_type() const;
    std::string get_c_type_desc() const;

    // --- texts, equality, hash ---
    std::string get_desc() const;
    std::string get_short_name() const;
    std::string get_conv_type() const;
    std::string get_qkeras_declaration() const;
    // "(SIGNED, 8 bit, C Size: 8 bits Scales: [0.5] Zeros: [0] Quantizer: UNIFORM)"
    std::string str() const;
    bool operator==(const AIFormat& rhs) const;
    // [format type value, bit size]; scales, zero points and quantiser do not enter.
    std::array<std::int64_t, 2> hash_values() const;
    std::size_t hash() const;

private:
    void _set_scale_zero(std::vector<double> scale, std::vector<AIZeroPoint> zero);

    AIFormatType format_type_;
    int bit_size_;
    std::optional<AIQuantizerType> quantizer_type_;
    std::optional<std::vector<double>> scale_;
    std::optional<std::vector<AIZeroPoint>> zero_;
};

std::string to_string(const AIFormat& f);
std::ostream& operator<<(std::ostream& os, const AIFormat& f);

}  // namespace corvane

template <>
struct std::hash<corvane::AIFormat> {
    std::size_t operator()(const corvane::AIFormat& f) const { return f.hash(); }
};

template <>
struct fmt::formatter<corvane::AIFormat> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const corvane::AIFormat& f, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(std::string_view(f.str()), ctx);
    }
};
