// A float model of x * relu6(x + 3) * (1/6), as converters write the hard swish out: the
// generated network holds one hard-swish activation, and its run matches numpy's formula.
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
    const fs::path work = fs::temp_directory_path() / ("corvane_hard_swish_" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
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

}  // namespace
