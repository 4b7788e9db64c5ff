// int16 BATCH_MATMUL. Two activations: the generated network must give TensorFlow Lite Micro's
// bytes, which sum the codes in 64 bits and requantise with the multiplier's 16 high bits; a float
// product between conversions lands a step off near ties. A constant int16 operand (of a
// BATCH_MATMUL, an ADD or a SUB) reaches its layer as its real values, converted to the codes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/generate/int16_runs.hpp"

namespace int16_batch_matmul_test {

using namespace int16_runs;

Operand q16_constant(std::vector<int> shape, double scale) {
    const std::size_t n = elements(shape);
    return constant16(std::move(shape), scale, strided_codes(n, 11));
}

std::string adj_options(bool adj_x, bool adj_y) {
    return std::string(R"("builtin_options_type": "BatchMatMulOptions", "builtin_options": {"adj_x": )") +
           (adj_x ? "true" : "false") + R"(, "adj_y": )" + (adj_y ? "true" : "false") + "}";
}

TEST(Int16BatchMatMul, TwoActivationsGiveTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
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
    std::vector<Model> models;
    for (const Case& c : cases)
        models.push_back(model_of(c.model, [&](std::size_t k, const Operand& o) {
            return random_codes(elements(o.shape), 17 + 101 * k + models.size(), c.span);
        }));
    // The codes stay int16 end to end: the integer product, no conversion layer around it.
    expect_tflite_micro_bytes(models, "int16_batch_matmul_two", [](const Job&, std::size_t, const Generated& text) {
        EXPECT_EQ(text.network.find("dequantize_type"), std::string::npos);
        EXPECT_EQ(text.network.find("quantize_type"), std::string::npos);
    });
}

// A constant int16 operand was written as its codes under a float tensor (a TOOL ERROR: the array
// outside its weight pool); its layer now reads the codes the framework reads.
TEST(Int16BatchMatMul, ConstantInt16OperandGivesTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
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
    std::vector<Model> models;
    for (const Int8Case& c : cases)
        models.push_back(model_of(c, [&](std::size_t, const Operand& o) {
            return random_codes(elements(o.shape), 41 + models.size(), 32768);
        }));
    expect_tflite_micro_bytes(models, "int16_constant_operand", [&](const Job&, std::size_t i, const Generated& text) {
        // The product is the 16x16 integer one (the constant's codes come out of a conversion).
        if (cases[i].code == "BATCH_MATMUL") {
            EXPECT_NE(text.both().find("forward_matmul_is16os16"), std::string::npos);
        }
    });
}

}  // namespace int16_batch_matmul_test
