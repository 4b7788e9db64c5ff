// OverlayInfoAdder asks each layer for its overlay permissions, a wrapped layer with its wrapper.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "irs/objects/ai_array.hpp"
#include "irs/objects/layers/overlay_readers.hpp"
#include "passes/middleend/allocation/overlay_info_adder.hpp"
#include "unit/allocation/allocation_fixture.hpp"

namespace unity_test_overlay_info_adder {

using namespace corvane;
using testing_support::Net;
using testing_support::PassRun;
using testing_support::StandInLayer;

namespace {

// Lets its output overlay its input, and remembers who asked it and with which wrapper.
class OverlayingLayer : public StandInLayer {
public:
    OverlayingLayer(const std::string& name, AILayerType type = AILayerType::IDENTITY) : StandInLayer(name, type) {}
    void add_overlay_info(AIGraph* graph, Context*, AILayer* wrapper) override {
        ++calls;
        seen_wrapper = wrapper;
        if (!overlay_on) return;
        const AILayer* owner = wrapper != nullptr ? wrapper : this;
        for (const auto& out : graph->get_successor_tensors(owner))
            out->get_array()->add_overlays(OverlayList{AIArray::create_overlay(*overlay_on, 0)});
    }
    std::optional<std::string> overlay_on;
    int calls = 0;
    AILayer* seen_wrapper = nullptr;
};

AIPassOutcome run_pass(PassRun& run) {
    OverlayInfoAdder pass;
    pass.initialize(run.ir);
    EXPECT_TRUE(pass.has_to_be_executed());
    return pass.exec();
}

TEST(OverlayInfoAdder, EveryLayerIsAskedAndItsPermissionsReachTheArrays) {
    PassRun run;
    Net n(run);
    n.layer("in");
    auto a = make_layer<OverlayingLayer>("a");
    a->overlay_on = "in_output";
    n.add(a, {"in"});
    auto b = make_layer<OverlayingLayer>("b");
    n.add(b, {"a"});
    n.tensor("in", {"a"}, 10);
    const AIArrayPtr a_out = n.tensor("a", {"b"}, 10);
    n.tensor("b", {}, 10);
    EXPECT_EQ(run_pass(run), AIPassOutcome::SUCCESS);
    EXPECT_EQ(a->calls, 1);
    EXPECT_EQ(b->calls, 1);
    EXPECT_EQ(a->seen_wrapper, nullptr);
    ASSERT_EQ(a_out->get_overlays().size(), 1u);
    EXPECT_EQ(a_out->get_overlays()[0].depends_on(), "in_output");
}

TEST(OverlayInfoAdder, NothingGrantedIsUnchanged) {
    PassRun run;
    Net n(run);
    n.layer("in");
    auto a = make_layer<OverlayingLayer>("a");
    n.add(a, {"in"});
    n.tensor("in", {"a"}, 10);
    n.tensor("a", {}, 10);
    EXPECT_EQ(run_pass(run), AIPassOutcome::UNCHANGED);
    EXPECT_EQ(a->calls, 1);
}

TEST(OverlayInfoAdder, AWrappedLayerIsAskedWithItsWrapper) {
    PassRun run;
    Net n(run);
    n.layer("in");
    auto inner = make_layer<OverlayingLayer>("inner");
    inner->overlay_on = "in_output";
    auto wrapper = make_layer<OverlayingLayer>("td", AILayerType::TIME_DISTRIBUTED);
    wrapper->set_wrapped_layer(inner);
    n.add(wrapper, {"in"});
    n.tensor("in", {"td"}, 10);
    const AIArrayPtr out = n.tensor("td", {}, 10);
    EXPECT_EQ(run_pass(run), AIPassOutcome::SUCCESS);
    EXPECT_EQ(inner->calls, 1);
    EXPECT_EQ(inner->seen_wrapper, wrapper.get());
    ASSERT_EQ(out->get_overlays().size(), 1u);
}

// in -> a; a's output read by b and, later, by d; b -> c -> d; d's output is the network's.
// Each answer is asked of the scan (no index alive) and of an index of the graph, and of the
// scan again once the index is gone; an index of another graph must not answer for this one.
TEST(OverlayInfoAdder, TheReadersIndexAnswersAsTheScanOfLaterLayers) {
    PassRun run;
    Net n(run);
    for (const auto& [name, ins] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"in", {}}, {"a", {"in"}}, {"b", {"a"}}, {"c", {"b"}}, {"d", {"c", "a"}}})
        n.layer(name, ins);
    n.tensor("in", {"a"}, 10);
    n.tensor("a", {"b", "d"}, 10);
    n.tensor("b", {"c"}, 10);
    n.tensor("c", {"d"}, 10);
    n.tensor("d", {}, 10);
    n.graph->set_output_layers(std::vector<AILayerPtr>{n.layers.at("d")});
    // In no graph's order: which layers follow it is unknown, so every tensor counts as read later.
    const auto outer = testing_support::stand_in("outer");

    const auto tensor_of = [&](const std::string& src) {
        return n.graph->get_successor_tensors(n.layers.at(src).get()).at(0).get();
    };
    struct Case {
        std::string layer, tensor_of;
        bool read_after;
    };
    const std::vector<Case> cases{
        {"in", "in", true},   {"a", "in", false}, {"d", "in", false},  {"a", "a", true},
        {"b", "a", true},     {"c", "a", true},   {"d", "a", false},   {"b", "b", true},
        {"c", "b", false},    {"c", "c", true},   {"d", "c", false},   {"a", "d", true},
        {"d", "d", true},     {"", "a", true},    {"", "d", true},
    };
    const auto ask = [&](const Case& c) {
        const AILayer* l = c.layer.empty() ? outer.get() : n.layers.at(c.layer).get();
        return read_after_layer(*n.graph, l, tensor_of(c.tensor_of));
    };
    PassRun other_run;
    Net other(other_run);
    other.layer("x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layer + " / " + c.tensor_of + "_output");
        EXPECT_EQ(ask(c), c.read_after) << "scan";
        {
            const ReadAfterIndex index(*n.graph);
            EXPECT_EQ(ask(c), c.read_after) << "index";
            const AILayer* l = c.layer.empty() ? outer.get() : n.layers.at(c.layer).get();
            EXPECT_EQ(index.read_after(l, tensor_of(c.tensor_of)), c.read_after) << "index, asked directly";
            const ReadAfterIndex unrelated(*other.graph);  // the innermost, of another graph
            EXPECT_EQ(ask(c), c.read_after) << "with an index of another graph alive";
        }
        EXPECT_EQ(ask(c), c.read_after) << "scan after the index";
    }
}

}  // namespace

}  // namespace unity_test_overlay_info_adder
