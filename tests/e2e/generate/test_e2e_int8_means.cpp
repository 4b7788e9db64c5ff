// TFLite int8 MEAN over every set of axes short of the batch (H, W or the channels alone, two of
// them, all three; keep_dims both ways; one quantisation and two; counts off powers of two; a
// negative axis), validated on the host and on the emulated Cortex-M4 on random codes: the
// generated code's output codes equal TensorFlow Lite Micro's (its reference runner) byte for
// byte. TFLite Micro sums the codes less the input's zero points and rescales by the ratio of the
// scales with 1/count folded into the fixed-point multiplier, whichever axes are reduced; the
// generated code averages a strided view of the input with the same arithmetic.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/int8_models.hpp"
#include "e2e/generate/onnx_tie_runs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/generated_host_main.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"

namespace unity_test_e2e_int8_means {

namespace fs = std::filesystem;
using corvane::testing_support::from_hex;
using corvane::testing_support::run_program;
using corvane::testing_support::TempDir;

namespace {

// The shared folder: CORVANE_SHARED when set (a clone beside another checkout), else the build's.
fs::path mean_runner() {
    const char* shared = std::getenv("CORVANE_SHARED");
    const fs::path root = shared && *shared ? fs::path(shared) : fs::path(CORVANE_SHARED_MODELS).parent_path();
    return root / "tools" / "tflm-reference" / "tflm_ref_runner";
}

struct MeanCase {
    std::string name;
    std::vector<int> in;
    std::vector<std::int32_t> axes;
    bool keep;
    double in_scale, out_scale;
    int in_zero, out_zero;
};

std::vector<int> mean_output_shape(const MeanCase& c) {
    std::vector<int> out;
    for (std::size_t i = 0; i < c.in.size(); ++i) {
        bool reduced = false;
        for (std::int32_t a : c.axes) reduced = reduced || std::size_t((a + int(c.in.size())) % int(c.in.size())) == i;
        if (!reduced) out.push_back(c.in[i]);
        else if (c.keep) out.push_back(1);
    }
    return out;
}

}  // namespace

TEST(Int8Means, MeansOverAnyAxesGiveTfliteMicrosCodes) {
    const fs::path runner = mean_runner();
    if (!fs::exists(runner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << runner;
    const std::vector<MeanCase> cases = {
        // One reduced axis: H (a column of codes a row apart), W, the channels.
        {"h_keep", {1, 4, 6, 16}, {1}, true, 0.0235, 0.0235, -3, -3},
        {"w_flat_rescaled", {1, 5, 4, 12}, {2}, false, 0.0235, 0.0188, -3, 4},
        {"c_keep_rescaled", {1, 6, 5, 16}, {3}, true, 0.0471, 0.0302, 12, -7},
        // Two: H and the channels leaving W (two runs of codes with W between), W and the channels.
        {"hc_flat", {1, 4, 12, 4}, {1, 3}, false, 0.0235, 0.0235, -3, -3},
        {"hc_keep_rescaled_odd_count", {1, 3, 10, 6}, {1, -1}, true, 0.0235, 0.0118, -3, 5},
        {"wc_keep", {1, 12, 4, 8}, {2, 3}, true, 0.0392, 0.0196, -10, 2},
        // H and W with the reduced axes dropped, and all three.
        {"hw_flat", {1, 4, 4, 24}, {1, 2}, false, 0.0235, 0.0188, -3, 4},
        {"hwc_keep", {1, 3, 4, 5}, {3, 1, 2}, true, 0.0235, 0.0235, -3, -3},
        // A batch of two: each sample's means apart.
        {"batch2_h_keep", {2, 4, 3, 8}, {1}, true, 0.0235, 0.0188, -3, 4},
        {"batch2_hc_flat", {2, 4, 6, 4}, {1, 3}, false, 0.0235, 0.0235, -3, -3},
    };
    const std::vector<std::string> modes = onnx_tie_runs::validate_modes();
    TempDir work;
    std::mt19937 rng(61);
    for (const MeanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = work.path() / c.name;
        fs::create_directories(dir);
        const std::vector<int> out_shape = mean_output_shape(c);
        const int8_models::Int8Case model{
            c.name, "MEAN",
            {int8_models::q8(c.in, c.in_scale, c.in_zero),
             int8_models::i32_constant({int(c.axes.size())}, c.axes)},
            int8_models::q8(out_shape, c.out_scale, c.out_zero),
            std::string(R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": )") +
                (c.keep ? "true" : "false") + "}"};
        corvane::testing_support::write_bytes(
            dir / "m.tflite", corvane::testing_support::tflite_from_json(int8_models::model_json(model)));
        std::vector<std::uint8_t> codes(int8_models::elements(c.in));
        for (auto& v : codes) v = std::uint8_t(rng() & 0xff);
        corvane::testing_support::write_bytes(dir / "x.bin", codes);
        corvane::NdShape shape(c.in.begin(), c.in.end());
        corvane::save_npy(dir / "x.npy",
                          corvane::NdArray::from_bytes(corvane::DType::Int8, shape, codes.data(), codes.size()));
        const auto ref = run_program(runner.string(), {(dir / "m.tflite").string(), "--inputs", (dir / "x.bin").string()});
        ASSERT_EQ(ref.status, 0) << ref.out << ref.err;
        const std::vector<std::uint8_t> want = from_hex(ref.out.substr(0, ref.out.find('\n')));
        ASSERT_EQ(want.size(), int8_models::elements(out_shape)) << ref.out;
        for (const std::string& mode : modes) {
            SCOPED_TRACE(mode);
            const fs::path out = dir / mode;
            const auto val = run_program(CORVANE_PROGRAM, {"validate", "-m", (dir / "m.tflite").string(), "--target",
                                                           "pelmof4", "--mode", mode, "-vi", (dir / "x.npy").string(),
                                                           "-o", out.string(), "-w", (dir / "ws").string()});
            EXPECT_EQ(val.status, 0) << val.out.substr(val.out.size() > 2000 ? val.out.size() - 2000 : 0) << val.err;
            ASSERT_TRUE(fs::exists(out / "network_val_io.npz")) << val.out << val.err;
            const std::string lite = corvane::testing_support::slurp(out / "network_lite.c");
            EXPECT_NE(lite.find("forward_ap_mean_integer_INT8"), std::string::npos) << lite;
            const corvane::NdArray got = corvane::load_npz_member(out / "network_val_io.npz", "c_outputs_1");
            ASSERT_EQ(std::size_t(got.size()), want.size());
            std::int64_t off = 0, first = -1;
            for (std::int64_t i = 0; i < got.size(); ++i)
                if (std::int64_t(got.get(i)) != std::int64_t(std::int8_t(want[std::size_t(i)])) && off++ == 0) first = i;
            EXPECT_EQ(off, 0) << "of " << got.size() << " codes, the first " << first << ": got " << got.get(first)
                              << ", TFLite Micro " << int(std::int8_t(want[std::size_t(first)]));
        }
    }
}

}  // namespace unity_test_e2e_int8_means
