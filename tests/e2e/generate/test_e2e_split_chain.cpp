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
std::string chain_json() {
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
      "builtin_options": {{"padding": "SAME", "stride_w": 1, "stride_h": 1}}}})",
            act, wt, wt + 1, out));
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

}  // namespace

TEST(SplitChain, ConvolutionsInARowHandTheirTilesOverAndNeedLessMemory) {
    if (run_program("/bin/sh", {"-c", "command -v cc"}).status != 0) GTEST_SKIP() << "no C compiler";
    const corvane::testing_support::TempDir work;
    auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
    const fs::path model = work.path() / "chain.tflite";
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(chain_json()));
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
    const std::size_t bytes = std::size_t(kH * kW * kC) * 4;
    ASSERT_EQ(plain_hex.size(), 2 * bytes) << slurp(plain / "log");
    ASSERT_EQ(split_hex.size(), 2 * bytes) << slurp(split / "log");
    // Each tile runs the unsplit kernel on the same rows: the same sums in the same order.
    const auto a = floats_of_hex(plain_hex), b = floats_of_hex(split_hex);
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(b[i], a[i]) << "element " << i;

    // One cut at the head of the chain, one join at its end, twelve tiles between.
    const std::string c = slurp(split / "network.c") + slurp(split / "network_lite.c");
    for (int k = 0; k < 3; ++k)
        for (int t = 0; t < 4; ++t)
            EXPECT_EQ(count(c, fmt::format("void forward_lite_conv2d_{}_{}(", k, t)), 1u) << k << " " << t;
    EXPECT_EQ(count(c, "void forward_lite_conv2d_0_slice_"), 4u);
    EXPECT_EQ(count(c, "_slice_0(ai_layer"), 1u) << "only the first convolution's slices stay";
    EXPECT_EQ(count(c, "_concat(ai_layer"), 1u);
    EXPECT_EQ(count(c, "void forward_lite_conv2d_2_concat("), 1u);

    const long mem_plain = e2e_reports::report_bytes(slurp(plain / "network_generate_report.txt"), "activations \\(rw\\)");
    const long mem_split = e2e_reports::report_bytes(slurp(split / "network_generate_report.txt"), "activations \\(rw\\)");
    ASSERT_GT(mem_plain, 0) << slurp(plain / "network_generate_report.txt");
    ASSERT_GT(mem_split, 0) << slurp(split / "network_generate_report.txt");
    EXPECT_LT(mem_split, mem_plain);
    RecordProperty("activations_plain", std::to_string(mem_plain));
    RecordProperty("activations_split", std::to_string(mem_split));
    std::cout << "activations (rw): unsplit " << mem_plain << ", split " << mem_split << "\n";
}
