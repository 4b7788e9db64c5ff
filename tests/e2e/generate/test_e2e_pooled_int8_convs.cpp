// Int8 TFLite convolutions followed by a max or average pool that the tool merges into them
// (written with flatc by grouped_conv_models.py): depthwise ones (merged when RAM is the objective
// and no activation stands between), a depth multiplier, one weight scale, strides, SAME and
// VALID pads, pools that overlap or do not divide the convolution's output, a row wider than the
// kernels' 512-byte row buffer, and a regular convolution whose pool window is too deep for that
// buffer (the portable body). Their output bytes must equal TensorFlow Lite Micro's reference
// kernels', through both C interfaces on the host and, for the rows marked, with the library the
// Cortex-M4 target ships on the emulated board.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/generate/flatc_conv_cases.hpp"
#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using namespace generate_jobs;

namespace pooled_int8 {

struct Case {
    std::string name, json;  // json: the case's fields for the script
    std::string in, out;     // the input and output shapes, as numpy reads them
    std::string kernel;      // the merged kernel the network calls
    bool board;              // also run on the emulated Cortex-M4
};

// clang-format off
const std::vector<Case> kCases = {
    {"dw_maxpool", R"("depthwise":true,"input":[1,9,11,8],"filters":8,"filter":[3,3],"stride":[1,1],"padding":"SAME","bias":true,"per_channel":true,"pool":{"op":"MAX","filter":2,"stride":2})",
     "1, 9, 11, 8", "1, 4, 5, 8", "forward_dw_sssa8_ch_nl_pool", true},
    {"dw_multiplier2_avgpool_same", R"("depthwise":true,"input":[1,8,7,3],"filters":6,"filter":[3,3],"stride":[1,1],"padding":"VALID","bias":true,"per_channel":true,"pool":{"op":"AVERAGE","filter":2,"stride":2,"padding":"SAME"})",
     "1, 8, 7, 3", "1, 3, 3, 6", "forward_dw_dm_sssa8_ch_nl_pool", false},
    {"dw_stride2_overlapping_maxpool", R"("depthwise":true,"input":[1,15,15,4],"filters":4,"filter":[3,3],"stride":[2,2],"padding":"SAME","bias":true,"per_channel":false,"pool":{"op":"MAX","filter":3,"stride":2})",
     "1, 15, 15, 4", "1, 3, 3, 4", "forward_dw_nl_pool_integer_SSSA", false},
    // Six rows of 80 x 16 channels: five runs of pooled columns a pooled row.
    {"dw_wide_rows_avgpool", R"("depthwise":true,"input":[1,6,80,16],"filters":16,"filter":[3,3],"stride":[1,1],"padding":"SAME","bias":true,"per_channel":true,"pool":{"op":"AVERAGE","filter":2,"stride":2})",
     "1, 6, 80, 16", "1, 3, 40, 16", "forward_dw_sssa8_ch_nl_pool", true},
    {"conv_odd_relu_maxpool", R"("input":[1,9,13,5],"filters":8,"groups":1,"filter":[3,3],"stride":[1,1],"padding":"SAME","bias":true,"activation":"RELU","per_channel":true,"pool":{"op":"MAX","filter":2,"stride":2})",
     "1, 9, 13, 5", "1, 4, 6, 8", "forward_conv2d_sssa8_ch_nl_pool", true},
    // 2 x 2 windows of 160 channels: 640 bytes, past the row buffer.
    {"conv_deep_avgpool", R"("input":[1,6,6,8],"filters":160,"groups":1,"filter":[3,3],"stride":[1,1],"padding":"SAME","bias":true,"per_channel":true,"pool":{"op":"AVERAGE","filter":2,"stride":2})",
     "1, 6, 6, 8", "1, 3, 3, 160", "forward_conv2d_sssa8_ch_nl_pool", false},
};
// clang-format on

std::vector<std::pair<std::string, std::string>> name_fields() {
    std::vector<std::pair<std::string, std::string>> v;
    for (const Case& c : kCases) v.emplace_back(c.name, c.json);
    return v;
}

}  // namespace pooled_int8

TEST(PooledInt8Convs, TfliteModelsGiveTfliteMicrosBytesOnTheRowBodies) {
    using flatc_conv::names_kernel, pooled_int8::Case, pooled_int8::kCases, flatc_conv::kRunner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no " << kRunner;
    const fs::path work = fresh_scratch("pooled_int8");
    std::vector<Job> jobs;
    ASSERT_NO_FATAL_FAILURE(flatc_conv::write_models(work, pooled_int8::name_fields(), 161, jobs));
    // RAM as the objective merges a pool into a depthwise convolution too.
    for (Job& j : jobs) j.options = {"-O", "ram"};
    generate_and_build(jobs, work);
    const bool board = sh("command -v arm-none-eabi-gcc && command -v qemu-system-arm").status == 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const fs::path input = work / (c.name + ".in.bin");
        const FrameworkRun ref = framework_run(kRunner, work / (c.name + ".tflite"), input);
        ASSERT_EQ(ref.status, 0) << ref.out;
        ASSERT_EQ(ref.lines.size(), 1u) << ref.out;
        for (const Job& job : jobs) {
            if (job.name != c.name) continue;
            SCOPED_TRACE(job.legacy ? "legacy interface" : "lite interface");
            ASSERT_TRUE(job.why.empty() && !job.unsupported) << job.said.substr(0, 600) << job.why.substr(0, 600);
            EXPECT_TRUE(names_kernel(job.out, c.kernel)) << "no " << c.kernel;
            const std::vector<std::string> got = host_lines(job, {input});
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0], ref.line);
        }
        if (!board || !c.board) continue;
        // The library the Cortex-M4 target ships, on the emulated board: max_lsb 0 against the
        // framework's outputs for the same input.
        ASSERT_NO_FATAL_FAILURE(flatc_conv::expect_board_equals(work / (c.name + ".tflite"), input, c.in, c.out, ref.line,
                                                                work / ("m4_" + c.name), {"-O", "ram"}, c.kernel));
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}
