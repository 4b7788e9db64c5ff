// What the end-to-end tests of hand-made ONNX models share: a work folder of their own, a run of
// `analyze`/`generate`/`validate --mode host` on a model, whether ONNX Runtime's runner is here, and
// one sample of the stacked arrays validate saves.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "e2e/run_program.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/reference_runners.hpp"

namespace corvane::testing_support::onnx_runs {

// A fresh folder under the system's temporary one, named by `tag` and the process, removed after.
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const std::string& tag) {
        path = std::filesystem::temp_directory_path() / (tag + "_" + std::to_string(::getpid()));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// `command` (analyze, generate or validate on the host) on `model`, outputs in work/o.
inline RunResult run(const std::string& command, const std::filesystem::path& model, const std::filesystem::path& work,
                     const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {command, "-m", model.string(), "--target", "pelmoh7", "-o", (work / "o").string(),
                                     "-w", (work / "w").string()};
    if (command == "validate") args.insert(args.end(), {"--mode", "host"});
    args.insert(args.end(), more.begin(), more.end());
    return run_program(CORVANE_PROGRAM, args, work.string());
}

inline bool runner_missing() {
    try {
        find_reference_runner("onnx_runner.js");
    } catch (const FileNotFoundError&) {
        return true;
    }
    return false;
}

// Sample `s` of a stacked array (samples along the first axis), in `shape`.
inline NdArray sample(const NdArray& stacked, std::int64_t s, const NdShape& shape) {
    const std::size_t one = stacked.nbytes() / static_cast<std::size_t>(stacked.dim(0));
    return NdArray::from_bytes(stacked.dtype(), shape, stacked.bytes() + static_cast<std::size_t>(s) * one, one);
}

// The generated sources in `out` compiled as strict C99 by the host compiler and the Cortex-M
// one; the compilers' words on failure, empty when both are silent. One compile a source, in `out`
// by relative paths and through the compiler cache when there is one: the same generated model
// compiled again, by this suite or by the other build's, is not compiled twice (in the cache's
// depend mode: a miss costs no extra preprocessing).
inline std::string strict_c99_builds(const std::filesystem::path& out) {
    std::string sources;
    for (const auto& e : std::filesystem::directory_iterator(out))
        if (e.path().extension() == ".c") sources += " '" + e.path().filename().string() + "'";
    for (const std::string cc : {"cc -O2", "arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -O2"}) {
        const auto built = sh("cd '" + out.string() +
                              "' && mkdir -p strict_objects && launcher=$(command -v ccache || true) && for s in" + sources +
                              "; do CCACHE_DEPEND=1 $launcher " + cc +
                              " -std=c99 -Wall -Wextra -Werror -MD -Icorvane_rt/include -I. -c \"$s\" -o "
                              "\"strict_objects/${s%.c}.o\" || exit 1; done");
        if (built.status != 0 || !built.out.empty()) return cc + ": " + built.out;
    }
    return {};
}

}  // namespace corvane::testing_support::onnx_runs
