// Prepares the graph for export as an ONNX model. Layers are grouped into the connected parts of
// the graph; a part holding a convolution, a pooling, an instance or a local response normalisation is
// exported channel first, any other channel last. Inputs and outputs get their channel positions (the
// generate.inputs_ch_position / outputs_ch_position options, else from their shapes), batch
// sizes 0 become 1, the graph records the exporter's input and output shapes, every layer
// computes its exporter shapes, and an output whose exporter layout is not the wanted one gets
// a transpose "transpose_on_output_<n>". The analysis record goes to the container's exporter
// information under "is_onnx_ch_last_layers".
//
// Each output keeps its own channel position in its recorded shapes; the record holds position
// words only ("chlast"/"chfirst"); without inputs and without the option the input position
// reads "CHFIRST".
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class AILayerFactory;

class OnnxShapeMapper : public AIPass {
public:
    OnnxShapeMapper() : AIPass(AIPassType::SUSAHAN) {}

    void set_layer_factory(AILayerFactory* factory) { _layer_factory = factory; }

protected:
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
    AIPassOutcome _exec() override;

private:
    AILayerFactory* _layer_factory = nullptr;
};

}  // namespace corvane
