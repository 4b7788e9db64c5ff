// UNIDIRECTIONAL_SEQUENCE_RNN through `corvane generate`: one-operator float models written with
// flatc, the generated C built and run on the host against numpy (h = act(W x + R h + b) from a
// zero state; numpy itself checked against TFLite's interpreter where node and its runner are
// there), and the forms the tool refuses, each by name, with nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <onnx/onnx_pb.h>

#include "core/exceptions.hpp"
#include "e2e/cached_onnx_runs.hpp"
#include "e2e/generate/generate_jobs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/lstm_models.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/reference_runners.hpp"
#include "utilities/subprocess.hpp"

namespace unity_test_e2e_sequence_rnn {

namespace fs = std::filesystem;
using lstm_models::json;
using namespace generate_jobs;

namespace {

struct RnnCase {
    std::string name;
    int units, features, steps;
    std::string act = "TANH";
    std::string type = "FLOAT32";  // of the weights
    bool time_major = false;
    int batch = 1;
    float scale = 0.8f;  // of the weights: large enough for the capped relus to clip
    bool constant_state = false;
    bool asymmetric = false;                                       // the hybrid form's input quantisation
    json quant = {{"scale", {0.01}}, {"zero_point", {0}}};         // of int8 weights
};

// A one-operator UNIDIRECTIONAL_SEQUENCE_RNN model in the schema's JSON form, weights from `seed`.
json rnn_model(const RnnCase& c, uint32_t seed) {
    lstm_models::Stream r{seed};
    const int H = c.units, F = c.features, T = c.steps;
    json tensors = json::array(), buffers = json::array({json::object()});
    auto add = [&](json t) {
        tensors.push_back(std::move(t));
        return int(tensors.size()) - 1;
    };
    auto constant = [&](json t, json data) {
        buffers.push_back(json{{"data", std::move(data)}});
        t["buffer"] = int(buffers.size()) - 1;
        return add(std::move(t));
    };
    auto floats = [&](size_t n) {
        std::vector<float> v(n);
        for (auto& e : v) e = r.uniform(-c.scale, c.scale);
        return v;
    };
    const int B = c.batch;
    const int x = add({{"name", "x"}, {"shape", c.time_major ? json{T, B, F} : json{B, T, F}}, {"type", "FLOAT32"}});
    int w, rw;
    if (c.type == "INT8") {
        std::vector<int8_t> q(size_t(H) * F), qr(size_t(H) * H);
        for (auto& v : q) v = int8_t(r.in(-127, 127));
        for (auto& v : qr) v = int8_t(r.in(-127, 127));
        json rquant = c.quant;
        for (auto& v : rquant["scale"]) v = v.get<double>() * 0.6;  // a scale of its own
        w = constant({{"name", "w"}, {"shape", {H, F}}, {"type", "INT8"}, {"quantization", c.quant}}, lstm_models::bytes_of(q));
        rw = constant({{"name", "r"}, {"shape", {H, H}}, {"type", "INT8"}, {"quantization", rquant}}, lstm_models::bytes_of(qr));
    } else {
        w = constant({{"name", "w"}, {"shape", {H, F}}, {"type", "FLOAT32"}}, lstm_models::bytes_of(floats(size_t(H) * F)));
        rw = constant({{"name", "r"}, {"shape", {H, H}}, {"type", "FLOAT32"}}, lstm_models::bytes_of(floats(size_t(H) * H)));
    }
    const int b = constant({{"name", "b"}, {"shape", {H}}, {"type", "FLOAT32"}}, lstm_models::bytes_of(floats(size_t(H))));
    json state = {{"name", "h_state"}, {"shape", {B, H}}, {"type", "FLOAT32"}};
    if (!c.constant_state) state["is_variable"] = true;
    const int h = c.constant_state ? constant(state, lstm_models::bytes_of(floats(size_t(B) * H))) : add(state);
    const int y = add({{"name", "y"}, {"shape", c.time_major ? json{T, B, H} : json{B, T, H}}, {"type", "FLOAT32"}});
    json op = {{"opcode_index", 0},
               {"inputs", {x, w, rw, b, h}},
               {"outputs", {y}},
               {"builtin_options_type", "SequenceRNNOptions"},
               {"builtin_options",
                {{"fused_activation_function", c.act}, {"time_major", c.time_major}, {"asymmetric_quantize_inputs", c.asymmetric}}}};
    return {{"version", 3},
            {"operator_codes", {{{"deprecated_builtin_code", 35}, {"builtin_code", "UNIDIRECTIONAL_SEQUENCE_RNN"}}}},
            {"buffers", buffers},
            {"subgraphs", {{{"tensors", tensors}, {"inputs", {x}}, {"outputs", {y}}, {"operators", {op}}}}}};
}

// TFLite's sequence RNN in numpy over the model's JSON: float, or of int8 weights (the hybrid
// form: each step's input and state quantised to int8 per sample, symmetric or asymmetric as the
// option says, the products taken in integers and scaled, in float32 as the framework does).
const char* const kNumpyRnn = R"(
import json, sys, numpy as np
m = json.load(open(sys.argv[1])); sg = m['subgraphs'][0]; op = sg['operators'][0]; t = sg['tensors']
def arr(k):
    i = op['inputs'][k]
    return np.frombuffer(bytes(m['buffers'][t[i]['buffer']]['data']), np.float32).reshape(t[i]['shape']).astype(np.float64)
opts = op['builtin_options']
def rnd(v): return np.sign(v) * np.floor(np.abs(v) + 0.5)
def quant(v, asym):
    if not asym:
        r = np.float32(max(abs(v.min()), abs(v.max())))
        if r == 0: return np.zeros(v.shape, np.int64), np.float32(1), 0
        return np.clip(rnd(v * (np.float32(127) / r)), -127, 127).astype(np.int64), np.float32(r / np.float32(127)), 0
    lo, hi = min(0.0, float(v.min())), max(0.0, float(v.max()))
    if lo == hi: return np.zeros(v.shape, np.int64), np.float32(1), 0
    s = (hi - lo) / 255.0
    zd = -128 - lo / s if 128 + abs(lo / s) < 127 + abs(hi / s) else 127 - hi / s
    z = -128 if zd <= -128 else 127 if zd >= 127 else int(rnd(zd))
    s32 = np.float32(s)
    return np.clip(rnd(np.float32(z) + v * (np.float32(1) / s32)), -128, 127).astype(np.int64), s32, z
if t[op['inputs'][1]]['type'] == 'INT8':
    def codes(k):
        i = op['inputs'][k]
        return (np.frombuffer(bytes(m['buffers'][t[i]['buffer']]['data']), np.int8).reshape(t[i]['shape']).astype(np.int64),
                np.float32(t[i]['quantization']['scale'][0]))
    (qW, sW), (qR, sR) = codes(1), codes(2)
    Bf = arr(3).astype(np.float32); asym = opts.get('asymmetric_quantize_inputs', False)
    act = {'TANH': np.tanh, 'RELU': lambda v: np.maximum(v, 0), 'NONE': lambda v: v}[opts['fused_activation_function']]
    shape = t[op['inputs'][0]]['shape']
    x = np.fromfile(sys.argv[2], np.float32).reshape(shape)
    if opts.get('time_major'): x = x.transpose(1, 0, 2)
    y = np.zeros(x.shape[:2] + (qW.shape[0],), np.float32)
    for b in range(x.shape[0]):
        h = np.zeros(qW.shape[0], np.float32)
        for s in range(x.shape[1]):
            o = Bf.copy()
            for v, qM, sM in ((x[b, s], qW, sW), (h, qR, sR)):
                if not v.any(): continue
                q, sc, z = quant(v, asym)
                o = o + (qM @ q - z * qM.sum(1)).astype(np.float32) * np.float32(sc * sM)
            h = act(o).astype(np.float32); y[b, s] = h
    if opts.get('time_major'): y = y.transpose(1, 0, 2)
    y.tofile(sys.argv[3]); sys.exit(0)
act = {'TANH': np.tanh, 'RELU': lambda v: np.maximum(v, 0), 'NONE': lambda v: v,
       'RELU6': lambda v: np.clip(v, 0, 6), 'RELU_N1_TO_1': lambda v: np.clip(v, -1, 1),
       'SIGN_BIT': lambda v: np.signbit(v).astype(np.float64)}[opts['fused_activation_function']]
W, R, B = arr(1), arr(2), arr(3)
H, F = W.shape; shape = t[op['inputs'][0]]['shape']
x = np.fromfile(sys.argv[2], np.float32).astype(np.float64).reshape(shape)
if opts.get('time_major'): x = x.transpose(1, 0, 2)
y = np.zeros(x.shape[:2] + (H,))
for b in range(x.shape[0]):
    h = np.zeros(H)
    for s in range(x.shape[1]):
        h = act(W @ x[b, s] + R @ h + B); y[b, s] = h
if opts.get('time_major'): y = y.transpose(1, 0, 2)
y.astype(np.float32).tofile(sys.argv[3])
)";

std::vector<float> floats_of(const std::vector<std::uint8_t>& b) {
    std::vector<float> v(b.size() / 4);
    if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

// Writes `work`/m.tflite (and its JSON), a seeded input x.bin and numpy's outputs y.bin (the
// script at `numpy`); gives the input and numpy's outputs.
std::pair<std::vector<float>, std::vector<float>> prepare(const fs::path& numpy, const fs::path& work, const RnnCase& c) {
    fs::create_directories(work);
    const json model = rnn_model(c, 9);
    corvane::testing_support::write_text(work / "m.json", model.dump());
    corvane::testing_support::write_bytes(work / "m.tflite", corvane::testing_support::tflite_from_json(model.dump()));
    lstm_models::Stream r{31};
    std::vector<float> x(static_cast<std::size_t>(c.batch * c.steps * c.features));
    for (auto& v : x) v = r.uniform(-1.0f, 1.0f);
    std::vector<std::uint8_t> xb(x.size() * 4);
    std::memcpy(xb.data(), x.data(), xb.size());
    corvane::testing_support::write_bytes(work / "x.bin", xb);
    const auto py = corvane::run_process(
        {"/usr/bin/python3", numpy.string(), (work / "m.json").string(), (work / "x.bin").string(), (work / "y.bin").string()});
    EXPECT_TRUE(py.ok()) << py.stderr_data;
    return {x, floats_of(corvane::testing_support::read_bytes(work / "y.bin"))};
}

RnnCase steps_first(RnnCase c, int batch) {
    c.time_major = true;
    c.batch = batch;
    return c;
}

RnnCase batch_of(RnnCase c, int batch) {
    c.batch = batch;
    return c;
}

RnnCase asymmetric(RnnCase c) {
    c.asymmetric = true;
    return c;
}

RnnCase scaled(RnnCase c, float scale) {
    c.scale = scale;
    return c;
}

}  // namespace

// Float models of each activation (the capped relus clipping some units, TFLite's sign bit),
// batch-major and time-major sequences (batches above one, whose samples the two layouts
// interleave differently), and hybrid ones (int8 weights, the input and state quantised each step,
// symmetric or asymmetric), both C interfaces, against numpy within 1e-5.
TEST(SequenceRnnGenerate, FloatModelsGiveNumpysOutputs) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!corvane::testing_support::python_imports("/usr/bin/python3", "numpy")) GTEST_SKIP() << "no numpy";
    corvane::testing_support::TempDir dir;
    corvane::testing_support::write_text(dir.path() / "rnn.py", kNumpyRnn);
    const fs::path tflite_runner = fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "tflite_runner.js";
    const bool interpreter = sh("command -v node").status == 0 && fs::exists(tflite_runner.parent_path() / "node_modules");
    for (const RnnCase& c : {RnnCase{"tanh", 12, 5, 9}, RnnCase{"relu", 6, 3, 4, "RELU"}, RnnCase{"none", 4, 7, 3, "NONE"},
                             RnnCase{"one_step", 16, 2, 1}, scaled(RnnCase{"relu6", 8, 6, 5, "RELU6"}, 2.5f),
                             scaled(RnnCase{"relu_n1_to_1", 7, 4, 6, "RELU_N1_TO_1"}, 1.5f),
                             steps_first(RnnCase{"time_major_b2", 5, 3, 4}, 2),
                             steps_first(scaled(RnnCase{"time_major_b1_relu6", 6, 4, 3, "RELU6"}, 5.0f), 1),
                             RnnCase{"sign_bit", 5, 3, 6, "SIGN_BIT"}, batch_of(RnnCase{"tanh_b3", 4, 3, 5}, 3),
                             RnnCase{"hybrid", 12, 5, 9, "TANH", "INT8"},
                             asymmetric(RnnCase{"hybrid_asymmetric", 6, 7, 5, "TANH", "INT8"}),
                             steps_first(RnnCase{"hybrid_time_major_b2", 5, 3, 4, "RELU", "INT8"}, 2),
                             batch_of(asymmetric(RnnCase{"hybrid_asymmetric_b3", 4, 9, 6, "NONE", "INT8"}), 3)}) {
        SCOPED_TRACE(c.name);
        const fs::path work = dir.path() / c.name;
        const std::vector<float> want = prepare(dir.path() / "rnn.py", work, c).second;
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        if (c.act == "RELU6" || c.act == "RELU_N1_TO_1") {
            const float cap = c.act == "RELU6" ? 6.0f : 1.0f;
            EXPECT_TRUE(std::any_of(want.begin(), want.end(), [&](float v) { return std::fabs(v) == cap; })) << "no unit clipped";
        }
        if (interpreter) {
            // The numpy formulas are TFLite's: its interpreter gives the same outputs.
            const auto ran = corvane::run_process({"node", tflite_runner.string(), "run", (work / "m.tflite").string(),
                                                   "--input", (work / "x.bin").string(), "--output-dir", work.string()});
            ASSERT_TRUE(ran.ok()) << ran.stderr_data;
            const std::vector<float> framework = floats_of(corvane::testing_support::read_bytes(work / "output_0.bin"));
            ASSERT_EQ(framework.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_NEAR(framework[i], want[i], 1e-5f * std::max(1.0f, std::fabs(want[i]))) << "TFLite, element " << i;
        }
        for (const bool legacy : {true, false}) {
            const fs::path out = work / (legacy ? "out_legacy" : "out_lite");
            std::vector<std::string> args = {"generate", "-m", (work / "m.tflite").string(), "--target", "pelmoh7", "-o",
                                             out.string()};
            if (legacy) args.insert(args.end(), {"--c-api", "legacy"});
            const auto gen = corvane::testing_support::run_program(CORVANE_PROGRAM, args, work.string());
            ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
            const Shell build = build_host(out);
            ASSERT_EQ(build.status, 0) << build.out;
            const Shell ran = sh(quoted(out / "host") + " " + quoted(work / "x.bin"));
            ASSERT_EQ(ran.status, 0) << ran.out;
            std::istringstream lines(ran.out);
            std::string line;
            std::getline(lines, line);
            const std::vector<float> got = floats_of(from_hex(line));
            ASSERT_EQ(got.size(), want.size()) << (legacy ? "legacy" : "lite");
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_NEAR(got[i], want[i], 1e-5f * std::max(1.0f, std::fabs(want[i]))) << i << (legacy ? " legacy" : " lite");
        }
    }
}

// A hybrid form the framework's kernel does not take as it reads it (weights of one scale per
// unit, or a zero point) stops by name; a hidden state holding constant data
// (which TFLite's kernel would write into) is an invalid model. No output folder is left behind.
TEST(SequenceRnnGenerate, RefusalsNameTheFeatureAndWriteNothing) {
    corvane::testing_support::TempDir dir;
    struct Refusal {
        RnnCase c;
        std::string said;
    };
    RnnCase constant_state{"constant_state", 4, 3, 5};
    constant_state.constant_state = true;
    RnnCase per_channel{"per_channel", 2, 3, 5, "TANH", "INT8"}, zero_point{"zero_point", 4, 3, 5, "TANH", "INT8"};
    per_channel.quant = {{"scale", {0.01, 0.02}}, {"zero_point", {0, 0}}, {"quantized_dimension", 0}};
    zero_point.quant = {{"scale", {0.01}}, {"zero_point", {3}}};
    for (const Refusal& f :
         {Refusal{per_channel, "NOT IMPLEMENTED: UNIDIRECTIONAL_SEQUENCE_RNN with int8 input 1 of 2 scales (the hybrid "
                               "kernel takes one scale per tensor)"},
          Refusal{zero_point, "NOT IMPLEMENTED: UNIDIRECTIONAL_SEQUENCE_RNN with int8 input 1 of zero point 3 (the hybrid "
                              "kernel takes symmetric weights, zero point 0)"},
          Refusal{constant_state, "UNIDIRECTIONAL_SEQUENCE_RNN: the hidden state (input 4, 'h_state') holds constant "
                                  "data; TFLite takes a variable tensor without a buffer there"}}) {
        SCOPED_TRACE(f.c.name);
        const fs::path work = dir.path() / f.c.name;
        fs::create_directories(work);
        corvane::testing_support::write_bytes(work / "m.tflite",
                                              corvane::testing_support::tflite_from_json(rnn_model(f.c, 3).dump()));
        const auto gen = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"generate", "-m", (work / "m.tflite").string(), "--target", "pelmoh7", "-o", (work / "o").string()},
            work.string());
        EXPECT_NE(gen.status, 0);
        const std::string said = gen.out + gen.err;
        EXPECT_NE(said.find(corvane::testing_support::with_model_file(f.said, (work / "m.tflite").string())), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(work / "o" / "network.c"));
    }
}


// `export-onnx` of the float models (batch-major and time-major of a batch of two, a linear
// activation written as Affine(1, 0)): ONNX Runtime on each export gives numpy's outputs within
// 1e-5. A capped relu, which the ONNX operator has no function for, stops by name with no file.
TEST(SequenceRnnGenerate, ExportsRunInOnnxRuntimeAsNumpy) {
    if (!corvane::testing_support::python_imports("/usr/bin/python3", "numpy")) GTEST_SKIP() << "no numpy";
    try {
        corvane::find_reference_runner("onnx_runner.js");
    } catch (const corvane::FileNotFoundError& e) {
        GTEST_SKIP() << e.message();
    }
    corvane::testing_support::TempDir dir;
    corvane::testing_support::write_text(dir.path() / "rnn.py", kNumpyRnn);
    for (const RnnCase& c : {batch_of(RnnCase{"tanh_b2", 6, 4, 5}, 2), RnnCase{"none", 4, 7, 3, "NONE"}, steps_first(RnnCase{"time_major_b2", 5, 3, 4}, 2),
                             steps_first(RnnCase{"time_major_b2_none", 3, 2, 6, "NONE"}, 2)}) {
        SCOPED_TRACE(c.name);
        const fs::path work = dir.path() / c.name;
        const auto [x, want] = prepare(dir.path() / "rnn.py", work, c);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        const auto res = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"export-onnx", "-m", (work / "m.tflite").string(), "--target", "pelmoh7", "-o", (work / "e").string()},
            work.string());
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        fs::path file;
        for (const auto& e : fs::directory_iterator(work / "e"))
            if (e.path().extension() == ".onnx") file = e.path();
        ASSERT_FALSE(file.empty());
        onnx::ModelProto proto;
        const std::vector<std::uint8_t> bytes = corvane::testing_support::read_bytes(file);
        ASSERT_TRUE(proto.ParseFromString(std::string(bytes.begin(), bytes.end())));
        ASSERT_EQ(proto.graph().input_size(), 1);
        // The model's sizes (a batch above one, or time-major steps, held behind a batch of one).
        corvane::NdShape dims;
        for (const auto& d : proto.graph().input(0).type().tensor_type().shape().dim()) dims.push_back(d.dim_value());
        ASSERT_EQ(corvane::shape_size(dims), static_cast<std::int64_t>(x.size()));
        corvane::NdArray feed = corvane::NdArray::zeros(dims, corvane::DType::Float32);
        for (std::size_t i = 0; i < x.size(); ++i) feed.set(static_cast<std::int64_t>(i), x[i]);
        const auto got = corvane::testing_support::cached_onnx_run(file, {{proto.graph().input(0).name(), feed}});
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].second.size(), static_cast<std::int64_t>(want.size()));
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(got[0].second.get(static_cast<std::int64_t>(i)), want[i], 1e-5 * std::max(1.0f, std::fabs(want[i])))
                << "element " << i;
    }
    // The capped relu, and a hybrid layer (the operator has no form quantising its input at each
    // step: float weights would compute another function).
    for (const auto& [c, said] :
         {std::pair{RnnCase{"relu6", 4, 3, 5, "RELU6"}, std::string("the activation relu6")},
          std::pair{RnnCase{"hybrid", 4, 3, 5, "TANH", "INT8"}, std::string(": int8 weights over a float sequence")}}) {
        SCOPED_TRACE(c.name);
        const fs::path work = dir.path() / c.name;
        prepare(dir.path() / "rnn.py", work, c);
        const auto refused = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"export-onnx", "-m", (work / "m.tflite").string(), "--target", "pelmoh7", "-o", (work / "e").string()},
            work.string());
        EXPECT_NE(refused.status, 0);
        EXPECT_NE((refused.out + refused.err).find("NOT IMPLEMENTED: " + (work / "m.tflite").string() + ": ONNX export of RNN"),
                  std::string::npos)
            << refused.out << refused.err;
        EXPECT_NE((refused.out + refused.err).find(said), std::string::npos) << refused.out << refused.err;
        bool written = false;
        if (fs::exists(work / "e"))
            for (const auto& e : fs::directory_iterator(work / "e")) written = written || e.path().extension() == ".onnx";
        EXPECT_FALSE(written);
    }
}


namespace {

// Writes the Keras fixtures `cases` of make_gru_rnn_models.py into dir.
void make_keras_cases(const fs::path& dir, const std::vector<std::string>& cases) {
    std::vector<std::string> args = {"/usr/bin/python3",
                                     (fs::path(CORVANE_FIXTURES_DIR) / "keras" / "make_gru_rnn_models.py").string(),
                                     dir.string()};
    args.insert(args.end(), cases.begin(), cases.end());
    const auto made = corvane::run_process(args);
    ASSERT_TRUE(made.ok()) << made.stderr_data;
}

// Generates dir/<n>.h5 for the host into out.
void generate_keras_case(const fs::path& dir, const std::string& n, const fs::path& out) {
    const auto gen = corvane::testing_support::run_program(
        CORVANE_PROGRAM, {"generate", "-m", (dir / (n + ".h5")).string(), "--target", "pelmoh7", "-o", out.string()},
        dir.string());
    ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
}

}  // namespace

// Stateful Keras SimpleRNN and GRU layers (batch of one, h5 written with h5py,
// make_gru_rnn_models.py): run twice in one process, the generated network gives numpy's outputs
// of the Keras formulas for two runs, the second starting from the state the first left;
// initialised again, it starts from zero (the first run's outputs again). Without the kept state
// the second run would equal numpy's from zero, which differs. export-onnx writes it.
TEST(SequenceRnnGenerate, StatefulKerasLayersKeepTheirStateFromRunToRun) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!corvane::testing_support::python_imports("/usr/bin/python3", "h5py")) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir dir;
    const std::vector<std::string> cases = {"rnn_stateful_seq", "gru_stateful_backwards_last"};
    ASSERT_NO_FATAL_FAILURE(make_keras_cases(dir.path(), cases));
    for (const std::string& n : cases) {
        SCOPED_TRACE(n);
        const fs::path out = dir.path() / ("g_" + n);
        ASSERT_NO_FATAL_FAILURE(generate_keras_case(dir.path(), n, out));
        const std::string command = build_host_command(out);
        corvane::testing_support::write_text(out / "host_main.c", corvane::testing_support::kGeneratedHostMain);
        const Shell build = sh(command);
        ASSERT_EQ(build.status, 0) << build.out;
        auto run = [&](int r) { return quoted(dir.path() / (n + ".run" + std::to_string(r) + ".x.bin")); };
        const Shell ran = sh(quoted(out / "host") + " --runs " + run(0) + " " + run(1) + " init " + run(0));
        ASSERT_EQ(ran.status, 0) << ran.out;
        std::istringstream lines(ran.out);
        std::vector<std::vector<float>> got;
        for (std::string line; std::getline(lines, line);) got.push_back(floats_of(from_hex(line)));
        ASSERT_EQ(got.size(), 3u) << ran.out;
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            const std::vector<float> want = floats_of(
                corvane::testing_support::read_bytes(dir.path() / (n + ".run" + std::to_string(k == 1 ? 1 : 0) + ".y.bin")));
            ASSERT_EQ(got[k].size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i)
                EXPECT_NEAR(got[k][i], want[i], 1e-5f * std::max(1.0f, std::fabs(want[i]))) << "element " << i;
        }
        // The export keeps the state as a graph input and output (ONNX Runtime carrying it from
        // run to run is checked in KerasMaskingCli).
        const auto exported = corvane::testing_support::run_program(
            CORVANE_PROGRAM,
            {"export-onnx", "-m", (dir.path() / (n + ".h5")).string(), "--target", "pelmoh7", "-o", (dir.path() / ("e_" + n)).string()},
            dir.path().string());
        EXPECT_EQ(exported.status, 0) << exported.out << exported.err;
    }
}

// Keras layers of a fixed batch above one (make_gru_rnn_models.py): a GRU's last state and
// return_state, a backward SimpleRNN sequence, and Keras 2's time_major (steps first in and in the
// sequence, the last state per sample); each sample as numpy computes it alone, within 1e-5.
TEST(SequenceRnnGenerate, KerasBatchesAboveOneGiveEachSamplesOutputs) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!corvane::testing_support::python_imports("/usr/bin/python3", "h5py")) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir dir;
    const std::vector<std::string> cases = {"gru_b3_last_state", "rnn_b2_backwards_seq", "rnn_time_major_seq_state",
                                            "gru_time_major_backwards_last"};
    ASSERT_NO_FATAL_FAILURE(make_keras_cases(dir.path(), cases));
    for (const std::string& n : cases) {
        SCOPED_TRACE(n);
        const fs::path out = dir.path() / ("g_" + n);
        ASSERT_NO_FATAL_FAILURE(generate_keras_case(dir.path(), n, out));
        const Shell build = build_host(out);
        ASSERT_EQ(build.status, 0) << build.out;
        const Shell ran = sh(quoted(out / "host") + " " + quoted(dir.path() / (n + ".x.bin")));
        ASSERT_EQ(ran.status, 0) << ran.out;
        std::istringstream lines(ran.out);
        std::size_t k = 0;
        for (std::string line; std::getline(lines, line); ++k) {
            SCOPED_TRACE(k);
            const fs::path ref = dir.path() / (n + ".y" + std::to_string(k) + ".bin");
            ASSERT_TRUE(fs::exists(ref));
            const std::vector<float> got = floats_of(from_hex(line));
            const std::vector<float> want = floats_of(corvane::testing_support::read_bytes(ref));
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i)
                EXPECT_NEAR(got[i], want[i], 1e-5f * std::max(1.0f, std::fabs(want[i]))) << "element " << i;
        }
        EXPECT_TRUE(k >= 1 && !fs::exists(dir.path() / (n + ".y" + std::to_string(k) + ".bin"))) << k << " outputs";
        if (n.find("time_major") == std::string::npos) continue;
        // export-onnx of a time-major layer: ONNX Runtime gives numpy's first output too.
        try {
            corvane::find_reference_runner("onnx_runner.js");
        } catch (const corvane::FileNotFoundError&) {
            continue;
        }
        const fs::path e = dir.path() / ("e_" + n);
        const auto res = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"export-onnx", "-m", (dir.path() / (n + ".h5")).string(), "--target", "pelmoh7", "-o", e.string()},
            dir.path().string());
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        fs::path file;
        for (const auto& f : fs::directory_iterator(e))
            if (f.path().extension() == ".onnx") file = f.path();
        onnx::ModelProto proto;
        const std::vector<std::uint8_t> bytes = corvane::testing_support::read_bytes(file);
        ASSERT_TRUE(proto.ParseFromString(std::string(bytes.begin(), bytes.end())));
        corvane::NdShape dims;
        for (const auto& d : proto.graph().input(0).type().tensor_type().shape().dim()) dims.push_back(d.dim_value());
        const std::vector<float> x = floats_of(corvane::testing_support::read_bytes(dir.path() / (n + ".x.bin")));
        ASSERT_EQ(corvane::shape_size(dims), static_cast<std::int64_t>(x.size()));
        corvane::NdArray feed = corvane::NdArray::zeros(dims, corvane::DType::Float32);
        for (std::size_t i = 0; i < x.size(); ++i) feed.set(static_cast<std::int64_t>(i), x[i]);
        const auto got = corvane::testing_support::cached_onnx_run(file, {{proto.graph().input(0).name(), feed}});
        const std::vector<float> want = floats_of(corvane::testing_support::read_bytes(dir.path() / (n + ".y0.bin")));
        ASSERT_FALSE(got.empty());
        ASSERT_EQ(got[0].second.size(), static_cast<std::int64_t>(want.size()));
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_NEAR(got[0].second.get(static_cast<std::int64_t>(i)), want[i], 1e-5 * std::max(1.0f, std::fabs(want[i])))
                << "export, element " << i;
    }
}

}  // namespace unity_test_e2e_sequence_rnn
