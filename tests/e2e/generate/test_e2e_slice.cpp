// Slices end to end: one-operator TFLite SLICE and STRIDED_SLICE models (written with flatc,
// float and int8) generated through both interfaces, built with the run-time library and run:
// their outputs are numpy's slices of the same inputs, byte for byte (a slice copies values).
// Slices the kernel cannot run stop by name with nothing written; and the tensor splitting of a
// shared convolution network, whose tiles are cut by slices, gives the unsplit network's outputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/int8_models.hpp"
#include "e2e/generate/model_bytes.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_e2e_slice {

namespace fs = std::filesystem;
using namespace generate_jobs;
using int8_models::f32;
using int8_models::i32_constant;
using int8_models::Int8Case;
using int8_models::q8;

namespace {

const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);

std::string strided_options(int begin_mask, int end_mask, int shrink_mask, int ellipsis_mask = 0, int new_axis_mask = 0,
                            bool offset = false) {
    return R"("builtin_options_type": "StridedSliceOptions", "builtin_options": {"begin_mask": )" +
           std::to_string(begin_mask) + R"(, "end_mask": )" + std::to_string(end_mask) + R"(, "shrink_axis_mask": )" +
           std::to_string(shrink_mask) + R"(, "ellipsis_mask": )" + std::to_string(ellipsis_mask) +
           R"(, "new_axis_mask": )" + std::to_string(new_axis_mask) + R"(, "offset": )" + (offset ? "true" : "false") +
           "}";
}

struct SliceCase {
    Int8Case model;
    std::string numpy;  // of x, the input
};

Int8Case slice_op(const std::string& name, const int8_models::Operand& in, std::vector<std::int32_t> begin,
                  std::vector<std::int32_t> size, int8_models::Operand out) {
    const int r = int(begin.size());
    return {name, "SLICE", {in, i32_constant({r}, begin), i32_constant({r}, size)}, std::move(out)};
}

Int8Case strided_op(const std::string& name, const int8_models::Operand& in, std::vector<std::int32_t> begin,
                    std::vector<std::int32_t> end, std::vector<std::int32_t> strides, int8_models::Operand out,
                    int begin_mask, int end_mask, int shrink_mask, int ellipsis_mask = 0, int new_axis_mask = 0,
                    bool offset = false) {
    const int r = int(begin.size());
    return {name, "STRIDED_SLICE",
            {in, i32_constant({r}, begin), i32_constant({r}, end), i32_constant({r}, strides)},
            std::move(out), strided_options(begin_mask, end_mask, shrink_mask, ellipsis_mask, new_axis_mask, offset)};
}

}  // namespace

TEST(SliceModels, FloatAndInt8OutputsAreNumpysSlices) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const auto s8 = [](std::vector<int> shape) { return q8(std::move(shape), 0.05, -3); };
    const std::vector<SliceCase> cases = {
        {slice_op("slice_f32", f32({1, 6, 5, 4}), {0, 1, 2, 1}, {-1, 3, -1, 2}, f32({1, 3, 3, 2})), "x[:, 1:4, 2:, 1:3]"},
        {slice_op("slice_s8", s8({1, 6, 5, 4}), {0, 1, 2, 1}, {-1, 3, -1, 2}, s8({1, 3, 3, 2})), "x[:, 1:4, 2:, 1:3]"},
        // A window of a batch of two, and of the outer depth of five axes: the axis is the tensors'
        // n, which the kernel cuts.
        {slice_op("slice_batch_f32", f32({2, 6, 5, 4}), {1, 0, 0, 0}, {1, -1, -1, -1}, f32({1, 6, 5, 4})), "x[1:2]"},
        {slice_op("slice_5d_depth_f32", f32({1, 2, 4, 5, 3}), {0, 1, 0, 0, 0}, {-1, 1, -1, -1, -1}, f32({1, 1, 4, 5, 3})),
         "x[:, 1:2]"},
        // Negative starts and ends, an end far beyond the axis, a masked begin and end.
        {strided_op("strided_f32", f32({1, 6, 5, 4}), {0, -4, 1, 2}, {1, -1, 100, 3}, {1, 1, 1, 1}, f32({1, 3, 4, 3}),
                    0b1000, 0b0001, 0),
         "x[:, -4:-1, 1:100, :3]"},
        // A shrunk axis at a negative index: the reshape after the slice drops it.
        {strided_op("strided_shrink_s8", s8({1, 6, 5, 4}), {0, -2, 0, 1}, {1, -1, 5, 4}, {1, 1, 1, 1}, s8({1, 5, 3}), 0, 0,
                    0b0010),
         "x[:, -2, :, 1:4]"},
        // Three dimensions: (batch, h, ch) in the generated code.
        {strided_op("strided_3d_s8", s8({1, 3, 8}), {0, 1, 2}, {1, 3, -2}, {1, 1, 1}, s8({1, 2, 4}), 0, 0, 0),
         "x[:, 1:3, 2:-2]"},
        // Fewer entries than axes: mask bits past the last entry take no part.
        {strided_op("short_entries_f32", f32({1, 6, 5, 4}), {0, 1}, {1, 3}, {1, 1}, f32({1, 2, 5, 4}), 0b1000, 0,
                    0b1000),
         "x[0:1, 1:3]"},
        // Ellipses, new axes, every axis shrunk and the offset option: the slice and a reshape.
        {strided_op("ellipsis_f32", f32({1, 6, 5, 4}), {0, 0, 1}, {1, 0, 3}, {1, 1, 1}, f32({1, 6, 5, 2}), 0, 0, 0,
                    0b010),
         "x[0:1, ..., 1:3]"},
        {strided_op("ellipsis_shrink_s8", s8({1, 6, 5, 4}), {0, 2, 0, 0}, {1, 0, 0, 1}, {1, 1, 1, 1}, s8({1, 5}), 0, 0,
                    0b1010, 0b0100),
         "x[0:1, 2, ..., 0]"},
        {strided_op("ellipsis_first_s8", s8({1, 3, 4}), {0, 0, 0}, {1, 0, 1}, {1, 1, 1}, s8({1, 3, 1}), 0, 0, 0, 0b010),
         "x[0:1, ..., 0:1]"},
        {strided_op("new_axis_s8", s8({1, 3, 8}), {0, 0, 1}, {1, 0, 3}, {1, 1, 1}, s8({1, 1, 2, 8}), 0, 0, 0, 0, 0b010),
         "x[0:1, np.newaxis, 1:3]"},
        {strided_op("new_axis_last_f32", f32({1, 3, 8}), {0, 2, 0}, {0, 6, 0}, {1, 1, 1}, f32({1, 3, 4, 1}), 0, 0, 0,
                    0b001, 0b100),
         "x[..., 2:6, np.newaxis]"},
        {strided_op("scalar_s8", s8({1, 6, 5, 4}), {0, 2, 3, 1}, {1, 3, 4, 2}, {1, 1, 1, 1}, s8({}), 0, 0, 0b1111),
         "x[0, 2, 3, 1]"},
        {strided_op("scalar_f32", f32({1, 6, 5, 4}), {0, -1, -2, -1}, {0, 0, 0, 0}, {1, 1, 1, 1}, f32({}), 0, 0, 0b1111),
         "x[0, -1, -2, -1]"},
        {strided_op("offset_f32", f32({1, 6, 5, 4}), {0, 1, 2, 0}, {1, 3, 2, 4}, {1, 1, 1, 1}, f32({1, 3, 2, 4}), 0, 0,
                    0, 0, 0, true),
         "x[0:1, 1:4, 2:4, 0:4]"},
        // Five dimensions, the depth (the second) of one: the kernel's (n, h, w, ch) tensors hold it.
        {slice_op("slice_5d_s8", s8({1, 1, 4, 5, 3}), {0, 0, 1, 0, 1}, {-1, -1, 2, 4, -1}, s8({1, 1, 2, 4, 2})),
         "x[:, :, 1:3, 0:4, 1:]"},
        // A depth of two taken whole: the tensors count it into n, which the kernel loops.
        {slice_op("slice_5d_depth2_f32", f32({1, 2, 4, 5, 3}), {0, 0, 1, 0, 0}, {-1, -1, 2, -1, -1}, f32({1, 2, 2, 5, 3})),
         "x[:, :, 1:3]"},
        {strided_op("offset_ellipsis_s8", s8({1, 6, 5, 4}), {0, -3, 0}, {1, 2, 0}, {1, 1, 1}, s8({1, 2, 5, 4}), 0, 0,
                    0, 0b100, 0, true),
         "x[0:1, -3:-1, ...]"},
    };
    const fs::path work = fresh_scratch("slice");
    std::vector<Job> jobs;
    std::string script = "import numpy as np\n";
    for (const SliceCase& c : cases) {
        const std::string json = int8_models::model_json(c.model);
        corvane::testing_support::write_bytes(work / (c.model.name + ".tflite"), corvane::testing_support::tflite_from_json(json));
        const auto& in = c.model.inputs[0];
        const fs::path input = work / (c.model.name + ".in.bin");
        corvane::testing_support::write_bytes(input, int8_models::input_bytes(in, 0, 0.0));
        std::string shape;
        for (int d : in.shape) shape += std::to_string(d) + ",";
        script += "x = np.fromfile('" + input.string() + "', dtype=np." + (in.type == "FLOAT32" ? "float32" : "int8") +
                  ").reshape((" + shape + "))\nprint(np.ascontiguousarray(" + c.numpy + ").tobytes().hex())\n";
        add_jobs(jobs, c.model.name, work / (c.model.name + ".tflite"), work);
    }
    std::vector<std::string> want;
    ASSERT_TRUE(reference_lines(work, script, want));
    ASSERT_EQ(want.size(), cases.size());
    generate_and_build(jobs, work);
    for (std::size_t i = 0; i < cases.size(); ++i)
        for (const Job& job : jobs) {
            if (job.name != cases[i].model.name) continue;
            SCOPED_TRACE(job.name + (job.legacy ? " (legacy interface)" : " (lite interface)"));
            ASSERT_TRUE(job.why.empty() && !job.unsupported) << job.said.substr(0, 600) << job.why.substr(0, 600);
            const Shell ran = sh("'" + (job.out / "host").string() + "' '" + (work / (job.name + ".in.bin")).string() + "'");
            ASSERT_EQ(ran.status, 0) << ran.out;
            EXPECT_EQ(ran.out.substr(0, ran.out.find('\n')), want[i]);
            EXPECT_NE((slurp(job.out / "network.c") + slurp(job.out / "network_lite.c")).find("forward_slice"),
                      std::string::npos);
        }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// What the kernel cannot run, and what TFLite itself refuses, stops the generation by name, and
// no network file is left behind.
TEST(SliceModels, SlicesTheKernelCannotRunStopByName) {
    const fs::path work = fresh_scratch("slice_refused");
    struct Refused {
        Int8Case model;
        std::string said;
    };
    const std::vector<Refused> cases = {
        {slice_op("outside", f32({1, 6, 5, 4}), {0, 4, 0, 0}, {-1, 3, -1, -1}, f32({1, 3, 5, 4})),
         "SLICE: begin [0, 4, 0, 0] and size [-1, 3, -1, -1] do not fit the input [1, 6, 5, 4]"},
        {strided_op("empty", f32({1, 6, 5, 4}), {0, 4, 0, 0}, {1, 2, 5, 4}, {1, 1, 1, 1}, f32({1, 1, 5, 4}), 0, 0, 0),
         "its output would be empty (axis H: start 4, end 4, step 1)"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.model.name);
        const fs::path model = work / (c.model.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(int8_models::model_json(c.model)));
        const fs::path out = work / c.model.name;
        expect_generate_refuses(work, model, out, c.said);
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// Tensor splitting asked for on shared models whose splits would only raise the activation
// memory: the convolutions stay whole, and the outputs equal the unsplit generation's (float
// within 1e-5, int8 byte for byte) and TensorFlow Lite Micro's reference outputs on its three
// seeded inputs; forced, the int8 ones split and still give the same bytes.
TEST(SliceModels, SplitTensorsGiveTheUnsplitOutputs) {
    const fs::path ref = kModels / "reference" / "tinymaix";
    if (!fs::exists(ref)) GTEST_SKIP() << "no shared reference data";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const fs::path work = fresh_scratch("split");
    // Run 0 unsplit, 1 split where it saves memory, 2 (int8 only) split wherever it can be.
    for (const std::string name : {"mnist_valid_f", "mnist_valid_q", "mnist_rect_q"}) {
        SCOPED_TRACE(name);
        const bool is_float = name.back() == 'f';
        std::string outputs[3][3];  // [run][seed - 1]
        for (int split = 0; split < (is_float ? 2 : 3); ++split) {
            const fs::path out = work / (name + (split == 0 ? "_plain" : split == 1 ? "_split" : "_forced"));
            const Shell gen = sh("cd '" + work.string() + "' && '" + CORVANE_PROGRAM + "' generate -m '" +
                                 (kModels / "tflite" / "tinymaix" / (name + ".tflite")).string() +
                                 "' --target pelmoh7 -o '" + out.string() + "'" +
                                 (split ? " --optimize.split_tensors true" : "") +
                                 (split == 2 ? " --optimize.split_tensors_force true" : "") + " 2>&1");
            ASSERT_EQ(gen.status, 0) << gen.out;
            const std::string c = slurp(out / "network.c") + slurp(out / "network_lite.c");
            if (split < 2) {
                // Neither network cuts tiles with slices: the split would need more memory.
                EXPECT_EQ(c.find("forward_slice"), std::string::npos);
            } else {
                // Forced: the input of the first convolution is cut by slices into four bands, and
                // the tiles of both first convolutions run one band after the other.
                EXPECT_NE(c.find("forward_slice"), std::string::npos);
                const std::string report = slurp(out / "network_generate_report.txt");
                for (const std::string tile : {"conv2d_0_slice_", "conv2d_0_", "conv2d_1_"})
                    for (int i = 0; i < 4; ++i)
                        EXPECT_NE(report.find(tile + std::to_string(i)), std::string::npos) << tile << i;
            }
            const Shell built = build_host(out);
            ASSERT_EQ(built.status, 0) << built.out;
            for (int seed = 1; seed <= 3; ++seed) {
                const std::string in = "s" + std::to_string(seed) + ".in0.bin";
                const Shell ran = sh("'" + (out / "host").string() + "' '" + (ref / name / in).string() + "'");
                ASSERT_EQ(ran.status, 0) << ran.out;
                outputs[split][seed - 1] = ran.out.substr(0, ran.out.find('\n'));
            }
        }
        for (int seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            const auto want_bytes = slurp(ref / name / ("s" + std::to_string(seed) + ".out0.bin"));
            std::string want;
            for (unsigned char b : want_bytes) {
                static const char* hex = "0123456789abcdef";
                want += hex[b >> 4];
                want += hex[b & 15];
            }
            const std::string& plain_hex = outputs[0][seed - 1];
            const std::string& split_hex = outputs[1][seed - 1];
            if (!is_float) {
                EXPECT_EQ(split_hex, plain_hex);
                EXPECT_EQ(split_hex, want);
                EXPECT_EQ(outputs[2][seed - 1], plain_hex);
                EXPECT_EQ(outputs[2][seed - 1], want);
                continue;
            }
            const auto plain = e2e_bytes::floats_of_hex(plain_hex), split = e2e_bytes::floats_of_hex(split_hex),
                       framework = e2e_bytes::floats_of_hex(want);
            ASSERT_EQ(split.size(), plain.size());
            ASSERT_EQ(split.size(), framework.size());
            for (std::size_t i = 0; i < split.size(); ++i) {
                EXPECT_NEAR(split[i], plain[i], 1e-5 * std::fabs(plain[i]) + 1e-6) << i;
                EXPECT_NEAR(split[i], framework[i], 1e-5 * std::fabs(framework[i]) + 1e-6) << i;
            }
        }
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// The shared slice models against TensorFlow Lite Micro's outputs on its three seeded inputs:
// equal to the bit (a slice copies values).
TEST(SliceModels, SharedSliceModelsGiveTheFrameworksOutputs) {
    const fs::path ref = kModels / "reference" / "glow-ops";
    if (!fs::exists(ref)) GTEST_SKIP() << "no shared reference data";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const fs::path work = fresh_scratch("slice_tflm");
    std::vector<Job> jobs;
    for (const char* name : {"slice", "slice_neg_size", "strided_slice_test0", "strided_slice_test1",
                             "strided_slice_test2", "strided_slice_test3", "strided_slice_test6"})
        jobs.push_back({name, kModels / "tflite" / "glow-ops" / (std::string(name) + ".tflite"), false,
                        work / name, work / (std::string(name) + "_cwd")});
    generate_and_build(jobs, work);
    int compared = 0;
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.name);
        ASSERT_TRUE(job.why.empty() && !job.unsupported) << job.said.substr(0, 400) << job.why.substr(0, 400);
        for (int seed = 1; seed <= 3; ++seed) {
            const fs::path in = ref / job.name / ("s" + std::to_string(seed) + ".in0.bin");
            const Shell ran = sh("'" + (job.out / "host").string() + "' '" + in.string() + "'");
            ASSERT_EQ(ran.status, 0) << ran.out;
            const auto want = slurp(ref / job.name / ("s" + std::to_string(seed) + ".out0.bin"));
            std::string hex;
            for (unsigned char b : want) {
                static const char* digits = "0123456789abcdef";
                hex += digits[b >> 4];
                hex += digits[b & 15];
            }
            EXPECT_EQ(ran.out.substr(0, ran.out.find('\n')), hex) << "seed " << seed;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 21);
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}


// A slice whose input nothing reads after it writes its output over that input (the kernel copies
// forward): activations of the input alone. An input that a second slice reads later, and a
// backward step, keep the output apart. TFLite models (flatc) against TensorFlow Lite Micro's
// outputs, ONNX ones against numpy's slices (ONNX's definition); both exact (l2r 0), through
// validate on the host, whose placement is read from the deployment info.
TEST(SliceModels, OutputTakesItsInputsBytesOnlyWhereTheCopyIsSafe) {
    const fs::path tflm = kModels.parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
    if (!fs::exists(tflm)) GTEST_SKIP() << "no TFLite Micro reference runner";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy, onnx'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy and onnx";
    const auto i32 = [](std::vector<std::int32_t> v) { return e2e_bytes::le_bytes(v); };
    // x float32 [1, 6, 5, 4] (480 bytes); windows of [1, 3, 3, 2] (72 bytes).
    const std::string tensors = R"({"name": "x", "shape": [1, 6, 5, 4]}, {"name": "a", "shape": [1, 3, 3, 2]},
        {"name": "b", "shape": [1, 3, 3, 2]}, {"name": "c", "shape": [1, 3, 3, 2]},
        {"name": "begin_a", "shape": [4], "type": "INT32", "buffer": 1}, {"name": "size", "shape": [4], "type": "INT32", "buffer": 2},
        {"name": "begin_b", "shape": [4], "type": "INT32", "buffer": 3})";
    const std::string buffers = "{}, {\"data\": [" + i32({0, 1, 2, 1}) + "]}, {\"data\": [" + i32({1, 3, 3, 2}) +
                                "]}, {\"data\": [" + i32({0, 2, 0, 2}) + "]}";
    const auto tflite = [&](const std::string& outputs, const std::string& codes, const std::string& operators) {
        return R"({"version": 3, "operator_codes": )" + codes + R"(, "buffers": [)" + buffers +
               R"(], "subgraphs": [{"tensors": [)" + tensors + R"(], "inputs": [0], "outputs": )" + outputs +
               R"(, "operators": )" + operators + "}]}";
    };
    const std::string slice_code = R"({"deprecated_builtin_code": 65, "builtin_code": "SLICE"})";
    struct Case {
        std::string name;
        std::string tflite_json;   // empty: an ONNX model of the script
        std::vector<bool> over;    // per Slice node in order: its output at its input's offset
        long long activations;
    };
    const std::vector<Case> cases = {
        {"window", tflite("[1]", "[" + slice_code + "]",
                          R"([{"opcode_index": 0, "inputs": [0, 4, 5], "outputs": [1], "builtin_options_type": "SliceOptions", "builtin_options": {}}])"),
         {true}, 480},
        // x is read by the second slice after the first: only the second may take its bytes, and
        // the sum then reads both windows.
        {"second_reader",
         tflite("[3]", "[" + slice_code + R"(, {"deprecated_builtin_code": 0, "builtin_code": "ADD"}])",
                R"([{"opcode_index": 0, "inputs": [0, 4, 5], "outputs": [1], "builtin_options_type": "SliceOptions", "builtin_options": {}},
                    {"opcode_index": 0, "inputs": [0, 6, 5], "outputs": [2], "builtin_options_type": "SliceOptions", "builtin_options": {}},
                    {"opcode_index": 1, "inputs": [1, 2], "outputs": [3], "builtin_options_type": "AddOptions", "builtin_options": {}}])"),
         {false, true}, 480 + 72},
        // ONNX (1, 4, 5, 6): forward steps along H and W, then a backward one along W.
        {"onnx_forward_steps", "", {true}, 480},
        {"onnx_backward_step", "", {false}, 480 + 240},
    };
    const fs::path work = fresh_scratch("slice_overlay");
    for (const Case& c : cases)
        if (!c.tflite_json.empty())
            corvane::testing_support::write_bytes(work / (c.name + ".tflite"),
                                                  corvane::testing_support::tflite_from_json(c.tflite_json));
    // The inputs, the ONNX models and every reference output as .npy files.
    std::ofstream(work / "make.py") << R"(import subprocess, sys
import numpy as np
import onnx
from onnx import TensorProto, helper
work, tflm = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(7)
for name, shape in (("window", (1, 6, 5, 4)), ("second_reader", (1, 6, 5, 4))):
    x = rng.uniform(-1, 1, shape).astype(np.float32)
    x.tofile(f"{work}/{name}.in.bin")
    np.save(f"{work}/{name}.in.npy", x)
    ran = subprocess.run([tflm, f"{work}/{name}.tflite", "--inputs", f"{work}/{name}.in.bin"],
                         capture_output=True, text=True, check=True)
    y = np.frombuffer(bytes.fromhex(ran.stdout.split()[0]), np.float32).reshape(1, 3, 3, 2)
    np.save(f"{work}/{name}.out.npy", y)
for name, starts, ends, axes, steps, take in (
        ("onnx_forward_steps", [1, 0], [6, 5], [2, 3], [2, 2], lambda x: x[:, :, 1:6:2, 0:5:2]),
        ("onnx_backward_step", [4], [-100], [3], [-2], lambda x: x[:, :, :, 4::-2])):
    x = rng.uniform(-1, 1, (1, 4, 5, 6)).astype(np.float32)
    y = take(x)
    consts = [helper.make_tensor(n, TensorProto.INT64, [len(v)], v)
              for n, v in (("starts", starts), ("ends", ends), ("axes", axes), ("steps", steps))]
    node = helper.make_node("Slice", ["x", "starts", "ends", "axes", "steps"], ["y"])
    graph = helper.make_graph([node], name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, y.shape)], consts)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), f"{work}/{name}.onnx")
    np.save(f"{work}/{name}.in.npy", x)
    np.save(f"{work}/{name}.out.npy", np.ascontiguousarray(y))
)";
    const Shell made = sh("/usr/bin/python3 " + quoted(work / "make.py") + " " + quoted(work) + " " + quoted(tflm) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path model = work / (c.name + (c.tflite_json.empty() ? ".onnx" : ".tflite"));
        const fs::path run = work / c.name;
        fs::create_directories(run);
        const Shell val = validate_on_host(model, run, {"-vi", (work / (c.name + ".in.npy")).string(), "-vo",
                                                        (work / (c.name + ".out.npy")).string()});
        ASSERT_EQ(val.status, 0) << val.out;
        EXPECT_NE(val.out.find("\nValidation passed: c-model l2r=0 "), std::string::npos) << val.out;
        const auto info = nlohmann::json::parse(slurp(run / "o" / "network_c_info_valid.json"));
        std::map<int, nlohmann::json> buffers;
        for (const auto& b : info.at("buffers")) buffers[b.at("id").get<int>()] = b;
        std::vector<bool> over;
        for (const auto& node : info.at("graphs").at(0).at("nodes")) {
            if (node.at("type") != "Slice") continue;
            const auto& in = buffers.at(node.at("inputs").at(0).get<int>());
            const auto& out = buffers.at(node.at("outputs").at(0).get<int>());
            over.push_back(in.at("mem_pool") == out.at("mem_pool") && in.at("offset") == out.at("offset"));
        }
        EXPECT_EQ(over, c.over);
        const std::string report = slurp(run / "o" / "network_validate_report.txt");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(report, m, std::regex("\nactivations \\(rw\\) *: +([0-9,]+) B"))) << report;
        EXPECT_EQ(std::stoll(m[1]), c.activations) << report;
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace unity_test_e2e_slice
