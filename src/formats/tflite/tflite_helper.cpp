/*
 * Translates what the TFLite schema stores as codes (operators, activations, paddings, element
 * types) into names, and a tensor's type and quantisation record into an AIFormat. The constructor
 * builds the code-to-name tables once, and the const methods only look codes up in them.
 * to_ir_format combines the other pieces: get_dtype for the type, use_tf_formats to choose between
 * float32 and the stored format, and _get_quantization for scales and zero points. Codes the
 * tables do not know raise KeyError, while unusable contents of the model raise InvalidModelError.
 */
#include "formats/tflite/tflite_helper.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "utilities/text.hpp"

namespace corvane {

namespace {

// Element types that tensors of the model may have, by the schema's member name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypeMap = {{
    {"FLOAT32", "float32"},
    {"INT32", "int32"},
    {"UINT8", "uint8"},
    {"INT64", "int64"},
    {"INT16", "int16"},
    {"INT8", "int8"},
    {"INT4", "int4"},
    {"BOOL", "bool"},
}};

// Code -> member name, as the generated tables list them. Where two names share a code the one
// later in name order wins.
template <class E, std::size_t N>
std::map<int, std::string> build_map(const E (&values)[N], const char* (*name_of)(E)) {
    std::vector<std::pair<std::string, int>> members;
    for (E v : values) {
        std::string name = name_of(v);
        // Values without a name, or with one that starts with an underscore, are left out, so
        // looking up their codes fails unless another name shares the code.
        if (name.empty() || name.front() == '_') continue;
        members.emplace_back(std::move(name), static_cast<int>(v));
    }
    std::sort(members.begin(), members.end());
    std::map<int, std::string> out;
    // Assignment overwrites, so with the names sorted the last one for a code stays.
    for (auto& [name, code] : members) out[code] = name;
    return out;
}

// The returned reference points into the map and lives as long as it does.
const std::string& lookup(const std::map<int, std::string>& map, int code, const char* what) {
    auto it = map.find(code);
    if (it == map.end()) throw KeyError(fmt::format("Unknown TFLite {} code {}", what, code));
    return it->second;
}

}  // namespace

std::optional<TfliteQuantization> _get_quantization(const tflite::Tensor& tensor) {
    const auto* q = tensor.quantization();
    // A record without scales, such as one that holds only a minimum and maximum, counts as not
    // quantised. Callers may therefore rely on at least one scale, but not on a zero point.
    if (!q || !q->scale() || q->scale()->size() == 0) return std::nullopt;
    TfliteQuantization out;
    out.scales.assign(q->scale()->begin(), q->scale()->end());
    if (const auto* zp = q->zero_point()) {
        // The verifier aligns a vector to its length field only: 64-bit elements may sit at 4 bytes.
        out.zero_points.resize(zp->size());
        std::memcpy(out.zero_points.data(), zp->Data(), zp->size() * sizeof(std::int64_t));
    }
    out.quantized_dimension = q->quantized_dimension();
    // A rank-1 tensor with one scale per element is quantised along its only axis, whatever
    // dimension the converter recorded (the model check accepts nothing else of rank 1).
    if (const auto* shape = tensor.shape(); shape && shape->size() == 1 && out.scales.size() > 1) out.quantized_dimension = 0;
    return out;
}

bool use_tf_formats(const Context& context) {
    // An unset option reads as false, which makes float32 the default.
    return option_truthy(context.get_option("env._USE_TF_FORMATS", false));
}

TfliteHelper::TfliteHelper()
    : layer_name_map_(build_map(tflite::EnumValuesBuiltinOperator(), tflite::EnumNameBuiltinOperator)),
      nl_name_map_(build_map(tflite::EnumValuesActivationFunctionType(),
                             tflite::EnumNameActivationFunctionType)),
      pad_name_map_(build_map(tflite::EnumValuesPadding(), tflite::EnumNamePadding)),
      type_name_map_(build_map(tflite::EnumValuesTensorType(), tflite::EnumNameTensorType)) {}

std::string TfliteHelper::get_layer_type(const TfliteModel& model, const tflite::Operator& layer) const {
    const tflite::OperatorCode& code = model.operator_code(layer);
    // The schema first kept the operator in a one-byte field and later added a wider one. Older
    // models fill only the first and leave the second at 0, while codes above 127 put a
    // placeholder of 127 in the first, so the larger is the real code: (3, 0) gives 3 and (127,
    // 150) gives 150.
    const int builtin = std::max<int>(code.deprecated_builtin_code(), static_cast<int>(code.builtin_code()));
    if (builtin != static_cast<int>(tflite::BuiltinOperator::CUSTOM)) {
        return lookup(layer_name_map_, builtin, "builtin operator");
    }
    // A custom operator is known only by its text, so without one there is no layer type to
    // return.
    if (!code.custom_code()) {
        throw InvalidModelError(
            fmt::format("Operator code {} is a custom operator without a custom code", layer.opcode_index()));
    }
    return code.custom_code()->str();
}

int TfliteHelper::get_layer_version(const TfliteModel& model, const tflite::Operator& layer) const {
    return model.operator_code(layer).version();
}

std::string TfliteHelper::get_nl(int activation) const {
    return ascii_lower(lookup(nl_name_map_, activation, "activation"));
}

// For an activation already given by name: it is lowered to match the other overload, without a
// check that the schema has it.
std::string TfliteHelper::get_nl(std::string_view activation) const { return ascii_lower(activation); }

std::string TfliteHelper::padding_name(int code) const { return ascii_lower(lookup(pad_name_map_, code, "padding")); }

std::string TfliteHelper::get_dtype(const tflite::Tensor& tensor) const {
    const std::string& member = lookup(type_name_map_, static_cast<int>(tensor.type()), "tensor type");
    for (const auto& [name, dtype] : kTypeMap)
        if (name == member) return std::string(dtype);
    // Reached by types the schema names but kTypeMap does not list, such as STRING; a code the
    // schema lacks has already failed in lookup.
    throw KeyError(fmt::format("'{}'", member));
}

AIFormatPtr TfliteHelper::to_ir_format(const Context& context, const tflite::Tensor* tensor) const {
    if (!tensor) return nullptr;
    // Read before the float32 shortcut, so an unlisted element type raises KeyError even in a
    // float run.
    const std::string dtype = get_dtype(*tensor);
    // In a float run integer tensors get the float32 format as well, not just quantised ones.
    if (dtype == "float32" || !use_tf_formats(context)) return AIFormat::get_default_float32();
    auto q = _get_quantization(*tensor);
    // Without scales the format is the bare element type, as for an int32 tensor of indices.
    if (!q) return std::make_shared<const AIFormat>(AIFormat::build_from_numpy(dtype));
    std::vector<AIZeroPoint> zeros(q->zero_points.begin(), q->zero_points.end());
    // The numbers come from the model file, so a refusal by the format is reported as a fault of
    // the model, with the tensor's name. Other exceptions pass through unchanged.
    try {
        return std::make_shared<const AIFormat>(
            AIFormat::build_from_numpy(dtype, q->scales, std::move(zeros), q->quantizer_type));
    } catch (const AssertionError& e) {
        // Scales or zero points the format refuses (a zero point outside the type's range...).
        throw InvalidModelError(fmt::format("Tensor '{}' has an unusable quantisation: {}",
                                            tensor->name() ? tensor->name()->str() : std::string(), e.message()));
    }
}

}  // namespace corvane
