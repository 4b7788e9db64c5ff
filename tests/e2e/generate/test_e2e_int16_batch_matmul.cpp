// int16 BATCH_MATMUL. Two activations: the generated network must give TensorFlow Lite Micro's
// bytes, which sum the codes in 64 bits and requantise with the multiplier's 16 high bits; a float
// product between conversions lands a step off near ties. A constant int16 operand (of a
// BATCH_MATMUL, an ADD or a SUB) reaches its layer as its real values, converted to the codes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/int8_models.hpp"

namespace int16_batch_matmul_test {

namespace fs = std::filesystem;
using namespace generate_jobs;
using namespace int8_models;

Operand q16_constant(std::vector<int> shape, double scale) {
    Operand o{std::move(shape), "INT16", scale, 0};
    for (std::size_t i = 0; i < elements(o.shape); ++i) {
        const auto v = std::uint16_t(i * 40503u + 11);
        o.data.push_back(std::uint8_t(v & 0xff));
        o.data.push_back(std::uint8_t(v >> 8));
    }
    return o;
}

Operand in16(std::vector<int> shape, double scale) { return {std::move(shape), "INT16", scale, 0}; }

const fs::path kRunner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

std::string adj_options(bool adj_x, bool adj_y) {
    return std::string(R"("builtin_options_type": "BatchMatMulOptions", "builtin_options": {"adj_x": )") +
           (adj_x ? "true" : "false") + R"(, "adj_y": )" + (adj_y ? "true" : "false") + "}";
}

// Pseudo-random int16 codes (splitmix64), uniform in [-span, span).
std::vector<std::uint8_t> random_codes(std::size_t n, std::uint64_t seed, int span) {
    std::vector<std::uint8_t> b;
    std::uint64_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        const auto v = std::uint16_t(std::int16_t(std::int64_t(z % std::uint64_t(2 * span)) - span));
        b.push_back(std::uint8_t(v & 0xff));
        b.push_back(std::uint8_t(v >> 8));
    }
    return b;
}

TEST(Int16BatchMatMul, TwoActivationsGiveTfliteMicrosBytes) {
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no " << kRunner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    struct Case {
        Int8Case model;
        int span;  // the inputs' codes lie in [-span, span)
    };
    const std::vector<Case> cases = {
        // The reproducer's scales (the float product was a step off on 8 of 3,600 outputs), larger.
        {{"plain", "BATCH_MATMUL", {in16({4, 16, 24}, 0.0004), in16({4, 24, 20}, 0.0003)}, in16({4, 16, 20}, 0.02),
          adj_options(false, false)},
         8000},
        // Both operands transposed, odd sizes.
        {{"adj_xy", "BATCH_MATMUL", {in16({3, 13, 17}, 0.0005), in16({3, 19, 13}, 0.0002)}, in16({3, 17, 19}, 0.01),
          adj_options(true, true)},
         12000},
        // Stack axes broadcast from either side; codes over the whole range (some outputs saturate).
        {{"broadcast", "BATCH_MATMUL", {in16({2, 1, 9, 12}, 0.0002), in16({1, 3, 11, 12}, 0.0007)},
          in16({2, 3, 9, 11}, 0.03), adj_options(false, true)},
         32768},
        // Two-axis operands, a long sum and a multiplier above one.
        {{"long_sum", "BATCH_MATMUL", {in16({6, 300}, 0.002), in16({300, 7}, 0.002)}, in16({6, 7}, 0.0015),
          adj_options(false, false)},
         300},
    };
    const fs::path work = fresh_scratch("int16_batch_matmul_two");
    std::vector<Job> jobs;
    std::vector<std::vector<fs::path>> inputs;
    std::vector<std::string> want;
    for (const Case& c : cases) {
        const fs::path model = work / (c.model.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(model_json(c.model)));
        inputs.emplace_back();
        for (int k = 0; k < 2; ++k) {
            inputs.back().push_back(work / (c.model.name + ".in" + std::to_string(k) + ".bin"));
            corvane::testing_support::write_bytes(
                inputs.back().back(), random_codes(elements(c.model.inputs[k].shape), 17 + 101 * k + want.size(), c.span));
        }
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
        // The codes stay int16 end to end: the integer product, no conversion layer around it.
        std::ifstream net(job.out / "network.c");
        const std::string text((std::istreambuf_iterator<char>(net)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find("dequantize_type"), std::string::npos);
        EXPECT_EQ(text.find("quantize_type"), std::string::npos);
        const std::vector<std::string> got = host_lines(job, inputs[i]);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], want[i]);
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// A constant int16 operand was written as its codes under a float tensor (a TOOL ERROR: the array
// outside its weight pool); its layer now reads the codes the framework reads.
TEST(Int16BatchMatMul, ConstantInt16OperandGivesTfliteMicrosBytes) {
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no " << kRunner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const std::vector<Int8Case> cases = {
        // The converter's form: activations times a constant right-hand side.
        {"const_rhs", "BATCH_MATMUL", {in16({3, 8}, 0.0004), q16_constant({8, 4}, 0.0002)}, in16({3, 4}, 0.002),
         adj_options(false, false)},
        // A constant left-hand side broadcast over the activation's stack axes, transposed.
        {"const_lhs", "BATCH_MATMUL", {q16_constant({12, 7}, 0.0007), in16({2, 3, 12, 9}, 0.0002)},
         in16({2, 3, 7, 9}, 0.003), adj_options(true, false)},
        {"const_rhs_adj_y", "BATCH_MATMUL", {in16({4, 6, 16}, 0.0005), q16_constant({1, 10, 16}, 0.0003)},
         in16({4, 6, 10}, 0.01), adj_options(false, true)},
        // The element-wise int16 kernels with a constant operand, broadcast along rows or columns.
        {"add_const", "ADD", {in16({4, 32}, 0.0004), q16_constant({32}, 0.0002)}, in16({4, 32}, 0.0007)},
        {"sub_const", "SUB", {in16({4, 32}, 0.0004), q16_constant({4, 1}, 0.0002)}, in16({4, 32}, 0.0007)},
    };
    const fs::path work = fresh_scratch("int16_constant_operand");
    std::vector<Job> jobs;
    std::vector<fs::path> inputs;
    std::vector<std::string> want;
    for (const Int8Case& c : cases) {
        const fs::path model = work / (c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(model_json(c)));
        const Operand& variable = c.inputs[0].data.empty() ? c.inputs[0] : c.inputs[1];
        inputs.push_back(work / (c.name + ".in.bin"));
        corvane::testing_support::write_bytes(inputs.back(), random_codes(elements(variable.shape), 41 + want.size(), 32768));
        const FrameworkRun ref = framework_run(kRunner, model, inputs.back());
        ASSERT_EQ(ref.status, 0) << c.name << ": " << ref.out;
        want.push_back(ref.line);
        ASSERT_EQ(want.back().size(), 4 * elements(c.output.shape)) << c.name;
        add_jobs(jobs, c.name, model, work);
    }
    generate_and_build(jobs, work);
    for (const Job& job : jobs) {
        const std::size_t i = std::size_t(&job - jobs.data()) / 2;
        SCOPED_TRACE(job.name + (job.legacy ? " (legacy interface)" : " (lite interface)"));
        expect_generated(job);
        std::ifstream net(job.out / "network.c");
        const std::string text((std::istreambuf_iterator<char>(net)), std::istreambuf_iterator<char>());
        if (cases[i].code == "BATCH_MATMUL") {
            // The product is the 16x16 integer one (the constant's codes come out of a conversion).
            std::ifstream lite(job.out / "network_lite.c");
            const std::string lite_text((std::istreambuf_iterator<char>(lite)), std::istreambuf_iterator<char>());
            EXPECT_NE((text + lite_text).find("forward_matmul_is16os16"), std::string::npos);
        }
        const std::vector<std::string> got = host_lines(job, {inputs[i]});
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], want[i]);
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace int16_batch_matmul_test
