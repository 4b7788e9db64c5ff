// The integer log-softmax's five parameters, against values worked out with Python's frexp and
// rounding (the framework's preparation: QuantizeMultiplier without a cap on the shift, the reverse
// multiplier of 2^(31 - shift) / multiplier, CalculateInputRadius over 5 integer bits).
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "formats/tflite/softmax_params.hpp"
#include "unit/support/error_text.hpp"

using namespace corvane;
using corvane::testing_support::message_of;

namespace {

TEST(LogSoftmaxParams, TheFrameworksPreparation) {
    struct Case {
        float scale;
        LogSoftmaxParams expected;
    };
    const std::vector<Case> cases = {
        {0.1176f, {2020352640, 23, 1141307197, -22, -248}},
        {0.0118f, {1621779712, 20, 1421797913, -19, -1984}},
        // Powers of two: multiplier and reverse multiplier both 2^30.
        {0.5f, {1073741824, 26, 1073741824, -24, -31}},
        {0.0625f, {1073741824, 23, 1073741824, -21, -248}},
        {3.0f, {1610612736, 28, 1431655765, -27, -7}},
        // The scaled multiplier capped at 2^31 - 1: shift 31, not the softmax helper's 30.
        {40.0f, {2147483647, 31, 1073741825, -30, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(get_log_softmax_params(c.scale), c.expected) << c.scale;
}

TEST(LogSoftmaxParams, NoMultiplierAboveOneIsRefused) {
    // 2^-26 scales the differences by exactly one; just above it a multiplier exists.
    for (const double scale : {std::ldexp(1.0, -26), std::ldexp(1.0, -27), 0.0})
        EXPECT_NE(message_of<NotImplementedError>([&] { get_log_softmax_params(scale); })
                      .find("the integer kernel needs a scale above 2^-26"),
                  std::string::npos)
            << scale;
    const LogSoftmaxParams p = get_log_softmax_params(std::ldexp(1.0, -26) * 1.0000001);
    EXPECT_EQ(p.input_left_shift, 1);
    EXPECT_GT(p.input_multiplier, 1 << 30);
    EXPECT_EQ(p.reverse_shift, 0);
}

}  // namespace
