// Convolutions behind the padding forms a converter writes (conv_pad_models.py): a dilated SAME
// convolution, a zero PAD before a VALID one (merged into the convolution), a PADV2 whose value is
// not the zero point (kept as its own layer), the dilated convolution stored as space-to-batch,
// convolution, batch-to-space (rebuilt as one dilated convolution), dilated depthwise ones, and
// 3x3 depthwise ones behind a convolution (read channel first); the dilated int8 ones also for a
// target with a TXU.
// Each float and int8 model is generated, built with the run-time library and run; its outputs
// are compared with int8_reference.py (TFLite's reference kernels: int8 byte for byte, float
// within 1e-5), and the generated code shows which pad layers remain and which convolution kernel
// runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace generate_jobs;

struct PadCase {
    std::string name;
    bool explicit_pad;        // a pad kernel remains in the generated code
    const char* legacy_kernel;  // the convolution's kernel in the legacy interface
    bool both_interfaces;
    int lsb = 0;  // int8: the codes may differ by this much (0: byte for byte)
    int ch_first_tensors = 0;  // legacy interface: tensors flagged channel first
};

const std::vector<PadCase> kCases = {
    {"dilated_f", false, "forward_conv2d_if32of32wf32_group", false},
    // The dilated integer kernel pads in its layer form (the lite network calls that too): no
    // Pad copy of its input (there was one once).
    {"dilated_q", false, "forward_conv2d_dilated_sssa8_ch", true},
    {"zero_pad_f", false, "forward_conv2d_if32of32wf32", false},
    {"zero_pad_q", false, "forward_conv2d_rgb_sssa8_ch", true},
    {"value_pad_f", true, "forward_conv2d_if32of32wf32", false},
    {"value_pad_q", true, "forward_conv2d_rgb_sssa8_ch", true},
    // Space-to-batch, convolution, batch-to-space: rebuilt as the dilated convolution above.
    {"dilated_s2b_f", false, "forward_conv2d_if32of32wf32_group", false},
    {"dilated_s2b_q", false, "forward_conv2d_dilated_sssa8_ch", true},
    // No integer kernel for per-tensor weights: the float kernel on the real values of the codes,
    // between conversions, within one step of the integer arithmetic.
    {"dilated_per_tensor_q", false, "forward_conv2d_if32of32wf32_group", false, 1},
    // A float dilated depthwise convolution runs on the group kernel, its filters re-laid for it;
    // an int8 one on the dilated depthwise integer kernel, which pads with the input zero point
    // (no Pad before it, even for the 3x3 filter of multiplier 1) and takes any multiplier and
    // stride.
    {"dilated_dw_f", false, "forward_conv2d_if32of32wf32_group", true},
    {"dilated_dw_q", false, "forward_dw_dilated_sssa8_ch", true},
    {"dilated_dw_s2_f", false, "forward_conv2d_if32of32wf32_group", true},
    {"dilated_dw_s2_q", false, "forward_dw_dilated_sssa8_ch", true},
    {"dilated_dw_valid_f", false, "forward_conv2d_if32of32wf32_group", true},
    {"dilated_dw_valid_q", false, "forward_dw_dilated_sssa8_ch", true},
    // One weight scale for every channel: the depthwise body with that scale (legacy kernel; the
    // regular per-tensor kernel read the depthwise weights as a regular convolution's), dilated
    // or not.
    {"dw_per_tensor_q", false, "forward_dw_integer_SSSA", true},
    {"dilated_dw_per_tensor_q", false, "forward_dw_integer_SSSA", true},
    // Stride 2 and a fused RELU6 (int8: the activation's range on the output codes).
    {"dilated_relu6_f", false, "forward_conv2d_if32of32wf32_group", false},
    {"dilated_relu6_q", false, "forward_conv2d_dilated_sssa8_ch", true},
    // A VALID 3x3 int8 depthwise convolution behind a SAME one reads its input channel first: the
    // convolution writes it so (the tensor's flag, the lite call's output format) and its output
    // gets no overlay on its channel-last input. Through a RELU6 operator as well; a second
    // depthwise one behind the first reads the first's channel-last output with the usual kernel.
    {"conv_dw_ch_first_q", false, "forward_dw_3x3_ch1st_sssa8_ch", true, 0, 1},
    {"conv_relu6_dw_ch_first_q", false, "forward_dw_3x3_ch1st_sssa8_ch", true, 0, 2},
    {"conv_dw_dw_ch_first_q", false, "forward_dw_3x3_ch1st_sssa8_ch", true, 0, 1},
};

std::string generated_code(const fs::path& out) {
    std::string all;
    for (const char* f : {"network.c", "network_lite.c"})
        if (fs::exists(out / f)) all += slurp(out / f);
    return all;
}

}  // namespace

TEST(ConvPadForms, OutputsEqualTheReferenceAndOnlyValuePadsStayExplicit) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const fs::path work = fresh_scratch("conv_pads");
    const std::string here = std::string(CORVANE_SOURCE_DIR) + "/tests/e2e/generate/";
    const Shell made = sh("/usr/bin/python3 '" + here + "conv_pad_models.py' '" + work.string() + "'");
    ASSERT_EQ(made.status, 0) << made.out;

    std::vector<Job> jobs;
    std::string list;
    for (const PadCase& c : kCases) {
        const fs::path json = work / (c.name + ".json");
        corvane::testing_support::write_bytes(work / (c.name + ".tflite"),
                                              corvane::testing_support::tflite_from_json(slurp(json)));
        list += json.string() + " " + (work / (c.name + ".in0.bin")).string() + "\n";
        for (const bool legacy : {true, false}) {
            if (!legacy && !c.both_interfaces) continue;
            const std::string tag = c.name + (legacy ? "_legacy" : "_lite");
            jobs.push_back({c.name, work / (c.name + ".tflite"), legacy, work / tag, work / (tag + "_cwd")});
            // On a target with a TXU the dilated integer convolutions run the dilated kernel
            // with their pads as above (they stopped once).
            if (c.name == "dilated_q" || c.name == "dilated_relu6_q")
                jobs.push_back({c.name, work / (c.name + ".tflite"), legacy, work / (tag + "_txu"), work / (tag + "_txu_cwd"),
                                false, "", "", {"--txu"}});
        }
    }
    std::vector<std::string> want;
    ASSERT_NO_FATAL_FAILURE(int8_reference_lines(work, list, kCases.size(), want));
    generate_and_build(jobs, work);

    for (std::size_t i = 0; i < kCases.size(); ++i) {
        const PadCase& c = kCases[i];
        const bool int8 = c.name.back() == 'q';
        ASSERT_TRUE(!want[i].empty() && want[i].rfind("ERROR", 0) != 0) << c.name << ": " << want[i].substr(0, 200);
        for (const Job& job : jobs) {
            if (job.name != c.name) continue;
            SCOPED_TRACE(c.name + (job.legacy ? " (legacy interface)" : " (lite interface)") +
                         (job.options.empty() ? "" : " " + job.options.front()));
            ASSERT_FALSE(job.unsupported) << job.said;
            ASSERT_TRUE(job.why.empty()) << job.why.substr(0, 600);
            const std::string code = generated_code(job.out);
            EXPECT_EQ(code.find("forward_pad") != std::string::npos, c.explicit_pad);
            const std::string kernel = c.legacy_kernel;
            if (job.legacy) {
                EXPECT_NE(code.find(".forward = " + kernel + ","), std::string::npos) << kernel;
                // The layer form reads the layout from the tensors: the producer's output (and an
                // activation's between) flagged, nothing else.
                std::size_t flagged = 0;
                for (std::size_t at = code.find(", QVAI_FLAG_CHANNEL_FIRST, "); at != std::string::npos;
                     at = code.find(", QVAI_FLAG_CHANNEL_FIRST, ", at + 1))
                    ++flagged;
                EXPECT_EQ(flagged, std::size_t(c.ch_first_tensors));
            } else if (kernel.find("ch1st") != std::string::npos) {
                EXPECT_NE(code.find("forward_lite" + kernel.substr(7) + "_rq("), std::string::npos) << kernel;
            }
            const Shell ran = sh("'" + (job.out / "host").string() + "' '" + (work / (c.name + ".in0.bin")).string() + "'");
            ASSERT_EQ(ran.status, 0) << ran.out;
            const std::string got = ran.out.substr(0, ran.out.find('\n'));
            if (int8 && c.lsb == 0) {
                EXPECT_EQ(got, want[i]);
                continue;
            }
            if (int8) {
                const auto g = from_hex(got), w = from_hex(want[i]);
                ASSERT_EQ(g.size(), w.size());
                for (std::size_t k = 0; k < g.size(); ++k)
                    EXPECT_LE(std::abs(int(std::int8_t(g[k])) - int(std::int8_t(w[k]))), c.lsb) << "element " << k;
                continue;
            }
            const auto g = from_hex(got), w = from_hex(want[i]);
            ASSERT_EQ(g.size(), w.size());
            for (std::size_t k = 0; k + 4 <= g.size(); k += 4) {
                float a, b;
                std::memcpy(&a, &g[k], 4);
                std::memcpy(&b, &w[k], 4);
                EXPECT_NEAR(a, b, 1e-5 + 1e-5 * std::fabs(b)) << "element " << k / 4;
            }
        }
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}
