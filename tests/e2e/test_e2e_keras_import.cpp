// `corvane analyze|generate` on Keras files with the standard layer classes: a model of the
// layers the importer converts itself runs through, and broken files and models stop with
// their reason and leave no output folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/subprocess.hpp"

namespace fs = std::filesystem;

namespace {

using CliRun = corvane::testing_support::ShellRun;
const fs::path kMini = fs::path(CORVANE_FIXTURES_DIR) / "keras" / "make_mini_model.py";

bool have_h5py() {
    return fs::exists("/usr/bin/python3") && corvane::run_process({"/usr/bin/python3", "-c", "import h5py, numpy"}).ok();
}

fs::path mini_model(const fs::path& dir, const std::string& variant) {
    const fs::path model = dir / (variant + ".h5");
    const auto r = corvane::run_process({"/usr/bin/python3", kMini.string(), model.string(), (dir / "x.npy").string(),
                                         (dir / "y.npy").string(), variant});
    EXPECT_TRUE(r.ok()) << r.stdout_data << r.stderr_data;
    return model;
}

CliRun run(const fs::path& work, const std::string& command, const fs::path& model) {
    return corvane::testing_support::run_in(work, {}, command + " -m '" + model.string() + "' --target pelmoh7");
}

TEST(KerasImportCli, AModelOfTheImportersOwnLayersAnalyzesAndGenerates) {
    if (!have_h5py()) GTEST_SKIP() << "no python3 with h5py";
    corvane::testing_support::TempDir work;
    const fs::path model = mini_model(work.path(), "sound");
    for (const char* command : {"analyze", "generate"}) {
        SCOPED_TRACE(command);
        const CliRun r = run(work.path(), command, model);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.last_line().rfind("elapsed time (", 0), 0u) << r.out;
    }
    EXPECT_TRUE(fs::exists(work.path() / "corvane_output" / "network.c"));
}

TEST(KerasImportCli, BrokenFilesAndModelsStopWithTheirReasonAndWriteNothing) {
    if (!have_h5py()) GTEST_SKIP() << "no python3 with h5py";
    corvane::testing_support::TempDir models;
    const fs::path not_hdf5 = models.path() / "text.h5";
    std::ofstream(not_hdf5) << "no model\n";
    const fs::path empty = models.path() / "empty.keras";
    std::ofstream(empty) << "";
    struct Case {
        fs::path model;
        std::string last_line;
    };
    const std::vector<Case> cases = {
        {not_hdf5, "TOOL ERROR: " + not_hdf5.string() + " does not contain a valid Keras model: not an HDF5 file"},
        {empty, "TOOL ERROR: " + empty.string() + " does not contain a valid Keras model: the file is empty"},
        {mini_model(models.path(), "bn_length"),
         "E010(InvalidModelError): Keras layer 'bn' (BatchNormalization): array 'bn/gamma:0' has shape (4,), the config "
         "implies (3,)"},
        {mini_model(models.path(), "lambda"),
         "NOT IMPLEMENTED: Keras Lambda layer 'code' holds Python code, which is never run; rewrite it with built-in layers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model.string());
        for (const char* command : {"analyze", "generate"}) {
            corvane::testing_support::TempDir work;
            const CliRun r = run(work.path(), command, c.model);
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_EQ(r.last_line(), c.last_line) << r.out;
            EXPECT_FALSE(fs::exists(work.path() / "corvane_output")) << command;
        }
    }
}

}  // namespace
