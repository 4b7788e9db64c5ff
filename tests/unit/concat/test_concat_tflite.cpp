// The concatenations of the shared TFLite models: axis from the model's index (negative too),
// the model's own output shape and the kernel after the C check.
#include <gtest/gtest.h>

#include "irs/objects/layers/concat/concat.hpp"
#include "unit/eltwise/tflite_import_fixture.hpp"

using namespace corvane;
using namespace corvane::tflite_import_test;

TEST(ConcatTflite, SharedModelsGiveTheirShapesAndKernels) {
    if (!fs::exists(glow_ops())) GTEST_SKIP() << "shared models absent";
    for (const std::string name : {"concat", "concat_neg_axis"}) {
        SCOPED_TRACE(name);
        const auto model = TfliteModel::load((glow_ops() / (name + ".tflite")).string());
        auto ops = import_operators(*model, Concat::class_record);
        ASSERT_EQ(ops.size(), 1u);
        auto& op = ops[0];
        ASSERT_EQ(op.layers.size(), 1u);
        auto l = std::dynamic_pointer_cast<Concat>(op.layers[0]);
        ASSERT_TRUE(l);
        const auto shapes = l->compute_shapes(nullptr, op.in_shapes, std::nullopt);
        ASSERT_EQ(shapes.output_shapes.size(), 1u);
        ASSERT_TRUE(shapes.output_shapes[0]);
        EXPECT_EQ(shapes.output_shapes[0]->get_values(), op.out_shape->get_values());
        for (std::size_t i = 0; i < op.in_fmts.size(); ++i) l->set_format(fmt::format("in_{}", i), op.in_fmts[i]);
        l->set_shapes(op.in_shapes, Direction::INPUT);
        l->set_shapes(shapes.output_shapes, Direction::OUTPUT);
        l->check_c_implementation(nullptr, nullptr);
        EXPECT_EQ(l->get_c_functions(), (std::vector<std::string>{"concat", "forward_concat", "concat", ""}));
        // The model's index, as stored, names the same axis as the derived one.
        const int orig = static_cast<int>(l->get_attribute("orig_axis").as_int());
        const int rank = static_cast<int>(op.in_shapes[0]->size());
        EXPECT_EQ(op.in_shapes[0]->get_shape_map()[orig < 0 ? orig + rank : orig], value_axis(l->get_attribute("axis")));
    }
}
