// The description's initial parts, its shape records and the hex dump the golden files use.
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/c_conf_layout.hpp"

using namespace corvane;
using json = nlohmann::ordered_json;

// Checks the initial state of the network description, its text dump and its shape records. The
// first test reads the description from a fresh Solution, so later code can fill its parts without
// creating them. The others give c_conf hand-made values and compare exact text, because key order
// and spacing are part of the expected output.
TEST(CConfLayout, SolutionHandsOutEveryPartInItsInitialForm) {
    Solution solution;
    const json& conf = solution.get_c_config();
    for (auto label : {labels::TENSORS, labels::ARRAYS, labels::FORMATS})
        EXPECT_TRUE(conf.at(std::string(label)).is_array()) << label;
    const json& layers = conf.at(std::string(labels::LAYERS));
    // One entry, itself an empty array, is there from the start; the ASSERT stops the test before
    // layers[0] could read past the end.
    ASSERT_EQ(layers.size(), 1u);
    // The type check is needed because empty() is also true for a JSON null.
    EXPECT_TRUE(layers[0].is_array() && layers[0].empty());
    const json& hybrid = conf.at(std::string(labels::HYBRID_LITE));
    for (const char* k : {"classic", "arrays"}) EXPECT_TRUE(hybrid.at(k).is_object()) << k;
    EXPECT_TRUE(hybrid.at(std::string(labels::LAYERS)).is_array());
    EXPECT_EQ(conf.at(std::string(labels::ACTIVATIONS)).at("size"), 0);
    EXPECT_TRUE(conf.at(std::string(labels::LITE_GRAPHS)).at("graphs").is_array());
    for (auto label : {labels::CUSTOM, labels::WEIGHTS, labels::STATES, labels::DATA})
        EXPECT_TRUE(conf.at(std::string(label)).is_object()) << label;
}

TEST(CConfLayout, DumpWritesBytesAsHexAndKeepsKeyOrder) {
    json conf = json::object();
    // Two digits per byte, so 0x0a must give "0a"; inserting "z" before "a" would show any sorting
    // of the keys.
    conf["z"] = json::binary({0x00, 0x0a, 0xff});
    conf["a"] = json::array({json::binary({}), 1});
    EXPECT_EQ(c_conf::dump(conf, -1), R"({"z":"000aff","a":["",1]})");
}

TEST(CConfLayout, ShapeRecordsRoundTrip) {
    const AIShape s({1, 8, 3}, {AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
    const json rec = c_conf::shape_record(s);
    EXPECT_EQ(rec.dump(), R"({"shape":[1,8,3],"axes":["H","W","CH"]})");
    EXPECT_EQ(c_conf::shape_from_record(rec), s);
    try {
        // One dimension and one axis, so the lengths agree and the axis name is the only thing to
        // refuse.
        c_conf::shape_from_record(json{{"shape", {1}}, {"axes", {"Q"}}});
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), R"(unknown axis "Q" in a shape record)");
    }
}
