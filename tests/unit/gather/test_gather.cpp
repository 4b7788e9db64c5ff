// The gather layers on small graphs: output shapes against numpy's take and tuple indexing, the
// output format (the data's, whatever order the producers come in), the C check's refusals
// (which leave no C format or shape behind), the batch rewrite of a gather along the batch, and
// the replacement of a strided slice with steps by gathers.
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
#include "unit/support/error_text.hpp"
#include "unit/support/python_script.hpp"
#include "utilities/nd_array.hpp"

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
    const std::vector<Case> cases = {
        {{2, 3, 4}, {2, 3}, "2"}, {{2, 3, 4}, {1, 2}, "1,4"}, {{2, 3, 4}, {3, 2, 1}, "3,2,3,4"},
    };
    for (const auto& c : cases) {
        auto g = make(AILayerType::GATHER_ND, {});
        ShapeMap dmap = AIShape::build_shape_map(true, true, c.data.size());
        ShapeMap imap = AIShape::build_shape_map(false, true, c.indices.size());
        const auto r = g->compute_shapes(nullptr, {shape(c.data, dmap), shape(c.indices, imap)}, std::nullopt);
        EXPECT_EQ(sizes(*r.output_shapes.at(0)), c.want);
    }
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
    // The indices' producer is listed first: the base rule would give the output their format.
    AIGraph graph;
    auto idx = source("idx", s32), data = source("data", s8);
    auto g = gather(1);
    graph.add_layer(idx, {});
    graph.add_layer(data, {});
    graph.add_layer(g, {});
    graph.add_edge(idx.get(), g.get(), 0, 1);
    graph.add_edge(data.get(), g.get(), 0, 0);
    const AIFormatMap f = g->compute_formats(graph);
    EXPECT_EQ(*f.at("out_0"), *s8);
    EXPECT_EQ(*f.at("in_1"), *s32);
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
    };
    const std::vector<Case> cases = {
        {0, {1, 6, 5, 4}, f32, s32, f32, "Gather with axis dimension != H, W or CH is not supported"},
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
        const AIShapePtr data = shape(c.data, BHWC), idx = shape({3}, {AIShapeMap::CH});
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
