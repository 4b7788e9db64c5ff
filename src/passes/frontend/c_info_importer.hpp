// Reads the deployment-info file that `generate` wrote (--val-json FILE) back into a `validate`
// run, so that an already generated model is validated without generating it again: the I/O
// names, per-sample shapes, layouts and formats of the generated model go into the network
// description under the keys the validation passes read in that mode, the model's own I/O
// formats come from the model file, and, when this run generated nothing itself, the network
// name, the C I/O records and the generated C files (found beside the deployment-info file)
// stand in for what the writers would have left.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "passes/ai_pass.hpp"

namespace corvane {

class CINFOImporter final : public AIPass {
public:
    CINFOImporter() : AIPass(AIPassType::C_INFO_IMPORTER) {}

    // The description entries built from a deployment-info document: "json_c_net_in" and
    // "json_c_net_out" (names, per-sample shapes, format records), "m_in_ai_shapes",
    // "in_ai_shapes", "m_out_ai_shapes", "out_ai_shapes", and the stand-ins "net_name",
    // "c_net_in", "c_net_out" and "json_c_layers" (per C layer in run order: "layer_name" and the
    // "model_id" of the operator whose output it gives, -1 for none). ValParamError naming `file` and the member at fault when the
    // document lacks what a validation needs.
    static nlohmann::ordered_json description_entries(const nlohmann::ordered_json& document,
                                                      const std::string& file);
    // The generated model's C sources in `dir` ("<net>.c", "<net>_data.c", "<net>_data_params.c",
    // "<net>_lite.c", custom layers), sorted.
    static std::vector<std::string> model_sources(const std::filesystem::path& dir, const std::string& net);

protected:
    bool _is_singleton() const override { return true; }
    // In a `validate` run given a deployment-info file.
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
