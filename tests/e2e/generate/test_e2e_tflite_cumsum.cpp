// TFLite CUMSUM generated as C99 (strict flags, host and Cortex-M4), built as a user builds it and
// run on the host: float32 and int8 models along each axis, exclusive and reverse, give the
// reference runner's (TensorFlow Lite Micro's) output bytes; int8 also through validate on the
// host and the emulated board; the forms the framework refuses are refused by name.
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/cached_onnx_runs.hpp"
#include "e2e/generate/generate_jobs.hpp"
#include "e2e/run_program.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite_exact/exact_engine.hpp"
#include "unit/support/files.hpp"
#include "unit/support/generated_host_main.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"
#include "utilities/reference_runners.hpp"

namespace unity_test_e2e_tflite_cumsum {

namespace fs = std::filesystem;
using corvane::testing_support::from_hex;
using corvane::testing_support::read_bytes;
using corvane::testing_support::run_program;
using corvane::testing_support::sh;
using corvane::testing_support::TempDir;
using corvane::testing_support::write_bytes;

const fs::path kCumsumRunner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

// A one-operator CUMSUM model of an input of `type` and `shape` along `axis`; int8 tensors carry
// the scales and zero points given.
struct Quant {
    double scale;
    int zero;
};
std::string quant_json(const Quant& q) {
    char scale[32];
    std::snprintf(scale, sizeof scale, "%.17g", q.scale);
    return R"(, "quantization": {"scale": [)" + std::string(scale) + R"(], "zero_point": [)" + std::to_string(q.zero) + "]}";
}
std::vector<std::uint8_t> cumsum_model(int axis, bool exclusive, bool reverse, const std::string& type = "FLOAT32",
                                       Quant qin = {0.05, -3}, Quant qout = {0.05, -3},
                                       const std::string& shape = "[1, 3, 4, 5]") {
    const bool quantised = type != "FLOAT32";
    const auto a = static_cast<std::uint32_t>(axis);
    std::string bytes;
    for (int k = 0; k < 4; ++k) bytes += (k ? ", " : "") + std::to_string((a >> (8 * k)) & 0xffu);
    return corvane::testing_support::tflite_from_json(
        R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 127, "builtin_code": "CUMSUM", "version": 1}],
            "buffers": [{}, {}, {"data": [)" + bytes + R"(]}, {}], "subgraphs": [{"tensors": [
              {"name": "x", "type": ")" + type + R"(", "shape": )" + shape + R"(, "buffer": 1)" +
        (quantised ? quant_json(qin) : "") + R"(},
              {"name": "axis", "type": "INT32", "shape": [], "buffer": 2},
              {"name": "y", "type": ")" + type + R"(", "shape": )" + shape + R"(, "buffer": 3)" +
        (quantised ? quant_json(qout) : "") + R"(}],
            "inputs": [0], "outputs": [2], "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
              "builtin_options_type": "CumsumOptions", "builtin_options": {"exclusive": )" +
        (exclusive ? "true" : "false") + R"(, "reverse": )" + (reverse ? "true" : "false") + "}}]}]}");
}

// The generated C of the model in `dir`/m.tflite, built as a user builds it (strict C99 on the host,
// and for the Cortex-M4 where its compiler is installed); empty when it built, else why not.
std::string build_generated(const fs::path& dir) {
    const auto gen =
        run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmof4", "-m", "m.tflite", "-o", "out"}, dir.string());
    if (gen.status != 0) return "generate: " + gen.out + gen.err;
    if (corvane::testing_support::slurp(dir / "out" / "network_lite.c").find("forward_cumsum(") == std::string::npos)
        return "the network calls no forward_cumsum";
    const auto built = generate_jobs::build_shipped_app(dir);
    return built.status == 0 ? std::string() : built.out;
}

// The first output line of the built program on `input`, as bytes.
std::vector<std::uint8_t> host_output(const fs::path& dir, const std::string& input) {
    const auto ran = sh("./app " + input, dir);
    EXPECT_EQ(ran.status, 0) << ran.out;
    std::istringstream in(ran.out);
    std::string line;
    std::getline(in, line);
    return from_hex(line);
}

// int8 models: each axis, exclusive and reverse, output scales and zero points other than the
// input's, and sums that pass 2^31 (the framework's 32-bit sum wraps). The inputs are fixed
// patterns, the all-127 one run long enough to wrap.
struct Int8Row {
    std::string tag;
    int axis;
    bool exclusive, reverse;
    Quant in, out;
    std::string shape = "[1, 3, 4, 5]";
    std::size_t n = 60;  // the shape's elements
    int fill = -1;       // every code this value, or (-1) a pattern of all codes
};
const std::vector<Int8Row> kInt8Rows = {
    {"last", 3, false, false, {0.05, -3}, {0.05, -3}},
    {"first_rescaled", 1, false, false, {0.05, -3}, {0.2, 10}},
    {"middle_exclusive", 2, true, false, {0.02, 5}, {0.1, -20}},
    {"last_reverse", -1, false, true, {0.05, 0}, {0.15, 0}},
    {"middle_exclusive_reverse", -2, true, true, {0.03, 100}, {0.25, -128}},
    {"batch_of_one", 0, false, false, {0.05, -3}, {0.07, 1}},
    {"finer_output", 3, false, false, {0.5, 7}, {0.01, 0}},
    {"samples", 0, true, false, {0.05, 9}, {0.08, -4}, "[3, 2, 2, 5]"},
    {"wrapping_sum", 1, false, false, {0.01, -128}, {1.0, 0}, "[1, 40]", 40, 127},
};

// Writes the model of `r` and its input into `dir` (m.tflite, x.bin): the input codes and TFLite
// Micro's output codes.
void int8_reference(const Int8Row& r, const fs::path& dir, std::vector<std::uint8_t>& x, std::vector<std::uint8_t>& want) {
    fs::create_directories(dir);
    write_bytes(dir / "m.tflite", cumsum_model(r.axis, r.exclusive, r.reverse, "INT8", r.in, r.out, r.shape));
    x.resize(r.n);
    for (std::size_t k = 0; k < r.n; ++k) x[k] = r.fill >= 0 ? std::uint8_t(r.fill) : std::uint8_t(k * 73 + 19);
    write_bytes(dir / "x.bin", x);
    // The runner's hex line on its output, its arena size on its errors (left out).
    const auto ref = sh("{ '" + kCumsumRunner.string() + "' m.tflite --inputs x.bin 2>/dev/null; }", dir);
    ASSERT_EQ(ref.status, 0) << ref.out;
    want = from_hex(ref.out.substr(0, ref.out.find('\n')));
    ASSERT_EQ(want.size(), r.n) << "reference runner output: " << ref.out;
}

TEST(TfliteCumSum, FloatModelsGiveTheBytesOfTfliteMicro) {
    if (!fs::exists(kCumsumRunner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << kCumsumRunner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    TempDir work;
    struct Row {
        int axis;
        bool exclusive, reverse;
    };
    const std::vector<Row> rows = {{1, false, false}, {2, false, false}, {3, false, false}, {-1, true, false},
                                   {-3, false, true}, {2, true, true},   {0, false, false}};
    for (const Row& r : rows) {
        const std::string tag = "axis" + std::to_string(r.axis) + (r.exclusive ? "_exclusive" : "") + (r.reverse ? "_reverse" : "");
        SCOPED_TRACE(tag);
        const fs::path dir = work.path() / tag;
        fs::create_directories(dir);
        write_bytes(dir / "m.tflite", cumsum_model(r.axis, r.exclusive, r.reverse));
        const auto ref = sh("'" + kCumsumRunner.string() + "' m.tflite 1 . ref > /dev/null", dir);
        ASSERT_EQ(ref.status, 0) << ref.out;
        const auto want = read_bytes(dir / "s1.out0.bin");
        ASSERT_EQ(want.size(), std::size_t(60 * 4)) << "reference runner output";
        ASSERT_EQ(build_generated(dir), "");
        // Both sum in float32 in the axis's order: the same bytes.
        EXPECT_EQ(host_output(dir, "s1.in0.bin"), want);
    }
}

// int8 models give TFLite Micro's codes byte for byte (the rows above).
TEST(TfliteCumSum, Int8ModelsGiveTheBytesOfTfliteMicro) {
    if (!fs::exists(kCumsumRunner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << kCumsumRunner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    TempDir work;
    for (const Int8Row& r : kInt8Rows) {
        SCOPED_TRACE(r.tag);
        const fs::path dir = work.path() / r.tag;
        std::vector<std::uint8_t> x, want;
        ASSERT_NO_FATAL_FAILURE(int8_reference(r, dir, x, want));
        const std::size_t n = r.n;
        ASSERT_EQ(build_generated(dir), "");
        EXPECT_EQ(host_output(dir, "x.bin"), want);
        // validate's exact reference, written apart from the kernel, gives the same codes.
        const auto model = corvane::TfliteModel::load((dir / "m.tflite").string());
        const auto exact = corvane::tflite_exact::exact_run(
            *model, {corvane::NdArray::from_bytes(corvane::DType::Int8, {std::int64_t(n)}, x.data(), x.size())});
        ASSERT_EQ(exact.size(), 1u);
        std::vector<std::uint8_t> codes;
        for (std::int64_t k = 0; k < exact[0].size(); ++k) codes.push_back(std::uint8_t(exact[0].get_int(k) & 0xff));
        EXPECT_EQ(codes, want) << "the exact reference";
    }
}

// The ONNX export of the int8 models gives TFLite Micro's codes byte for byte in ONNX Runtime
// (the real values of the codes in, the output's real values brought back to its codes): the
// framework's arithmetic written out in integers, its start value of minus the input zero point
// and its 32-bit wrap included, where a float CumSum between QuantizeLinear and
// DequantizeLinear missed the start value (and the multiplier's rounding).
TEST(TfliteCumSum, Int8ExportGivesTheBytesOfTfliteMicro) {
    if (!fs::exists(kCumsumRunner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << kCumsumRunner;
    try {
        corvane::find_reference_runner("onnx_runner.js");
    } catch (const corvane::FileNotFoundError& e) {
        GTEST_SKIP() << e.message();
    }
    TempDir work;
    std::size_t equal = 0, count = 0, whole = 0;
    for (const Int8Row& r : kInt8Rows) {
        SCOPED_TRACE(r.tag);
        const fs::path dir = work.path() / r.tag;
        std::vector<std::uint8_t> x, want;
        ASSERT_NO_FATAL_FAILURE(int8_reference(r, dir, x, want));
        const auto e = run_program(CORVANE_PROGRAM, {"export-onnx", "--target", "pelmof4", "-m", "m.tflite", "-o", "x"},
                                   dir.string());
        ASSERT_EQ(e.status, 0) << e.out << e.err;
        fs::path file;
        for (const auto& f : fs::directory_iterator(dir / "x"))
            if (f.path().extension() == ".onnx") file = f.path();
        onnx::ModelProto model;
        {
            std::ifstream in(file, std::ios::binary);
            ASSERT_TRUE(model.ParseFromIstream(&in)) << file;
        }
        ASSERT_EQ(model.graph().input_size(), 1);
        std::vector<std::int64_t> dims;
        for (const auto& d : model.graph().input(0).type().tensor_type().shape().dim()) dims.push_back(d.dim_value());
        corvane::NdArray real = corvane::NdArray::zeros(corvane::NdShape(dims.begin(), dims.end())).astype(corvane::DType::Float32);
        ASSERT_EQ(static_cast<std::size_t>(real.size()), r.n);
        for (std::size_t k = 0; k < r.n; ++k)
            real.set(static_cast<std::int64_t>(k),
                     static_cast<float>(static_cast<float>(r.in.scale) * static_cast<float>(static_cast<std::int8_t>(x[k]) - r.in.zero)));
        const corvane::NamedArrays got =
            corvane::testing_support::cached_onnx_run(file, {{model.graph().input(0).name(), real}});
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(static_cast<std::size_t>(got[0].second.size()), r.n);
        std::vector<std::uint8_t> codes;
        for (std::int64_t k = 0; k < got[0].second.size(); ++k)
            codes.push_back(static_cast<std::uint8_t>(
                static_cast<std::int64_t>(std::nearbyint(got[0].second.get(k) / static_cast<float>(r.out.scale))) + r.out.zero));
        EXPECT_EQ(codes, want);
        for (std::size_t k = 0; k < r.n; ++k) equal += codes[k] == want[k];
        count += r.n;
        whole += codes == want;
    }
    std::cout << "int8 CUMSUM exported, ONNX Runtime against TFLite Micro: codes equal " << equal << "/" << count
              << ", outputs equal whole " << whole << "/" << kInt8Rows.size() << "\n";
}

// validate on the host holds the generated code and its own exact reference to the framework's
// codes, and on the emulated Cortex-M4 the board's codes are the framework's.
TEST(TfliteCumSum, Int8ValidatesOnTheHostAndTheEmulatedBoard) {
    if (!fs::exists(kCumsumRunner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << kCumsumRunner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    TempDir work;
    write_bytes(work.path() / "m.tflite", cumsum_model(2, true, true, "INT8", {0.04, -7}, {0.1, 12}));
    const auto ref = sh("'" + kCumsumRunner.string() + "' m.tflite 5 . ref > /dev/null", work.path());
    ASSERT_EQ(ref.status, 0) << ref.out;
    const auto x = read_bytes(work.path() / "s5.in0.bin");
    const auto want = read_bytes(work.path() / "s5.out0.bin");
    ASSERT_EQ(want.size(), std::size_t(60));
    corvane::save_npy(work.path() / "x.npy", corvane::NdArray::from_bytes(corvane::DType::Int8, {1, 3, 4, 5}, x.data(), x.size()));
    const auto codes = [](const corvane::NdArray& a) {
        return std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(a.bytes()),
                                         reinterpret_cast<const std::uint8_t*>(a.bytes()) + a.nbytes());
    };
    std::vector<std::string> modes = {"host"};
    if (sh("command -v qemu-system-arm && command -v arm-none-eabi-gcc").status == 0) modes.push_back("target");
    for (const std::string& mode : modes) {
        SCOPED_TRACE(mode);
        const auto val = run_program(CORVANE_PROGRAM, {"validate", "-m", "m.tflite", "--target", "pelmof4", "--mode", mode,
                                                       "-vi", "x.npy", "-o", "o_" + mode, "-w", "w_" + mode},
                                     work.path().string());
        ASSERT_EQ(val.status, 0) << val.out.substr(0, 2000) << val.err;
        EXPECT_EQ((val.out + val.err).find("the exact engine cannot run"), std::string::npos) << val.out;
        const fs::path npz = work.path() / ("o_" + mode) / "network_val_io.npz";
        EXPECT_EQ(codes(corvane::load_npz_member(npz, "c_outputs_1")), want);
        EXPECT_EQ(codes(corvane::load_npz_member(npz, "m_outputs_1")), want);
    }
}

// int16 and uint8, which TFLite Micro's kernel does not take either, are refused by name, nothing
// written; so is an output scale fine enough that the framework's output multiplier would reach one.
TEST(TfliteCumSum, FormsTfliteMicroRefusesAreRefusedByName) {
    struct Row {
        std::string tag, type;
        Quant in, out;
        std::string said;
    };
    const std::vector<Row> rows = {
        {"int16", "INT16", {0.001, 0}, {0.001, 0},
         "(float32, int32 and int64 with the output of the input's format, or int8 with one scale and zero point each)"},
        {"uint8", "UINT8", {0.05, 128}, {0.05, 128},
         "(float32, int32 and int64 with the output of the input's format, or int8 with one scale and zero point each)"},
        {"fine_output", "INT8", {1.0, 0}, {1.0 / 1048576.0, 0}, "(the input's scale must stay below 2^19 times the output's)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.tag);
        TempDir work;
        write_bytes(work.path() / "m.tflite", cumsum_model(3, false, false, r.type, r.in, r.out));
        if (fs::exists(kCumsumRunner)) {
            const auto ref = sh("'" + kCumsumRunner.string() + "' m.tflite 1 . ref > /dev/null 2>&1", work.path());
            EXPECT_NE(ref.status, 0) << "TFLite Micro ran the " << r.tag << " form";
        }
        const auto gen = run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmof4", "-m", "m.tflite", "-o", "out"},
                                     work.path().string());
        EXPECT_NE(gen.status, 0);
        EXPECT_NE((gen.out + gen.err).find("NOT IMPLEMENTED: " + (work.path() / "m.tflite").string() + ": CumSum "), std::string::npos) << gen.out << gen.err;
        EXPECT_NE((gen.out + gen.err).find(r.said), std::string::npos) << gen.out << gen.err;
        EXPECT_FALSE(fs::exists(work.path() / "out" / "network.c"));
    }
}

}  // namespace unity_test_e2e_tflite_cumsum
