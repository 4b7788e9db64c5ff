// The batch-of-one rewrite of a constant: a batch axis of a size other than 1 moves behind a new
// batch axis of 1 (shape, weight shape and values together); a batch of 1 stays as it is.
#include <vector>

#include <gtest/gtest.h>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/placeholder/placeholder.hpp"
#include "utilities/nd_array.hpp"

using namespace corvane;

namespace {

AILayerPtr constant(const ShapeValues& dims, const ShapeMap& map) {
    std::vector<float> v(static_cast<std::size_t>(dims[0] * dims[1]));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = float(i);
    AILayerDescription d;
    d.name = "c";
    d.layer_type = AILayerType::PLACEHOLDER;
    d.params = {Value(std::make_shared<NdArray>(NdArray::from_values<float>(v, {dims[0], dims[1]})))};
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    d.shapes.weight_dl.insert_or_assign("out_0", std::make_shared<AIShape>(dims, map));
    return AILayerFactory::standard().create_layer(std::move(d));
}

TEST(PlaceholderBatchOne, ABatchAxisOfAnotherSizeMovesBehindANewBatchOfOne) {
    struct Case {
        ShapeValues dims;
        bool first_axis_batch;
        bool changes;
        ShapeValues after;
    };
    const std::vector<Case> cases = {
        {{4, 3}, true, true, {1, 4, 3}},   // batch 4: kept as the second axis
        {{1, 3}, true, false, {1, 3}},     // already a batch of one
        {{4, 3}, false, true, {1, 4, 3}},  // no batch axis at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.dims[0] << "x" << c.dims[1] << (c.first_axis_batch ? " batch" : ""));
        AIGraph graph;
        const auto layer = constant(c.dims, AIShape::build_shape_map(c.first_axis_batch, true, 2));
        graph.add_layer(layer);
        EXPECT_EQ(layer->_optimize_add_batch_one(), c.changes);
        const auto placeholder = std::dynamic_pointer_cast<Placeholder>(layer);
        const auto shape = placeholder->value_shape();
        EXPECT_EQ(shape->get_values(), c.after);
        EXPECT_EQ(shape->get_shape_map(), AIShape::build_shape_map(true, true, c.after.size()));
        EXPECT_EQ(shape->get_value(AIShapeMap::BATCH), 1);
        if (c.changes) {
            const ShapeList& outs = layer->get_shapes(Direction::OUTPUT, Implementation::DL);
            ASSERT_EQ(outs.size(), 1u);
            EXPECT_EQ(outs.front(), shape) << "output and weight shape are one object";
        }
        const NdArrayPtr values = layer->get_value().as_array();
        EXPECT_EQ(values->shape(), NdShape(c.after.begin(), c.after.end()));
        EXPECT_EQ(values->to_doubles().back(), double(c.dims[0] * c.dims[1] - 1)) << "same elements";
        EXPECT_FALSE(layer->_optimize_add_batch_one()) << "a second run changes nothing";
    }
}

}  // namespace
