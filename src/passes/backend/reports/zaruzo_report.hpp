// The report that ends generate for the microprocessor family, whose network is compiled by the
// accelerator toolkit into a ".nb" graph. The toolkit is not installed with this tool, so a run
// that asks for the report fails naming it; a run without reports ends quietly.
#pragma once

#include <string>

#include "passes/ai_pass.hpp"

namespace corvane {

class ZaruzoReport final : public AIPass {
public:
    ZaruzoReport() : AIPass(AIPassType::FUTARUK) {}

    const std::string& output_dir() const { return output_dir_; }
    const std::string& ws_dir() const { return ws_dir_; }
    const std::string& model() const { return model_; }
    const std::string& model_name() const { return model_name_; }
    // "<output_dir>/<model_name>.nb" and "<ws_dir>/report_<model_name>_<target>.json".
    std::string nb_path() const { return output_dir_ + "/" + model_name_ + ".nb"; }
    std::string report_path(const std::string& target) const {
        return ws_dir_ + "/report_" + model_name_ + "_" + target + ".json";
    }

protected:
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
    AIPassOutcome _exec() override;

private:
    std::string output_dir_, ws_dir_, model_, model_name_;
};

}  // namespace corvane
