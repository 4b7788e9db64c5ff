// Expected streams were drawn once from numpy 1.24's RandomState and written down.
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "utilities/nd_random.hpp"

using namespace corvane;
using namespace corvane::np;

// Each block starts from a freshly seeded generator, so its numbers depend on the seed and on the
// draws made before them in that block. Swapping or adding a call shifts the values that follow
// it.
TEST(RandomState, ReproducesNumpysStreams) {
    {
        RandomState r(42);
        EXPECT_EQ(r.next_uint32(), 1608637542u);
        EXPECT_EQ(r.next_uint32(), 3421126067u);
    }
    {
        RandomState r(42);
        // A double uses up two 32-bit words and its leading digits come from the first: 1608637542
        // / 2^32 = 0.37454. The second word only fills the low bits, so its own fraction, 0.7965,
        // does not appear here.
        EXPECT_EQ(r.uniform(0, 1, {3}).to_doubles(),
                  (std::vector<double>{0.3745401188473625, 0.9507143064099162, 0.7319939418114051}));
        // Scaling is low + (high - low) * u, and the draws carry on from the fourth double: -2.5 +
        // 9.5 * 0.598658 = 3.18726.
        EXPECT_EQ(r.uniform(-2.5, 7, {2}).to_doubles(), (std::vector<double>{3.1872555998718477, -1.017822915796853}));
    }
    {
        RandomState r(42);
        const NdArray pop = NdArray::from_values<std::int64_t>({0, 1});
        EXPECT_EQ(r.choice(pop, {10}).to_int64s(), (std::vector<std::int64_t>{0, 1, 0, 0, 0, 1, 0, 0, 0, 1}));
    }
    {
        RandomState r(42);
        EXPECT_EQ(r.choice(10, {4}, false).to_int64s(), (std::vector<std::int64_t>{8, 1, 5, 0}));
        EXPECT_EQ(r.permutation(7).to_int64s(), (std::vector<std::int64_t>{4, 1, 0, 3, 5, 6, 2}));
    }
    {
        RandomState r(0);
        EXPECT_EQ(r.randint(-5, 1000, {5}).to_int64s(), (std::vector<std::int64_t>{679, 554, 624, 187, 830}));
        // The bound 2^40 does not fit in 32 bits, so these draws need wider words than the call
        // before them.
        EXPECT_EQ(r.randint(0, std::int64_t{1} << 40, {2}).to_int64s(),
                  (std::vector<std::int64_t>{1080377046723, 444201214985}));
        EXPECT_EQ(r.standard_normal({3}).to_doubles(),
                  (std::vector<double>{-1.4223258434690438, 1.520069490198972, -0.2913939760114335}));
        // Numpy's legacy normals are made in pairs, so three of them leave one held over; the
        // uniform draws must ignore it and go on along the word stream.
        EXPECT_EQ(r.random_sample({2}).to_doubles(), (std::vector<double>{0.2726562945801132, 0.47766511732134986}));
    }
    global_random_state().seed(7);
    EXPECT_EQ(global_random_state().choice(100, {5}, false).to_int64s(), (std::vector<std::int64_t>{37, 26, 78, 91, 49}));

    const NdArray f = RandomState(42).uniform(0, 1, {2, 3}).astype(DType::Float32);
    EXPECT_EQ(f.shape(), (NdShape{2, 3}));
    EXPECT_EQ(f.view<float>()[5], 0.15599451959133148f);
}

TEST(RandomState, RefusesWhatNumpyRefuses) {
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    RandomState r(1);
    const Case cases[] = {
        {[] { RandomState(-1); }, "Seed must be between 0 and 2**32 - 1"},
        {[] { RandomState(std::int64_t{1} << 32); }, "Seed must be between 0 and 2**32 - 1"},
        {[&] { r.randint(5, 5, {1}); }, "low >= high"},
        {[&] { r.choice(3, {5}, false); }, "Cannot take a larger sample than population when 'replace=False'"},
        {[&] { r.choice(0, {1}); }, "a must be greater than 0 unless no samples are taken"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.message;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(r.choice(0, {0}).size(), 0);
    // Two unseeded generators differ.
    EXPECT_NE(RandomState().next_uint64(), RandomState().next_uint64());
}
