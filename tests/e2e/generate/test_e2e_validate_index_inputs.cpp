// `corvane validate` with no user data on models whose inputs are indices (gathers along one axis,
// coordinate tuples of GatherND and ScatterND, ONNX and TFLite): the random samples of such an
// input lie within the axes it indexes, so the reference (ONNX Runtime, TFLite's interpreter)
// accepts them and the generated code, on the host and on the emulated board, gives its outputs.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_program.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kValidateModels = fs::path(CORVANE_SHARED_MODELS);

struct IndexModel {
    const char* file;
    const char* drawn;  // the log line of the index input
};

TEST(ValidateIndexInputs, RandomIndicesStayWithinTheirAxesOnTheHostAndTheBoard) {
    const std::string ops = "onnx/onnx2c/local_ops/";
    const std::vector<IndexModel> models = {
        // data (2, 3, 4) gathered along its first axis: ONNX also takes -3..-1.
        {"test_gather_basic", "input 2 holds indices (Gather gather_0): drawn within axes of size (3), negative forms too"},
        {"test_gather_output_scalar", "drawn within axes of size (10), negative forms too"},
        {"test_gather_scalar_axis0", "drawn within axes of size (2), negative forms too"},
        {"test_gather_scalar_axis1", "drawn within axes of size (3), negative forms too"},
        // Tuples of two coordinates over a (4, 4, 4) data: a replacing scatter takes them distinct.
        {"test_scatternd_indices_1x1x2", "drawn within axes of size (4, 4), negative forms too, tuples distinct"},
        {"test_scatternd_indices_1x2x2", "drawn within axes of size (4, 4), negative forms too, tuples distinct"},
        {"test_scatternd_indices_2x2x2", "drawn within axes of size (4, 4), negative forms too, tuples distinct"},
        {"test_scatternd_indices_3x2", "drawn within axes of size (4, 4), negative forms too, tuples distinct"},
        // TFLite refuses negative indices: none are drawn.
        {"tflite/glow-ops/gather_axis1.tflite", "input 2 holds indices (Gather gather_0): drawn within axes of size (2)\n"},
        {"tflite/glow-ops/gather_nd.tflite", "holds indices (GatherND gathernd_0): drawn within axes of size (2, 3, 4)\n"},
    };
    struct Run {
        std::string model, mode, out;
        int status = -1;
        bool absent = false;
    };
    std::vector<Run> runs;
    const fs::path work = fs::temp_directory_path() / ("corvane_index_inputs_" + std::to_string(::getpid()));
    fs::remove_all(work);
    for (const auto& m : models) {
        const std::string file = std::string(m.file).find('/') == std::string::npos ? ops + m.file + "/model.onnx" : m.file;
        for (const char* mode : {"host", "target"}) runs.push_back({file, mode, "", -1, false});
    }
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < runs.size(); i = next++) {
            Run& r = runs[i];
            const fs::path model = kValidateModels / r.model;
            if (!fs::exists(model)) {
                r.absent = true;
                continue;
            }
            const fs::path w = work / std::to_string(i);
            const auto run = corvane::testing_support::run_program(
                CORVANE_PROGRAM, {"validate", "-m", model.string(), "--target", "pelmof4", "--mode", r.mode, "-o",
                                  (w / "o").string(), "-w", (w / "w").string()});
            r.status = run.status;
            r.out = run.out + run.err;
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    std::size_t ran = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Run& r = runs[i];
        if (r.absent) continue;
        ++ran;
        SCOPED_TRACE(r.model + " --mode " + r.mode);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(models[i / 2].drawn), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Validation passed: x-cross l2r=0 "), std::string::npos) << r.out;
    }
    if (ran == 0) GTEST_SKIP() << "no shared models";
    if (!testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace
