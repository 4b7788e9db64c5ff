// Tensors, shapes, constant arrays and weight formats read from a loaded TFLite model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "irs/objects/ai_format.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

class Context;
class Logger;
class TfliteHelper;

// The tensors of subgraph 0 at `tensor_indices`, in order; an absent entry (-1) stays nullptr so
// the positions keep matching the operator's slots. InvalidModelError for any other index out of
// range.
std::vector<const tflite::Tensor*> extract_tensors(const TfliteModel& model,
                                                   std::span<const std::int32_t> tensor_indices);
std::vector<const tflite::Tensor*> extract_tensors(const TfliteModel& model,
                                                   const flatbuffers::Vector<std::int32_t>* tensor_indices);

// The tensor at input `position` of `op`; nullptr when the operator has fewer inputs or that
// slot is empty (a negative index).
const tflite::Tensor* extract_input_tensor(const TfliteModel& model, const tflite::Operator& op, std::size_t position);

// The tensor's shape; nullopt with a zero-size dimension; () for a scalar, which a tensor without
// a shape vector is.
std::optional<std::vector<std::int64_t>> extract_shape(const tflite::Tensor& tensor);

// The tensor's constant data, nullopt when it has none. Without env._USE_TF_FORMATS quantised
// data are dequantised to float32, per channel along the quantised dimension where the tensor
// holds one scale per channel. The buffer's size is checked against the shape before anything is
// allocated (InvalidModelError naming the tensor).
std::optional<NdArray> extract_array(const TfliteHelper& helper, const Context& context,
                                     const TfliteModel& model, const tflite::Tensor& tensor);

// The constant's data dequantised to float32 whatever env._USE_TF_FORMATS says (a quantised
// weight of an operator that computes in float).
std::optional<NdArray> extract_dequantized_array(const TfliteHelper& helper, const Context& context,
                                                 const TfliteModel& model, const tflite::Tensor& tensor);

// The format of a weight tensor (TfliteHelper::to_ir_format).
AIFormatPtr get_tflite_param_format(const tflite::Tensor* weight_tensor, const TfliteHelper& tflite_helper,
                                    const Context& context);

// The format of an operator's integer bias as TFLite's integer kernels read it: they add the
// stored int32 (int64 beside 16-bit data) values and never read the bias zero point, which
// converters write as 0. A nonzero one is taken as 0, with a warning naming `what` ("the bias of
// ..."), rather than carried into a record that cannot hold it. Other tensors: get_tflite_param_format.
AIFormatPtr get_tflite_bias_format(const tflite::Tensor* bias_tensor, const TfliteHelper& tflite_helper,
                                   const Context& context, Logger* logger, const std::string& what);

}  // namespace corvane
