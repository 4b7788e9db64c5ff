// The dense layer's lite interface with a merged activation: the lite kernels apply none, so the
// layer offers them only where its int8 output range already clamps as the activation would.
#include <gtest/gtest.h>

#include "irs/objects/layer/ai_layer_factory.hpp"
#include "unit/dense/dense_support.hpp"
#include "unit/support/layer_samples.hpp"

namespace corvane {
namespace {

using namespace dense_test;

using testing_support::activation;

}  // namespace

TEST(DenseLite, AMergedActivationTheKernelWouldDropKeepsTheLegacyInterface) {
    auto ctx = context_for("pelmof4");
    auto dense = make_dense({.name = "fc", .in = 1024, .units = 10, .fin = "s8", .fout = "s8", .fw = "s8", .fb = "s32"});
    dense->set_format("in_0", s8(0.02, -128));
    AIGraph graph;
    graph.add_layer(dense);
    dense->set_context(ctx.get());
    dense->check_c_implementation(nullptr, ctx.get());
    const std::vector<ApiType> both{ApiType::LEGACY, ApiType::LITE}, legacy{ApiType::LEGACY};
    ASSERT_EQ(dense->get_internal_apis(), both);
    struct Case {
        const char* what;
        std::int64_t zero;
        AILayerPtr act;
        std::vector<ApiType> apis;
    };
    const double scale = 0.1, top = 255 * scale;
    const std::vector<Case> cases = {
        {"relu onto zero point -128", -128, activation("relu"), both},
        {"relu with the zero point inside the range", 0, activation("relu"), legacy},
        {"relu6 inside the range", -128, activation("relu", {{"max_value", Value(top / 2)}}), legacy},
        {"tanh", -128, activation("tanh"), legacy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dense->set_format("c_out_0", s8(scale, c.zero));
        dense->get_merged_layers().clear();
        dense->get_merged_layers().push_back(c.act);
        EXPECT_EQ(dense->get_internal_apis(), c.apis);
    }
}

}  // namespace corvane
