// The gather layers on small graphs: output shapes against numpy's take and tuple indexing, the
// output format (the data's, whatever order the producers come in), the C check's refusals
// (which leave no C format or shape behind), the batch rewrite of a gather along the batch, the
// replacement of a strided slice with steps by gathers, a GatherND of single coordinates turned
// into a Gather, and the zero data input a TFLite scatter gets.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/gather/gather.hpp"
#include "irs/objects/layers/slice/slice.hpp"
#include "irs/objects/samples_axis.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/python_script.hpp"
#include "utilities/nd_array.hpp"

namespace unity_test_gather {

using namespace corvane;
using testing_support::message_of;

namespace {

const ShapeMap BHWC{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH};

AILayerPtr make(AILayerType type, ValueMap attributes, const std::string& name = "g",
                std::optional<std::string> original = std::nullopt) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = type;
    d.original_layer_type = std::move(original);
    d.attributes = std::make_shared<ValueMap>(std::move(attributes));
    return AILayerFactory::standard().create_layer(std::move(d));
}

AILayerPtr gather(std::int64_t axis, std::optional<std::string> original = std::string("GATHER")) {
    ValueMap a;
    a.insert_or_assign("orig_axis", Value(axis));
    return make(AILayerType::GATHER, std::move(a), "g", std::move(original));
}

std::string sizes(const AIShape& s) { return fmt::format("{}", fmt::join(s.get_values(), ",")); }

AIShapePtr shape(ShapeValues v, ShapeMap m) { return std::make_shared<AIShape>(std::move(v), std::move(m)); }

}  // namespace

TEST(GatherLayer, OutputShapesAreNumpys) {
    struct Case {
        std::int64_t axis;
        ShapeValues indices;
        std::string label;
    };
    const std::vector<Case> cases = {
        {1, {5}, "H"}, {2, {2, 3}, "W"}, {-1, {4}, "CH"}, {3, {}, "CH"}, {-3, {1, 2}, "H"}, {0, {2}, "BATCH"},
    };
    std::string script = "import numpy as np\nx = np.zeros((1, 6, 5, 4))\n";
    for (const auto& c : cases)
        script += fmt::format("print(','.join(str(d) for d in np.take(x, np.zeros(({}), dtype=int), axis={}).shape))\n",
                              c.indices.empty() ? "" : fmt::format("{},", fmt::join(c.indices, ",")), c.axis);
    const auto ref = testing_support::python_script("gather_shapes", script);
    if (!ref || ref->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(ref->out);
    for (const auto& c : cases) {
        std::string want;
        std::getline(lines, want);
        SCOPED_TRACE(fmt::format("axis {} indices [{}]", c.axis, fmt::join(c.indices, ",")));
        auto g = gather(c.axis);
        ShapeMap imap;
        for (std::size_t i = 0; i < c.indices.size(); ++i) imap.push_back(i + 1 == c.indices.size() ? AIShapeMap::CH : AIShapeMap::H);
        const auto r = g->compute_shapes(nullptr, {shape({1, 6, 5, 4}, BHWC), shape(c.indices, imap)}, std::nullopt);
        ASSERT_EQ(r.output_shapes.size(), 1u);
        EXPECT_EQ(sizes(*r.output_shapes[0]), want);
        EXPECT_EQ(g->get_attribute("axis").as_string(), c.label);
    }
    // An axis outside the data's rank is the model's fault, said by name.
    EXPECT_EQ(message_of<InvalidModelError>([] {
                  gather(4)->compute_shapes(nullptr, {shape({1, 6, 5, 4}, BHWC), shape({2}, {AIShapeMap::CH})},
                                            std::nullopt);
              }),
              "Gather g: axis 4 is outside the data's 4 dimensions");
    EXPECT_EQ(message_of<InvalidModelError>([] {
                  gather(-5)->compute_shapes(nullptr, {shape({1, 6, 5, 4}, BHWC), shape({2}, {AIShapeMap::CH})},
                                             std::nullopt);
              }),
              "Gather g: axis -5 is outside the data's 4 dimensions");
}

TEST(GatherLayer, GatherNdShapesAreNumpysTupleIndexing) {
    struct Case {
        ShapeValues data, indices;
        std::string want;
    };
    struct BatchCase {
        ShapeValues data, indices;
        std::string want;
        std::int64_t batch_dims = 0;
    };
    // The ONNX shapes: the batch axes, the indices' others but the last, the data's axes the
    // tuples leave.
    const std::vector<BatchCase> cases = {
        {{2, 3, 4}, {2, 3}, "2"},         {{2, 3, 4}, {1, 2}, "1,4"},        {{2, 3, 4}, {3, 2, 1}, "3,2,3,4"},
        {{2, 3, 4}, {2, 1}, "2,4", 1},    {{2, 3, 4}, {2, 5, 2}, "2,5", 1}, {{2, 3, 4, 5}, {2, 3, 1}, "2,3,5", 2},
    };
    for (const auto& c : cases) {
        ValueMap a;
        if (c.batch_dims) a.insert_or_assign("batch_dims", Value(c.batch_dims));
        auto g = make(AILayerType::GATHER_ND, std::move(a));
        ShapeMap dmap = AIShape::build_shape_map(true, true, c.data.size());
        ShapeMap imap = AIShape::build_shape_map(false, true, c.indices.size());
        const auto r = g->compute_shapes(nullptr, {shape(c.data, dmap), shape(c.indices, imap)}, std::nullopt);
        EXPECT_EQ(sizes(*r.output_shapes.at(0)), c.want);
    }
    // Folded values within batches: numpy's x[b][tuple(i[b].T)] for each batch b of
    // x = arange(24).reshape(2, 3, 4), i = [[[2, -1]], [[0, 1]]] (ONNX negatives).
    {
        ValueMap a;
        a.insert_or_assign("batch_dims", Value(std::int64_t{1}));
        a.insert_or_assign("negative_from_end", Value(true));
        auto g = make(AILayerType::GATHER_ND, std::move(a));
        std::vector<float> data(24);
        for (int k = 0; k < 24; ++k) data[k] = float(k);
        const auto values = AILayer::ValueArrays{
            std::make_shared<NdArray>(NdArray::from_values(data, NdShape{2, 3, 4}, DType::Float32)),
            std::make_shared<NdArray>(NdArray::from_values(std::vector<std::int32_t>{2, -1, 0, 1}, NdShape{2, 1, 2},
                                                           DType::Int32))};
        const auto got = g->compute_out_values({}, values, {});
        ASSERT_TRUE(got && got->at(0));
        EXPECT_EQ(got->at(0)->shape(), (NdShape{2, 1}));
        EXPECT_EQ(got->at(0)->to_int64s(), (std::vector<std::int64_t>{11, 13}));
    }
    EXPECT_EQ(message_of<InvalidModelError>([] {
                  ValueMap a;
                  a.insert_or_assign("batch_dims", Value(std::int64_t{1}));
                  make(AILayerType::GATHER_ND, std::move(a))
                      ->compute_shapes(nullptr,
                                       {shape({2, 3}, {AIShapeMap::BATCH, AIShapeMap::CH}),
                                        shape({3, 1}, {AIShapeMap::H, AIShapeMap::CH})},
                                       std::nullopt);
              }),
              "GatherND g: batch axis 0 is 3 in the indices and 2 in the data (BATCH: 2, CH: 3)");
    EXPECT_EQ(message_of<InvalidModelError>([] {
                  make(AILayerType::GATHER_ND, {})
                      ->compute_shapes(nullptr, {shape({2, 3}, {AIShapeMap::BATCH, AIShapeMap::CH}), shape({1, 3}, {AIShapeMap::H, AIShapeMap::CH})},
                                       std::nullopt);
              }),
              "GatherND g: index tuples of 3 coordinates over data (BATCH: 2, CH: 3)");
}

TEST(GatherLayer, TheOutputTakesTheDataFormatWhateverTheProducerOrder) {
    const auto s8 = std::make_shared<AIFormat>(AIFormatType::SIGNED, 8);
    s8->set_scale({0.5});
    s8->set_zero({AIZeroPoint(3)});
    const auto s32 = std::make_shared<AIFormat>(AIFormatType::SIGNED, 32);
    auto source = [](const std::string& name, const AIFormatPtr& f) {
        AILayerDescription d;
        d.name = name;
        d.layer_type = AILayerType::INPUT;
        d.formats.insert_or_assign("out_0", f);
        return AILayerFactory::standard().create_layer(std::move(d));
    };
    // The indices' producer is listed first: the base rule would give the output their format. The
    // gathers and ScatterElements share the rule.
    for (const AILayerType type : {AILayerType::GATHER, AILayerType::GATHER_ND, AILayerType::GATHER_ELEMENTS,
                                   AILayerType::SCATTER_ELEMENTS}) {
        SCOPED_TRACE(static_cast<int>(type));
        AIGraph graph;
        auto idx = source("idx", s32), data = source("data", s8);
        ValueMap a;
        if (type != AILayerType::GATHER_ND) a.insert_or_assign("orig_axis", Value(std::int64_t{1}));
        auto g = make(type, std::move(a));
        graph.add_layer(idx, {});
        graph.add_layer(data, {});
        graph.add_layer(g, {});
        graph.add_edge(idx.get(), g.get(), 0, 1);
        graph.add_edge(data.get(), g.get(), 0, 0);
        const AIFormatMap f = g->compute_formats(graph);
        EXPECT_EQ(*f.at("out_0"), *s8);
        EXPECT_EQ(*f.at("in_1"), *s32);
        EXPECT_FALSE(g->compute_formats(graph, true).contains("out_0"));
    }
}

TEST(GatherLayer, ElementsIndicesThatDoNotFitTheDataAreTheModelsFault) {
    // GatherElements' output takes the indices' shape, ScatterElements' the data's; indices (and
    // updates) of another rank or shape, longer than the data off the axis, or an axis outside the
    // data's rank are refused by name.
    struct Case {
        AILayerType type;
        std::int64_t axis;
        ShapeValues indices, updates;
        std::string error;  // empty: accepted
    };
    const ShapeValues data{4, 3};
    const std::vector<Case> cases = {
        {AILayerType::GATHER_ELEMENTS, 0, {6, 2}, {}, ""},
        {AILayerType::GATHER_ELEMENTS, -1, {4, 5}, {}, ""},
        {AILayerType::GATHER_ELEMENTS, 2, {4, 3}, {}, "GatherElements e: axis 2 is outside the data's 2 dimensions"},
        {AILayerType::GATHER_ELEMENTS, -3, {4, 3}, {}, "GatherElements e: axis -3 is outside the data's 2 dimensions"},
        {AILayerType::GATHER_ELEMENTS, 0, {12}, {}, "GatherElements e: indices of rank 1 for data of rank 2"},
        {AILayerType::GATHER_ELEMENTS, 0, {2, 4}, {}, "GatherElements e: the indices [2, 4] exceed the data [4, 3] on dimension 1"},
        {AILayerType::SCATTER_ELEMENTS, 1, {2, 3}, {2, 3}, ""},
        {AILayerType::SCATTER_ELEMENTS, -2, {2, 2}, {2, 2}, ""},
        {AILayerType::SCATTER_ELEMENTS, 2, {2, 3}, {2, 3}, "ScatterElements e: axis 2 is outside the data's 2 dimensions"},
        {AILayerType::SCATTER_ELEMENTS, 0, {2, 3}, {2, 2}, "ScatterElements e: updates [2, 2] for indices [2, 3]: they must share one shape"},
        {AILayerType::SCATTER_ELEMENTS, 1, {5, 1}, {5, 1}, "ScatterElements e: the indices [5, 1] exceed the data [4, 3] on dimension 0"},
    };
    const ShapeMap hw{AIShapeMap::H, AIShapeMap::W};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} axis {} indices [{}]", c.type == AILayerType::GATHER_ELEMENTS ? "gather" : "scatter",
                                 c.axis, fmt::join(c.indices, ",")));
        ValueMap a;
        a.insert_or_assign("orig_axis", Value(c.axis));
        auto e = make(c.type, std::move(a), "e");
        const ShapeMap imap = c.indices.size() == 1 ? ShapeMap{AIShapeMap::CH} : hw;
        ShapeList ins{shape(data, hw), shape(c.indices, imap)};
        if (c.type == AILayerType::SCATTER_ELEMENTS) ins.push_back(shape(c.updates, hw));
        if (!c.error.empty()) {
            EXPECT_EQ(message_of<InvalidModelError>([&] { e->compute_shapes(nullptr, ins, std::nullopt); }), c.error);
            continue;
        }
        const auto r = e->compute_shapes(nullptr, ins, std::nullopt);
        ASSERT_EQ(r.output_shapes.size(), 1u);
        EXPECT_EQ(sizes(*r.output_shapes[0]),
                  fmt::format("{}", fmt::join(c.type == AILayerType::GATHER_ELEMENTS ? c.indices : data, ",")));
    }
}

TEST(GatherLayer, RefusalsOfTheCCheckLeaveNoCViewBehind) {
    const auto f32 = AIFormat::get_default_float32();
    const auto s32 = std::make_shared<AIFormat>(AIFormatType::SIGNED, 32);
    auto q = [](double scale, int zero) {
        auto f = std::make_shared<AIFormat>(AIFormatType::SIGNED, 8);
        f->set_scale({scale});
        f->set_zero({AIZeroPoint(zero)});
        return f;
    };
    struct Case {
        std::int64_t axis;
        ShapeValues data;
        AIFormatPtr in, idx, out;
        std::string said;
        ShapeMap map = BHWC;
    };
    const std::vector<Case> cases = {
        {0, {1, 6, 5, 4}, f32, s32, f32,
         "Gather with axis dimension != H, W or CH is not supported: g gathers its data (BATCH: 1, H: 6, W: 5, CH: 4) "
         "along BATCH"},
        // A depth behind a height is no outer axis of the code's buffer (the channels in front
        // would be: the code moves them last).
        {2, {1, 3, 2, 4, 5}, f32, s32, f32,
         "Gather with axis dimension != H, W or CH is not supported: g gathers its data (BATCH: 1, H: 3, D: 2, W: 4, "
         "CH: 5) along D, which stands behind its H axis: only the batch, the channels and the outer axes the tensor's "
         "n holds may stand in front of an outer axis gathered",
         {AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::D, AIShapeMap::W, AIShapeMap::CH}},
        {1, {1, 6, 5, 4}, q(0.5, 3), s32, q(0.25, 3),
         "Gather g: the data format (SIGNED, 8 bit, C Size: 8 bits Scales: [0.5] Zeros: [3]) and the output format "
         "(SIGNED, 8 bit, C Size: 8 bits Scales: [0.25] Zeros: [3]) differ; moving the codes would change their values"},
        {1, {1, 6, 5, 4}, f32, f32, f32,
         "Gather g: indices of format (FLOAT, 32 bit, C Size: 32 bits) (32- or 64-bit integers only)"},
        {1, {2, 6, 5, 4}, f32, s32, f32,
         "Gather g: the BATCH axis of its data (BATCH: 2, H: 6, W: 5, CH: 4) has no place in the kernel's (n, h, w, ch) "
         "tensors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        auto g = gather(c.axis);
        const AIShapePtr data = shape(c.data, c.map), idx = shape({3}, {AIShapeMap::CH});
        const auto r = g->compute_shapes(nullptr, {data, idx}, std::nullopt);
        g->set_shapes({data, idx}, Direction::INPUT);
        g->set_shapes(r.output_shapes, Direction::OUTPUT);
        g->set_format("in_0", c.in);
        g->set_format("in_1", c.idx);
        g->set_format("out_0", c.out);
        EXPECT_EQ(message_of<NotImplementedError>([&] { g->check_c_implementation(nullptr, nullptr); }),
                  c.said);
        EXPECT_FALSE(g->has_format("c_out_0"));
        EXPECT_FALSE(g->is_attribute("c_axis"));
        EXPECT_TRUE(g->get_shapes(Direction::OUTPUT, Implementation::C).empty());
    }
}

TEST(GatherLayer, TheBatchRewriteKeepsAGatherAlongTheBatch) {
    // Moving the label to the next axis would gather along H instead: the axis stays, and the C
    // check refuses it by name.
    AIGraph graph;
    auto g = gather(0);
    graph.add_layer(g, {});
    const AIShapePtr data = shape({1, 2, 3, 4}, BHWC), idx = shape({1, 5}, {AIShapeMap::BATCH, AIShapeMap::CH});
    const auto r = g->compute_shapes(&graph, {data, idx}, std::nullopt);
    g->set_shapes({data, idx}, Direction::INPUT);
    g->set_shapes(r.output_shapes, Direction::OUTPUT);
    EXPECT_FALSE(g->optimize(&graph, RewriteKind::OPT_ADD_BATCH_ONE, &AILayerFactory::standard(), nullptr));
    EXPECT_EQ(g->get_attribute("axis").as_string(), "BATCH");
    // Along H, indices of a batch other than 1 keep their sizes under a new batch of one (as
    // their constant producer becomes), and the output keeps the model's shape.
    auto h = gather(1);
    AIGraph other;
    other.add_layer(h, {});
    const AIShapePtr i3 = shape({3}, {AIShapeMap::BATCH});
    const auto r3 = h->compute_shapes(&other, {data, i3}, std::nullopt);
    h->set_shapes({data, i3}, Direction::INPUT);
    h->set_shapes(r3.output_shapes, Direction::OUTPUT);
    h->optimize(&other, RewriteKind::OPT_ADD_BATCH_ONE, &AILayerFactory::standard(), nullptr);
    const AIShape& idx_now = *h->get_shapes(Direction::INPUT).at(1);
    EXPECT_EQ(sizes(idx_now), "1,3");
    const auto again = h->compute_shapes(&other, h->get_shapes(Direction::INPUT), std::nullopt);
    EXPECT_EQ(sizes(*again.output_shapes.at(0)), "1,3,3,4");
}

TEST(GatherLayer, AStridedSliceWithStepsBecomesGathersOfItsPositions) {
    AIGraph graph;
    AILayerDescription in;
    in.name = "x";
    in.layer_type = AILayerType::INPUT;
    in.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    const AIShapePtr x = shape({1, 6, 5, 4}, BHWC);
    in.shapes.output_dl = {x};
    auto input = AILayerFactory::standard().create_layer(std::move(in));
    ValueMap a;
    a.insert_or_assign("starts", slice_axis_map_value({{AIShapeMap::H, 1}, {AIShapeMap::W, 4}, {AIShapeMap::CH, 0}}));
    a.insert_or_assign("ends", slice_axis_map_value({{AIShapeMap::H, 6}, {AIShapeMap::W, 0}, {AIShapeMap::CH, 4}}));
    a.insert_or_assign("strides", slice_axis_map_value({{AIShapeMap::H, 2}, {AIShapeMap::W, -2}, {AIShapeMap::CH, 1}}));
    a.insert_or_assign("substitute_with_gather", Value(true));
    auto slice = make(AILayerType::SLICE, std::move(a), "s", std::string("STRIDED_SLICE"));
    slice->set_shapes({x}, Direction::INPUT);
    slice->set_shapes({shape({1, 3, 2, 4}, BHWC)}, Direction::OUTPUT);
    slice->set_format("in_0", AIFormat::get_default_float32());
    slice->set_format("out_0", AIFormat::get_default_float32());
    graph.add_layer(input, {});
    graph.add_layer(slice, {{input, 0}});
    graph.set_output_layers(std::vector<LayerOutput>{{slice, 0}});
    ASSERT_TRUE(slice->can_be_optimized(&graph, RewriteKind::OPT_STRIDED_SLICE, nullptr, nullptr, nullptr));
    ASSERT_TRUE(slice->optimize(&graph, RewriteKind::OPT_STRIDED_SLICE, &AILayerFactory::standard(), nullptr));
    EXPECT_FALSE(graph.contains(slice.get()));
    std::vector<std::string> seen;
    for (const auto& l : graph.get_layers()) {
        if (l->get_type_enum() != AILayerType::GATHER) continue;
        const auto preds = graph.get_predecessor_layers(l.get());
        std::string positions;
        for (const auto& p : preds)
            if (p->is_placeholder())
                positions = fmt::format("{}", fmt::join(p->get_params().at(0)->at("values").as_array()->to_int64s(), ","));
        seen.push_back(l->get_attribute("axis").as_string() + ":" + positions + ":" +
                       sizes(*l->get_shapes(Direction::OUTPUT).at(0)));
    }
    // H keeps 1, 3, 5; W 4, 2; CH is taken whole and needs no gather.
    EXPECT_EQ(seen, (std::vector<std::string>{"H:1,3,5:1,3,5,4", "W:4,2:1,3,2,4"}));
    ASSERT_EQ(graph.get_output_layers().size(), 1u);
    EXPECT_EQ(graph.get_output_layers()[0].first->get_name(), "s_gather_1");
}

namespace {

// A layer that only stands in a graph: named, of `type`, with an output shape.
AILayerPtr node(const std::string& name, AILayerType type, ValueMap attributes, AIShapePtr out) {
    auto l = make(type, std::move(attributes), name);
    if (out) l->set_shapes({out}, Direction::OUTPUT);
    return l;
}

AILayerPtr input_node(const std::string& name, AIShapePtr out) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::INPUT;
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    d.shapes.output_dl = {std::move(out)};
    return AILayerFactory::standard().create_layer(std::move(d));
}

// in -> gather(axis, scalar or 1-D index) -> consumers; the gather's shapes as inference gives them.
struct GatherGraph {
    AIGraph graph;
    AILayerPtr in, g;
    GatherGraph(std::int64_t axis, ShapeValues data, ShapeValues indices) {
        in = input_node("x", shape(data, AIShape::build_shape_map(true, true, data.size())));
        g = gather(axis);
        graph.add_layer(in, {});
        graph.add_layer(g, {{in, 0}});
        const AIShapePtr idx = shape(indices, AIShape::build_shape_map(false, true, indices.size()));
        const AIShapePtr x = in->get_shapes(Direction::OUTPUT).at(0);
        const auto r = g->compute_shapes(&graph, {x, idx}, std::nullopt);
        g->set_shapes({x, idx}, Direction::INPUT);
        g->set_shapes(r.output_shapes, Direction::OUTPUT);
        g->set_format("in_0", AIFormat::get_default_float32());
        g->set_format("out_0", AIFormat::get_default_float32());
    }
};

AILayerPtr producer_at(const AIGraph& graph, const AILayerPtr& layer, int port) {
    for (const auto& [p, order] : graph.get_predecessor_layers_with_ports(layer))
        if (order.second == port) return p;
    return nullptr;
}

}  // namespace

// A scalar index removes the axis; the rewrite keeps it (size 1) on the data's axes and puts a
// reshape to the old shape behind the gather, which takes over every consumer port and the
// graph output. Gathers with a vector index or on the channel axis are left as they are.
TEST(GatherLayer, AScalarIndexKeepsItsAxisBehindAReshape) {
    struct Case {
        std::int64_t axis;
        ShapeValues data, indices;
        bool rewritten;
        std::string gather_out;  // after the decision
    };
    const std::vector<Case> cases = {
        {1, {1, 6, 5, 4}, {}, true, "1,1,5,4"},
        {2, {1, 6, 5, 4}, {}, true, "1,6,1,4"},
        {1, {1, 6, 4}, {}, true, "1,1,4"},
        {3, {1, 6, 5, 4}, {}, false, "1,6,5"},     // the channel axis
        {1, {1, 6, 5, 4}, {1}, false, "1,1,5,4"},  // one index in a list keeps the axis itself
        {2, {1, 6, 5, 4}, {2, 3}, false, "1,6,2,3,4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("axis {} indices [{}]", c.axis, fmt::join(c.indices, ",")));
        GatherGraph t(c.axis, c.data, c.indices);
        const AIShape before = *t.g->get_shapes(Direction::OUTPUT).at(0);
        // Read at two ports by one consumer and at one by another; the gather is a graph output too.
        auto twice = node("twice", AILayerType::IDENTITY, {}, nullptr);
        auto once = node("once", AILayerType::IDENTITY, {}, nullptr);
        auto other = input_node("o", shape({1}, {AIShapeMap::CH}));
        t.graph.add_layer(other, {});
        t.graph.add_layer(twice, {{t.g, 0}, {t.g, 0}});
        t.graph.add_layer(once, {{other, 0}, {t.g, 0}});
        t.graph.set_output_layers(std::vector<LayerOutput>{{other, 0}, {t.g, 0}});
        ASSERT_EQ(t.g->can_be_optimized(&t.graph, RewriteKind::OPT_RESHAPE_GATHER, nullptr, nullptr, nullptr),
                  c.rewritten);
        if (!c.rewritten) {
            EXPECT_EQ(sizes(*t.g->get_shapes(Direction::OUTPUT).at(0)), c.gather_out);
            EXPECT_EQ(t.graph.get_layers().size(), 5u);
            continue;
        }
        ASSERT_TRUE(t.g->optimize(&t.graph, RewriteKind::OPT_RESHAPE_GATHER, &AILayerFactory::standard(), nullptr));
        const AIShape& now = *t.g->get_shapes(Direction::OUTPUT).at(0);
        EXPECT_EQ(sizes(now), c.gather_out);
        EXPECT_EQ(now.get_shape_map(), t.in->get_shapes(Direction::OUTPUT).at(0)->get_shape_map());
        const AILayerPtr r = producer_at(t.graph, twice, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->get_name(), "g_out_reshape");
        EXPECT_EQ(r->get_type_enum(), AILayerType::RESHAPE);
        EXPECT_EQ(producer_at(t.graph, twice, 1), r);
        EXPECT_EQ(producer_at(t.graph, once, 1), r);
        EXPECT_EQ(producer_at(t.graph, once, 0), other);
        EXPECT_EQ(producer_at(t.graph, r, 0), t.g);
        EXPECT_EQ(t.graph.get_successor_layers(t.g).size(), 1u);
        EXPECT_EQ(sizes(*r->get_shapes(Direction::INPUT).at(0)), c.gather_out);
        EXPECT_EQ(r->get_shapes(Direction::OUTPUT).at(0)->str(), before.str());
        ASSERT_EQ(t.graph.get_output_layers().size(), 2u);
        EXPECT_EQ(t.graph.get_output_layers()[0].first, other);
        EXPECT_EQ(t.graph.get_output_layers()[1].first, r);
        EXPECT_FALSE(t.g->can_be_optimized(&t.graph, RewriteKind::OPT_RESHAPE_GATHER, nullptr, nullptr, nullptr));
    }
}

// A scalar-index gather and the Unsqueeze that puts the removed axis back become the gather
// alone, with the Unsqueeze's output shape; anything else leaves the graph as it was.
TEST(GatherLayer, AGatherTakesOverTheUnsqueezeThatRestoresItsAxis) {
    struct Case {
        const char* what;
        std::int64_t gather_axis;
        ShapeValues indices;
        std::vector<std::int64_t> unsqueeze_axes;
        bool second_consumer, gather_is_output;
        bool merged;
    };
    const std::vector<Case> cases = {
        {"the same axis", 1, {}, {1}, false, false, true},
        {"the same axis, numbered from the end", -3, {}, {1}, false, false, true},
        {"another axis", 1, {}, {2}, false, false, false},
        {"two axes put in", 1, {}, {1, 2}, false, false, false},
        {"an index list", 1, {1}, {1}, false, false, false},
        {"a second consumer", 1, {}, {1}, true, false, false},
        {"the gather is a graph output", 1, {}, {1}, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GatherGraph t(c.gather_axis, {1, 6, 5, 4}, c.indices);
        const AIShapePtr gathered = t.g->get_shapes(Direction::OUTPUT).at(0);
        ValueMap ua;
        ua.insert_or_assign("onnx_op", Value(std::string("Unsqueeze")));
        ValueList axes;
        for (auto a : c.unsqueeze_axes) axes.push_back(Value(a));
        ua.insert_or_assign("axes", Value(axes));
        ua.insert_or_assign("axes_input", Value(false));
        const AIShapePtr restored = shape({1, 1, 5, 4}, BHWC);
        auto u = node("u", AILayerType::RESHAPE, std::move(ua), restored);
        auto after = node("after", AILayerType::IDENTITY, {}, nullptr);
        auto other = input_node("o", shape({1}, {AIShapeMap::CH}));
        t.graph.add_layer(u, {{t.g, 0}});
        t.graph.add_layer(other, {});
        t.graph.add_layer(after, {{other, 0}, {u, 0}});
        if (c.second_consumer) t.graph.add_layer(node("side", AILayerType::IDENTITY, {}, nullptr), {{t.g, 0}});
        std::vector<LayerOutput> outs{{after, 0}};
        if (c.gather_is_output) outs.emplace_back(t.g, 0);
        t.graph.set_output_layers(outs);
        ASSERT_EQ(t.g->can_be_optimized(&t.graph, RewriteKind::VAKASIX, nullptr, nullptr, nullptr), c.merged);
        if (!c.merged) {
            EXPECT_TRUE(t.graph.contains(u));
            EXPECT_EQ(t.g->get_shapes(Direction::OUTPUT).at(0), gathered);
            EXPECT_TRUE(t.g->get_attribute("merged_with_unsqueeze", Value()).is_none())
                << "only a merge that happens marks the gather";
            continue;
        }
        ASSERT_TRUE(t.g->optimize(&t.graph, RewriteKind::VAKASIX, &AILayerFactory::standard(), nullptr));
        EXPECT_FALSE(t.graph.contains(u));
        EXPECT_EQ(t.g->get_shapes(Direction::OUTPUT).at(0), restored);
        EXPECT_EQ(producer_at(t.graph, after, 1), t.g);
        EXPECT_EQ(producer_at(t.graph, after, 0), other);
        EXPECT_TRUE(t.g->get_attribute("merged_with_unsqueeze").truthy());
    }
}

namespace {

AILayerPtr index_constant(const std::string& name, std::vector<std::int32_t> values, NdShape dims) {
    AILayerDescription c;
    c.name = name;
    c.layer_type = AILayerType::PLACEHOLDER;
    c.params.emplace_back(Value(std::make_shared<NdArray>(NdArray::from_values(values, dims, DType::Int32))));
    c.attributes = std::make_shared<ValueMap>();
    c.formats.insert_or_assign("out_0", std::make_shared<AIFormat>(AIFormatType::SIGNED, 32));
    ShapeValues sv(dims.begin(), dims.end());
    const AIShapePtr s = shape(sv, AIShape::build_shape_map(false, true, sv.size()));
    c.shapes.output_dl = {s};
    c.shapes.weight_dl.insert_or_assign("out_0", s);
    return AILayerFactory::standard().create_layer(std::move(c));
}

}  // namespace

// Gathers of one producer output, one constant scalar index each, that take every position of
// their axis become a split and one reshape per position; each reshape takes over its gather's
// consumer ports and graph outputs. Any group that is not exactly that is left alone: a missing
// or repeated position, a reader that is no gather, computed or list indices, or one gather on
// another axis of the same size (its output shape is the same, its values are not).
TEST(GatherLayer, GathersTakingEveryPositionOfAnAxisBecomeASplit) {
    struct Member {
        std::int64_t axis;                // model axis of data [1, 4, 4, 3]
        std::vector<std::int32_t> index;  // one value: a scalar, unless `list`
        bool list = false, computed = false, identity = false;
    };
    struct Case {
        const char* what;
        std::vector<Member> members;
        bool rewritten;
        bool from_end = false;
    };
    const std::vector<Case> cases = {
        {"W positions 3..0", {{2, {3}}, {2, {2}}, {2, {1}}, {2, {0}}}, true},
        {"W positions 0..3", {{2, {0}}, {2, {1}}, {2, {2}}, {2, {3}}}, true},
        {"CH positions in any order", {{3, {2}}, {3, {0}}, {3, {1}}}, true},
        {"negative positions from the end", {{1, {-1}}, {1, {0}}, {1, {-2}}, {1, {1}}}, true, true},
        {"a position missing", {{3, {2}}, {3, {0}}}, false},
        {"a position twice", {{3, {2}}, {3, {0}}, {3, {0}}}, false},
        {"a reader that is no gather", {{3, {2}}, {3, {0}}, {3, {1}, false, false, true}}, false},
        {"computed indices", {{3, {2}}, {3, {0}}, {3, {1}, false, true}}, false},
        {"a one-element index list", {{3, {2}}, {3, {0}}, {3, {1}, true}}, false},
        {"one gather along H, the others along W", {{2, {3}}, {2, {2}}, {1, {1}}, {2, {0}}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AIGraph graph;
        const AIShapePtr x = shape({1, 4, 4, 3}, BHWC);
        auto in = input_node("x", x);
        auto side = input_node("side", shape({1, 4, 3}, {AIShapeMap::BATCH, AIShapeMap::W, AIShapeMap::CH}));
        graph.add_layer(in, {});
        graph.add_layer(side, {});
        std::vector<AILayerPtr> readers, constants;
        for (std::size_t k = 0; k < c.members.size(); ++k) {
            const Member& m = c.members[k];
            const std::string name = fmt::format("g{}", k);
            if (m.identity) {
                auto id = node(name, AILayerType::IDENTITY, {}, x);
                graph.add_layer(id, {{in, 0}});
                readers.push_back(id);
                continue;
            }
            auto g = gather(m.axis);
            g->set_name(name);
            if (c.from_end) g->set_attribute("negative_from_end", Value(true));
            const NdShape dims = m.list ? NdShape{1} : NdShape{};
            AILayerPtr idx = m.computed ? input_node(name + "_i", shape({}, {})) : index_constant(name + "_i", m.index, dims);
            const AIShapePtr ishape = shape(ShapeValues(dims.begin(), dims.end()),
                                            AIShape::build_shape_map(false, true, dims.size()));
            graph.add_layer(idx, {});
            graph.add_layer(g, {{in, 0}, {idx, 0}});
            const auto r = g->compute_shapes(&graph, {x, ishape}, std::nullopt);
            g->set_shapes({x, ishape}, Direction::INPUT);
            g->set_shapes(r.output_shapes, Direction::OUTPUT);
            g->set_format("in_0", AIFormat::get_default_float32());
            g->set_format("in_1", std::make_shared<AIFormat>(AIFormatType::SIGNED, 32));
            g->set_format("out_0", AIFormat::get_default_float32());
            readers.push_back(g);
            constants.push_back(idx);
        }
        // One consumer reads the first two readers on its ports 1 and 0 (crossed), a second one
        // reads the last reader next to another input; the last reader is a graph output too.
        auto both = node("both", AILayerType::IDENTITY, {}, nullptr);
        auto last = node("last", AILayerType::IDENTITY, {}, nullptr);
        graph.add_layer(both, {{readers[1], 0}, {readers[0], 0}});
        graph.add_layer(last, {{side, 0}, {readers.back(), 0}});
        graph.set_output_layers(std::vector<LayerOutput>{{both, 0}, {readers.back(), 0}});
        const std::size_t before = graph.get_layers().size();
        const AILayerPtr first = readers[0];
        ASSERT_EQ(first->can_be_optimized(&graph, RewriteKind::KODOPOD, nullptr, nullptr, nullptr), c.rewritten);
        if (!c.rewritten) {
            EXPECT_EQ(graph.get_layers().size(), before);
            for (const auto& r : readers) EXPECT_TRUE(graph.contains(r));
            continue;
        }
        ASSERT_TRUE(first->optimize(&graph, RewriteKind::KODOPOD, &AILayerFactory::standard(), nullptr));
        for (const auto& r : readers) EXPECT_FALSE(graph.contains(r));
        for (const auto& k : constants) EXPECT_FALSE(graph.contains(k)) << k->get_name();
        AILayerPtr split;
        for (const auto& l : graph.get_layers())
            if (l->get_type_enum() == AILayerType::SPLIT) split = l;
        ASSERT_NE(split, nullptr);
        EXPECT_EQ(split->get_name(), "split_g0");
        EXPECT_EQ(producer_at(graph, split, 0), in);
        const AIShapeMap axis = value_axis(first->get_attribute("axis"));
        const auto parts = split->get_shapes(Direction::OUTPUT);
        ASSERT_EQ(parts.size(), x->get_value(axis));
        for (const auto& p : parts) EXPECT_EQ(p->get_value(axis), 1);
        // Reader k took position p_k: its consumers now read "reshape_<p_k>_g0", fed from part p_k.
        auto position = [&](std::size_t k) {
            std::int64_t v = c.members[k].index[0];
            return v < 0 ? v + x->get_value(axis) : v;
        };
        auto reshape_of = [&](std::size_t k) { return fmt::format("reshape_{}_g0", position(k)); };
        const AILayerPtr r0 = producer_at(graph, both, 1), r1 = producer_at(graph, both, 0);
        const AILayerPtr rl = producer_at(graph, last, 1);
        ASSERT_NE(r0, nullptr);
        ASSERT_NE(r1, nullptr);
        ASSERT_NE(rl, nullptr);
        EXPECT_EQ(r0->get_name(), reshape_of(0));
        EXPECT_EQ(r1->get_name(), reshape_of(1));
        EXPECT_EQ(rl->get_name(), reshape_of(c.members.size() - 1));
        EXPECT_EQ(producer_at(graph, last, 0), side);
        for (const AILayerPtr& r : {r0, r1, rl}) {
            EXPECT_EQ(r->get_type_enum(), AILayerType::RESHAPE);
            ASSERT_EQ(graph.get_edge_order(split, r).size(), 1u);
            const int part = graph.get_edge_order(split, r)[0].first;
            EXPECT_EQ(r->get_name(), fmt::format("reshape_{}_g0", part));
            EXPECT_EQ(r->get_shapes(Direction::OUTPUT).at(0)->str(), first->get_shapes(Direction::OUTPUT).at(0)->str());
        }
        ASSERT_EQ(graph.get_output_layers().size(), 2u);
        EXPECT_EQ(graph.get_output_layers()[1].first, rl);
        EXPECT_FALSE(first->can_be_optimized(&graph, RewriteKind::KODOPOD, nullptr, nullptr, nullptr));
    }
}

// Channel-first data (the generated code holds it channel last): the kernel writes the data's
// remaining axes in their code-view order. A scalar index on the channel leaves the output's
// code view holding its last axis as the channel, so the gather takes the written order and a
// transpose behind it restores the output for its consumers and the graph output. Square data
// tells a reorder from a no-op only by the axes' origins. Cases the kernel writes in the output's
// own order change nothing.
TEST(GatherLayer, AChannelFirstGatherOfTheChannelRunsBehindATranspose) {
    struct Case {
        const char* what;
        bool channel_first;
        std::int64_t axis;
        ShapeValues data, indices;
        bool transposed;        // the rewrite applies
        std::string refusal;    // what the C check says of the result (empty: it accepts it)
        std::string written;    // the gather's output sizes after the rewrite
    };
    const std::vector<Case> cases = {
        {"channel, square", true, 1, {1, 3, 4, 4}, {}, true, "", "1,4,4"},
        {"channel, 3 x 5", true, 1, {1, 3, 4, 5}, {}, true, "", "1,5,4"},
        {"channel of a 3-axis tensor (one axis left)", true, 1, {1, 3, 6}, {}, false, "", ""},
        {"height", true, 2, {1, 3, 4, 4}, {}, false, "", ""},
        {"width", true, 3, {1, 3, 4, 5}, {}, false, "", ""},
        {"channel, one-axis indices", true, 1, {1, 3, 4, 4}, {2}, false, "", ""},
        {"height of (batch, channel, height), two-axis indices in order", true, 2, {1, 6, 10}, {2, 3}, false, "", ""},
        {"channel of (batch, channel, height), two-axis indices", true, 1, {1, 6, 10}, {2, 2}, true, "", ""},
        // The output's depth leads its code view, behind the batch: the kernel writes the
        // indices' axes there and in H, the data's W in W.
        {"two-axis indices, five output axes", true, 2, {1, 3, 4, 4}, {2, 3}, false, "", ""},
        // The kernel writes the data's H and W ahead of the indices' axes: the output takes them in
        // its depth and H, the indices' in W and the channels.
        {"channel, two-axis indices, five output axes", true, 1, {1, 3, 4, 4}, {2, 3}, true, "", "1,3,4,4,2"},
        {"channel-last data", false, 3, {1, 4, 4, 3}, {}, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AIGraph graph(c.channel_first);
        const AIShapePtr x = shape(c.data, AIShape::build_shape_map(true, !c.channel_first, c.data.size()));
        auto in = input_node("x", x);
        auto g = gather(c.axis);
        graph.add_layer(in, {});
        graph.add_layer(g, {{in, 0}});
        const AIShapePtr idx = shape(c.indices, AIShape::build_shape_map(false, true, c.indices.size()));
        const auto r = g->compute_shapes(&graph, {x, idx}, std::nullopt);
        g->set_shapes({x, idx}, Direction::INPUT);
        g->set_shapes(r.output_shapes, Direction::OUTPUT);
        for (const char* k : {"in_0", "out_0"}) g->set_format(k, AIFormat::get_default_float32());
        g->set_format("in_1", std::make_shared<AIFormat>(AIFormatType::SIGNED, 32));
        const AIShapePtr before = g->get_shapes(Direction::OUTPUT).at(0);
        auto after = node("after", AILayerType::IDENTITY, {}, nullptr);
        auto other = input_node("o", shape({1}, {AIShapeMap::CH}));
        graph.add_layer(other, {});
        graph.add_layer(after, {{other, 0}, {g, 0}});
        graph.set_output_layers(std::vector<LayerOutput>{{after, 0}, {g, 0}});
        ASSERT_EQ(g->can_be_optimized(&graph, RewriteKind::RAMEVOK, nullptr, nullptr, nullptr), c.transposed);
        if (c.transposed) {
            EXPECT_FALSE(gather_output_in_kernel_order(*g)) << "the output as it stands is not what the kernel writes";
            ASSERT_TRUE(g->optimize(&graph, RewriteKind::RAMEVOK, &AILayerFactory::standard(), nullptr));
            const AILayerPtr t = producer_at(graph, after, 1);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->get_name(), "out_g");
            EXPECT_EQ(t->get_type_enum(), AILayerType::TRANSPOSE);
            EXPECT_EQ(producer_at(graph, t, 0), g);
            EXPECT_EQ(producer_at(graph, after, 0), other);
            if (!c.written.empty()) {
                EXPECT_EQ(sizes(*g->get_shapes(Direction::OUTPUT).at(0)), c.written);
            }
            EXPECT_EQ(t->get_shapes(Direction::INPUT).at(0)->str(), g->get_shapes(Direction::OUTPUT).at(0)->str());
            EXPECT_EQ(t->get_shapes(Direction::OUTPUT).at(0)->str(), before->str());
            EXPECT_EQ(graph.get_output_layers()[1].first, t);
            EXPECT_FALSE(g->can_be_optimized(&graph, RewriteKind::RAMEVOK, nullptr, nullptr, nullptr));
        } else {
            EXPECT_EQ(graph.get_layers().size(), 4u);
            EXPECT_EQ(g->get_shapes(Direction::OUTPUT).at(0), before);
        }
        if (!c.channel_first) continue;  // the check below concerns channel-first data
        if (c.refusal.empty()) {
            EXPECT_TRUE(gather_output_in_kernel_order(*g));
        } else {
            try {
                g->check_c_implementation(nullptr, nullptr);
                ADD_FAILURE() << "the C check accepted it";
            } catch (const NotImplementedError& e) {
                EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            }
        }
    }
}

// A TFLite scatter (indices, updates) with an input that is not constant gets the ONNX operator's
// data input: zeros of the output's shape in the updates' own format object, on port 0, with the
// indices and updates on ports 1 and 2; it then reads its inputs in that order and is not
// rewritten twice. Every input constant, or an ONNX scatter, changes nothing.
TEST(ScatterNDLayer, ATfliteScatterGetsAZeroDataInput) {
    using A = AIShapeMap;
    struct Case {
        const char* what;
        std::string original;
        bool constant_updates, channel_first;
        ShapeValues out;
        ShapeMap map, other;
        bool rewritten;
    };
    const std::vector<Case> cases = {
        {"updates from a model input", "SCATTER_ND", false, false, {1, 4, 3}, {A::BATCH, A::H, A::CH}, {A::H, A::W, A::CH}, true},
        {"channel-first graph", "SCATTER_ND", false, true, {1, 2, 4, 3}, {A::BATCH, A::CH, A::H, A::W}, {A::CH, A::H, A::W, A::D}, true},
        {"every input constant", "SCATTER_ND", true, false, {1, 4, 3}, {}, {}, false},
        {"an ONNX scatter", "ScatterND", false, false, {1, 4, 3}, {}, {}, false},
    };
    const auto s8 = std::make_shared<AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{0.05},
                                               std::vector<AIZeroPoint>{-3}, AIQuantizerType::UNIFORM);
    const auto s32 = std::make_shared<AIFormat>(AIFormatType::SIGNED, 32);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AIGraph graph;
        graph.set_channel_first(c.channel_first);
        // Two tuples of one coordinate each, over the output's first axis after the batch.
        const std::int64_t block = c.out.size() == 4 ? c.out[2] * c.out[3] : c.out[2];
        auto idx = index_constant("i", {1, 0}, NdShape{1, 2, 1});
        const AIShapePtr ishape = shape({1, 2, 1}, {A::BATCH, A::H, A::CH});
        ShapeValues uv{1, 2};
        for (std::size_t d = 2; d < c.out.size(); ++d) uv.push_back(c.out[d]);
        const AIShapePtr ushape = shape(uv, AIShape::build_shape_map(true, !c.channel_first, uv.size()));
        AILayerPtr upd;
        if (c.constant_updates) upd = index_constant("u", std::vector<std::int32_t>(2 * block, 1), NdShape(uv.begin(), uv.end()));
        else upd = input_node("u", ushape);
        upd->set_format("out_0", s8);
        ValueMap attributes;
        const bool tflite = c.original == "SCATTER_ND";
        if (tflite) attributes.insert_or_assign("out_shape", Value(c.out));
        attributes.insert_or_assign("reduction", Value(tflite ? "add" : "none"));
        // The model's ranks: the batch of one in front came later.
        attributes.insert_or_assign("data_rank", Value(std::int64_t(c.out.size() - 1)));
        attributes.insert_or_assign("indices_rank", Value(std::int64_t{2}));
        AILayerDescription d;
        d.name = "s";
        d.layer_type = AILayerType::SCATTER_ND;
        d.original_layer_type = c.original;
        d.original_id = 7;
        d.attributes = std::make_shared<ValueMap>(std::move(attributes));
        AILayerPtr s = AILayerFactory::standard().create_layer(std::move(d));
        auto out = node("after", AILayerType::IDENTITY, {}, nullptr);
        graph.add_layer(idx, {});
        graph.add_layer(upd, {});
        AILayerPtr data;
        if (tflite) {
            graph.add_layer(s, {{idx, 0}, {upd, 0}});
        } else {
            data = input_node("d", shape(c.out, AIShape::build_shape_map(true, true, c.out.size())));
            graph.add_layer(data, {});
            graph.add_layer(s, {{data, 0}, {idx, 0}, {upd, 0}});
        }
        graph.add_layer(out, {{s, 0}});
        graph.set_output_layers(std::vector<LayerOutput>{{s, 0}});
        ShapeList ins = tflite ? ShapeList{ishape, ushape} : ShapeList{data->get_shapes(Direction::OUTPUT).at(0), ishape, ushape};
        const auto r = s->compute_shapes(&graph, ins, std::nullopt);
        s->set_shapes(ins, Direction::INPUT);
        s->set_shapes(r.output_shapes, Direction::OUTPUT);
        s->set_format(tflite ? "in_0" : "in_1", s32);
        s->set_format(tflite ? "in_1" : "in_2", s8);
        s->set_format("out_0", s8);
        AILayer::ValueArrays values;
        if (!tflite) values.push_back(nullptr);
        values.push_back(std::make_shared<NdArray>(NdArray::from_values(std::vector<std::int32_t>{1, 0}, NdShape{1, 2, 1}, DType::Int32)));
        values.push_back(c.constant_updates ? std::make_shared<NdArray>(DType::Int8, NdShape(uv.begin(), uv.end())) : nullptr);
        s->set_input_values(values);
        const std::size_t before = graph.get_layers().size();
        const bool yes = s->can_be_optimized(&graph, RewriteKind::OPT_ADD_INPUT_TENSOR_SCATTER_ND, nullptr, nullptr, nullptr);
        ASSERT_EQ(yes, c.rewritten);
        if (!yes) {
            EXPECT_EQ(graph.get_layers().size(), before);
            EXPECT_EQ(producer_at(graph, s, 0), tflite ? idx : data);
            continue;
        }
        ASSERT_TRUE(s->optimize(&graph, RewriteKind::OPT_ADD_INPUT_TENSOR_SCATTER_ND, &AILayerFactory::standard(), nullptr));
        const AILayerPtr zeros = producer_at(graph, s, 0);
        ASSERT_NE(zeros, nullptr);
        EXPECT_EQ(zeros->get_name(), "placeholder_scatter_nd8");
        EXPECT_EQ(zeros->get_original_id(), 8);
        EXPECT_EQ(zeros->get_type_enum(), AILayerType::PLACEHOLDER);
        EXPECT_EQ(zeros->get_format("out_0").get(), s8.get()) << "the updates' own format object";
        const AIShape& zs = *zeros->get_shapes(Direction::OUTPUT).at(0);
        EXPECT_EQ(zs.get_values(), c.out);
        EXPECT_EQ(zs.get_shape_map(), c.map);
        const ValueList others = zeros->get_attribute("other_shape_maps").as_list();
        ASSERT_EQ(others.size(), 1u);
        ShapeMap other;
        for (const Value& a : others[0].as_list()) other.push_back(value_axis(a));
        EXPECT_EQ(other, c.other);
        const NdArray& z = *zeros->get_params().at(0)->at("values").as_array();
        EXPECT_EQ(z.dtype(), DType::Int8);
        EXPECT_EQ(NdShape(c.out.begin(), c.out.end()), z.shape());
        for (std::int64_t v : z.to_int64s()) EXPECT_EQ(v, 0);
        EXPECT_EQ(producer_at(graph, s, 1), idx);
        EXPECT_EQ(producer_at(graph, s, 2), upd);
        EXPECT_EQ(graph.get_predecessor_layers(s).size(), 3u);
        EXPECT_EQ(s->get_format("in_0").get(), s8.get());
        EXPECT_EQ(s->get_format("in_1").get(), s32.get());
        EXPECT_EQ(s->get_format("in_2").get(), s8.get());
        EXPECT_FALSE(s->is_attribute("out_shape"));
        // Read in the ONNX order now: the same output from (data, indices, updates).
        const auto again = s->compute_shapes(&graph, s->get_shapes(Direction::INPUT), std::nullopt);
        EXPECT_EQ(again.output_shapes.at(0)->get_values(), c.out);
        EXPECT_FALSE(s->can_be_optimized(&graph, RewriteKind::OPT_ADD_INPUT_TENSOR_SCATTER_ND, nullptr, nullptr, nullptr));
    }
}

// A GatherND of one coordinate per tuple takes rows along the data's first model axis: it
// becomes a Gather along that axis of the same positions (numpy's take), keeping its name, edges
// and graph output. Coordinates of two axes, or computed ones, change nothing.
TEST(GatherLayer, AGatherNdOfSingleCoordinatesBecomesAGather) {
    using A = AIShapeMap;
    struct Case {
        const char* what;
        NdShape idims;
        std::vector<std::int32_t> idx;
        bool computed, rewritten;
        ShapeValues out;
        std::vector<float> taken;  // numpy: np.take(np.arange(12.).reshape(4, 3), positions, axis=0)
        std::int64_t batch_dims = 0;
    };
    const std::vector<Case> cases = {
        {"three rows", {3, 1}, {2, 0, 3}, false, true, {3, 3}, {6, 7, 8, 0, 1, 2, 9, 10, 11}},
        {"a 2x2 table of rows", {2, 2, 1}, {3, 3, 1, 0}, false, true, {2, 2, 3}, {9, 10, 11, 9, 10, 11, 3, 4, 5, 0, 1, 2}},
        {"coordinates of two axes", {2, 2}, {1, 2, 3, 0}, false, false, {2}, {}},
        {"computed coordinates", {3, 1}, {2, 0, 3}, true, false, {3, 3}, {}},
        // One coordinate a row, within each row: no positions along the first axis.
        {"a coordinate within each batch", {4, 1}, {2, 0, 1, 2}, false, false, {4}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AIGraph graph;
        const AIShapePtr x = shape({4, 3}, {A::BATCH, A::CH});
        auto in = input_node("x", x);
        ShapeValues iv(c.idims.begin(), c.idims.end());
        const AIShapePtr ishape = shape(iv, AIShape::build_shape_map(iv.size() > 1, true, iv.size()));
        AILayerPtr idx = c.computed ? input_node("i", ishape) : index_constant("i", c.idx, c.idims);
        ValueMap attributes;
        if (c.batch_dims) attributes.insert_or_assign("batch_dims", Value(c.batch_dims));
        auto g = make(AILayerType::GATHER_ND, std::move(attributes), "gnd", std::string("GATHER_ND"));
        auto after = node("after", AILayerType::IDENTITY, {}, nullptr);
        graph.add_layer(in, {});
        graph.add_layer(idx, {});
        graph.add_layer(g, {{in, 0}, {idx, 0}});
        graph.add_layer(after, {{g, 0}});
        graph.set_output_layers(std::vector<LayerOutput>{{g, 0}});
        const auto r = g->compute_shapes(&graph, {x, ishape}, std::nullopt);
        g->set_shapes({x, ishape}, Direction::INPUT);
        g->set_shapes(r.output_shapes, Direction::OUTPUT);
        ASSERT_EQ(r.output_shapes.at(0)->get_values(), c.out);
        g->set_format("in_0", AIFormat::get_default_float32());
        g->set_format("in_1", std::make_shared<AIFormat>(AIFormatType::SIGNED, 32));
        g->set_format("out_0", AIFormat::get_default_float32());
        auto positions = std::make_shared<NdArray>(NdArray::from_values(c.idx, c.idims, DType::Int32));
        g->set_input_values(AILayer::ValueArrays{nullptr, c.computed ? nullptr : positions});
        const std::size_t before = graph.get_layers().size();
        ASSERT_EQ(g->can_be_optimized(&graph, RewriteKind::SEPIRID, nullptr, nullptr, nullptr), c.rewritten);
        if (!c.rewritten) {
            EXPECT_EQ(graph.get_layers().size(), before);
            EXPECT_TRUE(graph.contains(g));
            continue;
        }
        ASSERT_TRUE(g->optimize(&graph, RewriteKind::SEPIRID, &AILayerFactory::standard(), nullptr));
        EXPECT_FALSE(graph.contains(g));
        EXPECT_FALSE(graph.contains(idx)) << "the old coordinates read by nothing else";
        const AILayerPtr gather = producer_at(graph, after, 0);
        ASSERT_NE(gather, nullptr);
        EXPECT_EQ(gather->get_type_enum(), AILayerType::GATHER);
        EXPECT_EQ(gather->get_name(), "gnd");
        EXPECT_EQ(producer_at(graph, gather, 0), in);
        const AILayerPtr p = producer_at(graph, gather, 1);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->get_name(), "gnd_positions");
        EXPECT_EQ(graph.get_output_layers().at(0).first, gather);
        EXPECT_EQ(gather->get_shapes(Direction::OUTPUT).at(0)->get_values(), c.out);
        EXPECT_EQ(value_axis(gather->get_attribute("axis")), A::BATCH);
        // The gather's own values on data 0..11 are numpy's take of the positions.
        std::vector<float> data(12);
        for (int k = 0; k < 12; ++k) data[k] = float(k);
        const auto arrays = AILayer::ValueArrays{
            std::make_shared<NdArray>(NdArray::from_values(data, NdShape{4, 3}, DType::Float32)),
            std::make_shared<NdArray>(*p->get_params().at(0)->at("values").as_array())};
        const auto got = gather->compute_out_values(gather->get_shapes(Direction::INPUT), arrays,
                                                    gather->get_shapes(Direction::OUTPUT));
        ASSERT_TRUE(got && got->at(0));
        const std::vector<std::int64_t> flat = got->at(0)->to_int64s();
        ASSERT_EQ(flat.size(), c.taken.size());
        for (std::size_t k = 0; k < flat.size(); ++k) EXPECT_EQ(flat[k], std::int64_t(c.taken[k])) << k;
        EXPECT_FALSE(gather->can_be_optimized(&graph, RewriteKind::SEPIRID, nullptr, nullptr, nullptr));
    }
}

}  // namespace unity_test_gather

namespace unity_test_gather {

// The model's data rank that a GatherND noted (its coordinates name the data's trailing axes of
// that count) stops by name where the data have fewer axes or none: the leading axes counted from
// before the first once made a wrong output shape, and the C view's dims read before the shape.
TEST(GatherLayer, AGatherNdWhoseNotedDataRankDoesNotFitItsDataStopsByName) {
    struct Case {
        std::int64_t rank;
        ShapeValues data;
        std::string said;
    };
    const std::vector<Case> cases = {
        {4, {2, 3, 4}, "GatherND g: the model's data rank 4 does not fit data (BATCH: 2, H: 3, CH: 4)"},
        {0, {2, 3, 4}, "GatherND g: the model's data rank 0 does not fit data (BATCH: 2, H: 3, CH: 4)"},
        {6, {1, 2, 3, 4}, "GatherND g: the model's data rank 6 does not fit data (BATCH: 1, H: 2, W: 3, CH: 4)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        ValueMap a;
        a.insert_or_assign("data_rank", Value(c.rank));
        auto g = make(AILayerType::GATHER_ND, std::move(a));
        const AIShapePtr data = shape(c.data, AIShape::build_shape_map(true, true, c.data.size()));
        const AIShapePtr idx = shape({2, 1}, {AIShapeMap::H, AIShapeMap::CH});
        EXPECT_EQ(message_of<AssertionError>([&] { g->compute_shapes(nullptr, {data, idx}, std::nullopt); }), c.said);
        // The C check reads the same note.
        auto fitting = make(AILayerType::GATHER_ND, {});
        const auto r = fitting->compute_shapes(nullptr, {data, idx}, std::nullopt);
        fitting->set_attribute("data_rank", Value(c.rank));
        fitting->set_shapes({data, idx}, Direction::INPUT);
        fitting->set_shapes(r.output_shapes, Direction::OUTPUT);
        fitting->set_format("in_0", AIFormat::get_default_float32());
        fitting->set_format("in_1", std::make_shared<AIFormat>(AIFormatType::SIGNED, 32));
        fitting->set_format("out_0", AIFormat::get_default_float32());
        EXPECT_EQ(message_of<AssertionError>([&] { fitting->check_c_implementation(nullptr, nullptr); }), c.said);
    }
}

// A GatherND notes its leading output axis as the samples where it gathers several rows of data
// that held them; computed again over indices that gather one row, its output holds none and the
// note says so (it kept the earlier label, which a layout transpose would read as the samples).
TEST(GatherLayer, AGatherNdsSamplesNoteFollowsItsLatestShapes) {
    auto g = make(AILayerType::GATHER_ND, {});
    const AIShapePtr data = shape({2, 5, 3}, {AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::CH});
    auto note = [&] {
        const Value v = g->get_attribute(kSamplesAxesAttribute, Value());
        if (!v.is_list() || v.as_list().size() != 1) return std::string("no list");
        return v.as_list()[0].is_none() ? std::string("none") : std::string(to_string(value_axis(v.as_list()[0])));
    };
    const auto two = g->compute_shapes(nullptr, {data, shape({2, 1}, {AIShapeMap::H, AIShapeMap::CH})}, std::nullopt);
    EXPECT_EQ(sizes(*two.output_shapes.at(0)), "2,5,3");
    EXPECT_EQ(note(), "H");
    const auto one = g->compute_shapes(nullptr, {data, shape({1, 1}, {AIShapeMap::H, AIShapeMap::CH})}, std::nullopt);
    EXPECT_EQ(sizes(*one.output_shapes.at(0)), "1,5,3");
    EXPECT_EQ(note(), "none");
}

}  // namespace unity_test_gather
