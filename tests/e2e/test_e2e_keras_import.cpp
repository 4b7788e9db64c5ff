// `corvane analyze|generate` on Keras files with the standard layer classes: a model of the
// layers the importer converts itself runs through, and broken files and models stop with
// their reason and leave no output folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/subprocess.hpp"

namespace fs = std::filesystem;

namespace {

using CliRun = corvane::testing_support::ShellRun;
const fs::path kMini = fs::path(CORVANE_FIXTURES_DIR) / "keras" / "make_mini_model.py";
const fs::path kTimeDelay = fs::path(CORVANE_FIXTURES_DIR) / "keras" / "make_time_delay_model.py";

using corvane::testing_support::have_h5py;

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
         "E010(InvalidModelError): " + (models.path() / "bn_length.h5").string() +
             ": Keras layer 'bn' (BatchNormalization): array 'bn/gamma:0' has shape (4,), the config implies (3,)"},
        {mini_model(models.path(), "lambda"),
         "NOT IMPLEMENTED: " + (models.path() / "lambda.h5").string() +
             ": Keras Lambda layer 'code' holds Python code, which is never run; rewrite it with built-in layers"},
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
              "E010(InvalidModelError): " + (work.path() / "td.h5").string() +
                  ": Keras layer 'td' (TimeDelayLayer): a kernel of shape (13, 8) for 3 mask offsets and 8 units")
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

namespace {

// The modes a per-layer run is tried in: the host, and the emulated board where its tools are.
std::vector<std::string> validate_modes() {
    std::vector<std::string> modes = {"host"};
    if (corvane::testing_support::run_program("/bin/sh", {"-c", "command -v arm-none-eabi-gcc && command -v qemu-system-arm"})
            .status == 0)
        modes.push_back("target");
    return modes;
}

// Runs a per-layer validate of `model` on `inputs` in `mode` into `dir`/out_<mode>, checks that
// every layer in `layers` has a row of its own C layer within 1e-5, and gives the log.
std::string per_layer_validate(const fs::path& dir, const std::string& model, const std::string& inputs,
                               const std::string& mode, const std::vector<int>& layers) {
    const auto run = corvane::testing_support::run_program(
        CORVANE_PROGRAM,
        {"validate", "--target", "pelmof4", "--mode", mode, "-o", "out_" + mode, "-m", model, "--valinput", inputs,
         "--validate.details", "PER_LAYER_WITH_DATA"},
        dir.string());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::set<std::string> c_layers;
    for (int i : layers) {
        std::smatch row;
        const std::regex pattern("\nlayer +" + std::to_string(i) + " -> c +([0-9]+) \\S+ +l2r=([0-9.e+-]+)");
        if (!std::regex_search(run.out, row, pattern)) {
            ADD_FAILURE() << "no row of layer " << i << "\n" << run.out;
            continue;
        }
        EXPECT_LT(std::stod(row[2].str()), 1e-5) << row[0];
        EXPECT_TRUE(c_layers.insert(row[1].str()).second) << row[0];
    }
    return run.out;
}

// A single Keras model validated per layer, on the host and on the emulated board: each layer
// (its position in the model's layer list) is held against its own C layer, and the archive keeps
// both sides' outputs of every paired layer, each equal to numpy's run of the layer's formula.
TEST(KerasValidateLayers, EveryLayerOfAChainEqualsNumpy) {
    if (!have_h5py()) GTEST_SKIP() << "no python3 with h5py";
    corvane::testing_support::TempDir dir;
    const std::string d = dir.path().string();
    const auto made = corvane::run_process({"/usr/bin/python3", CORVANE_FIXTURES_DIR "/keras/make_merge_models.py", d, "3"});
    ASSERT_TRUE(made.ok()) << made.stderr_data;
    for (const std::string& mode : validate_modes()) {
        SCOPED_TRACE(mode);
        per_layer_validate(dir.path(), "a.h5", "in.npy", mode, {1, 2, 3});
        const auto checked = corvane::testing_support::python_script("kvl", "d = '" + d + "'\nmode = '" + mode + "'\n" + R"(import numpy as np
want = np.load(d + "/layers.npz")
z = np.load("%s/out_%s/network_val_io.npz" % (d, mode))
res = []
for i in (1, 2, 3):
    for side in ("m", "c"):
        got = z["%s_layer_%d" % (side, i)].astype(np.float64).reshape(want["a_%d" % i].shape)
        res.append(float(np.abs(got - want["a_%d" % i]).max()) <= 1e-5)
print(all(res), len(res), sorted(k for k in z.keys() if "layer" in k))
)");
        ASSERT_TRUE(checked && checked->exited_with(0)) << (checked ? checked->out : "");
        EXPECT_EQ(checked->out, "True 6 ['c_layer_1', 'c_layer_2', 'c_layer_3', 'm_layer_1', 'm_layer_2', 'm_layer_3']\n");
    }
}

// A shared convolution model (three convolution / batch normalization / relu stages, global
// average pooling, dense, softmax): each of its twelve layers is paired with a C layer, and both
// sides' saved outputs equal numpy's computation from the file's own weights, in its shapes.
TEST(KerasValidateLayers, ASharedConvolutionModelEqualsNumpyLayerByLayer) {
    if (!have_h5py()) GTEST_SKIP() << "no python3 with h5py";
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "keras" / "tinymaix" / "mnist_valid.h5";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared model " << model;
    corvane::testing_support::TempDir dir;
    const std::string d = dir.path().string();
    const auto drawn = corvane::run_process(
        {"/usr/bin/python3", "-c",
         "import numpy as np; np.save('" + d + "/in.npy', np.random.default_rng(5).random((2, 28, 28, 1), dtype=np.float32))"});
    ASSERT_TRUE(drawn.ok()) << drawn.stderr_data;
    for (const std::string& mode : validate_modes()) {
        SCOPED_TRACE(mode);
        per_layer_validate(dir.path(), model.string(), "in.npy", mode, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
        const auto checked = corvane::testing_support::python_script("kvs", "model = '" + model.string() + "'\nd = '" + d +
                                                                                "'\nmode = '" + mode + "'\n" + R"(import h5py, numpy as np
g = h5py.File(model, "r")["model_weights"]
def w(layer):
    return [np.asarray(g[layer][n], np.float64) for n in g[layer].attrs["weight_names"]]
def conv(x, k, b):  # valid padding, stride 2, channel last
    kh, kw, _, f = k.shape
    oh, ow = (x.shape[1] - kh) // 2 + 1, (x.shape[2] - kw) // 2 + 1
    y = np.zeros((x.shape[0], oh, ow, f))
    for i in range(kh):
        for j in range(kw):
            y += np.einsum("nhwc,cf->nhwf", x[:, i:i + 2 * oh:2, j:j + 2 * ow:2, :], k[i, j])
    return y + b
x = np.load(d + "/in.npy").astype(np.float64)
want = {}
for s, (c, n) in enumerate((("ftr0", "bn0"), ("ftr1", "bn1"), ("ftr2", "batch_normalization"))):
    x = conv(x, *w(c)); want[3 * s + 1] = x
    gamma, beta, mean, var = w(n)
    x = (x - mean) / np.sqrt(var + 1e-3) * gamma + beta; want[3 * s + 2] = x
    x = np.maximum(x, 0); want[3 * s + 3] = x
x = x.mean(axis=(1, 2)); want[10] = x
k, b = w("fc1"); x = x @ k + b; want[11] = x
e = np.exp(x - x.max(axis=1, keepdims=True)); want[12] = e / e.sum(axis=1, keepdims=True)
z = np.load("%s/out_%s/network_val_io.npz" % (d, mode))
worst = 0.0
for i, v in want.items():
    for side in "mc":
        got = z["%s_layer_%d" % (side, i)].astype(np.float64)
        # Saved in the layer's shape (channel last), one row a sample.
        worst = max(worst, float(np.abs(got - v).max() / np.abs(v).max()) if got.shape == v.shape else np.inf)
print(len(want), worst < 1e-5)
)");
        ASSERT_TRUE(checked && checked->exited_with(0)) << (checked ? checked->out : "");
        EXPECT_EQ(checked->out, "12 True\n");
    }
}

}  // namespace
