// The batch-of-one rewrite of a constant: a batch axis of a size other than 1 moves behind a new
// batch axis of 1 (shape, weight shape and values together); a batch of 1 stays as it is.
#include <vector>

#include <gtest/gtest.h>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/gemm/gemm.hpp"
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

// A matrix product's constant weights, cached by the shape computation in the constant's output
// values and in the product's constant inputs, are held once after the rewrite: the caches take
// the new array (the old one, as large as the weights, is let go); a reader of another kind keeps
// the array of the old shape it cached.
TEST(PlaceholderBatchOne, AMatrixProductsCachedWeightsAreTheRewrittenArray) {
    for (const bool other_reader : {false, true}) {
        SCOPED_TRACE(other_reader ? "a product and another reader" : "a product alone");
        AIGraph graph;
        AILayerDescription in;
        in.name = "x";
        in.layer_type = AILayerType::INPUT;
        in.shapes.output_dl = {std::make_shared<AIShape>(ShapeValues{1, 4}, AIShape::build_shape_map(true, true, 2))};
        const AILayerPtr x = AILayerFactory::standard().create_layer(std::move(in));
        const AILayerPtr c = constant({4, 3}, AIShape::build_shape_map(true, true, 2));
        AILayerDescription mm;
        mm.name = "mm";
        mm.layer_type = AILayerType::GEMM;
        mm.original_layer_type = "MatMul";
        mm.attributes = std::make_shared<ValueMap>(ValueMap{{"alpha", Value(1.0)}, {"beta", Value(1.0)},
                                                            {"transa", Value(0)}, {"transb", Value(0)},
                                                            {"transout", Value(false)}, {"keep_num_dims", Value(true)}});
        const AILayerPtr gemm = AILayerFactory::standard().create_layer(std::move(mm));
        AILayerDescription id;
        id.name = "other";
        id.layer_type = AILayerType::IDENTITY;
        const AILayerPtr other = AILayerFactory::standard().create_layer(std::move(id));
        graph.add_layer(x);
        graph.add_layer(c);
        graph.add_layer(gemm, {{x, 0}, {c, 0}});
        if (other_reader) graph.add_layer(other, {{c, 0}});
        std::weak_ptr<NdArray> old = c->get_value().as_array();
        c->set_output_values(AILayer::ValueArrays{old.lock()});
        gemm->set_input_values(AILayer::ValueArrays{nullptr, old.lock()});
        if (other_reader) other->set_input_values(AILayer::ValueArrays{old.lock()});

        ASSERT_TRUE(c->_optimize_add_batch_one());
        const NdArrayPtr now = c->get_value().as_array();
        EXPECT_EQ(now->shape(), (NdShape{1, 4, 3}));
        EXPECT_EQ(c->get_output_values()->at(0), now);
        ASSERT_EQ(gemm->get_input_values()->size(), 2u);
        EXPECT_EQ(gemm->get_input_values()->at(0), nullptr) << "the data input stays open";
        EXPECT_EQ(gemm->get_input_values()->at(1), now);
        if (other_reader) {
            const NdArrayPtr kept = other->get_input_values()->at(0);
            ASSERT_NE(kept, nullptr);
            EXPECT_EQ(kept->shape(), (NdShape{4, 3}));
            EXPECT_EQ(kept, old.lock());
        } else {
            EXPECT_TRUE(old.expired()) << "the array of the old shape is still held";
        }
    }
}

}  // namespace
