// TFLite FULLY_CONNECTED over more rows than its batch of one, and L2_NORMALIZATION, against
// TensorFlow Lite Micro's own outputs: a fully connected layer without keep_num_dims flattens its
// input into numel / K rows of the weights' K inputs (a batch above one, or rows beyond the
// batch), generated and run on the host (int8 byte for byte, float within 1e-5); the ONNX export
// of such layers (keeping their axes too) and of L2_NORMALIZATION, whose norm has TFLite's lower
// bound of 1e-6, run in ONNX Runtime as TFLite Micro runs the model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <onnx/onnx_pb.h>

#include "e2e/cached_onnx_runs.hpp"
#include "e2e/generate/generate_jobs.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/reference_runners.hpp"

// A named namespace: the unity build packs this file beside others with file-local names of their own.
namespace fc_rows_test {

namespace fs = std::filesystem;
using namespace generate_jobs;

const fs::path kTflm = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

std::int64_t count(const std::vector<int>& shape) {
    std::int64_t n = 1;
    for (int d : shape) n *= d;
    return n;
}

template <typename T>
std::string bytes_json(const std::vector<T>& v) {
    std::vector<int> b;
    for (const T& x : v) {
        unsigned char raw[sizeof(T)];
        std::memcpy(raw, &x, sizeof(T));
        for (unsigned char c : raw) b.push_back(c);
    }
    return json_list(b);
}

// One operator: FULLY_CONNECTED (weights (units, k), a bias) or L2_NORMALIZATION; float32 or int8.
struct Case {
    std::string name, op;  // op FC or L2
    bool int8 = false;
    std::vector<int> in, out;
    int units = 0, k = 0;
    bool keep_num_dims = false;
    std::string activation = "NONE";
};

std::string model_json(const Case& c) {
    const std::string type = c.int8 ? "INT8" : "FLOAT32";
    const std::string in_q = c.int8 ? R"(, "quantization": {"scale": [0.05], "zero_point": [-3]})" : "";
    if (c.op == "L2") {
        const std::string out_q = c.int8 ? R"(, "quantization": {"scale": [0.0078125], "zero_point": [0]})" : "";
        return R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 11, "builtin_code": "L2_NORMALIZATION"}],
            "buffers": [{}], "subgraphs": [{"tensors": [{"name": "x", "type": ")" + type + R"(", "shape": )" + json_list(c.in) +
               in_q + R"(}, {"name": "y", "type": ")" + type + R"(", "shape": )" + json_list(c.out) + out_q +
               R"(}], "inputs": [0], "outputs": [1], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1],
            "builtin_options_type": "L2NormOptions", "builtin_options": {}}]}]})";
    }
    const int n = c.units * c.k;
    std::string weights, bias;
    if (c.int8) {
        std::vector<std::int8_t> w(static_cast<std::size_t>(n));
        std::vector<std::int32_t> b(static_cast<std::size_t>(c.units));
        for (int i = 0; i < n; ++i) w[static_cast<std::size_t>(i)] = static_cast<std::int8_t>(i % 7 - 3);
        for (int i = 0; i < c.units; ++i) b[static_cast<std::size_t>(i)] = 40 * i - 90;
        weights = bytes_json(w);
        bias = bytes_json(b);
    } else {
        std::vector<float> w(static_cast<std::size_t>(n)), b(static_cast<std::size_t>(c.units));
        for (int i = 0; i < n; ++i) w[static_cast<std::size_t>(i)] = -1.0f + 2.0f * float(i) / float(n - 1);
        for (int i = 0; i < c.units; ++i) b[static_cast<std::size_t>(i)] = 0.25f * float(i) - 0.5f;
        weights = bytes_json(w);
        bias = bytes_json(b);
    }
    const std::string w_q = c.int8 ? R"(, "quantization": {"scale": [0.02], "zero_point": [0]})" : "";
    const std::string b_q = c.int8 ? R"(, "quantization": {"scale": [0.001], "zero_point": [0]})" : "";
    const std::string out_q = c.int8 ? R"(, "quantization": {"scale": [0.1], "zero_point": [2]})" : "";
    return R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 9, "builtin_code": "FULLY_CONNECTED"}],
        "buffers": [{}, {"data": )" + weights + R"(}, {"data": )" + bias + R"(}],
        "subgraphs": [{"tensors": [{"name": "x", "type": ")" + type + R"(", "shape": )" + json_list(c.in) + in_q + R"(},
           {"name": "w", "type": ")" + type + R"(", "shape": [)" + std::to_string(c.units) + ", " + std::to_string(c.k) +
           R"(], "buffer": 1)" + w_q + R"(},
           {"name": "b", "type": ")" + (c.int8 ? "INT32" : "FLOAT32") + R"(", "shape": [)" + std::to_string(c.units) +
           R"(], "buffer": 2)" + b_q + R"(},
           {"name": "y", "type": ")" + type + R"(", "shape": )" + json_list(c.out) + out_q + R"(}],
        "inputs": [0], "outputs": [3], "operators": [{"opcode_index": 0, "inputs": [0, 1, 2], "outputs": [3],
        "builtin_options_type": "FullyConnectedOptions", "builtin_options": {"keep_num_dims": )" +
           (c.keep_num_dims ? "true" : "false") + R"(, "fused_activation_function": ")" + c.activation + R"("}}]}]})";
}

// The case's model and seeded input written into work; TFLite Micro's output line (hex).
std::string write_and_run_reference(const Case& c, const fs::path& work, std::vector<float>* real_input = nullptr) {
    const fs::path model = work / (c.name + ".tflite");
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(model_json(c)));
    const std::int64_t n = count(c.in);
    std::string raw;
    std::vector<float> real;
    for (std::int64_t i = 0; i < n; ++i) {
        if (c.int8) {
            const auto q = static_cast<std::int8_t>((i * 37 + 11) % 256 - 128);
            raw.push_back(static_cast<char>(q));
            real.push_back(0.05f * float(int(q) + 3));
        } else {
            float v = std::sin(0.37f * float(i) + 0.5f);
            // L2: the first line all zeros, the second below the norm's lower bound (1e-6).
            const std::int64_t depth = c.in.back();
            if (c.op == "L2" && i < depth) v = 0.0f;
            if (c.op == "L2" && i >= depth && i < 2 * depth) v *= 1e-8f;
            char b[4];
            std::memcpy(b, &v, 4);
            raw.append(b, 4);
            real.push_back(v);
        }
    }
    std::ofstream(work / (c.name + ".in.bin"), std::ios::binary) << raw;
    if (real_input) *real_input = real;
    const FrameworkRun fw = framework_run(kTflm, model, work / (c.name + ".in.bin"));
    EXPECT_EQ(fw.status, 0) << fw.out;
    return fw.line;
}

std::vector<float> hex_floats(const std::string& hex) {
    const std::vector<std::uint8_t> b = from_hex(hex);
    std::vector<float> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

// Real values of TFLite Micro's output: int8 codes of scale 0.1 and zero point 2 (FC) or of
// 1/128 and 0 (L2), or the floats.
std::vector<double> reference_values(const Case& c, const std::string& hex) {
    std::vector<double> out;
    if (!c.int8) {
        for (float f : hex_floats(hex)) out.push_back(f);
        return out;
    }
    for (std::uint8_t b : from_hex(hex)) {
        const int q = static_cast<std::int8_t>(b);
        out.push_back(c.op == "L2" ? q / 128.0 : 0.1 * (q - 2));
    }
    return out;
}

// Inputs flattened into numel / K rows: a batch of 2 or 3 beside more axes, and rows beyond the
// batch of one ((1, 8, 15) read as 4 rows of 30); int8 (one with a fused RELU) byte for byte. A
// single row (1, 1, 1, K) that keeps its axes gives the network an output of the model's
// (1, 1, 1, N), TFLite's rule for any input kept so (it was flattened to (1, N)).
TEST(FullyConnectedRows, GeneratedFlatteningEqualsTfliteMicro) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!fs::exists(kTflm)) GTEST_SKIP() << "no " << kTflm;
    const std::vector<Case> cases = {
        {"f_batch2", "FC", false, {2, 4, 5, 3}, {2, 6}, 6, 60},
        {"f_rows4", "FC", false, {1, 8, 15}, {4, 6}, 6, 30},
        {"f_batch2_rows4", "FC", false, {2, 4, 5, 3}, {4, 5}, 5, 30},
        {"f_batch3", "FC", false, {3, 5, 4}, {3, 7}, 7, 20},
        {"q_batch2", "FC", true, {2, 4, 5, 3}, {2, 6}, 6, 60},
        {"q_rows4", "FC", true, {1, 8, 15}, {4, 6}, 6, 30},
        {"q_batch3_relu", "FC", true, {3, 5, 4}, {3, 6}, 6, 20, false, "RELU"},
        {"f_keep_row", "FC", false, {1, 1, 1, 8}, {1, 1, 1, 16}, 16, 8, true},
        {"q_keep_row", "FC", true, {1, 1, 1, 8}, {1, 1, 1, 16}, 16, 8, true},
    };
    const fs::path work = fresh_scratch("fc_rows_generate");
    std::vector<Job> jobs;
    std::vector<std::string> want;
    for (const Case& c : cases) {
        want.push_back(write_and_run_reference(c, work));
        ASSERT_EQ(want.back().size(), std::size_t(2 * count(c.out) * (c.int8 ? 1 : 4))) << c.name;
        jobs.push_back({c.name, work / (c.name + ".tflite"), false, work / c.name, work / (c.name + "_cwd")});
    }
    generate_and_build(jobs, work);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_FALSE(jobs[i].unsupported) << jobs[i].said;
        ASSERT_TRUE(jobs[i].why.empty()) << jobs[i].why.substr(0, 800);
        if (cases[i].keep_num_dims) {
            const std::string output = fmt::format("{}({})", cases[i].int8 ? "int8" : "f32", fmt::join(cases[i].out, "x"));
            const std::string report = slurp(jobs[i].out / "network_generate_report.txt");
            EXPECT_NE(report.find("', " + output + ", "), std::string::npos) << output << "\n" << report.substr(0, 1500);
        }
        const auto got = host_lines(jobs[i], {work / (cases[i].name + ".in.bin")});
        ASSERT_EQ(got.size(), 1u);
        if (cases[i].int8) {
            EXPECT_EQ(got[0], want[i]);
            continue;
        }
        const std::vector<float> g = hex_floats(got[0]), w = hex_floats(want[i]);
        ASSERT_EQ(g.size(), w.size());
        for (std::size_t k = 0; k < g.size(); ++k)
            EXPECT_NEAR(g[k], w[k], 1e-5 * (1.0 + std::fabs(w[k]))) << "element " << k;
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// export-onnx of fully connected layers keeping their axes (batch 1 and 2) or flattening (a batch
// of 2, rows beyond the batch), and of L2_NORMALIZATION (batch 1 and 2, ranks 2 to 4, int8): ONNX
// Runtime on the export, fed the model's real input values, gives TFLite Micro's outputs (float
// within 1e-5; int8 within one output step, the export being in float). The L2 inputs open
// with a line of zeros and a line below the norm's lower bound, where x / max(|x|, 1e-6) and
// x / |x| differ.
TEST(FullyConnectedRows, OnnxExportRunsAsTfliteMicro) {
    if (!fs::exists(kTflm)) GTEST_SKIP() << "no " << kTflm;
    try {
        corvane::find_reference_runner("onnx_runner.js");
    } catch (const std::exception& e) {
        GTEST_SKIP() << e.what();
    }
    struct ExportCase {
        Case c;
        std::vector<std::string> ops;
    };
    const std::vector<ExportCase> cases = {
        {{"keep_batch2", "FC", false, {2, 4, 5, 3}, {2, 4, 5, 6}, 6, 3, true}, {"Reshape", "Reshape", "Gemm", "Reshape", "Reshape"}},
        {{"keep_batch1", "FC", false, {1, 4, 5, 3}, {1, 4, 5, 6}, 6, 3, true}, {"Reshape", "Gemm", "Reshape"}},
        {{"keep_row", "FC", false, {1, 1, 1, 8}, {1, 1, 1, 16}, 16, 8, true}, {}},
        {{"flat_batch2", "FC", false, {2, 4, 5, 3}, {2, 6}, 6, 60}, {}},
        {{"flat_rows4", "FC", false, {1, 8, 15}, {4, 6}, 6, 30}, {}},
        {{"q_keep_batch2", "FC", true, {2, 4, 5, 3}, {2, 4, 5, 6}, 6, 3, true}, {}},
        {{"l2_batch2", "L2", false, {2, 4, 5, 3}, {2, 4, 5, 3}}, {"Reshape", "ReduceL2", "Max", "Div", "Reshape"}},
        {{"l2_batch1", "L2", false, {1, 4, 5, 3}, {1, 4, 5, 3}}, {"ReduceL2", "Max", "Div"}},
        {{"l2_rank3", "L2", false, {2, 7, 4}, {2, 7, 4}}, {}},
        {{"l2_rank2", "L2", false, {3, 5}, {3, 5}}, {}},
        {{"q_l2_batch2", "L2", true, {2, 4, 5, 6}, {2, 4, 5, 6}}, {}},
    };
    const fs::path work = fresh_scratch("fc_rows_export");
    for (const ExportCase& e : cases) {
        const Case& c = e.c;
        SCOPED_TRACE(c.name);
        std::vector<float> real;
        const std::string want_hex = write_and_run_reference(c, work, &real);
        ASSERT_FALSE(want_hex.empty());
        const std::vector<double> want = reference_values(c, want_hex);
        const fs::path out = work / (c.name + "_export");
        const auto r = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"export-onnx", "-m", (work / (c.name + ".tflite")).string(), "--target", "pelmoh7", "-o", out.string()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        fs::path file;
        for (const auto& f : fs::directory_iterator(out))
            if (f.path().extension() == ".onnx") file = f.path();
        ASSERT_FALSE(file.empty()) << r.out;
        onnx::ModelProto proto;
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(proto.ParseFromIstream(&in));
        std::vector<std::string> ops;
        for (const auto& node : proto.graph().node()) ops.push_back(node.op_type());
        if (!e.ops.empty()) {
            EXPECT_EQ(ops, e.ops);
        }
        ASSERT_EQ(proto.graph().input_size(), 1);
        corvane::NdArray x = corvane::NdArray::from_values(real, corvane::NdShape(c.in.begin(), c.in.end()));
        const auto got = corvane::testing_support::cached_onnx_run(file, {{proto.graph().input(0).name(), x}});
        ASSERT_EQ(got.size(), 1u);
        const corvane::NdArray& y = got[0].second;
        EXPECT_EQ(y.shape(), corvane::NdShape(c.out.begin(), c.out.end())) << fmt::format("{}", fmt::join(ops, " "));
        ASSERT_EQ(y.size(), static_cast<std::int64_t>(want.size()));
        // One output step: TFLite Micro's integer kernels round (and approximate the root).
        const double tol_int8 = (c.op == "L2" ? 1.0 / 128.0 : 0.1) + 1e-6;
        for (std::int64_t k = 0; k < y.size(); ++k) {
            const double w = want[static_cast<std::size_t>(k)], v = y.get(k);
            EXPECT_LE(std::fabs(v - w), c.int8 ? tol_int8 : 1e-5 * (1.0 + std::fabs(w)))
                << "element " << k << ": export " << v << ", TFLite Micro " << w;
        }
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace fc_rows_test
