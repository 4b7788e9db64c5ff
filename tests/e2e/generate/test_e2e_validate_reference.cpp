// The reference `validate` compares a TFLite model's generated C with: by default the exact
// engine (integer kernels computing as TFLite Micro's reference kernels), named in the log and the
// report; TFLite's own interpreter (tools/reference/tflite_runner.js) where the exact engine lacks
// an operator, said so, or on request; Arm NN on request. A runner that cannot run the model stops
// nothing: the user's reference outputs stand alone, else the imported graph run in float stands
// in, and the run says so.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kShared = fs::path(CORVANE_SHARED_MODELS);
const fs::path kTflm = kShared.parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
const fs::path kArmnnRunner = fs::path(CORVANE_BINARY_DIR) / "reference" / "armnn_tflite_runner";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The shared models whose first input is int8 (reference/MANIFEST.tsv).
std::vector<std::string> shared_int8_models() {
    std::set<std::string> names;
    std::ifstream in(kShared / "reference" / "MANIFEST.tsv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string c; std::getline(ss, c, '\t');) f.push_back(c);
        if (f.size() >= 9 && f[2] == "in" && f[3] == "0" && f[4] == "int8") names.insert(f[0]);
    }
    return {names.begin(), names.end()};
}

// TensorFlow Lite Micro's outputs for one sample (its runner prints each output's bytes in hex).
std::vector<std::vector<std::uint8_t>> tflm_outputs(const fs::path& model, const std::vector<fs::path>& inputs) {
    std::vector<std::string> args = {model.string(), "--inputs"};
    for (const auto& i : inputs) args.push_back(i.string());
    const auto run = corvane::testing_support::run_program(kTflm.string(), args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::vector<std::uint8_t>> outs;
    std::istringstream lines(run.out);
    for (std::string l; std::getline(lines, l);) {
        if (l.empty() || l.find('=') != std::string::npos) continue;
        std::vector<std::uint8_t> bytes;
        for (std::size_t k = 0; k + 1 < l.size(); k += 2) bytes.push_back(std::uint8_t(std::stoul(l.substr(k, 2), nullptr, 16)));
        outs.push_back(std::move(bytes));
    }
    return outs;
}

// Largest step gap between two int8 byte strings.
int worst_step(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    int worst = 0;
    for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(int(std::int8_t(a[i])) - int(std::int8_t(b[i]))));
    return worst;
}

}  // namespace

// Every shared int8 model the compiler takes: the default validation passes, names the exact
// engine as its reference in the log and the report, and on validate's own random inputs that
// reference is TensorFlow Lite Micro's outputs (run here on the same inputs) byte for byte, as is
// the generated C.
TEST(ValidateReference, EverySharedInt8ModelPassesAgainstTheExactReferenceByDefault) {
    if (!fs::exists(kShared / "reference" / "MANIFEST.tsv")) GTEST_SKIP() << "no shared models";
    int validated = 0;
    for (const std::string& name : shared_int8_models()) {
        SCOPED_TRACE(name);
        const fs::path model = kShared / "tflite" / name;
        corvane::testing_support::TempDir work;
        const auto run = generate_jobs::validate_on_host(model, work.path());
        // not a model it generates
        if (contains(run.out, "NOT IMPLEMENTED: " + model.string() + ": Unsupported layer types")) continue;
        ++validated;
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(contains(run.out, "Validation passed: x-cross max_lsb=")) << run.out;
        const std::string used = "TFLite reference: Corvane exact TFLite reference (integer reference kernels) "
                                 "(validate.reference=exact)";
        EXPECT_TRUE(contains(run.out, used)) << run.out;
        EXPECT_TRUE(contains(corvane::testing_support::slurp(work.path() / "o" / "network_validate_report.txt"), used));
        if (!fs::exists(kTflm)) continue;
        // The archive's inputs and reference outputs, sample by sample, against the framework.
        const corvane::NpzMembers z = corvane::load_npz(work.path() / "o" / "network_val_io.npz");
        std::map<std::string, const corvane::NdArray*> m;
        for (const auto& [k, a] : z) m[k] = &a;
        ASSERT_TRUE(m.count("m_inputs_1") && m.count("m_outputs_1") && m.count("c_outputs_1"));
        const std::int64_t samples = m["m_inputs_1"]->dim(0);
        for (std::int64_t s = 0; s < samples; ++s) {
            std::vector<fs::path> files;
            for (int i = 1; m.count("m_inputs_" + std::to_string(i)); ++i) {
                const corvane::NdArray& in = *m["m_inputs_" + std::to_string(i)];
                const std::size_t one = std::size_t(in.nbytes() / in.dim(0));
                files.push_back(work.path() / ("in" + std::to_string(i) + ".bin"));
                std::vector<std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(in.bytes()) + s * one,
                                                reinterpret_cast<const std::uint8_t*>(in.bytes()) + (s + 1) * one);
                corvane::testing_support::write_bytes(files.back(), bytes);
            }
            const auto tflm = tflm_outputs(model, files);
            for (std::size_t k = 0; k < tflm.size(); ++k) {
                const std::string key = std::to_string(k + 1);
                ASSERT_TRUE(m.count("m_outputs_" + key) && m.count("c_outputs_" + key));
                const corvane::NdArray& ref = *m["m_outputs_" + key];
                const corvane::NdArray& c = *m["c_outputs_" + key];
                const std::size_t one = std::size_t(ref.nbytes() / ref.dim(0));
                ASSERT_EQ(one, tflm[k].size());
                const auto* r = reinterpret_cast<const std::uint8_t*>(ref.bytes()) + s * one;
                const auto* g = reinterpret_cast<const std::uint8_t*>(c.bytes()) + s * one;
                EXPECT_EQ(worst_step(r, tflm[k].data(), one), 0) << "reference, sample " << s << " output " << key;
                EXPECT_EQ(worst_step(g, tflm[k].data(), one), 0) << "generated C, sample " << s << " output " << key;
            }
        }
    }
    EXPECT_GE(validated, 1);
    std::printf("[ counts  ] shared int8 models validated: %d\n", validated);
}

// A QUANTIZE from int32 to int16, which Arm NN's reference backend cannot place: with the user's
// reference outputs the run goes on against them alone; without, against the imported graph run
// in float. Either way the log says why, and no "TOOL ERROR" about the runner ends the run.
TEST(ValidateReference, ARunnerThatCannotRunTheModelLeavesTheUsersOutputsOrTheFloatRun) {
    if (!fs::exists(kArmnnRunner)) GTEST_SKIP() << "no Arm NN runner";
    corvane::testing_support::TempDir work;
    const std::string json = R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 114, "builtin_code": "QUANTIZE"}],
        "buffers": [{}], "subgraphs": [{"tensors": [
          {"name": "x", "type": "INT32", "shape": [1, 8], "quantization": {"scale": [0.001], "zero_point": [0]}},
          {"name": "y", "type": "INT16", "shape": [1, 8], "quantization": {"scale": [0.004], "zero_point": [0]}}],
        "inputs": [0], "outputs": [1], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]}]}]})";
    const fs::path model = work.path() / "q32to16.tflite";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
    // The files hold real values: x codes 0, 4, 8, ... (scale 0.001) give y codes 0, 1, 2, ...
    // (scale 0.004), the same real values, no tie to round and none past int16.
    corvane::testing_support::write_text(work.path() / "in.csv", "0,0.004,0.008,-0.004,0.012,0.4,-0.4,0.04\n");
    corvane::testing_support::write_text(work.path() / "out.csv", "0,0.004,0.008,-0.004,0.012,0.4,-0.4,0.04\n");
    const std::string failed =
        "TFLite reference run failed: reference runner armnn_tflite_runner failed on '" + model.string() + "'";
    for (const bool user_outputs : {false, true}) {
        SCOPED_TRACE(user_outputs ? "with --valoutput" : "without");
        std::vector<std::string> extra = {"--validate.reference=armnn", "-vi", (work.path() / "in.csv").string()};
        if (user_outputs) extra.insert(extra.end(), {"-vo", (work.path() / "out.csv").string()});
        const fs::path dir = work.path() / (user_outputs ? "vo" : "novo");
        fs::create_directories(dir);
        const auto run = generate_jobs::validate_on_host(model, dir, extra);
        EXPECT_FALSE(contains(run.out, "TOOL ERROR: reference runner")) << run.out;
        EXPECT_TRUE(contains(run.out, failed)) << run.out;
        if (user_outputs) {
            EXPECT_TRUE(contains(run.out, "; the reference outputs given (--valoutput) stand alone")) << run.out;
            EXPECT_FALSE(contains(run.out, "IR float reference: ")) << run.out;
        } else {
            EXPECT_TRUE(contains(run.out, "IR float reference: the imported graph run in float32")) << run.out;
        }
        // Where the run-time library runs the conversion, the validation itself passes.
        if (!contains(run.out, "RUN-FAILED")) {
            EXPECT_EQ(run.status, 0) << run.out;
            EXPECT_TRUE(contains(run.out, "Validation passed")) << run.out;
        }
    }
}

namespace {

// A chain of `layers` per-channel int8 3x3 "same" convolutions on a [1, 8, 8, 8] input, weights,
// biases and scales drawn from `seed`: deep enough for engines that compute int8 through float
// to drift away from the framework's integer kernels.
std::string conv_chain_json(int layers, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> w(-127, 127), b(-3000, 3000);
    std::uniform_real_distribution<double> ws(0.003, 0.012);
    const int c = 8;
    std::ostringstream tensors, buffers, ops;
    buffers << "{}";
    int buffer = 1;
    double in_scale = 0.02;
    int in_zp = -3;
    tensors << R"({"name": "x", "type": "INT8", "shape": [1, 8, 8, 8], "quantization": {"scale": [)" << in_scale
            << R"(], "zero_point": [)" << in_zp << "]}}";
    int tensor = 1, previous = 0;
    for (int l = 0; l < layers; ++l) {
        std::vector<double> scales;
        for (int k = 0; k < c; ++k) scales.push_back(ws(rng));
        const auto list = [&](const std::function<std::string(int)>& item) {
            std::string s;
            for (int k = 0; k < c; ++k) s += (k ? ", " : "") + item(k);
            return s;
        };
        // Weights [8, 3, 3, 8] and biases as little-endian bytes.
        std::string wbytes, bbytes;
        for (int k = 0; k < c * 9 * c; ++k) wbytes += (k ? ", " : "") + std::to_string(std::uint8_t(std::int8_t(w(rng))));
        for (int k = 0; k < c; ++k) {
            const auto v = std::uint32_t(std::int32_t(b(rng)));
            for (int byte = 0; byte < 4; ++byte) bbytes += (k || byte ? ", " : "") + std::to_string((v >> (8 * byte)) & 0xFF);
        }
        buffers << ", {\"data\": [" << wbytes << "]}, {\"data\": [" << bbytes << "]}";
        const double out_scale = in_scale * 0.0075 * 900.0;
        const int out_zp = int(w(rng) / 16);
        tensors << ", " << R"({"name": "w)" << l << R"(", "type": "INT8", "shape": [8, 3, 3, 8], "buffer": )" << buffer
                << R"(, "quantization": {"scale": [)" << list([&](int k) { return std::to_string(scales[std::size_t(k)]); })
                << R"(], "zero_point": [)" << list([](int) { return std::string("0"); }) << R"(], "quantized_dimension": 0}})";
        tensors << ", " << R"({"name": "b)" << l << R"(", "type": "INT32", "shape": [8], "buffer": )" << buffer + 1
                << R"(, "quantization": {"scale": [)"
                << list([&](int k) { return std::to_string(in_scale * scales[std::size_t(k)]); }) << R"(], "zero_point": [)"
                << list([](int) { return std::string("0"); }) << "]}}";
        tensors << ", " << R"({"name": "y)" << l << R"(", "type": "INT8", "shape": [1, 8, 8, 8], "quantization": {"scale": [)"
                << out_scale << R"(], "zero_point": [)" << out_zp << "]}}";
        ops << (l ? ", " : "") << R"({"opcode_index": 0, "inputs": [)" << previous << ", " << tensor << ", " << tensor + 1
            << R"(], "outputs": [)" << tensor + 2
            << R"(], "builtin_options_type": "Conv2DOptions", "builtin_options": {"padding": "SAME", "stride_w": 1, "stride_h": 1}})";
        previous = tensor + 2;
        tensor += 3;
        buffer += 2;
        in_scale = out_scale;
        in_zp = out_zp;
    }
    std::ostringstream j;
    j << R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 3, "builtin_code": "CONV_2D"}], "buffers": [)"
      << buffers.str() << R"(], "subgraphs": [{"tensors": [)" << tensors.str() << R"(], "inputs": [0], "outputs": [)"
      << previous << R"(], "operators": [)" << ops.str() << "]}]}";
    return j.str();
}

// The largest step gap between the archive's reference outputs and the framework's on the same
// inputs, over every sample (-1 when the archive or the runner is missing).
int reference_gap_to_tflm(const fs::path& model, const fs::path& out_dir, const fs::path& scratch) {
    if (!fs::exists(kTflm) || !fs::exists(out_dir / "network_val_io.npz")) return -1;
    const corvane::NpzMembers z = corvane::load_npz(out_dir / "network_val_io.npz");
    std::map<std::string, const corvane::NdArray*> m;
    for (const auto& [k, a] : z) m[k] = &a;
    if (!m.count("m_inputs_1") || !m.count("m_outputs_1")) return -1;
    const corvane::NdArray& in = *m["m_inputs_1"];
    const corvane::NdArray& ref = *m["m_outputs_1"];
    const std::size_t one_in = std::size_t(in.nbytes() / in.dim(0)), one_out = std::size_t(ref.nbytes() / ref.dim(0));
    int worst = 0;
    for (std::int64_t s = 0; s < in.dim(0); ++s) {
        const fs::path file = scratch / "in1.bin";
        const auto* p = reinterpret_cast<const std::uint8_t*>(in.bytes()) + std::size_t(s) * one_in;
        corvane::testing_support::write_bytes(file, std::vector<std::uint8_t>(p, p + one_in));
        const auto tflm = tflm_outputs(model, {file});
        if (tflm.empty() || tflm[0].size() != one_out) return -1;
        worst = std::max(worst, worst_step(reinterpret_cast<const std::uint8_t*>(ref.bytes()) + std::size_t(s) * one_out,
                                           tflm[0].data(), one_out));
    }
    return worst;
}

}  // namespace

// Convolution chains on which TFLite's interpreter departs from TensorFlow Lite Micro: the
// default validation takes the exact engine, whose outputs are the framework's bytes on validate's
// own random inputs, and passes; the interpreter, on request, is named and measured off.
TEST(ValidateReference, DeepConvolutionChainsPassAgainstTheExactReference) {
    if (!fs::exists(kTflm)) GTEST_SKIP() << "no TFLite Micro reference runner";
    const bool interpreter = fs::exists(fs::path(CORVANE_BINARY_DIR) / "reference" / "tflite_runner.js");
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        corvane::testing_support::TempDir work;
        const fs::path model = work.path() / "chain.tflite";
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(conv_chain_json(6, seed)));
        fs::create_directories(work.path() / "exact");
        const auto run = generate_jobs::validate_on_host(model, work.path() / "exact");
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(contains(run.out, "Validation passed: x-cross max_lsb=0 ")) << run.out;
        EXPECT_TRUE(contains(run.out, "(validate.reference=exact)")) << run.out;
        EXPECT_EQ(reference_gap_to_tflm(model, work.path() / "exact" / "o", work.path()), 0);
        if (seed == 1) {
            // Per layer, the exact engine gives every convolution's output; the C equals each.
            fs::create_directories(work.path() / "layers");
            const auto layers = generate_jobs::validate_on_host(model, work.path() / "layers",
                                                                {"--validate.details", "per_layer_with_data"});
            int compared = 0;
            std::istringstream lines(layers.out);
            for (std::string l; std::getline(lines, l);)
                if (l.rfind("layer ", 0) == 0 && contains(l, "max_lsb=")) {
                    ++compared;
                    EXPECT_TRUE(contains(l, "max_lsb=0")) << l;
                }
            EXPECT_EQ(compared, 6) << layers.out;
            EXPECT_FALSE(contains(layers.out, "no per-layer data")) << layers.out;
        }
        if (!interpreter) continue;
        fs::create_directories(work.path() / "tflite");
        const auto other = generate_jobs::validate_on_host(model, work.path() / "tflite", {"--validate.reference=tflite"});
        EXPECT_TRUE(contains(other.out, "TFLite reference: TFLite interpreter (WebAssembly")) << other.out;
        std::printf("[ figures ] seed %u: TFLite interpreter's largest gap to TFLite Micro: %d steps\n", seed,
                    reference_gap_to_tflm(model, work.path() / "tflite" / "o", work.path()));
    }
}

// An operator the exact engine lacks: the run says so, names the engine that stands in, and that
// engine's outputs are the reference; a reference name the tool does not know is refused, naming
// the accepted ones.
TEST(ValidateReference, AnOperatorTheExactEngineLacksGoesToTflitesInterpreterAndSaysSo) {
    if (!fs::exists(fs::path(CORVANE_BINARY_DIR) / "reference" / "tflite_runner.js"))
        GTEST_SKIP() << "no TFLite reference runner";
    corvane::testing_support::TempDir work;
    const std::string json = R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 19, "builtin_code": "RELU"}],
        "buffers": [{}], "subgraphs": [{"tensors": [
          {"name": "x", "type": "INT8", "shape": [1, 16], "quantization": {"scale": [0.03], "zero_point": [2]}},
          {"name": "y", "type": "INT8", "shape": [1, 16], "quantization": {"scale": [0.02], "zero_point": [-128]}}],
        "inputs": [0], "outputs": [1], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1]}]}]})";
    const fs::path model = work.path() / "relu.tflite";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
    fs::create_directories(work.path() / "a");
    const auto run = generate_jobs::validate_on_host(model, work.path() / "a");
    const std::string said = "TFLite reference: the exact engine cannot run the model (operator 0 (RELU): no exact "
                             "kernel); TFLite's interpreter (validate.reference=tflite) stands in";
    EXPECT_TRUE(contains(run.out, said)) << run.out;
    EXPECT_TRUE(contains(run.out, "TFLite reference: TFLite interpreter (WebAssembly")) << run.out;
    EXPECT_FALSE(contains(run.out, "(validate.reference=exact)")) << run.out;
    if (fs::exists(work.path() / "a" / "o" / "network_validate_report.txt")) {
        EXPECT_TRUE(contains(corvane::testing_support::slurp(work.path() / "a" / "o" / "network_validate_report.txt"), said));
    }
    fs::create_directories(work.path() / "b");
    const auto bad = generate_jobs::validate_on_host(model, work.path() / "b", {"--validate.reference=exactly"});
    EXPECT_NE(bad.status, 0);
    EXPECT_TRUE(contains(bad.out, "validate.reference: 'exactly' is no TFLite reference engine; accepted values: exact "))
        << bad.out;
}

// Shared operator models whose run computes what the model leaves undeclared (a strided slice
// with new axes declares its output shape []) or whose output TFLite's interpreter build does not
// hand out (int64 positions, asked of it as int32): validate still holds the generated C to a
// named reference, and that reference, like the C, equals the output another compiler stored
// beside the model (one header byte, then the raw tensor) on its stored input.
TEST(ValidateReference, UndeclaredShapesAndInt64OutputsStillHaveAReference) {
    const fs::path dir = kShared / "tflite" / "glow-ops";
    if (!fs::is_directory(dir)) GTEST_SKIP() << "no shared models";
    if (!fs::exists(fs::path(CORVANE_BINARY_DIR) / "reference" / "tflite_runner.js"))
        GTEST_SKIP() << "no TFLite reference runner";
    struct Row {
        const char* name;
        corvane::NdShape in_shape;
        corvane::DType out_type;
        const char* reference;  // what the log names
    };
    const std::string interpreter = "TFLite reference: TFLite interpreter (WebAssembly";
    const std::vector<Row> rows = {
        {"strided_slice_test4", {1, 3, 4}, corvane::DType::Float32, interpreter.c_str()},
        {"strided_slice_test5", {1, 3, 4}, corvane::DType::Float32, interpreter.c_str()},
        {"arg_max", {1, 2, 10}, corvane::DType::Int64, interpreter.c_str()},
        {"arg_min", {1, 2, 10}, corvane::DType::Int64, interpreter.c_str()},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        corvane::testing_support::TempDir work;
        const std::string in = corvane::testing_support::slurp(dir / (std::string(r.name) + ".inp0")).substr(1);
        corvane::save_npy(work.path() / "in.npy",
                          corvane::NdArray::from_bytes(corvane::DType::Float32, r.in_shape, in.data(), in.size()));
        const auto run = generate_jobs::validate_on_host(dir / (std::string(r.name) + ".tflite"), work.path(),
                                                         {"-vi", (work.path() / "in.npy").string()});
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(contains(run.out, r.reference)) << run.out;
        EXPECT_FALSE(contains(run.out, "ref data not available")) << run.out;
        EXPECT_FALSE(contains(run.out, "TFLite reference run failed")) << run.out;
        const std::string out = corvane::testing_support::slurp(dir / (std::string(r.name) + ".out0")).substr(1);
        const std::int64_t width = r.out_type == corvane::DType::Int64 ? 8 : 4;
        const corvane::NdArray want =
            corvane::NdArray::from_bytes(r.out_type, {std::int64_t(out.size()) / width}, out.data(), out.size());
        const corvane::NpzMembers z = corvane::load_npz(work.path() / "o" / "network_val_io.npz");
        std::map<std::string, const corvane::NdArray*> m;
        for (const auto& [k, a] : z) m[k] = &a;
        ASSERT_TRUE(m.count("m_outputs_1") && m.count("c_outputs_1"));
        EXPECT_EQ(m["m_outputs_1"]->dtype(), r.out_type);
        EXPECT_EQ(m["m_outputs_1"]->to_doubles(), want.to_doubles()) << "reference";
        EXPECT_EQ(m["c_outputs_1"]->to_doubles(), want.to_doubles()) << "generated C";
    }
}

// int8 DIV (an output multiplier small enough that the framework's rounding shift passes 31 bits
// for small dividends), int8 RESIZE_NEAREST_NEIGHBOR and int8 SUM: validate holds them to the exact engine
// by default and the generated C gives its bytes (a DIV went to the float graph, which failed
// divisors at their zero point).
TEST(ValidateReference, Int8DivideNearestResizeAndSumRunOnTheExactReference) {
    const std::string div = R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 42, "builtin_code": "DIV"}],
        "buffers": [{}], "subgraphs": [{"tensors": [
          {"name": "a", "type": "INT8", "shape": [1, 4, 4, 8], "quantization": {"scale": [0.05], "zero_point": [-3]}},
          {"name": "b", "type": "INT8", "shape": [1, 1, 1, 8], "quantization": {"scale": [0.02], "zero_point": [4]}},
          {"name": "y", "type": "INT8", "shape": [1, 4, 4, 8], "quantization": {"scale": [0.3], "zero_point": [2]}}],
        "inputs": [0, 1], "outputs": [2], "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
          "builtin_options_type": "DivOptions", "builtin_options": {"fused_activation_function": "NONE"}}]}]})";
    const std::string resize = R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 97,
          "builtin_code": "RESIZE_NEAREST_NEIGHBOR"}],
        "buffers": [{}, {"data": [7, 0, 0, 0, 5, 0, 0, 0]}], "subgraphs": [{"tensors": [
          {"name": "x", "type": "INT8", "shape": [1, 3, 4, 2], "quantization": {"scale": [0.1], "zero_point": [3]}},
          {"name": "size", "type": "INT32", "shape": [2], "buffer": 1},
          {"name": "y", "type": "INT8", "shape": [1, 7, 5, 2], "quantization": {"scale": [0.1], "zero_point": [3]}}],
        "inputs": [0], "outputs": [2], "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
          "builtin_options_type": "ResizeNearestNeighborOptions", "builtin_options": {"align_corners": true}}]}]})";
    // A sum over H at one quantisation saturates; TFLite's interpreter, which stood in before the
    // engine had the kernel, wraps instead, and validate failed the generated code.
    const std::string sum = R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 74, "builtin_code": "SUM"}],
        "buffers": [{}, {"data": [1, 0, 0, 0]}], "subgraphs": [{"tensors": [
          {"name": "x", "type": "INT8", "shape": [1, 4, 5, 3], "quantization": {"scale": [0.02], "zero_point": [3]}},
          {"name": "axes", "type": "INT32", "shape": [1], "buffer": 1},
          {"name": "y", "type": "INT8", "shape": [1, 5, 3], "quantization": {"scale": [0.02], "zero_point": [3]}}],
        "inputs": [0], "outputs": [2], "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
          "builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": false}}]}]})";
    const std::string used =
        "TFLite reference: Corvane exact TFLite reference (integer reference kernels) (validate.reference=exact)";
    for (const auto& [name, json] : {std::pair{"div", div}, std::pair{"resize", resize}, std::pair{"sum", sum}}) {
        SCOPED_TRACE(name);
        corvane::testing_support::TempDir work;
        const fs::path model = work.path() / (std::string(name) + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
        const auto run = generate_jobs::validate_on_host(model, work.path());
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(contains(run.out, used)) << run.out;
        EXPECT_TRUE(contains(run.out, "Validation passed: x-cross max_lsb=0")) << run.out;
    }
}
