// Base of the passes that take the generated C sources through a target's tool chain: build
// options of a device, compiling, linking and the application main rendered from a template.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/targets/ai_device_info.hpp"
#include "passes/backend/c_writers/c_writer.hpp"
#include "utilities/subprocess.hpp"

namespace corvane {

class Logger;

// What the build options read of a device: its record, family, library folder and name.
struct BuildDevice {
    nlohmann::ordered_json conf;
    TargetFamily family = TargetFamily::QVAI;
    std::string lib_dir;
    std::string target;

    static BuildDevice from(const AIDeviceInfo& info);
};

// Where the run-time library is looked for: from the source tree or from the installation.
struct BuildLayout {
    bool from_source = false;
    std::filesystem::path package_dir;   // the folder that holds "targets"
    std::filesystem::path project_root;  // root of the in-sensor family's library

    // The running program's own layout.
    static BuildLayout current();
};

// How CAppBuilder::_compile_c_files runs its compiles.
struct CompileRunOptions {
    std::optional<std::chrono::milliseconds> timeout;
    std::vector<ProcessResult>* results = nullptr;
};

class CAppBuilder : public CWriter {
public:
    // The library folder among the folders below `root_dir` matching `pattern`: the newest by
    // version order (V10 before V9), files ignored; none when no folder matches.
    static std::optional<std::filesystem::path> _search_lib_from_pattern(const std::filesystem::path& root_dir,
                                                                          const std::string& pattern);

    // (options, "") or (none, message): options "target", "compiler", "c_flags", "ld_flags",
    // "ld_file_name", "inc_dir" (a list), "lib_dir", "lib_path".
    static std::pair<std::optional<nlohmann::ordered_json>, std::string> _get_build_options(
        const BuildDevice& dev_info, const std::string& comp_tag = "gcc", Logger* logger = nullptr,
        const std::optional<BuildLayout>& layout = std::nullopt);

    // First line of `<compiler> --version`, or "undefined".
    static std::string _compiler_desc(const std::string& compiler, Logger* logger = nullptr);

    // Compiles `c_file` into `o_file` (named explicitly: two sources of one base name would
    // otherwise overwrite each other's object) in `build_dir`. Returns the runner's status.
    static int _compile_c_file(const std::string& compiler, const std::string& c_file, const std::string& c_flags,
                               const std::vector<std::string>& inc_dir, const std::string& build_dir,
                               const std::string& o_file, Logger* logger = nullptr);

    // Compiles `c_files[k]` into `o_files[k]` in `build_dir`, up to `jobs` at a time (the compiles
    // are independent); each command and its output are logged in order once all have ended. The
    // runner's status of each compile, in order. A compiler that cannot start raises, as for one.
    // `source_of`, when given, is called on the compile's own thread just before it and names
    // the file to compile in place of `c_files[k]` (a copy it prepares, say). `reuse`, when given,
    // is called on that thread with the compile command: true when it put the object in place
    // itself (from a cache, say), and the compile is not run; when it returns false it may add
    // arguments to the command (a dependency file's, say), which then runs as it left it.
    // `compiled` is called there after each compile that succeeded, with the command that ran.
    // `run.timeout` kills a compile still running after it (its result says so); `run.results`,
    // when given, receives each compile's result in order (its output merged, empty for an
    // object reused).
    using CompileHook = std::function<bool(size_t, const std::vector<std::string>&)>;
    using ReuseHook = std::function<bool(size_t, std::vector<std::string>&)>;
    using CompileRun = CompileRunOptions;
    static std::vector<int> _compile_c_files(const std::string& compiler, const std::vector<std::string>& c_files,
                                             const std::vector<std::string>& o_files, const std::string& c_flags,
                                             const std::vector<std::string>& inc_dir, const std::string& build_dir,
                                             unsigned jobs, Logger* logger = nullptr,
                                             const std::function<std::string(size_t)>& source_of = {},
                                             const ReuseHook& reuse = {}, const CompileHook& compiled = {},
                                             const CompileRun& run = {});

    // Links `o_files` after the flags of `ld_flags`, in `build_dir`. Returns the runner's status;
    // the linker's output lines go to `output` when given.
    static int _link(const std::string& linker, const std::vector<std::string>& o_files, const std::string& ld_flags,
                     const std::string& build_dir, Logger* logger = nullptr,
                     std::vector<std::string>* output = nullptr);

    // One object name per source, in order: "<stem>.o", a number added where a stem repeats.
    static std::vector<std::string> object_names(const std::vector<std::string>& c_files);

    // The generated C sources and headers of the report (relocatable image files left out),
    // the source folder and the include folder.
    std::tuple<std::vector<std::string>, std::vector<std::string>, std::vector<std::string>, std::vector<std::string>>
    _get_generated_files() const;
    static std::tuple<std::vector<std::string>, std::vector<std::string>> split_generated_files(
        const std::vector<std::string>& generated);

    // Renders the ".c.tpl" template with `render_params` into `dst_file` (CR removed); nothing
    // when the parameters are empty. The whole text is rendered before the file is written.
    static void render(const std::string& tpl_file, const std::string& dst_file,
                       const nlohmann::ordered_json& render_params);

protected:
    explicit CAppBuilder(AIPassType kind) : CWriter(kind) {}
};

// Lexical form of a path for a command line ("a//b/./c/" -> "a/b/c"; "" -> ".").
std::string _str_pth(const std::filesystem::path& p);

}  // namespace corvane
