// Reads the custom-layer description file that --custom names (general.custom) into the run's
// custom-layer registry before the model importers run: the user layers declared equivalent to a
// TensorFlow operation or to another layer, those given with their own code or output shapes,
// and the C files of custom-layer functions, which are parsed for the custom-layer checker.
// Nothing of the user's code is loaded or run.
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class AILayerFactory;

class CustomLayersImporter final : public AIPass {
public:
    // The standard layer factory names the TensorFlow operations a description may bind to.
    CustomLayersImporter();
    // Another factory (not owned).
    explicit CustomLayersImporter(const AILayerFactory* factory);

protected:
    bool _is_singleton() const override { return true; }
    // Only when the run names a description file.
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;

private:
    const AILayerFactory* factory_;
};

}  // namespace corvane
