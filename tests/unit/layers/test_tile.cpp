// The tile layer's C side: the kernel's five counts in the order H, W, CH, D, E from the model
// view's counts (the batch count dropped) in both channel orders, a broadcast's counts from its
// shapes, and the refusals a wrapped or batched count would need; the shapes against numpy.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/tile/tile.hpp"
#include "passes/ai_pass_type.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/nd_array.hpp"

namespace unity_test_tile {

using namespace corvane;
using testing_support::message_of;

namespace {

using A = AIShapeMap;

// The name and original type matter to the tests: the refusals begin with "Tile t1 (TILE)", built
// from both. A broadcast is the same layer type with another original type and a target shape in
// place of repeats.
std::shared_ptr<Tile> make_tile(ValueMap attributes, const std::string& original = "TILE") {
    AILayerDescription d;
    d.name = "t1";
    d.layer_type = AILayerType::TILE;
    d.original_layer_type = original;
    d.attributes = std::make_shared<ValueMap>(std::move(attributes));
    d.formats.insert_or_assign("in_0", AIFormat::get_default_float32());
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    return std::dynamic_pointer_cast<Tile>(AILayerFactory::standard().create_layer(std::move(d)));
}

// One count per input axis, in the input's own axis order and with the batch included; the
// reordering to H, W, CH is left to the layer.
ValueMap repeats(std::vector<std::int64_t> r) {
    ValueMap m;
    m.insert_or_assign("repeats", Value(std::move(r)));
    return m;
}

// The shapes the shape rule gives for `in`, stored as the shape computation stores them.
void shape_tile(Tile& t, AIGraph* graph, const AIShape& in) {
    // The graph may be null, as in the tests that do not depend on channel order. Both shape lists
    // must be stored before the counts are checked or rendered, because those calls are given no
    // shapes.
    const auto computed = t.compute_shapes(graph, {std::make_shared<AIShape>(in)}, {});
    t.set_shapes(computed.input_shapes, Direction::INPUT, Implementation::DL);
    t.set_shapes(computed.output_shapes, Direction::OUTPUT, Implementation::DL);
}

// The initialiser of the kernel's counts, as render_layer_params describes it.
std::string counts(Tile& t) {
    // An unexpected result comes back as text ("no array" or "?"), so the caller's comparison
    // fails with a readable value instead of an exception.
    const auto [strings, arrays] = t.render_layer_params(CConf{});
    return arrays.size() == 1 ? arrays[0].value("init", std::string("?")) : "no array";
}

}  // namespace

TEST(TileLayer, KernelCountsAreInHWChOrderWithoutTheBatch) {
    struct Case {
        const char* what;
        bool channel_first;
        AIShape in;
        std::vector<std::int64_t> repeats;
        std::string want;
    };
    // The first two cases describe the same tiling in two layouts: {1, 4, 2, 3} on (BATCH, CH, H,
    // W) is H 2, W 3, CH 4, and so renders like {1, 2, 3, 4} on (BATCH, H, W, CH). An axis the
    // input lacks counts as 1, which is why (BATCH, H, CH) with {1, 3, 2} gives "3, 1, 2, 1, 1". A
    // sixth count appears only when three outer axes share n.
    const std::vector<Case> cases = {
        {"channel last", false, AIShape({1, 3, 4, 5}, {A::BATCH, A::H, A::W, A::CH}), {1, 2, 3, 4}, "2, 3, 4, 1, 1"},
        {"channel first", true, AIShape({1, 5, 3, 4}, {A::BATCH, A::CH, A::H, A::W}), {1, 4, 2, 3}, "2, 3, 4, 1, 1"},
        {"three axes", false, AIShape({1, 5, 8}, {A::BATCH, A::H, A::CH}), {1, 3, 2}, "3, 1, 2, 1, 1"},
        {"no batch axis", false, AIShape({5, 8}, {A::H, A::CH}), {3, 2}, "3, 1, 2, 1, 1"},
        // Two outer axes share n, both repeated: the inner one's count fourth, the outer one's fifth.
        {"two axes of n", false, AIShape({1, 2, 3, 4, 5}, {A::BATCH, A::D, A::E, A::H, A::CH}), {1, 2, 3, 1, 1},
         "1, 1, 1, 3, 2"},
        // Three: the innermost one's count fourth, the middle one's fifth, the outermost one's sixth.
        {"three axes of n", false, AIShape({1, 2, 3, 4, 4, 5}, {A::BATCH, A::D, A::E, A::T, A::H, A::CH}),
         {1, 2, 3, 4, 1, 1}, "1, 1, 1, 4, 3, 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The channel order belongs to the graph, so each case builds its own and sets the order
        // before the shapes are computed with it.
        AIGraph graph;
        graph.set_channel_first(c.channel_first);
        auto t = make_tile(repeats(c.repeats));
        graph.add_layer(t);
        shape_tile(*t, &graph, c.in);
        // Must pass without throwing for these cases; a refusal here would fail the test before
        // the counts are compared.
        t->check_c_implementation(nullptr, nullptr);
        EXPECT_EQ(counts(*t), c.want);
    }
    // A broadcast's counts are its output sizes over its input sizes.
    ValueMap target;
    // The attribute holds the wanted sizes, not counts. From (1, 1, 4) to (1, 6, 4) the H count is
    // 6 / 1 = 6 and the CH count 4 / 4 = 1; the missing axes stay at 1.
    target.insert_or_assign("output_shape_values", Value(std::vector<std::int64_t>{1, 6, 4}));
    auto b = make_tile(std::move(target), "BROADCAST_TO");
    shape_tile(*b, nullptr, AIShape({1, 1, 4}, {A::BATCH, A::H, A::CH}));
    EXPECT_EQ(b->get_shapes(Direction::OUTPUT, Implementation::DL).at(0)->get_values(), (ShapeValues{1, 6, 4}));
    b->check_c_implementation(nullptr, nullptr);
    EXPECT_EQ(counts(*b), "6, 1, 1, 1, 1");
}

TEST(TileLayer, CountsTheKernelCannotTakeAreRefusedByName) {
    struct Refused {
        AIShape in;
        std::vector<std::int64_t> repeats;
        std::string said;
    };
    // The first case is one past the largest signed 16-bit value. The second repeats the batch,
    // which has no slot among the kernel's counts. The third repeats nothing at all: it is refused
    // for where its D axis stands, between H and W, and not for a count.
    const std::vector<Refused> cases = {
        // 32768 would wrap to -32768 in the kernel's signed 16-bit counts.
        {AIShape({1, 2, 3}, {A::BATCH, A::H, A::CH}), {1, 32768, 1},
         "Tile t1 (TILE): repeat count 32768 is outside the kernel's range 1 to 32767"},
        {AIShape({1, 2, 3}, {A::BATCH, A::H, A::CH}), {2, 1, 1},
         "Tile t1 (TILE): tiling on the batch axis (repeat 2, output (BATCH: 2, H: 2, CH: 3)) is not supported"},
        // A D axis inside the sample (an outer one is counted into n, which the kernel repeats).
        {AIShape({1, 3, 2, 4, 5}, {A::BATCH, A::H, A::D, A::W, A::CH}), {1, 1, 1, 1, 1},
         "Tile t1 (TILE): the D axis of its input (BATCH: 1, H: 3, D: 2, W: 4, CH: 5) has no place in the kernel's "
         "(n, h, w, ch) tensors"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.said);
        auto t = make_tile(repeats(c.repeats));
        // The shape rule has to accept these inputs, since the refusal is expected from the check
        // alone and its message quotes the computed output shape.
        shape_tile(*t, nullptr, c.in);
        EXPECT_EQ(message_of<NotImplementedError>([&] { t->check_c_implementation(nullptr, nullptr); }), c.said);
    }
    // The largest count that fits is taken.
    auto t = make_tile(repeats({1, 32767, 1}));
    // H has size 1 here, so the count of 32767 is also the output size; the limit applies to the
    // count and is inclusive.
    shape_tile(*t, nullptr, AIShape({1, 1, 3}, {A::BATCH, A::H, A::CH}));
    t->check_c_implementation(nullptr, nullptr);
    EXPECT_EQ(counts(*t), "32767, 1, 1, 1, 1");
}

TEST(TileLayer, ShapesAndFoldedValuesAreNumpys) {
    struct Case {
        std::vector<std::int64_t> in, repeats;
    };
    const std::vector<Case> cases = {{{1, 2, 3}, {1, 3, 2}}, {{1, 3, 4, 2}, {1, 2, 3, 1}}, {{2, 3}, {2, 2}}};
    std::string input;
    // One line per case with the sizes, a space and the repeats, such as "1,2,3 1,3,2". The script
    // splits on the space first and on the commas after, and prints one line per line read.
    for (const Case& c : cases) input += fmt::format("{} {}\n", fmt::join(c.in, ","), fmt::join(c.repeats, ","));
    const auto run = testing_support::python_script("tile_numpy", R"(
import sys
import numpy as np
for line in sys.stdin:
    s, r = [tuple(map(int, v.split(','))) for v in line.split()]
    y = np.tile(np.arange(np.prod(s), dtype=np.float32).reshape(s), r)
    print(",".join(map(str, y.shape)), ",".join("%g" % v for v in y.ravel()))
)",
                                                    input);
    // Without a working interpreter and numpy there is nothing to compare with, so the test is
    // skipped rather than failed.
    if (!run || run->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(run->out);
    // The same order as the lines sent, so the n-th line of output belongs to the n-th case; a
    // missing line ends the test.
    for (const Case& c : cases) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        auto t = make_tile(repeats(c.repeats));
        // The rank 2 case gets its axes by hand as (H, CH), so its first axis, which is repeated
        // by 2, is not a batch axis. The other cases leave the first axis unrepeated.
        const auto in = std::make_shared<AIShape>(ShapeValues(c.in), c.in.size() == 2 ? ShapeMap{A::H, A::CH}
                                                                                  : AIShape::build_shape_map(true, true, c.in.size()));
        NdShape dims(c.in.begin(), c.in.end());
        // The same running numbers the script makes with np.arange. As all elements differ, a
        // block copied to the wrong place shows up: (2, 3) tiled by (2, 2) must start with the row
        // 0 1 2 0 1 2.
        auto x = std::make_shared<NdArray>(NdArray::arange(0.0, double(shape_size(dims)), 1.0, DType::Float32).reshape(dims));
        const AILayer::ValueArrays values{x};
        const auto computed = t->compute_shapes(nullptr, {in}, values);
        // Folding takes the output shapes from the call above, so the order of the two calls is
        // fixed.
        const auto folded = t->compute_out_values({in}, values, computed.output_shapes);
        std::vector<std::string> v;
        for (std::int64_t i = 0; i < (*folded)[0]->size(); ++i) v.push_back(fmt::format("{}", (*folded)[0]->get(i)));
        // Comparing text works because the values are whole numbers of at most 23 (24 elements in
        // the largest input), which %g prints without rounding.
        EXPECT_EQ(fmt::format("{} {}", fmt::join(computed.output_shapes[0]->get_values(), ","), fmt::join(v, ",")), line);
    }
}

namespace {

// Stands for any element-wise consumer: the removal asks is_eltwise(), and no arithmetic is needed
// to decide it.
class EltwiseStandIn : public testing_support::StandInLayer {
public:
    using StandInLayer::StandInLayer;
    bool is_eltwise() const override { return true; }
};

// The size is read before v is moved from, because the order in which the arguments of one call
// are evaluated is not fixed.
AIShapePtr sizes(ShapeValues v) {
    const std::size_t n = v.size();
    return std::make_shared<AIShape>(std::move(v), AIShape::build_shape_map(true, true, n));
}

}  // namespace

// The removal before element-wise layers (export to ONNX): in -> tile -> consumer <- other. Only
// where the consumer's broadcasting gives the tile's output again; the consumer then reads the
// tile's input with the tile's input shape at the ports the tile fed.
TEST(TileLayer, RemovalBeforeElementwiseLayersOnlyWhereBroadcastingRepeatsTheSame) {
    struct Case {
        const char* what;
        // The tile's input and output sizes and those of the consumer's second input. The last is
        // left empty where the tile feeds both ports or has no consumer.
        ShapeValues in, out, other;
        bool eltwise = true, tile_is_output = false, both_ports = false, consumed = true;
        bool removed;
    };
    // The rule behind the expected answers: a size of 1 read directly must be widened by the
    // partner to what the tile gave. (1, 1, 3) with (1, 4, 3) broadcasts to (1, 4, 3), so the tile
    // can go; with (1, 1, 1) the result would shrink to (1, 1, 3). The same loss occurs when both
    // ports read the narrow input. Broadcasting never turns 2 into 4, so that tile stays whatever
    // the partner.
    const std::vector<Case> cases = {
        {"a size of 1 widened, the partner of full size", {1, 1, 3}, {1, 4, 3}, {1, 4, 3}, true, false, false, true, true},
        {"two sizes of 1 widened", {1, 1, 1, 3}, {1, 2, 4, 3}, {1, 2, 4, 3}, true, false, false, true, true},
        {"nothing widened, fed on both ports", {1, 2, 3}, {1, 2, 3}, {}, true, false, true, true, true},
        {"a partner of ones", {1, 1, 3}, {1, 4, 3}, {1, 1, 1}, true, false, false, true, false},
        {"a partner without the widened size", {1, 1, 3}, {1, 4, 3}, {1, 1, 3}, true, false, false, true, false},
        {"widened on both ports", {1, 1, 3}, {1, 4, 3}, {}, true, false, true, true, false},
        {"2 widened to 4", {1, 2, 3}, {1, 4, 3}, {1, 4, 3}, true, false, false, true, false},
        {"a rank change", {4, 3}, {1, 4, 3}, {1, 4, 3}, true, false, false, true, false},
        {"a consumer that is not element-wise", {1, 1, 3}, {1, 4, 3}, {1, 4, 3}, false, false, false, true, false},
        {"the tile is a graph output", {1, 1, 3}, {1, 4, 3}, {1, 4, 3}, true, true, false, true, false},
        {"no consumer", {1, 2, 3}, {1, 2, 3}, {}, true, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AIGraph g;
        auto in = testing_support::stand_in("in", AILayerType::INPUT);
        in->set_shapes({sizes(c.in)}, Direction::OUTPUT, Implementation::DL);
        std::vector<std::int64_t> reps;
        // Repeats derived from the sizes: (1, 1, 3) to (1, 4, 3) gives {1, 4, 1}. The shapes are
        // then stored directly, not computed from these repeats, which is what lets the rank
        // change case be set up.
        for (std::size_t k = 0; k < c.out.size(); ++k) reps.push_back(k < c.in.size() ? c.out[k] / c.in[k] : 1);
        auto t = make_tile(repeats(reps));
        t->set_shapes({sizes(c.in)}, Direction::INPUT, Implementation::DL);
        t->set_shapes({sizes(c.out)}, Direction::OUTPUT, Implementation::DL);
        g.add_layer(in);
        g.add_layer(t, {{in, 0}});
        std::shared_ptr<testing_support::StandInLayer> consumer;
        std::vector<LayerOutput> outputs;
        if (c.consumed) {
            consumer = c.eltwise ? std::static_pointer_cast<testing_support::StandInLayer>(make_layer<EltwiseStandIn>("add"))
                                 : testing_support::stand_in("conv");
            consumer->set_shapes({sizes(c.out)}, Direction::OUTPUT, Implementation::DL);
            // Both inputs read the tile's one output, so there is no partner layer and both stored
            // input shapes are the tile's output.
            if (c.both_ports) {
                consumer->set_shapes({sizes(c.out), sizes(c.out)}, Direction::INPUT, Implementation::DL);
                g.add_layer(consumer, {{t, 0}, {t, 0}});
            } else {
                auto other = testing_support::stand_in("other", AILayerType::INPUT);
                other->set_shapes({sizes(c.other)}, Direction::OUTPUT, Implementation::DL);
                g.add_layer(other);
                consumer->set_shapes({sizes(c.out), sizes(c.other)}, Direction::INPUT, Implementation::DL);
                g.add_layer(consumer, {{t, 0}, {other, 0}});
            }
            outputs.emplace_back(consumer, 0);
        }
        // As a graph output the tile's own result is wanted outside, so it must stay even though
        // its consumer could broadcast.
        if (c.tile_is_output) outputs.emplace_back(t, 0);
        g.set_output_layers(outputs);
        // Only asks whether the rewrite applies. It is an assertion because the steps below depend
        // on the answer: a refusal must leave the tile in the graph, and only an accepted case
        // goes on to the rewrite. The case without a consumer is refused, so the consumer is never
        // null further down.
        ASSERT_EQ(t->can_be_optimized(&g, RewriteKind::OPT_RM_TILE, nullptr, nullptr, nullptr), c.removed);
        if (!c.removed) {
            EXPECT_TRUE(g.contains(t));
            continue;
        }
        EXPECT_TRUE(t->optimize(&g, RewriteKind::OPT_RM_TILE, &AILayerFactory::standard(), nullptr));
        EXPECT_FALSE(g.contains(t));
        // Each port the tile fed must now read the tile's producer directly. With a partner that
        // is port 0 alone, and port 1 is left out of this check.
        for (const auto& [producer, order] : g.get_predecessor_layers_with_ports(consumer))
            if (order.second == 0 || c.both_ports) {
                EXPECT_EQ(producer, in) << "port " << order.second;
            }
        // The consumer's stored shapes must follow the new wiring: the tile's input sizes at the
        // ports it fed, the partner's sizes unchanged, and the output still at the tiled size. For
        // (1, 1, 3) beside (1, 4, 3) the output remains (1, 4, 3).
        const ShapeList& now = consumer->get_shapes(Direction::INPUT, Implementation::DL);
        EXPECT_EQ(now.at(0)->get_values(), c.in);
        EXPECT_EQ(now.at(1)->get_values(), c.both_ports ? c.in : c.other);
        EXPECT_EQ(consumer->get_shapes(Direction::OUTPUT, Implementation::DL).at(0)->get_values(), c.out);
    }
}

}  // namespace unity_test_tile
