// The TimeDelay layer on a built layer: its shapes from the mask, its C side (float formats, the
// kernel's weight layout, the rendered mask array) and the masks it refuses by name: one that
// spans more frames than the input, and one whose offset the kernel's 8-bit mask cannot hold.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/time_delay/time_delay.hpp"
#include "unit/support/error_text.hpp"

namespace corvane {
namespace {

using testing_support::message_of;

AILayerPtr time_delay(ValueList mask, std::int64_t units, std::int64_t cin, std::int64_t frames) {
    AILayerDescription d;
    d.name = "td";
    d.layer_type = AILayerType::SUVIFETH;
    d.attributes = std::make_shared<ValueMap>();
    const std::int64_t taps = static_cast<std::int64_t>(mask.size());
    d.attributes->insert_or_assign("mask", Value(std::move(mask)));
    d.attributes->insert_or_assign("num_units", Value(units));
    d.attributes->insert_or_assign("use_bias", Value(true));
    for (const char* k : {"in_0", "out_0", "weights", "bias"}) d.formats.insert_or_assign(k, AIFormat::get_default_float32());
    d.shapes.weight_dl.insert_or_assign(
        "weights", std::make_shared<AIShape>(ShapeValues{taps * cin, units}, ShapeMap{AIShapeMap::CH_IN, AIShapeMap::CH}));
    d.shapes.weight_dl.insert_or_assign("bias", std::make_shared<AIShape>(ShapeValues{units}, ShapeMap{AIShapeMap::CH}));
    AILayerPtr l = AILayerFactory::standard().create_layer(std::move(d));
    auto in = std::make_shared<AIShape>(ShapeValues{1, frames, cin}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::CH});
    l->set_shapes({in}, Direction::INPUT);
    l->set_shapes(l->compute_shapes(nullptr, {in}, std::nullopt).output_shapes, Direction::OUTPUT);
    return l;
}

TEST(TimeDelayLayer, ShapesCSideAndMaskArray) {
    const AILayerPtr l = time_delay({Value(-2), Value(0), Value(2)}, 4, 3, 10);
    EXPECT_EQ(l->get_shapes(Direction::OUTPUT)[0]->get_values(), (ShapeValues{1, 6, 4}));
    l->check_c_implementation(nullptr, nullptr);
    EXPECT_TRUE(l->get_format("c_in_0")->is_float());
    EXPECT_EQ(l->get_weight_shapes(Implementation::C).at("weights")->get_values(), (ShapeValues{4, 9}));
    EXPECT_EQ(l->get_c_functions()[1], "forward_suvifeth");
    const auto [texts, arrays] = l->render_layer_params(CConf());
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], ".mask = &td_mask");
    ASSERT_EQ(arrays.size(), 1u);
    EXPECT_NE(arrays[0].dump().find("0, 2, 4"), std::string::npos) << arrays[0].dump();
}

TEST(TimeDelayLayer, MasksThatReadPastTheInputOrTheKernelsMaskAreRefused) {
    EXPECT_EQ(message_of<InvalidModelError>([] { time_delay({Value(0), Value(4)}, 2, 3, 4); }),
              "TimeDelay td: the mask [0, 4] spans 5 frames, more than the 4 of its input");
    // Shapes that say more output frames than the mask leaves: the C check finds the read past.
    const AILayerPtr l = time_delay({Value(0), Value(2)}, 2, 3, 6);
    l->set_shapes({std::make_shared<AIShape>(ShapeValues{1, 5, 2}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::CH})},
                  Direction::OUTPUT);
    EXPECT_EQ(message_of<InvalidModelError>([&] { l->check_c_implementation(nullptr, nullptr); }),
              "TimeDelay td: with the mask [0, 2] output frame 4 reads frame 6 of the 6 of its input");
    const AILayerPtr far = time_delay({Value(0), Value(300)}, 2, 1, 400);
    EXPECT_EQ(message_of<InvalidModelError>([&] { far->check_c_implementation(nullptr, nullptr); }),
              "TimeDelay td: the mask [0, 300] reaches 300 frames ahead (the kernel's mask holds offsets up to 255)");
    EXPECT_EQ(message_of<InvalidModelError>([] { time_delay({}, 2, 1, 4); }), "TimeDelay td: an empty mask");
}

}  // namespace
}  // namespace corvane
