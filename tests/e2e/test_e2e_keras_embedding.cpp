// Keras text models that start with an Embedding: the generated C, validate's Keras reference and
// the export-onnx model in ONNX Runtime against numpy's lookup (make_embedding_models.py), as
// Keras 2 .h5 and Keras 3 .keras files, with float or integer ids and at a fixed batch of two; an
// LSTM reading the mask_zero mask skips the masked steps, a GlobalAveragePooling1D reading it
// averages the kept steps only (all masked: 0 / 0, as in Keras); the input dtypes not built are
// refused by name.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "e2e/max_abs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"
#include "utilities/reference_runners.hpp"

namespace unity_test_e2e_keras_embedding {

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing_support::max_abs;
using corvane::testing_support::run_program;

namespace {

const fs::path kFixtures = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras";

using corvane::testing_support::have_h5py;

// Writes <d>/<n>.h5, <n>.x.npy, <n>.y.npy and, with `keras3`, <d>/k3_<n>.keras of the same model.
void make(const fs::path& d, const std::string& n, const std::vector<std::string>& args, bool keras3) {
    std::vector<std::string> a = {(kFixtures / "make_embedding_models.py").string(), (d / (n + ".h5")).string(),
                                  (d / (n + ".x.npy")).string(), (d / (n + ".y.npy")).string()};
    a.insert(a.end(), args.begin(), args.end());
    const auto made = run_program("/usr/bin/python3", a);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    if (!keras3) return;
    const auto k3 = run_program("/usr/bin/python3", {(kFixtures / "make_keras3.py").string(), (d / (n + ".h5")).string(),
                                                     (d / ("k3_" + n)).string()});
    ASSERT_EQ(k3.status, 0) << k3.out << k3.err;
}

}  // namespace

TEST(KerasEmbeddingCli, LookupModelsGiveNumpysOutputsFromH5AndKerasArchives) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    std::string runner;
    try {
        runner = find_reference_runner("onnx_runner.js").string();
    } catch (const FileNotFoundError&) {
        // ONNX Runtime's runner absent: the C and the Keras reference are still checked.
    }
    const struct {
        const char* name;
        std::vector<std::string> args;
        // The type the generated code takes the ids in (an int64 Input's as int32).
        DType fed = DType::Float32;
        bool onnx = true;
    } cases[] = {
        {"gap", {"gap"}},
        {"lstm", {"lstm"}},
        {"flat", {"flat"}},
        // No later layer reads the mask: the plain lookup.
        {"flat_mask", {"flat", "mask_zero"}},
        // The LSTM skips the first step (id 0).
        {"lstm_mask", {"lstm", "mask_zero"}},
        // The pooling averages the steps whose id is not 0 (the first one is 0).
        {"gap_mask", {"gap", "mask_zero"}},
        {"gap_mask_int32_batch2", {"gap", "int32", "mask_zero", "batch=2"}, DType::Int32, false},
        // Token ids as int32 (the usual text model): fed as they are, no cast before the lookup.
        {"gap_int32", {"gap", "int32"}, DType::Int32},
        {"lstm_int32", {"lstm", "int32"}, DType::Int32},
        // int64 ids (Keras looks them up as they are): taken as int32, no cast either; the
        // exported Gather takes the model's int64 ids as they are.
        {"gap_int64", {"gap", "int64"}, DType::Int32},
        // Narrower ids in their own type, cast to int32 before the lookup and the LSTM's mask;
        // the exported model takes them in that type and Casts them to int32 ids as well.
        {"flat_uint8", {"flat", "uint8"}, DType::UInt8},
        {"lstm_mask_uint8", {"lstm", "uint8", "mask_zero"}, DType::UInt8},
        {"gap_mask_int16", {"gap", "int16", "mask_zero"}, DType::Int16},
        // Input(batch_size=2): each sample's own ids; the export takes and gives the model's
        // batch of two (its 1-D pool runs over each sample's ids).
        {"gap_batch2", {"gap", "int32", "batch=2"}, DType::Int32},
        {"flat_batch2", {"flat", "batch=2"}},
        {"lstm_batch2", {"lstm", "int32", "batch=2"}, DType::Int32},
        // bfloat16 ids: fed as float32, rounded to bfloat16 (whole ids below 256 stay), then cast
        // to int32 ids as Keras' Embedding casts them.
        {"gap_bfloat16", {"gap", "bfloat16"}, DType::Float32, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(make(d, c.name, c.args, true));
        for (const std::string& file : {std::string(c.name) + ".h5", "k3_" + std::string(c.name) + ".keras"}) {
            SCOPED_TRACE(file);
            const fs::path out = d / ("o_" + file);
            const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "--mode", "host", "-m",
                                                           (d / file).string(), "-vi",
                                                           (d / (std::string(c.name) + ".x.npy")).string(), "-o",
                                                           out.string(), "-w", (d / ("w_" + file)).string()});
            ASSERT_EQ(res.status, 0) << res.out << res.err;
            const NdArray expected = load_npy(d / (std::string(c.name) + ".y.npy"));
            for (const char* side : {"c_outputs_1", "m_outputs_1"}) {
                SCOPED_TRACE(side);
                EXPECT_LE(max_abs(load_npz_member(out / "network_val_io.npz", side), expected), 1e-5);
            }
            EXPECT_EQ(load_npz_member(out / "network_val_io.npz", "m_inputs_1").dtype(), c.fed);
            std::ifstream code(out / "network.c");
            const std::string text((std::istreambuf_iterator<char>(code)), std::istreambuf_iterator<char>());
            EXPECT_FALSE(text.empty());
            // The lookup's ids are cast only when not fed as int32 (a mask's own cast aside).
            EXPECT_EQ(text.find("\"embedding_ids_layer\"") != std::string::npos, c.fed != DType::Int32);
            if (runner.empty() || !c.onnx) continue;
            // The exported Gather (after a Cast of the float ids) in ONNX Runtime; a masked LSTM as a
            // Scan keeping its states at the steps of id 0.
            const fs::path onnx_dir = d / ("x_" + file);
            const auto ex = run_program(CORVANE_PROGRAM, {"export-onnx", "--target", "pelmof4", "-m", (d / file).string(),
                                                          "-o", onnx_dir.string()});
            ASSERT_EQ(ex.status, 0) << ex.out << ex.err;
            fs::path exported;
            for (const auto& e : fs::directory_iterator(onnx_dir))
                if (e.path().extension() == ".onnx") exported = e.path();
            ASSERT_FALSE(exported.empty());
            const fs::path ran = d / ("r_" + file);
            const auto r = run_program("/usr/bin/node", {runner, "run", exported.string(), "--input",
                                                "ids=" + (d / (std::string(c.name) + ".x.npy")).string(), "--output-dir",
                                                ran.string()});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            std::vector<fs::path> outs;
            for (const auto& e : fs::directory_iterator(ran))
                if (e.path().extension() == ".npy") outs.push_back(e.path());
            ASSERT_EQ(outs.size(), 1u);
            // The model's own sizes ((2, 4) at a batch of two), not the code's behind a batch of one.
            const NdArray got = load_npy(outs.front());
            EXPECT_EQ(got.shape(), expected.shape());
            EXPECT_LE(max_abs(got, expected), 1e-5);
        }
    }
}

// Every step masked: Keras' masked mean is 0 / 0, NaN in each output, in the C and the reference
// alike (no made-up number).
TEST(KerasEmbeddingCli, MaskZeroPoolingOfOnlyMaskedStepsIsNotANumberAsInKeras) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    ASSERT_NO_FATAL_FAILURE(make(d, "gap", {"gap", "int32", "mask_zero"}, false));
    NdArray ids = load_npy(d / "gap.x.npy");
    ids = NdArray::zeros(ids.shape(), ids.dtype());
    save_npy(d / "zeros.npy", ids);
    const fs::path out = d / "o";
    const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "--mode", "host", "-m",
                                                   (d / "gap.h5").string(), "-vi", (d / "zeros.npy").string(), "-o",
                                                   out.string(), "-w", (d / "w").string()});
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    for (const char* side : {"c_outputs_1", "m_outputs_1"}) {
        SCOPED_TRACE(side);
        const std::vector<double> got = load_npz_member(out / "network_val_io.npz", side).to_doubles();
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](double v) { return std::isnan(v); }));
    }
}

// An input dtype other than float or integer stops by name with nothing written.
TEST(KerasEmbeddingCli, InputDtypesNotBuiltAreRefusedNamingThem) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    const std::string other = "NOT IMPLEMENTED: Keras InputLayer 'ids' has dtype '{}'; float32, float16, bfloat16, "
                              "float64, bool and integer (int8, uint8, int16, uint16, int32, uint32, int64, uint64) "
                              "inputs are imported";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {"string", {"gap", "string"}, fmt::format(fmt::runtime(other), "string")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(make(d, c.name, c.args, false));
        const fs::path out = d / (std::string("o_") + c.name);
        const auto res = run_program(CORVANE_PROGRAM, {"generate", "--target", "pelmof4", "-m",
                                                       (d / (std::string(c.name) + ".h5")).string(), "-o", out.string()});
        EXPECT_NE(res.status, 0);
        EXPECT_NE((res.out + res.err).find(corvane::testing_support::with_model_file(c.text, (d / (std::string(c.name) + ".h5")).string())),
                  std::string::npos)
            << res.out << res.err;
        EXPECT_FALSE(fs::exists(out / "network.c"));
    }
}

// Random validation data for float32 ids (Keras' default Input type): whole ids across the
// table, so that the samples look up different rows (uniform draws in [0, 1) all cast to id 0,
// every output alike, and the check compared nothing), the mask's readers aside. A random range
// asked is kept.
TEST(KerasEmbeddingCli, RandomDataForFloatIdsDrawsIdsAcrossTheTable) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    constexpr double kVocab = 17;  // make_embedding_models.py's table
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"gap", {"gap"}},
        {"lstm", {"lstm"}},
        // The mask reads the float ids as they are, the lookup their int32 cast.
        {"lstm_mask", {"lstm", "mask_zero"}},
        {"gap_mask", {"gap", "mask_zero"}},
    };
    for (const auto& c : cases) {
        const std::string kind = c.name;
        ASSERT_NO_FATAL_FAILURE(make(d, kind, c.args, true));
        for (const std::string& file : {kind + ".h5", "k3_" + kind + ".keras"}) {
            SCOPED_TRACE(file);
            const fs::path out = d / ("o_" + file);
            const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "--mode", "host", "-m",
                                                           (d / file).string(), "-o", out.string(), "-w",
                                                           (d / ("w_" + file)).string()});
            ASSERT_EQ(res.status, 0) << res.out << res.err;
            EXPECT_NE(res.out.find("input 1 holds indices (Gather embedding): drawn within axes of size (17)\n"),
                      std::string::npos)
                << res.out;
            const std::vector<double> ids = load_npz_member(out / "network_val_io.npz", "m_inputs_1").to_doubles();
            ASSERT_FALSE(ids.empty());
            for (double v : ids) {
                ASSERT_EQ(v, std::floor(v));
                ASSERT_GE(v, 0);
                ASSERT_LT(v, kVocab);
            }
            std::vector<double> seen = ids;
            std::sort(seen.begin(), seen.end());
            EXPECT_GE(std::unique(seen.begin(), seen.end()) - seen.begin(), 10);
            const NdArray c = load_npz_member(out / "network_val_io.npz", "c_outputs_1");
            const NdArray m = load_npz_member(out / "network_val_io.npz", "m_outputs_1");
            EXPECT_LE(max_abs(c, m), 1e-5);
            const std::vector<double> first = c.to_doubles();
            const std::size_t row = first.size() / static_cast<std::size_t>(c.shape()[0]);
            EXPECT_FALSE(std::equal(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(row),
                                    first.begin() + static_cast<std::ptrdiff_t>(row)));
        }
    }
    // --range keeps the values asked for (ids 2 and 3 once cast).
    const fs::path out = d / "o_range";
    const auto res = run_program(CORVANE_PROGRAM, {"validate", "--target", "pelmof4", "--mode", "host", "-m",
                                                   (d / "gap.h5").string(), "--range", "2", "4", "-o", out.string(),
                                                   "-w", (d / "w_range").string()});
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    EXPECT_EQ(res.out.find("holds indices"), std::string::npos) << res.out;
    for (double v : load_npz_member(out / "network_val_io.npz", "m_inputs_1").to_doubles()) {
        EXPECT_GE(v, 2);
        EXPECT_LT(v, 4);
    }
}

}  // namespace unity_test_e2e_keras_embedding
