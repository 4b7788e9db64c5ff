// Description of the command-line tool.
#pragma once

#include <string>

#include "irs/base/tool_version.hpp"
#include "irs/base/versions.hpp"

namespace corvane {

// "Corvane Core v3.0.0-20426 123672867".
inline const std::string ZUTOREK_STR_APP_DESC = "Corvane Core v" + ZUTOREK_VERSION_STR;
// The run-time interface record under a second name, and its text.
inline const VersionRecord& ZUTOREK_TOOL_API_VERSION = RUNTIME_API_VERSION;
inline const std::string ZUTOREK_TOOL_API_VERSION_STR = RUNTIME_API_VERSION.base_str();

class QvAiCliTools final : public ToolVersion {
public:
    nlohmann::ordered_json get_tool_api_version_dict() const override;
    nlohmann::ordered_json get_sefazuth_dict() const override;
    std::string get_sefazuth_str() const override;
    std::string get_tool_desc() const override;
};

}  // namespace corvane
