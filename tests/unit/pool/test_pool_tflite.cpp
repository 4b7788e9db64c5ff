// The pooling operators of the shared TFLite models: attributes, the model's own output shape and
// the kernel after the C check.
#include <gtest/gtest.h>

#include "irs/objects/layers/pool/pool.hpp"
#include "unit/eltwise/tflite_import_fixture.hpp"

using namespace corvane;
using namespace corvane::tflite_import_test;

// Takes each model's single pool from import to kernel choice, using the output shape stored in
// the model as the reference for the computed one.
TEST(PoolTflite, SharedModelsGiveTheirShapesAndKernels) {
    // Without the model directory the test is skipped, not failed.
    if (!fs::exists(glow_ops())) GTEST_SKIP() << "shared models absent";
    struct Row {
        std::string model, function, forward;
    };
    const std::vector<Row> rows = {
        {"avgpool2d_same", "avg", "forward_ap"},
        {"avgpool2d_valid", "avg", "forward_ap"},
        {"maxpool2d_same", "max", "forward_mp"},
        {"maxpool2d_valid", "max", "forward_mp"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.model);
        const auto model = TfliteModel::load((glow_ops() / (row.model + ".tflite")).string());
        auto ops = import_operators(*model, Pool::class_record);
        ASSERT_EQ(ops.size(), 1u);
        auto& op = ops[0];
        ASSERT_EQ(op.layers.size(), 1u);
        auto l = std::dynamic_pointer_cast<Pool>(op.layers[0]);
        ASSERT_TRUE(l);
        EXPECT_EQ(l->get_attribute("pool_function").as_string(), row.function);
        EXPECT_EQ(l->get_attribute("ceil_mode").as_string(), "floor");
        // A map means the pads are already resolved after the import, not left as none for the
        // shape computation.
        EXPECT_TRUE(l->get_attribute("pool_pad").is_map());
        ASSERT_TRUE(l->has_format("out_0"));
        const auto shapes = l->compute_shapes(nullptr, {op.in_shapes[0]}, std::nullopt);
        ASSERT_EQ(shapes.output_shapes.size(), 1u);
        EXPECT_EQ(shapes.output_shapes[0]->get_values(), op.out_shape->get_values());
        // The import has set out_0 itself, as asserted above, but in_0 and the shapes are filled
        // in by hand here. They go in before check_c_implementation, and the function names are
        // read after it.
        l->set_format("in_0", op.in_fmts[0]);
        l->set_shapes({op.in_shapes[0]}, Direction::INPUT);
        l->set_shapes(shapes.output_shapes, Direction::OUTPUT);
        l->check_c_implementation(nullptr, nullptr);
        // The second entry is the forward function, the one that differs between average and max.
        EXPECT_EQ(l->get_c_functions(), (std::vector<std::string>{"pool", row.forward, "pool", ""}));
    }
}
