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

#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using namespace generate_jobs;

// Named: the generate tests build as one unit, and other files have their own Case and kCases.
namespace grouped_int8 {

const fs::path kRunner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
const std::string kScript = std::string(CORVANE_SOURCE_DIR) + "/tests/e2e/generate/grouped_conv_models.py";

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

std::string cases_json() {
    std::string s = "[";
    int seed = 61;
    for (const Case& c : kCases)
        s += std::string(s.size() > 1 ? "," : "") + R"({"name":")" + c.name + R"(",)" + c.json + R"(,"seed":)" +
             std::to_string(seed++) + "}";
    return s + "]";
}

// Whether a network's sources (network.c and network_lite.c) name `kernel`: a call, or a layer
// record's forward function.
bool calls(const fs::path& out, const std::string& kernel) {
    const std::string text = slurp(out / "network.c") + slurp(out / "network_lite.c");
    for (std::size_t at = text.find(kernel); at != std::string::npos; at = text.find(kernel, at + 1)) {
        const char next = at + kernel.size() < text.size() ? text[at + kernel.size()] : ' ';
        if (!std::isalnum(static_cast<unsigned char>(next)) && next != '_') return true;
    }
    return false;
}

}  // namespace grouped_int8

TEST(GroupedInt8Convs, TfliteModelsGiveTfliteMicrosBytesOnTheIntegerKernels) {
    using grouped_int8::calls, grouped_int8::Case, grouped_int8::kCases, grouped_int8::kRunner, grouped_int8::kScript;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no " << kRunner;
    const fs::path work = fresh_scratch("grouped_int8");
    std::ofstream(work / "cases.json") << grouped_int8::cases_json();
    const Shell made = sh("/usr/bin/python3 '" + kScript + "' '" + (work / "cases.json").string() + "' '" + work.string() + "'");
    ASSERT_EQ(made.status, 0) << made.out;
    std::vector<Job> jobs;
    for (const Case& c : kCases) {
        corvane::testing_support::write_bytes(work / (c.name + ".tflite"),
                                              corvane::testing_support::tflite_from_json(slurp(work / (c.name + ".json"))));
        add_jobs(jobs, c.name, work / (c.name + ".tflite"), work);
    }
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
            EXPECT_TRUE(calls(job.out, kernel)) << "no " << kernel;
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
            const fs::path t = work / ("m4_" + c.name);
            fs::create_directories(t);
            std::ofstream(t / "ref.hex") << ref.line;
            auto shape = [](const std::vector<int>& v) {
                std::string s;
                for (int d : v) s += (s.empty() ? "" : ", ") + std::to_string(d);
                return s;
            };
            const std::string in_shape = c.json.substr(c.json.find("[") + 1, c.json.find("]") - c.json.find("[") - 1);
            const Shell npy = sh("cd '" + t.string() + "' && /usr/bin/python3 -c \"import numpy as np\n"
                                 "np.save('in.npy', np.fromfile('" + (work / (c.name + ".in.bin")).string() +
                                 "', np.int8).reshape(" + in_shape + "))\n"
                                 "np.save('out.npy', np.frombuffer(bytes.fromhex(open('ref.hex').read()), np.int8)"
                                 ".reshape(" + shape(c.out) + "))\"");
            ASSERT_EQ(npy.status, 0) << npy.out;
            const auto run = corvane::testing_support::run_program(
                CORVANE_PROGRAM,
                {"validate", "--mode", "target", "--target", "pelmof4", "-m", (work / (c.name + ".tflite")).string(), "-o",
                 (t / "o").string(), "-w", (t / "w").string(), "--valinput", (t / "in.npy").string(), "--valoutput",
                 (t / "out.npy").string()},
                t.string());
            ASSERT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_NE(run.out.find("Running the generated C model on the mps2-an386 Cortex-M4"), std::string::npos) << run.out;
            EXPECT_TRUE(calls(t / "o", c.pooled ? "forward_conv2d_group_nl_pool_integer_SSSA" : "forward_conv2d_group_integer_SSSA"));
            const auto report = run.out.find("Accuracy report #1 for the generated target C-model");
            ASSERT_NE(report, std::string::npos) << run.out;
            EXPECT_NE(run.out.find("max_lsb=0 ", report), std::string::npos) << run.out.substr(report, 600);
            EXPECT_LT(run.out.find("max_lsb=0 ", report), run.out.find("Accuracy report #1 for the reference model")) << run.out;
        }
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}
