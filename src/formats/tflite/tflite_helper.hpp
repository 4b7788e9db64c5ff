// Names and data formats of the codes a TFLite model stores: operator types and versions,
// fused activations, paddings, element types, quantisation and the tensor's `AIFormat`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "irs/objects/ai_format.hpp"
#include "formats/tflite/tflite_model.hpp"

namespace corvane {

class Context;

// Scales, zero points and quantiser kind of a quantised tensor, with the axis that per-channel
// values run along.
struct TfliteQuantization {
    std::vector<double> scales;
    std::vector<std::int64_t> zero_points;
    AIQuantizerType quantizer_type = AIQuantizerType::UNIFORM;
    int quantized_dimension = 0;
};

// The tensor's quantisation; nullopt without a record or with no scale.
std::optional<TfliteQuantization> _get_quantization(const tflite::Tensor& tensor);

// Whether the run keeps the model's own element types and quantised formats.
bool use_tf_formats(const Context& context);

class TfliteHelper {
public:
    TfliteHelper();

    // The operator's type: the builtin operator's member name (upper case), or a custom
    // operator's custom code as stored. The code is the larger of the deprecated and the current
    // code field, as files written before codes above 127 existed keep it in the former.
    std::string get_layer_type(const TfliteModel& model, const tflite::Operator& layer) const;
    int get_layer_version(const TfliteModel& model, const tflite::Operator& layer) const;

    // Lower-case activation name of a code, or of a name given as text.
    std::string get_nl(int activation) const;
    std::string get_nl(std::string_view activation) const;

    // Lower-case padding name ("same", "valid") of an options table with a padding field.
    template <class Options>
    std::string get_padding(const Options& options) const {
        return padding_name(static_cast<int>(options.padding()));
    }
    std::string padding_name(int code) const;

    // Element-type name ("float32", "int8", ...); KeyError for a type without one.
    std::string get_dtype(const tflite::Tensor& tensor) const;

    // The tensor's format: the shared float32 format for float32 tensors and whenever the run
    // does not keep the model's formats; otherwise the element type's format with the tensor's
    // scales and zero points. nullptr for no tensor.
    AIFormatPtr to_ir_format(const Context& context, const tflite::Tensor* tensor) const;

    const std::map<int, std::string>& layer_name_map() const { return layer_name_map_; }
    const std::map<int, std::string>& nl_name_map() const { return nl_name_map_; }
    const std::map<int, std::string>& pad_name_map() const { return pad_name_map_; }
    const std::map<int, std::string>& type_name_map() const { return type_name_map_; }

private:
    std::map<int, std::string> layer_name_map_;
    std::map<int, std::string> nl_name_map_;
    std::map<int, std::string> pad_name_map_;
    std::map<int, std::string> type_name_map_;
};

}  // namespace corvane
