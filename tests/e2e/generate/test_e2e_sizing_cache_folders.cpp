// The sizing build's object cache between runs into other folders: a generation into new output
// and workspace folders takes every object of the sizing from the cache an earlier generation of
// the same model filled, compiles nothing, and writes the same files and figures.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "e2e/generate/model_reports.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::run_program;
using corvane::testing_support::slurp;
using corvane::testing_support::TempDir;

namespace {

size_t count(const std::string& text, const std::regex& line) {
    return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()));
}

TEST(SizingCacheFolders, AGenerationIntoNewFoldersCompilesNothingAndWritesTheSameFiles) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "tflite/tflite-micro/hello_world_int8.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    TempDir work;
    const fs::path cache = work.path() / "cache";
    struct Run {
        fs::path out;
        std::string log;
    };
    // The build's debug lines list each compile ("run: <compiler> ... -c <source> ...") and each
    // object taken from the cache.
    auto generate = [&](const std::string& name) {
        const fs::path out = work.path() / name / "out";
        const auto r = run_program(CORVANE_PROGRAM,
                                   {"generate", "-m", model.string(), "--target", "pelmoh7", "-o", out.string(), "-w",
                                    (work.path() / name / "workspace").string(), "--generate.sizing_cache",
                                    cache.string()},
                                   {}, {{"_AI_BUILD_DEBUG", "1"}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("sizing skipped"), std::string::npos) << r.out;
        return Run{out, r.out + r.err};
    };
    const std::regex compile_line(R"(run: \S*gcc [^\n]* -c )");
    const std::regex reuse_line(R"(: the object of an earlier compile of )");
    const Run first = generate("first");
    const size_t compiles = count(first.log, compile_line);
    ASSERT_GT(compiles, 0u) << first.log;
    EXPECT_EQ(count(first.log, reuse_line), 0u);

    const Run second = generate("second_run_elsewhere");
    EXPECT_EQ(count(second.log, compile_line), 0u) << second.log;
    EXPECT_EQ(count(second.log, reuse_line), compiles) << second.log;

    // Every generated source and header, byte for byte, and the sizing figures.
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(first.out)) {
        const std::string ext = e.path().extension().string();
        if (ext != ".c" && ext != ".h" && ext != ".a") continue;
        const fs::path rel = fs::relative(e.path(), first.out);
        EXPECT_EQ(slurp(e.path()), slurp(second.out / rel)) << rel;
        ++files;
    }
    EXPECT_GT(files, 5u);
    auto sizing = [](const fs::path& out) {
        const std::string r = slurp(out / "network_generate_report.txt");
        const auto at = r.find("Requested memory size");
        return at == std::string::npos ? std::string() : r.substr(at, r.find("rt/total", at) - at);
    };
    ASSERT_FALSE(sizing(first.out).empty());
    EXPECT_EQ(sizing(second.out), sizing(first.out));
}

}  // namespace
