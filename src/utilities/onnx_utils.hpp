// ONNX helpers: fixing a loaded model before it is run (undetermined input sizes, initialisers
// missing from the graph inputs), writing input and output dimensions without a model check,
// and the small conversions between ONNX attributes, paddings, element types and axes and
// those of the IR.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <onnx/onnx_pb.h>

#include "irs/objects/ai_shape.hpp"
#include "core/value.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

class Context;
class Logger;

// Receives each debug message, already formatted.
using OnnxLog = std::function<void(const std::string&)>;

// ---- Python literals (the "generate.input_shapes" option) ----

// One literal expression as Python's literal_eval reads it: numbers (optional minus sign),
// quoted strings, None/True/False, tuples, lists and dicts. ValueError naming the position
// for anything else.
py::PyValue parse_py_literal(std::string_view text);

// ---- dimension update ----

// Tensor name to one value per axis (int: fixed size, negative int: generated name, str:
// symbolic name; anything else is refused).
using OnnxDims = OrderedMap<std::string, std::vector<py::PyValue>>;

// Writes the dimensions of the graph inputs and outputs in place and returns the model; runs
// no model check (the checker refuses models above 2 GB). ValueError for a contradicting
// size, a generated name already in use and a value of another type; KeyError for a graph
// input/output missing from its map; IndexError for more values than axes. A generated name
// also differs from every name this call writes as text, so it never ends up shared.
onnx::ModelProto& custom_update_inputs_outputs_dims(onnx::ModelProto& model, const OnnxDims& input_dims,
                                                    const OnnxDims& output_dims);

// ---- model fixing ----

// Per graph input (in order) the shape to write: every symbolic axis gets the user's size
// (from `new_required_shapes`, a Python literal: {input: (tuple), dim_name: int} or a
// positional list), else 1; fixed sizes are checked against the user's. None when no input
// axis is symbolic. ValueError with the messages of the four checks.
std::optional<std::vector<std::vector<py::PyValue>>> _compute_new_tensor_shapes(
    const google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>& tensor_list,
    const std::optional<std::string>& new_required_shapes, const OnnxLog& logger);

// Gives every undetermined input dimension a size and appends every initialiser missing from
// the graph inputs; returns `net` itself. Without a context or in developer mode the model is
// checked first; when that check fails (a model above 2 GB, for instance) the dimensions are
// written without the in-memory check and the model is checked as a file saved with its
// tensors in an external data file, in a temporary folder that is removed afterwards.
onnx::ModelProto& fix_model(onnx::ModelProto& net, Context* context, const OnnxLog& logger);
onnx::ModelProto& fix_model(onnx::ModelProto& net, Context* context, Logger* logger);

// Writes `model` to `path` with every initialiser's raw data in the file `path` + ".data"
// (the in-memory model is not changed). OSError naming the file on failure.
void save_model_with_external_data(const onnx::ModelProto& model, const std::string& path);

// A value-info record of a tensor with fixed sizes (no axes for a scalar).
onnx::ValueInfoProto make_tensor_value_info(const std::string& name, std::int32_t elem_type,
                                            const std::vector<std::int64_t>& shape);

// ---- attributes, padding, element types, axes ----

// The value stored under `name` (membership decides), else `default_value`.
Value get_onnx_param(const ValueMap& onnx_attr, const std::string& name, const Value& default_value = Value(0));

using PaddingMap = std::map<AIShapeMap, std::pair<std::int64_t, std::int64_t>>;

// {H: (begin, end), W: (begin, end)} from ONNX pads (H begin, W begin, H end, W end; or two
// values for one axis) and auto_pad ("NOTSET", "VALID", "SAME_UPPER", "SAME_LOWER").
// For SAME_* with `input_size` (spatial sizes, H first) the pads are ONNX's:
// total = max(0, (ceil(in / s) - 1) * s + dilated_k - in), the odd element after the data
// (UPPER) or before it (LOWER). Without input sizes, begin + end = dilated_k - 1.
// NotImplementedError " pad type not handled: {}"; IndexError for a short pad list.
PaddingMap get_onnx_padding(const std::vector<std::int64_t>& pad_values, const std::string& pad_strategy,
                            const std::vector<std::int64_t>& filter_size,
                            const std::vector<std::int64_t>& strides = {1, 1},
                            const std::vector<std::int64_t>& dilation = {1, 1},
                            const std::optional<std::vector<std::int64_t>>& input_size = std::nullopt);

// ONNX element type 1..11 to its element-type name ("float32" ... "float64").
// NotImplementedError "UNDEFINED in onnx type" for 0 and above 11; KeyError below 0.
std::string get_numpy_type(std::int64_t data_type_enum);
// The reverse for "float32", "uint8", "int8", "uint16", "int16", "int32", "int64", "str",
// "bool"; NotImplementedError "Unsupported numpy type" otherwise (float16 and float64 too).
std::int32_t get_data_type_enum(const std::string& numpy_type);

// An ONNX (channel-first) axis to its IR axis: -1 BATCH, 0 CH, 1 H, 2 W, 3 D, 4 E after
// subtracting 1 when `with_batch_size`. NotImplementedError "Axis {} not supported".
AIShapeMap convert_axis_to_aishapemap(std::int64_t original_axis, bool with_batch_size);

}  // namespace corvane
