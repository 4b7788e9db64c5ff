/*
 * Pins down, by literal expected values, how Dipapek keeps a sorted, merged list of used byte
 * ranges and how Address combines a base with an offset. The range tests feed add_range() in
 * sequence, then read the list, the size and the printed forms from the same object. The address
 * tests build values directly and turn refused additions into text, so results and error messages
 * are compared alike.
 */
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "utilities/c_info/memory_ranges.hpp"

using namespace corvane;
using namespace corvane::c_info;

TEST(UsedRanges, MergeInsertAndSizes) {
    using R = Dipapek::Range;
    struct Case {
        std::vector<R> adds;
        std::vector<R> expected;
    };
    // The last add of a case is the one that has to find its place: with 0-10, 20-30 and 40-50
    // stored, 5-45 starts in the first range and ends in the last, so all three fuse into 0-50.
    const Case cases[] = {
        {{{256, 512}, {512, 768}}, {{256, 768}}},                      // touching ranges merge
        {{{256, 512}, {513, 768}}, {{256, 512}, {513, 768}}},          // a gap keeps them apart
        {{{100, 200}, {120, 150}}, {{100, 200}}},                      // inside: unchanged
        {{{100, 200}, {10, 20}}, {{10, 20}, {100, 200}}},              // before all: front
        {{{100, 200}, {300, 400}}, {{100, 200}, {300, 400}}},          // after all: back
        {{{0, 10}, {20, 30}, {40, 50}, {5, 45}}, {{0, 50}}},
        {{{0, 10}, {20, 30}, {40, 50}, {60, 70}, {5, 65}}, {{0, 70}}},
        {{{256, 512}, {1024, 1280}, {384, 1152}}, {{256, 1280}}},
        {{{50, 50}}, {{50, 50}}},                                      // zero-size range
    };
    for (const auto& c : cases) {
        Dipapek d;
        for (const auto& [b, e] : c.adds) d.add_range(b, e);
        EXPECT_EQ(d.used_ranges, c.expected);
    }
    Dipapek fresh;
    EXPECT_EQ(fresh.get_size(), 0);
    EXPECT_EQ(fresh.str(), "Used size:          0  B");
    // The size is the span up to the highest used address, not the bytes covered: 4096 given at
    // construction minus the lowest start 256 is 3840.
    Dipapek based({}, 4096);
    EXPECT_EQ(based.highest_used_address, 4096);
    based.add_range(256, 512);
    EXPECT_EQ(based.get_size(), 3840);
}

TEST(UsedRanges, Texts) {
    Dipapek d;
    d.add_range(256, 512);
    d.add_range(1024, 1280);
    // Two ranges of 256 bytes span 1280 - 256 = 1024; the gap between them counts.
    EXPECT_EQ(d.get_size(), 1024);
    EXPECT_EQ(d.get_range_list(),
              (std::vector<std::string>{"0x00000100-0x00000200", "0x00000400-0x00000500"}));
    const std::string text =
        "Used size:      1.000 kB\n\t\t0x     100 - 0x     200 (       256  B)"
        "\n\t\t0x     400 - 0x     500 (       256  B)";
    EXPECT_EQ(d.str(), text);
    EXPECT_EQ(d.get_range("ram"), "\tram             -- " + text);
}

TEST(Address, KindsValuesAndAddition) {
    EXPECT_EQ(Address(0, 0).str(), "0+0x0");
    EXPECT_EQ(Address(0x1000, 0x10).value(), 0x1010);
    EXPECT_EQ(Address(0x1000, 0x10).base(), "ABSOLUTE ADDRESS");
    const Address sym("sym", 8);
    EXPECT_EQ((sym + 4).str(), "sym + 0xc");
    EXPECT_EQ(sym.str(), "sym + 0x8");
    EXPECT_EQ((sym + -8).str(), "sym + 0x0");
    EXPECT_EQ((Address("a", 8) + Address("a", 4)).value(), 12);
    const Address sum = Address(0x100, 8) + Address(0x80, 4);
    EXPECT_EQ(sum.value(), 0x18c);
    EXPECT_EQ(sum.str(), "0+0x18c");
    EXPECT_EQ((Address(0x80, 4) + Address(0x100, 8)).value(), 0x18c);
    EXPECT_EQ(Address(0, -16).str(), "0+-0x10");
    EXPECT_TRUE(Address(1, 0).is_compatible(Address(2, 0)));
    // A symbol spelled like the absolute base text counts as compatible with a number, yet adding
    // such a pair is refused below.
    EXPECT_TRUE(Address("ABSOLUTE ADDRESS", 0).is_compatible(Address(5, 0)));

    // A call that does not throw yields "no error", so a lost check shows up as a text mismatch.
    auto message = [](auto&& f) {
        try {
            f();
        } catch (const ValueError& e) {
            return e.str();
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([] { (void)(Address("a", 0) + Address("b", 0)); }),
              "Cannot add relative addresses with different base symbol");
    EXPECT_EQ(message([] { (void)(Address(0x100, 8) + Address("a", 0)); }),
              "Cannot add an absolute and a relative address");
    EXPECT_EQ(message([] { (void)(Address("ABSOLUTE ADDRESS", 0) + Address(5, 0)); }),
              "Cannot add an absolute and a relative address");
    EXPECT_EQ(message([] { (void)Address::from_base(std::monostate{}, 0); }),
              "Address: base address should be a string or an integer");
}
