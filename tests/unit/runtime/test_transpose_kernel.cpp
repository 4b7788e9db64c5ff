// The transpose kernel against numpy.transpose, float, int16 and int8, and its refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "ai_kernels.h"
#include "unit/support/rt_layers.hpp"
#include "unit/support/rt_python.hpp"
#include "unit/support/rt_reference.hpp"

namespace unity_test_transpose_kernel {

namespace {

// Reads "n h w c p1 p2 p3" then the values; prints numpy's transpose of them, flattened.
const char* kReference = R"(
import sys, numpy as np
lines = sys.stdin.read().split('\n')
for line in lines:
    if not line.strip(): continue
    f = line.split()
    n, h, w, c, p1, p2, p3 = map(int, f[:7])
    x = np.array([float(v) for v in f[7:]]).reshape(n, h, w, c)
    print(' '.join(repr(float(v)) for v in np.transpose(x, (0, p1, p2, p3)).flatten()))
)";

// Axis code of NHWC position 1, 2, 3.
ai_i32 code_of(int position) { return position == 1 ? AI_AXIS_HEIGHT : position == 2 ? AI_AXIS_WIDTH : AI_AXIS_CHANNEL; }

// p[j - 1] names the input position that output position j reads. For sizes (1, 8, 4, 3) and p =
// {3, 1, 2} the output is (1, 3, 8, 4).
struct Case {
    ai_u32 n, h, w, c;
    int p[3];  // numpy permutation of the positions 1..3 (the batch stays first)
};

const Case kCases[] = {
    {1, 2, 3, 4, {2, 1, 3}},  // H <-> W
    {1, 8, 4, 3, {3, 1, 2}},  // NHWC -> NCHW order
    {2, 3, 5, 2, {2, 3, 1}},  // NCHW-like back, batch of two
    {1, 1, 6, 5, {1, 3, 2}},  // W <-> CH
    {1, 4, 4, 4, {1, 2, 3}},  // identity
};

// Runs forward_transpose on caller-owned vectors, so the result is left in out, which must be as
// long as x. The output sizes follow from the permutation, and the same permutation is then
// written into the layer as axis codes.
template <typename T>
void run_case(const Case& k, std::vector<T>& x, std::vector<T>& out, ai_u32 format) {
    // Indexed by numpy position, with the batch at 0. Since p holds only 1 to 3, the batch size
    // can never be picked for another axis.
    const ai_u32 in_dims[4] = {k.n, k.h, k.w, k.c};
    auto tx = rtfix::Tensor::make(x, format, k.n, k.h, k.w, k.c);
    auto to = rtfix::Tensor::make(out, format, k.n, in_dims[k.p[0]], in_dims[k.p[1]], in_dims[k.p[2]]);
    rtfix::Layer<ai_layer_transpose> l;
    l.wire({&tx}, {&to});
    // All six slots start as themselves, so the ones a four-axis permutation does not name keep
    // their own axis. The loop below then overwrites the slots for height, width and channel,
    // using an axis code both as slot index and as value.
    l.l.out_mapping.size = 6;
    const ai_i32 identity[6] = {0, 1, 2, 3, 4, 5};
    for (int i = 0; i < 6; ++i) l.l.out_mapping.data[i] = identity[i];
    // Output position j (1..3) reads input position p[j-1].
    for (int j = 1; j <= 3; ++j) l.l.out_mapping.data[code_of(j)] = code_of(k.p[j - 1]);
    forward_transpose(l.base());
    EXPECT_EQ(l.l.status, AI_LAYER_STATUS_OK);
}

}  // namespace

// Runs the kernels for every case first and gathers the inputs as text, so that one python process
// serves them all. Each case adds two lines, float then int8, and the replies are read back in
// that same order. The int16 run has no line of its own; its expected values come from the int8
// reply.
TEST(RuntimeTranspose, FloatAndInt8AgainstNumpy) {
    std::ostringstream input;
    std::vector<std::vector<float>> float_outs;
    std::vector<std::vector<ai_i8>> int_outs;
    std::vector<std::vector<ai_i16>> int16_outs;  // the int8 codes times 257: numpy's int8 order then
    // A fixed start, advanced for each array, gives every array its own seed and makes runs
    // repeatable.
    int seed = 500;
    for (const Case& k : kCases) {
        const std::size_t count = std::size_t(k.n) * k.h * k.w * k.c;
        auto xf = rtref::random_f32(int(count), seed++, 4.0f);
        auto xi = rtref::random_s8(int(count), seed++);
        std::vector<float> of(count);
        std::vector<ai_i8> oi(count);
        run_case(k, xf, of, LISIDUL_FORMAT_FLOAT);
        run_case(k, xi, oi, LISIDUL_FORMAT_S8);
        std::vector<ai_i16> x16(count), o16(count);
        for (std::size_t i = 0; i < count; ++i) x16[i] = ai_i16(xi[i] * 257);
        run_case(k, x16, o16, LISIDUL_FORMAT_S16);
        float_outs.push_back(of);
        int_outs.push_back(oi);
        int16_outs.push_back(o16);
        for (const auto* values : {&xf}) {
            input << k.n << ' ' << k.h << ' ' << k.w << ' ' << k.c << ' ' << k.p[0] << ' ' << k.p[1] << ' ' << k.p[2];
            char buf[64];
            for (float v : *values) {
                // Nine significant digits are enough to restore each float exactly on the other
                // side.
                std::snprintf(buf, sizeof buf, " %.9g", double(v));
                input << buf;
            }
            input << '\n';
        }
        input << k.n << ' ' << k.h << ' ' << k.w << ' ' << k.c << ' ' << k.p[0] << ' ' << k.p[1] << ' ' << k.p[2];
        // Converted to int because a stream may print an 8-bit type as a character.
        for (ai_i8 v : xi) input << ' ' << int(v);
        input << '\n';
    }
    const auto got = rtref::run_python("rt_transpose", kReference, input.str());
    // By this point the kernels have run and their statuses were checked, so only the comparison
    // of values is skipped.
    if (!got) GTEST_SKIP() << "no /usr/bin/python3";
    std::istringstream lines(*got);
    for (std::size_t i = 0; i < float_outs.size(); ++i) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << *got;
        std::istringstream fv(line);
        std::vector<float> expected;
        for (double v; fv >> v;) expected.push_back(float(v));
        // A transpose moves elements without computing on them, so equality must be exact.
        EXPECT_EQ(float_outs[i], expected) << "float case " << i;
        ASSERT_TRUE(std::getline(lines, line)) << *got;
        std::istringstream iv(line);
        std::vector<ai_i8> expected_i;
        // The script prints every value as a float, such as 5.0, so the text is read as double and
        // then narrowed.
        for (double v; iv >> v;) expected_i.push_back(ai_i8(v));
        EXPECT_EQ(int_outs[i], expected_i) << "int8 case " << i;
        std::vector<ai_i16> expected16;
        // The same product and narrowing that built the int16 input. For a code of -128 the
        // product, -32896, does not fit 16 bits, but it is converted alike on both sides and still
        // compares equal.
        for (ai_i8 v : expected_i) expected16.push_back(ai_i16(v * 257));
        EXPECT_EQ(int16_outs[i], expected16) << "int16 case " << i;
    }
}

// Each case breaks one rule and must be answered with BAD_PARAMS. The input is (1, 2, 3, 4)
// throughout.
TEST(RuntimeTranspose, RefusesMappingsItCannotRunAndMismatchedShapes) {
    std::vector<float> x(24), out(24);
    struct Bad {
        const char* what;
        ai_i32 mapping[6];
        ai_u32 oh, ow, oc;
    };
    // The last mapping is a valid one that swaps height and width, so it needs an output of (3, 2,
    // 4). The (2, 3, 4) given has the same 24 elements, which means a check of the element count
    // alone would let it through.
    const Bad bad[] = {
        {"two axes read the same input", {0, 1, 1, 3, 4, 5}, 2, 3, 4},
        {"a depth axis moved", {0, 1, 2, 4, 3, 5}, 2, 3, 4},
        {"the batch code", {0, 6, 2, 3, 4, 5}, 2, 3, 4},
        {"output sizes that are no permutation of the input's", {0, 1, 3, 2, 4, 5}, 2, 3, 4},
    };
    for (const Bad& b : bad) {
        auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 2, 3, 4);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, b.oh, b.ow, b.oc);
        rtfix::Layer<ai_layer_transpose> l;
        l.wire({&tx}, {&to});
        l.l.out_mapping.size = 6;
        for (int i = 0; i < 6; ++i) l.l.out_mapping.data[i] = b.mapping[i];
        forward_transpose(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS) << b.what;
    }
}

namespace {

// Reads "n h w c p0 p1 p2 p3" then the values; prints numpy's transpose of them by (p0, p1, p2, p3).
const char* kBatchReference = R"(
import sys, numpy as np
for line in sys.stdin.read().split('\n'):
    if not line.strip(): continue
    f = line.split()
    n, h, w, c, *p = map(int, f[:8])
    x = np.array([int(v) for v in f[8:]]).reshape(n, h, w, c)
    print(' '.join(str(int(v)) for v in np.transpose(x, p).flatten()))
)";

// The out_mapping slot (ch, w, h) of NHWC position 1..3 and the code of the axis at position 0..3.
int slot_of(int position) { return position == 1 ? 3 : position == 2 ? 2 : 1; }
// Position 0 has to be caught before code_of, which has no case for it and would answer with the
// channel code.
ai_i32 axis_code(int position) { return position == 0 ? AI_AXIS_BATCH : code_of(position); }

// forward_transpose_batch of `x` (n, h, w, c) by the numpy permutation `p` of all four positions.
template <typename T>
ai_u32 run_batch_case(const ai_u32 dims[4], const int p[4], std::vector<T>& x, std::vector<T>& out, ai_u32 format) {
    auto tx = rtfix::Tensor::make(x, format, dims[0], dims[1], dims[2], dims[3]);
    // The batch may move too, so all four output sizes are looked up through p. Input (2, 3, 4, 5)
    // with p = {1, 0, 2, 3} gives output (3, 2, 4, 5).
    auto to = rtfix::Tensor::make(out, format, dims[p[0]], dims[p[1]], dims[p[2]], dims[p[3]]);
    rtfix::Layer<ai_layer_transpose> l;
    l.wire({&tx}, {&to});
    l.l.out_mapping.size = 6;
    for (int i = 0; i < 6; ++i) l.l.out_mapping.data[i] = i;
    // Only positions 1 to 3 are written. The source of the output's batch has no entry of its own
    // and follows as the axis the three slots leave over: with p = {1, 0, 2, 3} they read batch,
    // width and channel, so the batch reads height.
    for (int j = 1; j <= 3; ++j) l.l.out_mapping.data[slot_of(j)] = axis_code(p[j]);
    forward_transpose_batch(l.base());
    return l.l.status;
}

// `values` moved by `run(x, out, format)` as int8, as int16 (v * 257) and as float (v / 2), each
// run's status checked; the three outputs read back as values, in that order.
template <typename Run>
std::array<std::vector<int>, 3> run_three_widths(const std::vector<int>& values, Run run) {
    const std::size_t count = values.size();
    // The values must fit int8. Both callers build them as a remainder below 251 minus 125, which
    // stays between -125 and 125.
    std::vector<ai_i8> x8(values.begin(), values.end()), o8(count);
    std::vector<ai_i16> x16(count), o16(count);
    std::vector<float> x32(count), o32(count);
    for (std::size_t i = 0; i < count; ++i) {
        // At most 125 * 257 = 32125 in size for the callers' values, so nothing overflows and the
        // division by 257 below gets the value back exactly.
        x16[i] = ai_i16(values[i] * 257);
        // Halves of small integers are exact in float, so doubling them later restores the
        // integer.
        x32[i] = float(values[i]) * 0.5f;
    }
    // A failed status is recorded but does not stop the helper; the outputs are still returned and
    // compared.
    EXPECT_EQ(run(x8, o8, LISIDUL_FORMAT_S8), AI_LAYER_STATUS_OK);
    EXPECT_EQ(run(x16, o16, LISIDUL_FORMAT_S16), AI_LAYER_STATUS_OK);
    EXPECT_EQ(run(x32, o32, LISIDUL_FORMAT_FLOAT), AI_LAYER_STATUS_OK);
    std::array<std::vector<int>, 3> got;
    got[0].assign(o8.begin(), o8.end());
    // Undoing the scaling of each width lets a single line of integers from numpy serve as the
    // expected value for all three.
    for (ai_i16 v : o16) got[1].push_back(v / 257);
    for (float v : o32) got[2].push_back(int(v * 2.0f));
    return got;
}

}  // namespace

// Every permutation of the four axes, n among them, over sizes that differ (2, 3, 4, 5): each
// output element is numpy's, for 1-, 2- and 4-byte elements (int8, int16 and float bit patterns).
TEST(RuntimeTranspose, BatchMovingKernelTakesEveryPermutationAsNumpy) {
    // Four different sizes, so an axis taken for another one changes the shape or the order and
    // cannot go unnoticed.
    const ai_u32 dims[4] = {2, 3, 4, 5};
    const std::size_t count = 2 * 3 * 4 * 5;
    std::vector<std::vector<int>> perms;
    int p[4] = {0, 1, 2, 3};
    // next_permutation returns false once it wraps round to sorted order. Starting from the sorted
    // 0, 1, 2, 3 therefore visits all 4! = 24 permutations, the identity first.
    do perms.push_back({p[0], p[1], p[2], p[3]});
    while (std::next_permutation(p, p + 4));
    ASSERT_EQ(perms.size(), 24u);
    std::vector<int> values(count);
    // 37 and 251 share no factor and there are only 120 elements, so no value occurs twice and any
    // misplaced element shows. The first value is 11 - 125 = -114.
    for (std::size_t i = 0; i < count; ++i) values[i] = int((i * 37 + 11) % 251) - 125;
    std::ostringstream input;
    std::vector<std::array<std::vector<int>, 3>> got;
    for (const auto& q : perms) {
        // The generic lambda is instantiated once per element type, and captures the permutation
        // and sizes that stay the same for the three runs.
        got.push_back(run_three_widths(
            values, [&](auto& x, auto& o, ai_u32 format) { return run_batch_case(dims, q.data(), x, o, format); }));
        input << "2 3 4 5 " << q[0] << ' ' << q[1] << ' ' << q[2] << ' ' << q[3];
        for (int v : values) input << ' ' << v;
        input << '\n';
    }
    const auto ref = rtref::run_python("rt_transpose_batch", kBatchReference, input.str());
    if (!ref) GTEST_SKIP() << "no /usr/bin/python3";
    std::istringstream lines(*ref);
    for (std::size_t i = 0; i < perms.size(); ++i) {
        std::string line;
        // Line i of the reply belongs to permutation i, because inputs were written in the order
        // of perms.
        ASSERT_TRUE(std::getline(lines, line)) << *ref;
        std::istringstream iv(line);
        std::vector<int> want;
        for (int v; iv >> v;) want.push_back(v);
        SCOPED_TRACE("perm " + std::to_string(perms[i][0]) + std::to_string(perms[i][1]) + std::to_string(perms[i][2]) +
                     std::to_string(perms[i][3]));
        EXPECT_EQ(got[i][0], want) << "int8";
        EXPECT_EQ(got[i][1], want) << "int16";
        EXPECT_EQ(got[i][2], want) << "float";
    }
}

// Refusals of the batch-moving kernel, each checked for its status and for an output that still
// starts with its initial 0.
TEST(RuntimeTranspose, BatchMovingKernelRefusesMappingsItCannotRun) {
    std::vector<float> x(120, 1.0f), out(120, 0.0f);
    struct Bad {
        const char* what;
        ai_i32 mapping[6];
        ai_u32 on, oh, ow, oc;
    };
    // The input is (2, 3, 4, 5).
    const Bad bad[] = {
        {"two slots read n", {0, 6, 2, 6, 4, 5}, 3, 2, 4, 2},
        {"a depth code", {0, 1, 4, 3, 4, 5}, 2, 3, 4, 5},
        {"output sizes that are no permutation of the input's", {0, 6, 2, 3, 4, 5}, 2, 3, 4, 5},
        {"a slot of d moved", {0, 6, 2, 3, 1, 5}, 5, 3, 4, 2},
    };
    // Three of the cases give the output the sizes their mapping asks for, so the mapping itself
    // is at fault. In the remaining one the channel slot validly reads the batch, which needs an
    // output of (5, 3, 4, 2), while (2, 3, 4, 5) is given.
    for (const Bad& b : bad) {
        auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 2, 3, 4, 5);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, b.on, b.oh, b.ow, b.oc);
        rtfix::Layer<ai_layer_transpose> l;
        l.wire({&tx}, {&to});
        l.l.out_mapping.size = 6;
        for (int i = 0; i < 6; ++i) l.l.out_mapping.data[i] = b.mapping[i];
        forward_transpose_batch(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS) << b.what;
        // The input is all ones and the output starts as zeros, so a first element copied over
        // would read 1.
        EXPECT_EQ(out[0], 0.0f) << b.what << ": nothing written";
    }
}

namespace {

// Reads "rank d0 .. d(rank-1) p0 .. p(rank-1)" then the values; prints numpy's transpose by p.
const char* kNdReference = R"(
import sys, numpy as np
for line in sys.stdin.read().split('\n'):
    if not line.strip(): continue
    f = list(map(int, line.split()))
    r = f[0]
    dims, p, v = f[1:1 + r], f[1 + r:1 + 2 * r], f[1 + 2 * r:]
    print(' '.join(str(int(e)) for e in np.transpose(np.array(v).reshape(dims), p).flatten()))
)";

// forward_transpose_nd of `x` (its memory sizes `dims`) by `perm`, the tensors split as (n, h, w, ch)
// by `in_nhwc` and `out_nhwc` (any split of the element count: the kernel reads in_dims alone).
template <typename T>
ai_u32 run_nd_case(const std::vector<ai_i32>& dims, const std::vector<ai_i32>& perm, const ai_u32 in_nhwc[4],
                   const ai_u32 out_nhwc[4], std::vector<T>& x, std::vector<T>& out, ai_u32 format) {
    auto tx = rtfix::Tensor::make(x, format, in_nhwc[0], in_nhwc[1], in_nhwc[2], in_nhwc[3]);
    auto to = rtfix::Tensor::make(out, format, out_nhwc[0], out_nhwc[1], out_nhwc[2], out_nhwc[3]);
    rtfix::Layer<ai_layer_transpose> l;
    l.wire({&tx}, {&to});
    // The two ranks are set separately, and the kernel takes them from these size fields. The
    // callers of this helper stay within what the shapes can hold, as the copies below have no
    // bound of their own.
    l.l.in_dims.size = ai_u32(dims.size());
    l.l.perm.size = ai_u32(perm.size());
    for (std::size_t i = 0; i < dims.size(); ++i) l.l.in_dims.data[i] = dims[i];
    for (std::size_t i = 0; i < perm.size(); ++i) l.l.perm.data[i] = perm[i];
    forward_transpose_nd(l.base());
    return l.l.status;
}

}  // namespace

// Permutations of six axes (the outer ones counted into n among them), and of five and two, each
// output element numpy's, for 1-, 2- and 4-byte elements.
TEST(RuntimeTranspose, SixAxisKernelMatchesNumpy) {
    // dims and perm describe the real axes, while the two nhwc arrays only fold the same number of
    // elements into the four sizes a tensor has.
    struct NdCase {
        std::vector<ai_i32> dims, perm;
        ai_u32 in_nhwc[4], out_nhwc[4];
    };
    // In the first case the axes 2, 3 and 2 fold into n = 12. The permuted sizes are 2, 4, 3, 3,
    // 2, 5, whose first three fold into n = 24 and leave (3, 2, 5). The two-axis case pads with
    // ones in front instead.
    const std::vector<NdCase> cases = {
        {{2, 3, 2, 4, 5, 3}, {0, 3, 1, 5, 2, 4}, {12, 4, 5, 3}, {24, 3, 2, 5}},
        {{2, 3, 2, 4, 5, 3}, {5, 4, 3, 2, 1, 0}, {12, 4, 5, 3}, {60, 2, 3, 2}},
        {{2, 3, 2, 4, 5, 3}, {1, 0, 2, 3, 4, 5}, {12, 4, 5, 3}, {12, 4, 5, 3}},
        {{3, 2, 4, 5, 2}, {2, 4, 0, 3, 1}, {6, 4, 5, 2}, {8, 3, 5, 2}},
        {{7, 6}, {1, 0}, {1, 1, 7, 6}, {1, 1, 6, 7}},
    };
    std::ostringstream input;
    std::vector<std::array<std::vector<int>, 3>> got;
    for (const NdCase& c : cases) {
        std::size_t count = 1;
        for (ai_i32 d : c.dims) count *= std::size_t(d);
        std::vector<int> values(count);
        // The values repeat after 251 elements, so the six-axis cases with their 720 elements hold
        // equal values at places 251 apart.
        for (std::size_t i = 0; i < count; ++i) values[i] = int((i * 53 + 7) % 251) - 125;
        got.push_back(run_three_widths(values, [&](auto& x, auto& o, ai_u32 format) {
            return run_nd_case(c.dims, c.perm, c.in_nhwc, c.out_nhwc, x, o, format);
        }));
        // The rank goes first because the script needs it to tell where the sizes end, where the
        // permutation ends and where the values begin.
        input << c.dims.size();
        for (ai_i32 d : c.dims) input << ' ' << d;
        for (ai_i32 p : c.perm) input << ' ' << p;
        for (int v : values) input << ' ' << v;
        input << '\n';
    }
    const auto ref = rtref::run_python("rt_transpose_nd", kNdReference, input.str());
    if (!ref) GTEST_SKIP() << "no /usr/bin/python3";
    std::istringstream lines(*ref);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << *ref;
        std::istringstream iv(line);
        std::vector<int> want;
        for (int v; iv >> v;) want.push_back(v);
        SCOPED_TRACE("case " + std::to_string(i));
        EXPECT_EQ(got[i][0], want) << "int8";
        EXPECT_EQ(got[i][1], want) << "int16";
        EXPECT_EQ(got[i][2], want) << "float";
    }
}

// Each case spoils one thing about the shape, the permutation or the output, and must leave the
// output's first element at 0.
TEST(RuntimeTranspose, SixAxisKernelRefusesWhatItCannotRun) {
    std::vector<float> x(120, 1.0f), out(120, 0.0f);
    struct Bad {
        const char* what;
        std::vector<ai_i32> dims, perm;
        ai_u32 out_n;
    };
    // The input is (n 6, h 4, w 5, ch 1): 120 elements.
    const std::vector<Bad> bad = {
        {"two axes read the same input axis", {2, 3, 4, 5}, {0, 0, 2, 3}, 6},
        {"a position outside the rank", {2, 3, 4, 5}, {0, 1, 2, 4}, 6},
        {"a perm of another rank", {2, 3, 4, 5}, {0, 1, 2}, 6},
        {"sizes whose product is not the input's", {2, 3, 4, 4}, {0, 1, 2, 3}, 6},
        {"an output of another element count", {2, 3, 4, 5}, {1, 0, 2, 3}, 5},
        {"a size of zero", {2, 0, 4, 5}, {0, 1, 2, 3}, 6},
        {"seven axes", {2, 3, 1, 1, 1, 4, 5}, {0, 1, 2, 3, 4, 5, 6}, 6},
    };
    // Several cases are near misses. The sizes 2, 3, 4, 4 make 96 elements instead of 120, and an
    // output n of 5 holds 5 * 4 * 5 = 100. The seven axes do multiply to 120 and are not moved, so
    // only their number can be the reason to refuse.
    for (const Bad& b : bad) {
        auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 6, 4, 5, 1);
        auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, b.out_n, 4, 5, 1);
        rtfix::Layer<ai_layer_transpose> l;
        l.wire({&tx}, {&to});
        // More entries than the shape holds are told by the size alone.
        l.l.in_dims.size = ai_u32(b.dims.size());
        l.l.perm.size = ai_u32(b.perm.size());
        // The bound keeps the copy inside the fixed array when a case lists more axes than it
        // holds.
        for (std::size_t i = 0; i < b.dims.size() && i < AI_SHAPE_MAX_DIMS; ++i) l.l.in_dims.data[i] = b.dims[i];
        for (std::size_t i = 0; i < b.perm.size() && i < AI_SHAPE_MAX_DIMS; ++i) l.l.perm.data[i] = b.perm[i];
        forward_transpose_nd(l.base());
        EXPECT_EQ(l.l.status, AI_LAYER_STATUS_BAD_PARAMS) << b.what;
        EXPECT_EQ(out[0], 0.0f) << b.what << ": nothing written";
    }
}


namespace {

// The kernels that move one input into one output take the same guard: they cannot run in place
// and need both tensors with data. Each runs on a layer fit to run but for the tensors.
enum class Wiring { InPlace, OutputWithoutData, NoOutput };

// L is named by the caller because it cannot be deduced from the arguments. The input is always
// (1, 2, 2, 1) holding 1 to 4; on, oh, ow and oc are the sizes a valid output would have, so the
// wiring is the only thing wrong. Returns the status and the input buffer as the kernel left it.
template <typename L, typename Setup>
std::pair<ai_i32, std::vector<float>> move_status(void (*kernel)(ai_layer*), Wiring wiring, ai_u32 on, ai_u32 oh,
                                                  ai_u32 ow, ai_u32 oc, Setup setup) {
    std::vector<float> x = {1, 2, 3, 4}, none;
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 2, 2, 1);
    // Another record over the same buffer, with the output's sizes (an overlay gone wrong).
    auto shared = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, on, oh, ow, oc);
    auto empty = rtfix::Tensor::make(none, LISIDUL_FORMAT_FLOAT, on, oh, ow, oc);
    // The record keeps its full sizes and only the data pointer is cleared, so a kernel that looks
    // at sizes alone would go on to write through null.
    empty.t.data = nullptr;
    rtfix::Layer<L> l;
    if (wiring == Wiring::InPlace) l.wire({&tx}, {&shared});
    else if (wiring == Wiring::OutputWithoutData) l.wire({&tx}, {&empty});
    else l.wire({&tx}, {});
    // The kernel's own parameters are filled in before the call; without them a refusal could come
    // from the setup and prove nothing about the tensors.
    setup(l.l);
    kernel(l.base());
    return {l.l.status, x};
}

}  // namespace

TEST(RuntimeTranspose, MovingKernelsRefuseToRunInPlaceOrWithoutAnOutput) {
    // Exchanges height and width. On a 2 by 2 input this keeps the sizes, so the output record
    // over the same buffer has a valid shape.
    const auto swap_hw = [](ai_layer_transpose& t) {
        t.out_mapping.size = 6;
        for (int i = 0; i < 6; ++i) t.out_mapping.data[i] = i;
        t.out_mapping.data[code_of(1)] = code_of(2);
        t.out_mapping.data[code_of(2)] = code_of(1);
    };
    // The same exchange of the two middle axes, expressed as sizes and a permutation for the
    // kernel that takes any rank.
    const auto nd = [](ai_layer_transpose& t) {
        static const ai_u32 dims[4] = {1, 2, 2, 1};
        static const ai_u32 perm[4] = {0, 2, 1, 3};
        t.in_dims.size = 4;
        t.perm.size = 4;
        for (int i = 0; i < 4; ++i) {
            t.in_dims.data[i] = dims[i];
            t.perm.data[i] = perm[i];
        }
    };
    for (Wiring wiring : {Wiring::InPlace, Wiring::OutputWithoutData, Wiring::NoOutput}) {
        SCOPED_TRACE(wiring == Wiring::InPlace ? "in place" : wiring == Wiring::NoOutput ? "no output" : "no output data");
        // All four kernels run under each wiring. Transpose and reverse keep (1, 2, 2, 1), while
        // space_to_depth with a block of 2 turns it into (1, 1, 1, 4), which is why its output
        // sizes differ.
        const std::vector<std::pair<std::string, std::pair<ai_i32, std::vector<float>>>> runs = {
            {"transpose", move_status<ai_layer_transpose>(forward_transpose, wiring, 1, 2, 2, 1, swap_hw)},
            {"transpose_nd", move_status<ai_layer_transpose>(forward_transpose_nd, wiring, 1, 2, 2, 1, nd)},
            {"reverse", move_status<ai_layer_reverse>(forward_reverse, wiring, 1, 2, 2, 1,
                                                      [](ai_layer_reverse& r) { r.axis = AI_AXIS_HEIGHT; })},
            {"space_to_depth", move_status<ai_layer_depth_to_space>(forward_space_to_depth, wiring, 1, 1, 1, 4,
                                                                    [](ai_layer_depth_to_space& d) { d.block = 2; })},
        };
        for (const auto& [name, got] : runs) {
            EXPECT_EQ(got.first, AI_LAYER_STATUS_BAD_PARAMS) << name;
            // Here a transpose run in place could have left 1, 3, 2, 4 and a reversal along the
            // height 3, 4, 1, 2, so an unchanged buffer shows that the refusal came before any
            // write.
            EXPECT_EQ(got.second, (std::vector<float>{1, 2, 3, 4})) << name << ": the input is kept";
        }
    }
}

}  // namespace unity_test_transpose_kernel
