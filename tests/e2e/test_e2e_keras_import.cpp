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
const fs::path kTimeDelay = fs::path(CORVANE_FIXTURES_DIR) / "keras" / "make_time_delay_model.py";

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

// A Keras time-delay layer (the custom class "TimeDelayLayer" with its Dense sub-layer) becomes a
// TimeDelay layer and its activation: the generated C equals numpy's dilated 1-D convolution of
// the fixture (mask -2, 0, 2 with bias and relu; mask 0 alone, no bias, linear), given as the
// user's reference outputs. A kernel whose
// rows do not pair with the mask is refused, naming the layer, with nothing written.
TEST(KerasImportCli, TimeDelayLayerEqualsNumpysDilatedConvolution) {
    if (!have_h5py()) GTEST_SKIP() << "no python3 with h5py";
    for (const char* variant : {"relu_bias", "single"}) {
        SCOPED_TRACE(variant);
        corvane::testing_support::TempDir work;
        const fs::path dir = work.path();
        const auto made = corvane::run_process({"/usr/bin/python3", kTimeDelay.string(), (dir / "td.h5").string(),
                                                (dir / "x.npy").string(), (dir / "y.npy").string(), variant});
        ASSERT_TRUE(made.ok()) << made.stdout_data << made.stderr_data;
        const CliRun r = corvane::testing_support::run_in(
            dir, {}, "validate -m td.h5 --target pelmoh7 --mode host -o o -w w --valinput x.npy --valoutput y.npy "
                     "--no-exec-model");
        ASSERT_EQ(r.status, 0) << r.out;
        const auto cmp = corvane::run_process(
            {"/usr/bin/python3", "-c",
             "import numpy as np,sys; z=np.load(sys.argv[1]); y=np.load(sys.argv[2]); c=z['c_outputs_1'];"
             "print(c.size == y.size and float(np.abs(c.reshape(y.shape) - y).max()) < 1e-5)",
             (dir / "o" / "network_val_io.npz").string(), (dir / "y.npy").string()});
        EXPECT_EQ(cmp.stdout_data, "True\n") << cmp.stderr_data;
        // The time-delay kernel computes it, not a stand-in.
        const auto kernel = corvane::run_process({"/bin/sh", "-c", "grep -l forward_suvifeth '" + (dir / "o").string() + "'/*.c"});
        EXPECT_TRUE(kernel.ok()) << "no forward_suvifeth call in the generated C";
    }
    corvane::testing_support::TempDir work;
    const auto made = corvane::run_process({"/usr/bin/python3", kTimeDelay.string(), (work.path() / "td.h5").string(),
                                            (work.path() / "x.npy").string(), (work.path() / "y.npy").string(),
                                            "kernel_rows"});
    ASSERT_TRUE(made.ok()) << made.stderr_data;
    const CliRun r = run(work.path(), "generate", work.path() / "td.h5");
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.last_line(),
              "E010(InvalidModelError): Keras layer 'td' (TimeDelayLayer): a kernel of shape (13, 8) for 3 mask offsets "
              "and 8 units")
        << r.out;
    EXPECT_FALSE(fs::exists(work.path() / "corvane_output"));
}

// With no user data, validate runs its own Keras reference on random inputs: the reference
// computes the custom time-delay layer itself, so the check passes, and both the reference's
// outputs and the C outputs it was compared with equal the layer's formula in numpy, computed
// here from the h5's own weights on the inputs validate drew.
TEST(KerasImportCli, TimeDelayLayerValidatesAgainstTheBuiltInReference) {
    if (!have_h5py()) GTEST_SKIP() << "no python3 with h5py";
    for (const char* variant : {"relu_bias", "single"}) {
        SCOPED_TRACE(variant);
        corvane::testing_support::TempDir work;
        const fs::path dir = work.path();
        const auto made = corvane::run_process({"/usr/bin/python3", kTimeDelay.string(), (dir / "td.h5").string(),
                                                (dir / "x.npy").string(), (dir / "y.npy").string(), variant});
        ASSERT_TRUE(made.ok()) << made.stdout_data << made.stderr_data;
        const CliRun r = corvane::testing_support::run_in(dir, {}, "validate -m td.h5 --target pelmoh7 --mode host -o o -w w");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Validation passed"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Keras reference: keras_reference.py"), std::string::npos) << r.out;
        const auto cmp = corvane::run_process(
            {"/usr/bin/python3", "-c",
             "import json,sys,h5py,numpy as np\n"
             "f=h5py.File(sys.argv[1],'r'); cfg=json.loads(f.attrs['model_config'])['config']['layers'][1]['config']\n"
             "g=f['model_weights/td']; names=[n.decode() if isinstance(n,bytes) else n for n in g.attrs['weight_names']]\n"
             "W=np.asarray(g[names[0]],np.float64); b=np.asarray(g[names[1]],np.float64) if len(names)>1 else 0\n"
             "z=np.load(sys.argv[2]); x=z['m_inputs_1'].astype(np.float64); F=x.shape[2]\n"
             "m=np.array(cfg['mask'])-min(cfg['mask']); T=x.shape[1]-m.max()\n"
             "y=sum(x[:,k:k+T,:]@W[i*F:(i+1)*F] for i,k in enumerate(m))+b\n"
             "y=np.maximum(y,0) if cfg['dense']['config']['activation']=='relu' else y\n"
             "ref=z['m_outputs_1']; c=z['c_outputs_1']\n"
             "print(ref.shape==y.shape, c.shape==y.shape, float(np.abs(ref-y).max())<1e-6, float(np.abs(c-y).max())<1e-5)\n",
             (dir / "td.h5").string(), (dir / "o" / "network_val_io.npz").string()});
        EXPECT_EQ(cmp.stdout_data, "True True True True\n") << cmp.stderr_data;
    }
}

}  // namespace
