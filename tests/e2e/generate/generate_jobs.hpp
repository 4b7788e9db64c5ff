// Shared by the generate tests: `corvane generate` run on many models at once (one job per model
// and interface, each in its own folder), the generated C built with the run-time library into a
// host program, and small shell and hex helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e/python_cache.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/generated_host_main.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "unit/support/error_text.hpp"

namespace generate_jobs {

namespace fs = std::filesystem;

using corvane::testing_support::from_hex;
using Shell = corvane::testing_support::RunResult;
using corvane::testing_support::sh;
using corvane::testing_support::slurp;

// A path as one shell word (the tests' temporary folders hold no quote).
inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A list of integers as JSON text: [1, 2, 3].
inline std::string json_list(const std::vector<int>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

// The command that builds the generated files of `out` and the host main with the run-time
// library, as a user's strict C99 build would: out/host. The generated sources are picked when the
// command runs, so a job script may generate and build in one go. `extra_flags` adds to the
// compiler's (a stricter warning set, say) and to the link. One compile a source, through the
// compiler cache when there is one, in a folder beside `out` that reaches the headers by relative
// links (rt, gen): the same sources built again, by another test or by the other build's suite
// (whose run-time headers lie elsewhere), are not compiled twice. The cache's depend mode takes
// the headers from the compiler's -MD list: a miss costs no extra preprocessing.
inline std::string build_host_command(const fs::path& out, const std::string& extra_flags = "") {
    fs::create_directories(out);
    std::ofstream(out / "host_main.c") << corvane::testing_support::kGeneratedHostMain;
    const std::string rt = std::string(CORVANE_BINARY_DIR) + "/runtime";
    const fs::path folder = out.filename().empty() ? out.parent_path() : out;
    const fs::path objects = folder.parent_path() / (folder.filename().string() + "_objects");
    const std::string flags = "-std=c99 -Wall -Wextra -Werror " + extra_flags + " -ffp-contract=off -O2";
    return "(set -e; mkdir -p " + quoted(objects) + "; cd " + quoted(objects) + "; ln -sfn '" + rt +
           "/include' rt; ln -sfn " + quoted(out) +
           " gen; launcher=$(command -v ccache || true); objects=; for f in host_main.c network.c network_lite.c "
           "network_data.c network_data_params.c; do [ -f \"gen/$f\" ] || continue; CCACHE_DEPEND=1 $launcher cc " +
           flags + " -MD -Irt -Igen -c \"gen/$f\" -o \"${f%.c}.o\"; objects=\"$objects ${f%.c}.o\"; done; cc " + flags +
           " $objects '" + CORVANE_RT_LIBRARY + "' -lm " + CORVANE_RT_HOST_LINK_FLAGS + " -o " + quoted(out / "host") + ")";
}

inline Shell build_host(const fs::path& out) { return sh(build_host_command(out)); }

// dir/app, built in `dir` as a user builds what `corvane generate` wrote to dir/out: its sources with
// the run-time library it ships, strict C99, and `main` (by default kGeneratedHostMain, written to
// dir/main.c). With `board`, the same sources then compile for the Cortex-M4 when its compiler is
// there. The first build that fails, with what its compiler said.
inline Shell build_shipped_app(const fs::path& dir, fs::path main = {}, bool board = true) {
    if (main.empty()) {
        main = dir / "main.c";
        std::ofstream(main) << corvane::testing_support::kGeneratedHostMain;
    }
    const std::string sources = " out/network.c out/network_lite.c out/network_data.c out/network_data_params.c";
    const std::string flags = " -std=c99 -Wall -Wextra -Werror -O2 -Iout/corvane_rt/include -Iout";
    const Shell host = sh("cc" + flags + " -ffp-contract=off " + quoted(main) + sources +
                              " out/corvane_rt/lib/libcorvane_rt.a -lm -o app",
                          dir);
    if (host.status != 0 || !board || sh("command -v arm-none-eabi-gcc").status != 0) return host;
    Shell arm = sh("arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16" + flags + " -c" + sources,
                   dir);
    arm.out = "arm-none-eabi-gcc: " + arm.out;
    return arm;
}

// `corvane generate` of `model` for the host target, run in `work` into `out`, that must refuse:
// a failure unless it exits non-zero, says `said` and leaves no network.c. The run, for further checks.
inline Shell expect_generate_refuses(const fs::path& work, const fs::path& model, const fs::path& out,
                                     const std::string& said) {
    const Shell ran = sh("cd " + quoted(work) + " && " + quoted(CORVANE_PROGRAM) + " generate -m " + quoted(model) +
                         " --target pelmoh7 -o " + quoted(out) + " 2>&1");
    EXPECT_NE(ran.status, 0) << ran.out;
    EXPECT_NE(ran.out.find(corvane::testing_support::with_model_file(said, model.string())), std::string::npos)
        << ran.out;
    EXPECT_FALSE(fs::exists(out / "network.c"));
    return ran;
}

// `corvane validate --mode host` of `model`, run in `work` with its outputs in work/o and its
// workspace in work/w: the exit status and everything the run said (stdout then stderr).
inline Shell validate_on_host(const fs::path& model, const fs::path& work, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"validate", "-m", model.string(), "--target", "pelmoh7", "--mode", "host",
                                     "-o", (work / "o").string(), "-w", (work / "w").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto run = corvane::testing_support::run_program(CORVANE_PROGRAM, args, work.string());
    return {run.status, run.out + run.err};
}

// One generation and host build of a model through one interface, each in its own folder (the
// generation's workspace included).
struct Job {
    std::string name;
    fs::path model;
    bool legacy;
    fs::path out, cwd;
    bool unsupported = false;  // no layer class imports one of its operators (`said` tells which)
    std::string said, why;     // why: empty while the job goes well
    std::vector<std::string> options = {};  // more words for generate (a channel position, say)
};

// A fatal failure unless `job` generated and built: the operator it lacks, or the first 800
// characters of why it went wrong.
inline void expect_generated(const Job& job) {
    ASSERT_FALSE(job.unsupported) << job.said;
    ASSERT_TRUE(job.why.empty()) << job.why.substr(0, 800);
}

// A job per C interface (legacy, then lite) for `model`, its folders in `work` named after `name`.
inline void add_jobs(std::vector<Job>& jobs, const std::string& name, const fs::path& model, const fs::path& work) {
    for (const bool legacy : {true, false}) {
        const std::string tag = name + (legacy ? "_legacy" : "_lite");
        jobs.push_back({name, model, legacy, work / tag, work / (tag + "_cwd")});
    }
}

// Runs a Python reference script (kept as work/reference.py) into `lines`, its output lines; false,
// with a failure naming what it printed, when it does not exit 0.
inline bool reference_lines(const fs::path& work, const std::string& script, std::vector<std::string>& lines) {
    std::ofstream(work / "reference.py") << script;
    const Shell ref = sh("/usr/bin/python3 " + quoted(work / "reference.py"));
    if (ref.status != 0) {
        ADD_FAILURE() << "reference.py: " << ref.out;
        return false;
    }
    std::istringstream s(ref.out);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return true;
}

// int8_reference.py (TFLite's integer kernels in numpy and plain Python) on `list`, a line a case
// (its model's JSON, then its input files), kept as work/cases.list: `want`, a line of output
// bytes in hex a case; a failure naming what it printed unless it exits 0 with `count` lines. The
// run goes through the result cache, the list naming its files relative to `work` so that the
// other suite's run (another process id, so another folder) has the same key.
inline void int8_reference_lines(const fs::path& work, const std::string& list, std::size_t count,
                                 std::vector<std::string>& want) {
    const std::string prefix = work.string() + "/";
    std::string relative;
    std::vector<fs::path> inputs = {"cases.list"};
    std::istringstream cases(list);
    for (std::string line; std::getline(cases, line);) {
        std::istringstream words(line);
        std::string sep;
        for (std::string word; words >> word; sep = " ") {
            if (word.compare(0, prefix.size(), prefix) == 0) word.erase(0, prefix.size());
            inputs.push_back(word);
            relative += sep + word;
        }
        relative += "\n";
    }
    std::ofstream(work / "cases.list") << relative;
    const auto ref = corvane::testing_support::cached_python_run(
        std::string(CORVANE_SOURCE_DIR) + "/tests/e2e/generate/int8_reference.py", {"cases.list"}, inputs, work.string());
    ASSERT_EQ(ref.status, 0) << ref.out << ref.err;
    std::istringstream lines(ref.out);
    for (std::string line; std::getline(lines, line);) want.push_back(line);
    ASSERT_EQ(want.size(), count) << ref.out << ref.err;
}

// A scratch folder of the temporary directory for the cases of `tag`, emptied:
// corvane_<tag>_<process id>.
inline fs::path fresh_scratch(const std::string& tag) {
    const fs::path work = fs::temp_directory_path() / ("corvane_" + tag + "_" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    return work;
}

// The TFLite Micro reference runner on one model and input: its exit status, what it said, and its
// output lines (`line` the first). It is run without a shell, its standard output apart from its
// errors: the runner's arena figure goes to standard error unbuffered while the hex lines wait in a
// 4 KB buffer, so a merged stream has that figure inside any output past 2048 bytes. A runner ended
// by a signal (it aborts on some inputs) or printing anything but whole hex lines is a failure here,
// named with its status, so that no caller takes it for a model the framework declines to run.
struct FrameworkRun {
    int status = -1;  // exit status, 128 + the signal when one ended it
    std::string out;  // standard output, then standard error
    std::string line;
    std::vector<std::string> lines;
};
inline FrameworkRun framework_run(const fs::path& runner, const fs::path& model, const std::vector<fs::path>& inputs) {
    std::vector<std::string> args = {model.string(), "--inputs"};
    for (const fs::path& i : inputs) args.push_back(i.string());
    const corvane::testing_support::RunResult run = corvane::testing_support::run_program(runner.string(), args);
    FrameworkRun r{run.signal ? 128 + run.signal : run.status, run.out + run.err, "", {}};
    const std::string who = runner.filename().string() + " on " + model.filename().string();
    if (run.signal) {
        ADD_FAILURE() << who << ": ended by signal " << run.signal << " (status " << r.status << ")\n" << run.err;
        return r;
    }
    std::istringstream said(run.out);
    for (std::string line; std::getline(said, line);) {
        if (line.rfind("arena_used_bytes", 0) == 0) continue;
        if (r.status == 0 && (line.size() % 2 != 0 || line.find_first_not_of("0123456789abcdef") != std::string::npos))
            ADD_FAILURE() << who << ": an output line that is not whole hex (" << line.size() << " characters): "
                          << line.substr(0, 200);
        r.lines.push_back(line);
    }
    if (!r.lines.empty()) r.line = r.lines.front();
    if (r.status == 0 && r.lines.empty()) ADD_FAILURE() << who << ": status 0 and no output line\n" << r.out;
    return r;
}
inline FrameworkRun framework_run(const fs::path& runner, const fs::path& model, const fs::path& input) {
    return framework_run(runner, model, std::vector<fs::path>{input});
}

// Runs a job's host program on input files (it must exit 0): its output lines.
inline std::vector<std::string> host_lines(const Job& job, const std::vector<fs::path>& inputs) {
    std::string args;
    for (const auto& i : inputs) args += " " + quoted(i);
    const Shell ran = sh(quoted(job.out / "host") + args);
    EXPECT_EQ(ran.status, 0) << ran.out;
    std::vector<std::string> lines;
    std::istringstream s(ran.out);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
}

// The generations, then the builds of those that generated, four at a time.
inline void generate_and_build(std::vector<Job>& jobs, const fs::path& work) {
    auto in_parallel = [&](const std::string& step, const std::function<std::string(const Job&)>& command) {
        std::string list;
        for (const Job& job : jobs) {
            const std::string c = command(job);
            if (c.empty()) continue;
            std::ofstream(job.cwd / (step + ".sh")) << c << "\n";
            list += (job.cwd / (step + ".sh")).string() + "\n";
        }
        std::ofstream(work / (step + ".list")) << list;
        (void)sh("xargs -P 4 -n 1 sh < " + quoted(work / (step + ".list")));  // each job's files say how it went
    };
    for (const Job& job : jobs) fs::create_directories(job.cwd);
    in_parallel("generate", [&](const Job& job) {
        return "cd " + quoted(job.cwd) + " && " + quoted(CORVANE_PROGRAM) + " generate -m " + quoted(job.model) +
               " --target pelmoh7 -o " + quoted(job.out) + (job.legacy ? " --c-api legacy" : "") +
               [&] {
                   std::string words;
                   for (const std::string& w : job.options) words += " " + w;
                   return words;
               }() +
               " > gen.log 2>&1; echo $? > gen.rc";
    });
    for (Job& job : jobs) {
        job.said = slurp(job.cwd / "gen.log");
        const auto at = job.said.find("Unsupported layer types");
        if (at != std::string::npos) {
            job.unsupported = true;
            job.said = job.said.substr(at, job.said.find('\n', at) - at);
        } else if (std::stoi("0" + slurp(job.cwd / "gen.rc")) != 0 || !fs::exists(job.out / "network.c")) {
            job.why = "generate: " + job.said;
        }
    }
    in_parallel("build", [&](const Job& job) {
        if (job.unsupported || !job.why.empty()) return std::string();
        return build_host_command(job.out) + " > " + quoted(job.cwd / "build.log") + " 2>&1; echo $? > " +
               quoted(job.cwd / "build.rc");
    });
    for (Job& job : jobs)
        if (!job.unsupported && job.why.empty() &&
            (std::stoi("0" + slurp(job.cwd / "build.rc")) != 0 || !fs::exists(job.out / "host")))
            job.why = "build: " + slurp(job.cwd / "build.log");
}
}  // namespace generate_jobs
