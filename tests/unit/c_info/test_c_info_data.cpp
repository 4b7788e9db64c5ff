/*
 * Loads a c_info JSON fixture into CInfoData and checks that the typed records and the JSON
 * document behind them agree after loading, patching, saving and from_written. The fixture is also
 * parsed by read_json, without the reader under test, and serves as the reference, so a change to
 * the fixture can alter expected values such as the MACC sum. Files are written only inside a
 * TestFolder, which has to stay in scope for as long as its paths are used. The last part holds
 * OldSchoolCInfoAdapter::buffer_by_id against a plain scan of the same document.
 */
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "utilities/c_info/c_info_data.hpp"
#include "utilities/general_utilities.hpp"
#include "utilities/c_info/old_school_adapter.hpp"
#include "utilities/json_schema_validator.hpp"

using namespace corvane;
using namespace corvane::c_info;
namespace fs = std::filesystem;

namespace {

// The two directory macros must be defined by the build; these constants are read-only inputs, and
// tests write elsewhere.
const fs::path kFixture = fs::path(CORVANE_FIXTURES_DIR) / "c_info" / "network_c_info.json";
const fs::path kSchema = fs::path(CORVANE_SOURCE_DIR) / "schemas" / "c_info.schema.json";

// Uses the JSON library alone, so its result can stand as a reference for CInfoData. A file that
// cannot be opened leaves nothing to parse, and parse throws, which ends the calling test.
Json read_json(const fs::path& p) {
    std::ifstream in(p);
    return Json::parse(in);
}

// A folder of its own for the calling test, removed when the test ends.
class TestFolder {
public:
    // Two random numbers in the name keep tests that run at the same moment in separate folders.
    TestFolder() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("corvane_c_info_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    // The error_code overload reports a failed removal without throwing, as a destructor must not
    // throw; the folder is then left behind.
    ~TestFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Gives a reference to the member, not a copy, so "const fs::path& dir = tmp" stays valid only
    // while the TestFolder lives.
    operator const fs::path&() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

}  // namespace

TEST(CInfoData, RoundTripKeepsEveryMemberAndItsOrder) {
    const Json original = read_json(kFixture);
    const CInfoData data = CInfoData::load(kFixture);
    // Comparing the dumped text makes the member order and the written form of numbers count, so 7
    // and 7.0 differ.
    EXPECT_EQ(data.to_json().dump(2), original.dump(2));

    const TestFolder tmp;
    const fs::path out = tmp / "again_c_info.json";
    data.save(out);
    EXPECT_EQ(read_json(out).dump(2), original.dump(2));
    // Nothing named like the target plus ".tmp" may remain beside it once save has returned.
    EXPECT_FALSE(fs::exists(out.string() + ".tmp"));
}

TEST(CInfoData, RecordsAreLinkedAndWriteIntoTheDocument) {
    CInfoData data = CInfoData::load(kFixture);
    Graph& g = data.main_graph();
    // The graph's total is 48672, written as its two parts.
    EXPECT_EQ(g.get_macc(), 43264 + 5408);
    // ASSERT stops the test here, because the next line indexes the first scratch.
    ASSERT_EQ(g.nodes[0].scratchs.size(), 1u);
    EXPECT_EQ(g.nodes[0].scratchs[0]->name(), "conv2d_0_scratch0");
    // The link is the address of the element in data.buffers, so whatever reallocates that vector
    // leaves the edge pointing at freed memory.
    EXPECT_EQ(g.edges[0].buffer, &data.buffers[1]);
    EXPECT_EQ(g.get_node_by_mid("2")->name, "dense_1");
    EXPECT_EQ(data.environment.get_network_signature(), "0x3a2f9c41");

    // A patch written through a record's json_data shows in the document it was read from.
    (*g.get_node_by_name("conv2d_0")->json_data)[EpochNode::get_exec_time_kw()] =
        Json{{"duration_ms", 1.0}};
    (*data.environment.json_data)[Environment::get_device_kw()] = "board";
    EXPECT_EQ(data.document()["graphs"][0]["nodes"][0]["exec_time"]["duration_ms"], 1.0);
    EXPECT_EQ(data.document()["environment"]["device"], "board");
}

TEST(CInfoData, UnknownTopLevelMembersSurviveAndBrokenFilesAreRefusedByName) {
    Json doc = read_json(kFixture);
    doc["vendor_notes"] = "kept";
    const CInfoData data = CInfoData::from_json(doc);
    EXPECT_EQ(data.to_json()["vendor_notes"], "kept");

    const TestFolder tmp;
    const fs::path& dir = tmp;
    // One case for each stage that can fail: text that does not parse, a root that is no object, a
    // link to a buffer id nobody holds, and a node without subgraph_nodes. EpochNode::parse_dict
    // reports the last as a KeyError, but load must give a ValueError that carries the file name.
    const std::pair<std::string, std::string> broken[] = {
        {"truncated.json", R"({"graphs": [)"},
        {"array.json", "[1, 2]"},
        {"bad_buffer.json", R"({"buffers": [], "graphs": [{"inputs": [9], "nodes": []}]})"},
        {"no_subnodes.json", R"({"buffers": [], "graphs": [{"nodes": [{"name": "x"}]}]})"},
    };
    for (const auto& [name, text] : broken) {
        // The stream is a temporary, destroyed at the end of the statement, so the text is flushed
        // and the file closed before load opens it.
        std::ofstream(dir / name) << text;
        try {
            CInfoData::load(dir / name);
            // ADD_FAILURE records the failure and lets the loop go on to the next file, where FAIL
            // would leave the test.
            ADD_FAILURE() << name << " was accepted";
        } catch (const ValueError& e) {
            EXPECT_NE(e.str().find(name), std::string::npos) << e.str();
        }
    }
    // Reads a file the loop above has written, to check that the cause appears in the message
    // along with the name.
    try {
        CInfoData::load(dir / "bad_buffer.json");
    } catch (const ValueError& e) {
        EXPECT_NE(e.str().find("Cannot find buffer with ID = 9"), std::string::npos);
    }
    EXPECT_THROW(CInfoData::load(dir / "missing.json"), ValueError);
}

// Each record array of the document: read in order, null or absent reads as none, and any other
// type is refused naming the member.
TEST(CInfoData, RecordArraysAreReadInOrderAndRefusedByNameWhenNoArray) {
    const Json original = read_json(kFixture);
    struct Case {
        const char* key;
        // Lambdas without captures convert to plain function pointers, so vectors of different
        // record types fit in one table.
        std::size_t (*count)(const CInfoData&);
    };
    const Case cases[] = {
        {"buffers", [](const CInfoData& d) { return d.buffers.size(); }},
        {"graphs", [](const CInfoData& d) { return d.graphs.size(); }},
        {"power_estimates", [](const CInfoData& d) { return d.power_estimates.size(); }},
        {"validation", [](const CInfoData& d) { return d.validation.size(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // The document is const, so operator[] cannot add a missing key: the fixture has to hold
        // all four members, though their value may be null.
        const std::size_t expected = original[c.key].is_array() ? original[c.key].size() : 0u;
        EXPECT_EQ(c.count(CInfoData::from_json(original)), expected);

        Json doc = original;
        // An empty object holds no records either, yet it must be refused for its type and not
        // read as an empty list.
        doc[c.key] = Json::object();
        try {
            CInfoData::from_json(doc);
            ADD_FAILURE() << "an object as " << c.key << " was accepted";
        } catch (const ValueError& e) {
            // The whole text is compared; from_json knows no file, so no file name appears in it.
            EXPECT_EQ(e.str(), std::string("\"") + c.key + "\" must be an array, got object");
        }

        // A graph refers to the buffers, so those stay; every other array may be null or absent.
        if (std::string(c.key) == "buffers") continue;
        doc[c.key] = nullptr;
        EXPECT_EQ(c.count(CInfoData::from_json(doc)), 0u);
        doc.erase(c.key);
        EXPECT_EQ(c.count(CInfoData::from_json(doc)), 0u);
    }
    const CInfoData data = CInfoData::from_json(original);
    ASSERT_EQ(data.buffers.size(), original["buffers"].size());
    // Comparing names index by index shows that the order was kept, which the counts above cannot.
    for (std::size_t i = 0; i < data.buffers.size(); ++i)
        EXPECT_EQ(data.buffers[i].to_json()["name"], original["buffers"][i]["name"]) << i;
}

// A value with the kind of every number spelled out: == takes 7 and 7u for the same.
std::string typed(const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: {
            std::string out = "{";
            for (auto it = v.begin(); it != v.end(); ++it) out += it.key() + ":" + typed(*it) + ",";
            return out + "}";
        }
        case Json::value_t::array: {
            std::string out = "[";
            for (const auto& e : v) out += typed(e) + ",";
            return out + "]";
        }
        case Json::value_t::number_integer: return "i" + v.dump();
        case Json::value_t::number_unsigned: return "u" + v.dump();
        // The library dumps NaN and infinity as null, so a non-finite value still held as a float
        // shows as "fnull", while a null read from a file shows as "null".
        case Json::value_t::number_float: return "f" + v.dump();
        default: return v.dump();
    }
}

// The document a run has just written is taken as the file reads back, without parsing it:
// numbers of every kind, values that are not finite, nesting, and the errors with the file's name.
TEST(CInfoData, AWrittenDocumentReadsAsTheFileDoes) {
    Json doc = read_json(kFixture);
    // Values whose kind in memory can differ from the kind read back. A signed 7 is written as "7"
    // and parsed as unsigned, -3 stays signed, and 2.0 must remain a float. from_written has to
    // make the same changes at any depth.
    doc["vendor_notes"] = Json{{"minus", -3},
                               {"plus", std::int64_t{7}},
                               {"zero", std::int64_t{0}},
                               {"huge", std::numeric_limits<std::uint64_t>::max()},
                               {"tenth", 0.1},
                               {"whole", 2.0},
                               {"nan", std::numeric_limits<double>::quiet_NaN()},
                               {"inf", -std::numeric_limits<double>::infinity()},
                               {"nested", Json::array({Json{{"a", std::int64_t{1}}}, Json::array({2, -2.5})})}};
    doc["buffers"][0]["size"] = std::int64_t{4};  // inside a record the reader keeps
    // Guards the premise: were 7 already stored as unsigned, the comparison below would no longer
    // exercise the conversion.
    ASSERT_TRUE(doc["vendor_notes"]["plus"].is_number_integer());
    const TestFolder tmp;
    const fs::path file = tmp / "network_c_info.json";
    gu::save_to_json(doc, file, 2);
    const CInfoData read = CInfoData::load(file);
    // The path is passed along with the document so that errors can name the file, as the broken
    // cases below check.
    const CInfoData taken = CInfoData::from_written(file, doc);
    EXPECT_EQ(typed(taken.document()), typed(read.document()));
    EXPECT_EQ(typed(taken.to_json()), typed(read.to_json()));
    EXPECT_EQ(taken.buffers.size(), read.buffers.size());

    const std::pair<std::string, Json> broken[] = {
        {"array.json", Json::array({1, 2})},
        {"bad_buffer.json", Json::parse(R"({"buffers": [], "graphs": [{"inputs": [9], "nodes": []}]})")},
    };
    for (const auto& [name, bad] : broken) {
        gu::save_to_json(bad, tmp / name, 2);
        // Both start empty, so a call that fails to throw is noticed: an empty from_file contains
        // no name, and an empty from_document differs from from_file.
        std::string from_file, from_document;
        try {
            CInfoData::load(tmp / name);
        } catch (const ValueError& e) {
            from_file = e.str();
        }
        try {
            CInfoData::from_written(tmp / name, bad);
        } catch (const ValueError& e) {
            from_document = e.str();
        }
        EXPECT_NE(from_file.find(name), std::string::npos) << from_file;
        EXPECT_EQ(from_document, from_file);
    }
}

TEST(CInfoData, SchemaAcceptsWrittenDocuments) {
    const JsonSchemaValidator schema(kSchema);
    const TestFolder tmp;
    const fs::path& dir = tmp;
    CInfoData::load(kFixture).save(dir / "full_c_info.json");
    // A default-constructed CInfoData must also write a document that the schema accepts.
    CInfoData().save(dir / "empty_c_info.json");
    EXPECT_NO_THROW(schema.validate(dir / "full_c_info.json"));
    EXPECT_NO_THROW(schema.validate(dir / "empty_c_info.json"));
    // And refuses a document whose node kind is unknown, naming where.
    Json bad = read_json(kFixture);
    // Node 1 of graph 0 is changed, and the error must give exactly that path together with the
    // refused value.
    bad["graphs"][0]["nodes"][1]["mapping"] = "NODE_XYZ";
    try {
        schema.validate(bad);
        FAIL() << "expected SyntaxError";
    } catch (const SyntaxError& e) {
        EXPECT_NE(e.str().find("in ['graphs', 0, 'nodes', 1, 'mapping'] ('NODE_XYZ')"), std::string::npos)
            << e.str();
    }
}

// Buffer lookups by id of the older buffer-list view of the deployment info.
namespace {

// The reference: the first buffer whose id equals, as JSON values compare.
const Json* scan_by_id(const Json& doc, const Json& id) {
    for (const auto& b : doc.at("buffers"))
        if (b.is_object() && b.contains("id") && b.at("id") == id) return &b;
    return nullptr;
}

// Each lookup finds the same buffer (the same object, not an equal one) as the scan, over ids
// of every kind: repeated ids (first wins), strings, unsigned, fractions, buffers without one.
TEST(CInfoOldSchoolAdapter, BufferByIdAnswersAsTheScan) {
    const Json plain = Json::parse(R"({"buffers": [
        {"name": "a", "id": 0}, {"name": "b", "id": 1}, {"name": "b2", "id": 1}, {"name": "noid"},
        {"name": "s", "id": "2"}, {"name": "c", "id": 2}, 17, {"name": "neg", "id": -4}]})");
    Json with_fraction = plain;
    // Id 1.0 equals the earlier id 1, so "f" is never the answer, whereas 5.0 is the only id equal
    // to 5 and "g" must be found.
    with_fraction["buffers"].push_back(Json::parse(R"({"name": "f", "id": 1.0})"));
    with_fraction["buffers"].push_back(Json::parse(R"({"name": "g", "id": 5.0})"));
    Json with_unsigned = plain;
    with_unsigned["buffers"].push_back({{"name", "u"}, {"id", Json(3u)}});
    // The largest 64-bit unsigned value, which a signed 64-bit integer cannot hold.
    with_unsigned["buffers"].push_back({{"name", "big"}, {"id", Json(18446744073709551615ull)}});
    // Besides ids that are found, the list has some that match nothing: 1.5, 9, null, and true,
    // which does not equal the number 1.
    const std::vector<Json> ids = {Json(0),   Json(1),    Json(2),  Json("2"), Json(-4), Json(3u),
                                   Json(5),   Json(5.0),  Json(1.0), Json(1.5), Json(9), Json(),
                                   Json(18446744073709551615ull), Json(true)};
    for (const Json* doc : std::vector<const Json*>{&plain, &with_fraction, &with_unsigned}) {
        const OldSchoolCInfoAdapter a(*doc);
        for (const Json& id : ids) {
            SCOPED_TRACE(doc->at("buffers").back().dump() + " id " + id.dump());
            // Equal addresses require the adapter to answer with pointers into *doc, so the
            // document has to outlive the use of the result.
            EXPECT_EQ(a.buffer_by_id(id), scan_by_id(*doc, id));
        }
    }
    const OldSchoolCInfoAdapter a(plain);
    EXPECT_EQ(a.buffer_by_id(Json(1))->at("name"), "b");
    // The text "2" and the number 2 are different ids and lead to different buffers.
    EXPECT_EQ(a.buffer_by_id(Json("2"))->at("name"), "s");
    EXPECT_EQ(a.buffer_by_id(Json(2))->at("name"), "c");
    const OldSchoolCInfoAdapter f(with_fraction);
    EXPECT_EQ(f.buffer_by_id(Json(5))->at("name"), "g");  // 5 equals 5.0
    // A document without "buffers" answers nullptr, where scan_by_id would throw.
    EXPECT_EQ(OldSchoolCInfoAdapter(Json::object()).buffer_by_id(Json(0)), nullptr);
}

}  // namespace
