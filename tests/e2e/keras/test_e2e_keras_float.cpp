// Float Keras models against outputs computed by others: the shared tinymaix models hold the same
// trained weights as TFLite twins, whose outputs TFLite-Micro computed. First the Keras float
// reference of tools/reference, then the generated C that `validate` builds and runs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/max_abs.hpp"
#include "e2e/python_cache.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"
#include "utilities/reference_runners.hpp"

namespace unity_test_e2e_keras_float {

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing_support::max_abs;
using corvane::testing_support::python_script;
using corvane::testing_support::python_imports;
using corvane::testing_support::run_program;
using corvane::testing_support::with_model_file;

namespace {

const fs::path kModels = CORVANE_SHARED_MODELS;
const fs::path kScript = fs::path(CORVANE_SOURCE_DIR) / "tools/reference/keras_reference.py";

struct Twin {
    std::string model;
    NdShape input;
};
const std::vector<Twin> kTwins = {{"cifar10", {1, 32, 32, 3}},
                                  {"mnist_dw", {1, 28, 28, 1}},
                                  {"mnist_resnet", {1, 28, 28, 1}},
                                  {"mnist_valid", {1, 28, 28, 1}}};

NdArray raw_f32(const fs::path& p, const NdShape& shape) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return NdArray::from_bytes(DType::Float32, shape, bytes.data(), bytes.size());
}

bool have_h5py() {
    const auto r = python_script("keras_h5py_probe", "import h5py, numpy\nprint('ok')\n");
    return r && r->exited_with(0);
}

fs::path scratch(const std::string& tag) {
    const fs::path d = fs::temp_directory_path() / ("corvane_keras_" + tag + "_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// A model of the folder that `generate` refuses, and the text its refusal holds.
struct Refusal {
    const char* model;
    const char* text;
};

// `generate` of each model of `d` fails, names its reason and writes no network.c.
void expect_refusals(const fs::path& d, std::initializer_list<Refusal> rows) {
    for (const Refusal& r : rows) {
        SCOPED_TRACE(r.model);
        const fs::path out = d / (std::string("o_") + r.model);
        const fs::path model = d / (std::string(r.model) + ".h5");
        const auto res = run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmof4", "-m", model.string(), "-o",
                                                       out.string()});
        EXPECT_NE(res.status, 0);
        EXPECT_NE((res.out + res.err).find(with_model_file(r.text, model.string())), std::string::npos)
            << res.out << res.err;
        EXPECT_FALSE(fs::exists(out / "network.c"));
    }
}

// Runs the fixture script tests/fixtures/keras/<script> into `d`, of the named models alone when
// some are given; a fatal failure with what it said when it fails.
void make_fixtures(const std::string& script, const fs::path& d, const std::vector<std::string>& models = {}) {
    const auto made =
        corvane::testing_support::cached_python_folder(fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras" / script, d, models);
    ASSERT_EQ(made.status, 0) << script << ": " << made.out << made.err;
}

// "host", and "target" where qemu and the Cortex-M tool chain are installed.
std::vector<std::string> modes_here() {
    std::vector<std::string> modes = {"host"};
    if (run_program("/bin/sh", {"-c", "command -v qemu-system-arm && command -v arm-none-eabi-gcc"}).status == 0)
        modes.push_back("target");
    return modes;
}

// numpy's outputs <n>.y0.npy, <n>.y1.npy, ... of `d`, as many as there are.
std::vector<NdArray> numpy_outputs(const fs::path& d, const std::string& n) {
    std::vector<NdArray> outputs;
    for (std::size_t k = 0; fs::exists(d / (n + ".y" + std::to_string(k) + ".npy")); ++k)
        outputs.push_back(load_npy(d / (n + ".y" + std::to_string(k) + ".npy")));
    return outputs;
}

// The folder `validate` of <n>.h5 in `mode` writes to.
fs::path validated_folder(const fs::path& d, const std::string& n, const std::string& mode) {
    return d / ("o_" + n + "_" + mode);
}

// `validate` of <n>.h5 of `d` on the Cortex-M4 target in `mode`, fed <n>.x.npy, into
// validated_folder: it succeeds, and each generated output k holds as many elements as
// expected[k] and lies within `tolerance` of it.
void expect_validated_close(const fs::path& d, const std::string& n, const std::string& mode,
                            const std::vector<NdArray>& expected, double tolerance = 1e-5) {
    const fs::path out = validated_folder(d, n, mode);
    const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "--mode", mode, "-m",
                                                   (d / (n + ".h5")).string(), "-vi", (d / (n + ".x.npy")).string(),
                                                   "-o", out.string(), "-w", (d / ("ws_" + n + "_" + mode)).string()});
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const NdArray c = load_npz_member(out / "network_val_io.npz", "c_outputs_" + std::to_string(k + 1));
        EXPECT_EQ(c.size(), expected[k].size()) << "output " << k;
        EXPECT_LE(max_abs(c, expected[k]), tolerance) << "output " << k;
    }
}

// Defined with the export tests below.
void expect_export_matches_onnx_runtime(const fs::path& d, const std::string& n, double tolerance = 1e-5);
void expect_export_declares_numpy_sizes(const fs::path& d, const std::string& n);

}  // namespace

TEST(KerasFloat, ReferenceScriptMatchesTfliteMicroOnTheTwins) {
    if (!fs::exists(kModels / "reference/tinymaix") || !have_h5py()) GTEST_SKIP() << "shared models or h5py absent";
    RunnerConfig cfg;
    cfg.program = kScript;
    cfg.answers = corvane::testing_support::test_answer_store();
    for (const auto& t : kTwins)
        for (int s = 1; s <= 3; ++s) {
            SCOPED_TRACE(t.model + " seed " + std::to_string(s));
            const fs::path ref = kModels / "reference/tinymaix" / (t.model + "_f");
            const NdArray in = raw_f32(ref / ("s" + std::to_string(s) + ".in0.bin"), t.input);
            const NdArray expected = raw_f32(ref / ("s" + std::to_string(s) + ".out0.bin"), {1, 10});
            const auto outs = keras_run(kModels / "keras/tinymaix" / (t.model + ".h5"), {in}, cfg);
            ASSERT_EQ(outs.size(), 1u);
            EXPECT_EQ(outs[0].first, "sm");
            EXPECT_LE(max_abs(outs[0].second, expected), 1e-6);
        }
    // The three seeds as one run of three samples: each sample's output is its own seed's.
    for (const auto& t : kTwins) {
        SCOPED_TRACE(t.model + " three samples in one run");
        const fs::path ref = kModels / "reference/tinymaix" / (t.model + "_f");
        std::vector<NdArray> ins, expected;
        for (int s = 1; s <= 3; ++s) {
            ins.push_back(raw_f32(ref / ("s" + std::to_string(s) + ".in0.bin"), t.input));
            expected.push_back(raw_f32(ref / ("s" + std::to_string(s) + ".out0.bin"), {1, 10}));
        }
        const auto outs = keras_run_samples(kModels / "keras/tinymaix" / (t.model + ".h5"), {np::concatenate(ins, 0)}, 3, cfg);
        ASSERT_EQ(outs.size(), 1u);
        ASSERT_EQ(outs[0].second.shape(), (NdShape{3, 10}));
        for (std::int64_t s = 0; s < 3; ++s) EXPECT_LE(max_abs(outs[0].second.slice(0, s, s + 1), expected[s]), 1e-6) << s;
    }
}

TEST(KerasFloat, ReferenceScriptRefusesWhatItCannotCompute) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("lambda");
    // A Functional model whose second layer is a Lambda: its Python code is never run.
    const std::string make = "import h5py, json\n"
                             "c = {'class_name': 'Functional', 'config': {'name': 'm', 'layers': [\n"
                             " {'class_name': 'InputLayer', 'name': 'x', 'config': {'name': 'x', 'batch_input_shape': [None, 4]}, 'inbound_nodes': []},\n"
                             " {'class_name': 'Lambda', 'name': 'f', 'config': {'name': 'f', 'function': ['4wEAAA==', None, None]},\n"
                             "  'inbound_nodes': [[['x', 0, 0, {}]]]}],\n"
                             " 'input_layers': [['x', 0, 0]], 'output_layers': [['f', 0, 0]]}}\n"
                             "f = h5py.File('" + (d / "lambda.h5").string() + "', 'w')\n"
                             "f.attrs['model_config'] = json.dumps(c)\nf.attrs['keras_version'] = '2.10.0'\n"
                             "g = f.create_group('model_weights'); g.attrs['layer_names'] = [b'x', b'f']\n"
                             "for n in ('x', 'f'): g.create_group(n).attrs['weight_names'] = []\n"
                             "f.close()\n";
    const auto made = python_script("keras_lambda_fixture", make);
    ASSERT_TRUE(made && made->exited_with(0)) << (made ? made->out : "");
    RunnerConfig cfg;
    cfg.program = kScript;
    cfg.answers = corvane::testing_support::test_answer_store();
    try {
        keras_run(d / "lambda.h5", {NdArray::zeros({1, 4})}, cfg);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(e.message().find("layer 'f': a Lambda layer holds Python code, which is never run"), std::string::npos)
            << e.message();
    }
    fs::remove_all(d);
}

TEST(KerasFloat, ValidateRunsTheGeneratedCloseToTfliteMicro) {
    if (!fs::exists(kModels / "reference/tinymaix") || !have_h5py()) GTEST_SKIP() << "shared models or h5py absent";
    // The probabilities, and the logits of the same model without its softmax (which saturates
    // on noise inputs): generated C within 1e-5, logits within 1e-5 of the largest one.
    struct Row {
        std::string model;
        NdShape input;
        int logits_tensor;
    };
    const std::vector<Row> rows = {{"cifar10", {1, 32, 32, 3}, 14}, {"mnist_dw", {1, 28, 28, 1}, 17}, {"mnist_resnet", {1, 28, 28, 1}, 18},
                                   {"mnist_valid", {1, 28, 28, 1}, 14}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.model);
        const fs::path d = scratch(r.model);
        const fs::path ref = kModels / "reference/tinymaix" / (r.model + "_f");
        save_npy(d / "in.npy", raw_f32(ref / "s1.in0.bin", r.input));
        const NdArray probs = raw_f32(ref / "s1.out0.bin", {1, 10});
        const NdArray logits =
            raw_f32(kModels / "reference/layers/tinymaix" / (r.model + "_f") / ("s1.t" + std::to_string(r.logits_tensor) + ".bin"),
                    {1, 10});
        save_npy(d / "probs.npy", probs);
        save_npy(d / "logits.npy", logits);
        // The model without its last layer, the softmax.
        const std::string cut = "import h5py, json, shutil\n"
                                "shutil.copy('" + (kModels / "keras/tinymaix" / (r.model + ".h5")).string() + "', '" +
                                (d / "logits.h5").string() + "')\n"
                                "f = h5py.File('" + (d / "logits.h5").string() + "', 'r+')\n"
                                "c = json.loads(f.attrs['model_config'])\nlayers = c['config']['layers']\n"
                                "assert layers[-1]['config']['activation'] == 'softmax'\nlayers.pop()\n"
                                "if c['class_name'] != 'Sequential': c['config']['output_layers'] = [[layers[-1]['config']['name'], 0, 0]]\n"
                                "f.attrs['model_config'] = json.dumps(c)\nf.close()\n";
        const auto made = python_script("keras_cut_" + r.model, cut);
        ASSERT_TRUE(made && made->exited_with(0)) << (made ? made->out : "");
        struct Run {
            fs::path model;
            const char* expected;
            const NdArray* values;
            double tolerance;
        };
        double largest = 0;
        for (double v : logits.to_doubles()) largest = std::max(largest, std::abs(v));
        for (const Run& run : {Run{kModels / "keras/tinymaix" / (r.model + ".h5"), "probs.npy", &probs, 1e-5},
                               Run{d / "logits.h5", "logits.npy", &logits, 1e-5 * largest}}) {
            SCOPED_TRACE(run.expected);
            const fs::path out = d / (std::string("out_") + run.expected);
            const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "-m", run.model.string(), "-vi",
                                                           (d / "in.npy").string(), "-vo", (d / run.expected).string(), "-o",
                                                           out.string(), "-w", (d / "ws").string()});
            ASSERT_EQ(res.status, 0) << res.out << res.err;
            EXPECT_NE(res.out.find("Validation passed"), std::string::npos);
            const NdArray c = load_npz_member(out / "network_val_io.npz", "c_outputs_1");
            EXPECT_LE(max_abs(c, *run.values), run.tolerance);
        }
        fs::remove_all(d);
    }
}

// A failed check on a model whose float64 reference itself moves beyond the expected error when
// the inputs move by one float32 step (a chaotic map: no float32 code can follow it) says so, with
// numpy's figure of that move; the failure stays. A well-conditioned model failing for another
// reason (lossy compression) gets no such warning, and a check that passes runs no second reference.
TEST(KerasFloat, AFailedCheckSaysWhenTheReferenceIsIllConditionedInFloat32) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    const fs::path d = scratch("conditioning");
    make_fixtures("make_conditioning_models.py", d);
    double numpy_moved = 0;
    std::ifstream(d / "logistic_map.moved.txt") >> numpy_moved;
    ASSERT_GT(numpy_moved, 0.1);
    const fs::path mnist = kModels / "keras/tinymaix/mnist_valid.h5";
    const std::string warning = "output #1 is ill-conditioned in float32: with every float input one float32 step "
                                "higher the float64 reference moves by l2r=";
    const std::string probed = "With every float input one float32 step higher the reference moves by l2r=";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        bool warned, probed;
    };
    const std::string map = (d / "logistic_map.h5").string(), x = (d / "logistic_map.x.npy").string();
    std::vector<Case> cases = {
        {"chaotic", {"-m", map, "-vi", x}, 1, true, true},
        {"chaotic_within_a_loose_bound", {"-m", map, "-vi", x, "--validate.expected_error=10"}, 0, false, false},
    };
    if (fs::exists(mnist)) cases.push_back({"compressed", {"-m", mnist.string(), "-c", "high"}, 1, false, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"validate", "--target", "pelmoh7", "-o", (d / ("o_" + c.name)).string(), "-w",
                                         (d / ("w_" + c.name)).string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto res = run_program(CORVANE_PROGRAM, args);
        EXPECT_EQ(res.status, c.status) << res.out << res.err;
        const auto failed = res.out.find("E: validation error above the expected one: x-cross output #1: l2r=");
        EXPECT_EQ(failed != std::string::npos, c.status == 1) << res.out;
        const auto at = res.out.find(warning);
        ASSERT_EQ(at != std::string::npos, c.warned) << res.out;
        EXPECT_EQ(res.out.find(probed) != std::string::npos, c.probed && !c.warned) << res.out;
        if (!c.warned) continue;
        EXPECT_GT(at, failed);
        const double moved = std::stod(res.out.substr(at + warning.size()));
        EXPECT_NEAR(moved, numpy_moved, 1e-5) << res.out;
        EXPECT_NE(res.out.find("above the expected 0.01: no float32 computation of this model", at), std::string::npos)
            << res.out;
    }
    fs::remove_all(d);
}

TEST(KerasFloat, LayerMixModelsMatchTheReferenceScript) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    // Separable, depthwise (multiplier 2) and one-dimensional convolutions, windowed pools,
    // merges, Concatenate, Permute, Cropping, PReLU and the activation layers, on seeded weights.
    const fs::path d = scratch("mix");
    const auto made = python_script(
        "keras_mix_fixture", "import runpy, sys\nsys.argv = ['make_layer_mix.py', '" + d.string() + "']\n" +
                                 "runpy.run_path('" + (fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras/make_layer_mix.py").string() +
                                 "', run_name='__main__')\n");
    ASSERT_TRUE(made && made->exited_with(0)) << (made ? made->out : "");
    RunnerConfig cfg;
    cfg.program = kScript;
    cfg.answers = corvane::testing_support::test_answer_store();
    struct Row {
        std::string model;
        NdShape input;
    };
    for (const Row& r : {Row{"mix2d", {1, 12, 12, 3}}, Row{"mix1d", {1, 20, 4}}}) {
        SCOPED_TRACE(r.model);
        std::vector<double> v(static_cast<std::size_t>(shape_size(r.input)));
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.37 * static_cast<double>(i) + 0.1);
        const NdArray in = NdArray::from_doubles(v, r.input, DType::Float32);
        save_npy(d / (r.model + ".in.npy"), in);
        const auto ref = keras_run(d / (r.model + ".h5"), {in}, cfg);
        ASSERT_EQ(ref.size(), 1u);
        save_npy(d / (r.model + ".ref.npy"), ref[0].second);
        const fs::path out = d / ("out_" + r.model);
        const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "-m", (d / (r.model + ".h5")).string(),
                                                       "-vi", (d / (r.model + ".in.npy")).string(), "-vo",
                                                       (d / (r.model + ".ref.npy")).string(), "-o", out.string(), "-w",
                                                       (d / "ws").string()});
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        const NdArray c = load_npz_member(out / "network_val_io.npz", "c_outputs_1");
        EXPECT_LE(max_abs(c, ref[0].second), 1e-5);
    }
    // Without reference outputs, validate computes them with the reference script.
    const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "-m", (d / "mix1d.h5").string(), "-vi",
                                                   (d / "mix1d.in.npy").string(), "-o", (d / "out_own").string(), "-w",
                                                   (d / "ws").string()});
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    EXPECT_NE(res.out.find("Keras reference: keras_reference.py"), std::string::npos) << res.out;
    const NdArray own = load_npz_member(d / "out_own/network_val_io.npz", "m_outputs_1");
    EXPECT_EQ(own.to_doubles(), load_npy(d / "mix1d.ref.npy").to_doubles());
    fs::remove_all(d);
}

// RepeatVector becomes a reshape to (batch, 1, features) and a tile along the new axis: the
// generated code gives numpy's repetition of the dense output (make_repeat_vector.py).
TEST(KerasFloat, RepeatVectorIsNumpysRepetition) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("repeat");
    const auto made = python_script(
        "keras_repeat_fixture", "import runpy, sys\nsys.argv = ['make_repeat_vector.py', '" + d.string() + "']\n" +
                                    "runpy.run_path('" +
                                    (fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras/make_repeat_vector.py").string() +
                                    "', run_name='__main__')\n");
    ASSERT_TRUE(made && made->exited_with(0)) << (made ? made->out : "");
    const fs::path out = d / "out";
    const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "-m", (d / "repeat.h5").string(), "-vi",
                                                   (d / "repeat.in.npy").string(), "-vo", (d / "repeat.ref.npy").string(),
                                                   "-o", out.string(), "-w", (d / "ws").string()});
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    const NdArray c = load_npz_member(out / "network_val_io.npz", "c_outputs_1");
    EXPECT_LE(max_abs(c, load_npy(d / "repeat.ref.npy")), 1e-6);
    EXPECT_NE((testing_support::slurp(out / "network.c") + testing_support::slurp(out / "network_lite.c")).find("forward_tile"),
              std::string::npos);
    fs::remove_all(d);
}

// A Keras LSTM (h5 written with h5py: weights in Keras' own gate order, grouped) generates C
// whose outputs equal a numpy LSTM within 1e-5: the whole sequence with the sigmoid gates, the
// last hidden state with hard_sigmoid ones (Keras 2's 0.2 x + 0.5 and Keras 3's relu6(x + 3) / 6),
// elu and linear activations, and with return_state the three tensors of a Functional model
// (output, last hidden state, last cell state) after a sequence or without one (where the output
// is the last hidden state itself); Keras 2's time_major over a fixed batch of two ((steps, batch,
// features) in, the sequence steps first, each sample computed alone), forward and backward.
// validate's Keras reference (m_outputs) agrees with numpy too.
TEST(KerasFloat, LstmMatchesANumpyLstm) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path script = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras/make_lstm_model.py";
    struct Case {
        std::string mode, gates;
        std::vector<std::string> extra;
    };
    for (const Case& k : std::vector<Case>{{"sequences", "sigmoid", {}},
                                           {"last", "hard_sigmoid", {}},
                                           {"sequences", "sigmoid", {"state"}},
                                           {"last", "sigmoid", {"state"}},
                                           {"last", "hard_sigmoid", {"keras3"}},
                                           {"sequences", "hard_sigmoid", {"act=elu"}},
                                           {"sequences", "sigmoid", {"act=linear"}},
                                           {"sequences", "sigmoid", {"time_major", "state"}},
                                           {"last", "hard_sigmoid", {"time_major"}},
                                           {"sequences", "sigmoid", {"time_major", "backwards"}}}) {
        std::string tag;
        for (const std::string& e : k.extra) tag += "_" + e.substr(e.find('=') + 1);
        SCOPED_TRACE(k.mode + " " + k.gates + tag);
        const fs::path d = scratch("lstm_" + k.mode + k.gates + tag);
        std::vector<std::string> args = {script.string(), (d / "lstm.h5").string(), (d / "x.npy").string(),
                                         (d / "y.npy").string(), k.mode, k.gates};
        args.insert(args.end(), k.extra.begin(), k.extra.end());
        const auto made = run_program("/usr/bin/python3", args);
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmoh7", "--mode", "host", "-m",
                                                       (d / "lstm.h5").string(), "-vi", (d / "x.npy").string(), "-o",
                                                       (d / "o").string(), "-w", (d / "ws").string()});
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        std::vector<std::string> wanted = {"y.npy"};
        if (std::find(k.extra.begin(), k.extra.end(), "state") != k.extra.end()) wanted = {"y.npy", "y_h.npy", "y_c.npy"};
        for (std::size_t o = 0; o < wanted.size(); ++o) {
            SCOPED_TRACE(wanted[o]);
            const NdArray want = load_npy(d / wanted[o]);
            for (const char* side : {"c_outputs_", "m_outputs_"}) {
                SCOPED_TRACE(side);
                const NdArray got = load_npz_member(d / "o" / "network_val_io.npz", side + std::to_string(o + 1));
                ASSERT_EQ(got.shape(), want.shape());
                EXPECT_LE(max_abs(got, want), 1e-5);
            }
        }
        fs::remove_all(d);
    }
}

// A stateful Keras LSTM over a fixed batch of two keeps one state a sequence: three runs of the
// generated C (validate's samples, one run after another on the same network) equal the Keras
// formulas in numpy where each sequence goes on from the state its own sequence left in the run
// before, for the whole sequence and for the last hidden state, on the host and on the emulated
// Cortex-M4; validate's float reference runs the same way. export-onnx stops by name and writes
// nothing: an ONNX model keeps no state.
TEST(KerasFloat, StatefulLstmOverABatchKeepsEachSequencesState) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path script = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras/make_lstm_model.py";
    for (const std::string& where : modes_here()) {
        for (const char* mode : {"sequences", "last"}) {
            SCOPED_TRACE(where + " " + mode);
            const fs::path d = scratch("lstm_stateful_" + where + mode);
            const auto made = run_program("/usr/bin/python3", {script.string(), (d / "lstm.h5").string(),
                                                               (d / "x.npy").string(), (d / "y.npy").string(), mode,
                                                               "sigmoid", "stateful"});
            ASSERT_EQ(made.status, 0) << made.out << made.err;
            const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", where == "host" ? "pelmoh7" : "pelmof4",
                                                           "--mode", where, "-m", (d / "lstm.h5").string(), "-vi",
                                                           (d / "x.npy").string(), "-o", (d / "o").string(), "-w",
                                                           (d / "ws").string()});
            ASSERT_EQ(res.status, 0) << res.out << res.err;
            EXPECT_NE(res.out.find("Running the Keras model (float reference)"), std::string::npos) << res.out;
            const NdArray want = load_npy(d / "y.npy");
            for (const char* member : {"c_outputs_1", "m_outputs_1"}) {
                SCOPED_TRACE(member);
                const NdArray got = load_npz_member(d / "o" / "network_val_io.npz", member);
                ASSERT_EQ(got.size(), want.size());
                EXPECT_LE(max_abs(got, want), 1e-5);
            }
            // The export keeps the states as graph inputs and outputs (ONNX Runtime carrying them
            // from run to run is checked in KerasMaskingCli).
            const auto exported = run_program(CORVANE_PROGRAM, {"export-onnx", "-m", (d / "lstm.h5").string(),
                                                                "--target", "pelmoh7", "-o", (d / "e").string()});
            EXPECT_EQ(exported.status, 0) << exported.out << exported.err;
            fs::remove_all(d);
        }
    }
}

// A Keras LSTM (its weights grouped as Keras holds them) through `export-onnx`: one LSTM node
// whose outputs in ONNX Runtime equal the Keras formulas in numpy: the sequence at a batch of one
// and over a fixed batch of two (held behind a batch of one in the export), the last hidden state
// alone (over both), and with return_state the layer's outputs after a sequence (sequence, last
// hidden and cell states) and without one (the output, the same last hidden state again, the
// cell state); hard
// sigmoid gates of Keras 2 and 3 (HardSigmoid with their alpha and beta), elu and linear (Affine)
// activations; Keras 2's time_major (the node's own steps-first layout) with and without the
// sequence; go_backwards in those forms (direction reverse, the sequence reversed after the node:
// Keras gives it in the order the steps ran, ONNX at each step's own place).
TEST(KerasFloat, LstmExportRunsInOnnxRuntime) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    if (!python_imports("/usr/bin/python3", "onnx")) GTEST_SKIP() << "no onnx";
    if (!fs::exists(fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "node_modules")) GTEST_SKIP() << "no npm runners";
    const fs::path script = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras/make_lstm_model.py";
    const fs::path d = scratch("lstm_export");
    struct Row {
        std::string name, mode, extra;
        std::vector<std::string> outputs;  // the fixture's files, in the layer's output order
        std::string gates = "sigmoid";
    };
    const std::vector<Row> rows = {{"seq", "sequences", "", {"y"}},
                                   {"seq_batch2", "sequences", "batch2", {"y"}},
                                   {"last", "last", "", {"y"}},
                                   {"last_batch2", "last", "batch2", {"y"}},
                                   {"seq_state", "sequences", "state", {"y", "y_h", "y_c"}},
                                   {"last_state", "last", "state", {"y", "y_h", "y_c"}},
                                   {"hard_sigmoid", "sequences", "", {"y"}, "hard_sigmoid"},
                                   {"hard_sigmoid_keras3", "last", "keras3", {"y"}, "hard_sigmoid"},
                                   {"elu_hard_sigmoid", "sequences", "act=elu", {"y"}, "hard_sigmoid"},
                                   {"linear", "sequences", "act=linear", {"y"}},
                                   {"seq_state_time_major", "sequences", "state time_major", {"y", "y_h", "y_c"}},
                                   {"last_time_major", "last", "time_major", {"y"}},
                                   {"seq_backwards", "sequences", "backwards", {"y"}},
                                   {"seq_batch2_backwards", "sequences", "batch2 backwards", {"y"}},
                                   {"last_backwards", "last", "backwards", {"y"}},
                                   {"seq_state_backwards", "sequences", "state backwards", {"y", "y_h", "y_c"}},
                                   {"last_state_backwards", "last", "state backwards", {"y", "y_h", "y_c"}},
                                   {"keras3_backwards", "sequences", "keras3 backwards", {"y"}, "hard_sigmoid"},
                                   {"seq_state_time_major_backwards", "sequences", "state time_major backwards",
                                    {"y", "y_h", "y_c"}},
                                   {"last_time_major_backwards", "last", "time_major backwards", {"y"}}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string n = "lstm_" + r.name;
        std::vector<std::string> args = {script.string(), (d / (n + ".h5")).string(), (d / (n + ".x.npy")).string(),
                                         (d / "y.npy").string(), r.mode, r.gates};
        for (std::size_t at = 0; at < r.extra.size();) {
            const std::size_t end = std::min(r.extra.find(' ', at), r.extra.size());
            args.push_back(r.extra.substr(at, end - at));
            at = end + 1;
        }
        const auto made = run_program("/usr/bin/python3", args);
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        for (std::size_t o = 0; o < r.outputs.size(); ++o)
            fs::rename(d / (r.outputs[o] + ".npy"), d / (n + ".y" + std::to_string(o) + ".npy"));
        ASSERT_NO_FATAL_FAILURE(expect_export_matches_onnx_runtime(d, n));
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// Keras GRU and SimpleRNN layers (h5 written with h5py, tests/fixtures/keras/make_gru_rnn_models.py)
// generate C whose outputs equal a numpy implementation of the Keras formulas within 1e-5: GRU
// with reset_after both ways, hard_sigmoid gates, no bias, go_backwards (the sequence in the
// order the steps ran), return_state after a sequence and without one, a linear candidate;
// SimpleRNN tanh, relu and linear; Keras 3 files, whose hard_sigmoid is relu6(x + 3) / 6; Keras 2's
// time_major over a batch of two. validate's Keras reference (m_outputs) gives the same.
TEST(KerasFloat, GruAndSimpleRnnMatchTheKerasFormulas) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("gru_rnn");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_gru_rnn_models.py", d));
    for (const char* name : {"gru_reset_after_seq", "gru_reset_before_last", "gru_hard_sigmoid_state_seq",
                             "gru_backwards_last_state", "gru_backwards_seq_no_bias", "rnn_tanh_seq", "rnn_relu_last",
                             "rnn_backwards_seq_state", "rnn_linear_seq", "gru_linear_hard_sigmoid_backwards_seq",
                             "gru_k3_elu_hard_sigmoid_seq", "rnn_k3_hard_sigmoid_last", "rnn_time_major_seq_state",
                             "gru_time_major_backwards_last"}) {
        SCOPED_TRACE(name);
        const std::string n = name;
        const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmoh7", "--mode", "host", "-m",
                                                       (d / (n + ".h5")).string(), "-vi", (d / (n + ".x.npy")).string(),
                                                       "-o", (d / ("o_" + n)).string(), "-w", (d / ("ws_" + n)).string()});
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        std::size_t outputs = 0;
        for (std::size_t o = 0; fs::exists(d / (n + ".y" + std::to_string(o) + ".npy")); ++o) {
            SCOPED_TRACE(o);
            const NdArray want = load_npy(d / (n + ".y" + std::to_string(o) + ".npy"));
            // The generated C and validate's Keras reference.
            for (const char* side : {"c_outputs_", "m_outputs_"}) {
                SCOPED_TRACE(side);
                const NdArray got = load_npz_member(d / ("o_" + n) / "network_val_io.npz", side + std::to_string(o + 1));
                EXPECT_EQ(got.size(), want.size());
                EXPECT_LE(max_abs(got, want), 1e-5);
            }
            ++outputs;
        }
        EXPECT_GE(outputs, 1u);
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// The same Keras layers through `export-onnx`: the written GRU / RNN nodes (W, R, B in the
// operator's layout, linear_before_reset for reset_after, direction reverse for go_backwards, a
// backward sequence reversed after the node, since Keras gives it in the order the steps ran and
// ONNX at each step's place; a linear activation as Affine(1, 0), its alpha and beta after a hard
// sigmoid's; Keras 3's hard sigmoid as HardSigmoid(1/6, 0.5), ahead of an elu's alpha) pass the
// ONNX checker and give, in ONNX Runtime, the numpy outputs of the Keras formulas.
TEST(KerasFloat, GruAndSimpleRnnExportsRunInOnnxRuntime) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    if (!python_imports("/usr/bin/python3", "onnx")) GTEST_SKIP() << "no onnx";
    if (!fs::exists(fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "node_modules")) GTEST_SKIP() << "no npm runners";
    const fs::path d = scratch("gru_rnn_export");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_gru_rnn_models.py", d));
    for (const char* name : {"gru_reset_after_seq", "gru_reset_before_last", "gru_hard_sigmoid_state_seq",
                             "gru_backwards_last_state", "gru_backwards_seq_no_bias", "rnn_tanh_seq", "rnn_relu_last",
                             "rnn_backwards_seq_state", "rnn_linear_seq", "gru_linear_hard_sigmoid_backwards_seq",
                             "gru_k3_elu_hard_sigmoid_seq", "rnn_k3_hard_sigmoid_last", "rnn_time_major_seq_state",
                             "gru_time_major_backwards_last"}) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(expect_export_matches_onnx_runtime(d, name));
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// Keras models at a fixed batch of two (Input(batch_size=2)) with a convolution or a 1-D pool: the
// generated code gives numpy's outputs for both samples, and export-onnx declares the model's own
// sizes, the samples first (a product's rows over the samples, a convolution's (2, 4, 4, 4), a
// Conv1D's sequence, pools over each sample's sequence, strided and padded, a text classifier
// looking up each sample's int32 ids; as many classes as samples), whose values in ONNX Runtime
// are numpy's.
TEST(KerasFloat, ConvolutionsAndPoolsAtAFixedBatchOfTwoGenerateAndExport) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("conv_batch");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_conv_batch_models.py", d));
    const NdArray expected = load_npy(d / "conv_b2.y.npy");
    for (const std::string& mode : modes_here()) {
        SCOPED_TRACE(mode);
        const fs::path out = d / ("out_" + mode);
        const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "--mode", mode, "-m",
                                                       (d / "conv_b2.h5").string(), "-vi", (d / "conv_b2.x.npy").string(),
                                                       "-o", out.string(), "-w", (d / ("ws_" + mode)).string()});
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        EXPECT_LE(max_abs(load_npz_member(out / "network_val_io.npz", "c_outputs_1"), expected), 1e-4);
    }
    if (python_imports("/usr/bin/python3", "onnx") &&
        fs::exists(fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "node_modules")) {
        fs::copy_file(d / "conv_b2.y.npy", d / "conv_b2.y0.npy");
        fs::copy_file(d / "conv_two_classes_b2.y.npy", d / "conv_two_classes_b2.y0.npy");
        // Sums of 64 products of normal values: float32 rounding reaches some 1e-5. As many
        // classes as samples, the held (1, classes, samples) still gets its Transpose (taken for
        // the samples first, its values came out transposed).
        for (const char* name : {"conv_b2", "conv_out_b2", "conv_gap_b2", "gap1d_b2", "conv1d_gap_b2", "conv1d_seq_b2",
                                 "strided_1d_b2", "text_cnn_b2", "conv_two_classes_b2", "conv1d_seq_two_b2"}) {
            SCOPED_TRACE(name);
            ASSERT_NO_FATAL_FAILURE(expect_export_matches_onnx_runtime(d, name, 1e-4));
            expect_export_declares_numpy_sizes(d, name);
        }
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// Keras activations by name behind a Dense (make_activation_models.py; swish under its Keras 2
// and 3 names, Keras 3's hard_silu, the exact gelu, softplus, mish, ...): the generated code and the
// export in ONNX Runtime give numpy's Keras formulas.
TEST(KerasFloat, ActivationsByNameGenerateAndExport) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("activations");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_activation_models.py", d));
    const bool runtime = python_imports("/usr/bin/python3", "onnx") &&
                         fs::exists(fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "node_modules");
    // The _wide forms feed values up to some 260 (and down to -100): exp overflows float32 above
    // 88, where softplus and mish are x. Their float32 Dense sums round by some 1e-4.
    for (const char* a : {"swish", "silu", "hard_silu", "gelu", "softplus", "softsign", "elu", "selu", "exponential",
                          "relu6", "hard_sigmoid", "tanh", "sigmoid", "mish", "softplus_wide", "mish_wide"}) {
        const std::string n = std::string("act_") + a;
        const bool wide = n.ends_with("_wide");
        SCOPED_TRACE(n);
        ASSERT_NO_FATAL_FAILURE(expect_validated_close(d, n, "host", numpy_outputs(d, n), wide ? 5e-4 : 1e-5));
        // exp of values up to some 4 in float32: 1e-5 of rounding.
        if (runtime) {
            ASSERT_NO_FATAL_FAILURE(expect_export_matches_onnx_runtime(d, n, wide ? 5e-4 : 5e-5));
        }
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// Keras' activation 'log_softmax' on a Dense, a Conv2D (over the channels) and as an Activation
// layer after a Dense and a Conv1D (make_log_softmax_models.py), in Keras 2 .h5 files and in the
// Keras 3 .keras and .h5 forms of them: the generated code (the float log-softmax kernel) and the
// Keras float reference give numpy's log-softmax, finite where a row spreads past what float32's
// exp holds, on the host and on the emulated Cortex-M4. Before, the import refused the name.
TEST(KerasFloat, LogSoftmaxActivationsMatchTheKerasFormula) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("log_softmax");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_log_softmax_models.py", d));
    const fs::path keras3 = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras/make_keras3.py";
    for (const std::string n : {"ls_dense", "ls_activation", "ls_conv", "ls_conv1d", "ls_dense_wide"}) {
        const std::vector<NdArray> expected = numpy_outputs(d, n);
        ASSERT_EQ(expected.size(), 1u) << n;
        // The wide rows reach some -300: float32 rounds them by some 3e-5.
        const double tolerance = n.ends_with("_wide") ? 1e-4 : 1e-5;
        const auto k3 = run_program("/usr/bin/python3", {keras3.string(), (d / (n + ".h5")).string(), (d / ("k3_" + n)).string()});
        ASSERT_EQ(k3.status, 0) << k3.out << k3.err;
        fs::copy_file(d / (n + ".x.npy"), d / ("k3_" + n + ".x.npy"));
        const std::vector<std::string> modes = modes_here();
        for (const auto& [file, mode] : std::vector<std::pair<std::string, std::string>>{
                 {n + ".h5", "host"}, {n + ".h5", modes.back()}, {"k3_" + n + ".keras", "host"}, {"k3_" + n + ".h5", "host"}}) {
            SCOPED_TRACE(file + " " + mode);
            const fs::path out = d / ("o_" + file + "_" + mode);
            const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "--mode", mode, "-m",
                                                           (d / file).string(), "-vi", (d / (n + ".x.npy")).string(), "-o",
                                                           out.string(), "-w", (d / ("ws_" + file + "_" + mode)).string()});
            ASSERT_EQ(res.status, 0) << res.out << res.err;
            EXPECT_NE(testing_support::slurp(out / "network_lite.c").find("forward_lite_nl_log_softmax_if32of32("),
                      std::string::npos);
            for (const char* side : {"c_outputs_1", "m_outputs_1"}) {
                SCOPED_TRACE(side);
                const NdArray got = load_npz_member(out / "network_val_io.npz", side);
                EXPECT_EQ(got.size(), expected[0].size());
                EXPECT_LE(max_abs(got, expected[0]), tolerance);
            }
        }
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// Keras wrapper layers: TimeDistributed(Dense) is the Dense applied at every step, and a
// Bidirectional LSTM / GRU / SimpleRNN its forward and backward layers (each with its own
// weights) and the merge of their last states or of their sequences (the backward one turned back
// into time order), also read by a TimeDistributed(Dense). Compared, on the host and on the
// emulated Cortex-M4, with numpy's Keras formulas (make_wrapper_models.py).
TEST(KerasFloat, TimeDistributedAndBidirectionalMatchTheKerasFormulas) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("wrappers");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_wrapper_models.py", d));
    const std::vector<std::string> modes = modes_here();
    for (const char* name : {"td_dense_relu", "td_dense_linear_no_bias", "bi_lstm_concat",
                             "bi_lstm_concat_backward_layer", "bi_gru_sum", "bi_rnn_mul",
                             "bi_lstm_ave_hard_sigmoid", "bi_gru_none", "bi_lstm_concat_seq",
                             "bi_gru_ave_seq", "bi_rnn_none_seq", "bi_lstm_seq_then_td_dense", "bi_lstm_state"}) {
        for (const std::string& mode : modes) {
            SCOPED_TRACE(std::string(name) + " " + mode);
            const std::vector<NdArray> expected = numpy_outputs(d, name);
            ASSERT_NO_FATAL_FAILURE(expect_validated_close(d, name, mode, expected));
            EXPECT_EQ(expected.size(), std::string(name).ends_with("_none") ||
                                       std::string(name).ends_with("_none_seq")
                                   ? 2u
                                   : 1u);
        }
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// Keras 3 archives of recurrent and wrapper layers, laid out as Keras 3 saves them (a held
// layer's arrays below the holder's group: <rnn>/cell/vars, <bidirectional>/forward_layer/cell/vars
// and backward_layer/cell/vars, <time_distributed>/layer/vars): the generated C and validate's
// float reference give the numpy outputs of the Keras formulas the Keras 2 sources were written
// with (Functional and Sequential models; an explicit backward layer; two outputs of merge mode
// None; a GRU's return_state; Keras 3's hard sigmoid).
TEST(KerasFloat, Keras3ArchivesOfRecurrentAndWrapperLayersMatchTheKerasFormulas) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("k3_nested");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_wrapper_models.py", d / "w"));
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_gru_rnn_models.py", d / "g"));
    const fs::path fixtures = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras";
    // A Sequential LSTM and a Functional one giving its sequence and both last states.
    for (const auto& [n, how] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"lstm_seq", {"sequences", "sigmoid", "keras3"}}, {"lstm_state", {"last", "sigmoid", "state", "keras3"}}}) {
        std::vector<std::string> args = {(fixtures / "make_lstm_model.py").string(), (d / "l" / (n + ".h5")).string(),
                                         (d / "l" / (n + ".x.npy")).string(), (d / "l" / (n + ".y0.npy")).string()};
        args.insert(args.end(), how.begin(), how.end());
        fs::create_directories(d / "l");
        const auto made = run_program("/usr/bin/python3", args);
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        if (fs::exists(d / "l" / (n + ".y0_h.npy"))) {
            fs::rename(d / "l" / (n + ".y0_h.npy"), d / "l" / (n + ".y1.npy"));
            fs::rename(d / "l" / (n + ".y0_c.npy"), d / "l" / (n + ".y2.npy"));
        }
    }
    const std::vector<std::pair<const char*, std::vector<const char*>>> groups = {
        {"w", {"td_dense_relu", "td_dense_linear_no_bias", "bi_lstm_concat", "bi_lstm_concat_backward_layer", "bi_gru_sum",
               "bi_rnn_mul", "bi_gru_none", "bi_lstm_concat_seq", "bi_rnn_none_seq", "bi_lstm_seq_then_td_dense"}},
        {"g", {"gru_reset_after_seq", "gru_reset_before_last", "gru_backwards_last_state", "rnn_relu_last",
               "rnn_backwards_seq_state", "gru_k3_elu_hard_sigmoid_seq", "rnn_k3_hard_sigmoid_last"}},
        {"l", {"lstm_seq", "lstm_state"}}};
    for (const auto& [sub, names] : groups) {
        for (const std::string n : names) {
            SCOPED_TRACE(n);
            const fs::path src = d / sub;
            const auto k3 = run_program("/usr/bin/python3", {(fixtures / "make_keras3.py").string(), (src / (n + ".h5")).string(),
                                                             (src / ("k3_" + n)).string()});
            ASSERT_EQ(k3.status, 0) << k3.out << k3.err;
            const fs::path out = src / ("o_k3_" + n);
            const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "--mode", "host", "-m",
                                                           (src / ("k3_" + n + ".keras")).string(), "-vi",
                                                           (src / (n + ".x.npy")).string(), "-o", out.string(), "-w",
                                                           (src / ("ws_k3_" + n)).string()});
            ASSERT_EQ(res.status, 0) << res.out << res.err;
            const std::vector<NdArray> expected = numpy_outputs(src, n);
            ASSERT_FALSE(expected.empty());
            if (n.starts_with("bi_")) {
                // Keras 3 names the wrapped layer forward_rec: the directions keep that name.
                const std::string c = testing_support::slurp(out / "network.c");
                EXPECT_NE(c.find("forward_rec"), std::string::npos);
                EXPECT_EQ(c.find("forward_forward_"), std::string::npos);
                EXPECT_EQ(c.find("backward_forward_"), std::string::npos);
            }
            for (std::size_t k = 0; k < expected.size(); ++k) {
                for (const char* side : {"c_outputs_", "m_outputs_"}) {
                    SCOPED_TRACE(std::string(side) + std::to_string(k + 1));
                    const NdArray got = load_npz_member(out / "network_val_io.npz", side + std::to_string(k + 1));
                    EXPECT_EQ(got.size(), expected[k].size());
                    EXPECT_LE(max_abs(got, expected[k]), 1e-5);
                }
            }
        }
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// What the wrappers cannot take yet stops by name, with nothing written.
TEST(KerasFloat, WrapperRefusalsNameTheLayerAndWriteNothing) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("wrapper_refusals");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_wrapper_models.py", d, {"td_up1d"}));
    expect_refusals(d,
         {Refusal{"td_up1d",
              "NOT IMPLEMENTED: Keras layer 'td' (TimeDistributed): a wrapped UpSampling1D layer (only Activation, "
              "BatchNormalization, Dense, Dropout, LayerNormalization, LeakyReLU, ReLU, Softmax, the one-dimensional "
              "convolutions and "
              "pools, and AveragePooling2D, Conv2D, Conv2DTranspose, Cropping2D, DepthwiseConv2D, Flatten, "
              "GlobalAveragePooling2D, GlobalMaxPooling2D, MaxPooling2D, SeparableConv2D, UpSampling2D, "
              "ZeroPadding2D over steps of planes are taken)"}});
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// Keras LayerNormalization over the last axis, the time axis alone, (h, w, ch), (h, w), listed
// out of order, without gamma/beta, around a large mean, and over axes of a (batch, steps, rows,
// cols, channels) input: (steps, rows), all, the last, the steps alone, (steps, channels),
// (steps, cols, channels) listed out of order, and (steps, cols) as listed and reversed, whose axes
// have no normalised neighbour (the rows go ahead of the steps for them); on the host and on the emulated Cortex-M4 against
// numpy's Keras formula (make_layer_norm_models.py).
TEST(KerasFloat, LayerNormalizationMatchesTheKerasFormula) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("layer_norm");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_layer_norm_models.py", d));
    const std::vector<std::string> modes = modes_here();
    for (const char* name : {"ln_last", "ln_last_list", "ln_time_axis", "ln_hwc", "ln_hw", "ln_w_ch_unsorted",
                             "ln_plain", "ln_no_center", "ln_large_mean", "ln5_steps_rows", "ln5_all", "ln5_last", "ln5_steps", "ln5_steps_ch",
                             "ln5_steps_cols_ch", "ln5_steps_cols", "ln5_cols_steps"}) {
        for (const std::string& mode : modes) {
            SCOPED_TRACE(std::string(name) + " " + mode);
            const std::string n = name;
            ASSERT_NO_FATAL_FAILURE(expect_validated_close(d, n, mode, {load_npy(d / (n + ".y0.npy"))}));
        }
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// The Keras LayerNormalization forms not taken stop by name, with nothing written.
TEST(KerasFloat, LayerNormalizationRefusalsNameTheLayerAndWriteNothing) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("layer_norm_refusals");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_layer_norm_models.py", d, {"ln_batch_axis", "ln_rms"}));
    expect_refusals(d, {Refusal{"ln_batch_axis",
                             "NOT IMPLEMENTED: Keras layer 'ln' (LayerNormalization): it normalises along the batch "
                             "axis (axis [0, 2]); only axes after the batch are imported"},
                         Refusal{"ln_rms", "NOT IMPLEMENTED: Keras layer 'ln' (LayerNormalization): rms_scaling (only the "
                                       "mean-and-variance form is imported)"}});
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// Keras 2 TensorFlow-operator layers (TensorFlowOpLayer): the seven element-wise types with
// constants at either operand, scalar and per channel, and two tensor inputs; the twenty
// activation types, one model output each; slices; TopKV2 and TopK with their values feeding a
// later layer and their indices as model outputs, on an input full of equal values (numpy's stable
// descending sort: the lower index first, as TensorFlow documents). Host and emulated Cortex-M4 against numpy
// (make_tf_op_layer_models.py); validate's own reference is the independent keras_reference.py.
TEST(KerasFloat, TensorFlowOperatorLayersMatchNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("tf_op_layers");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_tf_op_layer_models.py", d));
    const std::vector<std::string> modes = modes_here();
    for (const char* name : {"tfop_eltwise", "tfop_unary", "tfop_slices", "tfop_topk"}) {
        for (const std::string& mode : modes) {
            SCOPED_TRACE(std::string(name) + " " + mode);
            const std::string n = name;
            const std::vector<NdArray> expected = numpy_outputs(d, n);
            ASSERT_NO_FATAL_FAILURE(expect_validated_close(d, n, mode, expected, 2e-6));
            EXPECT_EQ(expected.size(), n == "tfop_eltwise" ? 2u : n == "tfop_slices" ? 7u : n == "tfop_topk" ? 4u : 20u);
        }
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// TensorFlow-operator layers no class imports stop by name, with nothing written.
TEST(KerasFloat, TensorFlowOperatorLayerRefusalsNameTheLayerAndWriteNothing) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path script = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras/make_tf_op_layer_models.py";
    const fs::path d = scratch("tf_op_layer_refusals");
    const auto made = corvane::testing_support::cached_python_folder(
        script, d,
        {"tfop_neg", "tfop_sub", "tfop_no_constant", "tfop_ellipsis", "tfop_batch_slice", "tfop_topk_k_input",
         "tfop_topk_k_beyond", "tfop_topk_read_tensor_2", "tfop_topk_output_tensor_2", "tfop_topk_sorted_text"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    expect_refusals(d,
         {Refusal{"tfop_neg", "NOT IMPLEMENTED: Keras layer 'tf_op_layer_Neg': TensorflowOpLayer with Neg not supported"},
          Refusal{"tfop_sub", "NOT IMPLEMENTED: Keras layer 'tf_op_layer_Sub': TensorflowOpLayer with Sub not supported"},
          Refusal{"tfop_no_constant", "tfop_no_constant.h5 does not contain a valid Keras model: Keras layer "
                                  "'tf_op_layer_AddV2' (TensorFlowOpLayer AddV2): Error in layer configuration"},
          Refusal{"tfop_ellipsis", "NOT IMPLEMENTED: Keras layer 'tf_op_layer_StridedSlice' (TensorFlowOpLayer StridedSlice): "
                               "ellipsis_mask attribute not supported"},
          Refusal{"tfop_batch_slice", "NOT IMPLEMENTED: Keras layer 'tf_op_layer_StridedSlice' (TensorFlowOpLayer "
                                  "StridedSlice): Slice on batch dimension not supported"},
          Refusal{"tfop_topk_k_input", "NOT IMPLEMENTED: Keras layer 'tf_op_layer_TopKV2' (TensorFlowOpLayer TopKV2): "
                                   "TopKV2 with k computed by the model (operand 1 from layer 'tf_op_layer_Shape'); "
                                   "only a constant k is supported"},
          Refusal{"tfop_topk_k_beyond", "tfop_topk_k_beyond.h5 does not contain a valid Keras model: Keras layer "
                                    "'tf_op_layer_TopKV2' (TensorFlowOpLayer TopKV2): TopKV2: k = 10 is larger than 9, "
                                    "the size of the last axis of the input [1, 4, 9]"},
          // TopKV2 has two tensors: a third one is refused where it is named.
          Refusal{"tfop_topk_read_tensor_2", "tfop_topk_read_tensor_2.h5 does not contain a valid Keras model: layer "
                                         "'tf_op_layer_Abs' reads output 2 of call 0 of layer 'tf_op_layer_TopKV2', "
                                         "which has no such output"},
          Refusal{"tfop_topk_output_tensor_2", "tfop_topk_output_tensor_2.h5 does not contain a valid Keras model: the "
                                           "model output 'tf_op_layer_TopKV2' (tensor 2) is no layer output"},
          Refusal{"tfop_topk_sorted_text", "tfop_topk_sorted_text.h5 does not contain a valid Keras model: "
                                       "TensorFlowOpLayer layer 'tf_op_layer_TopKV2' has attribute 'sorted' = \"yes\", "
                                       "not a boolean"}});
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// TFOpLambda layers as Keras 2 writes them for tf.* calls and operators on tensors: the
// keras.applications preprocessing of its three modes (x / 127.5 - 1; the channels reversed and
// bias_add of the negated means; x / 255, bias_add, / std), `1 - x` with the constant first, the
// unary functions (elu, selu, softsign, sign, floor, ceil, round on halves, reciprocal, sin, cos
// too), those with a slope or bounds (gelu, leaky_relu, clip_by_value), the reductions
// and softmax over chosen axes, log_softmax (tf.nn's and tf.math's, recorded as nn.log_softmax)
// over the last axis and chosen ones, reshape, transpose, expand_dims, squeeze, concat (its kwargs on
// each entry), a cast to float32, x[...] (class SlicingOpLambda) with an ellipsis, indices,
// steps, negative bounds, new axes and the batch axis written `0:`; image.resize and the Resizing
// layer (bilinear and nearest at TensorFlow's half-pixel centres, up and down, a crop to the
// aspect ratio), pad in its three modes, tile, argmax and argmin on ties, split and unstack (their
// tensors read by index by later calls and as model outputs), stack, gather of constant
// indices (batch_dims 1 at the batch of one too; batch_dims 2 over an axis of 4, each row its own
// indices), matmul by a constant matrix (transpose_b,
// adjoint_b) and of two tensors as attention computes it (the keys transposed), either operand
// transposed (transpose_a, adjoint_a); image.resize bicubic (TensorFlow's 1024 phases), with
// antialias where no axis shrinks and where one does (the widened filters), the lanczos3 /
// lanczos5 / gaussian / mitchellcubic and area methods (the Resizing layer's too),
// preserve_aspect_ratio; reductions naming
// the batch axis, kept; the forms that grow or move the batch (concat, stack, tile, pad, gather
// along it, expand_dims before it, a reshape to a new first size, a transpose moving the batch of
// one) at the batch of one and (concat, stack, tile, pad) at a fixed batch of 2; a rank-2 input
// transposed by a constant matrix (its product led by the features), at both; reductions over the
// batch of one without keepdims (the next kept axis the batch); gather, expand_dims, reshape,
// reductions (to a scalar too), transposes, argmax, split and unstack along a fixed batch of 2,
// and those the batch of one does not make trivial; gather batch_dims pairing the fixed batch; a
// rank-2 input transposed by a tensor of as many rows; constant operands of as many axes as the
// tensor (a row, a constant holding the batch). Host and emulated
// Cortex-M4 against numpy (make_tf_op_lambda_models.py); validate's own reference is
// keras_reference.py.
TEST(KerasFloat, TfOpLambdaFunctionsMatchNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("tf_op_lambda");
    const std::vector<std::string> cases = {"lambda_preprocess", "lambda_unary",    "lambda_more",
                                            "lambda_reduce",     "lambda_log_softmax", "lambda_shapes",
                                            "lambda_slicing",    "lambda_resize",     "lambda_pad_tile", "lambda_pad_symmetric",
                                            "lambda_new_axis",   "lambda_arg",      "lambda_split",
                                            "lambda_gather",     "lambda_matmul",   "lambda_matmul_tensors",
                                            "lambda_activations", "lambda_resize_more", "lambda_matmul_transposed",
                                            "lambda_gather_batch_dims", "lambda_reduce_batch_kept",
                                            "lambda_resize_filters", "lambda_gather_paired",
                                            "lambda_batch_forms", "lambda_batch_forms_fixed",
                                            "lambda_matmul_rank2", "lambda_matmul_rank2_fixed",
                                            "lambda_reduce_batch_dropped", "lambda_batch_moves",
                                            "lambda_batch_moves_fixed", "lambda_expand_fixed",
                                            "lambda_gather_paired_fixed", "lambda_matmul_rank2_tensor",
                                            "lambda_matmul_rank2_tensor_fixed", "lambda_constant_ranks",
                                            "lambda_constant_ranks_fixed"};
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_tf_op_lambda_models.py", d, cases));
    const std::vector<std::string> modes = modes_here();
    for (const std::string& n : cases) {
        for (const std::string& mode : modes) {
            SCOPED_TRACE(n + " " + mode);
            const std::vector<NdArray> expected = numpy_outputs(d, n);
            ASSERT_NO_FATAL_FAILURE(expect_validated_close(d, n, mode, expected, 2e-6));
            const std::map<std::string, std::size_t> outputs = {
                {"lambda_shapes", 4},  {"lambda_more", 11},    {"lambda_reduce", 7},   {"lambda_log_softmax", 3}, {"lambda_resize", 8},
                {"lambda_pad_tile", 3}, {"lambda_pad_symmetric", 1}, {"lambda_new_axis", 5},
                {"lambda_arg", 3},     {"lambda_split", 7},     {"lambda_gather", 3},
                {"lambda_matmul", 4},  {"lambda_matmul_tensors", 3}, {"lambda_activations", 11},
                {"lambda_matmul_transposed", 4}, {"lambda_gather_batch_dims", 4}, {"lambda_reduce_batch_kept", 3},
                {"lambda_resize_filters", 16}, {"lambda_gather_paired", 5},
                {"lambda_batch_forms", 10}, {"lambda_batch_forms_fixed", 5},
                {"lambda_matmul_rank2", 2}, {"lambda_matmul_rank2_fixed", 2}, {"lambda_reduce_batch_dropped", 3},
                {"lambda_batch_moves", 6}, {"lambda_batch_moves_fixed", 17}, {"lambda_expand_fixed", 1},
                {"lambda_gather_paired_fixed", 3}, {"lambda_matmul_rank2_tensor", 1},
                {"lambda_matmul_rank2_tensor_fixed", 1}, {"lambda_constant_ranks", 4},
                {"lambda_constant_ranks_fixed", 4}};
            EXPECT_EQ(expected.size(), outputs.contains(n) ? outputs.at(n) : 6u);
        }
    }
    // The export of the layers they become runs in ONNX Runtime to numpy's values too, a
    // transposed first operand a Transpose node in front of its MatMul (the symmetric pad and the
    // products by a transposed tensor have no ONNX export). The forms that grow the one sample's
    // batch declare TensorFlow's sizes ((2, 4, 6) for a concat along the batch), not the code's
    // batch of one in front of them.
    if (fs::exists(fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "node_modules"))
        for (const char* n : {"lambda_preprocess", "lambda_unary", "lambda_more", "lambda_reduce", "lambda_log_softmax",
                              "lambda_shapes",
                              "lambda_slicing", "lambda_resize", "lambda_pad_tile", "lambda_new_axis", "lambda_arg",
                              "lambda_split", "lambda_gather", "lambda_matmul", "lambda_activations",
                              "lambda_resize_more", "lambda_gather_batch_dims", "lambda_reduce_batch_kept",
                              "lambda_matmul_transposed", "lambda_resize_filters", "lambda_gather_paired",
                              "lambda_batch_forms", "lambda_reduce_batch_dropped", "lambda_batch_moves",
                              "lambda_expand_fixed", "lambda_batch_forms_fixed", "lambda_batch_moves_fixed",
                              "lambda_gather_paired_fixed", "lambda_matmul_rank2_tensor",
                              "lambda_matmul_rank2_tensor_fixed", "lambda_constant_ranks",
                              "lambda_constant_ranks_fixed"}) {
            SCOPED_TRACE(std::string(n) + " export");
            ASSERT_NO_FATAL_FAILURE(expect_export_matches_onnx_runtime(d, n));
            // A scalar is declared of rank 0; a tensor of the batch axis alone keeps that one
            // axis when a number is added to it ((6,), not (1, 6)); at a fixed batch an output
            // whose batch a function moved has TensorFlow's sizes ((1, 2, 3, 4) for an
            // expand_dims, not (2, 3, 4)).
            if (std::set<std::string>{"lambda_batch_forms", "lambda_unary", "lambda_reduce_batch_dropped",
                                      "lambda_batch_moves", "lambda_batch_forms_fixed", "lambda_batch_moves_fixed",
                                      "lambda_expand_fixed", "lambda_gather_paired_fixed", "lambda_matmul_rank2_tensor",
                                      "lambda_matmul_rank2_tensor_fixed", "lambda_constant_ranks",
                                      "lambda_constant_ranks_fixed"}
                    .contains(n))
                expect_export_declares_numpy_sizes(d, n);
        }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// A TFOpLambda argument form the table does not take stops by name, with nothing written.
TEST(KerasFloat, TfOpLambdaArgumentsNotTakenStopByName) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("tf_op_lambda_refusals");
    const std::vector<std::string> cases = {"lambda_getitem_batch", "lambda_getitem_new_axis", "lambda_gather_batch",
                                            "lambda_gather_range",  "lambda_gather_tensor",    "lambda_matmul_transpose_a",
                                            "lambda_matmul_size",   "lambda_matmul_tensor_size",
                                            "lambda_reshape_batch", "lambda_add_batch_constant",
                                            "lambda_reshape_tensor", "lambda_bias_nchw",
                                            "lambda_cast_complex64", "lambda_add_kwarg",        "lambda_squeeze_size",
                                            "lambda_silu_beta",     "lambda_clip_tensor",      "lambda_getitem_batch_from",
                                            "lambda_resize_box", "lambda_resize_aspect_flag",
                                            "lambda_resize_aspect_none",
                                            "lambda_matmul_transpose_a_rank2", "lambda_gather_batch_dims_wide",
                                            "lambda_gather_batch_dims_size",
                                            "lambda_resizing_box",
                                            "lambda_pad_reflect_wide", "lambda_split_uneven", "lambda_split_batch"};
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_tf_op_lambda_models.py", d, cases));
    expect_refusals(d, {Refusal{"lambda_gather_batch", "NOT IMPLEMENTED: Keras TFOpLambda layer 'last': function "
                                "'gather' along the batch axis at index 2 (a run computes a batch of 1)"},
                                                Refusal{"lambda_reshape_batch", "E010(InvalidModelError): Keras TFOpLambda layer 'last' "
                                "(reshape): 72 elements of shape [1,4,6,3] to [24,4] (a run computes a batch of one)"},
                                                                                                                        Refusal{"lambda_gather_range", "E010(InvalidModelError): Keras TFOpLambda layer 'last' (gather): "
                                "index 4 of axis 1 of size 4"},
                        Refusal{"lambda_matmul_transpose_a", "E010(InvalidModelError): Keras TFOpLambda layer 'last' "
                                "(linalg.matmul): an input of shape [1,4,6,3] transposed by a 3x3 matrix"},
                        Refusal{"lambda_matmul_transpose_a_rank2", "NOT IMPLEMENTED: Keras TFOpLambda layer 'last': "
                                "function 'linalg.matmul' with its first operand transposed, of rank 2, by a tensor "
                                "transposed (its matrix holds the batch axis; taken by a constant matrix or a tensor "
                                "not transposed)"},
                        Refusal{"lambda_gather_batch_dims_wide", "NOT IMPLEMENTED: Keras TFOpLambda layer 'last': "
                                "function 'gather' with batch_dims = 2 over a batch of 2 (the batch axis is taken at "
                                "one)"},
                        Refusal{"lambda_gather_batch_dims_size", "E010(InvalidModelError): Keras TFOpLambda layer "
                                "'last' (gather): batch_dims 2: axis 1 of the indices has size 3, of the input 4"},
                        Refusal{"lambda_matmul_size", "E010(InvalidModelError): Keras TFOpLambda layer 'last' "
                                "(linalg.matmul): an input of shape [1,4,6,3] by a 2x2 matrix"},
                        Refusal{"lambda_matmul_tensor_size", "E010(InvalidModelError): Keras TFOpLambda layer 'last' "
                                "(linalg.matmul): tensors of shapes [1,4,6,3] and [1,4,6,3] (matrices on the last two "
                                "axes, the axes before alike)"},
                        Refusal{"lambda_gather_tensor", "NOT IMPLEMENTED: Keras TFOpLambda layer 'last': function "
                                "'gather' with argument 'indices' computed by the model"},
                        Refusal{"lambda_getitem_batch", "NOT IMPLEMENTED: Keras TFOpLambda layer 'last': function "
                                "'__operators__.getitem' that indexes the batch axis"},
                        Refusal{"lambda_getitem_new_axis", "NOT IMPLEMENTED: Keras TFOpLambda layer 'last': function "
                                "'__operators__.getitem' with a new axis (None) before the batch axis"},
                        Refusal{"lambda_getitem_batch_from", "NOT IMPLEMENTED: Keras TFOpLambda layer 'last': function "
                                "'__operators__.getitem' that slices the batch axis"},
                        Refusal{"lambda_resize_box", "NOT IMPLEMENTED: Keras TFOpLambda layer 'last': function "
                                "'image.resize' with method \"box\" (bilinear, nearest, bicubic, area, lanczos3, "
                                "lanczos5, gaussian and mitchellcubic are taken)"},
                        Refusal{"lambda_resize_aspect_flag", "NOT IMPLEMENTED: Keras TFOpLambda layer 'last': "
                                "function 'image.resize' with preserve_aspect_ratio = \"yes\""},
                        Refusal{"lambda_resize_aspect_none", "E010(InvalidModelError): Keras TFOpLambda layer 'last' "
                                "(image.resize): preserving the aspect ratio of 40x3 gives 1x0"},
                        Refusal{"lambda_resizing_box", "NOT IMPLEMENTED: Keras layer 'last' (Resizing): interpolation "
                                "'box' (bilinear, nearest, bicubic, area, lanczos3, lanczos5, gaussian and mitchellcubic "
                                "are imported)"},
                                                Refusal{"lambda_pad_reflect_wide", "E010(InvalidModelError): Keras TFOpLambda layer 'last' (pad): "
                                "padding (4, 0) of axis 1 of size 4 in mode reflect"},
                        Refusal{"lambda_split_uneven", "E010(InvalidModelError): Keras TFOpLambda layer 'last' (split): "
                                "4 parts of an axis of size 6"},
                        Refusal{"lambda_split_batch", "NOT IMPLEMENTED: Keras TFOpLambda layer 'last': function "
                                "'split' along the batch axis in 2 parts (a run computes a batch of 1)"},
                        Refusal{"lambda_add_batch_constant", "NOT IMPLEMENTED: Keras TFOpLambda layer 'last': a "
                                "constant operand of shape [3,1,1,1] with a tensor of shape [1,4,6,3] (it would make a "
                                "batch of 3)"},
                                                                        Refusal{"lambda_reshape_tensor", "NOT IMPLEMENTED: Keras TFOpLambda layer 'last': function "
                                "'reshape' with argument 'shape' computed by the model"},
                        Refusal{"lambda_bias_nchw", "NOT IMPLEMENTED: Keras TFOpLambda layer 'last': function "
                                "'nn.bias_add' with data_format \"NCHW\""},
                        Refusal{"lambda_cast_complex64", "NOT IMPLEMENTED: Keras layer 'last' (TFOpLambda) to "
                                "'complex64': casts to float32, float16, bfloat16, float64, bool and the integer types "
                                "are imported"},
                        Refusal{"lambda_add_kwarg", "NOT IMPLEMENTED: Keras TFOpLambda layer 'last': function "
                                "'math.add' with argument 'alpha'"},
                        Refusal{"lambda_squeeze_size",
                                "E010(InvalidModelError): Keras TFOpLambda layer 'last' (squeeze): axis 2 has size 6, not 1"},
                        Refusal{"lambda_silu_beta", "NOT IMPLEMENTED: Keras TFOpLambda layer 'last': function "
                                "'nn.silu' with argument 'beta'"},
                        Refusal{"lambda_clip_tensor", "NOT IMPLEMENTED: Keras TFOpLambda layer 'last': function "
                                "'clip_by_value' with argument 'clip_value_min' computed by the model"}});
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// Keras 3 Lambda layers of TensorFlow functions saved by their Python name alone (no code):
// log_softmax_v2 / softmax_v2 (tf.nn's; axes given under "arguments" or not), transpose_v2,
// argmax_v2, expand_dims_v2 and squeeze_v2 after it, from the .h5 and the .keras form, host and
// emulated Cortex-M4 against numpy (make_lambda_function_models.py), validate's reference too. A
// name other functions bear, a lambda's code and an argument saved as an object stop by name.
TEST(KerasFloat, Keras3LambdaOfTensorflowFunctionsMatchNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("lambda_functions");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_lambda_function_models.py", d));
    const std::string n = "lambda_tf_functions";
    const std::vector<NdArray> expected = numpy_outputs(d, n);
    ASSERT_EQ(expected.size(), 8u);
    for (const std::string& mode : modes_here()) {
        SCOPED_TRACE(mode);
        ASSERT_NO_FATAL_FAILURE(expect_validated_close(d, n, mode, expected, 2e-6));
    }
    // The archive holds the same model; validate's reference reads it too.
    const fs::path out = d / "o_archive";
    const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "--mode", "host", "-m",
                                                   (d / (n + ".keras")).string(), "-vi", (d / (n + ".x.npy")).string(),
                                                   "-o", out.string(), "-w", (d / "ws_archive").string()});
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    for (std::size_t k = 0; k < expected.size(); ++k)
        for (const std::string side : {"c_outputs_", "m_outputs_"}) {
            const NdArray got = load_npz_member(out / "network_val_io.npz", side + std::to_string(k + 1));
            EXPECT_EQ(got.size(), expected[k].size()) << side << k;
            EXPECT_LE(max_abs(got, expected[k]), 2e-6) << side << k;
        }
    expect_refusals(d, {Refusal{"lambda_tf_shared_name",
                                "NOT IMPLEMENTED: Keras Lambda layer 'fn' calls the function saved by the name 'relu6', "
                                "which is not one of the TensorFlow functions read by a name no other function bears"},
                        Refusal{"lambda_code", "Keras Lambda layer 'fn' holds Python code, which is never run"},
                        Refusal{"lambda_tf_array_argument",
                                "NOT IMPLEMENTED: Keras Lambda layer 'fn': argument 'perm' is a saved object, not a value"}});
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

namespace {

// `export-onnx` of the model <name>.h5 in `d`, run in ONNX Runtime on <name>.x.npy against
// each <name>.y<k>.npy within `tolerance`; the outputs hold the model's own sizes.
void expect_export_matches_onnx_runtime(const fs::path& d, const std::string& n, double tolerance) {
    const auto res = run_program(CORVANE_PROGRAM, {"export-onnx", "-m", (d / (n + ".h5")).string(), "--target",
                                                   "pelmoh7", "-o", (d / ("e_" + n)).string()});
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    std::vector<fs::path> expected;
    for (std::size_t o = 0; fs::exists(d / (n + ".y" + std::to_string(o) + ".npy")); ++o)
        expected.push_back(d / (n + ".y" + std::to_string(o) + ".npy"));
    const auto cmp = corvane::testing_support::cached_onnx_compare(d / ("e_" + n) / (n + "_OE_3.3.1.onnx"),
                                                                   d / (n + ".x.npy"), d / ("e_" + n), expected, d);
    ASSERT_EQ(cmp.status, 0) << cmp.out << cmp.err;
    const auto at = cmp.out.find("maxabs ");
    ASSERT_NE(at, std::string::npos) << cmp.out;
    EXPECT_LE(std::stod(cmp.out.substr(at + 7)), tolerance) << cmp.out;
}

// The export that expect_export_matches_onnx_runtime wrote declares as many outputs as numpy
// gives, each with numpy's sizes (the value comparison takes any sizes of as many values).
void expect_export_declares_numpy_sizes(const fs::path& d, const std::string& n) {
    const auto r = run_program(
        "/usr/bin/python3",
        {"-c",
         "import os, sys, numpy as np, onnx\n"
         "m = onnx.load(sys.argv[1])\n"
         "got = [[x.dim_value for x in o.type.tensor_type.shape.dim] for o in m.graph.output]\n"
         "want = []\n"
         "while os.path.exists(f'{sys.argv[2]}.y{len(want)}.npy'):\n"
         "    want.append(list(np.load(f'{sys.argv[2]}.y{len(want)}.npy').shape))\n"
         "print('declared', got, 'numpy', want)\n"
         "sys.exit(got != want)\n",
         (d / ("e_" + n) / (n + "_OE_3.3.1.onnx")).string(), (d / n).string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace

// The wrappers through `export-onnx`: TimeDistributed(Dense) and Bidirectional GRU / SimpleRNN /
// LSTM (its backward layer's sequence too, turned back into time order, and a backward_layer of
// its own) give, in ONNX Runtime, the numpy outputs of the Keras formulas.
TEST(KerasFloat, WrapperExportsRunInOnnxRuntime) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    if (!python_imports("/usr/bin/python3", "onnx"))
        GTEST_SKIP() << "no onnx";
    if (!fs::exists(fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "node_modules"))
        GTEST_SKIP() << "no npm runners";
    const fs::path script =
        fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras/make_wrapper_models.py";
    const fs::path d = scratch("wrapper_export");
    const auto made = corvane::testing_support::cached_python_folder(
        script, d, {"td_dense_relu", "bi_gru_sum", "bi_rnn_mul", "bi_gru_none", "bi_lstm_concat", "bi_lstm_concat_seq",
                    "bi_lstm_concat_backward_layer", "bi_lstm_ave_hard_sigmoid", "bi_lstm_seq_then_td_dense"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    for (const char* name : {"td_dense_relu", "bi_gru_sum", "bi_rnn_mul", "bi_gru_none", "bi_lstm_concat",
                             "bi_lstm_concat_seq", "bi_lstm_concat_backward_layer", "bi_lstm_ave_hard_sigmoid",
                             "bi_lstm_seq_then_td_dense"}) {
        SCOPED_TRACE(name);
        expect_export_matches_onnx_runtime(d, name);
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// TopKV2 and TopK of a TensorFlow-operator layer through `export-onnx`: in ONNX Runtime both
// outputs of each (values, int32 indices) give the numpy stable sort on an input full of ties.
TEST(KerasFloat, TensorFlowOperatorTopKExportsRunInOnnxRuntime) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    if (!python_imports("/usr/bin/python3", "onnx")) GTEST_SKIP() << "no onnx";
    if (!fs::exists(fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "node_modules"))
        GTEST_SKIP() << "no npm runners";
    const fs::path d = scratch("tf_op_topk_export");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_tf_op_layer_models.py", d, {"tfop_topk"}));
    expect_export_matches_onnx_runtime(d, "tfop_topk");
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// A model listing one tensor as two of its outputs keeps them all in the export, in order: a
// ConvLSTM2D with return_state and no sequences (the output is h; the LSTM's is in
// LstmExportRunsInOnnxRuntime), and a tensor and the input itself each listed twice; ONNX Runtime gives numpy's value for every output, in the
// model's order (an output left out shifts those behind it onto the wrong values).
TEST(KerasFloat, RepeatedOutputsExportEachInOrder) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    if (!python_imports("/usr/bin/python3", "onnx")) GTEST_SKIP() << "no onnx";
    if (!fs::exists(fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "node_modules"))
        GTEST_SKIP() << "no npm runners";
    const fs::path d = scratch("repeated_outputs");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_conv_lstm_models.py", d, {"cl2d_k3_hard_sigmoid_state"}));
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_tf_op_lambda_models.py", d, {"lambda_repeated_outputs"}));
    for (const char* n : {"cl2d_k3_hard_sigmoid_state", "lambda_repeated_outputs"}) {
        SCOPED_TRACE(n);
        ASSERT_NO_FATAL_FAILURE(expect_export_matches_onnx_runtime(d, n));
        expect_export_declares_numpy_sizes(d, n);
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// Keras LayerNormalization through `export-onnx` (its node-by-node form) in ONNX Runtime: the
// last axis, the time axis alone, (h, w), axes listed out of order, no gamma/beta.
TEST(KerasFloat, LayerNormalizationExportsRunInOnnxRuntime) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    if (!python_imports("/usr/bin/python3", "onnx")) GTEST_SKIP() << "no onnx";
    if (!fs::exists(fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "node_modules"))
        GTEST_SKIP() << "no npm runners";
    const fs::path script = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras/make_layer_norm_models.py";
    const fs::path d = scratch("layer_norm_export");
    const std::vector<std::string> names = {"ln_last", "ln_time_axis", "ln_hw", "ln_w_ch_unsorted", "ln_plain"};
    const auto made = corvane::testing_support::cached_python_folder(script, d, names);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        expect_export_matches_onnx_runtime(d, n);
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

namespace {

// The names of the transpose layers of a generated network.c.
std::set<std::string> transposes_of(const fs::path& network_c) {
    const std::string text = testing_support::slurp(network_c);
    const std::string marker = "static ai_layer_transpose ";
    std::set<std::string> names;
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const std::size_t begin = at + marker.size();
        const std::string name = text.substr(begin, text.find_first_of(" ;=", begin) - begin);
        names.insert(name.substr(0, name.rfind("_layer")));
    }
    return names;
}

}  // namespace

// Keras layers that keep their channels on axis 1 (data_format "channels_first", BatchNormalization
// axis 1), and BatchNormalization over two axes, against numpy computed straight on the model's
// arrays (make_channels_first.py):
// the Keras reference script within 1e-6, the generated C on the host and on the emulated
// Cortex-M4 within 1e-5 (two also in their Keras 3 form), the outputs in the model's own order.
// Each layer runs channel last after a transpose; the transposes that would undo each other are
// never made, layers that read the same tensor share one, and element-by-element layers (Add,
// Multiply, Activation) run on channel-last inputs: only the model's input and the readers of
// the model's order (a softmax, the model's outputs, a Flatten not read by Dense layers alone)
// keep one.
TEST(KerasFloat, ChannelsFirstLayersMatchNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("channels_first");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_channels_first.py", d));
    RunnerConfig cfg;
    cfg.program = kScript;
    cfg.answers = corvane::testing_support::test_answer_store();
    struct Row {
        std::string model;
        std::size_t outputs;
        bool numpy;  // outputs computed by numpy (else the reference script's only)
        std::set<std::string> transposes;
    };
    const std::vector<Row> rows = {
        // The Flatten's transpose back to the model's order is folded into the Dense's weight rows.
        {"cf_conv2d", 1, true, {"conv_to_channels_last"}},
        {"cf_conv1d", 1, true, {"conv_to_channels_last"}},
        {"cf_norm", 1, true, {"bn_to_channels_last", "gap_to_model_order"}},
        {"cf_spatial", 2, true, {"pad_to_channels_last", "ap_to_model_order"}},
        {"cf_residual", 1, true, {"c1_to_channels_last"}},
        {"cf_softmax", 1, true, {"conv_to_channels_last", "conv_to_model_order"}},
        {"cf_more", 1, false, {"sep_to_channels_last", "up_to_model_order"}},
        // A BatchNormalization over two axes: one channel axis made of them (moved last first
        // unless they are last already), its statistics as Keras 2 stores them or bare.
        {"bn_tf_3d", 1, true, {}},
        {"bn_tf_neg", 1, true, {}},
        {"bn_hw_4d", 1, true, {"bn_norm_axes_last", "bn"}},
        {"bn_last_4d", 1, true, {}},
        // An axis list out of order: the statistics in the input's axis order, as tf.keras 2
        // stores them (bare ones too).
        {"bn_rev_3d", 1, true, {}},
        {"bn_rev_sq", 1, true, {"bn_norm_axes_last", "bn"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.model);
        const fs::path x = d / (r.model + ".x.npy");
        const auto ref = keras_run(d / (r.model + ".h5"), {load_npy(x)}, cfg);
        ASSERT_EQ(ref.size(), r.outputs);
        std::vector<NdArray> expected;
        for (std::size_t k = 0; k < r.outputs; ++k) {
            if (!r.numpy) {
                expected.push_back(ref[k].second);
                continue;
            }
            expected.push_back(load_npy(d / (r.model + ".y" + std::to_string(k) + ".npy")));
            EXPECT_EQ(ref[k].second.shape(), expected[k].shape());
            EXPECT_LE(max_abs(ref[k].second, expected[k]), 1e-6) << "reference script, output " << k;
        }
        for (const char* mode : {"host", "target"}) {
            SCOPED_TRACE(mode);
            ASSERT_NO_FATAL_FAILURE(expect_validated_close(d, r.model, mode, expected));
            EXPECT_EQ(transposes_of(validated_folder(d, r.model, mode) / "network.c"), r.transposes);
        }
    }
    // The Keras 3 forms, whose layers state the (model-order) shapes of their inputs.
    for (const Row& r : {rows[0], rows[2]}) {
        SCOPED_TRACE(r.model + " Keras 3");
        const auto k3 = run_program("/usr/bin/python3", {(fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras/make_keras3.py").string(),
                                                         (d / (r.model + ".h5")).string(), (d / ("k3_" + r.model)).string()});
        ASSERT_EQ(k3.status, 0) << k3.out << k3.err;
        const fs::path out = d / ("o_k3_" + r.model);
        const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "-m", (d / ("k3_" + r.model + ".keras")).string(),
                                                       "-vi", (d / (r.model + ".x.npy")).string(), "-o", out.string(), "-w",
                                                       (d / ("ws_k3_" + r.model)).string()});
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        EXPECT_LE(max_abs(load_npz_member(out / "network_val_io.npz", "c_outputs_1"), load_npy(d / (r.model + ".y0.npy"))), 1e-5);
        EXPECT_EQ(transposes_of(out / "network.c"), r.transposes);
    }
    // What stays refused names the layer and writes nothing.
    expect_refusals(d, {Refusal{"bn_two_axes",
                                "NOT IMPLEMENTED: Keras BatchNormalization 'bn' normalises over axes [0,1], the batch axis among them"},
                        Refusal{"bn_one_stat",
                                "E010(InvalidModelError): Keras BatchNormalization 'bn' normalises over axes [1,2] of its "
                                "input [1, 5, 6, 7]: array 'bn/gamma:0' has shape [5], [5, 6] or [1, 5, 6, 1] expected"},
                        Refusal{"bn_same_axis",
                                "E010(InvalidModelError): Keras BatchNormalization 'bn': axes [1,1] of its rank-4 "
                                "input repeat an axis"}});
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// A Flatten with data_format "channels_first" reads its input with the channels moved last, as
// Keras flattens: on mnist_fc (input 28 x 28 x 1) it flattens the image's columns first, and the
// generated C gives the reference script's outputs (which differ from the model's own).
TEST(KerasFloat, ChannelsFirstFlattenReadsTheChannelsLast) {
    if (!fs::exists(kModels / "keras/tinymaix") || !have_h5py()) GTEST_SKIP() << "shared models or h5py absent";
    const fs::path d = scratch("flatten_first");
    const std::string make = "import h5py, json, shutil\n"
                             "shutil.copy('" + (kModels / "keras/tinymaix/mnist_fc.h5").string() + "', '" +
                             (d / "cf.h5").string() + "')\n"
                             "f = h5py.File('" + (d / "cf.h5").string() + "', 'r+')\n"
                             "c = json.loads(f.attrs['model_config'])\n"
                             "[l for l in c['config']['layers'] if l['config']['name'] == 'flatten'][0]['config']['data_format'] = 'channels_first'\n"
                             "f.attrs['model_config'] = json.dumps(c)\nf.close()\n";
    const auto made = python_script("keras_flatten_first", make);
    ASSERT_TRUE(made && made->exited_with(0)) << (made ? made->out : "");
    std::vector<double> v(28 * 28);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.5 + 0.5 * std::sin(0.21 * static_cast<double>(i));
    const NdArray in = NdArray::from_doubles(v, {1, 28, 28, 1}, DType::Float32);
    save_npy(d / "in.npy", in);
    RunnerConfig cfg;
    cfg.program = kScript;
    cfg.answers = corvane::testing_support::test_answer_store();
    const auto ref = keras_run(d / "cf.h5", {in}, cfg);
    const auto plain = keras_run(kModels / "keras/tinymaix/mnist_fc.h5", {in}, cfg);
    ASSERT_EQ(ref.size(), 1u);
    EXPECT_GT(max_abs(ref[0].second, plain[0].second), 1e-3);
    const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "-m", (d / "cf.h5").string(), "-vi",
                                                   (d / "in.npy").string(), "-o", (d / "o").string(), "-w", (d / "ws").string()});
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    EXPECT_LE(max_abs(load_npz_member(d / "o/network_val_io.npz", "c_outputs_1"), ref[0].second), 1e-5);
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// The channels-first models through `export-onnx`: in ONNX Runtime they give the numpy outputs
// (make_channels_first.py), so the exported transposes keep the model's order too.
TEST(KerasFloat, ChannelsFirstExportsRunInOnnxRuntime) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    if (!python_imports("/usr/bin/python3", "onnx")) GTEST_SKIP() << "no onnx";
    if (!fs::exists(fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "node_modules")) GTEST_SKIP() << "no npm runners";
    const fs::path d = scratch("channels_first_export");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_channels_first.py", d));
    for (const char* name : {"cf_conv2d", "cf_conv1d", "cf_norm", "cf_spatial", "cf_residual", "cf_softmax"}) {
        SCOPED_TRACE(name);
        expect_export_matches_onnx_runtime(d, name);
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// A model whose two outputs are one activation and its own Permute: the permute is an output of
// its own, never merged into the other, so the code gives both, each in its own order, as numpy
// computes them (make_channels_first.py), in the channel-last form and its channels_first twin;
// with channel-last outputs asked, the Permute's output channel last.
TEST(KerasFloat, AnOutputAndItsPermuteStayTwoOutputs) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("perm_out");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_channels_first.py", d));
    RunnerConfig cfg;
    cfg.program = kScript;
    cfg.answers = corvane::testing_support::test_answer_store();
    for (const std::string model : {"perm_out", "cf_perm_out"}) {
        SCOPED_TRACE(model);
        const fs::path x = d / (model + ".x.npy");
        const auto ref = keras_run(d / (model + ".h5"), {load_npy(x)}, cfg);
        ASSERT_EQ(ref.size(), 2u);
        std::vector<NdArray> expected;
        for (std::size_t k = 0; k < 2; ++k) {
            expected.push_back(load_npy(d / (model + ".y" + std::to_string(k) + ".npy")));
            EXPECT_LE(max_abs(ref[k].second, expected[k]), 1e-6) << "reference script, output " << k;
        }
        for (const char* mode : {"host", "target"}) {
            SCOPED_TRACE(mode);
            ASSERT_NO_FATAL_FAILURE(expect_validated_close(d, model, mode, expected));
        }
        // Channel-last outputs asked: perm_out's channel-first Permute output comes channel last
        // (the convolution's bytes), and validate moves the reference's to match (it once compared
        // the model's channel-first order with them).
        const fs::path out = d / ("o_last_" + model);
        const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmoh7", "--mode", "host", "-m",
                                                       (d / (model + ".h5")).string(), "-vi", x.string(), "-o",
                                                       out.string(), "-w", (d / ("w_last_" + model)).string(),
                                                       "--outputs-ch-position", "chlast"});
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        const NdArray last = model == "perm_out" ? expected[1].transpose({0, 2, 3, 1}) : expected[1];
        const NdArray got = load_npz_member(out / "network_val_io.npz", "c_outputs_2");
        EXPECT_EQ(got.size(), last.size());
        EXPECT_LE(max_abs(got.reshape(last.shape()), last), 1e-5);
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// Keras UpSampling1D / UpSampling2D (nearest, area, bilinear, bicubic and the scale-and-translate
// filters lanczos3, lanczos5, gaussian and mitchellcubic, channels last and first) against numpy
// over each output sample (make_upsampling.py): the Keras reference script within 1e-6, the
// generated C on the host (and four rows, the gaussian among them, on the emulated Cortex-M4)
// within 1e-5, the filters' ONNX export (axis by axis: ONNX's Resize has no such filter) in ONNX Runtime within 1e-5; a
// nearest layer of a Keras 2.2.4 file runs the same, a bilinear one TensorFlow 1's rule (input
// o / factor). An interpolation Keras does not know, and bilinear in files whose rule followed the
// TensorFlow release or another back end, are refused by name.
TEST(KerasFloat, UpSamplingMatchesNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("upsampling");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_upsampling.py", d));
    RunnerConfig cfg;
    cfg.program = kScript;
    cfg.answers = corvane::testing_support::test_answer_store();
    struct Row {
        std::string model;
        bool target, exported = false;
    };
    const bool onnx_runtime = python_imports("/usr/bin/python3", "onnx") &&
                              fs::exists(fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "node_modules");
    for (const Row& r : {Row{"up1d", false}, Row{"up2d", false}, Row{"up2d_bl", true}, Row{"cf_up2d", false},
                         Row{"cf_up2d_bl", false}, Row{"up2d_k224", false}, Row{"up2d_bc", true}, Row{"up2d_area", false},
                         Row{"up2d_bl_k224", false}, Row{"up2d_lanczos3", true, true}, Row{"up2d_lanczos5", false, true},
                         Row{"up2d_gaussian", true, true}, Row{"up2d_mitchellcubic", false, true},
                         Row{"cf_up2d_lanczos3", false, true}}) {
        SCOPED_TRACE(r.model);
        const fs::path x = d / (r.model + ".x.npy");
        const NdArray expected = load_npy(d / (r.model + ".y0.npy"));
        const auto ref = keras_run(d / (r.model + ".h5"), {load_npy(x)}, cfg);
        ASSERT_EQ(ref.size(), 1u);
        EXPECT_EQ(ref[0].second.shape(), expected.shape());
        EXPECT_LE(max_abs(ref[0].second, expected), 1e-6) << "reference script";
        for (const std::string mode : {"host", "target"}) {
            if (mode == "target" && !r.target) continue;
            SCOPED_TRACE(mode);
            ASSERT_NO_FATAL_FAILURE(expect_validated_close(d, r.model, mode, {expected}));
        }
        if (r.exported && onnx_runtime) {
            ASSERT_NO_FATAL_FAILURE(expect_export_matches_onnx_runtime(d, r.model));
        }
    }
    expect_refusals(d, {Refusal{"up_lanczos7", "interpolation 'lanczos7' is none of Keras's (nearest, bilinear, "
                                               "bicubic, area, lanczos3, lanczos5, gaussian, mitchellcubic)"},
                        Refusal{"up2d_bl_k230tf", "NOT IMPLEMENTED: Keras UpSampling2D 'up': interpolation \"bilinear\" in "
                                                  "a file of Keras 2.3.0-tf (before Keras 2.4 the resize rule followed "
                                                  "the TensorFlow release"},
                        Refusal{"up2d_bl_k231", "interpolation \"bilinear\" in a file of Keras 2.3.1 (before"},
                        Refusal{"up2d_bl_theano", "interpolation \"bilinear\" in a file of Keras 2.2.4 on the theano "
                                                  "back end (before"}});
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

namespace {

// Each model <n> of make_fixtures' folder d, validated on the host: the generated C and validate's
// Keras reference (its m_outputs) within 1e-5 of numpy's output <n>.y0.npy.
void expect_reference_and_c_match_numpy(const fs::path& d, const std::vector<std::string>& models) {
    for (const std::string& n : models) {
        SCOPED_TRACE(n);
        const NdArray expected = load_npy(d / (n + ".y0.npy"));
        ASSERT_NO_FATAL_FAILURE(expect_validated_close(d, n, "host", {expected}));
        const NdArray ref = load_npz_member(validated_folder(d, n, "host") / "network_val_io.npz", "m_outputs_1");
        EXPECT_EQ(ref.size(), expected.size());
        EXPECT_LE(max_abs(ref, expected), 1e-5) << "reference script";
    }
}

// The Keras 3 .h5 (k3_<n>.h5) and .keras (k3_<n>.keras) forms of each model of `d`: the
// generated C, fed <n>.x.npy, lies within 1e-5 of numpy's <n>.y0.npy.
void expect_keras3_forms_match_numpy(const fs::path& d, const std::vector<std::string>& models) {
    for (const std::string& n : models) {
        SCOPED_TRACE(n);
        const NdArray expected = load_npy(d / (n + ".y0.npy"));
        ASSERT_NO_FATAL_FAILURE(expect_validated_close(d, "k3_" + n, "host", {expected}));
        const fs::path out = d / ("o_keras_" + n);
        const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "--mode", "host", "-m",
                                                       (d / ("k3_" + n + ".keras")).string(), "-vi",
                                                       (d / (n + ".x.npy")).string(), "-o", out.string(), "-w",
                                                       (d / ("ws_keras_" + n)).string()});
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        const NdArray c = load_npz_member(out / "network_val_io.npz", "c_outputs_1");
        EXPECT_EQ(c.size(), expected.size());
        EXPECT_LE(max_abs(c, expected), 1e-5);
    }
}

}  // namespace

// One-dimensional depthwise convolutions (multipliers 1 to 3, strides, dilation, no bias) and a
// separable one of multiplier 2 equal numpy's loops (make_depthwise_1d.py).
TEST(KerasFloat, OneDimensionalDepthwiseConvolutionsMatchNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("depthwise_1d");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_depthwise_1d.py", d));
    expect_reference_and_c_match_numpy(d, {"dw1", "dw1_s2", "dw1_dil", "sep1_m2"});
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// A PReLU whose slope is shared over axes after an unshared one (columns, channels, a 1-D
// sequence's channels, a single channel) equals numpy's broadcast of the slope (make_prelu_shared_axes.py).
TEST(KerasFloat, PreluSharedAxesThatDoNotLeadMatchNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("prelu_shared_axes");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_prelu_shared_axes.py", d));
    expect_reference_and_c_match_numpy(d, {"pr_w", "pr_c", "pr_hc", "pr_1d", "pr_one"});
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// A convolution with SAME padding and the pool behind it run as one kernel, which needs the
// length of the convolution's own output: with pools that reach its last rows, each pair equals
// numpy's loops (make_conv_pool_pairs.py): one-dimensional with max and average pools, a dilated
// one, and a dilated two-dimensional one.
TEST(KerasFloat, ConvolutionsAndThePoolsTheyRunWithMatchNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("conv_pool_pairs");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_conv_pool_pairs.py", d));
    expect_reference_and_c_match_numpy(d, {"c1_mp", "c1_ap", "c1_mp_dil", "c2_ap_dil"});
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// TimeDistributed one-dimensional convolutions and pools over (batch, steps, length, channels),
// the CNN-LSTM form: same and valid padding, strides, dilation, a depthwise and a separable one,
// pools behind them and a TimeDistributed Dense; numpy's loops over each step on its own are the
// reference (make_time_distributed_1d.py).
TEST(KerasFloat, TimeDistributedOneDimensionalConvolutionsAndPoolsMatchNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("time_distributed_1d");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_time_distributed_1d.py", d));
    expect_reference_and_c_match_numpy(d, {"td_conv_pool", "td_conv_s2", "td_dil_avg", "td_depthwise", "td_separable"});
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// TimeDistributed two-dimensional convolutions and pools over video-like (batch, steps, rows,
// cols, channels) inputs, the CNN-LSTM form: same and valid padding, strides, dilation, groups,
// max and average pools, the global pools and Flatten keeping the steps, a BatchNormalization, then an
// LSTM or a Dense; in the Keras 2 .h5 and the Keras 3 .h5 and .keras forms. numpy's loops over
// each step's plane on its own, and its LSTM, are the reference (make_time_distributed_2d.py).
TEST(KerasFloat, TimeDistributedTwoDimensionalConvolutionsAndPoolsMatchNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("time_distributed_2d");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_time_distributed_2d.py", d));
    const std::vector<std::string> models = {"tdv_conv_lstm", "tdv_valid_avg", "tdv_dil_gmax", "tdv_pool_flat",
                                             "tdv_grouped", "tdv_bn_gap"};
    expect_reference_and_c_match_numpy(d, models);
    expect_keras3_forms_match_numpy(d, models);
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// TimeDistributed forms the CNN-LSTM models use besides those above: causal one-dimensional
// convolutions (dilated, strided, depthwise, separable) over (batch, steps, length, channels),
// and DepthwiseConv2D, SeparableConv2D, ZeroPadding2D, Cropping2D, UpSampling2D (nearest,
// bilinear) and Conv2DTranspose (same and valid, strides) over (batch, steps, rows, cols,
// channels); the Keras 3 forms too (no causal depthwise or separable one there). numpy's loops
// over each step on its own are the reference (make_time_distributed_more.py).
TEST(KerasFloat, TimeDistributedCausalAndMoreTwoDimensionalLayersMatchNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("time_distributed_more");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_time_distributed_more.py", d));
    const std::vector<std::string> keras3 = {"td_causal",    "tdv_depthwise", "tdv_separable",
                                             "tdv_pad_crop", "tdv_upsample",  "tdv_up_bilinear",
                                             "tdv_transpose"};
    std::vector<std::string> models = keras3;
    models.push_back("td_sep_causal");
    expect_reference_and_c_match_numpy(d, models);
    expect_keras3_forms_match_numpy(d, keras3);
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// TimeDistributed layers of data_format channels_first (each step (channels, rows, cols) or
// (channels, length)): the generated code equals numpy's channels_last layer on the step with its
// channels moved last and back (make_time_distributed_first.py): convolutions of each kind, pools,
// padding, cropping, upsampling, a transposed convolution, Flatten and the global pools (keepdims
// too), a softmax activation (which reads the columns, not the channels), a channels_first layer
// behind a channels_last one, and the one-dimensional convolution and pools with causal padding.
// Also a wrapped BatchNormalization over the rows, then the cols, of each step, and over several
// axes of each step at once (tf.keras 2 alone takes a list of axes: no Keras 3 form); a wrapped
// LayerNormalization over the last axis and over two axes listed out of order (its vectors in the
// list's order, which Keras reshapes); a normalisation over the wrapped layer's batch, counted from
// the end, refused.
TEST(KerasFloat, TimeDistributedChannelsFirstLayersMatchNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("time_distributed_first");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_time_distributed_first.py", d));
    const std::vector<std::string> models = {"tdf_conv_flat", "tdf_sep_gap",    "tdf_depth_soft", "tdf_pad_up",
                                             "tdf_avg_gmax",  "tdf_mixed",      "td_bn_axes",     "td1f_conv_pool",
                                             "td_ln_last",    "td_ln_two"};
    expect_reference_and_c_match_numpy(d, models);
    expect_keras3_forms_match_numpy(d, models);
    // Over several axes: the rows and cols before the channels, a square out of order with bare
    // statistics, two axes apart counted from the end; on the host and the emulated board.
    for (const auto& [model, transposes] : std::vector<std::pair<std::string, std::set<std::string>>>{
             {"td_bn_two", {"r_norm_axes_last", "r"}}, {"td_bn_rev", {}}, {"td_bn_gap", {"r_norm_axes_last", "r"}}}) {
        SCOPED_TRACE(model);
        expect_reference_and_c_match_numpy(d, {model});
        ASSERT_NO_FATAL_FAILURE(expect_validated_close(d, model, "target", {load_npy(d / (model + ".y0.npy"))}));
        EXPECT_EQ(transposes_of(validated_folder(d, model, "target") / "network.c"), transposes);
    }
    expect_refusals(d, {Refusal{"td_bn_batch", "NOT IMPLEMENTED: Keras layer 'r' (TimeDistributed BatchNormalization) "
                                               "normalises over axes [0,1], the batch axis among them"},
                        Refusal{"td_bn_wrong", "E010(InvalidModelError): Keras layer 'r' (TimeDistributed "
                                               "BatchNormalization) normalises over axes [2,1] of its input [1, 3, 4, 5, "
                                               "2]: array 'r/gamma:0' has shape [5, 4], [4, 5] or [1, 4, 5, 1] expected"},
                        Refusal{"td_ln_batch", "NOT IMPLEMENTED: Keras layer 'r' (TimeDistributed): a wrapped "
                                               "LayerNormalization over axis -3 of its rank-3 input, the batch (only axes "
                                               "after it are imported)"},
                        Refusal{"td_bn_steps", "NOT IMPLEMENTED: Keras layer 'r' (TimeDistributed): a wrapped "
                                               "BatchNormalization over axis -4 of its rank-4 input, the batch (only axes "
                                               "after it are imported)"}});
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// An Attention or AdditiveAttention output read by a Permute: the generated code runs (its
// transpose finds the steps where the Permute takes them) and equals numpy's formulas
// (make_attention_permute.py): cross and self attention, a scale, a Dense behind the Permute.
TEST(KerasFloat, PermutedAttentionOutputsMatchNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("attention_permute");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_attention_permute.py", d));
    expect_reference_and_c_match_numpy(d, {"att_perm", "att_self_perm", "add_perm_fc"});
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// Concatenate of rank-5 tensors (steps, rows, columns, channels) joins them on the axis the model
// names, each of the middle three and one counted from the end, a Dense behind one of them too;
// numpy's concatenation is the reference (make_rank5_concat.py).
TEST(KerasFloat, RankFiveConcatenateJoinsOnTheNamedAxis) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("rank5_concat");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_rank5_concat.py", d));
    expect_reference_and_c_match_numpy(d, {"cat5_steps", "cat5_rows", "cat5_cols", "cat5_neg", "cat5_dense"});
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// Keras's bicubic resize weighs by TensorFlow's table of 1024 phases: at a factor of 3 (phases
// 1/3 and 2/3, which the table rounds) the generated code and the ONNX export follow the table,
// not the exact cubic, which lies up to 1e-3 away. Reference: the script's table on the same
// input, and numpy's exact cubic as the value it must not equal.
TEST(KerasFloat, BicubicUpSamplingFollowsTensorFlowsPhaseTable) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("bicubic3");
    const auto made = python_script(
        "keras_bicubic3_fixture",
        "import json, sys, h5py, numpy as np\n"
        "sys.path.insert(0, '" + (fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras").string() + "')\n"
        "from make_layer_mix import Model\n"
        "import make_upsampling as mu\n"
        "m = Model('up3', (4, 5, 2))\n"
        "a = m.add('UpSampling2D', 'up', ['x'], mu.up_cfg([3, 3], 'bicubic'))\n"
        "m.save('" + (d / "up3.h5").string() + "', a)\n"
        "x = np.random.default_rng(38).uniform(-1, 1, size=(1, 4, 5, 2)).astype(np.float32)\n"
        "np.save('" + (d / "up3.x.npy").string() + "', x)\n"
        "np.save('" + (d / "up3.exact.npy").string() + "', mu.bicubic(x[0].astype(np.float64), 3, 3)[None].astype(np.float32))\n");
    ASSERT_TRUE(made && made->exited_with(0)) << (made ? made->out : "");
    RunnerConfig cfg;
    cfg.program = kScript;
    cfg.answers = corvane::testing_support::test_answer_store();
    const auto ref = keras_run(d / "up3.h5", {load_npy(d / "up3.x.npy")}, cfg);
    ASSERT_EQ(ref.size(), 1u);
    const NdArray exact = load_npy(d / "up3.exact.npy");
    // The table moves the result measurably: the test tells the two rules apart.
    EXPECT_GE(max_abs(ref[0].second, exact), 1e-4);
    ASSERT_NO_FATAL_FAILURE(expect_validated_close(d, "up3", "host", {ref[0].second}, 1e-6));
    // The ONNX export weighs by the same table (ONNX's own cubic would not): ONNX Runtime within 1e-5.
    save_npy(d / "up3.y0.npy", ref[0].second);
    ASSERT_NO_FATAL_FAILURE(expect_export_matches_onnx_runtime(d, "up3"));
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// Inputs with sizes left open (None), as fully convolutional and sequence models are saved: the
// sizes of --fix-parametric-shapes reach the generated code, checked against numpy (a convolution
// and a mean over the given 6 x 5 image; two inputs concatenated, each its own length, by input
// order); without them, or with sizes that contradict the model, the run stops by name and writes
// no network.
TEST(KerasFloat, FixedSizesOfOpenInputsMatchNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("parametric");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_parametric_inputs.py", d));
    struct Run {
        std::string model, shapes;
        std::vector<std::string> inputs;
        std::string expected;
    };
    for (const Run& r : {Run{"fcn", "(1,6,5,3)", {"fcn_6x5.x.npy"}, "fcn_6x5.y0.npy"},
                         Run{"pair", "[(1,2,3),(1,5,3)]", {"pair.x.npy", "pair.x1.npy"}, "pair.y0.npy"}}) {
        SCOPED_TRACE(r.model);
        const fs::path out = d / ("o_" + r.model);
        std::vector<std::string> args{"validate", "--target", "pelmof4", "-m", (d / (r.model + ".h5")).string(),
                                      "--fix-parametric-shapes", r.shapes, "-o", out.string(), "-w",
                                      (d / ("ws_" + r.model)).string(), "-vi"};
        for (const std::string& x : r.inputs) args.push_back((d / x).string());
        const auto res = run_program(CORVANE_PROGRAM, args);
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        const NdArray expected = load_npy(d / r.expected);
        const NdArray c = load_npz_member(out / "network_val_io.npz", "c_outputs_1");
        EXPECT_EQ(c.size(), expected.size());
        EXPECT_LE(max_abs(c, expected), 1e-5);
    }
    struct Stop {
        std::vector<std::string> extra;
        std::string text;
    };
    for (const Stop& s :
         {Stop{{}, "Keras InputLayer 'x' has an unknown size on axis 1 ([None, None, None, 3]); give the input a fixed "
                   "shape or its sizes with --fix-parametric-shapes"},
          Stop{{"--fix-parametric-shapes", "(1,6,5)"},
               "Mismatch in the number of dimensions of the shape for input 0 ('x'): [None, None, None, 3] vs. [1, 6, 5]"},
          Stop{{"--fix-parametric-shapes", "(1,6,5,2)"}, "Mismatch in position 3 of input 0 ('x'): 3 vs. 2"},
          Stop{{"--fix-parametric-shapes", "(4,6,5,3)"},
               "NOT IMPLEMENTED: --fix-parametric-shapes: batch 4 for Keras input 'x' (a Keras model runs one sample "
               "a run: give 1 on axis 0)"}}) {
        SCOPED_TRACE(s.text);
        const fs::path out = d / "o_stop";
        std::vector<std::string> args{"generate", "--target", "pelmof4", "-m", (d / "fcn.h5").string(), "-o", out.string()};
        args.insert(args.end(), s.extra.begin(), s.extra.end());
        const auto res = run_program(CORVANE_PROGRAM, args);
        EXPECT_NE(res.status, 0);
        EXPECT_NE((res.out + res.err).find(with_model_file(s.text, (d / "fcn.h5").string())), std::string::npos)
            << res.out << res.err;
        EXPECT_FALSE(fs::exists(out / "network.c"));
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// A model that begins as Keras's image classification tutorials do (make_preprocessing.py):
// augmentation and noise layers, identities at inference, and a Rescaling of the pixel values
// before the convolutions; a Rescaling with a scale per channel; one before a zero-padded
// convolution (the padding pads rescaled values). Against numpy and the Keras reference script,
// on the host and the emulated Cortex-M4.
TEST(KerasFloat, AugmentationAndRescalingLayersMatchNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("preprocessing");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_preprocessing.py", d));
    RunnerConfig cfg;
    cfg.program = kScript;
    cfg.answers = corvane::testing_support::test_answer_store();
    for (const std::string model : {"augment", "rescale_pc", "rescale_same"}) {
        SCOPED_TRACE(model);
        const NdArray expected = load_npy(d / (model + ".y0.npy"));
        const auto ref = keras_run(d / (model + ".h5"), {load_npy(d / (model + ".x.npy"))}, cfg);
        ASSERT_EQ(ref.size(), 1u);
        EXPECT_LE(max_abs(ref[0].second, expected), 1e-6) << "reference script";
        for (const std::string& mode : modes_here()) {
            SCOPED_TRACE(mode);
            ASSERT_NO_FATAL_FAILURE(expect_validated_close(d, model, mode, {expected}));
        }
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// A channels_first convolution's output flattened for Dense layers: the transpose back to the
// model's (C, H, W) order is folded into the Dense weight rows, so the code holds no copy of the
// largest activation. Against numpy straight on the channels-first arrays (make_channels_first.py)
// and the Keras reference script: one Dense, two Dense layers reading one vector, a Conv1D; a
// Flatten that is also read by an activation output keeps its transpose. The activation bytes are
// the convolution's input and output only where they are the largest pair (cf_flat_dense 512 +
// 2,048; 4,096 with the copy).
TEST(KerasFloat, AChannelsFirstFlattenBeforeDenseLayersTakesNoTranspose) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("channels_first_flatten_dense");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_channels_first.py", d));
    RunnerConfig cfg;
    cfg.program = kScript;
    cfg.answers = corvane::testing_support::test_answer_store();
    struct Row {
        std::string model;
        std::size_t outputs;
        std::set<std::string> transposes;
        long long activations;  // -1: not checked
        bool target;
    };
    // the convolution's output lies over its input, 80 bytes of margin apart: no transposed copy beside them
    for (const Row& r : {Row{"cf_flat_dense", 1, {"conv_to_channels_last"}, 2048 + 80, true},
                         Row{"cf_flat_two", 2, {"conv_to_channels_last"}, -1, false},
                         Row{"cf_flat_1d", 1, {"conv_to_channels_last"}, -1, false},
                         Row{"cf_flat_mix", 2, {"conv_to_channels_last", "conv_to_model_order"}, -1, false}}) {
        SCOPED_TRACE(r.model);
        const fs::path x = d / (r.model + ".x.npy");
        const auto ref = keras_run(d / (r.model + ".h5"), {load_npy(x)}, cfg);
        ASSERT_EQ(ref.size(), r.outputs);
        std::vector<NdArray> expected;
        for (std::size_t k = 0; k < r.outputs; ++k) {
            expected.push_back(load_npy(d / (r.model + ".y" + std::to_string(k) + ".npy")));
            EXPECT_LE(max_abs(ref[k].second, expected[k]), 1e-6) << "reference script, output " << k;
        }
        for (const char* mode : {"host", "target"}) {
            if (std::string(mode) == "target" && !r.target) continue;
            SCOPED_TRACE(mode);
            ASSERT_NO_FATAL_FAILURE(expect_validated_close(d, r.model, mode, expected));
            const fs::path out = validated_folder(d, r.model, mode);
            EXPECT_EQ(transposes_of(out / "network.c"), r.transposes);
            if (r.activations >= 0) {
                EXPECT_NE(testing_support::slurp(out / "network_config.h")
                              .find("#define AI_NETWORK_ACTIVATIONS_SIZE (" + std::to_string(r.activations) + ")"),
                          std::string::npos);
            }
        }
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

namespace {

// A Permute reading the model input, in graphs of no convolution or pool (the form whose ONNX
// twin, a Transpose of a graph input read by a product, once ran as a copy): Permute((2, 1)) of
// (7, 4) and (2, 3, 1) or (3, 1, 2) of (3, 4, 5), read by a Dense on the last axis, a Flatten and
// Dense, a softmax, or the model output itself; one Sequential; and of five axes, (2, 3, 4, 1) read
// by a Dense and (4, 1, 2, 3) as the output, whose first axis the layout kernel cannot move
// (make_input_permutes.py). The generated code on two samples gives numpy's outputs of the
// permuted input.
TEST(KerasFloat, APermuteOfTheModelInputIsComputedWithoutConvolution) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("input_permutes");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_input_permutes.py", d));
    for (const char* model : {"p21_dense", "p21_flat_dense", "p21_seq", "p231_dense", "p231_softmax", "p231_out", "p312_dense",
                              "p2341_dense", "p4123_out"}) {
        SCOPED_TRACE(model);
        const fs::path out = d / (std::string("o_") + model);
        const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmoh7", "--mode", "host", "-m",
                                                       (d / (std::string(model) + ".h5")).string(), "-vi",
                                                       (d / (std::string(model) + ".x.npy")).string(), "-o", out.string(),
                                                       "-w", (d / (std::string("ws_") + model)).string()});
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        const NdArray want = load_npy(d / (std::string(model) + ".y0.npy"));
        const NdArray c = load_npz_member(out / "network_val_io.npz", "c_outputs_1");
        EXPECT_EQ(c.size(), want.size());
        EXPECT_LE(max_abs(c, want), 1e-5);
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// Channel positions asked at the network's edges: the generated code takes or gives the other
// layout, and validate hands the Keras reference the model's layout and compares in the code's (it
// once fed the code's channel-first data to the reference as if channel last, and failed
// validations of sound code). An LSTM + Permute + Dense model with channel-first inputs or outputs,
// and a Permute((2, 3, 1)) of the model input with channel-last inputs (the Permute left out) or
// channel-first ones (the data as the model takes them). A fixed batch of two, which the code
// holds as a data axis in front of each sample, with Permutes of three to five axes: the sample's
// channels move behind that batch (validate once moved the batch with them). A model that is only
// a Permute((2, 1)): it moves the channel-first input's channels last, so its output is channel
// last (the code once took channel-last data where channel-first data was asked, and validate
// compared its copy with the model's transpose). Five-axis tensors, whose channels move past a
// depth (once stopped by name: the four-axis layout kernel keeps a depth in place).
// validate succeeds, and the code's outputs (in the code's layout) equal numpy's.
TEST(KerasFloat, AskedChannelPositionsValidateAgainstTheKerasReference) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("channel_positions");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_sequence_permutes.py", d, {"lstm_p21_dense"}));
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_input_permutes.py", d));
    struct Case {
        const char* model;
        std::vector<std::string> options;
        std::vector<int> feed;  // x.npy laid out for the code's input (none: as it is)
        std::vector<int> want;  // numpy's output laid out as the code gives it (none: as it is)
    };
    const std::vector<std::string> in_first = {"--inputs-ch-position", "chfirst"};
    const std::vector<std::string> in_last = {"--inputs-ch-position", "chlast"};
    const std::vector<std::string> out_first = {"--outputs-ch-position", "chfirst"};
    const std::vector<std::string> both_first = {"--inputs-ch-position", "chfirst", "--outputs-ch-position", "chfirst"};
    const std::vector<Case> cases = {
        {"lstm_p21_dense", in_first, {}, {}},
        {"lstm_p21_dense", out_first, {}, {0, 2, 1}},
        {"lstm_p21_dense", both_first, {}, {0, 2, 1}},
        {"p231_dense", in_last, {}, {}},
        // Channel-first data asked for that input: the Permute's move and the asked one cancel.
        {"p231_dense", in_first, {}, {}},
        {"b2_p312_out", in_first, {0, 3, 1, 2}, {}},
        {"b2_p312_out", both_first, {0, 3, 1, 2}, {}},
        {"b2_p21_out", in_last, {0, 2, 1}, {}},
        {"b2_p231_dense", in_last, {0, 2, 3, 1}, {}},
        {"b2_p2341_dense", in_last, {0, 2, 3, 4, 1}, {}},
        // Channel-first data asked: the model's own (6, 3), as where a Dense reads the Permute.
        {"b2_p21_out", in_first, {}, {}},
        {"p21_out", in_first, {}, {}},
        {"p21_out", out_first, {}, {0, 2, 1}},
        {"p21_out", both_first, {}, {0, 2, 1}},
        {"p21_out", {"--inputs-ch-position", "chlast", "--outputs-ch-position", "chfirst"}, {0, 2, 1}, {0, 2, 1}},
        // Five axes: the channels move past a depth, (N, C, D, H, W) to the code's (D, H, W, C) and back.
        {"p2341_dense", in_first, {0, 4, 1, 2, 3}, {}},
        {"p2341_dense", out_first, {}, {0, 4, 1, 2, 3}},
        {"p2341_dense", both_first, {0, 4, 1, 2, 3}, {0, 4, 1, 2, 3}},
        {"p4123_out", in_first, {0, 4, 1, 2, 3}, {}},
        {"p4123_out", out_first, {}, {0, 4, 1, 2, 3}},
        // The same behind a fixed batch of two, which stays in front.
        {"b2_p2341_dense", out_first, {}, {0, 4, 1, 2, 3}},
        {"b2_p4123_out", in_first, {0, 4, 1, 2, 3}, {}},
        {"b2_p4123_out", both_first, {0, 4, 1, 2, 3}, {0, 4, 1, 2, 3}},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(std::string(c.model) + " case " + std::to_string(k));
        const fs::path out = d / ("o" + std::to_string(k));
        fs::path x = d / (std::string(c.model) + ".x.npy");
        if (!c.feed.empty()) {
            const fs::path fed = d / ("x" + std::to_string(k) + ".npy");
            save_npy(fed, load_npy(x).transpose(c.feed));
            x = fed;
        }
        std::vector<std::string> args = {"validate", "--target", "pelmoh7", "--mode", "host", "-m",
                                         (d / (std::string(c.model) + ".h5")).string(), "-vi", x.string(),
                                         "-o", out.string(), "-w", (d / ("w" + std::to_string(k))).string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto res = run_program(CORVANE_PROGRAM, args);
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        NdArray want = load_npy(d / (std::string(c.model) + ".y0.npy"));
        if (!c.want.empty()) want = want.transpose(c.want);
        const NdArray got = load_npz_member(out / "network_val_io.npz", "c_outputs_1");
        EXPECT_EQ(got.size(), want.size());
        EXPECT_LE(max_abs(got, want), 1e-5);
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// A Permute moving the steps of a sequence layer's output: Permute((2, 1)) after an LSTM read by
// a Dense, by a second LSTM that takes the units as its steps, or the model output, after a GRU
// read by Flatten and Dense; Permute((2, 1, 3, 4)) and ((4, 2, 3, 1)) after a ConvLSTM2D. Two
// samples on the host and the emulated Cortex-M4 against numpy's recurrent loops
// (make_sequence_permutes.py).
TEST(KerasFloat, APermuteOfASequenceMovesItsSteps) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("sequence_permutes");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_sequence_permutes.py", d));
    const std::vector<std::string> modes = modes_here();
    for (const char* name : {"lstm_p21_dense", "lstm_p21_out", "lstm_p21_lstm", "gru_p21_flat", "cl_p2134_dense",
                             "cl_p4231_out"}) {
        for (const std::string& mode : modes) {
            SCOPED_TRACE(std::string(name) + " " + mode);
            const std::string n = name;
            ASSERT_NO_FATAL_FAILURE(expect_validated_close(d, n, mode, {load_npy(d / (n + ".y0.npy"))}));
        }
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

}  // namespace

namespace {

// `validate` of <d>/<file> on the host, fed <n>.x.npy (and <n>.x1.npy for a second input): it
// succeeds, and the generated code and the Keras reference script each give every numpy output
// <n>.y<k>.npy within 1e-5. Its output.
std::string expect_nested_validated(const fs::path& d, const std::string& file) {
    const std::string n = fs::path(file).stem().string();
    const fs::path out = d / ("o_" + file);
    std::vector<std::string> args = {"validate", "--target", "pelmof4", "--mode", "host", "-m", (d / file).string(),
                                     "-vi", (d / (n + ".x.npy")).string()};
    if (fs::exists(d / (n + ".x1.npy"))) args.push_back((d / (n + ".x1.npy")).string());
    for (const std::string& a : {std::string("-o"), out.string(), std::string("-w"), (d / ("ws_" + file)).string()})
        args.push_back(a);
    const auto res = run_program(CORVANE_PROGRAM, args);
    EXPECT_EQ(res.status, 0) << res.out << res.err;
    if (res.status != 0) return res.out + res.err;
    const std::vector<NdArray> expected = numpy_outputs(d, n);
    EXPECT_FALSE(expected.empty());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        for (const char* side : {"c_outputs_", "m_outputs_"}) {
            SCOPED_TRACE(std::string(side) + std::to_string(k + 1));
            const NdArray got = load_npz_member(out / "network_val_io.npz", side + std::to_string(k + 1));
            EXPECT_EQ(got.size(), expected[k].size());
            EXPECT_LE(max_abs(got, expected[k]), 1e-5);
        }
    }
    return res.out + res.err;
}

// Models holding whole models as layers (make_nested_models.py), as Keras 2 .h5 files and Keras 3
// archives: the transfer-learning form (a Sequential whose first layer is a Functional conv base,
// its BatchNormalization's moving statistics listed after every kernel of the base), a Sequential
// first in a Sequential without an InputLayer (variables under the sub-model's scope), a
// Functional calling a Sequential block whose layers share their names with the outer ones, a
// sub-model of two inputs and two outputs called with its inputs swapped (one of its outputs a
// model output), models nested two deep, and two blocks each holding a Dense "fc"; two of them
// also as the .h5 files Keras 3 saves. The layers keep their names below the sub-model's.
TEST(KerasFloat, NestedModelsMatchTheKerasFormulas) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("nested");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_nested_models.py", d));
    for (const char* n :
         {"transfer", "seq_in_seq", "func_calls_seq", "two_io", "deep", "same_names", "k3h5_transfer", "k3h5_two_io"}) {
        for (const char* suffix : {".h5", ".keras"}) {
            const std::string file = std::string(n) + suffix;
            if (!fs::exists(d / file)) continue;
            SCOPED_TRACE(file);
            expect_nested_validated(d, file);
            const std::string c = testing_support::slurp(d / ("o_" + file) / "network.c");
            if (std::string(n).ends_with("transfer")) {
                EXPECT_NE(c.find("base_conv_a"), std::string::npos);
            }
            if (std::string(n) == "func_calls_seq") {
                EXPECT_NE(c.find("block_fc1"), std::string::npos);
                EXPECT_NE(c.find("fc1_layer"), std::string::npos);
            }
            if (std::string(n) == "same_names") {
                EXPECT_NE(c.find("body_a_fc"), std::string::npos);
                EXPECT_NE(c.find("body_b_fc"), std::string::npos);
            }
        }
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// With per-layer details each layer of a nested model is held against the Keras reference's
// output of that layer (their ids count a nested model's layers in its place): every one is
// listed, within 1e-5, the run succeeding. A twin network's second call pairs with no Keras layer
// (the encoder's layers are those of its first call).
TEST(KerasFloat, NestedModelLayersPairWithTheReferencesLayers) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("nested_layers");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_nested_models.py", d, {"transfer", "two_io", "siamese"}));
    struct Row {
        const char* file;
        std::vector<std::string> layers;  // "<reference id> -> <C layer>"
    };
    for (const Row& r : std::vector<Row>{
             {"transfer.h5", {"2 base_conv_a_layer", "3 base_bn_a_layer", "4 base_act_a_layer", "5 base_conv_b_layer",
                              "6 gap_reshape_layer", "7 head_layer", "8 probs_layer"}},
             {"two_io.keras", {"1 left_layer", "2 right_nl_layer", "5 pair_cat_layer", "6 pair_mix_nl_layer",
                               "7 pair_diff_layer", "8 prod_layer", "9 head_layer"}},
             {"siamese.h5", {"3 enc_d1_nl_layer", "4 enc_bn_layer", "5 enc_d2_layer", "6 diff_layer",
                             "7 score_nl_layer"}}}) {
        SCOPED_TRACE(r.file);
        const std::string n = fs::path(r.file).stem().string();
        std::vector<std::string> args = {"validate", "--target", "pelmof4", "--mode", "host", "-m", (d / r.file).string(),
                                         "-vi", (d / (n + ".x.npy")).string()};
        if (fs::exists(d / (n + ".x1.npy"))) args.push_back((d / (n + ".x1.npy")).string());
        for (const std::string& a : {std::string("-o"), (d / ("o_" + n)).string(), std::string("-w"),
                                     (d / ("ws_" + n)).string(), std::string("--validate.details=PER_LAYER_WITH_DATA")})
            args.push_back(a);
        const auto res = run_program(CORVANE_PROGRAM, args);
        EXPECT_EQ(res.status, 0) << res.out << res.err;
        std::vector<std::string> listed;
        std::istringstream lines(res.out);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("layer ") || line.find(" -> c ") == std::string::npos) continue;
            std::istringstream words(line);
            std::string word, id, arrow, c, c_id, name, l2r;
            words >> word >> id >> arrow >> c >> c_id >> name >> l2r;
            listed.push_back(id + " " + name);
            ASSERT_TRUE(l2r.starts_with("l2r=")) << line;
            EXPECT_LE(std::stod(l2r.substr(4)), 1e-5) << line;
        }
        EXPECT_EQ(listed, r.layers) << res.out;
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// keras.layers.RNN of one LSTMCell, GRUCell or SimpleRNNCell (Keras 2 .h5, the cell's arrays
// under its own name, and Keras 3 archives, below the RNN's "cell" group): the last state, the
// sequence, a relu cell running backwards inside a nested model, and one wrapped in a
// Bidirectional layer, against numpy's cell formulas.
TEST(KerasFloat, RnnLayersOfOneCellMatchTheKerasFormulas) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("rnn_cells");
    ASSERT_NO_FATAL_FAILURE(
        make_fixtures("make_nested_models.py", d, {"rnn_lstm_cell", "rnn_gru_cell_seq", "rnn_in_nested", "bi_rnn_cell"}));
    for (const char* file : {"rnn_lstm_cell.h5", "rnn_lstm_cell.keras", "rnn_gru_cell_seq.h5", "rnn_gru_cell_seq.keras",
                             "rnn_in_nested.h5", "rnn_in_nested.keras", "bi_rnn_cell.h5"}) {
        SCOPED_TRACE(file);
        expect_nested_validated(d, file);
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// Flattened nested models (a sub-model called three times among them), an RNN of one cell and
// one of stacked cells run backwards through `export-onnx` give, in ONNX Runtime, the numpy
// outputs of the Keras formulas (both outputs of the two-output sub-model's caller).
TEST(KerasFloat, NestedModelExportsRunInOnnxRuntime) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    if (!python_imports("/usr/bin/python3", "onnx")) GTEST_SKIP() << "onnx absent";
    const fs::path d = scratch("nested_export");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_nested_models.py", d,
                                          {"transfer", "two_io", "rnn_in_nested", "shared", "rnn_stacked_mix"}));
    for (const char* n : {"transfer", "two_io", "rnn_in_nested", "shared", "rnn_stacked_mix"}) {
        SCOPED_TRACE(n);
        ASSERT_NO_FATAL_FAILURE(expect_export_matches_onnx_runtime(d, n));
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// Layers saved under the mixed-precision policies (Keras 2 Policy and Keras 3 DTypePolicy
// records, float32 variables; the softmax in float32 as Keras advises; also inside a nested
// model) are computed in float32, each run saying so with the policy's name.
TEST(KerasFloat, MixedPrecisionModelsImportAsFloat32AndSaySo) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("mixed");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_nested_models.py", d, {"mixed", "mixed_bf16", "mixed_transfer"}));
    struct Row {
        const char* file;
        const char* warning;
    };
    for (const Row& r : std::vector<Row>{
             {"mixed.h5", "3 Keras layers (conv, gap, logits) of the dtype policy 'mixed_float16' compute in float16"},
             {"mixed.keras", "3 Keras layers (conv, gap, logits) of the dtype policy 'mixed_float16' compute in float16"},
             {"mixed_bf16.keras", "of the dtype policy 'mixed_bfloat16' compute in bfloat16"},
             {"mixed_transfer.h5", "6 Keras layers (base/conv_a, base/bn_a, base/act_a, base/conv_b, gap, head) "},
             {"mixed_transfer.keras", "of the dtype policy 'mixed_float16' compute in float16 with float32 variables; "
                                      "imported and computed in float32"}}) {
        SCOPED_TRACE(r.file);
        const std::string said = expect_nested_validated(d, r.file);
        EXPECT_NE(said.find(r.warning), std::string::npos) << said;
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// Sub-models called more than once (a twin network of a Functional or a Sequential encoder on
// two inputs, its second code a model output; a Sequential block applied to its own output), RNN
// layers over stacked cells (two LSTMCells; a GRUCell and a relu SimpleRNNCell run backwards,
// returning the sequence; an LSTMCell and a GRUCell run backwards returning the output and each
// cell's states, Keras' order) and float16 and float64 models (variables stored so, computed in
// float32 with one warning): Keras 2 .h5 and Keras 3 archives against numpy's formulas, each call
// of a shared model a copy of its layers reading the same arrays.
TEST(KerasFloat, SharedSubModelsStackedCellsAndFloatDtypesMatchTheKerasFormulas) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("shared_stacked_dtypes");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_nested_models.py", d,
                                          {"siamese", "siamese_seq", "shared", "rnn_stacked", "rnn_stacked_mix",
                                           "rnn_stacked_states", "float16_transfer", "float64_transfer", "orphan"}));
    struct Row {
        std::string file;
        std::vector<std::string> c_layers;  // layers the generated code holds
        std::string warning;                // what the run says, empty for nothing
    };
    const std::vector<std::string> twins = {"enc_d1_layer", "enc_bn_layer", "enc_d2_layer", "enc_1_d1_layer",
                                            "enc_1_bn_layer", "enc_1_d2_layer"};
    const std::string f16 =
        "8 Keras layers (base_input, base/img, base/conv_a, base/bn_a, base/act_a, base/conv_b, gap, head) of dtype "
        "'float16' compute in float16; imported and computed in float32 (10 float16 weight arrays cast to float32)";
    const std::string f64 =
        "8 Keras layers (base_input, base/img, base/conv_a, base/bn_a, base/act_a, base/conv_b, gap, head) of dtype "
        "'float64' compute in float64; imported and computed in float32 (10 float64 weight arrays cast to float32)";
    for (const Row& r : std::vector<Row>{
             {"siamese.h5", twins, ""},
             {"siamese.keras", twins, ""},
             {"siamese_seq.h5", twins, ""},
             {"siamese_seq.keras", twins, ""},
             {"shared.h5", {"enc_d_layer", "enc_1_d_layer"}, ""},
             {"shared.keras", {"enc_d_layer", "enc_1_d_layer"}, ""},
             {"rnn_stacked.h5", {"rnn_cell_0_layer", "rnn_cell_1_layer"}, ""},
             {"rnn_stacked.keras", {"rnn_cell_0_layer", "rnn_cell_1_layer"}, ""},
             {"rnn_stacked_mix.h5", {"rnn_cell_0_layer", "rnn_cell_1_layer"}, ""},
             {"rnn_stacked_mix.keras", {"rnn_cell_0_layer", "rnn_cell_1_layer"}, ""},
             {"rnn_stacked_states.h5", {"rnn_cell_0_layer", "rnn_cell_1_layer"}, ""},
             {"rnn_stacked_states.keras", {"rnn_cell_0_layer", "rnn_cell_1_layer"}, ""},
             {"float16_transfer.h5", {}, f16},
             {"float16_transfer.keras", {}, f16},
             {"float64_transfer.h5", {}, f64},
             {"float64_transfer.keras", {}, f64},
             // A base layer renamed after making its variables: the one layer none is named after.
             {"orphan.h5", {"base_conv_a_layer"},
              "weights 'conv_old/kernel:0', 'conv_old/bias:0' of nested model 'base' name none of its layers: read as "
              "those of 'base/conv_a', its one layer holding variables of which none is named after it"}}) {
        SCOPED_TRACE(r.file);
        const std::string said = expect_nested_validated(d, r.file);
        const std::string c = testing_support::slurp(d / ("o_" + r.file) / "network.c");
        for (const std::string& layer : r.c_layers) EXPECT_NE(c.find(layer), std::string::npos) << layer;
        if (!r.warning.empty()) {
            EXPECT_NE(said.find(r.warning), std::string::npos) << said;
        } else {
            EXPECT_EQ(said.find("cast to float32"), std::string::npos) << said;
            EXPECT_EQ(said.find("name none of its layers"), std::string::npos) << said;
        }
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

namespace {

// The weights of one generated model as its deployment information gives them: the figure, and
// each weight array's offset by name.
struct WeightsPlaced {
    long long bytes = -1;
    std::map<std::string, long long> offset;
};
WeightsPlaced weights_placed(const fs::path& out) {
    WeightsPlaced w;
    const auto info = nlohmann::json::parse(testing_support::slurp(out / "network_c_info.json"));
    w.bytes = info.at("memory_footprint").at("weights").get<long long>();
    for (const auto& b : info.at("buffers"))
        if (b.value("mem_pool", std::string()) == "weights") w.offset[b.at("name").get<std::string>()] = b.at("offset").get<long long>();
    return w;
}

// The bytes of the variables a Keras file stores (each once, whatever its calls), read with h5py.
long long keras_file_weight_bytes(const fs::path& file) {
    const auto res = run_program(
        "/usr/bin/python3",
        {"-c",
         "import io, sys, zipfile, h5py\n"
         "p = sys.argv[1]\n"
         "f = h5py.File(io.BytesIO(zipfile.ZipFile(p).read('model.weights.h5'))) if p.endswith('.keras') else h5py.File(p)\n"
         "g = f['model_weights'] if 'model_weights' in f else f\n"
         "n = [0]\n"
         "g.visititems(lambda k, o: n.__setitem__(0, n[0] + o.nbytes) if isinstance(o, h5py.Dataset) else None)\n"
         "print(n[0])\n",
         file.string()});
    EXPECT_EQ(res.status, 0) << res.err;
    return res.status == 0 ? std::stoll(res.out) : -1;
}

}  // namespace

// A plain layer called twice and a sub-model called twice keep one copy of their arrays: each
// call's copy of a layer reads the first call's arrays at their place in the weights, and the
// weights figure is the bytes the file stores (each variable once; before, once per call: 224 B
// for dense_add's 112 B). validate still gives numpy's outputs (the tests above).
TEST(KerasFloat, SharedCallsStoreTheirArraysOnce) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("shared_once");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_shared_layers.py", d, {"dense_add", "conv_concat"}));
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_nested_models.py", d, {"siamese"}));
    struct Row {
        std::string file;
        std::vector<std::pair<std::string, std::string>> same;  // (copy's array, first call's array)
        bool file_bytes;  // the weights are the file's variables as they are (no batch norm folded)
    };
    for (const Row& r : std::vector<Row>{
             {"dense_add.h5", {{"proj_1_weights_array", "proj_weights_array"}, {"proj_1_bias_array", "proj_bias_array"}}, true},
             {"dense_add.keras", {{"proj_1_weights_array", "proj_weights_array"}, {"proj_1_bias_array", "proj_bias_array"}}, true},
             {"conv_concat.h5", {{"conv_1_weights_array", "conv_weights_array"}, {"conv_1_bias_array", "conv_bias_array"}}, true},
             {"siamese.h5",
              {{"enc_1_d1_weights_array", "enc_d1_weights_array"}, {"enc_1_d2_weights_array", "enc_d2_weights_array"}},
              false}}) {
        SCOPED_TRACE(r.file);
        const fs::path out = d / ("g_" + r.file);
        const auto res = run_program(CORVANE_PROGRAM,
                                     {"generate", "--target", "pelmof4", "-m", (d / r.file).string(), "-o", out.string()});
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        const WeightsPlaced w = weights_placed(out);
        for (const auto& [copy, first] : r.same) {
            ASSERT_TRUE(w.offset.contains(copy) && w.offset.contains(first)) << copy << " " << first;
            EXPECT_EQ(w.offset.at(copy), w.offset.at(first)) << copy;
        }
        if (r.file_bytes) {
            EXPECT_EQ(w.bytes, keras_file_weight_bytes(d / r.file));
        }
        // The C pool the code defines is that size.
        EXPECT_NE(testing_support::slurp(out / "network_data_params.c").find("network_weights_0[" + std::to_string(w.bytes) + "]"),
                  std::string::npos);
        EXPECT_EQ(res.out.find("E: "), std::string::npos) << res.out;
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// An .h5 nested model of two layers renamed after making their variables (which holds which is
// not told by the names) and a float64 variable float32 cannot hold stop by name; nothing is
// written.
TEST(KerasFloat, NestedModelRefusalsNameTheLayerAndWriteNothing) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("nested_refusals");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_nested_models.py", d, {"orphan2", "float64_huge"}));
    for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{
             {"orphan2.h5", "NOT IMPLEMENTED: " + (d / "orphan2.h5").string() +
                                ": weights 'conv_old/kernel:0', 'conv_old/bias:0', 'conv_older/kernel:0', "
                                "'conv_older/bias:0' of nested model 'base' name none of its layers (as when a layer is "
                                "renamed after making its variables), under 2 scopes, and 2 of its layers (base/conv_a, "
                                "base/conv_b) hold no weight named after them: which holds which is not told"},
             {"float64_huge.h5", "NOT IMPLEMENTED: " + (d / "float64_huge.h5").string() +
                                     ": array '/model_weights/head/head/kernel:0' holds the float64 value 1e+300 "
                                     "(element 0), beyond the float32 range"},
             {"float64_huge.keras", "NOT IMPLEMENTED: " + (d / "float64_huge.keras").string() +
                                        ": array 'layers/dense/vars/0' holds the float64 value 1e+300 (element 0), "
                                        "beyond the float32 range"}}) {
        SCOPED_TRACE(file);
        const fs::path out = d / ("o_" + file);
        const auto res = run_program(CORVANE_PROGRAM,
                                     {"generate", "--target", "pelmof4", "-m", (d / file).string(), "-o", out.string()});
        EXPECT_NE(res.status, 0);
        EXPECT_NE((res.out + res.err).find(text), std::string::npos) << res.out << res.err;
        EXPECT_FALSE(fs::exists(out / "network.c"));
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

// A plain layer called more than once, sharing its weights without a sub-model
// (make_shared_layers.py): a Dense applied to two inputs and the calls added (its second call a
// model output too; also as Keras 2 saves `proj(a) + proj(b)`, a TFOpLambda whose keyword operand
// names call 1), a Conv2D over two images concatenated, an LSTM and a GRU encoding two sequences, a
// Dense applied to its own output beside a layer already named d_1, and a sub-model calling its
// Dense twice that is itself called on two inputs; Keras 2 .h5 and Keras 3 archives (and one .h5
// file of Keras 3); a stateful LSTM or GRU called twice is refused. validate
// passes against the Keras reference, the generated code and the reference both give numpy's
// outputs of the layers' formulas, and each call is a layer of its own in the generated code.
TEST(KerasFloat, SharedPlainLayersMatchTheKerasFormulas) {
    if (!have_h5py()) GTEST_SKIP() << "h5py absent";
    const fs::path d = scratch("shared_layers");
    ASSERT_NO_FATAL_FAILURE(make_fixtures("make_shared_layers.py", d));
    struct Row {
        std::string model;
        std::vector<std::string> c_layers;
    };
    for (const Row& r : std::vector<Row>{
             {"dense_add", {"proj_layer", "proj_1_layer", "sum_layer"}},
             {"dense_add_op", {"proj_layer", "proj_1_layer"}},
             {"k3h5_dense_add", {"proj_layer", "proj_1_layer", "sum_layer"}},
             {"conv_concat", {"conv_layer", "conv_1_layer", "cat_layer"}},
             {"lstm_twin", {"enc_layer", "enc_1_layer", "diff_layer"}},
             {"gru_twin", {"enc_layer", "enc_1_layer", "diff_layer"}},
             {"chain", {"d_layer", "d_1__layer", "d_1_layer"}},
             {"nested", {"tower_s_layer", "tower_s_1_layer", "tower_1_s_layer", "tower_1_s_1_layer"}}}) {
        for (const char* suffix : {".h5", ".keras"}) {
            const std::string file = r.model + suffix;
            if (!fs::exists(d / file)) continue;
            SCOPED_TRACE(file);
            expect_nested_validated(d, file);
            const std::string c = testing_support::slurp(d / ("o_" + file) / "network.c");
            for (const std::string& layer : r.c_layers)
                EXPECT_NE(c.find(" " + layer + ";"), std::string::npos) << layer;
        }
    }
    // The chain through `export-onnx` gives numpy's outputs in ONNX Runtime.
    if (python_imports("/usr/bin/python3", "onnx")) {
        SCOPED_TRACE("chain export");
        expect_export_matches_onnx_runtime(d, "chain");
    }
    // Held against the outputs of a model whose second call has a kernel of its own, validate
    // fails on the output that call makes: the copy's arrays are the first call's.
    for (const char* suffix : {".h5", ".keras"}) {
        SCOPED_TRACE(suffix);
        const std::string file = std::string("dense_add") + suffix;
        const auto res = run_program(
            CORVANE_PROGRAM,
            {"validate", "--target", "pelmof4", "--mode", "host", "-m", (d / file).string(), "-vi",
             (d / "dense_add.x.npy").string(), (d / "dense_add.x1.npy").string(), "-vo",
             (d / "dense_add.apart.y0.npy").string(), (d / "dense_add.apart.y1.npy").string(), "-o",
             (d / ("o_apart" + std::string(suffix))).string(), "-w", (d / ("ws_apart" + std::string(suffix))).string()});
        EXPECT_NE(res.status, 0) << res.out << res.err;
        EXPECT_NE(res.out.find("E: validation error above the expected one: c-model output #1"), std::string::npos)
            << res.out << res.err;
    }
    // A reader of a call past the layer's calls stops the import, naming the reader; nothing is
    // written.
    for (const char* suffix : {".h5", ".keras"}) {
        const fs::path file = d / (std::string("bad_node") + suffix);
        SCOPED_TRACE(file.string());
        const fs::path out = d / ("o_bad_node" + std::string(suffix));
        const auto res = run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmof4", "-m", file.string(), "-o", out.string()});
        EXPECT_NE(res.status, 0);
        EXPECT_NE((res.out + res.err).find(file.string() + " does not contain a valid Keras model: layer 'sum' reads "
                                                          "call 2 of layer 'proj', which is called 2 times"),
                  std::string::npos)
            << res.out << res.err;
        EXPECT_FALSE(fs::exists(out / "network.c"));
    }
    // A stateful recurrent layer called twice (itself, or by the sub-model holding it called
    // twice) has one state in Keras for both calls, which the copies would not share: refused by
    // name, nothing written.
    for (const auto& [model, text] : std::vector<std::pair<std::string, std::string>>{
             {"stateful_lstm_twin", "Keras layer 'enc' (LSTM) is stateful and called 2 times: Keras keeps one state"},
             {"stateful_gru_twin", "Keras layer 'enc' (GRU) is stateful and called 2 times: Keras keeps one state"},
             {"stateful_tower",
              "Keras layer 'tower/enc' (LSTM) is stateful and called 2 times (nested model 'tower' is): Keras keeps "
              "one state"}}) {
        for (const char* suffix : {".h5", ".keras"}) {
            const fs::path file = d / (model + suffix);
            SCOPED_TRACE(file.string());
            const fs::path out = d / ("o_" + model + suffix);
            const auto res =
                run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmof4", "-m", file.string(), "-o", out.string()});
            EXPECT_NE(res.status, 0);
            EXPECT_NE((res.out + res.err).find(with_model_file("NOT IMPLEMENTED: " + text, file.string())), std::string::npos)
                << res.out << res.err;
            EXPECT_FALSE(fs::exists(out / "network.c"));
        }
    }
    if (!testing::Test::HasFailure()) fs::remove_all(d);
}

}  // namespace

}  // namespace unity_test_e2e_keras_float
