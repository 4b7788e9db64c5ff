#include "irs/base/context.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "irs/targets/ai_device_info.hpp"
#include "irs/targets/installation_info.hpp"
#include "irs/base/option_defaults.hpp"
#include "irs/base/option_reads.hpp"
#include "irs/base/tool_version.hpp"
#include "utilities/text.hpp"

namespace corvane {

bool option_truthy(const OptionValue& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

std::string option_word(const Context& context, std::string_view key) {
    if (!context.has_option(key)) return {};
    const OptionValue& v = context.get_option(key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

bool option_is(const Context& context, std::string_view key, std::string_view word) {
    return option_word(context, key) == word;
}

namespace {
constexpr std::pair<Command, std::string_view> kCommandWords[] = {
    {Command::ANALYZE, "analyze"},   {Command::GENERATE, "generate"},
    {Command::VALIDATE, "validate"}, {Command::NULISAD, "supported-ops"},
    {Command::EXPORT_ONNX, "export-onnx"}};

}  // namespace

std::optional<Command> command_from_word(std::string_view word) {
    for (const auto& [c, w] : kCommandWords)
        if (w == word) return c;
    return std::nullopt;
}

std::string_view command_word(Command command) {
    for (const auto& [c, w] : kCommandWords)
        if (c == command) return w;
    return "?";
}

int parse_debug_level(std::string_view text) {
    const std::string t = ascii_lower(text);
    std::size_t b = 0, e = t.size();
    while (b < e && std::isspace(static_cast<unsigned char>(t[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(t[e - 1]))) --e;
    std::string_view core(t.data() + b, e - b);
    if (!core.empty() && core[0] == '+') core.remove_prefix(1);
    int value = 0;
    if (!core.empty()) {
        auto [ptr, ec] = std::from_chars(core.data(), core.data() + core.size(), value);
        if (ec == std::errc() && ptr == core.data() + core.size()) return value;
    }
    return (t == "true" || t == "y" || t == "yes") ? 1 : 0;
}

Context::Context() : Context(nullptr) {}
Context::Context(const Context&) = default;
Context::Context(Context&&) = default;
Context& Context::operator=(const Context&) = default;
Context& Context::operator=(Context&&) = default;
Context::~Context() = default;

Context::Context(std::shared_ptr<const InstallationInfo> installation)
    : options_(OptionValue::object()), installation_(std::move(installation)) {
    update_options(default_options_flat());
    read_environment();
}

void Context::read_environment() {
    auto env = [](const char* name) -> const char* { return std::getenv(name); };
    const char* d = env("_DEBUG");
    set_option("env._DEBUG", parse_debug_level(d ? d : "0"));
    set_option("env.BASH_PATH", env("BASH_PATH") ? OptionValue(env("BASH_PATH")) : OptionValue());
    for (const char* name : {"_AI_BUILD_DEBUG", "_AI_RELOC_DEBUG", "_BUILD_C_LIBRARY", "_DRY_RUN",
                             "_USE_CMSISNN", "_USE_TF_FORMATS", "_WITH_CLG"}) {
        const char* v = env(name);
        // Quantised models keep their own formats unless the user turns it off.
        const bool by_default = std::string_view(name) == "_USE_TF_FORMATS";
        set_option(std::string("env.") + name, v ? parse_debug_level(v) != 0 : by_default);
    }
    debug_classes.clear();
    if (const char* classes = env("_DEBUG_CLASSES")) {
        std::string token;
        for (const char* p = classes;; ++p) {
            if (*p == ',' || *p == ';' || *p == ' ' || *p == '\0') {
                if (!token.empty()) debug_classes.push_back(token);
                token.clear();
                if (*p == '\0') break;
            } else {
                token += *p;
            }
        }
    }
    if (const char* dev = env("_DEVELOPER_MODE")) developer_mode = parse_debug_level(dev) != 0;
}

const OptionValue& Context::get_option(std::string_view key) const {
    auto it = options_->find(std::string(key));
    if (it == options_->end()) throw KeyError(std::string(key));
    return *it;
}

OptionValue Context::get_option(std::string_view key, OptionValue default_value) const {
    auto it = options_->find(std::string(key));
    return it == options_->end() ? default_value : *it;
}

bool Context::has_option(std::string_view key) const {
    return options_->contains(std::string(key));
}

void Context::set_option(std::string_view key, OptionValue value) {
    (*options_)[std::string(key)] = std::move(value);
}

void Context::update_options(const OptionValue& flat_options) {
    for (auto it = flat_options.begin(); it != flat_options.end(); ++it) (*options_)[it.key()] = it.value();
}

std::optional<Command> Context::get_command() const {
    const OptionValue c = get_option("general.command", OptionValue());
    if (!c.is_string()) return std::nullopt;
    return ai_enum_from_name<Command>(c.get<std::string>());
}

bool Context::debug(std::string_view class_name) const {
    const OptionValue d = get_option("env._DEBUG", OptionValue());
    const bool on = d.is_boolean() ? d.get<bool>() : (d.is_number() ? d.get<double>() != 0 : false);
    if (on) return true;
    if (class_name.empty()) return false;
    return std::find(debug_classes.begin(), debug_classes.end(), class_name) != debug_classes.end();
}

void Context::set_error(const std::string& message, std::exception_ptr execp,
                        std::optional<int> val_err) {
    error_str.push_back(message);
    excep = std::move(execp);
    error = val_err.value_or(-1);
}

const InstallationInfo& Context::get_installation_info() const {
    if (!installation_) throw RuntimeError("the run has no installation information");
    return *installation_;
}

AIDeviceInfo& Context::get_device_info() const {
    if (!device_info_) throw RuntimeError("the run has no device description yet");
    return *device_info_;
}

void Context::set_device_info(std::shared_ptr<AIDeviceInfo> device_info) {
    device_info_ = std::move(device_info);
}

void Context::set_tool(std::shared_ptr<const ToolVersion> tool) { tool_ = std::move(tool); }

std::string Context::get_tool_desc() const { return tool_ ? tool_->get_tool_desc() : std::string(); }

OptionValue Context::get_sefazuth_dict() const {
    return tool_ ? tool_->get_sefazuth_dict() : OptionValue::object();
}

std::string Context::get_sefazuth_str() const { return tool_ ? tool_->get_sefazuth_str() : std::string(); }

OptionValue Context::get_tool_api_version_dict() const {
    return tool_ ? tool_->get_tool_api_version_dict() : OptionValue::object();
}

ApiType Context::get_public_apis() const {
    const OptionValue api = get_option("generate.c_api", OptionValue(""));
    if (api.is_string() && api.get<std::string>() == "legacy") return ApiType::LEGACY;
    return ApiType::ZUTOREK;
}

ApiType Context::get_internal_apis() const {
    return get_public_apis() == ApiType::LEGACY ? ApiType::LEGACY : ApiType::LITE;
}

bool Context::is_yorth_runtime() const {
    return device_info_ && device_info_->get_target_family() == TargetFamily::YORTH;
}

std::string Context::get_inspector_path() const {
    if (inspector_path_) return *inspector_path_;
    const OptionValue ws = get_option("general.workspace_dir", OptionValue("corvane_ws"));
    const OptionValue name = get_option("general.name", OptionValue("network"));
    return (std::filesystem::path(ws.is_string() ? ws.get<std::string>() : "corvane_ws") /
            ("inspector_" + (name.is_string() ? name.get<std::string>() : std::string("network"))))
        .string();
}

}  // namespace corvane
