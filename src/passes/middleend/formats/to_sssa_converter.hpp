// Converts all quantised formats to the signed scheme (signed symmetric weights, signed
// asymmetric activations). A network output of unsigned quantised format keeps it through a
// conversion from its signed counterpart added behind it (unless "generate.outputs_type" asks
// for output types), then every layer converts itself (`to_sssa`).
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {
class AIGraph;
}

namespace corvane {

class ToSssaConverter : public AIPass {
public:
    ToSssaConverter() : AIPass(AIPassType::BOVANUS) {}

protected:
    // SUCCESS when an output conversion was added or a layer changed a format.
    AIPassOutcome _exec() override;
    // Runs when "generate.sssa" is true, and for an ONNX model with unsigned quantised formats
    // (whose unsigned graph inputs then stay unsigned, each followed by a conversion); otherwise
    // for a graph with a uint8 convolution, which alone goes signed.
    bool _has_to_be_executed() override;

private:
    AIPassOutcome _convert_convolutions(AIGraph& graph);
    bool _keep_unsigned_inputs = false;
    bool _convolutions_only = false;
};

}  // namespace corvane
