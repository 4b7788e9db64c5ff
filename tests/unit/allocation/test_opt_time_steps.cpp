// OptTime applies its accepted candidates one after the other, each placed on the schedule the
// ones applied before it left. Without debug lines it places the steps ahead at once, as if all
// were applied, on several threads, and starts again after a step that is not; the decisions and
// the stored placement must be those of the plain one-by-one way (the debug run), on chains where
// candidates go both ways and where a step is refused and later ones are still applied.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "irs/allocation/heap_overlay_allocator.hpp"
#include "irs/base/optimizations_configuration.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "passes/middleend/allocation/activations_allocator.hpp"
#include "passes/middleend/allocation/opt_time.hpp"
#include "passes/middleend/allocation/schedule_builder.hpp"
#include "unit/allocation/allocation_fixture.hpp"

using namespace corvane;
using testing_support::Net;
using testing_support::PassRun;
using testing_support::StandInLayer;

namespace {

class CountedLayer : public StandInLayer {
  public:
    CountedLayer(const std::string& name, std::int64_t macc, size_t inputs) : StandInLayer(name), macc(macc) {
        const auto f = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8);
        set_formats(AIFormatMap{{"in_0", f}, {"in_1", f}, {"out_0", f}});
        const auto s1 = std::make_shared<AIShape>(ShapeValues{1, 1, 1},
                                                  ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
        LayerShapes s;
        s.input_dl = ShapeList(inputs, s1);
        s.output_dl = {s1};
        set_shapes(s);
    }
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override {
        return _to_complexity(macc);
    }
    std::int64_t macc;
};

struct Outcome {
    std::map<std::string, std::optional<bool>> use_overlay;
    std::int64_t size = 0;
    std::vector<std::string> schedule;  // entries with the overlays they keep
    std::vector<std::string> slots;     // the stored placement: each buffer's place
    std::vector<std::string> steps;     // debug run: each step's outcome, in order
    int accepted = 0, rejected = 0;     // debug run: candidates kept and dropped by their RAM cost
};

// in -> l1 -> ... -> ln, each output allowed over its input; with `skip_readers` every odd layer
// from l3 on also reads the output two before (which that keeps live). `macc(k)` is l<k>'s gain.
Outcome run_chain(const std::vector<std::int64_t>& sizes, bool debug, bool skip_readers,
                  const std::function<std::int64_t(int)>& macc) {
    PassRun run;
    if (debug) run.debug_all_dumps_apart();
    Net n(run);
    const int count = static_cast<int>(sizes.size()) - 1;
    auto name_of = [](int k) { return k == 0 ? std::string("in") : "l" + std::to_string(k); };
    n.layer("in");
    for (int k = 1; k <= count; ++k) {
        std::vector<std::string> inputs{name_of(k - 1)};
        if (skip_readers && k >= 3 && k % 2 == 1) inputs.push_back(name_of(k - 2));
        n.add(std::make_shared<CountedLayer>(name_of(k), macc(k), inputs.size()), inputs);
    }
    for (int k = 0; k <= count; ++k) {
        std::vector<std::string> readers;
        if (k < count) readers.push_back(name_of(k + 1));
        if (skip_readers && k + 2 <= count && (k + 2) >= 3 && (k + 2) % 2 == 1) readers.push_back(name_of(k + 2));
        auto t = n.tensor(name_of(k), readers, sizes[static_cast<size_t>(k)]);
        if (k == 0) continue;
        t->add_overlays(OverlayList{AIArray::create_overlay(name_of(k - 1) + "_output_array", 0)});
        run.ir.get_optimizations_configuration().register_optimization(
            AIPassType::OPT_ALLOW_CONV2D_OVERLAY, n.layers[name_of(k)], EnabledOptimization::TRUE);
    }
    run.context().set_option("memory.allocator", "heap_overlay");
    run.ir.get_solution()->set_schedule(build_activation_schedule(*n.graph, ScheduleOptions{}));
    ActivationsAllocator allocator;
    allocator.initialize(run.ir);
    allocator.exec();
    OptTime pass;
    pass.initialize(run.ir);
    EXPECT_TRUE(pass.has_to_be_executed());
    pass.exec();

    Outcome out;
    for (int k = 1; k <= count; ++k) out.use_overlay[name_of(k)] = n.layers[name_of(k)]->get_use_overlay();
    const auto [placement, schedule] = run.ir.get_solution()->get_allocation_state();
    for (const auto& r : placement->get_allocations()) {
        out.size += r.max_size;
        for (const auto& sl : r.slots)
            out.slots.push_back(fmt::format("{} {} [{}, {})", r.pool_id, sl.name, sl.bottom, sl.top));
    }
    EXPECT_FALSE(check_placement(schedule, placement->get_allocations()));
    for (const auto& [b, alloc] : schedule) {
        std::string e = (alloc ? "+" : "-") + b.name;
        for (const auto& o : b.overlays) e += " over " + o.depends_on();
        out.schedule.push_back(e);
    }
    // The step lines, indentation left out: "Applied", "Not applied", "Not applied: ...".
    for (const std::string& line : run.console.lines()) {
        const std::string text = line.substr(std::min(line.size(), line.find_first_not_of(' ')));
        if (text == "Applied") out.steps.push_back("applied");
        if (text.rfind("Not applied", 0) == 0) out.steps.push_back("not applied");
        out.accepted += line.find("Accepted because RAM penalty") != std::string::npos;
        out.rejected += line.find("Rejected because RAM penalty") != std::string::npos;
    }
    return out;
}

TEST(OptTimeSteps, TheStepsPlacedAheadDecideAsOneByOne) {
    // Buffer sizes of in, l1, l2, ...: each chain has a step refused between applied ones.
    const std::vector<std::vector<std::int64_t>> chains = {
        {100, 40, 200, 80, 150, 60, 120, 30, 90, 110},
        {64, 64, 128, 32, 256, 16, 96, 48, 200, 24, 72},
        {300, 100, 50, 250, 120, 80, 40, 160, 60},
        {272, 224, 320, 320, 80, 160, 320, 224},  // two steps refused
    };
    int restarts = 0;
    for (const auto& sizes : chains) {
        SCOPED_TRACE(::testing::PrintToString(sizes));
        const auto gains = [](int k) { return std::int64_t{1000 - 10 * k}; };
        const Outcome serial = run_chain(sizes, true, true, gains);
        const Outcome threaded = run_chain(sizes, false, true, gains);
        EXPECT_EQ(threaded.use_overlay, serial.use_overlay);
        EXPECT_EQ(threaded.size, serial.size);
        EXPECT_EQ(threaded.schedule, serial.schedule);
        EXPECT_EQ(threaded.slots, serial.slots);
        // A refused step with an applied one after it: the steps ahead had to be placed again.
        bool refused = false;
        for (const auto& s : serial.steps) {
            if (s == "not applied") refused = true;
            if (s == "applied" && refused) {
                ++restarts;
                break;
            }
        }
    }
    EXPECT_GT(restarts, 0) << "no chain refuses a step before an applied one: the comparison shows nothing";
}

TEST(OptTimeSteps, TheThreadedEvaluationDecidesAsTheSerialOne) {
    // A plain chain, gains rising along it; sizes chosen so that some overlays are free to drop
    // and others cost memory.
    const std::vector<std::int64_t> sizes = {100, 40, 200, 80, 150, 60, 120, 30};
    const auto gains = [](int k) { return std::int64_t{10 + 3 * k}; };
    const Outcome serial = run_chain(sizes, true, false, gains);
    const Outcome threaded = run_chain(sizes, false, false, gains);
    EXPECT_EQ(threaded.use_overlay, serial.use_overlay);
    EXPECT_EQ(threaded.size, serial.size);
    EXPECT_EQ(threaded.schedule, serial.schedule);
    EXPECT_EQ(threaded.slots, serial.slots);
    // The case is worth comparing only when the candidates went both ways.
    EXPECT_GT(serial.accepted, 0);
    EXPECT_GT(serial.rejected, 0);
    int dropped = 0;
    for (const auto& [name, on] : serial.use_overlay) dropped += on == false ? 1 : 0;
    EXPECT_GT(dropped, 0) << "no overlay dropped: the comparison shows nothing";
}

TEST(OptTimeSteps, LongChainsDecideAsOneByOne) {
    // Chains with more candidates than the pass models and places at a time, so that the
    // candidates and the steps run over several batches, with steps refused in between.
    int chains_refusing = 0;
    for (const std::uint32_t seed : {7u, 11u}) {
        SCOPED_TRACE(seed);
        std::uint32_t x = seed;
        std::vector<std::int64_t> sizes;
        for (int k = 0; k <= 170; ++k) {
            x = x * 1664525u + 1013904223u;
            // Mostly one size, with a few others: long runs of steps that are all applied.
            sizes.push_back(k % 29 == 0 ? 16 * (1 + static_cast<std::int64_t>((x >> 16) % 20)) : 64);
        }
        const auto gains = [](int k) { return std::int64_t{5000 - 7 * k}; };
        const Outcome serial = run_chain(sizes, true, true, gains);
        const Outcome threaded = run_chain(sizes, false, true, gains);
        EXPECT_EQ(threaded.use_overlay, serial.use_overlay);
        EXPECT_EQ(threaded.size, serial.size);
        EXPECT_EQ(threaded.schedule, serial.schedule);
        EXPECT_EQ(threaded.slots, serial.slots);
        // Worth comparing only when both stages span batches: well over a hundred candidates
        // kept, and steps applied on both sides of a refused one past the first hundred steps.
        EXPECT_GT(serial.accepted, 100);
        int applied = 0, refused_late = 0;
        for (std::size_t i = 0; i < serial.steps.size(); ++i) {
            applied += serial.steps[i] == "applied";
            if (i > 100 && serial.steps[i] == "not applied") ++refused_late;
        }
        EXPECT_GT(applied, 100);
        chains_refusing += refused_late > 0;
    }
    EXPECT_GT(chains_refusing, 0) << "no step refused late in a chain: the later batches show nothing";
}

}  // namespace
