// Conversions (TFLite QUANTIZE and DEQUANTIZE) between the element types the run-time library
// converts run bit-exact with TFLite Micro's reference kernels once generated; a type pair the
// library cannot convert stops `generate`, naming the layer and both types, and leaves no output
// folder behind (before, such a model generated and then failed every run with a layer error).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/onnx_tie_runs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/rt_manifest.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/npy.hpp"

namespace fs = std::filesystem;

namespace {

using namespace generate_jobs;
using corvane::testing_support::TempDir;

const fs::path kShared = fs::path(CORVANE_SHARED_MODELS).parent_path();
const fs::path kTflmRunner = kShared / "tools" / "tflm-reference" / "tflm_ref_runner";

// One tensor of a fixture: TFLite type name, and scale and zero point (no quantisation when the
// scale is 0).
struct TensorType {
    std::string type;
    double scale = 0.0;
    std::int64_t zero = 0;
};

std::string tensor_json(const char* name, const TensorType& t, int length) {
    std::string q;
    if (t.scale != 0.0) q = fmt::format(R"(, "quantization": {{"scale": [{}], "zero_point": [{}]}})", t.scale, t.zero);
    return fmt::format(R"({{"name": "{}", "shape": [1, {}], "type": "{}"{}}})", name, length, t.type, q);
}

// x -> QUANTIZE or DEQUANTIZE -> y, both [1, length].
std::vector<std::uint8_t> conversion_model(const std::string& op, const TensorType& in, const TensorType& out,
                                           int length) {
    return corvane::testing_support::tflite_from_json(
        R"({"version": 3, "operator_codes": [{"builtin_code": ")" + op + R"("}], "buffers": [{}],
            "subgraphs": [{"tensors": [)" + tensor_json("x", in, length) + ", " + tensor_json("y", out, length) +
        R"(], "inputs": [0], "outputs": [1], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]}]}]})");
}

Shell generate(const fs::path& model, const fs::path& out, const fs::path& work,
               const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"generate", "-m", model.string(), "--target", "pelmoh7", "-o", out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return corvane::testing_support::run_program(CORVANE_PROGRAM, args, work.string());
}

// The generated network built for the host and run on `inputs`: its first output line's bytes.
std::vector<std::uint8_t> run_generated(const fs::path& out, const std::vector<fs::path>& inputs) {
    const Shell build = build_host(out);
    EXPECT_EQ(build.status, 0) << build.out << build.err;
    std::string cmd = quoted(out / "host");
    for (const auto& f : inputs) cmd += " " + quoted(f);
    const Shell ran = sh(cmd);
    EXPECT_EQ(ran.status, 0) << "the generated network failed to run (7: a layer refused its tensors)\n" << ran.out;
    return from_hex(ran.out.substr(0, ran.out.find('\n')));
}

// TFLite Micro's int16 test model quantize0 (int32 [1, 2, 160, 2] -> int16) on its three recorded
// inputs; then fixtures over the whole int32 range, int8 -> int32, and int8 -> int16 with zero
// points a byte cannot hold (300, -1000), against the framework's reference runner.
TEST(GenerateConversionTypes, Int32RequantisationsGiveTfLiteMicroBytes) {
    const fs::path int16_ref = kShared / "int16" / "reference";
    const bool have_model = fs::exists(int16_ref / "MANIFEST.tsv") && fs::exists(kShared / "int16/seanet/quantize0.tflite");
    const bool have_runner = ::access(kTflmRunner.c_str(), X_OK) == 0;
    if (!have_model && !have_runner) GTEST_SKIP() << "neither ../shared/int16 nor the TFLite Micro reference runner";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    TempDir work;
    int compared = 0;
    if (have_model) {
        const fs::path out = work.path() / "quantize0";
        const Shell gen = generate(kShared / "int16/seanet/quantize0.tflite", out, work.path());
        ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
        for (const auto& row : rtdata::read_tsv(int16_ref / "MANIFEST.tsv")) {
            if (row.at("model") != "seanet/quantize0.tflite" || row.at("direction") != "in") continue;
            SCOPED_TRACE("quantize0 seed " + row.at("seed"));
            const std::string want_file = "quantize0/s" + row.at("seed") + ".out0.bin";
            const auto want = corvane::testing_support::read_bytes(int16_ref / want_file);
            EXPECT_EQ(run_generated(out, {int16_ref / row.at("file")}), want);
            ++compared;
        }
        EXPECT_EQ(compared, 3);
    }
    if (!have_runner) return;
    struct Case {
        const char* name;
        TensorType in, out;
        int in_bytes;
    };
    const std::vector<Case> cases = {
        {"int32_to_int16", {"INT32", 1.49011612e-07, 0}, {"INT16", 0.000921971456, 0}, 4},
        {"int32_to_int8", {"INT32", 1e-08, 0}, {"INT8", 0.02, -5}, 4},
        {"int8_to_int32", {"INT8", 0.02, -3}, {"INT32", 0.0001, 0}, 1},
        // A 16-bit zero point past a byte: the record holds it in 16 bits (before, generate stopped).
        {"int8_to_int16_zero300", {"INT8", 0.01, 0}, {"INT16", 0.001, 300}, 1},
        {"int8_to_int16_zero_m1000", {"INT8", 0.01, 5}, {"INT16", 0.0007, -1000}, 1},
    };
    const int length = 256;
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path model = work.path() / (std::string(c.name) + ".tflite");
        corvane::testing_support::write_bytes(model, conversion_model("QUANTIZE", c.in, c.out, length));
        // The int32 extremes, codes that saturate the output, and codes near the rounding ties.
        std::vector<std::uint8_t> input;
        for (int i = 0; i < length; ++i) {
            std::int64_t v;
            if (c.in_bytes == 1) v = i - 128;
            else if (i < 4) v = std::int64_t{i < 2 ? -2147483647 - 1 : 2147483647} - (i % 2);
            else if (i < 64) v = std::int64_t(rng()) - 2147483648LL;
            else v = std::int64_t(rng() % 400000001) - 200000000;
            for (int b = 0; b < c.in_bytes; ++b) input.push_back(std::uint8_t((std::uint64_t(v) >> (8 * b)) & 0xFF));
        }
        const fs::path in_file = work.path() / (std::string(c.name) + ".in.bin");
        corvane::testing_support::write_bytes(in_file, input);
        // Its output bytes on standard output, its arena figure on standard error.
        const Shell ref = corvane::testing_support::run_program(kTflmRunner.string(),
                                                                {model.string(), "--inputs", in_file.string()});
        ASSERT_EQ(ref.status, 0) << ref.out << ref.err;
        const fs::path out = work.path() / c.name;
        const Shell gen = generate(model, out, work.path());
        ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
        EXPECT_EQ(run_generated(out, {in_file}), from_hex(ref.out.substr(0, ref.out.find('\n'))));
        ++compared;
    }
    EXPECT_EQ(compared, (have_model ? 3 : 0) + 5);
}

// quantize0 (int32 input, scale 1.49e-7 -> int16, scale 9.22e-4) built for float data: the code
// quantises each real to the int32 code TFLite's QUANTIZE gives (float32 division, half away from
// zero), then requantises it as the model does. Reals within the float32 error of a half step of
// the int16 scale, each side of it, over the whole int16 range and past it: the outputs equal
// TFLite Micro's on those int32 codes. Before, the two conversions were merged into one float32
// division onto the int16 scale: one code off on 42 of these 637 values, and validate passed.
TEST(GenerateConversionTypes, AnInt32InputBuiltForFloatDataRequantisesAsTfLiteMicro) {
    const fs::path model = kShared / "int16/seanet/quantize0.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no ../shared/int16";
    if (::access(kTflmRunner.c_str(), X_OK) != 0) GTEST_SKIP() << "no TFLite Micro reference runner";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const float s_in = 1.49011612e-07f, s_out = 0.000921971456f;
    const auto half_away = [](double v) { return std::round(v); };
    std::vector<float> x;
    std::vector<int> ks;
    for (int k = -32768; k < 32767; k += 1009) ks.push_back(k);
    for (int k : {19654, 9450, -19655, 32766, -32768}) ks.push_back(k);
    for (int k : ks) {
        float v = static_cast<float>((k + 0.5) * static_cast<double>(s_out));
        for (int d = 0; d < 4; ++d) v = std::nextafter(v, -1e9f);
        for (int d = 0; d < 9; ++d, v = std::nextafter(v, 1e9f)) x.push_back(v);
    }
    // Saturating the int16 codes, the int32 codes (past 2^31 steps of 1.49e-7), and zero.
    x.insert(x.end(), {40.0f, -40.0f, 1000.0f, -1000.0f, 3e38f, -3e38f, 0.0f});
    const std::size_t n = 1 * 2 * 160 * 2;
    ASSERT_LE(x.size(), n);
    x.resize(n, 0.0f);
    std::vector<std::uint8_t> reals(n * 4), codes(n * 4);
    std::memcpy(reals.data(), x.data(), reals.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double q = std::clamp(half_away(static_cast<double>(x[i] / s_in)), -2147483648.0, 2147483647.0);
        const auto c = static_cast<std::int32_t>(q);
        std::memcpy(codes.data() + 4 * i, &c, 4);
    }
    TempDir work;
    const fs::path real_file = work.path() / "reals.bin", code_file = work.path() / "codes.bin";
    corvane::testing_support::write_bytes(real_file, reals);
    corvane::testing_support::write_bytes(code_file, codes);
    const Shell ref =
        corvane::testing_support::run_program(kTflmRunner.string(), {model.string(), "--inputs", code_file.string()});
    ASSERT_EQ(ref.status, 0) << ref.out << ref.err;
    const std::vector<std::uint8_t> want = from_hex(ref.out.substr(0, ref.out.find('\n')));
    ASSERT_EQ(want.size(), n * 2);
    // One float32 division straight onto the int16 scale gives another code on some of them.
    int one_rounding_off = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double once = std::clamp(half_away(static_cast<double>(x[i] / s_out)), -32768.0, 32767.0);
        one_rounding_off += static_cast<std::int16_t>(want[2 * i] | (want[2 * i + 1] << 8)) != static_cast<int>(once);
    }
    EXPECT_GT(one_rounding_off, 20);
    const fs::path out = work.path() / "quantize0_float";
    const Shell gen = generate(model, out, work.path(), {"--input-data-type", "float32"});
    ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
    EXPECT_EQ(run_generated(out, {real_file}), want);
}

// TFLite's QUANTIZE rounds float ties half away from zero (TFLite Micro's reference kernel does);
// the half-to-even rounding of ONNX's QuantizeLinear must not reach it. Exact ties (k + 1/2) of
// several scales and their float32 neighbours, int8 and int16 (the runner quantises no float to
// uint8), against the framework's reference runner, which gives another code than half to even
// on every second tie.
TEST(GenerateConversionTypes, TfLiteQuantizeTiesGiveTfLiteMicroBytes) {
    if (::access(kTflmRunner.c_str(), X_OK) != 0) GTEST_SKIP() << "no TFLite Micro reference runner";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    struct Case {
        const char* name;
        TensorType out;
        int bytes;
    };
    const std::vector<Case> cases = {{"int8_half", {"INT8", 0.5, 0}, 1},
                                     {"int8_quarter_zero_m3", {"INT8", 0.25, -3}, 1},
                                     {"int8_eighth_zero_7", {"INT8", 0.125, 7}, 1},
                                     {"int16_half", {"INT16", 0.5, 0}, 2}};
    TempDir work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> x;
        for (int k = -12; k < 12; ++k) {
            const float tie = static_cast<float>((k + 0.5) * c.out.scale);
            x.insert(x.end(), {tie, std::nextafter(tie, 1e9f), std::nextafter(tie, -1e9f)});
        }
        const int length = static_cast<int>(x.size());
        const fs::path model = work.path() / (std::string(c.name) + ".tflite");
        corvane::testing_support::write_bytes(model, conversion_model("QUANTIZE", {"FLOAT32"}, c.out, length));
        std::vector<std::uint8_t> input(x.size() * 4);
        std::memcpy(input.data(), x.data(), input.size());
        const fs::path in_file = work.path() / (std::string(c.name) + ".in.bin");
        corvane::testing_support::write_bytes(in_file, input);
        const Shell ref = corvane::testing_support::run_program(kTflmRunner.string(),
                                                                {model.string(), "--inputs", in_file.string()});
        ASSERT_EQ(ref.status, 0) << ref.out << ref.err;
        const std::vector<std::uint8_t> want = from_hex(ref.out.substr(0, ref.out.find('\n')));
        ASSERT_EQ(want.size(), x.size() * static_cast<std::size_t>(c.bytes));
        // The runner's codes are not half to even: the case tells the two roundings apart.
        int away = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const std::int64_t code = c.bytes == 1 ? (c.out.type == "INT8" ? std::int64_t(std::int8_t(want[i])) : want[i])
                                                   : std::int64_t(std::int16_t(want[2 * i] | (want[2 * i + 1] << 8)));
            away += code != static_cast<std::int64_t>(std::nearbyint(x[i] / static_cast<float>(c.out.scale))) + c.out.zero;
        }
        EXPECT_EQ(away, 12);
        const fs::path out = work.path() / c.name;
        const Shell gen = generate(model, out, work.path());
        ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
        EXPECT_EQ(run_generated(out, {in_file}), want);
    }
}

TEST(GenerateConversionTypes, AConversionTheLibraryCannotRunStopsGenerate) {
    struct Case {
        const char* op;
        TensorType in, out;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"QUANTIZE", {"FLOAT32"}, {"INT32", 0.001, 0}, "C kernel of conversion conversion_0 from float32 to int32: "},
        {"DEQUANTIZE", {"INT32", 0.001, 0}, {"FLOAT32"}, "C kernel of conversion conversion_0 from int32 to float32: "},
    };
    TempDir work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const fs::path model = work.path() / "model.tflite";
        corvane::testing_support::write_bytes(model, conversion_model(c.op, c.in, c.out, 8));
        const fs::path out = work.path() / "out";
        const Shell gen = generate(model, out, work.path());
        EXPECT_NE(gen.status, 0);
        EXPECT_NE((gen.out + gen.err).find("NOT IMPLEMENTED: " + model.string() + ": " + c.message), std::string::npos)
            << gen.out << gen.err;
        EXPECT_FALSE(fs::exists(out / "network.c"));
    }
}

// 16-bit QDQ models (uint16 zero point 32768, int16 -1000: more than a byte holds) validated on
// the host and on the emulated Cortex-M4: the generated code's codes equal ONNX Runtime's
// exactly. Before, generate stopped "the uint16 zero point 32768 is outside [0, 255], the range
// the library stores"; the library read a tensor's zero points as bytes only.
TEST(GenerateConversionTypes, SixteenBitZeroPointsPastAByteEqualOnnxRuntime) {
    const char* const python = "/usr/bin/python3";
    if (!corvane::testing_support::python_imports(python, "onnx, numpy"))
        GTEST_SKIP() << "no " << python << " with onnx and numpy";
    TempDir work;
    const auto made = corvane::testing_support::run_program(
        python, {(fs::path(CORVANE_FIXTURES_DIR) / "onnx" / "make_wide_zero_point_models.py").string(), work.path().string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    for (const std::string model : {"q_u16", "q_s16"})
        for (const std::string& mode : onnx_tie_runs::validate_modes()) {
            SCOPED_TRACE(model + " " + mode);
            const fs::path out = work.path() / (model + "_" + mode);
            const auto val = onnx_tie_runs::validate_on_input(work.path(), model, mode, out);
            ASSERT_EQ(val.status, 0) << val.out << val.err;
            std::stringstream c;
            c << std::ifstream(out / "network.c").rdbuf();
            EXPECT_NE(c.str().find(model == "q_u16" ? "|AI_FMT_FLAG_ZERO16" : "LISIDUL_FORMAT_S16|AI_FMT_FLAG_ZERO16"),
                      std::string::npos)
                << c.str();
            const corvane::NdArray got = corvane::load_npz_member(out / "network_val_io.npz", "c_outputs_1");
            const corvane::NdArray want = corvane::load_npz_member(out / "network_val_io.npz", "m_outputs_1");
            ASSERT_EQ(got.size(), want.size());
            std::int64_t saturated = 0;
            for (std::int64_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got.get(i), want.get(i)) << i;
                saturated += want.get(i) == (model == "q_u16" ? 65535.0 : 32767.0);
            }
            // Relu leaves codes from the zero point up, some saturated at the top.
            EXPECT_GT(saturated, 0);
        }
}

// ONNX QuantizeLinear rounds x / scale half to even (make_quantize_tie_models.py: exact ties,
// their float32 neighbours, saturation at both ends; int8, uint8 and int16 codes, zero points
// odd or off the middle). The generated code's codes equal ONNX Runtime's and numpy's byte for
// byte, on the host and on the emulated Cortex-M4. Before, the kernel rounded the ties away from
// zero: half of them one step off, and validate still passed.
TEST(GenerateConversionTypes, OnnxQuantizeLinearRoundsTiesToEvenAsOnnxRuntime) {
    const char* const python = "/usr/bin/python3";
    if (!corvane::testing_support::python_imports(python, "onnx, numpy"))
        GTEST_SKIP() << "no " << python << " with onnx and numpy";
    TempDir work;
    // Every model holds ties, at least one on each side of zero rounding to an odd neighbour.
    onnx_tie_runs::expect_ties_as_numpy_and_onnx_runtime(work.path(), "make_quantize_tie_models.py", 20, 11,
                                                         [](const std::string&) { return "forward_quantize_half_even(layer)"; });
}

// QuantizeLinear nodes that the compiler runs otherwise (make_inserted_quantize_tie_models.py):
// absorbed by a layer that then runs in float between conversions a pass puts in (PRelu with a
// float slope, int16 Sqrt, uint8 Softmax), or merged with the DequantizeLinear before it into one
// requantisation (per tensor and per axis). ONNX Runtime rounds each of them half to even; the
// generated code's outputs equal numpy's and ONNX Runtime's on the host and the emulated
// Cortex-M4. Before, the inserted quantisations rounded ties away from zero and the merged
// requantisation through the fixed-point multiplier (ties upwards).
TEST(GenerateConversionTypes, OnnxQuantisationsPassesPutInRoundTiesToEvenAsOnnxRuntime) {
    const char* const python = "/usr/bin/python3";
    if (!corvane::testing_support::python_imports(python, "onnx, numpy"))
        GTEST_SKIP() << "no " << python << " with onnx and numpy";
    TempDir work;
    // Each model has outputs where rounding half away from zero would give another code.
    onnx_tie_runs::expect_ties_as_numpy_and_onnx_runtime(
        work.path(), "make_inserted_quantize_tie_models.py", 6, 5, [](const std::string& model) {
            return model.rfind("requantise", 0) == 0 ? "forward_requantize_half_even(layer)" : "forward_quantize_half_even(layer)";
        });
}

}  // namespace
