// Scratch tensors: each working buffer a layer asks for becomes a SCRATCH tensor, its array and
// a placeholder layer feeding a new input slot of the layer.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "passes/middleend/allocation/scratch_tensors_adder.hpp"
#include "passes/middleend/allocation/schedule_builder.hpp"
#include "unit/allocation/allocation_fixture.hpp"

using namespace corvane;
using testing_support::Net;
using testing_support::PassRun;
using testing_support::StandInLayer;

namespace {

// A layer whose kernel asks for the working buffers a test gives it.
class ScratchLayer : public StandInLayer {
public:
    explicit ScratchLayer(const std::string& name) : StandInLayer(name, AILayerType::CONV_2D) {}
    // Returns a copy of the list, so asking more than once gives the same answer and leaves the
    // test's entries untouched.
    std::vector<ScratchEntry> render_scratch(AIGraph*, Context*, AILayer*) override { return scratch; }
    std::vector<ScratchEntry> scratch;
};

// The placeholder class of these tests (the factory's own may not be built).
class TestPlaceholder : public StandInLayer {
public:
    // Takes a whole description because the factory creates the object through construct_layer,
    // which its class record points to.
    explicit TestPlaceholder(AILayerDescription d) : StandInLayer(std::move(d)) {}
    CORVANE_LAYER_CLASS_RECORD()
};

// Ties the PLACEHOLDER type to this class. The record lists AILayer as its base, although the C++
// class derives from StandInLayer. Only the address of the other record is taken, so the
// initialization order of the two does not matter.
const LayerClassInfo TestPlaceholder::class_record{
    .name = "Placeholder",
    .layer_type = AILayerType::PLACEHOLDER,
    .construct = &construct_layer<TestPlaceholder>,
    .bases = {&AILayer::class_record},
};

// The factory is built on the first call and lives until the program ends, so the pointer handed
// to the pass stays valid. Its single row means that placeholders are the only layers it can
// create.
const AILayerFactory& test_factory() {
    static const AILayerFactory f({LayerClassRow{TestPlaceholder::class_record, 1, 0}});
    return f;
}

// Each call makes a new object, so formats from two calls must be compared by value and not by
// pointer.
AIFormatPtr int8() { return std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8); }
AIFormatPtr float32() { return AIFormat::get_default_float32(); }

// Describes a buffer with a channel axis only. With n = 0 the entry has a shape but no elements,
// which the pass skips; that differs from an entry with a null shape, which it refuses.
ScratchEntry on_ch(std::int64_t n, AIFormatPtr fmt) {
    return {std::make_shared<AIShape>(ShapeValues{n}, ShapeMap{AIShapeMap::CH}), std::move(fmt)};
}

// in -> conv1 (with two weight tensors) -> out; conv1 asks for `scratch`.
struct ConvNet {
    // Builds the complete graph before the pass runs. The weights count as inputs too, so conv1
    // uses slots 0 to 2 and the first scratch buffer goes to slot 3.
    explicit ConvNet(PassRun& run, std::vector<ScratchEntry> scratch) : net(run) {
        net.layer("in");
        net.layer("w0");
        net.layer("w1");
        conv = make_layer<ScratchLayer>("conv1");
        conv->scratch = std::move(scratch);
        // Two recognisable values that the first test expects to find again on the created
        // placeholders.
        conv->set_original_id(42);
        conv->set_lite_graph_tag(7);
        net.add(conv, {"in", "w0", "w1"});
        net.layer("out", {"conv1"});
        net.tensor("in", {"conv1"}, 16);
        net.tensor("w0", {"conv1"}, 9, AITensor::TYPES::WEIGHTS);
        net.tensor("w1", {"conv1"}, 3, AITensor::TYPES::WEIGHTS);
        net.tensor("conv1", {"out"}, 16);
        net.tensor("out", {}, 16);
        LayerShapes shapes;
        // One open entry per existing input in both views. The tests measure growth against these
        // three: two scratch buffers make five.
        shapes.input_dl = {nullptr, nullptr, nullptr};
        shapes.input_c = {nullptr, nullptr, nullptr};
        conv->set_shapes(shapes);
    }
    AIPassOutcome run(PassRun& run) {
        ScratchTensorsAdder pass;
        // The pass gets the test factory before it executes, so the placeholders it creates are
        // TestPlaceholder objects.
        pass.set_layer_factory(&test_factory());
        pass.initialize(run.ir);
        EXPECT_TRUE(pass.has_to_be_executed());
        return pass.exec();
    }
    Net net;
    // Kept under its concrete type so that the tests can query the layer directly; the graph holds
    // the same object.
    std::shared_ptr<ScratchLayer> conv;
};

// Returns null when no layer has the name, which the tests also use to prove that a layer was not
// created.
AILayerPtr find_layer(const AIGraph& g, const std::string& name) {
    for (const auto& l : g.get_layers())
        if (l->get_name() == name) return l;
    return nullptr;
}

// A missing shape becomes an empty list, so it shows up as a failed comparison instead of a null
// dereference.
std::vector<std::int64_t> values(const AIShapePtr& s) { return s ? s->get_values() : std::vector<std::int64_t>{}; }

TEST(ScratchTensorsAdder, EachEntryBecomesATensorArrayAndPlaceholderBehindTheInputs) {
    PassRun run;
    auto hw = std::make_shared<AIShape>(ShapeValues{3, 2, 5}, ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
    // One entry with a single axis and one with three, to cover both the filling in of missing
    // axes and the plain case.
    ConvNet c(run, {on_ch(1024, int8()), {hw, float32()}});
    EXPECT_EQ(c.run(run), AIPassOutcome::SUCCESS);
    AIGraph& g = *c.net.graph;

    const auto scratch = c.conv->get_scratch_tensors(g);
    // Has to stop the test on a mismatch, because the loop below indexes the list by the expected
    // count.
    ASSERT_EQ(scratch.size(), 2u);
    struct Expect {
        const char* name;
        int slot;
        std::int64_t elements;
        std::vector<std::int64_t> c_shape;
        AIFormatPtr fmt;
    };
    // The C shape has the fixed axes H, W, CH, CH_IN, and an axis the entry lacks becomes 1: 1024
    // channels give {1, 1, 1024, 1}. The second entry has 3 * 2 * 5 = 30 elements. Slots 3 and 4
    // follow the three inputs.
    const std::vector<Expect> expected = {{"conv1_scratch0", 3, 1024, {1, 1, 1024, 1}, int8()},
                                          {"conv1_scratch1", 4, 30, {3, 2, 5, 1}, float32()}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expect& e = expected[i];
        SCOPED_TRACE(e.name);
        const AITensorPtr& t = scratch[i];
        EXPECT_EQ(t->get_name(), e.name);
        EXPECT_EQ(t->get_type(), AITensor::TYPES::SCRATCH);
        EXPECT_EQ(values(t->get_input_shape(Implementation::C)), e.c_shape);
        EXPECT_EQ(t->get_input_shape(Implementation::C)->get_shape_map(),
                  (ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH, AIShapeMap::CH_IN}));
        // The DL view keeps the entry's own axes, without the ones added for C.
        EXPECT_EQ(values(t->get_input_shape(Implementation::DL)), (i == 0 ? ShapeValues{1024} : ShapeValues{3, 2, 5}));
        ASSERT_TRUE(t->get_output_shapes(Implementation::C));
        // Output shapes are keyed by the consuming layer and its input slot, so the key must match
        // the edge checked further down.
        EXPECT_EQ(values(t->get_output_shapes(Implementation::C)->get({c.conv.get(), e.slot})), e.c_shape);
        EXPECT_TRUE(t->get_output_shapes(Implementation::DL)->contains({c.conv.get(), e.slot}));

        const AIArrayPtr a = t->get_array();
        EXPECT_EQ(a->get_name(), std::string(e.name) + "_array");
        EXPECT_EQ(a->get_attribute("elements").as_int(), e.elements);
        // Equal to the element count: the pass adds no padding for either format.
        EXPECT_EQ(a->get_attribute("padded_elements").as_int(), e.elements);
        // Compares the formats themselves, since the expected object is a different instance.
        EXPECT_EQ(*a->get_attribute("fmt").as_format(), *e.fmt);
        EXPECT_TRUE(a->get_attribute("dynamic").value().as_bool());
        EXPECT_EQ(a->get_attribute("prop").as_prop(), MemBufferProperty(MemThroughputLevel::HIGH, MemLatencyLevel::LOW));

        // The placeholder of the same name feeds slot n + k from its output 0.
        const AILayerPtr p = find_layer(g, e.name);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->get_type_enum(), AILayerType::PLACEHOLDER);
        EXPECT_EQ(p->get_original_id(), 42);
        EXPECT_EQ(p->get_lite_graph_tag(), 7);
        EXPECT_TRUE(g.get_predecessor_layers(p).empty());
        const auto orders = g.get_edge_order(p.get(), c.conv.get());
        // Exactly one edge joins the pair; its order gives the placeholder's output first and
        // conv1's input slot second.
        ASSERT_EQ(orders.size(), 1u);
        EXPECT_EQ(orders[0], (EdgeOrder{0, e.slot}));
    }
    // The layer's own record gets an open entry per scratch slot, in both views.
    EXPECT_EQ(c.conv->get_all_shapes().input_dl.size(), 5u);
    EXPECT_EQ(c.conv->get_all_shapes().input_c.size(), 5u);
    // The placeholders run before the layer they feed.
    std::vector<std::string> order;
    for (const auto& l : g.get_layers()) order.push_back(l->get_name());
    // A name that is not found yields the list's size, which is larger than any real position, so
    // a missing placeholder fails the checks below.
    const auto pos = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
    EXPECT_LT(pos("conv1_scratch0"), pos("conv1"));
    EXPECT_LT(pos("conv1_scratch1"), pos("conv1"));
}

// Skipped (empty) entries do not use up a number: the created buffers are numbered 0, 1, ...
// and take the slots right behind the inputs, so every scratch array "<layer>_scratch<k>_array"
// with k below the number of scratch tensors exists.
TEST(ScratchTensorsAdder, EmptyEntriesLeaveNoGapInNamesOrSlots) {
    PassRun run;
    // Of the sizes 0, 16, 0 and 8 only the second and fourth are kept. They become scratch0 and
    // scratch1 on slots 3 and 4, not scratch1 and scratch3 on slots 4 and 6.
    ConvNet c(run, {on_ch(0, int8()), on_ch(16, int8()), on_ch(0, float32()), on_ch(8, float32())});
    EXPECT_EQ(c.run(run), AIPassOutcome::SUCCESS);
    AIGraph& g = *c.net.graph;
    const auto scratch = c.conv->get_scratch_tensors(g);
    ASSERT_EQ(scratch.size(), 2u);
    EXPECT_EQ(scratch[0]->get_array()->get_name(), "conv1_scratch0_array");
    EXPECT_EQ(scratch[0]->get_array()->get_attribute("elements").as_int(), 16);
    EXPECT_EQ(scratch[1]->get_array()->get_name(), "conv1_scratch1_array");
    EXPECT_EQ(scratch[1]->get_array()->get_attribute("elements").as_int(), 8);
    EXPECT_EQ(g.get_edge_order(find_layer(g, "conv1_scratch0").get(), c.conv.get()), (std::vector<EdgeOrder>{{0, 3}}));
    EXPECT_EQ(g.get_edge_order(find_layer(g, "conv1_scratch1").get(), c.conv.get()), (std::vector<EdgeOrder>{{0, 4}}));
    EXPECT_FALSE(find_layer(g, "conv1_scratch2"));
    EXPECT_FALSE(find_layer(g, "conv1_scratch3"));
    EXPECT_EQ(c.conv->get_all_shapes().input_dl.size(), 5u);

    // The schedule gives the layer's scratch buffers exactly its lifetime.
    const Schedule s = build_activation_schedule(g, ScheduleOptions{});
    std::vector<std::string> names;
    for (const auto& [b, alloc] : s) names.push_back((alloc ? "+" : "-") + b.name);
    // Both scratch buffers appear after conv1's output and go before its input is released, so
    // they exist only while conv1 runs. conv1's output lasts until out has used it. The weights
    // have no entry here.
    EXPECT_EQ(names, (std::vector<std::string>{"+in_output_array", "+conv1_output_array", "+conv1_scratch0_array",
                                               "+conv1_scratch1_array", "-conv1_scratch0_array",
                                               "-conv1_scratch1_array", "-in_output_array", "+out_output_array",
                                               "-conv1_output_array", "-out_output_array"}));
}

TEST(ScratchTensorsAdder, LayersWithoutScratchLeaveTheGraphAsItWas) {
    PassRun run;
    ConvNet c(run, {on_ch(0, int8())});
    const std::size_t layers = c.net.graph->get_layers().size();
    // The outcome is SUCCESS even though the only entry was empty and nothing was added.
    EXPECT_EQ(c.run(run), AIPassOutcome::SUCCESS);
    EXPECT_EQ(c.net.graph->get_layers().size(), layers);
    EXPECT_TRUE(c.conv->get_scratch_tensors(*c.net.graph).empty());
    EXPECT_EQ(c.conv->get_all_shapes().input_dl.size(), 3u);
}

// A null shape is an error and not an empty request. The message covers shape and format together
// and gives the index of the entry in the layer's list.
TEST(ScratchTensorsAdder, AnEntryWithoutShapeIsRefusedNamingTheLayer) {
    PassRun run;
    ConvNet c(run, {ScratchEntry{nullptr, int8()}});
    try {
        c.run(run);
        ADD_FAILURE() << "accepted";
    } catch (const AssertionError& e) {
        EXPECT_EQ(e.message(), "scratch entry 0 of conv1 has no shape or no format");
    }
}

}  // namespace
