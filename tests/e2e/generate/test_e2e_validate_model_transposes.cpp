// Host validation of models whose own transposes sit at an input or output: the reference data
// change layout only where the generated code really took the model's transpose out (channel-last
// data asked); a transpose the code kept computes as the model does, and the data go to the
// reference engine as they are. Where the code took a model's input transpose out, its input is
// described in the transposed layout it really reads, checked against numpy.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;

namespace {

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
