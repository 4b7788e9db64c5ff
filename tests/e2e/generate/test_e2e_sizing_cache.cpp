// The sizing build's object cache as a user reaches it: `--generate.sizing_cache DIR` keeps the
// objects in DIR, and a second run that takes them from there gives the same files and figures;
// `--generate.sizing_cache false` compiles without it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/generate/model_reports.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::run_program;
using corvane::testing_support::slurp;
using corvane::testing_support::TempDir;
using corvane::testing_support::tflite_from_json;
using corvane::testing_support::write_bytes;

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

// The bytes of what the cache's bound counts (objects, manifests, kept runs and answers).
std::uintmax_t bounded_bytes(const fs::path& dir) {
    std::uintmax_t n = 0;
    if (fs::exists(dir))
        for (const auto& e : fs::directory_iterator(dir)) {
            const auto ext = e.path().extension();
            if (ext == ".o" || ext == ".m" || ext == ".run" || ext == ".answer") n += e.file_size();
        }
    return n;
}

// CORVANE_SIZING_CACHE_MAX_MB bounds a cache made without a bound of its own (the test suites
// raise it above the 256 MiB a user's cache keeps, so that a suite does not drop its own objects
// before the next suite asks for them): a generation whose sizing objects take some 1.7 MB keeps
// at most 1 MiB under "1" and all of them under a larger bound; a value that is not a whole
// number of MiB from 1 stops the run naming the variable.
TEST(SizingCache, TheBoundVariableLimitsTheCacheOrIsRefusedByName) {
    TempDir work;
    // A fully connected layer of 640 x 640 float weights (1.6 MB, all 0.5): its weights' object
    // alone is above 1 MiB.
    constexpr int n = 640;
    std::string weights;
    weights.reserve(static_cast<size_t>(n) * n * 9);
    for (int k = 0; k < n * n; ++k) weights += k ? ",0,0,0,63" : "0,0,0,63";
    const std::string side = std::to_string(n);
    const fs::path model = work.path() / "dense.tflite";
    write_bytes(model, tflite_from_json(
                           R"({"version": 3, "operator_codes": [{"builtin_code": "FULLY_CONNECTED"}],
      "buffers": [{}, {"data": [)" + weights + R"(]}],
      "subgraphs": [{"tensors": [{"name": "x", "shape": [1, )" + side + R"(]},
                                 {"name": "w", "shape": [)" + side + ", " + side + R"(], "buffer": 1},
                                 {"name": "y", "shape": [1, )" + side + R"(]}],
                     "inputs": [0], "outputs": [2],
                     "operators": [{"opcode_index": 0, "inputs": [0, 1, -1], "outputs": [2]}]}]})"));
    struct Case {
        std::string value;  // empty: the variable unset, the default bound
        bool refused;
    };
    const std::vector<Case> cases = {{"1", false},  {"4096", false}, {"", false},
                                     {"0", true},   {"1.5", true},   {"2097152", true}};
    std::map<std::string, std::uintmax_t> kept;
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.value + "'");
        const fs::path out = work.path() / ("out" + std::to_string(&c - cases.data()));
        const fs::path cache = out / "cache";
        const auto r = run_program(CORVANE_PROGRAM,
                                   {"generate", "-m", model.string(), "--target", "pelmoh7", "-o", out.string(), "-w",
                                    (out / "ws").string(), "--generate.sizing_cache", cache.string()},
                                   {}, {{"CORVANE_SIZING_CACHE_MAX_MB", c.value}});
        if (c.refused) {
            EXPECT_NE(r.status, 0) << r.out << r.err;
            EXPECT_NE((r.out + r.err).find("ValParamError): CORVANE_SIZING_CACHE_MAX_MB: '" + c.value +
                                           "' is not a size in MiB"),
                      std::string::npos)
                << r.out << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("sizing skipped"), std::string::npos) << r.out;
        kept[c.value] = bounded_bytes(cache);
    }
    EXPECT_LE(kept["1"], std::uintmax_t{1} << 20);
    EXPECT_GT(kept["1"], 0u);
    EXPECT_GT(kept["4096"], std::uintmax_t{1} << 20) << "the model's objects no longer exceed the small bound";
    EXPECT_EQ(kept[""], kept["4096"]);
}

}  // namespace
