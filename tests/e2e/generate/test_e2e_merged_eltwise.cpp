// `--optimize.merge_eltwise_chains true` on a float model of relu(a + b) * 2: the generated
// network holds one element-wise layer whose generated function builds with the strict C flags
// (host and Cortex-M cross compiler) and gives the unmerged network's outputs; without the option
// the three layers stay.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace {

using namespace generate_jobs;

std::vector<float> run_host(const fs::path& out, const fs::path& work) {
    const Shell ran = sh(quoted(out / "host") + " " + quoted(work / "a.bin") + " " + quoted(work / "b.bin"));
    EXPECT_EQ(ran.status, 0) << ran.out;
    const auto bytes = from_hex(ran.out.substr(0, ran.out.find('\n')));
    std::vector<float> v(bytes.size() / 4);
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

std::vector<std::string> node_types(const fs::path& out) {
    std::ifstream in(out / "network_c_info.json");
    const nlohmann::json info = nlohmann::json::parse(in);
    std::vector<std::string> types;
    for (const auto& n : info.at("graphs").at(0).at("nodes")) types.push_back(n.at("type").get<std::string>());
    return types;
}

TEST(GenerateMergedEltwise, AFloatChainRunsAsOneGeneratedFunctionWithTheUnmergedResults) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!fs::exists("/usr/bin/python3") || sh("/usr/bin/python3 -c 'import numpy'").status != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    // The constant 2.0f: 0x40000000, little-endian.
    const std::string json = R"({"version": 3, "operator_codes": [{"builtin_code": "ADD"}, {"builtin_code": "RELU"}, {"builtin_code": "MUL"}],
 "buffers": [{}, {"data": [0, 0, 0, 64]}],
 "subgraphs": [{"tensors": [{"name": "a", "shape": [1, 8]}, {"name": "b", "shape": [1, 8]},
   {"name": "two", "shape": [1], "buffer": 1}, {"name": "t", "shape": [1, 8]}, {"name": "r", "shape": [1, 8]},
   {"name": "y", "shape": [1, 8]}],
   "inputs": [0, 1], "outputs": [5],
   "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [3]}, {"opcode_index": 1, "inputs": [3], "outputs": [4]},
     {"opcode_index": 2, "inputs": [4, 2], "outputs": [5]}]}]})";
    const fs::path work = fs::temp_directory_path() / ("corvane_merged_eltwise_" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path model = work / "add_relu_mul.tflite";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
    const std::vector<float> a = {-3.25f, -1.5f, -0.5f, 0.0f, 0.75f, 1.5f, 2.5f, 7.0f};
    const std::vector<float> b = {2.0f, -0.75f, 1.5f, -3.0f, 0.5f, 4.0f, -2.0f, 3.0f};
    std::ofstream(work / "a.bin", std::ios::binary).write(reinterpret_cast<const char*>(a.data()), 32);
    std::ofstream(work / "b.bin", std::ios::binary).write(reinterpret_cast<const char*>(b.data()), 32);
    const bool arm = sh("command -v arm-none-eabi-gcc").status == 0;
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy interface" : "lite interface");
        std::vector<std::vector<float>> runs;
        for (const bool merge : {false, true}) {
            SCOPED_TRACE(merge ? "merged" : "default");
            const fs::path out = work / (std::string(legacy ? "legacy" : "lite") + (merge ? "_merged" : "_default"));
            const Shell gen = sh("cd " + quoted(work) + " && " + quoted(CORVANE_PROGRAM) + " generate -m " + quoted(model) +
                                 " --target pelmoh7 -o " + quoted(out) + (legacy ? " --c-api legacy" : "") +
                                 (merge ? " --optimize.merge_eltwise_chains true" : "") + " 2>&1");
            ASSERT_EQ(gen.status, 0) << gen.out;
            const std::string source = slurp(out / "network.c");
            if (merge) {
                EXPECT_EQ(node_types(out), std::vector<std::string>{"Eltwise"});
                EXPECT_NE(source.find("static ai_float ai_custom_fn_0(ai_float in0, ai_float in1)"), std::string::npos);
            } else {
                EXPECT_EQ(node_types(out).size(), 3u);
                EXPECT_EQ(source.find("ai_custom_fn_"), std::string::npos);
            }
            const Shell built = build_host(out);
            ASSERT_EQ(built.status, 0) << built.out;
            if (arm) {
                const Shell cross = sh("arm-none-eabi-gcc -std=c99 -Wall -Wextra -Werror -mcpu=cortex-m4 -mthumb -O2 -I" +
                                       quoted(out / "corvane_rt" / "include") + " -I" + quoted(out) + " -c " +
                                       quoted(out / "network.c") + " -o " + quoted(out / "network_m4.o") + " 2>&1");
                EXPECT_EQ(cross.status, 0) << cross.out;
            }
            runs.push_back(run_host(out, work));
        }
        ASSERT_EQ(runs[0].size(), a.size());
        ASSERT_EQ(runs[1].size(), a.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_LE(std::fabs(double(runs[1][i]) - double(runs[0][i])), 1e-6) << i;
            // relu(a + b) * 2 in float32, as the model computes it.
            const float want = std::max(a[i] + b[i], 0.0f) * 2.0f;
            EXPECT_EQ(runs[0][i], want) << i;
        }
    }
    fs::remove_all(work);
}

}  // namespace
