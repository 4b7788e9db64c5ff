#include "passes/backend/builds/kwarn_epoch_controller.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "utilities/build_tools.hpp"
#include "core/logging.hpp"
#include "utilities/subprocess.hpp"

namespace corvane {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

const json& kwarn_epoch_controller_entry(const json& conf, const char* key) {
    if (!conf.is_object() || !conf.contains(key)) throw KeyError(key);
    return conf.at(key);
}

std::string option_text(const Context& c, const char* key) {
    const OptionValue& v = c.get_option(key);
    return v.is_string() ? v.get<std::string>() : v.dump();
}

fs::path absolute_resolved(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

std::optional<KwarnEpochControllerPostProcess::Layout>& layout_override() {
    static std::optional<KwarnEpochControllerPostProcess::Layout> value;
    return value;
}

}  // namespace

void KwarnEpochControllerPostProcess::set_layout_for_tests(std::optional<Layout> layout) {
    layout_override() = std::move(layout);
}

bool KwarnEpochControllerPostProcess::_has_to_be_executed() {
    const json& profile = kwarn_epoch_controller_entry(_solution->get_c_config(), "Kwarn_profile");
    const json& flags = kwarn_epoch_controller_entry(profile, "flags");
    return std::any_of(flags.begin(), flags.end(),
                       [](const json& f) { return f.is_string() && f.get<std::string>() == "--enable-epoch-controller"; });
}

void KwarnEpochControllerPostProcess::_populate_fields() {
    const json& compiler = kwarn_epoch_controller_entry(_solution->get_c_config(), "Kwarn_Compiler");
    const std::string name = option_text(*_context, "general.name");
    ws_dir = absolute_resolved(fs::path(option_text(*_context, "general.workspace_dir")) / ("kwarn__" + name));
    output_dir = absolute_resolved(fs::path(option_text(*_context, "general.output_dir")));
    input_file = ws_dir / (name + "_blob_trace.c");
    output_file_name = name + "_ecblobs.h";
    tracer_ws_dir = ws_dir / "tracer_workspace";
    const auto& forced = layout_override();
    platform = forced ? forced->platform : get_platform();
    const json& ozmirh = kwarn_epoch_controller_entry(compiler, "ozmirh_path");
    if (ozmirh.is_string()) {
        ozmir_h_path = ozmirh.get<std::string>();
    } else {
        const auto& series = _context->get_device_info().get_target_series();
        const std::string key = series ? series->str() : std::string();
        if (!ozmirh.is_object() || !ozmirh.contains(key)) throw KeyError(key);
        ozmir_h_path = ozmirh.at(key).get<std::string>();
    }
    cc_bin = which("gcc");
    cxx_bin = which("g++");
    ar_bin = which("ar");
    python_bin = which("python");
    ec_scripts_dir = kwarn_epoch_controller_entry(compiler, "ec_scripts_path").get<std::string>();
    if (forced ? forced->from_source : gu::executed_from_source()) return;
    const fs::path project = forced ? forced->project_root : gu::get_project_root();
    const fs::path package_root = project / ".." / "..";
    python_bin = project / "python";
    if (platform == OSPlatform::WINDOWS) {
        python_bin.replace_extension(".exe");
        const fs::path mingw = package_root / "Utilities" / "windows" / "mingw64";
        cc_bin = mingw / "bin" / "gcc.exe";
        cxx_bin = mingw / "bin" / "g++.exe";
        ar_bin = mingw / "x86_64-w64-mingw32" / "bin" / "ar.exe";
    }
}

void KwarnEpochControllerPostProcess::_check_missing_dependencies() const {
    const std::pair<const fs::path*, const char*> tools[] = {
        {&cc_bin, "gcc not found: "}, {&cxx_bin, "g++ not found: "}, {&ar_bin, "ar not found: "},
        {&python_bin, "Python not found: "}};
    for (const auto& [path, prefix] : tools) {
        std::error_code ec;
        if (!fs::exists(*path, ec)) throw CliRuntimeError(prefix + path->string());
    }
}

AIPassOutcome KwarnEpochControllerPostProcess::_handle_external_calls(const std::vector<std::string>& cmd) {
    int code = 0;
    try {
        code = gu::run_shell_cmd(cmd, _logger).first;
    } catch (const KeyboardInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        const std::string script = cmd.size() > 1 ? cmd[1] : std::string();
        throw CliRuntimeError(fmt::format("Error while executing the epoch controller scripts ({}): {}", script,
                                          e.what()));
    }
    if (code != 0) throw CliRuntimeError("Error calling the Epoch controller post-processing");
    return AIPassOutcome::SUCCESS;
}

void KwarnEpochControllerPostProcess::_sanitize_eol(const fs::path& file_path) {
    std::ifstream in(file_path, std::ios::binary);
    if (!in) throw FileNotFoundError(fmt::format("cannot read '{}'", file_path.string()));
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::string out;
    out.reserve(bytes.size() + 1);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
            out += '\n';
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else {
            out += bytes[i];
        }
    }
    // A C source that is not empty ends in exactly one new-line.
    while (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') out.pop_back();
    if (!out.empty() && out.back() != '\n') out += '\n';
    gu::write_file_atomically(file_path, out);
}

void KwarnEpochControllerPostProcess::_handle_output_files() {
    const fs::path final_path = output_dir / output_file_name;
    std::error_code ec;
    fs::copy_file(ws_dir / output_file_name, final_path, fs::copy_options::overwrite_existing, ec);
    if (ec)
        throw OSError(fmt::format("cannot copy {} to {}: {}", (ws_dir / output_file_name).string(), final_path.string(),
                                  ec.message()));
    ai_assert(_report != nullptr, "epoch-controller post-processing without a report");
    _report->append_generated_file(fs::absolute(final_path).string());
}

std::vector<std::string> KwarnEpochControllerPostProcess::prepare_command() const {
    const fs::path tracer = tracer_ws_dir / "ectracer";
    const fs::path work = tracer_ws_dir / "working_dir";
    return {python_bin.string(), (ec_scripts_dir / "prepare_ec_trace.py").generic_string(),
            "--srcdir", ec_scripts_dir.string(), "--ozmirh", ozmir_h_path.string(),
            "--outdir", tracer.string(), "--cc", cc_bin.string(), "--ar", ar_bin.string(),
            "--work-dir", work.string()};
}

std::vector<std::string> KwarnEpochControllerPostProcess::generate_command() const {
    const fs::path tracer = tracer_ws_dir / "ectracer";
    const fs::path work = tracer_ws_dir / "working_dir";
    return {python_bin.string(), (ec_scripts_dir / "generate_ec_trace.py").string(),
            "--ectrace", tracer.string(), "--inputfile", input_file.string(), "--cc", cc_bin.string(),
            "--cxx", cxx_bin.string(), "--workdir", work.string()};
}

AIPassOutcome KwarnEpochControllerPostProcess::_exec() {
    _populate_fields();
    _check_missing_dependencies();
    const fs::path work = tracer_ws_dir / "working_dir";
    _logger->info("--> >>>> EXECUTING EPOCH_CONTROLLER POST_PROCESSING\n");
    std::error_code ec;
    if (fs::exists(fs::symlink_status(tracer_ws_dir, ec))) gu::remove_folder_inside(ws_dir, tracer_ws_dir);
    _handle_external_calls(prepare_command());
    _handle_external_calls(generate_command());
    _sanitize_eol(work / output_file_name);
    fs::rename(work / output_file_name, ws_dir / output_file_name, ec);
    if (ec)
        throw OSError(fmt::format("cannot move {} to {}: {}", (work / output_file_name).string(), ws_dir.string(),
                                  ec.message()));
    _logger->info("<-- <<<< DONE EXECUTING EPOCH_CONTROLLER POST_PROCESSING\n");
    _handle_output_files();
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
