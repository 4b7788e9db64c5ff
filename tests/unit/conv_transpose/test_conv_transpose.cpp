// The transposed convolution's own arithmetic and graph work: the split's geometry (pads of the
// convolution, crops after it, extra pads before it), the pads for a requested output size, the
// chain the split builds on a small graph, a refused split that leaves graph and weights as they
// were, and the refusals of the generated-code side. The numbers against an independent
// reference are in the end-to-end test (numpy's scatter form, TensorFlow Lite Micro's bytes).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <onnx/checker.h>
#include <onnx/onnx_pb.h>

#include "core/exceptions.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "unit/support/python_script.hpp"
#include "utilities/onnx_utils.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/conv_transpose/conv_transpose.hpp"
#include "irs/objects/layers/resize/resize.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace {

using testing_support::message_of;
using A4 = std::array<std::int64_t, 4>;

// For each side the convolution's pad is the extent less one, less the transposed pad. A result
// below zero becomes a crop with a convolution pad of 0; a negative transposed pad leaves the full
// extent less one and becomes an extra pad. With extent 3, a pad of 5 gives 2 - 5 = -3, so crop 3.
TEST(ConvTransposeGeometry, PadsCropsAndExtraPadsPerSide) {
    struct Row {
        const char* what;
        A4 pad;  // top, left, bottom, right
        // Filter extents along H and W with dilation counted in: size 3 at dilation 2 spans (3 -
        // 1) * 2 + 1 = 5.
        std::array<std::int64_t, 2> eff;
        // All three results use the side order of pad, and an empty initializer means zero on all
        // four sides.
        A4 conv, crop, extra;
    };
    const std::vector<Row> rows = {
        {"no pad: the full filter extent", {0, 0, 0, 0}, {3, 3}, {2, 2, 2, 2}, {}, {}},
        {"pad 1 of a 3x3", {1, 1, 1, 1}, {3, 3}, {1, 1, 1, 1}, {}, {}},
        {"dilation 2 along H (extent 5)", {0, 0, 0, 0}, {5, 3}, {4, 2, 4, 2}, {}, {}},
        {"a top pad past the extent: crop", {5, 0, 0, 0}, {3, 3}, {0, 2, 2, 2}, {3, 0, 0, 0}, {}},
        {"a negative bottom pad: extra pad", {1, 1, -1, 0}, {3, 3}, {1, 1, 2, 2}, {}, {0, 0, 1, 0}},
        {"2x2 pads exactly the extent less one", {1, 1, 1, 1}, {2, 2}, {0, 0, 0, 0}, {}, {}},
        {"both kinds on different sides", {4, -2, 0, 3}, {3, 3}, {0, 2, 2, 0}, {2, 0, 0, 1}, {0, 2, 0, 0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const auto g = conv_transpose_split_geometry(r.pad, r.eff);
        EXPECT_EQ(g.conv_pad, r.conv);
        EXPECT_EQ(g.crop, r.crop);
        EXPECT_EQ(g.extra_pad, r.extra);
        // The two queries must agree with the arrays: true as soon as one side is not zero.
        EXPECT_EQ(g.has_crop(), r.crop != A4{});
        EXPECT_EQ(g.has_extra_pad(), r.extra != A4{});
    }
}

// Input 4x4, filter 3x3, stride 2: the natural output is 9 (VALID), 8 (SAME).
TEST(ConvTransposeGeometry, PadsForARequestedOutput) {
    // The pad along an axis is the VALID size less the requested one, here (4 - 1) * 2 + 3 = 9
    // less the request. "valid" puts all of it at the end, "same" splits it with the larger half
    // last: for 7 the total of 2 becomes 1 and 1, for 8 the total of 1 becomes 0 and 1.
    struct Row {
        const char* padding;
        std::array<std::int64_t, 2> requested;
        // Order top, left, bottom, right as in the geometry test. A negative entry means the
        // output extends past the natural size: request 10 gives 9 - 10 = -1 at the end.
        A4 pad;
    };
    const std::vector<Row> rows = {
        {"valid", {9, 9}, {0, 0, 0, 0}},   {"valid", {10, 10}, {0, 0, -1, -1}}, {"valid", {8, 8}, {0, 0, 1, 1}},
        {"VALID", {8, 10}, {0, 0, 1, -1}}, {"same", {8, 8}, {0, 0, 1, 1}},      {"same", {7, 7}, {1, 1, 1, 1}},
        {"valid", {1, 1}, {0, 0, 8, 8}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.padding) + " " + std::to_string(r.requested[0]) + "x" + std::to_string(r.requested[1]));
        EXPECT_EQ(conv_transpose_pad_for_output(nullptr, r.padding, r.requested, {4, 4}, {3, 3}, {2, 2}, "t"), r.pad);
    }
    // The caller's label leads the message, and the axis is named, so a faulty model can be traced
    // to its operator. The size is checked before it enters the arithmetic.
    EXPECT_EQ(message_of<InvalidModelError>(
                  [] { conv_transpose_pad_for_output(nullptr, "valid", {0, 8}, {4, 4}, {3, 3}, {2, 2}, "TRANSPOSE_CONV y"); }),
              "TRANSPOSE_CONV y: the requested output size 0 of axis H is below 1");
    // An unknown padding name is a matter of support and not of a broken model, hence the other
    // exception type.
    EXPECT_EQ(message_of<NotImplementedError>(
                  [] { conv_transpose_pad_for_output(nullptr, "reflect", {8, 8}, {4, 4}, {3, 3}, {2, 2}, "t"); }),
              "Pad type not supported: reflect");
}

// A float transposed convolution on (1, 4, 4, 1): 3x3 filter, 2 filters, stride 2, with the
// signed pads given, fed by `src` and read by `sink` at its input 2.
struct Net {
    // The struct is handed around by unique_ptr, so the address of the graph stays the same for
    // the whole test.
    AIGraph graph;
    // The extra references keep the layers usable after the split has taken t out of the graph,
    // which the tests need to compare old and new.
    AILayerPtr src, sink, t;
};

// Signed pads are split over two attributes, the way the layer stores them: positive parts go to
// pad, negative ones at the bottom and right go to output_padding as positive numbers. {0, 0, -1,
// -2} gives zero pads and output paddings of 1 on H and 2 on W.
std::unique_ptr<Net> net(A4 pad, std::array<std::int64_t, 2> stride = {2, 2}) {
    auto n = std::make_unique<Net>();
    AILayerDescription d;
    d.name = "dec1";
    d.layer_type = AILayerType::CONV_TRANSPOSE;
    d.original_layer_type = "TRANSPOSE_CONV";
    d.attributes = std::make_shared<ValueMap>();
    ValueMap dil, p, extra;
    dil.insert_or_assign("H", Value(1));
    dil.insert_or_assign("W", Value(1));
    // Clamped at 0 on all sides. A negative top or left pad has no counterpart in output_padding
    // below and would simply be lost, so callers pass negative values for bottom and right only.
    p.insert_or_assign("H", PaddingLayer::pad_pair(std::max<std::int64_t>(pad[0], 0), std::max<std::int64_t>(pad[2], 0)));
    p.insert_or_assign("W", PaddingLayer::pad_pair(std::max<std::int64_t>(pad[1], 0), std::max<std::int64_t>(pad[3], 0)));
    extra.insert_or_assign("H", PaddingLayer::pad_pair(0, std::max<std::int64_t>(-pad[2], 0)));
    extra.insert_or_assign("W", PaddingLayer::pad_pair(0, std::max<std::int64_t>(-pad[3], 0)));
    auto& a = *d.attributes;
    a.insert_or_assign("dilation", Value(std::move(dil)));
    a.insert_or_assign("filter_size", Value(std::vector<std::int64_t>{3, 3}));
    a.insert_or_assign("groups", Value(1));
    a.insert_or_assign("num_filters", Value(2));
    a.insert_or_assign("stride", Value(std::vector<std::int64_t>{stride[0], stride[1]}));
    a.insert_or_assign("use_bias", Value(false));
    a.insert_or_assign("pad", Value(std::move(p)));
    a.insert_or_assign("output_padding", Value(std::move(extra)));
    a.insert_or_assign("pad_type", Value("valid"));
    for (const char* k : {"in_0", "out_0", "weights"}) d.formats.insert_or_assign(k, AIFormat::get_default_float32());
    // Two filters of 3x3 over one input channel, output channel first. The shape map gives each
    // axis its meaning, so values and map have to be in the same order.
    d.shapes.weight_dl.insert_or_assign(
        "weights", std::make_shared<AIShape>(ShapeValues{2, 3, 3, 1},
                                             ShapeMap{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH_IN}));
    std::vector<float> w(18);
    // The values 0 to 17 are all different, so a flip, a transposition or a write in place shows
    // in a comparison. The ONNX test rebuilds the same array in its script and has to follow any
    // change here.
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = float(i);
    auto rec = std::make_shared<ValueMap>();
    rec->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::from_values<float>(w, {2, 3, 3, 1}))));
    d.params.emplace_back(rec);
    n->t = AILayerFactory::standard().create_layer(std::move(d));
    const ShapeList in{std::make_shared<AIShape>(ShapeValues{1, 4, 4, 1}, true)};
    n->t->set_shapes(in, Direction::INPUT);
    // The layer's own computed output is stored before the split, and the tests compare it with
    // the shape at the end of the new chain.
    n->t->set_shapes(n->t->compute_shapes(nullptr, in, std::nullopt).output_shapes, Direction::OUTPUT);
    n->src = testing_support::stand_in("src");
    n->sink = testing_support::stand_in("sink");
    n->graph.add_layer(n->src);
    n->graph.add_layer(n->t, {{n->src, 0}});
    n->graph.add_layer(n->sink);
    // Input 2 and not 0, so that a split which reconnects the sink to its first input is caught.
    n->graph.add_edge(n->t, n->sink, 0, 2);
    // The layer is both read by a successor and listed as a graph output, so the split has two
    // kinds of references to move to the new last layer.
    n->graph.set_output_layers(std::vector<LayerOutput>{{n->t, 0}});
    return n;
}

// Names in the graph's own layer order, which makes the position of inserted layers testable and
// not just their presence.
std::vector<std::string> names_in_order(const AIGraph& g) {
    std::vector<std::string> out;
    for (const auto& l : g.get_layers()) out.push_back(l->get_name());
    return out;
}

TEST(ConvTransposeSplit, BuildsTheChainTheGeometryAsks) {
    // The chain lists the layers expected between src and sink. The convolution takes over the
    // name dec1, and the helpers around it add a suffix to it.
    struct Row {
        const char* what;
        A4 pad;
        std::array<std::int64_t, 2> stride;
        std::vector<std::string> chain;
        ShapeValues out;
    };
    // The natural size is (4 - 1) * stride + 3: 6 at stride 1 and 9 at stride 2. Pads of 1 on both
    // ends give 7; end pads of -1 and -2 give 10 and 11; a top pad of 4 and a right pad of 3 give
    // 5 and 6.
    const std::vector<Row> rows = {
        {"stride 1, no pad: the convolution alone", {0, 0, 0, 0}, {1, 1}, {"dec1"}, {1, 6, 6, 2}},
        {"stride 2: upsample, convolution", {1, 1, 1, 1}, {2, 2}, {"dec1_upsample", "dec1"}, {1, 7, 7, 2}},
        {"a larger output: pad before the convolution", {0, 0, -1, -2}, {2, 2}, {"dec1_upsample", "dec1_pad", "dec1"},
         {1, 10, 11, 2}},
        {"a smaller output: crop after it", {4, 0, 0, 3}, {2, 2}, {"dec1_upsample", "dec1", "dec1_crop"}, {1, 5, 6, 2}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto n = net(r.pad, r.stride);
        // Checks the shape on the transposed convolution first, so the same comparison after the
        // split proves that the chain keeps it.
        ASSERT_EQ(n->t->get_shapes(Direction::OUTPUT)[0]->get_values(), r.out);
        // The cast is needed because split takes a mutable factory pointer while the standard
        // factory is handed out as const.
        ASSERT_TRUE(ConvTranspose::split(*n->t, &n->graph, const_cast<AILayerFactory*>(&AILayerFactory::standard()), nullptr));
        std::vector<std::string> want{"src"};
        want.insert(want.end(), r.chain.begin(), r.chain.end());
        want.push_back("sink");
        EXPECT_EQ(names_in_order(n->graph), want);
        // Walks the chain from the source: each layer found must have the previous one as its
        // single predecessor, so a chain with the right names but wrong edges fails.
        AILayerPtr prev = n->src;
        for (const std::string& name : r.chain) {
            AILayerPtr l;
            for (const auto& x : n->graph.get_layers())
                if (x->get_name() == name) l = x;
            ASSERT_TRUE(l);
            // The convolution keeps the old name, so the type has to tell that the layer was
            // really replaced.
            EXPECT_NE(l->get_type_enum(), AILayerType::CONV_TRANSPOSE);
            EXPECT_EQ(n->graph.get_predecessor_layers(l), std::vector<AILayerPtr>{prev});
            prev = l;
        }
        // The last layer feeds the sink at its input 2, and stands in the output list.
        EXPECT_EQ(n->graph.get_successor_layers_with_ports(prev),
                  (std::vector<LayerWithPorts>{{n->sink, EdgeOrder{0, 2}}}));
        // The output list must point to the new last layer, which is the crop when there is one
        // and the convolution otherwise.
        EXPECT_EQ(n->graph.get_output_layers(), (std::vector<LayerOutput>{{prev, 0}}));
        EXPECT_EQ(prev->get_shapes(Direction::OUTPUT)[0]->get_values(), r.out);
    }
}

// The split plans everything before it touches the graph: refused late (an input the model
// computes), it leaves the graph, the layer and its weights as they were.
TEST(ConvTransposeSplit, ARefusedSplitLeavesGraphAndWeightsAlone) {
    // These pads would need an upsample, a pad and a convolution, so a split that inserted layers
    // as it went would leave visible traces behind.
    auto n = net({0, 0, -1, -2});
    const auto computed = testing_support::stand_in("computed_shape");
    n->graph.add_layer(computed);
    // A second edge into input 1 makes the split refuse: a value computed at run time cannot be
    // folded into the fixed chain.
    n->graph.add_edge(computed, n->t, 0, 1);
    const auto before = names_in_order(n->graph);
    // A copy of the array and not a reference; otherwise a flip in place would change both sides
    // of the last comparison and go unseen.
    const NdArray weights = *n->t->get_params()[0]->at("values").as_array();
    EXPECT_EQ(message_of<NotImplementedError>([&] {
                  ConvTranspose::split(*n->t, &n->graph, const_cast<AILayerFactory*>(&AILayerFactory::standard()), nullptr);
              }),
              "ConvTranspose dec1: input 1 comes from computed_shape, which the model computes");
    EXPECT_EQ(names_in_order(n->graph), before);
    // Both edges into the layer have to survive, including the one that caused the refusal.
    EXPECT_EQ(n->graph.get_predecessor_layers(n->t), (std::vector<AILayerPtr>{n->src, computed}));
    EXPECT_EQ(n->graph.get_successor_layers(n->t), std::vector<AILayerPtr>{n->sink});
    EXPECT_EQ(n->graph.get_output_layers(), (std::vector<LayerOutput>{{n->t, 0}}));
    EXPECT_TRUE(*n->t->get_params()[0]->at("values").as_array() == weights);
}

TEST(ConvTransposeSplit, FlipsTheFilterAlongHeightAndWidthInANewArray) {
    // Stride 1 with pads of 1 needs neither upsample, pad nor crop, so the convolution stands
    // alone and the filter is what remains to be checked.
    auto n = net({1, 1, 1, 1}, {1, 1});
    // Copied before the split, so that the loop below compares with the values as they were.
    const NdArray original = *n->t->get_params()[0]->at("values").as_array();
    ASSERT_TRUE(ConvTranspose::split(*n->t, &n->graph, const_cast<AILayerFactory*>(&AILayerFactory::standard()), nullptr));
    AILayerPtr conv;
    for (const auto& x : n->graph.get_layers())
        if (x->get_name() == "dec1") conv = x;
    ASSERT_TRUE(conv);
    EXPECT_EQ(conv->get_type_enum(), AILayerType::CONV_2D);
    // Traced for the first element: position (0, 0, 0, 0) reads (0, 2, 2, 0) of the original,
    // which is 2 * 3 + 2 = 8.
    const NdArray& flipped = *conv->get_params()[0]->at("values").as_array();
    ASSERT_EQ(flipped.shape(), original.shape());
    // (o, i, j, c) of the convolution is (o, 2 - i, 2 - j, c) of the transposed convolution.
    for (std::int64_t o = 0; o < 2; ++o)
        for (std::int64_t i = 0; i < 3; ++i)
            for (std::int64_t j = 0; j < 3; ++j)
                EXPECT_EQ(flipped.at({o, i, j, 0}), original.at({o, 2 - i, 2 - j, 0}));
    // The transposed convolution's own array is not touched.
    EXPECT_EQ(original.at({0, 0, 0, 0}), 0.0);
    // Read from the old layer itself: an in-place flip would have put 8 where 0 is expected.
    EXPECT_EQ(n->t->get_params()[0]->at("values").as_array()->at({0, 0, 0, 0}), 0.0);
    EXPECT_EQ(conv->get_attribute("stride"), Value(std::vector<std::int64_t>{1, 1}));
    // Attributes that describe the transposed form must not be carried over: their effect is
    // already in the pads and in the extra layers.
    EXPECT_FALSE(conv->is_attribute("output_padding"));
    EXPECT_FALSE(conv->is_attribute("pad_type"));
}

// A grouped filter in ONNX's layout (C_in, C_out / g, kH, kW) becomes the convolution's
// (C_in / g, C_out, kH, kW): each group's input channels stay with that group's outputs.
TEST(ConvTransposeSplit, RegroupsAGroupedFilter) {
    AILayerDescription d;
    d.name = "g";
    d.layer_type = AILayerType::CONV_TRANSPOSE;
    d.attributes = std::make_shared<ValueMap>();
    ValueMap dil, p;
    dil.insert_or_assign("H", Value(1));
    dil.insert_or_assign("W", Value(1));
    p.insert_or_assign("H", PaddingLayer::pad_pair(1, 1));
    p.insert_or_assign("W", PaddingLayer::pad_pair(1, 1));
    auto& a = *d.attributes;
    a.insert_or_assign("dilation", Value(std::move(dil)));
    a.insert_or_assign("filter_size", Value(std::vector<std::int64_t>{3, 3}));
    a.insert_or_assign("groups", Value(2));
    // Counted per group: 2 groups of 3 filters give the 6 output channels checked below.
    a.insert_or_assign("num_filters", Value(3));
    a.insert_or_assign("stride", Value(std::vector<std::int64_t>{1, 1}));
    a.insert_or_assign("use_bias", Value(false));
    a.insert_or_assign("pad", Value(std::move(p)));
    for (const char* k : {"in_0", "out_0", "weights"}) d.formats.insert_or_assign(k, AIFormat::get_default_float32());
    // Here the input channels lead, all 4 of them, followed by the 3 outputs of one group. This is
    // the layout that needs regrouping, while the ungrouped tests use the output-first one.
    d.shapes.weight_dl.insert_or_assign(
        "weights", std::make_shared<AIShape>(ShapeValues{4, 3, 3, 3},
                                             ShapeMap{AIShapeMap::CH_IN, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W}));
    // The 108 values equal their own flat index. Target [1][4][0][0] is group 1, output 1, input
    // 1, so it comes from [3][1][2][2], which holds ((3 * 3 + 1) * 3 + 2) * 3 + 2 = 98.
    std::vector<float> w(4 * 3 * 3 * 3);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = float(i);
    auto rec = std::make_shared<ValueMap>();
    rec->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::from_values<float>(w, {4, 3, 3, 3}))));
    d.params.emplace_back(rec);
    AIGraph graph;
    const AILayerPtr t = AILayerFactory::standard().create_layer(std::move(d));
    const ShapeList in{std::make_shared<AIShape>(ShapeValues{1, 4, 4, 4}, true)};
    t->set_shapes(in, Direction::INPUT);
    const auto out = t->compute_shapes(nullptr, in, std::nullopt).output_shapes;
    // Height and width stay 4, as (4 - 1) + 3 - 1 - 1 = 4. The shape is needed as the layer's
    // output before the split.
    ASSERT_EQ(out[0]->get_values(), (ShapeValues{1, 4, 4, 6}));
    t->set_shapes(out, Direction::OUTPUT);
    const auto src = testing_support::stand_in("src");
    graph.add_layer(src);
    graph.add_layer(t, {{src, 0}});
    ASSERT_TRUE(ConvTranspose::split(*t, &graph, const_cast<AILayerFactory*>(&AILayerFactory::standard()), nullptr));
    // With stride 1 and pads of 1 no other layer is added, so the last layer of the graph is the
    // convolution.
    const AILayerPtr conv = graph.get_layers().back();
    ASSERT_EQ(conv->get_type_enum(), AILayerType::CONV_2D);
    const NdArray& got = *conv->get_params()[0]->at("values").as_array();
    ASSERT_EQ(got.shape(), (NdShape{2, 6, 3, 3}));
    // The declared weight shape has to follow the regrouped array; a stale (4, 3, 3, 3) would
    // contradict the values.
    EXPECT_EQ(conv->get_weight_shapes(Implementation::DL).at("weights")->get_values(), (ShapeValues{2, 6, 3, 3}));
    // Element [c][g * 3 + o][i][j] is element [g * 2 + c][o][2 - i][2 - j] of the transposed filter.
    for (std::int64_t g = 0; g < 2; ++g)
        for (std::int64_t c = 0; c < 2; ++c)
            for (std::int64_t o = 0; o < 3; ++o)
                for (std::int64_t i = 0; i < 3; ++i)
                    for (std::int64_t j = 0; j < 3; ++j)
                        EXPECT_EQ(got.at({c, g * 3 + o, i, j}), double(w[std::size_t((((g * 2 + c) * 3 + o) * 3 + (2 - i)) * 3 + (2 - j))]));
    EXPECT_EQ(conv->get_shapes(Direction::OUTPUT)[0]->get_values(), (ShapeValues{1, 4, 4, 6}));
}

TEST(ConvTransposeLayer, TheGeneratedCodeSideRefusesAnUnsplitLayer) {
    // The layer is left unsplit on purpose: past this point code generation expects the
    // convolution and its helpers, never this type.
    auto n = net({0, 0, 0, 0});
    // Both arguments are null, so the refusal has to come before either is used.
    EXPECT_EQ(message_of<NotImplementedError>([&] { n->t->check_c_implementation(nullptr, nullptr); }),
              "TRANSPOSE_CONV layer C code is not available: layer dec1 was not split into the layers the run-time "
              "library runs");
    EXPECT_EQ(message_of<AssertionError>([&] { n->t->get_c_functions(); }), "Unexpected call");
    EXPECT_EQ(n->t->_get_param_names(), std::vector<std::string>{"weights"});
    // An unsplit layer reports no complexity at all, so a caller has to handle an empty result.
    EXPECT_FALSE(n->t->get_complexity(n->t->get_shapes(Direction::INPUT), n->t->get_shapes(Direction::OUTPUT)));
    // The convolution's rewrites do not take it for a plain convolution.
    const LayerRewrite* merge = n->t->class_info().find_rewrite(RewriteKind::OPT_MERGE_NL_POOL);
    ASSERT_NE(merge, nullptr);
    EXPECT_FALSE(merge->check(*n->t, &n->graph, nullptr, nullptr, nullptr));
    // The input and the filter: the output shape and the bias are read by the import, never edges.
    EXPECT_EQ(ConvTranspose::reorder_input_tensors("TRANSPOSE_CONV", {5, 6, 7, 8}), (std::vector<std::int64_t>{7, 6}));
    // The parameter count is defined for the transposed operator alone; an ordinary convolution's
    // name arriving here is a programming error, hence an assertion and not a model error.
    EXPECT_EQ(message_of<AssertionError>([] { ConvTranspose::get_tflite_params_count("CONV_2D", 1); }),
              "Unexpected tflite layer type: CONV_2D(1)");
}

TEST(ConvTransposeLayer, AFilterOfOtherInputChannelsIsAModelError) {
    auto n = net({0, 0, 0, 0});
    // Three channels against a filter made for one. The message spells out the full input shape,
    // so both numbers can be compared at once.
    const ShapeList in{std::make_shared<AIShape>(ShapeValues{1, 4, 4, 3}, true)};
    EXPECT_EQ(message_of<InvalidModelError>([&] { n->t->compute_shapes(nullptr, in, std::nullopt); }),
              "TRANSPOSE_CONV dec1: the filter takes 1 input channels, the input (BATCH: 1, H: 4, W: 4, CH: 3) has 3");
}

// The exported node in a model of its own: the ONNX checker takes it, and ONNX Runtime gives
// what the scatter form in numpy gives (the end-to-end tests' reference) within 1e-5.
TEST(ConvTransposeOnnx, TheExportedNodeRunsAsTheScatterForm) {
    const std::filesystem::path runner = std::filesystem::path(CORVANE_BINARY_DIR) / "reference" / "onnx_runner.js";
    // Needs the built runner script and a node program on the path; when either is missing the
    // test is skipped and does not fail.
    if (!std::filesystem::exists(runner) || std::system("command -v node > /dev/null") != 0)
        GTEST_SKIP() << "no ONNX runner";
    // From the natural 9x9 the top pad takes one row and the bottom adds one, which gives 9 rows;
    // the right pad takes one column, which gives 8.
    auto n = net({1, 0, -1, 1});  // a top pad, a right pad, one row past every window
    // The export extends this list in place with the names of the tensors it creates, after the
    // input name given here.
    std::vector<std::string> tensors{"x"};
    // The index 3 ends up in the names of the node and of its weight tensor, as the next
    // expectations show.
    const OnnxTensorNode records = n->t->get_onnx_tensor_node(&n->graph, tensors, 3, {}, false, true);
    EXPECT_EQ(tensors, (std::vector<std::string>{"x", "ConvTranspose_3_weights"}));
    // The transposed convolution sits in the middle of the three nodes, so index 1 below depends
    // on this count.
    ASSERT_EQ(records.nodes.size(), 3u);
    EXPECT_EQ(records.nodes[1].op_type(), "ConvTranspose");
    EXPECT_EQ(records.nodes[1].name(), "ConvTranspose_3");
    onnx::ModelProto model;
    model.set_ir_version(onnx::IR_VERSION);
    onnx::OperatorSetIdProto* opset = model.add_opset_import();
    opset->set_domain("");
    opset->set_version(13);
    onnx::GraphProto* g = model.mutable_graph();
    g->set_name("one");
    *g->add_input() = make_tensor_value_info("x", onnx::TensorProto::FLOAT, {1, 4, 4, 1});
    // The weights must go into the graph as initializers: the nodes refer to them by name, and the
    // checker rejects a name that nothing provides.
    for (const auto& t : records.initializers) *g->add_initializer() = t;
    for (const auto& node : records.nodes) *g->add_node() = node;
    *g->add_output() = records.outputs.at(0);
    EXPECT_NO_THROW(onnx::checker::check_model(model));
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("corvane_tconv_onnx_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The stream lives in its own block, so it is closed and the model written out before the
        // script opens the file.
        std::ofstream f(dir / "m.onnx", std::ios::binary);
        model.SerializeToOstream(&f);
    }
    // The scatter form is made larger than needed, 11 by 9, and then cut: rows 1 to 9 drop the top
    // row and include row 9, which no window reaches and which therefore stays zero; columns 0 to
    // 7 drop the last. The seed is fixed, so the input is the same in all runs.
    const std::string script = "import json, subprocess, sys\n"
                               "import numpy as np\n"
                               "sys.path.insert(0, '" CORVANE_SOURCE_DIR "/tests/e2e/generate')\n"
                               "from transpose_conv_models import scatter\n"
                               "d = '" + dir.string() + "'\n"
                               "x = np.random.default_rng(5).uniform(-1, 1, (1, 4, 4, 1)).astype(np.float32)\n"
                               "np.save(d + '/x.npy', x)\n"
                               "r = subprocess.run(['node', '" + runner.string() + "', 'run', d + '/m.onnx', '--input', "
                               "'x=' + d + '/x.npy', '--output-dir', d], capture_output=True, text=True)\n"
                               "assert r.returncode == 0, r.stderr\n"
                               "got = np.load(d + '/output_0.npy')\n"
                               "w = np.arange(18, dtype=np.float64).reshape(2, 3, 3, 1)\n"
                               "# pads (1, 0) at the begin, (-1, 1) at the end: a 9 x 8 window of the scatter form\n"
                               "full = scatter(x.astype(np.float64), w, None, (2, 2), (11, 9), 'VALID', 'NONE')\n"
                               "want = full[:, 1:10, 0:8, :]\n"
                               "print(got.shape, want.shape, float(np.abs(got - want).max()))\n";
    const auto run = testing_support::python_script("tconv_onnx", script);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->exited_with(0)) << run->out;
    // Both shapes are checked as text first, since numpy could broadcast arrays of different
    // shapes and still give a small difference.
    EXPECT_NE(run->out.find("(1, 9, 8, 2) (1, 9, 8, 2) "), std::string::npos) << run->out;
    // The largest difference is the last field printed, so the text after the last space is
    // parsed; std::stod stops at the newline behind it.
    const auto at = run->out.rfind(' ');
    EXPECT_LE(std::stod(run->out.substr(at + 1)), 1e-5) << run->out;
    std::filesystem::remove_all(dir);
}

// The W factor is fixed at 3 and the H factor is passed in, so that a test sees the axes apart and
// can spoil one of them. No factor is given for the channels, which keep their size.
AILayerDescription resize(const std::string& mode, Value h_scale) {
    AILayerDescription d;
    d.name = "up";
    d.layer_type = AILayerType::RESIZE;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("mode", Value(mode));
    ValueMap scales;
    scales.insert_or_assign("BATCH", Value(1.0));
    scales.insert_or_assign("H", std::move(h_scale));
    scales.insert_or_assign("W", Value(3));
    d.attributes->insert_or_assign("scales", Value(std::move(scales)));
    return d;
}

TEST(ResizeLayer, UpsampleZerosShapesAndRefusals) {
    // Zeros go between the elements and not after the last, so n becomes (n - 1) * factor + 1: H
    // gives 3 * 2 + 1 = 7 and W gives 4 * 3 + 1 = 13.
    const auto l = AILayerFactory::standard().create_layer(resize("upsample_zeros", Value(2)));
    const ShapeList in{std::make_shared<AIShape>(ShapeValues{1, 4, 5, 3}, true)};
    EXPECT_EQ(l->compute_shapes(nullptr, in, std::nullopt).output_shapes[0]->get_values(), (ShapeValues{1, 7, 13, 3}));
    // Creating the layer is enough to get the refusal; no shape has to be computed first. The
    // message lists the modes that are accepted.
    EXPECT_EQ(message_of<NotImplementedError>([] { AILayerFactory::standard().create_layer(resize("bicubic", Value(2))); }),
              "Resize up: mode \"bicubic\" is not built (only \"upsample_zeros\", \"linear\", \"nearest\" and "
              "\"cubic\" are)");
    // A fractional factor has no meaning when whole zeros are inserted, so it counts as an error
    // in the model and not as a missing feature.
    EXPECT_EQ(message_of<InvalidModelError>([] { AILayerFactory::standard().create_layer(resize("upsample_zeros", Value(1.5))); }),
              "Resize up: the factor 1.5 of axis H is not a whole number of at least 1");
}

}  // namespace
}  // namespace corvane
