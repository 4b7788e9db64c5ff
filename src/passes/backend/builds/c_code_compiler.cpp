#include "passes/backend/builds/c_code_compiler.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/report/report.hpp"
#include "passes/backend/builds/workspace_paths.hpp"
#include "utilities/build_tools.hpp"
#include "core/logging.hpp"
#include "utilities/subprocess.hpp"

namespace corvane {

namespace fs = std::filesystem;

bool CCodeCompiler::_has_to_be_executed() {
    return workspace::pass_gate("CCodeCompiler", *_ai_intermediate_representation, *_context, _logger);
}

AIPassOutcome CCodeCompiler::_exec() {
    const OptionValue name_opt = _context->get_option("general.name", OptionValue());
    const std::string name = check_c_name(name_opt.is_string() ? name_opt.get<std::string>() : name_opt.dump());
    const fs::path work = _context->get_inspector_path();
    const fs::path lib = work / "lib" / "static" / "libruntime.a";
    std::error_code ec;
    if (!fs::is_directory(work / "include", ec) || !fs::is_regular_file(lib, ec))
        throw OSError(fmt::format("the workspace {} holds no run-time library (include/ and lib/static/libruntime.a)",
                                  work.string()));
    auto [c_files, h_files, src_dirs, inc_dirs] = _get_generated_files();
    // The application writer leaves its main and input tables in the source folder without
    // listing them in the report.
    const fs::path src_dir = _resolve_dest_dir(*_context).first;
    for (const char* suffix : {"_main.c", "_inputs.c"}) {
        const fs::path f = src_dir / (name + suffix);
        const bool listed = std::any_of(c_files.begin(), c_files.end(), [&](const std::string& c) {
            return fs::path(c).filename() == f.filename();
        });
        if (!listed && fs::is_regular_file(f, ec)) c_files.push_back(f.string());
    }
    if (c_files.empty()) throw OSError("no generated C file to build the validation program from");
    const bool has_main = std::any_of(c_files.begin(), c_files.end(), [&](const std::string& f) {
        return fs::path(f).filename() == name + "_main.c";
    });
    const std::string compiler = gu::which("cc") ? "cc" : "gcc";
    if (!gu::which(compiler)) throw CliRuntimeError("no host C compiler (cc or gcc) in the PATH");
    // With the application main: a program; without: a shared library of the network API.
    const fs::path program = work / "generated" / (has_main ? name + "_validation" : "lib" + name + ".so");
    std::vector<std::string> argv = {compiler, "-std=c99", "-O2", "-ffp-contract=off", "-I" + (work / "include").string()};
    if (!has_main) {
        argv.insert(argv.end(), {"-fPIC", "-shared"});
        const fs::path visibility = work / "runtime_lite.visibility";
        if (fs::is_regular_file(visibility, ec)) argv.push_back("-Wl,--version-script=" + visibility.string());
    }
    std::vector<std::string> seen;
    for (const auto& d : inc_dirs)
        if (std::find(seen.begin(), seen.end(), d) == seen.end()) seen.push_back(d), argv.push_back("-I" + d);
    argv.insert(argv.end(), c_files.begin(), c_files.end());
    argv.insert(argv.end(), {lib.string(), "-lm", "-o", program.string()});
    _logger->info("Building the validation program " + program.string());
    const auto [code, lines] = gu::run_shell_cmd(argv, _logger);
    if (code != 0) {
        std::string text;
        for (std::size_t i = 0; i < lines.size() && i < 20; ++i) text += "\n  " + lines[i];
        throw CliRuntimeError(fmt::format("the validation program {} could not be built (status {}){}", program.string(),
                                          code, text));
    }
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
