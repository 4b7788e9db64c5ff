// torch exports of torch.einsum and helper-built nodes (tests/fixtures/onnx/einsum, written by
// make_models.py there) through `validate --mode host` (two also on the emulated board): the
// generated C compiles as strict C99 (cc, arm-none-eabi-gcc); its outputs on the inputs validate
// drew against ONNX Runtime's, run here, within 1e-5; and the equations refused, by name, with
// nothing written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "e2e/cached_onnx_runs.hpp"
#include "e2e/onnx_model_runs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"
#include "utilities/reference_runners.hpp"

namespace unity_test_e2e_onnx_einsum {

namespace {

namespace fs = std::filesystem;
using corvane::NdArray;
using corvane::NdShape;
using namespace corvane::testing_support::onnx_runs;

const fs::path kModels = fs::path(CORVANE_FIXTURES_DIR) / "onnx" / "einsum";

struct Case {
    std::string model;
    std::vector<NdShape> inputs;   // NCHW, one sample
    std::vector<NdShape> outputs;  // NCHW
};

// Whether the emulated Cortex-M4 board or its compiler is missing.
bool board_tools_missing() {
    return corvane::testing_support::run_program(
               "/bin/sh", {"-c", "command -v qemu-system-arm && command -v arm-none-eabi-gcc"})
               .status != 0;
}

// `validate` of one case in `mode` ("host": the generated C built strict C99 under cc and
// arm-none-eabi-gcc as well; "target": run on the emulated Cortex-M4 board), its outputs on
// validate's inputs against ONNX Runtime's within 1e-5 (and `step`: an int8 output's one
// quantisation step, a rounding tie decided the other way). `code_channel_last`: the graph is
// channel first, so an array whose merged axes tell neither layout is read channel last.
void expect_onnx_runtime_outputs(const Case& c, const std::string& mode, double step = 0.0,
                                 bool code_channel_last = false) {
    const fs::path model = kModels / (c.model + ".onnx");
    ASSERT_TRUE(fs::exists(model)) << model;
    TempDir work("onnx_einsum_" + mode + "_" + c.model);
    const auto ran = mode == "host"
                         ? run("validate", model, work.path)
                         : corvane::testing_support::run_program(
                               CORVANE_PROGRAM,
                               {"validate", "-m", model.string(), "--target", "pelmof4", "--mode", "target", "-o",
                                (work.path / "o").string(), "-w", (work.path / "w").string()},
                               work.path.string());
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    if (mode == "host") {
        EXPECT_EQ(strict_c99_builds(work.path / "o"), "");
    }
    const corvane::NpzMembers z = corvane::load_npz(work.path / "o" / "network_val_io.npz");
    std::map<std::string, const NdArray*> m;
    for (const auto& [k, a] : z) m[k] = &a;
    ASSERT_TRUE(m.count("m_inputs_1"));
    const std::int64_t samples = m["m_inputs_1"]->dim(0);
    ASSERT_GE(samples, 1);
    // validate's arrays are in the code's layout: channel last where the graph is channel first
    // (a Conv, an Einsum), else the model's own. Which one the array's shape tells; a model shape
    // that reads the same both ways cannot show a layout fault and is refused.
    auto channel_last = [](const NdShape& s) {
        if (s.size() <= 2) return s;
        NdShape t{s[0]};
        t.insert(t.end(), s.begin() + 2, s.end());
        t.push_back(s[1]);
        return t;
    };
    auto channel_first = [](const NdArray& a) {
        if (a.ndim() <= 2) return a;
        std::vector<int> axes{0, a.ndim() - 1};
        for (int k = 1; k + 1 < a.ndim(); ++k) axes.push_back(k);
        return a.transpose(axes);
    };
    auto leading_ones_off = [](NdShape s) {
        while (!s.empty() && s.front() == 1) s.erase(s.begin());
        return s;
    };
    // One sample of `stacked` in the model's layout (`model`: its shape).
    auto model_sample = [&](const NdArray& stacked, std::int64_t s, const NdShape& model) -> NdArray {
        const NdShape saved = leading_ones_off(NdShape(stacked.shape().begin() + 1, stacked.shape().end()));
        const bool as_model = saved == leading_ones_off(model);
        const bool as_channel_last = saved == leading_ones_off(channel_last(model));
        if (channel_last(model) == model || (as_model && !as_channel_last)) return sample(stacked, s, model);
        if (as_channel_last && !as_model) return channel_first(sample(stacked, s, channel_last(model)));
        if (code_channel_last && !as_model && !as_channel_last &&
            stacked.size() / stacked.dim(0) == corvane::shape_size(model))
            return channel_first(sample(stacked, s, channel_last(model)));
        ADD_FAILURE() << "validate's array " << corvane::shape_str(stacked.shape()) << " does not tell the layout of "
                      << corvane::shape_str(model);
        return sample(stacked, s, model);
    };
    for (std::int64_t s = 0; s < samples; ++s) {
        corvane::NamedArrays inputs;
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            const std::string key = "m_inputs_" + std::to_string(i + 1);
            ASSERT_TRUE(m.count(key)) << key;
            inputs.emplace_back(std::string(1, static_cast<char>('a' + i)), model_sample(*m[key], s, c.inputs[i]));
        }
        const corvane::NamedArrays want = corvane::testing_support::cached_onnx_run(model, inputs);
        ASSERT_EQ(want.size(), c.outputs.size());
        for (std::size_t o = 0; o < c.outputs.size(); ++o) {
            const std::string key = "c_outputs_" + std::to_string(o + 1);
            ASSERT_TRUE(m.count(key)) << key;
            const NdArray got = model_sample(*m[key], s, c.outputs[o]);
            const std::vector<double> g = got.to_doubles(), r = want[o].second.to_doubles();
            ASSERT_EQ(g.size(), r.size());
            for (std::size_t k = 0; k < g.size(); ++k)
                ASSERT_LE(std::fabs(g[k] - r[k]), 1e-5 + 1e-5 * std::fabs(r[k]) + step)
                    << "sample " << s << " output " << o << " element " << k << ": generated " << g[k]
                    << ", ONNX Runtime " << r[k];
        }
    }
}

}  // namespace

TEST(OnnxEinsumModels, GeneratedCodeMatchesOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    const std::vector<Case> cases = {
        // Attention's two products.
        {"bhqd_bhkd_bhqk", {{1, 4, 10, 6}, {1, 4, 12, 6}}, {{1, 4, 10, 12}}},
        {"bhqk_bhkd_bhqd", {{1, 4, 10, 12}, {1, 4, 12, 6}}, {{1, 4, 10, 6}}},
        // Operands whose stack, rows and sum are in other orders.
        {"bihd_bhjd_bihj", {{1, 10, 4, 6}, {1, 4, 12, 6}}, {{1, 10, 4, 12}}},
        {"abcd_abed_abce", {{1, 3, 5, 7}, {1, 3, 2, 7}}, {{1, 3, 5, 2}}},
        {"abcd_abde_abce", {{1, 3, 5, 7}, {1, 3, 7, 2}}, {{1, 3, 5, 2}}},
        // The output transposed.
        {"bhqd_bhkd_bkhq", {{1, 4, 10, 6}, {1, 4, 12, 6}}, {{1, 12, 4, 10}}},
        // Three letters each: one stack letter; the last with its output transposed.
        {"bqd_bkd_bqk", {{1, 10, 6}, {1, 12, 6}}, {{1, 10, 12}}},
        {"bqk_bkd_bqd", {{1, 10, 12}, {1, 12, 6}}, {{1, 10, 6}}},
        {"bqd_bkd_bkq", {{1, 10, 6}, {1, 12, 6}}, {{1, 12, 10}}},
        // Two consumers of the Einsum, both fed after the rewrite.
        {"two_consumers", {{1, 2, 5, 3}, {1, 2, 4, 3}}, {{1, 2, 5, 4}, {1, 2, 5, 4}}},
        // An ellipsis for the leading axes (one, two), an implicit output.
        {"ellipsis_qd_kd", {{1, 10, 6}, {1, 12, 6}}, {{1, 10, 12}}},
        {"ellipsis", {{1, 2, 3, 4}, {1, 2, 5, 4}}, {{1, 2, 3, 5}}},
        {"ellipsis_implicit", {{1, 3, 4, 5}, {1, 3, 5, 2}}, {{1, 3, 4, 2}}},
        // One operand: a transpose, a sum, a sum then a transpose, an ellipsis transposed.
        {"one_bij_bji", {{1, 4, 5}}, {{1, 5, 4}}},
        {"one_bij_bi", {{1, 4, 5}}, {{1, 4}}},
        {"one_bijk_bki", {{1, 3, 4, 5}}, {{1, 5, 3}}},
        {"one_ellipsis_ji", {{1, 3, 4, 5}}, {{1, 3, 5, 4}}},
        // A repeated letter: the diagonal, a trace, a diagonal with letters around and after it,
        // and the ONNX node test's ellipsis form.
        {"diag_bii_bi", {{1, 4, 4}}, {{1, 4}}},
        {"trace_bii_b", {{1, 5, 5}}, {{1}}},
        {"diag_biji_bji", {{1, 3, 2, 3}}, {{1, 2, 3}}},
        {"diag_ellipsis", {{1, 5, 5}}, {{1, 5}}},
        // The repeated letter alone, its first axis a data axis: the diagonal, the trace.
        {"diag_ii_i", {{4, 4}}, {{4}}},
        {"trace_ii", {{4, 4}}, {{}}},
        // A constant operand (an initializer) in the product's order: the second operand, the
        // second with the first transposed, the first.
        {"const_bqd_bdk", {{1, 10, 6}}, {{1, 10, 12}}},
        {"const_bdq_bdk", {{1, 6, 10}}, {{1, 10, 12}}},
        {"const_first", {{1, 6, 12}}, {{1, 10, 12}}},
        // A dense layer's kernel: plain, the first operand transposed, the output transposed.
        {"dense_abc_cd", {{1, 10, 6}}, {{1, 10, 12}}},
        {"dense_acb_cd", {{1, 6, 10}}, {{1, 10, 12}}},
        {"dense_abc_cd_adb", {{1, 10, 6}}, {{1, 12, 10}}},
        // Constants in another order than the product's: the kernel transposed, the first
        // operand's sum letter leading, the second's (bkd for bdk).
        {"dense_abc_dc", {{1, 10, 6}}, {{1, 10, 12}}},
        {"const_first_bdq", {{1, 6, 12}}, {{1, 10, 12}}},
        {"constant_operand", {{1, 10, 6}}, {{1, 10, 12}}},
        // Two operands of one term: a sum of element-wise products.
        {"product_bij_bi", {{1, 4, 5}, {1, 4, 5}}, {{1, 4}}},
        {"inner_ij_ij", {{3, 4}, {3, 4}}, {{}}},
        // Two operands, one repeating a letter: its diagonal, then the element-wise product
        // (ii,i->i), the broadcast product after a sum of its own letter (bii,bj->bj), the
        // broadcast product of the other transposed (bhqq,bhkq->bhqk), the batched matrix product
        // (bqqd,bkd->bqk); a letter of one operand alone summed first (bqdx,bkd->bqk).
        {"ii_i_i", {{4, 4}, {4}}, {{4}}},
        {"bii_bj_bj", {{1, 4, 4}, {1, 5}}, {{1, 5}}},
        {"bj_bii_bj", {{1, 5}, {1, 4, 4}}, {{1, 5}}},
        {"bii_bjj_bij", {{1, 4, 4}, {1, 3, 3}}, {{1, 4, 3}}},
        {"repeated_letter", {{1, 2, 3, 3}, {1, 2, 5, 3}}, {{1, 2, 3, 5}}},
        {"bqqd_bkd_bqk", {{1, 4, 4, 6}, {1, 5, 6}}, {{1, 4, 5}}},
        {"bqdx_bkd_bqk", {{1, 4, 6, 3}, {1, 5, 6}}, {{1, 4, 5}}},
        // Products of a matrix and a vector: after the diagonal, as written, and four letters by three.
        {"bii_bij_bj", {{1, 4, 4}, {1, 4, 5}}, {{1, 5}}},
        {"bij_bj_bi", {{1, 4, 5}, {1, 5}}, {{1, 4}}},
        {"letter_counts", {{1, 2, 3}, {1, 2, 3, 4}}, {{1, 2, 4}}},
        // A product that sums nothing: the outer product along the batch.
        {"outer_bi_bj", {{1, 4}, {1, 5}}, {{1, 4, 5}}},
        // Five letters: spatial letters that travel together merged (the rows, the sums).
        {"rows_qx", {{1, 2, 3, 4, 5}, {1, 2, 6, 5}}, {{1, 2, 3, 4, 6}}},
        {"sums_de", {{1, 2, 3, 4, 5}, {1, 2, 6, 4, 5}}, {{1, 2, 3, 6}}},
        // Five letters whose stack letters after the batch travel together with the channel axis
        // (merged by a Reshape of a five-axis channel-first tensor: its code-only transposes moved
        // the depth the kernels count into n, and the run failed once), grouped-query attention.
        {"five_letters", {{1, 2, 3, 4, 5}, {1, 2, 3, 6, 5}}, {{1, 2, 3, 4, 6}}},
        {"bghqd_bghkd_bghqk", {{1, 2, 3, 5, 4}, {1, 2, 3, 6, 4}}, {{1, 2, 3, 5, 6}}},
        // No stack letter: products of two-letter matrices (a row of one, rows above one) and a sum
        // over two letters, of run-time operands and by a constant, each reshaped to one matrix
        // behind a stack of one. Each stopped once ("has terms of 2, 2 and 2 letters").
        {"two_letters", {{1, 3}, {3, 4}}, {{1, 4}}},
        {"ij_jk_ik", {{5, 3}, {3, 4}}, {{5, 4}}},
        {"abc_bcd_ad", {{2, 3, 4}, {3, 4, 5}}, {{2, 5}}},
        {"const_abc_bcd_ad", {{1, 3, 4}}, {{1, 5}}},
        // An implicit output that sums the stack letters ('bhqd,bhkd' read as 'bhqd,bhkd->kq').
        {"no_output", {{1, 2, 3, 4}, {1, 2, 5, 4}}, {{5, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
}

// Products by a constant matrix of four-axis tensors: with no Conv (the code keeps the model's
// layout: read as channel last it disagrees with ONNX Runtime), after a Conv, channel last between
// two Transposes with a bias, read from the graph input beside a Conv, between two Convs.
TEST(OnnxEinsumModels, FourAxisProductsByAConstantMatrixMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"matmul_4d", {{1, 3, 10, 6}}, {{1, 3, 10, 12}}},
             {"conv_matmul_4d", {{1, 3, 10, 6}}, {{1, 3, 10, 12}}},
             {"conv_nhwc_linear", {{1, 3, 10, 6}}, {{1, 5, 10, 6}}},
             {"input_matmul_beside_conv", {{1, 3, 8, 6}}, {{1, 3, 8, 5}, {1, 2, 8, 6}}},
             {"conv_matmul_conv", {{1, 3, 8, 6}}, {{1, 2, 8, 4}}},
             // Einsum's dense kernel under four letters: plain; the kernel transposed and the
             // output permuted.
             {"dense_abcd_de", {{1, 3, 10, 6}}, {{1, 3, 10, 12}}},
             {"dense_abcd_ed_aebc", {{1, 3, 10, 6}}, {{1, 12, 3, 10}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
}

// Transposes that move a batch of one in a graph with no Conv (endless rewrites once): three and
// four axes, a product after it, two readers of it.
TEST(OnnxEinsumModels, TransposesMovingABatchOfOneMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"transpose_201", {{1, 4, 5}}, {{5, 1, 4}}},
             {"transpose_2301_4d", {{1, 3, 4, 5}}, {{4, 5, 1, 3}}},
             {"transpose_201_matmul", {{1, 4, 5}}, {{5, 1, 3}}},
             {"transpose_201_two_readers", {{1, 4, 5}}, {{5, 1, 4}, {5, 1, 4}}},
             // The Einsum of one operand that becomes one (the graph channel first: its matrix is
             // held in the model's order).
             {"one_bij_jb", {{1, 4, 5}}, {{5, 1}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
}

// A diagonal, a constant operand, a transposed dense kernel, a channel-last linear layer between
// two Transposes, a diagonal before a product, five letters merged and five letters merged over the
// channel axis on the emulated Cortex-M4 board.
TEST(OnnxEinsumModels, TheEmulatedCortexM4MatchesOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    if (board_tools_missing()) GTEST_SKIP() << "no qemu-system-arm or arm-none-eabi-gcc";
    for (const Case& c : std::vector<Case>{{"diag_biji_bji", {{1, 3, 2, 3}}, {{1, 2, 3}}},
                                           {"const_bdq_bdk", {{1, 6, 10}}, {{1, 10, 12}}},
                                           {"dense_abc_dc", {{1, 10, 6}}, {{1, 10, 12}}},
                                           {"conv_nhwc_linear", {{1, 3, 10, 6}}, {{1, 5, 10, 6}}},
                                           {"bqqd_bkd_bqk", {{1, 4, 4, 6}, {1, 5, 6}}, {{1, 4, 5}}},
                                           {"rows_qx", {{1, 2, 3, 4, 5}, {1, 2, 6, 5}}, {{1, 2, 3, 4, 6}}},
                                           {"bghqd_bghkd_bghqk", {{1, 2, 3, 5, 4}, {1, 2, 3, 6, 4}}, {{1, 2, 3, 5, 6}}}}) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "target");
    }
}

TEST(OnnxEinsumModels, RefusedEquationsAreNamedAndNothingIsWritten) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"three_operands", "NOT IMPLEMENTED: Einsum ein: equation 'bhqd,bhkd,bhke->bhqe' does not have two operands"},
        {"ellipsis_broadcast", "NOT IMPLEMENTED: Einsum ein: equation '...qd,...kd->...qk' has ellipses of 2 and 1 axes "
                               "(an ellipsis that broadcasts is not supported)"},
        // Six letters at a batch of two: the channel-first view (BATCH, CH, T, D, H, W) leaves the
        // batch no outer axis to become.
        {"six_letters_b2", "NOT IMPLEMENTED: layer 'a' gives output 0 a batch of 2 (shape (BATCH: 2, CH: 2, T: 3, D: 2, "
                           "H: 4, W: 5)): the generated network computes one sample a run, give the model a batch of 1"},
    };
    for (const auto& [name, said] : cases) {
        SCOPED_TRACE(name);
        TempDir work("onnx_einsum_refused_" + name);
        const auto ran = run("generate", kModels / (name + ".onnx"), work.path);
        EXPECT_NE(ran.status, 0);
        EXPECT_NE((ran.out + ran.err).find(corvane::testing_support::with_model_file(said, (kModels / (name + ".onnx")).string())),
                  std::string::npos)
            << ran.out << ran.err;
        EXPECT_FALSE(fs::exists(work.path / "o" / "network.c"));
    }
}

// The ONNX project's Einsum node tests: each validates on its data set's inputs against its
// output_0.pb (the fixture script's comparison), or stops by name.
TEST(OnnxEinsumModels, NodeTestsMatchTheirDataSetsOrStopByName) {
    const fs::path node = "/usr/share/libonnx-testdata/data/node";
    if (!fs::is_directory(node / "test_einsum_batch_diagonal")) GTEST_SKIP() << "libonnx-testdata is not installed";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"test_einsum_batch_diagonal", ""},  // "...ii ->...i" over (3, 5, 5)
        {"test_einsum_inner_prod", ""},      // "i,i" over two (5)
        {"test_einsum_sum", ""},             // "ij->i"
        {"test_einsum_transpose", ""},       // "ij->ji"
        {"test_einsum_batch_matmul", ""},  // "bij,bjk->bik" over a batch of 5 (refused once)
    };
    for (const auto& [name, stop] : cases) {
        SCOPED_TRACE(name);
        const fs::path dir = node / name;
        TempDir work("onnx_einsum_node_" + name);
        std::vector<std::string> inputs;
        for (int k = 0; fs::exists(dir / "test_data_set_0" / ("input_" + std::to_string(k) + ".pb")); ++k)
            inputs.push_back((dir / "test_data_set_0" / ("input_" + std::to_string(k) + ".pb")).string());
        std::vector<std::string> more = {"--valinput"};
        more.insert(more.end(), inputs.begin(), inputs.end());
        const auto ran = run("validate", dir / "model.onnx", work.path, more);
        if (!stop.empty()) {
            EXPECT_NE(ran.status, 0);
            EXPECT_NE((ran.out + ran.err).find(stop), std::string::npos) << ran.out << ran.err;
            EXPECT_FALSE(fs::exists(work.path / "o" / "network.c"));
            continue;
        }
        ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
        const auto compared = corvane::testing_support::compare_outputs_run(
            {(work.path / "o" / "network_val_io.npz").string(), (dir / "test_data_set_0" / "output_0.pb").string()});
        EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
    }
}

// A model input's own layout transpose (0, 2, 1) in a graph with no Conv only relabels the bytes;
// a Reshape reading it read them in the input's order once (l2r 0.7): the code now lays them out
// in the model's order in front of the reshape.
TEST(OnnxEinsumModels, AReshapeAfterAnInputsLayoutTransposeMatchesOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    expect_onnx_runtime_outputs({"input_transpose_reshape", {{1, 4, 5}}, {{1, 20}}}, "host");
}

// A Reshape to a batch above one, then a constant of several axes broadcast over that batch: the
// constant's axes line up with the reshaped ones (an axis of one where the batch is held). It
// ended in "INTERNAL ERROR: 1 tensor disagreement(s)" once, then was refused by name.
TEST(OnnxEinsumModels, AConstantBroadcastOverAReshapedBatchMatchesOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"reshape_batch_add", {{1, 4, 5}}, {{4, 5, 1}}},
             {"reshape_batch_add_3d", {{1, 24}}, {{2, 3, 4}}},
             {"reshape_batch_sub_first", {{1, 24}}, {{2, 3, 4}}},
             {"reshape_batch_mul_4d", {{1, 120}}, {{2, 3, 4, 5}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
}

// A model batch above one computed in one run: attention's two products of two run-time operands
// (torch exports, batches of two and three), one stack letter, the stack in another order, the
// output transposed, after a Conv, five letters merged. Each was refused at the graph input once
// ("the generated network computes one sample a run"). Five letters whose merged lead letters hold
// the batch beside another axis counted into n (and the same merge as a hand-written Reshape
// around a four-letter product) stopped where the merging Reshape's code-only transpose moved one
// of the two ("shares the tensors' n with axis D").
TEST(OnnxEinsumModels, ProductsOverABatchAboveOneMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"bhqd_bhkd_bhqk_b2", {{2, 4, 10, 6}, {2, 4, 12, 6}}, {{2, 4, 10, 12}}},
             {"bhqk_bhkd_bhqd_b2", {{2, 4, 10, 12}, {2, 4, 12, 6}}, {{2, 4, 10, 6}}},
             {"bhqd_bhkd_bhqk_b3", {{3, 2, 5, 4}, {3, 2, 6, 4}}, {{3, 2, 5, 6}}},
             {"bqd_bkd_bqk_b2", {{2, 10, 6}, {2, 12, 6}}, {{2, 10, 12}}},
             {"bihd_bhjd_bihj_b2", {{2, 10, 4, 6}, {2, 4, 12, 6}}, {{2, 10, 4, 12}}},
             {"bhqd_bhkd_bkhq_b2", {{2, 4, 10, 6}, {2, 4, 12, 6}}, {{2, 12, 4, 10}}},
             {"conv_bhqd_bhkd_b2", {{2, 3, 8, 6}, {2, 4, 5, 6}}, {{2, 4, 8, 5}}},
             {"rows_qx_b2", {{2, 2, 3, 4, 5}, {2, 2, 6, 5}}, {{2, 2, 3, 4, 6}}},
             {"five_letters_b2", {{2, 2, 3, 4, 5}, {2, 2, 3, 6, 5}}, {{2, 2, 3, 4, 6}}},
             {"bghqd_bghkd_bghqk_b2", {{2, 2, 3, 5, 4}, {2, 2, 3, 6, 4}}, {{2, 2, 3, 5, 6}}},
             {"reshaped_bhqd_bhkd_b2", {{2, 2, 3, 5, 4}, {2, 2, 3, 6, 4}}, {{2, 2, 3, 5, 6}}},
             // By a constant matrix (a dense kernel over the model's last axis): Einsum's kernel,
             // a MatMul of a Conv's output.
             {"dense_abcd_de_b2", {{2, 3, 10, 6}}, {{2, 3, 10, 12}}},
             {"conv_matmul_batch2", {{2, 3, 8, 6}}, {{2, 2, 8, 5}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
    if (board_tools_missing()) GTEST_SKIP() << "no qemu-system-arm or arm-none-eabi-gcc";
    SCOPED_TRACE("bhqk_bhkd_bhqd_b2 on the emulated Cortex-M4");
    expect_onnx_runtime_outputs({"bhqk_bhkd_bhqd_b2", {{2, 4, 10, 12}, {2, 4, 12, 6}}, {{2, 4, 10, 6}}}, "target");
}

// A channel-first graph (a Conv, an Einsum) at a batch above one, a constant of the activation's
// rank holding that batch (make_batch_constant_models.py): its first axis stays the samples. Laid
// out as its channels once (float: "C shape (H: 3, CH: 5) differs from the producer's output
// shape (H: 5, CH: 3)"; QDQ int8 validated with wrong numbers). One row on the emulated Cortex-M4.
TEST(OnnxEinsumModels, ConstantsHoldingABatchAboveOneMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"batch_const_conv_mul", {{3, 5}, {3, 2, 5, 4}}, {{3, 5}, {3, 3, 5, 4}}},
             {"batch_const_bi_bi_b", {{3, 5}}, {{3}}},
             {"batch_const_bi_bj_bij", {{3, 4}}, {{3, 4, 5}}},
             {"batch_const_bij_bjk_bik", {{5, 2, 3}}, {{5, 2, 4}}},
             // A constant's batch above one broadcast over a batch of one, first and second
             // (refused once: it gave wrong numbers while laid out without that batch).
             {"bcast_const_bi_bi_b", {{1, 5}}, {{3}}},
             {"batch_const_bcast_second", {{1, 5}}, {{3}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
    // Within one step of the coarser output (0.05): the misplaced constant was off by whole values.
    const Case qdq{"batch_const_qdq_conv_mul", {{3, 5}, {3, 2, 5, 4}}, {{3, 5}, {3, 3, 5, 4}}};
    {
        SCOPED_TRACE(qdq.model);
        expect_onnx_runtime_outputs(qdq, "host", 0.05 * 1.001);
    }
    if (board_tools_missing()) GTEST_SKIP() << "no qemu-system-arm or arm-none-eabi-gcc";
    SCOPED_TRACE("batch_const_qdq_conv_mul on the emulated Cortex-M4");
    expect_onnx_runtime_outputs(qdq, "target", 0.05 * 1.001);
}

// The same constant read through a one-input activation (Relu, Sigmoid, Abs) before a product with
// an input of batch one, beside a Conv (make_batch_constant_activation_models.py): the constant
// was laid out in the standard order while the activation relabels its input with the batch kept
// in front. At three axes that stopped ("INTERNAL ERROR: 1 tensor disagreement(s)") or, where the
// sizes hid it (a batch of 4 over (4, 5)), gave wrong numbers. The QDQ row also runs on the
// emulated Cortex-M4.
TEST(OnnxEinsumModels, ConstantsHoldingABatchThroughAnActivationMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    const NdShape conv_in{1, 2, 5, 4}, conv_out{1, 3, 5, 4};
    for (const Case& c : std::vector<Case>{
             {"act_const_relu_b3_r3_first", {{1, 4, 5}, conv_in}, {{3, 4, 5}, conv_out}},
             {"act_const_relu_b2_r3_second", {{1, 4, 5}, conv_in}, {{2, 4, 5}, conv_out}},
             {"act_const_relu_b3_r4_second", {{1, 4, 5, 6}, conv_in}, {{3, 4, 5, 6}, conv_out}},
             {"act_const_sigmoid_b4_r3_first", {{1, 4, 5}, conv_in}, {{4, 4, 5}, conv_out}},
             {"act_const_sigmoid_b3_r4_second", {{1, 4, 5, 6}, conv_in}, {{3, 4, 5, 6}, conv_out}},
             {"act_const_abs_b2_r4_first", {{1, 4, 5, 6}, conv_in}, {{2, 4, 5, 6}, conv_out}},
             {"act_const_abs_b4_r3_second", {{1, 4, 5}, conv_in}, {{4, 4, 5}, conv_out}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host", 0.0, true);
    }
    // Within one step of the output (0.01).
    const Case qdq{"act_const_qdq_relu_b3_r3", {{1, 4, 5}, conv_in}, {{3, 4, 5}, conv_out}};
    {
        SCOPED_TRACE(qdq.model);
        expect_onnx_runtime_outputs(qdq, "host", 0.01 * 1.001, true);
    }
    if (board_tools_missing()) GTEST_SKIP() << "no qemu-system-arm or arm-none-eabi-gcc";
    SCOPED_TRACE("act_const_qdq_relu_b3_r3 on the emulated Cortex-M4");
    expect_onnx_runtime_outputs(qdq, "target", 0.01 * 1.001, true);
}

// An Exp of a constant is folded to values before its format is settled; a layer folding it again
// asked for that format and stopped ("INTERNAL ERROR: out_0 not found in nl_0"): a product with
// the constant itself (element-wise folding), an Exp of the Exp (the activation's folding).
TEST(OnnxEinsumModels, ActivationsOfFoldedConstantsMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    {
        SCOPED_TRACE("fold_exp_times_const");
        expect_onnx_runtime_outputs({"fold_exp_times_const", {{1, 4, 5}}, {{1, 4, 5}}}, "host");
    }
    SCOPED_TRACE("fold_exp_exp_conv");
    expect_onnx_runtime_outputs({"fold_exp_exp_conv", {{1, 4, 5}, {1, 2, 5, 4}}, {{3, 4, 5}, {1, 3, 5, 4}}}, "host",
                                0.0, true);
}

// A MatMul by a constant vector (the last axis contracted and dropped), of two, three and four
// axes, after a Conv (four axes, and three behind a Reshape), the vector read by two products: its
// code read memory never written once (garbage outputs), then it was refused. One row also on the
// emulated Cortex-M4 board.
TEST(OnnxEinsumModels, ProductsByAConstantVectorMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"matvec_2d", {{4, 6}}, {{4}}},
             {"matvec_3d", {{1, 8, 6}}, {{1, 8}}},
             {"matvec_4d", {{1, 3, 8, 6}}, {{1, 3, 8}}},
             {"conv_matvec_4d", {{1, 3, 8, 6}}, {{1, 2, 8}}},
             {"conv_reshape_matvec_3d", {{1, 3, 8, 6}}, {{1, 16}}},
             {"matvec_shared_vector", {{1, 8, 6}}, {{1, 8}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
    if (board_tools_missing()) GTEST_SKIP() << "no qemu-system-arm or arm-none-eabi-gcc";
    SCOPED_TRACE("conv_matvec_4d on the emulated Cortex-M4");
    expect_onnx_runtime_outputs({"conv_matvec_4d", {{1, 3, 8, 6}}, {{1, 2, 8}}}, "target");
}

// The quantised (QDQ) form: int8 input, vector and product, per tensor; within one step of the
// output's scale (0.0373) of ONNX Runtime on the QDQ model.
TEST(OnnxEinsumModels, AQuantisedProductByAConstantVectorMatchesOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    expect_onnx_runtime_outputs({"qdq_matvec_4d", {{1, 3, 8, 6}}, {{1, 3, 8}}}, "host", 0.0373 * 1.001);
}

// A batch that broadcasts: the second operand of a batch of one against the first's batch of two
// or three (torch exports; the output transposed; a constant key) computed in one run, the
// matrix product broadcasting that operand. Each stopped once at the import ("the letter 'b' ... is
// 2 in one operand and 1 in the other"). One row also on the emulated Cortex-M4 board.
TEST(OnnxEinsumModels, ABatchOfOneBroadcastAgainstTheFirstOperandsBatchMatchesOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"bcast_bhqd_bhkd_bhqk", {{2, 4, 10, 6}, {1, 4, 12, 6}}, {{2, 4, 10, 12}}},
             {"bcast_bqd_bkd_bqk", {{3, 10, 6}, {1, 12, 6}}, {{3, 10, 12}}},
             {"bcast_bhqd_bhkd_bhkq", {{2, 4, 10, 6}, {1, 4, 12, 6}}, {{2, 4, 12, 10}}},
             {"bcast_const_key", {{2, 4, 10, 6}}, {{2, 4, 10, 12}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
    if (board_tools_missing()) GTEST_SKIP() << "no qemu-system-arm or arm-none-eabi-gcc";
    SCOPED_TRACE("bcast_bhqd_bhkd_bhqk on the emulated Cortex-M4");
    expect_onnx_runtime_outputs({"bcast_bhqd_bhkd_bhqk", {{2, 4, 10, 6}, {1, 4, 12, 6}}, {{2, 4, 10, 12}}}, "target");
}

// A MatMul by a constant vector held in a Constant node (a tensor; value_floats after a Conv):
// the first shipped garbage (its product read memory never written), the second stopped. The
// quantised forms: int8 codes in a Constant node (shipped l2r 0.93 once), a vector quantised
// per axis (stopped at a conversion the library lacks), each within one output step (0.0373).
TEST(OnnxEinsumModels, VectorsOfConstantNodesAndQuantisedPerAxisMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    expect_onnx_runtime_outputs({"matvec_constant_node", {{1, 8, 6}}, {{1, 8}}}, "host");
    expect_onnx_runtime_outputs({"conv_matvec_constant_floats", {{1, 3, 8, 6}}, {{1, 2, 8}}}, "host");
    for (const std::string model : {"qdq_matvec_constant_codes", "qdq_matvec_per_axis"}) {
        SCOPED_TRACE(model);
        expect_onnx_runtime_outputs({model, {{1, 3, 8, 6}}, {{1, 3, 8}}}, "host", 0.0373 * 1.001);
    }
}

// Quantised (QDQ) products of two operands given at run time: int8 (zero points 0, 3, -2) and
// uint8 codes per tensor, attention's two products, the output transposed; within one output
// step (0.0373) of ONNX Runtime on the QDQ model. Each stopped once ("float32 operands only").
TEST(OnnxEinsumModels, QuantisedProductsOfRunTimeOperandsMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"qdq_bhqd_bhkd_bhqk", {{1, 4, 10, 6}, {1, 4, 12, 6}}, {{1, 4, 10, 12}}},
             {"qdq_bhqk_bhkd_bhqd", {{1, 4, 10, 12}, {1, 4, 12, 6}}, {{1, 4, 10, 6}}},
             {"qdq_bhqd_bhkd_bkhq", {{1, 4, 10, 6}, {1, 4, 12, 6}}, {{1, 12, 4, 10}}},
             {"qdq_u8_bhqd_bhkd_bhqk", {{1, 4, 10, 6}, {1, 4, 12, 6}}, {{1, 4, 10, 12}}},
             // A matrix shared by the stack given at run time, second and first (stopped by name
             // once: "has the matrix 'qd' shared by every entry of the stack given at run time").
             {"qdq_bkd_qd_bqk", {{1, 12, 6}, {10, 6}}, {{1, 10, 12}}},
             {"qdq_qd_bdk_bqk", {{10, 6}, {1, 6, 12}}, {{1, 10, 12}}},
             // Five letters (lead letters merged into one stack), at a batch of one and of two, no
             // shapes stated between the conversions (stopped once: "has operand 1 of unknown
             // shape"), and with them stated (stopped once: "a (SIGNED, 8 bit ...) operand").
             {"qdq_five_letters", {{1, 2, 3, 4, 5}, {1, 2, 3, 6, 5}}, {{1, 2, 3, 4, 6}}},
             {"qdq_five_letters_b2", {{2, 2, 3, 4, 5}, {2, 2, 3, 6, 5}}, {{2, 2, 3, 4, 6}}},
             {"qdq_five_letters_b2_stated", {{2, 2, 3, 4, 5}, {2, 2, 3, 6, 5}}, {{2, 2, 3, 4, 6}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host", 0.0373 * 1.001);
    }
}

// Quantised (QDQ) constants of a matrix per head, int8 codes with a zero point of 3: the key second,
// transposed into the product's order and in it, and the first operand in the product's order and
// transposed; within one output step (0.0373) of ONNX Runtime. Each stopped by name once ("has the
// quantised constant operand 2"); a constant left in the product's order then held its real values
// where the kernel read codes (validate: "total const param size is not coherent").
TEST(OnnxEinsumModels, QuantisedConstantsOfAMatrixPerHeadMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"qdq_const_key_heads", {{1, 4, 10, 6}}, {{1, 4, 10, 12}}},
             {"qdq_const_key_heads_dk", {{1, 4, 10, 6}}, {{1, 4, 10, 12}}},
             {"qdq_const_first_heads", {{1, 4, 6, 12}}, {{1, 4, 10, 12}}},
             {"qdq_const_first_heads_dq", {{1, 4, 6, 12}}, {{1, 4, 10, 12}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host", 0.0373 * 1.001);
    }
}

// Quantised (QDQ) constants the quantised product cannot read as codes of one scale: a key
// quantised per head (DequantizeLinear along the heads, zero points of their own), the same first,
// and a key transposed after its DequantizeLinear (folded into real numbers). The product runs in
// real numbers over the constant's real values, between a dequantisation of the run-time operand
// and a quantisation of its output; within one output step (0.0373) of ONNX Runtime. They stopped
// by name once ("has the quantised constant operand 2"; the transposed key: "a (SIGNED, 8 bit, ...)
// operand").
TEST(OnnxEinsumModels, QuantisedConstantsOfScalesPerHeadOrFoldedMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"qdq_const_key_per_head", {{1, 4, 10, 6}}, {{1, 4, 10, 12}}},
             {"qdq_const_first_per_head", {{1, 4, 6, 12}}, {{1, 4, 10, 12}}},
             {"qdq_const_key_transposed", {{1, 4, 10, 6}}, {{1, 4, 10, 12}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host", 0.0373 * 1.001);
    }
}

// Keras EinsumDense by a constant kernel of three axes ("abc,cde->abde", "abcd,cde->abe": its
// letters that travel together merged into a dense kernel, the operand and output reshaped), and
// the whole multi-head attention of Keras as tf2onnx writes it (the output projection's operand
// of no stated shape). Each stopped once ("has terms of 3, 3 and 4 letters"). The attention also on
// the emulated Cortex-M4 board.
TEST(OnnxEinsumModels, KerasEinsumDenseAndMultiHeadAttentionMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"keras_abc_cde_abde", {{1, 10, 8}}, {{1, 10, 2, 4}}},
             {"keras_abcd_cde_abe", {{1, 10, 2, 4}}, {{1, 10, 8}}},
             {"keras_mha", {{1, 10, 8}}, {{1, 10, 8}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
    if (board_tools_missing()) GTEST_SKIP() << "no qemu-system-arm or arm-none-eabi-gcc";
    SCOPED_TRACE("keras_mha on the emulated Cortex-M4");
    expect_onnx_runtime_outputs({"keras_mha", {{1, 10, 8}}, {{1, 10, 8}}}, "target");
}

// The first operand of a batch of one against the second's batch of two or three (torch exports:
// one query against a batch of keys, three letters, the output transposed; a constant first
// operand; a helper-built node whose output's batch is symbolic), the operands swapped so that the
// matrix product broadcasts the batch of one. Each stopped once at the import. torch states the
// output's batch as one (the first operand's) and the helper-built model leaves it symbolic:
// validate read ONNX Runtime's output by that stated shape, its batch axis taken for the channels
// (a false failure, l2r 0.49 on code equal to ONNX Runtime's). One row on the emulated Cortex-M4.
TEST(OnnxEinsumModels, AFirstOperandOfABatchOfOneBroadcastOverTheSecondsMatchesOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"bcast_first_bhqd_bhkd_bhqk", {{1, 4, 10, 6}, {2, 4, 12, 6}}, {{2, 4, 10, 12}}},
             {"bcast_first_bqd_bkd_bqk", {{1, 10, 6}, {3, 12, 6}}, {{3, 10, 12}}},
             {"bcast_first_bhqd_bhkd_bhkq", {{1, 4, 10, 6}, {2, 4, 12, 6}}, {{2, 4, 12, 10}}},
             {"bcast_first_const", {{2, 4, 12, 6}}, {{2, 4, 10, 12}}},
             {"bcast_first_operand", {{1, 4, 10, 6}, {2, 4, 12, 6}}, {{2, 4, 10, 12}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
    if (board_tools_missing()) GTEST_SKIP() << "no qemu-system-arm or arm-none-eabi-gcc";
    SCOPED_TRACE("bcast_first_bqd_bkd_bqk on the emulated Cortex-M4");
    expect_onnx_runtime_outputs({"bcast_first_bqd_bkd_bqk", {{1, 10, 6}, {3, 12, 6}}, {{3, 10, 12}}}, "target");
}

// A QDQ MatMul by a constant int8 vector whose product stays in real numbers (refused once), and
// a float vector of a Constant node that is also a graph output (its product read memory never
// written: l2r inf); the Einsum by a quantised constant that is one matrix for the whole stack (a
// key of one head, a dense kernel: refused once, "has the quantised constant operand 2"), within
// one output step (0.0373).
TEST(OnnxEinsumModels, QuantisedConstantVectorsKeysAndKernelsMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    expect_onnx_runtime_outputs({"qdq_matvec_real_out", {{1, 3, 8, 6}}, {{1, 3, 8}}}, "host");
    expect_onnx_runtime_outputs({"matvec_constant_output", {{1, 8, 6}}, {{1, 8}, {6}}}, "host");
    expect_onnx_runtime_outputs({"qdq_const_key", {{1, 10, 6}}, {{1, 10, 12}}}, "host", 0.0373 * 1.001);
    expect_onnx_runtime_outputs({"qdq_dense_abc_cd", {{1, 10, 6}}, {{1, 10, 12}}}, "host", 0.0373 * 1.001);
}

// The model's batch letter moved out of first place at a batch of two ('bhqd,bhkd->hbqk'): the
// transposes move the batch the code holds in n among the other axes. It stopped by name once
// ("does not lead every term with the same stack letter").
TEST(OnnxEinsumModels, ABatchLetterMovedOverABatchAboveOneMatchesOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    expect_onnx_runtime_outputs({"moved_batch_b2", {{2, 4, 10, 6}, {2, 4, 12, 6}}, {{4, 2, 10, 12}}}, "host");
}

// Both operands led by the model's batch of one, the output led by another letter
// ('bhqd,bhkd->hbqk' at b = 1: only the output holds a batch above one, the heads), also past two
// letters and of three letters each; and a batch of four that passes a letter of one. The letter
// moves no element, so the product runs in the operands' order and a Reshape gives the output's
// sizes. Each stopped by name once ("a term led by a letter of one element moves it out of first
// place").
TEST(OnnxEinsumModels, ALeadLetterMovedPastLettersOfOneMatchesOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"moved_batch_b1", {{1, 4, 10, 6}, {1, 4, 12, 6}}, {{4, 1, 10, 12}}},
             {"moved_batch_b1_hqbk", {{1, 4, 10, 6}, {1, 4, 12, 6}}, {{4, 10, 1, 12}}},
             {"moved_batch_b1_qbk", {{1, 10, 6}, {1, 12, 6}}, {{10, 1, 12}}},
             {"moved_past_one", {{4, 1, 10, 6}, {4, 1, 12, 6}}, {{1, 4, 10, 12}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
}

// Operands led by different letters where one letter can lead both without moving an element (a
// batch of one behind the heads: 'bhqd,hbkd->bhqk', the first operand so led, the output led by
// the heads too, three letters each): that operand is reshaped to the other's order, then the
// product. Each stopped by name once ("a term led by a letter of one element moves it out of first
// place").
TEST(OnnxEinsumModels, OperandsLedByDifferentLettersOverALetterOfOneMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"moved_operand_b1", {{1, 4, 10, 6}, {4, 1, 12, 6}}, {{1, 4, 10, 12}}},
             {"moved_operand_b1_first", {{4, 1, 10, 6}, {1, 4, 12, 6}}, {{1, 4, 10, 12}}},
             {"moved_operand_b1_hbqk", {{1, 4, 10, 6}, {4, 1, 12, 6}}, {{4, 1, 10, 12}}},
             {"moved_operand_b1_kbd", {{1, 10, 6}, {12, 1, 6}}, {{1, 10, 12}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
}

// An Einsum after a Conv at a batch above one, its other operand a graph input of that batch:
// attention's context, a batch of three, the output transposed, the Conv's output second, both
// operands from Convs, a Conv reading the product (the export of each stopped on an INTERNAL
// ERROR once; here the generated code).
TEST(OnnxEinsumModels, ProductsOfAConvOutputOverABatchAboveOneMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"conv_bhqk_bhkd_b2", {{2, 3, 8, 5}, {2, 4, 5, 6}}, {{2, 4, 8, 6}}},
             {"conv_bhqd_bhkd_b3", {{3, 3, 8, 6}, {3, 4, 5, 6}}, {{3, 4, 8, 5}}},
             {"conv_bhqd_bhkd_bkhq_b2", {{2, 3, 8, 6}, {2, 4, 5, 6}}, {{2, 5, 4, 8}}},
             {"conv_second_bhqd_bhkd_b2", {{2, 3, 8, 6}, {2, 4, 5, 6}}, {{2, 4, 5, 8}}},
             {"conv_both_bhqd_bhkd_b2", {{2, 3, 8, 6}}, {{2, 4, 8, 8}}},
             {"conv_einsum_conv_b2", {{2, 3, 8, 6}, {2, 4, 5, 6}}, {{2, 2, 8, 5}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
}

// A constant operand that is a stack of matrices (a matrix per head), first or second, of a graph
// input and of a Conv's output: the generated code (their export is checked in the export tests).
TEST(OnnxEinsumModels, AConstantOperandOfAMatrixPerHeadMatchesOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"const_first_heads", {{1, 4, 6, 12}}, {{1, 4, 10, 12}}},
             {"conv_const_first_heads", {{1, 3, 8, 6}}, {{1, 4, 5, 6}}},
             // The key per head second: of a graph input, of a Conv's output at batches of one and two.
             {"const_key_heads", {{1, 4, 8, 6}}, {{1, 4, 8, 5}}},
             {"conv_const_key_heads", {{1, 3, 8, 6}}, {{1, 4, 8, 5}}},
             {"conv_const_key_heads_b2", {{2, 3, 8, 6}}, {{2, 4, 8, 5}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
}

// A constant first operand of two letters against a second of three or four ('qd,bdk->bqk', a
// matrix applied to each entry of the stack), which generate refused by name ("moves its outer
// axis D"): the product of the operands swapped, by the matrix laid out as a dense kernel. Over a
// batch of two the dense layer's input holds the samples as a data axis ahead of the channels,
// (1, D, CH, H), which was refused by name ("a product of a 4-axis input ... by a constant matrix");
// its channels now move innermost as at a batch of one.
TEST(OnnxEinsumModels, AConstantMatrixAppliedToEachEntryOfTheStackMatchesOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"const_qd_bdk_bqk", {{1, 6, 12}}, {{1, 10, 12}}},
             {"const_qd_bhdk_bhqk", {{1, 4, 6, 12}}, {{1, 4, 10, 12}}},
             {"const_qd_bdk_bqk_b2", {{2, 6, 12}}, {{2, 10, 12}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
}

// A matrix shared by every entry of the stack given at run time (a graph input of two axes, held
// behind a batch of one with its rows as the samples): first or second, in another order than the
// product reads ('qd,bdk->bqk', 'bkd,qd->bqk', 'bqd,kd->bqk'), at batches of one and two, against
// four letters. Each stopped by name once ("has the matrix 'qd' shared by every entry of the stack
// given at run time in another order than the product's 'dq'"); the one in the product's order
// ('bqd,dk->bqk') generated code whose product was handed the matrix transposed and failed at run
// time. Against four letters at a batch of two (torch exports) the code failed at run time: the
// matrix's stack of ones held the batch's letter too, five axes whose layout transpose the kernel
// refused. One row also on the emulated Cortex-M4 board.
TEST(OnnxEinsumModels, AMatrixSharedByTheStackGivenAtRunTimeMatchesOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"qd_bdk_bqk", {{10, 6}, {1, 6, 12}}, {{1, 10, 12}}},
             {"qd_bdk_bqk_b2", {{10, 6}, {2, 6, 12}}, {{2, 10, 12}}},
             {"bkd_qd_bqk", {{1, 12, 6}, {10, 6}}, {{1, 10, 12}}},
             {"bkd_qd_bqk_b2", {{2, 12, 6}, {10, 6}}, {{2, 10, 12}}},
             {"bqd_kd_bqk", {{1, 10, 6}, {12, 6}}, {{1, 10, 12}}},
             {"bqd_dk_bqk", {{1, 10, 6}, {6, 12}}, {{1, 10, 12}}},
             {"qd_bhdk_bhqk", {{10, 6}, {1, 4, 6, 12}}, {{1, 4, 10, 12}}},
             {"bhkd_qd_bhqk", {{1, 4, 12, 6}, {10, 6}}, {{1, 4, 10, 12}}},
             {"bhqd_dk_bhqk_b2", {{2, 4, 10, 6}, {6, 12}}, {{2, 4, 10, 12}}},
             {"bhkd_qd_bhqk_b2", {{2, 4, 12, 6}, {10, 6}}, {{2, 4, 10, 12}}},
             {"qd_bhdk_bhqk_b2", {{10, 6}, {2, 4, 6, 12}}, {{2, 4, 10, 12}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
    if (board_tools_missing()) GTEST_SKIP() << "no qemu-system-arm or arm-none-eabi-gcc";
    SCOPED_TRACE("bkd_qd_bqk_b2 on the emulated Cortex-M4");
    expect_onnx_runtime_outputs({"bkd_qd_bqk_b2", {{2, 12, 6}, {10, 6}}, {{2, 10, 12}}}, "target");
}

// Products of a matrix and a vector with no stack letter (torch exports: 'ij,j->i', 'i,ij->j', the
// sum of all products 'ij,ji->'), quantised by a constant int8 vector and over uint8 operands given
// at run time: each operand is reshaped to one matrix of a row or column of one. Each stopped by
// name once ("read as 'ij,jz->iz' has terms of 2, 2 and 2 letters"). One row also on the emulated
// Cortex-M4 board.
TEST(OnnxEinsumModels, MatrixByVectorProductsWithNoStackMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"ij_j_i", {{4, 6}, {6}}, {{4}}},
             {"i_ij_j", {{4}, {4, 6}}, {{6}}},
             {"ij_ji", {{5, 3}, {3, 5}}, {{}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
    for (const Case& c : std::vector<Case>{
             {"qdq_ij_j_i", {{4, 6}}, {{4}}},
             {"qdq_u8_i_ij_j", {{4}, {4, 6}}, {{6}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host", 0.0373 * 1.001);
    }
    if (board_tools_missing()) GTEST_SKIP() << "no qemu-system-arm or arm-none-eabi-gcc";
    SCOPED_TRACE("ij_j_i on the emulated Cortex-M4");
    expect_onnx_runtime_outputs({"ij_j_i", {{4, 6}, {6}}, {{4}}}, "target");
}

// Constants read by more than one product: a key read by two Einsums (laid out for each), a dense
// kernel read by two, and an int8 key behind one DequantizeLinear read by two QDQ Einsums, per
// tensor and per head (within one output step). Each stopped by name once ("has the constant
// operand 2 in the order 'bkd', which other layers read too"). One row also on the emulated
// Cortex-M4 board.
TEST(OnnxEinsumModels, ConstantsReadByMoreThanOneProductMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"shared_key", {{1, 10, 6}, {1, 8, 6}}, {{1, 10, 12}, {1, 8, 12}}},
             {"shared_kernel", {{1, 10, 6}, {1, 8, 6}}, {{1, 10, 12}, {1, 8, 12}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
    for (const std::string model : {"qdq_shared_key", "qdq_shared_key_per_head"}) {
        SCOPED_TRACE(model);
        expect_onnx_runtime_outputs({model, {{1, 4, 10, 6}, {1, 4, 8, 6}}, {{1, 4, 10, 12}, {1, 4, 8, 12}}}, "host",
                                    0.0373 * 1.001);
    }
    if (board_tools_missing()) GTEST_SKIP() << "no qemu-system-arm or arm-none-eabi-gcc";
    SCOPED_TRACE("qdq_shared_key on the emulated Cortex-M4");
    expect_onnx_runtime_outputs({"qdq_shared_key", {{1, 4, 10, 6}, {1, 4, 8, 6}}, {{1, 4, 10, 12}, {1, 4, 8, 12}}},
                                "target", 0.0373 * 1.001);
}

// Operands led by a letter that the output moves, where the output's lead letter has one element
// in them: a sequence-first operand by a dense kernel, constant and given at run time ('sbh,hk->bsk'
// at b = 1), and both operands led by one letter ('bhqd,bhkd->hqbk' at h = 1). Each operand is
// reshaped to be led by the output's letter. Each stopped by name once ("a term led by a letter of
// one element moves it out of first place").
// Sequence-first attention whose lead letter is one step (torch exports: a query of one step
// against a memory of twelve, a memory of one, both of one, a batch of one behind ten steps; and
// QDQ int8, within one output step, also on the emulated Cortex-M4 board): the operands are
// transposed (or, moving only axes of one, reshaped) to lead with the output's first letter of
// every term. Each stopped by name once ("a term led by a letter of one element moves it out of
// first place"; both steps of one: "the batch-of-one rewrite ... did not run").
TEST(OnnxEinsumModels, OperandsLedAnewByTheOutputsLetterOfOneMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"seq_first_kernel", {{10, 1, 6}}, {{1, 10, 12}}},
             {"seq_first_matrix", {{10, 1, 6}, {6, 12}}, {{1, 10, 12}}},
             {"moved_lead_of_one", {{2, 1, 10, 6}, {2, 1, 12, 6}}, {{1, 10, 2, 12}}},
             {"seq_first_query_of_one", {{1, 2, 4, 6}, {12, 2, 4, 6}}, {{2, 4, 1, 12}}},
             {"seq_first_memory_of_one", {{10, 1, 2, 4}, {1, 2, 4, 6}}, {{10, 2, 4, 6}}},
             {"seq_first_steps_of_one", {{1, 2, 4, 6}, {1, 2, 4, 6}}, {{1, 1, 2, 4}}},
             {"seq_first_batch_of_one", {{10, 1, 4, 6}, {1, 1, 4, 6}}, {{10, 1, 1, 4}}},
             {"seq_first_qbd_kbd_bqk", {{1, 2, 6}, {12, 2, 6}}, {{2, 1, 12}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
    const Case qdq{"qdq_seq_first_query_of_one", {{1, 2, 4, 6}, {12, 2, 4, 6}}, {{2, 4, 1, 12}}};
    expect_onnx_runtime_outputs(qdq, "host", 0.0373 * 1.001);
    if (board_tools_missing()) GTEST_SKIP() << "no qemu-system-arm or arm-none-eabi-gcc";
    SCOPED_TRACE("qdq_seq_first_query_of_one on the emulated Cortex-M4");
    expect_onnx_runtime_outputs(qdq, "target", 0.0373 * 1.001);
}

// Sequence-first scores led by the query's own letter of one step over a batch of two
// (Transformer-XL's 'ibnd,jbnd->ijbn', torch exports: a query of one step, a memory of one, and
// 'qbd,kbd->qkb'; QDQ int8 within one output step; the first also on the emulated Cortex-M4): the
// matrix product has rows of one, so it runs as the broadcast element-wise product and a sum.
// Each stopped by name once ("Transpose ...: it moves its outer axis D": the batched product's
// output transpose moved the batch of two behind the memory's letter); keys projected by a Linear
// (their sizes traced through its MatMul) stopped on "a term led by a letter of one element".
TEST(OnnxEinsumModels, ScoresLedByAQueryOfOneStepOverABatchAboveOneMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    const Case query{"seq_first_query_of_one_ijbn_b2", {{1, 2, 4, 6}, {12, 2, 4, 6}}, {{1, 12, 2, 4}}};
    for (const Case& c : std::vector<Case>{
             query,
             {"seq_first_memory_of_one_ijbn_b2", {{10, 2, 4, 6}, {1, 2, 4, 6}}, {{10, 1, 2, 4}}},
             {"seq_first_qbd_kbd_qkb", {{1, 2, 6}, {12, 2, 6}}, {{1, 12, 2}}},
             {"seq_first_projected_keys_q1_b2", {{1, 2, 4, 6}, {12, 2, 4, 8}}, {{1, 12, 2, 4}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
    expect_onnx_runtime_outputs({"qdq_seq_first_query_of_one_ijbn_b2", {{1, 2, 4, 6}, {12, 2, 4, 6}}, {{1, 12, 2, 4}}},
                                "host", 0.0373 * 1.001);
    if (board_tools_missing()) GTEST_SKIP() << "no qemu-system-arm or arm-none-eabi-gcc";
    SCOPED_TRACE("seq_first_query_of_one_ijbn_b2 on the emulated Cortex-M4");
    expect_onnx_runtime_outputs(query, "target");
}

// Relative attention over a position embedding without the batch (torch exports): Transformer-XL's
// scores (the content term plus the position term 'ibnd,jnd->ijbn', heads projected by Linear and
// view) at a query of one step and of three over a batch of two, the position term alone, and
// XLNet's segment term 'ibnd,snd->ibns'; the position term in QDQ int8. The second operand gets
// the batch letter of one, which the product broadcasts. Each stopped by name once ("has terms of 4, 3 and 4 letters"; the
// projected ones: "has operand 1 of unknown shape", the import traced no size through a Reshape).
TEST(OnnxEinsumModels, RelativeAttentionOverAnEmbeddingWithoutTheBatchMatchesOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    const Case scores{"txl_scores_query_of_one_b2", {{1, 2, 8}, {12, 2, 8}, {12, 8}}, {{1, 12, 2, 2}}};
    for (const Case& c : std::vector<Case>{
             scores,
             {"txl_position_term_q1_b2", {{1, 2, 4, 6}, {12, 4, 6}}, {{1, 12, 2, 4}}},
             {"xlnet_segment_term_q4_b2", {{4, 2, 4, 6}, {2, 4, 6}}, {{4, 2, 4, 2}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
    // Its output saved as one merged row, read in the code's channel-last order.
    expect_onnx_runtime_outputs({"txl_scores_query_of_three_b2", {{3, 2, 8}, {12, 2, 8}, {12, 8}}, {{3, 12, 2, 2}}},
                                "host", 0.0, true);
    // The position term in QDQ int8, within one output step.
    expect_onnx_runtime_outputs({"qdq_txl_position_term_q1_b2", {{1, 2, 4, 6}, {12, 4, 6}}, {{1, 12, 2, 4}}}, "host",
                                0.0373 * 1.001);
    if (board_tools_missing()) GTEST_SKIP() << "no qemu-system-arm or arm-none-eabi-gcc";
    SCOPED_TRACE("txl_scores_query_of_one_b2 on the emulated Cortex-M4");
    expect_onnx_runtime_outputs(scores, "target");
}

// Two operands of one term whose shapes broadcast ('bi,bi->b' over graph inputs of a batch of three
// and one, either way round; 'bhd,bhd->bh' over heads of one): the element-wise product broadcasts,
// then the sum. Each stopped by name once ("has terms of 2, 2 and 1 letters").
// The batch broadcast from an operand computed by a layer (torch exports, stating no shape behind
// the Relu: the element-wise and the batched product) and in QDQ int8 (DequantizeLinear outputs of
// a graph input and of constant codes holding the batch; within one output step, one also on the
// emulated Cortex-M4 board). Each stopped by name once ("has terms of 2, 2 and 1 letters", "a batch
// of 3 that not every operand holds", "broadcasts the batch of 3 of operand 1, which is no graph
// input").
TEST(OnnxEinsumModels, ElementWiseProductsThatBroadcastMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"bcast_bi_bi_b", {{3, 5}, {1, 5}}, {{3}}},
             {"bcast_first_bi_bi_b", {{1, 5}, {3, 5}}, {{3}}},
             {"bcast_bhd_bhd_bh", {{1, 4, 6}, {1, 1, 6}}, {{1, 4}}},
             {"bcast_computed_bi_bi_b", {{3, 5}, {1, 5}}, {{3}}},
             {"bcast_computed_first_bi_bi_b", {{1, 5}, {3, 5}}, {{3}}},
             {"bcast_computed_bij_bjk_bik", {{1, 4, 5}, {3, 5, 6}}, {{3, 4, 6}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
    for (const Case& c : std::vector<Case>{
             {"qdq_bcast_bi_bi_b", {{3, 5}, {1, 5}}, {{3}}},
             {"qdq_bcast_const_bi_bi_b", {{1, 5}}, {{3}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host", 0.0373 * 1.001);
    }
    if (board_tools_missing()) GTEST_SKIP() << "no qemu-system-arm or arm-none-eabi-gcc";
    SCOPED_TRACE("qdq_bcast_bi_bi_b on the emulated Cortex-M4");
    expect_onnx_runtime_outputs({"qdq_bcast_bi_bi_b", {{3, 5}, {1, 5}}, {{3}}}, "target", 0.0373 * 1.001);
}

// A QDQ int8 operand that is a Relu, then QuantizeLinear and DequantizeLinear, with no shape stated
// between (make_activation_models.py), its batch broadcast against the other operand's: the shape
// was traced through the element-wise nodes or the conversions, never a mix, so each stopped by
// name ("has terms of 2, 2 and 1 letters", "a batch of 3 that not every operand holds"). Within
// one output step (0.04); one row also on the emulated Cortex-M4 board.
TEST(OnnxEinsumModels, QuantisedOperandsThroughAReluWithNoStatedShapeMatchOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"qdq_relu_bcast_bi_bi_b", {{3, 5}, {1, 5}}, {{3}}},
             {"qdq_relu_bcast_first_bi_bi_b", {{1, 5}, {3, 5}}, {{3}}},
             {"qdq_relu_bij_bjk_bik", {{1, 4, 5}, {3, 5, 6}}, {{3, 4, 6}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host", 0.04 * 1.001);
    }
    if (board_tools_missing()) GTEST_SKIP() << "no qemu-system-arm or arm-none-eabi-gcc";
    SCOPED_TRACE("qdq_relu_bij_bjk_bik on the emulated Cortex-M4");
    expect_onnx_runtime_outputs({"qdq_relu_bij_bjk_bik", {{1, 4, 5}, {3, 5, 6}}, {{3, 4, 6}}}, "target", 0.04 * 1.001);
}

// Multi-query attention: one key of one head for every head (torch exports: the scores, the
// context, the sequence before the heads, a batch of two, the first operand of one head; QDQ int8
// within one output step), the matrix product broadcasting the operand over the heads. Each was
// refused as an invalid model once ("the letter 'h' ... is 4 in one operand and 1 in the other").
// One row also on the emulated Cortex-M4 board.
TEST(OnnxEinsumModels, MultiQueryAttentionMatchesOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    for (const Case& c : std::vector<Case>{
             {"mqa_bhqd_bhkd_bhqk", {{1, 4, 10, 6}, {1, 1, 12, 6}}, {{1, 4, 10, 12}}},
             {"mqa_bhqk_bhkd_bhqd", {{1, 4, 10, 12}, {1, 1, 12, 6}}, {{1, 4, 10, 6}}},
             {"mqa_bqhd_bkhd_bhqk", {{1, 10, 4, 6}, {1, 12, 1, 6}}, {{1, 4, 10, 12}}},
             {"mqa_bhqd_bhkd_bhqk_b2", {{2, 4, 10, 6}, {2, 1, 12, 6}}, {{2, 4, 10, 12}}},
             {"mqa_first_bhqd_bhkd_bhqk", {{1, 1, 10, 6}, {1, 4, 12, 6}}, {{1, 4, 10, 12}}},
         }) {
        SCOPED_TRACE(c.model);
        expect_onnx_runtime_outputs(c, "host");
    }
    expect_onnx_runtime_outputs({"qdq_mqa_bhqd_bhkd_bhqk", {{1, 4, 10, 6}, {1, 1, 12, 6}}, {{1, 4, 10, 12}}}, "host",
                                0.0373 * 1.001);
    if (board_tools_missing()) GTEST_SKIP() << "no qemu-system-arm or arm-none-eabi-gcc";
    SCOPED_TRACE("mqa_bhqd_bhkd_bhqk on the emulated Cortex-M4");
    expect_onnx_runtime_outputs({"mqa_bhqd_bhkd_bhqk", {{1, 4, 10, 6}, {1, 1, 12, 6}}, {{1, 4, 10, 12}}}, "target");
}

}  // namespace unity_test_e2e_onnx_einsum
