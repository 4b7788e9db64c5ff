// Removes the layers that do nothing, keeping the graph connected, in three walks: layers that
// flag themselves (`to_be_removed`), inputs a layer names as neutral (`get_bad_inputs`, the layer
// going too when one predecessor is left), and layers whose output nobody reads. Several
// instances may run in one run (the import, common and analysis lists each name it).
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class Simplifier : public AIPass {
public:
    Simplifier() : AIPass(AIPassType::SIMPLIFIER) {}

protected:
    bool _is_singleton() const override { return false; }
    // SUCCESS when any of the three walks removed a layer.
    AIPassOutcome _exec() override;
    // Skipped only by export-onnx without "export-onnx.optimize_inference" true.
    bool _has_to_be_executed() override;

private:
    bool _modified = false;
};

}  // namespace corvane
