// Tensor detail text of the report tables and the view on memory-pool records.
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/report/pool_buffers.hpp"
#include "irs/report/tensor_detail.hpp"
#include "unit/support/error_text.hpp"

using corvane::testing_support::message_of;
using json = nlohmann::ordered_json;

namespace {

// Builds a tensor record with its array description. The byte size is passed in and not derived
// from shape and bits, so a case has to give a fitting value itself.
json tensor(std::string name, json shape, std::string c_type, int bits, json scale, json zp,
            long long bytes = 3072, std::string pool = "activations") {
    json t = json::object();
    t["name"] = std::move(name);
    t["shape"] = std::move(shape);
    t["array"] = {{"c_type", c_type}, {"c_bits", bits},     {"c_size_in_byte", bytes},
                  {"scale", scale},   {"zp", zp},           {"mem_pool", pool}};
    return t;
}

TEST(ReportTensorDetail, FormsAndTypes) {
    // Scale and zero point are lists. With both filled the text gets a QLinear part; with both
    // empty, as for the weights below, that part is left out.
    const json in = tensor("conv2d_input", {32, 32, 3}, "s8", 8, {0.0078431377}, {-1});
    const json w = tensor("w", {3, 3, 8, 16}, "const s8", 8, json::array(), json::array(), 1152, "weights");
    // contents selects the form and n is an element count put before the type, where 0 leaves it
    // out. Shapes of one or three dimensions get a leading 1, a shape of four stays as it is, and
    // an empty shape is shown as 1. An unknown C type falls back to its bit count, so "xyz" with
    // 32 bits prints as 32. Names up to 30 characters stay whole; one of 31 is cut to its first
    // 18, two dots and its last 10, which is 30 again.
    struct Case {
        json t;
        const char* contents;
        long long n;
        const char* expect;
    } cases[] = {
        {in, "shape", 0, "int8(1x32x32x3)"},
        {in, "name+shape", 10, "'conv2d_input', 10 x int8(1x32x32x3)"},
        {in, "name+shape", 0, "'conv2d_input', int8(1x32x32x3)"},
        {in, "all", 0, "'conv2d_input', int8(1x32x32x3), 3,072 B (3.00 KiB), QLinear(0.007843138,-1,int8), activations"},
        {w, "all", 0, "'w', int8(3x3x8x16), 1,152 B (1.12 KiB), weights"},
        {tensor("e", json::array(), "float32", 32, json::array(), json::array(), 4), "all", 0,
         "'e', f32(1), 4 B, activations"},
        {tensor("u", {4}, "u8", 8, {0.5}, {128}, 4), "all", 0, "'u', uint8(1x4), 4 B, QLinear(0.500000000,128,uint8), activations"},
        {tensor("l", {4}, "lut_4_float32", 4, json::array(), json::array(), 2), "shape", 0, "c4(1x4)"},
        {tensor("b", {4}, "bool", 8, json::array(), json::array(), 4), "shape", 0, "bool8(1x4)"},
        {tensor("x", {2}, "xyz", 32, json::array(), json::array(), 8), "shape", 0, "32(1x2)"},
        // 16-bit integer tensors keep their quantisation; only 1-bit arrays are packed.
        {tensor("h", {8}, "s16", 16, {0.25}, {0}, 16), "all", 0, "'h', int16(1x8), 16 B, QLinear(0.250000000,0,int16), activations"},
        {tensor("h", {8}, "u16", 16, {0.25}, {3}, 16), "all", 0, "'h', uint16(1x8), 16 B, QLinear(0.250000000,3,uint16), activations"},
        {tensor("p", {64}, "s1", 1, {1.0}, {0}, 8), "all", 0, "'p', int1(1x64), 8 B, 1b-32bpacked, activations"},
        {tensor("abcdefghijklmnopqrstuvwxyz0123", {1}, "s8", 8, json::array(), json::array(), 1), "name+shape", 0,
         "'abcdefghijklmnopqrstuvwxyz0123', int8(1x1)"},
        {tensor("abcdefghijklmnopqrstuvwxyz01234", {1}, "s8", 8, json::array(), json::array(), 1), "name+shape", 0,
         "'abcdefghijklmnopqr..vwxyz01234', int8(1x1)"},
    };
    // The record is printed on failure, since the cases share this one check and carry no names.
    for (const auto& c : cases)
        EXPECT_EQ(corvane::_tensor_detail_to_str(c.t, c.contents, c.n), c.expect) << c.t.dump();
}

// Each form reads just the keys it prints, so a partial record is good enough for the shorter
// forms.
TEST(ReportTensorDetail, MissingKeysFailOnlyForTheFormThatNeedsThem) {
    json t = tensor("x", {2}, "s8", 8, {0.5}, json::array());
    t["array"].erase("mem_pool");
    t.erase("name");
    EXPECT_EQ(corvane::_tensor_detail_to_str(t, "shape"), "int8(1x2)");
    EXPECT_EQ(message_of<corvane::KeyError>([&] { corvane::_tensor_detail_to_str(t, "name+shape"); }), "'name'");
    t["name"] = "x";
    // There is a scale but no zero point to go with it. "mem_pool" is still missing too, so the
    // index error also shows that the quantisation part is built before the pool is read.
    EXPECT_EQ(message_of<corvane::IndexError>([&] { corvane::_tensor_detail_to_str(t); }), "list index out of range");
}

// Buffer "b" is listed in both pools to test which one wins. ram2 has null data, and the used size
// of 1000 is not the sum of the buffer sizes (16 + 8), so the two cannot be mixed up unnoticed.
json pools() {
    return json::parse(R"([
      {"name": "default_pool", "pool_id": 0, "buffer_data": [1,2,3,4,5,6,7,8,9,10], "used_size": 1000,
       "activation_alignment": 8, "buffer_offsets": [{"buffer_name": "a", "offset": 0, "size": 16},
                                                     {"buffer_name": "b", "offset": 16, "size": 8}]},
      {"name": "ram2", "pool_id": 1, "buffer_data": null, "used_size": 24, "activation_alignment": 4,
       "buffer_offsets": [{"buffer_name": "b", "offset": 4, "size": 8}, {"buffer_name": "c", "offset": 12, "size": 4}]}
    ])");
}

TEST(ReportPoolBuffers, SizesCountsAlignment) {
    corvane::PoolBuffers p(pools());
    EXPECT_EQ(p.count(), 2u);
    // The total adds up the used sizes: 1000 + 24.
    EXPECT_EQ(p.size(), 1024);
    EXPECT_EQ(p.sizes(), (std::vector<long long>{1000, 24}));
    EXPECT_EQ(p.size(1), 24);
    // An index list is answered in its own order and may repeat a pool.
    EXPECT_EQ(p.sizes(std::vector<std::size_t>{1, 0, 1}), (std::vector<long long>{24, 1000, 24}));
    // An empty index list selects no pool and gives 0; it does not mean all pools.
    EXPECT_EQ(p.size(std::vector<std::size_t>{}), 0);
    EXPECT_EQ(p.get_alignment("activation_alignment"), 4);
    // Valid indexes are 0 and 1. The assertion carries no text, hence the empty message.
    EXPECT_EQ(message_of<corvane::AssertionError>([&] { p.size(2); }), "");
    EXPECT_EQ(message_of<corvane::KeyError>([&] { p.get_alignment("data_alignment"); }), "'data_alignment'");

    corvane::PoolBuffers empty(json::array());
    EXPECT_EQ(empty.count(), 0u);
    EXPECT_EQ(empty.size(), 0);
    EXPECT_TRUE(empty.sizes().empty());
    // Without pools the key is never looked up, so even an unknown one gives 0 where the filled
    // view above raises a KeyError.
    EXPECT_EQ(empty.get_alignment("x"), 0);
    EXPECT_EQ(empty.to_dict().dump(), "{}");
    EXPECT_EQ(empty.get_pool_name("a"), "");
    EXPECT_TRUE(empty.get_buffer_desc("a").first.is_null());
}

TEST(ReportPoolBuffers, SerialisedMapCacheAndSearch) {
    corvane::PoolBuffers p(pools());
    // In the map "buffer_data" is replaced by its length, 10 here, and null data counts as 0.
    json& d = p.to_dict();
    EXPECT_EQ(d["default_pool"].dump(),
              R"({"pool_id":0,"buffer_data_size":10,"used_size":1000,"activation_alignment":8,"buffer_offsets":[{"buffer_name":"a","offset":0,"size":16},{"buffer_name":"b","offset":16,"size":8}]})");
    EXPECT_EQ(d["ram2"]["buffer_data_size"], 0);
    d["ram2"]["used_size"] = 7;
    // The map is built once and handed out by reference, so repeated calls return the same object
    // and an edit made through it stays.
    EXPECT_EQ(&p.to_dict(), &d);
    EXPECT_EQ(p.to_dict()["ram2"]["used_size"], 7);
    // Passing true rebuilds the map from the records, which discards the edit: 7 becomes 24 again.
    EXPECT_EQ(p.to_dict(true)["ram2"]["used_size"], 24);

    // The pool named "default_pool" is reported under a display name; other pools keep their own.
    EXPECT_EQ(p.get_pool_name("a"), "**default**");
    EXPECT_EQ(p.get_pool_name("b"), "**default**");  // first pool wins
    EXPECT_EQ(p.get_pool_name("c"), "ram2");
    EXPECT_EQ(p.get_pool_name("z"), "");
    auto [pool, entry] = p.get_buffer_desc("c");
    EXPECT_EQ(pool, "ram2");
    EXPECT_EQ(entry["offset"], 12);
    // A buffer that is not found gives null values instead of an exception.
    EXPECT_TRUE(p.get_buffer_desc("z").second.is_null());

    // Same name twice: first position, last record.
    json twice = json::parse(R"([{"name":"p","used_size":1,"buffer_offsets":[]},{"name":"q","used_size":2,"buffer_offsets":[]},
                                {"name":"p","used_size":3,"buffer_offsets":[]}])");
    // The map has one key per name, so "p" keeps its first place but takes the last record, with
    // used size 3. count() still counts the three records.
    corvane::PoolBuffers t(twice);
    EXPECT_EQ(t.to_dict().dump(), R"({"p":{"used_size":3,"buffer_offsets":[]},"q":{"used_size":2,"buffer_offsets":[]}})");
    EXPECT_EQ(t.count(), 3u);
}

// Lookups answer as a scan of the pools in order would, whatever records they meet: the first
// pool and entry listing a name win, a non-string name matches nothing, a record the scan
// cannot read fails only the lookups that reach it, and an edit through to_dict() is seen.
TEST(ReportPoolBuffers, LookupsAnswerAsTheScanInOrder) {
    // The records mix repeated names, a numeric name and, in ram3, an entry without a name. "c"
    // lies before that entry and "d" behind it.
    const json recs = json::parse(R"([
      {"name": "default_pool", "used_size": 8, "buffer_offsets": [{"buffer_name": "a", "offset": 0},
                                                                  {"buffer_name": 7, "offset": 4},
                                                                  {"buffer_name": "a", "offset": 99}]},
      {"name": "ram2", "used_size": 8, "buffer_offsets": [{"buffer_name": "a", "offset": 50},
                                                          {"buffer_name": "b", "offset": 2}]},
      {"name": "ram3", "used_size": 8, "buffer_offsets": [{"buffer_name": "c", "offset": 3}, {"offset": 9},
                                                          {"buffer_name": "d", "offset": 1}]},
      {"name": "ram4", "used_size": 8, "buffer_offsets": [{"buffer_name": "d", "offset": 5}]}
    ])");
    corvane::PoolBuffers p(recs);
    // The reference: a scan of every pool's entries, record by record.
    const auto scan = [&](const std::string& name) -> std::pair<json, json> {
        for (const auto& rec : recs)
            for (const auto& e : rec.at("buffer_offsets")) {
                // A missing name ends the scan with an error rather than being skipped, so later
                // entries and pools are never reached.
                if (!e.contains("buffer_name")) throw corvane::KeyError("'buffer_name'");
                // The number 7 and the string "7" are different json values, so the numeric entry
                // matches no lookup.
                if (e.at("buffer_name") == name)
                    return {rec.at("name") == "default_pool" ? json("**default**") : rec.at("name"), e};
            }
        return {json(), json()};
    };
    for (const std::string name : {"a", "b", "c"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(p.get_buffer_desc(name), scan(name));
    }
    EXPECT_EQ(p.get_buffer_desc("a").second["offset"], 0);
    EXPECT_EQ(p.get_buffer_desc("b").first, "ram2");
    // "d" and "7" lie past the entry without a name (or match nothing): the scan fails there.
    for (const std::string name : {"d", "7", "zz"}) {
        // ram4 also lists "d", but answering from there would mean that the unreadable entry in
        // ram3 had been passed over.
        SCOPED_TRACE(name);
        EXPECT_EQ(message_of<corvane::KeyError>([&] { scan(name); }), "'buffer_name'");
        EXPECT_EQ(message_of<corvane::KeyError>([&] { p.get_buffer_desc(name); }), "'buffer_name'");
        EXPECT_EQ(message_of<corvane::KeyError>([&] { p.get_pool_name(name); }), "'buffer_name'");
    }
    // A pool without a buffer list is an error too, and not an empty pool.
    EXPECT_EQ(message_of<corvane::KeyError>([&] {
                  corvane::PoolBuffers(json::parse(R"([{"name": "x", "used_size": 1}])")).get_pool_name("a");
              }),
              "'buffer_offsets'");

    // An edit through the map is seen by the next lookup, and a copy answers from its own map.
    json& d = p.to_dict();
    // After the rename the next "a" in scan order is the second one in the same pool, at offset
    // 99, ahead of the one in ram2 at 50.
    d["default_pool"]["buffer_offsets"][0]["buffer_name"] = "e";
    // Removing the entry without a name makes "d" in ram3 reachable, and it wins over the one in
    // ram4.
    d["ram3"]["buffer_offsets"].erase(1);
    EXPECT_EQ(p.get_buffer_desc("a").second["offset"], 99);
    EXPECT_EQ(p.get_buffer_desc("e").second["offset"], 0);
    EXPECT_EQ(p.get_buffer_desc("d").first, "ram3");
    corvane::PoolBuffers copy = p;
    // Since the removal, index 1 is "d". The copy has to keep answering 1 while the original
    // answers 77, so a lookup must not depend on data that belongs to the object it was copied
    // from.
    p.to_dict()["ram3"]["buffer_offsets"][1]["offset"] = 77;
    EXPECT_EQ(copy.get_buffer_desc("d").second["offset"], 1);
    EXPECT_EQ(p.get_buffer_desc("d").second["offset"], 77);
    // The same holds for a move: the new object answers from the map it took over, edits included.
    // copy is not used afterwards.
    corvane::PoolBuffers moved = std::move(copy);
    EXPECT_EQ(moved.get_buffer_desc("d").second["offset"], 1);
}

}  // namespace
