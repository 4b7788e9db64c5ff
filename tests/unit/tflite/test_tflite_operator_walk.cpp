// The operator walk with a test class that claims operators and a sink that records the graph.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_tflite_operator_walk {

namespace fs = std::filesystem;
using corvane::testing_support::message_of;
using corvane::testing_support::tflite_from_json;
using nlohmann::ordered_json;
using namespace corvane;

namespace {

const fs::path kWalkModels = CORVANE_SHARED_MODELS;

struct Source {
    std::string name;
    int original_id;
    bool constant;
    std::vector<std::int64_t> shape;
};
struct Layer {
    std::string name, type;
    int original_id;
    std::vector<std::string> corresponding;
    std::vector<TfliteInputRef> inputs;
};

class RecordingSink : public TfliteGraphSink {
public:
    void add_source(const std::string& name, int original_id, const TfliteSourceTensor& record, AIFormatPtr) override {
        EXPECT_TRUE(names.insert(name).second) << "name given twice: " << name;
        sources.push_back({name, original_id, record.is_constant(), record.shape});
    }
    void add_layer(const std::string& name, const std::string& type, int original_id, std::vector<std::string> corresponding,
                   TfliteSubLayer, const std::vector<TfliteInputRef>& inputs) override {
        EXPECT_TRUE(names.insert(name).second) << "name given twice: " << name;
        for (const auto& [producer, slot] : inputs) EXPECT_TRUE(names.count(producer)) << producer << " not made yet";
        layers.push_back({name, type, original_id, std::move(corresponding), inputs});
    }
    void finalize(const std::vector<TfliteInputRef>& o) override {
        ++finalized;
        outputs = o;
    }
    std::set<std::string> names;
    std::vector<Source> sources;
    std::vector<Layer> layers;
    std::vector<TfliteInputRef> outputs;
    int finalized = 0;
};

// A test class for every type in `types` (all types when empty): `params` parameters, `layers`
// unnamed layers per operator unless `names` gives them names.
struct TestClass {
    int params = 0;
    int layers = 1;
    std::vector<std::optional<std::string>> names;
    std::set<std::string> types;
    TfliteImportHooks hooks() const {
        TfliteImportHooks h;
        h.get_tflite_params_count = [p = params](const std::string&, int) { return p; };
        h.import_tflite_layer = [this](const TfliteImportCall&) {
            std::vector<TfliteSubLayer> sub_layers;
            for (int k = 0; k < layers; ++k)
                sub_layers.push_back({k < static_cast<int>(names.size()) ? names[k] : std::nullopt, {}, {}});
            return sub_layers;
        };
        return h;
    }
};

struct Walk {
    TfliteHelper helper;
    Context ctx;
    RecordingSink sink;
    TfliteWalkState state;
    void run(const TfliteModel& model, const TestClass& cls) {
        const TfliteImportHooks h = cls.hooks();
        walk_tflite_operators(model, helper, ctx, [&](const std::string& t) -> const TfliteImportHooks* {
            return cls.types.empty() || cls.types.count(t) ? &h : nullptr;
        }, sink, state);
    }
};

// Tensors t0.. (name given, data given -> a constant), operators over codes
// ADD, CONV_2D, custom "A", custom "B".
TfliteModelPtr fixture(const std::vector<std::pair<std::string, bool>>& tensors,
                       const std::vector<std::tuple<int, std::vector<int>, std::vector<int>>>& ops,
                       std::vector<int> inputs, std::vector<int> outputs) {
    ordered_json m = ordered_json::parse(R"({
      "version": 3,
      "operator_codes": [{"builtin_code": "ADD"}, {"deprecated_builtin_code": 3},
                         {"deprecated_builtin_code": 32, "custom_code": "A"},
                         {"deprecated_builtin_code": 32, "custom_code": "B"}],
      "buffers": [{}]
    })");
    ordered_json sg = {{"tensors", ordered_json::array()}, {"operators", ordered_json::array()},
                       {"inputs", inputs}, {"outputs", outputs}};
    for (const auto& [name, constant] : tensors) {
        ordered_json t = {{"name", name}, {"shape", {1, 2}}, {"type", "FLOAT32"}};
        if (constant) {
            t["buffer"] = m["buffers"].size();
            m["buffers"].push_back({{"data", ordered_json::array({0, 0, 128, 63, 0, 0, 0, 64})}});
        }
        sg["tensors"].push_back(t);
    }
    for (const auto& [code, in, out] : ops) sg["operators"].push_back({{"opcode_index", code}, {"inputs", in}, {"outputs", out}});
    m["subgraphs"] = ordered_json::array({sg});
    return TfliteModel::from_bytes(tflite_from_json(m.dump()), "walk.tflite");
}

TEST(TfliteOperatorWalk, UnsupportedTypesAreCollectedOverTheWholeModelAndStopTheImport) {
    // Types A, A, B at operators 2, 3, 5 of 7.
    auto model = fixture({{"x", false}, {"t1", false}, {"t2", false}, {"t3", false}, {"t4", false}, {"t5", false},
                          {"t6", false}, {"y", false}},
                         {{0, {0}, {1}}, {0, {1}, {2}}, {2, {2}, {3}}, {2, {3}, {4}}, {0, {4}, {5}}, {3, {5}, {6}},
                          {0, {6}, {7}}},
                         {0}, {7});
    Walk w;
    TestClass cls;
    cls.types = {"ADD"};
    EXPECT_EQ(message_of<NotImplementedError>([&] { w.run(*model, cls); }), "Unsupported layer types: A, B, stopping.");
    ASSERT_EQ(w.sink.layers.size(), 2u);
    EXPECT_EQ(w.sink.layers[0].original_id, 0);
    EXPECT_EQ(w.sink.layers[1].original_id, 1);
    EXPECT_EQ(w.sink.finalized, 0);

    // Met in the order B, A, B: still named sorted, each once.
    auto reversed = fixture({{"x", false}, {"t1", false}, {"t2", false}, {"y", false}},
                            {{3, {0}, {1}}, {2, {1}, {2}}, {3, {2}, {3}}}, {0}, {3});
    Walk w2;
    EXPECT_EQ(message_of<NotImplementedError>([&] { w2.run(*reversed, cls); }), "Unsupported layer types: A, B, stopping.");
}

// Each tensor has one writer and is written before it is read: otherwise the graph would be
// wired other than the model says (a second writer took the readers of the first; a tensor
// read before any write became an extra graph input).
TEST(TfliteOperatorWalk, TensorsAreWrittenOnceAndBeforeTheyAreRead) {
    struct Case {
        const char* what;
        std::vector<std::tuple<int, std::vector<int>, std::vector<int>>> ops;
        std::string message;
    };
    // Tensors: x (the model input), a, b.
    const std::vector<Case> cases = {
        {"written twice", {{0, {0}, {1}}, {0, {0}, {1}}}, "Operator 1 (ADD) writes 'a', which operator 0 already writes"},
        {"the model input written", {{0, {0}, {1}}, {0, {1}, {0}}}, "Operator 1 (ADD) writes the model input 'x'"},
        {"its own output read", {{0, {0}, {1}}, {0, {2}, {2}}}, "Operator 1 (ADD) reads its own output 'b'"},
        {"read before written", {{0, {1}, {2}}, {0, {0}, {1}}},
         "Operator 0 (ADD) reads 'a', which no earlier operator writes and which is no model input"},
        {"no output", {{0, {0}, {}}}, "Operator 0 (ADD) has no output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto model = fixture({{"x", false}, {"a", false}, {"b", false}}, c.ops, {0}, {2});
        Walk w;
        EXPECT_EQ(message_of<InvalidModelError>([&] { w.run(*model, TestClass{}); }), c.message);
    }
    // A constant operand and an omitted one need no writer.
    auto model = fixture({{"x", false}, {"a", false}, {"k", true}}, {{0, {0, 2, -1}, {1}}}, {0}, {1});
    Walk w;
    w.run(*model, TestClass{});
    EXPECT_EQ(w.sink.finalized, 1);
}

TEST(TfliteOperatorWalk, LayerNamesAreUniqueAcrossOperatorInputAndConstantLayers) {
    // Operator 0 makes TYPE_NAME_0; a constant tensor of that name, first used by operator 1,
    // must not take the name (it would rewire operator 1's first input to itself).
    auto model = fixture({{"x", false}, {"a", false}, {"TYPE_NAME_0", true}, {"b", false}},
                         {{0, {0}, {1}}, {0, {1, 2}, {3}}}, {0}, {3});
    Walk w;
    w.run(*model, TestClass{});
    ASSERT_EQ(w.sink.sources.size(), 2u);
    EXPECT_EQ(w.sink.sources[1].name, "TYPE_NAME_0_TYPE_NAME");
    EXPECT_TRUE(w.sink.sources[1].constant);
    EXPECT_EQ(w.sink.sources[1].original_id, 1);
    ASSERT_EQ(w.sink.layers.size(), 2u);
    EXPECT_EQ(w.sink.layers[1].inputs,
              (std::vector<TfliteInputRef>{{"TYPE_NAME_0", 0}, {"TYPE_NAME_0_TYPE_NAME", 0}}));
    EXPECT_EQ(w.state.tensor_to_layer_index.at("TYPE_NAME_0"), (TfliteInputRef{"TYPE_NAME_0_TYPE_NAME", 0}));
}

TEST(TfliteOperatorWalk, SeveralLayersPerOperatorChainAndNameAsTheirDescriptionsSay) {
    auto model = fixture({{"x", false}, {"y", false}, {"z", false}, {"w", true}, {"bias", true}},
                         {{1, {0, 3, 4}, {1}}, {1, {1, 3, 4}, {2}}}, {0}, {2});
    Walk w;
    TestClass cls;
    cls.params = 2;  // weights and bias are the class's parameters: no layer for them
    cls.layers = 2;
    w.run(*model, cls);
    ASSERT_EQ(w.sink.sources.size(), 1u);
    EXPECT_EQ(w.sink.sources[0].name, "x");
    ASSERT_EQ(w.sink.layers.size(), 4u);
    EXPECT_EQ(w.sink.layers[0].name, "TYPE_NAME_0");
    EXPECT_EQ(w.sink.layers[0].corresponding, std::vector<std::string>{"CONV_2D_0"});
    EXPECT_EQ(w.sink.layers[0].inputs, (std::vector<TfliteInputRef>{{"x", 0}}));
    EXPECT_EQ(w.sink.layers[1].name, "TYPE_NAME_0_TYPE_NAME");
    EXPECT_TRUE(w.sink.layers[1].corresponding.empty());
    EXPECT_EQ(w.sink.layers[1].inputs, (std::vector<TfliteInputRef>{{"TYPE_NAME_0", 0}}));
    EXPECT_EQ(w.sink.layers[2].inputs, (std::vector<TfliteInputRef>{{"TYPE_NAME_0_TYPE_NAME", 0}}));
    EXPECT_EQ(w.sink.layers[3].original_id, 1);
    EXPECT_EQ(w.sink.outputs, (std::vector<TfliteInputRef>{{"TYPE_NAME_1_TYPE_NAME", 0}}));

    Walk named;
    TestClass cls2;
    cls2.names = {std::string("block1/conv")};
    named.run(*model, cls2);
    ASSERT_EQ(named.sink.layers.size(), 2u);
    EXPECT_EQ(named.sink.layers[0].name, "block1_conv");
    EXPECT_EQ(named.sink.layers[0].corresponding, std::vector<std::string>{"block1_conv"});
    EXPECT_EQ(named.sink.layers[1].name, "block1_conv_TYPE_NAME");
    EXPECT_EQ(named.sink.layers[1].corresponding, std::vector<std::string>{"block1_conv_CONV_2D"});
    // Both constants now are activation inputs of the first operator only once each.
    EXPECT_EQ(named.sink.sources.size(), 3u);
}

TEST(TfliteOperatorWalk, InputsOutputsAndTheirOrder) {
    // Omitted input; model outputs listed as (tensor 4, tensor 2, graph input 0).
    auto model = fixture({{"x", false}, {"c", true}, {"y", false}, {"u", false}, {"v", false}},
                         {{0, {0, -1, 1}, {2}}, {0, {2}, {3, 4}}}, {0}, {4, 2, 0});
    Walk w;
    w.run(*model, TestClass{});
    ASSERT_EQ(w.sink.layers.size(), 2u);
    EXPECT_EQ(w.sink.layers[0].inputs, (std::vector<TfliteInputRef>{{"x", 0}, {"c", 0}}));
    EXPECT_EQ(w.sink.finalized, 1);
    EXPECT_EQ(w.sink.outputs, (std::vector<TfliteInputRef>{{"TYPE_NAME_1", 1}, {"TYPE_NAME_0", 0}, {"x", 0}}));

    // A graph input and a constant that no operator reads are outputs still: their layers are
    // made at the end, in output order (an identity model's output is its input).
    auto unread = fixture({{"x", false}, {"y", false}, {"u", false}, {"k", true}}, {{0, {0}, {1}}}, {0, 2}, {3, 1, 2, 2});
    Walk w1;
    w1.run(*unread, TestClass{});
    ASSERT_EQ(w1.sink.sources.size(), 3u);
    EXPECT_EQ(w1.sink.sources[1].name, "k");
    EXPECT_TRUE(w1.sink.sources[1].constant);
    EXPECT_EQ(w1.sink.sources[2].name, "u");
    EXPECT_FALSE(w1.sink.sources[2].constant);
    EXPECT_EQ(w1.sink.outputs, (std::vector<TfliteInputRef>{{"k", 0}, {"TYPE_NAME_0", 0}, {"u", 0}, {"u", 0}}));

    // A model output nothing produces, and an import that yields no layer.
    auto orphan = fixture({{"x", false}, {"y", false}, {"lost", false}}, {{0, {0}, {1}}}, {0}, {2});
    Walk w2;
    EXPECT_EQ(message_of<InvalidModelError>([&] { w2.run(*orphan, TestClass{}); }),
              "Model output 0 ('lost') is produced by no operator, graph input or constant");
    Walk w3;
    TestClass none;
    none.layers = 0;
    EXPECT_EQ(message_of<AssertionError>([&] { w3.run(*orphan, none); }), "The import of Operator 0 (ADD) gave no layer");
    // More parameters than inputs.
    Walk w4;
    TestClass greedy;
    greedy.params = 2;
    EXPECT_EQ(message_of<InvalidModelError>([&] { w4.run(*orphan, greedy); }),
              "Operator 0 (ADD) has 1 inputs, fewer than the 2 parameters it takes");
}

std::map<std::string, std::map<std::string, int>> index_operator_counts() {
    std::map<std::string, std::map<std::string, int>> rows;
    std::ifstream in(kWalkModels / "INDEX.md");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("| tflite/", 0) != 0) continue;
        std::vector<std::string> cols;
        std::stringstream ss(line.substr(1));
        std::string col;
        while (std::getline(ss, col, '|')) cols.push_back(col);
        auto& row = rows[cols.at(0).substr(1, cols.at(0).find_last_not_of(' '))];
        std::stringstream ops(cols.at(5));
        std::string entry;
        while (ops >> entry) {
            const auto colon = entry.rfind(':');
            std::string type = entry.substr(0, colon);
            if (type.rfind("CUSTOM:", 0) == 0) type = type.substr(7);
            row[type] += std::stoi(entry.substr(colon + 1));
        }
    }
    return rows;
}

// With a class that claims every operator and takes no parameter: per type the layer count of
// the index, one constant layer per constant operand with the tensor's shape, one input layer
// per graph input with its shape, no layer for omitted inputs, and every model output.
TEST(TfliteOperatorWalk, EverySharedModelImportsWithATestClass) {
    if (!fs::exists(kWalkModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    const auto rows = index_operator_counts();
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kWalkModels)) {
        if (entry.path().extension() != ".tflite") continue;
        ++files;
        const std::string rel = fs::relative(entry.path(), kWalkModels).string();
        SCOPED_TRACE(rel);
        auto model = TfliteModel::load(entry.path().string());
        Walk w;
        w.run(*model, TestClass{});
        std::map<std::string, int> types;
        for (const auto& l : w.sink.layers) ++types[l.type];
        EXPECT_EQ(types, rows.at(rel));

        std::set<int> constant_operands, graph_operands;
        for (int i = 0; i < model->operator_count(); ++i)
            for (auto idx : *model->op(i).inputs()) {
                if (idx < 0) continue;
                const auto& t = model->tensor(idx);
                (model->tensor_data(t).empty() ? graph_operands : constant_operands).insert(idx);
            }
        std::map<std::string, std::vector<std::int64_t>> sources_by_name;
        int constants = 0;
        for (const auto& s : w.sink.sources) {
            sources_by_name[s.name] = s.shape;
            constants += s.constant;
        }
        EXPECT_EQ(constants, static_cast<int>(constant_operands.size()));
        for (int idx : constant_operands) {
            const auto& t = model->tensor(idx);
            const auto ref = w.state.tensor_to_layer_index.at(model->tensor_name(t));
            const auto* shape = t.shape();
            EXPECT_EQ(sources_by_name.at(ref.first), std::vector<std::int64_t>(shape->begin(), shape->end()));
        }
        // Operands without data that no operator produces (graph inputs, variable state
        // tensors) get an input layer each, with the tensor's shape.
        std::set<int> produced;
        for (int i = 0; i < model->operator_count(); ++i)
            for (auto idx : *model->op(i).outputs()) produced.insert(idx);
        int fed = 0;
        for (int idx : graph_operands) {
            if (produced.count(idx)) continue;
            ++fed;
            const auto& t = model->tensor(idx);
            const auto ref = w.state.tensor_to_layer_index.at(model->tensor_name(t));
            EXPECT_EQ(sources_by_name.at(ref.first), std::vector<std::int64_t>(t.shape()->begin(), t.shape()->end()));
        }
        EXPECT_EQ(static_cast<int>(w.sink.sources.size()) - constants, fed);
        for (auto idx : *model->subgraph().inputs())
            EXPECT_EQ(w.state.tensor_to_layer_index.count(model->tensor_name(model->tensor(idx))), 1u);
        EXPECT_EQ(w.sink.finalized, 1);
        EXPECT_EQ(w.sink.outputs.size(), model->subgraph().outputs()->size());
    }
    EXPECT_EQ(files, static_cast<int>(rows.size()));
}

}  // namespace

}  // namespace unity_test_tflite_operator_walk
