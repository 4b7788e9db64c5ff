// The shared int8 models the way a user checks them on the board: `corvane validate --mode target`
// on the emulated Cortex-M4 with TFLite Micro's reference inputs, the board's outputs (saved by the
// run) compared by numpy with TFLite Micro's reference outputs, byte for byte, every seed at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "unit/support/rt_manifest.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::run_program;
using corvane::testing_support::sh;
using corvane::testing_support::TempDir;

namespace {

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Stacks the reference files of one direction and index (one per seed, in `seeds` order) into an
// .npy of the manifest's dtype with the seeds as batch (`stack`), or compares such a stack with the
// array `key` of the run's .npz byte for byte (`check`).
constexpr const char* kHelper = R"(import sys, numpy as np
mode, target = sys.argv[1], sys.argv[2]
dtype, shape = sys.argv[3], [int(v) for v in sys.argv[4].split(',')]
files = sys.argv[6:]
ref = np.concatenate([np.fromfile(f, dtype=dtype).reshape(shape) for f in files])
if mode == 'stack':
    np.save(target, ref)
else:
    got = np.load(target)[sys.argv[5]]
    if got.dtype != ref.dtype or got.shape != ref.shape:
        sys.exit('%s: %s%s, reference %s%s' % (sys.argv[5], got.dtype, got.shape, ref.dtype, ref.shape))
    bad = int(np.count_nonzero(got != ref))
    print('%s: %d of %d values differ' % (sys.argv[5], bad, ref.size))
    sys.exit(1 if bad else 0)
)";

// Validates each model (names under the shared tflite folder) with TFLite Micro's reference
// inputs and `options` (target and mode), the run saying `ran_on`, and compares the C outputs it
// saved with TFLite Micro's outputs byte for byte: the count of models equal on every output.
int validate_against_tflm(const fs::path& work, const std::vector<std::string>& names,
                          const std::vector<std::string>& options, const std::string& ran_on) {
    const fs::path models = fs::path(CORVANE_SHARED_MODELS);
    const fs::path reference = models / "reference";
    const fs::path helper = work / "ref.py";
    std::ofstream(helper) << kHelper;
    const auto manifest = rtdata::read_tsv(reference / "MANIFEST.tsv");
    int equal = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const fs::path model = models / "tflite" / name;
        EXPECT_TRUE(fs::exists(model));
        if (!fs::exists(model)) continue;
        // direction, index -> the rows of each seed, seeds in manifest order.
        std::map<std::pair<std::string, int>, std::vector<std::map<std::string, std::string>>> rows;
        for (const auto& row : manifest)
            if (row.at("model") == name) rows[{row.at("direction"), std::stoi(row.at("index"))}].push_back(row);
        EXPECT_FALSE(rows.empty()) << "no reference rows";
        const fs::path dir = work / fs::path(name).stem();
        fs::create_directories(dir);
        auto files_of = [&](const std::vector<std::map<std::string, std::string>>& list) {
            std::string f;
            for (const auto& r : list) f += " " + q(reference / r.at("file"));
            return f;
        };
        std::vector<std::string> args = {"validate"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-m", model.string(), "-o", (dir / "out").string(), "-w", (dir / "ws").string(),
                                 "--valinput"});
        std::vector<std::string> outputs;
        bool made_all = true;
        for (const auto& [key, list] : rows) {
            const auto& [direction, index] = key;
            const auto& first = list.front();
            // The seeds stacked as the batch: the first axis of the reference shape is 1.
            std::string shape = first.at("shape");
            shape = "1" + shape.substr(shape.find(','));
            if (direction == "in") {
                const fs::path npy = dir / ("in" + std::to_string(index) + ".npy");
                const auto made = sh("/usr/bin/python3 " + q(helper) + " stack " + q(npy) + " " + first.at("dtype") +
                                     " " + shape + " -" + files_of(list));
                EXPECT_EQ(made.status, 0) << made.out;
                made_all = made_all && made.status == 0;
                args.push_back(npy.string());
            } else {
                outputs.push_back("/usr/bin/python3 " + q(helper) + " check " + q(dir / "out" / "network_val_io.npz") +
                                  " " + first.at("dtype") + " " + shape + " c_outputs_" + std::to_string(index + 1) +
                                  files_of(list));
            }
        }
        EXPECT_FALSE(outputs.empty());
        if (!made_all || outputs.empty()) continue;
        const auto run = run_program(CORVANE_PROGRAM, args, dir.string());
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find(ran_on), std::string::npos) << run.out;
        if (run.status != 0) continue;
        bool all = true;
        for (const std::string& check : outputs) {
            const auto compared = sh(check);
            EXPECT_EQ(compared.status, 0) << compared.out;
            all = all && compared.status == 0;
        }
        equal += all;
    }
    return equal;
}

bool have_reference_and_numpy() {
    return fs::exists(fs::path(CORVANE_SHARED_MODELS) / "reference" / "MANIFEST.tsv") &&
           sh("/usr/bin/python3 -c 'import numpy'").status == 0;
}

TEST(TargetReference, Int8ModelsOnTheBoardGiveTfliteMicrosBytes) {
    if (!have_reference_and_numpy()) GTEST_SKIP() << "no shared reference data or no /usr/bin/python3 with numpy";
    if (sh("command -v arm-none-eabi-gcc && command -v qemu-system-arm").status != 0)
        GTEST_SKIP() << "no Cortex-M tool chain or qemu";
    TempDir work;
    // Every int8 model with reference data that the tool converts.
    const int equal = validate_against_tflm(
        work.path(),
        {"tflite-micro/hello_world_int8.tflite", "tflite-micro/network_tester/network_model.tflite",
         "tflite-micro/micro_speech_quantized.tflite", "tinymaix/cifar10_q.tflite", "tinymaix/mnist_resnet_q.tflite",
         "tinymaix/mnist_valid_q.tflite", "tinymaix/mnist_dw_q.tflite", "tinymaix/mnist_rect_q.tflite",
         "tinymaix/mnist_arduino_q.tflite", "tinymaix/vww96_q.tflite", "tflite-micro/trained_lstm_int8.tflite"},
        {"--mode", "target", "--target", "pelmof4"}, "Running the generated C model on the mps2-an386 Cortex-M4");
    std::printf("[ figures ] int8 models equal to TFLite Micro's outputs on the emulated board: %d of 10\n", equal);
}

// The in-sensor family lays a per-tensor int8 dense layer's weights out by pairs of output
// channels: generate ships, and validate links, the host library that reads them so. Before,
// both used the library that reads groups of six, and every such model gave scrambled outputs
// (hello_world_int8: 251 steps off).
TEST(TargetReference, Int8ModelsForTheInSensorTargetGiveTfliteMicrosBytesOnTheHost) {
    if (!have_reference_and_numpy()) GTEST_SKIP() << "no shared reference data or no /usr/bin/python3 with numpy";
    TempDir work;
    const std::vector<std::string> names = {"tflite-micro/hello_world_int8.tflite", "tinymaix/mnist_dw_q.tflite",
                                            "tflite-micro/micro_speech_quantized.tflite", "tinymaix/cifar10_q.tflite"};
    EXPECT_EQ(validate_against_tflm(work.path(), names, {"--mode", "host", "--target", "yorth1"},
                                    "Running the generated C model on the host"),
              static_cast<int>(names.size()));
    // The shared library validate also builds in the workspace (lib<name>.so, the network API)
    // links the workspace's run-time library: the one that reads the pairs, so that its outputs
    // are those of the program just checked against TFLite Micro. Loaded by validate's own
    // harness, without its per-layer timing (which rewrites the layer records the library keeps
    // read-only).
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const fs::path dir = work.path() / fs::path(name).stem();
        const fs::path build = dir / "out" / "validation_build";
        const fs::path lib = dir / "ws" / "inspector_network" / "workspace" / "generated" / "libnetwork.so";
        ASSERT_TRUE(fs::exists(lib));
        const fs::path harness = dir / "so_main.c";
        const std::string call = "'(void)val_observe(net);'";
        const auto patched = sh("grep -c " + call + " " + q(build / "network_val_main.c") + "; sed 's/(void)val_observe(net);/(void)0;/' " +
                                q(build / "network_val_main.c") + " > " + q(harness) + "; grep -c " + call + " " + q(harness));
        ASSERT_EQ(patched.out, "1\n0\n") << "the harness no longer starts its per-layer timing in one call";
        const fs::path program = dir / "so_host";
        const auto built = sh("cc -std=c99 -O2 -I" + q(dir / "out" / "corvane_rt" / "include") + " -I" +
                              q(dir / "out") + " " + q(harness) + " " + q(lib) + " -lm -Wl,-rpath," +
                              q(lib.parent_path()) + " -o " + q(program) + " 2>&1");
        ASSERT_EQ(built.status, 0) << built.out;
        // The timing lines (@P, @T) differ from run to run; the rest is the outputs' bytes.
        const auto from_so = sh(q(program) + " | grep -v '^@[PT]'");
        const auto from_archive = sh(q(build / "network_val_host") + " | grep -v '^@[PT]'");
        ASSERT_EQ(from_so.status, 0) << from_so.out;
        ASSERT_EQ(from_archive.status, 0) << from_archive.out;
        EXPECT_NE(from_archive.out.find("@O"), std::string::npos) << from_archive.out;
        EXPECT_EQ(from_so.out, from_archive.out);
    }
}

}  // namespace
