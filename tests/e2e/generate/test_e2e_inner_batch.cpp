// A layer inside the network whose output has a leading axis above one (a RESHAPE or SQUEEZE to
// [4, N]): the axis is read as a batch, which the network keeps as a data axis of its one sample.
// Layers that loop it (the reshape, an activation, a reversal) compute every row; a layer that
// does not is refused by name before anything is written rather than produce a quarter of the
// output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::run_program;

namespace {

// a [1, rows, 1, 64] -> RESHAPE to [rows, 64] -> `second` (LOGISTIC) -> y, float32.
std::string reshape_model(int rows, const std::string& second = "LOGISTIC") {
    const std::string n = std::to_string(rows);
    const std::string input = "[1, " + n + ", 1, 64]", target = "[" + n + ", 64]";
    return R"({"version": 3, "operator_codes": [{"builtin_code": "RESHAPE"}, {"builtin_code": ")" + second + R"("}],
      "buffers": [{}, {"data": [)" + n + R"(, 0, 0, 0, 64, 0, 0, 0]}],
      "subgraphs": [{"tensors": [{"name": "a", "shape": )" + input + R"(},
                                 {"name": "s", "shape": [2], "type": "INT32", "buffer": 1},
                                 {"name": "r", "shape": )" + target + R"(}, {"name": "y", "shape": )" + target + R"(}],
                     "inputs": [0], "outputs": [3],
                     "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
                                    "builtin_options_type": "ReshapeOptions",
                                    "builtin_options": {"new_shape": )" + target + R"(}},
                                   {"opcode_index": 1, "inputs": [2], "outputs": [3]}]}]})";
}

// a [1, 4, 1, 64] -> RESHAPE to [4, 64] -> REVERSE_V2 of axis 1 -> y: each of the four rows
// reversed (the reversal's kernel loops the rows the network keeps as its samples).
const char* const kReshapeReverseModel = R"({"version": 3,
  "operator_codes": [{"builtin_code": "RESHAPE"}, {"deprecated_builtin_code": 105, "builtin_code": "REVERSE_V2"}],
  "buffers": [{}, {"data": [4, 0, 0, 0, 64, 0, 0, 0]}, {"data": [1, 0, 0, 0]}],
  "subgraphs": [{"tensors": [{"name": "a", "shape": [1, 4, 1, 64]},
                             {"name": "s", "shape": [2], "type": "INT32", "buffer": 1},
                             {"name": "r", "shape": [4, 64]}, {"name": "m", "shape": [1], "type": "INT32", "buffer": 2},
                             {"name": "y", "shape": [4, 64]}],
                 "inputs": [0], "outputs": [4],
                 "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
                                "builtin_options_type": "ReshapeOptions", "builtin_options": {"new_shape": [4, 64]}},
                               {"opcode_index": 1, "inputs": [2, 3], "outputs": [4]}]}]})";

// a [1, 4, 1, 64] -> RESHAPE to [4, 64] -> GATHER_ND of rows 3 and 1 -> y [2, 64]: a gather across
// the rows the network keeps as its samples.
const char* const kReshapeGatherNdModel = R"({"version": 3,
  "operator_codes": [{"builtin_code": "RESHAPE"}, {"deprecated_builtin_code": 107, "builtin_code": "GATHER_ND"}],
  "buffers": [{}, {"data": [4, 0, 0, 0, 64, 0, 0, 0]}, {"data": [3, 0, 0, 0, 1, 0, 0, 0]}],
  "subgraphs": [{"tensors": [{"name": "a", "shape": [1, 4, 1, 64]},
                             {"name": "s", "shape": [2], "type": "INT32", "buffer": 1},
                             {"name": "r", "shape": [4, 64]}, {"name": "i", "shape": [2, 1], "type": "INT32", "buffer": 2},
                             {"name": "y", "shape": [2, 64]}],
                 "inputs": [0], "outputs": [4],
                 "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
                                "builtin_options_type": "ReshapeOptions", "builtin_options": {"new_shape": [4, 64]}},
                               {"opcode_index": 1, "inputs": [2, 3], "outputs": [4]}]}]})";

// a [1, 4, 1, 8] -> SQUEEZE (0, 2) -> r [4, 8] -> LOGISTIC -> y.
const char* const kSqueezeModel = R"({"version": 3,
  "operator_codes": [{"builtin_code": "SQUEEZE"}, {"builtin_code": "LOGISTIC"}], "buffers": [{}],
  "subgraphs": [{"tensors": [{"name": "a", "shape": [1, 4, 1, 8]}, {"name": "r", "shape": [4, 8]},
                             {"name": "y", "shape": [4, 8]}],
                 "inputs": [0], "outputs": [2],
                 "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1],
                                "builtin_options_type": "SqueezeOptions", "builtin_options": {"squeeze_dims": [0, 2]}},
                               {"opcode_index": 1, "inputs": [1], "outputs": [2]}]}]})";

}  // namespace

TEST(InnerBatch, AnInnerOutputWithABatchAboveOneIsComputedWholeOrRefusedByName) {
    struct Case {
        const char* name;
        std::string json;
        int values;           // of the input and the output
        std::string reported; // the report's output line
        std::string refusal;  // empty: the model generates and gives the logistic of every value
        bool reversed = false;  // instead: each row of 64 values reversed
        std::vector<int> rows = {};  // instead: these rows of 64 input values, in this order
    } cases[] = {
        {"reshape", reshape_model(4), 256, "'nl_1', f32(1x4x64), 1,024 B", ""},
        {"squeeze", kSqueezeModel, 32, "'nl_1', f32(1x4x8), 128 B", ""},
        {"control", reshape_model(1), 64, "'nl_1', f32(1x64), 256 B", ""},
        {"reverse", kReshapeReverseModel, 256, "'reverse_1', f32(1x4x64), 1,024 B", "", true},
        {"gather_nd", kReshapeGatherNdModel, 256, "'gathernd_1', f32(1x2x64), 512 B", "", false, {3, 1}},
    };
    const bool have_cc = generate_jobs::sh("command -v cc").status == 0;
    const corvane::testing_support::TempDir work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path model = work.path() / (std::string(c.name) + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(c.json));
        const fs::path out = work.path() / c.name;
        const auto r = run_program(CORVANE_PROGRAM, {"generate", "-m", model.string(), "--target", "pelmoh7", "-o",
                                                     out.string(), "--workspace", out.string() + "_ws"});
        const std::string text = r.out + r.err;
        if (!c.refusal.empty()) {
            EXPECT_NE(r.status, 0);
            EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
            EXPECT_FALSE(fs::exists(out / "network.c"));
            continue;
        }
        ASSERT_EQ(r.status, 0) << text;
        // The whole output is reported.
        std::ifstream report(out / "network_generate_report.txt");
        const std::string report_text{std::istreambuf_iterator<char>(report), {}};
        EXPECT_NE(report_text.find(c.reported), std::string::npos) << report_text;
        if (!have_cc) continue;
        std::vector<float> x;
        for (int i = 0; i < c.values; ++i) x.push_back(float(i % 23) * 0.375f - 4.0f);
        std::ofstream(out / "x.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(x.data()), std::streamsize(x.size() * sizeof(float)));
        const auto build = run_program("/bin/sh", {"-c", generate_jobs::build_host_command(out) + " 2>&1"});
        ASSERT_EQ(build.status, 0) << build.out;
        const auto ran = run_program((out / "host").string(), {(out / "x.bin").string()});
        ASSERT_EQ(ran.status, 0) << ran.out;
        const std::string hex = ran.out.substr(0, ran.out.find('\n'));
        const int out_values = c.rows.empty() ? c.values : int(c.rows.size()) * 64;
        ASSERT_EQ(hex.size(), std::size_t(8 * out_values)) << hex.substr(0, 200);
        for (int i = 0; i < out_values; ++i) {
            std::uint8_t raw[4];
            for (int k = 0; k < 4; ++k) raw[k] = std::uint8_t(std::stoul(hex.substr(std::size_t(8 * i + 2 * k), 2), nullptr, 16));
            float got;
            std::memcpy(&got, raw, 4);
            const double want = !c.rows.empty() ? double(x[std::size_t(c.rows[std::size_t(i / 64)] * 64 + i % 64)])
                                : c.reversed ? double(x[std::size_t(i / 64 * 64 + 63 - i % 64)])
                                             : 1.0 / (1.0 + std::exp(-double(x[std::size_t(i)])));
            ASSERT_NEAR(got, want, 2e-6) << "value " << i;
        }
    }
}
