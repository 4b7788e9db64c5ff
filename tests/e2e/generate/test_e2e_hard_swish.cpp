// A float model of x * relu6(x + 3) * (1/6), as converters write the hard swish out: the
// generated network holds one hard-swish activation, and its run matches numpy's formula. The
// int8 form (relu6 implicit in the addition's output range) keeps its chain: one int8 hard swish
// rounds once where the framework's chain of int8 layers rounds three times.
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

TEST(GenerateHardSwish, TheExpandedFloatChainRunsAsOneActivation) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!fs::exists("/usr/bin/python3") || sh("/usr/bin/python3 -c 'import numpy'").status != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    // Constants: 3.0f and the float nearest to 1/6 (0x3E2AAAAB), little-endian bytes.
    const std::string json = R"({"version": 3, "operator_codes": [{"builtin_code": "ADD"}, {"builtin_code": "RELU6"}, {"builtin_code": "MUL"}],
 "buffers": [{}, {"data": [0, 0, 64, 64]}, {"data": [171, 170, 42, 62]}],
 "subgraphs": [{"tensors": [{"name": "x", "shape": [1, 8]}, {"name": "three", "shape": [1], "buffer": 1},
   {"name": "sixth", "shape": [1], "buffer": 2}, {"name": "t", "shape": [1, 8]}, {"name": "r", "shape": [1, 8]},
   {"name": "s", "shape": [1, 8]}, {"name": "y", "shape": [1, 8]}],
   "inputs": [0], "outputs": [6],
   "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [3]}, {"opcode_index": 1, "inputs": [3], "outputs": [4]},
     {"opcode_index": 2, "inputs": [4, 2], "outputs": [5]}, {"opcode_index": 2, "inputs": [0, 5], "outputs": [6]}]}]})";
    const fs::path work = fresh_scratch("hard_swish");
    const fs::path model = work / "hard_swish_chain.tflite";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
    // Both sides of every kink: -3 and 3 bound the ramp.
    const std::vector<float> a = {-4.0f, -3.0f, -1.5f, -0.5f, 0.0f, 0.75f, 2.9f, 3.5f};
    std::ofstream(work / "a.bin", std::ios::binary).write(reinterpret_cast<const char*>(a.data()), std::streamsize(a.size() * 4));
    std::vector<Job> jobs{{"hard_swish", model, false, work / "lite", work / "lite_cwd"},
                          {"hard_swish", model, true, work / "legacy", work / "legacy_cwd"}};
    generate_and_build(jobs, work);
    std::ofstream(work / "ref.py") << "import sys\nimport numpy as np\na = np.fromfile(sys.argv[1], dtype=np.float32)\n"
                                      "print(' '.join(repr(float(v)) for v in a * np.clip(a + 3, 0, 6) / 6))\n";
    const Shell ref = sh("/usr/bin/python3 " + quoted(work / "ref.py") + " " + quoted(work / "a.bin"));
    ASSERT_EQ(ref.status, 0) << ref.out;
    std::istringstream in(ref.out);
    std::vector<double> want;
    for (double v; in >> v;) want.push_back(v);
    ASSERT_EQ(want.size(), a.size());
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.legacy ? "legacy interface" : "lite interface");
        ASSERT_TRUE(job.why.empty()) << job.why;
        // The network description: one activation, the hard swish, and nothing else.
        std::ifstream info(job.out / "network_c_info.json");
        const nlohmann::json c_info = nlohmann::json::parse(info);
        const auto& nodes = c_info.at("graphs").at(0).at("nodes");
        ASSERT_EQ(nodes.size(), 1u) << nodes.dump();
        EXPECT_EQ(nodes[0].at("type"), "Nonlinearity");
        EXPECT_EQ(nodes[0].at("attributes").at("nonlinearity"), "hard_swish");
        const Shell ran = sh(quoted(job.out / "host") + " " + quoted(work / "a.bin"));
        ASSERT_EQ(ran.status, 0) << ran.out;
        const auto got = from_hex(ran.out.substr(0, ran.out.find('\n')));
        ASSERT_EQ(got.size(), a.size() * 4);
        for (std::size_t i = 0; i < a.size(); ++i) {
            float v;
            std::memcpy(&v, got.data() + 4 * i, 4);
            EXPECT_LE(std::fabs(double(v) - want[i]), 1e-6) << "x=" << a[i];
        }
    }
    fs::remove_all(work);
}

// Over every int8 input code the kept chain gives TFLite Micro's bytes for the chain (one int8
// hard swish of the same quantisations differs from them by one step on some codes).
TEST(GenerateHardSwish, TheInt8ChainStaysAndGivesTheFrameworksBytes) {
    const fs::path runner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
    if (!fs::exists(runner)) GTEST_SKIP() << "no " << runner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    // x: scale 0.03; x + 3 on 0..6 (scale 6/255, zero -128); times 1/6 on 0..1; y: scale 0.0165, zero -105.
    // Constants 3 and 1/6 as the code 127 of scales 3/127 and (1/6)/127.
    const std::string json = R"({"version": 3, "operator_codes": [{"builtin_code": "ADD"}, {"builtin_code": "MUL"}],
 "buffers": [{}, {"data": [127]}, {"data": [127]}],
 "subgraphs": [{"tensors": [
   {"name": "x", "shape": [1, 256], "type": "INT8", "quantization": {"scale": [0.03], "zero_point": [0]}},
   {"name": "three", "shape": [1], "type": "INT8", "buffer": 1, "quantization": {"scale": [0.023622047244094488], "zero_point": [0]}},
   {"name": "sixth", "shape": [1], "type": "INT8", "buffer": 2, "quantization": {"scale": [0.0013123359580052493], "zero_point": [0]}},
   {"name": "t", "shape": [1, 256], "type": "INT8", "quantization": {"scale": [0.023529411764705882], "zero_point": [-128]}},
   {"name": "u", "shape": [1, 256], "type": "INT8", "quantization": {"scale": [0.00392156862745098], "zero_point": [-128]}},
   {"name": "y", "shape": [1, 256], "type": "INT8", "quantization": {"scale": [0.0165], "zero_point": [-105]}}],
   "inputs": [0], "outputs": [5],
   "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [3]}, {"opcode_index": 1, "inputs": [3, 2], "outputs": [4]},
                 {"opcode_index": 1, "inputs": [0, 4], "outputs": [5]}]}]})";
    const fs::path work = fresh_scratch("hard_swish_int8");
    const fs::path model = work / "hard_swish_int8_chain.tflite";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
    std::string codes;
    for (int v = -128; v < 128; ++v) codes.push_back(static_cast<char>(v));
    std::ofstream(work / "x.bin", std::ios::binary) << codes;
    const FrameworkRun ref = framework_run(runner, model, work / "x.bin");
    ASSERT_EQ(ref.status, 0) << ref.out;
    // The output's line: 256 bytes in hex.
    const std::string want = ref.line;
    ASSERT_EQ(want.size(), 512u) << ref.out;
    std::vector<Job> jobs{{"hard_swish_int8", model, false, work / "lite", work / "lite_cwd"}};
    generate_and_build(jobs, work);
    ASSERT_TRUE(jobs[0].why.empty()) << jobs[0].why;
    std::ifstream info(jobs[0].out / "network_c_info.json");
    const nlohmann::json c_info = nlohmann::json::parse(info);
    std::vector<std::string> types;
    for (const auto& n : c_info.at("graphs").at(0).at("nodes")) types.push_back(n.at("type").get<std::string>());
    EXPECT_EQ(types, (std::vector<std::string>{"Eltwise", "Eltwise", "Eltwise"}));
    const Shell ran = sh(quoted(jobs[0].out / "host") + " " + quoted(work / "x.bin"));
    ASSERT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(ran.out.substr(0, ran.out.find('\n')), want);
    fs::remove_all(work);
}

}  // namespace
