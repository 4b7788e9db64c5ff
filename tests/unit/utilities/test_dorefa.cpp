/*
 * Checks the DoReFa quantizer on grids worked out by hand: which modes and bit counts it takes,
 * the values it rounds to, its gradient, and its config and registration. Activations are clipped
 * and rounded on a signed grid, whereas weights first pass through tanh and a scaling by their
 * largest magnitude. Since mode and precision are plain members that can change after
 * construction, several tests alter them and then expect call or get_config to follow the new
 * values.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "irs/helpers/dorefa_quantizer.hpp"

namespace corvane {
namespace {

using T = QVCustomDoReFa::Tensor;

TEST(DoReFa, DefaultsAndModeChecks) {
    QVCustomDoReFa q;
    EXPECT_EQ(q.precision, 8);
    EXPECT_EQ(q.mode, "activations");
    // Modes are matched exactly: a capital letter, a missing plural or an empty string is refused.
    for (const std::string bad : {"Activations", "weight", ""}) {
        try {
            QVCustomDoReFa(8, bad);
            FAIL() << bad;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message(), "Invalid Custom DoReFa quantizer mode " + bad +
                                       ". Valid values are 'activations' and 'weights'.");
        }
    }
    // A mode changed after construction is refused at call time, without "Custom".
    q.mode = "weight";
    try {
        q.call({0.0});
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), "Invalid DoReFa quantizer mode weight. Valid values are 'activations' and 'weights'.");
    }
}

TEST(DoReFa, BitCountsBelowTheModesMinimumAreRefused) {
    // One weight bit gives the grid 2^1 - 2 = 0 steps (0/0); no bits at all is never valid.
    EXPECT_THROW(QVCustomDoReFa(1, "weights"), ValueError);
    EXPECT_THROW(QVCustomDoReFa(0, "activations"), ValueError);
    EXPECT_THROW(QVCustomDoReFa(-3, "activations"), ValueError);
    EXPECT_NO_THROW(QVCustomDoReFa(1, "activations"));
    EXPECT_NO_THROW(QVCustomDoReFa(2, "weights"));
    // One bit is valid for activations but not for weights, so changing the mode makes the
    // existing precision invalid, and call has to check the pair again.
    QVCustomDoReFa q(1, "activations");
    q.mode = "weights";
    EXPECT_THROW(q.call({0.5}), ValueError);
}

TEST(DoReFa, ActivationGridClipsAndRoundsHalfToEven) {
    struct Case {
        long long k;
        T in, out;
    };
    // With k bits the step is 2^-(k-1) and the range runs from -1 to one step below 1. For k = 8,
    // 0.3 * 128 = 38.4 rounds to 38, giving 0.296875, and the halves 0.5 and 1.5 round to 0 and 2.
    // For k = 1 the only levels are -1 and 0, so 0.8 comes out as 0.
    const std::vector<Case> cases = {
        {8,
         {-3.0, -1.0, 2.0, 0.5, 0.3, 0.00390625, 0.01171875},
         {-1.0, -1.0, 0.9921875, 0.5, 0.296875, 0.0, 0.015625}},
        {2, {-5.0, -0.6, -0.2, 0.2, 0.9}, {-1.0, -0.5, 0.0, 0.0, 0.5}},
        {1, {-0.7, -0.2, 0.8}, {-1.0, 0.0, 0.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.k);
        const auto out = QVCustomDoReFa(c.k).call(c.in);
        ASSERT_EQ(out.size(), c.out.size());
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_DOUBLE_EQ(out[i], c.out[i]) << i;
    }
}

TEST(DoReFa, WeightGridIsSymmetricWithTheLargestMagnitudeOnOne) {
    QVCustomDoReFa q(8, "weights");
    auto out = q.call({1.0, -0.5, 0.0});
    EXPECT_DOUBLE_EQ(out[0], 1.0);
    // tanh(0.5) / tanh(1) is about 0.607, which maps -0.5 to 0.197 on the 0 to 1 scale. Times 254
    // steps that is 49.9, rounded to 50, and 2 * 50 / 254 - 1 = -77/127.
    EXPECT_DOUBLE_EQ(out[1], -77.0 / 127.0);
    EXPECT_DOUBLE_EQ(out[2], 0.0);
    EXPECT_EQ(q.call({-2.0, 1.0})[0], -1.0);
    // The largest magnitude is zero here, and scaling by it must not turn the result into NaN.
    EXPECT_EQ(q.call({0.0, 0.0, 0.0}), (T{0.0, 0.0, 0.0}));

    QVCustomDoReFa q2(2, "weights");
    for (double v : q2.call({-3.0, -0.4, -0.1, 0.0, 0.2, 0.9, 3.0}))
        EXPECT_TRUE(v == -1.0 || v == 0.0 || v == 1.0) << v;
    // Preprocessing maps the weights onto 0 to 1, with zero at 0.5. The step count 2^k - 2 is
    // even, so 0.5 lies on the grid and a zero weight stays zero.
    const auto pre = q.weight_preprocess({2.0, -2.0, 0.0});
    EXPECT_DOUBLE_EQ(pre[0], 1.0);
    EXPECT_DOUBLE_EQ(pre[1], 0.0);
    EXPECT_DOUBLE_EQ(pre[2], 0.5);
}

TEST(DoReFa, StraightThroughGradient) {
    QVCustomDoReFa act(8);
    // Rounding is ignored: inside the clipping range the incoming gradient passes unchanged,
    // outside it becomes zero.
    EXPECT_EQ(act.gradient({-0.5, 0.3, 0.9}, {2.0, 3.0, 4.0}), (T{2.0, 3.0, 4.0}));
    EXPECT_EQ(act.gradient({-2.0, 1.5}, {2.0, 3.0}), (T{0.0, 0.0}));
    QVCustomDoReFa w(8, "weights");
    EXPECT_EQ(w.gradient({0.0, 0.0}, {1.0, 1.0}), (T{0.0, 0.0}));
    // The slope of tanh at 0 is 1, so only the division by the largest tanh, here tanh(1),
    // remains.
    const auto g = w.gradient({0.0, 1.0}, {1.0, 1.0});
    EXPECT_NEAR(g[0], 1.0 / std::tanh(1.0), 1e-12);
}

TEST(DoReFa, ConfigRoundTripsAndFollowsChangedAttributes) {
    // The k_bit given among the extra attributes loses to the live precision: the config shows 5,
    // neither 99 nor the initial 4.
    QVCustomDoReFa q(4, "weights", {{"name", "quant"}, {"k_bit", 99}});
    q.precision = 5;
    const auto config = q.get_config();
    EXPECT_EQ(config.dump(), R"({"name":"quant","k_bit":5,"mode":"weights"})");
    const auto rebuilt = QVCustomDoReFa::from_config(config);
    EXPECT_EQ(rebuilt.precision, 5);
    EXPECT_EQ(rebuilt.mode, "weights");
    EXPECT_EQ(rebuilt.get_config(), config);
}

TEST(DoReFa, RegistersAsAKerasCustomObject) {
    CustomLayersInformation info;
    register_dorefa_custom_object(info);
    ASSERT_TRUE(info.get_keras_custom_objects().contains("QVCustomDoReFa"));
    EXPECT_EQ(info.get_keras_custom_objects().at("QVCustomDoReFa").as_string(), "QVCustomDoReFa");
}

}  // namespace
}  // namespace corvane
