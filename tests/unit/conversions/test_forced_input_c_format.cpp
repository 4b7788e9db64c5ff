// The input layer's C form keeps a C format chosen for it before the C mapping (the user's forced
// input type, whose conversion stands behind the input) and otherwise takes the model's.
#include <memory>

#include <gtest/gtest.h>

#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/input_layer.hpp"
#include "unit/conversions/conversions_fixture.hpp"

namespace corvane {
namespace {

using namespace testing_support;

TEST(InputCForm, AChosenCFormatStaysElseTheModelsIsTaken) {
    for (const bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "forced to float" : "not forced");
        AILayerDescription d;
        d.name = "input_1";
        d.layer_type = AILayerType::INPUT;
        d.attributes = std::make_shared<ValueMap>();
        d.formats.insert_or_assign("out_0", s8());
        d.shapes.output_dl = {std::make_shared<AIShape>(ShapeValues{1, 4, 4, 8}, true)};
        const AILayerPtr in = AILayerFactory::standard().create_layer(std::move(d));
        if (forced) in->set_format("c_out_0", f32());
        in->check_c_implementation(nullptr, nullptr);
        EXPECT_EQ(*in->get_format("c_out_0"), forced ? *f32() : *s8());
        EXPECT_EQ(*in->get_format("out_0"), *s8());  // the model view stays
        EXPECT_FALSE(in->get_shapes(Direction::OUTPUT, Implementation::C).empty());
    }
}

}  // namespace
}  // namespace corvane
