#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/cli_args.hpp"
#include "cli/cli_tools.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/base/versions.hpp"

#if __has_include(<onnx/common/version.h>)
#include <onnx/common/version.h>
#define CORVANE_HAS_ONNX_VERSION 1
#endif

namespace corvane {

std::string get_target_version(TargetFamily target_family) {
    const std::string dir = AIDeviceInfo::get_target_family_dir(target_family);
    const std::string rel = dir.empty() ? "targets/conf_cli.json" : "targets/" + dir + "/conf_cli.json";
    const nlohmann::ordered_json conf = gu::load_json(gu::look_for_path(rel));
    if (!conf.is_object() || !conf.contains("general")) throw KeyError("general");
    const auto& general = conf["general"];
    if (!general.is_object() || !general.contains("target_string_version")) throw KeyError("target_string_version");
    const auto& v = general["target_string_version"];
    if (!v.is_string())
        throw TypeError(fmt::format("\"target_string_version\" of {} is not a text", rel));
    return v.get<std::string>();
}

namespace {
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\n\r\f\v");
    return s.substr(b, e - b + 1);
}
}  // namespace

std::string build_version_string(const AIDeviceInfo& ai_device_info,
                                 const std::vector<TargetFamily>& available_target_components, bool export_onnx) {
    std::string out = ZUTOREK_STR_APP_DESC;
    if (ai_device_info.get_target_family() == TargetFamily::QVAI) {
        std::vector<std::string> texts;
        for (TargetFamily family : available_target_components) {
            if (family == TargetFamily::QVAI) continue;
            std::string t = trim(get_target_version(family));
            if (t.size() >= 2 && t.front() == '(' && t.back() == ')') t = t.substr(1, t.size() - 2);
            if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
        }
        out += "\n   ";
        for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "\n   " : "") + texts[i];
    } else {
        out += " " + get_target_version(ai_device_info.get_target_family());
    }
    if (export_onnx) out += "\n   ONNX_EXPORTER " + ONNX_EXPORTER_VERSION_STR + "\n";
    return out;
}

std::string tools_version_to_str() {
    // The versions of the libraries this program was built with; every label is 21 characters.
    std::string out = ZUTOREK_STR_APP_DESC + "\n";
    out += fmt::format("- C++ version      : {}\n", __cplusplus);
    out += fmt::format("- fmt version      : {}.{}.{}\n", FMT_VERSION / 10000, FMT_VERSION / 100 % 100,
                       FMT_VERSION % 100);
    out += fmt::format("- JSON version     : {}.{}.{}\n", NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR,
                       NLOHMANN_JSON_VERSION_PATCH);
#ifdef CORVANE_HAS_ONNX_VERSION
    out += fmt::format("- ONNX version     : {}\n", ONNX_NAMESPACE::LAST_RELEASE_VERSION);
#endif
    return out;
}

}  // namespace corvane
