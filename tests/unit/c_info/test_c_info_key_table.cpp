/*
 * Checks KeyTable, which maps JSON keywords to record fields, and the records, buffer links and
 * size texts used with it. The row order of a table sets the order of the written members, and
 * AliasRecord gives one field two keywords to show which row wins in each direction. The link
 * tests run the indexed lookup and the plain search on the same buffers and expect equal pointers
 * and equal errors. Several tests compare whole dumped texts, so reordering rows or fields breaks
 * them.
 */
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "utilities/c_info/records.hpp"

using namespace corvane;
using namespace corvane::c_info;

namespace {

// A record with two keywords naming one field, to show write-twice / first-keyword rules.
constexpr std::array<KeyRow, 3> kAliasRows{{{"a", "alpha"}, {"b", "beta"}, {"a2", "alpha"}}};

class AliasRecord : public JsonRecord {
public:
    // Defaults are given by field name, not by keyword: alpha starts as null and beta as 0.
    AliasRecord() : JsonRecord(lut(), Json{{"alpha", nullptr}, {"beta", 0}}) {}
    static const KeyTable& lut() {
        // A function-local static is built on first use, so the table exists before the base
        // constructor receives it.
        static const KeyTable t(kAliasRows);
        return t;
    }
};

}  // namespace

TEST(KeyTable, ConstructionChecksEveryItemBeforeInserting) {
    try {
        // The good first pair does not help: one bad item makes the constructor throw. Here it is
        // the keyword, in the next case the field name.
        KeyTable bad(Json::parse(R"([["ok", "fine"], [5, "x"]])"));
        FAIL() << "expected AssertionError";
    } catch (const AssertionError& e) {
        EXPECT_EQ(e.str(), "5 should be a string");
    }
    try {
        KeyTable bad(Json::parse(R"([["k", 2.5]])"));
        FAIL() << "expected AssertionError";
    } catch (const AssertionError& e) {
        EXPECT_EQ(e.str(), "2.5 should be a string");
    }
    KeyTable empty(Json::array());
    AliasRecord r;
    // Only fields with a row are written, so an empty table gives an empty object even for a
    // record that has fields.
    EXPECT_EQ(empty.serialize_generic_object(r), Json::object());
}

TEST(KeyTable, LookUpsBothWays) {
    const KeyTable& t = AliasRecord::lut();
    EXPECT_EQ(t.get_field_name("a2"), "alpha");
    // This direction takes keywords only, and a field name is an unknown key that throws. The
    // reverse lookup returns an empty optional instead.
    EXPECT_THROW(t.get_field_name("alpha"), KeyError);
    EXPECT_EQ(t.get_json_kw("alpha"), "a");  // first row wins
    EXPECT_FALSE(t.get_json_kw("gamma").has_value());
}

TEST(KeyTable, GenericFillSkipsOrRefusesExtraKeys) {
    const KeyTable& t = AliasRecord::lut();
    for (const char* not_object : {"null", "[1, 2]", "3", "\"text\""}) {
        AliasRecord r;
        // A value that is no object is ignored without an error, even though true asks for unknown
        // keys to be refused.
        t.parse_generic_dic(Json::parse(not_object), r, true);
        EXPECT_EQ(r.fields(), AliasRecord().fields()) << not_object;
    }
    AliasRecord r;
    // Without the last argument, the unknown "zz" is skipped and reading goes on.
    t.parse_generic_dic(Json::parse(R"({"b": null, "zz": 1, "a": 7, "a2": 9})"), r);
    EXPECT_TRUE(r.field("beta").is_null());  // null is stored, not skipped
    EXPECT_EQ(r.field("alpha"), 9);          // the last keyword naming a field wins

    AliasRecord strict;
    try {
        // Keys are handled in document order and nothing is rolled back, so a caller who catches
        // the error holds a partly filled record.
        t.parse_generic_dic(Json::parse(R"({"a": 1, "zz": 2, "b": 3})"), strict, true);
        FAIL() << "expected KeyError";
    } catch (const KeyError& e) {
        EXPECT_EQ(e.str(),
                  "Key zz is found in the original dict but not implemented (check schema "
                  "version vs. code)");
    }
    EXPECT_EQ(strict.field("alpha"), 1);  // set before the offending key
    EXPECT_EQ(strict.field("beta"), 0);   // after it: untouched
}

TEST(KeyTable, SerializeWritesEveryRowInTableOrder) {
    AliasRecord r;
    r.field("alpha") = "x";
    const Json out = AliasRecord::lut().serialize_generic_object(r);
    // alpha was set once but is written under both of its keywords.
    EXPECT_EQ(out.dump(), R"({"a":"x","b":0,"a2":"x"})");
}

TEST(FormatSize, UnitBoundsAndWidths) {
    // The number takes ten characters and the unit changes at 1024 and at 1048576: 1536 / 1024 =
    // 1.500 kB, while 1048575 still reads 1,023.999 kB. MB is the largest unit, so 1073741824000
    // gives 1,024,000.000 MB and outgrows the width. Negative sizes are printed as bytes.
    const std::pair<long long, std::string> cases[] = {
        {0, "         0  B"},
        {1023, "      1023  B"},
        {1024, "     1.000 kB"},
        {1536, "     1.500 kB"},
        {1048575, " 1,023.999 kB"},
        {1048576, "     1.000 MB"},
        {123456789, "   117.738 MB"},
        {5368709120LL, " 5,120.000 MB"},
        {1073741824000LL, "1,024,000.000 MB"},
        {-5, "        -5  B"},
    };
    for (const auto& [size, text] : cases) EXPECT_EQ(format_size(size), text) << size;
}

TEST(ResolveBufferLinks, OrderDuplicatesAndMissingIds) {
    std::vector<Buffer> lob(3);
    lob[0].field("buffer_id") = 4;
    lob[1].field("buffer_id") = 7;
    lob[2].field("buffer_id") = 4;  // same id again: never chosen
    // The result follows the order of the ids, not of the buffers, and repeats a pointer for a
    // repeated id.
    const auto got = resolve_buffer_links(Json::parse("[7, 4, 4]"), lob);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], &lob[1]);
    EXPECT_EQ(got[1], &lob[0]);
    EXPECT_EQ(got[2], &lob[0]);
    EXPECT_TRUE(resolve_buffer_links(Json::array(), lob).empty());
    try {
        resolve_buffer_links(Json::parse("[4, 9]"), lob);
        FAIL() << "expected ValueError";
    } catch (const ValueError& e) {
        EXPECT_EQ(e.str(), "Cannot find buffer with ID = 9");
    }
}

// The indexed form finds what the search finds, by JSON equality: the first buffer of an id,
// an unsigned or a whole float id equal to an integer one, ids of other kinds among the
// buffers, and the same error for the first id no buffer holds.
TEST(ResolveBufferLinks, TheIndexFindsWhatTheSearchFinds) {
    // Ids are kept as JSON text so that the parser decides the kind of each number, as it would
    // for a file.
    struct Case {
        const char* buffer_ids;
        const char* ids;
    } cases[] = {
        {"[4, 7, 4]", "[7, 4, 4]"},
        {"[4, 7, 4]", "[4, 9]"},
        {"[4, 7, 4]", "[9, 4.5]"},
        {"[4, 7, 4]", "[7.0, 4]"},       // a float id equal to an integer one
        {"[4.0, 4, 7]", "[4, 7]"},       // a float buffer id comes first
        {"[4, \"7\", 7]", "[\"7\", 7, 4]"},  // a string id among the buffers
        {"[4, 7, true]", "[true, 7]"},
        {"[18446744073709551615, 4]", "[18446744073709551615, 4]"},
        {"[4, 7]", "[]"},
        {"[4, 7]", "null"},
    };
    for (const Case& c : cases) {
        const Json buffer_ids = Json::parse(c.buffer_ids);
        std::vector<Buffer> lob(buffer_ids.size());
        for (std::size_t i = 0; i < lob.size(); ++i) lob[i].field("buffer_id") = buffer_ids[i];
        const Json ids = Json::parse(c.ids);
        // Turns either outcome into a pair of links and error text, so that both forms can be
        // compared even when they throw. Both runs use the same lob, which makes the pointers
        // comparable.
        auto run = [&](bool indexed) -> std::pair<std::vector<const Buffer*>, std::string> {
            try {
                return {indexed ? resolve_buffer_links(ids, lob, BufferIdIndex(lob)) : resolve_buffer_links(ids, lob), ""};
            } catch (const ValueError& e) {
                return {{}, e.str()};
            }
        };
        const auto searched = run(false);
        const auto indexed = run(true);
        EXPECT_EQ(indexed.first, searched.first) << c.buffer_ids << " " << c.ids;
        EXPECT_EQ(indexed.second, searched.second) << c.buffer_ids << " " << c.ids;
    }
    // The search's answers these cases rely on.
    std::vector<Buffer> lob(3);
    for (std::size_t i = 0; i < 3; ++i) lob[i].field("buffer_id") = Json::parse("[4.0, 4, 7]")[i];
    // 4.0 at index 0 equals the requested 4 and comes before the integer 4.
    EXPECT_EQ(resolve_buffer_links(Json::parse("[4]"), lob, BufferIdIndex(lob)).at(0), &lob[0]);
    lob[0].field("buffer_id") = 3;
    // Now that index 0 holds 3, the first id equal to 4.0 is the integer at index 1.
    EXPECT_EQ(resolve_buffer_links(Json::parse("[4.0]"), lob, BufferIdIndex(lob)).at(0), &lob[1]);
    try {
        // Both 9 and 8 are missing; the error names the one that comes first in the list.
        resolve_buffer_links(Json::parse("[4, 9, 8]"), lob, BufferIdIndex(lob));
        FAIL() << "expected ValueError";
    } catch (const ValueError& e) {
        EXPECT_EQ(e.str(), "Cannot find buffer with ID = 9");
    }
}

TEST(PlainRecords, JsonDataIsTheObjectReadAndExtraKeysStayThere) {
    Json doc = Json::parse(R"({"series": "pelmo7", "extra": 1, "io": 5, "weights": null})");
    Lavutin fp = Lavutin::parse_dict(doc);
    // The keyword "series" fills the field mcu_series: field() takes field names, the document
    // keywords.
    EXPECT_EQ(fp.field("mcu_series"), "pelmo7");
    EXPECT_EQ(fp.field("io_bytes"), 5);  // stored as given
    (*fp.json_data)["device"] = "board";
    EXPECT_EQ(doc["device"], "board");  // the write lands in the document
    EXPECT_EQ(fp.to_json().dump(),
              R"({"activations":null,"weights":null,"io":5,"kernel_flash":null,)"
              R"("kernel_ram":null,"series":"pelmo7","toolchain":null,)"
              R"("toolchain_flash":null,"toolchain_ram":null})");
    // A default record has an empty array for io, not null.
    EXPECT_EQ(Lavutin().to_json()["io"], Json::array());

    // "n_ops" is the field's name, while its keyword is "ops", so the 9 is not read and ops stays
    // null.
    const Likemex pe = Likemex::parse_dict(
        Json::parse(R"({"average_memory_power_mw": 1.5, "node_id": 3, "n_ops": 9})"));
    EXPECT_EQ(pe.to_json().dump(),
              R"({"node_id":3,"ops":null,"compute_cycles":null,"max_cycles":null,)"
              R"("average_ozmir_power_mw":null,"average_memory_power_mw":1.5})");
    const Likemex from_null = Likemex::parse_dict(Json());
    // A null document is kept as null and not replaced by an empty object.
    EXPECT_TRUE(from_null.json_data->is_null());
}

TEST(PlainRecords, FootprintRawDictTakesNamedValuesOnly) {
    // The input uses field names and the output keywords: toolchain_ram_bytes is written as
    // toolchain_ram.
    const Json raw = Lavutin::get_raw_dict(
        Json{{"toolchain_ram_bytes", 12}, {"activations_bytes", 1024}, {"io_bytes", {10, 20}}});
    EXPECT_EQ(raw.dump(),
              R"({"activations":1024,"weights":null,"io":[10,20],"kernel_flash":null,)"
              R"("kernel_ram":null,"series":null,"toolchain":null,"toolchain_flash":null,)"
              R"("toolchain_ram":12})");
    // A value not given is null here, even for io, whose default in a record is an empty array.
    EXPECT_TRUE(Lavutin::get_raw_dict(Json::object())["io"].is_null());
    // "io" is the keyword and not the field name io_bytes, so it is refused.
    EXPECT_THROW(Lavutin::get_raw_dict(Json{{"io", 1}}), TypeError);
}

TEST(PlainRecords, TextFormListsFieldsInDeclaredOrder) {
    Likemex pe;
    // The single quote inside the value makes the text form use double quotes around it. Null
    // fields print as None, and json_data comes last.
    pe.field("_node") = "n'1";
    EXPECT_EQ(pe.repr("Likemex"),
              "Likemex(_node=\"n'1\", n_ops=None, compute_cycles=None, max_cycles=None, "
              "accelerator_avg_pwr=None, memory_avg_pwr=None, json_data={})");
}
