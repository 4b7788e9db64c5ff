// The run's configuration and status: options by dotted key, command, device description,
// error state, timing.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/ai_enum.hpp"
#include "irs/base/box.hpp"
#include "irs/base/run_kinds.hpp"

namespace corvane {

class AIDeviceInfo;
class InstallationInfo;
class ToolVersion;

// Option values keep JSON's kinds: null, bool, integer, float, text, list, ordered map.
using OptionValue = nlohmann::ordered_json;

// Python's truth of an option value: none, false, 0, and empty texts, lists and maps are false.
bool option_truthy(const OptionValue& value);

class Context {
public:
    // Every option key starts at its default (see option_defaults.hpp) and the "env." keys are
    // read from the process environment.
    Context();
    explicit Context(std::shared_ptr<const InstallationInfo> installation);
    // Defined where the JSON library is complete (the options are held in a Box).
    Context(const Context&);
    Context(Context&&);
    Context& operator=(const Context&);
    Context& operator=(Context&&);
    ~Context();

    // The option's value; KeyError when the run has no value for the key.
    const OptionValue& get_option(std::string_view key) const;
    // The option's value, or `default_value` when the run has none.
    OptionValue get_option(std::string_view key, OptionValue default_value) const;
    bool has_option(std::string_view key) const;
    void set_option(std::string_view key, OptionValue value);
    // Every option, in the order they were set.
    const OptionValue& options() const { return *options_; }
    // Sets every key of a flat map of dotted keys.
    void update_options(const OptionValue& flat_options);

    // The command of "general.command" (stored as its member name); nullopt when unset.
    std::optional<Command> get_command() const;

    // Debug mode, optionally asked for one class name (listed in "_DEBUG_CLASSES").
    bool debug(std::string_view class_name = {}) const;

    // Records one error: message appended to error_str, exception kept, error value set.
    void set_error(const std::string& message, std::exception_ptr execp = nullptr,
                   std::optional<int> val_err = std::nullopt);

    // Installation, device and tool description.
    const InstallationInfo& get_installation_info() const;
    std::shared_ptr<const InstallationInfo> get_installation_info_ptr() const { return installation_; }
    AIDeviceInfo& get_device_info() const;
    bool has_device_info() const { return device_info_ != nullptr; }
    void set_device_info(std::shared_ptr<AIDeviceInfo> device_info);
    void set_tool(std::shared_ptr<const ToolVersion> tool);
    std::string get_tool_desc() const;
    OptionValue get_sefazuth_dict() const;
    OptionValue get_tool_api_version_dict() const;
    // Version text of the command-line tool; empty without a tool.
    std::string get_sefazuth_str() const;

    // C interfaces of the run, from "general.c_api" style options ("qv-ai" or "legacy").
    ApiType get_public_apis() const;
    ApiType get_internal_apis() const;
    bool is_yorth_runtime() const;
    // Folder of the inspector workspace: the one recorded by set_inspector_path, else
    // "<workspace>/inspector_<name>".
    std::string get_inspector_path() const;
    void set_inspector_path(std::string path) {
        inspector_path_ = std::move(path);
        inspector_owner_.reset();
    }
    // A folder of this run's own: `owner` removes it when the last copy of the context lets it go.
    void set_inspector_path(std::string path, std::shared_ptr<const void> owner) {
        inspector_path_ = std::move(path);
        inspector_owner_ = std::move(owner);
    }
    // Whether the inspector workspace is a folder of this run's own (set with an owner).
    bool inspector_path_is_private() const { return inspector_owner_ != nullptr; }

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
    void read_environment();

    Box<OptionValue> options_;  // an object from construction on
    std::shared_ptr<const InstallationInfo> installation_;
    std::shared_ptr<AIDeviceInfo> device_info_;
    std::shared_ptr<const ToolVersion> tool_;
    std::optional<std::string> inspector_path_;
    std::shared_ptr<const void> inspector_owner_;
};

// Debug level text of "_DEBUG": a decimal integer (blanks and a sign allowed), else 1 for
// "true", "y", "yes" (any case), else 0.
int parse_debug_level(std::string_view text);

}  // namespace corvane
