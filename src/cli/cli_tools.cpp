/*
 * Answers the version and description queries of the ToolVersion interface from fixed constants,
 * two as JSON records and two as plain text.
 */
#include "cli/cli_tools.hpp"

namespace corvane {

nlohmann::ordered_json QvAiCliTools::get_tool_api_version_dict() const {
    return ZUTOREK_TOOL_API_VERSION.to_dict();
}
nlohmann::ordered_json QvAiCliTools::get_sefazuth_dict() const { return ZUTOREK_VERSION.to_dict(); }
std::string QvAiCliTools::get_sefazuth_str() const { return ZUTOREK_VERSION_STR; }
std::string QvAiCliTools::get_tool_desc() const { return ZUTOREK_STR_APP_DESC; }

}  // namespace corvane
