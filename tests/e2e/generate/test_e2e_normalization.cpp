// Layer, Lp and local response normalisation generated, built with the run-time library and run:
// the ONNX project's LayerNormalization and LRN node cases (cut to their first sample) against
// their test_data_set_0 outputs; ONNX LpNormalization models against numpy; TFLite
// L2_NORMALIZATION against TFLite Micro's own outputs (int8 byte for byte, float within 1e-6) and
// LOCAL_RESPONSE_NORMALIZATION against numpy (TensorFlow's window: radius channels each side);
// the nodes refused, by name, with nothing written. The generated C of the node cases and the
// L2 models builds as strict C99 under cc and arm-none-eabi-gcc.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/onnx_model_runs.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_e2e_normalization {

namespace {

namespace fs = std::filesystem;
using namespace generate_jobs;

const fs::path kNodeCases = "/usr/share/libonnx-testdata/data/node";
const fs::path kScript = fs::path(CORVANE_FIXTURES_DIR) / "onnx" / "normalization" / "make_cases.py";
const fs::path kTflm = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

std::vector<float> floats(const std::string& raw) {
    std::vector<float> v(raw.size() / 4);
    std::memcpy(v.data(), raw.data(), v.size() * 4);
    return v;
}

std::vector<float> hex_floats(const std::string& hex) {
    const std::vector<std::uint8_t> b = from_hex(hex);
    return floats(std::string(b.begin(), b.end()));
}

// Every element within atol + rtol * |want|; the first one that is not, named.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, double atol, double rtol) {
    ASSERT_EQ(got.size(), want.size());
    ASSERT_FALSE(want.empty());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_LE(std::fabs(double(got[i]) - double(want[i])), atol + rtol * std::fabs(double(want[i])))
            << "element " << i << ": generated " << got[i] << ", reference " << want[i];
}

// A one-operator TFLite model: L2_NORMALIZATION (float32 or int8) or LOCAL_RESPONSE_NORMALIZATION.
struct TfliteCase {
    std::string name, op, type;  // op L2 or LRN; type FLOAT32 or INT8
    std::vector<int> shape;
    std::string options;  // the operator's options record (JSON)
    float in_scale = 0.05f;
    int in_zero = 3;
    std::string out_quant = R"("scale": [0.0078125], "zero_point": [0])";
};

std::string model_json(const TfliteCase& c) {
    const bool l2 = c.op == "L2";
    const std::string code = l2 ? R"("deprecated_builtin_code": 11, "builtin_code": "L2_NORMALIZATION")"
                                : R"("deprecated_builtin_code": 13, "builtin_code": "LOCAL_RESPONSE_NORMALIZATION")";
    const bool q = c.type == "INT8";
    const std::string in_q = q ? fmt::format(R"(, "quantization": {{"scale": [{}], "zero_point": [{}]}})", c.in_scale, c.in_zero) : "";
    const std::string out_q = q ? R"(, "quantization": {)" + c.out_quant + "}" : "";
    return std::string(R"({"version": 3, "operator_codes": [{)") + code + R"(}], "buffers": [{}], "subgraphs": [{"tensors": [)" +
           R"({"name": "x", "type": ")" + c.type + R"(", "shape": )" + json_list(c.shape) + in_q + R"(}, )" +
           R"({"name": "y", "type": ")" + c.type + R"(", "shape": )" + json_list(c.shape) + out_q + R"(}], )" +
           R"("inputs": [0], "outputs": [1], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1], )" +
           R"("builtin_options_type": ")" + (l2 ? "L2NormOptions" : "LocalResponseNormalizationOptions") +
           R"(", "builtin_options": )" + c.options + "}]}]}";
}

// The LayerNormalization node cases whose normalised axes leave out the batch (the six of axis 0
// normalise across their batch of 2 or 3: OnnxValidate.BatchFormsBesideAConvMatchOnnxRuntime runs
// them), with both LRN cases when `lrn`; sorted.
std::vector<std::string> node_case_names(bool lrn) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kNodeCases)) {
        const std::string n = entry.path().filename().string();
        if (n.find("_expanded") != std::string::npos) continue;
        const bool across_batch = n.find("axis0") != std::string::npos || n == "test_layer_normalization_2d_axis_negative_2" ||
                                  n == "test_layer_normalization_3d_axis_negative_3_epsilon" ||
                                  n == "test_layer_normalization_4d_axis_negative_4";
        if ((n.rfind("test_layer_normalization_", 0) == 0 && !across_batch) ||
            (lrn && (n == "test_lrn" || n == "test_lrn_default")))
            names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t count(const std::vector<int>& shape) {
    std::size_t n = 1;
    for (int d : shape) n *= std::size_t(d);
    return n;
}

}  // namespace

// 13 LayerNormalization cases (axis 1 up to the last, negative and default axes, epsilon 0.1, 2 to
// 4 axes) and both LRN cases; the six LayerNormalization cases of axis 0 normalise across their
// batch of 2 or 3 (a row of the whole input, validated elsewhere): left out. Scale and B are the
// data set's, as initialisers.
TEST(NormalizationModels, OnnxNodeCasesMatchTheirTestData) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!fs::is_directory(kNodeCases)) GTEST_SKIP() << "no " << kNodeCases;
    if (sh("/usr/bin/python3 -c 'import onnx'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with onnx";
    const std::vector<std::string> names = node_case_names(true);
    ASSERT_EQ(names.size(), 15u);
    const fs::path work = fresh_scratch("norm_onnx_nodes");
    std::string cases;
    for (const std::string& n : names) cases += " " + n;
    const Shell made = sh("/usr/bin/python3 " + quoted(kScript) + " " + quoted(kNodeCases) + " " + quoted(work / "m") + cases + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    std::vector<Job> jobs;
    for (const std::string& n : names) jobs.push_back({n, work / "m" / (n + ".onnx"), false, work / n, work / (n + "_cwd")});
    generate_and_build(jobs, work);
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.name);
        ASSERT_NO_FATAL_FAILURE(expect_generated(job));
        const auto got = host_lines(job, {work / "m" / (job.name + ".in.bin")});
        ASSERT_EQ(got.size(), 1u);
        ASSERT_NO_FATAL_FAILURE(expect_close(hex_floats(got[0]), floats(slurp(work / "m" / (job.name + ".out.bin"))), 1e-5, 1e-4));
        EXPECT_EQ(corvane::testing_support::onnx_runs::strict_c99_builds(job.out), "");
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// The 13 LayerNormalization node cases with all three outputs read: Y, Mean and InvStdDev each
// against its test_data_set_0 output; two more keep Y and Mean, or Y and InvStdDev (the node's
// Mean left unnamed), so the layer's third output goes unread.
TEST(NormalizationModels, OnnxLayerNormalizationGivesMeanAndInvStdDev) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!fs::is_directory(kNodeCases)) GTEST_SKIP() << "no " << kNodeCases;
    if (sh("/usr/bin/python3 -c 'import onnx'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with onnx";
    const std::vector<std::string> names = node_case_names(false);
    ASSERT_EQ(names.size(), 13u);
    // (case, the outputs it keeps beside Y)
    std::vector<std::pair<std::string, std::vector<int>>> specs;
    for (const std::string& n : names) specs.push_back({"all:" + n, {1, 2}});
    specs.push_back({"y_mean:test_layer_normalization_4d_axis_negative_2", {1}});
    specs.push_back({"y_inv:test_layer_normalization_3d_axis1_epsilon", {2}});
    const fs::path work = fresh_scratch("norm_onnx_statistics");
    std::vector<Job> jobs;
    for (const auto& [spec, kept] : specs) {
        const fs::path dir = work / spec.substr(0, spec.find(':'));
        const Shell made = sh("/usr/bin/python3 " + quoted(kScript) + " " + quoted(kNodeCases) + " " + quoted(dir) + " " +
                              spec + " 2>&1");
        ASSERT_EQ(made.status, 0) << made.out;
        const std::string n = spec.substr(spec.find(':') + 1);
        const std::string tag = spec.substr(0, spec.find(':')) + "_" + n;
        jobs.push_back({tag, dir / (n + ".onnx"), false, work / tag, work / (tag + "_cwd")});
    }
    generate_and_build(jobs, work);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Job& job = jobs[i];
        SCOPED_TRACE(job.name);
        ASSERT_NO_FATAL_FAILURE(expect_generated(job));
        const fs::path stem = job.model.parent_path() / job.model.stem();
        const auto got = host_lines(job, {stem.string() + ".in.bin"});
        ASSERT_EQ(got.size(), 1 + specs[i].second.size());
        ASSERT_NO_FATAL_FAILURE(expect_close(hex_floats(got[0]), floats(slurp(stem.string() + ".out.bin")), 1e-5, 1e-4));
        for (std::size_t k = 0; k < specs[i].second.size(); ++k) {
            SCOPED_TRACE("output " + std::to_string(specs[i].second[k]));
            const auto want = floats(slurp(stem.string() + ".out" + std::to_string(specs[i].second[k]) + ".bin"));
            ASSERT_NO_FATAL_FAILURE(expect_close(hex_floats(got[1 + k]), want, 1e-5, 1e-4));
        }
        EXPECT_EQ(corvane::testing_support::onnx_runs::strict_c99_builds(job.out), "");
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// p 1 and 2 along the channels, the height and the last axis, each input with a line of zeros
// (numpy: zeros out, as ONNX Runtime gives).
TEST(NormalizationModels, OnnxLpNormalizationEqualsNumpy) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import onnx'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with onnx";
    const std::vector<std::string> specs = {"lp:lp2_channels:2:1", "lp:lp1_channels:1:1", "lp:lp2_height:2:2",
                                            "lp:lp1_last:1:-1", "lp:lp2_last:2:3"};
    const fs::path work = fresh_scratch("norm_onnx_lp");
    std::string cases;
    for (const std::string& s : specs) cases += " " + s;
    const Shell made = sh("/usr/bin/python3 " + quoted(kScript) + " " + quoted(kNodeCases) + " " + quoted(work / "m") + cases + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    std::vector<Job> jobs;
    for (const std::string& s : specs) {
        const std::string n = s.substr(3, s.find(':', 3) - 3);
        jobs.push_back({n, work / "m" / (n + ".onnx"), false, work / n, work / (n + "_cwd")});
    }
    generate_and_build(jobs, work);
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.name);
        ASSERT_NO_FATAL_FAILURE(expect_generated(job));
        const auto got = host_lines(job, {work / "m" / (job.name + ".in.bin")});
        ASSERT_EQ(got.size(), 1u);
        ASSERT_NO_FATAL_FAILURE(expect_close(hex_floats(got[0]), floats(slurp(work / "m" / (job.name + ".out.bin"))), 1e-6, 1e-5));
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// L2_NORMALIZATION as TFLite Micro runs it on seeded inputs: int8 (zero points 3, -128 and 127,
// depths 1 to 40, a line all at the zero point) byte for byte, float within 1e-6.
TEST(NormalizationModels, TfliteL2NormalizationEqualsTfliteMicro) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!fs::exists(kTflm)) GTEST_SKIP() << "no " << kTflm;
    const std::string none = R"({"fused_activation_function": "NONE"})";
    std::vector<TfliteCase> cases = {
        {"l2_f32", "L2", "FLOAT32", {1, 4, 5, 6}, none},
        {"l2_f32_rank2", "L2", "FLOAT32", {1, 17}, none},
        {"l2_i8", "L2", "INT8", {1, 4, 5, 6}, none},
        {"l2_i8_deep", "L2", "INT8", {1, 3, 40}, none, 0.02f, -128},
        {"l2_i8_one", "L2", "INT8", {1, 7, 1}, none, 0.1f, 127},
        {"l2_i8_rank2", "L2", "INT8", {1, 33}, none, 0.5f, 0},
    };
    const fs::path work = fresh_scratch("norm_tflite_l2");
    std::vector<Job> jobs;
    std::vector<std::string> want;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TfliteCase& c = cases[i];
        const fs::path model = work / (c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(model_json(c)));
        const Shell ref = sh(quoted(kTflm) + " " + quoted(model) + " " + std::to_string(11 + i) + " " + quoted(work) + " " + c.name);
        ASSERT_EQ(ref.status, 0) << ref.out;
        const fs::path in = work / ("s" + std::to_string(11 + i) + ".in0.bin");
        ASSERT_TRUE(fs::exists(in)) << ref.out;
        // The first line all at the zero point (a zero norm).
        if (c.type == "INT8") {
            std::string raw = slurp(in);
            const std::size_t depth = std::size_t(c.shape.back());
            for (std::size_t k = 0; k < depth; ++k) raw[k] = char(std::int8_t(c.in_zero));
            std::ofstream(in, std::ios::binary) << raw;
        }
        const FrameworkRun again = framework_run(kTflm, model, in);
        ASSERT_EQ(again.status, 0) << again.out;
        const std::size_t hex_size = 2 * count(c.shape) * (c.type == "INT8" ? 1u : 4u);
        ASSERT_EQ(again.line.size(), hex_size) << again.out;
        want.push_back(again.line);
        jobs.push_back({c.name, model, false, work / c.name, work / (c.name + "_cwd")});
    }
    generate_and_build(jobs, work);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Job& job = jobs[i];
        SCOPED_TRACE(job.name);
        ASSERT_NO_FATAL_FAILURE(expect_generated(job));
        const auto got = host_lines(job, {work / ("s" + std::to_string(11 + i) + ".in0.bin")});
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].size(), 2 * count(cases[i].shape) * (cases[i].type == "INT8" ? 1u : 4u));
        EXPECT_EQ(corvane::testing_support::onnx_runs::strict_c99_builds(job.out), "");
        if (cases[i].type == "INT8")
            EXPECT_EQ(got[0], want[i]);
        else
            ASSERT_NO_FATAL_FAILURE(expect_close(hex_floats(got[0]), hex_floats(want[i]), 1e-6, 1e-6));
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// LOCAL_RESPONSE_NORMALIZATION (float) against numpy: radius 0, 1, 2 and one beyond the channels,
// TensorFlow's sum over c - radius .. c + radius.
TEST(NormalizationModels, TfliteLocalResponseNormalizationEqualsNumpy) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    struct Lrn {
        std::string name;
        std::vector<int> shape;
        int radius;
        double bias, alpha, beta;
    };
    const std::vector<Lrn> cases = {
        {"lrn_r2", {1, 3, 4, 7}, 2, 1.0, 0.5, 0.75},
        {"lrn_r0", {1, 2, 5}, 0, 2.0, 1e-2, 0.5},
        {"lrn_r1", {1, 4, 4, 6}, 1, 0.5, 0.2, 1.0},
        {"lrn_wide", {1, 3, 3, 4}, 6, 1.5, 0.3, 0.6},
    };
    const fs::path work = fresh_scratch("norm_tflite_lrn");
    std::vector<Job> jobs;
    std::vector<std::vector<float>> want;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Lrn& c = cases[i];
        TfliteCase t{c.name, "LRN", "FLOAT32", c.shape,
                     fmt::format(R"({{"radius": {}, "bias": {}, "alpha": {}, "beta": {}}})", c.radius, c.bias, c.alpha, c.beta)};
        const fs::path model = work / (c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(model_json(t)));
        const fs::path in = work / (c.name + ".in.bin"), out = work / (c.name + ".out.bin");
        const std::string script = fmt::format(
            "import numpy as np, sys\n"
            "x = np.random.default_rng({}).uniform(-3, 3, size={}).astype(np.float32)\n"
            "x.tofile('{}')\n"
            "x = x.astype(np.float64)\n"
            "C = x.shape[-1]\n"
            "s = np.stack([np.sum(x[..., max(0, c - {r}):c + {r} + 1] ** 2, axis=-1) for c in range(C)], axis=-1)\n"
            "y = x * (np.float32({}) + np.float32({}) * s) ** -np.float32({})\n"
            "y.astype(np.float32).tofile('{}')\n",
            i + 3, json_list(c.shape), in.string(), c.bias, c.alpha, c.beta, out.string(), fmt::arg("r", c.radius));
        const auto ref = corvane::testing_support::python_script(c.name, script, "");
        ASSERT_TRUE(ref && ref->exited_with(0)) << (ref ? ref->out : "no /usr/bin/python3");
        want.push_back(floats(slurp(out)));
        jobs.push_back({c.name, model, false, work / c.name, work / (c.name + "_cwd")});
    }
    generate_and_build(jobs, work);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(jobs[i].name);
        ASSERT_NO_FATAL_FAILURE(expect_generated(jobs[i]));
        const auto got = host_lines(jobs[i], {work / (cases[i].name + ".in.bin")});
        ASSERT_EQ(got.size(), 1u);
        ASSERT_NO_FATAL_FAILURE(expect_close(hex_floats(got[0]), want[i], 1e-6, 1e-5));
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// What the importer and the layers refuse, by name and reason; no network.c is written.
TEST(NormalizationModels, RefusedNodesAreNamedAndNothingIsWritten) {
    if (sh("/usr/bin/python3 -c 'import onnx'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with onnx";
    const fs::path work = fresh_scratch("norm_refused");
    const Shell made = sh("/usr/bin/python3 " + quoted(kScript) + " " + quoted(kNodeCases) + " " + quoted(work) + " refused 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string l2_relu = model_json({"l2_relu", "L2", "FLOAT32", {1, 2, 6}, R"({"fused_activation_function": "RELU"})"});
    corvane::testing_support::write_bytes(work / "refused_l2_relu.tflite", corvane::testing_support::tflite_from_json(l2_relu));
    // A scalar normalised: a SUM over both axes of (1, 4) that keeps none, then L2_NORMALIZATION.
    const std::string l2_scalar = R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 74, "builtin_code": "SUM"},
          {"deprecated_builtin_code": 11, "builtin_code": "L2_NORMALIZATION"}],
        "buffers": [{}, {"data": [0, 0, 0, 0, 1, 0, 0, 0]}], "subgraphs": [{"tensors": [
          {"name": "x", "type": "FLOAT32", "shape": [1, 4]}, {"name": "axes", "type": "INT32", "shape": [2], "buffer": 1},
          {"name": "s", "type": "FLOAT32", "shape": []}, {"name": "y", "type": "FLOAT32", "shape": []}],
        "inputs": [0], "outputs": [3], "operators": [
          {"opcode_index": 0, "inputs": [0, 1], "outputs": [2], "builtin_options_type": "ReducerOptions",
           "builtin_options": {"keep_dims": false}},
          {"opcode_index": 1, "inputs": [2], "outputs": [3], "builtin_options_type": "L2NormOptions", "builtin_options": {}}]}]})";
    corvane::testing_support::write_bytes(work / "refused_l2_scalar.tflite", corvane::testing_support::tflite_from_json(l2_scalar));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ln_stash.onnx", "NOT IMPLEMENTED: LayerNormalization node ln_stash: stash_type 11 (only 1, statistics in "
                          "float32, is supported)"},
        {"ln_scale.onnx", "E010(InvalidModelError): LayerNormalization ln_scale: its Scale of shape (3, 5) does not "
                          "broadcast over the normalised shape (4, 5)"},
        {"ln_axis.onnx", "E010(InvalidModelError): LayerNormalization ln_axis: axis 4 is out of range for its input"},
        // Import errors name the file between the kind and the reason.
        {"lp_p3.onnx", "E010(InvalidModelError): " + (work / "refused_lp_p3.onnx").string() +
                           ": LpNormalization node lp_p3: p = 3 (1 or 2 expected)"},
        {"lrn_size0.onnx", "E010(InvalidModelError): " + (work / "refused_lrn_size0.onnx").string() +
                               ": LRN node lrn_size0: size 0 is below 1"},
        {"l2_relu.tflite", "NOT IMPLEMENTED: Operator 0 (L2_NORMALIZATION) with a fused activation (the framework runs "
                           "none)"},
        {"l2_scalar.tflite", "E010(InvalidModelError): " + (work / "refused_l2_scalar.tflite").string() +
                             ": Normalization normalization_1: its input is a scalar (rank 0), which has no axis to "
                             "normalise along; TFLite's L2_NORMALIZATION computes no value for one"},
    };
    for (const auto& [name, said] : cases) {
        SCOPED_TRACE(name);
        const fs::path out = work / (name + "_out");
        expect_generate_refuses(work, work / ("refused_" + name), out, said);
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace unity_test_e2e_normalization
