// A TensorFlow scalar (a reduction over every axis) read by further element-wise TFOpLambda
// functions (a product by a number, relu, the sum of two scalars) is still a scalar (export-onnx
// declared (1,) before), and so is each part of tf.unstack of a tensor of the batch axis alone,
// at a batch of one or at a fixed batch of three (both refused before): validate's C gives numpy's values, and export-onnx declares each output
// of rank 0, as TensorFlow gives it, ONNX Runtime giving numpy's values in numpy's shape.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/max_abs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"

namespace unity_test_e2e_keras_lambda_scalars {

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing_support::have_h5py;
using corvane::testing_support::max_abs;
using corvane::testing_support::run_program;

TEST(KerasLambdaScalars, ElementWiseFunctionsOfScalarsAndUnstackOfTheBatchStayScalars) {
    if (!have_h5py()) GTEST_SKIP() << "no h5py";
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    const fs::path fixtures = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras";
    const auto made = run_program("/usr/bin/python3",
                                  {(fixtures / "make_tf_op_lambda_models.py").string(), d.string(),
                                   "lambda_scalar_chain", "lambda_unstack_batch_alone",
                                   "lambda_unstack_batch_alone_fixed"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    for (const auto& [name, outputs] :
         {std::pair<std::string, int>{"lambda_scalar_chain", 3},
          std::pair<std::string, int>{"lambda_unstack_batch_alone", 2},
          std::pair<std::string, int>{"lambda_unstack_batch_alone_fixed", 3}}) {
        SCOPED_TRACE(name);
        const fs::path model = d / (name + ".h5"), x = d / (name + ".x.npy");
        const auto res = run_program(
            CORVANE_PROGRAM,
            {"validate", "--target", "pelmof4", "--mode", "host", "-m", model.string(), "-vi",
             x.string(), "-o", (d / ("v" + name)).string(), "-w", (d / ("w" + name)).string()});
        ASSERT_EQ(res.status, 0) << res.out << res.err;
        std::vector<std::string> expected;
        for (int k = 0; k < outputs; ++k) {
            SCOPED_TRACE(k);
            expected.push_back((d / fmt::format("{}.y{}.npy", name, k)).string());
            const NdArray want = load_npy(expected.back());
            EXPECT_EQ(want.ndim(), 0);
            const NdArray c = load_npz_member(d / ("v" + name) / "network_val_io.npz",
                                              fmt::format("c_outputs_{}", k + 1));
            EXPECT_LE(max_abs(c.reshape(want.shape()), want),
                      2e-6 * std::max(1.0, std::abs(want.to_doubles().front())));
        }
        const fs::path reference = fs::path(CORVANE_SOURCE_DIR) / "tools/reference";
        if (!fs::exists(reference / "node_modules")) continue;
        const auto ex =
            run_program(CORVANE_PROGRAM, {"export-onnx", "--target", "pelmof4", "-m",
                                          model.string(), "-o", (d / ("x" + name)).string()});
        ASSERT_EQ(ex.status, 0) << ex.out << ex.err;
        fs::path onnx_file;
        for (const auto& e : fs::directory_iterator(d / ("x" + name)))
            if (e.path().extension() == ".onnx") onnx_file = e.path();
        // The declared ranks, from the file.
        const auto dims = run_program(
            "/usr/bin/python3",
            {"-c",
             "import sys, onnx\nm = onnx.load(sys.argv[1])\n"
             "print(' '.join(str(len(o.type.tensor_type.shape.dim)) for o in m.graph.output))",
             onnx_file.string()});
        ASSERT_EQ(dims.status, 0) << dims.out << dims.err;
        EXPECT_EQ(dims.out, outputs == 3 ? "0 0 0\n" : "0 0\n");
        std::vector<std::string> args = {(reference / "compare_onnx_runtime.py").string(),
                                         onnx_file.string(), x.string(),
                                         (d / ("r" + name)).string()};
        args.insert(args.end(), expected.begin(), expected.end());
        const auto cmp = run_program("/usr/bin/python3", args);
        ASSERT_EQ(cmp.status, 0) << cmp.out << cmp.err;
        const auto at = cmp.out.find("maxabs ");
        ASSERT_NE(at, std::string::npos) << cmp.out;
        EXPECT_LE(std::stod(cmp.out.substr(at + 7)), 1e-5) << cmp.out;
    }
}

}  // namespace unity_test_e2e_keras_lambda_scalars
