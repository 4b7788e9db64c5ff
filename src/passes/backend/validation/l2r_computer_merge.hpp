// The L2 relative error of the outputs of a generated C model built from a chain of merged models
// (optionally with an out-of-distribution detector), against the reference outputs each model's
// run left in its own validation data: the twin of L2RComputer for merged runs. With per-layer
// data ("validate.details" PER_LAYER_WITH_DATA), every C layer is also held against the layer it
// implements in its own model's reference run (TFLite models: by operator id), model by model.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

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

    // Per C layer of the generated model's per-layer data, the position of the merged model
    // whose layer it implements: its graph node's model, else that of a layer it took in; none
    // for a layer of no model (a conversion between two models, say).
    std::vector<std::optional<std::size_t>> c_layer_models() const;

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;

private:
    // The per-layer comparison, model by model: matches ((operator id, C position), error).
    nlohmann::ordered_json layer_matches();
};

}  // namespace corvane
