// The LSTM kernels against the framework: one-operator UNIDIRECTIONAL_SEQUENCE_LSTM models written
// with flatc and run by TFLite Micro's reference runner (int8 byte for byte, float within 1e-5),
// and the LSTM layer of the two shared trained models against the per-layer reference data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_kernels.h"
#include "unit/support/lstm_models.hpp"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_manifest.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "unit/support/tflite_min_reader.hpp"
#include "utilities/subprocess.hpp"

namespace unity_test_lstm_kernel {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using lstm_models::Case;
using lstm_models::Stream;
using lstm_models::lstm_model;

namespace {

const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);
// Sits in a sibling of the models directory. parent_path() drops the last path component, so the
// macro must not end in a slash, or only the slash would go.
const fs::path kRunner = kModels.parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

// Copies the bytes into values of T instead of casting the pointer, which would break alignment
// and aliasing rules. T must be trivially copyable. Trailing bytes that do not fill a T are
// dropped: 10 bytes read as float give 2 values.
template <typename T>
std::vector<T> as(const std::vector<uint8_t>& bytes) {
    std::vector<T> out(bytes.size() / sizeof(T));
    // data() of an empty vector may be null, and memcpy must not get a null pointer even for zero
    // bytes.
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// The LSTM operator of a model run through the library's kernel on `input` (raw bytes); the
// output bytes, or a text saying why the layer refused.
struct KernelRun {
    // Left empty whenever `refused` is set, so callers check `refused` first.
    std::vector<uint8_t> out;
    std::string refused;
};

// With `runs` > 1 the layer is stateful (its state tensor after the scratch, set by init_lstm)
// and runs that many times on the input; the last run's output is returned. Each kernel's
// scratch is exactly the bytes it needs (its cell and hidden state), followed by guard bytes it
// must leave alone.
KernelRun run_kernel(const tflmin::Model& m, const tflmin::Operator& op, const std::vector<uint8_t>& input_bytes,
                     int runs = 1) {
    // Positions in the operator's input list as used below: 0 input, 1-4 input weights, 5-8
    // recurrent weights, 9-11 peepholes, 12-15 biases, 19 cell state. A negative entry means that
    // the optional input is absent.
    const auto& ins = op.inputs;
    const tflmin::Tensor& in_t = m.tensors.at(ins[0]);
    const tflmin::Tensor& out_t = m.tensors.at(op.outputs[0]);
    const tflmin::Tensor& w0 = m.tensors.at(ins[1]);
    // The first weight matrix has a row a unit and a column a feature, so both layer sizes come
    // from it.
    const ai_u32 units = ai_u32(w0.shape[0]), features = ai_u32(w0.shape[1]);
    // Counted from the end so that a [steps, features] input works as well as a [batch, steps,
    // features] one; without the third dimension the batch is 1.
    const ai_u32 steps = ai_u32(in_t.shape[in_t.shape.size() - 2]);
    const ai_u32 batch = in_t.shape.size() == 3 ? ai_u32(in_t.shape[0]) : 1;
    const bool int8 = in_t.type == tflmin::INT8;
    // A flatbuffer leaves out a field that holds its default, so the fallback must be the schema's
    // default: 0, which means no clipping.
    const float clip = op.options.scalar<float>(1, 0.0f);
    const int act = op.options.scalar<int8_t>(0, 0);  // 1 RELU, 4 TANH

    // Owns the bytes that the tensors refer to. Growing the outer vector moves the inner ones, and
    // a moved std::vector keeps its heap buffer, so data pointers taken earlier stay valid.
    std::vector<std::vector<uint8_t>> keep;
    // Held by pointer because the lambda below hands out raw addresses, which must survive the
    // growth of this vector.
    std::vector<std::unique_ptr<rtfix::Tensor>> tensors;
    auto tensor = [&](std::vector<uint8_t> bytes, ai_u32 format, ai_u32 n, ai_u32 h, ai_u32 ch,
                      const tflmin::Tensor* q) -> rtfix::Tensor* {
        // The order of calls decides the index in `keep`: the input is 0 and the output is 1, and
        // the return at the end relies on that.
        keep.push_back(std::move(bytes));
        auto t = std::make_unique<rtfix::Tensor>(rtfix::Tensor::make(keep.back(), format, n, h, 1, ch));
        // All scales are passed on but just the first zero point; a tensor without scales stays
        // unquantised.
        if (q && !q->scale.empty()) t->quant(q->scale, q->zero_point.empty() ? 0 : int(q->zero_point[0]));
        tensors.push_back(std::move(t));
        return tensors.back().get();
    };
    // Lays the data of several operator inputs end to end, in the order given. The numbers are
    // positions in the operator's input list, not tensor indices.
    auto joined = [&](std::initializer_list<int> slots) {
        std::vector<uint8_t> all;
        for (int s : slots) {
            const auto& d = m.data(ins[size_t(s)]);
            all.insert(all.end(), d.begin(), d.end());
        }
        return all;
    };
    // Builds one float array of 3 * units for the gates i, f and o. An absent peephole stays zero
    // and so adds nothing to its gate, which lets the layer get this tensor in every case.
    auto peepholes = [&] {
        std::vector<float> p(3 * units, 0.0f);
        for (int g = 0; g < 3; ++g)
            if (ins[size_t(9 + g)] >= 0) {
                const auto v = as<float>(m.data(ins[size_t(9 + g)]));
                // Gate g starts at g * units: with 7 units the three parts start at 0, 7 and 14.
                std::copy(v.begin(), v.end(), p.begin() + g * units);
            }
        std::vector<uint8_t> b(p.size() * 4);
        std::memcpy(b.data(), p.data(), b.size());
        return b;
    };

    const ai_u32 fmt = int8 ? LISIDUL_FORMAT_S8 : LISIDUL_FORMAT_FLOAT;
    rtfix::Tensor* x = tensor(input_bytes, fmt, batch, steps, features, &in_t);
    // One value a unit, step and sequence: 20 units over 28 steps make 560 bytes for int8 and 2240
    // for float.
    const size_t out_bytes = size_t(batch) * steps * units * (int8 ? 1 : 4);
    // The output starts as 0x5A rather than zero, so that a value the kernel leaves unwritten does
    // not pass for a plausible zero.
    rtfix::Tensor* y = tensor(std::vector<uint8_t>(out_bytes, 0x5A), fmt, batch, steps, units, &out_t);
    constexpr size_t kGuard = 64;
    // Three bytes a unit for the integer kernel, two floats a unit for the float one: 60 and 160
    // bytes with 20 units.
    const size_t scratch_bytes = int8 ? size_t(3) * units : size_t(2) * units * 4;
    rtfix::Tensor* scratch = tensor(std::vector<uint8_t>(scratch_bytes + kGuard, 0xA5),
                                    int8 ? LISIDUL_FORMAT_S8 : LISIDUL_FORMAT_FLOAT, 1, 1,
                                    int8 ? 3 * units : 2 * units, nullptr);
    // Declares the size without the guard, so the kernel is told of exactly what it needs while
    // the buffer behind it is 64 bytes longer.
    scratch->t.byte_size = ai_size(scratch_bytes);
    // Taken before the state tensor is added, and kept as an index because `keep` goes on growing
    // and its elements move.
    const size_t scratch_at = keep.size() - 1;
    // One state a sequence of the batch.
    rtfix::Tensor* state = tensor(std::vector<uint8_t>(size_t(8) * units * batch, 0x5A), LISIDUL_FORMAT_FLOAT, 1, 1,
                                  2 * units * batch, nullptr);
    // The kernels find their weights by position, so absent ones need a null entry. For int8 the
    // weights are at 0-7, the bias at 11 and the peepholes at 14; for float the stacked weights
    // are at 0 and 1, the bias at 5 and the peepholes at 8.
    std::vector<rtfix::Tensor*> w;
    if (int8) {
        // The eight matrices stay separate because each has a scale of its own. The first four
        // multiply the input and have `features` columns; the last four multiply the hidden state
        // and have `units` columns.
        for (int s = 1; s <= 8; ++s)
            w.push_back(tensor(m.data(ins[size_t(s)]), LISIDUL_FORMAT_S8, units, 1, s <= 4 ? features : units,
                               &m.tensors.at(ins[size_t(s)])));
        w.insert(w.end(), {nullptr, nullptr, nullptr});
        // The four bias vectors become one of 4 * units int32 values, in the gate order i, f, c,
        // o, which is also the order of the weights.
        w.push_back(tensor(joined({12, 13, 14, 15}), LISIDUL_FORMAT_S32, 1, 1, 4 * units, nullptr));
        w.insert(w.end(), {nullptr, nullptr});
    } else {
        // The float kernel takes one matrix with the gates stacked by rows: with 20 units, rows
        // 0-19 belong to i, 20-39 to f, 40-59 to c and 60-79 to o.
        w.push_back(tensor(joined({1, 2, 3, 4}), LISIDUL_FORMAT_FLOAT, 4 * units, 1, features, nullptr));
        w.push_back(tensor(joined({5, 6, 7, 8}), LISIDUL_FORMAT_FLOAT, 4 * units, 1, units, nullptr));
        w.insert(w.end(), {nullptr, nullptr, nullptr});
        w.push_back(tensor(joined({12, 13, 14, 15}), LISIDUL_FORMAT_FLOAT, 1, 1, 4 * units, nullptr));
        w.insert(w.end(), {nullptr, nullptr});
    }
    w.push_back(tensor(peepholes(), LISIDUL_FORMAT_FLOAT, 1, 1, 3 * units, nullptr));

    rtfix::Layer<ai_layer_lstm> l;
    l.wire({x}, {y}, w);
    // Entry 0 is the working memory; the state, where there is one, must be entry 1.
    l.scratch.push_back(&scratch->t);
    // A single run stays stateless: it gets neither the state tensor nor the init hook, although
    // the state buffer was made above.
    if (runs > 1) {
        l.scratch.push_back(&state->t);
        l.l.init = AI_LAYER_FUNC(init_lstm);
        l.l.destroy = AI_LAYER_FUNC(destroy_lstm);
    }
    // Read after the last push_back, since a push_back may reallocate the vector and leave an
    // earlier pointer dangling.
    l.l.scratch = l.scratch.data();
    l.l.n_scratch = ai_u16(l.scratch.size());
    l.l.n_units = units;
    l.l.n_batch = batch;
    // Any code other than 1 is run as tanh, so a model with another fused activation would be
    // computed with the wrong function here.
    const ai_handle activation = act == 1 ? AI_HANDLE_PTR(nl_func_relu_array_f32) : AI_HANDLE_PTR(nl_func_tanh_array_f32);
    // The fused activation serves twice, on the cell candidate and on the cell state when the
    // output is formed; the gates use the sigmoid.
    l.l.activation_nl = activation;
    l.l.out_nl = activation;
    l.l.recurrent_nl = AI_HANDLE_PTR(nl_func_sigmoid_array_f32);
    l.l.cell_clip = clip;
    if (int8) {
        const tflmin::Tensor& cell = m.tensors.at(ins[19]);
        // The kernel takes the cell scale as a power of two. A scale of 0.00048828125 is 2^-11 and
        // gives -11; rounding to the nearest integer absorbs the float error that a truncation
        // would turn into a step of one.
        l.l.cell_scale_log2 = cell.scale.empty() ? 0 : int(std::lround(std::log2(cell.scale[0])));
    }
    if (runs > 1) {
        // Called once, before the loop. Calling it between runs would set the state again and the
        // runs would no longer continue one another. The state buffer holds 0x5A bytes until this
        // call.
        init_lstm(l.base());
        if (l.l.status != AI_LAYER_STATUS_OK) return {{}, "init status " + std::to_string(l.l.status)};
    }
    // Nothing is reset between the runs; the output is overwritten by each, so the last one
    // remains.
    for (int k = 0; k < runs; ++k) {
        if (int8) forward_lstm_is8os8ws8(l.base());
        else forward_lstm(l.base());
        if (l.l.status != AI_LAYER_STATUS_OK) return {{}, "status " + std::to_string(l.l.status)};
    }
    const std::vector<uint8_t>& sb = keep[scratch_at];
    // The first changed guard byte is reported by its offset from the start of the scratch, so
    // offset scratch_bytes means an overrun by the very next byte.
    for (size_t i = scratch_bytes; i < sb.size(); ++i)
        if (sb[i] != 0xA5) return {{}, "wrote past its scratch at byte " + std::to_string(i)};
    // Entry 1 is the output, the second buffer made above.
    return {keep[1], ""};
}

// ---------------------------------------------------------------- one-operator models

// The model of `c` written to `dir`, and the framework's input and output for seed 7.
struct Made {
    fs::path model;
    // Held in memory because the files they come from are overwritten by the next run in the same
    // directory.
    std::vector<uint8_t> input, output;
};

// With `repeat` the framework invokes the model that many times, its state tensors kept from one
// invocation to the next, and the last invocation's output is kept.
Made make_and_run(const Case& c, const fs::path& dir, int repeat = 1) {
    Made m;
    m.model = dir / (c.name + ".tflite");
    // The model's file name carries the case name, unlike the runner's input and output files read
    // below.
    corvane::testing_support::write_bytes(m.model, corvane::testing_support::tflite_from_json(lstm_model(c, 99).dump()));
    std::vector<std::string> args = {kRunner.string(), m.model.string(), "7", dir.string(), c.name};
    // Left out for a single invocation, so that the runner is then called without the optional
    // argument.
    if (repeat > 1) args.push_back(std::to_string(repeat));
    const auto run = corvane::run_process(args);
    // Thrown rather than asserted because the function returns a value, and a fatal googletest
    // assertion works only in a function returning void. Both streams go into the message.
    if (!run.ok()) throw std::runtime_error("tflm_ref_runner: " + run.stderr_data + run.stdout_data);
    // The names depend on the seed alone, so they are the same for every case and repeat count.
    // They must be read before the next call with this directory.
    m.input = corvane::testing_support::read_bytes(dir / "s7.in0.bin");
    m.output = corvane::testing_support::read_bytes(dir / "s7.out0.bin");
    return m;
}

// The numbers after the name are units, features, steps, the int8 flag, the input zero point, the
// clip, the log2 of the cell scale and the hidden zero point; what a row leaves out takes the
// default of Case. The last row sets the clip and the cell scale just to reach the hidden zero
// point.
std::vector<Case> int8_cases() {
    return {
        {"h1_f1_t1", 1, 1, 1, true},
        {"h7_f28_t28_zp_minus128", 7, 28, 28, true, -128},
        {"h20_f28_t28_clip10", 20, 28, 28, true, -128, 10.0f},
        {"h20_f1_t28_zp37", 20, 1, 28, true, 37},
        {"h7_f28_t1_cell_2e-11", 7, 28, 1, true, 0, 0.0f, -11},
        {"h20_f28_t28_cell_2e-11_clip", 20, 28, 28, true, 37, 10.0f, -11},
        {"h7_f1_t28_clip_small", 7, 1, 28, true, -128, 0.05f},
        {"h20_f28_t28_hidden_zp", 20, 28, 28, true, 5, 0.0f, -12, -20},
    };
}

TEST(LstmKernel, Int8GivesTheFrameworksBytes) {
    // Without the runner there are no expected bytes, so the test is skipped rather than failed.
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << kRunner;
    corvane::testing_support::TempDir dir;
    for (const Case& c : int8_cases()) {
        // Adds the case name to failure messages, which the loop would otherwise leave anonymous.
        SCOPED_TRACE(c.name);
        const Made made = make_and_run(c, dir.path());
        const tflmin::Model m = tflmin::Model::load(made.model.string());
        // The kernel gets the very bytes the runner used as input, so differences can come only
        // from the computation or from how the layer was set up.
        const KernelRun got = run_kernel(m, m.operators.at(0), made.input);
        // Checked first, since a refusal comes with an empty output and its text says more than a
        // size mismatch.
        ASSERT_EQ(got.refused, "");
        ASSERT_EQ(got.out.size(), made.output.size());
        EXPECT_EQ(got.out, made.output);
    }
}

// TFLite's float LSTM in numpy, from the model's JSON (flatc): gates i, f, c, o, the fused
// activation on the cell candidate and on the cell state, peepholes on i, f (old cell) and o (new
// cell), cell clip, zero initial state. Reads the input from argv[2], writes the output to argv[3].
const char* const kNumpyLstm = R"(
import json, sys, numpy as np
m = json.load(open(sys.argv[1])); sg = m['subgraphs'][0]; op = sg['operators'][0]; t = sg['tensors']
def arr(k):
    i = op['inputs'][k]
    if i < 0: return None
    b = m['buffers'][t[i]['buffer']].get('data', [])
    return np.frombuffer(bytes(b), np.float32).reshape(t[i]['shape']).astype(np.float64) if b else None
o = op['builtin_options']; act = {'TANH': np.tanh, 'RELU': lambda v: np.maximum(v, 0)}[o['fused_activation_function']]
clip = o.get('cell_clip', 0.0)
W = [arr(k) for k in range(1, 5)]; R = [arr(k) for k in range(5, 9)]; P = [arr(k) for k in range(9, 12)]; B = [arr(k) for k in range(12, 16)]
H, F = W[0].shape; x = np.fromfile(sys.argv[2], np.float32).astype(np.float64).reshape(-1, F)
h = np.zeros(H); c = np.zeros(H); sig = lambda v: 1 / (1 + np.exp(-v)); out = []
for xt in x:
    pre = [W[g] @ xt + R[g] @ h + B[g] for g in range(4)]
    i = sig(pre[0] + (P[0] * c if P[0] is not None else 0)); f = sig(pre[1] + (P[1] * c if P[1] is not None else 0))
    c = f * c + i * act(pre[2])
    if clip > 0: c = np.clip(c, -clip, clip)
    og = sig(pre[3] + (P[2] * c if P[2] is not None else 0)); h = og * act(c); out.append(h)
np.array(out, np.float32).tofile(sys.argv[3])
)";

// The tolerance is absolute up to a magnitude of 1 and relative above it: an expected 0.2 allows
// 1e-5, an expected 4 allows 4e-5. A NaN on either side fails. The assertions are fatal to this
// helper alone, so the caller goes on with its next case.
void expect_close(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    const auto g = as<float>(got), e = as<float>(want);
    ASSERT_EQ(g.size(), e.size());
    for (size_t i = 0; i < e.size(); ++i) ASSERT_NEAR(g[i], e[i], 1e-5f * std::max(1.0f, std::fabs(e[i]))) << i;
}

// Tanh models against the framework; RELU and peephole models, which TFLite Micro does not run
// as TFLite defines them (it refuses peepholes; with RELU it leaves the cell candidate linear and
// applies tanh to the cell), against numpy.
TEST(LstmKernel, FloatWithinToleranceOfTheFrameworkAndNumpy) {
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << kRunner;
    corvane::testing_support::TempDir dir;
    const std::vector<Case> framework = {
        {"f_h1_f1_t1", 1, 1, 1, false},
        {"f_h20_f28_t28", 20, 28, 28, false},
        {"f_h7_f28_t28_clip", 7, 28, 28, false, 0, 0.5f, -12, 0, "TANH", false, 2.0f},
        {"f_h7_f1_t28", 7, 1, 28, false},
    };
    for (const Case& c : framework) {
        SCOPED_TRACE(c.name);
        const Made made = make_and_run(c, dir.path());
        const tflmin::Model m = tflmin::Model::load(made.model.string());
        const KernelRun got = run_kernel(m, m.operators.at(0), made.input);
        ASSERT_EQ(got.refused, "");
        expect_close(got.out, made.output);
    }
    // The framework cases have run by this point, and a failure among them still fails the test
    // despite the skip.
    if (corvane::run_process({"/usr/bin/python3", "-c", "import numpy"}).exit_code != 0) GTEST_SKIP() << "no numpy";
    const std::vector<Case> numpy = {
        {"n_h7_f28_t28_relu", 7, 28, 28, false, 0, 0.0f, -12, 0, "RELU"},
        {"n_h7_f28_t28_peepholes", 7, 28, 28, false, 0, 0.0f, -12, 0, "TANH", true},
        {"n_h20_f5_t28_peepholes_clip", 20, 5, 28, false, 0, 0.3f, -12, 0, "TANH", true, 1.5f},
        {"n_h7_f3_t9_relu_clip", 7, 3, 9, false, 0, 1.0f, -12, 0, "RELU"},
    };
    corvane::testing_support::write_text(dir.path() / "lstm.py", kNumpyLstm);
    for (const Case& c : numpy) {
        SCOPED_TRACE(c.name);
        // One JSON text feeds both the script and flatc, so the numpy result and the kernel rest
        // on the same weights.
        const std::string js = lstm_model(c, 99).dump();
        corvane::testing_support::write_text(dir.path() / "m.json", js);
        const fs::path model = dir.path() / "m.tflite";
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(js));
        // Made anew with the same seed for each case, so a case's input does not depend on the
        // cases before it.
        Stream r{31};
        // One sequence, with no batch factor: 28 steps of 28 features are 784 floats, and the
        // script splits them back into rows by the feature count.
        std::vector<float> x(size_t(c.steps) * c.features);
        for (auto& v : x) v = r.uniform(-1.0f, 1.0f);
        std::vector<uint8_t> xb(x.size() * 4);
        std::memcpy(xb.data(), x.data(), xb.size());
        corvane::testing_support::write_bytes(dir.path() / "x.bin", xb);
        // The argument order is fixed by the script: the model's JSON, the input, then the output
        // to write.
        const auto py = corvane::run_process({"/usr/bin/python3", (dir.path() / "lstm.py").string(),
                                              (dir.path() / "m.json").string(), (dir.path() / "x.bin").string(),
                                              (dir.path() / "y.bin").string()});
        // Must precede the comparison: y.bin keeps its name across cases, so after a failed script
        // the last case's output would be read.
        ASSERT_TRUE(py.ok()) << py.stderr_data;
        const tflmin::Model m = tflmin::Model::load(model.string());
        const KernelRun got = run_kernel(m, m.operators.at(0), xb);
        ASSERT_EQ(got.refused, "");
        expect_close(got.out, corvane::testing_support::read_bytes(dir.path() / "y.bin"));
    }
}

// A stateful layer goes on from the state its last run left, as the framework's repeated
// invocations do (its variable state tensors are kept): the second and third runs on the same
// input against the framework's, int8 byte for byte and float within 1e-5. Over a batch, each
// sequence goes on from its own state (the framework's state tensors have a row a sequence).
TEST(LstmKernel, StatefulRunsContinueAsTheFrameworksInvocations) {
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << kRunner;
    corvane::testing_support::TempDir dir;
    const std::vector<Case> cases = {
        {"s_h20_f28_t28_zp_minus128", 20, 28, 28, true, -128},
        {"s_h7_f28_t5_hidden_zp", 7, 28, 5, true, 5, 0.0f, -12, -20},
        {"s_h7_f1_t1_cell_2e-11_clip", 7, 1, 1, true, 37, 0.05f, -11},
        {"s_f_h20_f28_t28", 20, 28, 28, false},
        {"s_f_h7_f3_t1_clip", 7, 3, 1, false, 0, 0.5f, -12, 0, "TANH", false, 2.0f},
        {"s_b3_h7_f5_t4_hidden_zp", 7, 5, 4, true, 5, 0.0f, -12, -20, "TANH", false, 1.0f, 3},
        {"s_f_b2_h6_f3_t5_clip", 6, 3, 5, false, 0, 0.5f, -12, 0, "TANH", false, 1.0f, 2},
    };
    for (const Case& c : cases)
        for (int runs : {2, 3}) {
            SCOPED_TRACE(c.name + " runs " + std::to_string(runs));
            // Both calls write the same file names. That works because Made holds the bytes, and
            // the second call writes the same model again.
            const Made made = make_and_run(c, dir.path(), runs);
            const Made first = make_and_run(c, dir.path(), 1);
            // If one invocation gave the same bytes as several, a kernel that starts from zero
            // each time would pass as well.
            ASSERT_NE(made.output, first.output) << "the framework's state did not carry over: nothing is shown";
            const tflmin::Model m = tflmin::Model::load(made.model.string());
            // Two runs show that a state is kept; three show that a run which started from a kept
            // state saves its own in turn.
            const KernelRun got = run_kernel(m, m.operators.at(0), made.input, runs);
            ASSERT_EQ(got.refused, "");
            if (c.int8) EXPECT_EQ(got.out, made.output);
            else expect_close(got.out, made.output);
        }
}

// The state buffer is what makes a layer stateful: without it (or too small), the kernels and
// init_lstm refuse the layer rather than read or write elsewhere; a scratch one byte short of
// the integer kernel's need is refused too.
TEST(LstmKernel, StatefulLayerWithoutItsStateIsRefused) {
    // Sizes for one unit: the integer kernel needs 3 scratch bytes, and a state is two floats, 8
    // bytes, so 7 is one short. The buffers live outside the loops, so small_state must stay zero
    // through all the variants.
    std::vector<uint8_t> x(4, 0), y(4, 0), scratch(3, 0), small_state(7, 0);
    std::vector<uint8_t> w(1, 1);
    std::vector<int32_t> b(4, 0);
    std::vector<float> xf(1, 0.5f), yf(1, 0.0f), sf(7, 0.0f), kf(4, 0.1f), rf(4, 0.1f), bf(4, 0.0f), pf(3, 0.0f);
    for (int int8 : {0, 1})
        for (int variant : {0, 1, 2}) {  // 0: no state tensor, 1: a state too small, 2: scratch too small (int8)
            // The short scratch is tried on the integer kernel alone.
            if (variant == 2 && !int8) continue;
            SCOPED_TRACE("int8 " + std::to_string(int8) + " variant " + std::to_string(variant));
            std::vector<rtfix::Tensor> t;
            // `add` returns addresses inside `t`, so the vector must not reallocate. The int8
            // layer uses the most tensors: input, output, eight weights, bias, scratch and state
            // make 13. Raise the reserve if that count comes near 20.
            t.reserve(20);
            auto add = [&](rtfix::Tensor v) {
                t.push_back(std::move(v));
                return &t.back();
            };
            rtfix::Layer<ai_layer_lstm> l;
            std::vector<rtfix::Tensor*> ws;
            rtfix::Tensor *in, *out, *sc;
            if (int8) {
                in = add(rtfix::Tensor::make(x, LISIDUL_FORMAT_S8, 1, 1, 1, 1));
                in->quant({0.01f}, 0);
                out = add(rtfix::Tensor::make(y, LISIDUL_FORMAT_S8, 1, 1, 1, 1));
                out->quant({1.0f / 128}, 0);
                // The eight weights share the one byte in `w`; the values do not matter, since the
                // layer is to be refused.
                for (int k = 0; k < 8; ++k) {
                    ws.push_back(add(rtfix::Tensor::make(w, LISIDUL_FORMAT_S8, 1, 1, 1, 1)));
                    ws.back()->quant({0.01f}, 0);
                }
                ws.insert(ws.end(), {nullptr, nullptr, nullptr});
                ws.push_back(add(rtfix::Tensor::make(b, LISIDUL_FORMAT_S32, 1, 1, 1, 4)));
                ws.insert(ws.end(), {nullptr, nullptr, nullptr});
                sc = add(rtfix::Tensor::make(scratch, LISIDUL_FORMAT_S8, 1, 1, 1, 3));
                // One unit needs 3 bytes. Just the declared size shrinks; the buffer still has 3.
                if (variant == 2) sc->t.byte_size = 2;
                l.l.cell_scale_log2 = -12;
            } else {
                in = add(rtfix::Tensor::make(xf, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 1));
                out = add(rtfix::Tensor::make(yf, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 1));
                // The same positions as the float branch of run_kernel: weights at 0 and 1, bias
                // at 5, peepholes at 8.
                ws = {add(rtfix::Tensor::make(kf, LISIDUL_FORMAT_FLOAT, 4, 1, 1, 1)),
                      add(rtfix::Tensor::make(rf, LISIDUL_FORMAT_FLOAT, 4, 1, 1, 1)), nullptr, nullptr, nullptr,
                      add(rtfix::Tensor::make(bf, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 4)), nullptr, nullptr,
                      add(rtfix::Tensor::make(pf, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 3))};
                sc = add(rtfix::Tensor::make(sf, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 7));
            }
            l.wire({in}, {out}, ws);
            l.scratch.push_back(&sc->t);
            // The shape names two floats, 8 bytes, while the buffer behind it holds 7.
            rtfix::Tensor* st = add(rtfix::Tensor::make(small_state, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 2));
            // Variant 0 leaves the state out although it sets the init hook below, so the layer
            // claims to be stateful with nowhere to keep its state.
            if (variant == 1) l.scratch.push_back(&st->t);
            // Variant 2 stays stateless, so the missing state cannot be the cause of its refusal
            // and the scratch size is what gets tested.
            if (variant != 2) l.l.init = AI_LAYER_FUNC(init_lstm);
            l.l.scratch = l.scratch.data();
            l.l.n_scratch = ai_u16(l.scratch.size());
            l.l.n_units = 1;
            l.l.activation_nl = l.l.out_nl = AI_HANDLE_PTR(nl_func_tanh_array_f32);
            l.l.recurrent_nl = AI_HANDLE_PTR(nl_func_sigmoid_array_f32);
            if (variant != 2) {
                init_lstm(l.base());
                EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
                // Reset so that the kernel has to find the error itself; the status left by
                // init_lstm would satisfy the next check even if the kernel accepted the layer.
                l.l.status = AI_LAYER_STATUS_OK;
            }
            if (int8) forward_lstm_is8os8ws8(l.base());
            else forward_lstm(l.base());
            EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
            EXPECT_EQ(small_state, std::vector<uint8_t>(7, 0)) << "the short state was written";
        }
}

// The LSTM layer of the shared trained models on the seed-1 input, against the framework's dump
// of that layer's output: float within 1e-5, int8 byte for byte.
TEST(LstmKernel, TrainedModelsLayerEqualsTheFrameworksDump) {
    const fs::path ref = kModels / "reference";
    if (!fs::exists(ref / "layers" / "LAYERS.tsv")) GTEST_SKIP() << "no shared reference data";
    const auto rows = rtdata::read_tsv(ref / "layers" / "LAYERS.tsv");
    // Counts the layers compared, because a filter that matches no row would otherwise let the
    // test pass with nothing checked.
    int compared = 0;
    for (const char* name : {"tflite-micro/trained_lstm.tflite", "tflite-micro/trained_lstm_int8.tflite"}) {
        SCOPED_TRACE(name);
        const tflmin::Model m = tflmin::Model::load((kModels / "tflite" / name).string());
        // The file name without its extension, such as trained_lstm_int8, names the directory of
        // the model's reference input.
        const std::string stem = fs::path(name).stem().string();
        // The model's own input is given straight to the LSTM operator, so this works for models
        // whose LSTM reads the model input directly.
        const auto in = rtdata::read_bytes(ref / "tflite-micro" / stem / "s1.in0.bin");
        for (const auto& r : rows) {
            // The table's values are text, so the seed is compared as "1". Rows of the other
            // model, seeds and operators are passed over.
            if (r.at("model") != name || r.at("seed") != "1" || r.at("operator") != "UNIDIRECTIONAL_SEQUENCE_LSTM") continue;
            const auto& op = m.operators.at(size_t(std::stoi(r.at("operator_index"))));
            const KernelRun got = run_kernel(m, op, std::vector<uint8_t>(in.begin(), in.end()));
            ASSERT_EQ(got.refused, "");
            const auto want8 = rtdata::read_bytes(ref / "layers" / r.at("file"));
            const std::vector<uint8_t> want(want8.begin(), want8.end());
            // Fatal, because the float loop below indexes both arrays by the length of the
            // expected one.
            ASSERT_EQ(got.out.size(), want.size());
            if (r.at("dtype") == "int8") {
                EXPECT_EQ(got.out, want);
            } else {
                const auto g = as<float>(got.out), e = as<float>(want);
                for (size_t i = 0; i < e.size(); ++i) ASSERT_NEAR(g[i], e[i], 1e-5f * std::max(1.0f, std::fabs(e[i]))) << i;
            }
            ++compared;
        }
    }
    // One LSTM row for each of the two models.
    EXPECT_EQ(compared, 2);
}

// The activations the recurrent kernels take, over a range that reaches their saturations,
// against double-precision formulas (with and without their parameter arrays).
TEST(RecurrentActivations, MatchTheirFormulas) {
    // Some values sit on the corners: 0.5 is the threshold itself and must give 0, 3 is the cap,
    // and with slope 1/6 the hard sigmoid reaches 0 at -3 and 1 at 3.
    const std::vector<float> x = {-40.0f, -3.0f, -0.5f, 0.0f, 0.25f, 0.5f, 3.0f, 40.0f};
    struct Row {
        const char* name;
        ai_nl_array_func f;
        // Left empty to test the function's defaults.
        std::vector<float> params;
        std::function<double(double)> want;
    };
    // The generic relu's parameters are, in order, the threshold, the slope below it and the upper
    // limit, where a negative limit means none. So {0, 0.01, -1} turns -3 into -0.03, and {0, 0,
    // 3} turns 40 into 3.
    const std::vector<Row> rows = {
        {"elu default", nl_func_elu_array_f32, {}, [](double v) { return v > 0 ? v : std::exp(v) - 1; }},
        {"elu 0.5", nl_func_elu_array_f32, {0.5f, 0.0f}, [](double v) { return v > 0 ? v : 0.5 * (std::exp(v) - 1); }},
        {"leaky 0.01", nl_func_relu_generic_array_f32, {0.0f, 0.01f, -1.0f}, [](double v) { return v > 0 ? v : 0.01 * v; }},
        {"thresholded 0.5", nl_func_relu_generic_array_f32, {0.5f, 0.0f, -1.0f}, [](double v) { return v > 0.5 ? v : 0.0; }},
        {"capped 3", nl_func_relu_generic_array_f32, {0.0f, 0.0f, 3.0f}, [](double v) { return std::min(std::max(v, 0.0), 3.0); }},
        {"hard sigmoid default", nl_func_hard_sigmoid_array_f32, {},
         [](double v) { return std::min(1.0, std::max(0.0, 0.2 * v + 0.5)); }},
        {"hard sigmoid 1/6", nl_func_hard_sigmoid_array_f32, {1.0f / 6.0f, 0.5f},
         [](double v) { return std::min(1.0, std::max(0.0, v / 6.0 + 0.5)); }},
        {"sign", nl_func_sign_array_f32, {}, [](double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); }},
        {"softplus", nl_func_soft_plus_array_f32, {}, [](double v) { return std::log1p(std::exp(-std::fabs(v))) + std::max(v, 0.0); }},
        {"softsign", nl_func_soft_sign_array_f32, {}, [](double v) { return v / (1 + std::fabs(v)); }},
        {"affine default", nl_func_affine_array_f32, {}, [](double v) { return v; }},
        {"affine 0.5 -0.25", nl_func_affine_array_f32, {0.5f, -0.25f}, [](double v) { return 0.5 * v - 0.25; }},
        {"scaled tanh default", nl_func_scaled_tanh_array_f32, {}, [](double v) { return std::tanh(v); }},
        {"scaled tanh 1.5 0.7", nl_func_scaled_tanh_array_f32, {1.5f, 0.7f},
         [](double v) { return 1.5 * std::tanh(0.7 * v); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The copy gives the array a non-const pointer to its data. The output starts at 7, which
        // none of the formulas yields for these inputs, so an element left unwritten fails.
        std::vector<float> params = r.params, out(x.size(), 7.0f);
        const ai_array a{LISIDUL_FORMAT_FLOAT, ai_size(params.size()), params.data()};
        // Default rows pass a null pointer, not an array of length zero.
        r.f(out.data(), x.data(), ai_size(x.size()), params.empty() ? nullptr : &a, nullptr, nullptr);
        for (size_t i = 0; i < x.size(); ++i)
            EXPECT_NEAR(out[i], r.want(x[i]), 1e-6 * std::max(1.0, std::fabs(r.want(x[i])))) << "x = " << x[i];
    }
}

}  // namespace

}  // namespace unity_test_lstm_kernel
