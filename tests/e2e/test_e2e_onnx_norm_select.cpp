// torch exports of nn.InstanceNorm2d(affine=True) and torch.topk, and ONNX-ML Scalers
// (tests/fixtures/onnx/norm_select, written by make_models.py there) through `validate --mode
// host`: the generated C compiles as strict C99 (cc, arm-none-eabi-gcc); its outputs on
// the inputs validate drew against ONNX Runtime's, run here (instance normalisation within 1e-5,
// top-k values and indices exactly); and the nodes refused, by name, with nothing written.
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
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"
#include "utilities/reference_runners.hpp"

namespace unity_test_e2e_onnx_norm_select {

namespace {

namespace fs = std::filesystem;
using corvane::NdArray;
using corvane::NdShape;
using namespace corvane::testing_support::onnx_runs;

const fs::path kModels = fs::path(CORVANE_FIXTURES_DIR) / "onnx" / "norm_select";

struct Case {
    std::string model;
    NdShape input;                 // NCHW, one sample
    std::vector<NdShape> outputs;  // NCHW
    double atol, rtol;
};

}  // namespace

TEST(OnnxNormSelectModels, GeneratedCodeMatchesOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    const std::vector<Case> cases = {
        {"instance_norm", {1, 3, 8, 8}, {{1, 3, 8, 8}}, 1e-5, 1e-5},
        {"instance_norm_eps", {1, 4, 5, 7}, {{1, 4, 5, 7}}, 1e-5, 1e-5},
        // The channel axis and the last axis: the kernel must select along the node's axis.
        {"topk_axis1_largest", {1, 4, 5, 6}, {{1, 2, 5, 6}, {1, 2, 5, 6}}, 0.0, 0.0},
        {"topk_last_smallest", {1, 4, 5, 6}, {{1, 4, 5, 2}, {1, 4, 5, 2}}, 0.0, 0.0},
        // ONNX-ML Scalers: one offset and scale per feature before a product, one for all, and a
        // Scaler as the second of two graph outputs (both outputs stay).
        {"scaler_per_feature_gemm", {1, 4}, {{1, 3}}, 1e-6, 1e-6},
        {"scaler_single_value", {1, 5}, {{1, 5}}, 1e-6, 1e-6},
        {"scaler_second_output", {1, 3}, {{1, 3}, {1, 3}}, 1e-6, 1e-6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const fs::path model = kModels / (c.model + ".onnx");
        ASSERT_TRUE(fs::exists(model)) << model;
        TempDir work("onnx_norm_select_" + c.model);
        const auto ran = run("validate", model, work.path);
        ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
        EXPECT_EQ(strict_c99_builds(work.path / "o"), "");
        const corvane::NpzMembers z = corvane::load_npz(work.path / "o" / "network_val_io.npz");
        std::map<std::string, const NdArray*> m;
        for (const auto& [k, a] : z) m[k] = &a;
        ASSERT_TRUE(m.count("m_inputs_1"));
        const std::int64_t samples = m["m_inputs_1"]->dim(0);
        ASSERT_GE(samples, 1);
        // validate saves its arrays in the model's layout (NCHW here), whatever the code holds.
        for (std::int64_t s = 0; s < samples; ++s) {
            const NdArray x = sample(*m["m_inputs_1"], s, c.input);
            const corvane::NamedArrays want = corvane::testing_support::cached_onnx_run(model, {{"x", x}});
            ASSERT_EQ(want.size(), c.outputs.size());
            for (std::size_t o = 0; o < c.outputs.size(); ++o) {
                const std::string key = "c_outputs_" + std::to_string(o + 1);
                ASSERT_TRUE(m.count(key)) << key;
                const NdArray got = sample(*m[key], s, c.outputs[o]);
                const NdArray& w = want[o].second;
                ASSERT_EQ(got.size(), w.size());
                const std::vector<double> g = got.to_doubles(), r = w.to_doubles();
                for (std::size_t k = 0; k < g.size(); ++k)
                    ASSERT_LE(std::fabs(g[k] - r[k]), c.atol + c.rtol * std::fabs(r[k]))
                        << "sample " << s << " output " << o << " element " << k << ": generated " << g[k]
                        << ", ONNX Runtime " << r[k];
            }
        }
    }
}

TEST(OnnxNormSelectModels, RefusedNodesAreNamedAndNothingIsWritten) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"topk_k_beyond_axis", "TopK top9: k = 9 is outside 1 .. 4, the size of its axis CH"},
        {"instance_norm_scale_length",
         "E010(InvalidModelError): " + (kModels / "instance_norm_scale_length.onnx").string() +
             ": InstanceNormalization norm4: its scale holds 4 values for the 3 channels of its input"},
    };
    for (const auto& [name, said] : cases) {
        SCOPED_TRACE(name);
        TempDir work("onnx_norm_select_refused_" + name);
        const auto ran = run("generate", kModels / (name + ".onnx"), work.path);
        EXPECT_NE(ran.status, 0);
        EXPECT_NE((ran.out + ran.err).find(said), std::string::npos) << ran.out << ran.err;
        EXPECT_FALSE(fs::exists(work.path / "o" / "network.c"));
    }
}

}  // namespace unity_test_e2e_onnx_norm_select
