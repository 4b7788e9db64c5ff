// validate's archive of a channel-first ONNX model: the code holds the convolutions' tensors
// channel last, the archive holds the network's inputs and outputs in the model's own layout,
// which is what --valinput and --valoutput read. Handed back, the same data give the same pass.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/cached_onnx_runs.hpp"
#include "e2e/onnx_model_runs.hpp"
#include "e2e/run_program.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"

namespace fs = std::filesystem;
using corvane::NdArray;
using corvane::NdShape;
using namespace corvane::testing_support::onnx_runs;

namespace {

const char* const kPython = "/usr/bin/python3";

std::map<std::string, NdArray> archive(const fs::path& npz) {
    std::map<std::string, NdArray> m;
    for (auto& [k, a] : corvane::load_npz(npz)) m.emplace(k, std::move(a));
    return m;
}

// (4, 4, 4) reads the same channel first and channel last: saved as the code held it, the
// archive given back was taken for the model's layout and transposed (c-model l2r 1.24).
TEST(OnnxArchiveLayout, TorchConvNetsSaveTheModelsLayoutAndValidateAgainFromIt) {
    if (!corvane::testing_support::python_imports(kPython, "torch, onnx")) GTEST_SKIP() << "no " << kPython << " with torch";
    if (runner_missing()) GTEST_SKIP() << "no ONNX Runtime runner";
    TempDir work("onnx_archive_layout");
    const auto made = corvane::testing_support::sh(std::string(kPython) + " '" + CORVANE_FIXTURES_DIR +
                                                   "/onnx/make_torch_conv_layout_models.py' '" + work.path.string() + "'");
    ASSERT_EQ(made.status, 0) << made.out;
    struct Case {
        std::string name;
        NdShape x, y;  // the model's NCHW shapes
    };
    for (const Case& c : {Case{"torch_conv_cube", {1, 4, 4, 4}, {1, 4, 4, 4}},
                          Case{"torch_conv_pair", {1, 3, 6, 7}, {1, 5, 6, 7}}}) {
        SCOPED_TRACE(c.name);
        const fs::path model = work.path / (c.name + ".onnx"), first = work.path / c.name;
        fs::create_directories(first);
        const auto ran = run("validate", model, first);
        ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
        EXPECT_NE(ran.out.find("Validation passed"), std::string::npos) << ran.out;
        const auto z = archive(first / "o" / "network_val_io.npz");
        ASSERT_TRUE(z.count("m_inputs_1") && z.count("m_outputs_1") && z.count("c_outputs_1"));
        const NdArray& x = z.at("m_inputs_1");
        const std::int64_t runs = x.dim(0);
        NdShape nchw_x{runs, c.x[1], c.x[2], c.x[3]}, nchw_y{runs, c.y[1], c.y[2], c.y[3]};
        EXPECT_EQ(x.shape(), nchw_x);
        EXPECT_EQ(z.at("m_outputs_1").shape(), nchw_y);
        EXPECT_EQ(z.at("c_outputs_1").shape(), nchw_y);
        // ONNX Runtime on each saved input gives the saved reference and, within float, the code's.
        for (std::int64_t s = 0; s < runs; ++s) {
            const auto want = corvane::testing_support::cached_onnx_run(model, {{"x", sample(x, s, c.x)}});
            ASSERT_EQ(want.size(), 1u);
            const std::vector<double> w = want[0].second.to_doubles();
            for (const char* side : {"m_outputs_1", "c_outputs_1"}) {
                const std::vector<double> g = sample(z.at(side), s, c.y).to_doubles();
                ASSERT_EQ(g.size(), w.size());
                for (std::size_t k = 0; k < g.size(); ++k)
                    ASSERT_LE(std::fabs(g[k] - w[k]), 1e-5 + 1e-4 * std::fabs(w[k]))
                        << side << " sample " << s << " element " << k << ": saved " << g[k] << ", ONNX Runtime " << w[k];
            }
        }
        // Given back: the archive itself, then its members as separate files for both options.
        corvane::save_npy(work.path / (c.name + "_x.npy"), x);
        corvane::save_npy(work.path / (c.name + "_y.npy"), z.at("m_outputs_1"));
        const std::vector<std::vector<std::string>> givens = {
            {"--valinput", (first / "o" / "network_val_io.npz").string()},
            {"--valinput", (work.path / (c.name + "_x.npy")).string(), "--valoutput",
             (work.path / (c.name + "_y.npy")).string()}};
        for (std::size_t g = 0; g < givens.size(); ++g) {
            SCOPED_TRACE(givens[g][1]);
            const fs::path again = work.path / (c.name + "_again" + std::to_string(g));
            fs::create_directories(again);
            const auto re = run("validate", model, again, givens[g]);
            ASSERT_EQ(re.status, 0) << re.out << re.err;
            EXPECT_NE(re.out.find("Validation passed: c-model l2r="), std::string::npos) << re.out;
            const auto z2 = archive(again / "o" / "network_val_io.npz");
            for (const char* member : {"m_inputs_1", "m_outputs_1", "c_outputs_1"}) {
                ASSERT_TRUE(z2.count(member)) << member;
                EXPECT_EQ(z2.at(member).shape(), z.at(member).shape()) << member;
                EXPECT_EQ(z2.at(member).to_doubles(), z.at(member).to_doubles()) << member;
            }
        }
    }
}

}  // namespace
