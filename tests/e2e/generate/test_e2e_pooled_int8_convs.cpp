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

#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using namespace generate_jobs;

namespace pooled_int8 {

const fs::path kRunner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
const std::string kScript = std::string(CORVANE_SOURCE_DIR) + "/tests/e2e/generate/grouped_conv_models.py";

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

std::string cases_json() {
    std::string s = "[";
    int seed = 161;
    for (const Case& c : kCases)
        s += std::string(s.size() > 1 ? "," : "") + R"({"name":")" + c.name + R"(",)" + c.json + R"(,"seed":)" +
             std::to_string(seed++) + "}";
    return s + "]";
}

bool names(const fs::path& out, const std::string& kernel) {
    const std::string text = slurp(out / "network.c") + slurp(out / "network_lite.c");
    return text.find(kernel + "(") != std::string::npos || text.find(kernel + ",") != std::string::npos ||
           text.find(kernel + " ") != std::string::npos;
}

}  // namespace pooled_int8

TEST(PooledInt8Convs, TfliteModelsGiveTfliteMicrosBytesOnTheRowBodies) {
    using pooled_int8::Case, pooled_int8::kCases, pooled_int8::kRunner, pooled_int8::names;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no " << kRunner;
    const fs::path work = fresh_scratch("pooled_int8");
    std::ofstream(work / "cases.json") << pooled_int8::cases_json();
    const Shell made = sh("/usr/bin/python3 '" + pooled_int8::kScript + "' '" + (work / "cases.json").string() + "' '" +
                          work.string() + "'");
    ASSERT_EQ(made.status, 0) << made.out;
    std::vector<Job> jobs;
    for (const Case& c : kCases) {
        corvane::testing_support::write_bytes(work / (c.name + ".tflite"),
                                              corvane::testing_support::tflite_from_json(slurp(work / (c.name + ".json"))));
        add_jobs(jobs, c.name, work / (c.name + ".tflite"), work);
    }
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
            EXPECT_TRUE(names(job.out, c.kernel)) << "no " << c.kernel;
            const std::vector<std::string> got = host_lines(job, {input});
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0], ref.line);
        }
        if (!board || !c.board) continue;
        // The library the Cortex-M4 target ships, on the emulated board: max_lsb 0 against the
        // framework's outputs for the same input.
        const fs::path t = work / ("m4_" + c.name);
        fs::create_directories(t);
        std::ofstream(t / "ref.hex") << ref.line;
        const Shell npy = sh("cd '" + t.string() + "' && /usr/bin/python3 -c \"import numpy as np\n"
                             "np.save('in.npy', np.fromfile('" + input.string() + "', np.int8).reshape(" + c.in + "))\n"
                             "np.save('out.npy', np.frombuffer(bytes.fromhex(open('ref.hex').read()), np.int8)"
                             ".reshape(" + c.out + "))\"");
        ASSERT_EQ(npy.status, 0) << npy.out;
        const auto run = corvane::testing_support::run_program(
            CORVANE_PROGRAM,
            {"validate", "--mode", "target", "--target", "pelmof4", "-O", "ram", "-m", (work / (c.name + ".tflite")).string(),
             "-o", (t / "o").string(), "-w", (t / "w").string(), "--valinput", (t / "in.npy").string(), "--valoutput",
             (t / "out.npy").string()},
            t.string());
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(names(t / "o", c.kernel)) << "no " << c.kernel;
        const auto report = run.out.find("Accuracy report #1 for the generated target C-model");
        ASSERT_NE(report, std::string::npos) << run.out;
        EXPECT_NE(run.out.find("max_lsb=0 ", report), std::string::npos) << run.out.substr(report, 600);
        EXPECT_LT(run.out.find("max_lsb=0 ", report), run.out.find("Accuracy report #1 for the reference model")) << run.out;
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}
