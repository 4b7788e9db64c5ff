// A layer inside the network whose output has a leading axis above one (a RESHAPE or SQUEEZE to
// [4, N]): the axis is read as a batch, and the network computes one sample a run, so generate
// refuses it by name before writing anything rather than produce a quarter of the output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::run_program;

namespace {

// a [1, rows, 1, 64] -> RESHAPE to [rows, 64] -> LOGISTIC -> y, float32.
std::string reshape_model(int rows) {
    const std::string n = std::to_string(rows);
    const std::string input = "[1, " + n + ", 1, 64]", target = "[" + n + ", 64]";
    return R"({"version": 3, "operator_codes": [{"builtin_code": "RESHAPE"}, {"builtin_code": "LOGISTIC"}],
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

TEST(InnerBatch, AnInnerOutputWithABatchAboveOneIsRefusedByNameAndNothingIsWritten) {
    const char* const tail = ": the generated network computes one sample a run, give the model a batch of 1";
    struct Case {
        const char* name;
        std::string json;
        std::string refusal;  // empty: the model generates
    } cases[] = {
        {"reshape", reshape_model(4),
         std::string("NOT IMPLEMENTED: layer 'reshape_0' gives output 0 a batch of 4 (shape (BATCH: 4, CH: 64))") + tail},
        {"squeeze", kSqueezeModel,
         std::string("NOT IMPLEMENTED: layer 'reshape_0' gives output 0 a batch of 4 (shape (BATCH: 4, CH: 8))") + tail},
        {"control", reshape_model(1), ""},
    };
    const corvane::testing_support::TempDir work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path model = work.path() / (std::string(c.name) + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(c.json));
        const fs::path out = work.path() / c.name;
        const auto r = run_program(CORVANE_PROGRAM, {"generate", "-m", model.string(), "--target", "pelmoh7", "-o",
                                                     out.string(), "--workspace", out.string() + "_ws"});
        const std::string text = r.out + r.err;
        if (c.refusal.empty()) {
            ASSERT_EQ(r.status, 0) << text;
            EXPECT_TRUE(fs::exists(out / "network.c"));
            // The whole output is reported: 64 floats.
            std::ifstream report(out / "network_generate_report.txt");
            const std::string report_text{std::istreambuf_iterator<char>(report), {}};
            EXPECT_NE(report_text.find("'nl_1', f32(1x64), 256 B"), std::string::npos) << report_text;
            continue;
        }
        EXPECT_NE(r.status, 0);
        EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(out / "network.c"));
    }
}
