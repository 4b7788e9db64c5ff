#include "passes/backend/builds/c_code_compiler.hpp"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/report/report.hpp"
#include "utilities/general_utilities.hpp"
#include "passes/backend/builds/object_cache.hpp"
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
    // The in-sensor family's dense weights are laid out in pairs of output channels: the
    // library built to read them so (the default one reads groups of six).
    const fs::path lib =
        work / "lib" / "static" / (_context->is_yorth_runtime() ? "libruntime_dense_pairs.a" : "libruntime.a");
    // The workspace's headers and archive may be the installation's (a workspace of the run's own
    // links to them): a developer rebuild must not remove them between the compiles and the link.
    const std::optional<FileLock> library_lock = workspace::lock_runtime_library_for_reading(_logger);
    std::error_code ec;
    if (!fs::is_directory(work / "include", ec) || !fs::is_regular_file(lib, ec))
        throw OSError(fmt::format("the workspace {} holds no run-time library (include/ and lib/static/{})",
                                  work.string(), lib.filename().string()));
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
    _logger->info("Building the validation program " + program.string());
    // Each source is compiled on its own, so that one compiled before byte for byte, with the same
    // compiler, flags and headers, takes its object from the build-object cache
    // (`generate.sizing_cache`); the link of the same objects too. The objects go to a folder of
    // this run's own, removed after the link: the installation's workspace is shared by concurrent runs.
    // Every path is absolute: the compiles run in that folder.
    std::string objects_template = (fs::temp_directory_path() / "corvane_lib_objects_XXXXXX").string();
    if (::mkdtemp(objects_template.data()) == nullptr)
        throw OSError("cannot create a folder for the objects of " + program.string());
    const fs::path objects_dir(objects_template);
    struct RemoveFolder {
        fs::path dir;
        ~RemoveFolder() {
            std::error_code e;
            fs::remove_all(dir, e);
        }
    } remove_objects{objects_dir};
    // A workspace of the run's own links to the installation's folders: the compiles and the link
    // name those, so that the objects (and the build-object cache's keys) are a shared
    // workspace's, whatever the run's folder is called.
    const auto resolved = [](const fs::path& p) {
        std::error_code e;
        const fs::path real = fs::canonical(p, e);
        return e ? fs::absolute(p) : real;
    };
    std::vector<std::string> dirs = {resolved(work / "include").string()};
    for (const auto& d : inc_dirs) {
        const std::string abs = fs::absolute(d).string();
        if (std::find(dirs.begin(), dirs.end(), abs) == dirs.end()) dirs.push_back(abs);
    }
    std::vector<std::string> sources;
    for (const auto& f : c_files) sources.push_back(fs::absolute(f).string());
    const std::vector<std::string> names = object_names(sources);
    const std::string flags = std::string("-std=c99 -O2 -ffp-contract=off") + (has_main ? "" : " -fPIC");
    std::vector<int> statuses;
    std::vector<std::vector<std::string>> outputs;
    {
        CachedCompiles cached(ObjectCache::from_option(_context->get_option("generate.sizing_cache", OptionValue(true))),
                              objects_dir, sources.size());
        std::vector<ProcessResult> results;
        CompileRunOptions run;
        run.results = &results;
        const unsigned jobs = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
        statuses = _compile_c_files(
            compiler, sources, names, flags, dirs, objects_dir.string(), jobs, _logger, {},
            [&](size_t k, std::vector<std::string>& cmd) { return cached.reuse(k, cmd); },
            [&](size_t k, const std::vector<std::string>& cmd) { return cached.compiled(k, cmd); }, run);
        for (const auto& r : results) outputs.push_back(r.stdout_lines());
    }
    std::vector<std::string> argv = {compiler};
    if (!has_main) {
        argv.push_back("-shared");
        const fs::path visibility = work / "runtime_lite.visibility";
        if (fs::is_regular_file(visibility, ec))
            // -Xlinker passes the option whole: "-Wl," would split a path at its commas.
            argv.insert(argv.end(), {"-Xlinker", "--version-script=" + resolved(visibility).string()});
    }
    for (const auto& n : names) argv.push_back((objects_dir / n).string());
    argv.insert(argv.end(), {resolved(lib).string(), "-lm", "-o", program.string()});
    int code = 0;
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < statuses.size() && code == 0; ++k)
        if (statuses[k] != 0) code = statuses[k], lines = outputs[k];
    if (code == 0) {
        // A link made before from the same bytes is copied from the build-object cache.
        _logger->debug("run: " + format_command_line(argv));
        ProcessOptions link_options;
        link_options.merge_stderr = true;
        const LinkRun linked = cached_link(
            ObjectCache::from_option(_context->get_option("generate.sizing_cache", OptionValue(true))), argv,
            link_options);
        if (linked.from_cache) _logger->debug(program.string() + ": the output of an earlier link of the same inputs");
        code = linked.result.returncode();
        lines = linked.result.stdout_lines();
        for (const auto& l : lines) _logger->debug("  " + l);
    }
    if (code != 0) {
        std::string text;
        for (std::size_t i = 0; i < lines.size() && i < 20; ++i) text += "\n  " + lines[i];
        throw CliRuntimeError(fmt::format("the validation program {} could not be built (status {}){}", program.string(),
                                          code, text));
    }
    // A workspace of the run's own goes at the end of the run: the library a generation asked for
    // (generate.dll) is the user's, so it goes to the output folder (a failed command takes it back).
    if (!has_main && _context->inspector_path_is_private() && _context->get_command() == Command::GENERATE) {
        const fs::path kept = src_dir / program.filename();
        gu::copy_file_into_place(program, kept);
        _logger->info("The shared library of the model: " + kept.string());
        if (_report != nullptr) _report->append_generated_file(kept.string());
    }
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
