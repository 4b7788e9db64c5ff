#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/value.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace {

TEST(ValueTest, ReprMatchesPython) {
    ValueMap m;
    m.insert_or_assign("b", 2);
    m.insert_or_assign("a", ValueList{Value(), true, 0.5});
    struct Case {
        Value v;
        const char* repr;
    };
    const Case cases[] = {
        {Value(), "None"},
        {true, "True"},
        {-3, "-3"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {1e-05, "1e-05"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {0.0001, "0.0001"},
        {-2.5e-7, "-2.5e-07"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {"it's", "\"it's\""},
        {"a\\b", "'a\\\\b'"},
        {Value(m), "{'b': 2, 'a': [None, True, 0.5]}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.v.repr(), c.repr);
    EXPECT_EQ(Value("text").str(), "text");
}

TEST(ValueTest, KindsWidenLikePythonNumbersAndRefuseOthers) {
    EXPECT_EQ(Value(true).as_int(), 1);
    EXPECT_EQ(Value(3).as_double(), 3.0);
    EXPECT_THROW(Value(2.5).as_int(), TypeError);
    EXPECT_THROW(Value("1").as_int(), TypeError);
    EXPECT_THROW(Value().as_list(), TypeError);
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_EQ(Value(true), Value(1));
    EXPECT_NE(Value(1), Value("1"));
    EXPECT_NE(Value(), Value(0));
    EXPECT_EQ(Value(std::vector<std::int64_t>{1, 2}), Value::list({1, 2}));

    EXPECT_FALSE(Value().truthy());
    EXPECT_FALSE(Value(0.0).truthy());
    EXPECT_FALSE(Value(ValueList{}).truthy());
    EXPECT_TRUE(Value("x").truthy());
    EXPECT_THROW(static_cast<void>(Value(std::numeric_limits<unsigned long long>::max())), OverflowError);
}

TEST(ValueTest, ArraysAreHandles) {
    auto arr = std::make_shared<NdArray>();
    Value a(arr);
    Value b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(b.as_array().get(), arr.get());
    EXPECT_NE(a, Value(std::make_shared<NdArray>()));
}

TEST(OrderedMapTest, KeepsInsertionOrderAcrossIndexThreshold) {
    // Small maps search linearly, large ones through an index: both must behave alike.
    for (int n : {3, 40}) {
        SCOPED_TRACE(n);
        ValueMap m;
        for (int i = n - 1; i >= 0; --i) m.insert_or_assign("k" + std::to_string(i), i);
        m.insert_or_assign("k0", 100);  // keeps its position
        EXPECT_EQ(m.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(m.keys().back(), "k0");
        EXPECT_EQ(m.at("k0"), Value(100));
        EXPECT_EQ(m.at("k1"), Value(1));
        EXPECT_THROW(m.at("missing"), KeyError);
        EXPECT_EQ(m.erase("k1"), 1u);
        EXPECT_FALSE(m.contains("k1"));
        EXPECT_EQ(m.at("k2"), Value(2));
        EXPECT_EQ(m.pop("k2"), Value(2));
        m.rename("k0", "zero");
        EXPECT_EQ(m.keys().back(), "zero");
        EXPECT_EQ(m.at("zero"), Value(100));
        EXPECT_THROW(m.rename("nope", "x"), KeyError);
        if (n > 3) {
            EXPECT_THROW(m.rename("zero", "k3"), KeyError);
        }
        EXPECT_EQ(m.size(), static_cast<std::size_t>(n - 2));
    }
}

TEST(OrderedMapTest, SharedMapsSeeEachOthersChanges) {
    auto shared = std::make_shared<ValueMap>();
    ValueMapPtr alias = shared;
    (*shared)["use_bias"] = true;
    EXPECT_TRUE(alias->at("use_bias").as_bool());
    // A Value holding a map is a copy.
    Value copy(*shared);
    copy.as_map().insert_or_assign("extra", 1);
    EXPECT_FALSE(shared->contains("extra"));
}

}  // namespace
}  // namespace corvane
