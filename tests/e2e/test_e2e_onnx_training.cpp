// The training operators through `validate --mode host` (tests/fixtures/onnx/training, written by
// make_models.py there): torch exports of nn.CrossEntropyLoss against ONNX Runtime, run here;
// the training-domain loss gradient and accumulator, which ONNX Runtime's node package lacks,
// against numpy's formulas written below; the refused models, named, with nothing written.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/cached_onnx_runs.hpp"
#include "e2e/onnx_model_runs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/python_script.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"
#include "utilities/reference_runners.hpp"
#include "unit/support/error_text.hpp"

namespace unity_test_e2e_onnx_training {

namespace {

namespace fs = std::filesystem;
using corvane::NdArray;
using namespace corvane::testing_support::onnx_runs;

// The models are found from the compile-time fixtures directory, so the tests do not depend on the
// directory they are started from.
const fs::path kTrainingModels = fs::path(CORVANE_FIXTURES_DIR) / "onnx" / "training";
// The factory maps the training operators only in developer mode.
const std::map<std::string, std::string> kTrainingEnv = {{"_DEVELOPER_MODE", "1"}};

// Runs `validate` in host mode for one model, with the generated files under work/o and the
// working files under work/w. `work` is also handed to run_program, and the npy names in `more`
// are relative ones, the files that training_write_arrays put there. The caller checks the
// returned status and text, since one test expects this run to fail.
corvane::testing_support::RunResult training_validate(const fs::path& model, const fs::path& work,
                                                      const std::vector<std::string>& more) {
    std::vector<std::string> args = {"validate",
                                     "-m",
                                     model.string(),
                                     "--target",
                                     "pelmoh7",
                                     "-o",
                                     (work / "o").string(),
                                     "-w",
                                     (work / "w").string(),
                                     "--mode",
                                     "host"};
    // The caller's options come last because --valinput and --valoutput each take a list of files:
    // a list runs up to the next option or the end of the line.
    args.insert(args.end(), more.begin(), more.end());
    return corvane::testing_support::run_program(CORVANE_PROGRAM, args, work.string(),
                                                 kTrainingEnv);
}

// Writes the npy files of `script` (numpy) into `work`; false when there is no python.
bool training_write_arrays(const fs::path& work, const std::string& script) {
    // Each script gets numpy and os imported and starts inside `work`, so its np.save calls can
    // use bare names such as 's.npy'.
    const auto ran = corvane::testing_support::python_script(
        "training_arrays", "import numpy as np, os\nos.chdir('" + work.string() + "')\n" + script);
    // No result means there was no interpreter, and the callers turn that false into a skip. A
    // script that runs and exits with an error is different: the expectation below records a
    // failure and the function still returns true, so a broken script shows up as a failed test
    // and not as a skipped one.
    if (!ran) return false;
    EXPECT_EQ(ran->status, 0) << ran->out;
    return true;
}

// Compares element by element with a bound that is absolute near zero and relative for large
// values. With tol 1e-5 a reference of 0 allows a difference of 1e-5 and a reference of 3 allows
// 4e-5. A NaN on either side fails, because no comparison with NaN is true. The tolerance scales
// with `want`, so the reference goes second.
void training_expect_close(const NdArray& got, const NdArray& want, double tol,
                           const std::string& what) {
    // Guards the indexing of `w` by the length of `g`. Only the element counts are compared, so a
    // scalar and a one-element vector count as equal in form. A failed ASSERT leaves this helper
    // only; the calling test goes on with its next output.
    ASSERT_EQ(got.size(), want.size()) << what;
    const std::vector<double> g = got.to_doubles(), w = want.to_doubles();
    for (std::size_t k = 0; k < g.size(); ++k)
        EXPECT_LE(std::fabs(g[k] - w[k]), tol + tol * std::fabs(w[k]))
            << what << " element " << k << ": generated " << g[k] << ", reference " << w[k];
}

}  // namespace

// For each model the same arrays go through the generated C code and through ONNX Runtime on the
// original model, and the outputs are then paired by position.
TEST(OnnxTrainingModels, CrossEntropyLossExportsMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    struct Case {
        std::string model, scores;   // the scores input's name
        // When set, w.npy is appended to the program's inputs and fed to ONNX Runtime under the
        // name "w".
        bool weights_input = false;  // class weights as the graph's third input "w"
    };
    // Every reduction, an ignored label (2, and 1 with weights), class weights (constant, and as
    // an input), and a node whose log-probabilities are a graph output too. The labels hold both
    // ignored values.
    const std::vector<Case> cases = {
        {"ce_mean", "x"},          {"ce_sum", "x"},
        {"ce_none", "x"},          {"ce_ignore", "x"},
        {"ce_weight", "x"},        {"ce_weight_ignore_sum", "x"},
        {"ce_log_prob", "scores"}, {"ce_weights_input", "scores", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const fs::path model = kTrainingModels / (c.model + ".onnx");
        TempDir work("onnx_training_" + c.model);
        // The input's name also tells the model's size: the "x" models take six classes, the
        // "scores" models five. Labels up to 4 are valid for both.
        const std::string shape = c.scores == "x" ? "(4, 6)" : "(4, 5)";
        // The seed is fixed, so each run of the test sees the same scores. w.npy is written for
        // every case but used only by the one that takes weights as an input; it has five entries,
        // one for each class of that model.
        if (!training_write_arrays(
                work.path,
                "rng = np.random.default_rng(58)\n"
                "np.save('s.npy', (3 * rng.standard_normal(" +
                    shape +
                    ")).astype(np.float32))\n"
                    "np.save('labels.npy', np.array([2, 0, 4, 1], np.int64))\n"
                    "np.save('w.npy', np.array([0.5, 1.5, 2.0, 0.25, 1.0], np.float32))\n"))
            GTEST_SKIP() << "no /usr/bin/python3";
        // These files carry no input names, so their order has to be the graph's: scores, labels,
        // then the weights. The feed for ONNX Runtime below is matched by name instead.
        std::vector<std::string> inputs = {"--valinput", "s.npy", "labels.npy"};
        if (c.weights_input) inputs.push_back("w.npy");
        const auto ran = training_validate(model, work.path, inputs);
        ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
        const corvane::NpzMembers z = corvane::load_npz(work.path / "o" / "network_val_io.npz");
        // An index by name whose pointers refer to the arrays inside `z`, so `z` has to live as
        // long as `m` is used.
        std::map<std::string, const NdArray*> m;
        for (const auto& [k, a] : z) m[k] = &a;
        corvane::NamedArrays feed = {{c.scores, corvane::load_npy(work.path / "s.npy")},
                                     {"labels", corvane::load_npy(work.path / "labels.npy")}};
        // The weights must reach both sides or neither; otherwise the two runs would compute
        // different losses.
        if (c.weights_input) feed.push_back({"w", corvane::load_npy(work.path / "w.npy")});
        const corvane::NamedArrays want = corvane::testing_support::cached_onnx_run(model, feed);
        // An empty result would let the loop below run zero times and the case pass with nothing
        // compared.
        ASSERT_FALSE(want.empty());
        // The program counts its outputs from 1, so want[0] is compared with c_outputs_1 and
        // want[1], where a model has it, with c_outputs_2.
        for (std::size_t o = 0; o < want.size(); ++o) {
            const std::string key = "c_outputs_" + std::to_string(o + 1);
            // Stops before m[key] is evaluated: on a missing key, operator[] would insert a null
            // pointer, which the next line would dereference.
            ASSERT_TRUE(m.count(key)) << key;
            training_expect_close(*m[key], want[o].second, 1e-5, key);
        }
        // An empty string is the passing result; anything else is printed by the failed
        // expectation.
        EXPECT_EQ(strict_c99_builds(work.path / "o"), "");
    }
}

// Each case calls one Python function that saves the inputs as in0.npy, in1.npy and so on, and
// numpy's results as out0.npy and on. The program gets both sets, and the test then compares the C
// outputs with the out files itself, at its own tolerance.
TEST(OnnxTrainingModels, GradientAndAccumulatorEqualNumpy) {
    // numpy's formulas: the gradient of the loss with respect to the scores from the
    // log-probabilities, (softmax - one hot) * weight of the label * the loss's gradient, divided
    // by the summed weights of the rows kept for "mean"; ignored rows 0. The accumulator: the
    // value when the flag is set, else buffer + value.
    const std::string grad =
        "def grad_case(reduction, ignore=None, w=None):\n"
        "    rng = np.random.default_rng(7)\n"
        "    s = 2 * rng.standard_normal((4, 5))\n"
        "    lp = (s - s.max(1, keepdims=True))\n"
        "    lp = (lp - np.log(np.exp(lp).sum(1, keepdims=True))).astype(np.float32)\n"
        "    labels = np.array([3, 0, 4, 3], np.int64)\n"
        "    dy = np.array([0.5, -1.0, 2.0, 1.5] if reduction == 'none' else 1.75, np.float32)\n"
        "    w = np.ones(5) if w is None else np.array(w)\n"
        "    keep = labels != ignore\n"
        "    wi = np.where(keep, w[labels], 0.0)\n"
        "    g = dy.astype(np.float64) if reduction == 'none' else np.full(4, float(dy) / "
        "(wi.sum() if reduction == 'mean' else 1.0))\n"
        "    d = (np.exp(lp.astype(np.float64)) - np.eye(5)[labels]) * (wi * g)[:, None]\n"
        "    np.save('in0.npy', dy); np.save('in1.npy', lp); np.save('in2.npy', labels)\n"
        "    np.save('out0.npy', d.astype(np.float32))\n";
    // With the flag False or absent (None is falsy) the result is the sum, with True the new value
    // alone. The first element has buffer -3.125 and value 0.5, so it becomes -2.625 or 0.5. For
    // None no in2.npy is written, which is why that case has two inputs. The first output is a
    // one-element True, the second the accumulated array.
    const std::string acc =
        "def acc_case(flag):\n"
        "    a = (np.arange(6, dtype=np.float32).reshape(2, 3) - 2.5) * 1.25\n"
        "    b = np.array([[0.5, -4.0, 0.125], [3.0, 1.0, -0.25]], np.float32)\n"
        "    np.save('in0.npy', a); np.save('in1.npy', b)\n"
        "    if flag is not None: np.save('in2.npy', np.array([flag]))\n"
        "    np.save('out0.npy', np.array([True])); np.save('out1.npy', b if flag else a + b)\n";
    // The ReLU beside its gradient: relu(x), and dy where x > 0 else 0 (zeros in x among them).
    const std::string relu =
        "def relu_case():\n"
        "    rng = np.random.default_rng(11)\n"
        "    x = rng.standard_normal((2, 3, 4)).astype(np.float32)\n"
        "    x[0, 1, :2] = 0\n"
        "    dy = (3 * rng.standard_normal((2, 3, 4))).astype(np.float32)\n"
        "    np.save('in0.npy', x); np.save('in1.npy', dy)\n"
        "    np.save('out0.npy', np.maximum(x, 0)); np.save('out1.npy', np.where(x > 0, dy, 0).astype(np.float32))\n";
    // `call` is the Python line that makes the arrays. The two counts must agree with the files
    // this call saves, as the argument list is built from them.
    struct Case {
        std::string model, call;
        int inputs, outputs;
    };
    // In grad_ignore_weight the labels are 3, 0, 4, 3 and label 3 is ignored, so the row weights
    // are 0, 0.5, 0.25, 0 with sum 0.75. The loss gradient 1.75 is divided by 0.75, and rows 1 and
    // 2 are scaled by about 1.167 and 0.583 while rows 0 and 3 stay zero. In grad_mean all four
    // rows weigh 1, which gives the factor 1.75 / 4 = 0.4375.
    const std::vector<Case> cases = {
        {"grad_mean", "grad_case('mean')", 3, 1},
        {"grad_sum", "grad_case('sum')", 3, 1},
        {"grad_none", "grad_case('none')", 3, 1},
        {"grad_ignore_weight", "grad_case('mean', 3, [0.5, 1.0, 2.0, 1.5, 0.25])", 3, 1},
        {"accumulate", "acc_case(False)", 3, 2},
        {"accumulate", "acc_case(True)", 3, 2},
        {"accumulate_no_flag", "acc_case(None)", 2, 2},
        {"relu_grad", "relu_case()", 2, 2},
    };
    for (const Case& c : cases) {
        // The call is part of the trace because "accumulate" is listed twice, with the flag clear
        // and set.
        SCOPED_TRACE(c.model + " " + c.call);
        TempDir work("onnx_training_numpy_" + c.model);
        // All three function definitions are sent each time, but only the one called at the end
        // writes files.
        if (!training_write_arrays(work.path, grad + acc + relu + c.call + "\n"))
            GTEST_SKIP() << "no /usr/bin/python3";
        std::vector<std::string> args = {"--valinput"};
        for (int i = 0; i < c.inputs; ++i) args.push_back("in" + std::to_string(i) + ".npy");
        args.push_back("--valoutput");
        for (int o = 0; o < c.outputs; ++o) args.push_back("out" + std::to_string(o) + ".npy");
        // The reference outputs are already given through --valoutput, so the original model need
        // not be executed for them.
        args.push_back("--no-exec-model");
        const auto ran = training_validate(kTrainingModels / (c.model + ".onnx"), work.path, args);
        ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
        const corvane::NpzMembers z = corvane::load_npz(work.path / "o" / "network_val_io.npz");
        std::map<std::string, const NdArray*> m;
        for (const auto& [k, a] : z) m[k] = &a;
        // out0.npy belongs to c_outputs_1. The accumulator's boolean output goes through the same
        // comparison, as doubles.
        for (int o = 0; o < c.outputs; ++o) {
            const std::string key = "c_outputs_" + std::to_string(o + 1);
            ASSERT_TRUE(m.count(key)) << key;
            training_expect_close(
                *m[key], corvane::load_npy(work.path / ("out" + std::to_string(o) + ".npy")), 1e-5,
                key);
        }
        EXPECT_EQ(strict_c99_builds(work.path / "o"), "");
    }
}

TEST(OnnxTrainingModels, RefusedModelsAreNamedAndNothingIsWritten) {
    // Pairs of a model and the text its refusal must contain. A text may stop in the middle of a
    // message, as "(SIGNED, 32 bit" does, since it is searched for as a substring. The 2^24 limit
    // is where float32 stops holding every integer: 16777217 is stored as 16777216, so a label
    // next to the ignored one would be taken for it. In relu_grad_shapes both shapes have six
    // elements, so comparing sizes alone would not tell them apart.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ce_ignore_beyond_float",
         "NOT IMPLEMENTED: SoftmaxCrossEntropyLoss sce_big: ignore_index 16777216 is at or beyond "
         "2^24 = 16777216, which "
         "the float32 labels of the C code cannot tell from its neighbours"},
        {"ce_constant_label_beyond_float",
         "E010(InvalidModelError): SoftmaxCrossEntropyLoss sce_const: its constant label [1] = "
         "16777217 is not a class "
         "index in 0 .. 4"},
        {"ce_scores_3d",
         "NOT IMPLEMENTED: SoftmaxCrossEntropyLoss sce3: only 2D scores (batch, classes) are "
         "supported"},
        {"ce_unknown_reduction",
         "SoftmaxCrossEntropyLoss node sce_max: reduction 'max' is not none, mean or sum"},
        {"accumulate_int",
         "NOT IMPLEMENTED: InPlaceAccumulatorV2 acc_int not supported because of formats {in_0: "
         "(SIGNED, 32 bit"},
        {"relu_grad_int",
         "NOT IMPLEMENTED: ReluGrad rg_int not supported because of formats {in_0: (SIGNED, 32 bit"},
        {"relu_grad_shapes",
         "E010(InvalidModelError): ReluGrad rg_shapes: the ReLU's input (H: 3, CH: 2) is not of the "
         "gradient's shape (H: 2, CH: 3)"},
    };
    for (const auto& [name, said] : cases) {
        SCOPED_TRACE(name);
        TempDir work("onnx_training_refused_" + name);
        // `generate` is enough here and needs no input arrays: the refusal has to come before any
        // C code is written.
        const auto ran = corvane::testing_support::run_program(
            CORVANE_PROGRAM,
            {"generate", "-m", (kTrainingModels / (name + ".onnx")).string(), "--target", "pelmoh7",
             "-o", (work.path / "o").string(), "-w", (work.path / "w").string()},
            work.path.string(), kTrainingEnv);
        EXPECT_NE(ran.status, 0);
        const std::string text =
            corvane::testing_support::with_model_file(said, (kTrainingModels / (name + ".onnx")).string());
        // Both streams are searched, so the test does not fix which of them carries the message.
        EXPECT_NE((ran.out + ran.err).find(text), std::string::npos) << ran.out << ran.err;
        // The failed status alone would not show this: a run could write the C file first and fail
        // afterwards.
        EXPECT_FALSE(fs::exists(work.path / "o" / "network.c"));
    }
}

// The loss exported again: one SoftmaxCrossEntropyLoss node between reshapes and the labels'
// cast, which ONNX Runtime runs as the original model: the same loss and log-probabilities.
TEST(OnnxTrainingModels, ExportedLossRunsAsTheOriginal) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const std::string name : {"ce_mean", "ce_none", "ce_weight_ignore_sum", "ce_log_prob"}) {
        SCOPED_TRACE(name);
        TempDir work("onnx_training_export_" + name);
        // As in the first test, the input's name decides between five and six columns. The labels
        // 1, 4, 2, 1 fit both, and in ce_weight_ignore_sum the two rows labelled 1 are the ignored
        // ones.
        const std::string scores = name == "ce_log_prob" ? "scores" : "x";
        if (!training_write_arrays(work.path,
                                   "rng = np.random.default_rng(5)\n"
                                   "np.save('s.npy', (2 * rng.standard_normal((4, " +
                                       std::string(scores == "x" ? "6" : "5") +
                                       "))).astype(np.float32))\n"
                                       "np.save('labels.npy', np.array([1, 4, 2, 1], np.int64))\n"))
            GTEST_SKIP() << "no /usr/bin/python3";
        const fs::path model = kTrainingModels / (name + ".onnx");
        const auto ran =
            corvane::testing_support::run_program(CORVANE_PROGRAM,
                                                  {"export-onnx", "-m", model.string(), "--target",
                                                   "pelmoh7", "-o", (work.path / "o").string()},
                                                  work.path.string(), kTrainingEnv);
        ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
        // The file name is the model's stem plus a fixed suffix. The suffix is matched literally,
        // so a change to it in the program has to be made here too.
        const fs::path exported = work.path / "o" / (name + "_OE_3.3.1.onnx");
        ASSERT_TRUE(fs::exists(exported)) << ran.out;
        const NdArray s = corvane::load_npy(work.path / "s.npy"),
                      labels = corvane::load_npy(work.path / "labels.npy");
        // Original and export both run in ONNX Runtime on the same arrays; no generated C code
        // takes part. That is why the tolerance below can be 1e-6, tighter than the 1e-5 used
        // against the C code.
        const corvane::NamedArrays want =
            corvane::testing_support::cached_onnx_run(model, {{scores, s}, {"labels", labels}});
        // The export takes the model's own inputs: its sizes, its int64 labels.
        const corvane::NamedArrays got = corvane::testing_support::cached_onnx_run(exported, {{scores, s}, {"labels", labels}});
        // Equal counts keep got[o] in range below, and an output that the export lost or added
        // fails here.
        ASSERT_EQ(got.size(), want.size());
        // The original's graph outputs: the loss, and the log-probabilities when it has them.
        for (std::size_t o = 0; o < want.size(); ++o)
            training_expect_close(got[o].second, want[o].second, 1e-6,
                                  "output " + std::to_string(o));
    }
}

// A label outside the classes (7 of 5) is no loss: the generated network's run fails, where a
// read of the scores past the row would give a number.
TEST(OnnxTrainingModels, ALabelOutsideTheClassesFailsTheRun) {
    TempDir work("onnx_training_label_outside");
    // The scores have six columns, so valid labels are 0 to 5 and the 7 in row 2 is outside. An
    // unchecked row-major read would take element 2 * 6 + 7 = 19 of 24, a score of row 3: still
    // inside the array, so nothing would crash. The 1.0 in loss.npy only fills the place of a
    // reference and is not the loss of these scores.
    if (!training_write_arrays(
            work.path,
            "np.save('s.npy', np.linspace(-2, 2, 24, dtype=np.float32).reshape(4, 6))\n"
            "np.save('labels.npy', np.array([2, 0, 7, 1], np.int64))\n"
            "np.save('loss.npy', np.array([1.0], np.float32))\n"))
        GTEST_SKIP() << "no /usr/bin/python3";
    const auto ran = training_validate(
        kTrainingModels / "ce_mean.onnx", work.path,
        {"--valinput", "s.npy", "labels.npy", "--valoutput", "loss.npy", "--no-exec-model"});
    EXPECT_NE(ran.status, 0);
    // A nonzero status could also come from a bad path or a refused model; this text ties the
    // failure to the run of the generated network.
    EXPECT_NE((ran.out + ran.err).find("RUN-FAILED"), std::string::npos) << ran.out << ran.err;
}

// On the emulated Cortex-M4 board the loss, its log-probabilities, the gradient and the ReLU's
// gradient are the host's (within 1e-6: the board's exponential and logarithm are another library's).
TEST(OnnxTrainingModels, TheEmulatedCortexM4GivesTheHostsResults) {
    // The shell's && gives a nonzero status when either tool is absent, so both are needed for the
    // test to run.
    if (corvane::testing_support::sh("command -v qemu-system-arm && command -v arm-none-eabi-gcc")
            .status != 0)
        GTEST_SKIP() << "no qemu-system-arm or arm-none-eabi-gcc";
    struct Case {
        std::string model;
        std::vector<std::string> args;
    };
    // s.npy serves two models. The gradient takes it as log-probabilities, which it holds.
    // ce_log_prob takes it as scores, which works as well, since the log-softmax of normalised
    // log-probabilities gives them back.
    const std::vector<Case> cases = {
        {"ce_weight_ignore_sum", {"--valinput", "x.npy", "labels.npy"}},
        {"ce_log_prob", {"--valinput", "s.npy", "labels.npy"}},
        {"grad_ignore_weight",
         {"--valinput", "dy.npy", "s.npy", "labels.npy", "--valoutput", "g.npy",
          "--no-exec-model"}},
        {"relu_grad",
         {"--valinput", "rx.npy", "rdy.npy", "--valoutput", "ry.npy", "rdx.npy", "--no-exec-model"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        TempDir work("onnx_training_board_" + c.model);
        // The gradient's reference ignores label 3, so the labels 3, 1, 4, 0 weigh 0, 1.0, 0.25,
        // 0.5 with sum 1.75, and with the loss gradient 0.75 the rows are scaled by 0, about
        // 0.429, 0.107 and 0.214. g.npy, ry.npy and rdx.npy are only passed to the program; the
        // test's own comparison is between board and host.
        if (!training_write_arrays(
                work.path,
                "rng = np.random.default_rng(11)\n"
                "np.save('x.npy', rng.standard_normal((4, 6)).astype(np.float32))\n"
                "s = 2 * rng.standard_normal((4, 5))\n"
                "s = s - s.max(1, keepdims=True)\n"
                "np.save('s.npy', (s - np.log(np.exp(s).sum(1, "
                "keepdims=True))).astype(np.float32))\n"
                "np.save('dy.npy', np.array(0.75, np.float32))\n"
                "labels = np.array([3, 1, 4, 0], np.int64)\n"
                "np.save('labels.npy', labels)\n"
                "lp = np.load('s.npy').astype(np.float64)\n"
                "wi = np.where(labels != 3, np.array([0.5, 1.0, 2.0, 1.5, 0.25])[labels], 0)\n"
                "g = (np.exp(lp) - np.eye(5)[labels]) * (wi * 0.75 / wi.sum())[:, None]\n"
                "np.save('g.npy', g.astype(np.float32))\n"
                "rx = rng.standard_normal((2, 3, 4)).astype(np.float32)\n"
                "rdy = rng.standard_normal((2, 3, 4)).astype(np.float32)\n"
                "np.save('rx.npy', rx); np.save('rdy.npy', rdy); np.save('ry.npy', np.maximum(rx, 0))\n"
                "np.save('rdx.npy', np.where(rx > 0, rdy, np.float32(0)))\n"))
            GTEST_SKIP() << "no /usr/bin/python3";
        std::vector<corvane::NpzMembers> runs;
        // Both runs use the same target and arrays and differ in the mode alone. Each has its own
        // output directory, so the second cannot overwrite the results of the first. The order
        // matters: runs[0] is the host and runs[1] the board.
        for (const std::string mode : {"host", "target"}) {
            std::vector<std::string> args = {"validate",
                                             "-m",
                                             (kTrainingModels / (c.model + ".onnx")).string(),
                                             "--target",
                                             "pelmof4",
                                             "--mode",
                                             mode,
                                             "-o",
                                             (work.path / mode / "o").string(),
                                             "-w",
                                             (work.path / mode / "w").string()};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const auto ran = corvane::testing_support::run_program(
                CORVANE_PROGRAM, args, work.path.string(), kTrainingEnv);
            // Leaves the test on a failed run, so the code after the loop can rely on `runs`
            // holding both entries.
            ASSERT_EQ(ran.status, 0) << mode << ": " << ran.out << ran.err;
            runs.push_back(corvane::load_npz(work.path / mode / "o" / "network_val_io.npz"));
        }
        // The pointers are taken only after both runs are stored, because a push_back may move the
        // vector's elements.
        std::map<std::string, const NdArray*> host, board;
        for (const auto& [k, a] : runs[0]) host[k] = &a;
        for (const auto& [k, a] : runs[1]) board[k] = &a;
        // Makes sure there is at least one output to compare; without it, a host file with no such
        // member would pass the loop below unnoticed.
        ASSERT_TRUE(host.count("c_outputs_1"));
        for (const auto& [k, a] : host) {
            // rfind with position 0 matches only at the start of the name, so it is a prefix test.
            // Other members of the file are not compared.
            if (k.rfind("c_outputs_", 0) != 0) continue;
            ASSERT_TRUE(board.count(k)) << k;
            // The host's array is the reference, so it sets the scale of the tolerance: a host
            // value of 2 allows the board a difference of 3e-6.
            training_expect_close(*board[k], *a, 1e-6, k);
        }
    }
}

}  // namespace unity_test_e2e_onnx_training
