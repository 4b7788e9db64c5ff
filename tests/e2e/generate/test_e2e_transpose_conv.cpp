// Transposed convolutions end to end: one-operator TFLite TRANSPOSE_CONV models written with
// flatc (at a batch of one and above), generated through both interfaces, built with the
// run-time library and run. Float
// outputs are compared with a transposed convolution written in its scatter form in numpy
// (transpose_conv_models.py, not the split the tool makes) within 1e-5; int8 outputs (per-channel
// weights, input and output zero points not 0) byte for byte with TensorFlow Lite Micro's
// reference kernels. Bad models stop with their reason and leave no output behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "unit/support/error_text.hpp"

namespace fs = std::filesystem;
using namespace generate_jobs;

namespace {

const fs::path kRunner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
// The check scripts' ONNX Runtime runs go through the tests' result cache (onnx_runs_cache.py).
const std::string kOnnxRunsCacheImport =
    "import sys\nsys.path.insert(0, '" + std::string(CORVANE_FIXTURES_DIR) + "/onnx')\nimport onnx_runs_cache\n";
const std::string kScript = std::string(CORVANE_SOURCE_DIR) + "/tests/e2e/generate/transpose_conv_models.py";

struct Geometry {
    std::string name;
    std::vector<int> input;  // N, H, W, C
    int filters;
    std::vector<int> filter, stride;
    std::string padding;
    std::vector<int> output;  // requested H, W; empty: the natural size
    bool bias;
    std::string activation = "NONE";
    int w_zp = 128;  // uint8 models: the weights' zero point
};

// The layers the split makes for each geometry are named in the comment.
const std::vector<Geometry> kGeometries = {
    // upsample + convolution
    {"s2_k3_same_bias", {1, 4, 5, 3}, 8, {3, 3}, {2, 2}, "SAME", {}, true},
    // convolution alone (stride 1), one input channel
    {"s1_k3_valid_1to3", {1, 5, 5, 1}, 3, {3, 3}, {1, 1}, "VALID", {}, false},
    {"s2_k2_valid", {1, 4, 4, 3}, 8, {2, 2}, {2, 2}, "VALID", {}, true},
    {"s1_k2_same_1to3", {1, 5, 6, 1}, 3, {2, 2}, {1, 1}, "SAME", {}, true},
    // an output larger than the windows reach: a pad before the convolution, the bias there
    {"s2_k3_valid_larger", {1, 4, 4, 3}, 8, {3, 3}, {2, 2}, "VALID", {11, 10}, true},
    // an output smaller than the natural one: a crop after the convolution
    {"s2_k3_valid_smaller", {1, 4, 4, 3}, 8, {3, 3}, {2, 2}, "VALID", {5, 6}, false},
    {"s21_k32_same", {1, 3, 4, 3}, 8, {3, 2}, {2, 1}, "SAME", {}, true},
    {"s2_k3_same_relu", {1, 4, 4, 3}, 8, {3, 3}, {2, 2}, "SAME", {}, true, "RELU"},
    {"s2_k2_same_relu6_1to3", {1, 4, 4, 1}, 3, {2, 2}, {2, 2}, "SAME", {}, false, "RELU6"},
};

// A batch above one: every sample through the whole chain (upsample, pad, convolution, crop).
const std::vector<Geometry> kBatchGeometries = {
    {"b2_s2_k3_same_bias", {2, 4, 5, 3}, 8, {3, 3}, {2, 2}, "SAME", {}, true},
    {"b3_s1_k3_valid_1to3", {3, 5, 5, 1}, 3, {3, 3}, {1, 1}, "VALID", {}, false},
    {"b2_s2_k3_valid_larger", {2, 4, 4, 3}, 8, {3, 3}, {2, 2}, "VALID", {11, 10}, true},
    {"b2_s2_k3_valid_smaller", {2, 4, 4, 3}, 8, {3, 3}, {2, 2}, "VALID", {5, 6}, false, "RELU"},
};

std::string cases_json(const std::string& type, const std::vector<Geometry>& geometries = kGeometries) {
    auto list = [](const std::vector<int>& v) {
        std::string s = "[";
        for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
        return s + "]";
    };
    std::string s = "[";
    int seed = 1;
    for (const Geometry& g : geometries) {
        if (s.size() > 1) s += ",";
        s += R"({"name":")" + type + "_" + g.name + R"(","type":")" + type + R"(","input":)" + list(g.input) +
             R"(,"filters":)" + std::to_string(g.filters) + R"(,"filter":)" + list(g.filter) + R"(,"stride":)" +
             list(g.stride) + R"(,"padding":")" + g.padding + R"(","output":)" + (g.output.empty() ? "null" : list(g.output)) +
             R"(,"bias":)" + (g.bias ? "true" : "false") + R"(,"activation":")" + g.activation + R"(","seed":)" +
             std::to_string(seed++) + (type == "uint8" ? R"(,"w_zp":)" + std::to_string(g.w_zp) : std::string()) + "}";
    }
    return s + "]";
}

std::vector<float> floats(const std::vector<std::uint8_t>& bytes) {
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

std::vector<float> read_floats(const fs::path& file) {
    std::ifstream f(file, std::ios::binary);
    return floats(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {}));
}

std::string byte_hex(std::uint8_t b) {
    const char* digits = "0123456789abcdef";
    return {digits[b >> 4], digits[b & 15]};
}

// A host run's float output (`ran`: what the program printed) against the numpy reference.
void expect_near_reference(const std::vector<float>& out, const std::vector<float>& want, const std::string& ran) {
    ASSERT_FALSE(out.empty()) << ran.substr(0, 300);
    ASSERT_EQ(out.size(), want.size()) << ran.substr(0, 300);
    double worst = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) worst = std::max(worst, double(std::fabs(out[i] - want[i])));
    EXPECT_LE(worst, 1e-5);
}

// The generated sources of each lite job build strictly for the Cortex-M4 (compile only).
void expect_strict_cortex_m4_builds(const std::vector<Job>& jobs) {
    if (sh("command -v arm-none-eabi-gcc").status != 0) return;
    for (const Job& job : jobs) {
        if (job.legacy || !job.why.empty()) continue;
        SCOPED_TRACE(job.name + " (arm-none-eabi-gcc)");
        std::string sources;
        for (const char* f : {"network.c", "network_lite.c", "network_data.c", "network_data_params.c"})
            if (fs::exists(job.out / f)) sources += " " + quoted(job.out / f);
        const Shell built = sh("cd " + quoted(job.cwd) + " && arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -O2 -std=c99 "
                               "-Wall -Wextra -Werror -I" + quoted(job.out / "corvane_rt" / "include") + " -I" +
                               quoted(job.out) + " -c" + sources);
        EXPECT_EQ(built.status, 0) << built.out.substr(0, 1500);
        EXPECT_TRUE(built.out.empty()) << built.out.substr(0, 1500);
    }
}

}  // namespace

TEST(TransposeConvModels, FloatMatchesTheScatterFormAndInt8TfliteMicrosBytes) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const bool with_int8 = fs::exists(kRunner);
    const fs::path work = fresh_scratch("tconv");
    std::vector<std::string> names;
    for (const std::string type : {"float", "int8"}) {
        if (type == "int8" && !with_int8) continue;
        std::vector<Geometry> geometries = kGeometries;
        geometries.insert(geometries.end(), kBatchGeometries.begin(), kBatchGeometries.end());
        std::ofstream(work / (type + ".cases.json")) << cases_json(type, geometries);
        const Shell made = sh("/usr/bin/python3 '" + kScript + "' '" + (work / (type + ".cases.json")).string() + "' '" +
                              work.string() + "'");
        ASSERT_EQ(made.status, 0) << made.out;
        for (const Geometry& g : geometries) names.push_back(type + "_" + g.name);
    }
    std::vector<Job> jobs;
    for (const std::string& name : names) {
        corvane::testing_support::write_bytes(work / (name + ".tflite"),
                                              corvane::testing_support::tflite_from_json(slurp(work / (name + ".json"))));
        add_jobs(jobs, name, work / (name + ".tflite"), work);
    }
    generate_and_build(jobs, work);
    for (const std::string& name : names) {
        const fs::path input = work / (name + ".in.bin");
        std::string want_hex;
        std::vector<float> want;
        if (name.starts_with("int8")) {
            const FrameworkRun ref = framework_run(kRunner, work / (name + ".tflite"), input);
            ASSERT_EQ(ref.status, 0) << name << ": " << ref.out;
            ASSERT_EQ(ref.lines.size(), 1u) << name << ": " << ref.out;
            want_hex = ref.line;
        } else {
            want = read_floats(work / (name + ".want.bin"));
        }
        for (const Job& job : jobs) {
            if (job.name != name) continue;
            SCOPED_TRACE(name + (job.legacy ? " (legacy interface)" : " (lite interface)"));
            ASSERT_TRUE(job.why.empty() && !job.unsupported) << job.said.substr(0, 600) << job.why.substr(0, 600);
            const Shell ran = sh("'" + (job.out / "host").string() + "' '" + input.string() + "'");
            ASSERT_EQ(ran.status, 0) << ran.out;
            const std::string got = ran.out.substr(0, ran.out.find('\n'));
            if (!want_hex.empty()) {
                EXPECT_EQ(got, want_hex);
                continue;
            }
            expect_near_reference(floats(from_hex(got)), want, ran.out);
        }
    }
    expect_strict_cortex_m4_builds(jobs);
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// Legacy uint8 models (uint8 activations, weights of one scale and a zero point): the split's
// convolution has no unsigned kernel and runs on its signed twin, the interface stays uint8. With
// weights of zero point 128 the model is TensorFlow Lite Micro's int8 twin (every code less 128),
// whose bytes it must give, and which numpy's integer arithmetic (transpose_conv_models.py) must
// give too; with other zero points (weights past int8 once it is off) numpy's bytes.
TEST(TransposeConvModels, Uint8ModelsGiveTheFrameworksBytes) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no " << kRunner;
    const fs::path work = fresh_scratch("tconv_u8");
    std::vector<Geometry> geometries = kGeometries;
    geometries.push_back(kBatchGeometries.front());
    for (Geometry g : {kGeometries[0], kGeometries[4], kGeometries[7]}) {
        g.name += "_wide";
        g.w_zp = 100;
        geometries.push_back(g);
    }
    std::ofstream(work / "cases.json") << cases_json("uint8", geometries);
    const Shell made = sh("/usr/bin/python3 '" + kScript + "' '" + (work / "cases.json").string() + "' '" + work.string() + "'");
    ASSERT_EQ(made.status, 0) << made.out;
    std::vector<Job> jobs;
    for (const Geometry& g : geometries) {
        const std::string name = "uint8_" + g.name;
        for (const std::string& m : {name, name + "_twin"})
            corvane::testing_support::write_bytes(work / (m + ".tflite"),
                                                  corvane::testing_support::tflite_from_json(slurp(work / (m + ".json"))));
        add_jobs(jobs, name, work / (name + ".tflite"), work);
    }
    generate_and_build(jobs, work);
    for (const Geometry& g : geometries) {
        const std::string name = "uint8_" + g.name;
        SCOPED_TRACE(name);
        std::string want;
        for (std::uint8_t b : corvane::testing_support::read_bytes(work / (name + ".want.bin"))) want += byte_hex(b);
        if (g.w_zp == 128) {
            const FrameworkRun ref = framework_run(kRunner, work / (name + "_twin.tflite"), work / (name + "_twin.in.bin"));
            ASSERT_EQ(ref.status, 0) << ref.out;
            ASSERT_EQ(ref.lines.size(), 1u) << ref.out;
            std::string flipped;
            for (std::uint8_t b : from_hex(ref.line)) flipped += byte_hex(std::uint8_t(b ^ 0x80));
            ASSERT_EQ(want, flipped) << "numpy's integer arithmetic against TensorFlow Lite Micro's";
        }
        // Not every output is the zero point or a saturated code.
        EXPECT_GT(std::set<std::string>({want.substr(0, 2), want.substr(2, 2), want.substr(8, 2), want.substr(14, 2)}).size(), 2u);
        for (const Job& job : jobs) {
            if (job.name != name) continue;
            SCOPED_TRACE(job.legacy ? "legacy interface" : "lite interface");
            ASSERT_TRUE(job.why.empty() && !job.unsupported) << job.said.substr(0, 600) << job.why.substr(0, 600);
            const std::string net = slurp(job.out / "network.c") + slurp(job.out / "network_lite.c");
            if (g.w_zp != 128) {
                EXPECT_NE(net.find("forward_conv2d_integer_SASA"), std::string::npos);
            }
            const Shell ran = sh("'" + (job.out / "host").string() + "' '" + (work / (name + ".in.bin")).string() + "'");
            ASSERT_EQ(ran.status, 0) << ran.out;
            EXPECT_EQ(ran.out.substr(0, ran.out.find('\n')), want);
        }
    }
    expect_strict_cortex_m4_builds(jobs);
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// export-onnx of the float models: the ONNX checker takes the written file and ONNX Runtime on it
// gives the scatter form's outputs within 1e-5.
TEST(TransposeConvModels, ExportedModelsRunInOnnxRuntimeAsTheScatterForm) {
    if (sh("/usr/bin/python3 -c 'import numpy, onnx'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with onnx";
    const fs::path runner = fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "onnx_runner.js";
    if (!fs::exists(fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "node_modules")) GTEST_SKIP() << "no npm runners";
    const fs::path work = fresh_scratch("tconv_export");
    std::ofstream(work / "float.cases.json") << cases_json("float");
    const Shell made = sh("/usr/bin/python3 '" + kScript + "' '" + (work / "float.cases.json").string() + "' '" +
                          work.string() + "'");
    ASSERT_EQ(made.status, 0) << made.out;
    std::ofstream(work / "check.py") << kOnnxRunsCacheImport << R"(import json, sys
import numpy as np, onnx
model_file, x_file, want_file, runner, work = sys.argv[1:6]
m = onnx.load(model_file)
onnx.checker.check_model(m, full_check=True)
name = m.graph.input[0].name
shape = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
np.save(work + '/x.npy', np.fromfile(x_file, np.float32).reshape(shape))
r = onnx_runs_cache.run(['node', runner, 'run', model_file, '--input', name + '=' + work + '/x.npy', '--output-dir', work])
if r.returncode: sys.exit('onnx_runner: ' + r.stderr)
got = np.load(json.loads(r.stdout)['outputs'][0]['file']).astype(np.float64).ravel()
want = np.fromfile(want_file, np.float32).astype(np.float64)
if got.size != want.size: sys.exit('sizes %d and %d' % (got.size, want.size))
print('maxabs', float(np.max(np.abs(got - want))))
)";
    for (const Geometry& g : kGeometries) {
        const std::string name = "float_" + g.name;
        SCOPED_TRACE(name);
        corvane::testing_support::write_bytes(work / (name + ".tflite"),
                                              corvane::testing_support::tflite_from_json(slurp(work / (name + ".json"))));
        const fs::path out = work / (name + "_onnx");
        const Shell exported = sh("cd '" + work.string() + "' && '" + std::string(CORVANE_PROGRAM) + "' export-onnx -m '" +
                                  (work / (name + ".tflite")).string() + "' --target pelmoh7 -o '" + out.string() + "'");
        // An output larger than the windows reach needs an output padding ONNX refuses: said, not written.
        if (g.name == "s2_k3_valid_larger") {
            EXPECT_NE(exported.status, 0) << exported.out;
            EXPECT_NE(exported.out.find("NOT IMPLEMENTED: " + (work / (name + ".tflite")).string() +
                                        ": ONNX export of ConvTranspose"),
                      std::string::npos)
                << exported.out;
            EXPECT_NE(exported.out.find("is not below its stride 2"), std::string::npos) << exported.out;
            EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << "files left in " << out;
            continue;
        }
        ASSERT_EQ(exported.status, 0) << exported.out;
        fs::path onnx_file;
        for (const auto& e : fs::directory_iterator(out))
            if (e.path().extension() == ".onnx") onnx_file = e.path();
        ASSERT_FALSE(onnx_file.empty()) << exported.out;
        const Shell check = sh("/usr/bin/python3 '" + (work / "check.py").string() + "' '" + onnx_file.string() + "' '" +
                               (work / (name + ".in.bin")).string() + "' '" + (work / (name + ".want.bin")).string() +
                               "' '" + runner.string() + "' '" + out.string() + "'");
        ASSERT_EQ(check.status, 0) << check.out;
        const auto at = check.out.find("maxabs ");
        ASSERT_NE(at, std::string::npos) << check.out;
        EXPECT_LE(std::stod(check.out.substr(at + 7)), 1e-5) << check.out;
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// The checks a user runs: `validate --mode host` of float models against Arm NN's reference
// backend (its parser reads TRANSPOSE_CONV without a bias only, and says so for one with a bias),
// and `validate --mode target` of an int8 model on the emulated Cortex-M4 against TensorFlow Lite
// Micro's outputs for the same input: max_lsb 0.
TEST(TransposeConvModels, ValidateOnTheHostAndOnTheBoard) {
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const fs::path work = fresh_scratch("tconv_val");
    std::ofstream(work / "cases.json")
        << R"([{"name":"f_nobias","type":"float","input":[1,4,4,3],"filters":8,"filter":[3,3],"stride":[2,2],)"
           R"("padding":"VALID","output":[5,6],"bias":false},)"
           R"({"name":"f_bias","type":"float","input":[1,4,5,3],"filters":8,"filter":[3,3],"stride":[2,2],)"
           R"("padding":"SAME","output":null,"bias":true},)"
           R"({"name":"q_bias","type":"int8","input":[1,4,5,3],"filters":8,"filter":[3,3],"stride":[2,2],)"
           R"("padding":"SAME","output":null,"bias":true,"activation":"RELU"},)"
           R"({"name":"q_1x1","type":"int8","input":[1,3,4,5],"filters":4,"filter":[1,1],"stride":[1,2],)"
           R"("padding":"SAME","output":null,"bias":true}])";
    const Shell made = sh("/usr/bin/python3 '" + kScript + "' '" + (work / "cases.json").string() + "' '" + work.string() + "'");
    ASSERT_EQ(made.status, 0) << made.out;
    for (const char* name : {"f_nobias", "f_bias", "q_bias", "q_1x1"})
        corvane::testing_support::write_bytes(work / (std::string(name) + ".tflite"),
                                              corvane::testing_support::tflite_from_json(slurp(work / (std::string(name) + ".json"))));
    const fs::path armnn = fs::path(CORVANE_BINARY_DIR) / "reference" / "armnn_tflite_runner";
    if (fs::exists(armnn)) {
        fs::create_directories(work / "h1");
        const Shell ok = validate_on_host(work / "f_nobias.tflite", work / "h1", {"--validate.reference=armnn"});
        ASSERT_EQ(ok.status, 0) << ok.out;
        EXPECT_NE(ok.out.find("TFLite reference: Arm NN"), std::string::npos) << ok.out;
        const auto at = ok.out.find("L2 relative error of output #1: ");
        ASSERT_NE(at, std::string::npos) << ok.out;
        EXPECT_LE(std::stod(ok.out.substr(at + 33)), 1e-6) << ok.out;
        fs::create_directories(work / "h2");
        const Shell declined = validate_on_host(work / "f_bias.tflite", work / "h2", {"--validate.reference=armnn"});
        EXPECT_NE(declined.out.find("ParseTransposeConv"), std::string::npos) << declined.out;
    }
    if (fs::exists(kRunner) && sh("command -v arm-none-eabi-gcc && command -v qemu-system-arm").status == 0) {
        // A 1x1 filter at stride (1, 2): the upsampled input is a column short of the output, which
        // the Cortex-M4 kernel's 1x1 path read as one grid (max_lsb 189 on a 27x12 output).
        for (const auto& [name, in_shape, out_shape] : std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"q_bias", "1, 4, 5, 3", "1, 8, 10, 8"}, {"q_1x1", "1, 3, 4, 5", "1, 3, 8, 4"}}) {
            SCOPED_TRACE(name);
            const FrameworkRun ref = framework_run(kRunner, work / (name + ".tflite"), work / (name + ".in.bin"));
            ASSERT_EQ(ref.status, 0) << ref.out;
            ASSERT_EQ(ref.lines.size(), 1u) << ref.out;
            std::ofstream(work / (name + ".ref.hex")) << ref.line;
            const Shell npy = sh("cd '" + work.string() + "' && /usr/bin/python3 -c \"import numpy as np\n"
                                 "np.save('" + name + ".in.npy', np.fromfile('" + name + ".in.bin', np.int8).reshape(" + in_shape + "))\n"
                                 "np.save('" + name + ".out.npy', np.frombuffer(bytes.fromhex(open('" + name +
                                 ".ref.hex').read()), np.int8).reshape(" + out_shape + "))\"");
            ASSERT_EQ(npy.status, 0) << npy.out;
            const auto run = corvane::testing_support::run_program(
                CORVANE_PROGRAM,
                {"validate", "--mode", "target", "--target", "pelmof4", "-m", (work / (name + ".tflite")).string(), "-o",
                 (work / ("t_" + name) / "o").string(), "-w", (work / ("t_" + name) / "w").string(), "--valinput",
                 (work / (name + ".in.npy")).string(), "--valoutput", (work / (name + ".out.npy")).string()},
                work.string());
            ASSERT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_NE(run.out.find("Running the generated C model on the mps2-an386 Cortex-M4"), std::string::npos) << run.out;
            const auto report = run.out.find("Accuracy report #1 for the generated target C-model");
            ASSERT_NE(report, std::string::npos) << run.out;
            EXPECT_NE(run.out.find("max_lsb=0 ", report), std::string::npos) << run.out;
            EXPECT_LT(run.out.find("max_lsb=0 ", report), run.out.find("Accuracy report #1 for the reference model")) << run.out;
        }
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// Keras transposed convolutions (keras_transpose_conv_models.py, .h5 files as Keras 2 saves
// them): Conv2DTranspose same and valid, strides 2 and 3, output_padding on one axis and on both,
// a relu, no bias; Conv1DTranspose same and valid; dilation 2 (2-D) and 3 (1-D); a
// QConv2DTranspose whose kernel quantiser makes 4-bit steps. Generated through both interfaces
// and run on the host, the outputs must equal numpy's scatter form over the output size Keras
// gives within 1e-5; the sources build strictly for the Cortex-M4, and two of them run there
// (qemu) with an L2 relative error of at most 1e-6 against numpy. The one-dimensional layers
// exported to ONNX run in ONNX Runtime as numpy's scatter form.
TEST(TransposeConvModels, KerasLayersMatchNumpysScatterForm) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy, h5py'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy and h5py";
    const fs::path work = fresh_scratch("tconv_keras");
    const std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/e2e/generate/keras_transpose_conv_models.py";
    const Shell made = sh("/usr/bin/python3 '" + script + "' '" + work.string() + "'");
    ASSERT_EQ(made.status, 0) << made.out;
    std::vector<std::string> names;
    for (std::istringstream lines(made.out); !lines.eof();) {
        std::string line;
        std::getline(lines, line);
        if (!line.empty()) names.push_back(line);
    }
    ASSERT_EQ(names.size(), 9u) << made.out;
    std::vector<Job> jobs;
    for (const std::string& name : names) add_jobs(jobs, name, work / (name + ".h5"), work);
    generate_and_build(jobs, work);
    for (const std::string& name : names) {
        const std::vector<float> want = read_floats(work / (name + ".want.bin"));
        for (const Job& job : jobs) {
            if (job.name != name) continue;
            SCOPED_TRACE(name + (job.legacy ? " (legacy interface)" : " (lite interface)"));
            ASSERT_TRUE(job.why.empty() && !job.unsupported) << job.said.substr(0, 1500) << job.why.substr(0, 600);
            const Shell ran = sh("'" + (job.out / "host").string() + "' '" + (work / (name + ".in.bin")).string() + "'");
            ASSERT_EQ(ran.status, 0) << ran.out;
            expect_near_reference(floats(from_hex(ran.out.substr(0, ran.out.find('\n')))), want, ran.out);
        }
    }
    expect_strict_cortex_m4_builds(jobs);
    // export-onnx of the one-dimensional layers: a ConvTranspose node of one spatial axis between
    // rank-3 transposes, which the ONNX checker takes and ONNX Runtime runs as numpy's scatter form.
    const fs::path runner = fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "onnx_runner.js";
    if (sh("/usr/bin/python3 -c 'import onnx'").status == 0 &&
        fs::exists(fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "node_modules")) {
        std::ofstream(work / "check_export.py") << kOnnxRunsCacheImport << R"(import json, sys
import numpy as np, onnx
model_file, x_file, want_file, runner, work = sys.argv[1:6]
m = onnx.load(model_file)
onnx.checker.check_model(m, full_check=True)
for n in m.graph.node:
    if n.op_type == 'ConvTranspose':
        ks = [list(a.ints) for a in n.attribute if a.name == 'kernel_shape'][0]
        if len(ks) != 1: sys.exit('kernel_shape %s' % ks)
r = onnx_runs_cache.run(['node', runner, 'run', model_file, '--input', m.graph.input[0].name + '=' + x_file,
                         '--output-dir', work])
if r.returncode: sys.exit('onnx_runner: ' + r.stderr)
got = np.load(json.loads(r.stdout)['outputs'][0]['file'])
want = np.load(want_file)
if got.shape != want.shape: sys.exit('shapes %s and %s' % (got.shape, want.shape))
print('maxabs', float(np.max(np.abs(got.astype(np.float64) - want))))
)";
        for (const char* name : {"k1d_same_s2", "k1d_valid_s1", "k1d_valid_d3"}) {
            SCOPED_TRACE(std::string(name) + " (export-onnx)");
            const fs::path out = work / (std::string("e_") + name);
            const auto exported = corvane::testing_support::run_program(
                CORVANE_PROGRAM, {"export-onnx", "-m", (work / (std::string(name) + ".h5")).string(), "--target", "pelmoh7",
                                  "-o", out.string()}, work.string());
            ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
            const fs::path file = out / (std::string(name) + "_OE_3.3.1.onnx");
            ASSERT_TRUE(fs::exists(file)) << exported.out;
            const Shell check = sh("/usr/bin/python3 " + quoted(work / "check_export.py") + " " + quoted(file) + " " +
                                   quoted(work / (std::string(name) + ".in.npy")) + " " +
                                   quoted(work / (std::string(name) + ".want.npy")) + " " + quoted(runner) + " " +
                                   quoted(out));
            ASSERT_EQ(check.status, 0) << check.out;
            const auto at = check.out.find("maxabs ");
            ASSERT_NE(at, std::string::npos) << check.out;
            EXPECT_LE(std::stod(check.out.substr(at + 7)), 1e-5) << check.out;
        }
    }
    // `validate` takes the float reference of these layers from keras_reference.py (a scatter
    // form of its own, a QKeras kernel quantised by its own quantized_bits), one- and
    // two-dimensional, dilated.
    for (const char* name : {"k2d_valid_s2_op1_relu", "k1d_same_s2", "k2d_same_d2", "q2d_bits4"}) {
        SCOPED_TRACE(std::string(name) + " (validate)");
        fs::create_directories(work / (std::string("v_") + name));
        const Shell v = validate_on_host(work / (std::string(name) + ".h5"), work / (std::string("v_") + name));
        EXPECT_EQ(v.status, 0) << v.out.substr(0, 3000);
        EXPECT_NE(v.out.find("Keras reference: keras_reference.py"), std::string::npos) << v.out.substr(0, 3000);
        EXPECT_NE(v.out.find("Validation passed"), std::string::npos) << v.out.substr(0, 3000);
    }
    // On the Cortex-M4 (qemu), against the numpy outputs.
    if (sh("command -v arm-none-eabi-gcc && command -v qemu-system-arm").status == 0)
        for (const char* name : {"k2d_valid_s2_op1_relu", "k1d_same_s2"}) {
            SCOPED_TRACE(std::string(name) + " (Cortex-M4)");
            const fs::path t = work / (std::string("t_") + name);
            const auto run = corvane::testing_support::run_program(
                CORVANE_PROGRAM,
                {"validate", "--mode", "target", "--target", "pelmof4", "-m", (work / (std::string(name) + ".h5")).string(),
                 "-o", (t / "o").string(), "-w", (t / "w").string(), "--valinput",
                 (work / (std::string(name) + ".in.npy")).string(), "--valoutput",
                 (work / (std::string(name) + ".want.npy")).string()},
                work.string());
            ASSERT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_NE(run.out.find("Running the generated C model on the mps2-an386 Cortex-M4"), std::string::npos) << run.out;
            const auto at = run.out.find("Validation passed: c-model l2r=");
            ASSERT_NE(at, std::string::npos) << run.out;
            EXPECT_LE(std::stod(run.out.substr(at + 31)), 1e-6) << run.out;
        }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// Models the tool cannot convert stop with the operator and the reason, with the exit status of
// every other model error (255), and leave no output folder behind.
TEST(TransposeConvModels, BadModelsStopByNameAndLeaveNothing) {
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const fs::path work = fresh_scratch("tconv_bad");
    struct Bad {
        std::string name, type, brk, said;
    };
    const std::vector<Bad> cases = {
        {"shape_input", "float", "shape_input",
         "NOT IMPLEMENTED: TRANSPOSE_CONV output: an output shape the model computes (only a constant output shape or "
         "a fully stated output tensor is supported)"},
        {"declared_output", "float", "declared_output",
         "TRANSPOSE_CONV output: the output shape input [1, 8, 10, 8] disagrees with the output tensor's shape [1, 9, 10, 8]"},
        {"filter_rank3", "float", "filter_rank3",
         "TRANSPOSE_CONV output: the filter is not a 4-dimensional tensor (output channels, height, width, input channels)"},
        {"filter_channels", "int8", "filter_channels", "TRANSPOSE_CONV output: the filter takes 4 input channels, the input has 3"},
        {"stride0", "float", "stride0", "TRANSPOSE_CONV output: stride (0, 2) is not supported: strides must be at least 1"},
    };
    std::string json = "[";
    for (const Bad& c : cases)
        json += std::string(json.size() > 1 ? "," : "") + R"({"name":")" + c.name + R"(","type":")" + c.type +
                R"(","input":[1,4,5,3],"filters":8,"filter":[3,3],"stride":[2,2],"padding":"SAME","output":null,)"
                R"("bias":true,"break":")" + c.brk + R"("})";
    std::ofstream(work / "cases.json") << json << "]";
    const Shell made = sh("/usr/bin/python3 '" + kScript + "' '" + (work / "cases.json").string() + "' '" + work.string() + "'");
    ASSERT_EQ(made.status, 0) << made.out;
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path model = work / (c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(slurp(work / (c.name + ".json"))));
        const fs::path out = work / ("out_" + c.name);
        const auto r = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"generate", "-m", model.string(), "--target", "pelmoh7", "-o", out.string()}, work.string());
        EXPECT_EQ(r.status, 255);  // as every model error
        EXPECT_NE((r.out + r.err).find(corvane::testing_support::with_model_file(c.said, model.string())), std::string::npos)
            << r.out << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}
