// Tensor splitting on small graphs: which convolutions are split (each refusal with its message),
// the tile plan over a table of heights, filters, strides and paddings, the rewrite (slices, tiles,
// Concat, consumers and graph outputs), a chain split from its end whose tiles feed each other,
// and numpy's convolution of the tiles, which must give the unsplit output.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/concat/concat.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "passes/ai_pass_type.hpp"
#include "unit/conv_2d/conv_layer_builder.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace unity_test_conv_2d_split {
namespace {

using V = std::vector<std::int64_t>;
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
// Axis order of the weight tensor. It has to match the {co, kh, 3, cin} extents given in conv():
// output channels first, input channels last.
const ShapeMap kOutFirst{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH_IN};

// Keeps the text of each record it receives, so a test can compare whole log lines after the call
// under test has returned.
class Capture : public Handler {
public:
    void emit(LogRecord& r) override { lines.push_back(r.msg); }
    std::vector<std::string> lines;
};

// The Slice layer the rewrite makes, standing in for the class.
class TestSlice final : public testing_support::StandInLayer {
public:
    // The two names are the attributes that the tests read back from a slice: per-axis maps of
    // first row and end row, the end being exclusive.
    explicit TestSlice(AILayerDescription d) : StandInLayer(std::move(d), {"starts", "ends"}) {}
    CORVANE_LAYER_CLASS_RECORD()
};
const LayerClassInfo TestSlice::class_record{
    .name = "Slice",
    .layer_type = AILayerType::SLICE,
    .construct = &construct_layer<TestSlice>,
    .bases = {&AILayer::class_record},
};
// The factory is built on first use and then shared by the tests. It lists the three classes the
// rewrite creates: slices, tiles and the joining layer. The last factory test builds its own
// because it needs a different Slice row.
AILayerFactory& split_factory() {
    static AILayerFactory f({LayerClassRow{TestSlice::class_record, 1, 0}, LayerClassRow{Conv2D::class_record, 2, 0},
                             LayerClassRow{Concat::class_record, 3, 0}});
    return f;
}

// The defaults keep the height: (10 + 1 + 1 - 3) / 1 + 1 = 10 output rows. Filter width 3 and
// horizontal stride 1 are not fields; they are fixed in conv(), out_w() and the numpy script, and
// must change in all of them together.
struct Spec {
    std::int64_t hi = 10, wi = 5, cin = 2, co = 3;
    std::int64_t kh = 3, sh = 1;
    V pad{1, 1, 1, 1};  // top, bottom, left, right
};

// Integer division drops the rows a last stride cannot reach: input 20, pads (0, 1), filter 3,
// stride 2 gives 18 / 2 + 1 = 10 rows.
std::int64_t out_h(const Spec& s) { return (s.hi + s.pad[0] + s.pad[1] - s.kh) / s.sh + 1; }
std::int64_t out_w(const Spec& s) { return (s.wi + s.pad[2] + s.pad[3] - 3) / 1 + 1; }

// A linear congruential generator, so the same seed gives the same weights on every run; the
// unsigned arithmetic wraps modulo 2^32 by definition. The shift leaves 24 bits, and dividing by
// 2^23 and subtracting 1 puts the value in [-1, 1). Each such value fits a float exactly, so
// storing it as Float32 loses nothing.
std::vector<double> values(std::size_t n, std::uint32_t seed) {
    std::vector<double> v(n);
    for (double& d : v) {
        seed = seed * 1664525u + 1013904223u;
        d = static_cast<float>(static_cast<double>(seed >> 8) / static_cast<double>(1u << 23) - 1.0);
    }
    return v;
}
// The tests look the array up again under the key "values", so that key is part of the contract
// between this helper and their get_params() reads.
ValueMapPtr record(const std::vector<double>& v, NdShape shape) {
    auto m = std::make_shared<ValueMap>();
    m->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::from_doubles(v, std::move(shape), DType::Float32))));
    return m;
}

// A float kh x 3 convolution, stride (sh, 1), of an hi x wi x cin input.
std::shared_ptr<Conv2D> conv(const std::string& name, const Spec& s, std::uint32_t seed = 1) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::CONV_2D;
    d.original_layer_type = "CONV_2D";
    // The seed serves as the original id too, so conv1 and conv2 of the chain test (seeds 1 and 2)
    // differ both in id and in weights.
    d.original_id = static_cast<std::int64_t>(seed);
    d.attributes = conv_test::conv_attributes(
        {.filter = {s.kh, 3}, .stride = {s.sh, 1}, .pad = s.pad, .num_filters = s.co, .groups = 1, .depthwise = false});
    // All four tensors start with the same float format, which the format check accepts. The
    // refusal rows then override some or all of the first three.
    for (const char* key : {"in_0", "out_0", "weights", "bias"}) d.formats.insert_or_assign(key, AIFormat::get_default_float32());
    d.shapes.weight_dl.insert_or_assign("weights", std::make_shared<AIShape>(V{s.co, s.kh, 3, s.cin}, kOutFirst));
    d.shapes.weight_dl.insert_or_assign("bias", std::make_shared<AIShape>(V{s.co}, ShapeMap{AIShapeMap::CH}));
    // Order matters: the tests read the weights at index 0 and the bias at index 1. The shifted
    // bias seed keeps the bias from repeating the first weights.
    d.params = {record(values(std::size_t(s.co * s.kh * 3 * s.cin), seed), {s.co, s.kh, 3, s.cin}),
                record(values(std::size_t(s.co), seed + 7), {s.co})};
    auto c = make_layer<Conv2D>(std::move(d));
    c->set_context(conv_test::generic_context());
    c->set_shapes({std::make_shared<AIShape>(AIShape(V{1, s.hi, s.wi, s.cin}, true))}, Direction::INPUT, Implementation::DL);
    // The output height is computed from the spec, not inferred by the layer, so out_h() must
    // agree with the padding and stride attributes set above.
    c->set_shapes({std::make_shared<AIShape>(AIShape(V{1, out_h(s), out_w(s), s.co}, true))}, Direction::OUTPUT,
                  Implementation::DL);
    return c;
}

// A small graph with the logger its convolution writes to. The layer is given the logger's
// address, so a Net is made on the heap and handed around by pointer rather than copied or moved.
struct Net {
    AIGraph graph;
    Logger logger{"split_test"};
    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
    AILayerPtr src, sink;
    // This extra reference keeps the convolution alive after the rewrite takes it out of the
    // graph; the tests go on reading its weights, pads and shapes as the unsplit reference.
    std::shared_ptr<Conv2D> c;
};

std::unique_ptr<Net> net(const Spec& s, bool graph_output = true) {
    auto n = std::make_unique<Net>();
    // DEBUG lets low-level records reach the capture handler, and switching propagation off keeps
    // them from parent loggers.
    n->logger.setLevel(LogLevel::DEBUG);
    n->logger.propagate = false;
    n->logger.addHandler(n->capture);
    n->c = conv("conv1", s);
    n->c->set_logger(&n->logger);
    n->src = testing_support::stand_in("src");
    n->graph.add_layer(n->src);
    n->graph.add_layer(n->c, {{n->src, 0}});
    // The sink reads the convolution at two inputs (0 and 2).
    n->sink = testing_support::stand_in("sink");
    n->graph.add_layer(n->sink, {{n->src, 0}});
    n->graph.add_edge(n->c, n->sink, 0, 0);
    n->graph.add_edge(n->c, n->sink, 0, 2);
    // The convolution is listed twice, on both sides of the sink, so a rewrite that replaced just
    // the first entry or changed the order would show up.
    if (graph_output) n->graph.set_output_layers(std::vector<LayerOutput>{{n->c, 0}, {n->sink, 0}, {n->c, 0}});
    return n;
}

// Layers made by the rewrite are reachable only by name, so the tests depend on names such as
// conv1_slice_0, conv1_0 and conv1_concat. Gives nullptr when no layer matches, which some tests
// use to assert absence.
AILayerPtr find(const AIGraph& g, const std::string& name) {
    for (const auto& l : g.get_layers())
        if (l->get_name() == name) return l;
    return nullptr;
}

// The whole line must be equal; a message with extra text around it does not count.
bool said(const Net& n, const std::string& line) {
    for (const auto& l : n.capture->lines)
        if (l == line) return true;
    return false;
}

TEST(Conv2DSplitTensors, RefusalsInOrderWithTheirMessages) {
    const Spec base;
    struct Row {
        const char* why;
        // Changes a fresh net, and may fill the second argument with a wrapper layer, which
        // otherwise stays null and means not wrapped.
        std::function<void(Net&, std::shared_ptr<testing_support::StandInLayer>&)> edit;
        const char* message;  // nullptr: accepted
    };
    // This format and the 16-bit one below differ in bit width alone, so the outcome of the 16-bit
    // row can come only from the width.
    auto s8 = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{0.1},
                                               std::vector<AIZeroPoint>{0}, AIQuantizerType::UNIFORM);
    auto s16 = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 16, std::vector<double>{0.1},
                                                std::vector<AIZeroPoint>{0}, AIQuantizerType::UNIFORM);
    const std::vector<Row> rows = {
        {"float", [](Net&, auto&) {}, nullptr},
        {"int8", [&](Net& n, auto&) { for (const char* k : {"in_0", "out_0", "weights"}) n.c->set_format(k, s8); }, nullptr},
        {"already split", [](Net& n, auto&) { n.c->_already_split = true; }, "Not splitting conv1 since already split"},
        {"wrapped", [](Net&, auto& w) { w = testing_support::stand_in("td"); }, "Not splitting conv1 since wrapped in td"},
        {"dilated", [](Net& n, auto&) {
             // Dilation on one axis is enough for the refusal: H is 2 while W stays 1.
             ValueMap d;
             d.insert_or_assign("H", Value(std::int64_t{2}));
             d.insert_or_assign("W", Value(std::int64_t{1}));
             n.c->set_attribute("dilation", Value(std::move(d)));
         }, "Not splitting conv1 since dilated convolution"},
        {"input lower than output", [](Net& n, auto&) {
             // The input shrinks to 4 rows while the output shape stays at 10, an input lower than
             // its output.
             n.c->set_shapes({std::make_shared<AIShape>(AIShape(V{1, 4, 5, 2}, true))}, Direction::INPUT, Implementation::DL);
         }, "Not splitting conv1 since generated from convtranspose"},
        {"mixed formats", [&](Net& n, auto&) { n.c->set_format("weights", s8); }, "Not splitting conv1 because of formats"},
        {"16-bit", [&](Net& n, auto&) { for (const char* k : {"in_0", "out_0", "weights"}) n.c->set_format(k, s16); },
         "Not splitting conv1 because of formats"},
        {"activation", [](Net& n, auto&) { n.c->set_attribute("nonlinearity", Value("relu")); },
         "Not splitting conv1 because of nonlinearity"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Each row gets its own net, so neither edits nor captured lines carry over from the row
        // before.
        auto n = net(base);
        std::shared_ptr<testing_support::StandInLayer> wrapper;
        row.edit(*n, wrapper);
        // The expected verdict follows from the message: a row without one must be accepted, and a
        // row with one must be refused and logged.
        EXPECT_EQ(n->c->_can_be_optimized_split_tensors(wrapper.get()), row.message == nullptr);
        if (row.message) {
            EXPECT_TRUE(said(*n, row.message));
        }
    }
}

// Output rows are shared over four tiles, the remainder going to the first ones: 10 gives 3, 3, 2,
// 2. A tile making rows [a, b) reads from a * stride - top to b * stride - top + filter - 1. With
// filter 3 and top pad 1, [3, 6) reads [2, 7). Ranges may leave the input; what lies outside
// becomes the tile's own padding, so [-1, 4) gets top pad 1 and [7, 11) of 10 rows gets bottom pad
// 1.
TEST(Conv2DSplitTensors, TilePlans) {
    struct Row {
        const char* what;
        Spec spec;
        // Half-open row ranges per tile for output and input, then (top, bottom) padding per tile.
        // At stride 2 the input end can include a row no filter step uses: [0, 8) with filter 3
        // still gives (8 - 3) / 2 + 1 = 3 rows, and the last tile's bottom pad becomes 2 where the
        // convolution has 1.
        Ranges out, in, pads;
    };
    const std::vector<Row> rows = {
        {"height 10, filter 3, padded", {}, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}, {{-1, 4}, {2, 7}, {5, 9}, {7, 11}},
         {{1, 0}, {0, 0}, {0, 0}, {0, 1}}},
        {"height 7", {.hi = 7}, {{0, 2}, {2, 4}, {4, 6}, {6, 7}}, {{-1, 3}, {1, 5}, {3, 7}, {5, 8}},
         {{1, 0}, {0, 0}, {0, 0}, {0, 1}}},
        {"height 4: one row each", {.hi = 4}, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, {{-1, 2}, {0, 3}, {1, 4}, {2, 5}},
         {{1, 0}, {0, 0}, {0, 0}, {0, 1}}},
        {"unpadded, input 12", {.hi = 12, .pad = {0, 0, 1, 1}}, {{0, 3}, {3, 6}, {6, 8}, {8, 10}},
         {{0, 5}, {3, 8}, {6, 10}, {8, 12}}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
        {"stride 2, input 20, pads (0, 1)", {.hi = 20, .sh = 2, .pad = {0, 1, 1, 1}}, {{0, 3}, {3, 6}, {6, 8}, {8, 10}},
         {{0, 8}, {6, 14}, {12, 18}, {16, 22}}, {{0, 0}, {0, 0}, {0, 0}, {0, 2}}},
        {"filter 5, pads (2, 2)", {.kh = 5, .pad = {2, 2, 1, 1}}, {{0, 3}, {3, 6}, {6, 8}, {8, 10}},
         {{-2, 5}, {1, 8}, {4, 10}, {6, 12}}, {{2, 0}, {0, 0}, {0, 0}, {0, 2}}},
        {"filter 1", {.kh = 1, .pad = {0, 0, 1, 1}}, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}, {{0, 3}, {3, 6}, {6, 8}, {8, 10}},
         {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto n = net(row.spec);
        const Conv2D::SplitPlan p = n->c->_plan_split_tensors(n->graph);
        ASSERT_TRUE(p.valid) << p.refusal;
        // The consumer here is the sink, not a set of slices, so the plan ends in a Concat.
        EXPECT_TRUE(p.last_split);
        EXPECT_EQ(p.out_ranges, row.out);
        EXPECT_EQ(p.in_ranges, row.in);
        EXPECT_EQ(p.tile_pads, row.pads);
    }
    // Three rows: not split, nothing planned. A padding the tiles cannot reproduce: refused.
    auto low = net({.hi = 3});
    // Three output rows cannot fill four tiles. An empty plan and a false return are the expected
    // signs of that, with no refusal text involved.
    EXPECT_TRUE(low->c->_plan_split_tensors(low->graph).out_ranges.empty());
    EXPECT_FALSE(low->c->_optimize_split_tensors(&low->graph, nullptr, &split_factory()));
    // Pads (2, 0) give the same 10 output rows as (1, 1), so the output height cannot tell them
    // apart; the plan has to look at the pair itself.
    auto odd = net({.hi = 10, .pad = {2, 0, 1, 1}});
    const auto p = odd->c->_plan_split_tensors(odd->graph);
    EXPECT_FALSE(p.valid);
    EXPECT_EQ(p.refusal, "the H padding (2, 0) is not the \"same\" padding the tiles assume");
    // Counted before the call, so the check below shows that a refused plan adds and removes no
    // layers.
    const std::size_t layers = odd->graph.get_layers().size();
    EXPECT_FALSE(odd->c->_optimize_split_tensors(&odd->graph, nullptr, &split_factory()));
    EXPECT_EQ(odd->graph.get_layers().size(), layers);
    EXPECT_TRUE(odd->graph.contains(odd->c.get()));
}

// Nine significant digits identify a Float32 value. The script defines w and b once and uses them
// for both the full result and the tiles, so any rounding in the text affects both sides equally.
std::string array_py(const NdArray& a) {
    std::ostringstream o;
    o.precision(9);
    o << "np.array([";
    for (double v : a.to_doubles()) o << v << ",";
    o << "], dtype=np.float64).reshape(" << fmt::format("{}", fmt::join(a.shape(), ",")) << ")";
    return o.str();
}

// numpy: the convolution of `c` over x (H, W, C) with its own pads and stride.
const char* const kConvPy = R"(
import numpy as np
def conv(x, w, b, pad, sh):
    (pt, pb), (pl, pr) = pad
    x = np.pad(x, ((pt, pb), (pl, pr), (0, 0)))
    kh, kw = w.shape[1], w.shape[2]
    ho = (x.shape[0] - kh) // sh + 1
    wo = x.shape[1] - kw + 1
    out = np.zeros((ho, wo, w.shape[0]))
    for i in range(ho):
        for j in range(wo):
            out[i, j] = np.einsum('hwc,ohwc->o', x[i * sh:i * sh + kh, j:j + kw, :], w) + b
    return out
)";

// Writes ((top, bottom), (left, right)), the nesting that conv() in the script unpacks. It works
// on the unsplit layer and on a tile alike, which is how each gets its own padding.
std::string pads_py(const AILayer& l) {
    const Value& pad = l.get_attribute("pad");
    const auto h = PaddingLayer::read_pad_pair(pad.as_map().at("H"));
    const auto w = PaddingLayer::read_pad_pair(pad.as_map().at("W"));
    return fmt::format("(({}, {}), ({}, {}))", h.first, h.second, w.first, w.second);
}

TEST(Conv2DSplitTensors, LastSplitTilesRecombineToTheUnsplitOutput) {
    // Checked once by running a script that only imports numpy. Without numpy the graph checks
    // still run and just the numeric comparison is skipped.
    const bool numpy = [] {
        const auto r = testing_support::python_script("conv_split_probe", "import numpy\n");
        return r && r->exited_with(0);
    }();
    for (const Spec& s : {Spec{}, Spec{.hi = 20, .sh = 2, .pad = {0, 1, 1, 1}}, Spec{.hi = 12, .pad = {0, 0, 1, 1}}}) {
        SCOPED_TRACE(fmt::format("input {}, stride {}", s.hi, s.sh));
        auto n = net(s);
        ASSERT_TRUE(n->c->_can_be_optimized_split_tensors(nullptr));
        // The rewrite itself, whatever the memory decision would say of a lone convolution.
        n->c->_split_chosen = true;
        // A lone convolution is its own chain end. Setting both flags beforehand settles the
        // decision, so the test exercises the rewrite alone.
        n->c->_split_chain_end = true;
        ASSERT_TRUE(n->c->_optimize_split_tensors(&n->graph, nullptr, &split_factory()));
        EXPECT_FALSE(n->graph.contains(n->c.get()));
        std::ostringstream py;
        // The seeded generator gives the same input on each run. The script computes the full
        // convolution first and then appends one result per tile to parts.
        py << kConvPy << "rng = np.random.default_rng(1)\nx = rng.uniform(-1, 1, (" << s.hi << ", " << s.wi << ", " << s.cin
           << "))\nw = " << array_py(*n->c->get_params()[0]->at("values").as_array())
           << "\nb = " << array_py(*n->c->get_params()[1]->at("values").as_array()) << "\nfull = conv(x, w, b, "
           << pads_py(*n->c) << ", " << s.sh << ")\nparts = []\n";
        std::int64_t rows = 0;
        for (int i = 0; i < 4; ++i) {
            const auto slice = find(n->graph, fmt::format("conv1_slice_{}", i));
            const auto tile = std::dynamic_pointer_cast<Conv2D>(find(n->graph, fmt::format("conv1_{}", i)));
            ASSERT_TRUE(slice && tile);
            EXPECT_EQ(n->graph.get_predecessor_layers(slice).at(0), n->src);
            EXPECT_EQ(n->graph.get_predecessor_layers(tile).at(0), slice);
            // A slice passes its input format through; every other axis whole, no batch axis.
            EXPECT_EQ(slice->get_format("out_0"), n->c->get_format("in_0"));
            const ValueMap& starts = slice->get_attribute("starts").as_map();
            const ValueMap& ends = slice->get_attribute("ends").as_map();
            EXPECT_FALSE(starts.contains("BATCH"));
            EXPECT_EQ(ends.at("W").as_int(), s.wi);
            EXPECT_EQ(ends.at("CH").as_int(), s.cin);
            // Tiles are never split again; each owns its weights.
            EXPECT_TRUE(tile->_already_split);
            EXPECT_FALSE(tile->_can_be_optimized_split_tensors(nullptr));
            // Compares addresses, not contents: the tile's weight array must be a separate object
            // from the original's.
            EXPECT_NE(tile->get_params()[0]->at("values").as_array().get(), n->c->get_params()[0]->at("values").as_array().get());
            const std::int64_t h = tile->get_shapes(Direction::OUTPUT).at(0)->get_value(AIShapeMap::H);
            rows += h;
            // Uses the bounds stored in the slice, which must lie inside the input: the planned
            // [-1, 4) has to appear as x[0:4] plus top pad 1, since numpy would count a start of
            // -1 from the end. The script also asserts that numpy's row count equals the tile's
            // declared height.
            py << "t = conv(x[" << starts.at("H").as_int() << ":" << ends.at("H").as_int() << "], w, b, " << pads_py(*tile)
               << ", " << s.sh << ")\nassert t.shape[0] == " << h << ", t.shape\nparts.append(t)\n";
        }
        // The Concat joins the tiles in order along H to the unsplit shape, in both outputs and
        // at both inputs of the consumer.
        const auto concat = find(n->graph, "conv1_concat");
        ASSERT_TRUE(concat);
        EXPECT_EQ(rows, out_h(s));
        // Compares complete shapes, so batch, width and channels must match the unsplit output as
        // well as the height.
        EXPECT_EQ(*concat->get_shapes(Direction::OUTPUT).at(0), *n->c->get_shapes(Direction::OUTPUT).at(0));
        const auto preds = n->graph.get_predecessor_layers(concat);
        ASSERT_EQ(preds.size(), 4u);
        // Predecessor order is the joining order; tiles in another order would give the right
        // shape with rows in the wrong place.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(preds[std::size_t(i)]->get_name(), fmt::format("conv1_{}", i));
        // Pairs of output index and input index: the Concat must take over both of the
        // convolution's edges to the sink, at the same inputs 0 and 2.
        const auto orders = n->graph.get_edge_order(concat, n->sink);
        EXPECT_EQ(orders, (std::vector<std::pair<int, int>>{{0, 0}, {0, 2}}));
        const auto& outs = n->graph.get_output_layers();
        ASSERT_EQ(outs.size(), 3u);
        EXPECT_EQ(outs[0].first, concat);
        EXPECT_EQ(outs[1].first, n->sink);
        EXPECT_EQ(outs[2].first, concat);
        if (!numpy) continue;
        py << "print(np.abs(np.concatenate(parts, axis=0) - full).max())\n";
        const auto r = testing_support::python_script("conv_split", py.str());
        ASSERT_TRUE(r && r->exited_with(0)) << (r ? r->out : "");
        // The script works in float64 on values between -1 and 1, with 18 products and a bias per
        // output, so this bound leaves room for rounding only. A wrong row or pad would give a far
        // larger difference.
        EXPECT_LT(std::stod(r->out), 1e-12) << r->out;
    }
}

TEST(Conv2DSplitTensors, AChainSplitFromItsEndHasNoFullHeightActivationBetween) {
    const Spec s1{.hi = 12, .pad = {1, 1, 1, 1}};
    // Three input channels match the three output channels of conv1, and both convolutions keep 12
    // rows.
    const Spec s2{.hi = 12, .wi = 5, .cin = 3, .co = 2};
    AIGraph graph;
    auto src = testing_support::stand_in("src");
    auto c1 = conv("conv1", s1, 1), c2 = conv("conv2", s2, 2);
    auto sink = testing_support::stand_in("sink");
    graph.add_layer(src);
    graph.add_layer(c1, {{src, 0}});
    graph.add_layer(c2, {{c1, 0}});
    graph.add_layer(sink, {{c2, 0}});
    graph.set_output_layers(std::vector<LayerOutput>{{sink, 0}});
    // The rewrite itself: the chain is taken as chosen for splitting, conv2 ending it.
    c1->_split_chosen = c2->_split_chosen = true;
    c2->_split_chain_end = true;
    // The end of the chain goes first, because conv1's plan is read from the slices that this call
    // puts between the two convolutions.
    ASSERT_TRUE(c2->_optimize_split_tensors(&graph, nullptr, &split_factory()));
    // conv1's consumers are conv2's four slices: its tiles make exactly their rows.
    const Conv2D::SplitPlan p = c1->_plan_split_tensors(graph);
    ASSERT_TRUE(p.valid) << p.refusal;
    EXPECT_FALSE(p.last_split);
    // conv2's 12 rows split evenly into 3 each, which read [-1, 4), [2, 7), [5, 10) and [8, 13);
    // clipped to 12 rows, these are conv1's output ranges. They overlap, so conv1's tiles compute
    // 4 + 5 + 5 + 4 = 18 rows instead of 12, in exchange for not holding a whole activation
    // between the layers.
    EXPECT_EQ(p.out_ranges, (Ranges{{0, 4}, {2, 7}, {5, 10}, {8, 12}}));
    ASSERT_TRUE(c1->_optimize_split_tensors(&graph, nullptr, &split_factory()));
    for (int i = 0; i < 4; ++i) {
        const auto t1 = find(graph, fmt::format("conv1_{}", i));
        const auto t2 = find(graph, fmt::format("conv2_{}", i));
        ASSERT_TRUE(t1 && t2);
        // Exactly one successor: tile i of conv1 feeds tile i of conv2 directly, and the slice
        // that stood between them is gone.
        EXPECT_EQ(graph.get_successor_layers(t1), (std::vector<AILayerPtr>{t2}));
        // The rows conv1's tile gives are the rows conv2's tile was set to read.
        EXPECT_EQ(*t1->get_shapes(Direction::OUTPUT).at(0), *t2->get_shapes(Direction::INPUT).at(0));
        EXPECT_FALSE(find(graph, fmt::format("conv2_slice_{}", i)));
    }
    EXPECT_FALSE(find(graph, "conv1_concat"));
    EXPECT_TRUE(find(graph, "conv2_concat"));
    // The slices that remain must all cut the source, so none reads an activation produced inside
    // the chain.
    for (const auto& l : graph.get_layers())
        if (l->get_type_enum() == AILayerType::SLICE) {
            EXPECT_EQ(graph.get_predecessor_layers(l).at(0), src) << l->get_name();
        }
}

TEST(Conv2DSplitTensors, SlicesOfAnotherCountOrAGraphOutputTakeTheConcatEnding) {
    const Spec s;
    // Two separate reasons for the Concat ending: first three slices where four tiles are planned,
    // then four slices while the convolution's whole output is also a graph output.
    for (const bool output : {false, true}) {
        AIGraph graph;
        auto src = testing_support::stand_in("src");
        auto c = conv("conv1", s);
        graph.add_layer(src);
        graph.add_layer(c, {{src, 0}});
        // Three (or four) height slices of one origin after the convolution.
        const int count = output ? 4 : 3;
        for (int i = 0; i < count; ++i) {
            AILayerDescription d;
            d.name = fmt::format("s{}", i);
            d.layer_type = AILayerType::SLICE;
            // The shared id marks the slices as coming from one layer, so a differing origin
            // cannot be why the plan passes over them.
            d.original_id = 99;
            d.attributes = std::make_shared<ValueMap>();
            ValueMap st, en;
            // The slices ask for [0, 3), [2, 5), [4, 7) and, in the second round, [6, 9). The plan
            // below must not take these over but make its own even ranges.
            st.insert_or_assign("H", Value(std::int64_t{i * 2}));
            en.insert_or_assign("H", Value(std::int64_t{i * 2 + 3}));
            d.attributes->insert_or_assign("starts", Value(std::move(st)));
            d.attributes->insert_or_assign("ends", Value(std::move(en)));
            graph.add_layer(split_factory().create_layer(std::move(d)), {{c, 0}});
        }
        if (output) graph.set_output_layers(std::vector<LayerOutput>{{c, 0}});
        const Conv2D::SplitPlan p = c->_plan_split_tensors(graph);
        EXPECT_TRUE(p.last_split) << count;
        EXPECT_EQ(p.out_ranges, (Ranges{{0, 3}, {3, 6}, {6, 8}, {8, 10}}));
    }
}

// Without a Slice layer class the rewrite stops by name before it changes anything.
TEST(Conv2DSplitTensors, AFactoryWithoutSlicesStopsBeforeAnyChange) {
    auto n = net(Spec{});
    // A copy of the layer list, compared after the exception to show that neither the layers nor
    // their order changed.
    const auto layers = n->graph.get_layers();
    try {
        // The Slice row is present but only as a pending class, while tiles and Concat could be
        // built. The missing class therefore has to be noticed before the first change to the
        // graph.
        static AILayerFactory no_slice({LayerClassRow{pending_layer_class("Slice", AILayerType::SLICE, {}), 1, 0},
                                        LayerClassRow{Conv2D::class_record, 2, 0},
                                        LayerClassRow{Concat::class_record, 3, 0}});
        n->c->_split_chosen = true;
        n->c->_split_chain_end = true;
        n->c->_optimize_split_tensors(&n->graph, nullptr, &no_slice);
        // Reached only if no exception is thrown; without it a silent success would pass the try
        // block unnoticed.
        ADD_FAILURE() << "split without a Slice class";
    } catch (const NotImplementedError& e) {
        EXPECT_EQ(e.message(), "tensor splitting (optimize.split_tensors) of conv1: layer class Slice");
    }
    EXPECT_EQ(n->graph.get_layers(), layers);
    // The sink counts once although two edges lead to it, so a size of 1 means the convolution
    // still has its original consumer.
    EXPECT_EQ(n->graph.get_successor_layers(n->c).size(), 1u);
}

// Left to itself the rewrite splits only where that lowers the activation peak: a lone
// convolution keeps its input whole until the last tile and joins a second whole output, so it
// stays as it is, and the graph with it.
TEST(Conv2DSplitTensors, ALoneConvolutionIsNotSplitSinceItsTilesNeedMoreMemory) {
    for (const Spec& s : {Spec{}, Spec{.hi = 20, .sh = 2, .pad = {0, 1, 1, 1}}}) {
        auto n = net(s);
        const auto layers = n->graph.get_layers();
        // The convolution is eligible, so the false return on the next call comes from the memory
        // decision and not from one of the refusals. Unlike the tests above, this one leaves the
        // split flags unset.
        ASSERT_TRUE(n->c->_can_be_optimized_split_tensors(nullptr));
        EXPECT_FALSE(n->c->_optimize_split_tensors(&n->graph, nullptr, &split_factory()));
        // The decision is stored as an explicit false, which is distinct from an empty optional
        // where nothing has been decided yet.
        EXPECT_EQ(n->c->_split_chosen, std::optional<bool>(false));
        EXPECT_EQ(n->graph.get_layers(), layers);
        EXPECT_TRUE(n->graph.contains(n->c.get()));
    }
}

}  // namespace
}  // namespace unity_test_conv_2d_split
}  // namespace corvane
