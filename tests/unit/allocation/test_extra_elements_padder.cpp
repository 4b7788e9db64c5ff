// The extra-element padding pass on graphs built here, with consumers that ask for padding.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/elements_padding.hpp"
#include "passes/middleend/allocation/extra_elements_padder.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/stand_in_layer.hpp"

using namespace corvane;
using testing_support::PassRun;

namespace {

// A consumer that asks (padded, allocated) extra elements on every input.
class Asking : public testing_support::StandInLayer {
public:
    Asking(AILayerDescription d, std::int64_t padded, std::int64_t allocated)
        : StandInLayer(d), padded_(padded), allocated_(allocated) {}
    ElementsPadding get_extra_elements_padding(AIGraph*, int) const override {
        return ElementsPadding(padded_, allocated_);
    }

private:
    std::int64_t padded_, allocated_;
};

AILayerPtr asking(const std::string& name, std::int64_t padded, std::int64_t allocated) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::IDENTITY;
    return make_layer<Asking>(d, padded, allocated);
}

}  // namespace

// One producer read by the consumers of each case: the largest allocated request wins, the
// first one on a tie, and it is added once to the array's counts (never summed over consumers).
TEST(ExtraElementsPadder, LargestRequestAppliedOnce) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::int64_t, std::int64_t>> requests;  // per consumer
        std::int64_t padded, allocated;
        AIPassOutcome outcome;
    };
    const std::vector<Case> cases = {
        {"no request", {{0, 0}, {0, 0}}, 10, 10, AIPassOutcome::UNCHANGED},
        {"one request", {{1, 1}}, 11, 11, AIPassOutcome::SUCCESS},
        {"largest wins, not the sum", {{1, 1}, {2, 3}, {1, 2}}, 12, 13, AIPassOutcome::SUCCESS},
        {"first on a tie", {{0, 4}, {4, 4}}, 10, 14, AIPassOutcome::SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PassRun run;
        auto owned = make_owned<AINetwork>("net");
        AINetwork* network = owned.get();
        run.ir.set_network(std::move(owned));
        auto graph = network->add_graph(&run.context(), "g", true);
        auto src = testing_support::stand_in("src");
        graph->add_layer(src);
        auto t = network->create_tensor("src_output", TensorShapes{}, AITensor::TYPES::ACTIVATIONS);
        auto array = t->add_array(t->create_array(
            "src_output", ArrayAttributes{{"fmt", std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8)},
                                          {"elements", 10}}));
        for (std::size_t i = 0; i < c.requests.size(); ++i) {
            auto l = asking("c" + std::to_string(i), c.requests[i].first, c.requests[i].second);
            graph->add_layer(l, {{src, 0}});
            graph->add_tensor(src, l, t);
        }
        ExtraElementsPadder pass;
        pass.initialize(run.ir);
        ASSERT_TRUE(pass.has_to_be_executed());
        EXPECT_EQ(pass.exec(), c.outcome);
        EXPECT_EQ(array->get_attribute("padded_elements").as_int(), c.padded);
        EXPECT_EQ(array->get_attribute("allocated_elements").as_int(), c.allocated);
    }
}
