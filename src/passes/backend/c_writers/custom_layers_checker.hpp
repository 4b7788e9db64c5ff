// The user's custom layers: registers the C functions each one needs and, when a user C file
// lacks some, writes a reference C file with them ("<name>_custom_layers.c") and fails a validate
// run (E010) or warns; when none is missing, copies the user's C files beside the generated code.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "passes/backend/c_writers/c_writer.hpp"

namespace corvane {

class AILayer;
class AIGraph;

class CustomLayersChecker final : public CWriter {
public:
    CustomLayersChecker() : CWriter(AIPassType::LUMUGOM) {}
    static constexpr const char* kDescription = "Check the custom layers.";

    // {"inputs": C-view inputs without the weights, "outputs", "weights"}.
    static nlohmann::ordered_json _get_signature(AILayer& layer);
    // "AI_LAYER_CUSTOM_<NAME>_ID" with every character outside [A-Za-z0-9_] made '_' (a C macro
    // name in every case).
    static std::string _name_to_macro(const std::string& name);
    // The C functions a custom layer needs: what its get_c_functions lists from the fourth entry
    // on (the first three are its kernel names).
    static std::vector<std::string> needed_functions(const AILayer& layer);

protected:
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;

private:
    std::optional<std::vector<std::shared_ptr<AILayer>>> _custom_layers;
    std::shared_ptr<AIGraph> _graph;
    std::optional<std::vector<std::string>> _c_files;
};

}  // namespace corvane
