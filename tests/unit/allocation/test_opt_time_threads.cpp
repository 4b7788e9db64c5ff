// Without debug lines OptTime makes its candidates' placements on several threads; with them, one
// after the other. Both ways must take the same decisions and leave the same placement.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Runs OptTime twice on the same chain of eight layers and compares what the two runs decided.
// run_chain builds the graph from GainLayer objects, stores a schedule, executes
// ActivationsAllocator and then OptTime, and condenses the solution into an Outcome. The test
// calls it with debug on to get the serial reference and with debug off for the threaded result.
// Each call has its own PassRun and Net, so no graph or placement carries over from one run to the
// next.
AIShapePtr one() {
    return std::make_shared<AIShape>(ShapeValues{1, 1, 1},
                                     ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
}

// A layer with one input, one output and a cost fixed by the test, so that the pass has a
// complexity to weigh for each overlay. The 1x1x1 shapes do not set the buffer sizes; run_chain
// gives those to the tensors directly.
class GainLayer : public StandInLayer {
  public:
    GainLayer(const std::string& name, std::int64_t macc) : StandInLayer(name), macc(macc) {
        const auto f = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8);
        set_formats(AIFormatMap{{"in_0", f}, {"out_0", f}});
        LayerShapes s;
        s.input_dl = {one()};
        s.output_dl = {one()};
        set_shapes(s);
    }
    // Ignores the shapes passed in, so the cost is the same for whatever shapes the pass asks
    // about.
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override {
        return _to_complexity(macc);
    }
    std::int64_t macc;
};

// Holds plain strings and numbers because the graph and the solution are gone once run_chain
// returns. The flag stays optional so that an unset choice differs from an explicit false.
struct Outcome {
    std::map<std::string, std::optional<bool>> use_overlay;
    std::int64_t size = 0;
    std::vector<std::string> schedule;  // entries with the overlays they keep
};

// A chain in -> l1 .. l7, each output allowed over its input; buffer sizes chosen so that some
// overlays are free to drop and others cost memory.
Outcome run_chain(bool debug) {
    PassRun run;
    // The debug run's dumps go to a folder of the test's own.
    const auto dumps = std::filesystem::temp_directory_path() / "corvane_opt_time_threads";
    if (debug) {
        std::filesystem::create_directories(dumps);
        run.context().set_option("general.output_dir", dumps.string());
        run.debug_all();
    }
    Net n(run);
    const std::int64_t sizes[] = {100, 40, 200, 80, 150, 60, 120, 30};
    n.layer("in");
    std::string prev = "in";
    for (int k = 1; k <= 7; ++k) {
        const std::string name = "l" + std::to_string(k);
        // The costs rise along the chain, from 13 for l1 to 31 for l7, so no two layers weigh the
        // same.
        n.add(std::make_shared<GainLayer>(name, 10 + 3 * k), {prev});
        prev = name;
    }
    n.tensor("in", {"l1"}, sizes[0]);
    for (int k = 1; k <= 7; ++k) {
        const std::string name = "l" + std::to_string(k);
        // l7 has no reader: its next name is empty and its tensor gets an empty consumer list.
        const std::string next = k < 7 ? "l" + std::to_string(k + 1) : std::string();
        auto t = n.tensor(
            name, next.empty() ? std::vector<std::string>{} : std::vector<std::string>{next},
            sizes[k]);
        // The overlay names the array of the layer before: in_output_array for l1, l2_output_array
        // for l3. The first layer has no input, so it gets neither an overlay nor a registration.
        t->add_overlays(OverlayList{AIArray::create_overlay(
            (k == 1 ? std::string("in") : "l" + std::to_string(k - 1)) + "_output_array", 0)});
        run.ir.get_optimizations_configuration().register_optimization(
            AIPassType::OPT_ALLOW_CONV2D_OVERLAY, n.layers[name], EnabledOptimization::TRUE);
    }
    run.context().set_option("memory.allocator", "heap_overlay");
    // Built only after the overlays are attached, since the schedule entries carry them. The
    // allocator then has to run before OptTime, which starts from an existing placement.
    run.ir.get_solution()->set_schedule(build_activation_schedule(*n.graph, ScheduleOptions{}));
    ActivationsAllocator allocator;
    allocator.initialize(run.ir);
    allocator.exec();
    OptTime pass;
    pass.initialize(run.ir);
    EXPECT_TRUE(pass.has_to_be_executed());
    pass.exec();

    Outcome out;
    for (int k = 1; k <= 7; ++k) {
        const std::string name = "l" + std::to_string(k);
        out.use_overlay[name] = n.layers[name]->get_use_overlay();
    }
    const auto [placement, schedule] = run.ir.get_solution()->get_allocation_state();
    // Sums the peak of every allocation record, so the comparison covers the total memory rather
    // than one pool.
    for (const auto& r : placement->get_allocations()) out.size += r.max_size;
    for (const auto& [b, alloc] : schedule) {
        // An allocation of l1 that keeps its overlay reads "+l1_output_array over
        // in_output_array"; without the overlay the part from "over" on is absent. Comparing these
        // strings checks order and overlays together.
        std::string e = (alloc ? "+" : "-") + b.name;
        for (const auto& o : b.overlays) e += " over " + o.depends_on();
        out.schedule.push_back(e);
    }
    if (debug) {
        // The case is worth comparing only when the candidates went both ways.
        int accepted = 0, rejected = 0;
        for (const std::string& line : run.console.lines()) {
            accepted += line.find("Accepted because RAM penalty") != std::string::npos;
            rejected += line.find("Rejected because RAM penalty") != std::string::npos;
        }
        EXPECT_GT(accepted, 0);
        EXPECT_GT(rejected, 0);
    }
    return out;
}

TEST(OptTimeThreads, TheThreadedEvaluationDecidesAsTheSerialOne) {
    const Outcome serial = run_chain(true);
    const Outcome threaded = run_chain(false);
    EXPECT_EQ(threaded.use_overlay, serial.use_overlay);
    EXPECT_EQ(threaded.size, serial.size);
    EXPECT_EQ(threaded.schedule, serial.schedule);
    int dropped = 0;
    // An unset optional does not compare equal to false, so only layers whose overlay was
    // explicitly turned off are counted.
    for (const auto& [name, on] : serial.use_overlay) dropped += on == false ? 1 : 0;
    EXPECT_GT(dropped, 0) << "no overlay dropped: the comparison shows nothing";
}

}  // namespace
