// The activation allocation passes on graphs built here: schedule building, placement through
// the allocator front, overlay verdicts and the failure of a placement that does not fit.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "irs/allocation/heap_overlay_allocator.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "core/exceptions.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "passes/middleend/allocation/activations_allocations_finalizer.hpp"
#include "passes/middleend/allocation/activations_allocator.hpp"
#include "passes/middleend/allocation/schedule_builder.hpp"
#include "passes/middleend/allocation/states_allocator.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "unit/allocation/allocation_fixture.hpp"

using namespace corvane;
using testing_support::PassRun;
using testing_support::stand_in;
using testing_support::Net;

namespace {


// "+name" for an allocation, "-name" for a release.
std::vector<std::string> entries(const Schedule& s) {
    std::vector<std::string> out;
    for (const auto& [b, alloc] : s) out.push_back((alloc ? "+" : "-") + b.name);
    return out;
}

// The live-bytes lower bound with every size rounded up to its alignment, as placed.
std::int64_t aligned_bound(Schedule s) {
    for (auto& [b, alloc] : s) b.size = align_ceil(b.size, b.alignment);
    return schedule_lower_bound(s);
}

std::int64_t total_size(const HeapOverlay& placement) {
    std::int64_t sum = 0;
    for (const auto& r : placement.get_allocations()) sum += r.max_size;
    return sum;
}

// Runs one pass over the run's container; returns its outcome.
AIPassOutcome run_pass(AIPass& pass, PassRun& run) {
    pass.initialize(run.ir);
    if (!pass.has_to_be_executed()) return AIPassOutcome::UNCHANGED;
    return pass.exec();
}

// The graph fixtures: name -> (builder, expected schedule).
struct Fixture {
    const char* name;
    void (*build)(Net&);
    std::vector<std::string> schedule;
};

void chain(Net& n) {
    n.layer("in");
    n.layer("a", {"in"});
    n.layer("b", {"a"});
    n.tensor("in", {"a"}, 100);
    n.tensor("a", {"b"}, 64);
    n.tensor("b", {}, 10);
    n.graph->set_output_layers(std::vector<AILayerPtr>{n.layers["b"]});
}

void residual(Net& n) {
    n.layer("in");
    n.layer("a", {"in"});
    n.layer("b", {"a"});
    n.layer("add", {"a", "b"});
    n.tensor("in", {"a"}, 48);
    n.tensor("a", {"b", "add"}, 40);
    n.tensor("b", {"add"}, 40);
    n.tensor("add", {}, 40);
    n.graph->set_output_layers(std::vector<AILayerPtr>{n.layers["add"]});
}

void concat(Net& n) {
    n.layer("in");
    n.layer("x", {"in"});
    n.layer("y", {"in"});
    n.layer("cat", {"x", "y"});
    n.tensor("in", {"x", "y"}, 30);
    n.tensor("x", {"cat"}, 20);
    n.tensor("y", {"cat"}, 24);
    n.tensor("cat", {}, 44);
    n.graph->set_output_layers(std::vector<AILayerPtr>{n.layers["cat"]});
}

void with_scratch(Net& n) {
    n.layer("in");
    n.layer("s");  // the placeholder that holds the scratch tensor of "conv"
    n.layer("conv", {"in", "s"});
    n.layer("out", {"conv"});
    n.tensor("in", {"conv"}, 52);
    n.tensor("s", {"conv"}, 200, AITensor::TYPES::SCRATCH);
    n.tensor("conv", {"out"}, 52);
    n.tensor("out", {}, 8);
    n.graph->set_output_layers(std::vector<AILayerPtr>{n.layers["out"]});
}

// A second input no layer reads (an exporter's unused argument) ends in a kernel-less
// placeholder, as the tensors pass leaves it: it is released before the first layer runs, so
// the chain's buffers may take its bytes.
void unread_input(Net& n) {
    chain(n);
    n.layer("aux");
    AILayerDescription d;
    d.name = "aux_sink";
    d.layer_type = AILayerType::PLACEHOLDER;
    d.attributes = std::make_shared<ValueMap>();
    n.add(AILayerFactory::standard().create_layer(std::move(d)), {"aux"});
    n.tensor("aux", {"aux_sink"}, 120);
}

const std::vector<Fixture> kFixtures = {
    {"chain", chain,
     {"+in_output_array", "+a_output_array", "-in_output_array", "+b_output_array", "-a_output_array",
      "-b_output_array"}},
    {"residual", residual,
     {"+in_output_array", "+a_output_array", "-in_output_array", "+b_output_array", "+add_output_array",
      "-a_output_array", "-b_output_array", "-add_output_array"}},
    {"concat", concat,
     {"+in_output_array", "+x_output_array", "+y_output_array", "-in_output_array", "+cat_output_array",
      "-x_output_array", "-y_output_array", "-cat_output_array"}},
    {"unread input", unread_input,
     {"+in_output_array", "+aux_output_array", "-aux_output_array", "+a_output_array", "-in_output_array",
      "+b_output_array", "-a_output_array", "-b_output_array"}},
    {"scratch", with_scratch,
     {"+in_output_array", "+conv_output_array", "+s_output_array", "-s_output_array", "-in_output_array",
      "+out_output_array", "-conv_output_array", "-out_output_array"}},
};

}  // namespace

// Each fixture: the schedule in graph order, a placement that passes the independent check and
// whose size is the live-bytes lower bound (no overlay is offered), and no verdict on any layer.
TEST(ActivationAllocation, FixtureSchedulesArePlacedAtTheLowerBound) {
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        PassRun run;
        run.context().set_option("memory.allocator", "heap_overlay");
        Net n(run);
        f.build(n);
        ScheduleBuilder builder;
        ASSERT_EQ(run_pass(builder, run), AIPassOutcome::SUCCESS);
        const Schedule schedule = run.ir.get_solution()->get_allocation_state().second;
        EXPECT_EQ(entries(schedule), f.schedule);
        for (const auto& [b, alloc] : schedule) EXPECT_EQ(b.alignment, 4) << b.name;  // the target's

        ActivationsAllocator allocator;
        ASSERT_EQ(run_pass(allocator, run), AIPassOutcome::SUCCESS);
        const auto [placement, stored] = run.ir.get_solution()->get_allocation_state();
        ASSERT_NE(placement, nullptr);
        EXPECT_EQ(stored.size(), schedule.size());
        EXPECT_EQ(check_placement(schedule, placement->get_allocations()), std::nullopt);
        EXPECT_EQ(total_size(*placement), aligned_bound(schedule));
        for (const auto& [name, l] : n.layers) EXPECT_FALSE(l->get_use_overlay().has_value()) << name;
    }
}

// Sizes are the allocated elements times the format's bits, in bytes; an
// alignment of the array's own beats the target's; inputs and outputs leave the schedule when
// the options say the application provides them.
TEST(ActivationAllocation, ScheduleSizesAlignmentsAndIoOptions) {
    PassRun run;
    Net n(run);
    chain(n);
    auto a = n.graph->get_successor_tensors(n.layers["a"].get())[0]->get_arrays()[0];
    a->set_attribute("padded_elements", 65);
    a->set_attribute("allocated_elements", 67);
    a->set_attribute("alignment", 16);
    auto b = n.graph->get_successor_tensors(n.layers["b"].get())[0]->get_arrays()[0];
    b->set_attribute("fmt", std::make_shared<const AIFormat>(AIFormatType::FLOAT, 32));
    b->set_attribute("allocated_elements", 11);

    const Schedule all = build_activation_schedule(*n.graph, {true, true, 8});
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> got;
    for (const auto& [buf, alloc] : all) got[buf.name] = {buf.size, buf.alignment};
    EXPECT_EQ(got["in_output_array"], (std::pair<std::int64_t, std::int64_t>{100, 8}));
    EXPECT_EQ(got["a_output_array"], (std::pair<std::int64_t, std::int64_t>{67, 16}));
    EXPECT_EQ(got["b_output_array"], (std::pair<std::int64_t, std::int64_t>{44, 8}));

    EXPECT_EQ(entries(build_activation_schedule(*n.graph, {false, true, 4})),
              (std::vector<std::string>{"+a_output_array", "+b_output_array", "-a_output_array", "-b_output_array"}));
    EXPECT_EQ(entries(build_activation_schedule(*n.graph, {true, false, 4})),
              (std::vector<std::string>{"+in_output_array", "+a_output_array", "-in_output_array",
                                        "-a_output_array"}));
}

// The verdict rule: same pool and [bottom, top) intersecting.
TEST(ActivationAllocation, OverlayVerdictTable) {
    struct Case {
        const char* what;
        std::int64_t pa, ba, ta, pb, bb, tb;
        bool yes;
    };
    const std::vector<Case> cases = {
        {"same place", 0, 0, 10, 0, 0, 10, true},
        {"down overlap: buffer starts below the overlaid one", 0, 0, 10, 0, 6, 16, true},
        {"up overlap: buffer starts inside the overlaid one", 0, 6, 16, 0, 0, 10, true},
        {"buffer inside the overlaid one", 0, 2, 4, 0, 0, 10, true},
        {"adjacent: overlaid one begins at the buffer's top", 0, 0, 10, 0, 10, 20, false},
        {"adjacent: buffer begins at the overlaid one's top", 0, 10, 20, 0, 0, 10, false},
        {"disjoint", 0, 0, 10, 0, 30, 40, false},
        {"same offsets, different pools", 0, 0, 10, 1, 0, 10, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(slots_overlap(c.pa, c.ba, c.ta, c.pb, c.bb, c.tb), c.yes) << c.what;
}

// A layer that may write over its input: the planner uses the overlay (pool below the lower
// bound, verdict "Yes"); with overlays switched off it cannot (verdict "No", size at the bound).
TEST(ActivationAllocation, OverlayVerdictRecordedOnTheProducer) {
    for (const bool overlay : {true, false}) {
        SCOPED_TRACE(overlay ? "overlay on" : "overlay off");
        PassRun run;
        run.debug_all_dumps_apart();
        run.context().set_option("memory.allocator", "default");
        run.context().set_option("memory.allocator_overlay", overlay);
        Net n(run);
        chain(n);
        auto a = n.graph->get_successor_tensors(n.layers["a"].get())[0]->get_arrays()[0];
        a->add_overlays(OverlayList{AIArray::create_overlay("in_output_array", 0)});
        ScheduleBuilder builder;
        run_pass(builder, run);
        ActivationsAllocator allocator;
        ASSERT_EQ(run_pass(allocator, run), AIPassOutcome::SUCCESS);
        const auto [placement, schedule] = run.ir.get_solution()->get_allocation_state();
        EXPECT_EQ(check_placement(schedule, placement->get_allocations()), std::nullopt);
        ASSERT_TRUE(n.layers["a"]->get_use_overlay().has_value());
        EXPECT_EQ(*n.layers["a"]->get_use_overlay(), overlay);
        EXPECT_FALSE(n.layers["b"]->get_use_overlay().has_value());
        const std::int64_t bound = aligned_bound(schedule);
        if (overlay)
            EXPECT_LT(total_size(*placement), bound);
        else
            EXPECT_EQ(total_size(*placement), bound);
        EXPECT_THAT(run.console.text(), ::testing::HasSubstr(fmt::format(
                                            "with in_output_array: {}\n", overlay ? "Yes" : "No")));
    }
}

// Only the heap-overlay planner ("heap_overlay", or "default", which means it) runs the pass.
TEST(ActivationAllocation, RunsForTheHeapOverlayPlannerOnly) {
    const std::vector<std::pair<OptionValue, bool>> cases = {
        {"heap_overlay", true}, {"default", true}, {"greedy", false}, {nullptr, false}};
    for (const auto& [value, runs] : cases) {
        SCOPED_TRACE(value.dump());
        PassRun run;
        run.context().set_option("memory.allocator", value);
        Net n(run);
        chain(n);
        ScheduleBuilder builder;
        run_pass(builder, run);
        ActivationsAllocator allocator;
        allocator.initialize(run.ir);
        EXPECT_EQ(allocator.has_to_be_executed(), runs);
        EXPECT_FALSE(run.ir.get_solution()->has_allocation_state());
    }
}

// A pool smaller than the peak: the state is stored, then the run ends with E700 naming why.
TEST(ActivationAllocation, PoolBelowThePeakIsAnError) {
    PassRun run;
    const auto dir = std::filesystem::temp_directory_path() / "corvane_alloc_pool_test";
    std::filesystem::create_directories(dir);
    const auto file = dir / "pools.json";
    std::ofstream(file) << R"({"pools": [{"name": "sram", "size": 150, "alignment": 4}]})";
    run.context().set_option("memory.allocator", "heap_overlay");
    run.context().set_option("target.memory_pool", file.string());
    Net n(run);
    chain(n);  // peak: 100 + 64 bytes
    ScheduleBuilder builder;
    run_pass(builder, run);
    ActivationsAllocator allocator;
    allocator.initialize(run.ir);
    try {
        allocator.exec();
        FAIL() << "no error";
    } catch (const UnfeasibleAllocation& e) {
        EXPECT_THAT(std::string(e.what()), ::testing::StartsWith("E700(UnfeasibleAllocation): "));
    }
    EXPECT_TRUE(run.ir.get_solution()->has_allocation_state());

    // The same file with room enough places the schedule in the named pool.
    std::ofstream(file) << R"({"pools": [{"name": "sram", "size": 164, "alignment": 4}]})";
    PassRun ok;
    ok.context().set_option("memory.allocator", "heap_overlay");
    ok.context().set_option("target.memory_pool", file.string());
    Net m(ok);
    chain(m);
    ScheduleBuilder b2;
    run_pass(b2, ok);
    ActivationsAllocator a2;
    ASSERT_EQ(run_pass(a2, ok), AIPassOutcome::SUCCESS);
    const auto records = ok.ir.get_solution()->get_allocation_state().first->get_allocations();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "sram");
    EXPECT_EQ(records[0].max_size, 164);
    std::filesystem::remove_all(dir);
}

// Faulty pool files are refused naming the file and the fault.
TEST(ActivationAllocation, MemoryPoolFileErrors) {
    const auto dir = std::filesystem::temp_directory_path() / "corvane_pool_file_test";
    std::filesystem::create_directories(dir);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not json", "not JSON"},
        {R"({"pools": []})", "expected a non-empty \"pools\" list"},
        {R"({"pools": [{"size": 4}]})", "pool 0 has no \"name\" text"},
        {R"({"pools": [{"name": "a"}, {"name": "a"}]})", "pool name \"a\" is used twice"},
        {R"({"pools": [{"name": "a", "size": "big"}]})", "\"size\" of pool \"a\" is not an integer"},
        {R"({"pools": [{"name": "a", "alignment": 0}]})",
         "alignment 0 of pool \"a\" is not a power of two from 1 to 2^31 (bytes)"},
        {R"({"pools": [{"name": "a", "alignment": 3}]})",
         "alignment 3 of pool \"a\" is not a power of two from 1 to 2^31 (bytes)"},
        {R"({"pools": [{"name": "a", "alignment": 4294967296}]})",
         "alignment 4294967296 of pool \"a\" is not a power of two from 1 to 2^31 (bytes)"},
    };
    const std::string path = (dir / "p.json").string();
    for (const auto& [text, why] : cases) {
        std::ofstream(path) << text;
        EXPECT_THAT(testing_support::message_of<CliArgumentError>([&] { read_memory_pool_file(path); }),
                    ::testing::StartsWith(fmt::format("memory pool file {}: {}", path, why)));
    }
    EXPECT_EQ(testing_support::message_of<CliArgumentError>([&] { read_memory_pool_file((dir / "none").string()); }),
              fmt::format("memory pool file {}: cannot be read", (dir / "none").string()));
    EXPECT_EQ(testing_support::message_of<CliArgumentError>([&] { read_memory_pool_file(dir.string()); }),
              fmt::format("memory pool file {}: is a folder, not a JSON file", dir.string()));
    std::filesystem::remove_all(dir);
}

// The placement handed on: arrays carry their slot's offset and pool, and the network
// description's activations part sums the pools and lists each array's offset and size.
TEST(ActivationAllocation, FinalizerWritesOffsetsAndTheActivationsPart) {
    PassRun run;
    run.context().set_option("memory.allocator", "heap_overlay");
    Net n(run);
    residual(n);
    ScheduleBuilder builder;
    run_pass(builder, run);
    ActivationsAllocator allocator;
    run_pass(allocator, run);
    // An entry another pass keeps in the part survives the finalizer.
    run.ir.get_solution()->get_c_config()["activations"] = {{"size", 0}, {"map", "acts_map"}};
    ActivationsAllocationsFinalizer finalizer;
    ASSERT_EQ(run_pass(finalizer, run), AIPassOutcome::SUCCESS);
    EXPECT_EQ(run.ir.get_solution()->get_c_config().at("activations").at("map"), "acts_map");

    const auto placement = run.ir.get_solution()->get_allocation_state().first;
    const auto records = placement->get_allocations();
    ASSERT_EQ(records.size(), 1u);
    const auto& part = run.ir.get_solution()->get_c_config().at("activations");
    EXPECT_EQ(part.at("size").get<std::int64_t>(), records[0].max_size);
    ASSERT_EQ(part.at("buffers").size(), 1u);
    const auto& offsets = part.at("buffers")[0].at("buffer_offsets");
    ASSERT_EQ(offsets.size(), records[0].slots.size());
    std::map<std::string, AIArrayPtr> arrays;
    for (const auto& [name, l] : n.layers)
        for (const auto& t : n.graph->get_successor_tensors(l.get())) arrays[t->get_arrays()[0]->get_name()] = t->get_arrays()[0];
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const Slot& s = records[0].slots[i];
        SCOPED_TRACE(s.name);
        EXPECT_EQ(offsets[i].at("buffer_name").get<std::string>(), s.name);
        EXPECT_EQ(offsets[i].at("offset").get<std::int64_t>(), s.bottom);
        EXPECT_EQ(offsets[i].at("size").get<std::int64_t>(), s.top - s.bottom);
        EXPECT_EQ(arrays.at(s.name)->get_attribute("offset").as_int(), s.bottom);
        EXPECT_EQ(arrays.at(s.name)->get_attribute("pool_id").as_int(), 0);
    }

    // Without a placement there is nothing to hand on: the pass does not run.
    PassRun none;
    Net m(none);
    residual(m);
    ActivationsAllocationsFinalizer idle;
    idle.initialize(none.ir);
    EXPECT_FALSE(idle.has_to_be_executed());
}

// State arrays all live together in their own placement: its size is the sum of their sizes
// (aligned bottoms); the activation state is left alone.
TEST(ActivationAllocation, StatesPlacedApart) {
    PassRun run;
    Net n(run);
    chain(n);
    for (const auto& [name, elements] : std::vector<std::pair<std::string, std::int64_t>>{{"h", 30}, {"c", 40}}) {
        auto t = n.network->create_tensor(name, TensorShapes{}, AITensor::TYPES::STATES);
        ArrayAttributes attrs{{"fmt", std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8)}, {"elements", elements}};
        t->add_array(t->create_array(name, attrs));
        n.layer(name + "_holder");
        n.graph->add_edge(n.layers[name + "_holder"], n.layers["b"], 0, name == "h" ? 1 : 2);
        n.graph->add_tensor(n.layers[name + "_holder"], n.layers["b"], t);
    }
    StatesAllocator pass;
    ASSERT_EQ(run_pass(pass, run), AIPassOutcome::SUCCESS);
    const auto [placement, schedule] = run.ir.get_solution()->get_states_allocation_state();
    ASSERT_NE(placement, nullptr);
    EXPECT_EQ(entries(schedule), (std::vector<std::string>{"+h_array", "+c_array", "-h_array", "-c_array"}));
    EXPECT_EQ(check_placement(schedule, placement->get_allocations()), std::nullopt);
    EXPECT_EQ(total_size(*placement), 40 + 30);  // both side by side, the odd one on top
    EXPECT_FALSE(run.ir.get_solution()->has_allocation_state());
}
