// The scatter kernel against numpy: every reduction over float and integer data (integers as
// codes), the zero data of a two-input scatter with updates naming one place twice (they add),
// s64 and negative (ONNX) indices, and the refusals, which leave the output as it was; the same
// of ScatterElements.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/numpy_rows.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/rt_layers.hpp"

namespace unity_test_scatter_kernel {

namespace {

using corvane::testing_support::py_list;

struct ScatterCase {
    std::vector<ai_i32> dims;
    std::vector<std::int64_t> indices;  // tuples of depth coordinates
    ai_i32 depth;
    ai_i32 reduction;
    bool with_data;
    bool from_end;
};

const char* const kReduction[] = {"none", "add", "mul", "max", "min"};

std::size_t product(const std::vector<ai_i32>& d, std::size_t from = 0) {
    std::size_t n = 1;
    for (std::size_t i = from; i < d.size(); ++i) n *= std::size_t(d[i]);
    return n;
}

// Data (i % 7) - 3, updates (2 * i % 5) - 2, both in T; indices s32 or s64.
template <typename T, typename I>
std::pair<ai_i32, std::vector<T>> run(const ScatterCase& c, ai_u32 format, ai_u32 idx_format) {
    const std::size_t total = product(c.dims), block = product(c.dims, std::size_t(c.depth));
    const std::size_t tuples = c.indices.size() / std::size_t(c.depth);
    std::vector<T> data(total), upd(tuples * block), out(total, T(9));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = T(int(i % 7) - 3);
    for (std::size_t i = 0; i < upd.size(); ++i) upd[i] = T(int(2 * i % 5) - 2);
    std::vector<I> idx(c.indices.begin(), c.indices.end());
    std::vector<ai_i32> dims = c.dims;
    auto td = rtfix::Tensor::make(data, format, 1, 1, 1, ai_u32(total));
    auto ti = rtfix::Tensor::make(idx, idx_format, 1, 1, 1, ai_u32(idx.size()));
    auto tu = rtfix::Tensor::make(upd, format, 1, 1, 1, ai_u32(upd.size()));
    auto to = rtfix::Tensor::make(out, format, 1, 1, 1, ai_u32(total));
    ai_array d{LISIDUL_FORMAT_S32, ai_size(dims.size()), dims.data()};
    rtfix::Layer<ai_layer_scatter_nd> l;
    if (c.with_data)
        l.wire({&td, &ti, &tu}, {&to});
    else
        l.wire({&ti, &tu}, {&to});
    l.l.dims = &d;
    l.l.depth = c.depth;
    l.l.reduction = c.reduction;
    l.l.negative_from_end = c.from_end;
    forward_scatter_nd(l.base());
    return {l.l.status, out};
}

}  // namespace

TEST(RuntimeScatter, EveryReductionIsNumpysScatter) {
    const std::vector<ScatterCase> cases = {
        {{4, 3}, {1, 3, 1}, 1, AI_SCATTER_NONE, true, false},  // the last write wins
        {{4, 3}, {1, 3, 1}, 1, AI_SCATTER_ADD, true, false},
        {{4, 3}, {2, 0, 2}, 1, AI_SCATTER_MUL, true, false},
        {{2, 3, 2}, {1, 2, 0, 0, 1, 2}, 2, AI_SCATTER_MAX, true, false},
        {{2, 3, 2}, {1, 2, 0, 0, 1, 2}, 2, AI_SCATTER_MIN, true, false},
        {{4, 3}, {1, 3, 1, 1}, 1, AI_SCATTER_ADD, false, false},  // into zeros: duplicates sum
        {{2, 3, 2}, {0, 1, 1, -1, -2, -1}, 3, AI_SCATTER_ADD, true, true},  // ONNX negatives
    };
    std::string script = "import numpy as np\n";
    for (const auto& c : cases) {
        std::string shape;
        for (ai_i32 d : c.dims) shape += std::to_string(d) + ",";
        const std::size_t tuples = c.indices.size() / std::size_t(c.depth);
        script += "shape = (" + shape + ")\nx = (np.arange(np.prod(shape)) % 7 - 3).reshape(shape)\n";
        if (!c.with_data) script += "x = np.zeros(shape, dtype=np.int64)\n";
        script += "i = np.array(" + py_list(c.indices) + ").reshape(-1, " + std::to_string(c.depth) +
                  ")\ni = np.where(i < 0, i + np.array(shape[:" + std::to_string(c.depth) + "]), i)\n" +
                  "u = (2 * np.arange(" + std::to_string(tuples) + " * int(np.prod(shape[" + std::to_string(c.depth) +
                  ":]))) % 5 - 2).reshape((" + std::to_string(tuples) + ",) + shape[" + std::to_string(c.depth) +
                  ":])\nfor t in range(len(i)):\n" +
                  "    k = tuple(i[t])\n" +
                  "    x[k] = {'none': u[t], 'add': x[k] + u[t], 'mul': x[k] * u[t], 'max': np.maximum(x[k], u[t]), "
                  "'min': np.minimum(x[k], u[t])}['" +
                  kReduction[c.reduction] + "']\nprint(' '.join(str(v) for v in x.ravel()))\n";
    }
    const auto ref = corvane::testing_support::python_script("scatter_kernel", script);
    if (!ref || ref->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const auto rows = corvane::testing_support::number_rows(ref->out, cases.size());
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const auto& c = cases[n];
        const std::vector<double>& want = rows[n];
        SCOPED_TRACE(std::string(kReduction[c.reduction]) + " " + py_list(c.indices));
        const auto [sf, f] = run<float, ai_i32>(c, LISIDUL_FORMAT_FLOAT, LISIDUL_FORMAT_S32);
        EXPECT_EQ(sf, AI_LAYER_STATUS_OK);
        EXPECT_EQ(std::vector<double>(f.begin(), f.end()), want);
        const auto [s8, b] = run<ai_i8, ai_i64>(c, LISIDUL_FORMAT_S8, LISIDUL_FORMAT_S64);
        EXPECT_EQ(s8, AI_LAYER_STATUS_OK);
        EXPECT_EQ(std::vector<double>(b.begin(), b.end()), want);
        const auto [s32, w] = run<ai_i32, ai_i32>(c, LISIDUL_FORMAT_S32, LISIDUL_FORMAT_S32);
        EXPECT_EQ(s32, AI_LAYER_STATUS_OK);
        EXPECT_EQ(std::vector<double>(w.begin(), w.end()), want);
    }
}

TEST(RuntimeScatter, Int8SumsWrapAsTheFrameworksCodes) {
    // 100 + 100 in int8 codes: the framework's reference adds in the element type.
    std::vector<ai_i8> upd = {100, 100}, out(2, 9);
    std::vector<ai_i32> idx = {0, 0}, dims = {2};
    auto ti = rtfix::Tensor::make(idx, LISIDUL_FORMAT_S32, 1, 1, 1, 2);
    auto tu = rtfix::Tensor::make(upd, LISIDUL_FORMAT_S8, 1, 1, 1, 2);
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_S8, 1, 1, 1, 2);
    ai_array d{LISIDUL_FORMAT_S32, 1, dims.data()};
    rtfix::Layer<ai_layer_scatter_nd> l;
    l.wire({&ti, &tu}, {&to});
    l.l.dims = &d;
    l.l.depth = 1;
    l.l.reduction = AI_SCATTER_ADD;
    forward_scatter_nd(l.base());
    EXPECT_EQ(l.l.status, AI_LAYER_STATUS_OK);
    EXPECT_EQ(out, (std::vector<ai_i8>{ai_i8(-56), 0}));
}

TEST(RuntimeScatter, ACoordinateOutsideItsDimensionWritesNothing) {
    // The bad coordinate is in the last tuple: a kernel checking while it writes would already
    // have copied the data and the first updates.
    const std::vector<ScatterCase> cases = {
        {{4, 3}, {1, 4}, 1, AI_SCATTER_NONE, true, false},
        {{4, 3}, {1, -1}, 1, AI_SCATTER_ADD, false, false},  // TFLite: negative is out of range
        {{2, 3, 2}, {0, 1, -3, 0}, 2, AI_SCATTER_ADD, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(py_list(c.indices));
        const auto [status, out] = run<float, ai_i32>(c, LISIDUL_FORMAT_FLOAT, LISIDUL_FORMAT_S32);
        EXPECT_EQ(status, AI_LAYER_STATUS_BAD_PARAMS);
        for (float v : out) EXPECT_EQ(v, 9.0f);
    }
}

// ScatterElements: each update at its own coordinates but its index on the axis, the updates
// (and indices) stepped through by their own strides (a tensor held in another order than the
// walk's), against numpy's loop over the indices in their order (the last write wins).
namespace {

struct ElementsCase {
    std::vector<ai_i32> dims, idims;
    ai_i32 axis;
    std::vector<std::int64_t> indices;  // in the indices' own (stepped) layout
    std::vector<ai_i32> istrides, ustrides;
    ai_i32 reduction;
};

std::pair<ai_i32, std::vector<float>> run_elements(const ElementsCase& c) {
    const std::size_t total = product(c.dims), count = product(c.idims);
    std::vector<float> data(total), upd(count), out(total, 9.0f);
    for (std::size_t i = 0; i < total; ++i) data[i] = float(int(i % 7) - 3);
    for (std::size_t i = 0; i < count; ++i) upd[i] = float(int(2 * i % 5) - 2) + 0.5f;
    std::vector<ai_i64> idx(c.indices.begin(), c.indices.end());
    std::vector<ai_i32> dims = c.dims, idims = c.idims, ist = c.istrides, ust = c.ustrides;
    auto td = rtfix::Tensor::make(data, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(total));
    auto ti = rtfix::Tensor::make(idx, LISIDUL_FORMAT_S64, 1, 1, 1, ai_u32(idx.size()));
    auto tu = rtfix::Tensor::make(upd, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(count));
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(total));
    ai_array d{LISIDUL_FORMAT_S32, ai_size(dims.size()), dims.data()};
    ai_array di{LISIDUL_FORMAT_S32, ai_size(idims.size()), idims.data()};
    ai_array si{LISIDUL_FORMAT_S32, ai_size(ist.size()), ist.data()};
    ai_array su{LISIDUL_FORMAT_S32, ai_size(ust.size()), ust.data()};
    rtfix::Layer<ai_layer_scatter_elements> l;
    l.wire({&td, &ti, &tu}, {&to});
    l.l.dims = &d;
    l.l.idims = &di;
    l.l.istrides = &si;
    l.l.ustrides = &su;
    l.l.axis = c.axis;
    l.l.reduction = c.reduction;
    l.l.negative_from_end = 1;
    forward_scatter_elements(l.base());
    return {l.l.status, out};
}

}  // namespace

TEST(RuntimeScatter, ScatterElementsIsNumpysLoopAlongTheAxis) {
    const std::vector<ElementsCase> cases = {
        // (4, 3) along 0: a repeated place (the later wins), a negative index.
        {{4, 3}, {2, 3}, 0, {1, 3, -1, 1, 0, 2}, {3, 1}, {3, 1}, AI_SCATTER_NONE},
        {{4, 3}, {2, 3}, 0, {1, 3, -1, 1, 0, 2}, {3, 1}, {3, 1}, AI_SCATTER_ADD},
        // Along the last axis, indices smaller than the data off the axis.
        {{2, 3, 4}, {2, 2, 2}, 2, {0, 3, 1, 1, -4, 2, 3, 3}, {4, 2, 1}, {4, 2, 1}, AI_SCATTER_MUL},
        {{2, 3, 4}, {2, 2, 2}, 1, {0, 2, 1, 1, -1, 2, 0, 0}, {4, 2, 1}, {4, 2, 1}, AI_SCATTER_MAX},
        // The updates held with their axes swapped ((2, 3) stored as (3, 2)): steps (1, 2).
        {{2, 5}, {2, 3}, 1, {4, 0, 4, 1, 2, 3}, {3, 1}, {1, 2}, AI_SCATTER_MIN},
    };
    std::string script = "import numpy as np\n";
    for (const auto& c : cases) {
        script += "dims = " + py_list(std::vector<std::int64_t>(c.dims.begin(), c.dims.end())) +
                  "\nidims = " + py_list(std::vector<std::int64_t>(c.idims.begin(), c.idims.end())) +
                  "\nx = (np.arange(int(np.prod(dims))) % 7 - 3).astype(np.float64).reshape(dims)\n" +
                  "flat_i = np.array(" + py_list(c.indices) + ")\nflat_u = (2 * np.arange(int(np.prod(idims))) % 5 - 2) + 0.5\n" +
                  "ist = " + py_list(std::vector<std::int64_t>(c.istrides.begin(), c.istrides.end())) +
                  "\nust = " + py_list(std::vector<std::int64_t>(c.ustrides.begin(), c.ustrides.end())) +
                  "\nfor pos in np.ndindex(*idims):\n"
                  "    i = int(flat_i[sum(p * s for p, s in zip(pos, ist))])\n"
                  "    u = flat_u[sum(p * s for p, s in zip(pos, ust))]\n"
                  "    k = list(pos); k[" + std::to_string(c.axis) + "] = i % dims[" + std::to_string(c.axis) + "]; k = tuple(k)\n" +
                  "    x[k] = {'none': u, 'add': x[k] + u, 'mul': x[k] * u, 'max': max(x[k], u), 'min': min(x[k], u)}['" +
                  kReduction[c.reduction] + "']\nprint(' '.join(str(v) for v in x.ravel()))\n";
    }
    const auto ref = corvane::testing_support::python_script("scatter_elements_kernel", script);
    if (!ref || ref->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const auto rows = corvane::testing_support::number_rows(ref->out, cases.size());
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(std::string(kReduction[cases[n].reduction]) + " " + py_list(cases[n].indices));
        const auto [status, got] = run_elements(cases[n]);
        EXPECT_EQ(status, AI_LAYER_STATUS_OK);
        EXPECT_EQ(std::vector<double>(got.begin(), got.end()), rows[n]);
    }
}

TEST(RuntimeScatter, ScatterElementsRefusesAnIndexOutsideTheAxisOrStepsPastTheTensor) {
    // The bad index is the last: a kernel checking while it writes would have copied the data.
    const std::vector<ElementsCase> cases = {
        {{4, 3}, {2, 3}, 0, {1, 3, -1, 1, 0, 4}, {3, 1}, {3, 1}, AI_SCATTER_NONE},
        {{4, 3}, {2, 3}, 0, {1, 3, -1, 1, 0, -5}, {3, 1}, {3, 1}, AI_SCATTER_ADD},
        {{4, 3}, {2, 3}, 0, {1, 3, -1, 1, 0, 2}, {3, 2}, {3, 1}, AI_SCATTER_NONE},  // steps reach element 7 of 6
        {{4, 3}, {2, 3}, 0, {1, 3, -1, 1, 0, 2}, {3, 1}, {3}, AI_SCATTER_NONE},     // steps of another rank
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(py_list(c.indices));
        const auto [status, out] = run_elements(c);
        EXPECT_EQ(status, AI_LAYER_STATUS_BAD_PARAMS);
        for (float v : out) EXPECT_EQ(v, 9.0f);
    }
}

}  // namespace unity_test_scatter_kernel
