// The names of the tensor that declarations elsewhere need without the class itself: the
// handle, the tensor kinds and the per-view shape entry. Layer classes and pass headers read
// this header; code that calls a tensor includes ai_tensor.hpp.
#pragma once

#include <memory>
#include <variant>

#include "core/ai_enum.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/implementation.hpp"
#include "core/value.hpp"

namespace corvane {

class AITensor;
using AITensorPtr = std::shared_ptr<AITensor>;
class OutputShapes;
using OutputShapesPtr = std::shared_ptr<OutputShapes>;

// One entry of the shape map: none, an input shape, or a consumer map.
using ShapeEntry = std::variant<std::monostate, AIShapePtr, OutputShapesPtr>;
using ViewShapes = OrderedMap<Implementation, ShapeEntry>;

#define CORVANE_AI_TENSOR_TYPES_MEMBERS(X) X(ACTIVATIONS) X(PLACEHOLDER) X(SCRATCH) X(WEIGHTS) X(STATES)
// Type of tensor.
CORVANE_AI_ENUM(AITensorTypes, CORVANE_AI_TENSOR_TYPES_MEMBERS);

}  // namespace corvane
