// C float constants of the generated code: the shortest text that reads back as the float the
// kernel holds (read back with strtof, which rounds decimal text as a C compiler does), the
// suffix f, and the <math.h> macros where no decimal text exists.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "irs/helpers/c_text.hpp"

using corvane::c_text::c_float32_literal;

namespace {

std::uint32_t bits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

}  // namespace

TEST(CFloat32Literal, ShortTextThatReadsBackAsTheSameFloat) {
    struct Case {
        double value;
        const char* text;
    };
    const std::vector<Case> cases = {
        {0.0, "0.0f"},          {-1.5, "-1.5f"},     {0.1, "0.1f"},  // 0.1 as a float, written short
        {1e-05, "1e-05f"},      {3.0, "3.0f"},       {1e16, "1e+16f"},
        {-0.0, "-0.0f"},        {1e39, "INFINITY"},  {-1e39, "-INFINITY"},
        {std::nan(""), "NAN"},
    };
    for (const Case& c : cases) EXPECT_EQ(c_float32_literal(c.value), c.text) << c.value;
    // Doubles of every magnitude, most of them no float: the text holds the float they round to.
    std::mt19937_64 gen(20);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-140, 120);
    for (int i = 0; i < 20000; ++i) {
        const double v = std::ldexp(mantissa(gen), exponent(gen));
        const std::string text = c_float32_literal(v);
        ASSERT_EQ(text.back(), 'f') << v;
        const float back = std::strtof(text.substr(0, text.size() - 1).c_str(), nullptr);
        ASSERT_EQ(bits(back), bits(static_cast<float>(v))) << v << " -> " << text;
    }
}
