/*
 * Tests AIArray, a named array that holds a shared attribute map, a list of constraints and a
 * shared list of overlays. Construction checks the map and writes the missing element counts back
 * into it, and sizes, hash, export and dump then read from it. Because the map and the overlay
 * list are held by handle, several tests compare addresses or look at the caller's own object
 * after a call. Formats are const and shared, so setting a scale must give the array a format of
 * its own. Failures are mostly compared by exact message, which also pins the order of the checks.
 */
#include <memory>

#include "unit/support/error_text.hpp"
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "utilities/nd_array.hpp"

using namespace corvane;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using testing_support::message_of;

// A call makes a new format object, so a test that compares handles has to keep the one it passed
// in.
AIFormatPtr int8_fmt() { return std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8); }
// Scale, zero point and quantizer are given together because the format constructor refuses a
// partial set.
AIFormatPtr int4_fmt() {
    return std::make_shared<const AIFormat>(AIFormatType::SIGNED, 4, std::vector<double>{0.5},
                                            std::vector<AIZeroPoint>{0}, AIQuantizerType::UNIFORM);
}

// Keys keep the order they are listed in here, and the export and dump tests depend on that order.
ArrayAttributesPtr attrs(std::initializer_list<ArrayAttributes::value_type> init) {
    return std::make_shared<ArrayAttributes>(init);
}

}  // namespace

TEST(AIArray, StoreKeysAndClassTables) {
    const auto keys = ai_enum_members<AIArray::Objects>();
    // Stops the test before the loop could index past the four names.
    ASSERT_EQ(keys.size(), 4u);
    const char* names[] = {"NAME", "ATTRIBUTES", "CONSTRAINTS", "OVERLAYS"};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(to_string(keys[i]), names[i]);
        EXPECT_EQ(ai_enum_value(keys[i]), 1u << i);
    }
    EXPECT_EQ(AIArray::MANDATORY_ATTRIBUTES[0], "fmt");
    EXPECT_EQ(AIArray::MANDATORY_ATTRIBUTES[1], "elements");
    EXPECT_THAT(AIArray::OPTIONAL_ATTRIBUTES().keys(),
                ElementsAre("alignment", "dynamic", "lite_tag", "offset", "padded_elements",
                            "allocated_elements", "params", "pool_id", "prop", "read_only",
                            "persistent"));
    // Unknown keys come back once, in the order first seen, so the second foo is dropped.
    EXPECT_THAT(AIArray::_check_invalid_attributes({"fmt", "foo", "offset", "foo", "bar"}),
                ElementsAre("foo", "bar"));
}

TEST(AIArray, ConstructionCompletesCountsInTheCreatorsMap) {
    // Just the two mandatory keys are given; both counts below are filled in from the 10 elements.
    auto map = attrs({{"fmt", int8_fmt()}, {"elements", 10}});
    AIArray a("a0", map);
    // The creator's own map holds the completed counts.
    EXPECT_EQ(map->at("padded_elements").as_int(), 10);
    EXPECT_EQ(map->at("allocated_elements").as_int(), 10);
    // The array keeps the handle and does not copy the map.
    EXPECT_EQ(&a._attributes(), map.get());
    EXPECT_EQ(a.get_bit_size(), 80);
    EXPECT_EQ(a.get_byte_size(), 10);
    EXPECT_EQ(a.str(), "a0");
    EXPECT_EQ(to_string(a), "a0");

    // Two arrays built from one map share it.
    AIArray b("b0", map);
    EXPECT_EQ(&b._attributes(), &a._attributes());
    // Two arrays built without overlays get distinct lists.
    EXPECT_NE(a.overlays_handle(), b.overlays_handle());
    EXPECT_TRUE(a.get_constraints().empty());
}

TEST(AIArray, ConstructionChecksInOrder) {
    struct Case {
        const char* what;
        ArrayAttributes map;
        std::string message;  // empty: accepted
    };
    const AIFormatPtr f = int8_fmt();
    // Rows with two faults show which check speaks first: an empty map reports fmt, and a format
    // of type int is reported before the unknown key. Missing counts are filled in before their
    // type is tested, so 10.0 elements or 4.0 padded elements are reported under
    // allocated_elements, which took its value from them.
    const std::vector<Case> cases = {
        {"both mandatory keys missing reports fmt", {}, "Array t without fmt attribute"},
        {"only elements missing", {{"fmt", f}}, "Array t without elements attribute"},
        {"allocated below padded",
         {{"fmt", f}, {"elements", 10}, {"padded_elements", 16}, {"allocated_elements", 12}},
         "Inconsistent allocated_elements value: 12 vs. 16"},
        {"float elements fails on allocated_elements first",
         {{"fmt", f}, {"elements", 10.0}},
         "Type of allocated_elements is float"},
        {"float padded count", {{"fmt", f}, {"elements", 4}, {"padded_elements", 4.0}},
         "Type of allocated_elements is float"},
        {"float allocated count", {{"fmt", f}, {"elements", 4}, {"allocated_elements", 8.0}},
         "Type of allocated_elements is float"},
        // A padded count below the element count would make the buffer too small.
        {"padded below elements", {{"fmt", f}, {"elements", 10}, {"padded_elements", 8}},
         "Inconsistent padded_elements value: 8 vs. 10"},
        {"format not a format, unknown key too",
         {{"fmt", 3}, {"elements", 10}, {"colour", "red"}},
         "Array format must be of type AIFormat. It is int"},
        {"unknown keys", {{"fmt", f}, {"elements", 1}, {"colour", "red"}},
         "[Array t] missing_attributes: ['colour']. Add them to class."},
        {"padded above elements", {{"fmt", f}, {"elements", 10}, {"padded_elements", 16}}, ""},
        {"all optional keys",
         {{"fmt", f}, {"elements", 1}, {"alignment", 4}, {"dynamic", true}, {"lite_tag", 0},
          {"offset", 0}, {"params", nullptr}, {"pool_id", 1},
          {"prop", MemBufferProperty()}, {"read_only", false}, {"persistent", false}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Construction writes counts into its map, so a row works on a copy and the table stays as
        // written.
        auto map = std::make_shared<ArrayAttributes>(c.map);
        const std::string got = message_of<AssertionError>([&] { AIArray("t", map); });
        // message_of gives "<no error>" when nothing is thrown, which stands for an empty expected
        // message.
        EXPECT_EQ(got, c.message.empty() ? "<no error>" : c.message);
    }
    EXPECT_EQ(message_of<AssertionError>([] { AIArray("t", ArrayAttributesPtr{}); }),
              "Array attributes must be a dict. They are NoneType");
}

TEST(AIArray, PaddedCountSetsTheReservedCount) {
    auto map = attrs({{"fmt", int8_fmt()}, {"elements", 10}, {"padded_elements", 16}});
    AIArray a("a", map);
    // The missing allocated count follows padded_elements, 16, not elements, 10. The bit size
    // counts the padding too: 16 x 8 = 128.
    EXPECT_EQ(map->at("allocated_elements").as_int(), 16);
    EXPECT_EQ(a.get_bit_size(), 128);
}

TEST(AIArray, GetAttributeDefaultsAndErrors) {
    AIArray a("arr", attrs({{"fmt", int8_fmt()}, {"elements", 10}, {"pool_id", nullptr}}));
    // Without a default an absent key is an error; a default given as second argument is returned
    // instead.
    EXPECT_EQ(message_of<ValueError>([&] { a.get_attribute("alignment"); }),
              "Attribute alignment not present in array arr");
    EXPECT_EQ(a.get_attribute("alignment", 8).as_int(), 8);
    // A key stored with none gives none, not the default.
    EXPECT_TRUE(a.get_attribute("pool_id", 5).is_none());
    EXPECT_EQ(a.get_attribute("fmt").as_format().get(), a.get_format().get());

    // get_attributes is a shallow copy.
    auto copy = a.get_attributes();
    copy.erase("elements");
    EXPECT_TRUE(a.has_attribute("elements"));

    // Popping an absent key gives the default and changes nothing.
    EXPECT_TRUE(a.pop_attribute("offset").is_none());
    EXPECT_EQ(a.pop_attribute("offset", 7).as_int(), 7);
    // The five are the three given keys and the two counts added at construction.
    EXPECT_EQ(a._attributes().size(), 5u);
    // Without padded_elements only an explicit element count gives a size.
    a.pop_attribute("padded_elements");
    // The elements key is still there, but the size does not fall back on it.
    EXPECT_THROW(a.get_bit_size(), KeyError);
    EXPECT_EQ(a.get_bit_size(5), 40);
}

TEST(AIArray, BitAndByteSizes) {
    struct Case {
        AIFormatPtr fmt;
        std::optional<std::int64_t> elements;
        // Added to the size of an element, not to the total: 3 elements of 4 + 1 bits take 15
        // bits, rounded up to 2 bytes.
        std::int64_t padding_bits;
        std::int64_t bits;
        std::int64_t bytes;
    };
    const Case cases[] = {
        {int8_fmt(), std::nullopt, 0, 80, 10},  // padded_elements = 10
        {int8_fmt(), 0, 0, 0, 0},               // 0 does not fall back on padded_elements
        {int4_fmt(), 3, 1, 15, 2},              // padding bits added per element
        {int4_fmt(), 1, 0, 4, 1},
        {int4_fmt(), 2, 0, 8, 1},
        {int4_fmt(), 15, 0, 60, 8},  // 15 four-bit elements fill 8 bytes
        {int8_fmt(), 1, 1, 9, 2},
        {int8_fmt(), 2048, 0, 16384, 2048},
    };
    for (const auto& c : cases) {
        AIArray a("a", attrs({{"fmt", c.fmt}, {"elements", 10}}));
        EXPECT_EQ(a.get_bit_size(c.elements, c.padding_bits), c.bits);
        EXPECT_EQ(a.get_byte_size(c.elements, c.padding_bits), c.bytes);
    }
    AIArray nofmt("nf", attrs({{"fmt", int8_fmt()}, {"elements", 1}}));
    // The constructor refuses a map without fmt, so the key is removed afterwards.
    nofmt.pop_attribute("fmt");
    EXPECT_EQ(message_of<AssertionError>([&] { nofmt.get_bit_size(); }),
              "Array nf must have a format defined to get its size in bits");
    EXPECT_THROW(nofmt.hash(), AssertionError);
}

TEST(AIArray, HashSignature) {
    AIArray a("a", attrs({{"fmt", int8_fmt()}, {"elements", 4}, {"offset", 3}}));
    AIArray b("b", attrs({{"fmt", int8_fmt()}, {"elements", 4}}));
    AIArray c("c", attrs({{"fmt", int8_fmt()}, {"elements", 5}}));
    // The signature is the size in bits (4 x 8 = 32), the flag of the format kind and the bits per
    // element.
    EXPECT_THAT(a.hash_values(), ElementsAre(32, ai_enum_value(AIFormatType::SIGNED), 8));
    // Names and the offset differ, so neither takes part in the hash.
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_NE(a.hash(), c.hash());
}

TEST(AIArray, SetAttributeChangesAPrivateFormat) {
    const AIFormatPtr shared = int8_fmt();
    AIArray a("a", attrs({{"fmt", shared}, {"elements", 4}}));
    AIArray b("b", attrs({{"fmt", shared}, {"elements", 4}}));
    // Scale and zero are not stored as attributes: they go into the array's format. The format
    // object is shared and const, so the array must swap in a changed copy, or b would change with
    // it.
    a.set_attribute("scale", Value::list({0.25}));
    a.set_attribute("zero", Value::list({3}));
    EXPECT_FALSE(a.has_attribute("scale"));
    EXPECT_FALSE(a.has_attribute("zero"));
    ASSERT_TRUE(a.get_format()->get_scale().has_value());
    EXPECT_THAT(*a.get_format()->get_scale(), ElementsAre(0.25));
    EXPECT_EQ(a.get_format()->get_zero()->at(0).as_int(), 3);
    // The shared format and the other array are untouched.
    EXPECT_FALSE(shared->get_scale().has_value());
    // Compares handles, so b still holds the very object passed in.
    EXPECT_EQ(b.get_format(), shared);

    const AIFormatPtr other = int4_fmt();
    // The key "format" replaces the handle under fmt and checks the type, while "fmt" used
    // directly is stored like any other key.
    a.set_attribute("format", other);
    EXPECT_EQ(a.get_format(), other);
    EXPECT_THROW(a.set_attribute("format", 3), TypeError);

    // Other keys are stored unchecked, fmt included.
    a.set_attribute("colour", "red");
    EXPECT_EQ(a.get_attribute("colour").str(), "red");
    a.set_attribute("fmt", 1);
    EXPECT_EQ(a.get_attribute("fmt").as_int(), 1);

    a.pop_attribute("fmt");
    // With fmt gone there is no format to copy, so the scale has nowhere to go.
    EXPECT_EQ(message_of<ValueError>([&] { a.set_attribute("scale", 0.5); }),
              "fmt is not in array attributes");
}

TEST(AIArray, CreateOverlayModes) {
    struct Case {
        std::optional<unsigned> mode;
        bool force;
        unsigned want_mode;
    };
    const Case cases[] = {
        {std::nullopt, false, OverlayInfo::DOWN},
        {OverlayInfo::UP, false, OverlayInfo::UP},
        {OverlayInfo::DOWN, true, OverlayInfo::DOWN},
    };
    for (const auto& c : cases) {
        const OverlayInfo o = AIArray::create_overlay("x", 0, c.mode, c.force);
        EXPECT_EQ(o.depends_on(), "x");
        EXPECT_EQ(o.margin(), 0);
        EXPECT_EQ(o.mode(), c.want_mode);
        EXPECT_EQ(o.force(), c.force);
    }
}

TEST(AIArray, AddOverlaysAppendAndReplace) {
    AIArray a("a", attrs({{"fmt", int8_fmt()}, {"elements", 4}}));
    // The array has no overlay scope here, so the name b does not have to belong to an existing
    // array.
    const OverlayInfo o1 = AIArray::create_overlay("b", 0);
    a.add_overlays(OverlayList{o1, o1});
    EXPECT_EQ(a._overlays().size(), 2u);  // duplicates kept
    // With append left on, an empty list changes nothing; with append off further down, it clears
    // the list.
    a.add_overlays(OverlayList{});
    EXPECT_EQ(a._overlays().size(), 2u);

    // Append off: the passed list itself becomes the array's list.
    auto mine = std::make_shared<OverlayList>(OverlayList{AIArray::create_overlay("c", 4)});
    a.add_overlays(mine, false);
    EXPECT_EQ(a.overlays_handle(), mine);
    // a holds the caller's list, so this append shows up in mine.
    a.add_overlays(OverlayList{o1});
    EXPECT_EQ(mine->size(), 2u);
    a.add_overlays(OverlayList{}, false);
    EXPECT_TRUE(a._overlays().empty());

    // get_overlays is a copy; get_constraints is the stored list.
    a.add_overlays(OverlayList{o1});
    auto copy = a.get_overlays();
    copy.clear();
    EXPECT_EQ(a._overlays().size(), 1u);
    // The predicate's answer plays no part here; a constraint just has to have one to be stored.
    BufferConstraint c([](const Slot&, const BufferConstraint::Args&, const HeapOverlayPool&) {
        return true;
    });
    a.add_constraints({c});
    // Pushing through the returned reference changes the stored list directly, without going
    // through add_constraints.
    a.get_constraints().push_back(c);
    EXPECT_EQ(a._constraints().size(), 2u);
    // A constraint without a predicate adds none of the given ones.
    BufferConstraint empty(nullptr);
    // c is valid and comes first, yet the count stays at 2: the whole list is checked before an
    // entry is stored.
    EXPECT_THROW(a.add_constraints({c, empty}), AssertionError);
    EXPECT_EQ(a._constraints().size(), 2u);
}

TEST(AIArray, OverlayCyclesAreRefusedBeforeStoring) {
    // Overlays name their target by text; the scope is what lets the cycle check look the name up
    // and follow that array's own overlays.
    auto arrays = std::make_shared<ArrayCollection>();
    auto a = std::make_shared<AIArray>("A", attrs({{"fmt", int8_fmt()}, {"elements", 4}}));
    auto b = std::make_shared<AIArray>("B", attrs({{"fmt", int8_fmt()}, {"elements", 4}}));
    auto c = std::make_shared<AIArray>("C", attrs({{"fmt", int8_fmt()}, {"elements", 4}}));
    for (const auto& x : {a, b, c}) {
        arrays->add(x);
        x->set_overlay_scope(arrays);
    }
    // Direct self-reference: refused, nothing stored.
    EXPECT_EQ(message_of<AssertionError>([&] { a->add_overlays(OverlayList{AIArray::create_overlay("A", 0)}); }),
              "Circular reference found adding overlays for array A");
    EXPECT_TRUE(a->_overlays().empty());

    // A -> B -> C is fine; C -> A would close the cycle.
    a->add_overlays(OverlayList{AIArray::create_overlay("B", 0)});
    b->add_overlays(OverlayList{AIArray::create_overlay("C", 0)});
    // C is the array being changed, so the message names C although the path runs through A and B.
    EXPECT_EQ(message_of<AssertionError>([&] { c->add_overlays(OverlayList{AIArray::create_overlay("A", 0)}); }),
              "Circular reference found adding overlays for array C");
    EXPECT_TRUE(c->_overlays().empty());
    // Replacing A's overlay list with one that no longer leads to C removes the cycle.
    a->add_overlays(OverlayList{AIArray::create_overlay("outside", 0)}, false);
    EXPECT_NO_THROW(c->add_overlays(OverlayList{AIArray::create_overlay("A", 0)}));

    // Construction with an overlay on the array itself fails.
    auto self = std::make_shared<OverlayList>(OverlayList{AIArray::create_overlay("S", 0)});
    // No scope is set yet during construction; the array's own name is enough to find this cycle.
    EXPECT_THROW(AIArray("S", attrs({{"fmt", int8_fmt()}, {"elements", 1}}), self), AssertionError);
}

TEST(AIArray, ExportRecordLeavesOutParams) {
    auto values = std::make_shared<NdArray>(NdArray::from_values<float>({1.f, 2.f}, {2}));
    AIArray a("w", attrs({{"fmt", int8_fmt()}, {"elements", 2}, {"params", ValueMap{{"values", values}}},
                          {"offset", 4}}));
    const auto rec = a.to_ir({});
    EXPECT_EQ(rec["name"], "w");
    EXPECT_FALSE(rec["attributes"].contains("params"));
    EXPECT_TRUE(rec["attributes"].contains("fmt"));
    EXPECT_EQ(rec["attributes"]["offset"], 4);
    EXPECT_EQ(rec["id"], a.id());
    std::vector<std::string> keys;
    for (auto it = rec["attributes"].begin(); it != rec["attributes"].end(); ++it)
        keys.push_back(it.key());
    // The counts added at construction come after the creator's keys, allocated_elements before
    // padded_elements.
    EXPECT_THAT(keys, ElementsAre("fmt", "elements", "offset", "allocated_elements",
                                  "padded_elements"));
}

TEST(AIArray, DumpMessages) {
    struct Case {
        const char* what;
        std::shared_ptr<NdArray> values;
        std::string params_line;  // empty: no params line
    };
    // The params line shows at most two values in row order, with the range written inclusively:
    // [0] for one value, [0:1] for two or more, [] for none. So the 2x3 array shows 1 2 and the
    // 1000-element one 7 7.
    const Case cases[] = {
        {"one element", std::make_shared<NdArray>(NdArray::from_values<float>({1.5f}, {1})),
         "params[0] (float32): 1.5"},
        {"two elements", std::make_shared<NdArray>(NdArray::from_values<float>({1.f, 2.f}, {2})),
         "params[0:1] (float32): 1.0 2.0"},
        {"2x3 row by row",
         std::make_shared<NdArray>(NdArray::from_values<std::int32_t>({1, 2, 3, 4, 5, 6}, {2, 3})),
         "params[0:1] (int32): 1 2"},
        {"many elements",
         std::make_shared<NdArray>(NdArray::from_values<std::int8_t>(std::vector<std::int8_t>(1000, 7), {1000})),
         "params[0:1] (int8): 7 7"},
        // An empty data array must not end the run with an index error.
        {"no element", std::make_shared<NdArray>(NdArray::from_values<float>(std::vector<float>{}, {0})),
         "params[] (float32): empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // pool_id is stored as none and still printed as None, whereas params stored as none, as
        // in b below, prints no line.
        AIArray a("w", attrs({{"fmt", int8_fmt()}, {"elements", 2}, {"pool_id", nullptr},
                              {"params", ValueMap{{"values", c.values}}}}));
        EXPECT_THAT(a.dump_messages(),
                    ElementsAre("-->Array: w", "fmt: " + int8_fmt()->str(), "elements: 2",
                                "pool_id: None", c.params_line, "allocated_elements: 2",
                                "padded_elements: 2", "<--"));
    }
    // No params or empty params: no line; overlays after constraints.
    AIArray b("b", attrs({{"fmt", int8_fmt()}, {"elements", 1}, {"params", nullptr}}));
    // Added before the constraint, yet printed after it: the order is fixed by the dump, not by
    // the calls.
    b.add_overlays(OverlayList{AIArray::create_overlay("x", 2)});
    BufferConstraint c([](const Slot&, const BufferConstraint::Args&, const HeapOverlayPool&) {
        return true;
    }, BufferConstraint::Args::array(), "even");
    b.add_constraints({c});
    std::vector<std::string> lines;
    b.dump([&](const std::string& m) { lines.push_back(m); });
    // The constraint and overlay texts are taken from to_ir(0) itself, so this pins the prefixes
    // and the order, not those texts.
    EXPECT_THAT(lines, ElementsAre("-->Array: b", "fmt: " + int8_fmt()->str(), "elements: 1",
                                   "allocated_elements: 1", "padded_elements: 1",
                                   "Constraint: " + c.to_ir(0),
                                   "Overlay: " + AIArray::create_overlay("x", 2).to_ir(0), "<--"));
    // A params map without "values" is an error of the dump.
    AIArray bad("bad", attrs({{"fmt", int8_fmt()}, {"elements", 1}, {"params", ValueMap{{"x", 1}}}}));
    // The constructor accepted this map; it does not look for "values" inside params.
    EXPECT_THROW(bad.dump_messages(), KeyError);
}
