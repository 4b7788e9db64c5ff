// Keras ConvLSTM1D / ConvLSTM2D layers (.h5 written with h5py by make_conv_lstm_models.py)
// through `corvane generate`: the generated C built on the host and run gives numpy's outputs of
// the Keras formulas (a loop over the kernel taps, the gates i, f, c, o) for every configuration;
// validate passes against the float reference; the forms not built stop by name, nothing written.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/cached_onnx_runs.hpp"
#include "e2e/generate/generate_jobs.hpp"
#include "e2e/max_abs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/npy.hpp"
#include "utilities/reference_runners.hpp"
#include "utilities/subprocess.hpp"

namespace unity_test_e2e_keras_conv_lstm {

namespace fs = std::filesystem;
using namespace generate_jobs;

namespace {

std::vector<float> floats_in(const std::vector<std::uint8_t>& b) {
    std::vector<float> v(b.size() / 4);
    if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

using corvane::testing_support::have_h5py;

void make_cases(const fs::path& dir, const std::vector<std::string>& cases) {
    std::vector<std::string> args = {"/usr/bin/python3",
                                     (fs::path(CORVANE_FIXTURES_DIR) / "keras" / "make_conv_lstm_models.py").string(),
                                     dir.string()};
    args.insert(args.end(), cases.begin(), cases.end());
    const auto made = corvane::run_process(args);
    ASSERT_TRUE(made.ok()) << made.stderr_data;
}

// The model outputs each case has (the layer's output; with return_state its last h and c too).
struct Case {
    std::string name;
    int outputs;
    bool initial_states = false;  // called with h0 and c0, the model's second and third inputs
};

const std::vector<Case> kCases = {
    {"cl2d_valid_seq", 1},
    {"cl2d_same_last", 1},
    {"cl2d_stride_state", 3},
    {"cl2d_dilated_backwards_seq", 1},
    {"cl2d_hard_sigmoid_no_bias", 1},
    {"cl2d_k3_hard_sigmoid_state", 3},
    {"cl2d_channels_first_seq_state", 3},
    {"cl2d_one_step", 1},
    {"cl2d_initial_state", 1, true},
    // Keras 3 starts a stateful layer given its initial states from those on every run: a plain one.
    {"cl2d_stateful_initial_k3", 1, true},
    {"cl1d_valid_seq", 1},
    {"cl1d_same_stride_backwards_state", 3},
    {"cl1d_channels_first_last", 1},
};

// validate of `model` on the host or, with `target`, on the emulated Cortex-M4 (a failure unless
// the run says so), in `work` (its outputs in work/o): the exit status and everything it said.
Shell validate_on(const fs::path& model, const fs::path& work, const std::vector<std::string>& runs, bool target) {
    if (!target) return validate_on_host(model, work, runs);
    std::vector<std::string> args = {"validate", "-m", model.string(), "--target", "pelmof4", "--mode", "target",
                                     "-o", (work / "o").string(), "-w", (work / "w").string()};
    args.insert(args.end(), runs.begin(), runs.end());
    const auto run = corvane::testing_support::run_program(CORVANE_PROGRAM, args, work.string());
    EXPECT_TRUE(run.status != 0 || (run.out + run.err).find("emulated by qemu") != std::string::npos) << run.out << run.err;
    return {run.status, run.out + run.err};
}

}  // namespace

// Each configuration: valid and same padding, strides, dilation, go_backwards, no bias, Keras 2's
// and Keras 3's hard_sigmoid, relu as the activation, channels_first, return_sequences and
// return_state, one step, initial states given as inputs; the host program's outputs are numpy's within 1e-5.
TEST(KerasConvLstm, GeneratedCodeGivesTheKerasFormulas) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir dir;
    std::vector<std::string> names;
    for (const Case& c : kCases) names.push_back(c.name);
    ASSERT_NO_FATAL_FAILURE(make_cases(dir.path(), names));
    std::vector<Job> jobs;
    for (const Case& c : kCases)
        jobs.push_back({c.name, dir.path() / (c.name + ".h5"), false, dir.path() / ("g_" + c.name),
                        dir.path() / ("g_" + c.name + "_cwd")});
    generate_and_build(jobs, dir.path());
    for (std::size_t k = 0; k < kCases.size(); ++k) {
        const Case& c = kCases[k];
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(expect_generated(jobs[k]));
        std::vector<fs::path> inputs = {dir.path() / (c.name + ".x.bin")};
        if (c.initial_states)
            for (const char* s : {".h0.bin", ".c0.bin"}) inputs.push_back(dir.path() / (c.name + s));
        const std::vector<std::string> lines = host_lines(jobs[k], inputs);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.outputs));
        for (int o = 0; o < c.outputs; ++o) {
            SCOPED_TRACE(o);
            const std::vector<float> got = floats_in(from_hex(lines[static_cast<std::size_t>(o)]));
            const std::vector<float> want = floats_in(
                corvane::testing_support::read_bytes(dir.path() / (c.name + ".y" + std::to_string(o) + ".bin")));
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_NEAR(got[i], want[i], 1e-5f * std::max(1.0f, std::fabs(want[i]))) << "element " << i;
        }
    }
}

// validate computes the layer in its float reference (keras_reference.py) and the generated code
// matches it; the reference itself gives numpy's outputs.
TEST(KerasConvLstm, ValidatePassesAgainstTheFloatReference) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir dir;
    const std::vector<std::string> cases = {"cl2d_channels_first_seq_state", "cl1d_same_stride_backwards_state",
                                            "cl2d_k3_hard_sigmoid_state", "cl2d_initial_state"};
    ASSERT_NO_FATAL_FAILURE(make_cases(dir.path(), cases));
    for (const std::string& n : cases) {
        SCOPED_TRACE(n);
        const fs::path work = dir.path() / ("v_" + n);
        fs::create_directories(work);
        std::vector<std::string> inputs = {(dir.path() / (n + ".x.npy")).string()};
        if (n == "cl2d_initial_state")
            for (const char* s : {".h0.npy", ".c0.npy"}) inputs.push_back((dir.path() / (n + s)).string());
        std::vector<std::string> flags = {"-vi"};
        flags.insert(flags.end(), inputs.begin(), inputs.end());
        const Shell v = validate_on_host(dir.path() / (n + ".h5"), work, flags);
        ASSERT_EQ(v.status, 0) << v.out;
        EXPECT_NE(v.out.find("Running the Keras model (float reference)"), std::string::npos) << v.out;
        std::vector<std::string> args = {
            "/usr/bin/python3", (fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "keras_reference.py").string(),
            (dir.path() / (n + ".h5")).string(), "--output-dir", (work / "ref").string()};
        for (const std::string& i : inputs) args.insert(args.end(), {"-i", i});
        const auto ref = corvane::run_process(args);
        ASSERT_TRUE(ref.ok()) << ref.stderr_data;
        const auto same = corvane::run_process(
            {"/usr/bin/python3", "-c",
             "import sys, numpy as np\n"
             "for k in range(3):\n"
             "    try: y = np.load(f'{sys.argv[1]}.y{k}.npy')\n"
             "    except FileNotFoundError: break\n"
             "    r = np.load(f'{sys.argv[2]}/out_{k}.npy')\n"
             "    assert r.shape == y.shape and np.abs(r - y).max() <= 1e-6, (k, r.shape, y.shape)\n",
             (dir.path() / n).string(), (work / "ref").string()});
        EXPECT_TRUE(same.ok()) << same.stderr_data;
    }
}

// A stateful layer in validate's float reference: the runs of one invocation (the samples, in
// order) each start from the h and c the run before left, go_backwards and channels_first
// included; given initial states count for tf.keras until the kept ones are nonzero, for Keras 3
// on every run. numpy's three runs (make_conv_lstm_models.py) are the reference; runs 1 and 2 differ
// from what zero states (or the given ones) would give, but for Keras 3 given states.
TEST(KerasConvLstm, StatefulReferenceCarriesTheStatesFromRunToRun) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir dir;
    const std::vector<std::string> cases = {"cl2d_stateful_seq_state", "cl1d_stateful_backwards_last",
                                            "cl2d_stateful_channels_first_k3", "cl2d_stateful_initial",
                                            "cl2d_stateful_initial_k3"};
    ASSERT_NO_FATAL_FAILURE(make_cases(dir.path(), cases));
    for (const std::string& n : cases) {
        SCOPED_TRACE(n);
        const fs::path base = dir.path() / n;
        std::vector<std::string> args = {
            "/usr/bin/python3", (fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "keras_reference.py").string(),
            base.string() + ".h5", "--samples", "3", "--output-dir", (dir.path() / ("ref_" + n)).string(),
            "-i", base.string() + ".runs.x.npy"};
        if (fs::exists(base.string() + ".runs.h0.npy"))
            args.insert(args.end(), {"-i", base.string() + ".runs.h0.npy", "-i", base.string() + ".runs.c0.npy"});
        const auto ref = corvane::run_process(args);
        ASSERT_TRUE(ref.ok()) << ref.stderr_data;
        const bool given_every_run = n == "cl2d_stateful_initial_k3";
        const auto same = corvane::run_process(
            {"/usr/bin/python3", "-c",
             "import sys, numpy as np\n"
             "base, ref, fresh = sys.argv[1], sys.argv[2], sys.argv[3] == '1'\n"
             "for k in range(3):\n"
             "    try: y = np.load(f'{base}.runs.y{k}.npy')\n"
             "    except FileNotFoundError: break\n"
             "    r = np.load(f'{ref}/out_{k}.npy')\n"
             "    assert r.shape == y.shape and np.abs(r - y).max() <= 1e-6, (k, r.shape, y.shape)\n"
             "z, r = np.load(f'{base}.zero.y0.npy'), np.load(f'{ref}/out_0.npy')\n"
             "gap = np.abs(r - z).reshape(3, -1).max(axis=1)\n"
             "assert gap[0] == 0 and (gap[1:].max() == 0 if fresh else gap[1:].min() > 1e-3), gap\n",
             base.string(), (dir.path() / ("ref_" + n)).string(), given_every_run ? "1" : "0"});
        EXPECT_TRUE(same.ok()) << same.stderr_data;
    }
}

// The stateful fixtures of one input (make_conv_lstm_models.py: numpy's three runs, each from the h
// and c the run before left): the generated code of either C interface run three times in one
// process gives each run's
// outputs of numpy within 1e-5, every output of return_state included, and initialised again it
// starts from zero states (the first run's outputs again). The kept h and c live in the states
// buffer of the report, apart from the activations: 2 x (batch x output size x filters) floats.
TEST(KerasConvLstm, StatefulLayerKeepsItsStatesFromRunToRun) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir dir;
    struct Stateful {
        std::string name;
        int outputs;
        long long state_floats;  // h and c, batch x output spatial x filters each
    };
    const std::vector<Stateful> cases = {{"cl2d_stateful_seq_state", 3, 5 * 4 * 3},
                                         {"cl1d_stateful_backwards_last", 1, 3 * 2},
                                         {"cl2d_stateful_channels_first_k3", 3, 3 * 3 * 2}};
    std::vector<std::string> names;
    for (const Stateful& c : cases) names.push_back(c.name);
    ASSERT_NO_FATAL_FAILURE(make_cases(dir.path(), names));
    std::vector<Job> jobs;
    for (const Stateful& c : cases) add_jobs(jobs, c.name, dir.path() / (c.name + ".h5"), dir.path());
    generate_and_build(jobs, dir.path());
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const Stateful& c = cases[j / 2];
        SCOPED_TRACE(c.name + (jobs[j].legacy ? " (legacy interface)" : " (lite interface)"));
        ASSERT_NO_FATAL_FAILURE(expect_generated(jobs[j]));
        auto run = [&](int r) { return quoted(dir.path() / (c.name + ".run" + std::to_string(r) + ".x.bin")); };
        const Shell ran = sh(quoted(jobs[j].out / "host") + " --runs " + run(0) + " " + run(1) + " " + run(2) +
                             " init " + run(0));
        ASSERT_EQ(ran.status, 0) << ran.out;
        std::istringstream s(ran.out);
        std::vector<std::string> lines;
        for (std::string line; std::getline(s, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(4 * c.outputs)) << ran.out;
        for (int r = 0; r < 4; ++r)
            for (int o = 0; o < c.outputs; ++o) {
                SCOPED_TRACE(::testing::Message() << "run " << r << ", output " << o);
                const std::vector<float> got = floats_in(from_hex(lines[static_cast<std::size_t>(r * c.outputs + o)]));
                const std::vector<float> want = floats_in(corvane::testing_support::read_bytes(
                    dir.path() / (c.name + ".run" + std::to_string(r % 3) + ".y" + std::to_string(o) + ".bin")));
                ASSERT_EQ(got.size(), want.size());
                for (std::size_t i = 0; i < want.size(); ++i)
                    ASSERT_NEAR(got[i], want[i], 1e-5f * std::max(1.0f, std::fabs(want[i]))) << "element " << i;
            }
        // The two float buffers, in the generated code's one states pool (words) and, for the
        // default interface, in the report's memory table: inside network.o's bss, which holds
        // the pool, and not again as the application's (TOTAL RAM counts them once).
        const long long bytes = 2 * 4 * c.state_floats;
        EXPECT_NE(slurp(jobs[j].out / "network.c").find(fmt::format("network_states_0[{}];", bytes / 4)),
                  std::string::npos);
        if (jobs[j].legacy) continue;
        const std::string report = slurp(jobs[j].out / "network_generate_report.txt");
        auto bss = [&](const std::string& module) {
            std::smatch m;
            const std::regex re("\\n " + module + " +[0-9,]+ +[0-9,]+ +[0-9,]+ +([0-9,]+) *\\n");
            if (!std::regex_search(report, m, re)) return -1LL;
            std::string digits = m[1].str();
            std::erase(digits, ',');
            return std::stoll(digits);
        };
        EXPECT_GE(bss("network\\.o"), bytes) << report;
        EXPECT_EQ(bss("states"), 0) << report;
        EXPECT_EQ(bss("TOTAL"), bss("RT total\\*\\*") + bss("activations") + bss("io")) << report;
    }
}

// validate over the fixtures' three runs (the samples, in order): the generated code and the float
// reference both give numpy's runs, the Keras 2 layer given its initial states included (tf.keras
// takes them while the kept states are all zero, the first run, and the kept ones after), on the
// host and, for two of them, on the emulated Cortex-M4 when there is one.
TEST(KerasConvLstm, ValidateCarriesTheKeptStatesOverTheSamples) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir dir;
    const std::vector<std::string> cases = {"cl2d_stateful_seq_state", "cl1d_stateful_backwards_last",
                                            "cl2d_stateful_channels_first_k3", "cl2d_stateful_initial"};
    ASSERT_NO_FATAL_FAILURE(make_cases(dir.path(), cases));
    std::vector<std::pair<std::string, bool>> rows;
    for (const std::string& n : cases) rows.push_back({n, false});
    if (sh("command -v qemu-system-arm && command -v arm-none-eabi-gcc").status == 0)
        for (const char* n : {"cl2d_stateful_seq_state", "cl2d_stateful_initial"}) rows.push_back({n, true});
    for (const auto& [n, target] : rows) {
        SCOPED_TRACE(n + (target ? " on the target" : ""));
        const fs::path base = dir.path() / n, work = dir.path() / ((target ? "t_" : "v_") + n);
        fs::create_directories(work);
        std::vector<std::string> runs = {"-vi", base.string() + ".runs.x.npy"};
        if (fs::exists(base.string() + ".runs.h0.npy"))
            runs.insert(runs.end(), {base.string() + ".runs.h0.npy", base.string() + ".runs.c0.npy"});
        const Shell v = validate_on(base.string() + ".h5", work, runs, target);
        ASSERT_EQ(v.status, 0) << v.out;
        const auto same = corvane::run_process(
            {"/usr/bin/python3", "-c",
             "import sys, numpy as np\n"
             "io = np.load(sys.argv[2])\n"
             "for k in range(3):\n"
             "    try: y = np.load(f'{sys.argv[1]}.runs.y{k}.npy')\n"
             "    except FileNotFoundError: break\n"
             "    for side in ('c_outputs_', 'm_outputs_'):\n"
             "        r = io[side + str(k + 1)].reshape(y.shape)\n"
             "        assert np.abs(r - y).max() <= 1e-5 * max(1.0, np.abs(y).max()), (k, side, np.abs(r - y).max())\n",
             base.string(), (work / "o" / "network_val_io.npz").string()});
        EXPECT_TRUE(same.ok()) << same.stderr_data;
    }
}

// A Keras 3 stateful layer called with its initial states starts every run from those, the kept
// states never read: it is generated as a plain one. validate over three runs (the samples, in
// order, each with its own states): the generated code and the float reference both give numpy's,
// for the fixture's file and for the files Keras 3 saves (make_keras3.py: the states as the call's
// initial_state keyword, in a .keras archive and a .h5 file), and on the emulated Cortex-M4.
TEST(KerasConvLstm, Keras3StatefulLayerGivenItsStatesStartsEachRunFromThem) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir dir;
    const std::string n = "cl2d_stateful_initial_k3";
    ASSERT_NO_FATAL_FAILURE(make_cases(dir.path(), {n}));
    const fs::path base = dir.path() / n;
    const auto made = corvane::run_process({"/usr/bin/python3",
                                            (fs::path(CORVANE_FIXTURES_DIR) / "keras" / "make_keras3.py").string(),
                                            base.string() + ".h5", (dir.path() / "k3").string()});
    ASSERT_TRUE(made.ok()) << made.stderr_data;
    const std::vector<std::string> runs = {"-vi", base.string() + ".runs.x.npy", base.string() + ".runs.h0.npy",
                                           base.string() + ".runs.c0.npy"};
    // The three files on the host; the fixture's on the emulated Cortex-M4 too, when there is one.
    std::vector<std::pair<std::string, bool>> rows = {{n + ".h5", false}, {"k3.keras", false}, {"k3.h5", false}};
    if (sh("command -v qemu-system-arm && command -v arm-none-eabi-gcc").status == 0) rows.push_back({n + ".h5", true});
    for (const auto& [model, target] : rows) {
        SCOPED_TRACE(model + (target ? " on the target" : ""));
        const fs::path work = dir.path() / ((target ? "t_" : "v_") + model);
        fs::create_directories(work);
        const Shell v = validate_on(dir.path() / model, work, runs, target);
        ASSERT_EQ(v.status, 0) << v.out;
        const auto same = corvane::run_process(
            {"/usr/bin/python3", "-c",
             "import sys, numpy as np\n"
             "y = np.load(sys.argv[1])\n"
             "io = np.load(sys.argv[2])\n"
             "for side in ('c_outputs_1', 'm_outputs_1'):\n"
             "    r = io[side].reshape(y.shape)\n"
             "    assert np.abs(r - y).max() <= 1e-5, (side, np.abs(r - y).max())\n",
             base.string() + ".runs.y0.npy", (work / "o" / "network_val_io.npz").string()});
        EXPECT_TRUE(same.ok()) << same.stderr_data;
    }
}

// The same layers as Keras 3 saves them (make_keras3.py): a .keras archive (the arrays below
// layers/conv_lstm2d/cell/vars) and a Keras 3 .h5 file give numpy's outputs through validate.
TEST(KerasConvLstm, Keras3FilesGiveTheSameOutputs) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir dir;
    const std::vector<std::string> cases = {"cl2d_dilated_backwards_seq", "cl1d_valid_seq"};
    ASSERT_NO_FATAL_FAILURE(make_cases(dir.path(), cases));
    for (const std::string& n : cases) {
        const auto made = corvane::run_process(
            {"/usr/bin/python3", (fs::path(CORVANE_FIXTURES_DIR) / "keras" / "make_keras3.py").string(),
             (dir.path() / (n + ".h5")).string(), (dir.path() / ("k3_" + n)).string()});
        ASSERT_TRUE(made.ok()) << made.stderr_data;
        for (const char* suffix : {".keras", ".h5"}) {
            SCOPED_TRACE(n + suffix);
            const fs::path work = dir.path() / ("v_" + n + suffix);
            fs::create_directories(work);
            const Shell v = validate_on_host(dir.path() / ("k3_" + n + suffix), work,
                                             {"-vi", (dir.path() / (n + ".x.npy")).string(), "-vo",
                                              (dir.path() / (n + ".y0.npy")).string()});
            EXPECT_EQ(v.status, 0) << v.out;
        }
    }
}

// Unrolled over 96 steps, the steps' convolutions read one copy of the layer's arrays: the weights
// figure is the bytes of the file's kernel, recurrent kernel and bias (each once, read with h5py)
// and one zero bias (4 * filters floats) all the recurrent convolutions share; it was 341,700 B
// with a copy per step. The outputs stay numpy's.
TEST(KerasConvLstm, StepsShareOneCopyOfTheArrays) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(make_cases(dir.path(), {"cl2d_long"}));
    const fs::path model = dir.path() / "cl2d_long.h5";
    const auto bytes = corvane::run_process(
        {"/usr/bin/python3", "-c",
         "import sys, h5py\n"
         "n = [0]\n"
         "h5py.File(sys.argv[1])['model_weights'].visititems(\n"
         "    lambda k, o: n.__setitem__(0, n[0] + o.nbytes) if isinstance(o, h5py.Dataset) else None)\n"
         "print(n[0])\n",
         model.string()});
    ASSERT_TRUE(bytes.ok()) << bytes.stderr_data;
    const long long filters = 4, file_bytes = std::stoll(bytes.stdout_data);
    const fs::path work = dir.path() / "v";
    fs::create_directories(work);
    const Shell v = validate_on_host(model, work, {"-vi", (dir.path() / "cl2d_long.x.npy").string(), "-vo",
                                                   (dir.path() / "cl2d_long.y0.npy").string()});
    ASSERT_EQ(v.status, 0) << v.out;
    const auto info = nlohmann::json::parse(corvane::testing_support::slurp(work / "o" / "network_c_info_valid.json"));
    EXPECT_EQ(info.at("memory_footprint").at("weights").get<long long>(), file_bytes + 4 * filters * 4);
}

// A kernel made for other input channels and a ConvLSTM3D stop, naming the layer and the reason;
// nothing is written.
TEST(KerasConvLstm, FormsNotBuiltStopByName) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(make_cases(dir.path(), {"bad_kernel", "bad_3d"}));
    (void)expect_generate_refuses(dir.path(), dir.path() / "bad_kernel.h5", dir.path() / "o_kernel",
                                  "Keras layer 'clstm' (ConvLSTM1D): array 'clstm/conv_lstm_cell/kernel:0' has shape "
                                  "(3, 3, 8), the config implies (3, 2, 8)");
    (void)expect_generate_refuses(dir.path(), dir.path() / "bad_3d.h5", dir.path() / "o_3d",
                                  "NOT IMPLEMENTED: Unsupported layer types: ConvLSTM3D, stopping.");
}

// The ONNX export of a stateful layer: its kept h and c are graph inputs clstm_state_h / _c and
// outputs clstm_state_h_out / _c_out after the model's own, laid out as the layer holds them
// (batch, output spatial..., filters). ONNX Runtime run three times, each run fed the states the
// one before gave (zeros first), gives numpy's three runs (make_conv_lstm_models.py, which the
// generated code and the float reference give too) within 1e-5: go_backwards, channels_first and
// tf.keras 2's given initial states (taken while the kept ones are all zero) included; where the
// model returns its states, the kept ones are those.
TEST(KerasConvLstm, StatefulExportCarriesItsStatesThroughGraphInputsAndOutputs) {
    using corvane::DType;
    using corvane::NdArray;
    using corvane::NdShape;
    using corvane::load_npy;
    using corvane::testing_support::max_abs;
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    try {
        corvane::find_reference_runner("onnx_runner.js");
    } catch (const corvane::FileNotFoundError& e) {
        GTEST_SKIP() << e.message();
    }
    corvane::testing_support::TempDir dir;
    struct Stateful {
        std::string name;
        std::vector<std::int64_t> state;  // the kept h and c, batch first, filters last
        bool returns_states;              // the model's outputs 1 and 2 are its last h and c, channel last
    };
    const std::vector<Stateful> cases = {{"cl2d_stateful_seq_state", {1, 5, 4, 3}, true},
                                         {"cl1d_stateful_backwards_last", {1, 3, 2}, false},
                                         {"cl2d_stateful_channels_first_k3", {1, 3, 3, 2}, false},
                                         {"cl2d_stateful_initial", {1, 4, 4, 2}, false}};
    std::vector<std::string> names;
    for (const Stateful& c : cases) names.push_back(c.name);
    ASSERT_NO_FATAL_FAILURE(make_cases(dir.path(), names));
    for (const Stateful& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = dir.path() / c.name, exported = dir.path() / ("x_" + c.name);
        const auto e = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"export-onnx", "-m", base.string() + ".h5", "--target", "pelmof4", "-o", exported.string()},
            dir.path().string());
        ASSERT_EQ(e.status, 0) << e.out << e.err;
        fs::path file;
        for (const auto& f : fs::directory_iterator(exported))
            if (f.path().extension() == ".onnx") file = f.path();
        onnx::ModelProto model;
        {
            std::ifstream in(file, std::ios::binary);
            ASSERT_TRUE(model.ParseFromIstream(&in)) << file;
        }
        const auto& g = model.graph();
        const bool given = fs::exists(base.string() + ".runs.h0.npy");
        std::vector<std::string> model_outputs;
        for (int k = 0; fs::exists(fmt::format("{}.runs.y{}.npy", base.string(), k)); ++k)
            model_outputs.push_back(fmt::format("{}.runs.y{}.npy", base.string(), k));
        // The model's inputs (x, then h0 and c0 where given), then the kept states; the model's
        // outputs, then the kept states after the run.
        const int own_inputs = given ? 3 : 1;
        ASSERT_EQ(g.input_size(), own_inputs + 2);
        ASSERT_EQ(g.output_size(), static_cast<int>(model_outputs.size()) + 2);
        for (int k = 0; k < 2; ++k) {
            const std::string state = k == 0 ? "clstm_state_h" : "clstm_state_c";
            const auto& in = g.input(own_inputs + k);
            const auto& out = g.output(static_cast<int>(model_outputs.size()) + k);
            EXPECT_EQ(in.name(), state);
            EXPECT_EQ(out.name(), state + "_out");
            for (const auto* vi : {&in, &out}) {
                std::vector<std::int64_t> dims;
                for (const auto& d : vi->type().tensor_type().shape().dim()) dims.push_back(d.dim_value());
                EXPECT_EQ(dims, c.state) << vi->name();
            }
        }
        const NdShape state_shape(c.state.begin(), c.state.end());
        std::vector<NdArray> kept(2, NdArray::zeros(state_shape).astype(DType::Float32));
        const NdArray xs = load_npy(base.string() + ".runs.x.npy");
        for (int r = 0; r < 3; ++r) {
            SCOPED_TRACE(fmt::format("run {}", r));
            corvane::NamedArrays feeds;
            auto sample = [&](const NdArray& all, int k) {
                std::vector<std::int64_t> dims;
                for (const auto& d : g.input(k).type().tensor_type().shape().dim()) dims.push_back(d.dim_value());
                return all.slice(0, r, r + 1).astype(DType::Float32).reshape(NdShape(dims.begin(), dims.end()));
            };
            feeds.emplace_back(g.input(0).name(), sample(xs, 0));
            if (given)
                for (int k = 1; k < 3; ++k)
                    feeds.emplace_back(g.input(k).name(),
                                       sample(load_npy(base.string() + (k == 1 ? ".runs.h0.npy" : ".runs.c0.npy")), k));
            for (int k = 0; k < 2; ++k) feeds.emplace_back(g.input(own_inputs + k).name(), kept[static_cast<std::size_t>(k)]);
            const corvane::NamedArrays got = corvane::testing_support::cached_onnx_run(file, feeds);
            ASSERT_EQ(got.size(), model_outputs.size() + 2);
            for (std::size_t o = 0; o < model_outputs.size(); ++o) {
                const NdArray want = load_npy(model_outputs[o]).slice(0, r, r + 1);
                ASSERT_EQ(got[o].second.size(), want.size()) << "output " << o;
                const NdArray have = got[o].second.reshape(want.shape());
                for (std::int64_t i = 0; i < want.size(); ++i)
                    ASSERT_NEAR(have.get(i), want.get(i), 1e-5 * std::max(1.0, std::fabs(want.get(i))))
                        << "output " << o << " element " << i;
                if (c.returns_states && o > 0) {
                    EXPECT_LE(max_abs(got[model_outputs.size() + o - 1].second.reshape(want.shape()), want), 1e-6)
                        << "kept state " << o - 1;
                }
            }
            for (std::size_t k = 0; k < 2; ++k) kept[k] = got[model_outputs.size() + k].second;
        }
    }
}

}  // namespace unity_test_e2e_keras_conv_lstm
