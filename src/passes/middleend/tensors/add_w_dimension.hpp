// Opens the ONNX-export list: the layers that take a W axis (convolutions, pools) are asked
// whether theirs is missing. A layer with two spatial axes needs nothing. A one-dimensional
// one would need its neighbours' tensors widened as well, which this pass does not do: it stops
// NOT IMPLEMENTED naming the layer rather than export mismatched shapes.
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class AddWDimension : public AIPass {
public:
    AddWDimension() : AIPass(AIPassType::ADD_W_DIMENSION) {}

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;
};

}  // namespace corvane
