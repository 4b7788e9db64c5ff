// The determinant kernel against numpy's: matrices of 1 to 40 rows (above 16 in a scratch
// tensor), stacks of them, ones that need a row swap (a zero pivot on the diagonal), singular
// ones, and the refusal of a size or a buffer that does not fit, which leaves the output as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "ai_kernels.h"
#include "unit/support/python_script.hpp"
#include "unit/support/rt_layers.hpp"

namespace unity_test_det_kernel {

// The kernel's status and output for `count` matrices of n x n, given a scratch tensor of
// `scratch` floats when above 0.
std::pair<ai_i32, std::vector<float>> run_det(std::vector<float> x, ai_u32 n, std::size_t count, std::size_t scratch = 0) {
    std::vector<float> out(count, 77.0f), work(scratch, 0.0f);
    auto tx = rtfix::Tensor::make(x, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(x.size()));
    auto to = rtfix::Tensor::make(out, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(count));
    auto ts = rtfix::Tensor::make(work, LISIDUL_FORMAT_FLOAT, 1, 1, 1, ai_u32(scratch));
    rtfix::Layer<ai_layer_det> l;
    l.wire({&tx}, {&to});
    if (scratch > 0) {
        l.scratch.push_back(&ts.t);
        l.l.scratch = l.scratch.data();
        l.l.n_scratch = 1;
    }
    l.l.n = n;
    forward_det(l.base());
    return {l.l.status, out};
}


TEST(RuntimeDet, DeterminantsMatchNumpy) {
    struct Case {
        ai_u32 n;
        std::size_t count;
        const char* values;  // a numpy expression of shape (count, n, n)
    };
    const std::vector<Case> cases = {
        {1, 3, "rng.standard_normal((3, 1, 1))"},
        {2, 1, "np.array([[[0., 1.], [2., 3.]]])"},                             // a swap: zero first pivot
        {3, 2, "np.array([[[0., 2., 1.], [0., 1., 3.], [4., 5., 6.]], [[1., 2., 3.], [2., 4., 6.], [7., 8., 9.]]])"},
        {4, 5, "rng.standard_normal((5, 4, 4))"},
        {7, 2, "rng.uniform(-2, 2, (2, 7, 7))"},
        {16, 1, "rng.standard_normal((1, 16, 16))"},
        // Above 16 rows the work area is the scratch tensor.
        {17, 2, "rng.standard_normal((2, 17, 17))"},
        {40, 2, "np.eye(40) + rng.uniform(-0.1, 0.1, (2, 40, 40))"},
    };
    std::string script = "import numpy as np\nrng = np.random.default_rng(7)\n";
    for (const Case& c : cases)
        script += std::string("x = np.asarray(") + c.values +
                  ", dtype=np.float32)\nprint(' '.join(repr(float(v)) for v in x.ravel()))\n"
                  "print(' '.join(repr(float(v)) for v in np.linalg.det(x.astype(np.float64))))\n";
    const auto ref = corvane::testing_support::python_script("det_kernel", script);
    if (!ref || ref->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(ref->out);
    auto numbers = [&] {
        std::string line;
        std::getline(lines, line);
        std::vector<double> v;
        std::istringstream in(line);
        for (double d; in >> d;) v.push_back(d);
        return v;
    };
    for (const Case& c : cases) {
        const std::vector<double> x = numbers(), want = numbers();
        SCOPED_TRACE(c.values);
        ASSERT_EQ(x.size(), c.count * c.n * c.n);
        const auto [status, got] = run_det(std::vector<float>(x.begin(), x.end()), c.n, c.count, c.n > 16 ? c.n * c.n : 0);
        ASSERT_EQ(status, AI_LAYER_STATUS_OK);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_NEAR(got[i], want[i], 1e-4 * std::max(1.0, std::fabs(want[i]))) << "matrix " << i;
    }
}

TEST(RuntimeDet, ASingularMatrixGivesZeroAndAMisfitWritesNothing) {
    // Rows 1 and 2 alike: elimination meets a zero column.
    EXPECT_EQ(run_det({1, 2, 3, 1, 2, 3, 4, 5, 6}, 3, 1).second, std::vector<float>{0.0f});
    EXPECT_EQ(run_det({0, 0, 0, 0}, 2, 1).second, std::vector<float>{0.0f});
    // More rows than the stack copy holds without scratch or with too little, no rows, and an input
    // of another size than count x n x n.
    for (const auto& [x, n, count, scratch] : std::vector<std::tuple<std::vector<float>, ai_u32, std::size_t, std::size_t>>{
             {std::vector<float>(17 * 17, 1.0f), 17, 1, 0},
             {std::vector<float>(17 * 17, 1.0f), 17, 1, 17 * 17 - 1},
             {{1.0f}, 0, 1, 0},
             {std::vector<float>(8, 1.0f), 2, 3, 0}}) {
        const auto [status, out] = run_det(x, n, count, scratch);
        EXPECT_EQ(status, AI_LAYER_STATUS_BAD_PARAMS) << n;
        EXPECT_EQ(out, std::vector<float>(count, 77.0f)) << n;
    }
}

}  // namespace unity_test_det_kernel
