// The L2 relative error of every output of the generated C model against the reference run of
// the original model, handed to the report as the run's feature metrics ("l2r0", "x-cross").
// Per-layer matching needs per-layer data of both runs, which no runner gives yet: asked for, it
// stops as not implemented.
#pragma once

#include <vector>

#include "passes/ai_pass.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

class L2RComputer final : public AIPass {
public:
    L2RComputer() : AIPass(AIPassType::VESULITH) {}

    // sqrt(sum(t^2)) of a float32 view of `t`, the squares summed in double so that no integer
    // type overflows.
    static float _magnitude(const NdArray& t);
    // ||c - r|| / (||c|| + eps32) per output (NaN and infinities read as 0, booleans as 0/1).
    // AssertionError for lists of different lengths or a pair of different shapes.
    std::vector<float> _output_errors(const std::vector<NdArray>& outputs, const std::vector<NdArray>& c_outputs) const;
    // sqrt(mean((r - c)^2)) per pair, float32 (a NaN stays NaN).
    static std::vector<float> _rmse(const std::vector<NdArray>& values, const std::vector<NdArray>& c_values);
    // A board that hands its outputs over in reverse order: reversed when every reversed shape
    // matches (and the given order does not). Whether it reversed them.
    bool _fix_c_output_order(const std::vector<NdArray>& m_outputs, std::vector<NdArray>& c_outputs) const;

protected:
    void _initialize(AIIntermediateRepresentation& ir) override { AIPass::_initialize(ir); }
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;
};

}  // namespace corvane
