// Requantisation arithmetic and the library's own float functions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "ai_math.h"
#include "unit/support/rt_reference.hpp"

namespace {

// A real multiplier as a 31-bit fraction and a power of two: real = m / 2^31 * 2^shift. So 0.75 is
// 1610612736 with shift 0, and 3.0 is the same m with shift 2. A zero real is (0, 0).
struct MultiplierCase {
    const char* what;
    double real;
    int32_t m;
    int32_t shift;
};

// Known answers worked out by hand from the frexp decomposition.
TEST(RuntimeMath, QuantizeMultiplierKnownAnswers) {
    // The rows around one probe the rounding. 1 - 2^-33 times 2^31 is 2^31 - 0.25, which rounds to
    // 2^31; that does not fit an int32, so it is halved to 2^30 and the shift goes up by one. 1 -
    // 2^-31 gives exactly 2^31 - 1 and needs no correction.
    const MultiplierCase cases[] = {
        {"zero", 0.0, 0, 0},
        {"one half", 0.5, 1073741824, 0},
        {"three quarters", 0.75, 1610612736, 0},
        {"one: shift 1", 1.0, 1073741824, 1},
        {"positive shift", 3.0, 1610612736, 2},
        {"mantissa rounds to 2^31", 1.0 - std::ldexp(1.0, -33), 1073741824, 1},
        {"just below the 2^31 rounding", 1.0 - std::ldexp(1.0, -31), 2147483647, 0},
        {"shift -31 is kept", std::ldexp(0.75, -31), 1610612736, -31},
        {"shift below -31 flushed to zero", std::ldexp(0.75, -32), 0, 0},
        {"tiny", 1e-12, 0, 0},
        {"typical conv scale (numpy frexp)", 0.05 * 0.0021 / 0.11, 2099067653, -10},
    };
    for (const auto& c : cases) {
        // Started at -1 so that an output the function does not write cannot pass for the expected
        // zeros.
        int32_t m = -1, s = -1;
        ai_quantize_multiplier(c.real, &m, &s);
        EXPECT_EQ(m, c.m) << c.what;
        EXPECT_EQ(s, c.shift) << c.what;
        // The reference is held to the same hand-worked answers, because later tests use it as
        // their measure.
        const rtref::QM r = rtref::quantize(c.real);
        EXPECT_EQ(r.m, c.m) << c.what << " (reference)";
        EXPECT_EQ(r.shift, c.shift) << c.what << " (reference)";
    }
}

TEST(RuntimeMath, QuantizeMultiplierMatchesReferenceOverManyScales) {
    for (int i = 0; i < 20000; ++i) {
        // The factor runs from 1 to just under 2 while the exponent cycles through -60 to 19, so
        // the scales cover both signs of shift. Exponents below -32 give a shift under -31 and
        // test the flush to (0, 0).
        const double real = std::ldexp(1.0 + i * 0.000049999, (i % 80) - 60);
        int32_t m, s;
        ai_quantize_multiplier(real, &m, &s);
        const rtref::QM r = rtref::quantize(real);
        ASSERT_EQ(m, r.m) << real;
        ASSERT_EQ(s, r.shift) << real;
    }
}

TEST(RuntimeMath, RoundingHelpersMatchReference) {
    // Small values of both signs hit the ties, and the two limits catch an overflow when a
    // rounding term is added.
    const int32_t xs[] = {0, 1, -1, 2, -2, 3, -3, 5, -5, 6, -6, 7, -7, 1 << 20, -(1 << 20), 123456789, -123456789,
                          std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()};
    for (int32_t x : xs)
        for (int e = 0; e <= 31; ++e) ASSERT_EQ(ai_rounding_divide_by_pot(x, e), rtref::rdpot(x, e)) << x << " " << e;
    // Ties: half away from zero.
    EXPECT_EQ(ai_rounding_divide_by_pot(5, 1), 3);
    // -5 / 2 is -2.5 and goes to -3; -6 / 4 is -1.5 and goes to -2. Adding half and shifting right
    // would round these ties up, to -2 and -1.
    EXPECT_EQ(ai_rounding_divide_by_pot(-5, 1), -3);
    EXPECT_EQ(ai_rounding_divide_by_pot(-6, 2), -2);
    const int32_t ms[] = {0, 1, 1073741824, 1610612736, 2147483647, std::numeric_limits<int32_t>::min(), -1073741824};
    for (int32_t a : xs)
        for (int32_t b : ms) ASSERT_EQ(ai_saturating_rounding_doubling_high_mul(a, b), rtref::srdhm(a, b)) << a << " " << b;
    // The one product that does not fit: 2 * 2^62 / 2^32 is 2^31, one more than the largest int32,
    // so it must saturate instead of wrapping to the minimum.
    EXPECT_EQ(ai_saturating_rounding_doubling_high_mul(std::numeric_limits<int32_t>::min(),
                                                       std::numeric_limits<int32_t>::min()),
              std::numeric_limits<int32_t>::max());
}

TEST(RuntimeMath, MultiplyByQuantizedMultiplierDoubleRounding) {
    // Positive shift, negative shifts, shift -31 and the flushed case.
    const double reals[] = {3.0, 1.5, 0.75, 0.0123, 0.00091, 1e-5, std::ldexp(0.6, -31), std::ldexp(0.6, -40)};
    // The values leave room for the largest left shift used: 3.0 has shift 2, which takes 2^24 to
    // 2^26, well inside an int32.
    const int32_t accs[] = {0, 1, -1, 17, -17, 1000, -1000, 65535, -65536, 1 << 24, -(1 << 24), 333333, -987654};
    for (double real : reals) {
        const rtref::QM q = rtref::quantize(real);
        for (int32_t acc : accs)
            ASSERT_EQ(ai_multiply_by_quantized_multiplier(acc, q.m, q.shift), rtref::mbqm(acc, q)) << real << " " << acc;
    }
    // Double rounding differs from one rounding: 0.5 then 0.5 again.
    const rtref::QM half = rtref::quantize(0.25);
    // 0.25 splits into the fraction 0.5 and shift -1, so there are two steps. 6 becomes 3, then
    // 1.5, which rounds to 2; -6 mirrors it; 2 becomes 1, then 0.5, which rounds to 1.
    EXPECT_EQ(ai_multiply_by_quantized_multiplier(6, half.m, half.shift), 2);   // 1.5 -> 2
    EXPECT_EQ(ai_multiply_by_quantized_multiplier(-6, half.m, half.shift), -2);
    EXPECT_EQ(ai_multiply_by_quantized_multiplier(2, half.m, half.shift), 1);   // 0.5 -> 1
}

TEST(RuntimeMath, SoftmaxParametersAsTfLitePreparesThem) {
    struct Case {
        double beta, scale;
        int32_t m, shift, diff_min;
    } cases[] = {
        // beta * scale * 2^26 = 2^22: multiplier 2^30 with shift 23; radius 31 * 2^26 / 2^23 = 248.
        {1.0, 0.0625, 1073741824, 23, -248},
        // A typical classifier input scale.
        {1.0, 0.00390625, 1073741824, 19, -3968},
    };
    // The second row by the same steps: 2^-8 * 2^26 is 2^18, or 0.5 * 2^19, hence multiplier 2^30
    // with shift 19; the radius is 31 * 2^26 / 2^19 = 3968. It is stored negated, as the lowest
    // difference.
    for (const auto& c : cases) {
        int32_t m, s, d;
        ai_softmax_params(c.beta, c.scale, &m, &s, &d);
        EXPECT_EQ(m, c.m);
        EXPECT_EQ(s, c.shift);
        EXPECT_EQ(d, c.diff_min);
    }
}

TEST(RuntimeMath, OwnFloatFunctionsWithinOneMillionth) {
    double worst_exp = 0, worst_tanh = 0, worst_sig = 0;
    // The sweep covers -86 to 86 in steps of 0.0043, where exp neither overflows nor becomes
    // subnormal, so a relative error makes sense throughout.
    for (int i = -20000; i <= 20000; ++i) {
        const float x = float(i) * 0.0043f;
        const double e = std::exp(double(x));
        // exp is judged by relative error because its values span many magnitudes; tanh and the
        // sigmoid stay within 1 in magnitude and are judged by absolute error.
        worst_exp = std::max(worst_exp, std::fabs(double(ai_expf(x)) - e) / e);
        worst_tanh = std::max(worst_tanh, std::fabs(double(ai_tanhf(x)) - std::tanh(double(x))));
        worst_sig = std::max(worst_sig, std::fabs(double(ai_sigmoidf(x)) - 1.0 / (1.0 + std::exp(-double(x)))));
    }
    EXPECT_LT(worst_exp, 1e-6);
    EXPECT_LT(worst_tanh, 1e-6);
    EXPECT_LT(worst_sig, 1e-6);
    // Small arguments keep their relative precision.
    EXPECT_NEAR(ai_tanhf(1e-3f) / std::tanh(1e-3), 1.0, 1e-6);
    EXPECT_EQ(ai_expf(0.0f), 1.0f);
    // e^-200 is far below the least subnormal float, so the result is zero, and e^100 is past the
    // largest float, so it is infinite.
    EXPECT_EQ(ai_expf(-200.0f), 0.0f);
    EXPECT_TRUE(std::isinf(ai_expf(100.0f)));
    EXPECT_EQ(ai_tanhf(30.0f), 1.0f);
    EXPECT_EQ(ai_tanhf(-30.0f), -1.0f);
    EXPECT_TRUE(std::isnan(ai_expf(std::nanf(""))));
    // e^-87 is about 1.6e-38, just above the least normal float, so full relative precision is
    // still due there.
    EXPECT_NEAR(ai_expf(-87.0f) / std::exp(-87.0), 1.0, 1e-6);
}

// Error in units of the last place of the float nearest the exact value (double precision here,
// the host library's, independent of ours); subnormal results count in the smallest ulp.
double ulps(float got, double exact) {
    // frexp writes the value as a fraction in [0.5, 1) times 2^e, where neighbouring floats are
    // 2^(e-24) apart: for 1.0, e is 1 and the ulp 2^-23. An exact value of zero gives e = 0 and an
    // ulp of 2^-24, far too coarse, so callers must handle zero before they come here.
    int e = 0;
    std::frexp(exact, &e);
    const double ulp = std::max(std::ldexp(1.0, e - 24), std::ldexp(1.0, -149));
    return std::fabs(double(got) - exact) / ulp;
}

// Copies the bits because a pointer cast would break the aliasing rules; it reaches NaNs,
// subnormals and signed zeros directly.
float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Every 131st float (both signs, zeros, subnormals, infinities, NaNs): the result within one ulp
// of the exact one (erf 1.5), the same special value where the exact one is not finite, and
// the exact zeros with their sign.
TEST(RuntimeMath, OwnLogExpm1ErfSinCosWithinAnUlpOverTheWholeRange) {
    // The references are lambdas without captures, so they convert to plain function pointers;
    // they also pick the double overload of each std function.
    struct Fn {
        const char* name;
        float (*own)(float);
        double (*exact)(double);
        // In ulps.
        double bound;
    };
    const Fn fns[] = {{"log", ai_logf, [](double x) { return std::log(x); }, 1.0},
                      {"log1p", ai_log1pf, [](double x) { return std::log1p(x); }, 1.0},
                      {"expm1", ai_expm1f, [](double x) { return std::expm1(x); }, 1.0},
                      {"erf", ai_erff, [](double x) { return std::erf(x); }, 1.5},
                      {"sin", ai_sinf, [](double x) { return std::sin(x); }, 1.0},
                      {"cos", ai_cosf, [](double x) { return std::cos(x); }, 1.0},
                      {"tan", ai_tanf, [](double x) { return std::tan(x); }, 1.5},
                      {"asin", ai_asinf, [](double x) { return std::asin(x); }, 1.5},
                      {"acos", ai_acosf, [](double x) { return std::acos(x); }, 1.5},
                      {"atan", ai_atanf, [](double x) { return std::atan(x); }, 1.5},
                      {"sinh", ai_sinhf, [](double x) { return std::sinh(x); }, 1.5},
                      {"cosh", ai_coshf, [](double x) { return std::cosh(x); }, 1.5},
                      {"asinh", ai_asinhf, [](double x) { return std::asinh(x); }, 1.5},
                      {"acosh", ai_acoshf, [](double x) { return std::acosh(x); }, 1.5},
                      {"atanh", ai_atanhf, [](double x) { return std::atanh(x); }, 1.5},
                      {"exp", ai_expf_acc, [](double x) { return std::exp(x); }, 1.0},
                      {"tanh", ai_tanhf_acc, [](double x) { return std::tanh(x); }, 1.0}};
    for (const Fn& f : fns) {
        double worst = 0;
        float worst_x = 0;
        int wrong_special = 0;
        // The counter has 64 bits because a 32-bit one would wrap before passing the limit and the
        // loop would not end. The step gives about 33 million arguments a function, and being odd
        // it varies the low bits too.
        for (uint64_t u = 0; u <= 0xFFFFFFFFull; u += 131) {
            const float x = from_bits(uint32_t(u));
            const float y = f.own(x);
            const double r = f.exact(double(x));
            if (std::isnan(r) || std::fabs(r) > double(std::numeric_limits<float>::max())) {
                // Where the exact result is too large for a float, float(r) decides what is due,
                // with the sign of the infinity included.
                wrong_special += !(std::isnan(r) ? std::isnan(y) : y == float(r));
                continue;
            }
            if (r == 0) {
                // == treats 0 and -0 as equal, so the sign needs its own test.
                wrong_special += !(y == 0 && std::signbit(y) == std::signbit(r));
                continue;
            }
            // A NaN where a number is due becomes a huge error, since a comparison with NaN is
            // false and would leave `worst` untouched.
            const double e = std::isnan(y) ? 1e9 : ulps(y, r);
            if (e > worst) worst = e, worst_x = x;
        }
        // %a prints the argument in hexadecimal, which is exact, so the worst case can be
        // reproduced.
        std::printf("%-6s max error %.3f ulp at %a\n", f.name, worst, double(worst_x));
        EXPECT_LE(worst, f.bound) << f.name << " at " << worst_x;
        EXPECT_EQ(wrong_special, 0) << f.name;
    }
    // The edges by name.
    const float inf = std::numeric_limits<float>::infinity(), tiny = from_bits(1);
    EXPECT_EQ(ai_logf(0.0f), -inf);
    EXPECT_EQ(ai_logf(-0.0f), -inf);
    EXPECT_TRUE(std::isnan(ai_logf(-1e-30f)));
    EXPECT_TRUE(std::isnan(ai_logf(-inf)));
    EXPECT_EQ(ai_logf(inf), inf);
    EXPECT_EQ(ai_logf(1.0f), 0.0f);
    // The least subnormal, 2^-149, whose logarithm is about -103.28; an exponent read from the
    // bits without normalising first would be wrong here.
    EXPECT_EQ(ai_logf(tiny), float(std::log(double(tiny))));
    EXPECT_EQ(ai_log1pf(-1.0f), -inf);
    EXPECT_TRUE(std::isnan(ai_log1pf(-1.5f)));
    EXPECT_TRUE(std::signbit(ai_log1pf(-0.0f)));
    EXPECT_EQ(ai_log1pf(tiny), tiny);
    EXPECT_EQ(ai_expm1f(-inf), -1.0f);
    EXPECT_EQ(ai_expm1f(inf), inf);
    // e^89 is about 4.5e38, above the largest float of about 3.4e38.
    EXPECT_EQ(ai_expm1f(89.0f), inf);
    EXPECT_TRUE(std::signbit(ai_expm1f(-0.0f)));
    EXPECT_EQ(ai_erff(inf), 1.0f);
    EXPECT_EQ(ai_erff(-inf), -1.0f);
    EXPECT_TRUE(std::signbit(ai_erff(-0.0f)));
    EXPECT_LE(ulps(ai_sinf(3.0e38f), std::sin(double(3.0e38f))), 1.0);  // the largest arguments' reduction
    EXPECT_LE(ulps(ai_cosf(-1.0e30f), std::cos(double(-1.0e30f))), 1.0);
    EXPECT_TRUE(std::signbit(ai_sinf(-0.0f)));
    EXPECT_EQ(ai_cosf(-0.0f), 1.0f);
    EXPECT_EQ(ai_atanf(inf), float(std::atan(double(inf))));
    EXPECT_EQ(ai_atanf(-inf), -float(std::atan(double(inf))));
    EXPECT_EQ(ai_asinf(-1.0f), -float(std::asin(1.0)));
    EXPECT_EQ(ai_acosf(-1.0f), float(M_PI));
    EXPECT_EQ(ai_acosf(1.0f), 0.0f);
    EXPECT_EQ(ai_acoshf(1.0f), 0.0f);
    EXPECT_EQ(ai_atanhf(1.0f), inf);
    EXPECT_EQ(ai_atanhf(-1.0f), -inf);
    EXPECT_EQ(ai_sinhf(-inf), -inf);
    // Half of e^89.5 is about 3.7e38, so the result itself overflows and not just the exponential
    // inside it.
    EXPECT_EQ(ai_sinhf(89.5f), inf);  // past the overflow, not inf - inf
    EXPECT_EQ(ai_coshf(-89.5f), inf);
    EXPECT_EQ(ai_coshf(-inf), inf);
    EXPECT_EQ(ai_asinhf(-inf), -inf);
    EXPECT_EQ(ai_acoshf(inf), inf);
    EXPECT_LE(ulps(ai_tanf(3.0e38f), std::tan(double(3.0e38f))), 1.5);
    // These functions are odd, so -0 must come back as -0. The other odd-at-zero ones, log1p,
    // expm1, erf and sin, are checked by name above.
    for (float (*fn)(float) : {ai_tanf, ai_asinf, ai_atanf, ai_sinhf, ai_asinhf, ai_atanhf, ai_tanhf_acc})
        EXPECT_TRUE(std::signbit(fn(-0.0f)));
    for (float (*fn)(float) : {ai_logf, ai_log1pf, ai_expm1f, ai_erff, ai_sinf, ai_cosf, ai_tanf, ai_asinf, ai_acosf, ai_atanf,
                               ai_sinhf, ai_coshf, ai_asinhf, ai_acoshf, ai_atanhf, ai_expf_acc, ai_tanhf_acc})
        EXPECT_TRUE(std::isnan(fn(std::nanf(""))));
    // An invalid argument's NaN is one fixed NaN, so that host and board outputs agree byte for byte.
    const float inf_arg = std::numeric_limits<float>::infinity();
    // Processors differ in the NaN an invalid operation yields: x86 sets the sign bit, Arm does
    // not. Passing on the hardware's NaN would therefore show in a byte comparison.
    for (const float v : {ai_logf(-2.0f), ai_log1pf(-2.0f), ai_powf(-8.0f, 0.5f), ai_powf(-2.0f, 1.5f), ai_sinf(inf_arg),
                          ai_cosf(-inf_arg), ai_tanf(inf_arg), ai_asinf(1.5f), ai_acosf(-inf_arg), ai_acoshf(0.5f),
                          ai_atanhf(-2.0f)}) {
        uint32_t bits;
        // Compared as bits, because a NaN does not equal even itself.
        std::memcpy(&bits, &v, sizeof bits);
        EXPECT_EQ(bits, 0x7FC00000u);
    }
}

// exp and tanh on every float where their forms meet or their results end: exp's overflow edge, its
// subnormal results down to 0, tanh's switch from the polynomial to expm1 and its rounding to 1.
TEST(RuntimeMath, OwnExpAndTanhWithinAnUlpOnEveryFloatOfTheirEdges) {
    struct Range {
        const char* name;
        float (*own)(float);
        double (*exact)(double);
        // Both ends are included.
        float lo, hi;
    };
    const Range ranges[] = {{"exp overflow", ai_expf_acc, [](double x) { return std::exp(x); }, 88.0f, 89.0f},
                            {"exp subnormal", ai_expf_acc, [](double x) { return std::exp(x); }, -104.5f, -87.0f},
                            {"exp small", ai_expf_acc, [](double x) { return std::exp(x); }, -0.0625f, -0.015625f},
                            {"tanh switch", ai_tanhf_acc, [](double x) { return std::tanh(x); }, -0.6f, -0.5f},
                            {"tanh to one", ai_tanhf_acc, [](double x) { return std::tanh(x); }, 8.5f, 9.5f}};
    for (const Range& r : ranges) {
        double worst = 0;
        float worst_x = 0;
        int wrong_special = 0;
        // Steps to the next float, aiming beyond `hi`. Aimed at `hi` itself, nextafter would
        // return `hi` again once there, and the loop would not end.
        for (float x = r.lo; x <= r.hi; x = std::nextafter(x, r.hi + 1.0f)) {
            const float y = r.own(x);
            const double e = r.exact(double(x));
            // 2^-150 is half the least subnormal, so anything smaller rounds to zero. These
            // results are compared for equality, since an ulp count says little about infinity and
            // zero.
            if (std::fabs(e) > double(std::numeric_limits<float>::max()) || std::fabs(e) < std::ldexp(1.0, -150)) {
                wrong_special += y != float(e);  // inf past the overflow, +0 below half the least subnormal
                continue;
            }
            const double u = ulps(y, e);
            if (u > worst) worst = u, worst_x = x;
        }
        std::printf("%-13s max error %.3f ulp at %a\n", r.name, worst, double(worst_x));
        EXPECT_LE(worst, 1.0) << r.name << " at " << worst_x;
        EXPECT_EQ(wrong_special, 0) << r.name;
    }
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(ai_expf_acc(88.72283172607421875f), float(std::exp(88.72283172607421875)));  // the largest finite
    // The next float after the argument above, 2^-17 further on, so the two lines pin the overflow
    // to one step.
    EXPECT_EQ(ai_expf_acc(88.72283935546875f), inf);
    EXPECT_EQ(ai_expf_acc(-103.27892303466796875f), from_bits(1));  // the least subnormal
    EXPECT_EQ(ai_expf_acc(-inf), 0.0f);
    EXPECT_FALSE(std::signbit(ai_expf_acc(-inf)));
    EXPECT_EQ(ai_expf_acc(inf), inf);
    EXPECT_EQ(ai_expf_acc(0.0f), 1.0f);
    EXPECT_EQ(ai_expf_acc(-0.0f), 1.0f);
    EXPECT_EQ(ai_expf_acc(1.0f), float(M_E));
    EXPECT_EQ(ai_tanhf_acc(inf), 1.0f);
    EXPECT_EQ(ai_tanhf_acc(-inf), -1.0f);
    EXPECT_EQ(ai_tanhf_acc(-30.0f), -1.0f);
    // The negative subnormal nearest to zero: tanh(x) equals x there, and it must be neither
    // flushed to zero nor stripped of its sign.
    EXPECT_EQ(ai_tanhf_acc(from_bits(0x80000001u)), from_bits(0x80000001u));
    // tanh is odd, and the two signs must agree to the last bit, with arguments on either side of
    // the switch of forms.
    for (const float x : {0.3f, 0.55f, 1.7f, 6.0f}) EXPECT_EQ(ai_tanhf_acc(-x), -ai_tanhf_acc(x)) << x;
}

// pow against the double-precision one on seeded pairs drawn where the result is a normal or
// subnormal float (y scaled to log2 x), near 1 with any y, integer powers of negative bases and
// raw bit patterns; and the special cases of C99 (zeros, infinities, NaN, negative bases) exactly.
TEST(RuntimeMath, OwnPowWithinAnUlpAndItsSpecialCases) {
    // The state of a xorshift generator. It must not be zero, since shifts and xors would then
    // give zero for ever. The fixed seed draws the same pairs on every run.
    uint64_t st = 88172645463325252ull;
    auto next = [&st] {
        st ^= st << 13;
        st ^= st >> 7;
        st ^= st << 17;
        return uint32_t(st);
    };
    double worst = 0;
    float wx = 0, wy = 0;
    for (int i = 0; i < 4000000; ++i) {
        // The mask clears the sign bit, so x starts out non-negative; the case for negative bases
        // sets the sign itself.
        float x = from_bits(next() & 0x7FFFFFFFu), y;
        switch (i % 4) {
            case 0: {
                // Draws the exponent of the result first, evenly from -150 to 150, and derives y
                // from it. With x = 8 the logarithm is 3, so a drawn -30 gives y = -10, and 8^-10
                // is 2^-30. Random y would mostly overflow or vanish.
                const double l = std::log2(double(x));
                // With x = 1 the division below would be by zero, and zero, infinity and NaN have
                // no finite logarithm; such draws are dropped.
                if (l == 0 || !std::isfinite(l)) continue;
                y = float((next() / 4294967296.0 * 300.0 - 150.0) / l);
                break;
            }
            case 1:
                // x lies between 0.9 and 1.1 in steps of 1e-7. The remainder is made signed before
                // the subtraction, which would wrap in unsigned arithmetic.
                x = 1.0f + float(int(next() % 2000001u) - 1000000) * 1e-7f;
                // The mask clears two exponent bits and keeps the sign. y is then below 2^-95 or
                // from 2 up to 2^33 in magnitude, and cannot be infinite or NaN.
                y = from_bits(next() & 0xCFFFFFFFu);
                break;
            case 2:
                x = -std::fmod(x, 100.0f);
                // Whole numbers from -20 to 20, because a negative base has a real power only for
                // an integer exponent; odd and even ones test the sign of the result.
                y = float(int(next() % 41u) - 20);
                break;
            default: y = from_bits(next());
        }
        const double r = std::pow(double(x), double(y));
        const float g = ai_powf(x, y);
        if (std::isnan(r)) {
            EXPECT_TRUE(std::isnan(g)) << x << " ^ " << y;
            continue;
        }
        // As for exp, results past either end of the float range are compared for equality after
        // rounding to float.
        if (std::fabs(r) > double(std::numeric_limits<float>::max()) || std::fabs(r) < std::ldexp(1.0, -150)) {
            EXPECT_EQ(g, float(r)) << x << " ^ " << y;
            continue;
        }
        const double e = ulps(g, r);
        if (e > worst) worst = e, wx = x, wy = y;
    }
    std::printf("pow    max error %.3f ulp at %a ^ %a\n", worst, double(wx), double(wy));
    EXPECT_LE(worst, 1.0) << wx << " ^ " << wy;

    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    struct Case {
        float x, y, want;
    };
    // Some rows need a reason. 1/3 as a float is not an integer, so -8 to that power is NaN and
    // not -2. 16777216 is 2^24, an even number, hence 1 from a base of -1. 2^-150 lies halfway
    // between zero and the least subnormal, and the tie goes to zero.
    const Case cases[] = {
        {nan, 0.0f, 1.0f},    {1.0f, nan, 1.0f},      {-1.0f, inf, 1.0f},   {-1.0f, -inf, 1.0f},
        {0.5f, inf, 0.0f},    {0.5f, -inf, inf},      {2.0f, inf, inf},     {2.0f, -inf, 0.0f},
        {-0.0f, -3.0f, -inf}, {-0.0f, -2.0f, inf},    {0.0f, -0.5f, inf},   {-0.0f, 3.0f, -0.0f},
        {-0.0f, 2.0f, 0.0f},  {-0.0f, 0.5f, 0.0f},    {-inf, 3.0f, -inf},   {-inf, 2.0f, inf},
        {-inf, -3.0f, -0.0f}, {-inf, -2.0f, 0.0f},    {-inf, 0.5f, inf},    {inf, -0.5f, 0.0f},
        {-2.0f, 3.0f, -8.0f}, {-2.0f, -1.0f, -0.5f},  {-8.0f, 1.0f / 3.0f, nan}, {-1.0f, 3.0f, -1.0f},
        {-1.0f, 16777216.0f, 1.0f}, {4.0f, 0.5f, 2.0f}, {2.0f, 128.0f, inf},  {2.0f, -149.0f, from_bits(1)},
        {2.0f, -150.0f, 0.0f}, {1.0000001f, 1e10f, inf}, {-3.0f, 2.0f, 9.0f},
    };
    for (const Case& c : cases) {
        const float g = ai_powf(c.x, c.y);
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(g)) << c.x << " ^ " << c.y;
        } else {
            EXPECT_EQ(g, c.want) << c.x << " ^ " << c.y;
            // Tells -0 from 0, which the line above takes as equal: -0 cubed must stay negative,
            // while -0 squared must not.
            EXPECT_EQ(std::signbit(g), std::signbit(c.want)) << c.x << " ^ " << c.y;
        }
    }
}

// atan2 against the double-precision one on seeded pairs (raw bit patterns and ordinary
// magnitudes of every sign), and C99's zeros, infinities and NaN by quadrant, sign included.
TEST(RuntimeMath, OwnAtan2WithinAnUlpAndAHalfAndItsSpecialCases) {
    uint64_t st = 88172645463325252ull;
    auto next = [&st] {
        st ^= st << 13;
        st ^= st >> 7;
        st ^= st << 17;
        return uint32_t(st);
    };
    double worst = 0;
    float wx = 0, wy = 0;
    for (int i = 0; i < 4000000; ++i) {
        float y = from_bits(next()), x = from_bits(next());
        // Two raw bit patterns mostly differ hugely in magnitude, which puts the angle next to an
        // axis. Every second pair is therefore replaced by one with y within about 2147 and x
        // within about 215, which fills the quadrants.
        if (i % 2) y = float(int32_t(next())) * 1e-6f, x = float(int32_t(next())) * 1e-7f;
        const double r = std::atan2(double(y), double(x));
        const float g = ai_atan2f(y, x);
        if (std::isnan(r)) {
            EXPECT_TRUE(std::isnan(g)) << y << ", " << x;
            continue;
        }
        // An exact zero comes from a zero y with positive x, or from a finite y with x at plus
        // infinity. A quotient too small for a float is still non-zero in double and goes on to
        // the ulp count.
        if (r == 0) {
            EXPECT_TRUE(g == 0 && std::signbit(g) == std::signbit(r)) << y << ", " << x;
            continue;
        }
        const double e = ulps(g, r);
        if (e > worst) worst = e, wy = y, wx = x;
    }
    std::printf("atan2  max error %.3f ulp at %a, %a\n", worst, double(wy), double(wx));
    EXPECT_LE(worst, 1.5) << wy << ", " << wx;

    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    // Each constant is computed in double and rounded to float once; 3 times the rounded pi/4
    // would bring in a second rounding.
    const float pi = float(M_PI), pio2 = float(M_PI / 2), pio4 = float(M_PI / 4), p3o4 = float(3 * M_PI / 4);
    struct Case {
        float y, x, want;
    };
    // With y zero, the sign of x, even of a zero x, chooses between 0 and pi, and the sign of y
    // carries over to the result. Infinities in both arguments give the diagonals, pi/4 and 3
    // pi/4.
    const Case cases[] = {
        {0.0f, 0.0f, 0.0f},    {-0.0f, 0.0f, -0.0f},  {0.0f, -0.0f, pi},    {-0.0f, -0.0f, -pi},
        {0.0f, 2.0f, 0.0f},    {-0.0f, 2.0f, -0.0f},  {0.0f, -2.0f, pi},    {-0.0f, -2.0f, -pi},
        {3.0f, 0.0f, pio2},    {-3.0f, -0.0f, -pio2}, {inf, inf, pio4},     {-inf, inf, -pio4},
        {inf, -inf, p3o4},     {-inf, -inf, -p3o4},   {5.0f, inf, 0.0f},    {-5.0f, inf, -0.0f},
        {5.0f, -inf, pi},      {-5.0f, -inf, -pi},    {inf, 5.0f, pio2},    {-inf, -5.0f, -pio2},
        {nan, 1.0f, nan},      {1.0f, nan, nan},      {1.0f, 1.0f, pio4},   {-1.0f, -1.0f, -p3o4},
    };
    for (const Case& c : cases) {
        const float g = ai_atan2f(c.y, c.x);
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(g)) << c.y << ", " << c.x;
        } else {
            EXPECT_EQ(g, c.want) << c.y << ", " << c.x;
            EXPECT_EQ(std::signbit(g), std::signbit(c.want)) << c.y << ", " << c.x;
        }
    }
}

// Negative multipliers are the negation of the positive ones (the reference's frexp and rounding
// half away from zero; a fraction rounding to -2^31 keeps its exponent). Zero, subnormal doubles
// and the non-finite values have no multiplier: (0, 0), where the conversion of an infinite
// fraction to an integer had no defined result.
TEST(RuntimeMath, QuantizeMultiplierOfNegativeAndNonFiniteValues) {
    // -(1 - 2^-33) times 2^31 rounds to -2^31, which an int32 can hold. So unlike its positive
    // twin it is not halved, and the shift stays 0 instead of becoming 1.
    const MultiplierCase cases[] = {
        {"minus three quarters", -0.75, -1610612736, 0},
        {"minus three", -3.0, -1610612736, 2},
        {"negative fraction rounding to -2^31", -(1.0 - std::ldexp(1.0, -33)), std::numeric_limits<int32_t>::min(), 0},
        {"negative below 2^-31 flushed", -std::ldexp(0.75, -32), 0, 0},
        {"negative zero", -0.0, 0, 0},
        {"subnormal double", std::numeric_limits<double>::denorm_min(), 0, 0},
        {"infinity", std::numeric_limits<double>::infinity(), 0, 0},
        {"minus infinity", -std::numeric_limits<double>::infinity(), 0, 0},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), 0, 0},
    };
    for (const auto& c : cases) {
        // -1 is not expected in any row, so an output that is left unwritten shows up.
        int32_t m = -1, s = -1;
        ai_quantize_multiplier(c.real, &m, &s);
        EXPECT_EQ(m, c.m) << c.what;
        EXPECT_EQ(s, c.shift) << c.what;
    }
    for (int i = 0; i < 20000; ++i) {
        // The same scales as in the positive sweep with the sign turned, so the flushed range and
        // both signs of shift are covered again.
        const double real = -std::ldexp(1.0 + i * 0.000049999, (i % 80) - 60);
        int32_t m, s;
        ai_quantize_multiplier(real, &m, &s);
        const rtref::QM r = rtref::quantize(real);
        ASSERT_EQ(m, r.m) << real;
        ASSERT_EQ(s, r.shift) << real;
    }
}

}  // namespace
