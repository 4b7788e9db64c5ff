// The TFLite import of FULLY_CONNECTED and BATCH_MATMUL operators into a matrix-product record
// (and the record of a fused activation).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/layer/ai_layer_description.hpp"
#include "irs/objects/layer/layer_class_info.hpp"

namespace corvane {

class TfliteHelper;
class TfliteModel;
namespace tflite {
struct Operator;
}

// The Gemm record first (no parameters: the operands arrive as inputs), then the fused
// activation's record when the operator has one; `out_fmts` goes into every record's formats.
// NotImplementedError for a fully connected operator whose weights are stored shuffled.
std::vector<TfliteImportedLayer> import_tflite_gemm(const TfliteModel& model, const tflite::Operator& raw_layer,
                                                    const TfliteHelper& tflite_helper,
                                                    const std::vector<std::pair<std::string, AIFormatPtr>>& out_fmts);

// The ONNX import of Gemm, MatMul and LinearRegressor nodes: `layer_info` is the map
// {"attr": {ONNX attribute name: value}}; a linear regressor's "coefficients" become a
// (targets, n) array with B transposed, its "intercepts" a (targets) array.
std::vector<AILayerDescription> import_onnx_gemm(const OnnxImportCall& call);

// 0 for both operators; AssertionError "Unexpected tflite layer type: {}({})" otherwise.
int gemm_tflite_params_count(const std::string& layer_type, int layer_version);

}  // namespace corvane
