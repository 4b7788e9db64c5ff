/*
 * Pins AIFormat, which describes an array element by kind, bit size and an optional set of scale,
 * zero point and quantizer. The constructor checks and normalises these values, while the setters
 * store what they are given, and several tests use the setters to reach states the constructor
 * refuses. Most tests are tables, often with rows that build a format on demand; outcome turns
 * either a result text or a thrown error into one string, so both are compared the same way. Many
 * expected messages contain the format's own str() text, so a change to that text breaks rows
 * across the tables.
 */
#include "irs/objects/ai_format.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"

using namespace corvane;
using FT = AIFormatType;
using json = nlohmann::ordered_json;

namespace {

// The result text of `f`, or "!Kind: message" when it throws one of our errors.
std::string outcome(const std::function<std::string()>& f) {
    // Errors of the library become text; an exception of another type, such as a JSON parse error,
    // passes through and fails the test.
    try {
        return f();
    } catch (const Exception& e) {
        // message() leaves out the numbered code that str() puts in front, as the configuration
        // error near the end shows.
        return std::string("!") + e.kind() + ": " + e.message();
    }
}

AIFormat plain(FT t, int bits) { return AIFormat(t, bits); }
// Goes through the checking constructor, so equal channels are folded and bad zero points throw.
// Rows that need an odd state call a setter afterwards.
AIFormat quant(FT t, int bits, std::vector<double> s, std::vector<AIZeroPoint> z,
               AIQuantizerType q = AIQuantizerType::UNIFORM) {
    return AIFormat(t, bits, std::move(s), std::move(z), q);
}

// None stands for no stored list, which differs from a stored empty one, shown as []. A zero point
// prints in its own type, so 3 and 3.0 stay apart in the expected texts.
std::string zeros_text(const std::optional<std::vector<AIZeroPoint>>& z) {
    if (!z) return "None";
    std::string s = "[";
    for (std::size_t i = 0; i < z->size(); ++i) s += (i ? ", " : "") + (*z)[i].str();
    return s + "]";
}

// Plain formatting drops a trailing .0, so a scale of 1.0 reads 1 here, whereas str() of a format
// writes 1.0. The two must not be mixed up when rows are added.
std::string scales_text(const std::optional<std::vector<double>>& v) {
    if (!v) return "None";
    std::string s = "[";
    for (std::size_t i = 0; i < v->size(); ++i) s += (i ? ", " : "") + fmt::format("{}", (*v)[i]);
    return s + "]";
}

}  // namespace

TEST(AIFormatEnums, FlagValuesAndNames) {
    // One bit per kind. The numbers matter beyond this test: hash_values returns them as its first
    // entry.
    EXPECT_EQ(ai_enum_value(FT::FLOAT), 1u);
    EXPECT_EQ(ai_enum_value(FT::LUT_FLOAT), 2u);
    EXPECT_EQ(ai_enum_value(FT::SIGNED), 4u);
    EXPECT_EQ(ai_enum_value(FT::UNSIGNED), 8u);
    EXPECT_EQ(ai_enum_value(FT::BOOL), 16u);
    EXPECT_EQ(ai_enum_value(FT::STRING), 32u);
    // Quantizers have a numbering of their own, so 1 and 2 here are unrelated to FLOAT and
    // LUT_FLOAT.
    EXPECT_EQ(ai_enum_value(AIQuantizerType::DOREFA), 1u);
    EXPECT_EQ(ai_enum_value(AIQuantizerType::UNIFORM), 2u);
    EXPECT_EQ(fmt::format("{}", FT::SIGNED), "SIGNED");
    EXPECT_EQ(fmt::format("{}", FT::LUT_FLOAT), "LUT_FLOAT");
}

TEST(AIFormatConstructor, ChecksInOrder) {
    struct Case {
        std::string name;
        // A function and not a ready format, so that a throwing constructor runs inside outcome.
        std::function<AIFormat()> make;
        std::string expected;  // "" = built
    };
    const std::string half = "!AssertionError: Setting scale, zero, and quantizer must be set at the same time";
    // The kind test comes first: a float of -1 bits with a scale is reported for its scale, not
    // for its size. For integers, scale, zero point and quantizer must be present together or
    // absent together, and empty lists count as absent. A string of -1 bits fails the general size
    // test before the rule that strings have 0 bits. Two lists of different length are refused
    // even when the quantizer is there. The size is not matched against the kind for floats, so
    // one of 7 bits is built.
    const std::vector<Case> cases = {
        {"float with scale/zero/quantizer fails first check, zero before scale",
         [] { return AIFormat(FT::FLOAT, 32, {0.5}, {0}, AIQuantizerType::UNIFORM); },
         "!AssertionError: Setting scale, zero or quantizer_type for non integer type (FLOAT): [0] [0.5] UNIFORM"},
        {"float with only a quantizer", [] { return AIFormat(FT::BOOL, 8, {}, {}, AIQuantizerType::DOREFA); },
         "!AssertionError: Setting scale, zero or quantizer_type for non integer type (BOOL): None None DOREFA"},
        {"signed without quantizer", [] { return AIFormat(FT::SIGNED, 8, {0.5}, {0}); }, half},
        {"signed with only quantizer", [] { return AIFormat(FT::SIGNED, 8, {}, {}, AIQuantizerType::UNIFORM); }, half},
        {"signed with scale and quantizer only", [] { return AIFormat(FT::SIGNED, 8, {0.5}, {}, AIQuantizerType::UNIFORM); }, half},
        {"negative size", [] { return AIFormat(FT::SIGNED, -1); }, "!AssertionError: Size must be >= 0"},
        {"negative size of a string", [] { return AIFormat(FT::STRING, -1); }, "!AssertionError: Size must be >= 0"},
        {"float scale and negative size: kind check first", [] { return AIFormat(FT::FLOAT, -1, {0.5}); },
         "!AssertionError: Setting scale, zero or quantizer_type for non integer type (FLOAT): None [0.5] None"},
        {"string of 8 bits", [] { return AIFormat(FT::STRING, 8); },
         "!AssertionError: Invalid bit size for AIFormatType.STRING: 8 (must be 0)"},
        {"string of 0 bits", [] { return AIFormat(FT::STRING, 0); }, ""},
        {"float of 0 bits", [] { return AIFormat(FT::FLOAT, 0); }, ""},
        {"float of 7 bits", [] { return AIFormat(FT::FLOAT, 7); }, ""},
        {"signed with empty lists", [] { return AIFormat(FT::SIGNED, 8, {}, {}); }, ""},
        {"quantised signed", [] { return AIFormat(FT::SIGNED, 8, {0.5}, {0}, AIQuantizerType::UNIFORM); }, ""},
        {"lengths differ", [] { return AIFormat(FT::SIGNED, 8, {0.5, 0.25}, {0}, AIQuantizerType::UNIFORM); },
         "!AssertionError: Scale and zero point size must match: 2 != 1"},
    };
    for (const auto& c : cases) {
        // The built format is dropped; an empty text means that construction succeeded.
        EXPECT_EQ(outcome([&] { c.make(); return std::string(); }), c.expected) << c.name;
    }
    const AIFormat f(FT::FLOAT, 32);
    EXPECT_EQ(f.get_format_type(), FT::FLOAT);
    EXPECT_EQ(f.get_bit_size(), 32);
    // Absent parts have no entry at all: the getter gives an empty optional and has_entry gives
    // false.
    EXPECT_FALSE(f.get_quantizer_type());
    EXPECT_FALSE(f.has_entry(AIFormatObjects::QUANTIZER_TYPE));
    EXPECT_FALSE(f.has_entry(AIFormatObjects::SCALE));
    const AIFormat q = quant(FT::SIGNED, 8, {0.5}, {0});
    EXPECT_EQ(q.get_quantizer_type(), AIQuantizerType::UNIFORM);
    EXPECT_TRUE(q.has_entry(AIFormatObjects::SCALE) && q.has_entry(AIFormatObjects::ZERO));
}

TEST(AIFormatConstructor, SharedFloat32IsOneImmutableObject) {
    const AIFormatPtr& a = AIFormat::get_default_float32();
    const AIFormatPtr& b = AIFormat::get_default_float32();
    // Compares addresses, not values: two calls must give the same object.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->str(), "(FLOAT, 32 bit, C Size: 32 bits)");
    EXPECT_FALSE(a->get_scale() || a->get_zero() || a->get_quantizer_type());
    // Holders get a const object: a change needs a copy, which leaves the shared one as it was.
    static_assert(std::is_same_v<AIFormatPtr::element_type, const AIFormat>);
    AIFormat copy = *a;
    copy.set_scale({0.5});
    EXPECT_FALSE(AIFormat::get_default_float32()->get_scale());
}

TEST(AIFormatScaleZero, NormalisationAndZeroPointChecks) {
    struct Case {
        std::string name;
        FT type;
        int bits;
        std::vector<double> scale;
        std::vector<AIZeroPoint> zero;
        std::string expected;  // "scales zeros" or error
    };
    // Channels fold to one entry if both lists are constant, so differing zero points keep both
    // equal scales. Zero points of 8 bits must be integers in range, -128 to 127 for s8. With 4
    // bits a list that starts with a float is truncated toward zero, 2.7 to 2 and -2.7 to -2,
    // while {2, 2.5} starts with an integer and is refused. The message shows the values as given,
    // 20.0 and not 20. With 1 bit the zero points are not tested, which lets -0.5 through.
    const std::vector<Case> cases = {
        {"uniform channels fold", FT::SIGNED, 8, {0.5, 0.5, 0.5}, {0, 0, 0}, "[0.5] [0]"},
        {"agreeing scales, differing zeros kept", FT::SIGNED, 8, {0.5, 0.5}, {0, 1}, "[0.5, 0.5] [0, 1]"},
        {"one entry", FT::UNSIGNED, 8, {0.25}, {3}, "[0.25] [3]"},
        {"s8 bounds", FT::SIGNED, 8, {1.0, 2.0}, {-128, 127}, "[1, 2] [-128, 127]"},
        {"s8 above", FT::SIGNED, 8, {1.0}, {128}, "!AssertionError: Value of zero not correct: [128]"},
        {"s8 below", FT::SIGNED, 8, {1.0}, {-129}, "!AssertionError: Value of zero not correct: [-129]"},
        {"s8 float zero", FT::SIGNED, 8, {1.0}, {3.0}, "!AssertionError: Value of zero not correct: [3.0]"},
        {"u4 above", FT::UNSIGNED, 4, {1.0}, {16}, "!AssertionError: Value of zero not correct: [16]"},
        {"u64 top", FT::UNSIGNED, 64, {1.0}, {INT64_MAX}, "[1] [9223372036854775807]"},
        {"s4 float zeros truncate", FT::SIGNED, 4, {0.5, 0.25}, {2.7, -2.7}, "[0.5, 0.25] [2, -2]"},
        // Truncated 4-bit zero points are range-checked like every other.
        {"s4 float zero out of range", FT::SIGNED, 4, {0.5}, {20.0},
         "!AssertionError: Value of zero not correct: [20.0]"},
        {"s4 first int then float", FT::SIGNED, 4, {0.5, 0.5}, {2, 2.5},
         "!AssertionError: Value of zero not correct: [2, 2.5]"},
        {"1 bit keeps floats untested", FT::SIGNED, 1, {2.0, 3.0}, {-0.5, 7.25}, "[2, 3] [-0.5, 7.25]"},
        {"empty lists store nothing", FT::SIGNED, 8, {}, {}, "None None"},
    };
    for (const auto& c : cases) {
        // The quantizer has to come and go with the lists; passing one along with empty lists
        // would trip the rule that the three are set together.
        const auto q = c.scale.empty() ? std::nullopt : std::optional<AIQuantizerType>(AIQuantizerType::UNIFORM);
        EXPECT_EQ(outcome([&] {
                      const AIFormat f(c.type, c.bits, c.scale, c.zero, q);
                      return scales_text(f.get_scale()) + " " + zeros_text(f.get_zero());
                  }),
                  c.expected)
            << c.name;
    }
    const AIFormat none(FT::SIGNED, 8);
    // The argument is a fallback, returned when nothing is stored, and it is not written into the
    // format.
    EXPECT_EQ(none.get_scale({9.0}), std::vector<double>{9.0});
    EXPECT_EQ(none.get_zero({4}), std::vector<AIZeroPoint>{4});
}

TEST(AIFormatScaleZero, SettersReplaceAsGiven) {
    AIFormat f = quant(FT::SIGNED, 8, {0.5}, {0});
    f.set_scale({0.5, 0.5});  // no folding, no length check against the zero points
    EXPECT_EQ(*f.get_scale(), (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(f.get_zero()->size(), 1u);
    // The constructor would refuse 1000 for 8 bits. After a setter, code that reads the zero
    // points cannot count on their range.
    f.set_zero({1000});  // unchecked
    EXPECT_EQ(f.get_zero_ints(), std::vector<std::int64_t>{1000});

    // Scale without zero point and quantizer: the kind is still signed, but the format is neither
    // a quantised nor a plain integer. Code that tests for one of the two must not assume the
    // other when the test fails.
    AIFormat only_scale(FT::SIGNED, 8);
    only_scale.set_scale({0.5});
    EXPECT_TRUE(only_scale.is_signed());
    EXPECT_FALSE(only_scale.is_quantized_integer(AIBitSizes::any()));
    EXPECT_FALSE(only_scale.is_non_quantized_integer());
}

TEST(AIFormatValueRange, Rows) {
    struct Case {
        std::string name;
        std::function<AIFormat()> make;
        // With true a quantised format gives the range of real values, with false the range of its
        // integer codes.
        bool consider;
        std::string expected;
    };
    // Integer bounds go through double for printing, which is exact up to 2^53; larger bounds
    // could be rounded, so the 64-bit ones are compared as integers further down.
    const auto text = [](const AIValueRange& r) {
        if (r.is_integer()) return fmt::format("int {} {}", static_cast<double>(r.int_low), static_cast<double>(r.int_high));
        return fmt::format("{} {}", r.low, r.high);
    };
    // A real bound is scale x (code - zero point). For s8 with scale 0.5 and zero point 3 that is
    // 0.5 x (-128 - 3) = -65.5 and 0.5 x (127 - 3) = 62. With several channels the widest span
    // counts: 0.5 x (0 - 10) = -5 and 0.5 x (255 - 10) = 122.5, beyond the 0 to 63.75 of the first
    // channel. When the lists differ in length, pairing stops at the shorter one, so the scale of
    // 100 in the last row is ignored.
    const std::vector<Case> cases = {
        {"u8 plain", [] { return plain(FT::UNSIGNED, 8); }, true, "int 0 255"},
        {"s8 plain", [] { return plain(FT::SIGNED, 8); }, true, "int -128 127"},
        {"s4 plain", [] { return plain(FT::SIGNED, 4); }, true, "int -8 7"},
        {"s1 plain", [] { return plain(FT::SIGNED, 1); }, true, "int -1 0"},
        {"u1 plain", [] { return plain(FT::UNSIGNED, 1); }, true, "int 0 1"},
        {"float32", [] { return plain(FT::FLOAT, 32); }, true, "-3.4028234663852886e+38 3.4028234663852886e+38"},
        {"lut any size", [] { return plain(FT::LUT_FLOAT, 4); }, true, "-3.4028234663852886e+38 3.4028234663852886e+38"},
        {"float64", [] { return plain(FT::FLOAT, 64); }, true, "-1.7976931348623157e+308 1.7976931348623157e+308"},
        {"bool", [] { return plain(FT::BOOL, 8); }, true, "int 0 1"},
        {"s8 quantised real", [] { return quant(FT::SIGNED, 8, {0.5}, {3}); }, true, "-65.5 62"},
        {"u8 per channel", [] { return quant(FT::UNSIGNED, 8, {0.25, 0.5}, {0, 10}); }, true, "-5 122.5"},
        {"s8 quantised codes", [] { return quant(FT::SIGNED, 8, {0.5}, {3}); }, false, "int -128 127"},
        {"float16", [] { return plain(FT::FLOAT, 16); }, true, "!NotImplementedError: Unexpected combination FLOAT 16 bit"},
        {"string", [] { return plain(FT::STRING, 0); }, true, "!NotImplementedError: Unexpected combination STRING 0 bit"},
        {"half-set integer", [] { AIFormat f(FT::SIGNED, 8); f.set_scale({0.5}); return f; }, true,
         "!NotImplementedError: Unexpected combination SIGNED 8 bit"},
        {"setter lengths differ: shorter list", [] { AIFormat f = quant(FT::UNSIGNED, 8, {0.25}, {0}); f.set_scale({0.25, 100.0}); return f; },
         true, "0 63.75"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { return text(c.make().get_value_range(c.consider)); }), c.expected) << c.name;

    // 64-bit bounds are exact integers.
    const auto u64 = plain(FT::UNSIGNED, 64).get_value_range();
    // The shift is done in 128 bits because 2^64 does not fit a 64-bit integer; the expected top
    // is 2^64 - 1.
    EXPECT_TRUE(u64.int_high == (static_cast<__int128>(1) << 64) - 1);
    const auto s64 = plain(FT::SIGNED, 64).get_value_range();
    EXPECT_TRUE(s64.int_low == -(static_cast<__int128>(1) << 63));
    EXPECT_TRUE(s64.int_high == (static_cast<__int128>(1) << 63) - 1);
    // An empty stored list leaves no channel: an error, not a made-up range.
    AIFormat emptied = quant(FT::SIGNED, 8, {0.5}, {0});
    // The setter stores an empty list as such, unlike the constructor, for which empty lists mean
    // nothing was given.
    emptied.set_zero({});
    EXPECT_THROW(emptied.get_value_range(), ValueError);
}

TEST(AIFormatPredicates, KindsAndSizeTests) {
    const AIFormat q4 = quant(FT::SIGNED, 4, {0.25}, {0});
    // Without an argument the size test leaves out 4 bits, though it accepts 8 bits below, so
    // callers that handle 4-bit data have to name the size.
    EXPECT_FALSE(q4.is_quantized_integer());
    EXPECT_TRUE(q4.is_quantized_integer(4));
    EXPECT_TRUE(q4.is_quantized_integer({4, 8}));
    EXPECT_TRUE(q4.is_quantized_integer(AIBitSizes::any()));
    // An empty list matches no size; any() is what switches the size test off.
    EXPECT_FALSE(q4.is_quantized_integer(AIBitSizes(std::vector<int>{})));
    const AIFormat s32 = plain(FT::SIGNED, 32);
    // Here the default does accept 32 bits, and naming another size turns the answer to false.
    EXPECT_TRUE(s32.is_non_quantized_integer());
    EXPECT_FALSE(s32.is_non_quantized_integer(16));
    EXPECT_TRUE(s32.is_non_quantized_integer({16, 32}));
    // any() lifts the size test alone: without a scale and zero point the format is still not a
    // quantised one.
    EXPECT_FALSE(s32.is_quantized_integer(AIBitSizes::any()));
    EXPECT_TRUE(quant(FT::UNSIGNED, 8, {0.5}, {0}).is_quantized_integer());
    const AIFormat f32 = plain(FT::FLOAT, 32);
    EXPECT_TRUE(f32.is_float());
    EXPECT_FALSE(f32.is_quantized_integer(AIBitSizes::any()) || f32.is_non_quantized_integer());
    const AIFormat lut = plain(FT::LUT_FLOAT, 4);
    EXPECT_TRUE(lut.is_compressed());
    // A LUT_FLOAT format counts as compressed and not as float, so code that wants to cover both
    // has to ask both questions.
    EXPECT_FALSE(lut.is_float());
    EXPECT_TRUE(plain(FT::BOOL, 8).is_bool());
    EXPECT_TRUE(plain(FT::STRING, 0).is_string());
    EXPECT_TRUE(plain(FT::UNSIGNED, 8).is_unsigned());

    struct Mpo {
        std::string name;
        std::function<AIFormat()> make;
        bool expected;
    };
    // The accepted rows have 1 bit, a single scale of 2.0 and a zero point of -0.5. With the
    // signed codes -1 and 0 this gives 2 x (-1 + 0.5) = -1 and 2 x (0 + 0.5) = 1, while a scale of
    // 1 would give -0.5 and 0.5. Two equal scales need the setter, since the constructor would
    // fold equal channels.
    const std::vector<Mpo> mpo = {
        {"signed +-1", [] { return quant(FT::SIGNED, 1, {2.0}, {-0.5}); }, true},
        {"unsigned +-1", [] { return quant(FT::UNSIGNED, 1, {2.0}, {-0.5}); }, true},
        {"scale 1", [] { return quant(FT::SIGNED, 1, {1.0}, {-0.5}); }, false},
        {"two scales by setter", [] { AIFormat f = quant(FT::SIGNED, 1, {2.0}, {-0.5}); f.set_scale({2.0, 2.0}); return f; }, false},
        {"8 bits", [] { return quant(FT::SIGNED, 8, {2.0}, {0}); }, false},
    };
    for (const auto& c : mpo) EXPECT_EQ(c.make().is_minus_plus_one(), c.expected) << c.name;
}

TEST(AIFormatSign, Counterparts) {
    struct Case {
        std::string name;
        std::function<AIFormat()> make;
        // Picks the conversion: to_signed() if true, to_unsigned() if false.
        bool to_signed;
        std::string expected;
    };
    // The zero point moves by half the code range and the scales stay, so codes moved by the same
    // amount keep their real values: u8 with 128 becomes s8 with 128 - 128 = 0, and s8 with 0
    // becomes u8 with 128. The shift and the new size follow the C size: u2 is held in 8 bits, so
    // 2 - 128 = -126 in an 8-bit result. A source of the wrong kind is refused with its own text
    // as the message.
    const std::vector<Case> cases = {
        {"u8 -> s8", [] { return quant(FT::UNSIGNED, 8, {0.5}, {128}); }, true,
         "(SIGNED, 8 bit, C Size: 8 bits Scales: [0.5] Zeros: [0] Quantizer: UNIFORM)"},
        {"s8 -> u8", [] { return quant(FT::SIGNED, 8, {0.5}, {0}); }, false,
         "(UNSIGNED, 8 bit, C Size: 8 bits Scales: [0.5] Zeros: [128] Quantizer: UNIFORM)"},
        {"per channel", [] { return quant(FT::UNSIGNED, 8, {0.5, 0.25}, {0, 255}); }, true,
         "(SIGNED, 8 bit, C Size: 8 bits Scales[0:2]: 0.5,0.25 Zeros[0:2]: -128,127 Quantizer: UNIFORM)"},
        // Half the code range of the size, not 128 at every size.
        {"u16 -> s16", [] { return quant(FT::UNSIGNED, 16, {0.5}, {32768}); }, true,
         "(SIGNED, 16 bit, C Size: 16 bits Scales: [0.5] Zeros: [0] Quantizer: UNIFORM)"},
        {"u4 -> s4", [] { return quant(FT::UNSIGNED, 4, {0.5}, {8}); }, true,
         "(SIGNED, 4 bit, C Size: 4 bits Scales: [0.5] Zeros: [0] Quantizer: UNIFORM)"},
        {"u2 -> s8 (C size)", [] { return quant(FT::UNSIGNED, 2, {0.5}, {2}); }, true,
         "(SIGNED, 8 bit, C Size: 8 bits Scales: [0.5] Zeros: [-126] Quantizer: UNIFORM)"},
        {"signed refused", [] { return quant(FT::SIGNED, 8, {0.5}, {0}); }, true,
         "!AssertionError: (SIGNED, 8 bit, C Size: 8 bits Scales: [0.5] Zeros: [0] Quantizer: UNIFORM)"},
        {"float refused", [] { return plain(FT::FLOAT, 32); }, true, "!AssertionError: (FLOAT, 32 bit, C Size: 32 bits)"},
        {"unsigned to unsigned refused", [] { return plain(FT::UNSIGNED, 8); }, false,
         "!AssertionError: (UNSIGNED, 8 bit, C Size: 8 bits)"},
        {"no zero points", [] { return plain(FT::UNSIGNED, 8); }, true,
         "!AssertionError: Format (UNSIGNED, 8 bit, C Size: 8 bits) has no zero points to convert"},
        {"zeros without scales", [] { AIFormat f(FT::UNSIGNED, 8); f.set_zero({128}); return f; }, true,
         "!AssertionError: Setting scale, zero, and quantizer must be set at the same time"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] {
                      const AIFormat f = c.make();
                      // Taken before the conversion to show that the source is left alone; if the
                      // conversion throws, the comparison after it is not reached.
                      const std::string before = f.str();
                      const AIFormat g = c.to_signed ? f.to_signed() : f.to_unsigned();
                      EXPECT_EQ(f.str(), before) << "source changed";
                      return g.str();
                  }),
                  c.expected)
            << c.name;
    }
    // The way there and back restores the format, with the zero point going from 128 to 0 to 128.
    const AIFormat back = quant(FT::UNSIGNED, 8, {0.5}, {128}).to_signed().to_unsigned();
    EXPECT_EQ(back, quant(FT::UNSIGNED, 8, {0.5}, {128}));
}

TEST(AIFormatSizes, CBitSizeSchemeAndTypes) {
    struct Case {
        std::string name;
        std::function<AIFormat()> make;
        // c_bits is the storage size, scheme the name of the quantised storage type, onnx and
        // numpy the element types for those libraries. An entry starting with ! is the expected
        // error.
        std::string c_bits, scheme, onnx, numpy;
    };
    const std::string ns = "!NotImplementedError: Not supported type ";
    // In the rows below a scheme exists for quantised 8-bit and 16-bit integers; the others expect
    // this message.
    const std::string sch = "!AssertionError: Type of format_type is AIFormatType";
    const auto nd = [](const std::string& k, int b) {
        return fmt::format("!NotImplementedError: No dtype for ({} {} bit). Supported dtype are ", k, b);
    };
    // Storage size depends on quantisation as well as on bits. Quantised 1, 4 and 24 bits keep
    // their size, 2 rounds up to 8 and 12 to 16. A plain 4-bit integer takes 8, and plain u1 and
    // s3 have no storage size, an error that also reaches the ONNX lookup. The ONNX and numpy
    // tables are separate: quantised s16 has a numpy type but no ONNX type, plain s64 the reverse.
    const std::vector<Case> cases = {
        {"q s1", [] { return quant(FT::SIGNED, 1, {2.0}, {-0.5}); }, "1", sch, ns + "(SIGNED, 1 bit, C Size: 1 bits Scales: [2.0] Zeros: [-0.5] Quantizer: UNIFORM)", "int8"},
        {"q u4", [] { return quant(FT::UNSIGNED, 4, {0.5}, {0}); }, "4", sch, "UINT8", "uint8"},
        {"q s2", [] { return quant(FT::SIGNED, 2, {0.5}, {0}); }, "8", sch, "INT8", "int8"},
        {"q s12", [] { return quant(FT::SIGNED, 12, {0.5}, {0}); }, "16", sch, ns + "(SIGNED, 12 bit, C Size: 16 bits Scales: [0.5] Zeros: [0] Quantizer: UNIFORM)", nd("SIGNED", 12)},
        {"q s24", [] { return quant(FT::SIGNED, 24, {0.5}, {0}); }, "24", sch, "INT32", "int32"},
        {"q u8", [] { return quant(FT::UNSIGNED, 8, {0.5}, {0}); }, "8", "UINT8", "UINT8", "uint8"},
        {"q s8", [] { return quant(FT::SIGNED, 8, {0.5}, {0}); }, "8", "INT8", "INT8", "int8"},
        {"q u16", [] { return quant(FT::UNSIGNED, 16, {0.5}, {0}); }, "16", "UINT16", ns + "(UNSIGNED, 16 bit, C Size: 16 bits Scales: [0.5] Zeros: [0] Quantizer: UNIFORM)", "uint16"},
        {"q s16", [] { return quant(FT::SIGNED, 16, {0.5}, {0}); }, "16", "INT16", ns + "(SIGNED, 16 bit, C Size: 16 bits Scales: [0.5] Zeros: [0] Quantizer: UNIFORM)", "int16"},
        {"plain s4", [] { return plain(FT::SIGNED, 4); }, "8", sch, "INT8", "int8"},
        {"plain s8", [] { return plain(FT::SIGNED, 8); }, "8", sch, "INT8", "int8"},
        {"plain s64", [] { return plain(FT::SIGNED, 64); }, "64", sch, "INT64", nd("SIGNED", 64)},
        {"lut4", [] { return plain(FT::LUT_FLOAT, 4); }, "4", sch, ns + "(LUT_FLOAT, 4 bit, C Size: 4 bits)", nd("LUT_FLOAT", 4)},
        {"lut8", [] { return plain(FT::LUT_FLOAT, 8); }, "8", sch, ns + "(LUT_FLOAT, 8 bit, C Size: 8 bits)", nd("LUT_FLOAT", 8)},
        {"float16", [] { return plain(FT::FLOAT, 16); }, "16", sch, ns + "(FLOAT, 16 bit, C Size: 16 bits)", nd("FLOAT", 16)},
        {"float32", [] { return plain(FT::FLOAT, 32); }, "32", sch, "FLOAT", "float32"},
        {"float64", [] { return plain(FT::FLOAT, 64); }, "64", sch, ns + "(FLOAT, 64 bit, C Size: 64 bits)", nd("FLOAT", 64)},
        {"bool", [] { return plain(FT::BOOL, 8); }, "8", sch, ns + "(BOOL, 8 bit, C Size: 8 bits)", "bool"},
        {"string", [] { return plain(FT::STRING, 0); }, "0", sch, ns + "(STRING, 0 bit, C Size: 0 bits)", nd("STRING", 0)},
        {"plain s3", [] { return plain(FT::SIGNED, 3); }, "!AssertionError: Type format is SIGNED. Size is 3", sch,
         "!AssertionError: Type format is SIGNED. Size is 3", nd("SIGNED", 3)},
        {"plain u1", [] { return plain(FT::UNSIGNED, 1); }, "!AssertionError: Type format is UNSIGNED. Size is 1", sch,
         "!AssertionError: Type format is UNSIGNED. Size is 1", nd("UNSIGNED", 1)},
    };
    for (const auto& c : cases) {
        // Built outside outcome, so a row here must describe a format that can be constructed; the
        // errors come from the queries.
        const AIFormat f = c.make();
        EXPECT_EQ(outcome([&] { return std::to_string(f.get_c_bit_size()); }), c.c_bits) << c.name;
        EXPECT_EQ(outcome([&] { return f.get_scheme(); }), c.scheme) << c.name;
        EXPECT_EQ(outcome([&] { return std::string(onnx_element_type_name(f.get_tensorproto_format())); }), c.onnx) << c.name;
        const std::string np = outcome([&] { return f.get_numpy_format(); });
        EXPECT_EQ(np.substr(0, c.numpy.size()), c.numpy) << c.name;  // table text follows the prefix
    }
    // The table the message lists.
    EXPECT_NE(outcome([] { return plain(FT::UNSIGNED, 1).get_numpy_format(); })
                  .find("{(SIGNED, 1): 'int8', (UNSIGNED, 2): 'uint8'"),
              std::string::npos);
    // 13 is the number ONNX assigns to UINT64 in TensorProto.
    EXPECT_EQ(static_cast<int>(plain(FT::UNSIGNED, 64).get_tensorproto_format()), 13);
}

TEST(AIFormatSizes, ElementTypesInAndOut) {
    struct Case {
        std::string dtype;
        std::string format;
        // The numpy name read back from the built format, which need not be the one it started
        // from.
        std::string back;
    };
    // Integers of 64 bits are narrowed to 32 and come back as int32 or uint32. int4 keeps 4 bits
    // but is stored in 8, so it returns as int8, and float64 keeps 64 bits yet has no way back.
    const std::vector<Case> cases = {
        {"int4", "(SIGNED, 4 bit, C Size: 8 bits)", "int8"},
        {"uint8", "(UNSIGNED, 8 bit, C Size: 8 bits)", "uint8"},
        {"int16", "(SIGNED, 16 bit, C Size: 16 bits)", "int16"},
        {"uint32", "(UNSIGNED, 32 bit, C Size: 32 bits)", "uint32"},
        {"int64", "(SIGNED, 32 bit, C Size: 32 bits)", "int32"},
        {"uint64", "(UNSIGNED, 32 bit, C Size: 32 bits)", "uint32"},
        {"float32", "(FLOAT, 32 bit, C Size: 32 bits)", "float32"},
        {"float64", "(FLOAT, 64 bit, C Size: 64 bits)", "!NotImplementedError"},
        {"bool", "(BOOL, 8 bit, C Size: 8 bits)", "bool"},
    };
    for (const auto& c : cases) {
        const AIFormat f = AIFormat::build_from_numpy(c.dtype);
        EXPECT_EQ(f.str(), c.format) << c.dtype;
        // Compares the start of the text alone, so the float64 row can give just the kind of
        // error.
        EXPECT_EQ(outcome([&] { return f.get_numpy_format(); }).substr(0, c.back.size()), c.back) << c.dtype;
        // The typed overload has to agree with the one that takes a name. The optional is
        // dereferenced unchecked, so a new row needs a name dtype_from_name knows.
        EXPECT_EQ(AIFormat::build_from_numpy(*dtype_from_name(c.dtype)), f) << c.dtype;
    }
    EXPECT_EQ(AIFormat::build_from_numpy("int8").get_dtype(), DType::Int8);
    EXPECT_EQ(outcome([] { return AIFormat::build_from_numpy(DType::Float16).str(); }),
              "!NotImplementedError: Unexpected numpy.dtype: float16 (['int4', 'uint8', 'int8', 'uint16', "
              "'int16', 'uint32', 'int32', 'uint64', 'int64', 'float32', 'float64', 'bool'])");
    // The scale and zero point reach the constructor without a quantizer, so its rule on setting
    // the three together refuses them.
    EXPECT_EQ(outcome([] { return AIFormat::build_from_numpy("int8", {0.5}, {0}).str(); }),
              "!AssertionError: Setting scale, zero, and quantizer must be set at the same time");
    const AIFormat f32 = AIFormat::build_from_numpy("float32");
    // Equal in value to the shared float format but a separate object, so float32 must be
    // recognised by comparing values and not handles.
    EXPECT_EQ(f32, *AIFormat::get_default_float32());
    EXPECT_NE(&f32, AIFormat::get_default_float32().get());
}

TEST(AIFormatSizes, QmnSplit) {
    struct Case {
        std::string name;
        std::function<AIFormat()> make;
        // False keeps both parts at 0 or above, and the total number of bits then limits the other
        // part.
        bool allow_negative;
        // max_bits lowers the total that is split and min_bits raises it: 16 bits capped at 8
        // leave 8 - 1 - 15 = -8, and with both 8 and 16 given the minimum wins, 16 - 1 - 7 = 8.
        std::optional<int> max_bits, min_bits;
        AIQmn expected;
    };
    // For integers the first part is the base-2 logarithm of the largest magnitude, rounded up,
    // and the fraction gets the rest after a sign bit. Magnitude 1.28 needs 1 bit, which leaves 8
    // - 1 - 1 = 6. Magnitude 0.3 gives -1, so an unsigned 8-bit format has 8 + 1 = 9 fraction
    // bits, or 0 and 8 when clamped. Magnitude 1000 gives 10 and 8 - 1 - 10 = -3.
    const std::vector<Case> cases = {
        {"s8 range -1.28..1.27", [] { return quant(FT::SIGNED, 8, {0.01}, {0}); }, true, {}, {}, {1, 6, true}},
        {"u8 0..0.3 negative allowed", [] { return quant(FT::UNSIGNED, 8, {0.3 / 255}, {0}); }, true, {}, {}, {-1, 9, false}},
        {"u8 0..0.3 clamped", [] { return quant(FT::UNSIGNED, 8, {0.3 / 255}, {0}); }, false, {}, {}, {0, 8, false}},
        {"s8 codes", [] { return plain(FT::SIGNED, 8); }, true, {}, {}, {7, 0, true}},
        {"s8 magnitude 1000 allowed", [] { return quant(FT::SIGNED, 8, {1000.0 / 128}, {0}); }, true, {}, {}, {10, -3, true}},
        {"s8 magnitude 1000 clamped", [] { return quant(FT::SIGNED, 8, {1000.0 / 128}, {0}); }, false, {}, {}, {7, 0, true}},
        {"s16 max 8", [] { return plain(FT::SIGNED, 16); }, true, 8, {}, {15, -8, true}},
        {"s8 max 8 min 16", [] { return plain(FT::SIGNED, 8); }, true, 8, 16, {7, 8, true}},
        {"float32 keeps its bits", [] { return plain(FT::FLOAT, 32); }, false, {}, {}, {32, 0, false}},
        // A range of zeros has no logarithm: no integer bit.
        {"zero-only range", [] { return quant(FT::SIGNED, 8, {0.0}, {0}); }, true, {}, {}, {0, 7, true}},
    };
    for (const auto& c : cases) {
        const AIQmn r = c.make().get_qmn_values(c.allow_negative, c.max_bits, c.min_bits);
        EXPECT_EQ(r, c.expected) << c.name << ": " << r.integer_bits << " " << r.fractional_bits;
    }
}

TEST(AIFormatCDescriptors, Tables) {
    struct Case {
        std::string name;
        std::function<AIFormat()> make;
        // Five texts asked for separately, so a format can have some of them and fail for others.
        // buffer uses the default prefix, buffer_qvai the prefix QVAI.
        std::string c_format, buffer, buffer_qvai, c_type, desc;
    };
    const auto ns = [](const std::string& s) { return "!NotImplementedError: Not supported type " + s; };
    // The message "Type format is" is the one get_c_bit_size gives in the sizes test, for plain
    // integers without a storage size. The queries do not fail together: plain s2 has a C format
    // but no buffer format, and plain u1 the reverse. LUT_FLOAT formats are declared as ai_u8
    // while their description stays float.
    const std::vector<Case> cases = {
        {"float32", [] { return plain(FT::FLOAT, 32); }, "LISIDUL_FORMAT_FLOAT", "AI_BUFFER_FORMAT_FLOAT", "QVAI_FORMAT_FLOAT32", "ai_float", "float"},
        {"float64", [] { return plain(FT::FLOAT, 64); }, ns("(FLOAT, 64 bit, C Size: 64 bits)"), "AI_BUFFER_FORMAT_DOUBLE", "QVAI_FORMAT_FLOAT64", ns("(FLOAT, 64 bit, C Size: 64 bits)"), "float"},
        {"q s1", [] { return quant(FT::SIGNED, 1, {2.0}, {-0.5}); }, "LISIDUL_FORMAT_S1", "AI_BUFFER_FORMAT_S1", "QVAI_FORMAT_S1", "ai_pbits", "int1_t"},
        {"q u1", [] { return quant(FT::UNSIGNED, 1, {1.0}, {0}); },
         ns("(UNSIGNED, 1 bit, C Size: 1 bits Scales: [1.0] Zeros: [0] Quantizer: UNIFORM)"), "AI_BUFFER_FORMAT_U1", "QVAI_FORMAT_U1",
         ns("(UNSIGNED, 1 bit, C Size: 1 bits Scales: [1.0] Zeros: [0] Quantizer: UNIFORM)"), "uint1_t"},
        {"plain u1", [] { return plain(FT::UNSIGNED, 1); }, "!AssertionError: Type format is UNSIGNED. Size is 1", "AI_BUFFER_FORMAT_U1", "QVAI_FORMAT_U1",
         "!AssertionError: Type format is UNSIGNED. Size is 1", "!AssertionError: Type format is UNSIGNED. Size is 1"},
        {"plain s2", [] { return plain(FT::SIGNED, 2); }, "LISIDUL_FORMAT_S2", "!AssertionError: Type format is SIGNED. Size is 2", "!AssertionError: Type format is SIGNED. Size is 2",
         "!AssertionError: Type format is SIGNED. Size is 2", "!AssertionError: Type format is SIGNED. Size is 2"},
        {"q u4", [] { return quant(FT::UNSIGNED, 4, {1.0}, {0}); }, "LISIDUL_FORMAT_U4",
         ns("(UNSIGNED, 4 bit, C Size: 4 bits Scales: [1.0] Zeros: [0] Quantizer: UNIFORM)"), ns("(UNSIGNED, 4 bit, C Size: 4 bits Scales: [1.0] Zeros: [0] Quantizer: UNIFORM)"),
         ns("(UNSIGNED, 4 bit, C Size: 4 bits Scales: [1.0] Zeros: [0] Quantizer: UNIFORM)"), "uint4_t"},
        {"plain s4", [] { return plain(FT::SIGNED, 4); }, "LISIDUL_FORMAT_S4", ns("(SIGNED, 4 bit, C Size: 8 bits)"), ns("(SIGNED, 4 bit, C Size: 8 bits)"),
         ns("(SIGNED, 4 bit, C Size: 8 bits)"), "int8_t"},
        {"q s4", [] { return quant(FT::SIGNED, 4, {0.25}, {0}); }, "LISIDUL_FORMAT_S4",
         ns("(SIGNED, 4 bit, C Size: 4 bits Scales: [0.25] Zeros: [0] Quantizer: UNIFORM)"), ns("(SIGNED, 4 bit, C Size: 4 bits Scales: [0.25] Zeros: [0] Quantizer: UNIFORM)"),
         ns("(SIGNED, 4 bit, C Size: 4 bits Scales: [0.25] Zeros: [0] Quantizer: UNIFORM)"), "int4_t"},
        {"plain s24", [] { return plain(FT::SIGNED, 24); }, "LISIDUL_FORMAT_S24", ns("(SIGNED, 24 bit, C Size: 24 bits)"), ns("(SIGNED, 24 bit, C Size: 24 bits)"),
         ns("(SIGNED, 24 bit, C Size: 24 bits)"), "int24_t"},
        {"u16", [] { return plain(FT::UNSIGNED, 16); }, "LISIDUL_FORMAT_U16", "AI_BUFFER_FORMAT_U16", "QVAI_FORMAT_U16", "ai_u16", "uint16_t"},
        {"s8", [] { return plain(FT::SIGNED, 8); }, "LISIDUL_FORMAT_S8", "AI_BUFFER_FORMAT_S8", "QVAI_FORMAT_S8", "ai_i8", "int8_t"},
        {"u64", [] { return plain(FT::UNSIGNED, 64); }, "LISIDUL_FORMAT_U64", "AI_BUFFER_FORMAT_U64", "QVAI_FORMAT_U64", "ai_u64", "uint64_t"},
        {"lut4", [] { return plain(FT::LUT_FLOAT, 4); }, "LISIDUL_FORMAT_LUT4_FLOAT", "AI_BUFFER_FORMAT_LUT4_FLOAT", "QVAI_FORMAT_LUT4_FLOAT", "ai_u8", "float"},
        {"lut8", [] { return plain(FT::LUT_FLOAT, 8); }, "LISIDUL_FORMAT_LUT8_FLOAT", "AI_BUFFER_FORMAT_LUT8_FLOAT", "QVAI_FORMAT_LUT8_FLOAT", "ai_u8", "float"},
        {"bool", [] { return plain(FT::BOOL, 8); }, "LISIDUL_FORMAT_BOOL", "AI_BUFFER_FORMAT_BOOL", "QVAI_FORMAT_BOOL", "ai_bool", "bool"},
        {"string", [] { return plain(FT::STRING, 0); }, ns("(STRING, 0 bit, C Size: 0 bits)"), ns("(STRING, 0 bit, C Size: 0 bits)"), ns("(STRING, 0 bit, C Size: 0 bits)"),
         "ai_float", "!AssertionError: Unexpected type STRING"},
    };
    for (const auto& c : cases) {
        const AIFormat f = c.make();
        EXPECT_EQ(outcome([&] { return f.get_c_format(); }), c.c_format) << c.name;
        EXPECT_EQ(outcome([&] { return f.get_c_buffer_format(); }), c.buffer) << c.name;
        // QVAI is not a mere prefix: it also changes the names of the floats, FLOAT to FLOAT32 and
        // DOUBLE to FLOAT64.
        EXPECT_EQ(outcome([&] { return f.get_c_buffer_format("QVAI"); }), c.buffer_qvai) << c.name;
        EXPECT_EQ(outcome([&] { return f.get_c_type(); }), c.c_type) << c.name;
        EXPECT_EQ(outcome([&] { return f.get_c_type_desc(); }), c.desc) << c.name;
    }
    EXPECT_EQ(plain(FT::FLOAT, 32).get_c_buffer_format("X"), "X_FORMAT_FLOAT");
    EXPECT_EQ(plain(FT::FLOAT, 32).get_c_buffer_format(""), "_FORMAT_FLOAT");
    // The match on QVAI is exact, so lower case is treated like the other prefixes and keeps
    // DOUBLE.
    EXPECT_EQ(plain(FT::FLOAT, 64).get_c_buffer_format("qvai"), "qvai_FORMAT_DOUBLE");
}

TEST(AIFormatTexts, WorkedExamples) {
    struct Case {
        std::string name;
        std::function<AIFormat()> make;
        std::string desc, short_name, conv, qkeras, text;
    };
    const auto qk = [](const std::string& s) {
        return "!NotImplementedError: Format " + s + " is not supported in qkeras exporter";
    };
    // In the description of a quantised 8-bit format the first letter is the sign and the second
    // tells whether the zero points are 0: ss8 for zero point 0, sa8 for -3 or for a single
    // non-zero channel. The unsigned rows read ua even with zero point 0. The number in /ch()
    // counts the channels, and /packed marks the quantised sizes below 8 bits.
    const std::vector<Case> cases = {
        {"ss8", [] { return quant(FT::SIGNED, 8, {0.0078125}, {0}); }, "ss8", "s8", "i8", "'quantized_bits(8, 0, alpha=1)'",
         "(SIGNED, 8 bit, C Size: 8 bits Scales: [0.0078125] Zeros: [0] Quantizer: UNIFORM)"},
        {"sa8", [] { return quant(FT::SIGNED, 8, {0.05}, {-3}); }, "sa8", "s8", "i8",
         qk("(SIGNED, 8 bit, C Size: 8 bits Scales: [0.05] Zeros: [-3] Quantizer: UNIFORM)"),
         "(SIGNED, 8 bit, C Size: 8 bits Scales: [0.05] Zeros: [-3] Quantizer: UNIFORM)"},
        {"ua8", [] { return quant(FT::UNSIGNED, 8, {0.02}, {128}); }, "ua8", "u8", "i8",
         qk("(UNSIGNED, 8 bit, C Size: 8 bits Scales: [0.02] Zeros: [128] Quantizer: UNIFORM)"),
         "(UNSIGNED, 8 bit, C Size: 8 bits Scales: [0.02] Zeros: [128] Quantizer: UNIFORM)"},
        {"ss8/ch(3)", [] { return quant(FT::SIGNED, 8, {0.5, 0.25, 0.125}, {0, 0, 0}); }, "ss8/ch(3)", "s8", "i8",
         qk("(SIGNED, 8 bit, C Size: 8 bits Scales[0:2]: 0.5,0.25 Zeros[0:2]: 0,0 Quantizer: UNIFORM)"),
         "(SIGNED, 8 bit, C Size: 8 bits Scales[0:2]: 0.5,0.25 Zeros[0:2]: 0,0 Quantizer: UNIFORM)"},
        {"float32", [] { return plain(FT::FLOAT, 32); }, "float32", "f32", "f32", "None", "(FLOAT, 32 bit, C Size: 32 bits)"},
        {"bool", [] { return plain(FT::BOOL, 8); }, "bool", "b", "b8", qk("(BOOL, 8 bit, C Size: 8 bits)"), "(BOOL, 8 bit, C Size: 8 bits)"},
        {"+-1", [] { return quant(FT::SIGNED, 1, {2.0}, {-0.5}); }, "s1/packed", "s1", "i1", "binary(alpha=1)",
         "(SIGNED, 1 bit, C Size: 1 bits Scales: [2.0] Zeros: [-0.5] Quantizer: UNIFORM)"},
        {"lut4", [] { return plain(FT::LUT_FLOAT, 4); }, "c4 (LUT4)", "u4", "c4", qk("(LUT_FLOAT, 4 bit, C Size: 4 bits)"),
         "(LUT_FLOAT, 4 bit, C Size: 4 bits)"},
        {"s4 quantised", [] { return quant(FT::SIGNED, 4, {0.25}, {0}); }, "s4/packed", "s4", "i4", "'quantized_bits(4, 1, alpha=1)'",
         "(SIGNED, 4 bit, C Size: 4 bits Scales: [0.25] Zeros: [0] Quantizer: UNIFORM)"},
        {"s32 plain", [] { return plain(FT::SIGNED, 32); }, "s32", "s32", "i32", qk("(SIGNED, 32 bit, C Size: 32 bits)"), "(SIGNED, 32 bit, C Size: 32 bits)"},
        // Edge cases around the worked examples.
        {"sa8/ch(4)", [] { return quant(FT::SIGNED, 8, {0.5, 0.5, 0.5, 0.5}, {0, 0, 1, 0}); }, "sa8/ch(4)", "s8", "i8",
         qk("(SIGNED, 8 bit, C Size: 8 bits Scales[0:2]: 0.5,0.5 Zeros[0:2]: 0,0 Quantizer: UNIFORM)"),
         "(SIGNED, 8 bit, C Size: 8 bits Scales[0:2]: 0.5,0.5 Zeros[0:2]: 0,0 Quantizer: UNIFORM)"},
        {"ua8 zero 0", [] { return quant(FT::UNSIGNED, 8, {0.5}, {0}); }, "ua8", "u8", "i8",
         qk("(UNSIGNED, 8 bit, C Size: 8 bits Scales: [0.5] Zeros: [0] Quantizer: UNIFORM)"),
         "(UNSIGNED, 8 bit, C Size: 8 bits Scales: [0.5] Zeros: [0] Quantizer: UNIFORM)"},
        {"lut8", [] { return plain(FT::LUT_FLOAT, 8); }, "c8 (LUT8)", "!AssertionError: Unexpected type (LUT_FLOAT, 8 bit, C Size: 8 bits)", "c8",
         qk("(LUT_FLOAT, 8 bit, C Size: 8 bits)"), "(LUT_FLOAT, 8 bit, C Size: 8 bits)"},
        {"u1 quantised", [] { return quant(FT::UNSIGNED, 1, {1.0}, {0}); }, "u1/packed", "sq1", "i1",
         qk("(UNSIGNED, 1 bit, C Size: 1 bits Scales: [1.0] Zeros: [0] Quantizer: UNIFORM)"),
         "(UNSIGNED, 1 bit, C Size: 1 bits Scales: [1.0] Zeros: [0] Quantizer: UNIFORM)"},
        {"s4 plain", [] { return plain(FT::SIGNED, 4); }, "s4", "s4", "i8", qk("(SIGNED, 4 bit, C Size: 8 bits)"), "(SIGNED, 4 bit, C Size: 8 bits)"},
        {"s2 quantised", [] { return quant(FT::SIGNED, 2, {0.5}, {0}); }, "s2/packed", "s8", "i8",
         "'quantized_bits(8, 6, alpha=1)'", "(SIGNED, 2 bit, C Size: 8 bits Scales: [0.5] Zeros: [0] Quantizer: UNIFORM)"},
        {"string", [] { return plain(FT::STRING, 0); }, "string", "!AssertionError: Unexpected type (STRING, 0 bit, C Size: 0 bits)",
         "!AssertionError: Unexpected type (STRING, 0 bit, C Size: 0 bits)", qk("(STRING, 0 bit, C Size: 0 bits)"), "(STRING, 0 bit, C Size: 0 bits)"},
        {"half-set integer", [] { AIFormat f(FT::SIGNED, 8); f.set_scale({0.5}); return f; }, "!AssertionError: Unexpected type SIGNED", "s8",
         "!AssertionError: Unexpected type (SIGNED, 8 bit, C Size: 8 bits Scales: [0.5])", qk("(SIGNED, 8 bit, C Size: 8 bits Scales: [0.5])"),
         "(SIGNED, 8 bit, C Size: 8 bits Scales: [0.5])"},
        {"scale 1.0", [] { return quant(FT::SIGNED, 8, {1.0}, {0}); }, "ss8", "s8", "i8",
         qk("(SIGNED, 8 bit, C Size: 8 bits Scales: [1.0] Zeros: [0] Quantizer: UNIFORM)"), "(SIGNED, 8 bit, C Size: 8 bits Scales: [1.0] Zeros: [0] Quantizer: UNIFORM)"},
        {"scale 2^-8 in 8 bits", [] { return quant(FT::SIGNED, 8, {0.00390625}, {0}); }, "ss8", "s8", "i8",
         qk("(SIGNED, 8 bit, C Size: 8 bits Scales: [0.00390625] Zeros: [0] Quantizer: UNIFORM)"),
         "(SIGNED, 8 bit, C Size: 8 bits Scales: [0.00390625] Zeros: [0] Quantizer: UNIFORM)"},
        {"dorefa", [] { return quant(FT::SIGNED, 8, {0.0078125}, {0}, AIQuantizerType::DOREFA); }, "ss8", "s8", "i8",
         qk("(SIGNED, 8 bit, C Size: 8 bits Scales: [0.0078125] Zeros: [0] Quantizer: DOREFA)"),
         "(SIGNED, 8 bit, C Size: 8 bits Scales: [0.0078125] Zeros: [0] Quantizer: DOREFA)"},
        // A scale that is not positive has no power of two: refused like any unsupported one.
        {"negative scale", [] { return quant(FT::SIGNED, 8, {-0.5}, {0}); }, "ss8", "s8", "i8",
         qk("(SIGNED, 8 bit, C Size: 8 bits Scales: [-0.5] Zeros: [0] Quantizer: UNIFORM)"),
         "(SIGNED, 8 bit, C Size: 8 bits Scales: [-0.5] Zeros: [0] Quantizer: UNIFORM)"},
        {"zero scale", [] { return quant(FT::SIGNED, 8, {0.0}, {0}); }, "ss8", "s8", "i8",
         qk("(SIGNED, 8 bit, C Size: 8 bits Scales: [0.0] Zeros: [0] Quantizer: UNIFORM)"),
         "(SIGNED, 8 bit, C Size: 8 bits Scales: [0.0] Zeros: [0] Quantizer: UNIFORM)"},
    };
    for (const auto& c : cases) {
        const AIFormat f = c.make();
        EXPECT_EQ(outcome([&] { return f.get_desc(); }), c.desc) << c.name;
        EXPECT_EQ(outcome([&] { return f.get_short_name(); }), c.short_name) << c.name;
        // The conv type of an integer follows the storage size and ignores the sign: i4 for
        // quantised s4, i8 for plain s4 and for quantised s2, and i8 for u8 as well.
        EXPECT_EQ(outcome([&] { return f.get_conv_type(); }), c.conv) << c.name;
        // Apart from float32 and the signed 1-bit row, the declaration needs a signed uniform
        // format with one zero point of 0 and a power-of-two scale. Its second number is the bits
        // left for the integer part: 2^-7 in 8 bits gives 8 - 1 - 7 = 0, 2^-2 in 4 bits gives 1,
        // and the quantised s2 counts with its 8 storage bits, 8 - 1 - 1 = 6. Scales of 1.0 and
        // 2^-8 are refused in 8 bits, where the same sum gives 7 and -1.
        EXPECT_EQ(outcome([&] { return f.get_qkeras_declaration(); }), c.qkeras) << c.name;
        // The text lists at most the first two channels, and [0:2] excludes its end, unlike the
        // inclusive range in the array dump. Two formats that differ from the third channel on can
        // thus have the same text, so it must not serve as a test of equality.
        EXPECT_EQ(outcome([&] { return f.str(); }), c.text) << c.name;
    }
    // One conversion for every way of showing a format.
    const AIFormat f = quant(FT::SIGNED, 8, {0.5}, {0});
    EXPECT_EQ(fmt::format("{}", f), f.str());
    EXPECT_EQ(to_string(f), f.str());
}

TEST(AIFormatTexts, FloatTextsFollowPythonRepr) {
    struct Case {
        double value;
        std::string text;
    };
    // Python writes the shortest digits that read back as the same double and keeps .0 on whole
    // numbers. It changes to an exponent of at least two digits below 0.0001 and from 1e16 on, so
    // 0.0001 and 123456789012345.0 stay in plain form.
    const std::vector<Case> cases = {
        {2.0, "2.0"},       {0.0078125, "0.0078125"}, {0.02, "0.02"},    {1e-05, "1e-05"},
        {0.0001, "0.0001"}, {1e16, "1e+16"},          {1.5e16, "1.5e+16"}, {123456789012345.0, "123456789012345.0"},
        {-0.5, "-0.5"},     {0.1, "0.1"},             {1.0 / 3, "0.3333333333333333"}, {-2.5e-7, "-2.5e-07"},
        {1e100, "1e+100"},  {0.0, "0.0"},
    };
    for (const auto& c : cases) {
        AIFormat f(FT::SIGNED, 8);
        // The setter takes the scale unchecked, and with no zero point or quantizer set the text
        // ends after the scales.
        f.set_scale({c.value});
        EXPECT_EQ(f.str(), "(SIGNED, 8 bit, C Size: 8 bits Scales: [" + c.text + "])") << c.text;
    }
}

TEST(AIFormatTexts, EqualityAndHash) {
    EXPECT_EQ(plain(FT::SIGNED, 8), plain(FT::SIGNED, 8));
    // A plain format differs from one with scale 1.0 and zero point 0, although both map codes to
    // the same values.
    EXPECT_NE(plain(FT::SIGNED, 8), quant(FT::SIGNED, 8, {1.0}, {0}));
    EXPECT_NE(plain(FT::SIGNED, 8), plain(FT::UNSIGNED, 8));
    EXPECT_NE(plain(FT::SIGNED, 8), plain(FT::SIGNED, 16));
    // Folding happens in the constructor, so two equal channels are already one entry when the
    // formats are compared.
    EXPECT_EQ(quant(FT::SIGNED, 8, {0.5, 0.5}, {1, 1}), quant(FT::SIGNED, 8, {0.5}, {1}));
    EXPECT_NE(quant(FT::SIGNED, 8, {0.5}, {1}), quant(FT::SIGNED, 8, {0.25}, {1}));
    EXPECT_NE(quant(FT::SIGNED, 8, {0.5}, {1}), quant(FT::SIGNED, 8, {0.5}, {1}, AIQuantizerType::DOREFA));
    EXPECT_EQ(quant(FT::SIGNED, 1, {2.0}, {-0.5}), quant(FT::SIGNED, 1, {2.0}, {-0.5}));
    EXPECT_EQ(plain(FT::FLOAT, 32), *AIFormat::get_default_float32());

    EXPECT_EQ(plain(FT::LUT_FLOAT, 4).hash_values(), (std::array<std::int64_t, 2>{2, 4}));
    EXPECT_EQ(plain(FT::STRING, 0).hash_values(), (std::array<std::int64_t, 2>{32, 0}));
    EXPECT_EQ(plain(FT::SIGNED, 8).hash_values(), (std::array<std::int64_t, 2>{4, 8}));
    // The hash covers the kind and the bit size alone, so formats with different scales collide
    // and equality has to tell them apart. Equal formats must hash alike, which this narrower hash
    // keeps.
    EXPECT_EQ(quant(FT::SIGNED, 8, {0.5}, {0}).hash(), quant(FT::SIGNED, 8, {0.25}, {3}).hash());
    EXPECT_NE(plain(FT::SIGNED, 8).hash(), plain(FT::UNSIGNED, 8).hash());
    // Lets the format serve as a key in unordered containers with the same hash.
    EXPECT_EQ(std::hash<AIFormat>{}(plain(FT::FLOAT, 32)), plain(FT::FLOAT, 32).hash());
}

TEST(AIFormatJson, QuantisationRecords) {
    struct Case {
        std::string name;
        // For class fxp the second parameter counts fraction bits: 7 gives a scale of 2^-7 =
        // 0.0078125 and 0 gives 1.0, with zero point 0. The bit size comes from the storage word,
        // so S16 stays 16 bits although the first parameter is 8.
        std::string record;
        std::string expected;
    };
    // Shared by rows where the class is not recognised or an integer lacks its type or params.
    const std::string missing = "!ConfigurationError: Missing quantization parameters.";
    // Classes are matched in certain spellings: Integer and integer work, float does not. An
    // absent class gives float32. Empty zero points are filled with a 0 for each scale. S32 with
    // scale 1 and zero point 0 becomes a plain integer, and that comparison is by value and comes
    // before the type check, so [1] passes there while S16 with [1] is refused.
    const std::vector<Case> cases = {
        {"empty format entry", R"({"format": {}})", "(FLOAT, 32 bit, C Size: 32 bits)"},
        {"float32 ignores the rest", R"({"format": {"class": "float32", "type": "U8", "params": 3}})", "(FLOAT, 32 bit, C Size: 32 bits)"},
        {"bool", R"({"format": {"class": "Bool"}})", "(BOOL, 8 bit, C Size: 8 bits)"},
        {"null class", R"({"format": {"class": null}})", missing},
        {"lower-case float", R"({"format": {"class": "float"}})", missing},
        {"integer without type", R"({"format": {"class": "Integer", "params": [null, null]}})", missing},
        {"integer without params", R"({"format": {"class": "Integer", "type": "S8"}})", missing},
        {"u8", R"({"format": {"class": "Integer", "type": "U8", "params": [[0.5], [128]]}})",
         "(UNSIGNED, 8 bit, C Size: 8 bits Scales: [0.5] Zeros: [128] Quantizer: UNIFORM)"},
        {"per channel, empty zeros", R"({"format": {"class": "integer", "type": "S8", "params": [[0.5, 0.25], []]}})",
         "(SIGNED, 8 bit, C Size: 8 bits Scales[0:2]: 0.5,0.25 Zeros[0:2]: 0,0 Quantizer: UNIFORM)"},
        {"S32 unit scale is plain", R"({"format": {"class": "Integer", "type": "S32", "params": [[1.0], [0]]}})", "(SIGNED, 32 bit, C Size: 32 bits)"},
        {"S32 unit scale, empty zeros", R"({"format": {"class": "Integer", "type": "S32", "params": [[1.0], []]}})", "(SIGNED, 32 bit, C Size: 32 bits)"},
        {"S32 numeric match", R"({"format": {"class": "Integer", "type": "S32", "params": [[1], [0.0]]}})", "(SIGNED, 32 bit, C Size: 32 bits)"},
        {"S16 unit scale stays quantised", R"({"format": {"class": "Integer", "type": "S16", "params": [[1.0], [0]]}})",
         "(SIGNED, 16 bit, C Size: 16 bits Scales: [1.0] Zeros: [0] Quantizer: UNIFORM)"},
        {"plain s8", R"({"format": {"class": "Integer", "type": "S8", "params": [null, null]}})", "(SIGNED, 8 bit, C Size: 8 bits)"},
        {"U64 keeps 64 bits", R"({"format": {"class": "Integer", "type": "U64", "params": [null, null]}})", "(UNSIGNED, 64 bit, C Size: 64 bits)"},
        {"fxp", R"({"format": {"class": "fxp", "type": "S16", "params": [8, 7, 1]}})",
         "(SIGNED, 16 bit, C Size: 16 bits Scales: [0.0078125] Zeros: [0] Quantizer: UNIFORM)"},
        {"fxp n=0", R"({"format": {"class": "fxp", "type": "S8", "params": [8, 0, 1]}})",
         "(SIGNED, 8 bit, C Size: 8 bits Scales: [1.0] Zeros: [0] Quantizer: UNIFORM)"},
        {"fxp two params", R"({"format": {"class": "fxp", "type": "S16", "params": [8, 7]}})", "!ConfigurationError: Invalid quantization parameters"},
        {"not a map", R"([1, 2])", "!ConfigurationError: Invalid quantization file."},
        {"no format", R"({"fmt": {}})", "!ConfigurationError: Invalid quantization file."},
        {"format not a map", R"({"format": "Float"})", "!ConfigurationError: Invalid quantization file."},
        {"empty lists", R"({"format": {"class": "Integer", "type": "S8", "params": [[], []]}})",
         "!AssertionError: Setting scale, zero, and quantizer must be set at the same time"},
        {"integer scale", R"({"format": {"class": "Integer", "type": "S16", "params": [[1], [0]]}})", "!AssertionError: Scale type of 1 is int"},
        {"lengths differ", R"({"format": {"class": "Integer", "type": "S8", "params": [[0.5, 0.25], [1, 2, 3]]}})",
         "!AssertionError: Scale and zero point size must match: 2 != 3"},
        {"zero out of range", R"({"format": {"class": "Integer", "type": "U8", "params": [[0.5], [300]]}})",
         "!AssertionError: Value of zero not correct: [300]"},
        {"float zero point", R"({"format": {"class": "Integer", "type": "S8", "params": [[0.5], [3.0]]}})",
         "!AssertionError: Value of zero not correct: [3.0]"},
        {"4-bit float zero points", R"({"format": {"class": "Integer", "type": "S4", "params": [[0.5, 0.25], [2.7, -2.7]]}})",
         "(SIGNED, 4 bit, C Size: 4 bits Scales[0:2]: 0.5,0.25 Zeros[0:2]: 2,-2 Quantizer: UNIFORM)"},
        {"text zero point", R"({"format": {"class": "Integer", "type": "S8", "params": [[0.5], ["x"]]}})",
         "!AssertionError: Value of zero not correct: [\"x\"]"},
        // Malformed user descriptions: configuration errors that say what is wrong.
        {"unknown storage word", R"({"format": {"class": "Integer", "type": "u8", "params": [null, null]}})",
         "!ConfigurationError: Invalid quantization parameters: unknown storage type 'u8' (expected one of U1, S1, U2, S2, U4, S4, U8, S8, U16, S16, U24, S24, U32, S32, U64, S64)"},
        {"params not two lists", R"({"format": {"class": "Integer", "type": "S8", "params": [0.5, 3]}})",
         "!ConfigurationError: Invalid quantization parameters: expected [null, null] or [scales, zero points], got [0.5,3]"},
        {"params three lists", R"({"format": {"class": "Integer", "type": "S8", "params": [[0.5], [0], []]}})",
         "!ConfigurationError: Invalid quantization parameters: expected [null, null] or [scales, zero points], got [[0.5],[0],[]]"},
        {"fxp n not a number", R"({"format": {"class": "fxp", "type": "S8", "params": [8, "seven", 1]}})",
         "!ConfigurationError: Invalid quantization parameters: the number of fractional bits must be a number, got seven"},
        {"params checked before the storage word", R"({"format": {"class": "fxp", "type": "bogus", "params": [8]}})",
         "!ConfigurationError: Invalid quantization parameters"},
    };
    for (const auto& c : cases) {
        // The text behind the returned handle is compared, so the shared float32 object and a new
        // equal one would look alike here; the checks after the loop compare addresses.
        EXPECT_EQ(outcome([&] { return AIFormat::build_from_json_v2(json::parse(c.record))->str(); }), c.expected) << c.name;
    }
    EXPECT_EQ(AIFormat::build_from_json_v2(json::parse(R"({"format": {}})")).get(), AIFormat::get_default_float32().get());
    EXPECT_EQ(AIFormat::build_from_json_v2(json::parse(R"({"format": {"class": "Float"}})")).get(),
              AIFormat::get_default_float32().get());
    // The exact text the driver shows for a configuration error.
    try {
        AIFormat::build_from_json_v2(json::parse(R"([])"));
        // Reached if nothing is thrown, which would otherwise let the test pass without checking
        // the text.
        FAIL();
    } catch (const ConfigurationError& e) {
        EXPECT_EQ(e.str(), "E011(ConfigurationError): Invalid quantization file.");
    }
}

TEST(AIFormatJson, ExportRecordIsNewEachCall) {
    const AIFormat f = quant(FT::SIGNED, 8, {0.5}, {0});
    json a = f.to_ir();
    const json b = f.to_ir();
    EXPECT_EQ(a, b);
    // Compares the serialised text, so the order of the entries is pinned along with their values.
    EXPECT_EQ(a.dump(),
              R"({"this_type":"FORMAT","format_type":"SIGNED","bit_size":8,"quantizer_type":"UNIFORM","scale":[0.5],"zero":[0]})");
    a["bit_size"] = 4;  // a new record: the format is untouched
    // Asks the format again, because a record that shared state with it would now show 4.
    EXPECT_EQ(f.to_ir()["bit_size"], 8);
    EXPECT_EQ(quant(FT::SIGNED, 1, {2.0}, {-0.5}).to_ir()["zero"].dump(), "[-0.5]");
    // Parts that are not set are left out of the record rather than written as null.
    EXPECT_EQ(AIFormat::get_default_float32()->to_ir().dump(),
              R"({"this_type":"FORMAT","format_type":"FLOAT","bit_size":32})");
}
