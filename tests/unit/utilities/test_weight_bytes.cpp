/*
 * Checks the path from numeric arrays to the bytes and C words that hold them: byte order, padding
 * to an alignment, packing below eight bits, the signed-off header, pool records, hexadecimal rows
 * and one-bit words. Most tests run a table of inputs against results written out by hand, so a
 * changed layout shows up as a differing byte. Small helpers build the arrays and name the host's
 * byte order, which is what calls without an order are held to. The last test joins the
 * hexadecimal rows and the one-bit words into one C source and needs a C compiler on the host, or
 * it is skipped.
 */
#include "irs/helpers/weight_bytes.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"

namespace unity_test_weight_bytes {

using namespace corvane;
using namespace corvane::weight_bytes;

namespace {

using B = ByteStream;
using S = std::vector<std::string>;

// The default shape {-1} makes one dimension of whatever length the values have; tests that depend
// on rows pass a shape.
NdArray ints(std::vector<std::int64_t> v, DType t, NdShape shape = {-1}) {
    return NdArray::from_values(v, std::move(shape), t);
}
NdArray f64(std::vector<double> v) { return NdArray::from_values(v, {-1}, DType::Float64); }

const char* host() { return std::endian::native == std::endian::big ? "big" : "little"; }

}  // namespace

TEST(WeightBytes, ByteOrderAndAlignment) {
    for (std::int64_t n : {1, 2, 64}) EXPECT_TRUE(is_power_of_two(n)) << n;
    for (std::int64_t n : {0, 3, 6, 12, -4}) EXPECT_FALSE(is_power_of_two(n)) << n;
    EXPECT_EQ(_get_endianness(std::nullopt), host());
    EXPECT_EQ(_get_endianness("big"), "big");
    // Order names are case-sensitive, and an unknown one is refused rather than taken as the
    // host's.
    EXPECT_THROW(_get_endianness("BIG"), AssertionError);
    EXPECT_TRUE(has_same_endianness());
    EXPECT_TRUE(big_endianness("big"));
    EXPECT_EQ(big_endianness(), std::string(host()) == "big");

    struct Case { std::size_t len; std::int64_t alignment, added; };
    // The padding is what is missing to the next multiple: 10 bytes at alignment 4 get 2, while a
    // length that already fits, zero included, gets none.
    for (const auto& c : std::vector<Case>{{10, 4, 2}, {12, 4, 0}, {0, 4, 0}, {7, 1, 0}, {1, 8, 7}}) {
        // The 0xAA filling differs from the zeros expected as padding, so the two cannot be
        // confused.
        B s(c.len, 0xAA);
        EXPECT_EQ(bitstream_align(s, c.alignment), c.added);
        EXPECT_EQ(s.size(), c.len + static_cast<std::size_t>(c.added));
        for (std::size_t i = c.len; i < s.size(); ++i) EXPECT_EQ(s[i], 0);
    }
    B s(10, 1);
    // 6 is no power of two. The check comes before any byte is appended, so the stream keeps its
    // 10 bytes.
    EXPECT_THROW(bitstream_align(s, 6), AssertionError);
    EXPECT_EQ(s.size(), 10u);
}

TEST(WeightBytes, Serialisation) {
    const NdArray v16 = ints({1, 2}, DType::Int16);
    const NdArray before = v16;
    // One of the two orders differs from the host's, so one call has to swap bytes; the array must
    // still equal its earlier value afterwards.
    EXPECT_EQ(nparray_to_bytearray(v16, "big"), (B{0, 1, 0, 2}));
    EXPECT_EQ(nparray_to_bytearray(v16, "little"), (B{1, 0, 2, 0}));
    EXPECT_EQ(v16, before);
    EXPECT_EQ(nparray_to_bytearray(ints({1, 2, 3, 4}, DType::Int16, {2, 2}), "big"), (B{0, 1, 0, 2, 0, 3, 0, 4}));
    // Elements of one byte have nothing to swap, so both orders give the same stream.
    const NdArray v8 = ints({-1, 5}, DType::Int8);
    EXPECT_EQ(nparray_to_bytearray(v8, "big"), nparray_to_bytearray(v8, "little"));
    EXPECT_EQ(nparray_to_bytearray(NdArray::from_values<float>({1.0f}), "big"), (B{0x3F, 0x80, 0, 0}));
    EXPECT_THROW(nparray_to_bytearray(v16, "Little"), AssertionError);

    // Three elements of 4 bytes make 12, padded to 16 for alignment 8. The second result is the
    // length before padding, unlike the size from bitstream_emit_params, which includes it.
    const auto [stream, unpadded] = serialize_params(ints({1, 2, 3}, DType::Int32), 8, "little");
    EXPECT_EQ(stream.size(), 16u);
    EXPECT_EQ(unpadded, 12);
    EXPECT_EQ(stream, (B{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
    // No elements: neither the byte order nor the alignment is looked at.
    EXPECT_EQ(serialize_params(ints({}, DType::Int32), 3, "bad").second, 0);
}

TEST(WeightBytes, EmitParamsPacksSubByteRows) {
    struct Case {
        NdArray values;
        int bits;
        std::int64_t alignment;
        std::optional<std::string> order;
        B bytes;
    };
    // Codes are packed from the highest bit down: 5 and 3 at 3 bits are 101 and 011, giving
    // 10101100 = 0xAC. Negative codes keep their low bits, so -1 and 7 at 4 bits make 0xF7. Each
    // row starts on a new byte, which is why the 2 by 3 array needs four bytes where the flat one
    // packs into three plus padding.
    const std::vector<Case> cases = {
        {ints({1, 2, 3}, DType::Int8), 4, 4, {}, {0x12, 0x30, 0, 0}},
        {ints({1, 2, 3, 4, 5, 6}, DType::Int8, {2, 3}), 4, 4, {}, {0x12, 0x30, 0x45, 0x60}},  // rows byte-aligned
        {ints({1, 2, 3, 4, 5, 6}, DType::Int8), 4, 4, {}, {0x12, 0x34, 0x56, 0}},
        {ints({-1, 7, -8}, DType::Int8), 4, 4, {}, {0xF7, 0x80, 0, 0}},
        {ints({1, 0, 1, 1, 0, 0, 0, 0, 1}, DType::UInt8), 1, 4, {}, {0xB0, 0x80, 0, 0}},
        {ints({5, 3}, DType::UInt8), 3, 1, {}, {0xAC}},
        {ints({1, 2}, DType::Int16), 8, 4, "big", {0, 1, 0, 2}},  // 8 bits keep the element width
        {f64({1, 2, 3}), 4, 4, {}, {0x12, 0x30, 0, 0}},           // integral floats are codes too
    };
    for (const auto& c : cases) {
        const auto [stream, size] = bitstream_emit_params(c.values, c.bits, c.alignment, c.order);
        ASSERT_TRUE(stream.has_value());
        EXPECT_EQ(*stream, c.bytes) << c.bits;
        EXPECT_EQ(size, static_cast<std::int64_t>(c.bytes.size()));
    }
    EXPECT_EQ(bitstream_emit_params(nullptr).second, 0);
    // With no elements the result is no stream at all rather than an empty one, and neither the
    // alignment 3 nor the order "bad" is refused.
    const auto empty = bitstream_emit_params(ints({}, DType::Int8), 4, 3, "bad");
    EXPECT_FALSE(empty.first.has_value());
    EXPECT_EQ(empty.second, 0);
    // Floats are accepted only when integral: 0.5 has no code.
    EXPECT_THROW(bitstream_emit_params(f64({0.5}), 4), ValueError);
    EXPECT_THROW(bitstream_emit_params(ints({1}, DType::Int8), 0), ValueError);
    EXPECT_THROW(bitstream_emit_params(ints({1}, DType::Int8), 8, 6), AssertionError);
}

TEST(WeightBytes, SignOffAndPoolRecords) {
    for (const char* order : {"little", "big"}) {
        // The first eight bytes are room for the header and get overwritten; the payload is the
        // single byte 0x42 behind them.
        B s{9, 9, 9, 9, 9, 9, 9, 9, 0x42};
        const std::uint32_t crc = bytearray_signoff(s, std::string(order));
        const bool big = std::string(order) == "big";
        EXPECT_EQ(B(s.begin() + 4, s.begin() + 8), big ? (B{0xA1, 0xC0, 0x01, 0xA1}) : (B{0xA1, 0x01, 0xC0, 0xA1}));
        EXPECT_EQ(s[8], 0x42);
        // The checksum starts at byte 4, so it covers the four bytes checked above and the
        // payload, 5 bytes in all, but not its own field. Those four bytes must therefore be in
        // place before it is computed.
        EXPECT_EQ(crc, static_cast<std::uint32_t>(crc32(0L, s.data() + 4, 5)));
        // The word is rebuilt from single bytes in the order under test, so the comparison does
        // not depend on the host.
        const std::uint32_t stored = big ? (std::uint32_t{s[0]} << 24 | std::uint32_t{s[1]} << 16 | std::uint32_t{s[2]} << 8 | s[3])
                                         : (std::uint32_t{s[3]} << 24 | std::uint32_t{s[2]} << 16 | std::uint32_t{s[1]} << 8 | s[0]);
        EXPECT_EQ(stored, crc);
    }
    B eight(8, 1);
    // A stream that is header only is refused, and before anything is written to it.
    EXPECT_THROW(bytearray_signoff(eight), AssertionError);
    EXPECT_EQ(eight, B(8, 1));

    B data{1, 2, 3};
    const auto rec = emit_pool_buffer("pool0", 0, 128, 256, nlohmann::ordered_json::array(), 4, &data);
    std::vector<std::string> keys;
    for (const auto& [k, v] : rec.items()) keys.push_back(k);
    // The order of the keys is part of the result: an ordered_json object lists them as they were
    // inserted.
    EXPECT_EQ(keys, (S{"name", "pool_id", "pool_size", "pool_max_size", "alignment", "pool_prop", "buffer_data",
                       "buffer_offsets"}));
    EXPECT_EQ(rec["pool_size"], 128);
    EXPECT_EQ(rec["pool_max_size"], 256);
    const B& stored_data = rec["buffer_data"].get_binary();
    EXPECT_EQ(stored_data, data);  // no header: stored unchanged
    const auto bare = emit_pool_buffer("p", 1, 1, 1, nlohmann::ordered_json::array(), 8);
    // Without data the field is still present but null, and an empty property array is likewise
    // stored as null.
    EXPECT_TRUE(bare["buffer_data"].is_null());
    EXPECT_TRUE(bare["pool_prop"].is_null());
    const auto off = emit_pool_offset("b", 0, 16, 32);
    EXPECT_EQ(off.dump(), R"({"buffer_name":"b","start_offset":0,"offset":16,"size":32})");
}

TEST(WeightBytes, HexRows) {
    struct Case {
        B bytes;
        int pack, cols;
        std::string order;
        std::vector<S> rows;
    };
    // A short last word is filled with zero bytes after the data: a lone 5 in four bytes reads 0x5
    // in little order and 0x5000000 in big order. Zero or negative columns mean a single row, so
    // empty input gives one empty row there but no rows when a column count is set.
    const std::vector<Case> cases = {
        {{1, 2, 3, 4, 5}, 4, 0, "little", {{"0x4030201U", "0x5U"}}},
        {{1, 2, 3, 4, 5}, 4, 0, "big", {{"0x1020304U", "0x5000000U"}}},
        {{1, 2, 3}, 2, 0, "little", {{"0x201U", "0x3U"}}},
        {{0xff, 0}, 1, 0, "big", {{"0xffU", "0x0U"}}},
        {B(8, 0xff), 8, 0, "little", {{"0xffffffffffffffffU"}}},
        {{1, 2, 3, 4, 5}, 1, 2, "little", {{"0x1U", "0x2U"}, {"0x3U", "0x4U"}, {"0x5U"}}},
        {{1, 2}, 1, -1, "little", {{"0x1U", "0x2U"}}},
        {{}, 4, 0, "little", {{}}},
        {{}, 4, 3, "little", {}},
    };
    for (const auto& c : cases) {
        const B before = c.bytes;
        const HexRows r = bytearray_hexify(c.bytes, c.pack, c.cols, c.order);
        EXPECT_EQ(r.octects, c.rows);
        std::size_t n = 0;
        for (const auto& row : c.rows) n += row.size();
        EXPECT_EQ(r.count, static_cast<std::int64_t>(n));
        EXPECT_EQ(r.crc, 0u);
        EXPECT_EQ(c.bytes, before);
    }
    EXPECT_THROW(bytearray_hexify({1}, 3), AssertionError);
    // A word offset skips whole words instead of failing.
    EXPECT_EQ(bytearray_hexify({1, 2, 3, 4, 5}, 2, 0, "little", 2).octects, (std::vector<S>{{"0x403U", "0x5U"}}));
    // The offset counts bytes and must be a multiple of the word size; 1 would split a two-byte
    // word.
    EXPECT_THROW(bytearray_hexify({1, 2, 3, 4}, 2, 0, "little", 1), ValueError);
}

TEST(WeightBytes, OneBitPacking) {
    struct Case {
        std::vector<double> values;
        std::int64_t channels, pad;
        std::vector<std::uint32_t> words;
    };
    std::vector<double> v32(32, 1.0), v33(33, -1.0), v64(64, 1.0), v40(40, -1.0);
    v33[32] = -1.0;
    // A bit is 0 for values from zero up, -0.0 included, and 1 for the rest, NaN included; the
    // first value takes the highest bit. Each group of channels starts a new word, and pad fills
    // the unused bits. So 1, -1, 0, -0.5 give 0101, which is 0x50000000 with pad 0 and 0x5FFFFFFF
    // with pad 1.
    const std::vector<Case> cases = {
        {{1.0, -1.0, 0.0, -0.5}, 4, 0, {0x50000000u}},
        {{1.0, -1.0, 0.0, -0.5}, 4, 1, {0x5FFFFFFFu}},
        {v32, 32, 1, {0x00000000u}},
        {v33, 33, 0, {0xFFFFFFFFu, 0x80000000u}},
        {{-1, 1, -1, 1, -1, 1}, 3, 0, {0xA0000000u, 0x40000000u}},
        // The incomplete last group is kept, padded as any group's last word.
        {v64, 40, 1, {0x0u, 0x00FFFFFFu, 0x000000FFu}},
        {{-1, -1, -1}, 2, 0, {0xC0000000u, 0x80000000u}},
        {{std::nan(""), -0.0}, 2, 0, {0x80000000u}},
        {{}, 4, 1, {}},
    };
    for (const auto& c : cases) {
        const NdArray r = pack_data(f64(c.values), nullptr, c.channels, c.pad);
        EXPECT_EQ(r.dtype(), DType::UInt32);
        std::vector<std::uint32_t> got;
        for (auto w : r.to_int64s()) got.push_back(static_cast<std::uint32_t>(w));
        EXPECT_EQ(got, c.words) << c.values.size() << "/" << c.channels;
    }
    EXPECT_THROW(pack_data(f64(v40), nullptr, 0), ValueError);

    // A null format skips the format check, as in the cases above; a given one passes here with
    // one unsigned bit, a scale and a zero point.
    const AIFormat u1(AIFormatType::UNSIGNED, 1, {1.0}, {0}, AIQuantizerType::UNIFORM);
    EXPECT_NO_THROW(pack_data(f64({1}), &u1, 1));
    const AIFormat s8(AIFormatType::SIGNED, 8, {1.0}, {0}, AIQuantizerType::UNIFORM);
    const AIFormat u1_plain(AIFormatType::UNSIGNED, 8);  // no scale, no zero point
    for (const AIFormat* bad : {&s8, &u1_plain, AIFormat::get_default_float32().get()}) {
        try {
            pack_data(f64({1}), bad, 1);
            // Reached only if pack_data returns normally; without it a format wrongly accepted
            // would go unnoticed.
            ADD_FAILURE() << bad->str();
        } catch (const AssertionError& e) {
            EXPECT_EQ(e.message(), "Target format is " + bad->str());
        }
    }
}

// Hexadecimal words as the C writers emit them compile into C arrays of their width.
TEST(WeightBytes, HexWordsCompileAsC) {
    if (std::system("cc --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no host C compiler";
    // Thirteen bytes leave a short last word at widths 2, 4 and 8, and the run of 0xff gives words
    // with their top bit set.
    const B blob{1, 2, 3, 4, 5, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    std::string c = "#include <stdint.h>\n";
    const std::vector<std::pair<int, const char*>> widths = {{1, "uint8_t"}, {2, "uint16_t"}, {4, "uint32_t"}, {8, "uint64_t"}};
    for (const auto& [pack, type] : widths) {
        const HexRows r = bytearray_hexify(blob, pack, 3, "little");
        // The array is declared with r.count, so more words than counted are excess initialisers,
        // which -Werror turns into a failure. Doubled braces print as single ones.
        c += fmt::format("const {} w{}[{}] = {{\n", type, pack, r.count);
        for (const auto& row : r.octects) c += "  " + fmt::format("{}", fmt::join(row, ", ")) + ",\n";
        c += "};\n";
    }
    // Two channels split three values into the groups 01 and 1, giving the words 0x40000000 and
    // 0x80000000.
    const NdArray words = pack_data(f64({1, -1, -1}), nullptr, 2, 0);
    std::vector<std::string> texts;
    for (auto w : words.to_int64s()) texts.push_back(fmt::format("0x{:08x}", w));
    c += fmt::format("const uint32_t packed[] = {{{}}};\n", fmt::join(texts, ","));

    const auto dir = std::filesystem::path(CORVANE_BINARY_DIR) / "weight_bytes_compile";
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the source is completely
    // written before cc opens it.
    std::ofstream(dir / "words.c") << c;
    const std::string cmd = "cc -std=c99 -Wall -Wextra -Werror -c " + (dir / "words.c").string() + " -o " +
                            (dir / "words.o").string() + " > " + (dir / "cc.log").string() + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << c;
}

}  // namespace unity_test_weight_bytes
