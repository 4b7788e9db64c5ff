// The dense layer's rewrites: the 1x1 convolution form with its reshapes, and the checks of the
// transpose fold and the matrix-product form.
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "passes/ai_pass_type.hpp"
#include "unit/dense/dense_support.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "unit/support/rewrite_net.hpp"

using namespace corvane;
using namespace corvane::dense_test;
using testing_support::message_of;
using testing_support::StandInLayer;
using A = AIShapeMap;

namespace {

// Returns a mutable reference to the factory and makes no copy. run_to_fixed_point takes it by
// reference and optimize by pointer, and the rewrites build their new layers through it.
AILayerFactory& standard() { return const_cast<AILayerFactory&>(AILayerFactory::standard()); }

// Values and labels are matched by position, so the order here fixes the layout: batch, then H,
// then the channel last. Channel-first cases have to spell out their own shape.
AIShapePtr bhc(std::int64_t b, std::int64_t h, std::int64_t c) { return shape({b, h, c}, {A::BATCH, A::H, A::CH}); }

using testing_support::run_to_fixed_point;

// An int8 dense layer of 64 -> 32 on (1, 10, 64).
std::shared_ptr<Dense> int8_dense() {
    // The weights are stored units first, (32, 64). Only the DL shapes are filled, by hand,
    // because no shape pass runs in these tests. A test that needs another rank or batch
    // overwrites them afterwards.
    auto fc = make_dense({.name = "fc", .in = 64, .units = 32, .fin = "s8", .fout = "s8", .fw = "s8", .fb = "s32"});
    fc->set_shapes({bhc(1, 10, 64)}, Direction::INPUT, Implementation::DL);
    fc->set_shapes({bhc(1, 10, 32)}, Direction::OUTPUT, Implementation::DL);
    return fc;
}

// A neighbour for the layer under test. Its type is neither RESHAPE nor TRANSPOSE, so the folds
// that look for one of those in front of the dense layer do not match it. Its s8 output agrees
// with the s8 input of int8_dense.
std::shared_ptr<StandInLayer> node(const std::string& name) {
    auto p = testing_support::stand_in(name, AILayerType::NON_LINEARITY);
    p->set_format("out_0", s8());
    return p;
}

// The mapping adds the axes that a 2D convolution needs with a size of one, so the element count
// stays the same: (1, 10, 64) becomes (1, 10, 1, 64). Values and labels are both compared, since a
// right size under a wrong label would still put the features on a spatial axis.
TEST(DenseToConv, ShapeMappingTable) {
    struct Case {
        AIShapePtr old_shape;
        // With shift, the batch may move into H and leave a batch of one: (4, 64) becomes (1, 4,
        // 1, 64). It has no effect when H is already present, which is why the unknown batch -1 of
        // (-1, 10, 64) stays where it is.
        bool channel_first, shift;
        ShapeValues values;
        ShapeMap map;
    };
    const std::vector<Case> cases = {
        {bhc(1, 10, 64), false, false, {1, 10, 1, 64}, {A::BATCH, A::H, A::W, A::CH}},
        {bc(4, 64), false, true, {1, 4, 1, 64}, {A::BATCH, A::H, A::W, A::CH}},
        {bc(1, 32), false, true, {1, 1, 1, 32}, {A::BATCH, A::H, A::W, A::CH}},
        {shape({-1, 10, 64}, {A::BATCH, A::H, A::CH}), false, true, {-1, 10, 1, 64}, {A::BATCH, A::H, A::W, A::CH}},
        {shape({10, 64}, {A::H, A::CH}), false, false, {10, 1, 64}, {A::H, A::W, A::CH}},
        {shape({1, 64, 10}, {A::BATCH, A::CH, A::H}), true, false, {1, 64, 10, 1}, {A::BATCH, A::CH, A::H, A::W}},
        // The features stay on the channel axis when a batch of one moves into the spatial axes.
        {bc(1, 64), true, true, {1, 64, 1, 1}, {A::BATCH, A::CH, A::H, A::W}},
    };
    for (const Case& c : cases) {
        // A copy by value, taken before the call, so that the last check of the loop can show that
        // the mapping built a new shape and left its argument alone.
        const AIShape before = *c.old_shape;
        const AIShapePtr r = Dense::_to_conv_shape(*c.old_shape, c.channel_first, c.shift);
        ASSERT_TRUE(r) << c.old_shape->str();
        EXPECT_EQ(r->get_values(), c.values) << c.old_shape->str();
        EXPECT_EQ(r->get_shape_map(), c.map) << c.old_shape->str();
        EXPECT_EQ(*c.old_shape, before);
    }
    // Depth, H and W are all taken here, so no four-axis form exists. The answer is a null shape
    // and not an exception, so callers have to test for it.
    EXPECT_EQ(Dense::_to_conv_shape(*shape({1, 1, 10, 1, 64}, {A::BATCH, A::D, A::H, A::W, A::CH}), false, false), nullptr);
    // Channel first, the model's order: rows of 64 features put behind the channel would be
    // read column by column (a batch of four, or ten steps before the channel).
    EXPECT_EQ(Dense::_to_conv_shape(*bc(4, 64), true, true), nullptr);
    EXPECT_EQ(Dense::_to_conv_shape(*shape({1, 10, 64}, {A::BATCH, A::H, A::CH}), true, false), nullptr);
}

// The first row is the accepted base case, and the others depart from it in format, shape, number
// of producers or wrapping. (4, 64) passes where (4, 10, 64) fails: in the first the batch can
// move into the free H axis, in the second H already holds the 10 steps.
TEST(DenseToConv, CheckTable) {
    struct Case {
        const char* what;
        AIShapePtr in;
        std::string fout;
        // How many layers are wired to the dense layer's inputs. Only exactly one is accepted.
        int producers;
        // Whether a wrapping layer is handed to the check as its third argument.
        bool wrapped;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"int8 (1, 10, 64)", bhc(1, 10, 64), "s8", 1, false, true},
        {"float", bhc(1, 10, 64), "f32", 1, false, false},
        {"(1, 64)", bc(1, 64), "s8", 1, false, false},
        {"(4, 64)", bc(4, 64), "s8", 1, false, true},
        {"(4, 10, 64)", bhc(4, 10, 64), "s8", 1, false, false},
        {"no producer", bhc(1, 10, 64), "s8", 0, false, false},
        {"two producers", bhc(1, 10, 64), "s8", 2, false, false},
        {"wrapped", bhc(1, 10, 64), "s8", 1, true, false},
    };
    for (const Case& c : cases) {
        // Graph and layers are built anew for each row, so neither edges nor changed formats carry
        // over to the next one.
        AIGraph g;
        auto fc = int8_dense();
        // Only the output format varies. In the float row the input, weights and bias stay
        // integer, so the output format alone is enough for a refusal.
        fc->set_format("out_0", format_of(c.fout));
        fc->set_shapes({c.in}, Direction::INPUT, Implementation::DL);
        // A two-axis input needs a two-axis output with the same batch: (4, 64) goes with (4, 32).
        fc->set_shapes({c.in->get_shape_map().size() == 2 ? bc(c.in->get_values()[0], 32) : bhc(1, 10, 32)},
                       Direction::OUTPUT, Implementation::DL);
        std::vector<LayerOutput> ins;
        // With zero producers the list stays empty and the dense layer enters the graph without
        // any input edge.
        for (int i = 0; i < c.producers; ++i) {
            auto p = node("p" + std::to_string(i));
            g.add_layer(p);
            ins.emplace_back(p, 0);
        }
        g.add_layer(fc, ins);
        // The wrapper is never added to the graph. The check is told of it through the pointer
        // alone, and a null pointer means that the layer is not wrapped.
        auto w = node("wrapper");
        EXPECT_EQ(fc->can_be_optimized(&g, RewriteKind::OPT_CONVERT_DENSE_CONV2D, c.wrapped ? w.get() : nullptr, nullptr,
                                       nullptr),
                  c.expected)
            << c.what;
    }
}

// Runs the rewrite as a pass and then walks the graph from p forwards: input reshape, convolution,
// output reshapes. The readers and the graph's output list are checked separately, because each
// has its own link to the dense layer that must be moved.
TEST(DenseToConv, ConvolutionBetweenReshapesKeepsEveryReaderAndTheOutput) {
    AIGraph g;
    auto p = node("p");
    auto fc = int8_dense();
    auto s = node("s");
    g.add_layer(p);
    g.add_layer(fc, {{p, 0}});
    // The successor reads the dense output on two ports; the dense layer is also a graph output.
    g.add_layer(s, {{fc, 0}, {fc, 0}});
    // The dense layer holds the first output slot and s the second. The order is part of the
    // graph's interface, so the replacement must land in slot 0 and not at the end.
    g.set_output_layers(std::vector<LayerOutput>{{fc, 0}, {s, 0}});
    // All 2048 values differ, so any reordering of the weights would show in the comparison below.
    const NdArray weights = NdArray::arange(0, 64 * 32, 1, DType::Float32).reshape({32, 64});
    fc->get_params()[0]->insert_or_assign("values", Value(std::make_shared<NdArray>(weights)));

    // The result is the number of rewrites done. One here and zero in the second run at the end
    // show that the new layers do not match the rewrite again, without which the pass would not
    // settle.
    EXPECT_EQ(run_to_fixed_point(g, AIPassType::OPT_CONVERT_DENSE_CONV2D, standard()), 1);
    // The graph has dropped the layer, but the local shared pointer keeps it alive, so its
    // parameters can still be read further down.
    EXPECT_FALSE(g.contains(fc));
    const AILayerPtr in_reshape = g.get_successor_layers(p.get()).at(0);
    EXPECT_EQ(in_reshape->get_name(), "fc_reshape_input");
    EXPECT_EQ(std::dynamic_pointer_cast<Reshape>(in_reshape)->target_shape().get_values(), (ShapeValues{1, 10, 1, 64}));
    const AILayerPtr conv = g.get_successor_layers(in_reshape.get()).at(0);
    // The convolution takes over the dense layer's name, while the reshapes get names derived from
    // it.
    EXPECT_EQ(conv->get_name(), "fc");
    EXPECT_EQ(conv->get_type_enum(), AILayerType::CONV_2D);
    EXPECT_EQ(conv->get_attribute("num_filters").as_int(), 32);
    EXPECT_EQ(conv->get_shapes(Direction::OUTPUT, Implementation::DL)[0]->get_values(), (ShapeValues{1, 10, 1, 32}));
    const NdArray& w = *conv->get_params()[0]->at("values").as_array();
    // The kernel is (filters, inputs, 1, 1), which is the dense (units, inputs) order with two
    // axes of one added. The values therefore keep their flat order and nothing is transposed.
    EXPECT_EQ(w.shape(), (NdShape{32, 64, 1, 1}));
    EXPECT_EQ(w.to_doubles(), weights.to_doubles());
    // The dense layer's own record is untouched.
    EXPECT_EQ(fc->get_params()[0]->at("values").as_array()->shape(), (NdShape{32, 64}));
    const auto preds_s = g.get_predecessor_layers_with_ports(s.get());
    ASSERT_EQ(preds_s.size(), 2u);
    // Both ports of s must end on the same reshape: one is made per reader, not per edge.
    for (const auto& [layer, order] : preds_s) EXPECT_EQ(layer->get_name(), "fc_reshape_output_0");
    const auto& outs = g.get_output_layers();
    ASSERT_EQ(outs.size(), 2u);
    // The graph output gets a reshape of its own, numbered after the one for s. It restores the
    // three-axis shape, so whoever consumes the output sees no difference.
    EXPECT_EQ(outs[0].first->get_name(), "fc_reshape_output_1");
    EXPECT_EQ(outs[0].first->get_shapes(Direction::OUTPUT, Implementation::DL)[0]->get_values(), (ShapeValues{1, 10, 32}));
    EXPECT_EQ(outs[1].first, s);
    EXPECT_EQ(run_to_fixed_point(g, AIPassType::OPT_CONVERT_DENSE_CONV2D, standard()), 0);
}

// Folding changes the target of the reshape that is already there instead of adding another. That
// is possible only if nobody else depends on its old output shape, so the same graph is tried with
// and without a second reader.
TEST(DenseToConv, AReshapeInFrontIsFoldedOnlyWhenTheDenseLayerIsItsOnlyReader) {
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "own");
        AIGraph g;
        auto src = node("src");
        AILayerPtr r = standard().create_layer([] {
            AILayerDescription d;
            d.name = "r";
            d.layer_type = AILayerType::RESHAPE;
            d.attributes = std::make_shared<ValueMap>();
            d.attributes->insert_or_assign("shape", Value(ShapeValues{1, 10, 64}));
            d.formats.insert_or_assign("in_0", s8());
            d.formats.insert_or_assign("out_0", s8());
            d.shapes.input_dl = {shape({1, 640}, {A::BATCH, A::CH})};
            d.shapes.output_dl = {bhc(1, 10, 64)};
            return d;
        }());
        auto fc = int8_dense();
        auto other = node("other");
        auto after = node("after");
        g.add_layer(src);
        g.add_layer(r, {{src, 0}});
        g.add_layer(fc, {{r, 0}});
        g.add_layer(after, {{fc, 0}});
        if (shared) g.add_layer(other, {{r, 0}});
        // The rewrite is called directly on the layer, without the pass around it. True means that
        // the graph was changed.
        EXPECT_TRUE(fc->optimize(&g, RewriteKind::OPT_CONVERT_DENSE_CONV2D, &standard(), nullptr));
        // Two steps back from the reader: the output reshape, then the convolution. The type is
        // asserted next because everything after it relies on having found the right layer.
        const AILayerPtr conv = g.get_predecessor_layers(g.get_predecessor_layers(after.get()).at(0).get()).at(0);
        ASSERT_EQ(conv->get_type_enum(), AILayerType::CONV_2D);
        const AILayerPtr before = g.get_predecessor_layers(conv.get()).at(0);
        if (shared) {
            EXPECT_EQ(before->get_name(), "fc_reshape_input");
            // The new reshape is put behind r, and r keeps its three-axis target, since the other
            // reader still expects (1, 10, 64).
            EXPECT_EQ(g.get_predecessor_layers(before.get()).at(0), r);
            EXPECT_EQ(std::dynamic_pointer_cast<Reshape>(r)->target_shape().get_values(), (ShapeValues{1, 10, 64}));
        } else {
            // The very same reshape object feeds the convolution. Its target and its recorded
            // output shape must change together, or later shape reads would disagree with the
            // layer.
            EXPECT_EQ(before, r);
            EXPECT_EQ(std::dynamic_pointer_cast<Reshape>(r)->target_shape().get_values(), (ShapeValues{1, 10, 1, 64}));
            EXPECT_EQ(r->get_shapes(Direction::OUTPUT, Implementation::DL)[0]->get_values(), (ShapeValues{1, 10, 1, 64}));
        }
    }
}

// Only the checks are called here, never the rewrites, so the graphs stay as built and the layers
// can be reused from one expectation to the next.
TEST(DenseRewrites, TransposeFoldAndMatrixProductChecks) {
    // No transpose in front: the fold does not apply.
    AIGraph g;
    auto p = node("p");
    auto fc = int8_dense();
    g.add_layer(p);
    g.add_layer(fc, {{p, 0}});
    EXPECT_FALSE(fc->can_be_optimized(&g, RewriteKind::OPT_MERGE_TRANSPOSE_DENSE, nullptr, nullptr, nullptr));
    // A transpose of CH and H feeding only the dense layer: the fold applies, and needs the class.
    AIGraph g2;
    auto t = testing_support::stand_in("t", AILayerType::TRANSPOSE);
    ValueMap remap;
    remap.insert_or_assign("CH", Value(std::string("H")));
    remap.insert_or_assign("H", Value(std::string("CH")));
    t->set_attribute("ir_remapping", Value(remap));
    auto fc2 = int8_dense();
    // The dense layer sees the transposed axes flattened into one channel axis: 10 x 64 = 640.
    fc2->set_shapes({bc(1, 640)}, Direction::INPUT, Implementation::DL);
    g2.add_layer(t);
    g2.add_layer(fc2, {{t, 0}});
    EXPECT_TRUE(fc2->can_be_optimized(&g2, RewriteKind::OPT_MERGE_TRANSPOSE_DENSE, nullptr, nullptr, nullptr));
    // A second reader of the transpose keeps it.
    auto other = node("other");
    // Removing the transpose would now also change what this layer reads.
    g2.add_layer(other, {{t, 0}});
    EXPECT_FALSE(fc2->can_be_optimized(&g2, RewriteKind::OPT_MERGE_TRANSPOSE_DENSE, nullptr, nullptr, nullptr));

    // The matrix-product form: only a channel-first input with an H axis.
    struct Case {
        AIShapePtr in;
        bool expected;
    };
    const std::vector<Case> cases = {
        {bhc(1, 10, 64), false},
        {shape({1, 64, 10}, {A::BATCH, A::CH, A::H}), true},
        {shape({1, 64}, {A::BATCH, A::CH}), false},
    };
    for (const Case& c : cases) {
        // The same layer in the same graph is asked again with a new input shape, so the check
        // must look at the current shapes. (1, 64) puts the channel right after the batch too, but
        // has no H axis and is refused.
        fc->set_shapes({c.in}, Direction::INPUT, Implementation::DL);
        EXPECT_EQ(fc->can_be_optimized(&g, RewriteKind::HELEBES, nullptr, nullptr, nullptr), c.expected) << c.in->str();
    }
}

// The matrix-product form of a dense layer on a channel-first input: the weights, transposed, and
// the bias (zeros without one) become constants at inputs 1 and 2 of a Gemm in the layer's place.
TEST(DenseToGemm, TheWeightsAndBiasBecomeConstantInputsOfAGemm) {
    // Both variants must end with three inputs on the Gemm, so the layer without a bias has to be
    // given one.
    for (const bool use_bias : {true, false}) {
        SCOPED_TRACE(use_bias ? "with bias" : "without bias");
        auto fc = make_dense({.name = "fc", .in = 3, .units = 2, .fin = "f32", .fout = "f32", .fw = "f32",
                              .fb = use_bias ? "f32" : ""});
        // weights[u][i] = 10 u + i: the transpose is visible in every element.
        NdArray w = NdArray::from_doubles({0, 1, 2, 10, 11, 12}, {2, 3}, DType::Float32);
        fc->get_params()[0]->insert_or_assign("values", Value(std::make_shared<NdArray>(w)));
        // Parameter record 1 belongs to the bias and is touched only in the variant that has one.
        if (use_bias)
            fc->get_params()[1]->insert_or_assign(
                "values", Value(std::make_shared<NdArray>(NdArray::from_doubles({0.5, -0.5}, {2}, DType::Float32))));
        // Three features at each of four positions go to two units at the same four positions,
        // with the channel ahead of H in both shapes.
        const AIShapePtr in = shape({1, 3, 4}, {A::BATCH, A::CH, A::H});
        const AIShapePtr out = shape({1, 2, 4}, {A::BATCH, A::CH, A::H});
        fc->set_shapes({in}, Direction::INPUT, Implementation::DL);
        fc->set_shapes({out}, Direction::OUTPUT, Implementation::DL);
        AIGraph g;
        auto p = node("p");
        auto next = node("next");
        g.add_layer(p);
        g.add_layer(fc, {{p, 0}});
        g.add_layer(next, {{fc, 0}});
        ASSERT_TRUE(fc->can_be_optimized(&g, RewriteKind::HELEBES, nullptr, nullptr, nullptr));
        ASSERT_TRUE(fc->optimize(&g, RewriteKind::HELEBES, &standard(), nullptr));

        // The dense layer has been replaced, so the new layer is looked up from its reader. It
        // carries the old name.
        const AILayerPtr gemm = g.get_predecessor_layers(next.get()).at(0);
        EXPECT_EQ(gemm->get_name(), "fc");
        EXPECT_EQ(gemm->get_type_enum(), AILayerType::GEMM);
        // The order is the operand order of the product: data, weights, addend. Swapping the last
        // two would multiply by the bias.
        const auto preds = g.get_predecessor_layers(gemm.get());
        ASSERT_EQ(preds.size(), 3u);
        EXPECT_EQ(preds[0]->get_name(), "p");
        EXPECT_EQ(preds[1]->get_name(), "fc_weights");
        EXPECT_EQ(preds[2]->get_name(), "fc_bias");
        // The rows (0, 1, 2) and (10, 11, 12) become the columns of a (3, 2) array: inputs first,
        // units second.
        EXPECT_EQ(preds[1]->get_params()[0]->at("values").as_array()->to_doubles(),
                  (std::vector<double>{0, 10, 1, 11, 2, 12}));
        EXPECT_EQ(preds[1]->get_params()[0]->at("values").as_array()->shape(), (NdShape{3, 2}));
        const NdArray& bias = *preds[2]->get_params()[0]->at("values").as_array();
        if (use_bias) {
            EXPECT_EQ(bias.to_doubles(), (std::vector<double>{0.5, -0.5}));
        } else {
            // Zeros shaped like the output without its batch.
            EXPECT_EQ(bias.shape(), (NdShape{2, 4}));
            EXPECT_EQ(bias.to_doubles(), std::vector<double>(8, 0.0));
        }
        // Weights and bias are now outputs of other layers, so the Gemm must not go on listing
        // formats for parameters it no longer holds.
        EXPECT_FALSE(gemm->get_formats().contains("weights"));
        EXPECT_FALSE(gemm->get_formats().contains("bias"));
        for (const char* key : {"alpha", "beta"}) EXPECT_EQ(gemm->get_attribute(key).as_double(), 1.0) << key;
        // The constant is stored already transposed. A flag set here would turn it back.
        for (const char* key : {"transa", "transb"}) EXPECT_EQ(gemm->get_attribute(key).as_int(), 0) << key;
        EXPECT_EQ(gemm->get_shapes(Direction::OUTPUT).at(0)->get_values(), out->get_values());
    }
}

}  // namespace

namespace {

// src -> transpose (H <-> CH of (1, a=2, b=3)) -> dense of 6 inputs, 2 units, weights 0..11.
struct Fold {
    AIGraph g;
    std::shared_ptr<StandInLayer> src = node("src");
    // A real transpose made by the factory, because these tests run the rewrite itself and not
    // only its check.
    AILayerPtr t;
    std::shared_ptr<Dense> fc = make_dense({.name = "fc", .in = 6, .units = 2});
    // The argument becomes the transpose's original layer type. Passing "Reshape" marks one that
    // was born from a reshape, which the fold treats differently when another transpose stands
    // before it.
    explicit Fold(std::optional<std::string> original = std::nullopt) {
        AILayerDescription d;
        d.name = "t";
        d.layer_type = AILayerType::TRANSPOSE;
        d.original_layer_type = std::move(original);
        d.attributes = std::make_shared<ValueMap>();
        ValueMap remap;
        remap.insert_or_assign("BATCH", Value("BATCH"));
        remap.insert_or_assign("H", Value("CH"));
        remap.insert_or_assign("CH", Value("H"));
        d.attributes->insert_or_assign("ir_remapping", Value(remap));
        d.attributes->insert_or_assign("transpose_shape_map", Value(false));
        t = standard().create_layer(std::move(d));
        // Input and output shapes are both set by hand and must agree with the swap: (1, 2, 3)
        // becomes (1, 3, 2). The 2 x 3 = 6 elements match the six inputs of the dense layer.
        t->set_shapes({shape({1, 2, 3}, {A::BATCH, A::H, A::CH})}, Direction::INPUT, Implementation::DL);
        t->set_shapes({shape({1, 3, 2}, {A::BATCH, A::H, A::CH})}, Direction::OUTPUT, Implementation::DL);
        std::vector<std::int64_t> w(12);
        // Each weight equals its own flat position, so after a rewrite a value tells where it came
        // from. Unit 0 holds 0 to 5 and unit 1 holds 6 to 11.
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::int64_t(i);
        fc->get_params()[0]->insert_or_assign(
            "values", Value(std::make_shared<NdArray>(NdArray::from_int64s(w, {2, 6}, DType::Float32))));
        g.add_layer(src);
        g.add_layer(t, {{src, 0}});
        g.add_layer(fc, {{t, 0}});
    }
    // Looks the record up on each call, so it shows the weights after a rewrite even if the array
    // was replaced.
    std::vector<std::int64_t> weights() const { return fc->get_params()[0]->at("values").as_array()->to_int64s(); }
};

}  // namespace

// The exchange moves input index p*b + q to q*a + p: each row of output-channel-first weights
// takes its old columns 0, 3, 1, 4, 2, 5 (numpy: w.reshape(2, 2, 3).transpose(0, 2, 1)).
TEST(DenseRewrites, TransposeFoldReordersTheWeightsAndDropsTheTranspose) {
    Fold f;
    ASSERT_TRUE(f.fc->can_be_optimized(&f.g, RewriteKind::OPT_MERGE_TRANSPOSE_DENSE, nullptr, nullptr, nullptr));
    ASSERT_TRUE(f.fc->optimize(&f.g, RewriteKind::OPT_MERGE_TRANSPOSE_DENSE, &standard(), nullptr));
    EXPECT_EQ(f.weights(), (std::vector<std::int64_t>{0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11}));
    EXPECT_EQ(f.fc->get_params()[0]->at("values").as_array()->shape(), (NdShape{2, 6}));
    EXPECT_EQ(f.g.get_predecessor_layers(f.fc.get()).at(0), f.src);
    EXPECT_FALSE(f.g.contains(f.t));
    // With the transpose gone the source is the direct producer, so the fold cannot apply a second
    // time.
    EXPECT_FALSE(f.fc->can_be_optimized(&f.g, RewriteKind::OPT_MERGE_TRANSPOSE_DENSE, nullptr, nullptr, nullptr));

    // A reshape-born transpose behind another transpose is left alone.
    Fold behind("Reshape");
    AILayerPtr first = standard().create_layer([] {
        AILayerDescription d;
        d.name = "first";
        d.layer_type = AILayerType::TRANSPOSE;
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("transpose_shape_map", Value(false));
        return d;
    }());
    // The old edge is cut first, so that input 0 of the transpose is free when the new one is
    // connected in front of it.
    behind.g.remove_layer_edge(behind.src.get(), behind.t.get());
    behind.g.add_layer(first, {{behind.src, 0}});
    behind.g.add_edge(first, behind.t, 0, 0);
    // The rewrite is called without asking the check first, so it must refuse by itself, returning
    // false and leaving the graph alone.
    EXPECT_FALSE(behind.fc->optimize(&behind.g, RewriteKind::OPT_MERGE_TRANSPOSE_DENSE, &standard(), nullptr));
    // A fold would put another value at position 1, so finding the 1 still there shows that the
    // weights were not reordered.
    EXPECT_EQ(behind.weights()[1], 1);
    EXPECT_TRUE(behind.g.contains(behind.t));

    // Weights that do not hold a*b inputs per unit are refused before any change.
    Fold wrong;
    // Only the recorded input shape of the transpose is changed. Two units with 2 x 4 inputs would
    // need 16 weights, but the layer has 12.
    wrong.t->set_shapes({shape({1, 2, 4}, {A::BATCH, A::H, A::CH})}, Direction::INPUT, Implementation::DL);
    EXPECT_EQ(message_of<ValueError>(
                  [&] { wrong.fc->optimize(&wrong.g, RewriteKind::OPT_MERGE_TRANSPOSE_DENSE, &standard(), nullptr); }),
              "Dense fc: 12 weights cannot be read as 2 x 4 x 2");
    // The error must come before the first change: weights in their old order and the transpose
    // still in the graph, so the failed call leaves no half-rewritten model.
    EXPECT_EQ(wrong.weights()[1], 1);
    EXPECT_TRUE(wrong.g.contains(wrong.t));
}
