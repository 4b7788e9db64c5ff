#pragma once
// The value of an ONNX node whose inputs are all constant, for the nodes that exporters put
// between a stored tensor and the weights or bias of a convolution or product (a transpose, a
// reshape, a cast, a dequantisation, a weight-norm scale): the import folds them into a constant
// so that the layer receives its weights as values.
#include <optional>
#include <string>
#include <vector>

#include "utilities/nd_array.hpp"

namespace onnx {
class NodeProto;
}

namespace corvane {

// Whether `node` is an operator `fold_constant_node` computes.
bool is_foldable_constant_node(const onnx::NodeProto& node);

// The node's single output from its input values (an absent optional input is std::nullopt);
// `where` (file and node) starts every error. InvalidModelError for values the operator's
// definition rejects, NotImplementedError for a form not folded.
NdArray fold_constant_node(const onnx::NodeProto& node, const std::vector<std::optional<NdArray>>& inputs,
                           const std::string& where);

}  // namespace corvane
