// What the operator walk needs of a TFLite operator before any layer class is involved: which
// inputs are activations, what an input that no layer produces yet becomes (a graph input or a
// constant), the formats of the outputs, and the operator types that no class imports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "irs/objects/ai_format.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

class Context;
class TfliteHelper;

// The activation inputs of an operator whose layer class takes `params_count` of its inputs as
// parameters: n >= 0 the last n, n < 0 the first -n. Absent entries (nullptr) stay in place.
// InvalidModelError naming the operator when it has fewer inputs than the class's parameters.
std::vector<const tflite::Tensor*> get_layer_inputs(const std::vector<const tflite::Tensor*>& inputs,
                                                    int params_count, const std::string& operator_text);

// [0, 2, 1], [0, 2, 3, 1], [0, 2, 3, 4, 1], [0, 2, 3, 4, 5, 1]: channels at position 1 moved last.
bool is_channel_first_permutation(const std::vector<std::int64_t>& perm);

// The element-wise operators whose operands TFLite broadcasts against each other by trailing axes.
bool broadcasts_operands(const std::string& operator_type);

// The layer a tensor that no layer produces yet becomes.
struct TfliteSourceTensor {
    // A constant (its data), or a graph input.
    std::optional<NdArray> data;
    // The constant's dimensions, or the graph input's shape.
    std::vector<std::int64_t> shape;
    // Graph inputs only: false when the first user transposes it from channels at position 1 to
    // channels last with a constant permutation.
    bool channel_last = true;
    // Constants and graph inputs first read by a broadcasting operator only (0 otherwise): the
    // rank of its widest tensor.
    // TFLite aligns operands by their trailing axes, so a constant of lower rank holds the last
    // axes of that shape (a [C] vector beside [1, H, W, C] is the channel axis, not a batch).
    std::size_t operator_rank = 0;
    // Graph inputs only: the first user takes positions along the leading axis (the data and the
    // coordinate lists of a GATHER_ND), so that axis holds data, not samples of a batch.
    bool leading_axis_indexed = false;
    bool is_constant() const { return data.has_value(); }
    // Constants only: the buffer the data is stored in (`tflite_constant_origin`).
    std::string origin;
};

// Where a constant tensor's data is stored, "tflite:buffer:<index>" (tensors of one buffer share
// it), or "tflite:tensor:<name>" for data of no buffer of the file.
std::string tflite_constant_origin(const TfliteModel& model, const tflite::Tensor& tensor);

// The record of `tensor`, first used by `raw_layer`. NotImplementedError "Tensor '<name>' of shape
// ... holds no elements" for a graph input of a zero size (an empty or missing shape is a scalar).
TfliteSourceTensor tflite_input_record(const TfliteHelper& helper, const Context& context,
                                       const TfliteModel& model, const tflite::Tensor& tensor,
                                       const tflite::Operator& raw_layer);

// The record of a graph input or a constant that is a model output and that no operator reads:
// the tensor as it stands (channel-last, no operator's rank).
TfliteSourceTensor tflite_output_source_record(const TfliteHelper& helper, const Context& context,
                                               const TfliteModel& model, const tflite::Tensor& tensor);

// "out_<i>" -> format of output i, in output order.
std::vector<std::pair<std::string, AIFormatPtr>> get_layer_formats(const TfliteHelper& helper, const Context& context,
                                                                   const std::vector<const tflite::Tensor*>& outputs);

// The operator types of subgraph 0 that `is_supported` refuses, each once, sorted.
std::vector<std::string> unsupported_operator_types(const TfliteHelper& helper, const TfliteModel& model,
                                                    const std::function<bool(const std::string&)>& is_supported);
// "Unsupported layer types: A, B, stopping."
std::string unsupported_types_message(const std::vector<std::string>& types);

}  // namespace corvane
