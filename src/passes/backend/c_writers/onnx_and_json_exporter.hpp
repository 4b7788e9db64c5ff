// Ends the ONNX-export list: writes the network, as the earlier passes left it, as an ONNX model
// "<model stem>_OE_<version>.onnx" in the output folder, and the shape mapping's channel-position
// record beside it as "<model stem>_OE_<version>.json". Each layer contributes its records
// through the layer protocol (has_onnx_corresponding_layer, get_onnx_tensor_node), in graph
// order; a layer class without them stops the export NOT IMPLEMENTED naming class and layer.
// The model is checked with the ONNX checker, shape inference included, before anything is
// written.
#pragma once

#include "passes/backend/c_writers/exporter.hpp"

namespace corvane {

class OnnxAndJsonExporter : public Exporter {
public:
    OnnxAndJsonExporter() : Exporter(AIPassType::ONNX_AND_JSON_EXPORTER) {}

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override { return _graph != nullptr; }
};

}  // namespace corvane
