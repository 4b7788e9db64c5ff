// A convolution (plain, depthwise, fully connected) followed by a chain of activations, or by a
// pool or two and an activation (activation_chain_models.py): the kernel takes one activation,
// applied before its pool, so a second activation, or anything behind a merged pool, must stay a
// layer of its own. The int8 ones include a separate RELU or RELU6 with a quantisation of its own
// (or the convolution's) before a pool, all three merged into the kernel. Each model is generated through both interfaces, built with the run-time
// library and run; its outputs are compared with TFLite Micro's reference runner on the same input
// (float within 1e-5, int8 byte for byte).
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

TEST(ActivationChains, EveryActivationOfTheChainRunsInOrderAsTfliteMicroDoes) {
    const fs::path runner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
    if (!fs::exists(runner)) GTEST_SKIP() << "no " << runner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const fs::path work = fresh_scratch("activation_chains");
    const std::string here = std::string(CORVANE_SOURCE_DIR) + "/tests/e2e/generate/";
    const Shell made = sh("/usr/bin/python3 '" + here + "activation_chain_models.py' '" + work.string() + "'");
    ASSERT_EQ(made.status, 0) << made.out;
    std::vector<std::string> names;
    {
        std::istringstream lines(made.out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) names.push_back(line);
    }
    ASSERT_FALSE(names.empty()) << made.out;

    std::vector<Job> jobs;
    std::vector<std::string> want;
    for (const std::string& name : names) {
        const fs::path model = work / (name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(slurp(work / (name + ".json"))));
        const FrameworkRun ref = framework_run(runner, model, work / (name + ".in0.bin"));
        ASSERT_EQ(ref.status, 0) << name << ": " << ref.out;
        want.push_back(ref.line);
        ASSERT_FALSE(want.back().empty()) << name << ": " << ref.out;
        for (const bool legacy : {false, true}) {
            const std::string tag = name + (legacy ? "_legacy" : "_lite");
            jobs.push_back({name, model, legacy, work / tag, work / (tag + "_cwd")});
        }
    }
    generate_and_build(jobs, work);

    for (std::size_t i = 0; i < names.size(); ++i) {
        for (const Job& job : jobs) {
            if (job.name != names[i]) continue;
            SCOPED_TRACE(names[i] + (job.legacy ? " (legacy interface)" : " (lite interface)"));
            // Every job reports: a failed one does not hide the next.
            EXPECT_FALSE(job.unsupported) << job.said;
            EXPECT_TRUE(job.why.empty()) << job.why.substr(0, 600);
            if (job.unsupported || !job.why.empty()) continue;
            const Shell ran = sh(quoted(job.out / "host") + " " + quoted(work / (names[i] + ".in0.bin")));
            EXPECT_EQ(ran.status, 0) << ran.out;
            if (ran.status != 0) continue;
            const std::string got = ran.out.substr(0, ran.out.find('\n'));
            if (names[i].ends_with("_q")) {
                EXPECT_EQ(got, want[i]);
                continue;
            }
            const auto g = from_hex(got), w = from_hex(want[i]);
            EXPECT_EQ(g.size(), w.size());
            if (g.size() != w.size()) continue;
            // One failure per job, at its first wrong element.
            for (std::size_t k = 0; k + 4 <= g.size(); k += 4) {
                float a, b;
                std::memcpy(&a, &g[k], 4);
                std::memcpy(&b, &w[k], 4);
                if (std::fabs(double(a) - double(b)) <= 1e-5 + 1e-5 * std::fabs(double(b))) continue;
                ADD_FAILURE() << "element " << k / 4 << ": " << a << ", TFLite Micro " << b;
                break;
            }
        }
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace
