// int16 activations of their own (16x8 models): RELU, RELU6, TANH and LOGISTIC must give TensorFlow
// Lite Micro's bytes on the codes. A float activation between a dequantize and a quantize rounds a
// requantised relu a step off, reads tanh / logistic off the real function where the framework
// interpolates its table (a step or two off), and requantises a RELU6 that the framework only clamps.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/int8_models.hpp"

namespace int16_activations_test {

namespace fs = std::filesystem;
using namespace generate_jobs;
using namespace int8_models;

const fs::path kRunner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

Operand in16(std::vector<int> shape, double scale) { return {std::move(shape), "INT16", scale, 0}; }

// Pseudo-random int16 codes over the whole range (splitmix64), the range's ends and zero first.
std::vector<std::uint8_t> random_codes(std::size_t n, std::uint64_t seed) {
    std::vector<std::uint8_t> b;
    std::uint64_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        const std::uint16_t edge[] = {0x8000, 0x7fff, 0, 0xffff, 1};
        const auto v = i < 5 ? edge[i] : std::uint16_t(z);
        b.push_back(std::uint8_t(v & 0xff));
        b.push_back(std::uint8_t(v >> 8));
    }
    return b;
}

TEST(Int16Activations, OwnLayersGiveTfliteMicrosBytesOnTheCodes) {
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no " << kRunner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const double q15 = 1.0 / 32768;
    struct Case {
        Int8Case model;
        std::string kernel;  // the int16 kernel the layer runs on
    };
    auto one = [](const std::string& name, const char* op, double si, double so, const std::string& kernel) {
        return Case{{name, op, {in16({3, 5, 37}, si)}, in16({3, 5, 37}, so)}, kernel};
    };
    const std::vector<Case> cases = {
        // Requantised by a multiplier below one (the float detour was a step off) and above one.
        one("relu_down", "RELU", 0.0002, 0.0007, "forward_relu_integer_INT16"),
        one("relu_up", "RELU", 0.01, 0.00013, "forward_relu_integer_INT16"),
        // RELU6 keeps the input's codes between its codes of 0 and 6, whatever the output's scale;
        // a code of 6 past the int16 range holds at 32767.
        one("relu6_same", "RELU6", 1.0 / 4096, 1.0 / 4096, "forward_relu6_integer_INT16"),
        one("relu6_other_scale", "RELU6", 0.001, 0.0003, "forward_relu6_integer_INT16"),
        one("relu6_six_past_range", "RELU6", 3.0 / 32768, q15, "forward_relu6_integer_INT16"),
        // Q3.12 and Q4.11 inputs are taken as they stand; other scales through a 15-bit multiplier.
        one("tanh_q3_12", "TANH", 1.0 / 4096, q15, "forward_tanh_integer_INT16"),
        one("tanh_q4_11", "TANH", 1.0 / 2048, q15, "forward_tanh_integer_INT16"),
        one("tanh_scaled", "TANH", 0.00033, q15, "forward_tanh_integer_INT16"),
        one("logistic_q3_12", "LOGISTIC", 1.0 / 4096, q15, "forward_sigmoid_integer_INT16"),
        one("logistic_q2_13", "LOGISTIC", 1.0 / 8192, q15, "forward_sigmoid_integer_INT16"),
        one("logistic_wide", "LOGISTIC", 0.9, q15, "forward_sigmoid_integer_INT16"),
    };
    const fs::path work = fresh_scratch("int16_activations");
    std::vector<Job> jobs;
    std::vector<fs::path> inputs;
    std::vector<std::string> want;
    for (const Case& c : cases) {
        const fs::path model = work / (c.model.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(model_json(c.model)));
        inputs.push_back(work / (c.model.name + ".in.bin"));
        corvane::testing_support::write_bytes(inputs.back(),
                                              random_codes(elements(c.model.inputs[0].shape), 29 + want.size()));
        const FrameworkRun ref = framework_run(kRunner, model, inputs.back());
        ASSERT_EQ(ref.status, 0) << c.model.name << ": " << ref.out;
        want.push_back(ref.line);
        ASSERT_EQ(want.back().size(), 4 * elements(c.model.output.shape)) << c.model.name;
        add_jobs(jobs, c.model.name, model, work);
    }
    generate_and_build(jobs, work);
    for (const Job& job : jobs) {
        const std::size_t i = std::size_t(&job - jobs.data()) / 2;
        SCOPED_TRACE(job.name + (job.legacy ? " (legacy interface)" : " (lite interface)"));
        expect_generated(job);
        // No conversion layer around the activation, and the int16 kernel called.
        auto text_of = [](const fs::path& p) {
            std::ifstream in(p);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        const std::string net = text_of(job.out / "network.c");
        EXPECT_EQ(net.find("quantize_type"), std::string::npos);
        EXPECT_NE((net + text_of(job.out / "network_lite.c")).find(cases[i].kernel), std::string::npos);
        const std::vector<std::string> got = host_lines(job, {inputs[i]});
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], want[i]);
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace int16_activations_test
