// The metrics pass and its figures: the accuracy report text, the metrics against numpy on fixed
// arrays, the integer comparison, dequantisation, the data checks and whole runs on a store.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "passes/backend/validation/metrics_computer.hpp"
#include "passes/backend/validation/non_finite.hpp"
#include "passes/backend/validation/validation_success_checker.hpp"
#include "passes/pass_registry.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/python_script.hpp"
#include "utilities/logger_writer.hpp"

namespace corvane {
namespace unity_test_metrics_computer {
namespace {

using json = nlohmann::ordered_json;
using testing_support::PassRun;

// Runs a numpy snippet; its stdout, or nullopt when python3 or numpy is missing or it fails.
std::optional<std::string> numpy(const std::string& code) {
    // The import is prepended here, so a snippet can use np at once. A failed import ends the
    // script with a non-zero status, which the next line turns into nullopt, and the callers then
    // skip instead of failing.
    const auto run = testing_support::python_script("metr", "import numpy as np\n" + code, std::nullopt, false);
    if (!run || run->status != 0) return std::nullopt;
    return run->out;
}

const AIFormat F32(AIFormatType::FLOAT, 32);
// One scale and one zero point, so the same pair holds for the whole tensor. A real value is s *
// (code - z): with s=0.1 and z=0, code 5 stands for 0.5.
AIFormat q(double s, std::int64_t z, int bits = 8, bool sign = true) {
    return AIFormat(sign ? AIFormatType::SIGNED : AIFormatType::UNSIGNED, bits, {s}, {AIZeroPoint(z)},
                    AIQuantizerType::UNIFORM);
}

// Holds an IR ready for the metrics pass: the store the outputs are put in, the report the figures
// end up in, and the pass itself, already initialised. A test then adds outputs and data and calls
// the pass, or single steps of it through mc().
struct MetricsRun : PassRun {
    MetricsRun() {
        context().set_option("general.command", "VALIDATE");
        context().set_option("validate.mode", "HOST");
        ir.set_input_output(make_owned<InputOutput>());
        // The report is built on the solution, so the solution must already be in the IR at this
        // point.
        ir.set_report(make_owned<Report>(context(), *ir.get_solution()));
        // An empty description to start with; outputs() replaces it when a test needs a model with
        // outputs.
        conf()["json_c_net_out"] = json::array();
        reinitialize();
    }
    // Runs at the end of the constructor, once the options, the store and the report are in place.
    // Outputs and data are added after this, so they reach the pass only when it loads or
    // executes, not when it is initialised.
    void reinitialize() {
        AIPass::clear();
        pass = pass_class("MetricsComputer").create();
        pass->initialize(ir);
    }
    // The registry hands out a plain AIPass, and the tests need the steps of the concrete class.
    // The cast is to a reference, so a pass of another type throws std::bad_cast instead of giving
    // a null pointer.
    MetricsComputer& mc() { return dynamic_cast<MetricsComputer&>(*pass); }
    InputOutput& store() { return *ir.get_input_output(); }
    // A reference into the solution's own config, so what outputs() writes here is what the pass
    // reads.
    json& conf() { return ir.get_solution()->get_c_config(); }
    Report& report() { return *ir.get_report(); }
    // A generated model with these outputs, described in JSON mode.
    void outputs(const std::vector<std::pair<std::string, AIFormat>>& outs) {
        // The names and formats then come from the config entries written below, so no real
        // generated model is needed.
        context().set_option("validate.val_from_json", true);
        json names = json::array(), fmts = json::array();
        // One loop fills both lists, which keeps names and formats at the same index; the order
        // given here is also the order in which the data arrays of a platform must be stored.
        for (const auto& [n, f] : outs) {
            names.push_back(n);
            fmts.push_back(f.to_ir());
        }
        // Three slots, with the names first and the formats last; the middle one stays empty. The
        // formats are repeated under a key of their own on the next line, so both entries must be
        // changed together.
        conf()["json_c_net_out"] = json::array({names, json::array(), fmts});
        conf()["m_out_puhenirs"] = fmts;
    }
    std::unique_ptr<AIPass> pass;
};

// The number of values has to equal the product of the shape: six values for {2, 3}.
NdArray f32(std::vector<float> v, NdShape s) { return NdArray::from_values<float>(v, s); }

// The JSON value stays null and the text is given ready-made, so the report tests depend on the
// layout alone and not on how a number is formatted. The flags choose the section (exp) and
// whether the lines are printed in place of name=value (custom).
std::shared_ptr<ValMetric> metric(const char* name, const char* desc, const char* value, bool exp, bool custom,
                                  std::vector<std::string> lines = {}) {
    return std::make_shared<ValMetric>(name, desc, json(), value, exp, custom, lines);
}

// Covers the four kinds of metric at once: plain ones share one line, custom ones print their own
// lines, and the experimental ones follow under a heading, again with the custom ones last. Blank
// lines and trailing blanks count, as the whole text is compared.
TEST(MetricsReportText, WorkedExampleByteForByte) {
    MetricsResult r;
    r.stats = {{"n_classes", 10}, {"n_samples", 10}, {"n_size", 10}};
    r.notes = {"computed against the provided ground truth values"};
    // Plain, custom and experimental metrics are all present, so a change in how they are grouped
    // shows up in the text.
    r.n_metrics = {metric("alpha", "", "0.981", false, false), metric("beta", "", "0.012", false, false),
                   metric("c", "", "", false, true, {"custom line 1", "custom line 2"}),
                   metric("delta", "delta description", "0.5", true, false), metric("epsilon", "eps", "3", true, false),
                   metric("z", "", "", true, true, {"zeta line"})};
    LoggerWriter writer({}, 120, false, 1);
    // Counts the writer calls apart from the text, since the same text could be produced by a
    // different split into calls.
    int calls = 0;
    MetricsComputer::_write_metrics(r, [&](const std::string& s) { ++calls, writer(s); },
                                    "Accuracy report #1 for the reference model");
    // The experimental descriptions are padded to the longest one: "delta description (delta)" has
    // 25 characters, so "eps (epsilon)" with its 13 gets 12 blanks before " : ". The rules are 100
    // dashes under the title and 60 under the experimental heading.
    const std::string expected = "\n"
                                 " Accuracy report #1 for the reference model\n"
                                 " " + std::string(100, '-') + "\n"
                                 " notes: - computed against the provided ground truth values\n"
                                 "        - 10 samples (10 items per sample)\n"
                                 "\n"
                                 "  alpha=0.981 beta=0.012 \n"
                                 " \n"
                                 " custom line 1\n"
                                 " custom line 2\n"
                                 "\n"
                                 "  Experimental metrics\n"
                                 "  " + std::string(60, '-') + "\n"
                                 "   delta description (delta) : 0.5\n"
                                 "   eps (epsilon)             : 3\n"
                                 " \n"
                                 "  zeta line\n";
    EXPECT_EQ(writer.str(), expected);
    // The expected text has 17 lines but 14 calls produce it, so some calls carry more than one
    // line.
    EXPECT_EQ(calls, 14);
    // The line on the samples is not only printed: it is added to the notes of the result passed
    // in, so writing a result changes it.
    EXPECT_EQ(r.notes.back(), "10 samples (10 items per sample)");

    // No metric at all and no experimental one: the metrics line is one blank, nothing follows.
    MetricsResult empty;
    // Neither n_classes nor a note is given; the sample count and size are enough, and the note
    // made from them then comes first after "notes:".
    empty.stats = {{"n_samples", 2}, {"n_size", 3}};
    LoggerWriter w2({}, 120, false, 1);
    MetricsComputer::_write_metrics(empty, [&](const std::string& s) { w2(s); }, "H");
    EXPECT_EQ(w2.str(), "\n H\n " + std::string(100, '-') + "\n notes: - 2 samples (3 items per sample)\n\n  \n");
}

TEST(ValMetricsFigures, FloatMetricsEqualNumpys) {
    // The per-layer example figures first: (1, 2, 3) against (1, 2, 5).
    {
        // The empty list asks for no extra metric, so the result holds just what is computed by
        // default.
        ValMetrics m("x-cross:o:1", std::vector<std::string>{}, false, 1);
        // The reference goes first and the prediction second, and the order matters for l2r, which
        // divides by the norm of the prediction: 2 / sqrt(1 + 4 + 25) = 0.36514837. Dividing by
        // the reference's norm, sqrt(14), would give about 0.5345. The rmse is sqrt(4 / 3) =
        // 1.1547005.
        const auto got = m(f32({1, 2, 3}, {1, 3}), f32({1, 2, 5}, {1, 3}), json(false));
        std::map<std::string, std::string> text;
        for (const auto& g : got) text[g->name()] = g->to_str();
        EXPECT_EQ(text.at("l2r"), "0.36514837");
        EXPECT_EQ(text.at("rmse"), "1.1547005");
        // These rows do not look like probabilities and no accuracy was asked for, so none is
        // computed.
        EXPECT_EQ(text.count("acc"), 0u);
    }
    const std::vector<float> r = {0.1f, -2.5f, 3.25f, 0.0f, 7.5f, -1.0f, 0.33f, 2.0f};
    const std::vector<float> p = {0.12f, -2.4f, 3.0f, 0.05f, 7.0f, -1.25f, 0.3f, 2.5f};
    // Asking for "snr" by name adds it after the seven default figures, which is why eight are
    // expected below.
    ValMetrics m("c-model:o:1", std::string("snr"), false, 2);
    const auto got = m(f32(r, {2, 4}), f32(p, {2, 4}), json(false));
    // Computed in float64 from values first rounded to float32, as the C++ side receives them; l2r
    // alone is taken in float32. The values are printed with repr, so no digits are lost on the
    // way back.
    const auto ref = numpy(
        "r = np.array([0.1, -2.5, 3.25, 0.0, 7.5, -1.0, 0.33, 2.0], np.float32).astype(np.float64)\n"
        "p = np.array([0.12, -2.4, 3.0, 0.05, 7.0, -1.25, 0.3, 2.5], np.float32).astype(np.float64)\n"
        "d = r - p\n"
        "r32, p32 = r.astype(np.float32), p.astype(np.float32)\n"
        "l2r = np.linalg.norm(p32 - r32) / (np.linalg.norm(p32) + np.finfo(np.float32).eps)\n"
        "vals = [np.sqrt(np.mean(d**2)), np.mean(np.abs(d)), l2r, np.mean(d), np.std(d),\n"
        "        1 - np.sum(d**2) / np.sum((r - r.mean())**2), r.dot(p) / np.linalg.norm(r) / np.linalg.norm(p),\n"
        "        10 * np.log10(np.sum(r**2) / np.sum(d**2))]\n"
        "print(' '.join(repr(float(v)) for v in vals))\n");
    // Skips only the comparison with numpy; the fixed figures at the top of the test have been
    // checked by then.
    if (!ref) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream in(*ref);
    // The order must match both the list printed by the snippet and the order of the returned
    // metrics, as all three are walked with one index.
    const char* names[] = {"rmse", "mae", "l2r", "mean", "std", "nse", "cos", "snr"};
    // An assertion and not an expectation, because the loop and the checks after it index up to
    // got[7].
    ASSERT_EQ(got.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        double want;
        in >> want;
        EXPECT_EQ(got[i]->name(), names[i]);
        // The tolerance is absolute for figures below 1 and relative above: 1e-6 for 0.5, but 2e-5
        // for a figure of 20.
        EXPECT_NEAR(got[i]->value().get<double>(), want, 1e-6 * std::max(1.0, std::fabs(want))) << names[i];
    }
    EXPECT_TRUE(got[7]->is_experimental());
    EXPECT_FALSE(got[0]->is_experimental());
}

TEST(ValMetricsFigures, ClassifierAccuracyNanFlagsAndIntegerSteps) {
    // Probability rows: the accuracy is computed unasked; 2 of 3 arg-maxes agree.
    ValMetrics m("c:o:1", std::vector<std::string>{}, false, 3);
    // The arg-maxes of the reference rows are 0, 1, 2 and those of the predicted rows 0, 0, 2, so
    // rows one and three agree: 2 / 3 = 66.67%. Each row sums to 1, which lets the data be taken
    // for a classifier's output.
    const auto got = m(f32({0.7f, 0.2f, 0.1f, 0.1f, 0.8f, 0.1f, 0.3f, 0.3f, 0.4f}, {3, 3}),
                       f32({0.6f, 0.3f, 0.1f, 0.5f, 0.4f, 0.1f, 0.1f, 0.2f, 0.7f}, {3, 3}), json(false));
    EXPECT_TRUE(m.is_classifier);
    ASSERT_EQ(got.front()->name(), "acc");
    EXPECT_EQ(got.front()->to_str(), "66.67%");
    // Regression values with NaN: flagged per side; a NaN against 0 and a number against an
    // infinity differ (they once read as 0 and passed the NaN), the figures over the rest.
    ValMetrics n("c:o:1", std::vector<std::string>{}, false, 1);
    // Of the three pairs only (1, 1.5) is finite on both sides; (NaN, 0) and (3, infinity) are
    // both counted as differing.
    const auto nan_got = n(f32({1.0f, NAN, 3.0f}, {1, 3}), f32({1.5f, 0.0f, INFINITY}, {1, 3}), json(false));
    EXPECT_FALSE(n.is_classifier);
    // Index 0 is the reference side and index 1 the prediction.
    EXPECT_TRUE(n.has_nan_inf[0]);
    EXPECT_TRUE(n.has_nan_inf[1]);
    EXPECT_EQ(nan_got[1]->name(), "mae");
    EXPECT_EQ(nan_got[1]->to_str(), "0.5");  // |1 - 1.5|, the one finite pair
    EXPECT_EQ(n.tally.differ, 2);
    // Zero-based position in the flattened values: element 0 is the finite pair, element 1 the NaN
    // against 0.
    EXPECT_EQ(n.tally.first_differ, 1);
    // Integer steps: the largest |r - p| as an integer, no int8 wrap-around (127 - -128 = 255).
    ValMetrics i("c:o:1", std::vector<std::string>{}, true);
    const auto lsb = i(NdArray::from_values<std::int8_t>({127, 0, -3}, {1, 3}),
                       NdArray::from_values<std::int8_t>({-128, 1, -3}, {1, 3}), json(false));
    ASSERT_EQ(lsb.size(), 1u);
    EXPECT_EQ(lsb[0]->name(), "max_lsb");
    EXPECT_EQ(lsb[0]->value().get<std::int64_t>(), 255);
}

// NaN meets NaN and an infinity the same one; anything else with a NaN or an infinity on one
// side differs.
TEST(NonFiniteComparison, PairsOfReferenceAndPrediction) {
    const float nan = std::nanf(""), inf = INFINITY;
    // Each rule is tried with the sides swapped where that makes a new case. The last row shows
    // that Finite says nothing about equality: -0.0 and 2.5 are far apart, yet both are finite, so
    // the pair is left to the ordinary figures.
    const struct {
        float ref, got;
        NonFinitePair want;
    } rows[] = {
        {nan, nan, NonFinitePair::Alike},    {inf, inf, NonFinitePair::Alike},     {-inf, -inf, NonFinitePair::Alike},
        {-inf, inf, NonFinitePair::Differ},  {inf, -inf, NonFinitePair::Differ},   {nan, 1.0f, NonFinitePair::Differ},
        {1.0f, nan, NonFinitePair::Differ},  {nan, inf, NonFinitePair::Differ},    {inf, 1.0f, NonFinitePair::Differ},
        {0.0f, -inf, NonFinitePair::Differ}, {1.0f, 1.0f, NonFinitePair::Finite},  {-0.0f, 2.5f, NonFinitePair::Finite},
    };
    for (const auto& r : rows)
        EXPECT_EQ(non_finite_pair(r.ref, r.got), r.want) << non_finite_value_text(r.ref) << " / " << non_finite_value_text(r.got);
    // By index: 0 and 5 are finite, 1 (NaN with NaN) and 2 (the same infinity) are alike, 3
    // (opposite infinities) and 4 (NaN against 3) differ. The three counts add up to the six
    // elements.
    const std::vector<float> ref = {1.0f, nan, inf, -inf, nan, 2.0f};
    const std::vector<float> got = {1.0f, nan, inf, inf, 3.0f, 2.0f};
    const NonFiniteTally t = tally_non_finite(ref, got);
    EXPECT_EQ(t.finite, 2);
    EXPECT_EQ(t.alike, 2);
    EXPECT_EQ(t.differ, 2);
    EXPECT_EQ(t.first_differ, 3);
    // The position in the line is first_differ, so it is counted from 0 over all samples and not
    // within one sample.
    EXPECT_EQ(non_finite_differ_line(t), "nan/inf: 2 element(s) a NaN or an infinity on one side only (first: element 3 "
                                         "of the values flattened samples first, reference -inf, predicted inf)");
}

// The figures over the elements finite on both sides equal numpy's over those elements; the
// non-finite ones alike are counted in a metric of their own, printed on lines of their own.
TEST(ValMetricsFigures, NonFiniteElementsAlikeAreLeftOutAndCounted) {
    // Elements 0, 2 and 4 are the finite pairs, with differences 0.25, -0.5 and 0. Their mae is
    // 0.75 / 3 = 0.25; dividing by all six elements would give 0.125, so a wrong divisor is
    // caught.
    const std::vector<float> r = {0.5f, NAN, 2.0f, INFINITY, -1.0f, -INFINITY};
    const std::vector<float> p = {0.25f, NAN, 2.5f, INFINITY, -1.0f, -INFINITY};
    ValMetrics m("c-model:o:1", std::vector<std::string>{}, false, 2);
    const auto got = m(f32(r, {2, 3}), f32(p, {2, 3}), json(false));
    const auto ref = numpy(
        "r = np.array([0.5, 2.0, -1.0]); p = np.array([0.25, 2.5, -1.0]); d = r - p\n"
        "l2r = np.linalg.norm((p - r).astype(np.float32)) / (np.linalg.norm(p.astype(np.float32)) + np.finfo(np.float32).eps)\n"
        "print(np.sqrt(np.mean(d**2)), np.mean(np.abs(d)), l2r, np.mean(d))\n");
    if (!ref) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream in(*ref);
    // Holds plain pointers into got, which keeps ownership and must outlive the map.
    std::map<std::string, const ValMetric*> by;
    for (const auto& g : got) by[g->name()] = g.get();
    for (const char* name : {"rmse", "mae", "l2r", "mean"}) {
        double want;
        in >> want;
        ASSERT_TRUE(by.count(name)) << name;
        EXPECT_NEAR(by.at(name)->value().get<double>(), want, 1e-6) << name;
    }
    ASSERT_TRUE(by.count(kNonFiniteMetric));
    const ValMetric& nf = *by.at(kNonFiniteMetric);
    EXPECT_TRUE(nf.is_custom());
    // With no differing pair first_differ is -1, since 0 would be a valid position.
    EXPECT_EQ(nf.value(), json({{"alike", 3}, {"differ", 0}, {"finite", 3}, {"first_differ", -1}}));
    EXPECT_EQ(nf.get_str(), std::vector<std::string>{"nan/inf: 3 element(s) alike on both sides (NaN and NaN, or the "
                                                     "same infinity), left out of the figures, computed over the 3 "
                                                     "finite one(s)"});
    // Finite data add no such metric.
    ValMetrics plain("c-model:o:1", std::vector<std::string>{}, false, 1);
    for (const auto& g : plain(f32({1, 2}, {1, 2}), f32({1, 2}, {1, 2}), json(false))) EXPECT_NE(g->name(), kNonFiniteMetric);
}

// The conversion picks its way by the format: one pair for all values, one pair per channel of the
// last axis, codes left as they are when the pairs belong to another axis, or a plain change of
// type. Each way leaves a note that starts with the given prefix, "r/" or "p/", telling the two
// sides apart.
TEST(MetricsComputerConvert, DequantisesEveryWidthAndEachChannelsPair) {
    std::vector<std::string> notes;
    // The scale is 2^-7, so the results are exact and can be compared with ==: (127 + 1) / 128 =
    // 1, (-1 + 1) / 128 = 0 and (0 + 1) / 128 = 0.0078125.
    const NdArray v = NdArray::from_values<std::int8_t>({127, -1, 0}, {1, 3});
    const NdArray out = MetricsComputer::_to_float32(v, q(0.0078125, -1), notes, "r/");
    EXPECT_EQ(out.to_doubles(), (std::vector<double>{1.0, 0.0, 0.0078125}));
    EXPECT_EQ(notes.back(), "r/int8 data are dequantized with s=0.0078125 zp=-1");
    // A 32-bit quantised output is dequantised too, not compared as raw codes.
    const NdArray w = NdArray::from_values<std::int32_t>({1000, -1000}, {1, 2});
    // The expected product is formed in float32 and only then widened; a product in double would
    // differ in its last digits and break the exact comparison.
    EXPECT_EQ(MetricsComputer::_to_float32(w, q(0.001, 0, 32), notes, "p/").to_doubles()[0], double(1000 * 0.001f));
    EXPECT_EQ(notes.back(), "p/int32 data are dequantized with s=0.001 zp=0");
    // Per channel (last axis): each channel's own pair.
    const AIFormat pc(AIFormatType::SIGNED, 8, {0.5, 2.0}, {AIZeroPoint(0), AIZeroPoint(1)}, AIQuantizerType::UNIFORM);
    const NdArray two = NdArray::from_values<std::int8_t>({4, 4, -2, 3}, {2, 2});
    EXPECT_EQ(MetricsComputer::_to_float32(two, pc, notes, "p/").to_doubles(), (std::vector<double>{2.0, 6.0, -1.0, 4.0}));
    // Two pairs, but no axis of length 2 in {1, 3}, so the pairs cannot be matched to anything and
    // an error is raised.
    const NdArray three = NdArray::from_values<std::int8_t>({1, 2, 3}, {1, 3});
    try {
        MetricsComputer::_to_float32(three, pc, notes, "p/");
        // Reached only if nothing was thrown; without it a conversion that went through would let
        // the test pass.
        ADD_FAILURE() << "no error";
    } catch (const ValParamError& e) {
        EXPECT_STREQ(e.what(), "E204(ValParamError): p/: 2 per-channel quantisation pairs for a last axis of 3");
    }
    // Pairs along another axis (an ONNX per-axis quantisation of axis 1): compared in codes.
    const NdArray by_rows = NdArray::from_values<std::int8_t>({1, 2, 3, -4}, {1, 2, 2, 1});
    EXPECT_EQ(MetricsComputer::_to_float32(by_rows, pc, notes, "p/").to_doubles(), (std::vector<double>{1, 2, 3, -4}));
    EXPECT_EQ(notes.back(), "p/int8 data are compared as codes (2 quantisation pairs along an axis other than the last)");
    // Plain integers are converted by value.
    MetricsComputer::_to_float32(NdArray::from_values<std::uint8_t>({3}, {1, 1}), AIFormat(AIFormatType::UNSIGNED, 8),
                                 notes, "r/");
    EXPECT_EQ(notes.back(), "r/uint8 data are converted to np.float32");
}

TEST(MetricsComputerCompute, FloatReferenceAgainstInt8OutputQuantisesAndClips) {
    MetricsRun run;
    // Maps the codes -128 to 127 onto 0 to 1, a usual range for probabilities.
    const AIFormat out_fmt = q(1.0 / 255, -128);
    run.outputs({{"out", out_fmt}});
    // Reads the formats of the outputs, which _compute_metrics needs to quantise the float
    // reference; here it is called without any stored data.
    run.mc()._load_data();
    // 10.0 is far above the int8 range: clipped to 127 (a wrap would give a huge step count).
    const NdArray ref = f32({0.0f, 0.5f, 10.0f}, {1, 3});
    const NdArray pred = NdArray::from_values<std::int8_t>({-128, 0, 127}, {1, 3});
    const MetricsResult res = run.mc()._compute_metrics(ref, pred, 1, 0, "x-cross", "X-cross");
    // Step count first, float figures after it: the reference is quantised for max_lsb, and the
    // prediction is dequantised for the others. The size is asserted because n_metrics[0] is read
    // next.
    ASSERT_GE(res.n_metrics.size(), 2u);
    EXPECT_EQ(res.n_metrics[0]->name(), "max_lsb");
    // The tie 127.5 goes to the even 128, hence code 0. Rounding down to 127 would give code -1
    // and a step count of 1.
    EXPECT_EQ(res.n_metrics[0]->value().get<std::int64_t>(), 0);  // rint(0.5 * 255) - 128 = 0
    EXPECT_EQ(res.desc, "X-cross #1");
    ASSERT_EQ(res.notes.size(), 3u);
    EXPECT_EQ(res.notes[0], "data type is different: r/float32 instead p/int8");
    EXPECT_EQ(res.notes[1], "p/int8 data are dequantized with s=0.00392156862745098 zp=-128");
    EXPECT_EQ(res.notes[2], "ACC metric is not computed (\"--classifier\" option can be used to force it)");
    EXPECT_EQ(res.stats.dump(), R"({"n_classes":3,"n_samples":1,"n_size":3})");
}

TEST(MetricsComputerData, ChecksEveryOutputBeforeReshapingAny) {
    MetricsRun run;
    run.outputs({{"a", F32}, {"b", F32}});
    run.store().set_data(IOType::OUTPUT, RunPlatform::TARGET_C, {f32({1, 2}, {1, 2}), f32({1, 2, 3}, {1, 3})});
    // Output 1 has two elements on both sides and differs in shape only, which is allowed; output
    // 2 has 4 against 3, which is not.
    run.store().set_data(IOType::OUTPUT, RunPlatform::USER_FILE, {f32({1, 2}, {2}), f32({1, 2, 3, 4}, {4})});
    ASSERT_TRUE(run.mc()._load_data());
    try {
        run.mc()._check_data();
        ADD_FAILURE() << "no error";
    } catch (const ValDataError& e) {
        EXPECT_STREQ(e.what(), "E203(ValDataError): different # of element (output 2): c/3 instead r/4");
    }
    // The first reference would have become {1, 2} had each output been reshaped as soon as it was
    // checked. Its old shape shows that a failure on a later output leaves the earlier ones alone.
    EXPECT_EQ((*run.mc()._ref_outs)[0].shape(), (NdShape{2}));  // untouched
    // Now the first output is the one that does not fit, 2 elements against 3, and the message
    // then carries no output number.
    run.store().set_data(IOType::OUTPUT, RunPlatform::USER_FILE, {f32({1, 2, 3}, {3}), f32({1}, {1})});
    // The references must be loaded again, as the pass works on what the last load took from the
    // store.
    run.mc()._load_data();
    try {
        run.mc()._check_data();
        ADD_FAILURE() << "no error";
    } catch (const ValDataError& e) {
        EXPECT_STREQ(e.what(), "E203(ValDataError): different # of element: c/2 instead r/3");
    }
}

TEST(MetricsComputerRun, NoDataGivesTheTwoLines) {
    MetricsRun run;
    run.outputs({{"out", F32}});
    ASSERT_TRUE(run.pass->has_to_be_executed());
    // UNCHANGED with a line in the report, not an error: having nothing to compare is a normal
    // end. The metrics stay without a value, which differs from an empty list of comparisons.
    EXPECT_EQ(run.pass->exec(), AIPassOutcome::UNCHANGED);
    EXPECT_EQ(run.report().validation_report(), "  \n No metrics are computed, ref data not available.\n");
    EXPECT_FALSE(run.report().metrics().cats.has_value());
    MetricsRun dry;
    dry.context().set_option("env._DRY_RUN", true);
    EXPECT_FALSE(dry.pass->has_to_be_executed());
}

TEST(MetricsComputerRun, TfliteReferenceIsComparedAsTheHostRunAndAllThreeComparisonsRunInOrder) {
    MetricsRun run;
    run.outputs({{"out", F32}});
    // The first axis of the data holds the samples, so a {2, 2} output with a batch size of 2 is 2
    // samples of 2 items.
    run.store().set_batch_size(2);
    run.store().set_data(IOType::OUTPUT, RunPlatform::TARGET_C, {f32({1, 2, 3, 4}, {2, 2})});
    // Stored by the TFLite reference runner; read as the host run.
    run.store().set_data(IOType::OUTPUT, RunPlatform::X86_TFLITE, {f32({1, 2, 3, 5}, {2, 2})});
    EXPECT_EQ(run.pass->exec(), AIPassOutcome::SUCCESS);
    const auto& cats = *run.report().metrics().cats;
    // Without outputs supplied by the user there is no ground truth for an accuracy report, so
    // only the cross comparison is made.
    ASSERT_EQ(cats.size(), 1u);
    EXPECT_EQ(cats[0].first, "x-cross");
    const std::string text = run.report().validation_report();
    // The first 27 characters are a blank line holding one space and the 24-character message with
    // its line end, so this checks that the text starts with them.
    EXPECT_EQ(text.substr(0, 27), " \nComputing the metrics...\n");
    EXPECT_NE(text.find(" Cross accuracy report #1 (reference vs C-model)\n"), std::string::npos);
    EXPECT_NE(text.find("        - 2 samples (2 items per sample)\n"), std::string::npos);
    EXPECT_EQ(cats[0].second[0].notes.back(), "2 samples (2 items per sample)");

    MetricsRun all;
    all.outputs({{"out", F32}});
    all.store().set_batch_size(1);
    all.store().set_data(IOType::OUTPUT, RunPlatform::TARGET_C, {f32({1, 2}, {1, 2})});
    // Stored flat as {2} against the C model's {1, 2}: the element counts agree, so it is reshaped
    // and compared.
    all.store().set_data(IOType::OUTPUT, RunPlatform::X86_TFLITE, {f32({1, 2}, {2})});
    // With all three sources present, each pair is compared once: C model and reference model
    // against the user's values, then the reference against the C model.
    all.store().set_data(IOType::OUTPUT, RunPlatform::USER_FILE, {f32({1, 3}, {1, 2})});
    EXPECT_EQ(all.pass->exec(), AIPassOutcome::SUCCESS);
    const auto& c3 = *all.report().metrics().cats;
    ASSERT_EQ(c3.size(), 3u);
    EXPECT_EQ(c3[0].first + c3[1].first + c3[2].first, "c-modelmodelx-cross");
    EXPECT_EQ(c3[0].second[0].desc, "host c-model #1");
    const std::string t = all.report().validation_report();
    const auto a = t.find("Accuracy report #1 for the generated host C-model");
    const auto b = t.find("Accuracy report #1 for the reference model");
    const auto c = t.find("Cross accuracy report #1");
    // npos is the largest value of its type, so a < b < c together with c being found proves that
    // all three titles are there.
    EXPECT_TRUE(a < b && b < c && c != std::string::npos) << t;
}

// The metrics of one comparison of the C model with the TFLite reference, then the verdict.
struct VerdictRun : MetricsRun {
    // Takes the C model's output first and the reference second, the other way round from
    // ValMetrics. The order inside is fixed: the metrics pass has to run before the checker, which
    // finds its figures in the report. A null expected error leaves the default threshold in
    // force.
    AIPassOutcome check(const NdArray& c_out, const NdArray& ref, const AIFormat& f, const json& expected = json()) {
        outputs({{"out", f}});
        context().set_option("validate.expected_error", expected);
        // The batch size is taken from the first axis, so c_out needs at least one axis.
        store().set_batch_size(c_out.shape()[0]);
        store().set_data(IOType::OUTPUT, RunPlatform::TARGET_C, {c_out});
        store().set_data(IOType::OUTPUT, RunPlatform::X86_TFLITE, {ref});
        // An expectation because the ASSERT macros return void and cannot be used in a function
        // that returns a value.
        EXPECT_EQ(pass->exec(), AIPassOutcome::SUCCESS);
        checker = pass_class("ValidationSuccessChecker").create();
        checker->initialize(ir);
        EXPECT_TRUE(checker->has_to_be_executed());
        return checker->exec();
    }
    std::unique_ptr<AIPass> checker;
};

TEST(ValidationSuccess, IntegerStepsAndL2rAgainstTheExpectedError) {
    const AIFormat i8 = q(0.1, 0);
    {
        VerdictRun run;  // one step off: within the default of 1 LSB
        // The codes 3 and 4 are one step apart, and a figure equal to the threshold still passes.
        run.check(NdArray::from_values<std::int8_t>({3, 5}, {1, 2}), NdArray::from_values<std::int8_t>({4, 5}, {1, 2}), i8);
        EXPECT_EQ(run.context().return_status, 0);
        EXPECT_EQ(run.report().global_val().metric, "max_lsb");
        EXPECT_EQ(run.report().global_val().value, 1.0);
        EXPECT_EQ(run.report().global_val().cat, "x-cross");
    }
    {
        VerdictRun run;  // two steps off: the command fails and says why
        run.check(NdArray::from_values<std::int8_t>({3, 5}, {1, 2}), NdArray::from_values<std::int8_t>({5, 5}, {1, 2}), i8);
        EXPECT_EQ(run.context().return_status, 1);
        EXPECT_NE(run.console.text().find("E: validation error above the expected one: x-cross output #1: max_lsb=2 > 1"),
                  std::string::npos)
            << run.console.text();
        // Against a TFLite engine's integer steps, the run says how to compare with the framework.
        const std::string hint = "the TFLite reference engine's int8 values can be steps off TensorFlow Lite Micro's";
        EXPECT_NE(run.console.text().find(hint), std::string::npos) << run.console.text();
        // rfind with position 0 can match only at the start, so the result 0 means that the
        // comment begins with the hint.
        EXPECT_EQ(run.report().comments().back().rfind(hint, 0), 0u);
    }
    {
        VerdictRun run;  // float: l2r 0.365 above the default 0.01
        // l2r divides by the norm of the C model's output, so it is 2 / sqrt(30) = 0.365 here; the
        // hint on int8 steps must not appear for float data.
        run.check(f32({1, 2, 5}, {1, 3}), f32({1, 2, 3}, {1, 3}), F32);
        EXPECT_EQ(run.context().return_status, 1);
        EXPECT_EQ(run.console.text().find("TFLite reference engine's int8 values"), std::string::npos);
        EXPECT_EQ(run.report().global_val().metric, "l2r");
        EXPECT_NEAR(run.report().global_val().value, 0.36514837, 1e-7);
    }
    {
        VerdictRun run;  // the same with a threshold of the largest of "0.1|0.4"
        // The larger of the two numbers counts: 0.365 is above 0.1 but below 0.4, so the same data
        // pass.
        run.check(f32({1, 2, 5}, {1, 3}), f32({1, 2, 3}, {1, 3}), F32, "0.1|0.4");
        EXPECT_EQ(run.context().return_status, 0);
    }
}

// NaN and infinities alike pass on the finite figures; one on a side only fails, named, even where
// the finite elements agree.
TEST(ValidationSuccess, NonFiniteElementsPassAlikeAndFailOnOneSide) {
    {
        VerdictRun run;
        // One finite pair is left and it is equal, so the figures are 0; the three alike elements
        // are reported but do not count against the run.
        run.check(f32({1, NAN, INFINITY, -INFINITY}, {1, 4}), f32({1, NAN, INFINITY, -INFINITY}, {1, 4}), F32);
        EXPECT_EQ(run.context().return_status, 0);
        EXPECT_NE(run.console.text().find("Validation passed"), std::string::npos) << run.console.text();
        EXPECT_NE(run.console.text().find("nan/inf: 3 element(s) alike on both sides"), std::string::npos)
            << run.console.text();
    }
    // Element 0 is 2 on both sides, so the finite figures are perfect in each row and the failure
    // can come only from element 1. The struct lists the C model's value first, while the message
    // names the reference first.
    const struct {
        float c, ref;
        const char* said;
    } rows[] = {
        {1.0f, NAN, "reference nan, predicted 1.0"},
        {NAN, 1.0f, "reference 1.0, predicted nan"},
        {INFINITY, -INFINITY, "reference -inf, predicted inf"},
        {NAN, 0.0f, "reference 0.0, predicted nan"},
    };
    for (const auto& r : rows) {
        VerdictRun run;
        run.check(f32({2, r.c}, {1, 2}), f32({2, r.ref}, {1, 2}), F32);
        EXPECT_EQ(run.context().return_status, 1) << r.said;
        EXPECT_NE(run.console.text().find(std::string("E: validation error: x-cross output #1: nan/inf: 1 element(s) a "
                                                      "NaN or an infinity on one side only (first: element 1 of the "
                                                      "values flattened samples first, ") +
                                          r.said + ")"),
                  std::string::npos)
            << run.console.text();
        EXPECT_EQ(run.console.text().find("Validation passed"), std::string::npos) << run.console.text();
    }
}

// A failed check on weights compressed with loss names the compression and how to check without it;
// a lossless run, or one within its bound, says nothing of it.
TEST(ValidationSuccess, ALossyCompressionIsNamedWhenTheCheckFails) {
    struct Case {
        const char* level;
        json expected;
        bool hint;
    };
    // The data give an l2r of 0.365: a null threshold means the default of 0.01 and a failure,
    // while "0.4" lets the same data pass. The hint needs both a failure and a lossy level, so the
    // last case stays silent although its level is "high".
    for (const Case& c : {Case{"high", json(), true}, Case{"medium", json(), true}, Case{"low", json(), true},
                          Case{"lossless", json(), false}, Case{"none", json(), false},
                          Case{"high", "0.4", false}}) {
        SCOPED_TRACE(std::string(c.level) + " " + c.expected.dump());
        VerdictRun run;
        // Set before check(), since the checker runs inside it.
        run.context().set_option("generate.compress", c.level);
        run.check(f32({1, 2, 5}, {1, 3}), f32({1, 2, 3}, {1, 3}), F32, c.expected);
        EXPECT_EQ(run.context().return_status, c.expected.is_null() ? 1 : 0);
        const std::string text = run.console.text();
        const std::string hint = std::string("the weights were compressed with loss (--compression ") + c.level + ":";
        EXPECT_EQ(text.find(hint) != std::string::npos, c.hint) << text;
        // The search for the shorter text also catches a hint that names another level than the
        // one set.
        EXPECT_EQ(text.find("compressed with loss") != std::string::npos, c.hint) << text;
        if (c.hint) {
            // The error has to come before its explanation. If the error were not printed at all,
            // find would return npos, the largest value, and the comparison would fail as well.
            EXPECT_LT(text.find("E: validation error above the expected one"), text.find(hint)) << text;
            ASSERT_FALSE(run.report().comments().empty());
            EXPECT_EQ(run.report().comments().back().rfind("the weights were compressed with loss", 0), 0u);
        }
    }
}

TEST(ValidationSuccess, ABadExpectedErrorIsRefusedAndNoMetricsIsNoVerdict) {
    // An underscore joins numbers just as '|' does, and the largest one is taken.
    EXPECT_EQ(ValidationSuccessChecker::expected_error(json("0.02_0.05")), 0.05);
    // Null means that no threshold was set. It is told apart from a number so that the checker can
    // fall back on its default for the kind of metric.
    EXPECT_EQ(ValidationSuccessChecker::expected_error(json()), std::nullopt);
    // A trailing separator leaves an empty part, which is refused like text, a negative number or
    // a value of the wrong type. The message shows the JSON form, so a string appears in its
    // quotes.
    for (const json& bad : {json("0.1|"), json("abc"), json(-1), json::array()}) {
        try {
            ValidationSuccessChecker::expected_error(bad);
            ADD_FAILURE() << bad.dump();
        } catch (const ValParamError& e) {
            EXPECT_EQ(std::string(e.what()), "E204(ValParamError): validate.expected_error: " + bad.dump() +
                                                 " is not a non-negative number (or numbers joined by '|')");
        }
    }
    // No metrics: no verdict, the run ends 0. With --no-exec-model and no reference outputs the
    // check compared nothing by the user's own choice, and says so as a warning (a CI log shows it).
    struct Case {
        json no_exec, valoutput;
        bool warned;
    };
    const std::string warning = "No validation error was checked: with --no-exec-model and no reference outputs "
                                "(-vo/--valoutput) the C model's outputs were compared with nothing";
    // Null stands for an option that is not set at all. The warning needs the flag to be true and
    // no reference outputs, where an empty list counts like an unset option; one file name is
    // enough to go back to the plain message.
    for (const Case& c : {Case{json(), json(), false}, Case{true, json(), true}, Case{true, json::array(), true},
                          Case{false, json(), false}, Case{true, json::array({"y.npy"}), false}}) {
        SCOPED_TRACE(c.no_exec.dump() + " " + c.valoutput.dump());
        MetricsRun run;
        if (!c.no_exec.is_null()) run.context().set_option("validate.no_exec_model", c.no_exec);
        if (!c.valoutput.is_null()) run.context().set_option("validate.valoutput", c.valoutput);
        // The metrics pass is not run here, so the checker meets a report without any comparison.
        auto checker = pass_class("ValidationSuccessChecker").create();
        checker->initialize(run.ir);
        EXPECT_EQ(checker->exec(), AIPassOutcome::UNCHANGED);
        EXPECT_EQ(run.context().return_status, 0);
        const std::string text = run.console.text();
        EXPECT_EQ(text.find(warning) != std::string::npos, c.warned) << text;
        // Exactly one of the two messages must appear, so the plain line is expected whenever the
        // warning is not.
        EXPECT_EQ(text.find("No validation error to check: no metrics were computed") != std::string::npos, !c.warned)
            << text;
    }
}

TEST(ResultsPrinterRun, PrintsTheSummaryOfTheComparisons) {
    VerdictRun run;
    // A threshold of 1.0 is above the l2r of 0.365, so the summary is printed after a check that
    // passed.
    run.check(f32({1, 2, 5}, {1, 3}), f32({1, 2, 3}, {1, 3}), F32, 1.0);
    auto printer = pass_class("ResultsPrinter").create();
    printer->initialize(run.ir);
    ASSERT_TRUE(printer->has_to_be_executed());
    // The earlier passes write to the same console; clearing it makes sure that the texts looked
    // for below come from the printer.
    run.console.clear();
    EXPECT_EQ(printer->exec(), AIPassOutcome::SUCCESS);
    const std::string text = run.console.text();
    EXPECT_NE(text.find("Evaluation report (summary)"), std::string::npos) << text;
    EXPECT_NE(text.find("X-cross #1"), std::string::npos) << text;
    EXPECT_NE(text.find("0.36514837"), std::string::npos) << text;
}

}  // namespace
}  // namespace unity_test_metrics_computer
}  // namespace corvane
