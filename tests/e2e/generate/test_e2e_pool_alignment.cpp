// The alignment the deployment info gives each memory pool is the one the generated code keeps:
// the weights array is declared and placed on it, and the activations pool carries that of the
// input placed in it (--input-memory-alignment), whose offset the C's binding table gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

TEST(PoolAlignment, ThePoolsAreAlignedAsTheGeneratedCodeIs) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "tflite/tinymaix/mnist_resnet_q.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    corvane::testing_support::TempDir work;
    const fs::path out = work.path() / "o", ws = work.path() / "w";
    const auto run = corvane::testing_support::run_program(
        CORVANE_PROGRAM, {"generate", "-m", model.string(), "--target", "pelmoh7", "-o", out.string(), "-w",
                          ws.string(), "--input-memory-alignment", "16"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::ifstream in(out / "network_c_info.json");
    ASSERT_TRUE(in);
    const ordered_json info = ordered_json::parse(in);
    const std::string params_c = corvane::testing_support::slurp(out / "network_data_params.c");
    const std::string network_c = corvane::testing_support::slurp(out / "network.c");
    const std::string map = corvane::testing_support::slurp(ws / "build_rt_network" / "network.map");

    std::smatch m;
    ASSERT_TRUE(std::regex_search(params_c, m, std::regex(R"(aligned\((\d+)\))"))) << params_c.substr(0, 400);
    const long long declared = std::stoll(m[1]);
    // The linker's address of the weights array (the image built to measure the footprint).
    ASSERT_TRUE(std::regex_search(map, m, std::regex(R"(0x([0-9a-f]+)\s+network_weights_0\b)")));
    const unsigned long long weights_address = std::stoull(m[1], nullptr, 16);

    // The input's offset in the activations pool, from the C's activation binding table.
    const ordered_json& buffers = info.at("buffers");
    std::string input_array;
    for (const auto& b : buffers)
        if (b.at("id") == info.at("graphs").at(0).at("inputs").at(0)) input_array = b.at("name");
    ASSERT_FALSE(input_array.empty());
    const std::string input_tensor = input_array.substr(0, input_array.find("_array"));
    ASSERT_TRUE(std::regex_search(network_c, m, std::regex("\\{ &" + input_tensor + ", 0, (\\d+) \\}")))
        << input_tensor;
    const long long input_offset = std::stoll(m[1]);
    EXPECT_EQ(input_offset % 16, 0) << input_offset;

    int pools = 0;
    for (const auto& p : info.at("memory_pools")) {
        SCOPED_TRACE(p.at("name").get<std::string>());
        ++pools;
        if (p.at("kind") == "weights") {
            // The array is declared at least as aligned as the pool needs, and placed so.
            const long long need = p.at("data_alignment").get<long long>();
            ASSERT_GT(need, 0);
            EXPECT_EQ(declared % need, 0) << declared;
            EXPECT_EQ(weights_address % static_cast<unsigned long long>(need), 0u);
        } else {
            // The pool's start carries the input's alignment, so that the input's address has it.
            EXPECT_EQ(p.at("data_alignment"), 16);
        }
    }
    EXPECT_EQ(pools, 2);
}

}  // namespace
