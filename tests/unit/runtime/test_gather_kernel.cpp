// The gather kernels against numpy: take along h, w and ch of (n, h, w, ch) data in 1-, 2- and
// 4-byte elements with s32 and s64 indices, gather_nd over several depths, and the refusals of an
// index outside its axis, which leave the output as it was.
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

struct TakeCase {
    ai_i32 axis;  // AI_AXIS_*
    std::vector<ai_u32> dims;  // h, w, ch (n = 1)
    std::vector<std::int64_t> indices;
    bool from_end;
};

// Data 0, 1, 2, ... of `dims`; the kernel's output in the element type T, with s32 or s64 indices.
template <typename T, typename I>
std::pair<ai_i32, std::vector<T>> run_take(const TakeCase& c, ai_u32 format, ai_u32 idx_format, std::size_t out_n) {
    std::vector<T> x(std::size_t(c.dims[0]) * c.dims[1] * c.dims[2]), out(out_n, T(77));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = T(i);
    std::vector<I> idx(c.indices.begin(), c.indices.end());
    auto tx = rtfix::Tensor::make(x, format, 1, c.dims[0], c.dims[1], c.dims[2]);
    auto ti = rtfix::Tensor::make(idx, idx_format, 1, 1, 1, ai_u32(idx.size()));
    auto to = rtfix::Tensor::make(out, format, 1, 1, 1, ai_u32(out.size()));
    rtfix::Layer<ai_layer_gather> l;
    l.wire({&tx, &ti}, {&to});
    l.l.axis = c.axis;
    l.l.negative_from_end = c.from_end;
    forward_gather(l.base());
    return {l.l.status, out};
}

}  // namespace

TEST(RuntimeGather, TakeAlongEachAxisIsNumpysTake) {
    const std::vector<TakeCase> cases = {
        {AI_AXIS_HEIGHT, {4, 3, 2}, {3, 0, 0, 2}, false},
        {AI_AXIS_WIDTH, {2, 5, 3}, {4, 1}, false},
        {AI_AXIS_CHANNEL, {2, 2, 6}, {5, 5, 0, 3, 1}, false},
        {AI_AXIS_CHANNEL, {1, 3, 4}, {-1, 0, -4}, true},  // ONNX: negatives from the end
        {AI_AXIS_HEIGHT, {3, 2, 2}, {-3, 2}, true},
    };
    std::string script = "import numpy as np\n";
    for (const auto& c : cases) {
        script += "x = np.arange(" + std::to_string(c.dims[0] * c.dims[1] * c.dims[2]) + ").reshape(" +
                  std::to_string(c.dims[0]) + "," + std::to_string(c.dims[1]) + "," + std::to_string(c.dims[2]) +
                  ")\nprint(' '.join(str(v) for v in np.take(x, " + py_list(c.indices) + ", axis=" +
                  (c.axis == AI_AXIS_HEIGHT ? "0" : c.axis == AI_AXIS_WIDTH ? "1" : "2") + ").ravel()))\n";
    }
    const auto ref = corvane::testing_support::python_script("gather_kernel_take", script);
    if (!ref || ref->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const auto rows = corvane::testing_support::number_rows(ref->out, cases.size());
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const auto& c = cases[n];
        const std::vector<double>& want = rows[n];
        SCOPED_TRACE("axis " + std::to_string(c.axis) + " indices " + py_list(c.indices));
        const auto [sf, f] = run_take<float, ai_i32>(c, LISIDUL_FORMAT_FLOAT, LISIDUL_FORMAT_S32, want.size());
        EXPECT_EQ(sf, AI_LAYER_STATUS_OK);
        EXPECT_EQ(std::vector<double>(f.begin(), f.end()), want);
        const auto [s16, h] = run_take<ai_i16, ai_i64>(c, LISIDUL_FORMAT_S16, LISIDUL_FORMAT_S64, want.size());
        EXPECT_EQ(s16, AI_LAYER_STATUS_OK);
        EXPECT_EQ(std::vector<double>(h.begin(), h.end()), want);
        const auto [s8, b] = run_take<ai_i8, ai_i32>(c, LISIDUL_FORMAT_S8, LISIDUL_FORMAT_S32, want.size());
        EXPECT_EQ(s8, AI_LAYER_STATUS_OK);
        EXPECT_EQ(std::vector<double>(b.begin(), b.end()), want);  // values below 128: the same codes
    }
}

TEST(RuntimeGather, AnIndexOutsideItsAxisWritesNothing) {
    // (index list, negatives from the end): the last listed index is the bad one, so a kernel
    // that checks while it copies would already have written the first ones.
    const std::vector<TakeCase> cases = {
        {AI_AXIS_HEIGHT, {4, 3, 2}, {0, 1, 4}, false},
        {AI_AXIS_WIDTH, {2, 5, 3}, {0, -1}, false},  // TFLite: a negative index is an error
        {AI_AXIS_CHANNEL, {2, 2, 6}, {1, -7}, true},  // ONNX: below -size
        {AI_AXIS_CHANNEL, {2, 2, 6}, {2, 2147483647}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(py_list(c.indices));
        const std::size_t rows = c.axis == AI_AXIS_HEIGHT ? 1 : c.axis == AI_AXIS_WIDTH ? c.dims[0] : c.dims[0] * c.dims[1];
        const std::size_t inner = c.axis == AI_AXIS_HEIGHT ? c.dims[1] * c.dims[2] : c.axis == AI_AXIS_WIDTH ? c.dims[2] : 1;
        const auto [status, out] = run_take<float, ai_i32>(c, LISIDUL_FORMAT_FLOAT, LISIDUL_FORMAT_S32,
                                                          rows * c.indices.size() * inner);
        EXPECT_EQ(status, AI_LAYER_STATUS_BAD_PARAMS);
        for (float v : out) EXPECT_EQ(v, 77.0f);
    }
    // An output of the wrong size, or indices of a float format, are refused too.
    TakeCase c{AI_AXIS_WIDTH, {2, 5, 3}, {0, 1}, false};
    EXPECT_EQ((run_take<float, ai_i32>(c, LISIDUL_FORMAT_FLOAT, LISIDUL_FORMAT_S32, 11).first), AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ((run_take<float, ai_i32>(c, LISIDUL_FORMAT_FLOAT, LISIDUL_FORMAT_FLOAT, 12).first), AI_LAYER_STATUS_BAD_PARAMS);
}

namespace {

struct NdCase {
    std::vector<ai_i32> dims;
    std::vector<std::int64_t> indices;  // tuples of depth coordinates
    ai_i32 depth;
    bool from_end;
    ai_i32 batch_dims = 0;  // leading dims the tuples share, in equal shares of them in order
};

std::pair<ai_i32, std::vector<float>> run_nd(const NdCase& c, std::size_t out_n) {
    std::size_t total = 1;
    for (ai_i32 d : c.dims) total *= std::size_t(d);
    std::vector<float> x(total), out(out_n, 77.0f);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(i);
    std::vector<ai_i32> idx(c.indices.begin(), c.indices.end());
    std::vector<ai_i32> dims = c.dims;
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(total));
    auto ti = rtfix::Tensor::make(idx, LISIDUL_FORMAT_S32, 1, 1, 1, ai_u32(idx.size()));
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(out.size()));
    ai_array d{LISIDUL_FORMAT_S32, ai_size(dims.size()), dims.data()};
    rtfix::Layer<ai_layer_gather_nd> l;
    l.wire({&tx, &ti}, {&to});
    l.l.dims = &d;
    l.l.depth = c.depth;
    l.l.negative_from_end = c.from_end;
    l.l.batch_dims = c.batch_dims;
    forward_gather_nd(l.base());
    return {l.l.status, out};
}

}  // namespace

TEST(RuntimeGather, GatherNdIsNumpysTupleIndexing) {
    const std::vector<NdCase> cases = {
        {{2, 3, 4}, {0, 0, 1, 1, 1, 3}, 3, false},  // whole coordinates: one element each
        {{2, 3, 4}, {1, 2, 0, 1}, 2, false},         // rows of the last axis
        {{3, 2, 2}, {2, 0, 2}, 1, false},            // blocks of the trailing axes
        {{2, 3, 4}, {-1, -3, 0, 2}, 2, true},        // ONNX negatives
        // Tuples within their batch: each batch's share indexes that batch's data alone.
        {{2, 3, 4}, {2, 0, -1, 1}, 1, true, 1},
        {{3, 2, 4}, {1, 3, 0, 0, 1, -4}, 2, true, 1},
        {{2, 2, 3, 2}, {2, 0, 1, 2}, 1, false, 2},
    };
    std::string script = "import numpy as np\n";
    for (const auto& c : cases) {
        std::string shape;
        std::int64_t total = 1;
        for (ai_i32 d : c.dims) {
            shape += std::to_string(d) + ",";
            total *= d;
        }
        // numpy's tuple indexing per batch (the batch axes flattened into one).
        script += "x = np.arange(" + std::to_string(total) + ").reshape(" + shape + ")\nb = int(np.prod(x.shape[:" +
                  std::to_string(c.batch_dims) + "]))\nx = x.reshape((b,) + x.shape[" + std::to_string(c.batch_dims) +
                  ":])\ni = np.array(" + py_list(c.indices) + ").reshape(b, -1, " + std::to_string(c.depth) +
                  ")\nprint(' '.join(str(v) for k in range(b) for v in x[k][tuple(i[k].T)].ravel()))\n";
    }
    const auto ref = corvane::testing_support::python_script("gather_nd_kernel", script);
    if (!ref || ref->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const auto rows = corvane::testing_support::number_rows(ref->out, cases.size());
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const auto& c = cases[n];
        const std::vector<double>& want = rows[n];
        SCOPED_TRACE(py_list(c.indices));
        const auto [status, out] = run_nd(c, want.size());
        EXPECT_EQ(status, AI_LAYER_STATUS_OK);
        EXPECT_EQ(std::vector<double>(out.begin(), out.end()), want);
    }
    // A coordinate outside its dimension, found in the last tuple: nothing written.
    const auto [status, out] = run_nd({{2, 3, 4}, {0, 0, 1, 2, 1, 4}, 3, false}, 2);
    EXPECT_EQ(status, AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ(out, (std::vector<float>{77.0f, 77.0f}));
    EXPECT_EQ(run_nd({{2, 3, 4}, {0, -1}, 2, false}, 4).first, AI_LAYER_STATUS_BAD_PARAMS);
    // Within a batch: a coordinate beyond the axis after the batch axes, tuples that do not share
    // out evenly over the batches, and no axis left to index are refused.
    EXPECT_EQ(run_nd({{2, 3, 4}, {0, 3}, 1, false, 1}, 8).first, AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ(run_nd({{2, 3, 4}, {0, 1, 2}, 1, false, 1}, 12).first, AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ(run_nd({{2, 3}, {0, 1}, 1, false, 2}, 2).first, AI_LAYER_STATUS_BAD_PARAMS);
}

namespace {

struct ElementsCase {
    std::vector<ai_i32> dims, idims;
    std::vector<std::int64_t> indices;
    ai_i32 axis;
};

std::pair<ai_i32, std::vector<float>> run_elements(const ElementsCase& c, std::size_t out_n, bool from_end) {
    std::size_t total = 1;
    for (ai_i32 d : c.dims) total *= std::size_t(d);
    std::vector<float> x(total), out(out_n, 77.0f);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(i);
    std::vector<ai_i64> idx(c.indices.begin(), c.indices.end());
    std::vector<ai_i32> dims = c.dims, idims = c.idims;
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(total));
    auto ti = rtfix::Tensor::make(idx, LISIDUL_FORMAT_S64, 1, 1, 1, ai_u32(idx.size()));
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(out.size()));
    ai_array d{LISIDUL_FORMAT_S32, ai_size(dims.size()), dims.data()};
    ai_array id{LISIDUL_FORMAT_S32, ai_size(idims.size()), idims.data()};
    rtfix::Layer<ai_layer_gather_elements> l;
    l.wire({&tx, &ti}, {&to});
    l.l.dims = &d;
    l.l.idims = &id;
    l.l.axis = c.axis;
    l.l.negative_from_end = from_end;
    forward_gather_elements(l.base());
    return {l.l.status, out};
}

}  // namespace

TEST(RuntimeGather, GatherElementsIsNumpysTakeAlongAxis) {
    const std::vector<ElementsCase> cases = {
        {{3, 4}, {2, 4}, {0, 2, 1, 1, 2, 0, 0, 1}, 0},
        {{3, 4}, {3, 2}, {3, 0, -1, 1, 2, -4}, 1},  // negatives from the end
        {{2, 3, 4}, {2, 2, 3}, {0, 1, 2, 2, 1, 0, 1, 1, 1, 0, 0, 0}, 1},  // indices shorter off the axis
    };
    std::string script = "import numpy as np\n";
    for (const auto& c : cases) {
        std::string shape, ishape;
        std::int64_t total = 1;
        for (ai_i32 d : c.dims) {
            shape += std::to_string(d) + ",";
            total *= d;
        }
        for (ai_i32 d : c.idims) ishape += std::to_string(d) + ",";
        script += "x = np.arange(" + std::to_string(total) + ").reshape(" + shape + ")\ni = np.array(" +
                  py_list(c.indices) + ").reshape(" + ishape + ")\ni = np.where(i < 0, i + x.shape[" +
                  std::to_string(c.axis) + "], i)\nprint(' '.join(str(v) for v in np.take_along_axis(x[tuple(slice(0, n) "
                  "if a != " + std::to_string(c.axis) + " else slice(None) for a, n in enumerate(i.shape))], i, axis=" +
                  std::to_string(c.axis) + ").ravel()))\n";
    }
    const auto ref = corvane::testing_support::python_script("gather_elements_kernel", script);
    if (!ref || ref->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const auto rows = corvane::testing_support::number_rows(ref->out, cases.size());
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const auto& c = cases[n];
        const std::vector<double>& want = rows[n];
        SCOPED_TRACE(py_list(c.indices));
        const auto [status, out] = run_elements(c, want.size(), true);
        EXPECT_EQ(status, AI_LAYER_STATUS_OK);
        EXPECT_EQ(std::vector<double>(out.begin(), out.end()), want);
    }
    // An index past its axis, or a negative one without from-end, writes nothing.
    const ElementsCase bad{{3, 4}, {1, 4}, {0, 1, 2, 3}, 0};
    const auto [status, out] = run_elements(bad, 4, true);
    EXPECT_EQ(status, AI_LAYER_STATUS_BAD_PARAMS);
    EXPECT_EQ(out, std::vector<float>(4, 77.0f));
    EXPECT_EQ(run_elements({{3, 4}, {1, 2}, {0, -1}, 1}, 2, false).first, AI_LAYER_STATUS_BAD_PARAMS);
}
