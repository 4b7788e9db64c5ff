// OverlayInfoAdder asks each layer for its overlay permissions, a wrapped layer with its wrapper.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "irs/objects/ai_array.hpp"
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

}  // namespace

}  // namespace unity_test_overlay_info_adder
