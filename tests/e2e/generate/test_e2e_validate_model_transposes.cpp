// Host validation of models whose own transposes sit at an input or output: the reference data
// change layout only where the generated code really took the model's transpose out (channel-last
// data asked); a transpose the code kept computes as the model does, and the data go to the
// reference engine as they are. Where the code took a model's input transpose out, its input is
// described in the transposed layout it really reads, checked against numpy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "passes/backend/validation/tflite_runner.hpp"

namespace fs = std::filesystem;

namespace {

// Seeded input data for one tensor: int8 codes or floats in [-1, 1), from a running state that
// the caller carries on, so each tensor of a table gets data of its own.
std::vector<std::uint8_t> seeded_input_bytes(std::size_t elements, bool int8, std::uint32_t& state) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < elements; ++i) {
        state = state * 1664525u + 1013904223u;
        if (int8) {
            bytes.push_back(std::uint8_t(state >> 24));
            continue;
        }
        const float v = float(state >> 8) / float(1u << 23) - 1.0f;
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        bytes.insert(bytes.end(), p, p + 4);
    }
    return bytes;
}

// A channel-first model written with flatc: x [1, 3, 4, 5] -> TRANSPOSE (0, 2, 3, 1) ->
// AVERAGE_POOL_2D (2x2, stride 1, VALID) -> TRANSPOSE (0, 3, 1, 2) -> y [1, 3, 3, 4].
const char* const kChannelFirstPoolJson = R"({"version": 3,
  "operator_codes": [{"deprecated_builtin_code": 39, "builtin_code": "TRANSPOSE"},
                     {"deprecated_builtin_code": 1, "builtin_code": "AVERAGE_POOL_2D"}],
  "buffers": [{}, {"data": [0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0]},
              {"data": [0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0]}],
  "subgraphs": [{"tensors": [{"name": "x", "shape": [1, 3, 4, 5]},
                             {"name": "p1", "shape": [4], "type": "INT32", "buffer": 1},
                             {"name": "t1", "shape": [1, 4, 5, 3]}, {"name": "pool", "shape": [1, 3, 4, 3]},
                             {"name": "p2", "shape": [4], "type": "INT32", "buffer": 2},
                             {"name": "y", "shape": [1, 3, 3, 4]}],
    "inputs": [0], "outputs": [5],
    "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2]},
                  {"opcode_index": 1, "inputs": [2], "outputs": [3], "builtin_options_type": "Pool2DOptions",
                   "builtin_options": {"padding": "VALID", "stride_w": 1, "stride_h": 1,
                                       "filter_width": 2, "filter_height": 2}},
                  {"opcode_index": 0, "inputs": [3, 4], "outputs": [5]}]}]})";

// The same model whose input x is also read by an ADD (z = x + x, a second output [1, 3, 4, 5]).
const char* const kChannelFirstPoolAndAddJson = R"({"version": 3,
  "operator_codes": [{"deprecated_builtin_code": 39, "builtin_code": "TRANSPOSE"},
                     {"deprecated_builtin_code": 1, "builtin_code": "AVERAGE_POOL_2D"},
                     {"deprecated_builtin_code": 0, "builtin_code": "ADD"}],
  "buffers": [{}, {"data": [0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0]},
              {"data": [0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0]}],
  "subgraphs": [{"tensors": [{"name": "x", "shape": [1, 3, 4, 5]},
                             {"name": "p1", "shape": [4], "type": "INT32", "buffer": 1},
                             {"name": "t1", "shape": [1, 4, 5, 3]}, {"name": "pool", "shape": [1, 3, 4, 3]},
                             {"name": "p2", "shape": [4], "type": "INT32", "buffer": 2},
                             {"name": "y", "shape": [1, 3, 3, 4]}, {"name": "z", "shape": [1, 3, 4, 5]}],
    "inputs": [0], "outputs": [5, 6],
    "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2]},
                  {"opcode_index": 1, "inputs": [2], "outputs": [3], "builtin_options_type": "Pool2DOptions",
                   "builtin_options": {"padding": "VALID", "stride_w": 1, "stride_h": 1,
                                       "filter_width": 2, "filter_height": 2}},
                  {"opcode_index": 0, "inputs": [3, 4], "outputs": [5]},
                  {"opcode_index": 2, "inputs": [0, 0], "outputs": [6], "builtin_options_type": "AddOptions",
                   "builtin_options": {}}]}]})";

// The L2 relative error of output #k of the run, or -1 when it printed none.
double output_error(const std::string& said, int k = 1) {
    std::smatch m;
    if (!std::regex_search(said, m, std::regex("L2 relative error of output #" + std::to_string(k) + ": ([0-9.e+-]+)")))
        return -1.0;
    return std::stod(m[1]);
}

}  // namespace

// glow's transpose.tflite: one TRANSPOSE (0, 2, 1) from the model input [1, 2, 3] to its output,
// marked at both ends by the import and kept by the code.
TEST(ValidateModelTransposes, AKeptTransposeAtInputAndOutputIsNotUndone) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "tflite/glow-ops/transpose.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared glow models";
    if (!fs::exists(fs::path(CORVANE_BINARY_DIR) / "reference/tflite_runner.js")) GTEST_SKIP() << "no TFLite reference runner";
    corvane::testing_support::TempDir work;
    const auto run = generate_jobs::validate_on_host(model, work.path());
    const std::string& said = run.out;
    EXPECT_EQ(run.status, 0) << said;
    // Only data moves: the exact engine, the default, runs it (float32 too).
    EXPECT_NE(said.find("TFLite reference: Corvane exact TFLite reference"), std::string::npos) << said;
    EXPECT_NE(said.find("Validation passed: x-cross l2r="), std::string::npos) << said;
    // A permutation: the two sides agree exactly.
    const double e = output_error(said);
    EXPECT_GE(e, 0.0) << said;
    EXPECT_LT(e, 1e-7) << said;
}

// A channel-first pooling model: by default the network takes and gives the model's own layout
// (its input buffer is the model's [1, 3, 4, 5], its output the model's [1, 3, 3, 4]); asked for
// channel-last data on both sides, both transposes are taken out and the code reads its input as
// the first transpose's output [1, 4, 5, 3] and gives the pooling's [1, 3, 4, 3]. The input
// buffer says so, the validation data follow it, and the code, the reference engine and numpy's
// pooling of the model's own input all agree.
TEST(ValidateModelTransposes, TheCodeInputIsTheModelsLayoutUnlessChannelLastIsAsked) {
    if (!fs::exists(fs::path(CORVANE_BINARY_DIR) / "reference/tflite_runner.js")) GTEST_SKIP() << "no TFLite reference runner";
    if (corvane::testing_support::sh("/usr/bin/python3 -c 'import numpy'").status != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    corvane::testing_support::TempDir work;
    const fs::path model = work.path() / "chfirst_pool.tflite";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(kChannelFirstPoolJson));
    for (const bool channel_last : {false, true}) {
        SCOPED_TRACE(channel_last ? "channel last asked" : "default");
        const fs::path dir = work.path() / (channel_last ? "chlast" : "default");
        fs::create_directories(dir);
        std::vector<std::string> args = {"validate", "-m", model.string(), "--target", "pelmoh7", "--mode", "host",
                                         "-o", (dir / "o").string(), "-w", (dir / "w").string()};
        if (channel_last)
            for (const char* a : {"--inputs-ch-position", "chlast", "--outputs-ch-position", "chlast"}) args.push_back(a);
        const auto r = corvane::testing_support::run_program(CORVANE_PROGRAM, args, dir.string());
        const std::string said = r.out + r.err;
        EXPECT_EQ(r.status, 0) << said;
        EXPECT_NE(said.find("TFLite reference: TFLite interpreter"), std::string::npos) << said;
        EXPECT_NE(said.find("Validation passed: x-cross l2r="), std::string::npos) << said;
        const double e = output_error(said);
        EXPECT_GE(e, 0.0) << said;
        EXPECT_LT(e, 1e-6) << said;
        // numpy: the data the code took, read in the layout its input buffer records, moved back
        // to the model's channel-first input where the code reads channel-last data, and run
        // through the model's own three operators.
        const auto check = corvane::testing_support::sh(
            "/usr/bin/python3 -c \"\n"
            "import json, sys, numpy as np\n"
            "z = np.load(sys.argv[1]); info = json.load(open(sys.argv[2])); chlast = sys.argv[3] == '1'\n"
            "buf = [b for b in info['buffers'] if b['name'] == 'x_output_array'][0]\n"
            "assert buf['shape'] == ([4, 5, 3] if chlast else [3, 4, 5]), buf\n"
            "xc = z['m_inputs_1']; assert xc.shape == ((10, 4, 5, 3) if chlast else (10, 3, 4, 5)), xc.shape\n"
            "x = xc.transpose(0, 3, 1, 2) if chlast else xc\n"
            "t = x.transpose(0, 2, 3, 1)\n"
            "p = (t[:, :-1, :-1] + t[:, 1:, :-1] + t[:, :-1, 1:] + t[:, 1:, 1:]) / 4\n"
            "y = p.transpose(0, 3, 1, 2)\n"
            "want = y.transpose(0, 2, 3, 1) if chlast else y\n"
            "c = z['c_outputs_1'].reshape(want.shape); m = z['m_outputs_1'].reshape(want.shape)\n"
            "print('c', float(np.abs(c - want).max()), 'm', float(np.abs(m - want).max()))\n"
            "\" '" + (dir / "o" / "network_val_io.npz").string() + "' '" +
            (dir / "o" / "network_c_info_valid.json").string() + "' " + (channel_last ? "1" : "0"));
        ASSERT_EQ(check.status, 0) << check.out;
        std::smatch d;
        ASSERT_TRUE(std::regex_search(check.out, d, std::regex("c ([0-9.e+-]+) m ([0-9.e+-]+)"))) << check.out;
        EXPECT_LT(std::stod(d[1]), 1e-6) << check.out;
        EXPECT_LT(std::stod(d[2]), 1e-6) << check.out;
    }
}

// The model input also feeds an ADD besides its own transpose: the transpose stays in the code
// (taken out, the pooling and the addition would read one buffer in two layouts), the input keeps
// the model's layout, and both outputs, in the model's layout, agree with numpy's run of the model
// on the same input.
TEST(ValidateModelTransposes, AnInputReadBesideItsTransposeKeepsTheTranspose) {
    if (!fs::exists(fs::path(CORVANE_BINARY_DIR) / "reference/tflite_runner.js")) GTEST_SKIP() << "no TFLite reference runner";
    if (corvane::testing_support::sh("/usr/bin/python3 -c 'import numpy'").status != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    corvane::testing_support::TempDir work;
    const fs::path model = work.path() / "chfirst_pool_add.tflite";
    corvane::testing_support::write_bytes(model,
                                          corvane::testing_support::tflite_from_json(kChannelFirstPoolAndAddJson));
    const fs::path out = work.path() / "o";
    const auto run = generate_jobs::validate_on_host(model, work.path());
    const std::string& said = run.out;
    EXPECT_EQ(run.status, 0) << said;
    EXPECT_NE(said.find("Validation passed: x-cross l2r="), std::string::npos) << said;
    for (const int k : {1, 2}) {
        const double e = output_error(said, k);
        EXPECT_GE(e, 0.0) << k << said;
        EXPECT_LT(e, 1e-6) << k << said;
    }
    const auto check = corvane::testing_support::sh(
        "/usr/bin/python3 -c \"\n"
        "import json, sys, numpy as np\n"
        "z = np.load(sys.argv[1]); info = json.load(open(sys.argv[2]))\n"
        "buf = [b for b in info['buffers'] if b['name'] == 'x_output_array'][0]\n"
        "assert buf['shape'] == [3, 4, 5], buf\n"
        "x = z['m_inputs_1']; assert x.shape == (10, 3, 4, 5), x.shape\n"
        "t = x.transpose(0, 2, 3, 1)\n"
        "p = (t[:, :-1, :-1] + t[:, 1:, :-1] + t[:, :-1, 1:] + t[:, 1:, 1:]) / 4\n"
        "y = p.transpose(0, 3, 1, 2)\n"
        "c1 = z['c_outputs_1'].reshape(y.shape); c2 = z['c_outputs_2'].reshape(x.shape)\n"
        "print('pool', float(np.abs(c1 - y).max()), 'add', float(np.abs(c2 - (x + x)).max()))\n"
        "\" '" + (out / "network_val_io.npz").string() + "' '" + (out / "network_c_info_valid.json").string() + "'");
    ASSERT_EQ(check.status, 0) << check.out;
    std::smatch d;
    ASSERT_TRUE(std::regex_search(check.out, d, std::regex("pool ([0-9.e+-]+) add ([0-9.e+-]+)"))) << check.out;
    EXPECT_LT(std::stod(d[1]), 1e-6) << check.out;
    EXPECT_LT(std::stod(d[2]), 1e-6) << check.out;
    const std::string c = corvane::testing_support::slurp(out / "network.c");
    EXPECT_NE(c.find("forward_lite_transpose"), std::string::npos) << "the transpose is computed by the code";
}

namespace {

// A TFLite model written with flatc: graph input x -> TRANSPOSE(perm) -> a reader that does not
// move data by axis name (a product on the last axis, a sum with a second input, a softmax, or a
// sum with itself beside the input's own sum: two outputs). Float32 or int8 (the quantisation a
// converter writes: the transpose keeps its input's).
struct InputTransposeCase {
    std::string name;
    std::vector<int> shape, perm;
    bool int8;
    std::string reader;  // "fc", "add", "softmax", "fanout"
};

std::string input_transpose_json(const InputTransposeCase& c) {
    using generate_jobs::json_list;
    std::vector<int> moved;
    for (int p : c.perm) moved.push_back(c.shape[std::size_t(p)]);
    const std::string type = c.int8 ? "INT8" : "FLOAT32";
    std::string tensors, buffers = "{}";
    int count = 0, buffer = 0;
    auto tensor = [&](const std::string& name, const std::vector<int>& shape, const std::string& t, const char* quant,
                      const std::vector<std::uint8_t>& data = {}) {
        tensors += std::string(count ? ", " : "") + R"({"name": ")" + name + R"(", "type": ")" + t + R"(", "shape": )" +
                   json_list(shape);
        if (c.int8 && quant) tensors += std::string(R"(, "quantization": )") + quant;
        if (!data.empty()) {
            std::vector<int> bytes(data.begin(), data.end());
            buffers += R"(, {"data": )" + json_list(bytes) + "}";
            tensors += R"(, "buffer": )" + std::to_string(++buffer);
        }
        tensors += "}";
        return count++;
    };
    auto int32s = [](const std::vector<int>& v) {
        std::vector<std::uint8_t> b;
        for (int x : v)
            for (int k = 0; k < 4; ++k) b.push_back(std::uint8_t(std::uint32_t(x) >> (8 * k)));
        return b;
    };
    auto floats = [](std::size_t n, float step) {
        std::vector<std::uint8_t> b;
        for (std::size_t i = 0; i < n; ++i) {
            const float v = step * float((i * 7) % 11) - step * 5.0f;
            const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
            b.insert(b.end(), p, p + 4);
        }
        return b;
    };
    const char* in_q = R"({"scale": [0.05], "zero_point": [-3]})";
    const char* out_q = R"({"scale": [0.1], "zero_point": [2]})";
    const int x = tensor("x", c.shape, type, in_q);
    const int perm = tensor("perm", {int(c.perm.size())}, "INT32", nullptr, int32s(c.perm));
    const int t = tensor("t", moved, type, in_q);
    std::string ops = R"({"opcode_index": 0, "inputs": [)" + std::to_string(x) + ", " + std::to_string(perm) +
                      R"(], "outputs": [)" + std::to_string(t) + "]}";
    std::string codes = R"({"deprecated_builtin_code": 39, "builtin_code": "TRANSPOSE"})";
    std::vector<int> inputs = {x}, outputs;
    if (c.reader == "fc") {
        const int units = 5, depth = moved.back();
        std::vector<std::uint8_t> w;
        for (int i = 0; i < units * depth; ++i) w.push_back(std::uint8_t((i * 37 + 11) % 255 - 127));
        std::vector<int> bias;
        for (int u = 0; u < units; ++u) bias.push_back(c.int8 ? (u * 173) % 900 - 450 : 0);
        const int wt = c.int8 ? tensor("w", {units, depth}, "INT8", R"({"scale": [0.02], "zero_point": [0]})", w)
                              : tensor("w", {units, depth}, "FLOAT32", nullptr, floats(std::size_t(units * depth), 0.125f));
        const int bt = c.int8 ? tensor("b", {units}, "INT32", R"({"scale": [0.001], "zero_point": [0]})", int32s(bias))
                              : tensor("b", {units}, "FLOAT32", nullptr, floats(std::size_t(units), 0.25f));
        std::vector<int> out_shape = moved;
        out_shape.back() = units;
        const int y = tensor("y", out_shape, type, R"({"scale": [0.15], "zero_point": [1]})");
        codes += R"(, {"deprecated_builtin_code": 9, "builtin_code": "FULLY_CONNECTED"})";
        ops += R"(, {"opcode_index": 1, "inputs": [)" + std::to_string(t) + ", " + std::to_string(wt) + ", " +
               std::to_string(bt) + R"(], "outputs": [)" + std::to_string(y) +
               R"(], "builtin_options_type": "FullyConnectedOptions", "builtin_options": {"keep_num_dims": true}})";
        outputs = {y};
    } else if (c.reader == "add" || c.reader == "fanout") {
        codes += R"(, {"deprecated_builtin_code": 0, "builtin_code": "ADD"})";
        const int other = c.reader == "add" ? tensor("z", moved, type, in_q) : t;
        if (c.reader == "add") inputs.push_back(other);
        const int y = tensor("y", moved, type, out_q);
        ops += R"(, {"opcode_index": 1, "inputs": [)" + std::to_string(t) + ", " + std::to_string(other) +
               R"(], "outputs": [)" + std::to_string(y) + R"(], "builtin_options_type": "AddOptions", "builtin_options": {}})";
        outputs = {y};
        if (c.reader == "fanout") {
            const int y2 = tensor("y2", c.shape, type, out_q);
            ops += R"(, {"opcode_index": 1, "inputs": [)" + std::to_string(x) + ", " + std::to_string(x) +
                   R"(], "outputs": [)" + std::to_string(y2) + R"(], "builtin_options_type": "AddOptions", "builtin_options": {}})";
            outputs.push_back(y2);
        }
    } else {
        codes += R"(, {"deprecated_builtin_code": 25, "builtin_code": "SOFTMAX"})";
        const int y = tensor("y", moved, type, R"({"scale": [0.00390625], "zero_point": [-128]})");
        ops += R"(, {"opcode_index": 1, "inputs": [)" + std::to_string(t) + R"(], "outputs": [)" + std::to_string(y) +
               R"(], "builtin_options_type": "SoftmaxOptions", "builtin_options": {"beta": 1.0}})";
        outputs = {y};
    }
    return R"({"version": 3, "operator_codes": [)" + codes + R"(], "buffers": [)" + buffers +
           R"(], "subgraphs": [{"tensors": [)" + tensors + R"(], "inputs": )" + json_list(inputs) +
           R"(, "outputs": )" + json_list(outputs) + R"(, "operators": [)" + ops + "]}]}";
}

std::vector<float> transposed_input_floats(const std::string& hex_line) {
    const std::vector<std::uint8_t> b = generate_jobs::from_hex(hex_line);
    std::vector<float> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

}  // namespace

// A model input's TRANSPOSE read by layers that take their operands by position, in a TFLite graph
// of no convolution or pool (the form whose ONNX twin ran as a copy): perm (0, 2, 1) of [n, 7, 4]
// and (0, 2, 3, 1) of [n, 3, 4, 5] (both marked by the import as the input's own), (0, 3, 1, 2),
// batch 1 and 2, float32 and int8, read by a product on the last axis, a sum with a second input,
// a softmax, or a sum with itself while the input is also read untransposed. The generated code
// gives TFLite Micro's bytes (int8) or its floats within 1e-5.
TEST(ValidateModelTransposes, AnInputsTransposeWithoutConvolutionGivesTheFrameworksOutputs) {
    using namespace generate_jobs;
    const fs::path runner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
    if (!fs::exists(runner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << runner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    corvane::testing_support::TempDir work;
    // The two marked forms with every reader over both batches in float32; int8, and the unmarked
    // (0, 3, 1, 2), on fewer.
    const std::vector<int> l7c4 = {7, 4}, cube = {3, 4, 5}, p021 = {0, 2, 1}, p0231 = {0, 2, 3, 1}, p0312 = {0, 3, 1, 2};
    std::vector<InputTransposeCase> cases;
    auto add = [&](bool int8, int n, const std::vector<int>& shape, const std::vector<int>& perm, const char* reader) {
        std::vector<int> full = {n};
        full.insert(full.end(), shape.begin(), shape.end());
        std::string tag;
        for (int p : perm) tag += std::to_string(p);
        cases.push_back({std::string(int8 ? "q" : "f") + "_" + tag + "_" + reader + "_b" + std::to_string(n), full, perm,
                         int8, reader});
    };
    for (const int n : {1, 2})
        for (const char* reader : {"fc", "add", "softmax", "fanout"}) add(false, n, l7c4, p021, reader);
    for (const char* reader : {"fc", "add", "fanout"}) add(false, 2, cube, p0231, reader);
    add(false, 2, cube, p0312, "fc");
    add(true, 2, l7c4, p021, "fc");
    add(true, 1, l7c4, p021, "softmax");
    add(true, 2, cube, p0231, "add");
    add(true, 1, cube, p0231, "fc");
    add(true, 2, cube, p0312, "fanout");
    std::vector<Job> jobs;
    std::vector<std::vector<fs::path>> inputs;
    std::vector<std::vector<std::string>> want;
    std::uint32_t state = 2026;
    for (const InputTransposeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path model = work.path() / (c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(input_transpose_json(c)));
        std::size_t elements = 1;
        for (int d : c.shape) elements *= std::size_t(d);
        std::vector<fs::path> files;
        std::string args;
        for (int k = 0; k < (c.reader == "add" ? 2 : 1); ++k) {
            const std::vector<std::uint8_t> bytes = seeded_input_bytes(elements, c.int8, state);
            files.push_back(work.path() / (c.name + ".in" + std::to_string(k) + ".bin"));
            corvane::testing_support::write_bytes(files.back(), bytes);
            args += " " + quoted(files.back());
        }
        const FrameworkRun fw = framework_run(runner, model, files);
        ASSERT_EQ(fw.status, 0) << fw.out;
        want.push_back(fw.lines);
        inputs.push_back(files);
        jobs.push_back({c.name, model, false, work.path() / c.name, work.path() / (c.name + "_cwd")});
    }
    generate_and_build(jobs, work.path());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const InputTransposeCase& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(jobs[i].why.empty() && !jobs[i].unsupported) << jobs[i].said.substr(0, 600) << jobs[i].why.substr(0, 600);
        const std::vector<std::string> got = host_lines(jobs[i], inputs[i]);
        ASSERT_EQ(got.size(), want[i].size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            if (c.int8) {
                EXPECT_EQ(got[k], want[i][k]) << "output " << k;
                continue;
            }
            const std::vector<float> g = transposed_input_floats(got[k]), w = transposed_input_floats(want[i][k]);
            ASSERT_EQ(g.size(), w.size()) << "output " << k;
            double worst = 0;
            for (std::size_t e = 0; e < g.size(); ++e) worst = std::max(worst, double(std::abs(g[e] - w[e])));
            EXPECT_LT(worst, 1e-5) << "output " << k;
        }
    }
}

namespace {

// A one-operator TFLite model written with flatc: graph input x -> `op` (ADD, SUB, MUL with a
// constant operand, or TRANSPOSE with a constant permutation) -> y, float32 or int8.
struct OperatorCase {
    std::string name, op;
    std::vector<int> x, constant, y;  // the constant's shape (the permutation's values for TRANSPOSE)
    bool int8;
    bool constant_first = false;
    // A channel position asked (generate's words): the host program then reads numpy's transpose
    // `in_perm` of the data TFLite Micro reads, and gives numpy's transpose `out_perm` of its output
    // (none: the data as they are).
    std::vector<std::string> options = {};
    std::vector<int> in_perm = {}, out_perm = {};
    long long activations = -1;  // the report's activations (rw), checked when not -1
    std::string json = "";       // the model itself (its one input x, its output y), in place of `op`'s
};

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    static const char* const digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// numpy's transpose `perm` of the `shape` data of `from` (`int8` codes or floats) into `to`.
void numpy_transpose(const fs::path& from, const fs::path& to, const std::vector<int>& shape,
                     const std::vector<int>& perm, bool int8) {
    std::string dims, order;
    for (int d : shape) dims += std::to_string(d) + ",";
    for (int p : perm) order += std::to_string(p) + ",";
    const auto r = corvane::testing_support::sh(
        "/usr/bin/python3 -c \"import sys, numpy as np; "
        "x = np.fromfile(sys.argv[1], np." + std::string(int8 ? "int8" : "float32") + ").reshape((" + dims +
        ")); np.ascontiguousarray(x.transpose((" + order + "))).tofile(sys.argv[2])\" '" + from.string() + "' '" +
        to.string() + "'");
    ASSERT_EQ(r.status, 0) << r.out;
}

std::string operator_json(const OperatorCase& c) {
    using generate_jobs::json_list;
    const bool transpose = c.op == "TRANSPOSE";
    const std::string type = c.int8 ? "INT8" : "FLOAT32";
    const std::string in_q = c.int8 ? R"(, "quantization": {"scale": [0.05], "zero_point": [-3]})" : "";
    const std::string c_q = c.int8 ? R"(, "quantization": {"scale": [0.04], "zero_point": [1]})" : "";
    const std::string out_q = transpose ? in_q : c.int8 ? R"(, "quantization": {"scale": [0.1], "zero_point": [2]})" : "";
    std::vector<int> bytes;
    std::vector<int> c_shape = c.constant;
    if (transpose) {
        for (int p : c.constant)
            for (int k = 0; k < 4; ++k) bytes.push_back(int((std::uint32_t(p) >> (8 * k)) & 255));
        c_shape = {int(c.constant.size())};
    } else {
        std::size_t n = 1;
        for (int d : c.constant) n *= std::size_t(d);
        for (std::size_t i = 0; i < n; ++i) {
            if (c.int8) {
                bytes.push_back(int((i * 37 + 11) % 255));
                continue;
            }
            const float v = 0.125f * float((i * 7) % 11) - 0.6f;
            const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
            bytes.insert(bytes.end(), p, p + 4);
        }
    }
    const std::string codes = c.op == "TRANSPOSE" ? R"({"deprecated_builtin_code": 39, "builtin_code": "TRANSPOSE"})"
                              : c.op == "SUB"     ? R"({"deprecated_builtin_code": 41, "builtin_code": "SUB"})"
                              : c.op == "MUL"     ? R"({"deprecated_builtin_code": 18, "builtin_code": "MUL"})"
                                                  : R"({"deprecated_builtin_code": 0, "builtin_code": "ADD"})";
    const std::string options = transpose ? "" : R"(, "builtin_options_type": ")" + std::string(c.op == "SUB" ? "Sub" : c.op == "MUL" ? "Mul" : "Add") +
                                                     R"(Options", "builtin_options": {})";
    const std::string operands = c.constant_first ? "[1, 0]" : "[0, 1]";
    return R"({"version": 3, "operator_codes": [)" + codes + R"(], "buffers": [{}, {"data": )" + json_list(bytes) +
           R"(}], "subgraphs": [{"tensors": [{"name": "x", "type": ")" + type + R"(", "shape": )" + json_list(c.x) + in_q +
           R"(}, {"name": "c", "type": ")" + (transpose ? std::string("INT32") : type) + R"(", "shape": )" +
           json_list(c_shape) + (transpose ? "" : c_q) + R"(, "buffer": 1}, {"name": "y", "type": ")" + type +
           R"(", "shape": )" + json_list(c.y) + out_q + R"(}], "inputs": [0], "outputs": [2],
      "operators": [{"opcode_index": 0, "inputs": )" + operands + R"(, "outputs": [2])" + options + "}]}]}";
}

// Generates and builds every case, runs each on one seeded input through the host program and
// through TFLite Micro's runner, and compares: int8 byte for byte, float32 within 1e-6.
void expect_framework_outputs(const std::vector<OperatorCase>& cases) {
    using namespace generate_jobs;
    const fs::path runner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
    if (!fs::exists(runner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << runner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    corvane::testing_support::TempDir work;
    std::vector<Job> jobs;
    std::vector<FrameworkRun> want;
    std::vector<fs::path> inputs;
    std::uint32_t state = 61;
    for (const OperatorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path model = work.path() / (c.name + ".tflite");
        corvane::testing_support::write_bytes(
            model, corvane::testing_support::tflite_from_json(c.json.empty() ? operator_json(c) : c.json));
        std::size_t elements = 1;
        for (int d : c.x) elements *= std::size_t(d);
        const std::vector<std::uint8_t> bytes = seeded_input_bytes(elements, c.int8, state);
        inputs.push_back(work.path() / (c.name + ".in.bin"));
        corvane::testing_support::write_bytes(inputs.back(), bytes);
        want.push_back(framework_run(runner, model, inputs.back()));
        ASSERT_EQ(want.back().status, 0) << want.back().out;
        if (!c.in_perm.empty()) {
            const fs::path moved = work.path() / (c.name + ".in.moved.bin");
            numpy_transpose(inputs.back(), moved, c.x, c.in_perm, c.int8);
            inputs.back() = moved;
        }
        if (!c.out_perm.empty()) {
            const fs::path given = work.path() / (c.name + ".out.bin"), moved = work.path() / (c.name + ".out.moved.bin");
            const std::vector<std::uint8_t> out_bytes = from_hex(want.back().line);
            corvane::testing_support::write_bytes(given, out_bytes);
            std::size_t y_elements = 1;
            for (int d : c.y) y_elements *= std::size_t(d);
            // Items of one byte (int8 codes) or of four (floats, or int32 indices moved as their bits).
            numpy_transpose(given, moved, c.y, c.out_perm, out_bytes.size() == y_elements);
            want.back().line = hex_of(corvane::testing_support::read_bytes(moved));
        }
        jobs.push_back({c.name, model, false, work.path() / c.name, work.path() / (c.name + "_cwd")});
        jobs.back().options = c.options;
    }
    generate_and_build(jobs, work.path());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(jobs[i].why.empty() && !jobs[i].unsupported) << jobs[i].said.substr(0, 600) << jobs[i].why.substr(0, 600);
        const std::vector<std::string> got = host_lines(jobs[i], {inputs[i]});
        ASSERT_FALSE(got.empty());
        if (cases[i].activations >= 0) {
            const std::string report = slurp(jobs[i].out / "network_generate_report.txt");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(report, m, std::regex("\nactivations \\(rw\\) +: +([0-9,]+) B"))) << report;
            std::string digits = m[1];
            digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
            EXPECT_EQ(std::stoll(digits), cases[i].activations) << report;
            EXPECT_NE(slurp(jobs[i].out / "network_config.h")
                          .find("#define AI_NETWORK_ACTIVATIONS_SIZE (" + std::to_string(cases[i].activations) + ")"),
                      std::string::npos);
        }
        if (cases[i].int8) {
            EXPECT_EQ(got[0], want[i].line);
            continue;
        }
        const std::vector<float> g = transposed_input_floats(got[0]), w = transposed_input_floats(want[i].line);
        ASSERT_EQ(g.size(), w.size());
        // Relative to the largest output of one: a sum of many products rounds in another order.
        double worst = 0, scale = 1;
        for (std::size_t e = 0; e < g.size(); ++e) {
            worst = std::max(worst, double(std::abs(g[e] - w[e])));
            scale = std::max(scale, double(std::abs(w[e])));
        }
        EXPECT_LT(worst, 1e-6 * scale);
    }
}

}  // namespace

// A five-axis TRANSPOSE at a batch of one, float32 and int8: swaps of the inner axes and
// rotations that keep or move the depth give TFLite Micro's outputs (the import named the depth
// for the axis behind the width, so (0, 1, 2, 4, 3) stopped as a move of the depth). (0, 2, 3, 4, 1)
// and (0, 4, 1, 2, 3) are the model input's and output's own: taken out, their layout transpose
// would have moved the depth (a stop by name); they compute as the model has them.
TEST(ValidateModelTransposes, FiveAxisTransposesGiveTheFrameworksOutputs) {
    const std::vector<int> x = {1, 2, 3, 4, 5};
    std::vector<OperatorCase> cases;
    for (const bool int8 : {false, true})
        for (const std::vector<int>& perm : std::vector<std::vector<int>>{
                 {0, 1, 2, 4, 3}, {0, 1, 3, 2, 4}, {0, 1, 4, 2, 3}, {0, 2, 1, 3, 4}, {0, 3, 4, 1, 2}, {0, 4, 3, 2, 1},
                 {0, 2, 3, 4, 1}, {0, 4, 1, 2, 3}}) {
            std::vector<int> y;
            std::string tag;
            for (int p : perm) {
                y.push_back(x[std::size_t(p)]);
                tag += std::to_string(p);
            }
            cases.push_back({std::string(int8 ? "q" : "f") + "_t5_" + tag, "TRANSPOSE", x, perm, y, int8});
        }
    // Channel positions asked: the layout transposes move the channels past the depth, (N, C, D, H, W)
    // to the code's (D, H, W, C) and back (they once stopped by name, the four-axis kernel keeping
    // the depth in place).
    const std::vector<int> to_first = {0, 4, 1, 2, 3}, y = {1, 5, 2, 3, 4};
    const std::vector<std::string> in_first = {"--inputs-ch-position", "chfirst"},
                                   out_first = {"--outputs-ch-position", "chfirst"},
                                   both_first = {"--inputs-ch-position", "chfirst", "--outputs-ch-position", "chfirst"};
    for (const bool int8 : {false, true}) {
        const std::string t = int8 ? "q" : "f";
        cases.push_back({t + "_t5_out_first", "TRANSPOSE", x, to_first, y, int8, false, out_first, {}, to_first});
        cases.push_back({t + "_t5_in_first", "TRANSPOSE", x, to_first, y, int8, false, in_first, to_first, {}});
        cases.push_back({t + "_t5_both_first", "TRANSPOSE", x, to_first, y, int8, false, both_first, to_first, to_first});
    }
    expect_framework_outputs(cases);
}

// A batch of two beside a constant without the batch axis (or with a batch of one, or its own
// batch of two): the trailing axes line up as TFLite broadcasts them, and every sample gets the
// constant. ADD, SUB and MUL, the constant either side, over three, four and five axes.
TEST(ValidateModelTransposes, ABatchAboveOneBesideAConstantWithoutItsBatchGivesTheFrameworksOutputs) {
    const std::vector<int> x4 = {2, 4, 5, 3}, x3 = {2, 7, 4};
    std::vector<OperatorCase> cases;
    for (const bool int8 : {false, true}) {
        const std::string t = int8 ? "q" : "f";
        for (const std::vector<int>& c : std::vector<std::vector<int>>{
                 {4, 5, 3}, {3}, {5, 3}, {1, 4, 5, 3}, {2, 4, 5, 3}, {2, 1, 1, 3}, {4, 1, 3}})
            cases.push_back({t + "_add_" + generate_jobs::json_list(c), "ADD", x4, c, x4, int8});
        cases.push_back({t + "_add_first", "ADD", x4, {4, 5, 3}, x4, int8, true});
        cases.push_back({t + "_mul", "MUL", x4, {4, 5, 3}, x4, int8});
        cases.push_back({t + "_add3_7x4", "ADD", x3, {7, 4}, x3, int8});
        cases.push_back({t + "_add3_7x1", "ADD", x3, {7, 1}, x3, int8});
        cases.push_back({t + "_add5", "ADD", {2, 3, 4, 5, 2}, {3, 4, 5, 2}, {2, 3, 4, 5, 2}, int8});
    }
    // int8 SUB: the framework derives its multipliers in single precision (the code was one code
    // apart on 2 of 60 values at a batch of one too).
    cases.push_back({"f_sub", "SUB", x4, {4, 5, 3}, x4, false});
    cases.push_back({"q_sub", "SUB", x4, {4, 5, 3}, x4, true});
    cases.push_back({"q_sub_first", "SUB", x4, {4, 5, 3}, x4, true, true});
    cases.push_back({"q_sub_b1", "SUB", {1, 4, 5, 3}, {4, 5, 3}, {1, 4, 5, 3}, true});
    cases.push_back({"f_add_b3", "ADD", {3, 4, 5, 3}, {4, 5, 3}, {3, 4, 5, 3}, false});
    for (auto& c : cases)
        for (char& ch : c.name)
            if (ch == '[' || ch == ']' || ch == ',' || ch == ' ') ch = '_';
    expect_framework_outputs(cases);
}

// A model input's own TRANSPOSE over a batch of two (and one), with a channel position asked.
// Channel last: the network takes the moved data where the transpose is the input's own
// (0, 2, 3, 1) or (0, 2, 1), else the model's; validate gives the reference engine the model's
// layout back (it stopped: "data of rank 5 cannot change layout to rank 4", or failed right code,
// l2r 0.7, where the one transpose is both the input's and the output's own), and the code's
// outputs are numpy's transpose of the data it took. Channel first over a batch of two (a stop by
// name before: the layout transpose would have moved the batch the code holds in front of the
// samples): each sample moves on its own, the batch outermost in both layouts, and the generated
// code on numpy's (N, C, H, W) or (N, C, W) transpose of TFLite Micro's input gives its bytes, at
// the inputs, the outputs or both; the activations hold the two copies the layout transpose
// needs live at once and nothing more.
TEST(ValidateModelTransposes, AChannelPositionAskedOverABatchAboveOneIsComputed) {
    if (!fs::exists(fs::path(CORVANE_BINARY_DIR) / "reference/tflite_runner.js")) GTEST_SKIP() << "no TFLite reference runner";
    if (corvane::testing_support::sh("/usr/bin/python3 -c 'import numpy'").status != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    struct Case {
        std::vector<int> x, perm;
        bool int8;
        const char* position;
        bool moved;            // the network takes the transposed data (gives the untransposed data)
        bool outputs = false;  // the position asked for the outputs
        bool samples_first = false;  // the network takes (N, C, H, W) of the model's (N, H, W, C)
    };
    const std::vector<int> x4 = {2, 3, 4, 5}, x3 = {2, 3, 4}, p0231 = {0, 2, 3, 1}, p0213 = {0, 2, 1, 3}, p021 = {0, 2, 1};
    const std::vector<int> p0312 = {0, 3, 1, 2};
    // (0, 3, 1, 2), the output's own, over a batch of two: it stays where the data asked are the
    // model's (it stopped by name: its layout transpose would move the batch); asked channel last
    // at the output, it goes and the network gives its input's data.
    const std::vector<Case> cases = {
        {x4, p0231, false, "chlast", true}, {x4, p0231, true, "chlast", true},  {x3, p021, false, "chlast", true},
        {{1, 3, 4}, p021, true, "chlast", true}, {x4, p0213, false, "chlast", false},
        {x4, p0231, false, "chfirst", false}, {x3, p021, true, "chfirst", false},
        {x4, p0213, false, "chfirst", false, false, true},
        {x4, p0312, false, "chlast", false}, {x4, p0312, true, "chlast", false},
        {x4, p0312, false, "chlast", true, true}, {x4, p0312, true, "chlast", true, true},
    };
    corvane::testing_support::TempDir work;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string tag;
        for (int p : c.perm) tag += std::to_string(p);
        const std::string name = std::string(c.int8 ? "q" : "f") + "_b" + std::to_string(c.x[0]) + "_" + tag + "_" +
                                 (c.outputs ? "out_" : "") + c.position;
        SCOPED_TRACE(name);
        std::vector<int> y;
        for (int p : c.perm) y.push_back(c.x[std::size_t(p)]);
        const fs::path dir = work.path() / name;
        fs::create_directories(dir);
        const fs::path model = dir / "m.tflite";
        corvane::testing_support::write_bytes(
            model, corvane::testing_support::tflite_from_json(operator_json({name, "TRANSPOSE", c.x, c.perm, y, c.int8})));
        const auto run = generate_jobs::validate_on_host(
            model, dir, {c.outputs ? "--outputs-ch-position" : "--inputs-ch-position", c.position});
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("Validation passed: x-cross"), std::string::npos) << run.out;
        std::string perm_list;
        for (int p : c.perm) perm_list += std::to_string(p + 1) + ",";
        const auto check = corvane::testing_support::sh(
            "/usr/bin/python3 -c \"\n"
            "import sys, numpy as np\n"
            "z = np.load(sys.argv[1]); x = z['m_inputs_1']; c = z['c_outputs_1']\n"
            "if sys.argv[4] == '1': x = x.transpose([0, 1] + list(range(3, x.ndim)) + [2])\n"
            "want = x if sys.argv[2] == '1' else x.reshape((x.shape[0],) + tuple(int(v) for v in sys.argv[3].split())).transpose([0, " +
            perm_list + "])\n"
            "print('diff', float(np.abs(c.reshape(-1).astype(np.float64) - want.reshape(-1)).max()))\n"
            "\" '" + (dir / "o" / "network_val_io.npz").string() + "' " + (c.moved ? "1" : "0") + " '" +
            [&] {
                std::string s;
                for (int d : c.x) s += std::to_string(d) + " ";
                return s;
            }() + "' " + (c.samples_first ? "1" : "0"));
        std::smatch d;
        if (check.status != 0 || !std::regex_search(check.out, d, std::regex("diff ([0-9.e+-]+)"))) {
            ADD_FAILURE() << check.out;
            continue;
        }
        EXPECT_EQ(std::stod(d[1]), 0.0) << check.out;
    }
    if (HasFailure()) return;
    // Against TFLite Micro: ADD of a per-channel constant (a sample or a channel out of place
    // changes the bytes) on channel-first inputs, and a transpose (0, 2, 1, 3) that is no channel
    // move with channel-first outputs too.
    const std::vector<std::string> in_first = {"--inputs-ch-position", "chfirst"},
                                   out_first = {"--outputs-ch-position", "chfirst"},
                                   both_first = {"--inputs-ch-position", "chfirst", "--outputs-ch-position", "chfirst"};
    const std::vector<int> nhwc_to_nchw = {0, 3, 1, 2}, nwc_to_ncw = {0, 2, 1};
    // 120 B a tensor of 2 x 60 int8 values (720 B of 3 x 60 floats): the layout transposes read
    // one and write another, nothing else is live beside them.
    std::vector<OperatorCase> framework = {
        {"q_add_b2_in_first", "ADD", {2, 4, 5, 3}, {3}, {2, 4, 5, 3}, true, false, in_first, nhwc_to_nchw, {}, 240},
        {"q_add_b2_ncw_in_first", "ADD", {2, 7, 4}, {4}, {2, 7, 4}, true, false, in_first, nwc_to_ncw, {}, 112},
        {"f_add_b3_in_first", "ADD", {3, 4, 5, 3}, {3}, {3, 4, 5, 3}, false, false, in_first, nhwc_to_nchw, {}, 1440},
        {"q_t0213_b2_out_first", "TRANSPOSE", {2, 3, 4, 5}, {0, 2, 1, 3}, {2, 4, 3, 5}, true, false, out_first, {},
         nhwc_to_nchw, 240},
        {"q_t0213_b2_both_first", "TRANSPOSE", {2, 3, 4, 5}, {0, 2, 1, 3}, {2, 4, 3, 5}, true, false, both_first,
         nhwc_to_nchw, nhwc_to_nchw, 240},
        {"f_t0213_b3_both_first", "TRANSPOSE", {3, 3, 4, 5}, {0, 2, 1, 3}, {3, 4, 3, 5}, false, false, both_first,
         nhwc_to_nchw, nhwc_to_nchw, 1440},
        // Element-wise outputs, which the code holds as flat rows of both samples: the layout
        // transpose reads them as samples apart (a stop by name before).
        {"q_add_b2_out_first", "ADD", {2, 4, 5, 3}, {3}, {2, 4, 5, 3}, true, false, out_first, {}, nhwc_to_nchw, 240},
        {"q_add_b2_both_first", "ADD", {2, 4, 5, 3}, {3}, {2, 4, 5, 3}, true, false, both_first, nhwc_to_nchw,
         nhwc_to_nchw, 240},
        {"q_mul_b2_ncw_out_first", "MUL", {2, 7, 4}, {4}, {2, 7, 4}, true, false, out_first, {}, nwc_to_ncw, 112},
        {"f_sub_b3_out_first", "SUB", {3, 4, 5, 3}, {4, 5, 3}, {3, 4, 5, 3}, false, false, out_first, {}, nhwc_to_nchw,
         1440},
    };
    // Outputs of layers a rewrite made after the batch went behind a batch of one (a dense layer
    // over the last axis, a strided slice's gathers): they hold the samples all the same (a stop
    // by name before, as a move of a depth). Both sides channel first: the input's two copies
    // (2 x 480 B) are the most live at once.
    auto floats = [](std::size_t n, float from, float step) {
        std::vector<int> bytes;
        for (std::size_t i = 0; i < n; ++i) {
            const float v = from + step * float(i);
            const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
            bytes.insert(bytes.end(), p, p + 4);
        }
        return generate_jobs::json_list(bytes);
    };
    auto ints = [](const std::vector<int>& v) {
        std::vector<int> bytes;
        for (int x : v)
            for (int k = 0; k < 4; ++k) bytes.push_back(int((std::uint32_t(x) >> (8 * k)) & 255));
        return generate_jobs::json_list(bytes);
    };
    const std::string dense_json =
        R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 9, "builtin_code": "FULLY_CONNECTED"}],
      "buffers": [{}, {"data": )" + floats(18, -1.0f, 0.125f) + R"(}, {"data": )" + floats(6, 0.0f, 0.2f) + R"(}],
      "subgraphs": [{"tensors": [{"name": "x", "shape": [2, 4, 5, 3], "type": "FLOAT32"},
                                 {"name": "w", "shape": [6, 3], "type": "FLOAT32", "buffer": 1},
                                 {"name": "b", "shape": [6], "type": "FLOAT32", "buffer": 2},
                                 {"name": "y", "shape": [2, 4, 5, 6], "type": "FLOAT32"}],
        "inputs": [0], "outputs": [3], "operators": [{"opcode_index": 0, "inputs": [0, 1, 2], "outputs": [3],
          "builtin_options_type": "FullyConnectedOptions", "builtin_options": {"keep_num_dims": true}}]}]})";
    const std::string slice_json =
        R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 45, "builtin_code": "STRIDED_SLICE"}],
      "buffers": [{}, {"data": )" + ints({0, 1, 0, 0}) + R"(}, {"data": )" + ints({2, 4, 5, 3}) + R"(}, {"data": )" +
        ints({1, 2, 2, 1}) + R"(}],
      "subgraphs": [{"tensors": [{"name": "x", "shape": [2, 4, 5, 3], "type": "FLOAT32"},
                                 {"name": "begin", "shape": [4], "type": "INT32", "buffer": 1},
                                 {"name": "end", "shape": [4], "type": "INT32", "buffer": 2},
                                 {"name": "strides", "shape": [4], "type": "INT32", "buffer": 3},
                                 {"name": "y", "shape": [2, 2, 3, 3], "type": "FLOAT32"}],
        "inputs": [0], "outputs": [4], "operators": [{"opcode_index": 0, "inputs": [0, 1, 2, 3], "outputs": [4],
          "builtin_options_type": "StridedSliceOptions", "builtin_options": {}}]}]})";
    // x + x: every operand full-sized, the code holds the whole output as one row of 120 values,
    // whose shape alone read as nothing to move (the network gave channel-last data, no stop).
    const std::string twice_json =
        R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 0, "builtin_code": "ADD"}], "buffers": [{}],
      "subgraphs": [{"tensors": [{"name": "x", "shape": [2, 4, 5, 3], "type": "INT8", "quantization": {"scale": [0.05], "zero_point": [-3]}},
                                 {"name": "y", "shape": [2, 4, 5, 3], "type": "INT8", "quantization": {"scale": [0.1], "zero_point": [2]}}],
        "inputs": [0], "outputs": [1], "operators": [{"opcode_index": 0, "inputs": [0, 0], "outputs": [1],
          "builtin_options_type": "AddOptions", "builtin_options": {}}]}]})";
    framework.push_back({"q_add_twice_b2_out_first", "", {2, 4, 5, 3}, {}, {2, 4, 5, 3}, true, false, out_first, {},
                         nhwc_to_nchw, 240, twice_json});
    framework.push_back({"f_dense_b2_both_first", "", {2, 4, 5, 3}, {}, {2, 4, 5, 6}, false, false, both_first,
                         nhwc_to_nchw, nhwc_to_nchw, 1920, dense_json});
    framework.push_back({"f_strided_slice_b2_both_first", "", {2, 4, 5, 3}, {}, {2, 2, 3, 3}, false, false, both_first,
                         nhwc_to_nchw, nhwc_to_nchw, 960, slice_json});
    // UNPACK along the height: its outputs keep the width beside the channels ([n, w, c]), which
    // the network gave channel last unmoved (no layout transpose was added for them).
    auto unpack = [](int n, bool int8) {
        const std::string t = int8 ? "INT8" : "FLOAT32";
        const std::string q = int8 ? R"(, "quantization": {"scale": [0.05], "zero_point": [-3]})" : "";
        std::string outs;
        for (int i = 0; i < 4; ++i)
            outs += R"(, {"name": "y)" + std::to_string(i) + R"(", "shape": [)" + std::to_string(n) +
                    R"(, 5, 3], "type": ")" + t + "\"" + q + "}";
        return R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 88, "builtin_code": "UNPACK"}],
      "buffers": [{}], "subgraphs": [{"tensors": [{"name": "x", "shape": [)" + std::to_string(n) +
               R"(, 4, 5, 3], "type": ")" + t + "\"" + q + "}" + outs + R"(],
        "inputs": [0], "outputs": [1, 2, 3, 4], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1, 2, 3, 4],
          "builtin_options_type": "UnpackOptions", "builtin_options": {"num": 4, "axis": 1}}]}]})";
    };
    framework.push_back({"f_unpack_b1_out_first", "", {1, 4, 5, 3}, {}, {1, 5, 3}, false, false, out_first, {},
                         nwc_to_ncw, -1, unpack(1, false)});
    framework.push_back({"f_unpack_b2_both_first", "", {2, 4, 5, 3}, {}, {2, 5, 3}, false, false, both_first,
                         nhwc_to_nchw, nwc_to_ncw, -1, unpack(2, false)});
    framework.push_back({"q_unpack_b2_out_first", "", {2, 4, 5, 3}, {}, {2, 5, 3}, true, false, out_first, {},
                         nwc_to_ncw, -1, unpack(2, true)});
    // MEAN over the height without keepdims: [n, w, c] as well, which the network gave channel last
    // unmoved (float: no layout transpose; int8, a pool and a reshape: none either, and once one
    // was added, the samples went behind the channels, (C, N, W), at a batch of two).
    auto mean_over_h = [](int n, bool int8) {
        const std::string t = int8 ? "INT8" : "FLOAT32";
        const std::string q = int8 ? R"(, "quantization": {"scale": [0.05], "zero_point": [-3]})" : "";
        const std::string b = std::to_string(n);
        return R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 40, "builtin_code": "MEAN"}],
      "buffers": [{}, {"data": [1, 0, 0, 0]}],
      "subgraphs": [{"tensors": [{"name": "x", "shape": [)" + b + R"(, 4, 5, 3], "type": ")" + t + "\"" + q + R"(},
                                 {"name": "axes", "shape": [1], "type": "INT32", "buffer": 1},
                                 {"name": "y", "shape": [)" + b + R"(, 5, 3], "type": ")" + t + "\"" + q + R"(}],
        "inputs": [0], "outputs": [2], "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
          "builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": false}}]}]})";
    };
    framework.push_back({"f_meanh_b1_out_first", "", {1, 4, 5, 3}, {}, {1, 5, 3}, false, false, out_first, {},
                         nwc_to_ncw, -1, mean_over_h(1, false)});
    framework.push_back({"q_meanh_b1_out_first", "", {1, 4, 5, 3}, {}, {1, 5, 3}, true, false, out_first, {},
                         nwc_to_ncw, -1, mean_over_h(1, true)});
    framework.push_back({"q_meanh_b2_out_first", "", {2, 4, 5, 3}, {}, {2, 5, 3}, true, false, out_first, {},
                         nwc_to_ncw, -1, mean_over_h(2, true)});
    framework.push_back({"f_meanh_b2_both_first", "", {2, 4, 5, 3}, {}, {2, 5, 3}, false, false, both_first,
                         nhwc_to_nchw, nwc_to_ncw, -1, mean_over_h(2, false)});
    expect_framework_outputs(framework);
}

// An output that lost its channels (an ARG_MAX's indices over them, [N, H, W]) is channel first as
// any rank-3 tensor of a channel-last model, and as a MEAN over the channels gives it: its last
// axis moves in front, (N, W, H), at a batch of one and of two, the inputs channel first or not
// (an INTERNAL ERROR once, "axis CH not in shape"; then TFLite Micro's bytes unmoved, which
// validate passed). Activations worked by hand: int8 input 60 B a sample, int32 indices 80 B a
// sample; the indices and their moved copy (the input is read by then), or the input's layout
// transpose (two input copies) before the arg-max.
TEST(ValidateModelTransposes, AnOutputThatLostItsChannelsAskedChannelFirstMovesItsLastAxis) {
    auto ints = [](const std::vector<int>& v) {
        std::vector<int> bytes;
        for (int x : v)
            for (int k = 0; k < 4; ++k) bytes.push_back(int((std::uint32_t(x) >> (8 * k)) & 255));
        return generate_jobs::json_list(bytes);
    };
    auto arg_max = [&](int n) {
        return R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 56, "builtin_code": "ARG_MAX"}],
      "buffers": [{}, {"data": )" + ints({3}) + R"(}],
      "subgraphs": [{"tensors": [{"name": "x", "shape": [)" + std::to_string(n) + R"(, 4, 5, 3], "type": "INT8",
                                  "quantization": {"scale": [0.05], "zero_point": [-3]}},
                                 {"name": "axis", "shape": [1], "type": "INT32", "buffer": 1},
                                 {"name": "y", "shape": [)" + std::to_string(n) + R"(, 4, 5], "type": "INT32"}],
        "inputs": [0], "outputs": [2], "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
          "builtin_options_type": "ArgMaxOptions", "builtin_options": {"output_type": "INT32"}}]}]})";
    };
    const std::vector<std::string> out_first = {"--outputs-ch-position", "chfirst"},
                                   both_first = {"--inputs-ch-position", "chfirst", "--outputs-ch-position", "chfirst"};
    const std::vector<int> nhwc_to_nchw = {0, 3, 1, 2}, nhw_to_nwh = {0, 2, 1};
    expect_framework_outputs({
        {"q_argmax_b1_out_first", "", {1, 4, 5, 3}, {}, {1, 4, 5}, true, false, out_first, {}, nhw_to_nwh, -1,
         arg_max(1)},
        {"q_argmax_b2_out_first", "", {2, 4, 5, 3}, {}, {2, 4, 5}, true, false, out_first, {}, nhw_to_nwh, -1,
         arg_max(2)},
        {"q_argmax_b2_both_first", "", {2, 4, 5, 3}, {}, {2, 4, 5}, true, false, both_first, nhwc_to_nchw, nhw_to_nwh,
         -1, arg_max(2)},
    });
}

namespace {

// A one-operator TFLite model without builtin options: graph input x (read twice by a binary
// operator), an optional INT32 constant as the second operand (RESHAPE's shape, GATHER's
// indices), output y. Quantised types carry the scales the `op` row gives.
struct NoOptionsCase {
    std::string name, op;
    int code;  // the builtin operator's code
    std::string type;  // FLOAT32, INT8 or INT16
    std::vector<int> x, y;
    std::vector<int> constant = {};  // INT32 values of the second operand; none when empty
    bool twice = false;              // x is both operands
    std::string y_quant = "";        // the output's quantisation (JSON), the input's when empty
};

std::string no_options_json(const NoOptionsCase& c) {
    using generate_jobs::json_list;
    const std::string x_quant = c.type == "INT8"    ? R"({"scale": [0.05], "zero_point": [-3]})"
                                : c.type == "INT16" ? R"({"scale": [0.001], "zero_point": [0]})"
                                                    : "";
    const std::string y_quant = c.y_quant.empty() ? x_quant : c.y_quant;
    auto quant = [](const std::string& q) { return q.empty() ? std::string() : ", \"quantization\": " + q; };
    std::vector<int> bytes;
    for (int v : c.constant)
        for (int k = 0; k < 4; ++k) bytes.push_back(int((std::uint32_t(v) >> (8 * k)) & 255));
    const bool constant = !c.constant.empty();
    const std::string inputs = constant ? "[0, 2]" : c.twice ? "[0, 0]" : "[0]";
    return R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": )" + std::to_string(std::min(c.code, 127)) +
           R"(, "builtin_code": ")" + c.op + R"("}], "buffers": [{}, {"data": )" + json_list(bytes) +
           R"(}], "subgraphs": [{"tensors": [{"name": "x", "type": ")" + c.type + R"(", "shape": )" + json_list(c.x) +
           quant(x_quant) + R"(}, {"name": "y", "type": ")" + c.type + R"(", "shape": )" + json_list(c.y) + quant(y_quant) +
           R"(}, {"name": "c", "type": "INT32", "shape": )" + json_list({int(c.constant.size())}) +
           R"(, "buffer": 1}], "inputs": [0], "outputs": [1],
      "operators": [{"opcode_index": 0, "inputs": )" + inputs + R"(, "outputs": [1]}]}]})";
}

// Seeded bytes for x: int8 and float32 as the other tables have them, int16 codes in
// [-20000, 20000).
std::vector<std::uint8_t> no_options_input(const NoOptionsCase& c, std::uint32_t& state) {
    std::size_t n = 1;
    for (int d : c.x) n *= std::size_t(d);
    if (c.type != "INT16") return seeded_input_bytes(n, c.type == "INT8", state);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        const auto v = std::uint16_t(std::int16_t(int(state >> 16) % 40000 - 20000));
        bytes.push_back(std::uint8_t(v & 255));
        bytes.push_back(std::uint8_t(v >> 8));
    }
    return bytes;
}

}  // namespace

// Operators whose builtin options the model leaves out read the schema's defaults, as TFLite
// Micro reads them: no fused activation (ADD, SUB, MUL), axis 0 (CONCATENATION, GATHER), the
// shape operand or the output's shape (RESHAPE), slope 0 (LEAKY_RELU: the framework's leaky
// kernel still, whose identity multiplier rounds unlike a relu's: one code off before, int8 and
// int16). Float32, int8 and int16, TFLite Micro's bytes (floats within 1e-6).
TEST(ValidateModelTransposes, OperatorsWithoutOptionsGiveTheFrameworksOutputs) {
    using namespace generate_jobs;
    const fs::path runner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
    if (!fs::exists(runner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << runner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    std::vector<NoOptionsCase> cases;
    for (const std::string type : {"FLOAT32", "INT8", "INT16"}) {
        const std::string t = type == "FLOAT32" ? "f" : type == "INT8" ? "q" : "s";
        const std::string other = type == "INT8"    ? R"({"scale": [0.1], "zero_point": [2]})"
                                  : type == "INT16" ? R"({"scale": [0.002], "zero_point": [0]})"
                                                    : "";
        cases.push_back({t + "_leaky_relu", "LEAKY_RELU", 98, type, {1, 8, 16}, {1, 8, 16}, {}, false, other});
        cases.push_back({t + "_leaky_relu_b2", "LEAKY_RELU", 98, type, {2, 6, 10}, {2, 6, 10}, {}, false, other});
        for (const auto& [op, code] : std::vector<std::pair<std::string, int>>{{"ADD", 0}, {"SUB", 41}, {"MUL", 18}})
            cases.push_back({t + "_" + op, op, code, type, {1, 2, 3, 4}, {1, 2, 3, 4}, {}, true, other});
        cases.push_back({t + "_concat", "CONCATENATION", 2, type, {2, 3}, {4, 3}, {}, true});
        cases.push_back({t + "_reshape", "RESHAPE", 22, type, {1, 2, 6}, {1, 3, 4}, {1, 3, 4}});
        cases.push_back({t + "_reshape_no_shape", "RESHAPE", 22, type, {1, 2, 6}, {1, 3, 4}});
        if (type != "INT16")  // the framework has no int16 GATHER
            cases.push_back({t + "_gather", "GATHER", 36, type, {4, 3}, {2, 3}, {3, 1}});
    }
    corvane::testing_support::TempDir work;
    std::vector<Job> jobs;
    std::vector<FrameworkRun> want;
    std::vector<fs::path> inputs;
    std::uint32_t state = 67;
    for (const NoOptionsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path model = work.path() / (c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(no_options_json(c)));
        inputs.push_back(work.path() / (c.name + ".in.bin"));
        corvane::testing_support::write_bytes(inputs.back(), no_options_input(c, state));
        want.push_back(framework_run(runner, model, inputs.back()));
        ASSERT_EQ(want.back().status, 0) << want.back().out;
        jobs.push_back({c.name, model, false, work.path() / c.name, work.path() / (c.name + "_cwd")});
    }
    generate_and_build(jobs, work.path());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(jobs[i].why.empty() && !jobs[i].unsupported) << jobs[i].said.substr(0, 600) << jobs[i].why.substr(0, 600);
        const std::vector<std::string> got = host_lines(jobs[i], {inputs[i]});
        ASSERT_FALSE(got.empty());
        if (cases[i].type != "FLOAT32") {
            EXPECT_EQ(got[0], want[i].line);
            continue;
        }
        const std::vector<float> g = transposed_input_floats(got[0]), w = transposed_input_floats(want[i].line);
        ASSERT_EQ(g.size(), w.size());
        double worst = 0;
        for (std::size_t e = 0; e < g.size(); ++e) worst = std::max(worst, double(std::abs(g[e] - w[e])));
        EXPECT_LT(worst, 1e-6);
    }
}

// A SOFTMAX without options has the schema's beta, 0: each row's values weigh alike (the code
// took beta 1). int8: every code is round(256 / n) - 128, as TFLite's interpreter gives it (TFLite
// Micro stops: it finds no multiplier for beta 0), also under validate's exact reference. Float32
// and int16 of beta 0 are rows of tests/e2e/generate/test_e2e_softmax_beta.cpp (TFLite Micro runs
// them).
TEST(ValidateModelTransposes, ASoftmaxWithoutOptionsHasBetaZero) {
    using namespace generate_jobs;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    corvane::testing_support::TempDir work;
    const std::string q8_out = R"({"scale": [0.00390625], "zero_point": [-128]})";
    const std::vector<NoOptionsCase> int8_cases = {
        {"q_softmax_5", "SOFTMAX", 25, "INT8", {2, 5}, {2, 5}, {}, false, q8_out},
        {"q_softmax_10", "SOFTMAX", 25, "INT8", {1, 3, 10}, {1, 3, 10}, {}, false, q8_out},
    };
    std::vector<Job> jobs;
    std::vector<fs::path> inputs;
    std::uint32_t state = 71;
    for (const NoOptionsCase& c : int8_cases) {
        const fs::path model = work.path() / (c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(no_options_json(c)));
        inputs.push_back(work.path() / (c.name + ".in.bin"));
        corvane::testing_support::write_bytes(inputs.back(), no_options_input(c, state));
        jobs.push_back({c.name, model, false, work.path() / c.name, work.path() / (c.name + "_cwd")});
    }
    generate_and_build(jobs, work.path());
    for (std::size_t i = 0; i < int8_cases.size(); ++i) {
        const NoOptionsCase& c = int8_cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(jobs[i].why.empty() && !jobs[i].unsupported) << jobs[i].said.substr(0, 600) << jobs[i].why.substr(0, 600);
        const std::vector<std::string> got = host_lines(jobs[i], {inputs[i]});
        ASSERT_FALSE(got.empty());
        const int n = c.x.back();
        const int code = int(std::lround(256.0 / n)) - 128;
        std::size_t count = 1;
        for (int d : c.x) count *= std::size_t(d);
        const std::vector<std::uint8_t> bytes = from_hex(got[0]);
        ASSERT_EQ(bytes.size(), count);
        for (std::size_t e = 0; e < bytes.size(); ++e) EXPECT_EQ(int(std::int8_t(bytes[e])), code) << "value " << e;
        const fs::path dir = work.path() / (c.name + "_validate");
        fs::create_directories(dir);
        const auto run = validate_on_host(jobs[i].model, dir);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("Validation passed: x-cross max_lsb=0"), std::string::npos) << run.out;
    }
}

// The model output's own TRANSPOSE (0, 3, 1, 2) over a batch above one, float32 and int8, no
// channel position asked: taken out, its layout transpose would have moved the batch held in
// front of the samples (a stop by name); it computes as the model has it, TFLite Micro's bytes.
// Channel-last data asked for a five-axis input that the model moves to channels last at once
// (validate failed, l2r 0.72, then a stop by name): the transpose goes, the network takes
// numpy's channel-last transpose of TFLite Micro's input and gives its bytes through one copy
// (input and output live at once).
TEST(ValidateModelTransposes, AnOutputsOwnTransposeOverABatchAboveOneGivesTheFrameworksOutputs) {
    std::vector<OperatorCase> cases;
    for (const bool int8 : {false, true})
        for (const int batch : {2, 3}) {
            const std::vector<int> x = {batch, 3, 4, 5};
            cases.push_back({std::string(int8 ? "q" : "f") + "_b" + std::to_string(batch) + "_0312", "TRANSPOSE", x,
                             {0, 3, 1, 2}, {batch, 5, 3, 4}, int8});
        }
    for (const bool int8 : {false, true})
        cases.push_back({std::string(int8 ? "q" : "f") + "_t5_02341_in_last", "TRANSPOSE", {1, 2, 3, 4, 5},
                         {0, 2, 3, 4, 1}, {1, 3, 4, 5, 2}, int8, false, {"--inputs-ch-position", "chlast"},
                         {0, 2, 3, 4, 1}, {}, int8 ? 240 : 960});
    expect_framework_outputs(cases);
}

// A tensor whose channels follow the batch, [N, C], reads the same channel first: asked on
// either side or both, the network takes and gives TFLite Micro's bytes as they are, at a batch of
// one and above (the batch, held as a height behind a batch of one, went behind the channels:
// (6, 2) bytes, validate l2r 0.68). [N, T, C] moves to [N, C, T] at both batches; a reshape of
// [2, 6] to [1, 2, 6] is a sample of two rows and six channels, which does move.
TEST(ValidateModelTransposes, ChannelsRightBehindTheBatchStayWhereTheyAre) {
    using generate_jobs::json_list;
    auto one_op = [](const std::string& code, const std::vector<int>& x, const std::vector<int>& y, bool int8,
                     const std::string& extra) {
        const std::string type = int8 ? "INT8" : "FLOAT32";
        const std::string q = int8 ? R"(, "quantization": {"scale": [0.05], "zero_point": [-3]})" : "";
        return R"({"version": 3, "operator_codes": [)" + code + R"(], "buffers": [{}, {"data": [0, 0, 0, 0]}],
      "subgraphs": [{"tensors": [{"name": "x", "type": ")" + type + R"(", "shape": )" + json_list(x) + q +
               R"(}, {"name": "y", "type": ")" + type + R"(", "shape": )" + json_list(y) + q + "}" + extra;
    };
    auto relu = [&](const std::vector<int>& x, bool int8) {
        return one_op(R"({"deprecated_builtin_code": 19, "builtin_code": "RELU"})", x, x, int8,
                      R"(], "inputs": [0], "outputs": [1], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]}]}]})");
    };
    auto floats = [](int n) {
        std::vector<int> bytes;
        for (int i = 0; i < n; ++i) {
            const float v = 0.125f * float((i * 5) % 13) - 0.7f;
            const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
            bytes.insert(bytes.end(), p, p + 4);
        }
        return json_list(bytes);
    };
    // x [n, 4] times weights [6, 4] plus a bias of 6: y [n, 6].
    auto dense = [&](int n) {
        return R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 9, "builtin_code": "FULLY_CONNECTED"}],
      "buffers": [{}, {"data": )" + floats(24) + R"(}, {"data": )" + floats(6) + R"(}],
      "subgraphs": [{"tensors": [{"name": "x", "shape": [)" + std::to_string(n) + R"(, 4]},
                                 {"name": "w", "shape": [6, 4], "buffer": 1}, {"name": "b", "shape": [6], "buffer": 2},
                                 {"name": "y", "shape": [)" + std::to_string(n) + R"(, 6]}],
        "inputs": [0], "outputs": [3], "operators": [{"opcode_index": 0, "inputs": [0, 1, 2], "outputs": [3],
          "builtin_options_type": "FullyConnectedOptions", "builtin_options": {}}]}]})";
    };
    // x [n, 4, 5, 3] flattened by the product to [n, 60], times weights [6, 60]: y [n, 6] (the
    // flattening, made after the batch went behind a batch of one, ended the search for it).
    auto dense_flat = [&](int n) {
        return R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 9, "builtin_code": "FULLY_CONNECTED"}],
      "buffers": [{}, {"data": )" + floats(360) + R"(}, {"data": )" + floats(6) + R"(}],
      "subgraphs": [{"tensors": [{"name": "x", "shape": [)" + std::to_string(n) + R"(, 4, 5, 3]},
                                 {"name": "w", "shape": [6, 60], "buffer": 1}, {"name": "b", "shape": [6], "buffer": 2},
                                 {"name": "y", "shape": [)" + std::to_string(n) + R"(, 6]}],
        "inputs": [0], "outputs": [3], "operators": [{"opcode_index": 0, "inputs": [0, 1, 2], "outputs": [3],
          "builtin_options_type": "FullyConnectedOptions", "builtin_options": {}}]}]})";
    };
    const std::string reshape =
        R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 22, "builtin_code": "RESHAPE"}],
      "buffers": [{}, {"data": [1, 0, 0, 0, 2, 0, 0, 0, 6, 0, 0, 0]}],
      "subgraphs": [{"tensors": [{"name": "x", "shape": [2, 6]}, {"name": "s", "shape": [3], "type": "INT32", "buffer": 1},
                                 {"name": "y", "shape": [1, 2, 6]}],
        "inputs": [0], "outputs": [2], "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
          "builtin_options_type": "ReshapeOptions", "builtin_options": {"new_shape": [1, 2, 6]}}]}]})";
    const std::vector<std::string> in_first = {"--inputs-ch-position", "chfirst"},
                                   out_first = {"--outputs-ch-position", "chfirst"},
                                   both_first = {"--inputs-ch-position", "chfirst", "--outputs-ch-position", "chfirst"};
    const std::vector<int> ntc_to_nct = {0, 2, 1}, nhwc_to_nchw = {0, 3, 1, 2};
    std::vector<OperatorCase> cases;
    for (const int n : {1, 2, 3}) {
        const std::string b = "_b" + std::to_string(n);
        for (const auto& [side, options] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"in", in_first}, {"out", out_first}, {"both", both_first}}) {
            const bool in = side != "out", out = side != "in";
            cases.push_back({"f_relu_n6" + b + "_" + side, "", {n, 6}, {}, {n, 6}, false, false, options, {}, {}, -1,
                             relu({n, 6}, false)});
            cases.push_back({"f_relu_n74" + b + "_" + side, "", {n, 7, 4}, {}, {n, 7, 4}, false, false, options,
                             in ? ntc_to_nct : std::vector<int>{}, out ? ntc_to_nct : std::vector<int>{}, -1,
                             relu({n, 7, 4}, false)});
            cases.push_back({"f_dense_n6" + b + "_" + side, "", {n, 4}, {}, {n, 6}, false, false, options, {}, {}, -1,
                             dense(n)});
            cases.push_back({"f_dense_flat_n453" + b + "_" + side, "", {n, 4, 5, 3}, {}, {n, 6}, false, false, options,
                             in ? nhwc_to_nchw : std::vector<int>{}, {}, -1, dense_flat(n)});
        }
        cases.push_back({"q_relu_n6" + b + "_out", "", {n, 6}, {}, {n, 6}, true, false, out_first, {}, {}, -1,
                         relu({n, 6}, true)});
    }
    cases.push_back({"f_reshape_to_1x2x6_out", "", {2, 6}, {}, {1, 2, 6}, false, false, out_first, {}, ntc_to_nct, -1,
                     reshape});
    cases.push_back({"f_reshape_to_1x2x6_both", "", {2, 6}, {}, {1, 2, 6}, false, false, both_first, {}, ntc_to_nct, -1,
                     reshape});
    expect_framework_outputs(cases);
    // validate takes the same layout: the network's outputs against the reference engine's as
    // they are (it failed, l2r 0.68 and 1.02).
    if (!fs::exists(fs::path(CORVANE_BINARY_DIR) / "reference/tflite_runner.js")) return;
    corvane::testing_support::TempDir work;
    for (const auto& [name, json, options] : std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
             {"relu_in", relu({2, 6}, false), in_first},
             {"relu_out", relu({2, 6}, false), out_first},
             {"dense_out", dense(2), out_first},
             {"dense_flat_both", dense_flat(2), both_first}}) {
        SCOPED_TRACE(name);
        const fs::path model = work.path() / (name + ".tflite"), dir = work.path() / name;
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
        fs::create_directories(dir);
        const auto run = generate_jobs::validate_on_host(model, dir, options);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("Validation passed: x-cross l2r="), std::string::npos) << run.out;
    }
}

// A model axis that a layer reading a batch above one makes at a batch of one, right behind it,
// with the label and the size the batch took before: [2, 6] broadcast to [1, 2, 6] by an ADD of a
// constant [1, 2, 6], and [2, 3, 4, 5] reshaped to [1, 2, 3, 4, 5], each read by a RELU, a layer
// with no batch of its own. The axis is the sample's rows or depth, not the batch. Asked channel
// first, the [1, T, C] output moves to [1, C, T] (the search for the samples read the input's
// batch through the broadcast and gave [1, 2, 6] unmoved), and the [1, D, H, W, C] output moves
// to [1, C, D, H, W] (the search read the batch through the reshape and gave [1, 2, 5, 3, 4]; then
// it stopped by name, the transpose kernel keeping the depth). The batch itself, read back through
// a reshape that keeps it in front and a RELU, stays outermost.
TEST(ValidateModelTransposes, AnAxisMadeBehindABatchOfOneIsNoBatch) {
    using generate_jobs::json_list;
    auto i32 = [](const std::vector<int>& v) {
        std::vector<int> bytes;
        for (int x : v)
            for (int k = 0; k < 4; ++k) bytes.push_back(int((std::uint32_t(x) >> (8 * k)) & 255));
        return json_list(bytes);
    };
    const std::string relu = R"({"deprecated_builtin_code": 19, "builtin_code": "RELU"})",
                      reshape = R"({"deprecated_builtin_code": 22, "builtin_code": "RESHAPE"})",
                      add = R"({"deprecated_builtin_code": 0, "builtin_code": "ADD"})";
    // x -> RESHAPE to `to` -> RELU -> y.
    auto reshape_relu = [&](const std::vector<int>& x, const std::vector<int>& to) {
        return R"({"version": 3, "operator_codes": [)" + reshape + ", " + relu + R"(],
      "buffers": [{}, {"data": )" + i32(to) + R"(}],
      "subgraphs": [{"tensors": [{"name": "x", "shape": )" + json_list(x) + R"(},
                                 {"name": "s", "shape": [)" + std::to_string(to.size()) + R"(], "type": "INT32", "buffer": 1},
                                 {"name": "r", "shape": )" + json_list(to) + R"(}, {"name": "y", "shape": )" + json_list(to) + R"(}],
        "inputs": [0], "outputs": [3], "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
          "builtin_options_type": "ReshapeOptions", "builtin_options": {"new_shape": )" + json_list(to) + R"(}},
          {"opcode_index": 1, "inputs": [2], "outputs": [3]}]}]})";
    };
    // x [2, 6] -> RELU -> ADD of a constant [1, 2, 6] -> y [1, 2, 6].
    std::vector<int> constant;
    for (int i = 0; i < 12; ++i) {
        const float v = 0.125f * float((i * 7) % 11) - 0.6f;
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        constant.insert(constant.end(), p, p + 4);
    }
    const std::string relu_add = R"({"version": 3, "operator_codes": [)" + relu + ", " + add + R"(],
      "buffers": [{}, {"data": )" + json_list(constant) + R"(}],
      "subgraphs": [{"tensors": [{"name": "x", "shape": [2, 6]}, {"name": "r", "shape": [2, 6]},
                                 {"name": "c", "shape": [1, 2, 6], "buffer": 1}, {"name": "y", "shape": [1, 2, 6]}],
        "inputs": [0], "outputs": [3], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]},
          {"opcode_index": 1, "inputs": [1, 2], "outputs": [3], "builtin_options_type": "AddOptions", "builtin_options": {}}]}]})";
    const std::vector<std::string> in_first = {"--inputs-ch-position", "chfirst"},
                                   out_first = {"--outputs-ch-position", "chfirst"},
                                   both_first = {"--inputs-ch-position", "chfirst", "--outputs-ch-position", "chfirst"};
    const std::vector<int> x4 = {2, 3, 4, 5}, nhwc_to_nchw = {0, 3, 1, 2}, ntc_to_nct = {0, 2, 1};
    expect_framework_outputs({
        {"f_broadcast_to_1x2x6_out", "", {2, 6}, {}, {1, 2, 6}, false, false, out_first, {}, ntc_to_nct, -1, relu_add},
        {"f_broadcast_to_1x2x6_both", "", {2, 6}, {}, {1, 2, 6}, false, false, both_first, {}, ntc_to_nct, -1, relu_add},
        {"f_reshape_keeps_batch_out", "", x4, {}, {2, 12, 5}, false, false, out_first, {}, ntc_to_nct, -1,
         reshape_relu(x4, {2, 12, 5})},
        {"f_reshape_keeps_batch_in", "", x4, {}, {2, 12, 5}, false, false, in_first, nhwc_to_nchw, {}, -1,
         reshape_relu(x4, {2, 12, 5})},
        {"f_reshape_to_5d_out", "", x4, {}, {1, 2, 3, 4, 5}, false, false, out_first, {}, {0, 4, 1, 2, 3}, -1,
         reshape_relu(x4, {1, 2, 3, 4, 5})},
        {"f_reshape_to_5d_both", "", x4, {}, {1, 2, 3, 4, 5}, false, false, both_first, nhwc_to_nchw, {0, 4, 1, 2, 3}, -1,
         reshape_relu(x4, {1, 2, 3, 4, 5})},
    });
}

namespace {

// x [2, 5, 3] -> GATHER_ND with constant indices `idx` of shape `ishape` -> y `yshape`, float32
// or int8 (the gather keeps the data's scale).
std::string gather_nd_json(bool int8, const std::vector<int>& idx, const std::vector<int>& ishape,
                           const std::vector<int>& yshape) {
    using generate_jobs::json_list;
    const std::string type = int8 ? "INT8" : "FLOAT32";
    const std::string q = int8 ? R"(, "quantization": {"scale": [0.05], "zero_point": [-3]})" : "";
    std::vector<int> bytes;
    for (int v : idx)
        for (int k = 0; k < 4; ++k) bytes.push_back(int((std::uint32_t(v) >> (8 * k)) & 255));
    return R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 107, "builtin_code": "GATHER_ND"}],
      "buffers": [{}, {"data": )" + json_list(bytes) + R"(}],
      "subgraphs": [{"tensors": [{"name": "x", "shape": [2, 5, 3], "type": ")" + type + "\"" + q + R"(},
                                 {"name": "i", "shape": )" + json_list(ishape) + R"(, "type": "INT32", "buffer": 1},
                                 {"name": "y", "shape": )" + json_list(yshape) + R"(, "type": ")" + type + "\"" + q + R"(}],
        "inputs": [0], "outputs": [2], "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2]}]}]})";
}

}  // namespace

// A GATHER_ND over data [2, 5, 3] whose leading axis it indexes holds that axis as the samples, in
// front of a width and the channels: asked channel first, the data are [2, 3, 5] (each row's width
// and channels swap) and so are gathered rows [2, 5, 3]; gathered (row, column) pairs [3, 3] are
// channel first already. The network gives TFLite Micro's outputs, int8 byte for byte (the data
// were once taken as [3, 2, 5] and the rows given as [1, 3, 2, 5]; then a stop by name).
TEST(ValidateModelTransposes, GatherNdOverDataOfRankThreeAskedChannelFirstGivesTheFrameworksOutputs) {
    const std::vector<std::string> in_first = {"--inputs-ch-position", "chfirst"},
                                   out_first = {"--outputs-ch-position", "chfirst"},
                                   both_first = {"--inputs-ch-position", "chfirst", "--outputs-ch-position", "chfirst"};
    const std::vector<int> x = {2, 5, 3}, nwc_to_ncw = {0, 2, 1};
    std::vector<OperatorCase> cases;
    for (const bool int8 : {false, true}) {
        const std::string t = int8 ? "q" : "f";
        const std::string rows = gather_nd_json(int8, {1, 0}, {2, 1}, {2, 5, 3});
        const std::string pairs = gather_nd_json(int8, {1, 4, 0, 2, 1, 1}, {3, 2}, {3, 3});
        cases.push_back({t + "_rows_in_first", "", x, {}, x, int8, false, in_first, nwc_to_ncw, {}, -1, rows});
        cases.push_back({t + "_rows_out_first", "", x, {}, x, int8, false, out_first, {}, nwc_to_ncw, -1, rows});
        cases.push_back({t + "_rows_both_first", "", x, {}, x, int8, false, both_first, nwc_to_ncw, nwc_to_ncw, -1, rows});
        cases.push_back({t + "_pairs_in_first", "", x, {}, {3, 3}, int8, false, in_first, nwc_to_ncw, {}, -1, pairs});
        cases.push_back(
            {t + "_pairs_both_first", "", x, {}, {3, 3}, int8, false, both_first, nwc_to_ncw, {}, -1, pairs});
    }
    expect_framework_outputs(cases);
}

// validate's archive holds each reference output in the shape of the C output beside it, one
// entry per run: a model batch above one (GATHER_ND rows over [2, 5, 3]) once came out as
// (runs x 2, 15), and any output of rank three or more as one flat row per run. Each run of the
// saved inputs, given to TFLite Micro's runner, gives that run's saved reference output.
TEST(ValidateModelTransposes, TheSavedReferenceOutputsHaveTheCodesShapeAndTheFrameworksValues) {
    const fs::path runner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
    if (!fs::exists(runner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << runner;
    if (!fs::exists(fs::path(CORVANE_BINARY_DIR) / "reference/tflite_runner.js")) GTEST_SKIP() << "no TFLite reference runner";
    if (corvane::testing_support::sh("/usr/bin/python3 -c 'import numpy'").status != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    struct Case {
        std::string name, json;
        std::vector<std::string> options;
        std::string shape;         // numpy's text of the saved outputs' shape
        std::vector<int> y, perm;  // the model output, and the move of it the code gives (none: as is)
    };
    const std::vector<std::string> out_first = {"--outputs-ch-position", "chfirst"};
    const std::string rows = gather_nd_json(false, {1, 0}, {2, 1}, {2, 5, 3});
    const std::vector<Case> cases = {
        {"rows", rows, {}, "(10, 2, 5, 3)", {2, 5, 3}, {}},
        {"rows_out_first", rows, out_first, "(10, 2, 3, 5)", {2, 5, 3}, {0, 2, 1}},
        {"pairs", gather_nd_json(false, {1, 4, 0, 2, 1, 1}, {3, 2}, {3, 3}), {}, "(10, 3, 3)", {3, 3}, {}},
        {"pool", kChannelFirstPoolJson, {}, "(10, 3, 3, 4)", {1, 3, 3, 4}, {}},
    };
    corvane::testing_support::TempDir work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = work.path() / c.name, model = work.path() / (c.name + ".tflite");
        fs::create_directories(dir);
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(c.json));
        const auto run = generate_jobs::validate_on_host(model, dir, c.options);
        ASSERT_EQ(run.status, 0) << run.out;
        // The archive's shapes, and each run's input and reference output as raw float32 files.
        const auto saved = corvane::testing_support::sh(
            "/usr/bin/python3 -c \"\n"
            "import sys, numpy as np\n"
            "z = np.load(sys.argv[1]); d = sys.argv[2]\n"
            "x, m, c = z['m_inputs_1'], z['m_outputs_1'], z['c_outputs_1']\n"
            "print('m', m.shape, 'c', c.shape, 'runs', x.shape[0])\n"
            "for i in range(x.shape[0]):\n"
            "    x[i].astype(np.float32).tofile(d + '/in%d.bin' % i)\n"
            "    if i < m.shape[0]: m[i].astype(np.float32).tofile(d + '/m%d.bin' % i)\n"
            "\" '" + (dir / "o" / "network_val_io.npz").string() + "' '" + dir.string() + "'");
        ASSERT_EQ(saved.status, 0) << saved.out;
        EXPECT_NE(saved.out.find("m " + c.shape + " c " + c.shape + " runs 10"), std::string::npos) << saved.out;
        for (int i = 0; i < 10; ++i) {
            SCOPED_TRACE(i);
            const fs::path in = dir / ("in" + std::to_string(i) + ".bin");
            generate_jobs::FrameworkRun want = generate_jobs::framework_run(runner, model, in);
            ASSERT_EQ(want.status, 0) << want.out;
            std::vector<std::uint8_t> bytes = generate_jobs::from_hex(want.line);
            if (!c.perm.empty()) {
                const fs::path given = dir / "want.bin", moved = dir / "want.moved.bin";
                corvane::testing_support::write_bytes(given, bytes);
                numpy_transpose(given, moved, c.y, c.perm, false);
                bytes = corvane::testing_support::read_bytes(moved);
            }
            const std::vector<std::uint8_t> got = corvane::testing_support::read_bytes(dir / ("m" + std::to_string(i) + ".bin"));
            ASSERT_EQ(got.size(), bytes.size());
            for (std::size_t e = 0; e + 4 <= got.size(); e += 4) {
                float g = 0, w = 0;
                std::memcpy(&g, got.data() + e, 4);
                std::memcpy(&w, bytes.data() + e, 4);
                EXPECT_NEAR(g, w, 1e-6f) << "element " << e / 4;
            }
        }
    }
}

// A per-layer validate keeps each layer's two sides in the archive with the runs in front of the
// layer's output shape as the report gives it (its batch of one left out), one row a run. A model
// batch above one (GATHER_ND rows over [2, 5, 3], BATCH_TO_SPACE_ND of 8 to 2) once gave the
// reference side as (runs x batch, flat) beside a C side of (runs, flat), and every layer of rank
// three or more was saved flat. Row i of each side is what TFLite Micro gives for run i's saved
// input, on a copy of the model that lists every operator's output.
TEST(ValidateModelTransposes, ThePerLayerArraysHaveTheLayersShapeAndOneRowARun) {
    const fs::path runner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
    if (!fs::exists(runner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << runner;
    if (!fs::exists(fs::path(CORVANE_BINARY_DIR) / "reference/tflite_runner.js")) GTEST_SKIP() << "no TFLite reference runner";
    if (corvane::testing_support::sh("/usr/bin/python3 -c 'import numpy'").status != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    struct Case {
        std::string name, json;  // no JSON: the shared model `name`
        std::vector<std::string> shapes;  // numpy's text of each operator's saved arrays, by id
    };
    const std::vector<Case> cases = {
        {"rows", gather_nd_json(false, {1, 0}, {2, 1}, {2, 5, 3}), {"(10, 2, 5, 3)"}},
        {"tflite/glow-ops/avgpool2d_valid.tflite", "", {"(10, 4, 3, 2)"}},
        {"tflite/glow-ops/batchToSpaceNd.tflite", "", {"(10, 2, 4, 6, 3)"}},
    };
    corvane::testing_support::TempDir work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = work.path() / fs::path(c.name).stem();
        fs::path model = dir / "model.tflite";
        fs::create_directories(dir);
        if (c.json.empty()) {
            model = fs::path(CORVANE_SHARED_MODELS) / c.name;
            if (!fs::exists(model)) continue;  // no shared glow models
        } else {
            corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(c.json));
        }
        const auto run = generate_jobs::validate_on_host(model, dir, {"--validate.details", "PER_LAYER_WITH_DATA"});
        ASSERT_EQ(run.status, 0) << run.out;
        // Each layer's shapes, and each run's input and both sides' rows as raw float32 files.
        const auto saved = corvane::testing_support::sh(
            "/usr/bin/python3 -c \"\n"
            "import sys, numpy as np\n"
            "z = np.load(sys.argv[1]); d = sys.argv[2]; x = z['m_inputs_1']\n"
            "for i in range(x.shape[0]): x[i].astype(np.float32).tofile(d + '/in%d.bin' % i)\n"
            "k = 0\n"
            "while 'm_layer_%d' % k in z.files:\n"
            "    m, c = z['m_layer_%d' % k], z['c_layer_%d' % k]\n"
            "    print(k, m.shape, c.shape)\n"
            "    for i in range(min(m.shape[0], x.shape[0])): m[i].astype(np.float32).tofile(d + '/m%d_%d.bin' % (k, i))\n"
            "    for i in range(min(c.shape[0], x.shape[0])): c[i].astype(np.float32).tofile(d + '/c%d_%d.bin' % (k, i))\n"
            "    k += 1\n"
            "\" '" + (dir / "o" / "network_val_io.npz").string() + "' '" + dir.string() + "'");
        ASSERT_EQ(saved.status, 0) << saved.out;
        std::string want;
        for (std::size_t k = 0; k < c.shapes.size(); ++k)
            want += std::to_string(k) + " " + c.shapes[k] + " " + c.shapes[k] + "\n";
        EXPECT_EQ(saved.out, want);
        const auto tflite = corvane::TfliteModel::load(model.string());
        std::vector<std::int32_t> tensors;
        for (int i = 0; i < tflite->operator_count(); ++i) tensors.push_back(tflite->op(i).outputs()->Get(0));
        ASSERT_EQ(tensors.size(), c.shapes.size());
        const fs::path layers = dir / "layers.tflite";
        corvane::testing_support::write_bytes(layers, corvane::TFLiteRunner::with_subgraph_outputs(*tflite, tensors));
        for (int i = 0; i < 10; ++i) {
            const generate_jobs::FrameworkRun ref =
                generate_jobs::framework_run(runner, layers, dir / ("in" + std::to_string(i) + ".bin"));
            ASSERT_EQ(ref.status, 0) << ref.out;
            ASSERT_EQ(ref.lines.size(), tensors.size()) << ref.out;
            for (std::size_t k = 0; k < tensors.size(); ++k)
                for (const char* side : {"m", "c"}) {
                    SCOPED_TRACE(std::string(side) + " layer " + std::to_string(k) + ", run " + std::to_string(i));
                    const std::vector<std::uint8_t> w = generate_jobs::from_hex(ref.lines[k]);
                    const std::vector<std::uint8_t> got = corvane::testing_support::read_bytes(
                        dir / (side + std::to_string(k) + "_" + std::to_string(i) + ".bin"));
                    ASSERT_EQ(got.size(), w.size());
                    for (std::size_t e = 0; e + 4 <= got.size(); e += 4) {
                        float g = 0, v = 0;
                        std::memcpy(&g, got.data() + e, 4);
                        std::memcpy(&v, w.data() + e, 4);
                        EXPECT_NEAR(g, v, 1e-6f) << "element " << e / 4;
                    }
                }
        }
    }
}

// The channel-first pooling model validated layer by layer: the layout transpose the tool puts
// behind the pooling (to give the model's [1, 3, 3, 4]) once carried a model id of its own and,
// the last C layer of that id, was paired with the pooling's reference ([1, 3, 4, 3], another
// layout): l2r 0.377 and a failed run. The pooling's row is the pooling's C layer, and both sides
// of the archive equal numpy's pooling of the saved input, channel last as TFLite computes it.
TEST(ValidateModelTransposes, PerLayerPairsTheLayerItselfNotTheLayoutTransposeBehindIt) {
    if (!fs::exists(fs::path(CORVANE_BINARY_DIR) / "reference/tflite_runner.js")) GTEST_SKIP() << "no TFLite reference runner";
    if (corvane::testing_support::sh("/usr/bin/python3 -c 'import numpy'").status != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    corvane::testing_support::TempDir work;
    const fs::path model = work.path() / "chfirst_pool.tflite";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(kChannelFirstPoolJson));
    const auto run = generate_jobs::validate_on_host(model, work.path(), {"--validate.details", "PER_LAYER_WITH_DATA"});
    EXPECT_EQ(run.status, 0) << run.out;
    std::smatch row;
    ASSERT_TRUE(std::regex_search(run.out, row, std::regex("\nlayer +1 -> c +[0-9]+ (\\S+) +l2r=([0-9.e+-]+)"))) << run.out;
    EXPECT_EQ(row[1].str().find("Transpose"), std::string::npos) << row[0];
    EXPECT_LT(std::stod(row[2]), 1e-6) << row[0];
    const auto check = corvane::testing_support::sh(
        "/usr/bin/python3 -c \"\n"
        "import sys, numpy as np\n"
        "z = np.load(sys.argv[1])\n"
        "t = z['m_inputs_1'].astype(np.float64).transpose(0, 2, 3, 1)\n"
        "p = (t[:, :-1, :-1] + t[:, 1:, :-1] + t[:, :-1, 1:] + t[:, 1:, 1:]) / 4\n"
        "for s in 'mc':\n"
        "    a = z[s + '_layer_1']\n"
        "    print(s, a.shape, a.shape == p.shape and float(np.abs(a - p).max()) < 1e-6)\n"
        "\" '" + (work.path() / "o" / "network_val_io.npz").string() + "'");
    ASSERT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out, "m (10, 3, 4, 3) True\nc (10, 3, 4, 3) True\n");
}
