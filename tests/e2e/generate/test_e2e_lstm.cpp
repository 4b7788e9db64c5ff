// UNIDIRECTIONAL_SEQUENCE_LSTM through `corvane generate`: one-operator models written with flatc,
// the generated C built and run on the host against numpy (float) and TFLite Micro (int8, byte for
// byte), and the operators the tool refuses, each by name, with nothing written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/lstm_models.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/subprocess.hpp"

namespace unity_test_e2e_lstm {

namespace fs = std::filesystem;
using lstm_models::Case;
using lstm_models::json;
using lstm_models::lstm_model;
using namespace generate_jobs;

namespace {

const fs::path kRunner =
    fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::stringstream text;
        if (e.is_regular_file()) text << std::ifstream(e.path(), std::ios::binary).rdbuf();
        out[fs::relative(e.path(), root).string()] = text.str();
    }
    return out;
}

std::string last_line(const std::string& out) {
    std::string text = out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);
}

void write_model(const fs::path& file, const json& model) {
    corvane::testing_support::write_bytes(file, corvane::testing_support::tflite_from_json(model.dump()));
}

json& op_of(json& model) { return model["subgraphs"][0]["operators"][0]; }

// `generate` of `model` into work/out, built for the host and run on `input`: the output bytes.
std::vector<std::uint8_t> generate_build_run(const fs::path& model, const fs::path& work, const fs::path& input,
                                             bool legacy) {
    const fs::path out = work / (legacy ? "out_legacy" : "out_lite");
    std::vector<std::string> args = {"generate", "-m", model.string(), "--target", "pelmoh7", "-o", out.string()};
    if (legacy) args.insert(args.end(), {"--c-api", "legacy"});
    const auto gen = corvane::testing_support::run_program(CORVANE_PROGRAM, args, work.string());
    EXPECT_EQ(gen.status, 0) << gen.out << gen.err;
    if (gen.status != 0) return {};
    const Shell build = build_host(out);
    EXPECT_EQ(build.status, 0) << build.out;
    const Shell ran = sh(quoted(out / "host") + " " + quoted(input));
    EXPECT_EQ(ran.status, 0) << ran.out;
    std::istringstream lines(ran.out);
    std::string line;
    std::getline(lines, line);
    return from_hex(line);
}

// `validate --mode host` of an integer model: its own integer reference (the exact engine) and the
// generated code agree to the code on validate's samples.
void expect_exact_reference_agrees(const fs::path& model, const fs::path& work) {
    const auto v = corvane::testing_support::run_program(
        CORVANE_PROGRAM, {"validate", "-m", model.string(), "--target", "pelmoh7", "--mode", "host", "-o",
                          (work / "v").string(), "-w", (work / "vw").string()},
        work.string());
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("(validate.reference=exact)"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("max_lsb=0 rmse=0"), std::string::npos) << v.out;
}

// TFLite Micro's run of `model`, written to work/m.tflite, on `samples` samples the reference
// runner draws: the last one's input file and output (work/s<samples>.in0.bin, .out0.bin).
// `reference`, when given, is the model TFLite Micro runs in its place (work/ref.tflite).
struct TflmRun {
    fs::path input, output_file;
    std::vector<std::uint8_t> output;
};

void run_tflm(const fs::path& work, const std::string& name, const json& model, int samples, TflmRun& ran,
              const json* reference = nullptr) {
    fs::create_directories(work);
    write_model(work / "m.tflite", model);
    if (reference) write_model(work / "ref.tflite", *reference);
    const fs::path runs = work / (reference ? "ref.tflite" : "m.tflite");
    const auto run = corvane::run_process({kRunner.string(), runs.string(), std::to_string(samples), work.string(), name});
    ASSERT_TRUE(run.ok()) << run.stderr_data;
    const std::string last = "s" + std::to_string(samples);
    ran.input = work / (last + ".in0.bin");
    ran.output_file = work / (last + ".out0.bin");
    ran.output = corvane::testing_support::read_bytes(ran.output_file);
}

// The model of `c` (weights from `seed`) through run_tflm. TFLite Micro reads a 16x8 LSTM's
// biases as 64-bit values whatever their type: a model with 32-bit ones runs as its twin with the
// same biases widened.
void run_tflm(const fs::path& work, const Case& c, std::uint32_t seed, int samples, TflmRun& ran) {
    Case twin = c;
    twin.bias_type = "INT64";
    const json model = lstm_model(c, seed), widened = lstm_model(twin, seed);
    run_tflm(work, c.name, model, samples, ran, widened == model ? nullptr : &widened);
}

// `export-onnx` of `model` into `out`, run in `work`: the .onnx file it wrote.
void export_onnx(const fs::path& model, const fs::path& out, const fs::path& work, fs::path& onnx_file) {
    const auto exp = corvane::testing_support::run_program(
        CORVANE_PROGRAM, {"export-onnx", "-m", model.string(), "--target", "pelmoh7", "-o", out.string()}, work.string());
    ASSERT_EQ(exp.status, 0) << exp.out << exp.err;
    for (const auto& e : fs::directory_iterator(out))
        if (e.path().extension() == ".onnx") onnx_file = e.path();
    ASSERT_FALSE(onnx_file.empty()) << exp.out;
}

// A check script of the export tests (ONNX Runtime on the written file against the wanted
// outputs): it runs and prints a largest relative difference below 1e-5.
void expect_onnx_runtime_agrees(const std::vector<std::string>& check) {
    const auto ran = corvane::run_process(check);
    ASSERT_TRUE(ran.ok()) << ran.stderr_data << ran.stdout_data;
    const auto at = ran.stdout_data.find("maxrel ");
    ASSERT_NE(at, std::string::npos) << ran.stdout_data;
    EXPECT_LT(std::stod(ran.stdout_data.substr(at + 7)), 1e-5) << ran.stdout_data;
}

// TFLite's float LSTM in numpy over the model's JSON, as the kernel tests take it.
const char* const kNumpyLstm = R"(
import json, sys, numpy as np
m = json.load(open(sys.argv[1])); sg = m['subgraphs'][0]; op = sg['operators'][0]; t = sg['tensors']
kinds = {'FLOAT32': np.float32, 'INT8': np.int8, 'INT16': np.int16, 'INT32': np.int32, 'INT64': np.int64}
def arr(k):
    i = op['inputs'][k]
    if i < 0: return None
    b = m['buffers'][t[i]['buffer']].get('data', [])
    if not b: return None
    # An integer constant at its own tensor's scale and zero point.
    v = np.frombuffer(bytes(b), kinds[t[i].get('type', 'FLOAT32')]).reshape(t[i]['shape']).astype(np.float64)
    q = t[i].get('quantization')
    return (v - q['zero_point'][0]) * q['scale'][0] if q else v
o = op['builtin_options']; act = {'TANH': np.tanh, 'RELU': lambda v: np.maximum(v, 0)}[o['fused_activation_function']]
clip = o.get('cell_clip', 0.0)
W = [arr(k) for k in range(1, 5)]; R = [arr(k) for k in range(5, 9)]; P = [arr(k) for k in range(9, 12)]; B = [arr(k) for k in range(12, 16)]
H, F = W[0].shape; n = int(sys.argv[4]) if len(sys.argv) > 4 else 1
sig = lambda v: 1 / (1 + np.exp(-v)); out = []
for seq in np.fromfile(sys.argv[2], np.float32).astype(np.float64).reshape(n, -1, F):
  h = np.zeros(H); c = np.zeros(H)
  for xt in seq:
    pre = [W[g] @ xt + R[g] @ h + B[g] for g in range(4)]
    i = sig(pre[0] + (P[0] * c if P[0] is not None else 0)); f = sig(pre[1] + (P[1] * c if P[1] is not None else 0))
    c = f * c + i * act(pre[2])
    if clip > 0: c = np.clip(c, -clip, clip)
    og = sig(pre[3] + (P[2] * c if P[2] is not None else 0)); h = og * act(c); out.append(h)
np.array(out, np.float32).tofile(sys.argv[3])
)";

// `model` with a batch of `n`: the sequence, both state tensors and the output.
void set_batch(json& model, int n) {
    json& tensors = model["subgraphs"][0]["tensors"];
    for (int k : {0, 18, 19}) tensors[static_cast<std::size_t>(op_of(model)["inputs"][k].get<int>())]["shape"][0] = n;
    tensors[static_cast<std::size_t>(op_of(model)["outputs"][0].get<int>())]["shape"][0] = n;
}

// Float models through the whole tool: peepholes on none, two or three gates, cell clip, RELU and
// TANH; the generated C of both interfaces against numpy within 1e-5.
TEST(LstmGenerate, FloatModelsGiveNumpysOutputs) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!corvane::testing_support::python_imports("/usr/bin/python3", "numpy")) GTEST_SKIP() << "no numpy";
    corvane::testing_support::TempDir dir;
    corvane::testing_support::write_text(dir.path() / "lstm.py", kNumpyLstm);
    struct Row {
        Case c;
        std::vector<int> drop_peepholes;  // peephole inputs (9, 10, 11) left out
    };
    const std::vector<Row> rows = {
        {{"tanh", 20, 8, 10, false}, {}},
        {{"peepholes3", 7, 5, 12, false, 0, 0.0f, -12, 0, "TANH", true}, {}},
        {{"peepholes2", 7, 5, 12, false, 0, 0.0f, -12, 0, "TANH", true}, {9}},
        {{"relu_clip", 7, 3, 9, false, 0, 1.0f, -12, 0, "RELU", false, 1.0f}, {}},
        {{"tanh_clip", 16, 4, 6, false, 0, 0.2f, -12, 0, "TANH", false, 2.0f}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.c.name);
        const fs::path work = dir.path() / row.c.name;
        fs::create_directories(work);
        json model = lstm_model(row.c, 5);
        for (int k : row.drop_peepholes) op_of(model)["inputs"][static_cast<std::size_t>(k)] = -1;
        corvane::testing_support::write_text(work / "m.json", model.dump());
        write_model(work / "m.tflite", model);
        lstm_models::Stream r{77};
        std::vector<float> x(static_cast<std::size_t>(row.c.steps * row.c.features));
        for (auto& v : x) v = r.uniform(-1.0f, 1.0f);
        std::vector<std::uint8_t> xb(x.size() * 4);
        std::memcpy(xb.data(), x.data(), xb.size());
        corvane::testing_support::write_bytes(work / "x.bin", xb);
        const auto py = corvane::run_process({"/usr/bin/python3", (dir.path() / "lstm.py").string(), (work / "m.json").string(),
                                              (work / "x.bin").string(), (work / "y.bin").string()});
        ASSERT_TRUE(py.ok()) << py.stderr_data;
        const auto want_b = corvane::testing_support::read_bytes(work / "y.bin");
        std::vector<float> want(want_b.size() / 4);
        std::memcpy(want.data(), want_b.data(), want_b.size());
        for (const bool legacy : {true, false}) {
            const auto got_b = generate_build_run(work / "m.tflite", work, work / "x.bin", legacy);
            ASSERT_EQ(got_b.size(), want_b.size()) << (legacy ? "legacy" : "lite");
            std::vector<float> got(got_b.size() / 4);
            std::memcpy(got.data(), got_b.data(), got_b.size());
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_NEAR(got[i], want[i], 1e-5f * std::max(1.0f, std::fabs(want[i]))) << i << (legacy ? " legacy" : " lite");
        }
    }
}

// int8 models through the whole tool against TFLite Micro, byte for byte: the cell scale (2^-11
// here) and the zero points reach the kernel through the generated description.
TEST(LstmGenerate, Int8ModelsGiveTheFrameworksBytes) {
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no TFLite Micro reference runner";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    corvane::testing_support::TempDir dir;
    // Input and recurrent products beyond the pre-activation's int16 range (8.0): each is
    // saturated before the sum, as the framework's fully connected steps do.
    auto big_weights = [](Case c) {
        c.weight_scale = 20.0;
        return c;
    };
    const std::vector<Case> cases = {
        {"q_cell_2e-11_clip", 7, 28, 28, true, 37, 10.0f, -11, -20},
        {"q_plain", 20, 8, 10, true, -128},
        big_weights({"q_products_beyond_8", 7, 5, 9, true, 5}),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path work = dir.path() / c.name;
        TflmRun want;
        ASSERT_NO_FATAL_FAILURE(run_tflm(work, c, 11, 3, want));
        for (const bool legacy : {true, false})
            EXPECT_EQ(generate_build_run(work / "m.tflite", work, want.input, legacy), want.output)
                << (legacy ? "legacy" : "lite");
        expect_exact_reference_agrees(work / "m.tflite", work);
    }
}

// 16-bit activations with 8-bit weights (TFLite's 16x8 quantisation) against TFLite Micro, byte
// for byte: 64- and 32-bit biases, a cell clip at scale 2^-11, a batch of two sequences batch first
// and time major, a wide layer whose sums need more than 32 bits; both interfaces.
TEST(LstmGenerate, Int16ActivationModelsGiveTheFrameworksBytes) {
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no TFLite Micro reference runner";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    corvane::testing_support::TempDir dir;
    auto wide = [](Case c, int batch, bool time_major, const char* bias) {
        c.act16 = true;
        c.batch = batch;
        c.time_major = time_major;
        c.bias_type = bias;
        return c;
    };
    const std::vector<Case> cases = {
        wide({"s16_plain", 9, 6, 7, true}, 1, false, "INT64"),
        wide({"s16_bias32", 9, 6, 7, true}, 1, false, "INT32"),
        wide({"s16_cell_2e-11_clip", 7, 20, 12, true, 0, 3.0f, -11}, 1, false, "INT64"),
        wide({"s16_batch2", 5, 4, 6, true}, 2, false, "INT64"),
        wide({"s16_time_major_batch3", 5, 4, 6, true}, 3, true, "INT64"),
        wide({"s16_wide_sums", 12, 300, 3, true}, 1, false, "INT64"),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path work = dir.path() / c.name;
        TflmRun want;
        ASSERT_NO_FATAL_FAILURE(run_tflm(work, c, 17, 5, want));
        ASSERT_EQ(want.output.size(), std::size_t(2 * c.units * c.steps * c.batch));
        for (const bool legacy : {true, false})
            EXPECT_EQ(generate_build_run(work / "m.tflite", work, want.input, legacy), want.output)
                << (legacy ? "legacy" : "lite");
        // validate's integer reference reads 64-bit biases only, as the framework does.
        if (c.bias_type == "INT64") expect_exact_reference_agrees(work / "m.tflite", work);
    }
}

// One 16x8 model as a user checks it on the board: `validate --mode target` on the emulated
// Cortex-M4 with TFLite Micro's input and output; the board's outputs equal TFLite Micro's bytes.
TEST(LstmGenerate, Int16ActivationModelOnTheBoardGivesTheFrameworksBytes) {
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no TFLite Micro reference runner";
    if (sh("command -v arm-none-eabi-gcc && command -v qemu-system-arm").status != 0)
        GTEST_SKIP() << "no Cortex-M tool chain or qemu";
    if (!corvane::testing_support::python_imports("/usr/bin/python3", "numpy")) GTEST_SKIP() << "no numpy";
    corvane::testing_support::TempDir dir;
    Case c{"s16_board", 7, 20, 12, true, 0, 3.0f, -11};
    c.act16 = true;
    const fs::path work = dir.path();
    TflmRun want;
    ASSERT_NO_FATAL_FAILURE(run_tflm(work, c, 17, 5, want));
    const std::string py = "import sys, numpy as np\n"
                           "x = np.fromfile(sys.argv[1], np.int16).reshape(1, 12, 20); np.save(sys.argv[2], x)\n"
                           "y = np.fromfile(sys.argv[3], np.int16).reshape(1, 12, 7); np.save(sys.argv[4], y)\n";
    corvane::testing_support::write_text(work / "npy.py", py);
    const auto made = corvane::run_process({"/usr/bin/python3", (work / "npy.py").string(), want.input.string(),
                                            (work / "x.npy").string(), want.output_file.string(),
                                            (work / "y.npy").string()});
    ASSERT_TRUE(made.ok()) << made.stderr_data;
    const auto val = corvane::testing_support::run_program(
        CORVANE_PROGRAM,
        {"validate", "--mode", "target", "--target", "pelmof4", "-m", (work / "m.tflite").string(), "-o",
         (work / "out").string(), "-w", (work / "ws").string(), "--no-exec-model", "--valinput", (work / "x.npy").string(),
         "--valoutput", (work / "y.npy").string()},
        work.string());
    ASSERT_EQ(val.status, 0) << val.out << val.err;
    ASSERT_NE(val.out.find("Running the generated C model on the mps2-an386 Cortex-M4"), std::string::npos) << val.out;
    const std::string cmp = "import sys, numpy as np\n"
                            "got = np.load(sys.argv[1])['c_outputs_1']; want = np.load(sys.argv[2])\n"
                            "print(got.dtype, got.shape, int(np.count_nonzero(got.ravel() != want.ravel())))\n";
    corvane::testing_support::write_text(work / "cmp.py", cmp);
    const auto compared = corvane::run_process({"/usr/bin/python3", (work / "cmp.py").string(),
                                                (work / "out" / "network_val_io.npz").string(), (work / "y.npy").string()});
    ASSERT_TRUE(compared.ok()) << compared.stderr_data;
    EXPECT_EQ(compared.stdout_data, "int16 (1, 12, 7) 0\n") << val.out;
}

// time_major models, (steps, batch, features) in and (steps, batch, units) out, against TFLite
// Micro: float within 1e-5 (a cell clip; batches of one to three), int8 byte for byte; both
// interfaces. TFLite Micro runs no LSTM with peepholes and takes tanh for a RELU LSTM's output,
// so those forms are left to the numpy test.
TEST(LstmGenerate, TimeMajorModelsGiveTheFrameworksOutputs) {
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no TFLite Micro reference runner";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    corvane::testing_support::TempDir dir;
    auto time_major = [](Case c, int batch) {
        c.time_major = true;
        c.batch = batch;
        return c;
    };
    const std::vector<Case> cases = {
        time_major({"f_batch3_clip", 6, 4, 5, false, 0, 0.5f, -12, 0, "TANH", false, 2.0f}, 3),
        time_major({"f_batch1", 6, 4, 5, false}, 1),
        time_major({"f_batch2", 5, 3, 4, false}, 2),
        time_major({"q_batch3", 7, 6, 5, true, 11, 0.0f, -11, -9}, 3),
        time_major({"q_batch1", 7, 6, 5, true, -128}, 1),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path work = dir.path() / c.name;
        TflmRun ran;
        ASSERT_NO_FATAL_FAILURE(run_tflm(work, c, 23, 7, ran));
        const std::vector<std::uint8_t>& want = ran.output;
        ASSERT_EQ(want.size(), std::size_t((c.int8 ? 1 : 4) * c.units * c.steps * c.batch));
        for (const bool legacy : {true, false}) {
            const auto got = generate_build_run(work / "m.tflite", work, ran.input, legacy);
            if (c.int8) {
                EXPECT_EQ(got, want) << (legacy ? "legacy" : "lite");
                if (legacy) expect_exact_reference_agrees(work / "m.tflite", work);
                continue;
            }
            ASSERT_EQ(got.size(), want.size()) << (legacy ? "legacy" : "lite");
            std::vector<float> g(got.size() / 4), w(want.size() / 4);
            std::memcpy(g.data(), got.data(), got.size());
            std::memcpy(w.data(), want.data(), want.size());
            for (std::size_t i = 0; i < w.size(); ++i)
                ASSERT_NEAR(g[i], w[i], 1e-5f * std::max(1.0f, std::fabs(w[i]))) << i << (legacy ? " legacy" : " lite");
        }
    }
}

// A fixed batch above one: independent sequences in one run, each from the zero state, as numpy
// (float, within 1e-5) and TFLite Micro (int8, byte for byte) run them; both interfaces. validate's
// integer reference agrees with the generated code to the code.
TEST(LstmGenerate, SeveralSequencesRunEachFromTheInitialState) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!corvane::testing_support::python_imports("/usr/bin/python3", "numpy")) GTEST_SKIP() << "no numpy";
    corvane::testing_support::TempDir dir;
    corvane::testing_support::write_text(dir.path() / "lstm.py", kNumpyLstm);
    struct Row {
        Case c;
        int batch;
    };
    const std::vector<Row> rows = {
        {{"f_tanh_b2", 6, 4, 5, false}, 2},
        {{"f_peep_clip_b3", 7, 5, 4, false, 0, 0.5f, -12, 0, "TANH", true}, 3},
        {{"q_b2", 8, 6, 5, true, -128}, 2},
        {{"q_clip_b3", 7, 28, 6, true, 37, 10.0f, -11, -20}, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.c.name);
        const fs::path work = dir.path() / row.c.name;
        fs::create_directories(work);
        json model = lstm_model(row.c, 23);
        set_batch(model, row.batch);
        write_model(work / "m.tflite", model);
        std::vector<std::uint8_t> want;
        fs::path input = work / "x.bin";
        if (row.c.int8) {
            if (!fs::exists(kRunner)) {
                std::cout << "no TFLite Micro reference runner: " << row.c.name << " skipped\n";
                continue;
            }
            TflmRun ran;
            ASSERT_NO_FATAL_FAILURE(run_tflm(work, row.c.name, model, 3, ran));
            input = ran.input;
            want = ran.output;
            ASSERT_EQ(corvane::testing_support::read_bytes(input).size(),
                      static_cast<std::size_t>(row.batch * row.c.steps * row.c.features));
        } else {
            corvane::testing_support::write_text(work / "m.json", model.dump());
            lstm_models::Stream r{91};
            std::vector<float> x(static_cast<std::size_t>(row.batch * row.c.steps * row.c.features));
            for (auto& v : x) v = r.uniform(-1.0f, 1.0f);
            std::vector<std::uint8_t> xb(x.size() * 4);
            std::memcpy(xb.data(), x.data(), xb.size());
            corvane::testing_support::write_bytes(input, xb);
            const auto py = corvane::run_process({"/usr/bin/python3", (dir.path() / "lstm.py").string(),
                                                  (work / "m.json").string(), input.string(), (work / "y.bin").string(),
                                                  std::to_string(row.batch)});
            ASSERT_TRUE(py.ok()) << py.stderr_data;
            want = corvane::testing_support::read_bytes(work / "y.bin");
        }
        ASSERT_EQ(want.size(), static_cast<std::size_t>(row.batch * row.c.steps * row.c.units) * (row.c.int8 ? 1 : 4));
        // validate's own integer reference runs every sequence as well: no code off.
        if (row.c.int8) expect_exact_reference_agrees(work / "m.tflite", work);
        for (const bool legacy : {true, false}) {
            const auto got = generate_build_run(work / "m.tflite", work, input, legacy);
            if (row.c.int8) {
                EXPECT_EQ(got, want) << (legacy ? "legacy" : "lite");
                continue;
            }
            ASSERT_EQ(got.size(), want.size()) << (legacy ? "legacy" : "lite");
            for (std::size_t i = 0; i < want.size(); i += 4) {
                float g, w;
                std::memcpy(&g, got.data() + i, 4);
                std::memcpy(&w, want.data() + i, 4);
                ASSERT_NEAR(g, w, 1e-5f * std::max(1.0f, std::fabs(w))) << i / 4 << (legacy ? " legacy" : " lite");
            }
        }
    }
}

// TFLite's float BIDIRECTIONAL_SEQUENCE_LSTM in numpy over the model's JSON: the backward
// direction runs from the last step and writes each step where its input was.
const char* const kNumpyBiLstm = R"(
import json, sys, numpy as np
m = json.load(open(sys.argv[1])); sg = m['subgraphs'][0]; op = sg['operators'][0]; t = sg['tensors']
def arr(k):
    i = op['inputs'][k]
    if i < 0: return None
    return np.frombuffer(bytes(m['buffers'][t[i]['buffer']]['data']), np.float32).reshape(t[i]['shape']).astype(np.float64)
o = op['builtin_options']; act = {'TANH': np.tanh, 'RELU': lambda v: np.maximum(v, 0)}[o['fused_activation_function']]
clip = o.get('cell_clip', 0.0); tm = o['time_major']
sig = lambda v: 1 / (1 + np.exp(-v))
x = np.fromfile(sys.argv[2], np.float32).astype(np.float64).reshape(t[op['inputs'][0]]['shape'])
if tm: x = x.transpose(1, 0, 2)
def run(base, seq):
    W = [arr(base + k) for k in range(8)]; P = [arr(base + 8 + k) for k in range(3)]; B = [arr(base + 11 + k) for k in range(4)]
    h = np.zeros(W[0].shape[0]); c = np.zeros_like(h); out = []
    for xt in seq:
        pre = [W[g] @ xt + W[4 + g] @ h + B[g] for g in range(4)]
        i = sig(pre[0] + (P[0] * c if P[0] is not None else 0)); f = sig(pre[1] + (P[1] * c if P[1] is not None else 0))
        c = f * c + i * act(pre[2])
        if clip > 0: c = np.clip(c, -clip, clip)
        h = sig(pre[3] + (P[2] * c if P[2] is not None else 0)) * act(c); out.append(h)
    return np.array(out)
fw = np.array([run(1, s) for s in x]); bw = np.array([run(18, s[::-1])[::-1] for s in x])
outs = [np.concatenate([fw, bw], -1)] if o['merge_outputs'] else [fw, bw]
for k, y in enumerate(outs):
    (y.transpose(1, 0, 2) if tm else y).astype(np.float32).tofile(sys.argv[3] + '.' + str(k))
)";

// Float BIDIRECTIONAL_SEQUENCE_LSTM models through the whole tool: both directions onto LSTM
// layers (the backward one from the last step), joined on the units or given as two outputs,
// batch first and time major, several sequences, peepholes, cell clip and RELU; the generated C
// of both interfaces against numpy within 1e-5, and one model against TFLite's interpreter.
TEST(LstmGenerate, BidirectionalModelsGiveNumpysOutputs) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!corvane::testing_support::python_imports("/usr/bin/python3", "numpy")) GTEST_SKIP() << "no numpy";
    corvane::testing_support::TempDir dir;
    corvane::testing_support::write_text(dir.path() / "bilstm.py", kNumpyBiLstm);
    struct Row {
        Case c;
        bool merge;
    };
    Case merged{"merged", 5, 3, 6, false}, apart{"apart_time_major_b2", 4, 3, 5, false};
    apart.time_major = true;
    apart.batch = 2;
    Case peep{"peepholes_clip_b3", 6, 4, 7, false, 0, 0.3f, -12, 0, "TANH", true};
    peep.batch = 3;
    Case relu{"relu_time_major_merged", 3, 2, 8, false, 0, 0.0f, -12, 0, "RELU"};
    relu.time_major = true;
    const std::vector<Row> rows = {{merged, true}, {apart, false}, {peep, true}, {relu, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.c.name);
        const fs::path work = dir.path() / row.c.name;
        fs::create_directories(work);
        const json model = lstm_models::bilstm_model(row.c, row.merge, 13);
        corvane::testing_support::write_text(work / "m.json", model.dump());
        write_model(work / "m.tflite", model);
        lstm_models::Stream r{29};
        std::vector<float> x(static_cast<std::size_t>(row.c.batch * row.c.steps * row.c.features));
        for (auto& v : x) v = r.uniform(-1.0f, 1.0f);
        std::vector<std::uint8_t> xb(x.size() * 4);
        std::memcpy(xb.data(), x.data(), xb.size());
        corvane::testing_support::write_bytes(work / "x.bin", xb);
        const auto py = corvane::run_process({"/usr/bin/python3", (dir.path() / "bilstm.py").string(),
                                              (work / "m.json").string(), (work / "x.bin").string(), (work / "y").string()});
        ASSERT_TRUE(py.ok()) << py.stderr_data;
        std::vector<std::vector<std::uint8_t>> want;
        for (int k = 0; k < (row.merge ? 1 : 2); ++k)
            want.push_back(corvane::testing_support::read_bytes(work / ("y." + std::to_string(k))));
        for (const bool legacy : {true, false}) {
            const fs::path out = work / (legacy ? "out_legacy" : "out_lite");
            std::vector<std::string> args = {"generate", "-m", (work / "m.tflite").string(), "--target", "pelmoh7", "-o", out.string()};
            if (legacy) args.insert(args.end(), {"--c-api", "legacy"});
            const auto gen = corvane::testing_support::run_program(CORVANE_PROGRAM, args, work.string());
            ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
            const Shell build = build_host(out);
            ASSERT_EQ(build.status, 0) << build.out;
            const Shell ran = sh(quoted(out / "host") + " " + quoted(work / "x.bin"));
            ASSERT_EQ(ran.status, 0) << ran.out;
            std::istringstream lines(ran.out);
            for (std::size_t k = 0; k < want.size(); ++k) {
                std::string line;
                ASSERT_TRUE(std::getline(lines, line)) << "output " << k << " missing";
                const auto got = from_hex(line);
                ASSERT_EQ(got.size(), want[k].size()) << "output " << k << (legacy ? " legacy" : " lite");
                for (std::size_t i = 0; i < got.size(); i += 4) {
                    float g, w;
                    std::memcpy(&g, got.data() + i, 4);
                    std::memcpy(&w, want[k].data() + i, 4);
                    ASSERT_NEAR(g, w, 1e-5f * std::max(1.0f, std::fabs(w))) << "output " << k << " value " << i / 4
                                                                             << (legacy ? " legacy" : " lite");
                }
            }
        }
    }
    // TFLite's own interpreter on the two-output model, through validate.
    if (!fs::exists(fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "node_modules")) return;
    const fs::path work = dir.path() / apart.name;
    const auto v = corvane::testing_support::run_program(
        CORVANE_PROGRAM, {"validate", "-m", (work / "m.tflite").string(), "--target", "pelmoh7", "--mode", "host", "-o",
                          (work / "v").string(), "-w", (work / "vw").string()},
        work.string());
    ASSERT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("(validate.reference=tflite)"), std::string::npos) << v.out;
    for (const char* k : {"#1", "#2"}) {
        const auto at = v.out.find(std::string("L2 relative error of output ") + k + ": ");
        ASSERT_NE(at, std::string::npos) << v.out;
        EXPECT_LT(std::stod(v.out.substr(at + 32)), 1e-5) << v.out;
    }
}

// The bidirectional forms not built stop by name with nothing written.
TEST(LstmGenerate, BidirectionalRefusalsNameTheFeature) {
    corvane::testing_support::TempDir dir;
    const Case f{"f", 3, 2, 4, false};
    const json base = lstm_models::bilstm_model(f, true, 3);
    // Input k pointed at a new tensor of `type` (a constant of `bytes` bytes when above 0).
    auto tensor_at = [](json& m, int k, const char* type, json shape, int bytes) {
        json t = {{"name", "extra" + std::to_string(k)}, {"shape", std::move(shape)}, {"type", type}};
        if (bytes > 0) {
            m["buffers"].push_back(json{{"data", json(std::vector<int>(static_cast<std::size_t>(bytes), 0))}});
            t["buffer"] = int(m["buffers"].size()) - 1;
        }
        m["subgraphs"][0]["tensors"].push_back(t);
        op_of(m)["inputs"][static_cast<std::size_t>(k)] = int(m["subgraphs"][0]["tensors"].size()) - 1;
    };
    struct Refusal {
        std::string name;
        std::function<void(json&)> change;
        std::string line;
    };
    const std::vector<Refusal> refusals = {
        {"auxiliary input",
         [&](json& m) {
             tensor_at(m, 39, "FLOAT32", json{1, 4, 2}, 0);
             m["subgraphs"][0]["inputs"].push_back(op_of(m)["inputs"][39]);
         },
         "NOT IMPLEMENTED: BIDIRECTIONAL_SEQUENCE_LSTM with an auxiliary input (input 39, the auxiliary input): not supported"},
        {"backward projection", [&](json& m) { tensor_at(m, 33, "FLOAT32", json{3, 3}, 36); },
         "NOT IMPLEMENTED: Projection weights not supported"},
        {"no backward forget weights", [](json& m) { op_of(m)["inputs"][19] = -1; },
         "NOT IMPLEMENTED: BIDIRECTIONAL_SEQUENCE_LSTM without input 19, the backward input-to-forget weights"},
        {"hybrid int8 weights",
         [](json& m) {
             json& t = m["subgraphs"][0]["tensors"][static_cast<std::size_t>(op_of(m)["inputs"][22].get<int>())];
             t["type"] = "INT8";
             t["quantization"] = json{{"scale", {0.01}}, {"zero_point", {0}}};
             json& data = m["buffers"][static_cast<std::size_t>(t["buffer"].get<int>())]["data"];
             data = json(std::vector<int>(data.size() / 4, 3));
         },
         "NOT IMPLEMENTED: BIDIRECTIONAL_SEQUENCE_LSTM (backward) with float input and int8 weights (input 5; TFLite's "
         "hybrid form): not supported"},
        {"int8 input",
         [](json& m) {
             json& x = m["subgraphs"][0]["tensors"][static_cast<std::size_t>(op_of(m)["inputs"][0].get<int>())];
             x["type"] = "INT8";
             x["quantization"] = json{{"scale", {0.01}}, {"zero_point", {0}}};
         },
         "NOT IMPLEMENTED: BIDIRECTIONAL_SEQUENCE_LSTM with int8 input: only float32 is supported (TFLite has no "
         "integer kernel of this operator)"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        json m = base;
        r.change(m);
        const fs::path work = dir.path() / std::to_string(&r - refusals.data());
        fs::create_directories(work);
        write_model(work / "m.tflite", m);
        const Shell ran = expect_generate_refuses(work, work / "m.tflite", work / "out", r.line);
    }
}

// What the tool does not import stops with NOT IMPLEMENTED naming it, the exit status of every
// refusal, and nothing written.
TEST(LstmGenerate, RefusalsNameTheFeatureAndWriteNothing) {
    corvane::testing_support::TempDir dir;
    const Case f{"f", 4, 3, 5, false};
    const Case q{"q", 4, 3, 5, true, -128};
    Case q16{"q16", 4, 3, 5, true};
    q16.act16 = true;
    struct Refusal {
        std::string name;
        Case base;
        std::function<void(json&)> change;
        std::string line;
    };
    auto options = [](const char* key, json value) {
        return [key, value](json& m) { op_of(m)["builtin_options"][key] = value; };
    };
    // A constant of `type` and `n` bytes at input `k`.
    auto constant_at = [](int k, const char* type, int n, json shape) {
        return [=](json& m) {
            json& buffers = m["buffers"];
            json data = json::array();
            for (int i = 0; i < n; ++i) data.push_back(1);
            buffers.push_back(json{{"data", data}});
            json& tensors = m["subgraphs"][0]["tensors"];
            tensors.push_back(json{{"name", "extra" + std::to_string(k)}, {"shape", shape}, {"type", type},
                                   {"buffer", int(buffers.size()) - 1}});
            op_of(m)["inputs"][static_cast<std::size_t>(k)] = int(tensors.size()) - 1;
        };
    };
    const std::vector<Refusal> refusals = {
        {"asymmetric inputs", f, options("asymmetric_quantize_inputs", true),
         "NOT IMPLEMENTED: Asymmetric Quantization Input not supported in LSTM"},
        {"projection", f, constant_at(16, "FLOAT32", 4 * 4 * 4, json{4, 4}),
         "NOT IMPLEMENTED: Projection weights not supported"},
        {"layer normalisation", f, constant_at(21, "FLOAT32", 4 * 4, json{4}),
         "NOT IMPLEMENTED: Normalization coefficients not supported"},
        {"constant output state",
         f,
         [](json& m) {
             json& buffers = m["buffers"];
             buffers.push_back(json{{"data", json::array({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}});
             m["subgraphs"][0]["tensors"][static_cast<std::size_t>(op_of(m)["inputs"][18].get<int>())]["buffer"] =
                 int(buffers.size()) - 1;
         },
         "NOT IMPLEMENTED: Input activation state not supported"},
        {"operator kind LSTM", f,
         [](json& m) {
             m["operator_codes"][0] = json{{"deprecated_builtin_code", 16}, {"builtin_code", "LSTM"}};
             op_of(m)["builtin_options_type"] = "LSTMOptions";
             op_of(m)["builtin_options"] = json{{"fused_activation_function", "TANH"}};
         },
         "NOT IMPLEMENTED: TFLite operator LSTM (the non-sequence LSTM operator) is not supported"},
        {"CIFG", f,
         [](json& m) {
             for (int k : {1, 5, 12}) op_of(m)["inputs"][static_cast<std::size_t>(k)] = -1;
         },
         "NOT IMPLEMENTED: UNIDIRECTIONAL_SEQUENCE_LSTM without input 1, the input-to-input weights (a CIFG LSTM "
         "without input gate is not supported)"},
        {"20 inputs", f,
         [](json& m) {
             json& in = op_of(m)["inputs"];
             json cut = json::array();
             for (std::size_t k = 0; k < 20; ++k) cut.push_back(in[k]);
             in = cut;
         },
         "NOT IMPLEMENTED: UNIDIRECTIONAL_SEQUENCE_LSTM with 20 inputs: only the 24-input form (with "
         "layer-normalisation inputs) is supported"},
        // Float input, int8 weights: ended with a tool error on the weight pool.
        {"hybrid int8 weights", f,
         [](json& m) {
             json& t = m["subgraphs"][0]["tensors"][static_cast<std::size_t>(op_of(m)["inputs"][1].get<int>())];
             t["type"] = "INT8";
             t["quantization"] = json{{"scale", {0.01}}, {"zero_point", {0}}};
             json& data = m["buffers"][static_cast<std::size_t>(t["buffer"].get<int>())]["data"];
             data = json(std::vector<int>(data.size() / 4, 3));
         },
         "NOT IMPLEMENTED: UNIDIRECTIONAL_SEQUENCE_LSTM with float input and int8 weights (input 1; TFLite's hybrid "
         "form): not supported"},
        {"fused NONE", f, options("fused_activation_function", "NONE"),
         "NOT IMPLEMENTED: LSTM with fused activation NONE: only TANH and RELU are supported"},
        {"fused RELU6", f, options("fused_activation_function", "RELU6"),
         "NOT IMPLEMENTED: LSTM with fused activation RELU6: only TANH and RELU are supported"},
        {"int8 cell scale not a power of two", q,
         [](json& m) {
             m["subgraphs"][0]["tensors"][static_cast<std::size_t>(op_of(m)["inputs"][19].get<int>())]["quantization"]["scale"] =
                 json::array({0.0003});
         },
         "NOT IMPLEMENTED: int8 LSTM whose cell state is int16 with scale 0.0003: the cell state must be int16 with a "
         "power-of-two scale"},
        {"int8 hidden state format", q,
         [](json& m) {
             m["subgraphs"][0]["tensors"][static_cast<std::size_t>(op_of(m)["inputs"][18].get<int>())]["quantization"]["zero_point"] =
                 json::array({3});
         },
         "NOT IMPLEMENTED: int8 LSTM whose output-state format differs from the output's format"},
        // Per-channel recurrent weights: no framework computes them (PerChannelWeightsGiveZerosInTfliteMicro).
        {"int8 per-channel recurrent weights", q,
         [](json& m) {
             json& t = m["subgraphs"][0]["tensors"][static_cast<std::size_t>(op_of(m)["inputs"][7].get<int>())];
             const double s = t["quantization"]["scale"][0].get<double>();
             t["quantization"]["scale"] = json::array({s, 2 * s, s, 0.5 * s});
             t["quantization"]["zero_point"] = json::array({0, 0, 0, 0});
             t["quantization"]["quantized_dimension"] = 0;
         },
         "NOT IMPLEMENTED: int8 LSTM with per-channel weights (the cell gate's recurrent weights): TFLite's and "
         "TFLite Micro's LSTM kernels take one scale per matrix and read a per-channel one as 0 (an output of zeros), "
         "so no framework result exists to match"},
        // 16-bit input, hidden state and output with 8-bit weights (TFLite's 16x8 quantisation):
        // ended with a tool error on the weight pool.
        {"int16 activations", q,
         [](json& m) {
             json& tensors = m["subgraphs"][0]["tensors"];
             json& in = op_of(m)["inputs"];
             for (int k : {0, 18}) tensors[static_cast<std::size_t>(in[static_cast<std::size_t>(k)].get<int>())]["type"] = "INT16";
             tensors[static_cast<std::size_t>(op_of(m)["outputs"][0].get<int>())]["type"] = "INT16";
         },
         "NOT IMPLEMENTED: 16x8 LSTM whose input has zero point -128 (only symmetric int16)"},
        // 16x8 forms the kernel does not compute as the framework does, each named.
        {"16x8 bias beyond 32 bits", q16,
         [](json& m) {
             json& t = m["subgraphs"][0]["tensors"][static_cast<std::size_t>(op_of(m)["inputs"][13].get<int>())];
             json& data = m["buffers"][static_cast<std::size_t>(t["buffer"].get<int>())]["data"];
             for (int i = 0; i < 8; ++i) data[static_cast<std::size_t>(8 + i)] = i == 4 ? 1 : 0;  // 2^32
         },
         "NOT IMPLEMENTED: 16x8 LSTM whose bias input 13 holds 4294967296, outside 32 bits (the kernel reads 32-bit "
         "biases)"},
        {"16x8 per-channel weights", q16,
         [](json& m) {
             json& t = m["subgraphs"][0]["tensors"][static_cast<std::size_t>(op_of(m)["inputs"][2].get<int>())];
             const double s = t["quantization"]["scale"][0].get<double>();
             t["quantization"]["scale"] = json::array({s, 2 * s, s, 0.5 * s});
             t["quantization"]["zero_point"] = json::array({0, 0, 0, 0});
         },
         "NOT IMPLEMENTED: 16x8 LSTM with per-channel weights (the forget gate's input weights)"},
        {"16x8 output state int8", q16,
         [](json& m) {
             m["subgraphs"][0]["tensors"][static_cast<std::size_t>(op_of(m)["inputs"][18].get<int>())]["type"] = "INT8";
         },
         "NOT IMPLEMENTED: 16x8 LSTM whose output state is int8, not int16"},
        {"16x8 bias int16", q16,
         [](json& m) {
             json& t = m["subgraphs"][0]["tensors"][static_cast<std::size_t>(op_of(m)["inputs"][15].get<int>())];
             t["type"] = "INT16";
         },
         "NOT IMPLEMENTED: 16x8 LSTM whose output gate bias is int16, not int64 or int32"},
        // int8 models the integer kernel refuses: the float kernel cannot read their codes (a tool
        // error on the weight pool before).
        {"int8 with a 16-bit output", q,
         [](json& m) {
             json& tensors = m["subgraphs"][0]["tensors"];
             tensors[static_cast<std::size_t>(op_of(m)["inputs"][18].get<int>())]["type"] = "INT16";
             tensors[static_cast<std::size_t>(op_of(m)["outputs"][0].get<int>())]["type"] = "INT16";
         },
         "NOT IMPLEMENTED: int8 LSTM lstm_0 on the float kernel, which reads no integer codes (its "
         "input_input_weights holds int8 codes); the integer kernel refuses its output format"},
        {"int8 with 16-bit forget gate weights", q,
         [](json& m) {
             json& t = m["subgraphs"][0]["tensors"][static_cast<std::size_t>(op_of(m)["inputs"][2].get<int>())];
             json& data = m["buffers"][static_cast<std::size_t>(t["buffer"].get<int>())]["data"];
             json wide = json::array();
             for (const auto& b : data) {
                 wide.push_back(b.get<int>());
                 wide.push_back(b.get<int>() >= 128 ? 255 : 0);
             }
             data = wide;
             t["type"] = "INT16";
         },
         "NOT IMPLEMENTED: int8 LSTM lstm_0 on the float kernel, which reads no integer codes (its "
         "input_input_weights holds int8 codes); the integer kernel refuses its parameter input_forget_weights format"},
        {"int8 gate bias scale", q,
         [](json& m) {
             m["subgraphs"][0]["tensors"][static_cast<std::size_t>(op_of(m)["inputs"][14].get<int>())]["quantization"]["scale"] =
                 json::array({0.001});
         },
         "NOT IMPLEMENTED: int8 LSTM whose cell gate bias has scale 0.001, not input scale x weight scale ("},
    };
    int n = 0;
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const fs::path work = dir.path() / ("case" + std::to_string(n++));
        fs::create_directories(work);
        json model = lstm_model(r.base, 3);
        r.change(model);
        const fs::path file = dir.path() / ("m" + std::to_string(n) + ".tflite");
        write_model(file, model);
        const auto before = tree(work);
        const auto run = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"generate", "-m", file.string(), "--target", "pelmoh7"}, work.string());
        EXPECT_EQ(run.status, 255) << run.out << run.err;
        const std::string line = last_line(run.out);
        // The bias scale texts end with the expected product, which depends on the drawn scales.
        const std::string said = corvane::testing_support::with_model_file(r.line, file.string());
        EXPECT_EQ(line.substr(0, said.size()), said) << run.out;
        EXPECT_TRUE(tree(work) == before);
    }
}

// Why per-channel int8 LSTM weights are refused: TFLite Micro runs such a model (here every
// matrix per channel, the scales of each channel equal or not) to the hidden state's zero point at
// every step, the output of all-zero gate inputs, while the same model with one scale per matrix
// gives other values.
TEST(LstmGenerate, PerChannelWeightsGiveZerosInTfliteMicro) {
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no TFLite Micro reference runner";
    corvane::testing_support::TempDir dir;
    const Case q{"q", 4, 3, 5, true, -128, 0.0f, -12, 5};
    for (const double spread : {0.0, 1.0}) {
        SCOPED_TRACE(spread);
        json model = lstm_model(q, 3);
        TflmRun per_tensor;
        ASSERT_NO_FATAL_FAILURE(run_tflm(dir.path() / ("t" + std::to_string(int(spread))), "q", model, 2, per_tensor));
        for (int k = 1; k <= 8; ++k) {
            json& t = model["subgraphs"][0]["tensors"][static_cast<std::size_t>(op_of(model)["inputs"][k].get<int>())];
            const double s = t["quantization"]["scale"][0].get<double>();
            t["quantization"]["scale"] = json::array({s, s * (1 + spread), s, s * (1 + 2 * spread)});
            t["quantization"]["zero_point"] = json::array({0, 0, 0, 0});
            t["quantization"]["quantized_dimension"] = 0;
        }
        TflmRun per_channel;
        ASSERT_NO_FATAL_FAILURE(run_tflm(dir.path() / ("c" + std::to_string(int(spread))), "q", model, 2, per_channel));
        ASSERT_EQ(per_channel.output.size(), 20u);
        EXPECT_EQ(per_channel.output, std::vector<std::uint8_t>(20, 5));
        EXPECT_NE(per_tensor.output, per_channel.output);
    }
}

// The exported model passes the ONNX checker, and ONNX Runtime gives numpy's outputs of the
// TFLite model within 1e-5 (peepholes, clip-free and a cell clip the cell never reaches; a cell
// clip the cell state meets, with and without peepholes, RELU, over a batch of three).
const char* const kOnnxCheck = R"(
import json, subprocess, sys, numpy as np, onnx
onnx_file, x_file, y_file, runner, work = sys.argv[1:6]
m = onnx.load(onnx_file); onnx.checker.check_model(m)
name = m.graph.input[0].name; shape = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
np.save(work + '/x.npy', np.fromfile(x_file, np.float32).reshape(shape))
r = subprocess.run(['node', runner, 'run', onnx_file, '--input', name + '=' + work + '/x.npy', '--output-dir', work],
                   capture_output=True, text=True)
if r.returncode: sys.exit('onnx_runner: ' + r.stderr)
out = json.loads(r.stdout)
files = [o['file'] for o in out['outputs']] if 'outputs' in out else []
got = np.load(files[0]).astype(np.float64).ravel() if files else None
want = np.fromfile(y_file, np.float32).astype(np.float64)
print('maxrel', float(np.max(np.abs(got - want) / np.maximum(1.0, np.abs(want)))))
)";

TEST(LstmExport, OnnxRuntimeGivesTheModelsOutputs) {
    if (!corvane::testing_support::python_imports("/usr/bin/python3", "numpy, onnx")) GTEST_SKIP() << "no onnx";
    const fs::path runner = fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "onnx_runner.js";
    if (!fs::exists(fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "node_modules")) GTEST_SKIP() << "no npm runners";
    corvane::testing_support::TempDir dir;
    corvane::testing_support::write_text(dir.path() / "lstm.py", kNumpyLstm);
    corvane::testing_support::write_text(dir.path() / "check.py", kOnnxCheck);
    const std::vector<Case> cases = {
        {"tanh", 20, 8, 10, false},
        {"peepholes_clip", 7, 5, 12, false, 0, 50.0f, -12, 0, "TANH", true},
        {"relu", 7, 3, 9, false, 0, 0.0f, -12, 0, "RELU", false, 1.0f},
        {"tanh_clip", 16, 4, 6, false, 0, 0.2f, -12, 0, "TANH", false, 2.0f},
        {"peepholes_clip_reached", 7, 5, 12, false, 0, 0.3f, -12, 0, "TANH", true, 2.0f},
        {"relu_clip_b3", 7, 3, 9, false, 0, 1.0f, -12, 0, "RELU", false, 2.0f, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path work = dir.path() / c.name;
        fs::create_directories(work);
        const json model = lstm_model(c, 8);
        corvane::testing_support::write_text(work / "m.json", model.dump());
        write_model(work / "m.tflite", model);
        lstm_models::Stream r{5};
        std::vector<float> x(static_cast<std::size_t>(c.batch * c.steps * c.features));
        for (auto& v : x) v = r.uniform(-1.0f, 1.0f);
        std::vector<std::uint8_t> xb(x.size() * 4);
        std::memcpy(xb.data(), x.data(), xb.size());
        corvane::testing_support::write_bytes(work / "x.bin", xb);
        ASSERT_TRUE(corvane::run_process({"/usr/bin/python3", (dir.path() / "lstm.py").string(), (work / "m.json").string(),
                                          (work / "x.bin").string(), (work / "y.bin").string(), std::to_string(c.batch)})
                        .ok());
        fs::path onnx_file;
        ASSERT_NO_FATAL_FAILURE(export_onnx(work / "m.tflite", work / "o", work, onnx_file));
        expect_onnx_runtime_agrees({"/usr/bin/python3", (dir.path() / "check.py").string(), onnx_file.string(),
                                    (work / "x.bin").string(), (work / "y.bin").string(), runner.string(), work.string()});
    }
}

// The shared float model exported whole (LSTM, reshape, dense, softmax): ONNX Runtime on the
// written file gives TFLite Micro's outputs of the reference samples.
TEST(LstmExport, TheTrainedModelRunsInOnnxRuntimeAsInTfliteMicro) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "tflite" / "tflite-micro" / "trained_lstm.tflite";
    const fs::path reference = fs::path(CORVANE_SHARED_MODELS) / "reference" / "tflite-micro" / "trained_lstm";
    if (!fs::exists(model) || !fs::exists(reference)) GTEST_SKIP() << "no shared models";
    if (!corvane::testing_support::python_imports("/usr/bin/python3", "numpy, onnx")) GTEST_SKIP() << "no onnx";
    const fs::path runner = fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "onnx_runner.js";
    if (!fs::exists(fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "node_modules")) GTEST_SKIP() << "no npm runners";
    corvane::testing_support::TempDir dir;
    corvane::testing_support::write_text(dir.path() / "check.py", kOnnxCheck);
    fs::path onnx_file;
    ASSERT_NO_FATAL_FAILURE(export_onnx(model, dir.path() / "o", dir.path(), onnx_file));
    for (const char* s : {"s1", "s2", "s3"}) {
        SCOPED_TRACE(s);
        expect_onnx_runtime_agrees({"/usr/bin/python3", (dir.path() / "check.py").string(), onnx_file.string(),
                                    (reference / (std::string(s) + ".in0.bin")).string(),
                                    (reference / (std::string(s) + ".out0.bin")).string(), runner.string(),
                                    dir.path().string()});
    }
}

// An integer model's export: TFLite Micro's input codes dequantised at the input's scale, the
// numpy model of the weights and biases dequantised each at its own tensor's scale, and the written
// file in ONNX Runtime on the same floats; prints the largest difference to numpy and the l2r to
// TFLite Micro's dequantised output (a figure only: the integer kernel rounds at every step).
const char* const kIntegerOnnxCheck = R"(
import json, subprocess, sys, numpy as np, onnx
onnx_file, model_json, codes_in, codes_out, lstm_py, runner, work = sys.argv[1:8]
m = json.load(open(model_json)); sg = m['subgraphs'][0]; t = sg['tensors']
kinds = {'INT8': np.int8, 'INT16': np.int16}
def real(file, tensor):
    q = tensor['quantization']
    return ((np.fromfile(file, kinds[tensor['type']]).astype(np.float64) - q['zero_point'][0]) * q['scale'][0]).astype(np.float32)
real(codes_in, t[sg['inputs'][0]]).tofile(work + '/x.bin')
batch = t[sg['inputs'][0]]['shape'][0]
r = subprocess.run([sys.executable, lstm_py, model_json, work + '/x.bin', work + '/y.bin', str(batch)], capture_output=True, text=True)
if r.returncode: sys.exit('numpy: ' + r.stderr)
om = onnx.load(onnx_file); onnx.checker.check_model(om)
name = om.graph.input[0].name; shape = [d.dim_value for d in om.graph.input[0].type.tensor_type.shape.dim]
np.save(work + '/x.npy', np.fromfile(work + '/x.bin', np.float32).reshape(shape))
r = subprocess.run(['node', runner, 'run', onnx_file, '--input', name + '=' + work + '/x.npy', '--output-dir', work],
                   capture_output=True, text=True)
if r.returncode: sys.exit('onnx_runner: ' + r.stderr)
got = np.load(json.loads(r.stdout)['outputs'][0]['file']).astype(np.float64).ravel()
want = np.fromfile(work + '/y.bin', np.float32).astype(np.float64)
tflm = real(codes_out, t[sg['outputs'][0]]).astype(np.float64)
# An int8 or int16 output is rounded to its codes in the export (QuantizeLinear / DequantizeLinear):
# up to half a step from the unrounded numpy model.
qo = t[sg['outputs'][0]]
half = 0.5 * qo['quantization']['scale'][0] if qo['type'] in ('INT8', 'INT16') else 0.0
print('maxrel', float(np.max(np.maximum(np.abs(got - want) - half, 0.0) / np.maximum(1.0, np.abs(want)))))
print('l2r_tflm', float(np.linalg.norm(got - tflm) / np.linalg.norm(tflm)))
)";

// int8 and 16x8 models exported to ONNX: every gate's matrices and bias at their own scales (the
// drawn weight scales differ gate by gate, and each bias is at input scale x its gate's weight
// scale), so ONNX Runtime gives the numpy model of the dequantised constants within 1e-5 (an int8
// or int16 output, rounded to its codes, within half a step more).
TEST(LstmExport, IntegerModelsRunInOnnxRuntimeAtEachGatesScales) {
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no TFLite Micro reference runner";
    if (!corvane::testing_support::python_imports("/usr/bin/python3", "numpy, onnx")) GTEST_SKIP() << "no onnx";
    const fs::path runner = fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "onnx_runner.js";
    if (!fs::exists(fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "node_modules")) GTEST_SKIP() << "no npm runners";
    corvane::testing_support::TempDir dir;
    corvane::testing_support::write_text(dir.path() / "lstm.py", kNumpyLstm);
    corvane::testing_support::write_text(dir.path() / "check.py", kIntegerOnnxCheck);
    auto wide = [](Case c, int batch, const char* bias) {
        c.act16 = true;
        c.batch = batch;
        c.bias_type = bias;
        return c;
    };
    const std::vector<Case> cases = {
        {"q_plain", 20, 8, 10, true, -128},
        {"q_cell_2e-11_clip", 7, 28, 28, true, 37, 10.0f, -11, -20},
        wide({"s16_plain", 9, 6, 7, true}, 1, "INT64"),
        wide({"s16_bias32_batch2", 5, 4, 6, true}, 2, "INT32"),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path work = dir.path() / c.name;
        const std::uint32_t seed = c.act16 ? 17 : 11;
        // TFLite Micro gives the input codes (and, for the figure, its output).
        TflmRun ran;
        ASSERT_NO_FATAL_FAILURE(run_tflm(work, c, seed, 3, ran));
        corvane::testing_support::write_text(work / "m.json", lstm_model(c, seed).dump());
        fs::path onnx_file;
        ASSERT_NO_FATAL_FAILURE(export_onnx(work / "m.tflite", work / "o", work, onnx_file));
        expect_onnx_runtime_agrees({"/usr/bin/python3", (dir.path() / "check.py").string(), onnx_file.string(),
                                    (work / "m.json").string(), ran.input.string(), ran.output_file.string(),
                                    (dir.path() / "lstm.py").string(), runner.string(), work.string()});
    }
    // Integer peepholes (int16, each gate's at its own scale; with and without the input gate's):
    // the layer keeps their codes but not the forget and output gates' scales, so the export stops
    // by name and writes nothing.
    for (const std::vector<int>& given : {std::vector<int>{9, 10, 11}, std::vector<int>{10, 11}}) {
        SCOPED_TRACE(given.size());
        json model = lstm_model({"q_peepholes", 4, 3, 5, true, -128}, 11);
        for (int k : given) {
            std::vector<std::int16_t> codes = {-500, -50, 50, 500};
            model["buffers"].push_back(json{{"data", lstm_models::bytes_of(codes)}});
            json& tensors = model["subgraphs"][0]["tensors"];
            tensors.push_back(json{{"name", "p" + std::to_string(k)}, {"shape", {4}}, {"type", "INT16"},
                                   {"buffer", int(model["buffers"].size()) - 1},
                                   {"quantization", {{"scale", {1e-3 * (k - 8)}}, {"zero_point", {0}}}}});
            op_of(model)["inputs"][static_cast<std::size_t>(k)] = int(tensors.size()) - 1;
        }
        const fs::path m = dir.path() / ("peepholes" + std::to_string(given.size()) + ".tflite");
        const fs::path o = dir.path() / ("peepholes" + std::to_string(given.size()));
        write_model(m, model);
        const auto exp = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"export-onnx", "-m", m.string(), "--target", "pelmoh7", "-o", o.string()},
            dir.path().string());
        EXPECT_EQ(exp.status, 255) << exp.out << exp.err;
        EXPECT_EQ(last_line(exp.out),
                  "NOT IMPLEMENTED: " + m.string() + ": ONNX export of LSTM lstm_0: peephole weights of an integer model")
            << exp.out;
        EXPECT_FALSE(fs::exists(o) && !fs::is_empty(o));
    }
}

// `validate` on the host with its own random samples: the float model against TFLite's
// interpreter (one inference per sample from the initial state, as the generated code runs it;
// the interpreter keeps an LSTM's state from one sample to the next otherwise), the int8 model
// against the exact reference.
TEST(LstmValidate, BothTrainedModelsPassOnTheHost) {
    const fs::path models = fs::path(CORVANE_SHARED_MODELS) / "tflite" / "tflite-micro";
    if (!fs::exists(models / "trained_lstm.tflite")) GTEST_SKIP() << "no shared models";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    corvane::testing_support::TempDir dir;
    for (const char* name : {"trained_lstm.tflite", "trained_lstm_int8.tflite"}) {
        SCOPED_TRACE(name);
        const fs::path work = dir.path() / name;
        fs::create_directories(work);
        const Shell run = validate_on_host(models / name, work);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.out.find("E: validation error"), std::string::npos) << run.out;
    }
}

}  // namespace

}  // namespace unity_test_e2e_lstm
