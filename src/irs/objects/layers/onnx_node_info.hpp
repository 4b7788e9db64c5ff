// Readers of an ONNX import call's node record (formats/import_calls.hpp) shared by the import
// hooks: they accept what the importer leaves out and say so in their answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "formats/import_calls.hpp"

namespace corvane {

// The node's attributes ("attr"); an empty map when the record has none.
const ValueMap& onnx_node_attributes(const OnnxImportCall& call);
// The model's version of the default operator set ("" or "ai.onnx"). InvalidModelError naming
// the node when the record states none.
std::int64_t onnx_default_opset(const OnnxImportCall& call);
// Input `index`'s tensor name; "" when the node leaves that optional input out.
std::string onnx_input_name(const OnnxImportCall& call, std::size_t index);
// Whether input `index` is one of the graph's inputs (its value then known only at run time).
bool onnx_input_is_graph_input(const OnnxImportCall& call, std::size_t index);
// Input `index`'s shape in ONNX order; none when it is unknown.
std::optional<std::vector<std::int64_t>> onnx_input_shape(const OnnxImportCall& call, std::size_t index);
// The same, or where the model states none, the shape traced through the element-wise nodes and
// transposes before that input.
std::optional<std::vector<std::int64_t>> onnx_input_traced_shape(const OnnxImportCall& call, std::size_t index);
// The rank of input `index` in the model (stated, or traced through the nodes that keep their
// input's rank); none when not known. A layer's shapes may hold more axes in front (a batch the
// import adds), which the node's positional axes do not count.
std::optional<std::int64_t> onnx_input_rank(const OnnxImportCall& call, std::size_t index);
// The sizes the model states for input `index`, in ONNX order, -1 for each not known; none
// when not even its rank is stated.
std::optional<std::vector<std::int64_t>> onnx_input_stated_dims(const OnnxImportCall& call, std::size_t index);
// An integer, a list of integers or an integer array as a list; none for no value.
// ValueError naming `what` for anything else.
std::optional<std::vector<std::int64_t>> onnx_int_list(const Value& v, const std::string& what);
// The integer value of an int (or integral double) attribute, else `fallback`.
std::int64_t onnx_int_attribute(const OnnxImportCall& call, const std::string& name, std::int64_t fallback);

}  // namespace corvane
