// The channel-first propagation and the state tensors on small hand-made graphs: what each pass
// changes where the graph calls for it, nothing on a plain graph, nothing on a second run, and
// the inconsistent graphs it refuses by name, leaving them as they were.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "irs/base/solution.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "passes/middleend/allocation/states_allocator.hpp"
#include "passes/middleend/analysis/channel_first_propagator.hpp"
#include "passes/middleend/tensors/state_tensors_adder.hpp"
#include "unit/analysis/analysis_fixture.hpp"

using namespace corvane;
using namespace corvane::testing_support;

namespace {

// A layer that answers the channel-switch question as told: its output alone (a convolution
// that can write channel first), both sides only (an 8-bit activation), or neither.
enum class Switch { NONE, OUTPUT, BOTH };
class Switching : public StandInLayer {
public:
    Switching(const std::string& name, Switch s) : StandInLayer(name, AILayerType::IDENTITY), mode(s) {}
    // An empty direction asks whether input and output can switch together. The two modes exclude
    // each other: OUTPUT refuses the question about both sides, and BOTH refuses the one about the
    // output alone. A switch back to channel last is refused in every mode.
    bool can_switch_channel_position(bool to_first, std::optional<Direction> direction) const override {
        if (!to_first) return false;
        if (mode == Switch::OUTPUT) return direction == Direction::OUTPUT;
        if (mode == Switch::BOTH) return !direction.has_value();
        return false;
    }
    Switch mode;
};

// at() throws for a port without a recorded shape, so a wrong index fails the test instead of
// reading out of bounds.
AIShapePtr c_in(const AILayerPtr& l, int i = 0) { return l->get_all_shapes().input_c.at(static_cast<std::size_t>(i)); }
AIShapePtr c_out(const AILayerPtr& l, int i = 0) { return l->get_all_shapes().output_c.at(static_cast<std::size_t>(i)); }

const ShapeMap kLast{SM::H, SM::W, SM::CH};
const ShapeMap kFirst{SM::CH, SM::H, SM::W};

// in -> head -> act -> dw -> out, model shapes (1, 4, 5, 3) then (1, 4, 5, 6); `dw` reads its
// input channel first, as the channel-first implementation of a depthwise convolution does.
struct ChainGraph {
    // With with_act false, head feeds dw directly and act stays null, so such a test must not
    // touch g.act.
    ChainGraph(PassRun& run, Switch head_mode, Switch act_mode, bool with_act = true) : net(run) {
        in = net.add(stand_in("in", AILayerType::INPUT));
        // head turns 3 channels into 6, so its input and output shapes cannot be mistaken for each
        // other in the checks.
        head = net.add(make_layer<Switching>("head", head_mode), {"in"});
        link(*net.graph, in, 0, head, 0, shp({1, 4, 5, 3}, {SM::BATCH, SM::H, SM::W, SM::CH}), int8_fmt(), "x");
        AILayerPtr feeder = head;
        if (with_act) {
            act = net.add(make_layer<Switching>("act", act_mode), {"head"});
            link(*net.graph, head, 0, act, 0, shp({1, 4, 5, 6}, {SM::BATCH, SM::H, SM::W, SM::CH}), int8_fmt(), "y");
            feeder = act;
        }
        dw = net.add(stand_in("dw"), {with_act ? "act" : "head"});
        link(*net.graph, feeder, 0, dw, 0, shp({1, 4, 5, 6}, {SM::BATCH, SM::H, SM::W, SM::CH}), int8_fmt(), "z");
        out = net.layer("out", {"dw"});
        link(*net.graph, dw, 0, out, 0, shp({1, 2, 3, 6}, {SM::BATCH, SM::H, SM::W, SM::CH}), int8_fmt(), "o");
        net.graph->set_output_layers(std::vector<AILayerPtr>{out});
        // This has to follow the links, which give both ends of an edge the same channel-last C
        // shape. Replacing one end, (4, 5, 6) by (6, 4, 5), creates the disagreement that the
        // propagator is there to resolve.
        dw->get_all_shapes().input_c[0] = shp({6, 4, 5}, kFirst);
    }
    Net net;
    AILayerPtr in, head, act, dw, out;
};

TEST(ChannelFirstPropagator, SwitchesTheChainUpToALayerThatWritesChannelFirst) {
    PassRun run;
    ChainGraph g(run, Switch::OUTPUT, Switch::BOTH);
    // Only the edge into dw is a demand at first. The one from head to act becomes one when act
    // switches its input, which is how the walk moves upstream.
    EXPECT_EQ(ChannelFirstPropagator::channel_first_demands(*g.net.graph), (std::vector<std::string>{"act:0 -> dw:0"}));

    const Ran first = gated_run<ChannelFirstPropagator>(run);
    ASSERT_TRUE(first.gate);
    EXPECT_EQ(first.outcome, AIPassOutcome::SUCCESS);
    // The activation both sides, the head its output only; (4, 5, C) read channel first is (C, 4, 5).
    EXPECT_EQ(*c_in(g.act), AIShape({6, 4, 5}, kFirst));
    EXPECT_EQ(*c_out(g.act), AIShape({6, 4, 5}, kFirst));
    // The walk ends at head, which can write channel first while still reading channel last. Its
    // input and the network input therefore keep (4, 5, 3).
    EXPECT_EQ(*c_out(g.head), AIShape({6, 4, 5}, kFirst));
    EXPECT_EQ(*c_in(g.head), AIShape({4, 5, 3}, kLast));
    EXPECT_EQ(*c_out(g.in), AIShape({4, 5, 3}, kLast));
    EXPECT_EQ(*c_in(g.dw), AIShape({6, 4, 5}, kFirst));
    // Nothing downstream of dw changes: the walk goes only from a reader towards its producers.
    EXPECT_EQ(*c_out(g.dw), AIShape({2, 3, 6}, kLast));
    EXPECT_EQ(*c_in(g.out), AIShape({2, 3, 6}, kLast));
    // The model view is not touched.
    EXPECT_EQ(*g.act->get_all_shapes().input_dl.at(0), AIShape({1, 4, 5, 6}, {SM::BATCH, SM::H, SM::W, SM::CH}));

    // Turned on before the second run so that the reason for skipping reaches the captured console
    // text.
    run.debug_all();
    EXPECT_TRUE(ChannelFirstPropagator::channel_first_demands(*g.net.graph).empty());
    EXPECT_FALSE(gated_run<ChannelFirstPropagator>(run).gate) << "a second run has nothing left to do";
    EXPECT_NE(run.console.text().find("Skipped: no layer reads a channel-first input"), std::string::npos);
    // The shape is still switched exactly once; permuting it again would have broken the agreement
    // with act.
    EXPECT_EQ(*c_out(g.head), AIShape({6, 4, 5}, kFirst));
}

TEST(ChannelFirstPropagator, AProducerThatWritesChannelFirstItselfEndsTheWalk) {
    PassRun run;
    ChainGraph g(run, Switch::OUTPUT, Switch::BOTH, /*with_act=*/false);
    // Calls the propagation directly, without the gate, to see the list of layers it switched. It
    // holds head alone, since dw reads straight from it.
    EXPECT_EQ(ChannelFirstPropagator::propagate(*g.net.graph), (std::vector<std::string>{"head"}));
    EXPECT_EQ(*c_out(g.head), AIShape({6, 4, 5}, kFirst));
    EXPECT_EQ(*c_in(g.head), AIShape({4, 5, 3}, kLast));
    EXPECT_EQ(*c_out(g.in), AIShape({4, 5, 3}, kLast));
}

TEST(ChannelFirstPropagator, PlainGraphsAreSkippedWithTheirReason) {
    // The graph's own channel-first flag must not matter: the gate goes by the shapes on the
    // edges, so both values give the same answer.
    for (const bool channel_first_graph : {false, true}) {
        SCOPED_TRACE(channel_first_graph);
        PassRun run;
        ChainGraph g(run, Switch::OUTPUT, Switch::BOTH);
        // Takes back the demand made in the constructor, so dw again reads what act writes.
        g.dw->get_all_shapes().input_c[0] = shp({4, 5, 6}, kLast);
        g.net.graph->set_channel_first(channel_first_graph);
        run.debug_all();
        EXPECT_FALSE(gated_run<ChannelFirstPropagator>(run).gate);
        EXPECT_NE(run.console.text().find("Skipped: no layer reads a channel-first input that its producer writes "
                                          "channel last"),
                  std::string::npos);
        EXPECT_EQ(*c_out(g.head), AIShape({4, 5, 6}, kLast));
    }
}

// Inconsistent graphs: refused by name, and no shape of the chain changes.
TEST(ChannelFirstPropagator, AChainThatCannotDeliverIsRefusedBeforeAnyChange) {
    struct Case {
        const char* what;
        Switch head, act;
        bool side_reader;  // head also feeds a layer that reads it channel last
        const char* text;
    };
    const std::vector<Case> cases = {
        {"activation cannot switch", Switch::OUTPUT, Switch::NONE, false,
         "dw reads act channel first, but act cannot write its output channel first"},
        {"head cannot switch", Switch::NONE, Switch::BOTH, false,
         "act reads head channel first, but head cannot write its output channel first"},
        {"head feeds a channel-last reader", Switch::OUTPUT, Switch::BOTH, true,
         "act reads head channel first, but head also feeds side (input 0), which reads it channel last"},
    };
    // In the last two cases act itself could switch and the obstacle lies one layer further up, at
    // head. The pass has to walk the whole chain before it writes any shape, or act would be left
    // half converted.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PassRun run;
        ChainGraph g(run, k.head, k.act);
        if (k.side_reader) {
            const AILayerPtr side = g.net.layer("side", {"head"});
            // side is connected without link(), so its input shape is set by hand. It makes head's
            // output shared: switching it for act would break side.
            side->get_all_shapes().input_c = {shp({4, 5, 6}, kLast)};
        }
        EXPECT_EQ(error_of<AssertionError>([&] { gated_run<ChannelFirstPropagator>(run); }), k.text);
        EXPECT_EQ(*c_out(g.head), AIShape({4, 5, 6}, kLast));
        EXPECT_EQ(*c_in(g.act), AIShape({4, 5, 6}, kLast));
        // act keeps its shapes even where it was able to switch, which shows that the refusal came
        // before the first change.
        EXPECT_EQ(*c_out(g.act), AIShape({4, 5, 6}, kLast));
    }
}

// ---- state tensors ----

// A layer whose kernel keeps `request` between runs.
class Stateful : public StandInLayer {
public:
    // request is public and can be replaced between runs, so a test can make the layer ask for
    // something other than what it was first given.
    Stateful(const std::string& name, std::vector<ScratchEntry> r) : StandInLayer(name, AILayerType::LSTM), request(std::move(r)) {}
    // The answer is the same before and after the pass has run, so a second run can tell that the
    // work is done only from the state tensors already in the graph.
    std::vector<ScratchEntry> render_state(AIGraph*, Context*, AILayer*) override { return request; }
    std::vector<ScratchEntry> request;
};

// A flat buffer of n elements, described by a single channel axis.
ScratchEntry on_ch(std::int64_t n, AIFormatPtr f) { return ScratchEntry{shp({n}, {SM::CH}), std::move(f)}; }

// in -> cell -> out, with the cell's activation tensors in place.
struct CellGraph {
    // The activation x takes input 0 of the cell, so state tensors can only be attached from input
    // 1 onwards.
    CellGraph(PassRun& run, std::vector<ScratchEntry> request) : net(run) {
        in = net.add(stand_in("in", AILayerType::INPUT));
        cell = net.add(make_layer<Stateful>("cell", std::move(request)), {"in"});
        out = net.layer("out", {"cell"});
        link(*net.graph, in, 0, cell, 0, shp({1, 8}, {SM::BATCH, SM::CH}), float_fmt(), "x");
        link(*net.graph, cell, 0, out, 0, shp({1, 4}, {SM::BATCH, SM::CH}), float_fmt(), "y");
        net.graph->set_output_layers(std::vector<AILayerPtr>{out});
    }
    // Names come in the graph's own layer order, so comparing the list checks positions as well as
    // membership.
    std::vector<std::string> layer_names() const {
        std::vector<std::string> n;
        for (const auto& l : net.graph->get_layers()) n.push_back(l->get_name());
        return n;
    }
    Net net;
    AILayerPtr in, cell, out;
};

template <typename P>
Ran run_state_pass(PassRun& run) {
    // Runs the pass by hand so that a layer factory can be supplied before it is initialized and
    // its gate is asked. exec() runs only if the gate opens; otherwise the outcome keeps its
    // default, so tests check the gate first.
    AIPass::clear();
    P pass;
    // The pass adds placeholder layers to the graph and needs a factory to create them.
    pass.set_layer_factory(&ana_factory());
    pass.initialize(run.ir);
    Ran r;
    r.gate = pass.has_to_be_executed();
    if (r.gate) r.outcome = pass.exec();
    return r;
}

TEST(StateTensorsAdder, EachStateBufferBecomesAStatesTensorFedIntoTheLayer) {
    PassRun run;
    // Two buffers: 2 x 16 floats (an LSTM of 16 units keeps h and c) and 5 int16 codes.
    const auto s16 = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 16);
    CellGraph g(run, {on_ch(32, float_fmt()), on_ch(5, s16)});
    const Ran first = run_state_pass<StateTensorsAdder>(run);
    ASSERT_TRUE(first.gate);
    EXPECT_EQ(first.outcome, AIPassOutcome::SUCCESS);

    AIGraph& graph = *g.net.graph;
    const std::vector<AITensorPtr> states = g.cell->get_states_tensors(graph);
    // Asserted rather than expected, because the loop below indexes two entries.
    ASSERT_EQ(states.size(), 2u);
    const struct {
        const char* name;
        std::int64_t elements;
        AIFormatPtr fmt;
        int slot;
    } expected[] = {{"cell_state0", 32, float_fmt(), 1}, {"cell_state1", 5, s16, 2}};
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(expected[k].name);
        const AITensor& t = *states[k];
        EXPECT_EQ(t.get_name(), expected[k].name);
        EXPECT_EQ(t.get_type(), AITensor::TYPES::STATES);
        ASSERT_EQ(t.get_arrays().size(), 1u);
        const AIArray& a = *t.get_arrays()[0];
        EXPECT_EQ(a.get_name(), std::string(expected[k].name) + "_array");
        // The array holds the element count of the request, 32 or 5, and not a byte size; bytes
        // appear only once the allocator has run.
        EXPECT_EQ(a.get_attribute("elements").as_int(), expected[k].elements);
        EXPECT_EQ(*a.get_attribute("fmt").as_format(), *expected[k].fmt);
        // Behind the cell's one activation input: slots 1 and 2, each fed by its placeholder.
        AILayerPtr feeder;
        for (const auto& l : graph.get_layers())
            if (l->get_name() == expected[k].name) feeder = l;
        // The placeholder has the same name as the tensor it feeds, which is how the loop above
        // finds it. The check guards the dereferences that follow.
        ASSERT_NE(feeder, nullptr);
        EXPECT_TRUE(feeder->is_placeholder());
        // The pair is the producer's output port and the consumer's input slot. State k sits in
        // slot k + 1, and comparing the whole list also rules out a second edge.
        EXPECT_EQ(graph.get_edge_order(feeder.get(), g.cell.get()), (std::vector<EdgeOrder>{{0, expected[k].slot}}));
    }
    // The placeholders run before the cell; the activation chain is untouched.
    EXPECT_EQ(g.layer_names(), (std::vector<std::string>{"in", "cell_state0", "cell_state1", "cell", "out"}));
    // One activation and two states make three inputs. The activation must stay first, with its C
    // shape (8), the model shape without the batch axis.
    EXPECT_EQ(g.cell->get_all_shapes().input_c.size(), 3u);
    EXPECT_EQ(*g.cell->get_all_shapes().input_c[0], AIShape({8}, {SM::CH}));

    // The states allocator finds them: 32 floats and 5 int16 codes, each on its own.
    const Ran placed = gated_run<StatesAllocator>(run);
    ASSERT_TRUE(placed.gate);
    EXPECT_EQ(placed.outcome, AIPassOutcome::SUCCESS);
    const auto [placement, schedule] = run.ir.get_solution()->get_states_allocation_state();
    ASSERT_NE(placement, nullptr);
    std::vector<std::pair<std::string, std::int64_t>> allocated;
    // The schedule can hold release entries too; keeping only the allocations lists a buffer once.
    for (const auto& [buffer, allocate] : schedule)
        if (allocate) allocated.emplace_back(buffer.name, buffer.size);
    // Sizes are in bytes and without padding: 32 floats of 4 bytes are 128, and 5 codes of 2 bytes
    // are 10.
    EXPECT_EQ(allocated, (std::vector<std::pair<std::string, std::int64_t>>{{"cell_state0_array", 32 * 4}, {"cell_state1_array", 5 * 2}}));

    run.debug_all();
    EXPECT_FALSE(run_state_pass<StateTensorsAdder>(run).gate) << "a second run has nothing left to do";
    EXPECT_NE(run.console.text().find("Skipped: every layer that keeps a state has its state tensors"), std::string::npos);
    // The count is unchanged, so the skipped run did not attach the states a second time.
    EXPECT_EQ(g.cell->get_states_tensors(graph).size(), 2u);
}

TEST(StateTensorsAdder, NoStateNoChangeAndMalformedRequestsAreRefused) {
    {
        PassRun run;
        // An empty request means that the layer keeps no state, which is a reason to skip and not
        // an error.
        CellGraph g(run, {});
        run.debug_all();
        EXPECT_FALSE(run_state_pass<StateTensorsAdder>(run).gate);
        EXPECT_NE(run.console.text().find("Skipped: no layer keeps a state"), std::string::npos);
        EXPECT_EQ(g.layer_names(), (std::vector<std::string>{"in", "cell", "out"}));
    }
    struct Case {
        const char* what;
        std::vector<ScratchEntry> request;
        bool one_already;  // the cell already has one state tensor of its own
        const char* text;
    };
    // In the first case entry 0 is valid and entry 1 is not, so the pass has to check all entries
    // before adding a tensor for any of them.
    const std::vector<Case> cases = {
        {"no shape", {on_ch(4, float_fmt()), ScratchEntry{nullptr, float_fmt()}}, false,
         "state entry 1 of cell has no shape or no format"},
        {"no format", {ScratchEntry{shp({4}, {SM::CH}), nullptr}}, false, "state entry 0 of cell has no shape or no format"},
        {"fewer tensors than asked", {on_ch(4, float_fmt()), on_ch(6, float_fmt())}, true,
         "cell has 1 state tensor(s) but asks for 2"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PassRun run;
        CellGraph g(run, k.request);
        if (k.one_already) {
            // A first run with a single entry gives the cell one state tensor; the request then
            // grows to two. The pass refuses this mismatch instead of adding the one that is
            // lacking. The cast to a reference throws if the cell is not a Stateful.
            dynamic_cast<Stateful&>(*g.cell).request = {on_ch(4, float_fmt())};
            ASSERT_TRUE(run_state_pass<StateTensorsAdder>(run).gate);
            dynamic_cast<Stateful&>(*g.cell).request = k.request;
        }
        // Taken after the preparing run above, so the placeholder that run added is part of the
        // baseline.
        const std::size_t before = g.net.graph->size();
        EXPECT_EQ(error_of<AssertionError>([&] { run_state_pass<StateTensorsAdder>(run); }), k.text);
        EXPECT_EQ(g.net.graph->size(), before) << "nothing added";
    }
}

}  // namespace
