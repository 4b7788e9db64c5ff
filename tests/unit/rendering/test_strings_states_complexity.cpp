// String indexing, state-buffer rendering and per-layer complexity on stand-in graphs.
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "passes/middleend/rendering/complexity_computer.hpp"
#include "passes/middleend/rendering/params_string_indexer.hpp"
#include "passes/middleend/rendering/states_buffers_renderer.hpp"
#include "unit/rendering/render_fixture.hpp"
#include "utilities/string_array.hpp"

namespace unity_test_strings_states_complexity {

using namespace corvane;
using namespace corvane::rendering_test;

namespace {

// Runs three passes on small hand-built graphs and checks what each leaves behind. The string
// indexer replaces texts in constant tensors by indices into one shared table, the states renderer
// turns memory pools into buffer records and array offsets, and the complexity pass lists a count
// per layer. Each test builds a net, sets its options, calls initialize and then exec. Results are
// read back from the sections of the configuration, from the arrays of the graph or from the
// solution.
std::string state_key(std::string_view label) { return std::string(label); }

// Texts have no fixed width, so the format starts with 0 bits; the indexer replaces it with an
// unsigned format of 8 or 16 bits.
AIFormatPtr text_fmt() { return std::make_shared<const AIFormat>(AIFormatType::STRING, 0); }

Value string_params(std::vector<std::string> texts, NdShape shape) {
    ValueMap m;
    m.insert_or_assign("values", StringArray{std::move(shape), std::move(texts)}.to_value());
    return Value(std::move(m));
}

// in -> a -> b; two constant tensors of texts feed a and b.
struct StringNet : Net {
    // The layers come first because the tensors refer to them by name. Each text tensor has a
    // declared length of at least 1, even for an empty list; the true shape, with its 0, is
    // carried only by the array in the parameters.
    StringNet(std::vector<std::string> first, NdShape s1, std::vector<std::string> second, NdShape s2) {
        layer("in", AILayerType::INPUT);
        layer("c1", AILayerType::PLACEHOLDER, {}, {});
        layer("c2", AILayerType::PLACEHOLDER, {}, {});
        layer("a", AILayerType::LABEL_ENCODER, {"in", "c1"});
        layer("b", AILayerType::LABEL_ENCODER, {"a", "c2"});
        tensor("x", "in", {"a"}, shape({4}, {M::CH}), shape({4}, {M::CH}));
        tensor("s1", "c1", {"a"}, shape({std::max<std::int64_t>(1, (std::int64_t)first.size())}, {M::CH}), nullptr,
               text_fmt(), AITensor::TYPES::WEIGHTS, {}, string_params(first, s1));
        tensor("y", "a", {"b"}, shape({4}, {M::CH}), shape({4}, {M::CH}));
        tensor("s2", "c2", {"b"}, shape({std::max<std::int64_t>(1, (std::int64_t)second.size())}, {M::CH}), nullptr,
               text_fmt(), AITensor::TYPES::WEIGHTS, {}, string_params(second, s2));
        tensor("z", "b", {}, shape({4}, {M::CH}), shape({4}, {M::CH}));
        outputs({"b"});
    }
    // A pass that declines to run gives UNCHANGED, so the tests can tell this from both a SUCCESS
    // and a FAILURE of exec.
    AIPassOutcome run() {
        ParamsStringIndexer pass;
        pass.initialize(ir);
        if (!pass.has_to_be_executed()) return AIPassOutcome::UNCHANGED;
        return pass.exec();
    }
    // Looks the tensor up through the layer that consumes it: "s1" through a, any other name
    // through b. The pair holds the indices in flat order and the text of the array's format. A
    // name that is not found gives an empty pair rather than an error.
    std::pair<std::vector<std::int64_t>, std::string> values_of(const std::string& tensor_name) {
        for (const auto& t : network->get_graph()->get_predecessor_tensors(layers.at(tensor_name == "s1" ? "a" : "b")))
            if (t->get_name() == tensor_name) {
                const auto a = t->get_arrays().front();
                const NdArray& v = *a->get_attribute("params").value().as_map().at("values").as_array();
                return {v.to_int64s(), a->get_format()->str()};
            }
        return {};
    }
};

}  // namespace

TEST(ParamsStringIndexer, OneSortedTableAndTheNarrowestIndices) {
    StringNet n({"dog", "cat"}, {2}, {"cat", "ant"}, {2});
    ASSERT_EQ(n.run(), AIPassOutcome::SUCCESS);
    // The table is the sorted union of both tensors, with the shared "cat" kept once. Hence dog,
    // cat becomes 2, 1 and cat, ant becomes 1, 0.
    EXPECT_EQ(n.conf().at(state_key(labels::DATA)).at("model_strings").dump(), R"(["ant","cat","dog"])");
    EXPECT_EQ(n.values_of("s1").first, (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(n.values_of("s2").first, (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(n.values_of("s1").second, AIFormat(AIFormatType::UNSIGNED, 8).str());
}

TEST(ParamsStringIndexer, CodePointOrderShapesAndWidths) {
    {
        // Capital letters come before small ones by code point, so B is 0, a is 1 and b is 2. The
        // 2 by 3 array is indexed element by element in its flat order, repeats included.
        StringNet n({"b", "a", "B", "a", "b", "B"}, {2, 3}, {"a"}, {1});
        ASSERT_EQ(n.run(), AIPassOutcome::SUCCESS);
        EXPECT_EQ(n.conf().at(state_key(labels::DATA)).at("model_strings").dump(), R"(["B","a","b"])");
        EXPECT_EQ(n.values_of("s1").first, (std::vector<std::int64_t>{2, 1, 0, 1, 2, 0}));
    }
    // 300 texts: an array reaching index 299 needs 16 bits, one below 256 keeps 8.
    std::vector<std::string> many;
    // The zero-padded numbers make text order equal to numeric order, so the text s255 gets
    // exactly the index 255.
    for (int i = 0; i < 300; ++i) many.push_back(fmt::format("s{:03d}", i));
    StringNet n(many, {300}, {"s000", "s255"}, {2});
    ASSERT_EQ(n.run(), AIPassOutcome::SUCCESS);
    EXPECT_EQ(n.values_of("s1").second, AIFormat(AIFormatType::UNSIGNED, 16).str());
    // The width is chosen for each array from its own largest index, not from the size of the
    // table: 255 still fits 8 bits although the table has 300 entries.
    EXPECT_EQ(n.values_of("s2").second, AIFormat(AIFormatType::UNSIGNED, 8).str());
    EXPECT_EQ(n.values_of("s2").first, (std::vector<std::int64_t>{0, 255}));
}

TEST(ParamsStringIndexer, ZeroElementArrayBecomesAnEmptyUint8Array) {
    StringNet n({}, {0}, {"x", "y"}, {2});
    ASSERT_EQ(n.run(), AIPassOutcome::SUCCESS);
    EXPECT_TRUE(n.values_of("s1").first.empty());
    // An unknown tensor would also give an empty list in the check above; the format shows that
    // the array was really found and converted.
    EXPECT_EQ(n.values_of("s1").second, AIFormat(AIFormatType::UNSIGNED, 8).str());
    // No text at all: a failure outcome and nothing written.
    StringNet none({}, {0}, {}, {0});
    EXPECT_EQ(none.run(), AIPassOutcome::FAILURE);
    EXPECT_FALSE(none.conf().at(state_key(labels::DATA)).contains("model_strings"));
}

namespace {

// Supplies hand-made pools in place of computed allocations. They have to be set before exec.
class PoolsStatesRenderer : public StatesBuffersRenderer {
public:
    std::vector<PoolRecord> pools;

protected:
    std::vector<PoolRecord> states_allocations() const override { return pools; }
};

// The order of the numbers is id, alignment, max, free, min, which is not the order in which the
// record is filled. The base address is the text "NULL", which reappears as the buffer's C name.
PoolRecord pool(const std::string& name, std::int64_t id, std::int64_t alignment, std::int64_t max_size,
                std::int64_t free_size, std::int64_t min_size, std::vector<Slot> slots) {
    PoolRecord r;
    r.name = name;
    r.pool_id = id;
    r.base_address = "NULL";
    r.slots = std::move(slots);
    r.max_size = max_size;
    r.min_size = min_size;
    r.free_size = free_size;
    r.alignment = alignment;
    return r;
}

// in -> lstm (state tensor st) -> out.
struct StateNet : Net {
    StateNet() {
        layer("in", AILayerType::INPUT);
        layer("sp", AILayerType::PLACEHOLDER, {}, {});
        layer("lstm", AILayerType::LSTM, {"in", "sp"});
        tensor("x", "in", {"lstm"}, shape({4}, {M::CH}), shape({4}, {M::CH}));
        tensor("st", "sp", {"lstm"}, shape({8}, {M::CH}), nullptr, f32(), AITensor::TYPES::STATES);
        tensor("y", "lstm", {}, shape({4}, {M::CH}), shape({4}, {M::CH}));
        outputs({"lstm"});
    }
    // Returns the states section whether or not the pass chose to run, so a caller has to check
    // its content to know that something was rendered.
    json run(PoolsStatesRenderer& pass) {
        pass.initialize(ir);
        if (pass.has_to_be_executed()) {
            EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);
        }
        return conf().at(state_key(labels::STATES));
    }
};

}  // namespace

TEST(StatesBuffersRenderer, PoolsBecomeBufferRecordsAndArrayOffsets) {
    // Both values of the setting must give the same layout; only the preallocated flag differs.
    for (int allocate : {0, 1}) {
        StateNet n;
        n.context().set_option("generate.c_api", "legacy");
        n.context().set_option("memory.allocate_states", allocate);
        PoolsStatesRenderer pass;
        // The totals add up over the pools: size is 100 + 50 = 150 and min_size is 64 + 50 = 114,
        // while the alignment is the larger of 8 and 4.
        pass.pools = {pool("p", 5, 8, 100, 28, 64, {Slot("st_array", 16, 48, 0, {})}), pool("q", 1, 4, 50, 0, 50, {})};
        const json states = n.run(pass);
        EXPECT_EQ(states.at("size"), 150);
        EXPECT_EQ(states.at("min_size"), 114);
        EXPECT_EQ(states.at("alignment"), 8);
        const json& b0 = states.at("buffers").at(0);
        EXPECT_EQ(b0.at("name"), "p_states");
        EXPECT_EQ(b0.at("pool_id"), 0);  // its position, not its own id
        EXPECT_EQ(b0.at("pool_size"), 100);
        // The maximum size plus the free size of the pool: 100 + 28 = 128.
        EXPECT_EQ(b0.at("pool_max_size"), 128);
        EXPECT_EQ(states.at("buffers").at(1).at("alignment"), 8);  // the running maximum
        // The slot runs from 16 to 48, so its size is 48 - 16 = 32.
        EXPECT_EQ(b0.at("buffer_offsets").dump(),
                  R"([{"buffer_name":"st_array","lite_tag":null,"offset":16,"size":32,"start_offset":16}])");
        EXPECT_EQ(b0.at("flags"), allocate ? "QVAI_FLAG_STATES|QVAI_FLAG_PREALLOCATED" : "QVAI_FLAG_STATES");
        EXPECT_EQ(b0.at("buffer_c_name"), "NULL");
        const auto st = n.graph->get_predecessor_tensors(n.layers["lstm"], AITensor::TYPES::STATES).front();
        // The offset is also written to the array itself. The fallback of -1 makes a missing
        // attribute fail the check.
        EXPECT_EQ(st->get_arrays().front()->get_int_attribute("offset", -1), 16);
    }
}

TEST(StatesBuffersRenderer, AlignmentStartsAtOneAndInterfacesDecide) {
    // Pools of alignment 0 with the setting on: the running alignment starts at 1, not at the
    // setting's value.
    StateNet n;
    n.context().set_option("generate.c_api", "legacy");
    n.context().set_option("memory.allocate_states", 8);
    PoolsStatesRenderer pass;
    pass.pools = {pool("p", 0, 0, 16, 0, 16, {})};
    EXPECT_EQ(n.run(pass).at("alignment"), 1);

    // The lite public interface with the legacy inside does not occur: the default run is
    // (ZUTOREK, LITE), which renders; no pool gives the empty description.
    StateNet lite;
    PoolsStatesRenderer none;
    // This net keeps the default interface options. With no pools the description has only the two
    // zero sizes, without "alignment" or "buffers".
    EXPECT_EQ(lite.run(none).dump(), R"({"size":0,"min_size":0})");

    StateNet bad;
    bad.context().set_option("generate.c_api", "legacy");
    PoolsStatesRenderer missing;
    // The slot names an array that the graph does not have, which must stop the pass rather than
    // be skipped.
    missing.pools = {pool("p", 0, 4, 16, 0, 16, {Slot("nowhere", 0, 4, 0, {})})};
    missing.initialize(bad.ir);
    try {
        missing.exec();
        FAIL();
    } catch (const AssertionError& e) {
        EXPECT_STREQ(e.what(), "Slot nowhere is not present in the array map");
    }
    // The section is still empty after the throw, so no half-built description is left for a later
    // reader.
    EXPECT_EQ(bad.conf().at(state_key(labels::STATES)).dump(), "{}");
}

TEST(ComplexityComputer, EntriesInLayerOrderAndTheSecondRunReplacesTheFirst) {
    Net n;
    conv_dense_add(n);
    n.layers["conv"]->macc = 288;
    n.layers["dense"]->macc = 1024;
    n.layers["add"]->macc = 0;  // listed: a count of 0 is an entry
    // The layer act gets shapes like the others but no count in this test, and the expected lists
    // below have no entry for it.
    for (const char* l : {"conv", "act", "dense", "add"}) {
        n.layers[l]->set_shapes({shape({4}, {M::CH})}, Direction::INPUT, Implementation::C);
        n.layers[l]->set_shapes({shape({4}, {M::CH})}, Direction::OUTPUT, Implementation::C);
    }
    {
        ComplexityComputer first;
        first.initialize(n.ir);
        ASSERT_EQ(first.exec(), AIPassOutcome::SUCCESS);
    }
    const std::string macc(labels::N_MACC), name(labels::LAYER_NAME);
    // Reads the solution afresh at each call, so the same lambda shows the state after the first
    // and after the second run.
    auto entries = [&] {
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (const auto& e : n.ir.get_solution()->get_complexity_per_layer())
            out.emplace_back(e.at(name), e.at(macc));
        return out;
    };
    using E = std::vector<std::pair<std::string, std::int64_t>>;
    EXPECT_EQ(entries(), (E{{"conv", 288}, {"dense", 1024}, {"add", 0}}));
    n.layers["conv"]->macc = 300;
    ComplexityComputer second;  // a second one in the same run is allowed
    second.initialize(n.ir);
    second.exec();
    // Still three entries, with 300 in place of 288: the second run neither appends to the old
    // list nor keeps its counts.
    EXPECT_EQ(entries(), (E{{"conv", 300}, {"dense", 1024}, {"add", 0}}));
}

}  // namespace unity_test_strings_states_complexity
