// ONNX models whose tensors have six axes (make_six_axis_models.py): element-wise nodes, Softmax
// on the last axis and on one counted into n, MatMul on the last two, Reshape to and from six
// axes, Transposes of six axes, a batch of two beside five axes, Tile, Concat, Split and ArgMax
// beside two axes counted into n, Transposes beside a Split, and Concat, Slice, Split, Reduce,
// ArgMax/ArgMin, Gather, Pad and Tile along one of those two axes, and Slice, Pad and Tile along
// both, and along three (a batch of two beside them), and torch's six-axis pixel shuffle and
// unshuffle over a batch of two or four, through `validate --mode host`.
// The generated C builds as strict C99 (cc, arm-none-eabi-gcc), and its outputs on the inputs
// validate drew must equal ONNX Runtime's, run here on the same inputs, within 1e-5. A Conv and a
// MaxPool over four spatial axes and a MatMul broadcast along part of its stack stop by name,
// writing nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/cached_onnx_runs.hpp"
#include "e2e/onnx_model_runs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"

namespace unity_test_e2e_onnx_six_axes {

namespace {

namespace fs = std::filesystem;
using corvane::NdArray;
using corvane::NdShape;
using namespace corvane::testing_support::onnx_runs;

const char* const kPython = "/usr/bin/python3";

struct Row {
    std::string model;
    std::vector<std::pair<std::string, NdShape>> inputs;  // name, model shape
    std::vector<NdShape> outputs;
    std::string kernel = {};  // a call the generated C must hold
};

const NdShape kX6 = {1, 2, 3, 2, 4, 5};

const std::vector<Row> kRows = {
    {"relu", {{"x", {1, 2, 3, 4, 5, 6}}}, {{1, 2, 3, 4, 5, 6}}},
    {"add_same", {{"a", kX6}, {"b", kX6}}, {kX6}},
    {"add_vec", {{"a", kX6}}, {kX6}},
    {"mul_lead", {{"a", kX6}, {"b", {1, 2, 1, 1, 1, 1}}}, {kX6}},
    {"add_first_axis", {{"a", {2, 3, 2, 2, 3, 4}}, {"b", {2, 3, 2, 2, 3, 4}}}, {{2, 3, 2, 2, 3, 4}}},
    {"relu_add_sigmoid", {{"x", {1, 2, 2, 3, 4, 5}}}, {{1, 2, 2, 3, 4, 5}}},
    {"softmax_last", {{"x", kX6}}, {kX6}},
    {"softmax_outer", {{"x", kX6}}, {kX6}},
    {"matmul_const", {{"x", kX6}}, {{1, 2, 3, 2, 4, 3}}},
    {"matmul_inputs", {{"a", kX6}, {"b", {1, 2, 3, 2, 5, 3}}}, {{1, 2, 3, 2, 4, 3}}},
    {"reshape_6_to_3", {{"x", kX6}}, {{1, 12, 20}}},
    {"reshape_3_to_6", {{"x", {1, 12, 20}}}, {kX6}},
    {"reshape_6_to_6", {{"x", kX6}}, {{1, 3, 2, 4, 2, 5}}},
    // W and CH swap: the four-axis kernel.
    {"transpose_last2", {{"x", kX6}}, {{1, 2, 3, 2, 5, 4}}, "forward_transpose(layer)"},
    // The axes counted into n move: the kernel of six axes.
    {"transpose_mixed", {{"x", kX6}}, {{1, 2, 2, 5, 3, 4}}, "forward_transpose_nd(layer)"},
    {"transpose_full", {{"x", {2, 3, 2, 2, 3, 1}}}, {{1, 3, 2, 2, 3, 2}}, "forward_transpose_nd(layer)"},
    {"transpose_back", {{"x", kX6}}, {kX6}, "forward_transpose_nd(layer)"},
    // A batch of two beside five more axes, in one run.
    {"relu_b2", {{"x", {2, 2, 3, 2, 4, 5}}}, {{2, 2, 3, 2, 4, 5}}},
    {"matmul_b2", {{"x", {2, 2, 3, 2, 4, 5}}}, {{2, 2, 3, 2, 4, 3}}},
    {"transpose_b2", {{"x", {2, 2, 3, 2, 4, 5}}}, {{2, 2, 2, 5, 3, 4}}, "forward_transpose_nd(layer)"},
    // Beside T and D, both counted into n.
    {"softmax_t", {{"x", kX6}}, {kX6}},
    {"add_along_d", {{"a", kX6}}, {kX6}},
    {"mul_along_t", {{"a", kX6}, {"b", {1, 1, 3, 2, 4, 5}}}, {kX6}},
    {"tile_ch", {{"x", kX6}}, {{1, 2, 3, 2, 4, 10}}, "forward_tile(layer)"},
    {"tile_w", {{"x", kX6}}, {{1, 2, 3, 2, 8, 5}}, "forward_tile(layer)"},
    {"concat_ch", {{"a", kX6}, {"b", kX6}}, {{1, 2, 3, 2, 4, 10}}},
    {"split_ch", {{"x", kX6}}, {{1, 2, 3, 2, 4, 2}, {1, 2, 3, 2, 4, 3}}, "forward_split(layer)"},
    {"split_axis1", {{"x", {1, 4, 3, 2, 4, 5}}}, {kX6, kX6}, "forward_split(layer)"},
    {"argmax_last", {{"x", kX6}}, {{1, 2, 3, 2, 4, 1}}, "forward_argminmax(layer)"},
    {"argmax_axis1", {{"x", kX6}}, {{1, 1, 3, 2, 4, 5}}, "forward_argminmax(layer)"},
    {"transpose_split", {{"x", {1, 5, 2, 3, 2, 4}}}, {{1, 2, 3, 2, 4, 2}, {1, 2, 3, 2, 4, 3}},
     "forward_transpose_nd(layer)"},
    {"split_transpose", {{"x", kX6}}, {{1, 2, 2, 2, 3, 4}, {1, 2, 3, 2, 4, 3}}, "forward_transpose_nd(layer)"},
    // Along one of T and D, both counted into n: the kernels take a run of n, between the samples
    // of the n axes outside (n_outer) and inside (n_inner) the axis.
    {"concat_d", {{"a", kX6}, {"b", {1, 2, 2, 2, 4, 5}}}, {{1, 2, 5, 2, 4, 5}}, ".n_outer = 2"},
    {"concat_t", {{"a", kX6}, {"b", {1, 1, 3, 2, 4, 5}}}, {{1, 3, 3, 2, 4, 5}}},
    {"slice_t", {{"x", kX6}}, {{1, 1, 3, 2, 4, 5}}, ".n_inner = 3"},
    {"slice_d", {{"x", kX6}}, {{1, 2, 2, 2, 4, 5}}, ".n_outer = 2"},
    {"slice_d_w_steps", {{"x", kX6}}, {{1, 2, 2, 2, 2, 5}}, ".n_outer = 2"},
    {"slice_t_back", {{"x", kX6}}, {kX6}, ".n_inner = 3"},
    // Split and ArgMax read axis 1 as the channel: model axes 2 and 3 are the code's T and D.
    {"split_t", {{"x", kX6}}, {{1, 2, 1, 2, 4, 5}, {1, 2, 2, 2, 4, 5}}, "forward_split(layer)"},
    {"split_d", {{"x", {1, 2, 3, 4, 4, 5}}}, {{1, 2, 3, 1, 4, 5}, {1, 2, 3, 3, 4, 5}}, ".n_outer = 3"},
    {"argmax_d", {{"x", kX6}}, {{1, 2, 1, 2, 4, 5}}, ".n_inner = 2"},
    {"argmin_inner", {{"x", kX6}}, {{1, 2, 3, 1, 4, 5}}, ".n_outer = 3"},
    {"argmax_drop", {{"x", kX6}}, {{1, 2, 2, 4, 5}}, ".n_inner = 2"},
    {"reduce_d", {{"x", kX6}}, {{1, 2, 1, 2, 4, 5}}, ".n_outer = 2"},
    {"reduce_t_max", {{"x", kX6}}, {{1, 3, 2, 4, 5}}, ".n_inner = 3"},
    {"reduce_d_w_mean", {{"x", kX6}}, {{1, 2, 1, 2, 1, 5}}, ".n_outer = 2"},
    {"reduce_t_d", {{"x", kX6}}, {{1, 1, 1, 2, 4, 5}}},
    {"reduce_t_h", {{"x", kX6}}, {{1, 1, 3, 1, 4, 5}}, ".n_inner = 3"},
    // The batch of one reduced: n, which holds T and D, is left as it is.
    {"reduce_batch", {{"x", kX6}}, {kX6}},
    {"gather_d", {{"x", kX6}}, {{1, 2, 2, 2, 4, 5}}, ".n_outer = 2"},
    {"gather_t", {{"x", kX6}}, {{1, 3, 3, 2, 4, 5}}, ".n_inner = 3"},
    {"gather_d_one", {{"x", kX6}}, {{1, 2, 2, 4, 5}}, ".n_outer = 2"},
    {"tile_d", {{"x", kX6}}, {{1, 2, 6, 2, 4, 5}}, ".n_outer = 2"},
    {"tile_t", {{"x", kX6}}, {{1, 6, 3, 2, 4, 5}}, "forward_tile(layer)"},
    {"tile_d_h", {{"x", kX6}}, {{1, 2, 6, 4, 4, 5}}, ".n_outer = 2"},
    {"pad_d", {{"x", kX6}}, {{1, 2, 6, 2, 4, 5}}, ".n_outer = 2"},
    {"pad_t_reflect", {{"x", kX6}}, {{1, 4, 3, 2, 4, 5}}, ".n_inner = 3"},
    {"pad_d_w_edge", {{"x", kX6}}, {{1, 2, 6, 2, 5, 5}}, ".n_outer = 2"},
    // Along both T and D: the kernels take the outer one as their first axis of n, the inner one
    // as the second (n_second), or for Tile the inner one's count and the outer one's (e_outer
    // when a batch lies outside both).
    {"slice_t_d", {{"x", kX6}}, {{1, 1, 2, 2, 4, 5}}, ".n_second = 3"},
    {"slice_t_d_back", {{"x", kX6}}, {{1, 2, 2, 2, 4, 5}}, ".n_second = 3"},
    {"slice_d_t_w_ch", {{"x", kX6}}, {{1, 1, 2, 2, 3, 2}}, ".n_second = 3"},
    {"slice_b2_t_d", {{"x", {2, 2, 3, 2, 4, 5}}}, {{2, 1, 2, 2, 4, 5}}, ".n_second = 3"},
    {"tile_t_d", {{"x", kX6}}, {{1, 4, 6, 2, 4, 5}}, ".n_outer = 2"},
    {"tile_t_d_w", {{"x", kX6}}, {{1, 6, 6, 2, 8, 5}}, ".n_outer = 2"},
    {"tile_b2_t_d", {{"x", {2, 2, 3, 2, 4, 5}}}, {{2, 4, 9, 2, 4, 5}}, ".e_outer = 2"},
    {"pad_t_d", {{"x", kX6}}, {{1, 3, 4, 2, 4, 5}}, ".n_second = 3"},
    {"pad_t_d_h_value", {{"x", kX6}}, {{1, 4, 6, 3, 4, 5}}, ".n_second_after = 1"},
    {"pad_t_d_reflect", {{"x", kX6}}, {{1, 3, 5, 2, 4, 5}}, ".n_second_before = 1"},
    {"pad_t_d_edge", {{"x", kX6}}, {{1, 5, 5, 2, 6, 5}}, ".n_second_after = 2"},
    {"pad_b2_t_d", {{"x", {2, 2, 3, 2, 4, 5}}}, {{2, 4, 4, 2, 4, 5}}, ".n_outer = 2"},
    // Along the batch of two, T and D, all three counted into n: the innermost is the kernels'
    // third axis of n (n_third), or for Tile the outermost takes a sixth count.
    {"slice_b2_t_d_all", {{"x", {2, 2, 3, 2, 4, 5}}}, {{1, 1, 1, 2, 4, 5}}, ".n_third = 3"},
    {"slice_b2_t_d_back", {{"x", {2, 2, 3, 2, 4, 5}}}, {{2, 2, 2, 2, 2, 5}}, ".n_third = 3"},
    {"pad_b2_t_d_all", {{"x", {2, 2, 3, 2, 4, 5}}}, {{3, 3, 4, 2, 4, 5}}, ".n_third = 3"},
    {"pad_b2_t_d_edge", {{"x", {2, 2, 3, 2, 4, 5}}}, {{3, 3, 6, 2, 5, 5}}, ".n_third_before = 2"},
    {"pad_b2_t_d_reflect", {{"x", {2, 2, 3, 2, 4, 5}}}, {{3, 3, 5, 2, 4, 5}}, ".n_third_before = 1"},
    {"tile_b2_t_d_all", {{"x", {2, 2, 3, 2, 4, 5}}}, {{4, 6, 6, 2, 8, 5}}, "LISIDUL_FORMAT_S16, 6,"},
    // torch's pixel shuffle and unshuffle over a batch: six axes with the batch in front, which
    // the batch of one holds as E outside T and D.
    {"pixel_shuffle_b4", {{"x", {4, 8, 3, 5}}}, {{4, 2, 6, 10}}, "forward_transpose_nd(layer)"},
    {"pixel_unshuffle_b2", {{"x", {2, 2, 4, 6}}}, {{2, 8, 2, 3}}, "forward_transpose_nd(layer)"},
    {"conv_pixel_shuffle_b4", {{"x", {4, 3, 5, 6}}}, {{4, 3, 10, 12}}, "forward_transpose_nd(layer)"},
};

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool have_python_onnx() {
    return fs::exists(kPython) && corvane::testing_support::python_imports(kPython, "onnx, numpy");
}

// Sample `s` of the validation's stacked array in the model's order `shape`: validate saves its
// inputs and outputs so, whatever order the code holds them in.
NdArray model_sample(const NdArray& stacked, std::int64_t s, const NdShape& shape) {
    std::int64_t count = 1;
    for (const auto d : shape) count *= d;
    EXPECT_EQ(static_cast<std::int64_t>(stacked.size()), count * stacked.dim(0)) << corvane::shape_str(stacked.shape());
    return sample(stacked, s, shape);
}

// The failures of one row, empty when it validates against ONNX Runtime.
std::string check_row(const Row& r, const fs::path& models, const fs::path& work) {
    const fs::path model = models / (r.model + ".onnx");
    const auto ran = run("validate", model, work);
    if (ran.status != 0) return "validate exit " + std::to_string(ran.status) + ": " + ran.out + ran.err;
    std::string said;
    if (const std::string fault = strict_c99_builds(work / "o"); !fault.empty()) said += "strict C99 build: " + fault + "\n";
    if (!r.kernel.empty() &&
        (file_text(work / "o" / "network.c") + file_text(work / "o" / "network_lite.c")).find(r.kernel) == std::string::npos)
        said += "the generated C holds no " + r.kernel + "\n";
    const corvane::NpzMembers z = corvane::load_npz(work / "o" / "network_val_io.npz");
    std::map<std::string, const NdArray*> m;
    for (const auto& [k, a] : z) m[k] = &a;
    if (!m.count("m_inputs_1")) return said + "no m_inputs_1 in the validation's arrays";
    const std::int64_t samples = m["m_inputs_1"]->dim(0);
    for (std::int64_t s = 0; s < samples; ++s) {
        corvane::NamedArrays inputs;
        for (std::size_t i = 0; i < r.inputs.size(); ++i) {
            const std::string key = "m_inputs_" + std::to_string(i + 1);
            if (!m.count(key)) return said + "no " + key;
            inputs.emplace_back(r.inputs[i].first, model_sample(*m[key], s, r.inputs[i].second));
        }
        const corvane::NamedArrays want = corvane::testing_support::cached_onnx_run(model, inputs);
        if (want.size() != r.outputs.size()) return said + "ONNX Runtime gave another count of outputs";
        for (std::size_t o = 0; o < r.outputs.size(); ++o) {
            const std::string key = "c_outputs_" + std::to_string(o + 1);
            if (!m.count(key)) return said + "no " + key;
            const std::vector<double> g = model_sample(*m[key], s, r.outputs[o]).to_doubles();
            const std::vector<double> w = want[o].second.to_doubles();
            if (g.size() != w.size()) return said + key + ": another element count than ONNX Runtime's";
            for (std::size_t k = 0; k < g.size(); ++k)
                if (!(std::fabs(g[k] - w[k]) <= 1e-5 + 1e-5 * std::fabs(w[k])))
                    return said + "sample " + std::to_string(s) + " output " + std::to_string(o) + " element " +
                           std::to_string(k) + ": generated " + std::to_string(g[k]) + ", ONNX Runtime " +
                           std::to_string(w[k]);
        }
    }
    return said;
}

fs::path made_models(const fs::path& root) {
    const fs::path models = root / "models";
    const auto made = corvane::testing_support::run_program(
        kPython, {(fs::path(CORVANE_FIXTURES_DIR) / "onnx" / "make_six_axis_models.py").string(), models.string()});
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    return models;
}

}  // namespace

TEST(OnnxSixAxes, GeneratedCodeMatchesOnnxRuntime) {
    if (!have_python_onnx()) GTEST_SKIP() << "no " << kPython << " with onnx and numpy";
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    TempDir root("onnx_six_axes");
    const fs::path models = made_models(root.path);
    ASSERT_FALSE(testing::Test::HasFailure());
    std::vector<std::string> faults(kRows.size());
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < kRows.size(); i = next++) {
            const fs::path work = root.path / kRows[i].model;
            fs::create_directories(work);
            faults[i] = check_row(kRows[i], models, work);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    for (std::size_t i = 0; i < kRows.size(); ++i) EXPECT_EQ(faults[i], "") << kRows[i].model;
}

// Layers whose geometry has no place for the axes counted into n stop, naming the layer and why:
// a convolution and a pool over four spatial axes, and a matrix product whose operand broadcasts
// along part of the stack the kernel holds as one axis.
TEST(OnnxSixAxes, ConvolutionPoolAndPartlyBroadcastProductStopByName) {
    if (!have_python_onnx()) GTEST_SKIP() << "no " << kPython << " with onnx and numpy";
    TempDir root("onnx_six_axes_refused");
    const fs::path models = made_models(root.path);
    ASSERT_FALSE(testing::Test::HasFailure());
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"conv_4d", "NOT IMPLEMENTED: the convolution conv2d_0 has weights (2, 2, 1, 1, 1, 1) of 4 spatial axes; the "
                    "run-time library convolves over one or two"},
        {"maxpool_4d", "NOT IMPLEMENTED: Only 1D and 2D Pooling are supported."},
        {"matmul_part", "NOT IMPLEMENTED: Gemm gemm_0: a matrix product over a tensor of 5 axes whose operand (T: 1, "
                        "D: 3, H: 2, W: 5, CH: 3) broadcasts along some of the axes before the last three of (T: 2, "
                        "D: 3, H: 2, W: 4, CH: 3), not all; the kernel broadcasts them as one"},
    };
    for (const auto& [m, text] : refused) {
        const fs::path work = root.path / m;
        fs::create_directories(work);
        const auto ran = run("generate", models / (m + ".onnx"), work);
        EXPECT_NE(ran.status, 0) << m;
        EXPECT_NE((ran.out + ran.err).find(corvane::testing_support::with_model_file(text, (models / (m + ".onnx")).string())),
                  std::string::npos)
            << m << ":\n" << ran.out << ran.err;
        EXPECT_FALSE(fs::exists(work / "o" / "network.c")) << m;
    }
}

}  // namespace unity_test_e2e_onnx_six_axes
