// The single-rounding build of the run-time library (CORVANE_RT_SINGLE_ROUNDING).
#include <gtest/gtest.h>

#include <cmath>

#include "ai_math.h"
#include "unit/support/rt_reference.hpp"

namespace {

TEST(RuntimeSingleRounding, MultiplierAndProductRoundOnce) {
    const double reals[] = {3.0, 1.5, 0.75, 0.0123, 0.00091, 1e-5, std::ldexp(0.6, -31)};
    const int32_t accs[] = {0, 1, -1, 17, -17, 1000, -1000, 65535, -65536, 333333, -987654};
    for (double real : reals) {
        int32_t m, s;
        ai_quantize_multiplier(real, &m, &s);
        const rtref::QM q = rtref::quantize(real, true);
        ASSERT_EQ(m, q.m);
        ASSERT_EQ(s, q.shift);
        for (int32_t acc : accs)
            ASSERT_EQ(ai_multiply_by_quantized_multiplier(acc, m, s), rtref::mbqm(acc, q, true)) << real << " " << acc;
    }
    // The shift is capped at 30.
    int32_t m, s;
    ai_quantize_multiplier(std::ldexp(0.75, 40), &m, &s);
    EXPECT_EQ(s, 30);
    EXPECT_EQ(m, 2147483647);
    // One rounding: 0.25 * 6 = 1.5 -> 2, 0.25 * -6 = -1.5 -> -1 (ties upwards).
    ai_quantize_multiplier(0.25, &m, &s);
    EXPECT_EQ(ai_multiply_by_quantized_multiplier(6, m, s), 2);
    EXPECT_EQ(ai_multiply_by_quantized_multiplier(-6, m, s), -1);
}

}  // namespace
