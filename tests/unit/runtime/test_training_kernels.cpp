// The training kernels against numpy formulas written here: the softmax cross-entropy loss and its
// log-probabilities (ONNX SoftmaxCrossEntropyLoss), the loss gradient with respect to the scores
// from the log-probabilities, and the accumulator; every reduction, with and without class
// weights and an ignored label. Labels that are no class leave the outputs untouched. The ReLU's
// gradient against np.where.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/python_script.hpp"
#include "unit/support/rt_layers.hpp"

namespace {

// Runs the loss, loss-gradient, accumulator and ReLU-gradient kernels on small tensors and
// compares their outputs with numbers printed by python scripts. For the loss, one helper runs the
// forward kernel and another the gradient kernel, and the log-probabilities the first returns are
// fed to the second, as a training step would do. Outputs are prefilled with -7, so the refusal
// tests can tell that nothing was written. The comparisons with numpy are skipped when no
// interpreter is found, while the refusal tests need none.
constexpr ai_u32 kSceRows = 5, kSceClasses = 4;

// Nine significant digits let numpy read back the exact float. A NaN comes out as the bare word
// nan, which the ReLU script defines as a name before using the list.
std::string sce_list(const std::vector<float>& v) {
    std::ostringstream s;
    s.precision(9);
    for (std::size_t i = 0; i < v.size(); ++i) s << (i ? "," : "") << v[i];
    return s.str();
}

// Reading stops at the first token that is not a number, so empty text gives an empty vector and
// callers check the count before they index.
std::vector<double> sce_numbers(const std::string& text) {
    std::istringstream s(text);
    std::vector<double> v;
    for (double x; s >> x;) v.push_back(x);
    return v;
}

// One combination of settings, handed alike to the python reference and to the kernels. The
// reduction is pasted between quotes into the script, so it must be a plain word.
struct SceCase {
    const char* reduction;
    bool weights;
    bool ignore;  // ignore_index 2, which two rows carry
};

// Mean appears with all four combinations of weights and ignored label, since it is the reduction
// whose divisor depends on both.
const std::vector<SceCase> kSceCases = {
    {"none", false, false}, {"mean", false, false}, {"sum", false, false}, {"mean", true, false},
    {"mean", false, true},  {"sum", true, true},    {"none", true, true},  {"mean", true, true}};

// A fixed sine keeps the scores between -3 and 3 and the same on each run. They lie row by row,
// four classes to a row.
std::vector<float> sce_scores() {
    std::vector<float> x(kSceRows * kSceClasses);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(3.0 * std::sin(0.9 * double(i) + 0.3));
    return x;
}
// Labels are floats because the label tensor is made in float format. Rows 0 and 3 carry label 2,
// so ignoring it leaves the labels 0, 3 and 1.
const std::vector<float> kSceLabels = {2, 0, 3, 2, 1};
// Indexed by class, not by row. A weighted mean over the labels above divides by 2 + 0.5 + 0.75 +
// 2 + 1.25 = 6.5, or by 0.5 + 0.75 + 1.25 = 2.5 when label 2 is ignored.
const std::vector<float> kSceWeights = {0.5f, 1.25f, 2.0f, 0.75f};

// numpy's loss, log-probabilities and gradient (for a loss gradient dy) of one case, in that order.
std::vector<double> sce_reference(const SceCase& c, const std::vector<float>& x,
                                  const std::vector<float>& dy) {
    // The script subtracts each row's maximum before exp, which changes no probability and keeps
    // exp from overflowing. An ignored label is replaced by class 0 so that indexing stays valid,
    // and its weight of 0 then removes the row from the loss, the divisor and the gradient.
    const auto ref = corvane::testing_support::python_script(
        "sce_ref",
        "import numpy as np\n"
        "x = np.array([" +
            sce_list(x) + "], dtype=np.float64).reshape(" + std::to_string(kSceRows) + ", " +
            std::to_string(kSceClasses) +
            ")\n"
            "labels = np.array([" +
            sce_list(kSceLabels) +
            "]).astype(np.int64)\n"
            "w = np.array([" +
            sce_list(kSceWeights) + "]) if " + (c.weights ? "True" : "False") +
            " else np.ones(x.shape[1])\n"
            "ignore = 2 if " +
            (c.ignore ? "True" : "False") +
            " else None\n"
            "reduction = '" +
            c.reduction +
            "'\n"
            "dy = np.array([" +
            sce_list(dy) +
            "])\n"
            "logp = x - x.max(1, keepdims=True)\n"
            "logp = logp - np.log(np.exp(logp).sum(1, keepdims=True))\n"
            "keep = labels != ignore if ignore is not None else np.ones(len(labels), bool)\n"
            "safe = np.where(keep, labels, 0)\n"
            "wi = np.where(keep, w[safe], 0.0)\n"
            "l = -logp[np.arange(len(labels)), safe] * wi\n"
            "loss = l if reduction == 'none' else (l.sum() / wi.sum() if reduction == 'mean' else "
            "l.sum())\n"
            "g = dy if reduction == 'none' else (np.full(len(labels), dy[0] / wi.sum()) if "
            "reduction == 'mean' else np.full(len(labels), dy[0]))\n"
            "onehot = np.eye(x.shape[1])[safe]\n"
            "grad = (np.exp(logp) - onehot) * (wi * g)[:, None]\n"
            "print(' '.join(repr(float(v)) for v in np.concatenate([np.ravel(loss), logp.ravel(), "
            "grad.ravel()])))\n");
    // An empty result stands for a missing interpreter, and the caller turns it into a skip.
    if (!ref) return {};
    // EXPECT is used because ASSERT can only stand in a function that returns void.
    EXPECT_EQ(ref->status, 0) << ref->out;
    return sce_numbers(ref->out);
}

// What one loss run left behind. The loss holds one value per row for "none" and a single value
// otherwise; logp keeps its -7 fill when the second output was not wired.
struct SceLossRun {
    ai_i32 status;
    std::vector<float> loss, logp;
};

// Wires the loss layer over local copies and returns them after the run. The weights, when given,
// go either into the layer's weight list or in as a third input, and the kernel is expected to
// treat both alike.
SceLossRun sce_run_loss(const char* reduction, const std::vector<float>& x_in,
                        const std::vector<float>& labels_in, const std::vector<float>* weights,
                        bool ignore, bool with_logp = true, bool weights_as_input = false) {
    std::vector<float> x = x_in, labels = labels_in, w = weights ? *weights : std::vector<float>{};
    // The row count follows the labels, so x_in must hold four scores for each label.
    const ai_u32 rows = ai_u32(labels.size());
    // Any reduction other than "none" gets a single loss element, an unknown one included, so that
    // a refused "median" still has a well-formed output.
    std::vector<float> loss(std::string(reduction) == "none" ? rows : 1, -7.0f),
        logp(x.size(), -7.0f);
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, rows, 1, kSceClasses);
    auto tl = rtfix::Tensor::make(labels, LISIDUL_FORMAT_FLOAT, 1, 1, 1, rows);
    auto tloss = rtfix::Tensor::make(loss, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(loss.size()));
    auto tp = rtfix::Tensor::make(logp, LISIDUL_FORMAT_FLOAT, 1, rows, 1, kSceClasses);
    // Made even without weights, over an empty vector, but wired only in the two branches that
    // have weights.
    auto tw = rtfix::Tensor::make(w, LISIDUL_FORMAT_FLOAT, 1, 1, 1, kSceClasses);
    rtfix::Layer<ai_layer_softmaxcrossentropyloss> l;
    std::vector<rtfix::Tensor*> outs = {&tloss};
    if (with_logp) outs.push_back(&tp);
    if (weights && weights_as_input)
        l.wire({&tx, &tl, &tw}, outs);
    else if (weights)
        l.wire({&tx, &tl}, outs, {&tw});
    else
        l.wire({&tx, &tl}, outs);
    l.l.reduction = reduction;
    // Without an ignored label the index is 0, which is also a real class in kSceLabels. The
    // kernel must therefore go by has_ignore_index, or it would drop row 1.
    l.l.ignore_index = ignore ? 2 : 0;
    l.l.has_ignore_index = ignore ? 1 : 0;
    forward_softmaxcrossentropyloss(l.base());
    return {l.l.status, loss, logp};
}

struct SceGradRun {
    ai_i32 status;
    std::vector<float> grad;
};

// The counterpart of sce_run_loss for the gradient. Its inputs go in the order loss gradient,
// log-probabilities, labels and, if asked for, weights; dy_in holds one value per row for "none"
// and one value otherwise.
SceGradRun sce_run_grad(const char* reduction, const std::vector<float>& dy_in,
                        const std::vector<float>& logp_in, const std::vector<float>& labels_in,
                        const std::vector<float>* weights, bool ignore,
                        bool weights_as_input = false) {
    std::vector<float> dy = dy_in, logp = logp_in, labels = labels_in,
                       w = weights ? *weights : std::vector<float>{};
    const ai_u32 rows = ai_u32(labels.size());
    // The gradient is taken with respect to the scores, so it has one element per row and class,
    // like the log-probabilities.
    std::vector<float> grad(logp.size(), -7.0f);
    auto td = rtfix::Tensor::make(dy, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(dy.size()));
    auto tp = rtfix::Tensor::make(logp, LISIDUL_FORMAT_FLOAT, 1, rows, 1, kSceClasses);
    auto tl = rtfix::Tensor::make(labels, LISIDUL_FORMAT_FLOAT, 1, 1, 1, rows);
    auto tg = rtfix::Tensor::make(grad, LISIDUL_FORMAT_FLOAT, 1, rows, 1, kSceClasses);
    auto tw = rtfix::Tensor::make(w, LISIDUL_FORMAT_FLOAT, 1, 1, 1, kSceClasses);
    rtfix::Layer<ai_layer_softmaxcrossentropylossgrad> l;
    if (weights && weights_as_input)
        l.wire({&td, &tp, &tl, &tw}, {&tg});
    else if (weights)
        l.wire({&td, &tp, &tl}, {&tg}, {&tw});
    else
        l.wire({&td, &tp, &tl}, {&tg});
    l.l.reduction = reduction;
    l.l.ignore_index = ignore ? 2 : 0;
    l.l.has_ignore_index = ignore ? 1 : 0;
    backward_softmaxcrossentropylossgrad(l.base());
    return {l.l.status, grad};
}

}  // namespace

TEST(TrainingKernels, LossLogProbabilitiesAndGradientEqualNumpy) {
    const std::vector<float> x = sce_scores();
    for (const SceCase& c : kSceCases) {
        SCOPED_TRACE(std::string(c.reduction) + (c.weights ? " weighted" : "") +
                     (c.ignore ? " ignore_index 2" : ""));
        const bool none = std::string(c.reduction) == "none";
        // For a mean the single value is spread over the summed weights: 1.75 / 2.5 = 0.7 when
        // weighted and ignoring label 2, so row 1 with class weight 0.5 gets a factor of 0.35.
        std::vector<float> dy =
            none ? std::vector<float>{0.5f, -1.0f, 2.0f, 1.5f, 0.25f} : std::vector<float>{1.75f};
        const std::vector<double> want = sce_reference(c, x, dy);
        if (want.empty()) GTEST_SKIP() << "no /usr/bin/python3";
        // The reference is one flat list: the losses, then 20 log-probabilities, then 20 gradient
        // values. That makes 45 numbers for "none" and 41 otherwise, and n_loss is the offset at
        // which the second block starts.
        const std::size_t n_loss = none ? kSceRows : 1;
        ASSERT_EQ(want.size(), n_loss + 2 * x.size());
        const SceLossRun got =
            sce_run_loss(c.reduction, x, kSceLabels, c.weights ? &kSceWeights : nullptr, c.ignore);
        ASSERT_EQ(got.status, AI_LAYER_STATUS_OK);
        for (std::size_t i = 0; i < n_loss; ++i)
            EXPECT_NEAR(got.loss[i], want[i], 1e-5) << "loss " << i;
        // Log-probabilities depend on the scores alone. Weights do not scale them, and the rows of
        // an ignored label are compared like the others.
        for (std::size_t i = 0; i < x.size(); ++i)
            EXPECT_NEAR(got.logp[i], want[n_loss + i], 1e-5) << "logp " << i;
        // Without the second output the loss is the same.
        const SceLossRun alone = sce_run_loss(c.reduction, x, kSceLabels,
                                              c.weights ? &kSceWeights : nullptr, c.ignore, false);
        ASSERT_EQ(alone.status, AI_LAYER_STATUS_OK);
        // Exact equality holds here because the same kernel sees the same inputs; only the
        // comparison with numpy needs a tolerance.
        EXPECT_EQ(alone.loss, got.loss);
        // The gradient from the kernel's own log-probabilities.
        const SceGradRun g = sce_run_grad(c.reduction, dy, got.logp, kSceLabels,
                                          c.weights ? &kSceWeights : nullptr, c.ignore);
        ASSERT_EQ(g.status, AI_LAYER_STATUS_OK);
        for (std::size_t i = 0; i < x.size(); ++i)
            EXPECT_NEAR(g.grad[i], want[n_loss + x.size() + i], 1e-5) << "gradient " << i;
        // Only weighted cases have a second way to wire the weights.
        if (!c.weights) continue;
        // Weights the model computes arrive as an input: the same results.
        const SceLossRun in_loss =
            sce_run_loss(c.reduction, x, kSceLabels, &kSceWeights, c.ignore, true, true);
        ASSERT_EQ(in_loss.status, AI_LAYER_STATUS_OK);
        EXPECT_EQ(in_loss.loss, got.loss);
        EXPECT_EQ(in_loss.logp, got.logp);
        const SceGradRun in_grad =
            sce_run_grad(c.reduction, dy, got.logp, kSceLabels, &kSceWeights, c.ignore, true);
        ASSERT_EQ(in_grad.status, AI_LAYER_STATUS_OK);
        EXPECT_EQ(in_grad.grad, g.grad);
    }
}

// The loss and the gradient kernel are both run on each case and must both refuse. Most cases hold
// one bad label behind at least one valid row, so a kernel that wrote results while still checking
// labels would be caught by the fill value.
TEST(TrainingKernels, LabelsThatAreNoClassLeaveTheOutputsUntouched) {
    const std::vector<float> x = sce_scores();
    struct SceBad {
        const char* what;
        std::vector<float> labels;
        bool ignore;
        const char* reduction;
    };
    // 1.5 would pass as class 1 if it were merely truncated, and -2 must not be taken for the
    // ignored 2. 16777218 is exactly representable as a float, so it reaches the kernel as a whole
    // number far above the last class, 3. The "median" case has valid labels only, which leaves
    // the reduction as the one cause of refusal.
    const std::vector<SceBad> cases = {
        {"label equal to the class count", {0, 1, 4, 2, 3}, false, "mean"},
        {"fractional label", {0, 1.5f, 3, 2, 3}, false, "mean"},
        {"negative label", {0, -1, 3, 2, 3}, false, "sum"},
        {"negative label other than the ignored one", {0, -2, 3, 2, 3}, true, "none"},
        {"unknown reduction", {0, 2, 3, 2, 3}, false, "median"},
        {"label of 2^24 + 2", {0, 16777218.0f, 3, 2, 3}, false, "mean"},
    };
    for (const SceBad& b : cases) {
        SCOPED_TRACE(b.what);
        const SceLossRun got = sce_run_loss(b.reduction, x, b.labels, nullptr, b.ignore);
        EXPECT_EQ(got.status, AI_LAYER_STATUS_BAD_PARAMS);
        for (float v : got.loss) EXPECT_EQ(v, -7.0f);
        for (float v : got.logp) EXPECT_EQ(v, -7.0f);
        // Sized as the reduction requires, so the count of loss gradients is not what gets
        // refused.
        const std::vector<float> dy(std::string(b.reduction) == "none" ? kSceRows : 1, 1.0f);
        // The raw scores take the place of log-probabilities: they have the right shape, and their
        // values do not matter in a call that must write nothing.
        const SceGradRun g = sce_run_grad(b.reduction, dy, x, b.labels, nullptr, b.ignore);
        EXPECT_EQ(g.status, AI_LAYER_STATUS_BAD_PARAMS);
        for (float v : g.grad) EXPECT_EQ(v, -7.0f);
    }
}

// Runs the accumulator with the flag clear, set, absent and holding a byte other than 0 or 1, and
// once with the output laid over the buffer it adds to.
TEST(TrainingKernels, AccumulatorAddsOrOverwritesAsNumpy) {
    std::vector<float> buffer = {1.5f, -2.0f, 0.25f, 4.0f, -0.5f, 3.0f},
                       value = {0.5f, 1.0f, -0.75f, 2.0f, 8.0f, -3.0f};
    struct AccRun {
        const char* what;
        int flag;  // -1: no flag input
        bool in_place;
    };
    for (const AccRun& r : std::vector<AccRun>{{"add", 0, false},
                                               {"overwrite", 1, false},
                                               {"no flag", -1, false},
                                               {"add into the buffer", 0, true},
                                               {"flag byte 2", 2, false}}) {
        SCOPED_TRACE(r.what);
        // The flag is pasted into the script as a number and tested with > 0, so -1 for a missing
        // flag adds, while 1 and 2 overwrite.
        const auto ref = corvane::testing_support::python_script(
            "acc_ref",
            "import numpy as np\n"
            "a = np.array([" +
                sce_list(buffer) +
                "], dtype=np.float32)\n"
                "b = np.array([" +
                sce_list(value) +
                "], dtype=np.float32)\n"
                "y = b if " +
                std::to_string(r.flag) +
                " > 0 else a + b\n"
                "print(' '.join(repr(float(v)) for v in y))\n");
        if (!ref) GTEST_SKIP() << "no /usr/bin/python3";
        ASSERT_EQ(ref->status, 0) << ref->out;
        const std::vector<double> want = sce_numbers(ref->out);
        // Fresh copies for each run, because the in-place run overwrites a and the next run must
        // start from the same buffer.
        std::vector<float> a = buffer, b = value, y(a.size(), -7.0f);
        // A missing flag is stored as 0 since a byte cannot hold -1; its tensor is then left out
        // of the wiring.
        std::vector<ai_u8> flag = {ai_u8(r.flag < 0 ? 0 : r.flag)}, done = {0};
        auto ta = rtfix::Tensor::make(a, LISIDUL_FORMAT_FLOAT, 1, 2, 1, 3);
        auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_FLOAT, 1, 2, 1, 3);
        auto tf = rtfix::Tensor::make(flag, LISIDUL_FORMAT_BOOL, 1, 1, 1, 1);
        auto td = rtfix::Tensor::make(done, LISIDUL_FORMAT_BOOL, 1, 1, 1, 1);
        // Both operands are vectors of the same type, so the conditional yields the chosen vector
        // itself and not a copy. In place, the output tensor thus lies over a's own memory.
        auto ty = rtfix::Tensor::make(r.in_place ? a : y, LISIDUL_FORMAT_FLOAT, 1, 2, 1, 3);
        rtfix::Layer<ai_layer_inplaceaccumulatorv2> l;
        if (r.flag < 0)
            l.wire({&ta, &tb}, {&td, &ty});
        else
            l.wire({&ta, &tb, &tf}, {&td, &ty});
        backward_inplaceaccumulatorv2(l.base());
        ASSERT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        // The status output began at 0, so a 1 shows that the kernel set it.
        EXPECT_EQ(done[0], 1);
        const std::vector<float>& got = r.in_place ? a : y;
        ASSERT_EQ(want.size(), got.size());
        // Numpy adds in float32 as well, and these values and their sums are exact in binary, so
        // no tolerance is needed.
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(double(got[i]), want[i]) << "element " << i;
    }
}

// Two separate refusals: a value of four elements against a buffer of six, then matching tensors
// whose status output is in float format.
TEST(TrainingKernels, AccumulatorRefusesMismatchedTensors) {
    std::vector<float> a(6, 1.0f), b(4, 1.0f), y(6, -7.0f);
    std::vector<ai_u8> done = {0};
    std::vector<float> float_done = {0.0f};
    auto ta = rtfix::Tensor::make(a, LISIDUL_FORMAT_FLOAT, 1, 2, 1, 3);
    auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 4);
    auto ty = rtfix::Tensor::make(y, LISIDUL_FORMAT_FLOAT, 1, 2, 1, 3);
    auto td = rtfix::Tensor::make(done, LISIDUL_FORMAT_BOOL, 1, 1, 1, 1);
    rtfix::Layer<ai_layer_inplaceaccumulatorv2> l;
    l.wire({&ta, &tb}, {&td, &ty});
    backward_inplaceaccumulatorv2(l.base());
    EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
    // A float status is refused too.
    std::vector<float> b6(6, 1.0f);
    auto tb6 = rtfix::Tensor::make(b6, LISIDUL_FORMAT_FLOAT, 1, 2, 1, 3);
    auto tfd = rtfix::Tensor::make(float_done, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 1);
    // A new layer, so the status read below cannot be left over from the first call.
    rtfix::Layer<ai_layer_inplaceaccumulatorv2> l2;
    l2.wire({&ta, &tb6}, {&tfd, &ty});
    backward_inplaceaccumulatorv2(l2.base());
    EXPECT_EQ(l2.l.status, AI_LAYER_STATUS_BAD_PARAMS);
    // Both calls were wired to the same y, so one look at the end covers both.
    for (float v : y) EXPECT_EQ(v, -7.0f);
    EXPECT_EQ(done[0], 0);
}

// dX = dY where X > 0, else 0, against numpy's np.where; zeros, negative zeros, NaN and tiny
// positives in X, and dX written over dY's own buffer.
TEST(TrainingKernels, ReluGradientEqualsNumpy) {
    const std::vector<float> x = {-2.5f, 0.0f, -0.0f, 1e-30f, 3.0f, -1e-30f, NAN, 0.75f, 4.0f, -1.0f, 2.0f, 0.5f};
    std::vector<float> dy(x.size());
    // The values run from -1.25 to 1.75. Negative ones matter: multiplying such a value by a 0
    // mask would give -0 where numpy gives +0.
    for (std::size_t i = 0; i < dy.size(); ++i) dy[i] = float(1.5 * std::cos(1.1 * double(i)) + 0.25);
    const auto ref = corvane::testing_support::python_script(
        "relu_grad_ref",
        "import numpy as np\n"
        "nan = float('nan')\n"
        "x = np.array([" + sce_list(x) + "], dtype=np.float32)\n"
        "dy = np.array([" + sce_list(dy) + "], dtype=np.float32)\n"
        "with np.errstate(invalid='ignore'):\n"
        "    d = np.where(x > 0, dy, np.float32(0))\n"
        "print(' '.join(repr(float(v)) for v in d))\n");
    if (!ref) GTEST_SKIP() << "no /usr/bin/python3";
    ASSERT_EQ(ref->status, 0) << ref->out;
    const std::vector<double> want = sce_numbers(ref->out);
    ASSERT_EQ(want.size(), x.size());
    // The second pass writes the result over the incoming gradient, so each element must be read
    // before its place is overwritten.
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "own buffer");
        // Copied afresh per pass, since the in-place pass destroys g.
        std::vector<float> g = dy, v = x, out(x.size(), -7.0f);
        auto tg = rtfix::Tensor::make(g, LISIDUL_FORMAT_FLOAT, 1, 3, 1, 4);
        auto tx = rtfix::Tensor::make(v, LISIDUL_FORMAT_FLOAT, 1, 3, 1, 4);
        auto to = rtfix::Tensor::make(in_place ? g : out, LISIDUL_FORMAT_FLOAT, 1, 3, 1, 4);
        rtfix::Layer<ai_layer_relugrad> l;
        l.wire({&tg, &tx}, {&to});
        backward_relugrad(l.base());
        ASSERT_EQ(l.l.status, AI_LAYER_STATUS_OK);
        const std::vector<float>& got = in_place ? g : out;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(double(got[i]), want[i]) << "element " << i << " x " << x[i];
            // -0.0 == 0.0 holds, so the comparison above cannot see a wrong sign on a zero; the
            // sign bit is checked on its own.
            EXPECT_FALSE(std::signbit(got[i]) && want[i] == 0.0) << "element " << i;
        }
    }
}

// Tensors of other counts or formats: BAD_PARAMS and dX untouched.
TEST(TrainingKernels, ReluGradientRefusesMismatchedTensors) {
    std::vector<float> g(6, 1.0f), x4(4, 1.0f), out(6, -7.0f);
    std::vector<ai_i32> xi(6, 1);
    auto tg = rtfix::Tensor::make(g, LISIDUL_FORMAT_FLOAT, 1, 2, 1, 3);
    auto tx4 = rtfix::Tensor::make(x4, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 4);
    auto txi = rtfix::Tensor::make(xi, LISIDUL_FORMAT_S32, 1, 2, 1, 3);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 2, 1, 3);
    // Each bad tensor differs from a valid one in one respect: tx4 has four elements instead of
    // six, txi has six but in an integer format.
    for (rtfix::Tensor* bad : {&tx4, &txi}) {
        rtfix::Layer<ai_layer_relugrad> l;
        l.wire({&tg, bad}, {&to});
        backward_relugrad(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
    }
    rtfix::Layer<ai_layer_relugrad> one_input;
    one_input.wire({&tg}, {&to});
    backward_relugrad(one_input.base());
    EXPECT_EQ(one_input.l.status, AI_LAYER_STATUS_BAD_PARAMS);
    // All three refused calls shared this output, so it is checked once after the last.
    for (float v : out) EXPECT_EQ(v, -7.0f);
}
