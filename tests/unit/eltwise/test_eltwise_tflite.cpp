// The element-wise operators of the shared TFLite models: each imports into the expected layers,
// gets the model's own output shape, and after the C check names the kernel of the table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "irs/objects/layers/eltwise/eltwise.hpp"
#include "unit/eltwise/tflite_import_fixture.hpp"

using namespace corvane;
using namespace corvane::tflite_import_test;

// Loads one small TFLite model per row, imports its single operator into an Eltwise layer, and
// follows that layer up to the choice of its C kernels. The shape computed from the model's inputs
// must equal the shape stored in the model; the layer is then given formats and shapes, checked,
// and asked for its C functions. The steps depend on one another, so structural mismatches stop
// the test with an assertion while wrong names are only recorded.
TEST(EltwiseTflite, SharedModelsGiveTheirLayersShapesAndKernels) {
    if (!fs::exists(glow_ops())) GTEST_SKIP() << "shared models absent";
    // The model name is the file's stem; "operation" is the layer's own word for it, which can
    // differ, as "less_equal" becomes "lessorequal".
    struct Row {
        std::string model, operation, forward, op_fn, buffer_fn;
    };
    // Float models: float kernels with the size suffix for the integer-capable stems; the
    // comparisons and logic give bool outputs.
    const std::vector<Row> rows = {
        {"add", "add", "forward_eltwise", "ai_sum_f32", "ai_sum_buffer_f32"},
        {"add_broadcast", "add", "forward_eltwise", "ai_sum_f32", "ai_sum_buffer_f32"},
        {"sub", "sub", "forward_eltwise", "ai_sub_f32", "ai_sub_buffer_f32"},
        {"sub_broadcast", "sub", "forward_eltwise", "ai_sub_f32", "ai_sub_buffer_f32"},
        {"mul", "mul", "forward_eltwise", "ai_mul_f32", "ai_mul_buffer_f32"},
        {"mul_broadcast", "mul", "forward_eltwise", "ai_mul_f32", "ai_mul_buffer_f32"},
        {"div", "div", "forward_eltwise", "ai_div_f32", "ai_div_buffer_f32"},
        {"div_broadcast", "div", "forward_eltwise", "ai_div_f32", "ai_div_buffer_f32"},
        {"max", "max", "forward_eltwise", "ai_max_f32", "ai_max_buffer_f32"},
        {"max_broadcast", "max", "forward_eltwise", "ai_max_f32", "ai_max_buffer_f32"},
        {"min", "min", "forward_eltwise", "ai_min_f32", "ai_min_buffer_f32"},
        {"min_broadcast", "min", "forward_eltwise", "ai_min_f32", "ai_min_buffer_f32"},
        {"pow", "pow", "forward_eltwise", "ai_pow", "ai_pow_buffer"},
        {"equal", "equal", "forward_eltwise", "ai_equal", "ai_equal_buffer"},
        {"not_equal", "not_equal", "forward_eltwise", "ai_not_equal", "ai_not_equal_buffer"},
        {"greater", "greater", "forward_eltwise", "ai_greater", "ai_greater_buffer"},
        {"greater_equal", "greaterorequal", "forward_eltwise", "ai_greater_or_equal", "ai_greater_or_equal_buffer"},
        {"less", "less", "forward_eltwise", "ai_less", "ai_less_buffer"},
        {"less_equal", "lessorequal", "forward_eltwise", "ai_less_or_equal", "ai_less_or_equal_buffer"},
        {"logical_and", "and", "forward_eltwise", "ai_and", "ai_and_buffer"},
        {"logical_or", "or", "forward_eltwise", "ai_or", "ai_or_buffer"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.model);
        const auto model = TfliteModel::load((glow_ops() / (row.model + ".tflite")).string());
        auto ops = import_operators(*model, Eltwise::class_record);
        ASSERT_EQ(ops.size(), 1u);
        auto& op = ops[0];
        ASSERT_EQ(op.layers.size(), 1u);  // no fused activation in these models
        auto l = std::dynamic_pointer_cast<Eltwise>(op.layers[0]);
        ASSERT_TRUE(l);
        EXPECT_EQ(l->get_attribute("operation").as_string(), row.operation);
        // For the broadcast models this is where the smaller operand has to be expanded to the
        // model's output shape.
        const auto shapes = l->compute_shapes(nullptr, op.in_shapes, std::nullopt);
        ASSERT_EQ(shapes.output_shapes.size(), 1u);
        EXPECT_EQ(shapes.output_shapes[0]->get_values(), op.out_shape->get_values());
        // Formats and shapes must both be in place before check_c_implementation, which settles
        // the kernels that get_c_functions reports afterwards.
        for (std::size_t i = 0; i < op.in_fmts.size(); ++i) l->set_format(fmt::format("in_{}", i), op.in_fmts[i]);
        l->set_shapes(op.in_shapes, Direction::INPUT);
        l->set_shapes(shapes.output_shapes, Direction::OUTPUT);
        l->check_c_implementation(nullptr, nullptr);
        const auto f = l->get_c_functions();
        EXPECT_EQ(f[1], row.forward);
        // Entry 1 is the forward function's name, while entry 3 is JSON text holding the
        // element-wise kernel and its buffer variant. A missing key makes at() throw, which fails
        // the test.
        const auto caps = nlohmann::ordered_json::parse(f[3]);
        EXPECT_EQ(caps.at("operation"), row.op_fn);
        EXPECT_EQ(caps.at("buffer_operation"), row.buffer_fn);
    }
}
