// TFLite's "hybrid" operators: float activations, int8 weights with a scale (what the converter
// writes for weight-only quantisation). generate once stopped on them with an internal error
// about the weight pool; the generated C must compute x with the dequantised weights, checked
// against numpy's float product.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/model_bytes.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::python_imports;
using corvane::testing_support::run_program;

namespace {

using e2e_bytes::float_bytes;
using e2e_bytes::floats_of_hex;

std::string bytes_of(const std::vector<int>& codes) {
    std::string out;
    for (int c : codes) out += (out.empty() ? "" : ",") + std::to_string(c & 0xff);
    return out;
}

std::string list_of(const std::vector<double>& v) {
    std::ostringstream s;
    s.precision(17);
    for (std::size_t i = 0; i < v.size(); ++i) s << (i ? "," : "") << v[i];
    return s.str();
}

struct Case {
    const char* name;
    std::string json;
    std::string numpy;  // prints the expected float32 output as hex; x is the input
    std::size_t in_count, out_count;
};

}  // namespace

TEST(HybridWeights, FloatOperatorsWithInt8WeightsComputeWithTheDequantisedWeights) {
    if (run_program("/bin/sh", {"-c", "command -v cc"}).status != 0) GTEST_SKIP() << "no C compiler";
    if (!python_imports("/usr/bin/python3", "numpy")) GTEST_SKIP() << "no numpy";
    std::vector<int> w_fc(4 * 8);
    for (int i = 0; i < 32; ++i) w_fc[std::size_t(i)] = (i * 37) % 255 - 127;
    const std::vector<float> b_fc = {0.5f, -1.0f, 2.0f, 0.0f};
    // Per-channel scales on the output channels of a 3x3 convolution, 2 -> 3 channels.
    std::vector<int> w_conv(3 * 3 * 3 * 2);
    for (int i = 0; i < 54; ++i) w_conv[std::size_t(i)] = (i * 53) % 251 - 125;
    const std::vector<double> conv_scales = {0.01, 0.02, 0.005};
    const std::vector<Case> cases = {
        {"fully_connected",
         R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 9, "builtin_code": "FULLY_CONNECTED"}],
          "buffers": [{}, {"data": [)" + bytes_of(w_fc) + R"(]}, {"data": [)" + float_bytes(b_fc) + R"(]}],
          "subgraphs": [{"tensors": [
            {"name": "x", "type": "FLOAT32", "shape": [1, 8]},
            {"name": "w", "type": "INT8", "shape": [4, 8], "buffer": 1, "quantization": {"scale": [0.05], "zero_point": [0]}},
            {"name": "b", "type": "FLOAT32", "shape": [4], "buffer": 2},
            {"name": "y", "type": "FLOAT32", "shape": [1, 4]}],
           "inputs": [0], "outputs": [3],
           "operators": [{"opcode_index": 0, "inputs": [0, 1, 2], "outputs": [3],
                          "builtin_options_type": "FullyConnectedOptions", "builtin_options": {}}]}]})",
         "w = np.array([" + bytes_of(w_fc) + "], dtype=np.uint8).astype(np.int8).astype(np.float64).reshape(4, 8) * 0.05\n"
         "b = np.array([" + list_of({0.5, -1.0, 2.0, 0.0}) + "])\n"
         "y = x.astype(np.float64).reshape(1, 8) @ w.T + b\n",
         8, 4},
        {"conv_2d_per_channel",
         R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 3, "builtin_code": "CONV_2D"}],
          "buffers": [{}, {"data": [)" + bytes_of(w_conv) + R"(]}],
          "subgraphs": [{"tensors": [
            {"name": "x", "type": "FLOAT32", "shape": [1, 4, 4, 2]},
            {"name": "w", "type": "INT8", "shape": [3, 3, 3, 2], "buffer": 1,
             "quantization": {"scale": [)" + list_of(conv_scales) + R"(], "zero_point": [0, 0, 0], "quantized_dimension": 0}},
            {"name": "y", "type": "FLOAT32", "shape": [1, 2, 2, 3]}],
           "inputs": [0], "outputs": [2],
           "operators": [{"opcode_index": 0, "inputs": [0, 1, -1], "outputs": [2],
                          "builtin_options_type": "Conv2DOptions",
                          "builtin_options": {"padding": "VALID", "stride_w": 1, "stride_h": 1}}]}]})",
         "w = np.array([" + bytes_of(w_conv) + "], dtype=np.uint8).astype(np.int8).astype(np.float64).reshape(3, 3, 3, 2)\n"
         "w = w * np.array([" + list_of(conv_scales) + "]).reshape(3, 1, 1, 1)\n"
         "a = x.astype(np.float64).reshape(4, 4, 2)\n"
         "y = np.zeros((2, 2, 3))\n"
         "for i in range(2):\n"
         "    for j in range(2):\n"
         "        for o in range(3):\n"
         "            y[i, j, o] = (a[i:i + 3, j:j + 3, :] * w[o]).sum()\n",
         32, 12},
    };
    const corvane::testing_support::TempDir work;
    auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> x(c.in_count);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = -1.7f + 0.23f * float(i);
        const fs::path dir = work.path() / c.name;
        fs::create_directories(dir);
        std::ofstream(dir / "x.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(x.data()), std::streamsize(4 * x.size()));
        std::ostringstream py;
        py.precision(9);
        py << "import numpy as np\nx = np.array([";
        for (float v : x) py << v << ",";
        py << "], dtype=np.float32)\n" << c.numpy << "print(np.asarray(y, dtype=np.float32).tobytes().hex())\n";
        const auto want = run_program("/usr/bin/python3", {"-c", py.str()});
        ASSERT_EQ(want.status, 0) << want.err;
        const std::vector<float> expected = floats_of_hex(want.out.substr(0, want.out.find('\n')));
        ASSERT_EQ(expected.size(), c.out_count);

        const fs::path model = dir / "model.tflite";
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(c.json));
        const fs::path out = dir / "out";
        const std::string script = q(CORVANE_PROGRAM) + " generate -m " + q(model) + " --target pelmoh7 -o " + q(out) +
                                   " --workspace " + q(dir / "ws") + " > " + q(dir / "log") + " 2>&1 &&\n" +
                                   generate_jobs::build_host_command(out) + " >> " + q(dir / "log") + " 2>&1 &&\n" +
                                   q(out / "host") + " " + q(dir / "x.bin") + " > " + q(dir / "hex") + " 2>> " +
                                   q(dir / "log") + "\n";
        (void)run_program("/bin/sh", {"-c", script});
        std::ifstream hex_file(dir / "hex"), log_file(dir / "log");
        std::string hex, log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
        std::getline(hex_file, hex);
        const std::vector<float> got = floats_of_hex(hex);
        ASSERT_EQ(got.size(), c.out_count) << log;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], expected[i], 1e-5 + 1e-5 * std::fabs(expected[i])) << "element " << i;
    }
}
