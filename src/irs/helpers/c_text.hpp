// Text fragments of the generated C sources: booleans, flags, pointers, tensor pointer lists, the
// run-time library's flag values and enumeration names, node-kind descriptions, runtime array and
// tensor initialisers, and the per-channel shifts of fixed-point kernels.
//
// Floating-point literals are written as Python writes floats ("0.5", "1e-05"); not-a-number and
// the infinities become the C99 <math.h> macros NAN and INFINITY, so a file holding such values
// must include <math.h>.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utilities/nd_array.hpp"
#include "utilities/py_format.hpp"

namespace corvane {
class AITensor;
}

namespace corvane::c_text {

// --- flags and constants of the run-time library ---

// Header bytes counted for each weight buffer; also the switch of the weight-blob sign-off.
inline constexpr std::int64_t AI_COOL_HEADER = 0;
inline constexpr std::uint32_t AI_COOL_MAGIC = 0xA1C001A1u;
inline constexpr std::int64_t AI_FLAG_NONE = 0;
inline constexpr std::int64_t AI_BUFFER_META_HAS_INTQ_INFO = 0x1;
inline constexpr std::int64_t TEGEZOTH_HAS_INTQ_INFO = AI_BUFFER_META_HAS_INTQ_INFO;
inline constexpr std::int64_t AI_LAYER_IS_STATEFUL = 0x1000000;
inline constexpr std::int64_t AI_LAYER_HAS_INIT_FUNC = 0x1;
inline constexpr std::int64_t AI_LAYER_HAS_UPDATE_FUNC = 0x2;
inline constexpr std::int64_t AI_LAYER_HAS_DESTROY_FUNC = 0x4;
// The C null pointer in generated text.
inline constexpr std::string_view NULL_PTR = "NULL";

// C names of the shape axes, by position.
inline constexpr std::array<std::string_view, 4> DIMENSION_MAP = {
    "AI_SHAPE_HEIGHT", "AI_SHAPE_WIDTH", "AI_SHAPE_CHANNEL", "AI_SHAPE_IN_CHANNEL"};

// An insertion-ordered table from model attribute texts to C enumeration names. The tables are
// constant-initialised, so registries built during static initialisation may read them.
using CNameEntry = std::pair<std::string_view, std::string_view>;
struct CNameTable {
    std::span<const CNameEntry> entries;
    // KeyError naming the key when it is not in the table.
    std::string_view at(std::string_view key) const;
    bool contains(std::string_view key) const;
};
namespace detail {
inline constexpr std::array<CNameEntry, 5> kScatterNdReduction{{
    {"none", "AI_SCATTER_ND_NONE"},
    {"add", "AI_SCATTER_ND_OPERATION"},
    {"mul", "AI_SCATTER_ND_OPERATION"},
    {"max", "AI_SCATTER_ND_OPERATION"},
    {"min", "AI_SCATTER_ND_OPERATION"},
}};
inline constexpr std::array<CNameEntry, 5> kUpsampleMode{{
    {"zeros", "AI_UPSAMPLE_ZEROS"},
    {"nearest", "AI_UPSAMPLE_NEAREST"},
    {"bilinear", "AI_UPSAMPLE_BILINEAR"},
    {"trilinear", "AI_UPSAMPLE_TRILINEAR"},
    {"linear", "AI_UPSAMPLE_BILINEAR"},
}};
inline constexpr std::array<CNameEntry, 6> kCoordTransfMode{{
    {"half_pixel", "AI_HALF_PIXEL"},
    {"pytorch_half_pixel", "AI_PYTORCH_HALF_PIXEL"},
    {"align_corners", "AI_ALIGN_CORNERS"},
    {"asymmetric", "AI_ASYMMETRIC"},
    {"tf_half_pixel_for_nn", "AI_TF_HALF_PIXEL_FOR_NN"},
    {"tf_crop_and_resize", "AI_TF_CROP_AND_RESIZE"},
}};
inline constexpr std::array<CNameEntry, 4> kResizeMode{{
    {"zeros", "AI_RESIZE_ZEROS"},
    {"nearest", "AI_RESIZE_NEAREST"},
    {"linear", "AI_RESIZE_LINEAR"},
    {"cubic", "AI_RESIZE_CUBIC"},
}};
inline constexpr std::array<CNameEntry, 4> kNearestMode{{
    {"round_prefer_floor", "AI_ROUND_PREFER_FLOOR"},
    {"round_prefer_ceil", "AI_ROUND_PREFER_CEIL"},
    {"floor", "AI_ROUND_FLOOR"},
    {"ceil", "AI_ROUND_CEIL"},
}};
}  // namespace detail
inline constexpr CNameTable SCATTER_ND_REDUCTION{detail::kScatterNdReduction};
inline constexpr CNameTable UPSAMPLE_MODE{detail::kUpsampleMode};
inline constexpr CNameTable COORD_TRANSF_MODE{detail::kCoordTransfMode};
inline constexpr CNameTable RESIZE_MODE{detail::kResizeMode};
inline constexpr CNameTable NEAREST_MODE{detail::kNearestMode};

// "Conv2D (0x103)", "UNKNOW (0x123)": the node kind of a run-time node-type code (low 16 bits).
std::string node_type_to_str(std::int64_t ltype);

// --- literals and pointer lists ---

// Bytes taken by `count` elements of `c_size` bits each followed by `padding_bits` bits.
std::int64_t get_array_byte_size(double count, double c_size, double padding_bits = 0);
std::string to_bool(bool condition);
// "0x" and lower-case hex digits ("-0x1f" for negatives); no value gives "0x0".
std::string to_hex(std::optional<std::int64_t> value);
inline std::string to_hex() { return to_hex(std::optional<std::int64_t>{}); }
inline std::string to_hex(std::int64_t value) { return to_hex(std::optional<std::int64_t>{value}); }
inline std::string to_hex(int value) { return to_hex(static_cast<std::int64_t>(value)); }
// Floats truncate toward zero first.
std::string to_hex(double value);
// "NULL".
std::string to_ptr();
// A numeric address: the to_hex text.
std::string to_ptr(std::int64_t address);
inline std::string to_ptr(int address) { return to_ptr(static_cast<std::int64_t>(address)); }
// The address of a C object: "&" and the name. The name must be a C lvalue expression made of
// identifiers, digits, '.', '->' and brackets; ValueError otherwise, so no model text can break
// out of the initialiser it lands in.
std::string to_ptr(std::string_view name);
// The count of the values, then the values.
std::vector<py::PyValue> to_qvai_array(const std::vector<py::PyValue>& values);
std::vector<std::string> null_ptr_list(std::int64_t size);
// Appends "NULL" entries up to `size`; never shortens.
void tensor_list_pad(std::vector<std::string>& tensor_list, std::int64_t size);
// Places each pointer text at the position of the parameter name it contains, "NULL" elsewhere,
// padded to `size`. Each text must match exactly one name (a name contained in another matching
// name gives way to the longer one), and no two texts may claim one position; ValueError
// "tensors {} are not in the params list {}" for texts that match no name.
std::vector<std::string> tensor_list_sort(const std::vector<std::string>& tensor_list,
                                          const std::vector<std::string>& params,
                                          std::optional<std::int64_t> size = std::nullopt);

// --- runtime array and tensor initialisers ---

// Element of a runtime array initialiser.
using CArrayElement = std::variant<std::int64_t, double, std::string>;

// "{N, (const T[N]){e1, ..., eN}}", or "{0, NULL}" for no elements. Without `c_type` the
// elements choose: "int32_t" when all are integers, "float" when any is a floating-point number
// (AssertionError "{} is not supported" for texts). ValueError for an integer that the C integer
// element type (int8_t ... uint32_t) cannot hold.
// With "int16_t" and a floating-point first element every element is written "0".
std::string render_c_qvai_array(const std::vector<CArrayElement>& array,
                                const std::optional<std::string>& c_type = std::nullopt);
std::string render_c_qvai_array(const std::vector<std::int64_t>& array,
                                const std::optional<std::string>& c_type = std::nullopt);
std::string render_c_qvai_array(const std::vector<double>& array,
                                const std::optional<std::string>& c_type = std::nullopt);
// Elements in row-major order; float arrays are written as doubles.
std::string render_c_qvai_array(const NdArray& array,
                                const std::optional<std::string>& c_type = std::nullopt);
// The text of one floating-point element (Python's float text, NAN / INFINITY for the others).
std::string c_float_literal(double value);
// The text of a C `float` constant holding `value` rounded to float: the shortest text that reads
// back as that float, with the suffix f ("0.1f", "1e-05f", "0.0f"); NAN / INFINITY for the others.
std::string c_float32_literal(double value);
// A C string literal of `text`, quotes included: backslash, quote, '?' and every byte outside
// printable ASCII escaped (octal), so any name stays one well-formed literal.
std::string c_string_literal(std::string_view text);

// The seven designated members of a runtime tensor initialiser (".size_bytes = ..., ..., .name =
// \"...\""), from the tensor's first array, its format and its input shape in the C view.
std::string render_c_qvai_tensor(const AITensor& tensor);

// --- fixed-point kernels ---

// Per output channel, -round_half_even(log2(weight scale / output scale)). Each scale list holds
// one entry or `n_channels` entries (AssertionError "Invalid output scales lenght" / "Invalid
// weights scales lenght"); scales must be finite and positive (ValueError).
std::vector<double> get_fixed_point_shifts(const std::vector<double>& output_scales,
                                           const std::vector<double>& weights_scales,
                                           std::int64_t n_channels);

}  // namespace corvane::c_text
