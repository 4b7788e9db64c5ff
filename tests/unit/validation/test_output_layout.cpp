// The reference outputs in the generated code's layout: a small TFLite model run by the Arm NN
// runner as validate runs it, with outputs that are 4-D, flattened by a reshape, and cube-shaped,
// under a description whose code holds them channel-first (engine channel-last) and one whose
// model gives them channel-first (code channel-last); the stored rows against numpy's
// transposes of the same values.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "passes/backend/validation/tflite_runner.hpp"
#include "passes/pass_registry.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const fs::path kRunner = fs::path(CORVANE_BINARY_DIR) / "reference" / "armnn_tflite_runner";

json shape(std::vector<std::int64_t> sizes, std::vector<std::string> axes) { return {{"shape", sizes}, {"axes", axes}}; }

// x (1,2,3,4) and y (1,4,4,4); outputs relu(x), x reshaped to (1,24), relu(y).
const char* const kModel = R"({"version": 3,
  "operator_codes": [{"deprecated_builtin_code": 19, "builtin_code": "RELU"}, {"deprecated_builtin_code": 22, "builtin_code": "RESHAPE"}],
  "buffers": [{}],
  "subgraphs": [{
    "tensors": [{"name": "x", "shape": [1, 2, 3, 4]}, {"name": "y", "shape": [1, 4, 4, 4]},
                {"name": "a", "shape": [1, 2, 3, 4]}, {"name": "b", "shape": [1, 24]},
                {"name": "c", "shape": [1, 4, 4, 4]}],
    "inputs": [0, 1], "outputs": [2, 3, 4],
    "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [2]},
                  {"opcode_index": 1, "inputs": [0], "outputs": [3],
                   "builtin_options_type": "ReshapeOptions", "builtin_options": {"new_shape": [1, 24]}},
                  {"opcode_index": 0, "inputs": [1], "outputs": [4]}]}]})";

constexpr std::int64_t kSamples = 2;

std::vector<float> ramp(std::int64_t n, float offset, float step) {
    std::vector<float> v;
    for (std::int64_t i = 0; i < n; ++i) v.push_back((float(i) - offset) * step);
    return v;
}

struct Layout {
    const char* what;
    std::vector<json> m_out, out;
};

std::vector<NdArray> run_reference(const fs::path& model, const Layout& l) {
    testing_support::PassRun run;
    run.context().set_option("general.command", "VALIDATE");
    run.context().set_option("validate.reference", "armnn");
    run.context().set_option("validate.val_from_json", "network_c_info.json");
    run.context().set_option("validate.mode", "target");
    run.context().net_type = "tflite";
    run.context().input_files = {model.string()};
    run.ir.set_input_output(make_owned<InputOutput>());
    run.ir.set_report(make_owned<Report>(run.context(), *run.ir.get_solution()));
    json& conf = run.ir.get_solution()->get_c_config();
    conf["json_c_net_in"] = json::array({json::array({"x", "y"}), json::array(), json::array()});
    conf["m_in_ai_shapes"] = {shape({1, 2, 3, 4}, {"BATCH", "H", "W", "CH"}), shape({1, 4, 4, 4}, {"BATCH", "H", "W", "CH"})};
    conf["in_ai_shapes"] = conf["m_in_ai_shapes"];
    conf["m_out_ai_shapes"] = l.m_out;
    conf["out_ai_shapes"] = l.out;
    const std::vector<float> x = ramp(kSamples * 24, 10, 0.5f), y = ramp(kSamples * 64, 30, 0.25f);
    run.ir.get_input_output()->set_data(
        IOType::INPUT, RunPlatform::USER_FILE,
        {NdArray::from_values<float>(x, {kSamples, 24}), NdArray::from_values<float>(y, {kSamples, 64})});
    AIPass::clear();
    auto pass = pass_class("TFLiteRunner").create();
    pass->initialize(run.ir);
    dynamic_cast<TFLiteRunner&>(*pass).runner_config.program = kRunner;
    EXPECT_EQ(pass->exec(), AIPassOutcome::SUCCESS);
    return run.ir.get_input_output()->get_data(IOType::OUTPUT, RunPlatform::X86_TFLITE);
}

TEST(TFLiteRunnerOutputLayout, FourDFlattenedAndCubeOutputsTakeTheCodesLayout) {
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no Arm NN runner";
    const auto ref = testing_support::python_script("layout", R"(import numpy as np
n = 2
x = ((np.arange(n * 24, dtype=np.float32) - 10) * np.float32(0.5)).reshape(n, 2, 3, 4)
y = ((np.arange(n * 64, dtype=np.float32) - 30) * np.float32(0.25)).reshape(n, 4, 4, 4)
a, b, c = np.maximum(x, 0), x.reshape(n, 24), np.maximum(y, 0)
rows = lambda t: ' '.join(repr(float(v)) for v in t.reshape(n, -1).ravel())
# code channel-first, engine channel-last
for t in (a.transpose(0, 3, 1, 2), b.reshape(n, 2, 3, 4).transpose(0, 3, 1, 2), c.transpose(0, 3, 1, 2)): print(rows(t))
# engine channel-first (its values read as (n, C, H, W)), code channel-last
for t in (a.transpose(0, 2, 3, 1), b.reshape(n, 2, 3, 4).transpose(0, 2, 3, 1), c.transpose(0, 2, 3, 1)): print(rows(t))
)",
                                                    std::nullopt, false);
    if (!ref || ref->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    testing_support::TempDir dir;
    const fs::path model = dir.path() / "layouts.tflite";
    testing_support::write_bytes(model, testing_support::tflite_from_json(kModel));

    const std::vector<std::string> last = {"BATCH", "H", "W", "CH"}, first = {"BATCH", "CH", "H", "W"};
    const Layout layouts[] = {
        {"code channel-first",
         {shape({1, 2, 3, 4}, last), shape({1, 24}, {"BATCH", "CH"}), shape({1, 4, 4, 4}, last)},
         {shape({1, 4, 2, 3}, first), shape({1, 4, 2, 3}, first), shape({1, 4, 4, 4}, first)}},
        {"model channel-first",
         {shape({1, 2, 3, 4}, first), shape({1, 2, 3, 4}, first), shape({1, 4, 4, 4}, first)},
         {shape({1, 3, 4, 2}, last), shape({1, 3, 4, 2}, last), shape({1, 4, 4, 4}, last)}},
    };
    std::istringstream lines(ref->out);
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.what);
        const std::vector<NdArray> outs = run_reference(model, l);
        ASSERT_EQ(outs.size(), 3u);
        for (std::size_t k = 0; k < outs.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(outs[k].shape(), (NdShape{kSamples, k == 2 ? 64 : 24}));
            std::string line;
            std::getline(lines, line);
            // Halves and quarters: numpy's text of them is exact.
            std::istringstream w(line);
            std::vector<double> want;
            for (double v; w >> v;) want.push_back(v);
            EXPECT_EQ(outs[k].to_doubles(), want);
        }
    }
}

TEST(TFLiteRunnerOutputLayout, SizesAlreadyTheCodesStayAndBadShapesAreClearErrors) {
    const NdArray v = NdArray::arange(0.0, 48.0, 1.0, DType::Float32).reshape({2, 2, 3, 4});
    const AIShape first({1, 2, 3, 4}, {AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W});
    // The engine already gave (1,2,3,4), which read channel-last would be (1,3,4,2): its values
    // are in the code's layout and stay, one row per sample.
    EXPECT_EQ(restore_output_layout(v, {1, 2, 3, 4}, &first, true, false, "o", nullptr).to_doubles(), v.to_doubles());
    EXPECT_EQ(restore_output_layout(v, {1, 2, 3, 4}, &first, true, false, "o", nullptr).shape(), (NdShape{2, 24}));
    const AIShape wrong({1, 5, 2, 2}, {AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W});
    try {
        restore_output_layout(v, {1, 2, 3, 4}, &wrong, true, false, "o", nullptr);
        ADD_FAILURE() << "no error";
    } catch (const ValDataError& e) {
        EXPECT_STREQ(e.what(), "E203(ValDataError): output o: 48 reference values do not fill samples of the generated "
                               "code's shape (BATCH: 1, CH: 5, H: 2, W: 2)");
    }
    const AIShape six({1, 2, 1, 1, 1, 1}, {AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::D, AIShapeMap::E,
                                           AIShapeMap::CH});
    try {
        restore_output_layout(NdArray::zeros({1, 2}), {1, 1, 1, 1, 1, 2}, &six, false, true, "o", nullptr);
        ADD_FAILURE() << "no error";
    } catch (const NotImplementedError& e) {
        EXPECT_NE(std::string(e.what()).find("Input current shape len not supported: output o of shape (1, 1, 1, 1, 1, 2)"),
                  std::string::npos)
            << e.what();
    }
}

// The layout an asked channel position gives the model's output, from the engine's values alone:
// each expectation below is the element the definition puts there (numpy's transpose of the
// engine's (runs, N, d.., C) array), not the function's own arithmetic.
TEST(TFLiteRunnerOutputLayout, AskedPositionMovesTheModelsLastAxisBehindItsBatch) {
    const NdArray v = NdArray::arange(0.0, 240.0, 1.0, DType::Float32);
    // Two runs of a model batch of 2, [2, 3, 4, 5] channel last, asked channel first: (runs, N, C, H, W).
    std::vector<double> first;
    for (int r = 0; r < 2; ++r)
        for (int n = 0; n < 2; ++n)
            for (int c = 0; c < 5; ++c)
                for (int h = 0; h < 3; ++h)
                    for (int w = 0; w < 4; ++w) first.push_back(((r * 2 + n) * 3 + h) * 20 + w * 5 + c);
    const auto a = asked_position_reference(v.reshape({2, 2, 3, 4, 5}), {2, 3, 4, 5}, true, false);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->shape(), (NdShape{2, 120}));
    EXPECT_EQ(a->to_doubles(), first);
    // Runs as the batch of one ([1, 12, 5] per run, 4 runs given as (4, 12, 5)): (runs, C, L).
    std::vector<double> rank3;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 5; ++c)
            for (int l = 0; l < 12; ++l) rank3.push_back((r * 12 + l) * 5 + c);
    const auto b = asked_position_reference(v.reshape({4, 12, 5}), {1, 12, 5}, true, false);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->to_doubles(), rank3);
    // A model that ends channel first ([1, 5, 6, 8]) asked channel last: (runs, H, W, C).
    std::vector<double> last;
    for (int h = 0; h < 6; ++h)
        for (int w = 0; w < 8; ++w)
            for (int c = 0; c < 5; ++c) last.push_back((c * 6 + h) * 8 + w);
    const auto d = asked_position_reference(v.reshape({1, 5, 6, 8}), {1, 5, 6, 8}, false, true);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->to_doubles(), last);
    // Nothing moves: the flags agree, two axes, sizes that do not fill whole runs.
    EXPECT_FALSE(asked_position_reference(v.reshape({2, 2, 3, 4, 5}), {2, 3, 4, 5}, true, true));
    EXPECT_FALSE(asked_position_reference(v.reshape({48, 5}), {1, 5}, true, false));
    EXPECT_FALSE(asked_position_reference(v, {1, 7, 7, 7}, true, false));
}

}  // namespace
}  // namespace corvane
