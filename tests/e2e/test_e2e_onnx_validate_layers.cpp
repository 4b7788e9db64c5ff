// `corvane validate --validate.details PER_LAYER_WITH_DATA` on one ONNX model: every node's output
// from ONNX Runtime is held against the C layer carrying the node's id, in the generated code's
// element order, and the archive keeps both sides. The references are numpy's own runs of the
// models (a chain, a shared channel-first CNN, a QDQ convolution), not values the tool computed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/reference_runners.hpp"
#include "utilities/subprocess.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = fs::path(CORVANE_FIXTURES_DIR) / "onnx";

bool have_onnx_tools() {
    if (!corvane::run_process({"/usr/bin/python3", "-c", "import onnx, numpy"}).ok()) return false;
    try {
        corvane::find_reference_runner("onnx_runner.js");
    } catch (const std::exception&) {
        return false;
    }
    return fs::is_directory(fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "node_modules" / "onnxruntime-node");
}

std::vector<std::string> validate_modes() {
    std::vector<std::string> modes = {"host"};
    if (corvane::testing_support::run_program("/bin/sh", {"-c", "command -v arm-none-eabi-gcc && command -v qemu-system-arm"})
            .status == 0)
        modes.push_back("target");
    return modes;
}

struct LayerRun {
    corvane::testing_support::RunResult run;
    std::map<int, double> l2r;  // per model id, its row's error
};

// A per-layer validate of `model` on `inputs` (file names, one for each input, apart by spaces) into `dir`/`out`; the rows of the per-layer table by
// model id, each id of `layers` in a row of a C layer of its own.
LayerRun per_layer_validate(const fs::path& dir, const std::string& model, const std::string& inputs,
                            const std::string& mode, const std::string& out, const std::vector<int>& layers,
                            const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"validate", "--target", "pelmof4", "--mode", mode, "-o", out, "-m", model, "--valinput"};
    std::istringstream files(inputs);
    for (std::string file; files >> file;) args.push_back(file);
    args.insert(args.end(), {"--validate.details", "PER_LAYER_WITH_DATA"});
    args.insert(args.end(), extra.begin(), extra.end());
    LayerRun r{corvane::testing_support::run_program(CORVANE_PROGRAM, args, dir.string()), {}};
    std::set<std::string> c_layers;
    const std::regex row("\nlayer +([0-9]+) -> c +([0-9]+) \\S+ +l2r=([0-9.e+-]+)");
    for (std::sregex_iterator it(r.run.out.begin(), r.run.out.end(), row), end; it != end; ++it) {
        r.l2r[std::stoi((*it)[1].str())] = std::stod((*it)[3].str());
        EXPECT_TRUE(c_layers.insert((*it)[2].str()).second) << (*it)[0];
    }
    for (int i : layers) EXPECT_TRUE(r.l2r.contains(i)) << "no row of layer " << i << "\n" << r.run.out << r.run.err;
    return r;
}

std::string python_checked(const std::string& tag, const std::string& script) {
    const auto checked = corvane::testing_support::python_script(tag, script);
    EXPECT_TRUE(checked && checked->exited_with(0)) << (checked ? checked->out : "no python3");
    return checked ? checked->out : std::string();
}

// A chain of three Gemm nodes and two activations, on the host and on the emulated board: each of
// its five nodes has a row of its own C layer within 1e-5, and both sides of the archive equal
// numpy's float64 run of the node.
TEST(OnnxValidateLayers, EveryNodeOfAChainEqualsNumpy) {
    if (!have_onnx_tools()) GTEST_SKIP() << "no python3 with onnx and numpy, or no ONNX Runtime runner";
    corvane::testing_support::TempDir dir;
    const std::string d = dir.path().string();
    const auto made = corvane::run_process({"/usr/bin/python3", (kFixtures / "make_layer_check_models.py").string(), d});
    ASSERT_TRUE(made.ok()) << made.stderr_data;
    for (const std::string& mode : validate_modes()) {
        SCOPED_TRACE(mode);
        const LayerRun r = per_layer_validate(dir.path(), "chain.onnx", "in.npy", mode, "out_" + mode, {0, 1, 2, 3, 4});
        EXPECT_EQ(r.run.status, 0) << r.run.out << r.run.err;
        for (const auto& [id, e] : r.l2r) EXPECT_LT(e, 1e-5) << "layer " << id;
        EXPECT_EQ(python_checked("ovl", "d = '" + d + "'\nmode = '" + mode + "'\n" + R"(import numpy as np
want = np.load(d + "/layers.npz")
z = np.load("%s/out_%s/network_val_io.npz" % (d, mode))
ok = [float(np.abs(z["%s_layer_%d" % (s, i)] - want["n_%d" % i]).max() / np.abs(want["n_%d" % i]).max()) < 1e-5
      for i in range(5) for s in "mc"]
print(all(ok), len(ok), sorted(k for k in z.keys() if "layer" in k)[:2])
)"),
                  "True 10 ['c_layer_0', 'c_layer_1']\n");
    }
}

// The same chain with the 4-bit codebook asked for its middle layer alone: the command fails, naming
// that layer as the first one above the expected error; the layers before it still equal numpy, and
// the archive keeps the model's own value of the layer beside the code's.
TEST(OnnxValidateLayers, ALayerCompressedAloneIsNamedAsTheFirstMismatch) {
    if (!have_onnx_tools()) GTEST_SKIP() << "no python3 with onnx and numpy, or no ONNX Runtime runner";
    corvane::testing_support::TempDir dir;
    const std::string d = dir.path().string();
    const auto made = corvane::run_process({"/usr/bin/python3", (kFixtures / "make_layer_check_models.py").string(), d});
    ASSERT_TRUE(made.ok()) << made.stderr_data;
    const LayerRun r =
        per_layer_validate(dir.path(), "chain.onnx", "in.npy", "host", "out", {0, 1, 2, 3, 4}, {"-c", "mid_high.json"});
    EXPECT_EQ(r.run.status, 1) << r.run.out << r.run.err;
    EXPECT_NE(r.run.out.find("E: per-layer error above 0.01: layer 2 (c 2 mid_layer) l2r="), std::string::npos)
        << r.run.out;
    for (int i : {0, 1}) EXPECT_LT(r.l2r.at(i), 1e-5) << "layer " << i;
    EXPECT_GT(r.l2r.at(2), 0.01);
    EXPECT_EQ(python_checked("ovc", "d = '" + d + "'\n" + R"(import numpy as np
want = np.load(d + "/layers.npz")["n_2"]
z = np.load(d + "/out/network_val_io.npz")
rel = lambda a: float(np.abs(a - want).max() / np.abs(want).max())
print(rel(z["m_layer_2"]) < 1e-5, rel(z["c_layer_2"]) > 0.01)
)"),
              "True True\n");
}

// A validation starts ONNX Runtime's runner once (each program start counted by strace), with
// per-layer data or without; the per-layer run's own outputs are the model's, byte for byte those
// of the validation that runs the model alone, and the report names the same reference. The chain
// and the shared channel-first CNN (its outputs moved into the code's layout).
TEST(OnnxValidateLayers, OneRunnerProcessGivesTheOutputsAndTheLayers) {
    if (!have_onnx_tools()) GTEST_SKIP() << "no python3 with onnx and numpy, or no ONNX Runtime runner";
    if (!corvane::run_process({"/bin/sh", "-c", "strace -f -qq -e trace=execve -o /dev/null true"}).ok())
        GTEST_SKIP() << "no strace, or no tracing allowed here";
    corvane::testing_support::TempDir dir;
    const std::string d = dir.path().string();
    const auto made = corvane::run_process({"/usr/bin/python3", (kFixtures / "make_layer_check_models.py").string(), d});
    ASSERT_TRUE(made.ok()) << made.stderr_data;
    std::vector<std::pair<std::string, std::string>> models = {{"chain.onnx", "in.npy"}};
    const fs::path mnist = fs::path(CORVANE_SHARED_MODELS) / "onnx" / "onnx2c" / "mnist" / "model.onnx";
    if (fs::exists(mnist)) {
        const auto drawn = corvane::run_process(
            {"/usr/bin/python3", "-c",
             "import numpy as np; np.save('" + d + "/mnist_in.npy', np.random.default_rng(5).random((2, 1, 28, 28), dtype=np.float32))"});
        ASSERT_TRUE(drawn.ok()) << drawn.stderr_data;
        models.emplace_back(mnist.string(), "mnist_in.npy");
    }
    const std::string trace = d + "/execve.txt";
    for (std::size_t m = 0; m < models.size(); ++m) {
        SCOPED_TRACE(models[m].first);
        std::vector<std::string> reference_lines;
        for (const std::string details : {"", "PER_LAYER_WITH_DATA"}) {
            SCOPED_TRACE(details);
            std::vector<std::string> args = {"-f", "-qq", "-s", "512", "-e", "trace=execve", "-o", trace, CORVANE_PROGRAM,
                                             "validate", "--target", "pelmof4", "--mode", "host", "-o",
                                             "out_" + std::to_string(m) + details, "-m", models[m].first,
                                             "--valinput", models[m].second};
            if (!details.empty()) args.insert(args.end(), {"--validate.details", details});
            // LeakSanitizer cannot run under a tracer: a sanitized corvane keeps its other checks there.
            const char* asan = std::getenv("ASAN_OPTIONS");
            // A cache of this test's own: answers kept by another test's validation of the same
            // model and data would start no runner at all.
            args.insert(args.begin(), {std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                                           "detect_leaks=0",
                                       "XDG_CACHE_HOME=" + d + "/cache", "/usr/bin/strace"});
            const auto r = corvane::testing_support::run_program("/usr/bin/env", args, d);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            // The runner's starts: node started on the runner script.
            std::ifstream in(trace);
            std::vector<std::string> starts;
            for (std::string l; std::getline(in, l);)
                if (l.find("execve(") != std::string::npos && l.find("onnx_runner.js") != std::string::npos &&
                    l.ends_with("= 0"))
                    starts.push_back(l);
            ASSERT_EQ(starts.size(), 1u) << ::testing::PrintToString(starts);
            EXPECT_NE(starts[0].find("onnx_runner.js\", \"serve\"]"), std::string::npos) << starts[0];
            const std::size_t at = r.out.find("ONNX reference: ONNX Runtime");
            ASSERT_NE(at, std::string::npos) << r.out;
            reference_lines.push_back(r.out.substr(at, r.out.find('\n', at) - at));
            if (!details.empty()) {
                EXPECT_EQ(r.out.find("no per-layer data"), std::string::npos) << r.out;
            }
        }
        EXPECT_EQ(reference_lines[0], reference_lines[1]);
        EXPECT_EQ(python_checked("ovo", "d = '" + d + "'\nm = '" + std::to_string(m) + "'\n" + R"(import numpy as np
alone = np.load(d + "/out_" + m + "/network_val_io.npz")
layers = np.load(d + "/out_" + m + "PER_LAYER_WITH_DATA/network_val_io.npz")
outs = sorted(k for k in alone.keys() if k.startswith("m_outputs"))
same = [alone[k].dtype == layers[k].dtype and alone[k].shape == layers[k].shape and alone[k].tobytes() == layers[k].tobytes()
        for k in outs]
print(len(outs) > 0 and all(same), any(k.startswith("m_layer") for k in layers.keys()))
)"),
                  "True True\n");
    }
}

// The shared MNIST CNN (channel first: convolutions, bias additions, ReLUs, max pools, a reshape
// into a matrix product): each of its eleven nodes is paired, within 1e-5; the code's arrays equal
// numpy's NCHW run of the model in the code's order and shape (channel last, and the reshape
// flattening the channel-last pool output), and the reference side holds the same values.
TEST(OnnxValidateLayers, ASharedChannelFirstModelEqualsNumpyLayerByLayer) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "onnx" / "onnx2c" / "mnist" / "model.onnx";
    if (!fs::exists(model)) GTEST_SKIP() << "no shared model " << model;
    if (!have_onnx_tools()) GTEST_SKIP() << "no python3 with onnx and numpy, or no ONNX Runtime runner";
    corvane::testing_support::TempDir dir;
    const std::string d = dir.path().string();
    const auto drawn = corvane::run_process(
        {"/usr/bin/python3", "-c",
         "import numpy as np; np.save('" + d + "/in.npy', np.random.default_rng(7).random((2, 1, 28, 28), dtype=np.float32))"});
    ASSERT_TRUE(drawn.ok()) << drawn.stderr_data;
    for (const std::string& mode : validate_modes()) {
        SCOPED_TRACE(mode);
        const LayerRun r = per_layer_validate(dir.path(), model.string(), "in.npy", mode, "out_" + mode,
                                              {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
        EXPECT_EQ(r.run.status, 0) << r.run.out << r.run.err;
        for (const auto& [id, e] : r.l2r) EXPECT_LT(e, 1e-5) << "layer " << id;
        EXPECT_EQ(python_checked("ovm", "model = '" + model.string() + "'\nd = '" + d + "'\nmode = '" + mode + "'\n" +
                                            R"(import numpy as np, onnx
from onnx import numpy_helper
g = onnx.load(model).graph
p = {t.name: numpy_helper.to_array(t).astype(np.float64) for t in g.initializer}
def conv_same(x, w):
    k = w.shape[2]
    xp = np.pad(x, ((0, 0), (0, 0), (k // 2, k // 2), (k // 2, k // 2)))
    y = np.zeros((x.shape[0], w.shape[0], x.shape[2], x.shape[3]))
    for i in range(k):
        for j in range(k):
            y += np.einsum("nchw,fc->nfhw", xp[:, :, i:i + x.shape[2], j:j + x.shape[3]], w[:, :, i, j])
    return y
def pool(x, k):
    n, c, h, w = x.shape
    return x[:, :, :h // k * k, :w // k * k].reshape(n, c, h // k, k, w // k, k).max(axis=(3, 5))
last = lambda a: a.transpose(0, 2, 3, 1)
x = np.load(d + "/in.npy").astype(np.float64)
v = {}
v[1] = conv_same(x, p["Parameter5"]); v[2] = v[1] + p["Parameter6"]; v[3] = np.maximum(v[2], 0); v[4] = pool(v[3], 2)
v[5] = conv_same(v[4], p["Parameter87"]); v[6] = v[5] + p["Parameter88"]; v[7] = np.maximum(v[6], 0); v[8] = pool(v[7], 3)
code = {i: last(v[i]) for i in range(1, 9)}
code[9] = code[8].reshape(2, -1)
w = p["Parameter193"].reshape(256, 10)
v[10] = v[8].reshape(2, 256) @ w; v[11] = v[10] + p["Parameter194"]
code[10], code[11] = v[10], v[11]
z = np.load("%s/out_%s/network_val_io.npz" % (d, mode))
worst = max(float(np.abs(z["%s_layer_%d" % (s, i)] - a).max() / np.abs(a).max())
            if z["%s_layer_%d" % (s, i)].shape == a.shape else np.inf for i, a in code.items() for s in "mc")
print(len(code), worst < 1e-5)
)"),
                  "11 True\n");
    }
}

// A QDQ convolution (uint8 input codes, per-channel int8 weights, ReLU, uint8 output codes), which
// the code computes in signed int8: every paired node agrees exactly once both sides are real
// values (the input's QuantizeLinear as numpy quantises the input), and the run passes. The ReLU
// is the convolution's clamp: their one C layer is held against the ReLU's values.
TEST(OnnxValidateLayers, QuantisedNodesAreHeldAgainstTheirRealValues) {
    if (!have_onnx_tools()) GTEST_SKIP() << "no python3 with onnx and numpy, or no ONNX Runtime runner";
    corvane::testing_support::TempDir dir;
    const std::string d = dir.path().string();
    const auto made = corvane::run_process({"/usr/bin/python3", (kFixtures / "make_quantised_models.py").string(), d});
    ASSERT_TRUE(made.ok()) << made.stderr_data;
    const auto drawn = corvane::run_process(
        {"/usr/bin/python3", "-c",
         "import numpy as np; np.save('" + d + "/in.npy', np.random.default_rng(3).random((2, 2, 6, 6), dtype=np.float32))"});
    ASSERT_TRUE(drawn.ok()) << drawn.stderr_data;
    const LayerRun r = per_layer_validate(dir.path(), "qdq_conv_per_axis.onnx", "in.npy", "host", "out", {0, 5, 7});
    EXPECT_EQ(r.run.status, 0) << r.run.out << r.run.err;
    for (const auto& [id, e] : r.l2r) EXPECT_EQ(e, 0.0) << "layer " << id;
    EXPECT_EQ(python_checked("ovq", "d = '" + d + "'\n" + R"(import numpy as np, onnx
from onnx import numpy_helper
p = {t.name: numpy_helper.to_array(t) for t in onnx.load(d + "/qdq_conv_per_axis.onnx").graph.initializer}
s, zp = float(p["s_x"]), int(p["z_x"])
x = np.load(d + "/in.npy").astype(np.float64)
real = ((np.clip(np.rint(x / s) + zp, 0, 255) - zp) * s).transpose(0, 2, 3, 1)
z = np.load(d + "/out/network_val_io.npz")
print([z[k + "_layer_0"].shape == real.shape and float(np.abs(z[k + "_layer_0"] - real).max()) < 1e-6 for k in "mc"])
)"),
              "[True, True]\n");
}

// A channel-first convolution and ReLU asked to take and give channel-first data: the tool puts a
// layout transpose in front of the convolution and one behind the ReLU.
// Those once carried model id 1, the ReLU's, and the one behind it, the last C layer of the id,
// was paired with the ReLU's reference in another layout (the run failed). The ReLU's row is the
// convolution's C layer within 1e-5, and both sides of the archive equal numpy's NCHW run, in the
// code's channel-last order.
TEST(OnnxValidateLayers, TheLayoutTransposesAtTheEdgesAreNoLayersPair) {
    if (!have_onnx_tools()) GTEST_SKIP() << "no python3 with onnx and numpy, or no ONNX Runtime runner";
    corvane::testing_support::TempDir dir;
    const std::string d = dir.path().string();
    EXPECT_EQ(python_checked("ovt", "d = '" + d + "'\n" + R"(import numpy as np, onnx
from onnx import helper, numpy_helper, TensorProto
r = np.random.default_rng(11)
w = r.standard_normal((3, 2, 3, 3)).astype(np.float32); b = r.standard_normal(3).astype(np.float32)
g = helper.make_graph(
    [helper.make_node("Conv", ["x", "w", "b"], ["c"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
     helper.make_node("Relu", ["c"], ["y"])], "g",
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 6, 6])],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 6, 6])],
    [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
onnx.save(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]), d + "/conv_relu.onnx")
np.save(d + "/in.npy", r.random((2, 2, 6, 6), dtype=np.float32))
print("made")
)"),
              "made\n");
    const LayerRun r = per_layer_validate(dir.path(), "conv_relu.onnx", "in.npy", "host", "out", {0, 1},
                                          {"--inputs-ch-position", "chfirst", "--outputs-ch-position", "chfirst"});
    EXPECT_EQ(r.run.status, 0) << r.run.out << r.run.err;
    for (const auto& [id, e] : r.l2r) EXPECT_LT(e, 1e-5) << "layer " << id;
    std::smatch row;
    ASSERT_TRUE(std::regex_search(r.run.out, row, std::regex("\nlayer +1 -> c +[0-9]+ (\\S+) "))) << r.run.out;
    EXPECT_EQ(row[1].str().find("Transpose"), std::string::npos) << row[0];
    EXPECT_EQ(python_checked("ovu", "d = '" + d + "'\n" + R"(import numpy as np, onnx
from onnx import numpy_helper
p = {t.name: numpy_helper.to_array(t).astype(np.float64) for t in onnx.load(d + "/conv_relu.onnx").graph.initializer}
x = np.pad(np.load(d + "/in.npy").astype(np.float64), ((0, 0), (0, 0), (1, 1), (1, 1)))
y = np.zeros((2, 3, 6, 6))
for i in range(3):
    for j in range(3):
        y += np.einsum("nchw,fc->nfhw", x[:, :, i:i + 6, j:j + 6], p["w"][:, :, i, j])
want = np.maximum(y + p["b"].reshape(1, 3, 1, 1), 0).transpose(0, 2, 3, 1)
z = np.load(d + "/out/network_val_io.npz")
print([z[s + "_layer_1"].shape == want.shape and float(np.abs(z[s + "_layer_1"] - want).max()) < 1e-4 for s in "mc"])
)"),
              "[True, True]\n");
}

// A PRelu whose slope is a graph input is imported as element-wise nodes (Relu, its part below
// zero, that part by the slope, their sum): the per-layer table must pair each C layer with the
// node of its id in the model as the import rewrote it. The sum and the Tanh after it are the
// model's own tensors and equal numpy; the run passes. (The per-layer reference once read the
// model rewritten without this step: it held the Relu against the PRelu's output and failed.)
TEST(OnnxValidateLayers, ARunTimeSlopeSpeltOutIsPairedWithTheNodesTheImportWrites) {
    if (!have_onnx_tools()) GTEST_SKIP() << "no python3 with onnx and numpy, or no ONNX Runtime runner";
    corvane::testing_support::TempDir dir;
    const std::string d = dir.path().string();
    EXPECT_EQ(python_checked("ovp", "d = '" + d + "'\n" + R"(import numpy as np, onnx
from onnx import helper, TensorProto
g = helper.make_graph(
    [helper.make_node("PRelu", ["x", "slope"], ["p"], name="prelu"), helper.make_node("Tanh", ["p"], ["y"], name="act")],
    "g", [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 8]) for n in ("x", "slope")],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8])])
onnx.save(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]), d + "/prelu.onnx")
r = np.random.default_rng(3)
np.save(d + "/x.npy", r.standard_normal((2, 1, 8)).astype(np.float32))
np.save(d + "/s.npy", r.uniform(0.1, 0.9, (2, 1, 8)).astype(np.float32))
print("made")
)"),
              "made\n");
    const LayerRun r = per_layer_validate(dir.path(), "prelu.onnx", "x.npy s.npy", "host", "out", {3, 4});
    EXPECT_EQ(r.run.status, 0) << r.run.out << r.run.err;
    EXPECT_EQ(r.l2r.size(), 2u) << r.run.out;
    for (const auto& [id, e] : r.l2r) EXPECT_LT(e, 1e-5) << "layer " << id;
    EXPECT_EQ(python_checked("ovq", "d = '" + d + "'\n" + R"(import numpy as np
x = np.load(d + "/x.npy").astype(np.float64).reshape(2, 8); s = np.load(d + "/s.npy").astype(np.float64).reshape(2, 8)
p = np.where(x < 0, s * x, x)
z = np.load(d + "/out/network_val_io.npz")
close = lambda k, want: z[k].size == want.size and float(np.abs(z[k].reshape(want.shape) - want).max()) < 1e-5
print([close(m + "_layer_3", p) for m in "mc"], [close(m + "_layer_4", np.tanh(p)) for m in "mc"])
)"),
              "[True, True] [True, True]\n");
}

}  // namespace

namespace {

// The shared MNIST CNN beside the shared sine model in a merge: every node of both is paired within
// 1e-5 and the run passes (its reshape of the channel-first pool output failed the run as a
// per-layer error of 1.36, and its values of more than two axes went uncompared).
TEST(OnnxValidateLayers, TheSharedChannelFirstModelInAMergeIsComparedLayerByLayer) {
    const fs::path onnx2c = fs::path(CORVANE_SHARED_MODELS) / "onnx" / "onnx2c";
    const fs::path mnist = onnx2c / "mnist" / "model.onnx", sine = onnx2c / "tfl_helloworld" / "model.onnx";
    if (!fs::exists(mnist) || !fs::exists(sine)) GTEST_SKIP() << "no shared models " << mnist << ", " << sine;
    if (!have_onnx_tools()) GTEST_SKIP() << "no python3 with onnx and numpy, or no ONNX Runtime runner";
    corvane::testing_support::TempDir dir;
    const std::string d = dir.path().string();
    const auto drawn = corvane::run_process(
        {"/usr/bin/python3", "-c",
         "import numpy as np; r = np.random.default_rng(8); np.save('" + d +
             "/a.npy', r.random((2, 1, 28, 28), dtype=np.float32)); np.save('" + d +
             "/b.npy', r.random((2, 1), dtype=np.float32) * 6)"});
    ASSERT_TRUE(drawn.ok()) << drawn.stderr_data;
    {
        std::ofstream conf(dir.path() / "merge.json");
        conf << R"({"generate": {"merge": true}, "merge": {"inputs": [{"Input_model": 0, "Input_layer": 0},
 {"Input_model": 1, "Input_layer": 0}], "outputs": [{"Output_model": 0, "Output_layer": 0},
 {"Output_model": 1, "Output_layer": 0}], "connections": []}})";
    }
    const auto run = corvane::testing_support::run_program(
        CORVANE_PROGRAM,
        {"validate", "--target", "pelmof4", "--conf", "merge.json", "--mode", "host", "-o", "out", "-m", mnist.string(),
         "-m", sine.string(), "--valinput", "a.npy", "b.npy", "--validate.details", "PER_LAYER_WITH_DATA"},
        d);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::map<int, std::set<int>> ids;
    const std::regex row("\nmodel ([01]) layer +([0-9]+) -> c +[0-9]+ \\S+ +l2r=([0-9.e+-]+)");
    for (std::sregex_iterator it(run.out.begin(), run.out.end(), row), end; it != end; ++it) {
        ids[std::stoi((*it)[1].str())].insert(std::stoi((*it)[2].str()));
        EXPECT_LT(std::stod((*it)[3].str()), 1e-5) << (*it)[0];
    }
    EXPECT_EQ(ids[0], (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})) << run.out;
    EXPECT_EQ(ids[1].size(), 8u) << run.out;
}

}  // namespace
