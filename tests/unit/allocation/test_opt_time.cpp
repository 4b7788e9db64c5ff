// The time-optimisation pass on stand-in layers: candidates, the memory check against the
// initial placement, ranking by gain, application and the schedule rewrites it models.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "irs/allocation/heap_overlay_allocator.hpp"
#include "irs/targets/ai_device_info.hpp"
#include "core/exceptions.hpp"
#include "irs/targets/installation_info.hpp"
#include "irs/base/optimizations_configuration.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/bases/padding_layer.hpp"
#include "passes/middleend/allocation/activations_allocator.hpp"
#include "passes/middleend/allocation/opt_time.hpp"
#include "passes/middleend/allocation/schedule_builder.hpp"
#include "passes/pass_registry.hpp"
#include "unit/allocation/allocation_fixture.hpp"

namespace unity_test_opt_time {

using namespace corvane;
using testing_support::Net;
using testing_support::PassRun;
using testing_support::StandInLayer;
using testing_support::StandInOf;

namespace {

AIFormatPtr int8() { return std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8); }
AIShapePtr hwc(std::int64_t h, std::int64_t w, std::int64_t c) {
    return std::make_shared<AIShape>(ShapeValues{h, w, c}, ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
}

LayerShapes one_in_one_out(AIShapePtr in, AIShapePtr out) {
    LayerShapes s;
    s.input_dl = {in};
    s.output_dl = {out};
    return s;
}

// A layer with a MACC count (none: no complexity) and int8 ports.
class GainLayer : public StandInLayer {
public:
    GainLayer(const std::string& name, std::optional<std::int64_t> macc) : StandInLayer(name), macc(macc) {
        set_formats(AIFormatMap{{"in_0", int8()}, {"out_0", int8()}});
        set_shapes(one_in_one_out(hwc(1, 1, 1), hwc(1, 1, 1)));
    }
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return _to_complexity(macc); }
    std::optional<std::int64_t> macc;
};

// A convolution as far as the pad-before rewrite goes: its window attributes, its answer to
// the pad test, and a record of the rewrite call.
class PadConv : public StandInOf<PaddingLayer> {
public:
    explicit PadConv(AILayerDescription d) : AILayer(d, {}, ValueMap{}), StandInOf(d) {}
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return _to_complexity(macc); }
    OverlayRule overlay_rule(const AIShape& in, const AIShape& out) const override {
        return rule ? *rule : PaddingLayer::overlay_rule(in, out);
    }
    CORVANE_LAYER_CLASS_RECORD()

    std::optional<OverlayRule> rule;  // unset: the base's (the older rule)

    bool accepts_pad = true;
    int pad_rewrites = 0;
    std::optional<std::int64_t> macc = 1000;
};

const LayerClassInfo PadConv::class_record{
    .name = "PadConv",
    .layer_type = AILayerType::CONV_2D,
    .construct = &construct_layer<PadConv>,
    .rewrites = {{RewriteKind::OPT_PAD_BEFORE_CONV2D,
                  [](AILayer& l, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
                      return dynamic_cast<PadConv&>(l).accepts_pad;
                  },
                  [](AILayer& l, AIGraph*, AILayerFactory*, AILayer*) {
                      ++dynamic_cast<PadConv&>(l).pad_rewrites;
                      return true;
                  }}},
    .bases = {&PaddingLayer::class_record},
};

// A 3x3 convolution named `name`, stride 1, pad H (1, 1) and W (1, 1), on 8x8x1 int8.
std::shared_ptr<PadConv> pad_conv(const std::string& name) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::CONV_2D;
    ValueMap pad;
    pad.insert_or_assign("H", PaddingLayer::pad_pair(1, 1));
    pad.insert_or_assign("W", PaddingLayer::pad_pair(1, 1));
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("pad", Value(pad));
    d.attributes->insert_or_assign("filter_size", Value(ValueList{Value(3), Value(3)}));
    d.attributes->insert_or_assign("stride", Value(ValueList{Value(1), Value(1)}));
    d.formats = AIFormatMap{{"in_0", int8()}, {"out_0", int8()}};
    d.shapes = one_in_one_out(hwc(8, 8, 1), hwc(8, 8, 1));
    return make_layer<PadConv>(std::move(d));
}

std::vector<std::string> entries(const Schedule& s) {
    std::vector<std::string> out;
    for (const auto& [b, alloc] : s) out.push_back((alloc ? "+" : "-") + b.name);
    return out;
}

std::vector<std::string> overlays_of(const BufferAllocation& b) {
    std::vector<std::string> out;
    for (const auto& o : b.overlays) out.push_back(o.depends_on());
    return out;
}

std::int64_t placed_size(const HeapOverlay& placement) {
    std::int64_t sum = 0;
    for (const auto& r : placement.get_allocations()) sum += r.max_size;
    return sum;
}

// The passes up to the placement: schedule, then the activation allocator.
void place(PassRun& run, Net& n) {
    run.context().set_option("memory.allocator", "heap_overlay");
    run.ir.get_solution()->set_schedule(build_activation_schedule(*n.graph, ScheduleOptions{}));
    ActivationsAllocator allocator;
    allocator.initialize(run.ir);
    ASSERT_TRUE(allocator.has_to_be_executed());
    allocator.exec();
}

struct OptTimeRun {
    explicit OptTimeRun(PassRun& run) {
        pass.initialize(run.ir);
    }
    AIPassOutcome exec() {
        EXPECT_TRUE(pass.has_to_be_executed());
        return pass.exec();
    }
    OptTime pass;
};

// Debug lines on; the debug dumps of the run go to a folder of the test's own.
void debug_all(PassRun& run) { run.debug_all_dumps_apart(); }

OptimizationsConfiguration& config(PassRun& run) { return run.ir.get_optimizations_configuration(); }

// The debug lines that contain `needle`, without their indentation (the log shows the level
// markers "-->" and "<--" as indentation).
std::vector<std::string> log_lines(PassRun& run, const std::string& needle) {
    std::vector<std::string> out;
    for (const std::string& line : run.console.lines())
        if (line.find(needle) != std::string::npos) out.push_back(line.substr(line.find_first_not_of(' ')));
    return out;
}

TEST(OptimizationsConfiguration, ObjectiveFollowsTheOptionAndRegistrationsKeepTheirOrder) {
    PassRun run;
    struct Case {
        const char* text;
        OptimizationObjective objective;
    };
    for (const Case& c : {Case{"time", OptimizationObjective::INFERENCE_TIME},
                          Case{"ram", OptimizationObjective::ACTIVATION_MEMORY},
                          Case{"balanced", OptimizationObjective::TRADE_OFF}}) {
        run.context().set_option("optimize.objective", c.text);
        EXPECT_EQ(config(run).get_objective(), c.objective) << c.text;
    }
    run.context().set_option("optimize.objective", "fast");
    try {
        config(run).get_objective();
        ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), "optimize.objective: unknown objective 'fast' (choose time, ram or balanced)");
    }
    auto a = testing_support::stand_in("a");
    auto b = testing_support::stand_in("b");
    config(run).register_optimization(AIPassType::OPT_ALLOW_POINTWISE_OVERLAY, b, EnabledOptimization::AUTO);
    config(run).register_optimization(AIPassType::OPT_ALLOW_CONV2D_OVERLAY, a, EnabledOptimization::TRUE);
    config(run).register_optimization(AIPassType::OPT_ALLOW_CONV2D_OVERLAY, b, EnabledOptimization::TRUE);
    config(run).register_optimization(AIPassType::OPT_ALLOW_CONV2D_OVERLAY, a, EnabledOptimization::FALSE);
    const auto& reg = config(run).get_registered_optimizations();
    ASSERT_EQ(reg.size(), 2u);
    EXPECT_EQ(reg.begin()->first, AIPassType::OPT_ALLOW_POINTWISE_OVERLAY);
    const auto& conv = reg.at(AIPassType::OPT_ALLOW_CONV2D_OVERLAY);
    ASSERT_EQ(conv.size(), 2u);
    EXPECT_EQ(conv.begin()->first, a.get());  // replaced in place
    EXPECT_EQ(config(run).get_optimization(AIPassType::OPT_ALLOW_CONV2D_OVERLAY, a.get()), EnabledOptimization::FALSE);
    EXPECT_FALSE(config(run).get_optimization(AIPassType::OPT_PAD_BEFORE_CONV2D, a.get()));
}

// Candidates: overlay kinds from the registrations (any state but FALSE), the pad kind from the
// layer's own test, per layer in table order.
TEST(OptTime, CandidatesComeFromRegistrationsAndThePadTest) {
    PassRun run;
    debug_all(run);
    Net n(run);
    n.layer("in");
    n.add(make_layer<GainLayer>("a", 10), {"in"});
    n.add(make_layer<GainLayer>("b", 10), {"a"});
    auto conv = pad_conv("conv");
    n.add(conv, {"b"});
    n.tensor("in", {"a"}, 64);
    n.tensor("a", {"b"}, 64)->add_overlays(OverlayList{AIArray::create_overlay("in_output_array", 0)});
    n.tensor("b", {"conv"}, 64);
    n.tensor("conv", {}, 64)->add_overlays(OverlayList{AIArray::create_overlay("b_output_array", 0)});
    auto outsider = testing_support::stand_in("outsider");
    config(run).register_optimization(AIPassType::OPT_ALLOW_DEPTHWISE_OVERLAY, n.layers["a"], EnabledOptimization::AUTO);
    config(run).register_optimization(AIPassType::OPT_ALLOW_CONV2D_OVERLAY, n.layers["a"], EnabledOptimization::TRUE);
    config(run).register_optimization(AIPassType::OPT_ALLOW_DEPTHWISE_OVERLAY, n.layers["b"], EnabledOptimization::FALSE);
    config(run).register_optimization(AIPassType::OPT_ALLOW_CONV2D_OVERLAY, outsider, EnabledOptimization::TRUE);
    config(run).register_optimization(AIPassType::OPT_PAD_BEFORE_CONV2D, n.layers["b"], EnabledOptimization::TRUE);
    config(run).register_optimization(AIPassType::OPT_ALLOW_POINTWISE_OVERLAY, conv, EnabledOptimization::TRUE);
    place(run, n);
    OptTimeRun r(run);
    EXPECT_EQ(r.exec(), AIPassOutcome::SUCCESS);
    // The second overlay candidate of "a" finds its overlays dropped already by the first.
    EXPECT_EQ(log_lines(run, "effect is in place"),
              (std::vector<std::string>{"Not applied: its effect is in place already"}));
    EXPECT_EQ(log_lines(run, "added to the optimization to be tested"),
              (std::vector<std::string>{
                  "a-FALSE-OPT_ALLOW_CONV2D_OVERLAY added to the optimization to be tested",
                  "a-FALSE-OPT_ALLOW_DEPTHWISE_OVERLAY added to the optimization to be tested",
                  "conv-FALSE-OPT_ALLOW_POINTWISE_OVERLAY added to the optimization to be tested",
                  "conv-TRUE-OPT_PAD_BEFORE_CONV2D added to the optimization to be tested",
              }));
    EXPECT_EQ(log_lines(run, "Number of layers"),
              (std::vector<std::string>{"Number of layers 4 - Number of optimizations to be evaluated 4"}));
}

TEST(OptTime, RunDecision) {
    struct Case {
        const char* what;
        const char* profile;
        int layers;
        const char* objective;
        bool runs;
    };
    for (const Case& c : {Case{"speed, 101 layers", "speed", 101, "balanced", false},
                          Case{"SPEED, 100 layers", "SPEED", 100, "balanced", true},
                          Case{"size, 150 layers", "default", 150, "ram", true},
                          Case{"time objective", "default", 3, "time", false}}) {
        SCOPED_TRACE(c.what);
        PassRun run;
        Net n(run);
        n.layer("l0");
        for (int i = 1; i < c.layers; ++i) n.layer("l" + std::to_string(i), {"l" + std::to_string(i - 1)});
        for (int i = 0; i < c.layers; ++i)
            n.tensor("l" + std::to_string(i), i + 1 < c.layers ? std::vector<std::string>{"l" + std::to_string(i + 1)}
                                                                : std::vector<std::string>{},
                     8);
        place(run, n);
        run.context().set_option("memory.allocator_profile", c.profile);
        run.context().set_option("optimize.objective", c.objective);
        OptTime pass;
        pass.initialize(run.ir);
        EXPECT_EQ(pass.has_to_be_executed(), c.runs);
    }
    // Without a placement there is nothing to weigh against.
    PassRun run;
    Net n(run);
    n.layer("l0");
    n.tensor("l0", {}, 8);
    OptTime pass;
    pass.initialize(run.ir);
    EXPECT_FALSE(pass.has_to_be_executed());
}

// Switching an overlay off keeps only the overlays on the layer's own arrays, matched by exact
// name: "conv10_output_array" merely contains "conv1". Both entries of the buffer change.
TEST(OptTime, OverlayOffKeepsOnlyOverlaysOnTheLayersOwnArrays) {
    PassRun run;
    Net n(run);
    n.layer("in");
    n.layer("conv1_scratch0");
    n.layer("conv1", {"in", "conv1_scratch0"});
    n.layer("conv10", {"conv1"});
    n.tensor("in", {"conv1"}, 16);
    n.tensor("conv1_scratch0", {"conv1"}, 4, AITensor::TYPES::SCRATCH);
    n.tensor("conv1", {"conv10"}, 16);
    n.tensor("conv10", {}, 16);
    OptTime pass;
    pass.initialize(run.ir);
    BufferAllocation out("conv1_output_array", 16, 4);
    out.overlays = {OverlayInfo("conv1_scratch0_output_array", 0), OverlayInfo("in_output_array", 0),
                    OverlayInfo("conv10_output_array", 0)};
    BufferAllocation in("in_output_array", 16, 4);
    BufferAllocation other("conv10_output_array", 16, 4);
    other.overlays = {OverlayInfo("conv1_output_array", 0)};
    const Schedule s = {{in, true}, {out, true}, {in, false}, {other, true}, {out, false}, {other, false}};
    const std::optional<Schedule> t =
        pass._update_schedule(s, {AIPassType::OPT_ALLOW_CONV2D_OVERLAY, EnabledOptimization::FALSE, n.layers["conv1"]});
    ASSERT_TRUE(t);
    EXPECT_EQ(entries(*t), entries(s));
    EXPECT_EQ(overlays_of((*t)[1].first), (std::vector<std::string>{"conv1_scratch0_output_array"}));
    EXPECT_EQ(overlays_of((*t)[4].first), (std::vector<std::string>{"conv1_scratch0_output_array"}));
    EXPECT_EQ(overlays_of((*t)[3].first), (std::vector<std::string>{"conv1_output_array"}));  // another layer's
    EXPECT_EQ(overlays_of(s[1].first).size(), 3u);  // the given schedule is untouched

    struct Refusal {
        AIPassType kind;
        EnabledOptimization value;
        const char* message;
    };
    for (const Refusal& r :
         {Refusal{AIPassType::OPT_ALLOW_CONV2D_OVERLAY, EnabledOptimization::TRUE,
                  "Unexpected optimization: OPT_ALLOW_CONV2D_OVERLAY-TRUE"},
          Refusal{AIPassType::OPT_MERGE_NL_POOL, EnabledOptimization::TRUE, "Unexpected optimization: OPT_MERGE_NL_POOL"}}) {
        try {
            pass._update_schedule(s, {r.kind, r.value, n.layers["conv1"]});
            ADD_FAILURE() << r.message;
        } catch (const AssertionError& e) {
            EXPECT_EQ(e.message(), r.message);
        }
    }
    // Nothing to take away: the candidate would change nothing.
    try {
        pass._update_schedule(Schedule{{in, true}, {in, false}},
                              {AIPassType::OPT_ALLOW_CONV2D_OVERLAY, EnabledOptimization::FALSE, n.layers["conv1"]});
        ADD_FAILURE() << "unchanged schedule accepted";
    } catch (const AssertionError& e) {
        EXPECT_EQ(e.message(), "Schedule has not been modified");
    }
}

// P -> conv (3x3, pad 1 all round, with one scratch buffer) -> out.
struct PadNet {
    explicit PadNet(PassRun& run) : n(run) {
        AILayerDescription d;
        d.name = "P";
        d.formats = AIFormatMap{{"out_0", int8()}};
        d.shapes.output_dl = {hwc(8, 8, 1)};
        n.add(make_layer<StandInLayer>(d));
        n.layer("conv_scratch0");
        conv = pad_conv("conv");
        n.add(conv, {"P", "conv_scratch0"});
        n.layer("out", {"conv"});
        n.tensor("P", {"conv"}, 64);
        n.tensor("conv_scratch0", {"conv"}, 12, AITensor::TYPES::SCRATCH);
        n.tensor("conv", {"out"}, 64);
        n.tensor("out", {}, 64);
    }
    Net n;
    std::shared_ptr<PadConv> conv;
};

TEST(OptTime, PadBeforeAddsAPaddedCopyAroundTheConvolution) {
    PassRun run;
    PadNet p(run);
    OptTime pass;
    pass.initialize(run.ir);
    BufferAllocation P("P_output_array", 64, 4), out("conv_output_array", 64, 4), s0("conv_scratch0_output_array", 12, 4);
    out.overlays = {OverlayInfo("P_output_array", 8)};
    const Schedule s = {{P, true}, {out, true}, {s0, true}, {s0, false}, {P, false}, {out, false}};
    const OptimizationCandidate pad{AIPassType::OPT_PAD_BEFORE_CONV2D, EnabledOptimization::TRUE, p.conv};
    const std::optional<Schedule> t = pass._update_schedule(s, pad);
    ASSERT_TRUE(t);
    EXPECT_EQ(entries(*t), (std::vector<std::string>{"+P_output_array", "+conv_pad_before_output_array", "+conv_output_array",
                                                     "+conv_scratch0_output_array", "-conv_pad_before_output_array",
                                                     "-conv_scratch0_output_array", "-P_output_array", "-conv_output_array"}));
    // The pad buffer holds the 10x10 padded input and may overlay P's output, 36 bytes lower;
    // the output overlays the pad buffer with the valid-window margin of one 8-byte row.
    const BufferAllocation& pad_buffer = (*t)[1].first;
    EXPECT_EQ(pad_buffer.size, 100);
    EXPECT_EQ(pad_buffer.alignment, 4);
    ASSERT_EQ(pad_buffer.overlays.size(), 1u);
    EXPECT_EQ(pad_buffer.overlays[0].depends_on(), "P_output_array");
    EXPECT_EQ(pad_buffer.overlays[0].margin(), 36);
    for (std::size_t i : {2u, 7u}) {
        ASSERT_EQ((*t)[i].first.overlays.size(), 1u);
        EXPECT_EQ((*t)[i].first.overlays[0].depends_on(), "conv_pad_before_output_array");
        EXPECT_EQ((*t)[i].first.overlays[0].margin(), 8);
    }
    EXPECT_EQ(pad_buffer, (*t)[4].first);
    // The margin is the layer's own rule over the padded copy: the raster one (1 byte: each
    // output row one input row behind), one output pixel less for one output channel (0).
    for (const auto& [rule, margin] : {std::pair{PaddingLayer::OverlayRule::raster, 1},
                                       std::pair{PaddingLayer::OverlayRule::one_output_channel, 0}}) {
        p.conv->rule = rule;
        const std::optional<Schedule> r = pass._update_schedule(s, pad);
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)[2].first.overlays.at(0).margin(), margin);
    }
    p.conv->rule.reset();

    // No release of the convolution's arrays follows (they live to the end): the held-back
    // allocations and the pad buffer's release still come, at the end.
    const Schedule open = {{P, true}, {out, true}, {s0, true}, {P, false}};
    const std::optional<Schedule> u = pass._update_schedule(open, pad);
    ASSERT_TRUE(u);
    EXPECT_EQ(entries(*u), (std::vector<std::string>{"+P_output_array", "+conv_pad_before_output_array", "-P_output_array",
                                                     "+conv_output_array", "+conv_scratch0_output_array",
                                                     "-conv_pad_before_output_array"}));

    // An array of the convolution that overlays P but is larger than the padded copy.
    BufferAllocation big("conv_output_array", 130, 4);
    big.overlays = {OverlayInfo("P_output_array", 0)};
    try {
        pass._update_schedule({{P, true}, {big, true}, {P, false}, {big, false}}, pad);
        ADD_FAILURE() << "accepted";
    } catch (const AssertionError& e) {
        EXPECT_EQ(e.message(), "Expected delta should be zero instead of 30");
    }
}

// The whole pass on a pad that costs no memory: the peak lies at "big", long before the
// convolution, so the padded copy fits; the rewrite is asked for and the stored placement holds
// the pad buffer around the convolution.
TEST(OptTime, AFreePadBeforeIsAppliedAndPlaced) {
    PassRun run;
    Net n(run);
    n.layer("in");
    n.layer("big", {"in"});
    AILayerDescription d;
    d.name = "P";
    d.formats = AIFormatMap{{"out_0", int8()}};
    d.shapes.output_dl = {hwc(8, 8, 1)};
    n.add(make_layer<StandInLayer>(d), {"big"});
    n.layer("conv_scratch0");
    auto conv = pad_conv("conv");
    n.add(conv, {"P", "conv_scratch0"});
    n.tensor("in", {"big"}, 16);
    n.tensor("big", {"P"}, 400);
    n.tensor("P", {"conv"}, 64);
    n.tensor("conv_scratch0", {"conv"}, 12, AITensor::TYPES::SCRATCH);
    n.tensor("conv", {}, 64)->add_overlays(OverlayList{AIArray::create_overlay("P_output_array", 8)});
    place(run, n);
    const std::int64_t initial = placed_size(*run.ir.get_solution()->get_allocation_state().first);
    OptTimeRun r(run);
    EXPECT_EQ(r.exec(), AIPassOutcome::SUCCESS);
    EXPECT_EQ(conv->pad_rewrites, 1);
    EXPECT_EQ(r.pass.checked_in_optimizations(), std::vector<std::string>{"Optimized conv"});
    const auto [placement, schedule] = run.ir.get_solution()->get_allocation_state();
    EXPECT_LE(placed_size(*placement), initial);
    EXPECT_FALSE(check_placement(schedule, placement->get_allocations()));
    const auto names = entries(schedule);
    EXPECT_NE(std::find(names.begin(), names.end(), "+conv_pad_before_output_array"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "-conv_pad_before_output_array"), names.end());
}

TEST(OptTime, PadBeforeCannotBeModelledWithoutASoleConsumerInput) {
    PassRun run;
    PadNet p(run);
    p.n.layer("side", {"P"});  // P's output now feeds another layer too
    OptTime pass;
    pass.initialize(run.ir);
    const Schedule s = {{BufferAllocation("P_output_array", 64, 4), true}, {BufferAllocation("P_output_array", 64, 4), false}};
    EXPECT_FALSE(pass._update_schedule(s, {AIPassType::OPT_PAD_BEFORE_CONV2D, EnabledOptimization::TRUE, p.conv}));
    auto lone = pad_conv("lone");
    p.n.add(lone);
    EXPECT_FALSE(pass._update_schedule(s, {AIPassType::OPT_PAD_BEFORE_CONV2D, EnabledOptimization::TRUE, lone}));
}

// Candidates modelled one after another into one buffer (undoing only the last candidate's
// changes while the base schedule stays the same) give what each gives modelled afresh: across
// overlay and pad candidates, candidates that change nothing, and a switch of base schedule.
TEST(OptTime, CandidatesModelledIntoOneBufferMatchFreshSchedules) {
    PassRun run;
    PadNet p(run);
    OptTime pass;
    pass.initialize(run.ir);
    BufferAllocation P("P_output_array", 64, 4), conv("conv_output_array", 64, 4), s0("conv_scratch0_output_array", 12, 4),
        out("out_output_array", 64, 4);
    conv.overlays = {OverlayInfo("P_output_array", 8), OverlayInfo("conv_scratch0_output_array", 0)};
    out.overlays = {OverlayInfo("conv_output_array", 0)};
    const Schedule s = {{P, true}, {conv, true}, {s0, true}, {s0, false}, {P, false}, {out, true}, {conv, false}, {out, false}};
    // The same buffers in another order, with another overlay on P.
    BufferAllocation P2 = P;
    P2.overlays = {OverlayInfo("out_output_array", 4)};
    const Schedule s2 = {{P2, true}, {out, true}, {conv, true}, {s0, true}, {s0, false}, {P2, false}, {conv, false}, {out, false}};
    const auto off = [&](const std::string& layer) {
        return OptimizationCandidate{AIPassType::OPT_ALLOW_CONV2D_OVERLAY, EnabledOptimization::FALSE, p.n.layers[layer]};
    };
    const OptimizationCandidate pad{AIPassType::OPT_PAD_BEFORE_CONV2D, EnabledOptimization::TRUE, p.conv};
    const struct {
        const Schedule* base;
        OptimizationCandidate c;
    } steps[] = {{&s, off("conv")}, {&s, off("out")},  {&s, off("P")},    {&s, off("conv")}, {&s, pad},
                 {&s, off("out")},  {&s2, off("P")},   {&s2, off("out")}, {&s, off("P")},    {&s, off("conv")},
                 {&s2, pad},        {&s2, off("conv")}, {&s, off("out")}};
    OptTime::ScheduleCopy copy;
    int changed = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(fmt::format("step {}: {}", i, steps[i].c.str()));
        const std::optional<Schedule> fresh = pass._modelled_schedule(*steps[i].base, steps[i].c);
        ASSERT_TRUE(fresh);
        const OptTime::Modelled r = pass._model_into(*steps[i].base, steps[i].c, copy);
        EXPECT_EQ(r, *fresh == *steps[i].base ? OptTime::Modelled::UNCHANGED : OptTime::Modelled::CHANGED);
        changed += r == OptTime::Modelled::CHANGED;
        EXPECT_EQ(entries(copy.entries), entries(*fresh));
        EXPECT_TRUE(copy.entries == *fresh);
    }
    EXPECT_EQ(changed, 11);  // all but the two on P in s, where it has no overlay to drop
    EXPECT_EQ(overlays_of(s[1].first).size(), 2u);  // the base schedules are untouched
    EXPECT_EQ(overlays_of(s2[0].first).size(), 1u);
}

TEST(OptTime, GainIsTheLayersMaccAndZeroWithoutComplexity) {
    PassRun run;
    Net n(run);
    n.add(make_layer<GainLayer>("counted", 1234));
    n.add(make_layer<GainLayer>("uncounted", std::nullopt));
    OptTime pass;
    pass.initialize(run.ir);
    EXPECT_EQ(pass._compute_inference_gain({AIPassType::OPT_PAD_BEFORE_CONV2D, EnabledOptimization::TRUE, n.layers["counted"]}),
              1234);
    EXPECT_EQ(pass._compute_inference_gain(
                  {AIPassType::OPT_ALLOW_CONV2D_OVERLAY, EnabledOptimization::FALSE, n.layers["uncounted"]}),
              0);
}

// in(100) -> a(40, may overlay in) -> b(200) -> c(80, may overlay b): the peak is b's step.
// Switching a's overlay off costs nothing (accepted at a penalty of 0); switching c's off
// costs 40 bytes (rejected). The stored placement and the layers follow what was applied.
struct OverlayNet {
    explicit OverlayNet(PassRun& run) : n(run) {
        n.layer("in");
        n.add(make_layer<GainLayer>("a", 5), {"in"});
        n.add(make_layer<GainLayer>("b", 7), {"a"});
        n.add(make_layer<GainLayer>("c", 9), {"b"});
        n.tensor("in", {"a"}, 100);
        n.tensor("a", {"b"}, 40)->add_overlays(OverlayList{AIArray::create_overlay("in_output_array", 0)});
        n.tensor("b", {"c"}, 200);
        n.tensor("c", {}, 80)->add_overlays(OverlayList{AIArray::create_overlay("b_output_array", 0)});
        for (const char* l : {"a", "c"})
            config(run).register_optimization(AIPassType::OPT_ALLOW_CONV2D_OVERLAY, n.layers[l], EnabledOptimization::TRUE);
        place(run, n);
    }
    Net n;
};

TEST(OptTime, AppliesWhatFitsInTheInitialMemoryOnly) {
    PassRun run;
    debug_all(run);
    OverlayNet o(run);
    const std::int64_t initial = placed_size(*run.ir.get_solution()->get_allocation_state().first);
    EXPECT_EQ(initial, 240);
    EXPECT_EQ(o.n.layers["c"]->get_use_overlay(), true);  // needed to stay within 240
    OptTimeRun r(run);
    EXPECT_EQ(r.exec(), AIPassOutcome::SUCCESS);
    EXPECT_EQ(log_lines(run, "because RAM penalty"),
              (std::vector<std::string>{"Accepted because RAM penalty is: 0", "Rejected because RAM penalty is: 40"}));
    EXPECT_EQ(o.n.layers["a"]->get_use_overlay(), false);
    EXPECT_EQ(o.n.layers["c"]->get_use_overlay(), true);
    const auto [placement, schedule] = run.ir.get_solution()->get_allocation_state();
    EXPECT_LE(placed_size(*placement), initial);
    EXPECT_FALSE(check_placement(schedule, placement->get_allocations()));
    for (const auto& [b, alloc] : schedule)
        if (b.name == "a_output_array") {
            EXPECT_TRUE(b.overlays.empty());
        }
    EXPECT_EQ(log_lines(run, "Applied 1 of"), (std::vector<std::string>{"Applied 1 of 2 optimizations"}));
}

// in(60), keep(32) -> x(60, may overlay in) -> y(60, may overlay x) -> z(88, with keep): the
// peak is z's step (180), so either overlay, or both, can be dropped for free.
struct XYNet {
    XYNet(PassRun& run, std::int64_t gain_x, std::int64_t gain_y) : n(run) {
        n.layer("in");
        n.layer("keep");
        n.add(make_layer<GainLayer>("x", gain_x), {"in"});
        n.add(make_layer<GainLayer>("y", gain_y), {"x"});
        n.layer("z", {"y", "keep"});
        n.tensor("in", {"x"}, 60);
        n.tensor("keep", {"z"}, 32);
        n.tensor("x", {"y"}, 60)->add_overlays(OverlayList{AIArray::create_overlay("in_output_array", 0)});
        n.tensor("y", {"z"}, 60)->add_overlays(OverlayList{AIArray::create_overlay("x_output_array", 0)});
        n.tensor("z", {}, 88);
        for (const char* l : {"x", "y"})
            config(run).register_optimization(AIPassType::OPT_ALLOW_CONV2D_OVERLAY, n.layers[l], EnabledOptimization::TRUE);
        place(run, n);
    }
    std::vector<std::string> overlays_in_schedule(PassRun& run, const std::string& array) {
        for (const auto& [b, alloc] : run.ir.get_solution()->get_allocation_state().second)
            if (b.name == array) return overlays_of(b);
        return {"(absent)"};
    }
    Net n;
};

// The larger gain is tried first; equal gains keep the collection (graph) order.
TEST(OptTime, RanksByGainStably) {
    struct Case {
        std::int64_t gain_x, gain_y;
        const char* first;
    };
    for (const Case& c : {Case{2, 5, "y"}, Case{5, 2, "x"}, Case{3, 3, "x"}}) {
        SCOPED_TRACE(c.first);
        PassRun run;
        debug_all(run);
        XYNet xy(run, c.gain_x, c.gain_y);
        const std::int64_t initial = placed_size(*run.ir.get_solution()->get_allocation_state().first);
        EXPECT_EQ(initial, 180);
        OptTimeRun r(run);
        EXPECT_EQ(r.exec(), AIPassOutcome::SUCCESS);
        const auto tried = log_lines(run, "Applying OPT");
        ASSERT_EQ(tried.size(), 2u);
        EXPECT_EQ(tried[0], fmt::format("Applying OPT_ALLOW_CONV2D_OVERLAY-FALSE-{}", c.first));
        EXPECT_EQ(xy.n.layers["x"]->get_use_overlay(), false);
        EXPECT_EQ(xy.n.layers["y"]->get_use_overlay(), false);
        const auto [placement, schedule] = run.ir.get_solution()->get_allocation_state();
        EXPECT_LE(placed_size(*placement), initial);
        EXPECT_FALSE(check_placement(schedule, placement->get_allocations()));
    }
}

// With room for one optimisation only, the stored placement holds that one alone: it matches
// the rewritten graph (the other layer keeps its overlay, and so does its buffer).
TEST(OptTime, CountLimitHoldsBeforeThePlacementIsStored) {
    PassRun run;
    XYNet xy(run, 2, 5);
    OptTimeRun r(run);
    r.pass.set_max_optimizations(1);
    EXPECT_EQ(r.exec(), AIPassOutcome::SUCCESS);
    EXPECT_EQ(xy.n.layers["y"]->get_use_overlay(), false);
    EXPECT_EQ(xy.n.layers["x"]->get_use_overlay(), true);
    EXPECT_EQ(xy.overlays_in_schedule(run, "y_output_array"), std::vector<std::string>{});
    EXPECT_EQ(xy.overlays_in_schedule(run, "x_output_array"), std::vector<std::string>{"in_output_array"});
}

TEST(OptTime, InSensorFamilyNeverRuns) {
    PassRun run;
    XYNet xy(run, 1, 1);
    auto installation = std::make_shared<const InstallationInfo>();
    run.context().set_device_info(std::make_shared<AIDeviceInfo>("yorth1", *installation));
    ASSERT_EQ(run.context().get_device_info().get_target_family(), TargetFamily::YORTH);
    OptTime pass;
    pass.initialize(run.ir);
    EXPECT_FALSE(pass.has_to_be_executed());
}

// The overlay-allowing rewrite passes record each layer they accept, for the weighing.
TEST(OptTime, OverlayPassesRegisterTheLayersTheyAccept) {
    static const LayerClassInfo record{
        .name = "OverlayProbe",
        .rewrites = {{RewriteKind::OPT_ALLOW_CONV2D_OVERLAY,
                      [](AILayer& l, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
                          return l.get_name() == "yes";
                      },
                      [](AILayer&, AIGraph*, AILayerFactory*, AILayer*) { return false; }}},
        .bases = {&AILayer::class_record},
    };
    PassRun run;
    Net n(run);
    for (const char* name : {"yes", "no"}) {
        auto l = testing_support::stand_in(name);
        l->record = &record;
        n.add(l);
    }
    auto pass = pass_class("OptAllowConv2dOverlay").create();
    pass->initialize(run.ir);
    ASSERT_TRUE(pass->has_to_be_executed());
    EXPECT_EQ(pass->exec(), AIPassOutcome::UNCHANGED);
    EXPECT_EQ(config(run).get_optimization(AIPassType::OPT_ALLOW_CONV2D_OVERLAY, n.layers["yes"].get()),
              EnabledOptimization::TRUE);
    EXPECT_FALSE(config(run).get_optimization(AIPassType::OPT_ALLOW_CONV2D_OVERLAY, n.layers["no"].get()));
}

// In developer mode each placement weighed is drawn into the workspace, the layer's name made
// safe for a file name (no folder part can come from it).
TEST(OptTime, DeveloperModeDrawsEachPlacementInTheWorkspace) {
    PassRun run;
    const testing_support::TempDir scratch;
    const auto& ws = scratch.path();
    run.context().developer_mode = true;
    run.context().set_option("general.workspace_dir", ws.string());
    Net n(run);
    n.layer("in");
    n.add(make_layer<GainLayer>("model/conv", 3), {"in"});
    n.tensor("in", {"model/conv"}, 64);
    n.tensor("model/conv", {}, 64)->add_overlays(OverlayList{AIArray::create_overlay("in_output_array", 0)});
    config(run).register_optimization(AIPassType::OPT_ALLOW_CONV2D_OVERLAY, n.layers["model/conv"],
                                      EnabledOptimization::TRUE);
    place(run, n);
    OptTimeRun r(run);
    r.exec();
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(ws)) files.push_back(e.path().filename().string());
    EXPECT_EQ(files, (std::vector<std::string>{"OPT_ALLOW_CONV2D_OVERLAY_FALSE_model_conv_pegopirs.png"}));
    std::filesystem::remove_all(ws);
}

}  // namespace

}  // namespace unity_test_opt_time
