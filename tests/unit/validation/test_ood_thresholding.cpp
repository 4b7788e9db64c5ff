// The out-of-distribution detector's front end: the 101-candidate threshold search on hand-made
// prediction matrices, the two-decimal balanced accuracy, the decisions, the merge description
// that joins the classifiers to the main model, and the whole threshold pass on two hand-made
// ONNX classifiers run by ONNX Runtime, against numpy.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/input_output.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/base/solution.hpp"
#include "irs/report/report.hpp"
#include "passes/backend/ood/ood_evaluation.hpp"
#include "passes/frontend/ood_thresholding.hpp"
#include "passes/pass_registry.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::message_of;

// Scores of a single classifier, one sample per row. The size is read before the move, and an
// empty list gives the shape (0, 1) that the error check below uses.
NdArray column(std::vector<float> v) {
    const auto n = std::int64_t(v.size());
    return NdArray::from_values<float>(std::move(v), {n, 1});
}

TEST(OodThreshold, TheCandidateWhereBothRatesMeetTheFirstOnTies) {
    struct Case {
        const char* what;
        NdArray ind, ood;
        double bal, threshold;
    };
    // In the last case the row maxima are 0.95 and 0.8 against 0.3 and 0.2. The candidate 0.30
    // still lies below 0.3f, so 0.31 is the first that separates them. In the first case,
    // candidates below 0.5 give rates of 100 and 0, those above give 0 and 100, and 0.5 itself
    // gives 0 and 0: equal, hence chosen, with an accuracy of 0.
    const std::vector<Case> cases = {
        // A score equal to the candidate counts in neither rate.
        {"equal scores", column({0.5f}), column({0.5f}), 0.0, 0.5},
        // Every candidate from 0.11 to 0.89 separates: the lowest is taken.
        {"perfect separation", column({0.9f, 0.9f, 0.9f}), column({0.1f, 0.1f}), 100.0, 0.11},
        // Both rates the float32 value of 200/3 at 0.31 (0.3f lies just above 0.30).
        {"equal rates", column({0.2f, 0.6f, 0.8f}), column({0.1f, 0.3f, 0.7f}), 66.66666412353516, 0.31},
        // The score of a sample is the largest of its classifiers' values.
        {"two classifiers", NdArray::from_values<float>({0.1f, 0.95f, 0.8f, 0.2f}, {2, 2}),
         NdArray::from_values<float>({0.3f, 0.05f, 0.2f, 0.1f}, {2, 2}), 100.0, 0.31},
    };
    for (const Case& c : cases) {
        const auto r = ood::binary_thresholding_definition(c.ind.dim(0), c.ood.dim(0), c.ind, c.ood);
        // Compared exactly, without a tolerance: the accuracy must carry the float32 rounding of
        // the rates, 66.66666412353516 and not the double 66.66666666666667.
        EXPECT_EQ(r.bal_accuracy, c.bal) << c.what;
        EXPECT_EQ(r.threshold, c.threshold) << c.what;
    }
    // The threshold is the double product of the index and 0.01.
    const auto r = ood::binary_thresholding_definition(2, 2, column({0.415f, 0.9f}), column({0.405f, 0.1f}));
    // At 0.40 the score 0.405 is not below the candidate, so the rates are 100 and 50; at 0.41
    // both are 100. The product is 0.41000000000000003, so the literal 0.41 would fail this
    // comparison.
    EXPECT_EQ(r.threshold, 41 * 0.01);
    // An empty set has no rate, as the count of samples is the divisor. The search refuses it and
    // names both counts.
    EXPECT_EQ(message_of<ValDataError>([&] { ood::binary_thresholding_definition(0, 1, column({}), column({0.5f})); }),
              "the detector's threshold needs in- and out-of-distribution test samples: 0 and 1 given");
}

TEST(OodThreshold, AccuracyHasTwoDecimalsHalvesToEven) {
    // 12.125 and 12.375 are exact in binary and so true halves: the first goes down to the even
    // digit 2, the second up to the even digit 8. 91.6666 is no tie and rounds to the nearest.
    const std::vector<std::pair<double, double>> cases = {
        {87.5, 87.5}, {91.6666, 91.67}, {12.125, 12.12}, {12.375, 12.38}, {66.66666412353516, 66.67}, {100.0, 100.0}};
    for (const auto& [in, out] : cases) EXPECT_EQ(ood::round_two_decimals(in), out) << in;
}

TEST(OodThreshold, ADecisionPerValidationSampleInDistributionFirst) {
    // The rows are (0.2, 0.5) and (0.7, 0.1), then (0.5, 0.5) from the other set. Their maxima
    // 0.5, 0.7 and 0.5 against a threshold of 0.5 give false, true, false, since an equal score is
    // not above it.
    const json d = ood::decisions(NdArray::from_values<float>({0.2f, 0.5f, 0.7f, 0.1f}, {2, 2}),
                                  NdArray::from_values<float>({0.5f, 0.5f}, {1, 2}), 0.5);
    EXPECT_EQ(d, json::parse("[[false], [true], [false]]"));
}

TEST(OodMergeDescription, ClassifiersReadTheMainOutputAndEveryScoreIsAnOutput) {
    testing_support::PassRun run;
    // The test creates no such file: this pass works from the model list, and the option being set
    // is enough to open its gate.
    run.context().set_option("generate.ood", "data.npz");
    MergeInfo& merge = run.ir.get_merge_info_instance();
    merge.merge_models = json::array({"main.tflite", "c1.onnx", "c2.onnx"});
    // An entry left from before, pointing at a model 5 that is not in the list of three. It must
    // be gone afterwards, so the pass has to replace the outputs and not append to them.
    merge.merge_outputs = json::array({json{{"Output_model", 5}, {"Output_layer", 5}}});
    auto pass = pass_class("MergeInfoOOD").create();
    pass->initialize(run.ir);
    ASSERT_TRUE(pass->has_to_be_executed());
    ASSERT_EQ(pass->exec(), AIPassOutcome::SUCCESS);
    // Only the main model takes an input of the merged network; the classifiers get theirs through
    // the connections.
    EXPECT_EQ(merge.merge_inputs, json::parse(R"([{"Input_model":0,"Input_layer":0}])"));
    // The main output first, then every classifier's: the decision takes the largest of all
    // the classifiers' scores, as the threshold was chosen.
    EXPECT_EQ(merge.merge_outputs.dump(),
              R"([{"Output_model":0,"Output_layer":0},{"Output_model":1,"Output_layer":0},{"Output_model":2,"Output_layer":0}])");
    // A connection is a pair of source and destination, with models numbered by their place in
    // merge_models. Output 0 of model 0 feeds both classifiers. Comparing the dumped text also
    // fixes the order of the keys.
    EXPECT_EQ(merge.merge_connections.dump(),
              R"([[{"Output_model":0,"Output_layer":0},{"Input_model":1,"Input_layer":0}],)"
              R"([{"Output_model":0,"Output_layer":0},{"Input_model":2,"Input_layer":0}]])");
    // Without generate.ood the gate stays closed.
    testing_support::PassRun plain;
    auto skipped = pass_class("MergeInfoOOD").create();
    skipped->initialize(plain.ir);
    EXPECT_FALSE(skipped->has_to_be_executed());
}

TEST(OodThresholdingPass, TwoOnnxClassifiersGiveNumpysThresholdAccuracyAndDecisions) {
    testing_support::TempDir dir;
    // The script writes two small sigmoid classifiers and the sample file, then works out the
    // expected results on its own. The seed is fixed, so the draws repeat from run to run. The
    // text passes through fmt::format, so a brace in it starts a field: a Python dict written with
    // braces would have to double them.
    const std::string script = fmt::format(R"(import sys
sys.path.insert(0, "{fixtures}")
import numpy as np
from onnx import helper, TensorProto, numpy_helper
import onnx_fixture_util
out = "{out}"
rng = np.random.default_rng(7)
for k in range(2):
    w = rng.normal(size=(4, 1)).astype(np.float32)
    onnx_fixture_util.save(out, "c%d" % k,
        [helper.make_node("MatMul", ["x", "w"], ["m"]), helper.make_node("Sigmoid", ["m"], ["y"])],
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 1])],
        [numpy_helper.from_array(w, "w")])
    np.save(out + "/w%d.npy" % k, w)
d = dict(x_test_ind=rng.normal(1.0, 1.0, size=(40, 4)).astype(np.float32),
         x_test_ood=rng.normal(-1.0, 1.0, size=(30, 4)).astype(np.float32),
         inputs_bcs_ind=rng.normal(1.0, 1.0, size=(7, 4)).astype(np.float32),
         inputs_bcs_ood=rng.normal(-1.0, 1.0, size=(5, 4)).astype(np.float32))
np.savez(out + "/ood.npz", **d)
ws = [np.load(out + "/w%d.npy" % k) for k in range(2)]
def pred(x):
    return np.hstack([(1.0 / (1.0 + np.exp(-(x @ w).astype(np.float64)))).astype(np.float32) for w in ws])
ind, ood = pred(d["x_test_ind"]).max(axis=1), pred(d["x_test_ood"]).max(axis=1)
steps = np.arange(0.0, 1.01, 0.01)
tpr = np.zeros((101, 1), np.float32); tnr = np.zeros((101, 1), np.float32)
for i in range(101):
    tpr[i] = np.sum(ind > steps[i]) / len(ind) * 100.0
    tnr[i] = np.sum(ood < steps[i]) / len(ood) * 100.0
j = int(np.argmin(np.abs(tpr - tnr)))
th = j * 0.01
print(repr(th), repr(round((float(tpr[j]) + float(tnr[j])) / 2.0, 2)))
v = np.concatenate([pred(d["inputs_bcs_ind"]), pred(d["inputs_bcs_ood"])]).max(axis=1)
print(" ".join("1" if s > th else "0" for s in v))
)",
                                           fmt::arg("fixtures", CORVANE_FIXTURES_DIR "/onnx"),
                                           fmt::arg("out", dir.path().string()));
    const auto ref = testing_support::python_script("oodth", script);
    // Besides a missing interpreter or a failed script, a missing sample file also leads to a
    // skip, as there is then nothing for the pass to read.
    if (!ref || !ref->exited_with(0) || !fs::exists(dir.path() / "ood.npz"))
        GTEST_SKIP() << "python3 with numpy and onnx absent: " << (ref ? ref->out : "");
    std::istringstream lines(ref->out);
    double threshold = 0, accuracy = 0;
    // Reads in the order the script prints: threshold and accuracy on the first line, then one 0
    // or 1 per validation sample up to the end.
    lines >> threshold >> accuracy;
    std::vector<bool> expected;
    for (std::string f; lines >> f;) expected.push_back(f == "1");
    // Seven in-distribution and five out-of-distribution validation samples.
    ASSERT_EQ(expected.size(), 12u) << ref->out;

    testing_support::PassRun run;
    run.context().set_option("generate.ood", (dir.path() / "ood.npz").string());
    MergeInfo& merge = run.ir.get_merge_info_instance();
    // The classifiers start at the second entry. The main model's file does not exist here, and
    // the pass must still succeed: the samples are already classifier inputs, four values wide.
    merge.merge_models = json::array({"main.tflite", (dir.path() / "c0.onnx").string(), (dir.path() / "c1.onnx").string()});
    auto pass = pass_class("OODThresholding").create();
    pass->initialize(run.ir);
    ASSERT_TRUE(pass->has_to_be_executed());
    ASSERT_EQ(pass->exec(), AIPassOutcome::SUCCESS);
    const OodInfo& info = run.ir.get_ood_info_instance();
    // Exact equality is fair because both sides multiply the index by 0.01, and Python's repr
    // prints a double so that it reads back unchanged.
    EXPECT_EQ(info.threshold, threshold);
    // Just the detector's own figure, rounded to two decimals; with no second entry the accuracy
    // table shows its baseline as n/a.
    EXPECT_EQ(info.metrics_ood, json::array({accuracy}));
    // One single-element array per sample, the same nesting that ood::decisions returns.
    json want = json::array();
    for (bool b : expected) want.push_back(json::array({b}));
    EXPECT_EQ(info.validation_set.m_output_1, want);
}

// The detector's whole road on a main ONNX model and two ONNX classifiers fed by its output:
// the threshold from the held-out samples, the merge description, then the merged run's
// decision on the validation inputs, against numpy.
TEST(OodDetectorRoad, TheMergedRunsDecisionIsNumpysOverBothClassifiers) {
    testing_support::TempDir dir;
    // The test samples for the threshold are features, that is the main model's Relu output of
    // width 3, because the classifiers read that output. The inputs in x.bin are raw, of width 4,
    // and go through the main model first. The file is bare float32 data without a header: 9 * 4 *
    // 4 = 144 bytes.
    const std::string script = fmt::format(R"(import sys
sys.path.insert(0, "{fixtures}")
import numpy as np
from onnx import helper, TensorProto, numpy_helper
import onnx_fixture_util
out = "{out}"
rng = np.random.default_rng(11)
def model(name, k, n, act, w):
    onnx_fixture_util.save(out, name, [helper.make_node("MatMul", ["x", "w"], ["m"]), helper.make_node(act, ["m"], ["y"])],
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", k])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", n])], [numpy_helper.from_array(w, "w")])
wm = rng.normal(size=(4, 3)).astype(np.float32)
wc = [rng.normal(size=(3, 1)).astype(np.float32) for _ in range(2)]
model("main", 4, 3, "Relu", wm)
for k in range(2):
    model("c%d" % k, 3, 1, "Sigmoid", wc[k])
feat = lambda x: np.maximum(x @ wm, 0).astype(np.float32)
d = dict(x_test_ind=feat(rng.normal(1.0, 1.0, size=(40, 4)).astype(np.float32)),
         x_test_ood=feat(rng.normal(-1.0, 1.0, size=(30, 4)).astype(np.float32)),
         inputs_bcs_ind=rng.normal(size=(2, 3)).astype(np.float32),
         inputs_bcs_ood=rng.normal(size=(2, 3)).astype(np.float32))
np.savez(out + "/ood.npz", **d)
score = lambda f: np.hstack([(1.0 / (1.0 + np.exp(-(f @ w).astype(np.float64)))).astype(np.float32) for w in wc]).max(axis=1)
ind, ood = score(d["x_test_ind"]), score(d["x_test_ood"])
steps = np.arange(0.0, 1.01, 0.01)
tpr = np.zeros((101, 1), np.float32); tnr = np.zeros((101, 1), np.float32)
for i in range(101):
    tpr[i] = np.sum(ind > steps[i]) / len(ind) * 100.0
    tnr[i] = np.sum(ood < steps[i]) / len(ood) * 100.0
th = int(np.argmin(np.abs(tpr - tnr))) * 0.01
x = rng.normal(size=(9, 4)).astype(np.float32)
x.tofile(out + "/x.bin")
print(repr(th))
print(" ".join("1" if s > th else "0" for s in score(feat(x))))
)",
                                           fmt::arg("fixtures", CORVANE_FIXTURES_DIR "/onnx"),
                                           fmt::arg("out", dir.path().string()));
    const auto ref = testing_support::python_script("oodroad", script);
    // x.bin is written after the sample file, so its presence implies both.
    if (!ref || !ref->exited_with(0) || !fs::exists(dir.path() / "x.bin"))
        GTEST_SKIP() << "python3 with numpy and onnx absent: " << (ref ? ref->out : "");
    std::istringstream lines(ref->out);
    double threshold = 0;
    lines >> threshold;
    // Bytes and not std::vector<bool>, whose packed storage has no data() to build the Bool array
    // from at the end.
    std::vector<std::uint8_t> expected;
    for (std::string f; lines >> f;) expected.push_back(f == "1" ? 1 : 0);
    ASSERT_EQ(expected.size(), 9u) << ref->out;

    testing_support::PassRun run;
    run.context().set_option("general.command", "VALIDATE");
    run.context().set_option("generate.ood", (dir.path() / "ood.npz").string());
    run.ir.set_input_output(make_owned<InputOutput>());
    run.ir.set_report(make_owned<Report>(run.context(), *run.ir.get_solution()));
    MergeInfo& merge = run.ir.get_merge_info_instance();
    // The main model has to come first: the merge description takes model 0 as the source of the
    // classifiers' inputs.
    for (const char* m : {"main", "c0", "c1"}) merge.merge_models.push_back((dir.path() / (std::string(m) + ".onnx")).string());
    // Both passes leave their results in the shared ir, the threshold and the wiring of the
    // models, so they come before the merged run.
    for (const char* name : {"OODThresholding", "MergeInfoOOD"}) {
        auto pass = pass_class(name).create();
        pass->initialize(run.ir);
        ASSERT_TRUE(pass->has_to_be_executed()) << name;
        ASSERT_EQ(pass->exec(), AIPassOutcome::SUCCESS) << name;
    }
    EXPECT_EQ(run.ir.get_ood_info_instance().threshold, threshold);
    std::ifstream xin(dir.path() / "x.bin", std::ios::binary);
    // The stream-buffer iterator copies raw bytes; a formatted read would skip bytes that look
    // like white space and shorten the data. The extra parentheses keep the line from being parsed
    // as a function declaration.
    std::vector<char> x((std::istreambuf_iterator<char>(xin)), std::istreambuf_iterator<char>());
    run.ir.get_input_output()->set_data(IOType::INPUT, RunPlatform::USER_FILE,
                                        {NdArray::from_bytes(DType::Float32, {9, 4}, x.data(), x.size())});
    auto runner = pass_class("MergeRunner").create();
    runner->initialize(run.ir);
    ASSERT_TRUE(runner->has_to_be_executed());
    ASSERT_EQ(runner->exec(), AIPassOutcome::SUCCESS);
    const auto& outs = run.ir.get_input_output()->get_data(IOType::OUTPUT, RunPlatform::X86_PYTHON);
    // The description lists three outputs, the main one and two scores, but the run leaves two:
    // the scores are reduced to one decision per sample.
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[0].shape(), (NdShape{9, 3}));
    // The expected flags use the same strict comparison of the highest score, on the features of
    // the raw inputs.
    EXPECT_EQ(outs[1], NdArray::from_bytes(DType::Bool, {9, 1}, expected.data(), expected.size()));
}

TEST(OodThresholdingPass, WithoutItsDataOrClassifiersItStopsWithTheReason) {
    testing_support::PassRun run;
    // The option opens the gate but names no file, so the fault shows up in exec and not as a
    // silent skip.
    run.context().set_option("generate.ood", true);
    run.ir.get_merge_info_instance().merge_models = json::array({"main.tflite"});
    auto pass = pass_class("OODThresholding").create();
    pass->initialize(run.ir);
    ASSERT_TRUE(pass->has_to_be_executed());
    // The model list holds no classifier either; the message reported is the one about the
    // samples.
    EXPECT_EQ(message_of<ValParamError>([&] { pass->exec(); }),
              "the out-of-distribution detector needs its test and validation samples: a .npz file holding x_test_ind, "
              "x_test_ood, inputs_bcs_ind and inputs_bcs_ood");
}

// The generated C decision, built and run: the highest score over the classifiers, strictly
// above the threshold (the very double the search chose: 0.41 is 0.41000000000000003).
TEST(OodCDecision, TheHighestScoreAboveTheThresholdEqualGivesFalse) {
    testing_support::TempDir dir;
    const double threshold = 41 * 0.01;
    // The first text is the header and the second the source. The name given here must agree with
    // the file names below and with the name passed to c_decisions.
    const auto texts = ood::decision_c_sources("net", 2, threshold);
    testing_support::write_text(dir.path() / "net_ood.h", texts[0]);
    testing_support::write_text(dir.path() / "net_ood.c", texts[1]);
    struct Case {
        const char* what;
        float a, b;
        bool in_distribution;
    };
    // The cast rounds down, so this score must give false. The next float32 up already lies above
    // the double threshold, so the last two cases enclose it with no float32 value between them.
    const float t = float(threshold);  // 0.41f lies below 0.41000000000000003
    const std::vector<Case> cases = {
        {"both below", 0.1f, 0.2f, false},
        {"the second decides", 0.1f, 0.9f, true},
        {"the first decides", 0.9f, 0.1f, true},
        {"float32 nearest the threshold is below it", t, t, false},
        {"the next float32 up is above it", std::nextafter(t, 1.0f), 0.0f, true},
    };
    // Turns the cases round, from one row per sample to one list per classifier, the form in which
    // c_decisions takes the scores.
    std::vector<float> a, b;
    for (const Case& c : cases) a.push_back(c.a), b.push_back(c.b);
    const auto n = std::int64_t(cases.size());
    const NdArray flags = ood::c_decisions(dir.path(), "net",
                                           {NdArray::from_values<float>(a, {n, 1}), NdArray::from_values<float>(b, {n, 1})},
                                           dir.path() / "build");
    // Asserted first, since the loop reads one flag per case.
    ASSERT_EQ(flags.shape(), (NdShape{n, 1}));
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(flags.get(std::int64_t(i)) != 0, cases[i].in_distribution) << cases[i].what;
    // A threshold of exactly 0.5: a score of 0.5 is not above it.
    const auto half = ood::decision_c_sources("half", 1, 0.5);
    testing_support::write_text(dir.path() / "half_ood.h", half[0]);
    testing_support::write_text(dir.path() / "half_ood.c", half[1]);
    // One classifier with two samples, 0.5 and a value just above it. The build directory is the
    // one used before, now with sources under another name.
    const NdArray h = ood::c_decisions(dir.path(), "half", {NdArray::from_values<float>({0.5f, 0.50001f}, {2, 1})},
                                       dir.path() / "build");
    EXPECT_EQ(h.get(0), 0.0);
    EXPECT_EQ(h.get(1), 1.0);
}

// Codes of quantised classifiers, read by their real value (code - zero) * scale in float32, next
// to a float32 score: int8 (1/256, -128), uint8 (1/128, 128 written back from its byte), float.
TEST(OodCDecision, QuantisedScoresAreComparedByTheirRealValue) {
    testing_support::TempDir dir;
    // The third entry keeps its default format, which serves for the float32 scores.
    std::vector<ood::ScoreFormat> formats(3);
    // The scale is passed as the text of a C float literal. Code -128 stands for 0, and code 127
    // for 255 / 256.
    formats[0] = {ood::ScoreFormat::INT8, "0.00390625f", -128};
    // A scale of 1/128 around 128 makes code 0 stand for -1.0, so a zero in this column cannot
    // decide a case.
    formats[1] = {ood::ScoreFormat::UINT8, "0.0078125f", 128};
    const auto texts = ood::decision_c_sources("q", 3, 0.5, formats);
    // The scores come in as untyped pointers because their element types differ from classifier to
    // classifier.
    EXPECT_NE(texts[0].find("int ai_q_ood_decision(const void* const scores[AI_Q_OOD_CLASSIFIERS]);"),
              std::string::npos)
        << texts[0];
    testing_support::write_text(dir.path() / "q_ood.h", texts[0]);
    testing_support::write_text(dir.path() / "q_ood.c", texts[1]);
    struct Case {
        const char* what;
        std::int8_t a;
        std::uint8_t b;
        float c;
        bool in_distribution;
    };
    // Traced by (code - zero) * scale: int8 code 0 is 128 / 256 = 0.5 and code 1 is 129 / 256 =
    // 0.50390625; uint8 code 192 is 64 / 128 = 0.5 and 193 is 65 / 128 = 0.5078125. In the fifth
    // case int8 code -28 is 100 / 256 = 0.390625 and uint8 code 100 is -28 / 128 = -0.21875, so
    // the highest value is 0.390625 although the bare code 100 exceeds 0.5.
    const std::vector<Case> cases = {
        {"int8 code 0 is 0.5: not above", 0, 0, 0.0f, false},
        {"int8 code 1 is above", 1, 0, 0.0f, true},
        {"uint8 code 192 is 0.5: not above", -128, 192, 0.0f, false},
        {"uint8 code 193 is above", -128, 193, 0.0f, true},
        {"codes read as numbers would be above; their real values are not", 100 - 128, 100, 0.1f, false},
        {"the float score decides", -128, 0, 0.75f, true},
    };
    std::vector<std::int8_t> a;
    std::vector<std::uint8_t> b;
    std::vector<float> c;
    for (const Case& k : cases) a.push_back(k.a), b.push_back(k.b), c.push_back(k.c);
    const auto n = std::int64_t(cases.size());
    // The arrays follow the order of the formats, and their element types have to match them:
    // int8, uint8, float32.
    const NdArray flags = ood::c_decisions(dir.path(), "q",
                                           {NdArray::from_values<std::int8_t>(a, {n, 1}),
                                            NdArray::from_values<std::uint8_t>(b, {n, 1}),
                                            NdArray::from_values<float>(c, {n, 1})},
                                           dir.path() / "build");
    ASSERT_EQ(flags.shape(), (NdShape{n, 1}));
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(flags.get(std::int64_t(i)) != 0, cases[i].in_distribution) << cases[i].what;
}

// The samples are checked before any classifier runs: each fault named with its set.
TEST(OodSamples, ChecksNameTheSetAtFault) {
    // Builds a set of the given shape filled with 0.5, as these checks turn on shapes and not on
    // values. The element count is the product of the axes, so (0, 3) gives an empty array that
    // still has a sample shape.
    const auto a = [](NdShape shape) {
        std::int64_t n = 1;
        for (auto d : shape) n *= d;
        return NdArray::from_values<float>(std::vector<float>(std::size_t(n), 0.5f), shape);
    };
    struct Case {
        const char* what;
        NdShape ind, ood, vind, vood;
        std::string error;  // empty: accepted
    };
    // The first case has no out-of-distribution validation sample and is accepted, while an empty
    // x_test_ood is refused: the threshold search divides by the number of test samples. Sample
    // shapes are compared without the first axis, so (1, 2, 2) counts as (2, 2) against the (3,)
    // of x_test_ind.
    const std::vector<Case> cases = {
        {"good", {4, 3}, {2, 3}, {1, 3}, {0, 3}, ""},
        {"one axis only", {4}, {2, 3}, {1, 3}, {1, 3},
         "the detector's samples: x_test_ind of float32 (4,) is not a set of samples (numbers, one sample per row of the "
         "first axis)"},
        {"validation samples of another shape", {4, 3}, {2, 3}, {1, 3}, {1, 2, 2},
         "the detector's samples: x_test_ind holds samples of shape (3,), inputs_bcs_ood of shape (2, 2)"},
        {"no out-of-distribution test sample", {4, 3}, {0, 3}, {1, 3}, {1, 3},
         "the detector's samples: x_test_ood holds no sample: the threshold needs in- and out-of-distribution test "
         "samples"},
    };
    for (const Case& c : cases) {
        // A new record per case, with the four sets filled in, so nothing carries over from the
        // case before.
        OodInfo info;
        info.x_test_ind = a(c.ind);
        info.x_test_ood = a(c.ood);
        info.validation_set.inputs_bcs_ind = a(c.vind);
        info.validation_set.inputs_bcs_ood = a(c.vood);
        if (c.error.empty())
            EXPECT_NO_THROW(ood::check_samples(info)) << c.what;
        else
            EXPECT_EQ(message_of<ValDataError>([&] { ood::check_samples(info); }), c.error) << c.what;
    }
}

}  // namespace
}  // namespace corvane
