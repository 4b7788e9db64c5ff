// The running-sum kernel against numpy's cumsum: each axis of an (n, h, w, ch) tensor, an axis in
// the middle of n, exclusive and reverse, float32 bit for bit (both sum in float32 in the axis's
// order), int32 wrapping as numpy's int32 sums do, int64; the output sharing the input's buffer;
// and descriptions that do not fit refused with the output left as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <type_traits>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/python_script.hpp"
#include "unit/support/rt_layers.hpp"

namespace unity_test_cumsum_kernel {

struct Case {
    const char* dtype;  // numpy's: float32, int32, int64
    ai_u32 n, h, w, ch;
    ai_i32 axis;
    ai_u32 exclusive, reverse, n_outer, n_inner;
};

// The numpy script that prints, per case, the input and the expected output (flat, C order).
std::string reference_script(const std::vector<Case>& cases) {
    std::string s =
        "import numpy as np\nrng = np.random.default_rng(3)\n"
        "def run(dt, shape, axis, ex, rv, n_outer, n_inner):\n"
        "    if dt == 'float32': x = rng.standard_normal(shape).astype(np.float32)\n"
        "    elif dt == 'int32': x = rng.integers(-2**31, 2**31, shape, dtype=np.int64).astype(np.int32)\n"
        "    else: x = rng.integers(-2**62, 2**62, shape, dtype=np.int64)\n"
        "    n, h, w, c = shape\n"
        "    v = x.reshape(n_outer, n // (n_outer * n_inner), n_inner, h, w, c)\n"
        "    a = {6: 1, 3: 3, 2: 4, 1: 5}[axis]\n"
        "    if rv: v = np.flip(v, a)\n"
        "    y = np.cumsum(v, axis=a, dtype=x.dtype)\n"
        "    if ex:\n"
        "        y = np.concatenate([np.zeros_like(np.take(y, [0], axis=a)), np.take(y, range(y.shape[a] - 1), axis=a)], axis=a)\n"
        "    if rv: y = np.flip(y, a)\n"
        "    for t in (x, y.reshape(shape)): print(' '.join(repr(float(e)) if dt == 'float32' else str(int(e)) for e in t.ravel()))\n";
    for (const Case& c : cases)
        s += "run('" + std::string(c.dtype) + "', (" + std::to_string(c.n) + ", " + std::to_string(c.h) + ", " +
             std::to_string(c.w) + ", " + std::to_string(c.ch) + "), " + std::to_string(c.axis) + ", " +
             std::to_string(c.exclusive) + ", " + std::to_string(c.reverse) + ", " +
             std::to_string(c.n_outer ? c.n_outer : 1) + ", " + std::to_string(c.n_inner ? c.n_inner : 1) + ")\n";
    return s;
}

template <typename T>
std::vector<T> parse(const std::string& line) {
    std::vector<T> v;
    std::istringstream in(line);
    if constexpr (std::is_floating_point_v<T>) {
        for (double d; in >> d;) v.push_back(static_cast<T>(d));
    } else {
        for (long long d; in >> d;) v.push_back(static_cast<T>(d));
    }
    return v;
}

// Runs the kernel on x (into a separate output, or in place) and returns its status and output.
template <typename T>
std::pair<ai_i32, std::vector<T>> run(const Case& c, ai_u32 format, std::vector<T> x, bool in_place) {
    std::vector<T> y(x.size(), T(77));
    std::vector<T>& dst = in_place ? x : y;
    auto tx = rtfix::Tensor::make(x, format, c.n, c.h, c.w, c.ch);
    auto ty = rtfix::Tensor::make(dst, format, c.n, c.h, c.w, c.ch);
    rtfix::Layer<ai_layer_cumsum> l;
    l.wire({&tx}, {&ty});
    l.l.axis = c.axis;
    l.l.exclusive = c.exclusive;
    l.l.reverse = c.reverse;
    l.l.n_outer = c.n_outer;
    l.l.n_inner = c.n_inner;
    forward_cumsum(l.base());
    return {l.l.status, dst};
}

TEST(RuntimeCumSum, RunningSumsMatchNumpy) {
    const std::vector<Case> cases = {
        {"float32", 1, 3, 4, 5, AI_AXIS_CHANNEL, 0, 0, 0, 0},
        {"float32", 2, 3, 4, 5, AI_AXIS_WIDTH, 1, 0, 0, 0},
        {"float32", 2, 3, 4, 5, AI_AXIS_HEIGHT, 0, 1, 0, 0},
        {"float32", 3, 2, 2, 3, AI_AXIS_BATCH, 1, 1, 0, 0},
        {"float32", 1, 1, 1, 1, AI_AXIS_CHANNEL, 1, 0, 0, 0},  // one element: exclusive gives 0
        {"float32", 24, 2, 1, 3, AI_AXIS_BATCH, 0, 0, 2, 3},   // n as (2, 4, 3), the sums along the 4
        {"float32", 24, 1, 2, 2, AI_AXIS_BATCH, 1, 1, 4, 0},   // n as (4, 6, 1)
        {"int32", 2, 3, 1, 7, AI_AXIS_CHANNEL, 0, 0, 0, 0},    // full-range values: the sums wrap
        {"int32", 1, 5, 2, 2, AI_AXIS_HEIGHT, 1, 1, 0, 0},
        {"int64", 1, 2, 6, 3, AI_AXIS_WIDTH, 0, 1, 0, 0},
        {"int64", 6, 1, 1, 2, AI_AXIS_BATCH, 1, 0, 0, 2},
    };
    const auto ref = corvane::testing_support::python_script("cumsum_kernel", reference_script(cases));
    if (!ref || ref->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(ref->out);
    for (const Case& c : cases) {
        std::string xl, yl;
        std::getline(lines, xl);
        std::getline(lines, yl);
        SCOPED_TRACE(::testing::Message() << c.dtype << " (" << c.n << ", " << c.h << ", " << c.w << ", " << c.ch
                                          << ") axis " << c.axis << " exclusive " << c.exclusive << " reverse "
                                          << c.reverse << " n_outer " << c.n_outer << " n_inner " << c.n_inner);
        for (bool in_place : {false, true}) {
            const std::string dt = c.dtype;
            if (dt == "float32") {
                const auto [status, got] = run(c, LISIDUL_FORMAT_FLOAT, parse<float>(xl), in_place);
                ASSERT_EQ(status, AI_LAYER_STATUS_OK);
                EXPECT_EQ(got, parse<float>(yl)) << "in place " << in_place;
            } else if (dt == "int32") {
                const auto [status, got] = run(c, LISIDUL_FORMAT_S32, parse<ai_i32>(xl), in_place);
                ASSERT_EQ(status, AI_LAYER_STATUS_OK);
                EXPECT_EQ(got, parse<ai_i32>(yl)) << "in place " << in_place;
            } else {
                const auto [status, got] = run(c, LISIDUL_FORMAT_S64, parse<ai_i64>(xl), in_place);
                ASSERT_EQ(status, AI_LAYER_STATUS_OK);
                EXPECT_EQ(got, parse<ai_i64>(yl)) << "in place " << in_place;
            }
        }
    }
}

TEST(RuntimeCumSum, AMisfitWritesNothing) {
    const std::vector<float> x(12, 1.0f);
    // An axis code outside (n, h, w, ch), parts of n on another axis than the batch, parts of n
    // that do not divide it.
    for (const Case& c : std::vector<Case>{{"float32", 1, 3, 1, 4, 0, 0, 0, 0, 0},
                                           {"float32", 1, 3, 1, 4, AI_AXIS_HEIGHT, 0, 0, 3, 0},
                                           {"float32", 12, 1, 1, 1, AI_AXIS_BATCH, 0, 0, 5, 0}}) {
        const auto [status, out] = run(c, LISIDUL_FORMAT_FLOAT, x, false);
        EXPECT_EQ(status, AI_LAYER_STATUS_BAD_PARAMS) << c.axis;
        EXPECT_EQ(out, std::vector<float>(12, 77.0f)) << c.axis;
    }
    // int8 tensors without a scale and zero point, and an output of another format than the input's.
    std::vector<ai_i8> b(12, 1), bo(12, 77);
    auto tb = rtfix::Tensor::make(b, LISIDUL_FORMAT_S8, 1, 1, 1, 12);
    auto tbo = rtfix::Tensor::make(bo, LISIDUL_FORMAT_S8, 1, 1, 1, 12);
    std::vector<ai_i32> i(12, 1);
    std::vector<float> fo(12, 77.0f);
    auto ti = rtfix::Tensor::make(i, LISIDUL_FORMAT_S32, 1, 1, 1, 12);
    auto tfo = rtfix::Tensor::make(fo, LISIDUL_FORMAT_FLOAT, 1, 1, 1, 12);
    for (auto [in, out] : std::vector<std::pair<rtfix::Tensor*, rtfix::Tensor*>>{{&tb, &tbo}, {&ti, &tfo}}) {
        rtfix::Layer<ai_layer_cumsum> l;
        l.wire({in}, {out});
        l.l.axis = AI_AXIS_CHANNEL;
        forward_cumsum(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS);
    }
    EXPECT_EQ(bo, std::vector<ai_i8>(12, 77));
    EXPECT_EQ(fo, std::vector<float>(12, 77.0f));
}

}  // namespace unity_test_cumsum_kernel
