// Tiles, broadcasts and reversals end to end: one-operator TFLite TILE, BROADCAST_TO and
// REVERSE_V2 models (written with flatc, float and int8) and SHAPE and BROADCAST_ARGS chains
// generated through both interfaces, built with the run-time library and run: their outputs
// are numpy's np.tile, np.broadcast_to and np.flip of the same inputs, byte for byte (the
// layers copy values). The shape layers fold away at conversion: the generated C holds none.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/int8_models.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_e2e_tile {

namespace fs = std::filesystem;
using namespace generate_jobs;
using int8_models::f32;
using int8_models::i32_constant;
using int8_models::Int8Case;
using int8_models::q8;

namespace {

const fs::path kTileModels = fs::path(CORVANE_SHARED_MODELS);
const fs::path kTflm = kTileModels.parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

struct Case {
    std::string name;
    std::string json;   // the model
    std::vector<int> in_shape;
    bool int8 = false;
    std::string numpy;  // of x, the input
};

Case one_op(Int8Case model, std::string numpy) {
    Case c{model.name, int8_models::model_json(model), model.inputs[0].shape, model.inputs[0].type == "INT8",
           std::move(numpy)};
    return c;
}

// Little-endian bytes of int32 values, as a flatbuffer buffer's data.
std::vector<int> i32_bytes(const std::vector<int>& v) {
    std::vector<int> b;
    for (int x : v)
        for (int k = 0; k < 4; ++k) b.push_back((static_cast<unsigned>(x) >> (8 * k)) & 0xff);
    return b;
}

std::vector<int> f32_bytes(const std::vector<float>& v) {
    std::vector<int> b;
    for (float x : v) {
        const auto* p = reinterpret_cast<const unsigned char*>(&x);
        for (int k = 0; k < 4; ++k) b.push_back(p[k]);
    }
    return b;
}

// out = x + RESHAPE(c, SHAPE(x)), c a constant of x's element count laid out flat.
Case shape_reshape_chain() {
    const std::vector<int> shape{1, 4, 6};
    std::vector<float> c;
    for (int i = 0; i < 24; ++i) c.push_back(0.5f * float(i) - 3.0f);
    const std::string json =
        R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 77, "builtin_code": "SHAPE"},
        {"deprecated_builtin_code": 22, "builtin_code": "RESHAPE"}, {"deprecated_builtin_code": 0, "builtin_code": "ADD"}],
        "buffers": [{}, {"data": )" + json_list(f32_bytes(c)) + R"(}],
        "subgraphs": [{"tensors": [
          {"name": "x", "type": "FLOAT32", "shape": [1, 4, 6]},
          {"name": "s", "type": "INT32", "shape": [3]},
          {"name": "c", "type": "FLOAT32", "shape": [1, 24], "buffer": 1},
          {"name": "r", "type": "FLOAT32", "shape": [1, 4, 6]},
          {"name": "out", "type": "FLOAT32", "shape": [1, 4, 6]}],
        "inputs": [0], "outputs": [4], "operators": [
          {"opcode_index": 0, "inputs": [0], "outputs": [1]},
          {"opcode_index": 1, "inputs": [2, 1], "outputs": [3]},
          {"opcode_index": 2, "inputs": [0, 3], "outputs": [4]}]}]})";
    return {"shape_reshape_f32", json, shape, false,
            "x + (np.arange(24, dtype=np.float32) * np.float32(0.5) - np.float32(3)).reshape(x.shape)"};
}

// out = BROADCAST_TO(x, BROADCAST_ARGS([1, 3, 1], [4])): the target (1, 3, 4).
Case broadcast_args_chain() {
    const std::string json =
        R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 127, "builtin_code": "BROADCAST_ARGS"},
        {"deprecated_builtin_code": 127, "builtin_code": "BROADCAST_TO"}],
        "buffers": [{}, {"data": )" + json_list(i32_bytes({1, 3, 1})) + R"(}, {"data": )" + json_list(i32_bytes({4})) + R"(}],
        "subgraphs": [{"tensors": [
          {"name": "x", "type": "INT8", "shape": [1, 3, 1], "quantization": {"scale": [0.05], "zero_point": [-3]}},
          {"name": "a", "type": "INT32", "shape": [3], "buffer": 1},
          {"name": "b", "type": "INT32", "shape": [1], "buffer": 2},
          {"name": "s", "type": "INT32", "shape": [3]},
          {"name": "out", "type": "INT8", "shape": [1, 3, 4], "quantization": {"scale": [0.05], "zero_point": [-3]}}],
        "inputs": [0], "outputs": [4], "operators": [
          {"opcode_index": 0, "inputs": [1, 2], "outputs": [3]},
          {"opcode_index": 1, "inputs": [0, 3], "outputs": [4]}]}]})";
    return {"broadcast_args_s8", json, {1, 3, 1}, true, "np.broadcast_to(x, (1, 3, 4))"};
}

Int8Case op(const std::string& name, const std::string& code, const int8_models::Operand& in,
            const std::vector<int>& second, int8_models::Operand out) {
    return {name, code, {in, i32_constant({int(second.size())}, std::vector<std::int32_t>(second.begin(), second.end()))},
            std::move(out)};
}

}  // namespace

TEST(TileModels, OutputsAreNumpysTileBroadcastAndFlip) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const auto s8 = [](std::vector<int> shape) { return q8(std::move(shape), 0.05, -3); };
    std::vector<Case> cases = {
        one_op(op("tile_4d_f32", "TILE", f32({1, 2, 3, 4}), {1, 3, 2, 2}, f32({1, 6, 6, 8})), "np.tile(x, (1, 3, 2, 2))"),
        one_op(op("tile_4d_s8", "TILE", s8({1, 3, 2, 5}), {1, 2, 3, 1}, s8({1, 6, 6, 5})), "np.tile(x, (1, 2, 3, 1))"),
        one_op(op("tile_3d_f32", "TILE", f32({1, 2, 3}), {1, 3, 2}, f32({1, 6, 6})), "np.tile(x, (1, 3, 2))"),
        one_op(op("tile_3d_s8", "TILE", s8({1, 5, 2}), {1, 1, 4}, s8({1, 5, 8})), "np.tile(x, (1, 1, 4))"),
        // A batch above one: the samples tiled each, and themselves along the batch (from one
        // sample as well); the network computes the whole batch.
        one_op(op("tile_batch2_f32", "TILE", f32({2, 3, 4}), {1, 1, 2}, f32({2, 3, 8})), "np.tile(x, (1, 1, 2))"),
        one_op(op("tile_batch3_s8", "TILE", s8({3, 2, 3, 2}), {1, 2, 1, 3}, s8({3, 4, 3, 6})),
               "np.tile(x, (1, 2, 1, 3))"),
        one_op(op("tile_along_batch_f32", "TILE", f32({2, 3, 4}), {3, 1, 2}, f32({6, 3, 8})), "np.tile(x, (3, 1, 2))"),
        one_op(op("tile_along_batch_s8", "TILE", s8({2, 2, 3, 2}), {2, 1, 1, 1}, s8({4, 2, 3, 2})),
               "np.tile(x, (2, 1, 1, 1))"),
        one_op(op("tile_2d_along_batch_f32", "TILE", f32({2, 5}), {3, 1}, f32({6, 5})), "np.tile(x, (3, 1))"),
        one_op(op("tile_one_sample_to_batch_f32", "TILE", f32({1, 2, 3}), {2, 1, 1}, f32({2, 2, 3})),
               "np.tile(x, (2, 1, 1))"),
        one_op(op("broadcast_to_f32", "BROADCAST_TO", f32({1, 1, 3, 1}), {1, 4, 3, 2}, f32({1, 4, 3, 2})),
               "np.broadcast_to(x, (1, 4, 3, 2))"),
        // A lower rank than the target: a reshape in front gives the input the target's axes.
        one_op(op("broadcast_to_rank_s8", "BROADCAST_TO", s8({1, 5}), {1, 3, 5}, s8({1, 3, 5})),
               "np.broadcast_to(x, (1, 3, 5))"),
        shape_reshape_chain(),
        broadcast_args_chain(),
    };
    for (int axis : {1, 2, 3})
        for (bool int8 : {false, true}) {
            const std::string name = "reverse_axis" + std::to_string(axis) + (int8 ? "_s8" : "_f32");
            const auto in = int8 ? s8({1, 3, 4, 5}) : f32({1, 3, 4, 5});
            cases.push_back(one_op(op(name, "REVERSE_V2", in, {axis}, in), "np.flip(x, " + std::to_string(axis) + ")"));
        }
    cases.push_back(one_op(op("reverse_3d_neg_s8", "REVERSE_V2", s8({1, 4, 6}), {-1}, s8({1, 4, 6})), "np.flip(x, -1)"));
    const fs::path work = fresh_scratch("tile");
    std::vector<Job> jobs;
    std::string script = "import numpy as np\n";
    for (const Case& c : cases) {
        corvane::testing_support::write_bytes(work / (c.name + ".tflite"), corvane::testing_support::tflite_from_json(c.json));
        const fs::path input = work / (c.name + ".in.bin");
        const int8_models::Operand in{c.in_shape, c.int8 ? "INT8" : "FLOAT32"};
        corvane::testing_support::write_bytes(input, int8_models::input_bytes(in, 0, 0.0));
        std::string shape;
        for (int d : c.in_shape) shape += std::to_string(d) + ",";
        script += "x = np.fromfile('" + input.string() + "', dtype=np." + (c.int8 ? "int8" : "float32") + ").reshape((" +
                  shape + "))\nprint(np.ascontiguousarray(" + c.numpy + ").tobytes().hex())\n";
        add_jobs(jobs, c.name, work / (c.name + ".tflite"), work);
    }
    std::vector<std::string> want;
    ASSERT_TRUE(reference_lines(work, script, want));
    ASSERT_EQ(want.size(), cases.size());
    generate_and_build(jobs, work);
    for (std::size_t i = 0; i < cases.size(); ++i)
        for (const Job& job : jobs) {
            if (job.name != cases[i].name) continue;
            SCOPED_TRACE(job.name + (job.legacy ? " (legacy interface)" : " (lite interface)"));
            ASSERT_TRUE(job.why.empty() && !job.unsupported) << job.said.substr(0, 600) << job.why.substr(0, 600);
            const Shell ran = sh("'" + (job.out / "host").string() + "' '" + (work / (job.name + ".in.bin")).string() + "'");
            ASSERT_EQ(ran.status, 0) << ran.out;
            EXPECT_EQ(ran.out.substr(0, ran.out.find('\n')), want[i]);
            // The framework's own bytes where it has the kernel (it has no TILE).
            if (cases[i].int8 && fs::exists(kTflm)) {
                const FrameworkRun tflm =
                    framework_run(kTflm, work / (job.name + ".tflite"), work / (job.name + ".in.bin"));
                // No TILE kernel; its BROADCAST_TO takes a constant target shape only.
                if (job.name.rfind("tile", 0) == 0 || job.name.rfind("broadcast_args", 0) == 0) {
                    EXPECT_NE(tflm.status, 0) << tflm.out;
                } else {
                    ASSERT_EQ(tflm.status, 0) << tflm.out;
                    EXPECT_EQ(tflm.line, want[i]);
                }
            }
            const std::string c_text = slurp(job.out / "network.c") + slurp(job.out / "network_lite.c");
            // No shape layer is left in the network description: it folded at conversion.
            const std::string described = slurp(job.out / "network_c_info.json") + slurp(job.out / "network_generate_report.txt");
            for (const char* folded : {"\"Shape\"", "\"BroadcastArgs\"", "(Shape,", "(BroadcastArgs,"})
                EXPECT_EQ(described.find(folded), std::string::npos) << folded;
            const bool reverse = job.name.rfind("reverse", 0) == 0, chain = job.name.rfind("shape_", 0) == 0;
            if (!chain) {
                EXPECT_NE(c_text.find(reverse ? "forward_reverse" : "forward_tile"), std::string::npos);
            }
        }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// The detection post-process models analyze and generate; byte flips of the custom options give a
// run or a clear error naming the operator, the layer or the memory it would need, never a crash,
// and nothing written on an error.
TEST(DetectionModels, OptionByteFlipsGiveARunOrAClearError) {
    const fs::path glow = kTileModels / "tflite" / "glow-ops";
    if (!fs::exists(glow / "tflite_detection_post_processing_fast.tflite")) GTEST_SKIP() << "no shared glow models";
    const fs::path work = fresh_scratch("detection");
    auto run = [&](const fs::path& model, const std::string& command) {
        const fs::path out = work / "out";
        fs::remove_all(out);
        const auto r = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {command, "-m", model.string(), "--target", "pelmoh7", "-o", out.string()}, work.string());
        if (r.status != 0) {
            EXPECT_FALSE(fs::exists(out / "network.c")) << command << " " << model;
        }
        return r;
    };
    std::mt19937 draw(54);
    for (const char* kind : {"fast", "regular"}) {
        SCOPED_TRACE(kind);
        const fs::path model = glow / (std::string("tflite_detection_post_processing_") + kind + ".tflite");
        for (const char* command : {"analyze", "generate"}) {
            const auto r = run(model, command);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
        EXPECT_TRUE(fs::exists(work / "out" / "network.c"));
        // Flip bytes of the options blob, one at a time at seeded places.
        const auto parsed = corvane::TfliteModel::load(model.string());
        const auto options = parsed->custom_options(parsed->op(0));
        ASSERT_FALSE(options.empty());
        const std::size_t at = static_cast<std::size_t>(options.data() - parsed->bytes().data());
        const std::vector<std::uint8_t> original(parsed->bytes().begin(), parsed->bytes().end());
        int refused = 0;
        for (int k = 0; k < 40; ++k) {
            std::vector<std::uint8_t> bytes = original;
            const std::size_t where = at + draw() % options.size();
            bytes[where] = static_cast<std::uint8_t>(bytes[where] ^ (1u << (draw() % 8)));
            const fs::path flipped = work / "flipped.tflite";
            corvane::testing_support::write_bytes(flipped, bytes);
            const auto r = run(flipped, "analyze");
            SCOPED_TRACE("byte " + std::to_string(where - at) + " of the options");
            const std::string said = r.out + r.err;
            if (r.status == 0) continue;
            ++refused;
            EXPECT_EQ(r.status, 255) << said;
            // A flip to a huge max_detections or detections_per_class makes outputs or a work area
            // the device cannot hold.
            EXPECT_TRUE(said.find("Operator 0 (TFLite_Detection_PostProcess)") != std::string::npos ||
                        said.find("Detection detection_0: ") != std::string::npos ||
                        said.find("The model does not fit the device") != std::string::npos)
                << said;
        }
        EXPECT_GT(refused, 0) << "some flips break the options";
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

namespace {

// A model of two operators: SHAPE of x (its output `shape_out` or not a graph output) and, unless
// the shape is the output, ADD(x, x) as the network's output.
std::string shape_model(bool shape_is_output) {
    return std::string(R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 77, "builtin_code": "SHAPE"},
        {"deprecated_builtin_code": 0, "builtin_code": "ADD"}], "buffers": [{}],
        "subgraphs": [{"tensors": [
          {"name": "x", "type": "FLOAT32", "shape": [1, 4, 6]},
          {"name": "s", "type": "INT32", "shape": [3]},
          {"name": "out", "type": "FLOAT32", "shape": [1, 4, 6]}],
        "inputs": [0], "outputs": )") +
           (shape_is_output ? "[1]" : "[2]") + R"(, "operators": [
          {"opcode_index": 0, "inputs": [0], "outputs": [1]},
          {"opcode_index": 1, "inputs": [0, 0], "outputs": [2]}]}]})";
}

// BROADCAST_ARGS of a graph input and a constant: no value at conversion.
std::string runtime_broadcast_args_model() {
    return std::string(R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 127, "builtin_code": "BROADCAST_ARGS"}],
        "buffers": [{}, {"data": )") + json_list(i32_bytes({1, 3, 4})) + R"(}],
        "subgraphs": [{"tensors": [
          {"name": "a", "type": "INT32", "shape": [3]},
          {"name": "b", "type": "INT32", "shape": [3], "buffer": 1},
          {"name": "out", "type": "INT32", "shape": [3]}],
        "inputs": [0], "outputs": [2], "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2]}]}]})";
}

}  // namespace

// What the kernels cannot run, and what the models get wrong, stops the generation by name, with
// the status of every refusal and no network file left behind.
TEST(TileModels, RefusalsNameTheLayerAndWriteNothing) {
    const fs::path work = fresh_scratch("tile_refused");
    struct Refused {
        std::string name, json, said;
    };
    const auto reverse = [](const std::string& name, std::vector<int> axes) {
        return int8_models::model_json(op(name, "REVERSE_V2", f32({1, 3, 4, 5}), axes, f32({1, 3, 4, 5})));
    };
    const std::vector<Refused> cases = {
        // The kernel's counts are signed 16-bit: 40000 would wrap to a negative count.
        {"tile_wide", int8_models::model_json(op("tile_wide", "TILE", f32({1, 1, 1, 2}), {1, 40000, 1, 1}, f32({1, 40000, 1, 2}))),
         "NOT IMPLEMENTED: Tile tile_0 (TILE): repeat count 40000 is outside the kernel's range 1 to 32767"},
        {"reverse_two_axes", reverse("reverse_two_axes", {1, 2}),
         "NOT IMPLEMENTED: Operator 0 (REVERSE_V2): Reverse: Support more than 1 axis is not supported (2 axes given)"},
        {"reverse_outside", reverse("reverse_outside", {4}),
         "Operator 0 (REVERSE_V2): axis 4 is outside its input's 4 dimensions"},
        {"reverse_outside_negative", reverse("reverse_outside_negative", {-5}),
         "Operator 0 (REVERSE_V2): axis -5 is outside its input's 4 dimensions"},
        {"shape_output", shape_model(true), "NOT IMPLEMENTED: Shape layer cannot be an output of the network"},
        {"broadcast_args_runtime", runtime_broadcast_args_model(),
         "NOT IMPLEMENTED: BroadcastArgs broadcastargs_0: shapes computed at run time are not supported"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path model = work / (c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(c.json));
        const fs::path out = work / c.name;
        EXPECT_EQ(expect_generate_refuses(work, model, out, c.said).status, 255);
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace unity_test_e2e_tile
