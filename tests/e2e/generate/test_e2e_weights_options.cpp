// How the weights are shipped: --split-weights (the data file holds one C array per weight array,
// not one for the whole weight pool, each tensor points at its own, and the network still gives
// the reference outputs) and a runtime-loadable image (-r), whose deployment information states
// the pools the C declares.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::run_program;
using corvane::testing_support::slurp;

namespace {

// The const byte tables of a generated data file, name -> bytes.
std::map<std::string, std::vector<unsigned>> byte_tables(const std::string& c) {
    std::map<std::string, std::vector<unsigned>> out;
    static const std::regex table(R"(const ai_u8 (\w+)\[\d+\][^=]*= \{([^}]*)\};)");
    static const std::regex byte(R"(0x([0-9a-f]{2}))");
    for (auto t = std::sregex_iterator(c.begin(), c.end(), table); t != std::sregex_iterator(); ++t) {
        const std::string body = (*t)[2];
        auto& bytes = out[(*t)[1]];
        for (auto b = std::sregex_iterator(body.begin(), body.end(), byte); b != std::sregex_iterator(); ++b)
            bytes.push_back(std::stoul((*b)[1], nullptr, 16));
    }
    return out;
}

}  // namespace

TEST(SplitWeights, EachWeightArrayIsATableOfItsOwnAndTheModelStillValidates) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "tflite/tinymaix/mnist_dw_q.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    const corvane::testing_support::TempDir tmp;
    const fs::path& work = tmp.path();
    auto generate = [&](const std::string& dir, std::vector<std::string> extra) {
        std::vector<std::string> args = {"generate", "-m", model.string(), "--target", "pelmof4",
                                         "-o", (work / dir).string(), "-w", (work / "w").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto run = run_program(CORVANE_PROGRAM, args);
        EXPECT_EQ(run.status, 0) << run.out;
    };
    generate("one", {});
    generate("split", {"--split-weights"});
    const auto pool = byte_tables(slurp(work / "one" / "network_data_params.c"));
    ASSERT_EQ(pool.size(), 1u);
    const std::vector<unsigned>& blob = pool.begin()->second;
    const auto tables = byte_tables(slurp(work / "split" / "network_data_params.c"));
    // Each weight buffer of the deployment info: a table of its own holding its bytes of the pool.
    const auto info = nlohmann::json::parse(slurp(work / "one" / "network_c_info.json"));
    std::size_t weight_buffers = 0;
    for (const auto& b : info["buffers"]) {
        if (b["mem_pool"] != "weights") continue;
        ++weight_buffers;
        const std::string name = "network_" + b["name"].get<std::string>();
        SCOPED_TRACE(name);
        ASSERT_TRUE(tables.count(name));
        const std::size_t at = b["offset"].get<std::size_t>(), n = b["size_bytes"].get<std::size_t>();
        ASSERT_LE(at + n, blob.size());
        EXPECT_EQ(tables.at(name), std::vector<unsigned>(blob.begin() + at, blob.begin() + at + n));
        EXPECT_NE(slurp(work / "split" / "network.c").find("(ai_handle)(" + name + ")"), std::string::npos);
    }
    EXPECT_GT(weight_buffers, 1u);
    EXPECT_EQ(tables.size(), weight_buffers);
    // The files build as a user builds them.
    for (const char* c : {"network.c", "network_data.c", "network_data_params.c"}) {
        const fs::path dir = work / "split";
        const auto cc = corvane::testing_support::sh("cc -std=c99 -Wall -Wextra -Werror -c -o /dev/null -I " +
                                                     dir.string() + " -I " + (dir / "corvane_rt/include").string() +
                                                     " " + (dir / c).string());
        EXPECT_EQ(cc.status, 0) << c << "\n" << cc.out;
    }
    // The integer network gives the exact reference's codes.
    const auto val = run_program(CORVANE_PROGRAM, {"validate", "-m", model.string(), "--target", "pelmof4",
                                                   "--split-weights", "-o", (work / "val").string(), "-w",
                                                   (work / "w").string()});
    EXPECT_EQ(val.status, 0) << val.out;
    EXPECT_NE(val.out.find("max_lsb=0"), std::string::npos) << val.out;
    // Compressed weights: a codebook array's table keeps the codebook the kernel reads before its
    // codes (cut off, the outputs were noise: l2r 1.7e7 against TFLite).
    const fs::path wand = fs::path(CORVANE_SHARED_MODELS) / "tflite/tflite-micro/magic_wand.tflite";
    const auto low = run_program(CORVANE_PROGRAM, {"validate", "-m", wand.string(), "--target", "pelmof4",
                                                   "--split-weights", "-c", "low", "-o", (work / "low").string(),
                                                   "-w", (work / "w").string()});
    EXPECT_EQ(low.status, 0) << low.out;
    EXPECT_NE(low.out.find("Validation passed"), std::string::npos) << low.out;
}

TEST(RelocatableModel, DeploymentInfoStatesThePoolsTheCDeclares) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "tflite/tinymaix/mnist_dw_q.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    if (corvane::testing_support::sh("command -v arm-none-eabi-gcc").status != 0) GTEST_SKIP() << "no cross tool chain";
    const corvane::testing_support::TempDir tmp;
    const fs::path& work = tmp.path();
    {
        // The weights in a file of their own: the image alone would hold none of them.
        const fs::path out = work / "split";
        const auto run = run_program(CORVANE_PROGRAM, {"generate", "-m", model.string(), "--target", "pelmof4", "-r",
                                                       "split", "-o", out.string(), "-w", (work / "w").string()});
        ASSERT_EQ(run.status, 0) << run.out;
        const std::string config = slurp(out / "network_config.h");
        auto declared = [&](const std::string& what) {
            std::smatch m;
            const std::regex re("#define AI_NETWORK_" + what + "_SIZE \\((\\d+)\\)");
            return std::regex_search(config, m, re) ? std::stoll(m[1]) : -1;
        };
        // Both were null: the image's build gave only its own code and data sizes.
        const auto mf = nlohmann::json::parse(slurp(out / "network_c_info.json"))["memory_footprint"];
        ASSERT_TRUE(mf["activations"].is_number_integer()) << mf.dump();
        ASSERT_TRUE(mf["weights"].is_number_integer()) << mf.dump();
        EXPECT_EQ(mf["activations"].get<long long>(), declared("ACTIVATIONS"));
        EXPECT_EQ(mf["weights"].get<long long>(), declared("WEIGHTS"));
        EXPECT_GT(declared("ACTIVATIONS"), 0);
        EXPECT_EQ(mf["series"], "pelmof4");
    }
}
