// Lets data formats flow through the layers that do not care about them (format-transparent
// ports): pulls widening conversions in front of, and narrowing conversions behind, a
// format-independent layer into it; carries narrow formats along transparent layers forward and
// backward; gives a float data-movement layer the quantised format that all its producers
// deliver; then puts conversions where formats no longer meet and behind every network output
// whose format changed, back to the format it had. Runs when "optimize.propagate_formats" is
// true; a pass list may hold it more than once.
#pragma once

#include "passes/ai_pass.hpp"

namespace corvane {

class AILayerFactory;

class FormatsPropagator : public AIPass {
public:
    FormatsPropagator() : AIPass(AIPassType::SAZUGETH) {}
    // The factory that builds the conversions (the standard one unless a test hands its own).
    void set_layer_factory(AILayerFactory* factory) { _layer_factory = factory; }

protected:
    bool _is_singleton() const override { return false; }
    bool _has_to_be_executed() override;
    // SUCCESS when a format stored on a layer changed or a layer was added or removed, else
    // UNCHANGED.
    AIPassOutcome _exec() override;

private:
    AILayerFactory* _layer_factory = nullptr;
};

}  // namespace corvane
