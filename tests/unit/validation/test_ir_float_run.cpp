// The float run of the imported graph on the shared models TFLite Micro's reference data cover:
// every model whose layers all have a float run gives the framework's outputs on the framework's
// inputs (float models within float32 rounding; int8 models within their quantisation, their
// outputs compared as real values), and a model with a layer class without a float run is
// refused by name before anything runs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <span>
#include <map>
#include <random>
#include <sstream>
#include <cstring>
#include <string>
#include <vector>

#include "irs/base/ai_intermediate_representation.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_description.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/float_run.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "passes/backend/validation/ir_float_reference.hpp"
#include "passes/backend/validation/l2r_computer.hpp"
#include "passes/backend/validation/tflite_runner.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/detection_fixture.hpp"
#include "unit/support/generated_host_main.hpp"
#include "unit/support/rt_manifest.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/dtype.hpp"
#include "utilities/quantization.hpp"
#include "utilities/reference_runners.hpp"
#include "utilities/subprocess.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);

NdArray tensor_of(const fs::path& file, const std::map<std::string, std::string>& row) {
    const auto dtype = dtype_from_name(row.at("dtype"));
    if (!dtype) throw ValueError("dtype " + row.at("dtype"));
    NdShape shape;
    std::string s = row.at("shape");
    for (std::size_t start = 0; !s.empty() && start <= s.size();) {
        const std::size_t end = s.find(',', start);
        shape.push_back(std::stoll(s.substr(start, end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    const std::string bytes = testing_support::slurp(file);
    return NdArray::from_bytes(*dtype, shape, bytes.data(), bytes.size());
}

// Real values of an output tensor of the manifest (codes dequantised with its pair).
std::vector<double> real_of(const NdArray& a, const std::map<std::string, std::string>& row) {
    const double scale = std::stod(row.at("scale"));
    const double zero = std::stod(row.at("zero_point"));
    std::vector<double> v = a.to_doubles();
    if (scale != 0.0 && a.dtype() != DType::Float32)
        for (double& x : v) x = (x - zero) * scale;
    return v;
}

TEST(IrFloatRun, SharedModelsGiveTheFrameworksOutputsOrAreRefusedByName) {
    const fs::path reference = kModels / "reference";
    if (!fs::exists(reference / "MANIFEST.tsv")) GTEST_SKIP() << "no shared reference data";
    const auto manifest = rtdata::read_tsv(reference / "MANIFEST.tsv");
    // model -> seed 1's rows
    std::map<std::string, std::vector<std::map<std::string, std::string>>> rows;
    for (const auto& r : manifest)
        if (r.at("seed") == "1") rows[r.at("model")].push_back(r);
    int run = 0, refused = 0, float_models = 0, int8_models = 0;
    double worst_float = 0, worst_int8 = 0;
    std::vector<std::string> ran;
    std::string int8_figures, refusals;
    for (const auto& [model, tensors] : rows) {
        SCOPED_TRACE(model);
        const fs::path file = kModels / "tflite" / model;
        if (!fs::exists(file)) continue;
        testing_support::PassRun pass_run;
        std::unique_ptr<AIIntermediateRepresentation> ir;
        try {
            ir = import_tflite_for_float_reference(pass_run.context(), file.string());
        } catch (const NotImplementedError&) {
            continue;  // operators the importer does not take yet
        }
        AIGraph& graph = *ir->get_network()->get_graph();
        std::vector<NdArray> inputs;
        std::vector<std::map<std::string, std::string>> outs;
        for (const auto& t : tensors) {
            if (t.at("direction") == "in") inputs.push_back(tensor_of(reference / t.at("file"), t));
            else outs.push_back(t);
        }
        std::vector<NdArray> got;
        try {
            got = ir_float_run(graph, inputs);
        } catch (const FloatRunDeclined& e) {
            // Refused by name, before any layer ran.
            EXPECT_EQ(std::string(e.what()).rfind("IR reference: ", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find("has no float run"), std::string::npos) << e.what();
            ++refused;
            refusals += std::string("\n  ") + model + ": " + e.what();
            continue;
        }
        ++run;
        ran.push_back(model);
        ASSERT_EQ(got.size(), outs.size());
        for (std::size_t k = 0; k < outs.size(); ++k) {
            const NdArray want_a = tensor_of(reference / outs[k].at("file"), outs[k]);
            const std::vector<double> want = real_of(want_a, outs[k]);
            const std::vector<double> mine = got[k].to_doubles();
            ASSERT_EQ(mine.size(), want.size()) << "output " << k;
            const bool quantised = std::stod(outs[k].at("scale")) != 0.0 && want_a.dtype() != DType::Float32;
            double num = 0, den = 0;
            bool nan_agrees = true;
            for (std::size_t i = 0; i < want.size(); ++i) {
                if (std::isnan(want[i]) || std::isnan(mine[i])) {
                    nan_agrees &= std::isnan(want[i]) == std::isnan(mine[i]);
                    continue;
                }
                if (std::isinf(want[i]) || std::isinf(mine[i])) {
                    nan_agrees &= want[i] == mine[i];
                    continue;
                }
                num += (mine[i] - want[i]) * (mine[i] - want[i]);
                den += want[i] * want[i];
            }
            EXPECT_TRUE(nan_agrees) << "output " << k << ": NaN or infinity where the framework has none, or the reverse";
            const double l2r = std::sqrt(num) / (std::sqrt(den) + 1.1920929e-07);
            if (quantised) {
                ++int8_models;
                worst_int8 = std::max(worst_int8, l2r);
                // The framework's integer arithmetic against real values: its quantisation only.
                EXPECT_LT(l2r, 0.05) << "output " << k;
                int8_figures += fmt::format(" {}:{:.3g}", fs::path(model).stem().string(), l2r);
            } else {
                ++float_models;
                worst_float = std::max(worst_float, l2r);
                EXPECT_LT(l2r, 1e-5) << "output " << k;
            }
        }
    }
    std::string list;
    for (const auto& m : ran) list += " " + m;
    std::printf("float run: %d models run (%d float outputs, worst l2r %.3g; %d int8 outputs, worst l2r %.3g), %d refused\n"
                "int8 l2r:%s\nrefused:%s\n",
                run, float_models, worst_float, int8_models, worst_int8, refused, int8_figures.c_str(), refusals.c_str());
    (void)list;
    // The glow operator models alone hold dozens that every class here runs.
    EXPECT_GT(run, 20);
}

// Every operation the importers and rewrites give an element-wise layer has a float run (the
// bit shifts aside: integer tensors only), each equal to numpy's on broadcast float32 operands
// (values printed by numpy: a + b, (a + b) / 2, (a + b + c) / 3, np.mod, np.logical_xor,
// np.arctan2, ...).
TEST(IrFloatRun, EveryElementwiseOperationEqualsNumpy) {
    const auto a = std::make_shared<NdArray>(NdArray::from_values<float>({1.5f, -2.0f, 0.0f, -7.25f, 3.0f, -0.5f}, {2, 3}));
    const auto b = std::make_shared<NdArray>(NdArray::from_values<float>({2.0f, -3.0f, 0.75f}, {3}));
    const auto c = std::make_shared<NdArray>(NdArray::from_values<float>({0.5f, 4.0f}, {2, 1}));
    struct Case {
        std::string op;
        std::vector<std::shared_ptr<NdArray>> in;
        std::vector<double> want;
    };
    const std::vector<Case> cases = {
        {"add", {a, b}, {3.5, -5.0, 0.75, -5.25, 0.0, 0.25}},
        {"sum", {a, b}, {3.5, -5.0, 0.75, -5.25, 0.0, 0.25}},
        {"sub", {a, b}, {-0.5, 1.0, -0.75, -9.25, 6.0, -1.25}},
        {"mul", {a, b}, {3.0, 6.0, 0.0, -14.5, -9.0, -0.375}},
        {"div", {a, b}, {0.75, 0.6666666865348816, 0.0, -3.625, -1.0, -0.6666666865348816}},
        {"avg", {a, b}, {1.75, -2.5, 0.375, -2.625, 0.0, 0.125}},
        {"avg", {a, b, c}, {1.3333333730697632, -1.5, 0.4166666567325592, -0.4166666567325592, 1.3333333730697632,
                            1.4166666269302368}},
        {"max", {a, b}, {2.0, -2.0, 0.75, 2.0, 3.0, 0.75}},
        {"min", {a, b}, {1.5, -3.0, 0.0, -7.25, -3.0, -0.5}},
        {"mod", {a, b}, {1.5, -2.0, 0.0, 0.75, 0.0, 0.25}},
        {"floor_mod", {a, b}, {1.5, -2.0, 0.0, 0.75, 0.0, 0.25}},
        {"floor_div", {a, b}, {0.0, 0.0, 0.0, -4.0, -1.0, -1.0}},
        {"pow", {b, b}, {4.0, -0.03703703731298447, 0.8059274554252625}},
        {"squared_diff", {a, b}, {0.25, 1.0, 0.5625, 85.5625, 36.0, 1.5625}},
        {"atan2", {a, b}, {0.6435011029243469, -2.5535900592803955, 0.0, -1.301628828048706, 2.356194496154785,
                           -0.588002622127533}},
        {"greater", {a, b}, {0, 1, 0, 0, 1, 0}},
        {"greaterorequal", {a, b}, {0, 1, 0, 0, 1, 0}},
        {"less", {a, b}, {1, 0, 1, 1, 0, 1}},
        {"lessorequal", {a, b}, {1, 0, 1, 1, 0, 1}},
        {"equal", {a, a}, {1, 1, 1, 1, 1, 1}},
        {"not_equal", {a, b}, {1, 1, 1, 1, 1, 1}},
        {"and", {a, b}, {1, 1, 0, 1, 1, 1}},
        {"or", {a, b}, {1, 1, 1, 1, 1, 1}},
        {"xor", {a, b}, {0, 0, 1, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.op + " of " + std::to_string(k.in.size()));
        AILayerDescription d;
        d.name = "e";
        d.layer_type = AILayerType::ELTWISE;
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("operation", Value(k.op));
        auto shape = [](const NdShape& v) {
            return v.size() == 1 ? std::make_shared<AIShape>(ShapeValues{v[0]}, ShapeMap{AIShapeMap::CH})
                                 : std::make_shared<AIShape>(ShapeValues{v[0], v[1]}, ShapeMap{AIShapeMap::H, AIShapeMap::CH});
        };
        NdShape out = k.in[0]->shape();
        for (const auto& x : k.in) {
            d.shapes.input_dl.push_back(shape(x->shape()));
            out = broadcast_shapes(out, x->shape());
        }
        d.shapes.output_dl = {shape(out)};
        const AILayerPtr l = AILayerFactory::standard().create_layer(std::move(d));
        EXPECT_EQ(float_run_refusal(*l), "");
        std::vector<NdArray> got;
        ASSERT_NO_THROW(got = float_run_outputs(*l, k.in));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].dtype(), DType::Float32);
        const std::vector<double> v = got[0].to_doubles();
        ASSERT_EQ(v.size(), k.want.size());
        for (std::size_t i = 0; i < v.size(); ++i) EXPECT_FLOAT_EQ(v[i], k.want[i]) << i;
    }
}


// A TFLite CUMSUM runs in the float run: a [1, 2, 3] input of 1 .. 6 summed along its last axis
// from the end, and along its middle axis leaving each element out (sums written out by hand).
TEST(IrFloatRun, CumSumGivesItsRunningSums) {
    struct Case {
        int axis;
        bool exclusive, reverse;
        std::vector<double> want;
    };
    const std::vector<Case> cases = {{2, false, true, {6, 5, 3, 15, 11, 6}}, {-2, true, false, {0, 0, 0, 1, 2, 3}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.axis);
        testing_support::TempDir dir;
        const std::string json =
            R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 127, "builtin_code": "CUMSUM"}],
                "buffers": [{}, {}, {"data": [)" + std::to_string(c.axis & 0xff) + (c.axis < 0 ? ", 255, 255, 255" : ", 0, 0, 0") +
            R"(]}, {}], "subgraphs": [{"tensors": [
                  {"name": "x", "type": "FLOAT32", "shape": [1, 2, 3], "buffer": 1},
                  {"name": "axis", "type": "INT32", "shape": [], "buffer": 2},
                  {"name": "y", "type": "FLOAT32", "shape": [1, 2, 3], "buffer": 3}],
                "inputs": [0], "outputs": [2], "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
                  "builtin_options_type": "CumsumOptions", "builtin_options": {"exclusive": )" +
            (c.exclusive ? std::string("true") : std::string("false")) + R"(, "reverse": )" +
            (c.reverse ? std::string("true") : std::string("false")) + "}}]}]}";
        testing_support::write_bytes(dir.path() / "m.tflite", testing_support::tflite_from_json(json));
        testing_support::PassRun pass_run;
        const auto ir = import_tflite_for_float_reference(pass_run.context(), (dir.path() / "m.tflite").string());
        const auto got = ir_float_run(*ir->get_network()->get_graph(),
                                      {NdArray::from_values<float>({1, 2, 3, 4, 5, 6}, {1, 2, 3})});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].to_doubles(), c.want);
    }
}

// Slices (the strided ones with their ellipsis, new-axis and shrink masks among them) and
// positions of extremes run in float equal the outputs stored beside the shared operator models,
// which another compiler wrote (each file: one header byte, then the raw little-endian tensor).
TEST(IrFloatRun, SlicesAndArgExtremesGiveTheStoredOperatorOutputs) {
    const fs::path dir = kModels / "tflite" / "glow-ops";
    if (!fs::is_directory(dir)) GTEST_SKIP() << "no shared models";
    int compared = 0;
    for (const char* name : {"slice", "slice_neg_size", "strided_slice_test0", "strided_slice_test1", "strided_slice_test2",
                             "strided_slice_test3", "strided_slice_test4", "strided_slice_test5", "strided_slice_test6",
                             "arg_max", "arg_min"}) {
        SCOPED_TRACE(name);
        const fs::path model = dir / (std::string(name) + ".tflite");
        if (!fs::exists(dir / (std::string(name) + ".out0"))) continue;
        testing_support::PassRun pass_run;
        std::unique_ptr<AIIntermediateRepresentation> ir;
        try {
            ir = import_tflite_for_float_reference(pass_run.context(), model.string());
        } catch (const NotImplementedError& e) {
            std::printf("%s: not imported: %s\n", name, e.what());
            continue;
        }
        const std::string in = testing_support::slurp(dir / (std::string(name) + ".inp0")).substr(1);
        const auto got = ir_float_run(*ir->get_network()->get_graph(),
                                      {NdArray::from_bytes(DType::Float32, {std::int64_t(in.size() / 4)}, in.data(), in.size())});
        ASSERT_EQ(got.size(), 1u);
        const std::string out = testing_support::slurp(dir / (std::string(name) + ".out0")).substr(1);
        const bool positions = std::string(name).rfind("arg_", 0) == 0;  // int64 positions
        const NdArray want = positions ? NdArray::from_bytes(DType::Int64, {std::int64_t(out.size() / 8)}, out.data(), out.size())
                                       : NdArray::from_bytes(DType::Float32, {std::int64_t(out.size() / 4)}, out.data(), out.size());
        EXPECT_EQ(got[0].to_doubles(), want.to_doubles());
        ++compared;
    }
    EXPECT_GE(compared, 4);
}

// The values of hex line `k` of TensorFlow Lite Micro's reference runner as float32.
std::vector<float> tflm_floats(const std::string& text, std::size_t k) {
    std::istringstream in(text);
    std::size_t seen = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
        if (seen++ != k) continue;
        const std::vector<std::uint8_t> b = testing_support::from_hex(line);
        std::vector<float> v(b.size() / 4);
        std::memcpy(v.data(), b.data(), v.size() * 4);
        return v;
    }
    return {};
}

// The float run's four detection outputs against the interpreter's, one sample: the count and
// every slot the kernel writes (k an anchor in the fast form, the first `filled` of them used);
// the other slots, which the interpreter leaves as it found them, are the float run's zeros.
// Returns the count.
std::int64_t expect_same_detections(const std::vector<NdArray>& got, const std::vector<NdArray>& want, std::int64_t k,
                                    std::int64_t filled) {
    EXPECT_EQ(want.size(), 4u);
    EXPECT_EQ(got.size(), 4u);
    if (want.size() != 4 || got.size() != 4) return 0;
    const std::int64_t slots = got[1].size();
    EXPECT_EQ(want[1].size(), slots);
    EXPECT_EQ(got[3].size(), 1);
    if (want[1].size() != slots || got[3].size() != 1 || want[3].size() != 1) return 0;
    EXPECT_EQ(got[3].get(0), want[3].get(0)) << "count";
    const auto count = std::int64_t(got[3].get(0));
    int wrong = 0;
    for (std::int64_t slot = 0; slot < slots && wrong < 10; ++slot) {
        const bool written = slot / k < count && slot % k < filled;
        for (int e = 0; e < 4; ++e) {
            const double w = written ? want[0].get(4 * slot + e) : 0.0;
            EXPECT_EQ(got[0].get(4 * slot + e), w) << "box " << slot;
            wrong += got[0].get(4 * slot + e) != w;
        }
        const double wc = written ? want[1].get(slot) : 0.0, ws = written ? want[2].get(slot) : 0.0;
        EXPECT_EQ(got[1].get(slot), wc) << "class " << slot;
        EXPECT_EQ(got[2].get(slot), ws) << "score " << slot;
        wrong += (got[1].get(slot) != wc) + (got[2].get(slot) != ws);
    }
    return count;
}

// The float run of the detection post-process gives the TFLite interpreter's four outputs on the
// detection tests' small detectors: fast and regular, one to five classes an anchor, float and
// uint8 inputs, on seeded inputs. The interpreter leaves the slots it does not write as it found
// them, so those are checked as the float run's zeros only. The seeded scores are all different:
// this interpreter build orders equal scores its own way (an unstable partial sort). On inputs
// with equal scores and overlapping pairs, the one-class rows give TensorFlow Lite Micro's
// outputs byte for byte, whose order the generated kernel follows.
TEST(IrFloatRun, DetectionGivesTheInterpretersOutputs) {
    using testing_support::Detector;
    const fs::path runner = fs::path(CORVANE_BINARY_DIR) / "reference" / "tflite_runner.js";
    const fs::path tflm = kModels.parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
    RunnerConfig config;
    config.program = runner;
    TfliteRunnerSession session(TfliteEngine::TFLITE, config);
    const struct Row {
        Detector d;
        const char* codes;
    } rows[] = {
        {{"fast_one_class", false, 5, 1, 100, 0.5f, 0.4f}, ""},
        {{"fast_no_threshold_tight_iou", false, 6, 1, 100, 0.0f, 0.05f}, ""},
        {{"fast_two_of_three", false, 4, 2, 100, 0.3f, 0.5f}, ""},
        {{"fast_three_of_three", false, 3, 3, 100, 0.2f, 0.3f}, ""},
        {{"fast_five_of_three", false, 3, 5, 100, 0.2f, 0.3f}, ""},
        {{"regular_two_per_class", true, 6, 1, 2, 0.5f, 0.4f}, ""},
        {{"regular_few_slots", true, 3, 1, 4, 0.2f, 0.6f}, ""},
        {{"regular_many_slots", true, 10, 1, 100, 0.6f, 1.0f}, ""},
        {{"uint8_fast", false, 5, 1, 100, 0.5f, 0.4f}, "UINT8"},
        {{"uint8_regular", true, 6, 1, 2, 0.4f, 0.5f}, "UINT8"},
    };
    const std::vector<float>& crafted_boxes = testing_support::kTiedBoxes;
    const std::vector<float>& crafted_scores = testing_support::kTiedScores;
    constexpr int kSamples = 4;
    const testing_support::TempDir tmp;
    int compared = 0, short_samples = 0, tflm_compared = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d.tag);
        const fs::path model = tmp.path() / (row.d.tag + ".tflite");
        testing_support::write_bytes(model, testing_support::detector_model(row.d, row.codes));
        const bool codes = std::string(row.codes) == "UINT8";
        std::mt19937 rng(7);
        std::vector<float> b(32 * kSamples), c(32 * kSamples);
        for (float& v : b) v = std::uniform_real_distribution<float>(-0.5f, 0.5f)(rng);
        for (float& v : c) v = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
        NdArray boxes, scores;
        if (codes) {
            // The fixture's quantisation: boxes 0.02 around 128, scores 1/256 from 0, the score
            // codes of a sample all different (equal ones are ordered as said above).
            std::vector<std::uint8_t> bq(b.size()), cq;
            for (std::size_t k = 0; k < b.size(); ++k) bq[k] = std::uint8_t(std::lround(b[k] / 0.02f) + 128);
            for (int s = 0; s < kSamples; ++s) {
                std::vector<std::uint8_t> all(256);
                for (int k = 0; k < 256; ++k) all[std::size_t(k)] = std::uint8_t(k);
                std::shuffle(all.begin(), all.end(), rng);
                cq.insert(cq.end(), all.begin(), all.begin() + 32);
            }
            boxes = NdArray::from_values(bq, {kSamples, 8, 4});
            scores = NdArray::from_values(cq, {kSamples, 8, 4});
        } else {
            boxes = NdArray::from_values(b, {kSamples, 8, 4});
            scores = NdArray::from_values(c, {kSamples, 8, 4});
        }
        testing_support::PassRun pass_run;
        const auto ir = import_tflite_for_float_reference(pass_run.context(), model.string());
        const std::vector<NdArray> all = ir_float_run(*ir->get_network()->get_graph(), {boxes, scores});
        ASSERT_EQ(all.size(), 4u);
        for (std::int64_t s = 0; s < kSamples; ++s) {
            SCOPED_TRACE(s);
            std::vector<NdArray> got;
            for (const NdArray& a : all) got.push_back(a.slice(0, s, s + 1).reshape({-1}));
            std::vector<NdArray> want;
            try {
                want = session.run(model, {boxes.slice(0, s, s + 1), scores.slice(0, s, s + 1)});
            } catch (const Exception& e) {
                if (compared == 0) GTEST_SKIP() << "no TFLite interpreter: " << e.what();
                throw;
            }
            const std::int64_t k = row.d.regular ? 1 : row.d.classes_per_detection;
            const std::int64_t filled = row.d.regular ? 1 : std::min<std::int64_t>(k, testing_support::kClasses);
            const std::int64_t count = expect_same_detections(got, want, k, filled);
            if (count * k < got[1].size()) ++short_samples;
            ++compared;
        }
        // Equal scores: TensorFlow Lite Micro's order, one class an anchor (its snapshot writes past
        // its outputs with more).
        if (codes || row.d.classes_per_detection != 1 || !fs::exists(tflm)) continue;
        const fs::path in0 = tmp.path() / "c0.bin", in1 = tmp.path() / "c1.bin";
        testing_support::write_bytes(in0, testing_support::float_bytes(crafted_boxes));
        testing_support::write_bytes(in1, testing_support::float_bytes(crafted_scores));
        const ProcessResult ref = run_process({tflm.string(), model.string(), "--inputs", in0.string(), in1.string()});
        ASSERT_TRUE(ref.ok()) << ref.stderr_data;
        testing_support::PassRun again;
        const auto ir2 = import_tflite_for_float_reference(again.context(), model.string());
        const std::vector<NdArray> got = ir_float_run(*ir2->get_network()->get_graph(),
                                                      {NdArray::from_values(crafted_boxes, {1, 8, 4}),
                                                       NdArray::from_values(crafted_scores, {1, 8, 4})});
        ASSERT_EQ(got.size(), 4u);
        for (std::size_t o = 0; o < 4; ++o) {
            const auto v = got[o].view<float>();
            EXPECT_EQ(std::vector<float>(v.begin(), v.end()), tflm_floats(ref.stdout_data, o)) << "output " << o;
        }
        ++tflm_compared;
    }
    EXPECT_EQ(compared, 10 * kSamples);
    EXPECT_GE(short_samples, 5) << "samples with fewer detections than slots";
    if (fs::exists(tflm)) {
        EXPECT_EQ(tflm_compared, 5);
    }
}

// Equal scores into a detection post-process: on the crafted sample with ties (and a seeded one
// without) the interpreter's detections of the tied sample become the float run's, which differ
// from the interpreter's there, and a kernel output with one box moved, two classes swapped or
// one detection too many is still far from them. A float run that holds other detections than the
// interpreter (another count, a box or a class off, an output of the sample without ties) leaves
// the interpreter's detections as they were, saying why; without ties nothing runs.
TEST(IrFloatRun, EqualDetectionScoresTakeTheFloatRunsOrder) {
    using testing_support::Detector;
    RunnerConfig config;
    config.program = fs::path(CORVANE_BINARY_DIR) / "reference" / "tflite_runner.js";
    TfliteRunnerSession session(TfliteEngine::TFLITE, config);
    const testing_support::TempDir tmp;
    std::vector<float> seeded_boxes(32), seeded_scores(32);
    std::mt19937 rng(11);
    for (float& v : seeded_boxes) v = std::uniform_real_distribution<float>(-0.5f, 0.5f)(rng);
    for (float& v : seeded_scores) v = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
    const auto two = [](const std::vector<float>& a, const std::vector<float>& b) {
        std::vector<float> v = a;
        v.insert(v.end(), b.begin(), b.end());
        return NdArray::from_values(v, {2, 8, 4});
    };
    const NdArray boxes = two(testing_support::kTiedBoxes, seeded_boxes);
    const NdArray scores = two(testing_support::kTiedScores, seeded_scores);
    for (const Detector& d : {Detector{"fast_two_of_three", false, 4, 2, 100, 0.3f, 0.5f},
                              Detector{"regular_two_per_class", true, 6, 1, 2, 0.5f, 0.4f}}) {
        SCOPED_TRACE(d.tag);
        const fs::path file = tmp.path() / (d.tag + ".tflite");
        testing_support::write_bytes(file, testing_support::detector_model(d));
        const auto model = TfliteModel::load(file.string());
        // The interpreter's outputs, one row a sample.
        std::vector<std::vector<float>> rows(4);
        NdShape shapes[4];
        for (std::int64_t s = 0; s < 2; ++s) {
            std::vector<NdArray> got;
            try {
                got = session.run(file, {boxes.slice(0, s, s + 1), scores.slice(0, s, s + 1)});
            } catch (const Exception& e) {
                GTEST_SKIP() << "no TFLite interpreter: " << e.what();
            }
            ASSERT_EQ(got.size(), 4u);
            for (std::size_t o = 0; o < 4; ++o) {
                const auto v = got[o].view<float>();
                rows[o].insert(rows[o].end(), v.begin(), v.end());
                shapes[o] = got[o].shape();
                shapes[o][0] = 2;
            }
        }
        std::vector<NdArray> interpreter;
        for (std::size_t o = 0; o < 4; ++o) interpreter.push_back(NdArray::from_values(rows[o], shapes[o]));
        // The slots the interpreter leaves unwritten are zero in the float run.
        const std::int64_t k = d.regular ? 1 : d.classes_per_detection, slots = shapes[1][1];
        for (std::int64_t s = 0; s < 2; ++s)
            for (std::int64_t q = 0; q < slots; ++q)
                if (q / k >= std::int64_t(interpreter[3].get(s))) {
                    for (std::size_t o : {1, 2}) interpreter[o].view<float>()[std::size_t(s * slots + q)] = 0.0f;
                    for (int e = 0; e < 4; ++e) interpreter[0].view<float>()[std::size_t(4 * (s * slots + q) + e)] = 0.0f;
                }
        testing_support::PassRun pass_run;
        const auto ir = import_tflite_for_float_reference(pass_run.context(), file.string());
        std::vector<NdArray> float_run = ir_float_run(*ir->get_network()->get_graph(), {boxes, scores});
        ASSERT_EQ(float_run.size(), 4u);
        for (std::size_t o = 0; o < 4; ++o) float_run[o] = float_run[o].reshape(shapes[o]);
        const std::vector<NdArray> score_input = {scores.astype(DType::Float64)};
        const auto row = [](const NdArray& a, std::int64_t s) {
            const std::int64_t n = a.size() / 2;
            const auto v = a.view<float>();
            return std::vector<float>(v.begin() + s * n, v.begin() + (s + 1) * n);
        };
        bool differs = false;
        for (std::size_t o = 0; o < 3; ++o) differs |= row(interpreter[o], 0) != row(float_run[o], 0);
        EXPECT_TRUE(differs) << "the interpreter orders the crafted ties as the float run does: the test shows nothing";

        std::vector<NdArray> settled = interpreter;
        int runs = 0;
        const DetectionTieSettlement got = settle_detection_ties(*model, score_input, settled, [&] {
            ++runs;
            return float_run;
        });
        EXPECT_EQ(runs, 1);
        EXPECT_FALSE(got.warning) << got.message;
        EXPECT_NE(got.message.find("equal detection scores in sample(s) 0 of operator 0"), std::string::npos) << got.message;
        for (std::size_t o = 0; o < 4; ++o) {
            EXPECT_EQ(row(settled[o], 0), row(float_run[o], 0)) << "output " << o;
            EXPECT_EQ(row(settled[o], 1), row(interpreter[o], 1)) << "output " << o;
        }
        // Wrong kernel outputs stay above validate's bound of 0.01.
        struct Wrong {
            const char* what;
            std::size_t output;
            std::function<void(std::span<float>)> change;
        };
        const std::vector<Wrong> wrongs = {
            {"a box moved", 0, [](std::span<float> v) { v[0] += 0.1f, v[2] += 0.1f; }},
            {"two classes swapped", 1,
             [&](std::span<float> v) {
                 for (std::int64_t q = 1; q < slots; ++q)
                     if (v[std::size_t(q)] != v[0]) {
                         std::swap(v[0], v[std::size_t(q)]);
                         return;
                     }
             }},
            {"one detection too many", 3, [](std::span<float> v) { v[0] += 1.0f; }},
        };
        for (const Wrong& w : wrongs) {
            SCOPED_TRACE(w.what);
            std::vector<NdArray> kernel;
            for (const NdArray& a : float_run) kernel.push_back(a.astype(DType::Float32));
            EXPECT_EQ(l2r_output_errors(settled, kernel, nullptr)[w.output], 0.0f);
            w.change(kernel[w.output].view<float>());
            EXPECT_GT(l2r_output_errors(settled, kernel, nullptr)[w.output], 0.01f);
        }

        // A float run that disagrees beyond the ties changes nothing.
        const struct Off {
            const char* says;
            std::function<void(std::vector<NdArray>&)> change;
        } offs[] = {
            {"sample 0, the number of detections", [](std::vector<NdArray>& o) { o[3].view<float>()[0] -= 1.0f; }},
            {"sample 0, the detections", [](std::vector<NdArray>& o) { o[0].view<float>()[1] += 0.01f; }},
            {"sample 0, the detections", [](std::vector<NdArray>& o) { o[1].view<float>()[0] += 1.0f; }},
            {"sample 1 (without equal scores), output 0", [&](std::vector<NdArray>& o) { o[0].view<float>()[std::size_t(4 * slots)] += 0.01f; }},
        };
        for (const Off& off : offs) {
            SCOPED_TRACE(off.says);
            std::vector<NdArray> wrong_run;
            for (const NdArray& a : float_run) wrong_run.push_back(a.astype(DType::Float32));
            off.change(wrong_run);
            std::vector<NdArray> kept = interpreter;
            const DetectionTieSettlement r = settle_detection_ties(*model, score_input, kept, [&] { return wrong_run; });
            EXPECT_TRUE(r.warning);
            EXPECT_NE(r.message.find(std::string("the IR float run disagrees with the interpreter beyond the ties (") +
                                     off.says + "): the interpreter's detections stand"),
                      std::string::npos)
                << r.message;
            for (std::size_t o = 0; o < 4; ++o) EXPECT_EQ(row(kept[o], 0), row(interpreter[o], 0)) << "output " << o;
        }

        // Without ties the float run is not asked for.
        std::vector<NdArray> untied = {interpreter[0], interpreter[1], interpreter[2], interpreter[3]};
        for (NdArray& a : untied) a = a.slice(0, 1, 2);
        const NdArray only = scores.slice(0, 1, 2).astype(DType::Float64);
        const DetectionTieSettlement none = settle_detection_ties(*model, {only}, untied, [&] {
            ADD_FAILURE() << "float run asked for";
            return float_run;
        });
        EXPECT_EQ(none.message, "");
    }
}

// A full regular output cuts among equals of its lowest score: the float run's choice there is
// taken only where each of its classes has that many candidates of that score in the score input.
TEST(IrFloatRun, AFullOutputsCutAmongEqualsKeepsRealCandidates) {
    const testing_support::Detector d{"regular_few_slots", true, 3, 1, 4, 0.2f, 0.6f};
    const testing_support::TempDir tmp;
    const fs::path file = tmp.path() / "m.tflite";
    testing_support::write_bytes(file, testing_support::detector_model(d));
    const auto model = TfliteModel::load(file.string());
    const NdArray boxes = NdArray::from_values(testing_support::kTiedBoxes, {1, 8, 4});
    // Class 0 holds no 0.7 here (anchor 3's is 0.6); classes 1 and 2 do.
    std::vector<float> tied = testing_support::kTiedScores;
    tied[4 * 3 + 1] = 0.6f;
    const NdArray scores = NdArray::from_values(tied, {1, 8, 4});
    testing_support::PassRun pass_run;
    const auto ir = import_tflite_for_float_reference(pass_run.context(), file.string());
    std::vector<NdArray> run = ir_float_run(*ir->get_network()->get_graph(), {boxes, scores});
    ASSERT_EQ(run.size(), 4u);
    ASSERT_EQ(run[3].get(0), 3.0) << "a full output";
    // The lowest kept score and a class none of whose candidates holds it.
    const auto sc = run[2].view<float>();
    const auto low_at = std::size_t(std::min_element(sc.begin(), sc.end()) - sc.begin());
    const float low = sc[low_at];
    int other = -1;
    for (int c = 0; c < 3 && other < 0; ++c) {
        bool held = false;
        for (int a = 0; a < 8; ++a) held |= tied[std::size_t(4 * a + 1 + c)] == low;
        if (!held) other = c;
    }
    ASSERT_GE(other, 0) << "lowest " << low << " at " << low_at << " of " << run[2].size() << " scores, classes " << ::testing::PrintToString(run[1].to_doubles());
    // The interpreter's outputs: the float run's with the lowest detection's class and box changed
    // (another choice at that score), so only the cut can match them.
    std::vector<NdArray> theirs;
    for (const NdArray& a : run) theirs.push_back(a.astype(DType::Float32));
    theirs[0].view<float>()[4 * low_at] += 0.05f;
    const std::vector<NdArray> score_input = {scores.astype(DType::Float64)};
    std::vector<NdArray> kept = theirs;
    const DetectionTieSettlement ok = settle_detection_ties(*model, score_input, kept, [&] { return run; });
    EXPECT_FALSE(ok.warning) << ok.message;
    EXPECT_EQ(kept[0].to_doubles(), run[0].to_doubles());
    run[1].view<float>()[low_at] = float(other);
    kept = theirs;
    const DetectionTieSettlement refused = settle_detection_ties(*model, score_input, kept, [&] { return run; });
    EXPECT_TRUE(refused.warning);
    EXPECT_NE(refused.message.find("beyond the ties (sample 0, the detections)"), std::string::npos) << refused.message;
    EXPECT_EQ(kept[0].to_doubles(), theirs[0].to_doubles());
}

// The fast form keeps an anchor's best k classes: where its k-th best score ties with a class
// outside them, the interpreter's sort may fill the last slot with the other class. That choice
// is taken (the float run's detections stand); a class of another score there is refused.
TEST(IrFloatRun, FastFormsCutAmongEqualClassesKeepsTheirScore) {
    const testing_support::Detector d{"fast_two_of_five", false, 4, 2, 100, 0.2f, 0.5f, 5};
    const testing_support::TempDir tmp;
    const fs::path file = tmp.path() / "m.tflite";
    testing_support::write_bytes(file, testing_support::detector_model(d));
    const auto model = TfliteModel::load(file.string());
    constexpr std::int64_t kColumns = 6;
    // Scores in eighths: each anchor's second best ties a class outside its best two somewhere.
    std::vector<float> sc(8 * kColumns);
    std::mt19937 rng(3);
    for (float& v : sc) v = float(std::uniform_int_distribution<int>(0, 7)(rng)) / 8.0f;
    const NdArray boxes = NdArray::from_values(testing_support::kTiedBoxes, {1, 8, 4});
    const NdArray scores = NdArray::from_values(sc, {1, 8, kColumns});
    testing_support::PassRun pass_run;
    const auto ir = import_tflite_for_float_reference(pass_run.context(), file.string());
    const std::vector<NdArray> run = ir_float_run(*ir->get_network()->get_graph(), {boxes, scores});
    ASSERT_EQ(run.size(), 4u);
    const auto cls = run[1].view<float>(), got = run[2].view<float>();
    // A detection's second slot, its anchor, a class of the same score outside the detection and
    // one of another score.
    std::int64_t slot = -1;
    int tied = -1, other = -1;
    for (std::int64_t i = 0; i < std::int64_t(run[3].get(0)) && slot < 0; ++i) {
        const auto q = std::size_t(2 * i + 1);
        for (int a = 0; a < 8 && slot < 0; ++a) {
            const auto at = [&](float c) { return sc[std::size_t(a * kColumns + 1) + std::size_t(c)]; };
            if (at(cls[q - 1]) != got[q - 1] || at(cls[q]) != got[q]) continue;
            int same = -1, differs = -1;
            for (int c = 0; c < 5; ++c) {
                if (float(c) == cls[q - 1] || float(c) == cls[q]) continue;
                if (at(float(c)) == got[q]) same = c;
                else if (at(float(c)) != got[q - 1]) differs = c;
            }
            if (same >= 0 && differs >= 0) slot = std::int64_t(q), tied = same, other = differs;
        }
    }
    ASSERT_GE(slot, 0) << "no detection whose second class ties with one outside: the test shows nothing";
    const std::vector<NdArray> score_input = {scores.astype(DType::Float64)};
    // The interpreter's outputs: the float run's with the tied class in that slot.
    std::vector<NdArray> theirs;
    for (const NdArray& a : run) theirs.push_back(a.astype(DType::Float32));
    theirs[1].view<float>()[std::size_t(slot)] = float(tied);
    std::vector<NdArray> kept = theirs;
    const DetectionTieSettlement ok = settle_detection_ties(*model, score_input, kept, [&] { return run; });
    EXPECT_FALSE(ok.warning) << ok.message;
    EXPECT_NE(ok.message.find("an anchor's own choice among classes of equal score"), std::string::npos) << ok.message;
    EXPECT_EQ(kept[1].to_doubles(), run[1].to_doubles());
    // A class of another score in that slot is no tie: the interpreter's detections stand.
    theirs[1].view<float>()[std::size_t(slot)] = float(other);
    kept = theirs;
    const DetectionTieSettlement refused = settle_detection_ties(*model, score_input, kept, [&] { return run; });
    EXPECT_TRUE(refused.warning);
    EXPECT_NE(refused.message.find("beyond the ties (sample 0, the detections)"), std::string::npos) << refused.message;
    EXPECT_EQ(kept[1].to_doubles(), theirs[1].to_doubles());
}

// The run leaves its graph as it found it: a second run on the same imported graph of a uint8
// detector dequantises its codes again and gives the first run's outputs, and the graph's formats
// are its own again.
TEST(IrFloatRun, ASecondRunOnTheSameGraphGivesTheSameOutputs) {
    const testing_support::TempDir tmp;
    const fs::path model = tmp.path() / "u8.tflite";
    testing_support::write_bytes(model, testing_support::detector_model({"uint8_fast", false, 5, 1, 100, 0.5f, 0.4f}, "UINT8"));
    std::vector<std::uint8_t> bq(32), cq(32);
    for (std::size_t k = 0; k < 32; ++k) {
        bq[k] = std::uint8_t(100 + 7 * k % 57);
        cq[k] = std::uint8_t((k * 37 + 11) % 256);
    }
    const std::vector<NdArray> in = {NdArray::from_values(bq, {1, 8, 4}), NdArray::from_values(cq, {1, 8, 4})};
    testing_support::PassRun pass_run;
    const auto ir = import_tflite_for_float_reference(pass_run.context(), model.string());
    AIGraph& graph = *ir->get_network()->get_graph();
    const auto formats = [&] {
        std::vector<std::string> f;
        for (const auto& l : graph.get_layers())
            for (const auto& [key, fmt] : l->get_formats()) f.push_back(l->get_name() + " " + key + " " + (fmt ? fmt->str() : "-"));
        std::sort(f.begin(), f.end());
        return f;
    };
    const std::vector<std::string> before = formats();
    const std::vector<NdArray> first = ir_float_run(graph, in);
    EXPECT_EQ(formats(), before);
    const std::vector<NdArray> second = ir_float_run(graph, in);
    ASSERT_EQ(first.size(), 4u);
    ASSERT_EQ(second.size(), 4u);
    EXPECT_GT(first[3].get(0), 0.0) << "some detection";
    for (std::size_t o = 0; o < 4; ++o) {
        const auto a = first[o].view<float>(), b = second[o].view<float>();
        EXPECT_EQ(std::vector<float>(a.begin(), a.end()), std::vector<float>(b.begin(), b.end())) << "output " << o;
    }
}

// The shared detector models (1917 anchors, 90 classes and a background column; fast and regular
// suppression), on seeded box codes and scores all different: the float run gives the
// interpreter's detections.
TEST(IrFloatRun, SharedDetectorModelsGiveTheInterpretersOutputs) {
    const fs::path dir = kModels / "tflite" / "glow-ops";
    if (!fs::exists(dir / "tflite_detection_post_processing_fast.tflite")) GTEST_SKIP() << "no shared glow models";
    RunnerConfig config;
    config.program = fs::path(CORVANE_BINARY_DIR) / "reference" / "tflite_runner.js";
    TfliteRunnerSession session(TfliteEngine::TFLITE, config);
    for (const char* form : {"fast", "regular"}) {
        SCOPED_TRACE(form);
        const fs::path model = dir / (std::string("tflite_detection_post_processing_") + form + ".tflite");
        testing_support::PassRun pass_run;
        const auto ir = import_tflite_for_float_reference(pass_run.context(), model.string());
        const AILayer* det = nullptr;
        for (const auto& l : ir->get_network()->get_graph()->get_layers())
            if (l->class_info().name == "Detection") det = l.get();
        ASSERT_NE(det, nullptr);
        const std::int64_t n = det->get_attribute("c_num_anchors").as_int();
        const std::int64_t scores_per_anchor = det->get_attribute("c_num_scores").as_int();
        const bool regular = det->get_attribute("use_regular_nms").truthy();
        const std::int64_t k = regular ? 1 : det->get_attribute("max_classes_per_detection").as_int();
        const std::int64_t filled =
            regular ? 1 : std::min(k, det->get_attribute("num_classes").as_int());
        std::mt19937 rng(11);
        std::vector<float> b(std::size_t(4 * n)), c(std::size_t(scores_per_anchor * n));
        for (float& v : b) v = std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng);
        for (float& v : c) v = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
        const NdArray boxes = NdArray::from_values(b, {1, n, 4});
        const NdArray scores = NdArray::from_values(c, {1, n, scores_per_anchor});
        const std::vector<NdArray> got = ir_float_run(*ir->get_network()->get_graph(), {boxes, scores});
        std::vector<NdArray> want;
        try {
            want = session.run(model, {boxes, scores});
        } catch (const Exception& e) {
            GTEST_SKIP() << "no TFLite interpreter: " << e.what();
        }
        std::vector<NdArray> flat;
        for (const NdArray& a : got) flat.push_back(a.reshape({-1}));
        for (NdArray& a : want) a = a.reshape({-1});
        EXPECT_GE(expect_same_detections(flat, want, k, filled), 5) << "detections";
    }
}

}  // namespace
}  // namespace corvane
