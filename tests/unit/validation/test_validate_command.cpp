// `corvane validate` as a user runs it: on the emulated Cortex-M4 board the generated model gives
// the bytes of the host run (int8 and float), per-layer data included; a threshold that is no
// number is refused before anything is generated.
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "unit/c_writers/c_writers_fixture.hpp"
#include "unit/validation/validation_fixture.hpp"
#include "utilities/npy.hpp"
#include "utilities/subprocess.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::CWriterRun;
using testing_support::have_tool;

ProcessResult validate(const fs::path& cwd, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {CORVANE_PROGRAM, "validate", "--target", "pelmof4"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_process(argv, ProcessOptions{.cwd = cwd, .merge_stderr = true});
}

TEST(ValidateCommand, TheBoardGivesTheHostsBytesWithPerLayerData) {
    if (!fs::exists(CORVANE_PROGRAM) || !have_tool("cc")) GTEST_SKIP() << "no corvane or no C compiler";
    if (!have_tool("arm-none-eabi-gcc") || !have_tool("qemu-system-arm")) GTEST_SKIP() << "no Cortex-M tool chain or qemu";
    int models = 0;
    for (const char* name : {"tflite-micro/hello_world_int8.tflite", "tflite-micro/hello_world_float.tflite"}) {
        SCOPED_TRACE(name);
        const fs::path model = validation_fixture::kModels / "tflite" / name;
        if (!fs::exists(model)) continue;
        CWriterRun run;
        std::vector<NdArray> c_outputs;
        for (const char* mode : {"host", "target"}) {
            const fs::path out = run.out / mode;
            const ProcessResult r = validate(run.out, {"-m", model.string(), "--mode", mode, "-o", out.string(),
                                                       "--validate.details=PER_LAYER_WITH_DATA"});
            ASSERT_EQ(r.exit_code, 0) << r.stdout_data;
            EXPECT_NE(r.stdout_data.find("Validation passed"), std::string::npos) << r.stdout_data;
            // The per-layer table: every one of the three dense layers paired with its operator.
            for (const char* row : {"layer    0 -> c", "layer    1 -> c", "layer    2 -> c"})
                EXPECT_NE(r.stdout_data.find(row), std::string::npos) << mode << "\n" << r.stdout_data;
            c_outputs.push_back(load_npz_member(out / "network_val_io.npz", "c_outputs_1"));
        }
        ASSERT_EQ(c_outputs[0].nbytes(), c_outputs[1].nbytes());
        EXPECT_EQ(c_outputs[0].shape(), c_outputs[1].shape());
        EXPECT_EQ(std::memcmp(c_outputs[0].bytes(), c_outputs[1].bytes(), c_outputs[0].nbytes()), 0)
            << "the board differs from the host";
        ++models;
    }
    EXPECT_EQ(models, 2);
}

TEST(ValidateCommand, AThresholdThatIsNoNumberIsRefusedBeforeAnyWork) {
    if (!fs::exists(CORVANE_PROGRAM)) GTEST_SKIP() << "no corvane";
    const fs::path model = validation_fixture::kModels / "tflite" / "tflite-micro" / "hello_world_int8.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared models";
    CWriterRun run;
    const fs::path out = run.out / "refused";
    const ProcessResult r = validate(run.out, {"-m", model.string(), "-o", out.string(), "--validate.expected_error=0.1|x"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.stdout_data.find("E204(ValParamError): validate.expected_error: \"0.1|x\" is not a non-negative number"),
              std::string::npos)
        << r.stdout_data;
    EXPECT_FALSE(fs::exists(out)) << "nothing is generated";
}

}  // namespace
}  // namespace corvane
