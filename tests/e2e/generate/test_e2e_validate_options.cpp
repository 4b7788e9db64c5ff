// Options of `validate` that --help lists and that used to be taken and do nothing:
// --save-csv writes each array of the validation data as a CSV file, one sample a row, whose values
// numpy reads back as the archive holds them, and which a later validate takes as its --valinput /
// --valoutput; --full (deprecated) runs the per-layer validation.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "unit/support/files.hpp"

namespace unity_test_e2e_validate_options {

namespace {

namespace fs = std::filesystem;
using corvane::testing_support::run_program;

// Each listed CSV file against its archive member, read by numpy: the same values, one row a sample.
const char* const kCompare = R"(
import sys, numpy as np
npz = np.load(sys.argv[1])
for member in sys.argv[2:]:
    ref = npz[member]
    got = np.loadtxt(sys.argv[1][:-4] + "_" + member + ".csv", delimiter=",", ndmin=2, dtype=np.float64)
    want = ref.reshape(ref.shape[0], -1).astype(np.float64)
    if got.shape != want.shape or not np.array_equal(got.astype(ref.dtype).astype(np.float64), want):
        print(member, "differs:", got.shape, want.shape, got.ravel()[:4], want.ravel()[:4]); sys.exit(1)
print("ok")
)";

TEST(ValidateCsvData, SavedCsvFilesHoldTheArchivesArraysAndFeedAnotherRun) {
    const fs::path models = fs::path(CORVANE_SHARED_MODELS) / "tflite/tflite-micro";
    if (!fs::exists(models / "hello_world_int8.tflite")) GTEST_SKIP() << "no shared models";
    corvane::testing_support::TempDir work;
    const std::vector<std::string> members = {"m_inputs_1", "m_outputs_1", "c_outputs_1"};
    const auto csv = [&](const fs::path& out, const std::string& member) {
        return out / ("network_val_io_" + member + ".csv");
    };
    // The int8 model's arrays are its codes, the float model's real values.
    for (const char* name : {"hello_world_int8", "hello_world_float"}) {
        SCOPED_TRACE(name);
        const fs::path model = models / (std::string(name) + ".tflite");
        const fs::path dir = work.path() / name;
        fs::create_directories(dir);
        // Without the option: the archive alone.
        auto run = run_program(CORVANE_PROGRAM, {"validate", "-m", model.string(), "--target", "pelmof4", "-o", "plain"},
                               dir.string());
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const auto& m : members) EXPECT_FALSE(fs::exists(csv(dir / "plain", m))) << m;

        run = run_program(CORVANE_PROGRAM,
                          {"validate", "-m", model.string(), "--target", "pelmof4", "-o", "out", "--save-csv", "-b", "7"},
                          dir.string());
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const auto& m : members) {
            ASSERT_TRUE(fs::exists(csv(dir / "out", m))) << m << "\n" << run.out;
        }
        std::vector<std::string> args = {"-c", kCompare, (dir / "out" / "network_val_io.npz").string()};
        args.insert(args.end(), members.begin(), members.end());
        const auto compared = run_program("/usr/bin/python3", args, dir.string());
        EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
        EXPECT_EQ(compared.out, "ok\n") << compared.err;
    }

    // The float model's saved inputs and reference outputs as the user's data: the same samples,
    // and a pass.
    const fs::path dir = work.path() / "hello_world_float";
    const auto run = run_program(
        CORVANE_PROGRAM,
        {"validate", "-m", (models / "hello_world_float.tflite").string(), "--target", "pelmof4", "-o", "again",
         "--valinput", csv(dir / "out", "m_inputs_1").string(), "--valoutput", csv(dir / "out", "m_outputs_1").string(),
         "--save-csv"},
        dir.string());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Validation passed"), std::string::npos) << run.out;
    for (const auto& m : members) {
        const auto diff = run_program("/usr/bin/cmp", {csv(dir / "out", m).string(), csv(dir / "again", m).string()});
        EXPECT_EQ(diff.status, 0) << m << ": " << diff.out;
    }
}

// --full pairs every C layer with the operator it implements, as --validate.details=PER_LAYER_WITH_DATA
// does: the log's per-layer lines and the archive's layer arrays; a run option given beside it wins.
TEST(ValidateFull, RunsThePerLayerValidation) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "tflite/tflite-micro/hello_world_int8.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    corvane::testing_support::TempDir work;
    struct Case {
        std::vector<std::string> options;
        bool per_layer;
    };
    for (const Case& c : {Case{{}, false}, Case{{"--full"}, true}, Case{{"--full", "--validate.details=false"}, false}}) {
        const std::string name = c.options.empty() ? "plain" : c.options.back().substr(2, 4);
        SCOPED_TRACE(name);
        std::vector<std::string> args = {"validate", "-m", model.string(), "--target", "pelmof4", "-o", name};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto run = run_program(CORVANE_PROGRAM, args, work.path().string());
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const char* line : {"layer    0 -> c    0 gemm_0_layer             l2r=0.0 max_lsb=0",
                                 "layer    2 -> c    2 gemm_2_layer             l2r=0.0 max_lsb=0"})
            EXPECT_EQ(run.out.find(line) != std::string::npos, c.per_layer) << line << "\n" << run.out;
        const auto listed = run_program(
            "/usr/bin/python3",
            {"-c", "import sys, numpy as np; print(' '.join(sorted(np.load(sys.argv[1]).files)))",
             (work.path() / name / "network_val_io.npz").string()});
        ASSERT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out, c.per_layer ? "c_layer_0 c_layer_1 c_layer_2 c_outputs_1 m_inputs_1 m_layer_0 m_layer_1 "
                                            "m_layer_2 m_outputs_1\n"
                                          : "c_outputs_1 m_inputs_1 m_outputs_1\n");
    }
}

}  // namespace

}  // namespace unity_test_e2e_validate_options
