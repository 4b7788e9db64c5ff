// The input layer's side of the layout transposes: which inputs the user hands channel first,
// and the transpose an input puts behind itself (shapes in both views, axis remapping, edges).
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/input_layer.hpp"
#include "irs/objects/layers/transpose/transpose.hpp"

namespace unity_test_input_transpose {

using namespace corvane;

namespace {

using A = AIShapeMap;

// The map names the axes by position: the first entry belongs to the first value, and so on.
AIShapePtr shape(ShapeValues v, ShapeMap m) { return std::make_shared<AIShape>(std::move(v), std::move(m)); }

// Returns a new object per call. The input helper calls it twice, so its model format and code
// format are equal in value but differ in address, and the pointer checks further down can tell
// which one was passed on.
AIFormatPtr q8() {
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{0.5}, std::vector<AIZeroPoint>{-3},
                                      AIQuantizerType::UNIFORM);
}

// An input of model-view shape `dl` and code-view shape `c`, with int8 formats.
AILayerPtr input(const std::string& name, AIShapePtr dl, AIShapePtr c) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::INPUT;
    d.original_id = 0;
    d.shapes.output_dl = {dl};
    d.formats.insert_or_assign("out_0", q8());
    auto layer = make_layer<Input>(std::move(d));
    // The description carries the model view alone; the code-view format and shape are added once
    // the layer exists. add_input_transpose needs that code-view shape and refuses an input with
    // consumers that has none.
    layer->set_format("c_out_0", q8());
    layer->set_shapes(ShapeList{c}, Direction::OUTPUT, Implementation::C);
    return layer;
}

// Another Input serves as the consumer, since these tests look at its edges, name and id and don't
// compute its shapes. The id 0 set here is overwritten where ids matter.
AILayerPtr consumer(const std::string& name) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::INPUT;
    d.original_id = 0;
    d.shapes.output_dl = {shape({1}, {A::CH})};
    return make_layer<Input>(std::move(d));
}

}  // namespace

// An explicit option decides first: chlast gives false even for a channel-first model. With the
// option unset, the model's own layout decides, unless the graph records that the model already
// transposes this input. Whatever the option, an input whose data order wouldn't change gets no
// transpose.
TEST(InputTranspose, WhichInputsTheUserHandsChannelFirst) {
    struct Case {
        const char* what;
        AIShapePtr dl, c;
        const char* option;  // generate.inputs_ch_position, null: unset
        bool moved_by_model;  // the graph's original-transpose record for the input
        bool expected;
    };
    const auto hwc = shape({1, 8, 6, 3}, {A::BATCH, A::H, A::W, A::CH});
    const auto c_hwc = shape({8, 6, 3}, {A::H, A::W, A::CH});
    const auto chw = shape({1, 3, 8, 6}, {A::BATCH, A::CH, A::H, A::W});
    // The last rows are the degenerate ones. For 8 x 6 x 1, moving a channel of one element leaves
    // the data order as it was, and for 1 x 1 x 5 a single axis holds more than one element, so
    // there is nothing to reorder. The 4 x 3 row has two such axes and does need the move.
    const Case cases[] = {
        {"channel-last model, chfirst", hwc, c_hwc, "chfirst", false, true},
        {"channel-last model, chlast", hwc, c_hwc, "chlast", false, false},
        {"channel-last model, unset", hwc, c_hwc, nullptr, false, false},
        {"channel-last model moved by the model itself, unset", hwc, c_hwc, nullptr, true, false},
        {"channel-first model, unset", chw, c_hwc, nullptr, false, true},
        {"channel-first model moved by the model itself, unset", chw, c_hwc, nullptr, true, false},
        {"channel-first model, chlast", chw, c_hwc, "chlast", false, false},
        {"rank 3 (height, channels), chfirst", shape({1, 4, 3}, {A::BATCH, A::H, A::CH}), shape({4, 3}, {A::H, A::CH}),
         "chfirst", false, true},
        {"one channel", shape({1, 8, 6, 1}, {A::BATCH, A::H, A::W, A::CH}), shape({8, 6, 1}, {A::H, A::W, A::CH}),
         "chfirst", false, false},
        {"one axis above one element", shape({1, 1, 1, 5}, {A::BATCH, A::H, A::W, A::CH}),
         shape({1, 1, 5}, {A::H, A::W, A::CH}), "chfirst", false, false},
        {"no height axis", shape({1, 10}, {A::BATCH, A::CH}), shape({10}, {A::CH}), "chfirst", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the layer, which is handed its address, so that it is destroyed after
        // the layer.
        Context context;
        if (c.option) context.set_option("generate.inputs_ch_position", std::string(c.option));
        auto x = input("x", c.dl, c.c);
        x->set_context(&context);
        AIGraph graph;
        graph.add_layer(x);
        // The list has one entry because x is the graph's one input.
        graph.set_original_transpose_inputs({c.moved_by_model});
        EXPECT_EQ(x->to_add_transpose_layer(0), c.expected);
    }
}

TEST(InputTranspose, TheInputDeliversTheUsersLayoutAndTheTransposeTheConsumersOne) {
    struct Case {
        const char* what;
        AIShapePtr dl, c;
        // The two views name their axes differently. The model view says CH for the axis that is
        // now first, while the code view keeps the names H, W, CH by position, so a user shape of
        // 5, 3, 4 has H = 5, W = 3 and CH = 4 there.
        AIShapePtr user_dl, user_c;
        // Read with the code view's positional names. In the 4-axis case the output's H (3) reads
        // the input's W (3), its W (4) reads CH (4), and its CH (5) reads H (5). The batch axis
        // takes no part.
        AxisMapping remapping;  // output axis <- input axis
    };
    // In the last case the model is already channel first, so its model-view shape stays the same
    // on both sides of the transpose and the code view alone is reordered.
    const Case cases[] = {
        {"4 axes", shape({1, 3, 4, 5}, {A::BATCH, A::H, A::W, A::CH}), shape({3, 4, 5}, {A::H, A::W, A::CH}),
         shape({1, 5, 3, 4}, {A::BATCH, A::CH, A::H, A::W}), shape({5, 3, 4}, {A::H, A::W, A::CH}),
         {{A::H, A::W}, {A::W, A::CH}, {A::CH, A::H}}},
        {"3 axes", shape({1, 4, 3}, {A::BATCH, A::H, A::CH}), shape({4, 3}, {A::H, A::CH}),
         shape({1, 3, 4}, {A::BATCH, A::CH, A::H}), shape({3, 4}, {A::H, A::CH}), {{A::H, A::CH}, {A::CH, A::H}}},
        {"5 axes", shape({1, 2, 3, 4, 5}, {A::BATCH, A::H, A::W, A::D, A::CH}),
         shape({2, 3, 4, 5}, {A::H, A::W, A::D, A::CH}), shape({1, 5, 2, 3, 4}, {A::BATCH, A::CH, A::H, A::W, A::D}),
         shape({5, 2, 3, 4}, {A::H, A::W, A::D, A::CH}), {{A::H, A::W}, {A::W, A::D}, {A::D, A::CH}, {A::CH, A::H}}},
        {"already channel first in the model", shape({1, 5, 3, 4}, {A::BATCH, A::CH, A::H, A::W}),
         shape({3, 4, 5}, {A::H, A::W, A::CH}), shape({1, 5, 3, 4}, {A::BATCH, A::CH, A::H, A::W}),
         shape({5, 3, 4}, {A::H, A::W, A::CH}), {{A::H, A::W}, {A::W, A::CH}, {A::CH, A::H}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Context context;
        auto x = input("x", c.dl, c.c);
        x->set_context(&context);
        auto a = consumer("a"), b = consumer("x_Transpose");  // b's name is taken: the new layer's differs
        AIGraph graph;
        graph.add_layer(x);
        graph.add_layer(a, {{x, 0}});
        graph.add_layer(b, {{x, 0}});
        // x is made a network output as well as a source for a and b, so the test also covers the
        // output list: the entry for x has to move to the transpose, and the entry for a has to
        // stay.
        graph.set_output_layers(std::vector<LayerOutput>{{x, 0}, {a, 0}});
        EXPECT_EQ(x->add_input_transpose(&graph, nullptr), &graph);

        ASSERT_EQ(graph.size(), 4u);
        const auto after = graph.get_successor_layers(x);
        // Both old edges of x must be gone, leaving the transpose as its one reader. The assertion
        // also guards the index below.
        ASSERT_EQ(after.size(), 1u);
        const AILayerPtr t = after[0];
        EXPECT_EQ(t->get_type_enum(), AILayerType::TRANSPOSE);
        EXPECT_EQ(t->get_name(), "x_Transpose_2");
        // The new layer takes over the context of the input it was made for.
        EXPECT_EQ(t->_context(), &context);
        // Every consumer and the network output now read the transpose, on the same ports.
        EXPECT_EQ(graph.get_successor_layers(t), (std::vector<AILayerPtr>{a, b}));
        EXPECT_EQ(graph.get_edge_order(t, a), (std::vector<EdgeOrder>{{0, 0}}));
        EXPECT_EQ(graph.get_output_layers(), (std::vector<LayerOutput>{{t, 0}, {a, 0}}));

        // The input now has the user's shapes, the transpose reads exactly those, and its output
        // has the shapes x had before. The consumers therefore see no change in either view.
        EXPECT_EQ(*x->get_shapes(Direction::OUTPUT, Implementation::DL).at(0), *c.user_dl);
        EXPECT_EQ(*x->get_shapes(Direction::OUTPUT, Implementation::C).at(0), *c.user_c);
        EXPECT_EQ(*t->get_shapes(Direction::INPUT, Implementation::DL).at(0), *c.user_dl);
        EXPECT_EQ(*t->get_shapes(Direction::INPUT, Implementation::C).at(0), *c.user_c);
        EXPECT_EQ(*t->get_shapes(Direction::OUTPUT, Implementation::DL).at(0), *c.dl);
        EXPECT_EQ(*t->get_shapes(Direction::OUTPUT, Implementation::C).at(0), *c.c);
        const AxisMapping got = axis_mapping_of(t->get_attribute("c_remapping"));
        EXPECT_TRUE(same_mapping(got, c.remapping)) << mapping_text(got);
        // Each output axis has the size of the input axis it reads.
        for (const auto& [to, from] : got) EXPECT_EQ(c.c->get_value(to), c.user_c->get_value(from)) << ai_enum_name(to);
        EXPECT_EQ(t->get_attribute("transpose_shape_map"), Value(false));
        EXPECT_EQ(t->get_attribute("switch_channel_position"), Value(true));
        // Reordering changes no value, so the formats are shared by pointer: the model ports take
        // the object of out_0 and the code ports that of c_out_0.
        for (const char* port : {"in_0", "out_0"}) EXPECT_EQ(t->get_format(port), x->get_format("out_0"));
        for (const char* port : {"c_in_0", "c_out_0"}) EXPECT_EQ(t->get_format(port), x->get_format("c_out_0"));
    }
}

// The transpose is a step of the model node that reads the input: it carries the input's model
// id (an import gives an input the id of the first node reading it), or else the lowest id of the
// nodes reading it, never a fixed id that names another node.
TEST(InputTranspose, TheTransposeCarriesTheModelIdOfTheNodeReadingTheInput) {
    struct Case {
        const char* what;
        std::optional<std::int64_t> input_id, first_id, second_id, expected;
    };
    // With no id on the input, readers 9 and 6 give 6. A reader without an id has to be skipped,
    // not compared: an empty optional orders below any number, so a plain minimum over empty and 2
    // would come out empty instead of 2.
    const Case cases[] = {
        {"the input's own id", 4, 9, 6, 4},
        {"an input without one: the lowest id reading it", std::nullopt, 9, 6, 6},
        {"one reader without an id", std::nullopt, std::nullopt, 2, 2},
        {"no id anywhere", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Context context;
        auto x = input("x", shape({1, 3, 4, 5}, {A::BATCH, A::H, A::W, A::CH}), shape({3, 4, 5}, {A::H, A::W, A::CH}));
        // Replaces the 0 set by the helper, which would otherwise count as the input's own id and
        // win in each case.
        x->set_original_id(c.input_id);
        x->set_context(&context);
        auto a = consumer("a"), b = consumer("b");
        a->set_original_id(c.first_id);
        b->set_original_id(c.second_id);
        AIGraph graph;
        graph.add_layer(x);
        graph.add_layer(a, {{x, 0}});
        graph.add_layer(b, {{x, 0}});
        x->add_input_transpose(&graph, nullptr);
        const auto after = graph.get_successor_layers(x);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0]->get_type_enum(), AILayerType::TRANSPOSE);
        EXPECT_EQ(after[0]->get_original_id(), c.expected);
    }
}

TEST(InputTranspose, ACodeViewThatIsNotChannelLastIsRefusedBeforeAnyChange) {
    Context context;
    // The sizes are those of a channel-first tensor and the axis names say so too, unlike the user
    // shapes above, which keep the H, W, CH naming.
    auto x = input("x", shape({1, 3, 4, 5}, {A::BATCH, A::H, A::W, A::CH}), shape({5, 3, 4}, {A::CH, A::H, A::W}));
    x->set_context(&context);
    auto a = consumer("a");
    AIGraph graph;
    graph.add_layer(x);
    graph.add_layer(a, {{x, 0}});
    try {
        x->add_input_transpose(&graph, nullptr);
        FAIL() << "accepted";
    } catch (const AssertionError& e) {
        EXPECT_EQ(e.message(), "Input x: the code view (CH: 5, H: 3, W: 4) is not channel last");
    }
    EXPECT_EQ(graph.size(), 2u);
    EXPECT_EQ(graph.get_successor_layers(x), std::vector<AILayerPtr>{a});
    // The shape is checked along with the edges, because a successful call would have rewritten it
    // to the user's layout.
    EXPECT_EQ(*x->get_shapes(Direction::OUTPUT, Implementation::C).at(0), AIShape({5, 3, 4}, {A::CH, A::H, A::W}));
}

}  // namespace unity_test_input_transpose
