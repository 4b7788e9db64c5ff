// Tensor splitting of a chain of convolutions, end to end: three 3x3 "same" convolutions in a
// row with no activation between them (2 -> 16 -> 16 -> 2 channels on 16 x 16), so the middle
// activations are the large ones. Generated with and without `--optimize.split_tensors true`,
// built with the run-time library and run on one input: the split network gives the unsplit
// one's outputs, cuts its input once and joins its tiles once (the tiles of one convolution feed
// the next one's tiles directly), and needs less activation memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/generate/model_bytes.hpp"
#include "e2e/generate/model_reports.hpp"
#include "e2e/run_program.hpp"
#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_e2e_split_chain {

namespace fs = std::filesystem;
using corvane::testing_support::run_program;

namespace {

using corvane::testing_support::slurp;
using e2e_bytes::floats_of_hex;
using e2e_bytes::le_bytes;

constexpr int kH = 16, kW = 16, kC = 2, kMid = 16;

struct Lcg {
    std::uint32_t s = 4242;
    float next() {
        s = s * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<double>(s >> 8) / static_cast<double>(1u << 23) - 1.0);
    }
};

std::string ints(const std::vector<int>& v) { return e2e_bytes::join_ints(v); }

// x [1, 16, 16, 2] -> conv 3x3 SAME (16) -> conv 3x3 SAME (16) -> conv 3x3 SAME (2) -> y.
std::string chain_json(bool relu, const std::filesystem::path& dump) {
    Lcg r;
    const int channels[] = {kC, kMid, kMid, kC};
    std::vector<std::string> tensors = {
        fmt::format(R"({{"name": "x", "shape": [{}], "type": "FLOAT32", "buffer": 0}})", ints({1, kH, kW, kC}))};
    std::vector<std::string> buffers = {"{}"};
    std::vector<std::string> ops;
    int act = 0;
    for (int k = 0; k < 3; ++k) {
        const int cin = channels[k], cout = channels[k + 1];
        std::vector<float> w(static_cast<std::size_t>(cout * 9 * cin)), b(static_cast<std::size_t>(cout));
        for (float& v : w) v = r.next() * 0.5f;
        for (float& v : b) v = r.next() * 0.25f;
        std::ofstream(dump / fmt::format("w{}.bin", k), std::ios::binary)
            .write(reinterpret_cast<const char*>(w.data()), std::streamsize(w.size() * 4));
        std::ofstream(dump / fmt::format("b{}.bin", k), std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size() * 4));
        buffers.push_back(fmt::format(R"({{"data": [{}]}})", le_bytes(w)));
        tensors.push_back(fmt::format(R"({{"name": "w{}", "shape": [{}], "type": "FLOAT32", "buffer": {}}})", k,
                                      ints({cout, 3, 3, cin}), buffers.size() - 1));
        const int wt = int(tensors.size()) - 1;
        buffers.push_back(fmt::format(R"({{"data": [{}]}})", le_bytes(b)));
        tensors.push_back(fmt::format(R"({{"name": "b{}", "shape": [{}], "type": "FLOAT32", "buffer": {}}})", k,
                                      cout, buffers.size() - 1));
        tensors.push_back(fmt::format(R"({{"name": "{}", "shape": [{}], "type": "FLOAT32", "buffer": 0}})",
                                      k == 2 ? std::string("y") : fmt::format("m{}", k), ints({1, kH, kW, cout})));
        const int out = int(tensors.size()) - 1;
        ops.push_back(fmt::format(
            R"({{"opcode_index": 0, "inputs": [{}, {}, {}], "outputs": [{}], "builtin_options_type": "Conv2DOptions",
      "builtin_options": {{"padding": "SAME", "stride_w": 1, "stride_h": 1{}}}}})",
            act, wt, wt + 1, out, relu ? R"(, "fused_activation_function": "RELU")" : ""));
        act = out;
    }
    auto join = [](const std::vector<std::string>& v) {
        std::string s;
        for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ",\n" : "") + v[i];
        return s;
    };
    return fmt::format(R"({{"version": 3,
 "operator_codes": [{{"deprecated_builtin_code": 3, "builtin_code": "CONV_2D", "version": 1}}],
 "subgraphs": [{{"tensors": [{}], "inputs": [0], "outputs": [{}], "operators": [{}]}}],
 "buffers": [{}]}})",
                       join(tensors), act, join(ops), join(buffers));
}


std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}


struct ChainRun {
    std::vector<float> plain, split;
    std::string code, plain_report, split_report, log;
};

// Generates, builds and runs the chain with and without splitting on one input.
ChainRun run_chain(const corvane::testing_support::TempDir& work, bool relu) {
    ChainRun result;
    auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
    const fs::path model = work.path() / "chain.tflite";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(chain_json(relu, work.path())));
    {
        Lcg r;
        r.s = 99;
        std::ofstream in(work.path() / "x.bin", std::ios::binary);
        for (int i = 0; i < kH * kW * kC; ++i) {
            const float f = 2.0f * r.next();
            in.write(reinterpret_cast<const char*>(&f), 4);
        }
    }
    std::string list;
    for (const bool split : {false, true}) {
        const fs::path out = work.path() / (split ? "split" : "plain");
        fs::create_directories(out);
        std::ofstream(out / "job.sh") << q(CORVANE_PROGRAM) << " generate -m " << q(model) << " --target pelmoh7 -o "
                                      << q(out) << " --workspace " << q(out.string() + "_ws")
                                      << (split ? " --optimize.split_tensors true" : "") << " > " << q(out / "log")
                                      << " 2>&1 &&\n"
                                      << generate_jobs::build_host_command(out) << " >> " << q(out / "log")
                                      << " 2>&1 &&\n"
                                      << q(out / "host") << " " << q(work.path() / "x.bin") << " > " << q(out / "hex")
                                      << " 2>> " << q(out / "log") << "\n";
        list += (out / "job.sh").string() + "\n";
    }
    std::ofstream(work.path() / "jobs.list") << list;
    (void)run_program("/bin/sh", {"-c", "xargs -P 2 -n 1 sh < " + q(work.path() / "jobs.list")});

    const fs::path plain = work.path() / "plain", split = work.path() / "split";
    std::string plain_hex, split_hex;
    std::ifstream(plain / "hex") >> plain_hex;
    std::ifstream(split / "hex") >> split_hex;
    result.log = slurp(plain / "log") + slurp(split / "log");
    const std::size_t bytes = std::size_t(kH * kW * kC) * 4;
    if (plain_hex.size() == 2 * bytes) result.plain = floats_of_hex(plain_hex);
    if (split_hex.size() == 2 * bytes) result.split = floats_of_hex(split_hex);
    result.code = slurp(split / "network.c") + slurp(split / "network_lite.c");
    result.plain_report = slurp(plain / "network_generate_report.txt");
    result.split_report = slurp(split / "network_generate_report.txt");
    return result;
}

long activations(const std::string& report) {
    return e2e_reports::report_bytes(report, "activations \\(rw\\)");
}

}  // namespace

TEST(SplitChain, ConvolutionsInARowHandTheirTilesOverAndNeedLessMemory) {
    if (run_program("/bin/sh", {"-c", "command -v cc"}).status != 0) GTEST_SKIP() << "no C compiler";
    const corvane::testing_support::TempDir work;
    const ChainRun run = run_chain(work, false);
    ASSERT_FALSE(run.plain.empty()) << run.log;
    ASSERT_FALSE(run.split.empty()) << run.log;
    // Each tile runs the unsplit kernel on the same rows: the same sums in the same order.
    const auto& a = run.plain;
    const auto& b = run.split;
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(b[i], a[i]) << "element " << i;

    const std::string& c = run.code;
    // One cut at the head of the chain, one join at its end, twelve tiles between.
    for (int k = 0; k < 3; ++k)
        for (int t = 0; t < 4; ++t)
            EXPECT_EQ(count(c, fmt::format("void forward_lite_conv2d_{}_{}(", k, t)), 1u) << k << " " << t;
    EXPECT_EQ(count(c, "void forward_lite_conv2d_0_slice_"), 4u);
    EXPECT_EQ(count(c, "_slice_0(ai_layer"), 1u) << "only the first convolution's slices stay";
    EXPECT_EQ(count(c, "_concat(ai_layer"), 1u);
    EXPECT_EQ(count(c, "void forward_lite_conv2d_2_concat("), 1u);

    const long mem_plain = activations(run.plain_report);
    const long mem_split = activations(run.split_report);
    ASSERT_GT(mem_plain, 0) << run.plain_report;
    ASSERT_GT(mem_split, 0) << run.split_report;
    EXPECT_LT(mem_split, mem_plain);
    RecordProperty("activations_plain", std::to_string(mem_plain));
    RecordProperty("activations_split", std::to_string(mem_split));
    std::cout << "activations (rw): unsplit " << mem_plain << ", split " << mem_split << "\n";
}

// The ReLU after every convolution is its own layer when the chain is split: the split goes on
// through it, each band of the activation running in its tile's column, and the columns run one
// after the other (slice 0's tile before slice 1).
TEST(SplitChain, ActivationsBetweenConvolutionsSplitWithThemAndMatchNumpy) {
    if (run_program("/bin/sh", {"-c", "command -v cc"}).status != 0) GTEST_SKIP() << "no C compiler";
    if (run_program("/bin/sh", {"-c", "/usr/bin/python3 -c 'import numpy'"}).status != 0) GTEST_SKIP() << "no numpy";
    const corvane::testing_support::TempDir work;
    const ChainRun run = run_chain(work, true);
    ASSERT_FALSE(run.plain.empty()) << run.log;
    ASSERT_FALSE(run.split.empty()) << run.log;
    for (std::size_t i = 0; i < run.plain.size(); ++i) EXPECT_EQ(run.split[i], run.plain[i]) << "element " << i;

    // numpy: the same three "same" 3x3 convolutions, each followed by max(0, .), in float64.
    const std::string script = fmt::format(R"(
import numpy as np
d = '{}'
x = np.fromfile(d + '/x.bin', '<f4').astype(np.float64).reshape({}, {}, {})
ch = [{}, {}, {}, {}]
for k in range(3):
    w = np.fromfile(d + '/w%d.bin' % k, '<f4').astype(np.float64).reshape(ch[k + 1], 3, 3, ch[k])
    b = np.fromfile(d + '/b%d.bin' % k, '<f4').astype(np.float64)
    p = np.pad(x, ((1, 1), (1, 1), (0, 0)))
    y = np.zeros((x.shape[0], x.shape[1], ch[k + 1])) + b
    for i in range(3):
        for j in range(3):
            y += np.einsum('hwc,oc->hwo', p[i:i + x.shape[0], j:j + x.shape[1], :], w[:, i, j, :])
    x = np.maximum(y, 0)
x.astype('<f4').tofile(d + '/numpy.bin')
)", work.path().string(), kH, kW, kC, kC, kMid, kMid, kC);
    std::ofstream(work.path() / "ref.py") << script;
    ASSERT_EQ(run_program("/usr/bin/python3", {(work.path() / "ref.py").string()}).status, 0);
    std::vector<float> ref(run.split.size());
    std::ifstream(work.path() / "numpy.bin", std::ios::binary)
        .read(reinterpret_cast<char*>(ref.data()), std::streamsize(ref.size() * 4));
    int positive = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        EXPECT_NEAR(run.split[i], ref[i], 1e-4 * (1.0 + std::fabs(ref[i]))) << "element " << i;
        positive += ref[i] > 0;
    }
    EXPECT_GT(positive, 0) << "the reference is all zero: the comparison shows nothing";

    // One cut at the head, one join at the end: the activations did not end the chain.
    const std::string& c = run.code;
    EXPECT_EQ(count(c, "_slice_0(ai_layer"), 1u) << "only the first convolution's slices stay";
    EXPECT_EQ(count(c, "_concat(ai_layer"), 1u);
    for (int k = 0; k < 3; ++k)
        for (int t = 0; t < 4; ++t)
            EXPECT_EQ(count(c, fmt::format("void forward_lite_conv2d_{}_{}(", k, t)), 1u) << k << " " << t;
    // Depth first: the second slice runs after the first band's last tile.
    const std::size_t slice1 = c.find("\"conv2d_0_slice_1_layer\"");
    const std::size_t band0_end = c.find("\"conv2d_2_0_layer\"");
    ASSERT_NE(slice1, std::string::npos);
    ASSERT_NE(band0_end, std::string::npos);
    EXPECT_LT(band0_end, slice1) << "the bands do not run one after the other";

    const long mem_plain = activations(run.plain_report);
    const long mem_split = activations(run.split_report);
    ASSERT_GT(mem_plain, 0) << run.plain_report;
    ASSERT_GT(mem_split, 0) << run.split_report;
    EXPECT_LT(mem_split, mem_plain);
    std::cout << "activations (rw) with activations: unsplit " << mem_plain << ", split " << mem_split << "\n";
}

}  // namespace unity_test_e2e_split_chain
