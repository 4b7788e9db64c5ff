// Per-layer errors: the three ways of pairing C layers with reference layers on small fixed
// cases worked out by hand, the threshold that makes validate return 1, and the whole road on
// shared int8 models: every layer of the generated C model printed by its validation program
// equals TensorFlow Lite Micro's layer tensors (0 steps) and is within one step of Arm NN's.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "irs/base/option_defaults.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "passes/backend/validation/c_ai_runner.hpp"
#include "passes/backend/validation/l2r_computer.hpp"
#include "passes/pass_registry.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/validation/validation_fixture.hpp"
#include "utilities/subprocess.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::CWriterRun;
using testing_support::have_tool;
using testing_support::PassRun;
using Match = L2RComputer::LayerMatch;
using CF = L2RComputer::CFeature;

using validation_fixture::f32;
using validation_fixture::L2RRun;

std::vector<std::pair<std::int64_t, std::int64_t>> ids(const std::vector<Match>& m) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& x : m) out.emplace_back(x.ref_id, x.c_id);
    return out;
}

using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

TEST(L2RLayerMatching, NearestDistance) {
    L2RRun run;
    const float eps = std::numeric_limits<float>::epsilon();
    // Reference 0 (1,2,3), 1 (0.5,0,-3), 2 (1,1); C features labelled by model layer.
    const std::vector<NdArray> refs = {f32({1, 2, 3}), f32({0.5f, 0, -3}), f32({1, 1})};
    {
        // C 0 is exactly reference 0; C 1 is nearer to 0 than to 1 but farther than C 0, so it
        // loses; C 2 holds only signs: reference 1 read as (1,1,-1) is at 2/sqrt(3) (raw, it would
        // be at sqrt(7.25)/sqrt(3)); C 3 fits no shape and, although last, takes nothing.
        const auto r = run.l2r()._match_features(
            refs, {CF{7, {f32({1, 2, 3})}}, CF{5, {f32({1, 2, 4})}}, CF{3, {f32({-1, 1, -1})}}, CF{9, {f32({1, 2, 3, 4})}}});
        EXPECT_EQ(ids(r.matches), (Pairs{{3, 2}, {7, 0}}));  // sorted by label, then C position
        ASSERT_EQ(r.matches.size(), 2u);
        EXPECT_NEAR(*r.matches[0].error, 2.0 / (std::sqrt(3.0) + eps), 1e-6);
        EXPECT_EQ(*r.matches[1].error, 0.0);
        EXPECT_EQ(r.m_internal.size(), 3u);
        EXPECT_EQ(r.c_internal.size(), 4u);
    }
    {
        // A NaN distance decides nothing: the candidate with a number wins.
        const auto r = run.l2r()._match_features({f32({NAN, 1}), f32({4, 4})}, {CF{1, {f32({1, 2})}}});
        ASSERT_EQ(r.matches.size(), 1u);
        EXPECT_NEAR(*r.matches[0].error, std::sqrt(13.0) / (std::sqrt(5.0) + eps), 1e-6);
        // Equal distances: the later C feature takes the entry; integers report their steps.
        const auto t = run.l2r()._match_features({NdArray::from_values<std::int8_t>({-128, 5}, {2})},
                                                 {CF{0, {NdArray::from_values<std::int8_t>({-126, 5}, {2})}},
                                                  CF{1, {NdArray::from_values<std::int8_t>({-126, 5}, {2})}}});
        ASSERT_EQ(t.matches.size(), 1u);
        EXPECT_EQ(t.matches[0].c_id, 1);
        EXPECT_EQ(t.matches[0].max_lsb, 2);
    }
    EXPECT_TRUE(run.l2r()._match_features({}, {CF{0, {f32({1})}}}).matches.empty());
}

TEST(L2RLayerMatching, ByReferencePositions) {
    L2RRun run(true);
    // Claimed positions {0, 3, 5}: C layer 0 (position 0) walks the same-shape candidates 0, 1, 2
    // and stops at the claimed 3, keeping 2 whatever the errors are.
    const std::vector<NdArray> refs = {f32({1, 1}), f32({1, 2}), f32({1, 3}), f32({1, 4}), f32({9}), f32({1, 6})};
    const auto m = run.l2r()._l2_error_by_layer(refs, {CF{0, {f32({1, 1})}}, CF{3, {f32({9})}}, CF{5, {f32({1, 6})}}});
    EXPECT_EQ(ids(m), (Pairs{{2, 0}, {4, 1}, {5, 2}}));
    const float eps = std::numeric_limits<float>::epsilon();
    EXPECT_NEAR(*m[0].error, 2.0 / (std::sqrt(2.0) + eps), 1e-6);
    const std::string log = run.console.text();
    for (const char* line : {"  matched", "  overwrite", "  skipped", "** cL(0):(0,(2,))", " cdts=5 (0,3)"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    // The next C layer with the same position and shape is matched instead of this one.
    const auto next = run.l2r()._l2_error_by_layer({f32({1, 1}), f32({2, 2})}, {CF{0, {f32({1, 1})}}, CF{0, {f32({2, 2})}}});
    EXPECT_EQ(ids(next), (Pairs{{1, 1}}));
    EXPECT_NE(run.console.text().find(" skipping for next cl=1"), std::string::npos);
    // One reference: the last C layer is paired with position 0, not with the position it carries.
    EXPECT_EQ(ids(run.l2r()._l2_error_by_layer({f32({1, 1})}, {CF{5, {f32({1, 1})}}})), (Pairs{{0, 0}}));
    run.console.clear();
    EXPECT_TRUE(run.l2r()._l2_error_by_layer({}, {}).empty());
    EXPECT_NE(run.console.text().find("Skipping since python and c intermediate results not extracted"),
              std::string::npos);
}

TEST(L2RLayerMatching, TfliteOperatorIds) {
    L2RRun run(true);
    run.context().set_option("validate.detail_layers", "3,x");
    using I8 = std::int8_t;
    const auto i8 = [](std::vector<I8> v) {
        const std::int64_t n = std::int64_t(v.size());
        return NdArray::from_values<I8>(v, {1, n});
    };
    std::vector<std::optional<std::vector<NdArray>>> f_s(6);
    f_s[0] = std::vector<NdArray>{f32({1, 2, 3}, {1, 3})};
    f_s[1] = std::vector<NdArray>{f32({1, 2}, {1, 2}), f32({1, 2}, {1, 2})};  // two arrays against one
    // 2: no data for this operator.
    f_s[3] = std::vector<NdArray>{i8({-128, 5})};
    f_s[4] = std::vector<NdArray>{f32(std::vector<float>(10, 1.0f), {1, 10})};
    f_s[5] = std::vector<NdArray>{f32({3, 4}, {1, 2})};
    const std::vector<CF> c_fs = {
        CF{0, {f32({1, 2, 5}, {1, 3})}}, CF{1, {f32({1, 2}, {1, 2})}}, CF{2, {f32({1}, {1, 1})}},
        CF{3, {i8({0, 0})}},             CF{4, {f32(std::vector<float>(12, 1.0f), {1, 12})}},
        CF{3, {i8({127, 5})}},  // the last record of an id is the one measured
        CF{5, {f32({3, 4}, {2, 1})}},    CF{7, {f32({1}, {1, 1})}}};
    const auto r = run.l2r()._tflite_l2_error_by_layer(f_s, c_fs);
    // 1 (array counts differ) and 4 (10 vs 12 values) fail alone; 2 has no reference; 7 no position.
    EXPECT_EQ(ids(r.matches), (Pairs{{0, 0}, {3, 5}, {5, 6}}));
    EXPECT_NEAR(*r.matches[0].error, 0.36514837, 1e-7);
    EXPECT_FALSE(r.matches[0].max_lsb.has_value());
    EXPECT_EQ(r.matches[1].max_lsb, 255);  // no wrap-around
    EXPECT_EQ(*r.matches[2].error, 0.0);   // (1,2) and (2,1): the same row-major values
    EXPECT_EQ(r.m_internal.count(2), 0u);
    EXPECT_EQ(r.m_internal.count(4), 1u);
    const std::string log = run.console.text();
    for (const char* line : {"Computing error for tflite layer 1 failed", "Computing error for tflite layer 4 failed",
                             "Position 0 Error is -255 (-128.0 vs. 127.0)", "Position 1 Error is 0 (5.0 vs. 5.0)",
                             "Computed error for tflite layers", "max_lsb: tflite 3 -> c 5: 255"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("Position 0 Error is 0 (1.0"), std::string::npos) << "layer 0 is not listed";
}

TEST(L2RLayerMatching, ThresholdSetsTheReturnStatusAndTheReportGetsEveryPair) {
    struct Case {
        json expected_error;
        float c_value;  // the C layer's second value; the reference is (100, 100)
        int status;
    };
    // l2r of (100, x) against (100, 100) is |x - 100| / ||(100, x)||.
    const Case cases[] = {{json(), 101.43f, 1},   {json(), 101.40f, 0},   {json("0.02|0.05"), 104.5f, 0},
                          {json("0.05_0.02"), 110.0f, 1}, {json(0.2), 110.0f, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.expected_error.dump() + " " + std::to_string(k.c_value));
        L2RRun run;
        run.context().net_type = "tflite";
        run.context().set_option("validate.details", "PER_LAYER_WITH_DATA");
        run.context().set_option("validate.expected_error", k.expected_error);
        InputOutput& store = *run.ir.get_input_output();
        store.set_data(IOType::OUTPUT, RunPlatform::X86_TFLITE, {f32({1, 2}, {1, 2})});
        store.set_data(IOType::OUTPUT, RunPlatform::TARGET_C, {f32({1, 2}, {1, 2})});
        store.set_data(IOType::INTERNAL, RunPlatform::X86_TFLITE, {NdArray(), f32({100, 100}, {1, 2})});
        store.set_data(IOType::INTERNAL, RunPlatform::TARGET_C, {f32({100, k.c_value}, {1, 2})});
        store.c_layer_model_ids = {1};
        store.c_layer_names = {"dense_layer"};
        EXPECT_EQ(run.pass->exec(), AIPassOutcome::SUCCESS);
        EXPECT_EQ(run.context().return_status, k.status);
        const auto& f = run.ir.get_report()->metrics().features;
        ASSERT_TRUE(f && f->matches);
        ASSERT_EQ(f->matches->size(), 1u);
        EXPECT_EQ((*f->matches)[0][0], json::array({1, 0}));
        const double want = std::fabs(k.c_value - 100.0) / std::hypot(100.0, double(k.c_value));
        EXPECT_NEAR((*f->matches)[0][1].get<double>(), want, 1e-6);
        // The paired data are stored back by operator id.
        EXPECT_EQ(store.get_data(IOType::INTERNAL, RunPlatform::TARGET_C).size(), 2u);
        const std::string log = run.console.text();
        EXPECT_NE(log.find("dense_layer"), std::string::npos) << log;
        EXPECT_EQ(log.find("E: per-layer error above") != std::string::npos, k.status == 1) << log;
    }
    // A threshold that is no number is refused by name.
    try {
        L2RComputer::feature_threshold(json("0.1|"));
        ADD_FAILURE();
    } catch (const ValParamError& e) {
        EXPECT_NE(std::string(e.what()).find("validate.expected_error"), std::string::npos);
    }
}

// The reference's per-layer tensors of seed 1 (TensorFlow Lite Micro), by operator index.
std::map<std::int64_t, std::vector<std::int8_t>> tflm_layers(const std::string& model) {
    std::map<std::int64_t, std::vector<std::int8_t>> out;
    const fs::path dir = validation_fixture::kModels / "reference" / "layers";
    if (!fs::exists(dir / "LAYERS.tsv")) return out;
    for (const auto& row : rtdata::read_tsv(dir / "LAYERS.tsv"))
        if (row.at("model") == model && row.at("seed") == "1")
            out[std::stoll(row.at("operator_index"))] = rtdata::read_bytes(dir / row.at("file"));
    return out;
}

// The position of seed 1 among the samples the fixture stacks.
std::int64_t seed_one_sample(const std::string& model) {
    std::int64_t k = 0;
    for (const auto& row : rtdata::read_tsv(validation_fixture::kModels / "reference" / "MANIFEST.tsv")) {
        if (row.at("model") != model || row.at("direction") != "in" || row.at("index") != "0") continue;
        if (row.at("seed") == "1") return k;
        ++k;
    }
    return -1;
}

TEST(L2RLayerModels, EveryCLayerEqualsTfliteMicroAndIsWithinAStepOfArmnn) {
    // Without the shared models there is nothing to count: skip, as the other model tests do.
    if (!std::filesystem::is_directory(CORVANE_SHARED_MODELS)) GTEST_SKIP() << "no shared models at " << CORVANE_SHARED_MODELS;
    if (!have_tool("cc")) GTEST_SKIP() << "no C compiler";
    const fs::path armnn = fs::path(CORVANE_BINARY_DIR) / "reference" / "armnn_tflite_runner";
    int models = 0;
    for (const char* name : {"tflite-micro/hello_world_int8.tflite", "tflite-micro/network_tester/network_model.tflite",
                             "tinymaix/cifar10_q.tflite"}) {
        SCOPED_TRACE(name);
        const auto reference = tflm_layers(name);
        if (reference.empty()) continue;
        CWriterRun run;
        for (const auto& [key, value] : default_options_flat().items())
            if (!key.starts_with("general.")) run.context().set_option(key, value);
        const auto mc = validation_fixture::write_model(run, name);
        if (!mc) continue;
        Context& c = run.context();
        c.set_option("validate.mode", "HOST");
        c.set_option("validate.details", "PER_LAYER_WITH_DATA");
        validation_fixture::run_pass(run, "CAiRunner");
        InputOutput& store = *run.ir.get_input_output();
        const auto& layers = store.get_data(IOType::INTERNAL, RunPlatform::TARGET_C);
        ASSERT_EQ(layers.size(), store.c_layer_model_ids.size());
        const std::int64_t sample = seed_one_sample(name);
        ASSERT_GE(sample, 0);
        int compared = 0;
        long long worst = 0;
        for (std::size_t i = 0; i < layers.size(); ++i) {
            const auto it = reference.find(store.c_layer_model_ids[i]);
            if (it == reference.end()) continue;
            const NdArray& l = layers[i];
            ASSERT_EQ(l.dtype(), DType::Int8) << store.c_layer_names[i];
            const std::size_t per = std::size_t(l.dim(1));
            ASSERT_EQ(per, it->second.size()) << store.c_layer_names[i];
            const auto* got = reinterpret_cast<const std::int8_t*>(l.bytes()) + std::size_t(sample) * per;
            for (std::size_t k = 0; k < per; ++k)
                worst = std::max<long long>(worst, std::llabs(got[k] - it->second[k]));
            ++compared;
        }
        EXPECT_EQ(worst, 0);
        EXPECT_GE(compared, 1);
        std::printf("[ figures ] %s: %d C layers against TFLite Micro's layer tensors, max_lsb %lld\n", name, compared,
                    worst);
        ++models;
        if (!fs::exists(armnn)) continue;
        // The same C layers against Arm NN's per-layer run, through the pass.
        AIPass::clear();
        c.net_type = "tflite";
        c.input_files = {(validation_fixture::kModels / "tflite" / name).string()};
        store.set_data(IOType::INPUT, RunPlatform::USER_FILE, mc->inputs);
        store.set_batch_size(mc->inputs[0].dim(0));
        validation_fixture::run_pass(run, "TFLiteRunner");
        run.console.clear();
        validation_fixture::run_pass(run, "L2RComputer");
        const auto& f = run.report().metrics().features;
        ASSERT_TRUE(f && f->matches);
        EXPECT_GE(f->matches->size(), std::size_t(compared));
        long long armnn_worst = -1;
        for (const std::string& line : run.console.lines()) {
            const auto at = line.find("max_lsb=");
            if (line.find("layer ") == std::string::npos || at == std::string::npos) continue;
            armnn_worst = std::max(armnn_worst, std::stoll(line.substr(at + 8)));
        }
        EXPECT_GE(armnn_worst, 0) << run.console.text();
        EXPECT_LE(armnn_worst, 1);
        std::printf("[ figures ] %s: %zu C layers paired with Arm NN's operators, max_lsb %lld\n", name,
                    f->matches->size(), armnn_worst);
    }
    EXPECT_GE(models, 1);
}

TEST(L2RLayerText, LayerBlocksAreReadApartFromTheOutputs) {
    const std::string text =
        "BEGIN-RESULTS\n@L 0 0 8 conv_layer\n0102\n@L 1 0 1 dense_layer\n0000803f\n@O\n7f\n"
        "@L 0 0 8 conv_layer\n0304\n@L 1 0 1 dense_layer\n00000040\n@O\n80\nEND-RESULTS\n";
    EXPECT_EQ(CAiRunner::parse_results(text), (std::vector<std::uint8_t>{0x7f, 0x80}));
    const auto d = CAiRunner::parse_layer_results(text);
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[1].name, "dense_layer");
    EXPECT_EQ(d[1].dtype, DType::Float32);
    EXPECT_EQ(d[2].bytes, (std::vector<std::uint8_t>{3, 4}));
    EXPECT_THROW(CAiRunner::parse_layer_results("BEGIN-RESULTS\n@L 0 0 99 x\nEND-RESULTS\n"), ValueError);
}

}  // namespace
}  // namespace corvane
