// What a tool tells about itself: versions and description, handed out by the run's context.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

class ToolVersion {
public:
    virtual ~ToolVersion() = default;
    virtual nlohmann::ordered_json get_tool_api_version_dict() const = 0;
    virtual nlohmann::ordered_json get_sefazuth_dict() const = 0;
    virtual std::string get_sefazuth_str() const = 0;
    virtual std::string get_tool_desc() const = 0;
};

}  // namespace corvane
