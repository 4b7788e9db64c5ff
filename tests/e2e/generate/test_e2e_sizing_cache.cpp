// The sizing build's object cache as a user reaches it: `--generate.sizing_cache DIR` keeps the
// objects in DIR, and a second run that takes them from there gives the same files and figures;
// `--generate.sizing_cache false` compiles without it.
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

int objects_in(const fs::path& dir) {
    int n = 0;
    if (fs::exists(dir))
        for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".o";
    return n;
}

TEST(SizingCache, TheOptionPlacesOrDisablesTheCacheAndACachedRunChangesNothing) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "tflite/tinymaix/mnist_valid_q.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    TempDir work;
    const fs::path cache = work.path() / "cache";
    // A cached run is a run again in the same output and workspace folders, as a user
    // regenerates (runs into other folders: test_e2e_sizing_cache_folders.cpp).
    // The build's debug lines list each compile ("run: <compiler> ... -c <source> ...").
    std::string log;
    auto generate = [&](const std::string& name, const std::string& value) {
        const fs::path out = work.path() / name;
        const auto r = run_program(CORVANE_PROGRAM,
                                   {"generate", "-m", model.string(), "--target", "pelmoh7", "-o", out.string(), "-w",
                                    (work.path() / (name + "_ws")).string(), "--generate.sizing_cache", value},
                                   {}, {{"_AI_BUILD_DEBUG", "1"}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("sizing skipped"), std::string::npos) << r.out;
        log = r.out + r.err;
        return out;
    };
    const std::regex compile_line(R"(run: \S*gcc [^\n]* -c )");
    auto sizing = [](const fs::path& out) {
        const std::string r = slurp(out / "network_generate_report.txt");
        const auto at = r.find("Requested memory size");
        return at == std::string::npos ? std::string() : r.substr(at, r.find("rt/total", at) - at);
    };
    const fs::path off = generate("off", "false");
    EXPECT_EQ(objects_in(cache), 0);
    const fs::path first = generate("cached", cache.string());
    const int stored = objects_in(cache);
    EXPECT_GT(stored, 0);
    const std::string first_c = slurp(first / "network.c"), first_sizing = sizing(first);
    ASSERT_TRUE(std::regex_search(log, compile_line)) << log;
    // Again into the same folders, which now hold the first run's report and other files.
    const fs::path second = generate("cached", cache.string());
    EXPECT_EQ(objects_in(cache), stored) << "the second run compiled what the cache held";
    EXPECT_FALSE(std::regex_search(log, compile_line)) << log;
    // The sizing figures and the generated code are the same with and without the cache.
    EXPECT_EQ(first_c, slurp(off / "network.c"));
    for (const char* file : {"network.c", "network_data.c", "network_lite.c"})
        EXPECT_EQ(slurp(second / file), slurp(off / file)) << file;
    ASSERT_FALSE(sizing(off).empty()) << slurp(off / "network_generate_report.txt");
    EXPECT_EQ(first_sizing, sizing(off));
    EXPECT_EQ(sizing(second), sizing(off));
}

}  // namespace
