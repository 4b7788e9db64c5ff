// The reverse-sequence kernel against numpy: batch-major and time-major data with trailing axes,
// elements of 1, 2 and 4 bytes, s32 and s64 lengths (0 and the whole time axis included), and
// the refusal of a length outside [0, time steps], which leaves the output as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/numpy_rows.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/rt_layers.hpp"

namespace {

using corvane::testing_support::py_list;

struct SeqCase {
    std::vector<ai_i32> dims;  // the model's sizes, outermost first
    ai_i32 batch_axis, time_axis;
    std::vector<std::int64_t> lens;
};

// Data 0, 1, 2, ... of `c.dims` in the element type T; the kernel's status and output.
template <typename T, typename I>
std::pair<ai_i32, std::vector<T>> run_reverse_sequence(const SeqCase& c, ai_u32 format, ai_u32 len_format) {
    std::size_t total = 1;
    for (ai_i32 d : c.dims) total *= std::size_t(d);
    std::vector<T> x(total), out(total, T(77));
    for (std::size_t i = 0; i < total; ++i) x[i] = T(i % 100);
    std::vector<I> lens(c.lens.begin(), c.lens.end());
    std::vector<ai_i32> dims = c.dims;
    auto tx = rtfix::Tensor::make(x, format, 1, 1, 1, ai_u32(total));
    auto tl = rtfix::Tensor::make(lens, len_format, 1, 1, 1, ai_u32(lens.size()));
    auto to = rtfix::Tensor::make(out, format, 1, 1, 1, ai_u32(total));
    ai_array d{LISIDUL_FORMAT_S32, ai_size(dims.size()), dims.data()};
    rtfix::Layer<ai_layer_reverse_sequence> l;
    l.wire({&tx, &tl}, {&to});
    l.l.dims = &d;
    l.l.batch_axis = c.batch_axis;
    l.l.time_axis = c.time_axis;
    forward_reverse_sequence(l.base());
    return {l.l.status, out};
}

}  // namespace

TEST(RuntimeReverseSequence, EachEntrysLeadingStepsReversedAsNumpyDoes) {
    const std::vector<SeqCase> cases = {
        {{4, 4}, 0, 1, {4, 3, 2, 1}},            // the node test's batch-major form
        {{4, 4}, 1, 0, {1, 2, 3, 4}},            // and its time-major one
        {{3, 5, 2, 3}, 0, 1, {0, 5, 3}},         // trailing axes moved whole; lengths 0 and all steps
        {{6, 2, 4}, 1, 0, {6, 2}},               // time-major with features
    };
    std::string script = "import numpy as np\n";
    for (const auto& c : cases) {
        std::string shape;
        std::int64_t total = 1;
        for (ai_i32 d : c.dims) {
            shape += std::to_string(d) + ",";
            total *= d;
        }
        script += "x = (np.arange(" + std::to_string(total) + ") % 100).reshape(" + shape + ")\n";
        if (c.batch_axis == 1) script += "x = np.swapaxes(x, 0, 1)\n";
        script += "y = x.copy()\nfor b, n in enumerate(" + py_list(c.lens) + "):\n    y[b, :n] = x[b, :n][::-1]\n";
        if (c.batch_axis == 1) script += "y = np.swapaxes(y, 0, 1)\n";
        script += "print(' '.join(str(v) for v in y.ravel()))\n";
    }
    const auto ref = corvane::testing_support::python_script("reverse_sequence_kernel", script);
    if (!ref || ref->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const auto rows = corvane::testing_support::number_rows(ref->out, cases.size());
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const auto& c = cases[n];
        const std::vector<double>& want = rows[n];
        SCOPED_TRACE(py_list(c.lens));
        const auto [sf, f] = run_reverse_sequence<float, ai_i64>(c, LISIDUL_FORMAT_FLOAT, LISIDUL_FORMAT_S64);
        EXPECT_EQ(sf, AI_LAYER_STATUS_OK);
        EXPECT_EQ(std::vector<double>(f.begin(), f.end()), want);
        const auto [s8, i8] = run_reverse_sequence<std::int8_t, ai_i32>(c, LISIDUL_FORMAT_S8, LISIDUL_FORMAT_S32);
        EXPECT_EQ(s8, AI_LAYER_STATUS_OK);
        EXPECT_EQ(std::vector<double>(i8.begin(), i8.end()), want);
        const auto [s16, i16] = run_reverse_sequence<std::int16_t, ai_i64>(c, LISIDUL_FORMAT_S16, LISIDUL_FORMAT_S64);
        EXPECT_EQ(s16, AI_LAYER_STATUS_OK);
        EXPECT_EQ(std::vector<double>(i16.begin(), i16.end()), want);
    }
}

TEST(RuntimeReverseSequence, ALengthOutsideTheTimeAxisWritesNothing) {
    // ONNX Runtime refuses these ("Invalid sequence length"): the kernel stops before any write.
    for (const SeqCase& c : {SeqCase{{4, 4}, 0, 1, {1, 5, 1, 1}}, SeqCase{{4, 4}, 1, 0, {1, 1, -1, 1}},
                             SeqCase{{2, 3}, 0, 1, {1, 1, 1}} /* a length too many */}) {
        SCOPED_TRACE(py_list(c.lens));
        const auto [status, out] = run_reverse_sequence<float, ai_i64>(c, LISIDUL_FORMAT_FLOAT, LISIDUL_FORMAT_S64);
        EXPECT_EQ(status, AI_LAYER_STATUS_BAD_PARAMS);
        EXPECT_EQ(out, std::vector<float>(out.size(), 77.0f));
    }
    // Lengths in a format that holds no integers are no lengths.
    const auto [status, out] = run_reverse_sequence<float, float>(SeqCase{{2, 2}, 0, 1, {1, 1}}, LISIDUL_FORMAT_FLOAT, LISIDUL_FORMAT_FLOAT);
    EXPECT_EQ(status, AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ(out, std::vector<float>(4, 77.0f));
}
