// Shared set-up of the C-writer tests: a run container with a report, an output folder of its
// own, and helpers to read files back and to compile C with the strict flags.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace corvane::testing_support {

struct CWriterRun : PassRun {
    CWriterRun() {
        static int counter = 0;
        out = std::filesystem::temp_directory_path() /
              ("cw_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        Context& c = context();
        c.set_option("general.output_dir", out.string());
        c.set_option("general.workspace_dir", (out / "ws").string());
        c.set_option("general.name", "network");
        c.set_option("general.command", "GENERATE");
        ir.set_report(make_owned<Report>(c, *ir.get_solution()));
    }
    ~CWriterRun() {
        std::error_code ec;
        std::filesystem::remove_all(out, ec);
    }
    Solution& solution() { return *ir.get_solution(); }
    Report& report() { return *ir.get_report(); }

    std::filesystem::path out;
};

// Runs a shell command, its output kept in `log`; returns the exit status.
inline int run_logged(const std::string& cmd, std::string& log) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("cw_cmd_" + std::to_string(::getpid()) + ".log");
    const int rc = std::system((cmd + " > '" + file.string() + "' 2>&1").c_str());
    log = slurp(file);
    std::filesystem::remove(file);
    return rc;
}

inline bool have_tool(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

inline const std::string kStrictC = "-std=c99 -Wall -Wextra -Werror -ffp-contract=off";

}  // namespace corvane::testing_support
