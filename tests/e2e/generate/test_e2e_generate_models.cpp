// `corvane generate` on shared TFLite models, then the generated C built with the run-time library
// into a host program: its outputs against the reference outputs of TFLite Micro's reference
// kernels (int8 byte for byte, float32 within 1e-5 relative).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "unit/support/generated_host_main.hpp"
#include "unit/support/rt_manifest.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);


std::vector<std::uint8_t> from_hex(const std::string& line) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2) out.push_back(std::uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<std::uint8_t> bytes_of(const std::vector<int8_t>& v) { return {v.begin(), v.end()}; }

struct Shell {
    int status;
    std::string out;
};
Shell sh(const std::string& cmd) {
    const auto r = corvane::testing_support::run_program("/bin/sh", {"-c", cmd + " 2>&1"});
    return {r.status, r.out};
}

// The generated files of `out` and the host main, built with the run-time library as a user's
// strict C99 build would: out/host.
Shell build_host(const fs::path& out) {
    std::ofstream(out / "host_main.c") << corvane::testing_support::kGeneratedHostMain;
    const std::string rt = std::string(CORVANE_BINARY_DIR) + "/runtime";
    std::string sources;
    for (const char* f : {"host_main.c", "network.c", "network_lite.c", "network_data.c", "network_data_params.c"})
        if (fs::exists(out / f)) sources += " '" + (out / f).string() + "'";
    return sh("cc -std=c99 -Wall -Wextra -Werror -ffp-contract=off -O2 -I'" + rt + "/include' -I'" + out.string() + "'" +
              sources + " '" + CORVANE_RT_LIBRARY + "' -lm " + CORVANE_RT_HOST_LINK_FLAGS + " -o '" +
              (out / "host").string() + "'");
}

TEST(GenerateModels, TheGeneratedCGivesTheReferenceOutputs) {
    const fs::path reference = kModels / "reference";
    if (!fs::exists(reference / "MANIFEST.tsv")) GTEST_SKIP() << "no shared reference data";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const auto manifest = rtdata::read_tsv(reference / "MANIFEST.tsv");
    // Every shared CNN and MLP model with reference data, through the legacy and the lite interface.
    const std::vector<std::string> models = {
        "tflite-micro/hello_world_int8.tflite", "tflite-micro/hello_world_float.tflite",
        "tflite-micro/network_tester/network_model.tflite", "tflite-micro/micro_speech_quantized.tflite",
        "tflite-micro/magic_wand.tflite", "tinymaix/cifar10_q.tflite", "tinymaix/cifar10_f.tflite",
        "tinymaix/mnist_resnet_q.tflite", "tinymaix/mnist_resnet_f.tflite", "tinymaix/mnist_valid_q.tflite",
        "tinymaix/mnist_valid_f.tflite", "tinymaix/mnist_dw_q.tflite", "tinymaix/mnist_dw_f.tflite",
        "tinymaix/mnist_rect_q.tflite", "tinymaix/mnist_arduino_q.tflite", "tinymaix/vww96_q.tflite",
        "tinymaix/vww96_f.tflite"};
    const fs::path work = fs::temp_directory_path() / ("corvane_gen_" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    int compared = 0;
    for (const auto& model : models)
    for (const bool legacy : {true, false}) {
        SCOPED_TRACE(model + (legacy ? " (legacy interface)" : " (lite interface)"));
        if (!fs::exists(kModels / "tflite" / model)) continue;
        const fs::path out = work / (fs::path(model).stem().string() + (legacy ? "_legacy" : "_lite"));
        std::vector<std::string> args = {"generate", "-m", (kModels / "tflite" / model).string(), "--target", "pelmoh7",
                                         "-o", out.string()};
        if (legacy) args.insert(args.end(), {"--c-api", "legacy"});
        const auto gen = corvane::testing_support::run_program(CORVANE_PROGRAM, args, work.string());
        EXPECT_EQ(gen.status, 0) << gen.out << gen.err;
        for (const char* f : {"network.c", "network.h", "network_config.h", "network_data.c", "network_data_params.c"})
            ASSERT_TRUE(fs::exists(out / f)) << f << "\n" << gen.out;
        const Shell build = build_host(out);
        ASSERT_EQ(build.status, 0) << build.out;
        for (const char* seed : {"1", "2", "3"}) {
            std::string args;
            std::vector<std::map<std::string, std::string>> outs;
            for (const auto& row : manifest) {
                if (row.at("model") != model || row.at("seed") != seed) continue;
                if (row.at("direction") == "in") args += " '" + (reference / row.at("file")).string() + "'";
                else outs.push_back(row);
            }
            if (outs.empty()) continue;
            const Shell ran = sh("'" + (out / "host").string() + "'" + args);
            ASSERT_EQ(ran.status, 0) << ran.out;
            std::istringstream lines(ran.out);
            for (const auto& row : outs) {
                std::string line;
                std::getline(lines, line);
                const auto got = from_hex(line);
                const auto want = bytes_of(rtdata::read_bytes(reference / row.at("file")));
                ASSERT_EQ(got.size(), want.size()) << "seed " << seed;
                if (row.at("dtype") == "float32") {
                    for (std::size_t k = 0; k + 3 < want.size(); k += 4) {
                        float a, b;
                        std::memcpy(&a, got.data() + k, 4);
                        std::memcpy(&b, want.data() + k, 4);
                        EXPECT_LE(std::fabs(a - b), 1e-6f + 1e-5f * std::fabs(b)) << "seed " << seed << " at " << k / 4;
                    }
                } else {
                    EXPECT_EQ(got, want) << "seed " << seed;
                }
                ++compared;
            }
        }
    }
    EXPECT_GE(compared, 2 * 3 * 17);
    fs::remove_all(work);
}

// The float operator models of the glow test set (one header byte before each raw tensor):
// generated, built and run, every output within 1e-5 relative (1e-6 absolute) of the file.
TEST(GenerateModels, FloatOperatorModelsGiveTheirRecordedOutputs) {
    const fs::path glow = kModels / "tflite" / "glow-ops";
    if (!fs::exists(glow)) GTEST_SKIP() << "no shared glow models";
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const std::vector<std::string> models = {
        "abs", "add", "add_broadcast", "avgpool2d_same", "avgpool2d_valid", "ceil", "concat", "concat_neg_axis",
        "conv2d_relu", "conv2d_same", "conv2d_valid", "depthwise_conv2d_c1_m1", "depthwise_conv2d_c1_m2",
        "depthwise_conv2d_c2_m1", "depthwise_conv2d_c2_m2",
        "div", "div_broadcast", "exp", "floor", "hardSwish", "leaky_relu", "max", "max_broadcast", "maxpool2d_same",
        "maxpool2d_valid", "min", "min_broadcast", "mul", "mul_broadcast", "neg", "relu", "relu_n1to1", "reshape",
        "reshape_neg_shape", "round", "rsqrt", "sigmoid", "softmax", "sqrt", "square", "sub", "sub_broadcast", "tanh"};
    const fs::path work = fs::temp_directory_path() / ("corvane_glow_" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    int equal = 0;
    for (const auto& name : models) {
        SCOPED_TRACE(name);
        const fs::path out = work / name;
        const auto gen = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"generate", "-m", (glow / (name + ".tflite")).string(), "--target", "pelmoh7", "--c-api",
                              "legacy", "-o", out.string()},
            work.string());
        ASSERT_TRUE(fs::exists(out / "network.c")) << gen.out;
        const Shell build = build_host(out);
        ASSERT_EQ(build.status, 0) << build.out;
        auto slurp = [](const fs::path& f) {
            std::ifstream in(f, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        std::string args;
        for (int k = 0; fs::exists(glow / (name + ".inp" + std::to_string(k))); ++k) {
            const fs::path raw = out / ("in" + std::to_string(k) + ".bin");
            std::ofstream(raw, std::ios::binary) << slurp(glow / (name + ".inp" + std::to_string(k))).substr(1);
            args += " '" + raw.string() + "'";
        }
        const Shell ran = sh("'" + (out / "host").string() + "'" + args);
        ASSERT_EQ(ran.status, 0) << ran.out;
        std::istringstream lines(ran.out);
        bool all = true;
        for (int k = 0; fs::exists(glow / (name + ".out" + std::to_string(k))); ++k) {
            std::string line;
            std::getline(lines, line);
            const std::string want = slurp(glow / (name + ".out" + std::to_string(k))).substr(1);
            const auto got = from_hex(line);
            ASSERT_EQ(got.size(), want.size()) << "output " << k;
            for (std::size_t i = 0; i + 3 < want.size(); i += 4) {
                float a, b;
                std::memcpy(&a, got.data() + i, 4);
                std::memcpy(&b, want.data() + i, 4);
                const bool close = std::fabs(a - b) <= 1e-6f + 1e-5f * std::fabs(b);
                EXPECT_TRUE(close) << "output " << k << " element " << i / 4 << ": " << a << " vs " << b;
                all = all && close;
            }
        }
        equal += all;
    }
    EXPECT_EQ(equal, int(models.size()));
    fs::remove_all(work);
}

}  // namespace
