// Operators whose builtin options a model leaves out read the schema's defaults, and the integer
// softmax multiplier rounds an exact halfway case away from zero.
#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "formats/tflite/softmax_params.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_options.hpp"
#include "unit/support/tflite_fixture.hpp"

using corvane::testing_support::tflite_from_json;
using nlohmann::ordered_json;
using namespace corvane;

namespace {

TEST(TfliteOptionDefaults, AnOperatorWithoutOptionsReadsTheSchemaDefaults) {
    ordered_json m = ordered_json::parse(R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 42}],
                                             "buffers": [{}]})");
    m["subgraphs"] = {{{"operators", ordered_json::parse(R"([{"opcode_index": 0},
        {"opcode_index": 0, "builtin_options_type": "DivOptions",
         "builtin_options": {"fused_activation_function": "RELU"}}])")}}};
    const auto model = TfliteModel::from_bytes(tflite_from_json(m.dump()), "div.tflite");
    EXPECT_EQ(get_options<tflite::DivOptions>(model->op(0)).fused_activation_function(),
              tflite::ActivationFunctionType::NONE);
    EXPECT_EQ(get_options<tflite::DivOptions>(model->op(1)).fused_activation_function(),
              tflite::ActivationFunctionType::RELU);
    // Defaults other than zero come through as the schema writes them.
    EXPECT_TRUE(get_options<tflite::AddOptions>(model->op(0)).pot_scale_int16());
    EXPECT_EQ(get_options<tflite::Conv2DOptions>(model->op(0)).dilation_h_factor(), 1);
    EXPECT_EQ(get_options<tflite::Pool2DOptions>(model->op(0)).padding(), tflite::Padding::SAME);
}

// beta * scale * 2^27 = 1 + 2^-31: the multiplier's 31-bit fraction is 2^30 + 1/2 exactly, which the
// framework rounds up to 2^30 + 1 (the even neighbour would be 2^30).
TEST(TfliteOptionDefaults, ASoftmaxMultiplierHalfwayBetweenTwoIntegersRoundsAwayFromZero) {
    const double scale = std::ldexp(std::ldexp(1.0, 31) + 1.0, -58);
    const SoftmaxParams p = get_softmax_params(1.0, scale);
    EXPECT_EQ(p.quantized_multiplier, 1073741825);
    EXPECT_EQ(p.left_shift, 1);
    EXPECT_EQ(p.diff_min, -(15LL << 26));
}

}  // namespace
