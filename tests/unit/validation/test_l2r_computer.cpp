// The L2 relative errors of the outputs: the figures of small fixed pairs against numpy, the
// refusals, the reversed board order and one run into the report.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "passes/backend/validation/l2r_computer.hpp"
#include "passes/pass_registry.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/validation/validation_fixture.hpp"

namespace corvane {
namespace {

using json = nlohmann::ordered_json;
using testing_support::PassRun;

using validation_fixture::f32;
using validation_fixture::L2RRun;

// Pins the formula norm(c - r) / (norm(c) + eps), with the reference passed first and the C output
// second. The order matters because the C output's norm alone is the divisor.
TEST(L2RFigures, SmallPairsGiveTheirKnownErrors) {
    L2RRun run;
    const float eps = std::numeric_limits<float>::epsilon();
    // First pair: the difference is (0, 0, 2) and the C norm sqrt(30), so the error is 2 / 5.477 =
    // 0.365. The second and third swap a zero vector between the sides. With a zero C output, eps
    // is the whole divisor and the error is 5 / eps, about 4.2e7. With a zero reference it is 5 /
    // (5 + eps), which rounds to exactly 1 in float.
    const auto e = run.l2r()._output_errors({f32({1, 2, 3}, {3}), f32({3, 4}, {2}), f32({0, 0}, {2}), f32({1, 0}, {2})},
                                            {f32({1, 2, 5}, {3}), f32({0, 0}, {2}), f32({3, 4}, {2}), f32({0, 1}, {2})});
    ASSERT_EQ(e.size(), 4u);
    EXPECT_FLOAT_EQ(e[0], 2.0f / std::sqrt(30.0f));  // 0.36514837
    EXPECT_EQ(e[1], 5.0f / eps);
    EXPECT_EQ(e[2], 1.0f);
    EXPECT_FLOAT_EQ(e[3], std::sqrt(2.0f) / (1.0f + eps));
    // The root of the mean square: sqrt((0 + 0 + 4) / 3) = 1.1547.
    EXPECT_FLOAT_EQ(L2RComputer::_rmse({f32({1, 2, 3}, {3})}, {f32({1, 2, 5}, {3})})[0], 1.1547005f);
    // int8 squares summed wide: 100^2 * 2 does not wrap.
    EXPECT_FLOAT_EQ(L2RComputer::_magnitude(NdArray::from_values<std::int8_t>({100, 100}, {2})), 141.42136f);
    // Booleans read as 0 and 1.
    EXPECT_FLOAT_EQ(run.l2r()._output_errors({NdArray::from_values<bool>({true, false}, {2})},
                                             {NdArray::from_values<std::int8_t>({1, 1}, {2})})[0],
                    1.0f / (std::sqrt(2.0f) + eps));
}

TEST(L2RFigures, CountsAndShapesAreCheckedWithTheirTexts) {
    L2RRun run;
    try {
        run.l2r()._output_errors({f32({1}, {1})}, {});
        // Reached only when the call above does not throw, so a missing refusal fails the test.
        ADD_FAILURE();
    } catch (const AssertionError& e) {
        EXPECT_NE(std::string(e.what()).find("Number of outputs and c outputs differ: 1 vs. 0"), std::string::npos);
    }
    try {
        // Both sides hold the same two values, so it is the shape alone that is refused. The text
        // spells shapes as Python tuples, with a trailing comma for a single dimension.
        run.l2r()._output_errors({f32({1, 2}, {2})}, {f32({1, 2}, {1, 2})});
        ADD_FAILURE();
    } catch (const AssertionError& e) {
        EXPECT_NE(std::string(e.what()).find("Shape of reference and c are different for output 0: (2,) vs. (1, 2)"),
                  std::string::npos)
            << e.what();
    }
}

TEST(L2RFigures, ABoardOrderIsReversedOnlyWhenEveryShapeSaysSo) {
    L2RRun run;
    run.context().set_option("validate.mode", "TARGET");
    // Three distinct shapes, so the position of each array can be read from its shape.
    const std::vector<NdArray> m = {NdArray::zeros({1, 2}), NdArray::zeros({1, 3}), NdArray::zeros({1, 4})};
    std::vector<NdArray> rotated = {m[2], m[0], m[1]};  // C, A, B: no reversal fits
    EXPECT_FALSE(run.l2r()._fix_c_output_order(m, rotated));
    EXPECT_EQ(rotated[0].shape(), (NdShape{1, 4}));
    // The call reorders the vector in place and returns whether it did so: (1,4), (1,3), (1,2)
    // becomes (1,2), (1,3), (1,4).
    std::vector<NdArray> reversed = {m[2], m[1], m[0]};
    EXPECT_TRUE(run.l2r()._fix_c_output_order(m, reversed));
    EXPECT_EQ(reversed[0].shape(), (NdShape{1, 2}));
    // The same reversed arrays are left alone on HOST; the option is read at each call, since the
    // pass is not rebuilt in between.
    run.context().set_option("validate.mode", "HOST");
    std::vector<NdArray> host = {m[2], m[1], m[0]};
    EXPECT_FALSE(run.l2r()._fix_c_output_order(m, host));
}

TEST(L2RRunTest, OutputErrorsReachTheReportAndTheGateFollowsTheOptions) {
    L2RRun run;
    ASSERT_TRUE(run.pass->has_to_be_executed());
    InputOutput& store = *run.ir.get_input_output();
    store.set_data(IOType::OUTPUT, RunPlatform::X86_TFLITE, {f32({1, 2, 3}, {1, 3})});
    store.set_data(IOType::OUTPUT, RunPlatform::TARGET_C, {f32({1, 2, 5}, {1, 3})});
    EXPECT_EQ(run.pass->exec(), AIPassOutcome::UNCHANGED);  // no per-layer data
    const auto& f = run.ir.get_report()->metrics().features;
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->metric, "l2r0");
    EXPECT_EQ(f->cat, "x-cross");
    ASSERT_EQ(f->outs.size(), 1u);
    EXPECT_NEAR(f->outs[0].get<double>(), 0.36514837, 1e-7);

    for (const char* key : {"validate.no_exec_model", "env._DRY_RUN"}) {
        // A fresh run per key, so that one option cannot hide the effect of the other.
        L2RRun off;
        off.context().set_option(key, true);
        EXPECT_FALSE(off.pass->has_to_be_executed()) << key;
    }
    L2RRun quant;
    quant.context().set_option("generate.quantization_conf", "q.json");
    EXPECT_FALSE(quant.pass->has_to_be_executed());
    // A quantization file alone turns the pass off; asking for per-layer data turns it on again.
    quant.context().set_option("validate.details", "PER_LAYER_WITH_DATA");
    EXPECT_TRUE(quant.pass->has_to_be_executed());
    // No C outputs: a failure, not a silent success.
    L2RRun no_c;
    no_c.ir.get_input_output()->set_data(IOType::OUTPUT, RunPlatform::X86_TFLITE, {f32({1}, {1, 1})});
    EXPECT_THROW(no_c.pass->exec(), AssertionError);
}

}  // namespace
}  // namespace corvane
