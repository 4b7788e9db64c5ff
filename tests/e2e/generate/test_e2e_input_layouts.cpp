// What a generated network takes as its input: the model's own layout, also when the model's
// first operator moves the channels (a transpose the network must then compute), the moved data
// only when the user asks for channel-last inputs, channel-first data when asked for (the
// samples of a rank-three ONNX tensor kept outermost); and a batch above one computed sample by
// sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/run_program.hpp"
#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/reference_runners.hpp"

namespace unity_test_e2e_input_layouts {

namespace fs = std::filesystem;
using corvane::testing_support::run_program;

namespace {

// x [1, 2, 3] -> TRANSPOSE (0, 2, 1) -> y [1, 3, 2], float32.
const char* const kTransposeModel = R"({"version": 3, "operator_codes": [{"builtin_code": "TRANSPOSE"}],
  "buffers": [{}, {}, {"data": [0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0]}, {}],
  "subgraphs": [{"tensors": [{"name": "x", "shape": [1, 2, 3], "buffer": 1},
                             {"name": "perm", "shape": [3], "type": "INT32", "buffer": 2},
                             {"name": "y", "shape": [1, 3, 2], "buffer": 3}],
                 "inputs": [0], "outputs": [2],
                 "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
                                "builtin_options_type": "TransposeOptions", "builtin_options": {}}]}]})";

// x [batch, 4] -> RELU -> y.
std::string relu_model(int batch, const std::string& code = "RELU") {
    const std::string shape = "[" + std::to_string(batch) + ", 4]";
    return R"({"version": 3, "operator_codes": [{"builtin_code": ")" + code + R"("}], "buffers": [{}, {}, {}],
      "subgraphs": [{"tensors": [{"name": "x", "shape": )" + shape + R"(, "buffer": 1},
                                 {"name": "y", "shape": )" + shape + R"(, "buffer": 2}],
                     "inputs": [0], "outputs": [1],
                     "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]}]}]})";
}

// x [batch, 4] -> REVERSE_V2 along axis 1 -> y.
std::string reverse_model(int batch) {
    const std::string b = std::to_string(batch);
    return R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 105, "builtin_code": "REVERSE_V2"}],
      "buffers": [{}, {}, {"data": [1, 0, 0, 0]}, {}],
      "subgraphs": [{"tensors": [{"name": "x", "shape": [)" + b + R"(, 4], "buffer": 1},
                                 {"name": "m", "type": "INT32", "shape": [1], "buffer": 2},
                                 {"name": "y", "shape": [)" + b + R"(, 4], "buffer": 3}],
                     "inputs": [0], "outputs": [2],
                     "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2]}]}]})";
}

struct Generated {
    int status;
    std::string text;
    fs::path out;
};

Generated generate(const fs::path& model, const fs::path& out, std::vector<std::string> extra) {
    std::vector<std::string> args = {"generate", "-m", model.string(), "--target", "pelmoh7",
                                     "-o", out.string(), "--workspace", out.string() + "_ws"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = run_program(CORVANE_PROGRAM, args);
    return {r.status, r.out + r.err, out};
}

// Builds the generated network with the host program and runs it on `input`: the output's hex
// (with `every_output`, each output's, one line each).
std::string run_network(const fs::path& out, const std::vector<float>& input, bool every_output = false) {
    std::ofstream(out / "x.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size() * sizeof(float)));
    const auto build = run_program("/bin/sh", {"-c", generate_jobs::build_host_command(out) + " 2>&1"});
    if (build.status != 0) return "build failed: " + build.out;
    const auto ran = run_program((out / "host").string(), {(out / "x.bin").string()});
    if (ran.status != 0) return "run failed: " + std::to_string(ran.status) + ran.out;
    if (every_output) return ran.out.substr(0, ran.out.find_last_not_of('\n') + 1);
    return ran.out.substr(0, ran.out.find('\n'));
}

std::string hex_of(const std::vector<float>& v) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    for (std::size_t i = 0; i < v.size() * sizeof(float); ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// The TFLite model of `json` written to `model`, generated with `extra` options beside it and run
// on `input`: the output's hex, or generate's failure.
std::string generated_output(const fs::path& model, const std::string& json, const std::vector<float>& input,
                             std::vector<std::string> extra) {
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
    const Generated g = generate(model, model.parent_path() / "out", std::move(extra));
    if (g.status != 0) return "generate failed: " + g.text;
    return run_network(g.out, input);
}

}  // namespace

TEST(InputLayouts, AFirstTransposeIsComputedOnTheModelsLayoutUnlessChannelLastInputIsAsked) {
    if (run_program("/bin/sh", {"-c", "command -v cc"}).status != 0) GTEST_SKIP() << "no C compiler";
    const corvane::testing_support::TempDir work;
    const fs::path model = work.path() / "transpose.tflite";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(kTransposeModel));
    // x[0][c][h] = 10 c + h, in the model's order (c = 0..1, h = 0..2).
    const std::vector<float> x = {0, 1, 2, 10, 11, 12};
    // y[0][h][c] = x[0][c][h].
    const std::vector<float> transposed = {0, 10, 1, 11, 2, 12};
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<float> input, output;
    } cases[] = {
        {"default", {}, x, transposed},
        // The model's x is (H 2, CH 3) channel last: channel-first data is its transpose, which the
        // network moves back before the model's own transpose.
        {"chfirst", {"--inputs-ch-position", "chfirst"}, transposed, transposed},
        {"legacy", {"--c-api", "legacy"}, x, transposed},
        // The user hands channel-last data, already in y's order: nothing is left to move.
        {"chlast", {"--inputs-ch-position", "chlast"}, transposed, transposed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Generated g = generate(model, work.path() / c.name, c.options);
        ASSERT_EQ(g.status, 0) << g.text;
        EXPECT_EQ(run_network(g.out, c.input), hex_of(c.output));
    }
}

// A reversal over a model batch kept as a data axis: its kernel loops the samples, each row
// reversed on its own (numpy's flip along axis 1, written out here), at a batch of two as of one.
TEST(InputLayouts, ABatchAboveOneOfAReversalIsComputedSampleBySample) {
    if (run_program("/bin/sh", {"-c", "command -v cc"}).status != 0) GTEST_SKIP() << "no C compiler";
    const corvane::testing_support::TempDir work;
    for (const int batch : {2, 1}) {
        SCOPED_TRACE(batch);
        const fs::path model = work.path() / ("reverse" + std::to_string(batch) + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(reverse_model(batch)));
        const Generated g = generate(model, work.path() / ("out" + std::to_string(batch)), {});
        ASSERT_EQ(g.status, 0) << g.text;
        std::vector<float> x, want;
        for (int i = 0; i < 4 * batch; ++i) x.push_back(float(i) * 0.5f - 1.25f);
        for (int i = 0; i < 4 * batch; ++i) want.push_back(x[std::size_t(i / 4 * 4 + 3 - i % 4)]);
        EXPECT_EQ(run_network(g.out, x), hex_of(want));
    }
}

// An element-wise layer takes a model batch above one: the network computes both rows in its one
// run (the rows' ReLU, written out here).
TEST(InputLayouts, ABatchAboveOneOfAnElementWiseLayerGivesEveryRow) {
    if (generate_jobs::sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const corvane::testing_support::TempDir work;
    const fs::path model = work.path() / "relu2.tflite";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(relu_model(2)));
    const Generated g = generate(model, work.path() / "out", {});
    ASSERT_EQ(g.status, 0) << g.text;
    const std::vector<float> x = {-1.5f, 2.0f, -0.25f, 3.0f, 4.5f, -6.0f, 0.5f, -7.0f};
    std::vector<float> y;
    for (float v : x) y.push_back(v > 0 ? v : 0.0f);
    EXPECT_EQ(run_network(g.out, x), hex_of(y));
}

namespace {

// x [2, 4, 5, 3] -> GATHER_ND of the (sample, row) pairs (0, 1), (0, 2), (1, 0), (1, 3) -> y [2, 2, 5, 3].
const char* const kGatherNdPairsModel = R"({"version": 3, "operator_codes": [{"builtin_code": "GATHER_ND"}],
  "buffers": [{}, {"data": [0,0,0,0, 1,0,0,0, 0,0,0,0, 2,0,0,0, 1,0,0,0, 0,0,0,0, 1,0,0,0, 3,0,0,0]}],
  "subgraphs": [{"tensors": [{"name": "x", "shape": [2, 4, 5, 3]},
                             {"name": "i", "shape": [2, 2, 2], "type": "INT32", "buffer": 1},
                             {"name": "y", "shape": [2, 2, 5, 3]}],
                 "inputs": [0], "outputs": [2],
                 "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2]}]}]})";

}  // namespace

// Channel-first data on both sides of a gather of coordinate pairs over a batch of 2: the first
// axis, which the coordinates index, stays outermost and each of its elements has its channels
// moved (this stopped by name once: the transpose took that axis for a depth).
TEST(InputLayouts, ChannelFirstGatherNdOverABatchOfTwoKeepsTheSamplesOutermost) {
    if (generate_jobs::sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const corvane::testing_support::TempDir work;
    const fs::path model = work.path() / "gather_nd.tflite";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(kGatherNdPairsModel));
    const Generated g = generate(model, work.path() / "out",
                                 {"--inputs-ch-position", "chfirst", "--outputs-ch-position", "chfirst"});
    ASSERT_EQ(g.status, 0) << g.text;
    auto x = [](int n, int h, int w, int c) { return float(n * 1000 + h * 100 + w * 10 + c); };
    std::vector<float> in;  // (N, C, H, W)
    for (int n = 0; n < 2; ++n)
        for (int c = 0; c < 3; ++c)
            for (int h = 0; h < 4; ++h)
                for (int w = 0; w < 5; ++w) in.push_back(x(n, h, w, c));
    const int pairs[2][2][2] = {{{0, 1}, {0, 2}}, {{1, 0}, {1, 3}}};
    std::vector<float> want;  // the model's (2, 2, 5, 3) as (2, 3, 2, 5)
    for (int i = 0; i < 2; ++i)
        for (int c = 0; c < 3; ++c)
            for (int j = 0; j < 2; ++j)
                for (int w = 0; w < 5; ++w) want.push_back(x(pairs[i][j][0], pairs[i][j][1], w, c));
    EXPECT_EQ(run_network(g.out, in), hex_of(want));
}

namespace {

// x [2, 3, 4] -> PACK (x, x, x) along `axis` -> y, float32.
std::string pack_model(int axis, const std::string& yshape) {
    return R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 83, "builtin_code": "PACK"}],
      "buffers": [{}],
      "subgraphs": [{"tensors": [{"name": "x", "shape": [2, 3, 4]}, {"name": "y", "shape": )" + yshape + R"(}],
                     "inputs": [0], "outputs": [1],
                     "operators": [{"opcode_index": 0, "inputs": [0, 0, 0], "outputs": [1],
                                    "builtin_options_type": "PackOptions",
                                    "builtin_options": {"values_count": 3, "axis": )" + std::to_string(axis) + R"(}}]}]})";
}

// x [2, 4, 5, 3] -> GATHER of row 2 (a scalar index) along the height -> y [2, 5, 3], float32.
const char* const kGatherRowModel = R"({"version": 3, "operator_codes": [{"builtin_code": "GATHER"}],
  "buffers": [{}, {"data": [2, 0, 0, 0]}],
  "subgraphs": [{"tensors": [{"name": "x", "shape": [2, 4, 5, 3]}, {"name": "i", "shape": [], "type": "INT32", "buffer": 1},
                             {"name": "y", "shape": [2, 5, 3]}],
                 "inputs": [0], "outputs": [2],
                 "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
                                "builtin_options_type": "GatherOptions", "builtin_options": {"axis": 1}}]}]})";

}  // namespace

// Layers that a rewrite splits into others, over a batch of 2 given channel first: each sample's
// channels move behind its batch index. A pack stacked innermost (its split reshapes each input)
// and at axis 1 (a concatenation, then a reshape), a gather of one row (a reshape drops the row's
// axis). The split's reshapes once hid the samples from the output's layout transpose, which put
// the channels in front of the batch: (C, N, H, W) where (N, C, H, W) was asked.
TEST(InputLayouts, ChannelFirstOutputsOfSplitLayersOverABatchOfTwoKeepTheSamplesOutermost) {
    if (generate_jobs::sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    auto x = [](int n, int h, int w) { return float(n * 100 + h * 10 + w); };
    auto x4 = [](int n, int h, int w, int c) { return float(n * 1000 + h * 100 + w * 10 + c); };
    std::vector<float> in, in4;  // the model's (2, 3, 4) and (2, 4, 5, 3)
    for (int n = 0; n < 2; ++n)
        for (int h = 0; h < 3; ++h)
            for (int w = 0; w < 4; ++w) in.push_back(x(n, h, w));
    for (int n = 0; n < 2; ++n)
        for (int h = 0; h < 4; ++h)
            for (int w = 0; w < 5; ++w)
                for (int c = 0; c < 3; ++c) in4.push_back(x4(n, h, w, c));
    // numpy: np.stack([x] * 3, axis) moved to (N, C, H, W): y [2, 3, 4, 3] -> out[n][k][h][w] = x[n][h][w];
    // y [2, 3, 3, 4] (its channels x's last axis) -> out[n][w][k][h] = x[n][h][w]; x4[:, 2] as (N, C, W).
    std::vector<float> innermost, at_one, row;
    for (int n = 0; n < 2; ++n)
        for (int k = 0; k < 3; ++k)
            for (int h = 0; h < 3; ++h)
                for (int w = 0; w < 4; ++w) innermost.push_back(x(n, h, w));
    for (int n = 0; n < 2; ++n)
        for (int w = 0; w < 4; ++w)
            for (int k = 0; k < 3; ++k)
                for (int h = 0; h < 3; ++h) at_one.push_back(x(n, h, w));
    for (int n = 0; n < 2; ++n)
        for (int c = 0; c < 3; ++c)
            for (int w = 0; w < 5; ++w) row.push_back(x4(n, 2, w, c));
    const struct {
        const char* name;
        std::string model;
        const std::vector<float>& input;
        const std::vector<float>& want;
    } cases[] = {{"pack_innermost", pack_model(3, "[2, 3, 4, 3]"), in, innermost},
                 {"pack_axis_1", pack_model(1, "[2, 3, 3, 4]"), in, at_one},
                 {"gather_row", kGatherRowModel, in4, row}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const corvane::testing_support::TempDir work;
        EXPECT_EQ(generated_output(work.path() / "m.tflite", c.model, c.input, {"--outputs-ch-position", "chfirst"}),
                  hex_of(c.want));
    }
}

namespace {

// x [2, 4, 5, 3] -> ARG_MAX (int32) or MEAN (keep_dims false) over the channels -> y [2, 4, 5].
std::string over_channels_model(const char* op, int code, const char* options, const char* y_type) {
    return fmt::format(R"({{"version": 3, "operator_codes": [{{"deprecated_builtin_code": {1}, "builtin_code": "{0}"}}],
      "buffers": [{{}}, {{"data": [3, 0, 0, 0]}}],
      "subgraphs": [{{"tensors": [{{"name": "x", "shape": [2, 4, 5, 3]}},
                                 {{"name": "a", "shape": [1], "type": "INT32", "buffer": 1}},
                                 {{"name": "y", "shape": [2, 4, 5], "type": "{3}"}}],
                     "inputs": [0], "outputs": [2],
                     "operators": [{{"opcode_index": 0, "inputs": [0, 1], "outputs": [2], {2}}}]}}]}})",
                       op, code, options, y_type);
}

}  // namespace

// A rank-3 output that lost its channels to the operator (an arg max or a mean over them) is
// channel first as any other tensor of a channel-last model: its last axis moves in front of the
// others, the batch outermost, (N, W, H) for the model's [N, H, W]. The arg max once gave its
// bytes unmoved while the mean moved, and validate passed both ways. The expected bytes are the
// definitions of argmax / mean followed by numpy's transpose(0, 2, 1); validate runs too.
TEST(InputLayouts, ChannelFirstOutputsThatLostTheirChannelsMoveTheirLastAxis) {
    if (generate_jobs::sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    // Arg max input: channel (n + 2h + w + c) % 3 == 2 holds the largest value; mean input: distinct.
    auto arg_x = [](int n, int h, int w, int c) { return float((n + 2 * h + w + c) % 3); };
    auto mean_x = [](int n, int h, int w, int c) { return float(n * 1000 + h * 100 + w * 10 + c); };
    std::vector<float> arg_in, mean_in, mean_want;
    std::vector<std::int32_t> arg_want;
    for (int n = 0; n < 2; ++n)
        for (int h = 0; h < 4; ++h)
            for (int w = 0; w < 5; ++w)
                for (int c = 0; c < 3; ++c) {
                    arg_in.push_back(arg_x(n, h, w, c));
                    mean_in.push_back(mean_x(n, h, w, c));
                }
    for (int n = 0; n < 2; ++n)
        for (int w = 0; w < 5; ++w)
            for (int h = 0; h < 4; ++h) {
                arg_want.push_back((2 - (n + 2 * h + w) % 3 + 3) % 3);
                mean_want.push_back((mean_x(n, h, w, 0) + mean_x(n, h, w, 1) + mean_x(n, h, w, 2)) / 3.0f);
            }
    std::string arg_hex;
    for (std::int32_t v : arg_want) arg_hex += fmt::format("{:02x}000000", v);
    const struct {
        const char* name;
        std::string model;
        const std::vector<float>& input;
        std::string want;
    } cases[] = {
        {"arg_max", over_channels_model("ARG_MAX", 56, R"("builtin_options_type": "ArgMaxOptions",
                                                          "builtin_options": {"output_type": "INT32"})", "INT32"),
         arg_in, arg_hex},
        {"mean", over_channels_model("MEAN", 40, R"("builtin_options_type": "ReducerOptions",
                                                    "builtin_options": {"keep_dims": false})", "FLOAT32"),
         mean_in, hex_of(mean_want)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const corvane::testing_support::TempDir work;
        const fs::path model = work.path() / "m.tflite";
        EXPECT_EQ(generated_output(model, c.model, c.input, {"--outputs-ch-position", "chfirst"}), c.want);
        fs::create_directories(work.path() / "v");
        const auto v = generate_jobs::validate_on_host(model, work.path() / "v", {"--outputs-ch-position", "chfirst"});
        EXPECT_EQ(v.status, 0) << v.out;
    }
}

namespace {

// x [2, 5, 3] -> GATHER_ND -> y, float32: the rows 1, 0 (indices [[1], [0]], y [2, 5, 3]) or
// the (row, column) pairs (1, 4), (0, 2), (1, 1) (indices [3, 2], y [3, 3]).
std::string gather_nd_rank3_model(const std::vector<int>& idx, const std::string& ishape, const std::string& yshape) {
    std::string bytes;
    for (int v : idx) bytes += (bytes.empty() ? "" : ", ") + std::to_string(v) + ", 0, 0, 0";
    return R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 107, "builtin_code": "GATHER_ND"}],
      "buffers": [{}, {"data": [)" + bytes + R"(]}],
      "subgraphs": [{"tensors": [{"name": "x", "shape": [2, 5, 3]},
                                 {"name": "i", "shape": )" + ishape + R"(, "type": "INT32", "buffer": 1},
                                 {"name": "y", "shape": )" + yshape + R"(}],
                     "inputs": [0], "outputs": [2],
                     "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2]}]}]})";
}

}  // namespace

// Data of rank 3 whose leading axis a gather indexes holds its samples as a height in front of a
// width and the channels: asked channel first, each row keeps its place and has its width and
// channels swapped, [2, 3, 5] in, and the gathered rows [2, 3, 5] out (the layout transpose once
// took that axis for a sample's height and moved it behind the channels: the network took
// [3, 2, 5] and gave the rows as [1, 3, 2, 5]; then a stop by name). Outputs of one axis beside
// the channels ([N, C]) are already channel first; without a channel position the network gives
// the framework's bytes.
TEST(InputLayouts, ChannelFirstOverGatherNdDataOfRankThreeKeepsTheRowsOutermost) {
    if (generate_jobs::sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const fs::path runner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
    if (!fs::exists(runner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << runner;
    const corvane::testing_support::TempDir work;
    auto x = [](int h, int w, int c) { return float(h * 100 + w * 10 + c); };
    std::vector<float> in, in_first;  // the model's (2, 5, 3), and as (2, 3, 5)
    for (int h = 0; h < 2; ++h)
        for (int w = 0; w < 5; ++w)
            for (int c = 0; c < 3; ++c) in.push_back(x(h, w, c));
    for (int h = 0; h < 2; ++h)
        for (int c = 0; c < 3; ++c)
            for (int w = 0; w < 5; ++w) in_first.push_back(x(h, w, c));
    std::vector<float> rows, rows_first, pairs;  // numpy: x[[1, 0]] (also as (2, 3, 5)), x[[1, 0, 1], [4, 2, 1]]
    for (int r : {1, 0})
        for (int w = 0; w < 5; ++w)
            for (int c = 0; c < 3; ++c) rows.push_back(x(r, w, c));
    for (int r : {1, 0})
        for (int c = 0; c < 3; ++c)
            for (int w = 0; w < 5; ++w) rows_first.push_back(x(r, w, c));
    for (auto [h, w] : {std::pair{1, 4}, std::pair{0, 2}, std::pair{1, 1}})
        for (int c = 0; c < 3; ++c) pairs.push_back(x(h, w, c));
    const std::vector<std::string> none, ins = {"--inputs-ch-position", "chfirst"},
                                         outs = {"--outputs-ch-position", "chfirst"},
                                         both = {"--inputs-ch-position", "chfirst", "--outputs-ch-position", "chfirst"};
    struct Case {
        const char* name;
        std::string model;
        std::vector<std::string> options;
        const std::vector<float>& input;  // in the order asked
        const std::vector<float>& want;   // the model's output in the order asked
    };
    const std::string rows_model = gather_nd_rank3_model({1, 0}, "[2, 1]", "[2, 5, 3]");
    const std::string pairs_model = gather_nd_rank3_model({1, 4, 0, 2, 1, 1}, "[3, 2]", "[3, 3]");
    const std::vector<Case> cases = {
        {"rows", rows_model, none, in, rows},
        {"rows_in", rows_model, ins, in_first, rows},
        {"rows_out", rows_model, outs, in, rows_first},
        {"rows_both", rows_model, both, in_first, rows_first},
        {"pairs", pairs_model, none, in, pairs},
        {"pairs_in", pairs_model, ins, in_first, pairs},
        {"pairs_out", pairs_model, outs, in, pairs},
        {"pairs_both", pairs_model, both, in_first, pairs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = work.path() / c.name;
        fs::create_directories(dir);
        const fs::path model = dir / "m.tflite";
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(c.model));
        const Generated g = generate(model, dir / "out", c.options);
        ASSERT_EQ(g.status, 0) << g.text;
        const std::string got = run_network(g.out, c.input);
        EXPECT_EQ(got, hex_of(c.want));
        if (c.options.empty()) {
            const auto ref = generate_jobs::sh("'" + runner.string() + "' '" + model.string() + "' --inputs '" +
                                               (g.out / "x.bin").string() + "' | head -1");
            ASSERT_EQ(ref.status, 0) << ref.out;
            EXPECT_EQ(got, ref.out.substr(0, ref.out.find('\n')));
        }
    }
}

// ONNX models of three and two axes, [3, 4, 5] and [3, 5] through Mul by 2 (which keeps coded
// values exact): the import reads no batch there and holds the first axis as a height, which
// validate and ONNX Runtime step through as the samples. Asked channel first, the network takes
// each of the 3 samples with its 5 channels in front of its 4 positions, (3, 5, 4), the samples
// outermost, and gives its output so when asked; [3, 5] is channel first as it is (the layout
// transposes once moved the channels in front of the samples, (5, 3, 4) and (5, 3), and validate
// reported the networks wrong, l2r 0.15 and 0.32).
TEST(InputLayouts, ChannelFirstDataOfAnOnnxTensorOfTwoOrThreeAxesKeepsItsFirstAxisOutermost) {
    if (generate_jobs::sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!corvane::testing_support::python_imports("/usr/bin/python3", "onnx")) GTEST_SKIP() << "no python3 with onnx";
    try {
        corvane::find_reference_runner("onnx_runner.js");
    } catch (const std::exception& e) {
        GTEST_SKIP() << e.what();
    }
    const corvane::testing_support::TempDir work;
    for (const int positions : {4, 0}) {
        SCOPED_TRACE(positions ? "[3, 4, 5]" : "[3, 5]");
        const std::string shape = positions ? "[3, 4, 5]" : "[3, 5]";
        const fs::path model = work.path() / (std::to_string(positions) + "mul.onnx");
        const auto made = run_program("/usr/bin/python3", {"-c", R"(import sys, onnx
from onnx import TensorProto, helper
two = helper.make_tensor("two", TensorProto.FLOAT, [], [2.0])
shape = eval(sys.argv[2])
g = helper.make_graph([helper.make_node("Mul", ["x", "two"], ["y"])], "g",
                      [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                      [helper.make_tensor_value_info("y", TensorProto.FLOAT, shape)], [two])
onnx.save(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]), sys.argv[1])
)", model.string(), shape});
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        const int ls = std::max(positions, 1);
        auto x = [](int n, int l, int c) { return float(n * 100 + l * 10 + c); };
        std::vector<float> in, in_first, out, out_first;  // (3, L, 5) and (3, 5, L); the outputs doubled
        for (int n = 0; n < 3; ++n)
            for (int l = 0; l < ls; ++l)
                for (int c = 0; c < 5; ++c) in.push_back(x(n, l, c)), out.push_back(2 * x(n, l, c));
        for (int n = 0; n < 3; ++n)
            for (int c = 0; c < 5; ++c)
                for (int l = 0; l < ls; ++l) in_first.push_back(x(n, l, c)), out_first.push_back(2 * x(n, l, c));
        const std::vector<std::string> none, ins = {"--inputs-ch-position", "chfirst"},
                                             outs = {"--outputs-ch-position", "chfirst"},
                                             both = {"--inputs-ch-position", "chfirst", "--outputs-ch-position", "chfirst"};
        struct Case {
            const char* name;
            std::vector<std::string> options;
            const std::vector<float>& input;
            const std::vector<float>& want;
        };
        for (const Case& c : {Case{"none", none, in, out}, Case{"in", ins, in_first, out},
                              Case{"out", outs, in, out_first}, Case{"both", both, in_first, out_first}}) {
            SCOPED_TRACE(c.name);
            const fs::path dir = work.path() / (std::to_string(positions) + c.name);
            const Generated g = generate(model, dir, c.options);
            ASSERT_EQ(g.status, 0) << g.text;
            EXPECT_EQ(run_network(g.out, c.input), hex_of(c.want));
            // validate moves ONNX Runtime's data the same way and finds the network right.
            fs::create_directories(dir.string() + "_v");
            const auto v = generate_jobs::validate_on_host(model, dir.string() + "_v", c.options);
            EXPECT_EQ(v.status, 0) << v.out;
        }
    }
}

// ONNX graphs whose ArgMax, TopK or Split read their axes as positions are imported channel first,
// and there a [4, 6] input is the batch and the channels, [N, C]: channel first as it lies, and
// so are the [N, C] outputs. The network takes and gives the model's own bytes whatever layout is
// asked (the layout transpose once moved the channels in front of the samples, (6, 4), and
// validate reported ArgMax over axis 0 wrong, l2r 0.76). Each output is computed here from the
// input, and validate compares the same networks with ONNX Runtime.
TEST(InputLayouts, AnNCTensorOfAChannelFirstOnnxGraphIsChannelFirstAsItLies) {
    if (generate_jobs::sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!corvane::testing_support::python_imports("/usr/bin/python3", "onnx")) GTEST_SKIP() << "no python3 with onnx";
    try {
        corvane::find_reference_runner("onnx_runner.js");
    } catch (const std::exception& e) {
        GTEST_SKIP() << e.what();
    }
    const corvane::testing_support::TempDir work;
    constexpr int kN = 4, kC = 6;
    // Distinct values in no order along either axis: 5 is prime to 24.
    std::vector<float> x;
    for (int n = 0; n < kN; ++n)
        for (int c = 0; c < kC; ++c) x.push_back(float((6 * n + c) * 5 % 24 - 12));
    auto at = [&](int n, int c) { return x[std::size_t(n * kC + c)]; };
    auto hex_of_ints = [](const std::vector<std::int32_t>& v) {
        std::string out;
        for (std::int32_t i : v)
            for (int b = 0; b < 4; ++b) out += fmt::format("{:02x}", (std::uint32_t(i) >> (8 * b)) & 0xffu);
        return out;
    };
    // ArgMax over the samples, each channel's: [6].
    std::vector<std::int32_t> argmax0;
    for (int c = 0; c < kC; ++c) {
        int best = 0;
        for (int n = 1; n < kN; ++n) best = at(n, c) > at(best, c) ? n : best;
        argmax0.push_back(best);
    }
    // TopK 2 along the channels, each sample's values then their indices: [4, 2] each.
    std::vector<float> top_values;
    std::vector<std::int32_t> top_indices;
    for (int n = 0; n < kN; ++n) {
        std::vector<int> order(kC);
        for (int c = 0; c < kC; ++c) order[std::size_t(c)] = c;
        std::sort(order.begin(), order.end(), [&](int a, int b) { return at(n, a) > at(n, b); });
        for (int k = 0; k < 2; ++k) top_values.push_back(at(n, order[std::size_t(k)]));
        for (int k = 0; k < 2; ++k) top_indices.push_back(order[std::size_t(k)]);
    }
    // Split of the channels into 2 and 4: [4, 2] and [4, 4].
    std::vector<float> first, rest;
    for (int n = 0; n < kN; ++n)
        for (int c = 0; c < kC; ++c) (c < 2 ? first : rest).push_back(at(n, c));
    struct Model {
        const char* name;
        const char* graph;  // the nodes and outputs, Python
        std::string want;   // each output's bytes, one line each
    };
    const std::vector<Model> models = {
        {"argmax0", R"(nodes = [helper.make_node("ArgMax", ["x"], ["y"], axis=0, keepdims=0)]
outs = [("y", TensorProto.INT64, [6])])",
         hex_of_ints(argmax0)},
        {"topk1", R"(nodes = [helper.make_node("TopK", ["x", "k"], ["v", "i"], axis=1)]
outs = [("v", TensorProto.FLOAT, [4, 2]), ("i", TensorProto.INT64, [4, 2])])",
         hex_of(top_values) + "\n" + hex_of_ints(top_indices)},
        {"split1", R"(nodes = [helper.make_node("Split", ["x", "parts"], ["a", "b"], axis=1)]
outs = [("a", TensorProto.FLOAT, [4, 2]), ("b", TensorProto.FLOAT, [4, 4])])",
         hex_of(first) + "\n" + hex_of(rest)},
    };
    const std::vector<std::string> none, ins = {"--inputs-ch-position", "chfirst"},
                                         outs = {"--outputs-ch-position", "chfirst"},
                                         both = {"--inputs-ch-position", "chfirst", "--outputs-ch-position", "chfirst"};
    for (const Model& m : models) {
        SCOPED_TRACE(m.name);
        const fs::path model = work.path() / (std::string(m.name) + ".onnx");
        const auto made = run_program("/usr/bin/python3", {"-c", std::string(R"(import sys, onnx
from onnx import TensorProto, helper
k = helper.make_tensor("k", TensorProto.INT64, [1], [2])
parts = helper.make_tensor("parts", TensorProto.INT64, [2], [2, 4])
)") + m.graph + R"(
g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [4, 6])],
                      [helper.make_tensor_value_info(*o) for o in outs], [k, parts])
onnx.save(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]), sys.argv[1])
)", model.string()});
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        for (const auto& [name, options] : {std::pair{"none", none}, std::pair{"in", ins}, std::pair{"out", outs},
                                            std::pair{"both", both}}) {
            SCOPED_TRACE(name);
            const fs::path dir = work.path() / (std::string(m.name) + "_" + name);
            const Generated g = generate(model, dir, options);
            ASSERT_EQ(g.status, 0) << g.text;
            EXPECT_EQ(run_network(g.out, x, true), m.want);
            fs::create_directories(dir.string() + "_v");
            const auto v = generate_jobs::validate_on_host(model, dir.string() + "_v", options);
            EXPECT_EQ(v.status, 0) << v.out;
        }
    }
}

}  // namespace unity_test_e2e_input_layouts
