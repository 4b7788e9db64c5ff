// The out-of-distribution detector from the command line: a main ONNX model and two hand-made
// ONNX binary classifiers fed by its output, the user's samples in an .npz file; `validate`
// chooses the threshold, and the generated C decision must give numpy's decisions on the
// validation inputs; refusals leave the output folder as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::testing_support::run_program;
using corvane::testing_support::TempDir;
using corvane::testing_support::write_text;

// The detector's description: the switch and the samples file.
std::string ood_description(const std::string& data) {
    return R"({"generate": {"ood": true}, "ood": {"data": ")" + data + "\"}}";
}

// The models, the samples, and numpy's threshold, accuracy and decisions on x.npy (printed as
// three lines). The classifiers score the main model's three features; the in-distribution
// samples lie around +1, the out-of-distribution ones around -1.
std::string make_detector(const fs::path& out) {
    return "import sys\nsys.path.insert(0, '" CORVANE_FIXTURES_DIR "/onnx')\nout = '" +
           out.string() + "'\n" + R"(
import numpy as np
from onnx import helper, TensorProto, numpy_helper
import onnx_fixture_util
rng = np.random.default_rng(7)
def model(name, k, n, act, w):
    onnx_fixture_util.save(out, name, [helper.make_node("MatMul", ["x", "w"], ["m"]), helper.make_node(act, ["m"], ["y"])],
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", k])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", n])], [numpy_helper.from_array(w, "w")])
wm = rng.normal(size=(4, 3)).astype(np.float32)
wc = [rng.normal(size=(3, 1)).astype(np.float32) for _ in range(2)]
model("main", 4, 3, "Relu", wm)
for k in range(2):
    model("c%d" % k, 3, 1, "Sigmoid", wc[k])
feat = lambda x: np.maximum(x @ wm, 0).astype(np.float32)
# float64 samples, as numpy makes them unless told otherwise
d = dict(x_test_ind=feat(rng.normal(1.0, 1.0, size=(40, 4)).astype(np.float32)).astype(np.float64),
         x_test_ood=feat(rng.normal(-1.0, 1.0, size=(30, 4)).astype(np.float32)).astype(np.float64),
         inputs_bcs_ind=feat(rng.normal(1.0, 1.0, size=(3, 4)).astype(np.float32)),
         inputs_bcs_ood=feat(rng.normal(-1.0, 1.0, size=(2, 4)).astype(np.float32)))
np.savez(out + "/ood.npz", **d)
sig = lambda f, w: (1.0 / (1.0 + np.exp(-(f.astype(np.float32) @ w).astype(np.float64)))).astype(np.float32)
score = lambda f: np.hstack([sig(f, w) for w in wc]).max(axis=1)
ind, ood = score(d["x_test_ind"]), score(d["x_test_ood"])
steps = np.arange(0.0, 1.01, 0.01)
tpr = np.zeros((101, 1), np.float32); tnr = np.zeros((101, 1), np.float32)
for i in range(101):
    tpr[i] = np.sum(ind > steps[i]) / len(ind) * 100.0
    tnr[i] = np.sum(ood < steps[i]) / len(ood) * 100.0
diff = np.abs(tpr - tnr)
i = int(np.argmin(diff))
th = i * 0.01
bal = (float(tpr[i, 0]) + float(tnr[i, 0])) / 2
x = np.concatenate([rng.normal(1.0, 1.0, size=(8, 4)), rng.normal(-1.0, 1.0, size=(8, 4))]).astype(np.float32)
np.save(out + "/x.npy", x)
flags = score(feat(x)) > th
assert flags.any() and not flags.all(), "the samples should give both decisions"
print(repr(th))
print("%.2f" % round(bal, 2))
print("".join("1" if f else "0" for f in flags))
)";
}

struct Detector {
    double threshold = 0;
    std::string accuracy, decisions;
};

std::optional<Detector> prepare(const fs::path& dir) {
    const auto made = corvane::testing_support::python_script("ooddet", make_detector(dir));
    if (!made || !made->exited_with(0)) return std::nullopt;
    std::istringstream lines(made->out);
    Detector d;
    lines >> d.threshold >> d.accuracy >> d.decisions;
    if (d.decisions.empty()) return std::nullopt;
    return d;
}

const std::vector<std::string> kModels = {"-m", "main.onnx", "-m", "c0.onnx", "-m", "c1.onnx"};

TEST(OodDetector, TheGeneratedCDecisionIsNumpysOnTheValidationInputs) {
    TempDir dir;
    const auto ref = prepare(dir.path());
    if (!ref) GTEST_SKIP() << "python3 with numpy and onnx absent";
    write_text(dir.path() / "ood.json",
               ood_description("ood.npz"));
    std::vector<std::string> modes = {"host"};
    // On the emulated board too, where its tool chain is at hand.
    if (run_program("/bin/sh", {"-c", "command -v arm-none-eabi-gcc && command -v qemu-system-arm"})
            .status == 0)
        modes.push_back("target");
    for (const std::string& mode : modes) {
        SCOPED_TRACE(mode);
        fs::remove_all(dir.path() / "out");
        std::vector<std::string> args = {"validate", "--target",   "pelmof4", "--conf",
                                         "ood.json", "--mode",     mode,      "-o",
                                         "out",      "--valinput", "x.npy"};
        args.insert(args.end(), kModels.begin(), kModels.end());
        const auto run = run_program(CORVANE_PROGRAM, args, dir.path().string());
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("Running the OOD models"), std::string::npos) << run.out;
        // The detector's own accuracy, two decimals, and no baseline figure.
        EXPECT_TRUE(std::regex_search(run.out, std::regex(ref->accuracy + "% +n/a")))
            << ref->accuracy << "\n"
            << run.out;
        // The threshold written into the C is the very double numpy chose.
        std::ifstream header(dir.path() / "out" / "network_ood.h");
        std::stringstream text;
        text << header.rdbuf();
        std::smatch m;
        const std::string h = text.str();
        ASSERT_TRUE(
            std::regex_search(h, m, std::regex("AI_NETWORK_OOD_THRESHOLD \\(([0-9.e+-]+)\\)")))
            << h;
        EXPECT_EQ(std::stod(m[1].str()), ref->threshold);
        EXPECT_NE(h.find("AI_NETWORK_OOD_CLASSIFIERS (2)"), std::string::npos) << h;
        // The C outputs: the main model's features and the C decision per sample.
        const std::string check =
            "import numpy as np\nz = np.load('" +
            (dir.path() / "out" / "network_val_io.npz").string() +
            "')\nprint(''.join('1' if v else '0' for v in z['c_outputs_2'].reshape(-1)))\n"
            "print(z['c_outputs_1'].reshape(16, -1).shape[1])\n";
        const auto checked = corvane::testing_support::python_script("oodchk", check);
        ASSERT_TRUE(checked && checked->exited_with(0)) << (checked ? checked->out : "");
        EXPECT_EQ(checked->out, ref->decisions + "\n3\n");
    }
}

// The generated decision is plain C: it builds for the board's core as for the host.
TEST(OodDetector, TheDecisionCompilesAsC99ForHostAndCortexM) {
    TempDir dir;
    const auto ref = prepare(dir.path());
    if (!ref) GTEST_SKIP() << "python3 with numpy and onnx absent";
    write_text(dir.path() / "ood.json",
               ood_description("ood.npz"));
    std::vector<std::string> args = {"generate", "--target", "pelmof4", "--conf",
                                     "ood.json", "-o",       "out"};
    args.insert(args.end(), kModels.begin(), kModels.end());
    const auto run = run_program(CORVANE_PROGRAM, args, dir.path().string());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const fs::path out = dir.path() / "out";
    int compilers = 0;
    for (const std::vector<std::string>& cc :
         {std::vector<std::string>{"cc"},
          std::vector<std::string>{"arm-none-eabi-gcc", "-mcpu=cortex-m4", "-mthumb",
                                   "-mfloat-abi=hard", "-mfpu=fpv4-sp-d16"}}) {
        const auto found =
            run_program("/bin/sh", {"-c", "command -v " + cc[0]}, dir.path().string());
        if (found.status != 0) continue;
        ++compilers;
        std::vector<std::string> argv(cc.begin() + 1, cc.end());
        argv.insert(argv.end(), {"-std=c99", "-Wall", "-Wextra", "-Werror", "-pedantic", "-c",
                                 "-I" + out.string(), (out / "network_ood.c").string(), "-o",
                                 (dir.path() / (cc[0] + ".o")).string()});
        const std::string program = found.out.substr(0, found.out.find('\n'));
        const auto built = run_program(program, argv, dir.path().string());
        EXPECT_EQ(built.status, 0) << cc[0] << "\n" << built.out << built.err;
    }
    if (compilers == 0) GTEST_SKIP() << "no C compiler";
}

std::string listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        names.insert(e.path().lexically_relative(dir).string());
    std::string out;
    for (const auto& n : names) out += n + "\n";
    return out;
}

TEST(OodDetector, RefusalsNameTheReasonAndLeaveTheOutputFolderAsItWas) {
    TempDir work;
    const auto ref = prepare(work.path());
    if (!ref) GTEST_SKIP() << "python3 with numpy and onnx absent";
    const std::string bad_sets = "import numpy as np\nout = '" + work.path().string() + R"('
d = dict(np.load(out + "/ood.npz"))
np.savez(out + "/no_ood_test.npz", **{k: v for k, v in d.items() if k != "x_test_ood"})
d2 = dict(d); d2["inputs_bcs_ood"] = np.zeros((2, 5), np.float32)
np.savez(out + "/wide.npz", **d2)
d3 = dict(d); d3["x_test_ind"] = np.zeros((0, 3), np.float32)
np.savez(out + "/empty.npz", **d3)
h = np.linspace(0, 6, 8, dtype=np.float32).reshape(8, 1)
np.savez(out + "/hello.npz", x_test_ind=h, x_test_ood=h, inputs_bcs_ind=h, inputs_bcs_ood=h)
print("ready")
)";
    const auto made = corvane::testing_support::python_script("oodbad", bad_sets);
    ASSERT_TRUE(made && made->out.find("ready") != std::string::npos) << (made ? made->out : "");
    struct Refusal {
        const char* name;
        std::string conf;
        std::vector<std::string> models;
        const char* kind;
        std::string text;
    };
    const std::string w = work.path().string() + "/";
    auto conf = [&](const std::string& data) {
        return ood_description(w + data);
    };
    const std::vector<std::string> all = {w + "main.onnx", w + "c0.onnx", w + "c1.onnx"};
    // An int8 classifier (its samples are its float inputs, quantised on the way in).
    const std::string hello = (fs::path(CORVANE_SHARED_MODELS) / "tflite" / "tflite-micro" / "hello_world_int8.tflite").string();
    const std::vector<Refusal> cases = {
        {"missing_set", conf("no_ood_test.npz"), all, "ValParamError",
         "the detector's samples " + w + "no_ood_test.npz: no array x_test_ood"},
        {"missing_file", conf("absent.npz"), all, "ValParamError",
         "the detector's samples " + w + "absent.npz: cannot be read"},
        {"sample_shapes_differ", conf("wide.npz"), all, "ValDataError",
         "x_test_ind holds samples of shape (3,), inputs_bcs_ood of shape (5,)"},
        {"no_test_sample", conf("empty.npz"), all, "ValDataError", "x_test_ind holds no sample"},
        {"no_classifier",
         conf("ood.npz"),
         {w + "main.onnx"},
         "ValParamError",
         "a merge needs two or more models (-m)"},
        {"no_ood_section", R"({"generate": {"ood": true}})", all, "ValParamError",
         "Invalid JSON contents"},
        {"quantised_classifier", conf("hello.npz"), {hello, hello}, "NOT IMPLEMENTED",
         "the detector's threshold from quantised classifier scores: " + hello + " gives int8"},
        {"merge_and_ood",
         R"({"generate": {"ood": true, "merge": true}, "ood": {"data": "x.npz"}, "merge": {"inputs": [{"Input_model": 0, "Input_layer": 0}], "outputs": [{"Output_model": 0, "Output_layer": 0}]}})",
         all, "ValParamError", "generate.merge and generate.ood are asked together"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        if (!fs::exists(c.models.front())) continue;  // the shared models are absent
        const fs::path dir = work.path() / c.name;
        fs::create_directories(dir / "out");
        write_text(dir / "out" / "kept.txt", "from an earlier run");
        write_text(dir / "ood.json", c.conf);
        std::vector<std::string> args = {"generate", "--target", "pelmof4", "-o",
                                         "out",      "--conf",   "ood.json"};
        for (const auto& m : c.models) args.insert(args.end(), {"-m", m});
        const std::string listed = listing(dir);
        const auto run = run_program(CORVANE_PROGRAM, args, dir.string());
        EXPECT_NE(run.status, 0);
        const std::string printed = run.out + run.err;
        EXPECT_NE(printed.find(c.kind), std::string::npos) << printed;
        EXPECT_NE(printed.find(c.text), std::string::npos) << printed;
        fs::remove_all(dir / "corvane_ws");
        EXPECT_EQ(listing(dir), listed) << printed;
    }
}

}  // namespace
