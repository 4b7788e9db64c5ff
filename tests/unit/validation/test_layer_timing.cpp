// Reading the per-layer times the validation program prints, and turning them into the
// execution record's layer entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "passes/backend/validation/layer_timing.hpp"

namespace corvane {
namespace {

using layer_timing::LayerTime;
using layer_timing::Scheduled;

// The printed text holds two samples of two layers each, with decoy time lines before
// BEGIN-RESULTS and after END-RESULTS. The lines starting with @L, @T and @O, and the hex data
// between them, must be passed over without an error.
TEST(LayerTiming, ReadsTheTimeLinesOfTheResultsOnly) {
    const std::string printed =
        "@P 9 9 before_layer\nBEGIN-RESULTS\n@P 0 120 conv_layer\n@L 0 0 8 conv_layer\n00ff\n"
        "@P 1 30 dense_layer\n@T 160\n@O\n0102\n@P 0 100 conv_layer\n@P 1 50 dense_layer\n@T 155\n@O\n0304\n"
        "END-RESULTS\n@P 7 7 after_layer\n";
    const std::vector<LayerTime> t = layer_timing::parse(printed);
    // Two samples times two layers give 4 entries; counting the decoys outside the markers would
    // give 6.
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].position, 0u);
    EXPECT_EQ(t[0].ticks, 120u);
    EXPECT_EQ(t[0].name, "conv_layer");
    // The last entry is the second sample's dense layer, so entries keep the printed order and
    // repeated layers are not merged at this stage.
    EXPECT_EQ(t[3].name, "dense_layer");
    EXPECT_EQ(t[3].ticks, 50u);

    try {
        // A tick count that is not a number stops the reading, and the message quotes the whole
        // line.
        layer_timing::parse("BEGIN-RESULTS\n@P 0 many conv_layer\nEND-RESULTS\n");
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "unreadable layer time line: @P 0 many conv_layer");
    }
}

TEST(LayerTiming, EntriesAreTheMeanOfTheSamplesInScheduleOrder) {
    const std::vector<Scheduled> scheduled = {{"conv_layer", "conv", "0"}, {"dense_layer", "dense", "-"}};
    // Printed in another order than scheduled: matched by name, not by place.
    const std::vector<LayerTime> times = {
        {1, "dense_layer", 30}, {0, "conv_layer", 120}, {1, "dense_layer", 50}, {0, "conv_layer", 100}};
    std::string why;
    // With 2 samples, 1e-3 ms per tick and a total of 0.2 ms, the conv layer's mean is (120 + 100)
    // / 2 = 110 ticks, or 0.110 ms and 55 %. The dense layer's is 40 ticks, or 0.040 ms and 20 %.
    // The shares are taken of the total passed in, so they need not add up to 100.
    const auto e = layer_timing::layer_entries(times, scheduled, 2, 1e-3, 0.2, why);
    EXPECT_EQ(why, "");
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0]["node_name"], "conv_layer");
    EXPECT_EQ(e[0]["desc"], "conv");
    EXPECT_EQ(e[0]["c_id"], 0);
    EXPECT_EQ(e[0]["m_id"], "0");
    EXPECT_DOUBLE_EQ(e[0]["duration_ms"].get<double>(), 0.110);
    EXPECT_DOUBLE_EQ(e[0]["percentage"].get<double>(), 55.0);
    EXPECT_EQ(e[1]["m_id"], "-");
    EXPECT_DOUBLE_EQ(e[1]["duration_ms"].get<double>(), 0.040);
    EXPECT_DOUBLE_EQ(e[1]["percentage"].get<double>(), 20.0);
    EXPECT_TRUE(e[1]["extra_hybrids"].empty());
    EXPECT_TRUE(e[1]["cycles"].is_null());
}

TEST(LayerTiming, AnIncompleteRunGivesNoEntriesAndSaysWhy) {
    const std::vector<Scheduled> scheduled = {{"conv_layer", "conv", "0"}, {"dense_layer", "dense", "1"}};
    struct Case {
        std::vector<LayerTime> times;
        std::int64_t samples;
        std::string why;
    };
    // In the second case dense_layer has no time either, yet the unscheduled relu_layer is what
    // gets reported.
    const std::vector<Case> cases = {
        {{{0, "conv_layer", 1}, {1, "dense_layer", 1}, {0, "conv_layer", 1}}, 2,
         "layer dense_layer was timed 1 time(s), 2 sample(s) run"},
        {{{0, "conv_layer", 1}, {1, "relu_layer", 1}}, 1,
         "the program timed a layer relu_layer that the description does not schedule"},
        {{}, 0, "no sample was run"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_TRUE(layer_timing::layer_entries(c.times, scheduled, c.samples, 1.0, 1.0, why).empty());
        EXPECT_EQ(why, c.why);
    }
}

// A "-" means the node has no id of its own to be looked up by, as for the fourth layer, which
// lists no operator.
TEST(LayerTiming, EachNodeIsFoundByAnIdNoEarlierNodeHolds) {
    // The second C layer took in operator 1 after operator 0 (already the first's); the third
    // comes from operator 1 only, so by id it would land on the second: it goes by name.
    EXPECT_EQ(layer_timing::lookup_ids({{"0"}, {"0", "1"}, {"1"}, {}, {"4"}}),
              (std::vector<std::string>{"0", "1", "-", "-", "4"}));
}

}  // namespace
}  // namespace corvane
