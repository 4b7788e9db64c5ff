// Pruning of all-zero output channels, end to end: a pointwise -> depthwise -> pointwise block
// whose first convolution has two all-zero filters (a float and an int8 model, the int8 one with
// zero points away from 0 on every activation). Generated with and without
// `--optimize.zero_channel_prune true`, built with the run-time library and run on the same
// input: the pruned network gives the unpruned one's outputs (float within 1e-5, int8 byte for
// byte) and its report counts fewer MACC.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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

using e2e_bytes::floats_of_hex;
using e2e_bytes::le_bytes;
using corvane::testing_support::slurp;
std::string ints(const std::vector<int>& v) { return e2e_bytes::join_ints(v); }

// The 3x3 depthwise step runs without padding, so the 6x6 input shrinks to 4x4 for the last two
// activations. That is where kH - 2 and kW - 2 come from below.
constexpr int kH = 6, kW = 6, kIn = 4, kMid = 6, kOut = 3;
// Only the weights of these output channels are zeroed. Their biases keep the drawn values, so
// each such channel is a constant plane rather than a zero one, and its effect on the output has
// to survive pruning.
const std::vector<int> kZeroFilters = {1, 4};

// A fixed pseudo-random sequence in [-1, 1).
struct Lcg {
    std::uint32_t s = 12345;
    // The state wraps modulo 2^32. The shift keeps its top 24 bits, so the quotient lies in [0,
    // 2): a shifted value of 0 gives -1, 2^23 gives 0, and the largest gives just under 1.
    double next() {
        s = s * 1664525u + 1013904223u;
        return static_cast<double>(s >> 8) / static_cast<double>(1u << 23) - 1.0;
    }
};

std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
    return out;
}
// Nine significant digits are enough to bring a 32-bit float back unchanged from its decimal text.
std::string doubles(const std::vector<double>& v) {
    std::vector<std::string> out;
    for (double d : v) out.push_back(fmt::format("{:.9g}", d));
    return join(out);
}

// One row of the model's tensor table. scales and zeros have equal lengths: none for float, one
// entry for an int8 activation, one per output channel for quantised weights and biases.
struct Tensor {
    std::string name;
    std::vector<int> shape;
    // Index into the model's buffer list; 0 is the empty buffer that the activations share.
    int buffer;
    std::vector<double> scales;  // empty: float
    std::vector<int> zeros;
    std::string type;
};

std::string tensor_json(const Tensor& t) {
    std::string q;
    // A float tensor gets no quantization object at all. The axis is 3 for a 4-D shape with
    // leading 1 and several scales: [1, 3, 3, 6] with six scales gives 3, while [6, 1, 1, 4] with
    // six scales, or an activation with one scale, gives 0.
    if (!t.scales.empty())
        q = fmt::format(R"(, "quantization": {{"scale": [{}], "zero_point": [{}], "quantized_dimension": {}}})",
                        doubles(t.scales), ints(t.zeros), t.shape.size() == 4 && t.shape[0] == 1 && t.scales.size() > 1 ? 3 : 0);
    return fmt::format(R"({{"name": "{}", "shape": [{}], "type": "{}", "buffer": {}{}}})", t.name, ints(t.shape), t.type,
                       t.buffer, q);
}

// x [1, 6, 6, 4] -> 1x1 conv (6 filters, 1 and 4 all zero) -> 3x3 depthwise VALID -> 1x1 conv (3).
std::string block_json(bool int8) {
    // The generator restarts at its default seed on each call, so the float and int8 models are
    // built from the same real weights and biases. Reordering the draws below would change both.
    Lcg r;
    auto filled = [&](std::size_t n, double scale) {
        std::vector<double> v(n);
        for (double& d : v) d = r.next() * scale;
        return v;
    };
    std::vector<double> w1 = filled(kMid * kIn, 1.0), b1 = filled(kMid, 2.0);
    // Filters are stored output channel first, so channel 1 covers entries 4 to 7 and channel 4
    // entries 16 to 19. Zeroing after the draw leaves the later values of the sequence as they
    // were.
    for (int c : kZeroFilters)
        for (int k = 0; k < kIn; ++k) w1[std::size_t(c * kIn + k)] = 0.0;
    std::vector<double> wd = filled(9 * kMid, 1.0), bd = filled(kMid, 0.5);
    std::vector<double> w2 = filled(kOut * kMid, 1.0), b2 = filled(kOut, 0.5);

    const std::string type = int8 ? "INT8" : "FLOAT32";
    // Entry 0 is TFLite's conventional empty buffer. With two entries in place, the first
    // parameter pushed gets index 2, which is what size() - 1 yields after the push.
    std::vector<std::string> buffers = {"{}", "{}"};
    std::vector<Tensor> tensors;
    // Activations: scale, zero point of each int8 one.
    const double sx = 0.05, s1 = 0.04, s2 = 0.06, sy = 0.1;
    const int zx = -3, z1 = 5, z2 = -7, zy = 2;
    // Appends to tensors, so the order of the act and param calls decides the tensor numbers the
    // operators refer to.
    auto act = [&](const std::string& name, std::vector<int> shape, double s, int z) {
        tensors.push_back({name, std::move(shape), 0, int8 ? std::vector<double>{s} : std::vector<double>{},
                           int8 ? std::vector<int>{z} : std::vector<int>{}, type});
    };
    // Weights per output channel (the depthwise one per channel, its last axis) and their bias.
    auto param = [&](const std::string& name, std::vector<int> shape, const std::vector<double>& w, int channels,
                     int per_channel_stride, const std::vector<double>& b, double s_in) {
        // Float parameters are narrowed to 32 bits and stored as raw little-endian bytes, the bias
        // directly after its weights; s_in plays no part here.
        if (!int8) {
            std::vector<float> wf(w.begin(), w.end()), bf(b.begin(), b.end());
            buffers.push_back(fmt::format(R"({{"data": [{}]}})", le_bytes(wf)));
            tensors.push_back({name + "_w", shape, int(buffers.size()) - 1, {}, {}, type});
            buffers.push_back(fmt::format(R"({{"data": [{}]}})", le_bytes(bf)));
            tensors.push_back({name + "_b", {channels}, int(buffers.size()) - 1, {}, {}, "FLOAT32"});
            return;
        }
        // Symmetric scales: the largest magnitude in a channel maps to 127.
        std::vector<double> ws(std::size_t(channels), 0.0);
        for (std::size_t i = 0; i < w.size(); ++i) {
            // A stride of 1 marks channel-last weights, where neighbouring entries belong to
            // different channels; otherwise it is the length of one filter. Entry 9 is channel 9 %
            // 6 = 3 in the depthwise weights but channel 9 / 4 = 2 in the first convolution.
            const std::size_t c = per_channel_stride == 1 ? i % std::size_t(channels) : i / std::size_t(per_channel_stride);
            ws[c] = std::max(ws[c], std::fabs(w[i]) / 127.0);
        }
        // A zero scale would make the weight rounding below compute 0 / 0 and the bias rounding
        // divide by zero, neither of which lround can turn into a usable integer.
        for (double& s : ws)
            if (s == 0.0) s = 1.0 / 127.0;  // an all-zero filter keeps a finite scale
        std::vector<std::int8_t> wq(w.size());
        for (std::size_t i = 0; i < w.size(); ++i) {
            const std::size_t c = per_channel_stride == 1 ? i % std::size_t(channels) : i / std::size_t(per_channel_stride);
            // The scale bounds the quotient by 127 in magnitude, so the cast cannot overflow, and
            // a zeroed filter stays exactly 0.
            wq[i] = static_cast<std::int8_t>(std::lround(w[i] / ws[c]));
        }
        std::vector<std::int32_t> bq(b.size());
        std::vector<double> bs(b.size());
        for (std::size_t c = 0; c < b.size(); ++c) {
            // TFLite expects a bias in units of input scale times weight scale, so that it adds
            // straight onto the integer accumulator. For a zeroed filter of the first convolution
            // that is 0.05 / 127, and a bias of 1.0 would become 2540.
            bs[c] = s_in * ws[c];
            bq[c] = static_cast<std::int32_t>(std::lround(b[c] / bs[c]));
        }
        buffers.push_back(fmt::format(R"({{"data": [{}]}})", le_bytes(wq)));
        Tensor wt{name + "_w", shape, int(buffers.size()) - 1, ws, std::vector<int>(ws.size(), 0), "INT8"};
        tensors.push_back(wt);
        buffers.push_back(fmt::format(R"({{"data": [{}]}})", le_bytes(bq)));
        tensors.push_back({name + "_b", {channels}, int(buffers.size()) - 1, bs, std::vector<int>(bs.size(), 0), "INT32"});
    };
    // The trailing numbers are the tensor indices used by the operator list below; a tensor
    // inserted here shifts those after it. The last argument of each param call must be the scale
    // of the activation that convolution reads, or its bias scale is off.
    act("x", {1, kH, kW, kIn}, sx, zx);                                       // 0
    param("pw1", {kMid, 1, 1, kIn}, w1, kMid, kIn, b1, sx);                   // 1, 2
    act("m1", {1, kH, kW, kMid}, s1, z1);                                     // 3
    param("dw", {1, 3, 3, kMid}, wd, kMid, 1, bd, s1);                        // 4, 5
    act("m2", {1, kH - 2, kW - 2, kMid}, s2, z2);                             // 6
    param("pw2", {kOut, 1, 1, kMid}, w2, kOut, kMid, b2, s2);                 // 7, 8
    act("y", {1, kH - 2, kW - 2, kOut}, sy, zy);                              // 9
    // The per-channel quantised axis: 0 for the convolutions' filters, 3 for the depthwise one.
    std::vector<std::string> tj;
    for (const Tensor& t : tensors) {
        std::string j = tensor_json(t);
        if (t.name == "dw_w" && int8) {
            const auto at = j.find("\"quantized_dimension\": 0");
            if (at != std::string::npos) j.replace(at, 25, "\"quantized_dimension\": 3");
        }
        tj.push_back(j);
    }
    // Doubled braces are fmt's escape for literal ones. Both pointwise convolutions share opcode
    // 0. No fused activation is named, so the schema's default of none applies and negative values
    // pass through.
    return fmt::format(R"({{"version": 3,
 "operator_codes": [{{"deprecated_builtin_code": 3, "builtin_code": "CONV_2D", "version": 1}},
                    {{"deprecated_builtin_code": 4, "builtin_code": "DEPTHWISE_CONV_2D", "version": 1}}],
 "subgraphs": [{{"tensors": [{}], "inputs": [0], "outputs": [9],
   "operators": [
    {{"opcode_index": 0, "inputs": [0, 1, 2], "outputs": [3], "builtin_options_type": "Conv2DOptions",
      "builtin_options": {{"padding": "VALID", "stride_w": 1, "stride_h": 1}}}},
    {{"opcode_index": 1, "inputs": [3, 4, 5], "outputs": [6], "builtin_options_type": "DepthwiseConv2DOptions",
      "builtin_options": {{"padding": "VALID", "stride_w": 1, "stride_h": 1, "depth_multiplier": 1}}}},
    {{"opcode_index": 0, "inputs": [6, 7, 8], "outputs": [9], "builtin_options_type": "Conv2DOptions",
      "builtin_options": {{"padding": "VALID", "stride_w": 1, "stride_h": 1}}}}]}}],
 "buffers": [{}]}})",
                       join(tj), join(buffers));
}


}  // namespace

// Writes both models with their inputs and one shell script per model and setting, runs the four
// scripts in parallel, then compares the results pair by pair.
TEST(ZeroChannelPrune, PrunedBlockGivesTheUnprunedOutputsWithFewerMacc) {
    if (run_program("/bin/sh", {"-c", "command -v cc"}).status != 0) GTEST_SKIP() << "no C compiler";
    const corvane::testing_support::TempDir work;
    auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
    std::string list;
    struct Job {
        bool int8, prune;
        fs::path out;
    };
    // Filled plain first, then pruned, for each model; the comparison loop relies on that pairing.
    std::vector<Job> jobs;
    for (const bool int8 : {false, true}) {
        const std::string tag = int8 ? "int8" : "float";
        const fs::path model = work.path() / (tag + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(block_json(int8)));
        // Inputs over the whole range: every int8 code once at least, floats in [-2, 2).
        Lcg r;
        // A seed other than the weights' one keeps the input from repeating the weight sequence.
        r.s = 777;
        const std::size_t n = kH * kW * kIn;
        std::ofstream in(work.path() / (tag + ".bin"), std::ios::binary);
        for (std::size_t i = 0; i < n; ++i) {
            if (int8) {
                const auto b = static_cast<char>(static_cast<std::int8_t>(i < 256 ? int(i) - 128 : int(r.next() * 127)));
                in.write(&b, 1);
            } else {
                const float f = static_cast<float>(2.0 * r.next());
                in.write(reinterpret_cast<const char*>(&f), 4);
            }
        }
        in.close();
        for (const bool prune : {false, true}) {
            const fs::path out = work.path() / (tag + (prune ? "_pruned" : "_plain"));
            fs::create_directories(out);
            // The steps are chained with &&, so a failed one stops the script before the hex file
            // is written, and the log keeps its messages. The temporary stream closes at the end
            // of the statement, leaving a complete script on disk. Each job has its own output and
            // workspace directory because the jobs run side by side.
            std::ofstream(out / "job.sh") << q(CORVANE_PROGRAM) << " generate -m " << q(model) << " --target pelmoh7 -o "
                                          << q(out) << " --workspace " << q(out.string() + "_ws")
                                          << (prune ? " --optimize.zero_channel_prune true" : "") << " > "
                                          << q(out / "log") << " 2>&1 &&\n"
                                          << generate_jobs::build_host_command(out) << " >> " << q(out / "log")
                                          << " 2>&1 &&\n"
                                          << q(out / "host") << " " << q(work.path() / (tag + ".bin")) << " > "
                                          << q(out / "hex") << " 2>> " << q(out / "log") << "\n";
            list += (out / "job.sh").string() + "\n";
            jobs.push_back({int8, prune, out});
        }
    }
    std::ofstream(work.path() / "jobs.list") << list;
    (void)run_program("/bin/sh", {"-c", "xargs -P 4 -n 1 sh < " + q(work.path() / "jobs.list")});
    // The status of the parallel run is dropped, so a failed job shows up here as an empty or
    // short hex string.
    for (std::size_t k = 0; k < jobs.size(); k += 2) {
        const Job& plain = jobs[k];
        const Job& pruned = jobs[k + 1];
        SCOPED_TRACE(plain.int8 ? "int8" : "float");
        std::string plain_hex, pruned_hex;
        // A missing file leaves the string empty. Extraction stops at whitespace, so the output
        // must be one unbroken word.
        std::ifstream(plain.out / "hex") >> plain_hex;
        std::ifstream(pruned.out / "hex") >> pruned_hex;
        // There are 4 x 4 x 3 = 48 output values: 48 bytes for int8 or 192 for float, hence 96 or
        // 384 hex digits.
        const std::size_t bytes = std::size_t((kH - 2) * (kW - 2) * kOut) * (plain.int8 ? 1 : 4);
        ASSERT_EQ(plain_hex.size(), 2 * bytes) << slurp(plain.out / "log");
        ASSERT_EQ(pruned_hex.size(), 2 * bytes) << slurp(pruned.out / "log");
        if (plain.int8) {
            // A constant channel adds the same integer to an output channel's accumulator at each
            // position, so moving it into the bias can be exact.
            EXPECT_EQ(pruned_hex, plain_hex);
        } else {
            // Dropping terms changes how the float sums round, so a small difference is allowed.
            const auto a = floats_of_hex(plain_hex), b = floats_of_hex(pruned_hex);
            for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(b[i], a[i], 1e-5) << "element " << i;
        }
        // Two of six channels go: 2 x 36 x 4 MACC from the first, 2 x 16 x 9 from the depthwise
        // and 2 x 16 x 3 from the last convolution, and the bias entry the report counts per
        // output channel of the first two.
        const long macc_plain = e2e_reports::report_bytes(slurp(plain.out / "network_generate_report.txt"), "macc");
        const long macc_pruned = e2e_reports::report_bytes(slurp(pruned.out / "network_generate_report.txt"), "macc");
        ASSERT_GT(macc_plain, 0) << slurp(plain.out / "network_generate_report.txt");
        // 288 + 288 + 96 + 4 = 676. The last convolution keeps its three outputs, so its bias
        // entries do not enter the difference.
        EXPECT_EQ(macc_plain - macc_pruned, 2 * 36 * 4 + 2 * 16 * 9 + 2 * 16 * 3 + 2 + 2)
            << macc_plain << " vs " << macc_pruned;
    }
}
