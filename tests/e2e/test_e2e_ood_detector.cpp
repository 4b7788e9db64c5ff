// The out-of-distribution detector from the command line: a main ONNX model and two hand-made
// ONNX binary classifiers fed by its output, the user's samples in an .npz file; `validate`
// chooses the threshold, and the generated C decision must give numpy's decisions on the
// validation inputs; refusals leave the output folder as it was.
#include <gtest/gtest.h>

#include <cstdlib>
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
    // The path goes into the JSON text as it is, without escaping, so it must hold no quote or
    // backslash. With "ood.npz" the result is {"generate": {"ood": true}, "ood": {"data":
    // "ood.npz"}}.
    return R"({"generate": {"ood": true}, "ood": {"data": ")" + data + "\"}}";
}

// The models, the samples, and numpy's threshold, accuracy and decisions on x.npy (printed as
// three lines). The classifiers score the main model's three features; the in-distribution
// samples lie around +1, the out-of-distribution ones around -1. With `quantised`, the classifiers
// write their scores as int8 codes (QuantizeLinear, scale 1/256, zero point -128), and numpy's
// scores are those codes' real values.
std::string make_detector(const fs::path& out, bool quantised = false) {
    // Builds only the script's text; prepare runs it and reads its three lines in the order
    // printed. repr writes a threshold that reads back as the same double. Both variants draw the
    // same random numbers in the same order, so they share weights and samples. As int8, a score
    // of 0.5 becomes code 0 and reads back as 0.5, while 1.0 saturates at 127 and reads back as
    // 255/256. The search takes the first of 101 steps with the smallest gap between the two
    // rates; a score equal to a step counts for neither rate.
    return "import sys\nsys.path.insert(0, '" CORVANE_FIXTURES_DIR "/onnx')\nout = '" +
           out.string() + "'\nquantised = " + (quantised ? "True" : "False") + "\n" + R"(
import numpy as np
from onnx import helper, TensorProto, numpy_helper
import onnx_fixture_util
rng = np.random.default_rng(7)
s, z = np.float32(1 / 256), -128
def model(name, k, n, act, w, q=False):
    nodes = [helper.make_node("MatMul", ["x", "w"], ["m"]), helper.make_node(act, ["m"], ["a" if q else "y"])]
    consts = [numpy_helper.from_array(w, "w")]
    if q:
        nodes.append(helper.make_node("QuantizeLinear", ["a", "s", "z"], ["y"]))
        consts += [numpy_helper.from_array(np.array(s, np.float32), "s"), numpy_helper.from_array(np.array(z, np.int8), "z")]
    onnx_fixture_util.save(out, name, nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", k])],
        [helper.make_tensor_value_info("y", TensorProto.INT8 if q else TensorProto.FLOAT, ["N", n])], consts)
wm = rng.normal(size=(4, 3)).astype(np.float32)
wc = [rng.normal(size=(3, 1)).astype(np.float32) for _ in range(2)]
model("main", 4, 3, "Relu", wm)
for k in range(2):
    model("c%d" % k, 3, 1, "Sigmoid", wc[k], quantised)
feat = lambda x: np.maximum(x @ wm, 0).astype(np.float32)
# float64 samples, as numpy makes them unless told otherwise
d = dict(x_test_ind=feat(rng.normal(1.0, 1.0, size=(40, 4)).astype(np.float32)).astype(np.float64),
         x_test_ood=feat(rng.normal(-1.0, 1.0, size=(30, 4)).astype(np.float32)).astype(np.float64),
         inputs_bcs_ind=feat(rng.normal(1.0, 1.0, size=(3, 4)).astype(np.float32)),
         inputs_bcs_ood=feat(rng.normal(-1.0, 1.0, size=(2, 4)).astype(np.float32)))
np.savez(out + "/ood.npz", **d)
sig = lambda f, w: (1.0 / (1.0 + np.exp(-(f.astype(np.float32) @ w).astype(np.float64)))).astype(np.float32)
if quantised:
    # QuantizeLinear (halves to even, saturated), then the codes' real values in float32.
    real = lambda q: ((q.astype(np.float32) - np.float32(z)) * s).astype(np.float32)
    plain = sig
    sig = lambda f, w: real(np.clip(np.round(plain(f, w) / s) + z, -128, 127))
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

// What numpy expects of one detector. The accuracy stays text and is turned into a number where it
// is compared; the decisions hold one digit for each of the 16 rows of x.npy, 1 where the score is
// above the threshold.
struct Detector {
    double threshold = 0;
    std::string accuracy, decisions;
};

// Runs the script, which also leaves the models and samples in `dir`, and parses what it printed.
// A script that cannot start, exits with an error (its own assertion on mixed decisions included)
// or prints too little gives nullopt, on which the callers skip their test.
std::optional<Detector> prepare(const fs::path& dir, bool quantised = false) {
    const auto made = corvane::testing_support::python_script("ooddet", make_detector(dir, quantised));
    if (!made || !made->exited_with(0)) return std::nullopt;
    std::istringstream lines(made->out);
    Detector d;
    lines >> d.threshold >> d.accuracy >> d.decisions;
    // A failed read stops the later ones too, so an empty last field covers a missing or malformed
    // line anywhere before it.
    if (d.decisions.empty()) return std::nullopt;
    return d;
}

// The main model comes first and its classifiers after it. The names are relative, so a command
// using this list must run in the folder that prepare filled.
const std::vector<std::string> kModels = {"-m", "main.onnx", "-m", "c0.onnx", "-m", "c1.onnx"};

// The validation on the host also counts the starts of ONNX Runtime's runner (by strace, where it
// can trace): one serving process for the threshold search's predictions of every classifier, one
// for the merged run of the three models.
TEST(OodDetector, TheGeneratedCDecisionIsNumpysOnTheValidationInputs) {
    // Tries a real trace instead of looking for the program, since strace can be installed where
    // tracing is forbidden. Without it only the count of runner starts is dropped; the other
    // checks still run.
    const bool traced =
        run_program("/bin/sh", {"-c", "strace -f -qq -e trace=execve -o /dev/null true"}).status == 0;
    // The classifiers' scores as float32, and as int8 codes that the decision reads by their real value.
    for (const bool quantised : {false, true}) {
        SCOPED_TRACE(quantised ? "int8 scores" : "float32 scores");
        TempDir dir;
        // Each variant gets a new folder, because both write their models under the same file
        // names.
        const auto ref = prepare(dir.path(), quantised);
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
            // The header and the archive read below must come from this mode's run, not from the
            // one before it.
            fs::remove_all(dir.path() / "out");
            // The list starts at the subcommand, so that the traced run can put env's settings,
            // strace with its options and the program's path in front of it.
            std::vector<std::string> args = {"validate", "--target",   "pelmof4", "--conf",
                                             "ood.json", "--mode",     mode,      "-o",
                                             "out",      "--valinput", "x.npy"};
            args.insert(args.end(), kModels.begin(), kModels.end());
            const fs::path trace = dir.path() / "execve.txt";
            // Only the host run is counted; the emulated one is checked by its results alone.
            const bool count_starts = traced && mode == "host";
            if (count_starts) {
                // LeakSanitizer cannot run under a tracer: a sanitized corvane keeps its other checks there.
                const char* asan = std::getenv("ASAN_OPTIONS");
                // A cache of this run's own: answers another run kept would start no runner.
                args.insert(args.begin(), {std::string("ASAN_OPTIONS=") +
                                               (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0",
                                           "XDG_CACHE_HOME=" + (dir.path() / "cache").string(), "/usr/bin/strace", "-f", "-qq", "-s", "512", "-e", "trace=execve", "-o",
                                           trace.string(), CORVANE_PROGRAM});
            }
            // The traced list begins with NAME=value settings, which env applies before it starts
            // strace, and strace then starts the program. Both forms run in the test's folder,
            // where the relative file names resolve.
            const auto run = count_starts ? run_program("/usr/bin/env", args, dir.path().string())
                                          : run_program(CORVANE_PROGRAM, args, dir.path().string());
            ASSERT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_NE(run.out.find("Running the OOD models"), std::string::npos) << run.out;
            if (count_starts) {
                // Counts the successful starts: a line must name the runner script and end in "=
                // 0", which leaves out failed execve attempts, such as those of a search along
                // PATH. The trace keeps 512 characters of each string, so a long script path is
                // not cut before its name.
                std::ifstream in(trace);
                std::vector<std::string> starts;
                for (std::string l; std::getline(in, l);)
                    if (l.find("execve(") != std::string::npos && l.find("onnx_runner.js") != std::string::npos &&
                        l.ends_with("= 0"))
                        starts.push_back(l);
                // Fewer or more than two starts ends the test here, with the matching lines
                // printed.
                ASSERT_EQ(starts.size(), 2u) << ::testing::PrintToString(starts);
                for (const std::string& l : starts)
                    EXPECT_NE(l.find("onnx_runner.js\", \"serve\"]"), std::string::npos) << l;
            }
            // The detector's own accuracy, two decimals (printed as Python prints the rounded
            // number: 5.0 for 5.00), and no baseline figure.
            std::smatch acc;
            ASSERT_TRUE(std::regex_search(run.out, acc, std::regex("\n([0-9.]+)% +n/a"))) << run.out;
            EXPECT_EQ(std::stod(acc[1].str()), std::stod(ref->accuracy)) << ref->accuracy << "\n" << run.out;
            // The threshold written into the C is the very double numpy chose.
            std::ifstream header(dir.path() / "out" / "network_ood.h");
            std::stringstream text;
            text << header.rdbuf();
            std::smatch m;
            // The match keeps iterators into the searched text, so the text needs a named string
            // that outlives `m`.
            const std::string h = text.str();
            ASSERT_TRUE(
                std::regex_search(h, m, std::regex("AI_NETWORK_OOD_THRESHOLD \\(([0-9.e+-]+)\\)")))
                << h;
            // Exact equality is meant. Step 57, for example, gives 57 * 0.01 = 0.5700000000000001,
            // and a header that rounded it to 0.57 would fail here.
            EXPECT_EQ(std::stod(m[1].str()), ref->threshold);
            EXPECT_NE(h.find("AI_NETWORK_OOD_CLASSIFIERS (2)"), std::string::npos) << h;
            // The score type shows in the signature: float classifiers are passed as const float
            // pointers, int8 ones as const void pointers.
            EXPECT_NE(h.find(quantised ? "ai_network_ood_decision(const void* const scores"
                                       : "ai_network_ood_decision(const float* const scores"),
                      std::string::npos)
                << h;
            // The C outputs: the main model's features and the C decision per sample.
            const std::string check =
                "import numpy as np\nz = np.load('" +
                (dir.path() / "out" / "network_val_io.npz").string() +
                "')\nprint(''.join('1' if v else '0' for v in z['c_outputs_2'].reshape(-1)))\n"
                "print(z['c_outputs_1'].reshape(16, -1).shape[1])\n";
            const auto checked = corvane::testing_support::python_script("oodchk", check);
            ASSERT_TRUE(checked && checked->exited_with(0)) << (checked ? checked->out : "");
            // The first printed line is the C decision for each sample, in the order of x.npy, and
            // must match numpy's digits one by one. The second is the width of the main model's
            // output: 16 samples of 3 features each.
            EXPECT_EQ(checked->out, ref->decisions + "\n3\n");
        }
    }
}

// The generated decision is plain C: it builds for the board's core as for the host.
TEST(OodDetector, TheDecisionCompilesAsC99ForHostAndCortexM) {
    // The classifiers' scores as float32, and as int8 codes that the decision reads by their real value.
    for (const bool quantised : {false, true}) {
        SCOPED_TRACE(quantised ? "int8 scores" : "float32 scores");
        TempDir dir;
        // Only the files that prepare writes matter in this test; numpy's threshold and decisions
        // are not compared.
        const auto ref = prepare(dir.path(), quantised);
        if (!ref) GTEST_SKIP() << "python3 with numpy and onnx absent";
        write_text(dir.path() / "ood.json",
                   ood_description("ood.npz"));
        std::vector<std::string> args = {"generate", "--target", "pelmof4", "--conf",
                                         "ood.json", "-o",       "out"};
        args.insert(args.end(), kModels.begin(), kModels.end());
        const auto run = run_program(CORVANE_PROGRAM, args, dir.path().string());
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const fs::path out = dir.path() / "out";
        // Counts the compilers found, so that one absent compiler is passed over and the test
        // skips only when neither is there.
        int compilers = 0;
        for (const std::vector<std::string>& cc :
             {std::vector<std::string>{"cc"},
              std::vector<std::string>{"arm-none-eabi-gcc", "-mcpu=cortex-m4", "-mthumb",
                                       "-mfloat-abi=hard", "-mfpu=fpv4-sp-d16"}}) {
            const auto found =
                run_program("/bin/sh", {"-c", "command -v " + cc[0]}, dir.path().string());
            if (found.status != 0) continue;
            ++compilers;
            // The first entry is the program itself; what follows is its target flags, none for cc
            // and the Cortex-M4 ones for the cross compiler.
            std::vector<std::string> argv(cc.begin() + 1, cc.end());
            // With -Werror, a single warning or a construct outside C99 fails the build. It stops
            // at the object file, so neither linking nor a start-up file for the board is needed,
            // and each compiler writes an object named after itself.
            argv.insert(argv.end(), {"-std=c99", "-Wall", "-Wextra", "-Werror", "-pedantic", "-c",
                                     "-I" + out.string(), (out / "network_ood.c").string(), "-o",
                                     (dir.path() / (cc[0] + ".o")).string()});
            // `command -v` ends its answer with a newline, which must not become part of the
            // program's path: "/usr/bin/cc" plus newline gives "/usr/bin/cc".
            const std::string program = found.out.substr(0, found.out.find('\n'));
            const auto built = run_program(program, argv, dir.path().string());
            EXPECT_EQ(built.status, 0) << cc[0] << "\n" << built.out << built.err;
        }
        if (compilers == 0) GTEST_SKIP() << "no C compiler";
    }
}

// The relative path of each file and folder below `dir`, one per line. The set sorts them, since a
// directory walk has no fixed order and two listings are compared as text. Names are compared, not
// contents.
std::string listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        names.insert(e.path().lexically_relative(dir).string());
    std::string out;
    for (const auto& n : names) out += n + "\n";
    return out;
}

// Each case runs `generate` in a folder of its own and expects a failing status, the error's kind
// and its text, and the same folder listing as before the run.
TEST(OodDetector, RefusalsNameTheReasonAndLeaveTheOutputFolderAsItWas) {
    TempDir work;
    const auto ref = prepare(work.path());
    if (!ref) GTEST_SKIP() << "python3 with numpy and onnx absent";
    // Derives the faulty inputs from the good samples, changing one thing in each: an array left
    // out, samples 5 wide where the others are 3, or a test set of zero rows. It also writes a
    // classifier whose int32 scores carry no scale.
    const std::string bad_sets = "import numpy as np\nout = '" + work.path().string() + R"('
d = dict(np.load(out + "/ood.npz"))
np.savez(out + "/no_ood_test.npz", **{k: v for k, v in d.items() if k != "x_test_ood"})
d2 = dict(d); d2["inputs_bcs_ood"] = np.zeros((2, 5), np.float32)
np.savez(out + "/wide.npz", **d2)
d3 = dict(d); d3["x_test_ind"] = np.zeros((0, 3), np.float32)
np.savez(out + "/empty.npz", **d3)
import sys
sys.path.insert(0, ")" CORVANE_FIXTURES_DIR R"(/onnx")
from onnx import helper, TensorProto
import onnx_fixture_util
# Integer scores of no quantisation: no probabilities.
onnx_fixture_util.save(out, "cint", [helper.make_node("Cast", ["x"], ["y"], to=TensorProto.INT32)],
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 3])],
    [helper.make_tensor_value_info("y", TensorProto.INT32, ["N", 3])], [])
print("ready")
)";
    const auto made = corvane::testing_support::python_script("oodbad", bad_sets);
    ASSERT_TRUE(made && made->out.find("ready") != std::string::npos) << (made ? made->out : "");
    // One refused command. `name` is also the case's folder, `conf` is the whole JSON description,
    // and both `kind` and `text` must appear in what the command prints.
    struct Refusal {
        const char* name;
        std::string conf;
        std::vector<std::string> models;
        const char* kind;
        std::string text;
    };
    // Paths are absolute because the cases run in subfolders, while the models and samples stay in
    // the shared one. The expected messages quote the same paths.
    const std::string w = work.path().string() + "/";
    auto conf = [&](const std::string& data) {
        return ood_description(w + data);
    };
    const std::vector<std::string> all = {w + "main.onnx", w + "c0.onnx", w + "c1.onnx"};
    // absent.npz is never written, which makes the missing_file case. In no_classifier the main
    // model stands alone, so the refusal is the one for a merge of fewer than two models.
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
        {"integer_classifier", conf("ood.npz"), {w + "main.onnx", w + "cint.onnx"}, "ValDataError",
         "binary classifier " + w + "cint.onnx gives int32 scores without a scale"},
        {"merge_and_ood",
         R"({"generate": {"ood": true, "merge": true}, "ood": {"data": "x.npz"}, "merge": {"inputs": [{"Input_model": 0, "Input_layer": 0}], "outputs": [{"Output_model": 0, "Output_layer": 0}]}})",
         all, "ValParamError", "generate.merge and generate.ood are asked together"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        if (!fs::exists(c.models.front())) continue;  // the shared models are absent
        const fs::path dir = work.path() / c.name;
        fs::create_directories(dir / "out");
        // A file already in the output folder makes a refusal that clears or recreates the folder
        // show up in the listing.
        write_text(dir / "out" / "kept.txt", "from an earlier run");
        write_text(dir / "ood.json", c.conf);
        std::vector<std::string> args = {"generate", "--target", "pelmof4", "-o",
                                         "out",      "--conf",   "ood.json"};
        for (const auto& m : c.models) args.insert(args.end(), {"-m", m});
        // Taken after the case's own files are written and before the run, so that a difference
        // can only come from the command. For each case it reads ood.json, out, out/kept.txt.
        const std::string listed = listing(dir);
        const auto run = run_program(CORVANE_PROGRAM, args, dir.string());
        EXPECT_NE(run.status, 0);
        // Joined so that the checks do not depend on which stream carries the message.
        const std::string printed = run.out + run.err;
        EXPECT_NE(printed.find(c.kind), std::string::npos) << printed;
        EXPECT_NE(printed.find(c.text), std::string::npos) << printed;
        // The command's workspace lies beside the output folder and is not part of what is
        // compared. Removing it is no error when the run stopped before making one.
        fs::remove_all(dir / "corvane_ws");
        EXPECT_EQ(listing(dir), listed) << printed;
    }
}

}  // namespace
