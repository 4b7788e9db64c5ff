// The run's configuration and status: options by dotted key, command, error state, timing.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/base/ai_enum.hpp"

namespace corvane {

class AIDeviceInfo;
class InstallationInfo;

// Option values keep JSON's kinds: null, bool, integer, float, text, list, ordered map.
using OptionValue = nlohmann::ordered_json;

#define CORVANE_COMMAND_MEMBERS(X) X(ANALYZE) X(GENERATE) X(VALIDATE) X(NULISAD) X(EXPORT_ONNX)
CORVANE_AI_ENUM(Command, CORVANE_COMMAND_MEMBERS);
#define CORVANE_API_TYPE_MEMBERS(X) X(LEGACY) X(LITE) X(ZUTOREK) X(NONE)
CORVANE_AI_ENUM(ApiType, CORVANE_API_TYPE_MEMBERS);
#define CORVANE_VALIDATION_TARGET_MEMBERS(X) X(HOST) X(TARGET) X(SIMULATOR)
CORVANE_AI_ENUM(ValidationTargetType, CORVANE_VALIDATION_TARGET_MEMBERS);

class Context {
public:
    Context() = default;

    // The option's value; KeyError when the run has no value for the key.
    const OptionValue& get_option(std::string_view key) const;
    // The option's value, or `default_value` when the run has none.
    OptionValue get_option(std::string_view key, OptionValue default_value) const;
    bool has_option(std::string_view key) const;
    void set_option(std::string_view key, OptionValue value);
    // Every option, in the order they were set.
    const OptionValue& options() const { return options_; }

    // Debug mode, optionally asked for one class name (listed in "_DEBUG_CLASSES").
    bool debug(std::string_view class_name = {}) const;

    // Records one error: message appended to error_str, exception kept, error value set.
    void set_error(const std::string& message, std::exception_ptr execp = nullptr,
                   std::optional<int> val_err = std::nullopt);

    bool developer_mode = false;
    int error = 0;
    std::vector<std::string> error_str;
    std::exception_ptr excep;
    double duration = 0.0;
    int return_status = 0;
    std::string net_type;
    std::vector<std::string> input_files;
    std::vector<std::string> cli_parameters;
    std::vector<std::string> debug_classes;

private:
    OptionValue options_ = OptionValue::object();
};

}  // namespace corvane
