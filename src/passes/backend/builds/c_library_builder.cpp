#include "passes/backend/builds/c_library_builder.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "core/run_stops.hpp"
#include "utilities/general_utilities.hpp"
#include "passes/backend/builds/workspace_paths.hpp"
#include "passes/middleend/optimizations/feature_gates.hpp"
#include "utilities/build_tools.hpp"
#include "core/logging.hpp"
#include "utilities/subprocess.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::optional<std::string>& platform_override() {
    static std::optional<std::string> value;
    return value;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(b, e - b + 1);
}

// One flag line of the record: none for an empty or missing line, false for a line without the
// tag, else whether it ends in the digit 1.
std::optional<bool> read_flag(std::istream& in, const std::string& tag) {
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    line = trim(line);
    if (line.empty()) return std::nullopt;
    if (line.rfind(tag, 0) != 0) return false;
    return line.back() == '1';
}

std::string flag_text(bool v) { return v ? "True" : "False"; }

std::string flag_text(const std::optional<bool>& v) { return v ? flag_text(*v) : "None"; }

}  // namespace

std::string CLibraryBuilder::host_platform() {
    if (platform_override()) return *platform_override();
    struct utsname u {};
    if (::uname(&u) != 0) return "unknown";
    std::string sys = u.sysname;
    std::transform(sys.begin(), sys.end(), sys.begin(), [](unsigned char c) { return std::tolower(c); });
    return sys;
}

void CLibraryBuilder::set_host_platform_for_tests(std::optional<std::string> platform) {
    platform_override() = std::move(platform);
}

void CLibraryBuilder::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    AIPass::_initialize(ai_intermediate_representation);
    _c_path = workspace::runtime_folder().string();
    _inspector_path = (fs::path(_c_path) / "tools" / "inspector").string();
    _work_path = (fs::path(_inspector_path) / "workspace").string();
    _runtime_lib = (fs::path(_work_path) / "lib" / "static" / "libruntime.a").string();
    _git_rev = gu::get_git_commit(_c_path);
    _rev_file = (fs::path(_work_path) / ".last_build").string();
}

bool CLibraryBuilder::_has_to_be_executed() {
    // Dry run, developer mode and env._BUILD_C_LIBRARY: the feature table's rule.
    if (!workspace::pass_gate("CLibraryBuilder", *_ai_intermediate_representation, *_context, _logger)) return false;
    std::error_code ec;
    if (fs::exists(_runtime_lib, ec) && _check_build_conf()) return false;
    const std::string platform = host_platform();
    if (std::find(_supported_platforms.begin(), _supported_platforms.end(), platform) == _supported_platforms.end())
        throw OptionNotImplementedError(fmt::format("CLibrary could not be compiled on {} platform.", platform));
    return true;
}

bool CLibraryBuilder::_check_build_conf() {
    std::error_code ec;
    if (!fs::exists(_rev_file, ec)) return true;
    std::ifstream in(_rev_file);
    if (!in) throw OSError("cannot read " + _rev_file);
    std::string rev;
    std::getline(in, rev);
    rev = trim(rev);
    if (_git_rev != rev) {
        _logger->debug(fmt::format("git revision changed: current {} previous {}", _git_rev, rev));
        return false;
    }
    const bool debug = _context->debug();
    const std::optional<bool> rec_debug = read_flag(in, "DEBUG");
    if (rec_debug != debug) {
        _logger->debug(fmt::format("Library configuration changed (mode): current {} previous {}", flag_text(debug),
                                   flag_text(rec_debug)));
        return false;
    }
    const bool clg = option_truthy(_context->get_option("env._WITH_CLG", OptionValue()));
    const std::optional<bool> rec_clg = read_flag(in, "WITH_CLG");
    if (rec_clg != clg) {
        _logger->debug(fmt::format("Library configuration changed (CLG): current {} previous {}", flag_text(clg),
                                   flag_text(rec_clg)));
        return false;
    }
    return true;
}

void CLibraryBuilder::_write_build_conf() {
    _logger->debug("Writing build_conf to " + _rev_file);
    const std::string text = fmt::format("{}\nDEBUG={}\nWITH_CLG={}\n", _git_rev, _context->debug() ? 1 : 0,
                                         option_truthy(_context->get_option("env._WITH_CLG", OptionValue())) ? 1 : 0);
    gu::write_file_atomically(_rev_file, text);
}

AIPassOutcome CLibraryBuilder::_exec() {
    // Held from the decision to build to the record: two developer runs of one installation would
    // otherwise each remove what the other's build script is writing, and a validate would link
    // a half-written library.
    const FileLock lock = workspace::lock_runtime_library_build(_logger);
    // A run that held the lock before may have built this very library meanwhile.
    {
        std::error_code ec;
        if (fs::exists(_runtime_lib, ec) && _check_build_conf()) {
            _logger->info("The runtime library was built by another run meanwhile");
            return AIPassOutcome::SUCCESS;
        }
    }
    _logger->info("Compiling runtime library project...");
    // The shell comes from the environment: it must name a program that can run.
    const OptionValue bash = _context->get_option("env.BASH_PATH", OptionValue());
    const std::string shell = bash.is_string() ? bash.get<std::string>() : std::string();
    if (shell.empty()) throw CliRuntimeError("env.BASH_PATH names no shell: the run-time library cannot be built");
    std::error_code ec;
    if (!fs::is_regular_file(shell, ec) || ::access(shell.c_str(), X_OK) != 0)
        throw CliRuntimeError("env.BASH_PATH '" + shell + "' is not an executable file");
    const fs::path install = fs::path(_work_path).lexically_relative(_c_path);
    std::vector<std::string> cmd = {shell, "build_linux.sh", "--install=" + install.string()};
    const bool debug = _context->debug();
    if (debug) cmd.push_back("--debug");
    if (option_truthy(_context->get_option("env._WITH_CLG", OptionValue()))) cmd.push_back("--operators");
    _logger->debug(fmt::format("  command: {} cwd: {} verbose: {}", format_command_line(cmd), _c_path,
                               flag_text(debug)));
    for (const char* sub : {"bin", "include", "lib"}) fs::remove_all(fs::path(_work_path) / sub, ec);
    const int status = gu::system_call(_logger, cmd, fs::path(_c_path), debug);
    if (status != 0)
        throw OSError(fmt::format("Unable to build runtime library. (build_linux.sh ended with status {})", status));
    if (!fs::exists(_runtime_lib, ec)) throw OSError("Unable to build runtime library.");
    _write_build_conf();
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
