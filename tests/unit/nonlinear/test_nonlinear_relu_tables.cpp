// An imported RELU6 whose output quantisation differs from its input's becomes the table of the
// framework's kernel (the input codes clamped to the input's codes of 0 and 6), but only while the
// layer still computes a relu6: bounds a rewrite changed go back to the table of the function.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layers/bases/nonlinear_layer.hpp"
#include "unit/support/formats.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace {

using namespace testing_support::formats;

class Activation : public testing_support::StandInOf<NonLinearLayer> {
public:
    explicit Activation(AILayerDescription d) : AILayer(d, {}, ValueMap{}), StandInOf(d) {
        record = &NonLinearLayer::class_record;
    }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
};

// producer -> relu (max_value `bound`, as the import writes a RELU6's) of original type `op`.
std::vector<std::int64_t> table_of(const std::string& op, double bound) {
    AIGraph g;
    auto producer = testing_support::stand_in("producer");
    const AIFormatPtr in = s8(0.0627, -20), out = s8(0.0302, 7);
    producer->set_format("c_out_0", in);
    AILayerDescription d;
    d.name = "act";
    d.layer_type = AILayerType::NON_LINEARITY;
    d.original_layer_type = op;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("nonlinearity", "relu");
    d.attributes->insert_or_assign("max_value",
                                   Value(std::make_shared<NdArray>(NdArray::scalar(bound, DType::Float32))));
    d.formats.insert_or_assign("c_in_0", in);
    d.formats.insert_or_assign("c_out_0", out);
    auto act = make_layer<Activation>(std::move(d));
    g.add_layer(producer);
    g.add_layer(act, {{producer, 0}});
    const auto described = act->_remap_nonlinearity(g);
    EXPECT_EQ(described.nonlinearity, "lut");
    std::vector<std::int64_t> codes;
    if (described.nl_params)
        for (const Value& v : *described.nl_params) codes.push_back(v.as_int());
    EXPECT_EQ(codes.size(), 256u);
    return codes;
}

TEST(NonLinearReluTables, AnImportedRelu6ClampsTheInputCodesWhileItIsOne) {
    // 6 / 0.0627 = 95.7: the input's code of 6 is 96 - 20 = 76.
    std::vector<std::int64_t> clamped;
    for (int c = -128; c < 128; ++c) clamped.push_back(std::clamp(c, -20, 76));
    EXPECT_EQ(table_of("RELU6", 6.0), clamped);
    // The same operator with another bound, and a relu6 that was not imported as RELU6: the
    // requantised function (code 0 is 1.254 in, 41.5 steps of the output above its zero point 7).
    for (const auto& [op, bound] : std::vector<std::pair<std::string, double>>{{"RELU6", 4.0}, {"CONV_2D", 6.0}}) {
        SCOPED_TRACE(op + " " + std::to_string(bound));
        const auto table = table_of(op, bound);
        ASSERT_EQ(table.size(), 256u);
        EXPECT_NE(table, clamped);
        EXPECT_EQ(table[0 + 128], 7 + 42);
    }
}

}  // namespace
}  // namespace corvane
