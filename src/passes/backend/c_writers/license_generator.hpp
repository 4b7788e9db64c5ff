// Writes the licence notice of a generate run beside the code it covers:
// "<output_dir>/<name>_LICENSE.txt" with the copyright line the generated files carry and the
// names of those files (the "<name>*.c" and "<name>*.h" files of the output folder). A run that
// wrote no C file of the network is skipped. The file is replaced as a whole.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "passes/ai_pass.hpp"

namespace corvane {

class LicenseGenerator : public AIPass {
public:
    LicenseGenerator() : AIPass(AIPassType::LICENSE_GENERATOR) {}

    // The generated C files of network `name` in `dir`, sorted by name.
    static std::vector<std::string> generated_files(const std::filesystem::path& dir, const std::string& name);
    // The text of the notice for those files.
    static std::string notice_text(const std::vector<std::string>& files);

protected:
    void _initialize(AIIntermediateRepresentation& ai_intermediate_representation) override;
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;

private:
    std::filesystem::path _dir;
    std::string _name;
};

}  // namespace corvane
