// The L2 relative error of the outputs of a generated C model built from a chain of merged models
// (optionally with an out-of-distribution detector), against the reference outputs each model's
// run left in its own validation data: the twin of L2RComputer for merged runs, outputs only.
#pragma once

#include <vector>

#include "passes/ai_pass.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

class L2RComputerMerge final : public AIPass {
public:
    L2RComputerMerge() : AIPass(AIPassType::SOGAZUM) {}

    // The chain's final outputs in the merge's order, taken from each model's data; with a
    // detector, the first of them and one flag per sample (its largest detector value above the
    // threshold). Errors name the record at fault: IndexError/KeyError for a record that names
    // no stored output, ValDataError for detector outputs that cannot be reduced,
    // AssertionError "Python outputs not found" for a merge without final outputs.
    std::vector<NdArray> reference_outputs() const;

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;
};

}  // namespace corvane
