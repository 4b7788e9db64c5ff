// Marks, in an ONNX model, the transpose that brings the batch in front of a recurrent layer:
// a transpose whose output reaches the first input of an LSTM or GRU through layers that pass
// data on (anything but transposes, shape layers and recurrent layers) gets
// "transpose_shape_map" true; it must move the first axis.
//
// What each layer reaches is computed over all its consumers before any check, so the result
// does not depend on the order in which the graph lists its layers. Refused, as patterns the
// marking cannot describe: data that reaches a recurrent layer both through a marked transpose
// and on another path, and a layer whose consumers lead to different recurrent layers than the
// layer itself reaches.
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class TransposeShapeMapIdentifier : public AIPass {
public:
    TransposeShapeMapIdentifier() : AIPass(AIPassType::GEBAVUD) {}

protected:
    AIPassOutcome _exec() override;
    // ONNX models only.
    bool _has_to_be_executed() override;
};

}  // namespace corvane
