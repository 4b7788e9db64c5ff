// What the ONNX-ML classifier and regressor classes (LinearClassifier, SVMRegressor, SVC) share:
// reading the operator's list attributes, the import's checks of the model's opset and input
// width, and the kernel tables they are turned into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

struct OnnxImportCall;

namespace onnx_ml {

std::string upper(std::string s);
// A list attribute (or an array, or one number) as numbers; none: no numbers.
std::vector<double> numbers_of(const Value& v);
// Its length: an array's or a list's size, 1 for one number, 0 for none.
std::size_t count_of(const Value& v);
// A C float literal that reads back the same double, always with a fraction or an exponent.
std::string c_real(double v);
// A parameter's (count, bytes per value) as get_attributes_as_param gives it.
Value pair_of(std::size_t count, std::size_t bytes);

// NotImplementedError "<who>: ai.onnx.ml opset <v> (opsets 1 to 3 are supported)" for a model
// that imports the domain at another version.
void check_opset(const OnnxImportCall& call, const std::string& who);
// The input's feature count when the model states it, else 0.
std::int64_t stated_width(const OnnxImportCall& call);

// `array` as the layer's parameter `name` of `format`: a CH vector, appended to `shapes` and
// `params`.
void add_table(AILayer& layer, WeightShapes& shapes, ParamList& params, const std::string& name, NdArray array,
               const AIFormatPtr& format);
// The C check's weight shapes: the DL shape of each parameter. KeyError "'<name>'" for a
// parameter without one.
void copy_c_weight_shapes(AILayer& layer);

}  // namespace onnx_ml

}  // namespace corvane
