// Opens the ONNX-export list: the layers that take a W axis (convolutions, pools) are asked
// whether theirs is missing. A layer with two spatial axes needs nothing; a convolution or pool
// of one spatial axis is exported at the model's own rank (its node writer follows the output's
// spatial axes), so nothing is widened. Another one-dimensional class would need its neighbours'
// tensors widened as well, which this pass does not do: it stops NOT IMPLEMENTED naming the layer
// before any change rather than export mismatched shapes.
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
