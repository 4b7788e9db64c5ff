// Weight rendering: the bytes of parameter records, the binary word packing and the refusals.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "passes/middleend/rendering/params_renderer.hpp"
#include "utilities/nd_array.hpp"

using namespace corvane;

namespace {

// Builds small weight records in memory, renders them through ParamsRenderer and compares the
// resulting bytes, sizes, error texts and text files with values worked out by hand. A Record goes
// through array_of into the "params" map of an array; render_array adds "data" and "lut" to that
// map, and params and hex_of read them back as hex. Refusals are checked by message, and by the
// map still having no "data". The word packing behind binary weights is also called directly, so
// that its fill, bit order and grouping can be tested apart from the byte layout.
AIFormatPtr quant(int bits, std::vector<double> scale = {0.5}, std::vector<AIZeroPoint> zero = {0}) {
    return std::make_shared<const AIFormat>(AIFormatType::SIGNED, bits, std::move(scale), std::move(zero),
                                            AIQuantizerType::UNIFORM);
}
// By the usual affine rule, (q - zero) * scale, the two signed 1-bit codes give the two binary
// weights: q = 0 gives (0 + 0.5) * 2 = +1 and q = -1 gives (-1 + 0.5) * 2 = -1. This agrees with
// the packing below, where a set bit means -1.
AIFormatPtr binary() { return quant(1, {2.0}, {-0.5}); }

// The optional fields stand for keys that may be absent from the parameter map. The order of the
// fields matters, because the cases below fill them by position.
struct Record {
    NdArray values;
    AIFormatPtr fmt = quant(8);
    std::optional<std::int64_t> bits;
    std::optional<NdArray> lut;
    std::optional<NdArray> pre_pad;
    std::optional<std::int64_t> channels;
};

// Only fields that are set become keys, so the renderer meets a missing "bits" or "lut" rather
// than a null one. "elements" is taken from the values, which keeps the two in step even for an
// empty array.
std::shared_ptr<AIArray> array_of(const Record& r, const std::string& name = "w_array") {
    ValueMap rec;
    rec.insert_or_assign("values", Value(std::make_shared<NdArray>(r.values)));
    if (r.bits) rec.insert_or_assign("bits", Value(*r.bits));
    if (r.lut) rec.insert_or_assign("lut", Value(std::make_shared<NdArray>(*r.lut)));
    if (r.pre_pad) rec.insert_or_assign("pre_pad", Value(std::make_shared<NdArray>(*r.pre_pad)));
    if (r.channels) rec.insert_or_assign("channels", Value(*r.channels));
    return std::make_shared<AIArray>(name, ArrayAttributes{{"fmt", r.fmt},
                                                           {"elements", r.values.size()},
                                                           {"params", Value(std::move(rec))}});
}

// An empty list, the form "lut" has when there is no table, gives "[]"; a list with entries gives
// "list", which matches no expected text. Two digits per element fit only unsigned byte data: the
// s8 value -3 has to come back as fd.
std::string hex_of(const Value& v) {
    if (v.is_list()) return v.as_list().empty() ? "[]" : "list";
    std::string out;
    const NdArray& a = *v.as_array();
    for (std::int64_t i = 0; i < a.size(); ++i) out += fmt::format("{:02x}", a.get_int(i));
    return out;
}

const ValueMap& params(const AIArray& a) { return a.get_attribute("params").value().as_map(); }

// The positions in minus_at are flat indices. Everything else stays +1, so a case names just the
// bits that will be set.
NdArray ones_with(std::int64_t n, std::vector<std::int64_t> minus_at, DType dtype = DType::Float32) {
    NdArray a = NdArray::ones({n}, dtype);
    for (auto i : minus_at) a.set(i, -1.0);
    return a;
}

}  // namespace

TEST(ParamsRenderer, RendersTheBytesOfEachRecordKind) {
    // The codes 1, 2, 3 at 4 bits pack high nibble first: 0x12, then 0x30 with an empty low
    // nibble, then two zero bytes up to the alignment of 4.
    NdArray codes = NdArray::from_values<std::uint8_t>({1, 2, 3}, {1, 3});
    // Sixteen float entries take 64 bytes. With the 4 bytes of padded codes that makes the 68
    // returned for the codebook case, so the returned size covers the table as well as the data.
    NdArray lut16 = NdArray::arange(0.0, 16.0, 1.0, DType::Float32);
    // Two rows of 40 do not fit whole 32-bit words, so each row takes two words and the second row
    // starts on a new one: 2 * 2 * 4 = 16 bytes. Only the very first value is -1.
    NdArray bin = NdArray::ones({2, 40}, DType::Float32);
    bin.set(0, -1.0);
    struct Case {
        const char* what;
        Record record;
        std::string endianness;
        std::string data;
        std::string lut;
        std::int64_t size;
    };
    const std::vector<Case> cases = {
        {"three s8 values", {NdArray::from_values<std::int8_t>({1, 2, -3}, {3})}, "little", "0102fd00", "[]", 4},
        {"1.0 little", {NdArray::from_values<float>({1.0f}, {1}), AIFormat::get_default_float32()}, "little",
         "0000803f", "[]", 4},
        {"1.0 big", {NdArray::from_values<float>({1.0f}, {1}), AIFormat::get_default_float32()}, "big", "3f800000", "[]",
         4},
        {"int16 big", {NdArray::from_values<std::int16_t>({1, -2}, {2}), quant(16)}, "big", "0001fffe", "[]", 4},
        {"4-bit row", {codes, quant(8), 4}, "little", "12300000", "[]", 4},
        {"4-bit rows start a byte",
         {NdArray::from_values<std::uint8_t>({1, 2, 3, 1, 2, 3}, {2, 3}), quant(8), 4},
         "little",
         "12301230",
         "[]",
         4},
        {"codebook of 16", {codes, AIFormat::get_default_float32(), 4, lut16}, "little", "12300000",
         "000000000000803f" + std::string("00000040") + "00004040" + "00008040" + "0000a040" + "0000c040" + "0000e040" +
             "00000041" + "00001041" + "00002041" + "00003041" + "00004041" + "00005041" + "00006041" + "00007041",
         68},
        // Word of a group starting with -1 then +1: 0x80000000, then 0x00ffffff (8 values, 24 fill
        // bits); the second row again; little-endian words.
        {"binary (2, 40)", {bin, binary()}, "little", "00000080ffffff00" "00000000ffffff00", "[]", 16},
        {"pre-pad first", {NdArray::from_values<std::int8_t>({5, 6}, {1, 2}), quant(8), std::nullopt, std::nullopt,
                           NdArray::from_values<std::int8_t>({9}, {1, 1})},
         "little", "09050600", "[]", 4},
    };
    // One renderer serves all the cases, so a result must not depend on the array rendered before
    // it.
    ParamsRenderer pass;
    for (const Case& c : cases) {
        auto a = array_of(c.record);
        // The last argument is the alignment in bytes. Three s8 values give 3 bytes and one zero
        // byte of padding, hence a size of 4.
        EXPECT_EQ(pass.render_array(*a, c.endianness, 4), c.size) << c.what;
        EXPECT_EQ(hex_of(params(*a).at("data")), c.data) << c.what;
        EXPECT_EQ(hex_of(params(*a).at("lut")), c.lut) << c.what;
        // "values" stays as it was given.
        EXPECT_EQ(*params(*a).at("values").as_array(), c.record.values) << c.what;
    }
}

TEST(ParamsRenderer, RefusesWhatItCannotRender) {
    NdArray lut5 = NdArray::arange(0.0, 5.0, 1.0, DType::Float32);
    struct Case {
        Record record;
        std::string message;
    };
    // An empty message marks a record that must render. The 4-bit pair shows where the line runs:
    // an 8-bit format with "bits" of 4 is packed in the test above, while a format that is itself
    // 4 bits wide is refused here.
    const std::vector<Case> cases = {
        {{NdArray(DType::Int8, {0})}, "Rendering empty numpy array"},
        {{NdArray::from_values<std::int8_t>({1, 2}, {2}), quant(8), std::nullopt, std::nullopt, std::nullopt, 3},
         "Rendering inconsistent numpy array"},
        {{NdArray::from_values<double>({1.0}, {1}), AIFormat::get_default_float32()}, "Rendering float64 array"},
        {{NdArray::from_values<std::int8_t>({1}, {1}), quant(8), 2}, "bit size is 2"},
        {{NdArray::from_values<std::int8_t>({1}, {1}), quant(4)},
         "Unexpected format type to be rendered: " + quant(4)->str()},
        {{ones_with(3, {}), binary()}, ""},  // fine: all +1
        {{NdArray::from_values<float>({1.0f, 0.0f}, {2}), binary()}, "Unexpected value in binary weights 0.0"},
        // A table that is no codebook is refused rather than copied raw.
        {{NdArray::from_values<std::uint8_t>({1}, {1}), AIFormat::get_default_float32(), 8, lut5},
         "Unrecognised look-up table in the parameters of w_array: 5 entries of a codebook (16 or 256) expected"},
    };
    ParamsRenderer pass;
    for (const Case& c : cases) {
        auto a = array_of(c.record);
        try {
            pass.render_array(*a, "little", 4);
            // Reached only when nothing was thrown, so a record that should have been refused
            // fails here with its expected message shown.
            EXPECT_EQ(c.message, "");
        } catch (const AssertionError& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_FALSE(params(*a).contains("data")) << "a refused record is left as it was";
        }
    }
    // Values that are no numeric array.
    ValueMap rec;
    // A list in place of an array, with "elements" of 1 so that the record does not look empty.
    rec.insert_or_assign("values", Value(ValueList{Value(1)}));
    AIArray a("x_array", ArrayAttributes{{"fmt", quant(8)}, {"elements", 1}, {"params", Value(std::move(rec))}});
    try {
        pass.render_array(a, "little", 4);
        FAIL();
    } catch (const AssertionError& e) {
        EXPECT_STREQ(e.what(), "Values is not a numpy array");
    }
}

TEST(ParamsRenderer, ValidationFilesAreNamedInsideTheOutputFolder) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "corvane_rend_lcut";
    // The folder name is fixed, so files left by an earlier run must go first; otherwise they
    // could satisfy the checks below.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ParamsRenderer pass;
    // The file name drops the "_array" ending: dense_weights_array is written to
    // dense_weights.txt.
    auto dense = array_of({NdArray::from_values<std::int8_t>({3, -1}, {2})}, "dense_weights_array");
    pass.render_array(*dense, "little", 4, dir.string());
    std::ifstream f(dir / "dense_weights.txt");
    std::string line;
    std::getline(f, line);
    // The numbers are the stored codes, not scaled ones: with the scale of 0.5 from quant, 3 would
    // otherwise read 1.5.
    EXPECT_EQ(line, "3.000000, -1.000000");
    // Model tensor names hold separators: reduced to identifier characters, the file stays inside.
    auto odd = array_of({NdArray::from_values<std::int8_t>({1}, {1})}, "../seq/conv:0_array");
    pass.render_array(*odd, "little", 4, dir.string());
    // Each of the characters '.', '.' and '/' at the front becomes an underscore, then the second
    // '/' and the ':' do too, which gives ___seq_conv_0.
    EXPECT_TRUE(std::filesystem::exists(dir / "___seq_conv_0.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir.parent_path() / "seq"));
    auto bin = array_of({ones_with(3, {1}), binary()}, "b_array");
    pass.render_array(*bin, "little", 4, dir.string());
    std::ifstream fb(dir / "b.txt");
    std::getline(fb, line);
    // Binary weights are written as packed words. The values +1, -1, +1 give the bits 010, and 29
    // fill bits of 1 complete the word: 0101 1111 and so on, or 0x5fffffff.
    EXPECT_EQ(line, "0x5fffffff");
    std::filesystem::remove_all(dir);
}

TEST(PackBinary, WordsOfTheWorkedExamples) {
    struct Case {
        NdArray values;
        std::int64_t channels;
        int bits;
        bool pad;
        bool msb;
        std::vector<std::int64_t> words;
        std::vector<std::string> texts;
    };
    NdArray ten = ones_with(10, {8});
    // A -1 sets its bit and a +1 clears it. With pad the unused bits are ones, without it zeros;
    // msb puts the first value in the highest bit. For +1, -1, -1 in 8 bits this gives 01111111
    // (0x7f), 11111110 (0xfe), 01100000 (0x60) and 00000110 (0x6). With channels of 0 the values
    // form one run, cut only at word boundaries.
    const std::vector<Case> cases = {
        {ones_with(32, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
                        27, 28, 29, 30, 31}),
         0, 32, true, true, {-1}, {"0xffffffff"}},
        {ones_with(20, {}), 0, 32, true, true, {4095}, {"0xfff"}},
        {ones_with(3, {1, 2}), 0, 8, true, true, {127}, {"0x7f"}},
        {ones_with(3, {1, 2}), 0, 8, true, false, {-2}, {"0xfe"}},
        {ones_with(3, {1, 2}), 0, 8, false, true, {96}, {"0x60"}},
        {ones_with(3, {1, 2}), 0, 8, false, false, {6}, {"0x6"}},
        {ones_with(40, {0}), 0, 32, true, true, {-2147483648LL, 16777215}, {"0x80000000", "0xffffff"}},
        {ten, 0, 8, true, true, {0, -65}, {"0x0", "0xbf"}},
        {ones_with(16, {}), 0, 16, true, true, {0}, {"0x0"}},
        {ones_with(2, {0, 1}), 0, 64, true, true, {-1}, {"0xffffffffffffffff"}},
        // The rest after the last full group of 4 closes its own word.
        {ones_with(5, {4}), 4, 8, true, true, {15, -1}, {"0xf", "0xff"}},
        {ones_with(5, {4}), 4, 8, false, true, {0, -128}, {"0x0", "0x80"}},
    };
    ParamsRenderer pass;
    for (const Case& c : cases) {
        auto [words, texts] = pass._pack_binary(c.values, c.channels, c.bits, c.pad, c.msb);
        // The words are signed, so one with its top bit set reads as negative: 0xbf is 191 - 256 =
        // -65. The texts show the same bits unsigned and without leading zeros.
        EXPECT_EQ(words.to_int64s(), c.words) << c.texts.front();
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(static_cast<int>(words.itemsize()) * 8, c.bits);
    }
    try {
        // A width of 12 has no matching integer type among those used above (8, 16, 32 and 64
        // bits); the refusal carries an empty message.
        pass._pack_binary(ones_with(2, {}), 0, 12);
        FAIL();
    } catch (const AssertionError& e) {
        EXPECT_STREQ(e.what(), "");
    }
    try {
        // The number in the message follows the element type: the integer 2 prints as "2", while
        // the float case further up prints "0.0".
        pass._pack_binary(NdArray::from_values<std::int32_t>({1, 2}, {2}), 0);
        FAIL();
    } catch (const AssertionError& e) {
        EXPECT_STREQ(e.what(), "Unexpected value in binary weights 2");
    }
}
