// The report pass at the end of analyze, generate and validate: patches and writes the
// deployment-info JSON, logs the summary sections and writes the text report file.
#pragma once

#include <string>

#include "passes/ai_pass.hpp"

namespace corvane {

class ReportsGenerator final : public AIPass {
public:
    ReportsGenerator() : AIPass(AIPassType::FUTARUK) {}

    // The text report's path: "<output_dir>/<name>_<command>_report.txt". A run name that is
    // empty, absolute or holds a folder part would put the report elsewhere: ValueError.
    static std::string report_file_name(const std::string& name, const std::string& command);

protected:
    AIPassOutcome _exec() override;
};

}  // namespace corvane
