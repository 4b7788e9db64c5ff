// A multiplication by a per-channel constant followed by an addition of one, the unfolded batch
// normalisation of many float models, is computed as one scale-and-bias layer; the other orders and
// constants keep their own layers. Each model is generated under both interfaces, built with the
// run-time library and run; the outputs are checked against numpy's float32 arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/model_bytes.hpp"

namespace unity_test_e2e_scale_bias {

namespace fs = std::filesystem;
using corvane::testing_support::python_imports;
using corvane::testing_support::run_program;

namespace {

using e2e_bytes::float_bytes;
using e2e_bytes::join_ints;

struct Operand {
    const char* op;       // MUL or ADD
    std::vector<int> shape;
    std::vector<float> values;
};

// x [1, 2, 2, 3] -> first(x, c1) -> t -> second(t, c2) -> y.
std::string model_json(const Operand& first, const Operand& second) {
    auto options = [](const char* op) { return std::string(op) == "MUL" ? "MulOptions" : "AddOptions"; };
    return R"({"version": 3, "operator_codes": [{"builtin_code": ")" + std::string(first.op) + R"("},
                                                {"builtin_code": ")" + second.op + R"("}],
      "buffers": [{}, {}, {"data": [)" + float_bytes(first.values) + R"(]}, {}, {"data": [)" +
           float_bytes(second.values) + R"(]}, {}],
      "subgraphs": [{"tensors": [{"name": "x", "shape": [1, 2, 2, 3], "buffer": 1},
                                 {"name": "c1", "shape": [)" + join_ints(first.shape) + R"(], "buffer": 2},
                                 {"name": "t", "shape": [1, 2, 2, 3], "buffer": 3},
                                 {"name": "c2", "shape": [)" + join_ints(second.shape) + R"(], "buffer": 4},
                                 {"name": "y", "shape": [1, 2, 2, 3], "buffer": 5}],
                     "inputs": [0], "outputs": [4],
                     "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
                                    "builtin_options_type": ")" + options(first.op) + R"(", "builtin_options": {}},
                                   {"opcode_index": 1, "inputs": [2, 3], "outputs": [4],
                                    "builtin_options_type": ")" + options(second.op) + R"(", "builtin_options": {}}]}]})";
}

std::string py_array(const std::vector<float>& v, const std::vector<int>& shape) {
    std::string out = "np.array([";
    char buf[32];
    for (float f : v) {
        std::snprintf(buf, sizeof buf, "%.9g,", double(f));
        out += buf;
    }
    return out + "], dtype=np.float32).reshape([" + join_ints(shape) + "])";
}

// numpy's float32 result of first then second, as the 12 output floats.
std::vector<float> numpy_result(const std::vector<float>& x, const Operand& first, const Operand& second) {
    auto step = [](const char* op) { return std::string(op) == "MUL" ? " * " : " + "; };
    const std::string py = "import numpy as np\na = " + py_array(x, {1, 2, 2, 3}) + "\nc1 = " +
                           py_array(first.values, first.shape) + "\nc2 = " + py_array(second.values, second.shape) +
                           "\nt = (a" + step(first.op) + "c1).astype(np.float32)\ny = (t" + step(second.op) +
                           "c2).astype(np.float32)\nprint(np.broadcast_to(y, (1, 2, 2, 3)).tobytes().hex())\n";
    const auto r = run_program("/usr/bin/python3", {"-c", py});
    std::vector<float> out;
    if (r.status != 0) return out;
    const std::vector<std::uint8_t> bytes = corvane::testing_support::from_hex(r.out.substr(0, r.out.find('\n')));
    out.resize(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace

TEST(ScaleBiasModels, AMultiplyThenAddBecomesOneLayerAndEveryFormComputesAsNumpy) {
    if (run_program("/bin/sh", {"-c", "command -v cc"}).status != 0) GTEST_SKIP() << "no C compiler";
    if (!python_imports("/usr/bin/python3", "numpy")) GTEST_SKIP() << "no numpy";
    const std::vector<float> scale = {1.5f, -2.0f, 0.3f}, bias = {0.25f, -1.0f, 3.5f};
    std::vector<float> per_element(12);
    for (int i = 0; i < 12; ++i) per_element[std::size_t(i)] = 0.125f * float(i) - 0.5f;
    struct Case {
        const char* what;
        Operand first, second;
        std::size_t scale_bias_layers, eltwise_layers;
        long weight_bytes;  // the constants the C code keeps
    };
    const std::vector<Case> cases = {
        // One layer: x * scale + bias, the two roundings of the two operators.
        {"mul then add", {"MUL", {3}, scale}, {"ADD", {3}, bias}, 1, 0, 24},
        // A single value scales every channel; the C code keeps it as that one value.
        {"mul by one value then add", {"MUL", {}, {0.5f}}, {"ADD", {1, 1, 1, 3}, bias}, 1, 0, 16},
        // An addition first: two layers, each exact (folding them would round differently); the
        // addition's scale of ones is not kept.
        {"add then mul", {"ADD", {3}, bias}, {"MUL", {3}, scale}, 2, 0, 24},
        // A constant per element is no per-channel operand: the element-wise layers stay.
        {"per-element constant", {"ADD", {2, 2, 3}, per_element}, {"MUL", {3}, scale}, 1, 1, 60},
    };
    std::vector<float> x(12);
    for (int i = 0; i < 12; ++i) x[std::size_t(i)] = -2.7f + 0.45f * float(i);
    const corvane::testing_support::TempDir work;
    std::ofstream(work.path() / "x.bin", std::ios::binary).write(reinterpret_cast<const char*>(x.data()), 48);
    std::vector<generate_jobs::Job> jobs;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const fs::path model = work.path() / ("model_" + std::to_string(k) + ".tflite");
        corvane::testing_support::write_bytes(
            model, corvane::testing_support::tflite_from_json(model_json(cases[k].first, cases[k].second)));
        for (const bool legacy : {false, true}) {
            const std::string tag = std::to_string(k) + (legacy ? "_legacy" : "_lite");
            jobs.push_back({std::to_string(k), model, legacy, work.path() / ("out_" + tag), work.path() / ("cwd_" + tag)});
        }
    }
    generate_jobs::generate_and_build(jobs, work.path());
    for (const generate_jobs::Job& job : jobs) {
        const Case& c = cases[std::stoul(job.name)];
        SCOPED_TRACE(std::string(c.what) + (job.legacy ? ", legacy" : ", lite"));
        ASSERT_TRUE(job.why.empty() && !job.unsupported) << job.why << job.said;
        const std::string code = generate_jobs::slurp(job.out / "network.c");
        EXPECT_EQ(count(code, ".type = scale_bias_type,"), c.scale_bias_layers) << code;
        EXPECT_EQ(count(code, ".type = eltwise_type,"), c.eltwise_layers);
        const std::vector<float> want = numpy_result(x, c.first, c.second);
        ASSERT_EQ(want.size(), 12u);
        const auto r = run_program((job.out / "host").string(), {(work.path() / "x.bin").string()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::vector<std::uint8_t> bytes = corvane::testing_support::from_hex(r.out.substr(0, r.out.find('\n')));
        ASSERT_EQ(bytes.size(), 48u) << r.out;
        std::vector<float> got(12);
        std::memcpy(got.data(), bytes.data(), 48);
        for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(got[i], want[i]) << "element " << i;
        const std::string report = generate_jobs::slurp(job.out / "network_generate_report.txt");
        const auto at = report.find("weights (ro)");
        ASSERT_NE(at, std::string::npos) << report;
        EXPECT_EQ(std::stol(report.substr(report.find(':', at) + 1)), c.weight_bytes)
            << report.substr(at, report.find('\n', at) - at);
    }
}

}  // namespace unity_test_e2e_scale_bias
