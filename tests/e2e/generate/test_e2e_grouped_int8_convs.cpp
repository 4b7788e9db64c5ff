// Grouped int8 TFLite convolutions (CONV_2D whose input channels are a multiple of the filter's,
// written with flatc by grouped_conv_models.py): they ran on the float kernels ("the integer
// kernels have no grouped convolution"), now on an integer body that walks groups with TFLite's
// fixed-point requantisation. Their output bytes must equal TensorFlow Lite Micro's reference
// kernels': plain, strided, pointwise, dilated, deep groups, a batch of two, one weight scale,
// fused relus and a merged max or average pool; through both C interfaces on the host, and two of
// them on the emulated Cortex-M4 (its DSP body for the plain one, the pooled body for the other).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/generate/flatc_conv_cases.hpp"
#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using namespace generate_jobs;

// Named: the generate tests build as one unit, and other files have their own Case and kCases.
namespace grouped_int8 {

struct Case {
    std::string name, json;  // json: the case's fields for the script
    std::vector<int> out;    // the output shape (N, H, W, C)
    bool pooled;             // a pool merged into the convolution
    bool board;              // also run on the emulated Cortex-M4
};

// clang-format off
const std::vector<Case> kCases = {
    {"g2_same_bias", R"("input":[1,6,7,4],"filters":6,"groups":2,"filter":[3,3],"stride":[1,1],"padding":"SAME","bias":true,"per_channel":true)",
     {1, 6, 7, 6}, false, false},
    {"g3_stride2_valid_relu6_tensor", R"("input":[1,9,9,6],"filters":9,"groups":3,"filter":[3,2],"stride":[2,2],"padding":"VALID","bias":false,"activation":"RELU6","per_channel":false)",
     {1, 4, 4, 9}, false, false},
    {"g4_pointwise", R"("input":[1,5,5,8],"filters":8,"groups":4,"filter":[1,1],"stride":[1,1],"padding":"VALID","bias":true,"per_channel":true)",
     {1, 5, 5, 8}, false, false},
    // Sixteen channels a group: the word-wide steps of the DSP body.
    {"g2_deep_same", R"("input":[1,6,6,32],"filters":12,"groups":2,"filter":[3,3],"stride":[1,1],"padding":"SAME","bias":true,"per_channel":true)",
     {1, 6, 6, 12}, false, true},
    {"g2_dilated", R"("input":[1,9,9,4],"filters":4,"groups":2,"filter":[3,3],"stride":[1,1],"dilation":[2,2],"padding":"VALID","bias":true,"per_channel":true)",
     {1, 5, 5, 4}, false, false},
    {"g2_batch2_relu", R"("input":[2,5,6,4],"filters":6,"groups":2,"filter":[2,3],"stride":[1,2],"padding":"SAME","bias":true,"activation":"RELU","per_channel":true)",
     {2, 5, 3, 6}, false, false},
    {"g3_relu_maxpool", R"("input":[1,8,8,6],"filters":9,"groups":3,"filter":[3,3],"stride":[1,1],"padding":"SAME","bias":true,"activation":"RELU","per_channel":true,"pool":{"op":"MAX","filter":2,"stride":2})",
     {1, 4, 4, 9}, true, true},
    {"g2_avgpool", R"("input":[1,8,8,4],"filters":4,"groups":2,"filter":[3,3],"stride":[1,1],"padding":"SAME","bias":true,"per_channel":true,"pool":{"op":"AVERAGE","filter":2,"stride":2})",
     {1, 4, 4, 4}, true, false},
};
// clang-format on

std::vector<std::pair<std::string, std::string>> name_fields() {
    std::vector<std::pair<std::string, std::string>> v;
    for (const Case& c : kCases) v.emplace_back(c.name, c.json);
    return v;
}

std::string shape_text(const std::vector<int>& v) {
    std::string s;
    for (int d : v) s += (s.empty() ? "" : ", ") + std::to_string(d);
    return s;
}

}  // namespace grouped_int8

TEST(GroupedInt8Convs, TfliteModelsGiveTfliteMicrosBytesOnTheIntegerKernels) {
    using flatc_conv::names_kernel, grouped_int8::Case, grouped_int8::kCases, flatc_conv::kRunner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no " << kRunner;
    const fs::path work = fresh_scratch("grouped_int8");
    std::vector<Job> jobs;
    ASSERT_NO_FATAL_FAILURE(flatc_conv::write_models(work, grouped_int8::name_fields(), 61, jobs));
    generate_and_build(jobs, work);
    for (const Case& c : kCases) {
        const fs::path input = work / (c.name + ".in.bin");
        const FrameworkRun ref = framework_run(kRunner, work / (c.name + ".tflite"), input);
        ASSERT_EQ(ref.status, 0) << c.name << ": " << ref.out;
        ASSERT_EQ(ref.lines.size(), 1u) << c.name << ": " << ref.out;
        for (const Job& job : jobs) {
            if (job.name != c.name) continue;
            SCOPED_TRACE(c.name + (job.legacy ? " (legacy interface)" : " (lite interface)"));
            ASSERT_TRUE(job.why.empty() && !job.unsupported) << job.said.substr(0, 600) << job.why.substr(0, 600);
            EXPECT_EQ(job.said.find("falls back to float kernels"), std::string::npos) << job.said.substr(0, 600);
            const std::string kernel = c.pooled ? "forward_conv2d_group_nl_pool_integer_SSSA" : "forward_conv2d_group_integer_SSSA";
            EXPECT_TRUE(names_kernel(job.out, kernel)) << "no " << kernel;
            const std::vector<std::string> got = host_lines(job, {input});
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0], ref.line);
        }
    }
    // The library the Cortex-M4 target ships, on the emulated board: max_lsb 0 against the
    // framework's outputs for the same input.
    if (sh("command -v arm-none-eabi-gcc && command -v qemu-system-arm").status == 0) {
        for (const Case& c : kCases) {
            if (!c.board) continue;
            SCOPED_TRACE(c.name + " (Cortex-M4)");
            const FrameworkRun ref = framework_run(kRunner, work / (c.name + ".tflite"), work / (c.name + ".in.bin"));
            ASSERT_EQ(ref.status, 0) << ref.out;
            const std::string in_shape = c.json.substr(c.json.find("[") + 1, c.json.find("]") - c.json.find("[") - 1);
            ASSERT_NO_FATAL_FAILURE(flatc_conv::expect_board_equals(
                work / (c.name + ".tflite"), work / (c.name + ".in.bin"), in_shape, grouped_int8::shape_text(c.out), ref.line,
                work / ("m4_" + c.name), {},
                c.pooled ? "forward_conv2d_group_nl_pool_integer_SSSA" : "forward_conv2d_group_integer_SSSA"));
        }
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}
