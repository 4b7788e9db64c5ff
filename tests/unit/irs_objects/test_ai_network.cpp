/*
 * Builds small networks in memory and checks how they keep their graphs, share layers, tensors and
 * arrays between them, and turn into ordered JSON. The network tests add graphs to an AINetwork,
 * layers to the graphs and tensors to the network, then read the result back through the
 * collections or the export record. Nothing is shared between tests, as there is no fixture. The
 * last two tests need no network: one checks the naming, merging and value helpers of the export,
 * the other scans the run-time headers on disk and so needs the source tree at CORVANE_SOURCE_DIR.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ir_export.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/runtime_names.hpp"
#include "unit/support/stand_in_layer.hpp"

using namespace corvane;
using ::testing::ElementsAre;

namespace {

// A stand-in layer named `name` whose one parameter, "weights", holds `params`.
std::shared_ptr<testing_support::StandInLayer> param_layer(const std::string& name,
                                                           std::vector<ParamEntry> params = {}) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::IDENTITY;
    d.params = std::move(params);
    auto l = make_layer<testing_support::StandInLayer>(std::move(d));
    // The name is declared even when params is empty, so a layer can have a parameter name and no
    // values; the parameter map test uses such a layer as one that must not count.
    l->param_names = {"weights"};
    return l;
}

NdArrayPtr floats(std::vector<float> v) {
    return std::make_shared<NdArray>(NdArray::from_values<float>(v));
}

// Gives the format and element count the arrays here are created from. A test that needs "params"
// adds it to the returned map before calling create_array.
ArrayAttributes int8_attrs(std::int64_t elements) {
    return ArrayAttributes{{"fmt", std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8)},
                           {"elements", elements}};
}

// Returns the keys in insertion order, which ordered_json keeps, so ElementsAre checks the layout
// of a record and not just which keys it has. The argument must be an object or null: key() throws
// on the elements of an array.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

}  // namespace

TEST(AINetwork, StoreKeysAndNewNetwork) {
    const auto keys = ai_enum_members<AINetwork::Objects>();
    const char* names[] = {"GRAPHS", "MODEL", "ARRAYS", "LAYERS", "TENSORS"};
    // Fatal, because the loop indexes names by key position and a sixth key would read past its
    // end.
    ASSERT_EQ(keys.size(), 5u);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(to_string(keys[i]), names[i]);
        // The keys are single bits in declaration order: GRAPHS is 1, MODEL is 2, and TENSORS, at
        // index 4, is 16.
        EXPECT_EQ(ai_enum_value(keys[i]), 1u << i);
    }
    AINetwork n("net");
    EXPECT_EQ(n.get_name(), "net");
    EXPECT_EQ(n._collection_graphs().name(), "NetworkGraphs");
    EXPECT_EQ(n.get_graph(), nullptr);
    EXPECT_TRUE(n.get_graphs().empty());
    // The name falls back to the constructor argument, but the hash has no such fallback before a
    // model with a signature is set.
    EXPECT_THROW(n.get_hash(), KeyError);
    EXPECT_TRUE(n._collection_arrays()->empty());
}

TEST(AINetwork, ModelDescriptor) {
    AINetwork n("net");
    auto model = std::make_shared<ValueMap>(ValueMap{{"name", "m"}, {"signature", "abc"}});
    n.set_model(model);
    EXPECT_EQ(n.get_name(), "m");
    EXPECT_EQ(n.get_hash(), "abc");
    // The network holds the map itself.
    n._model().insert_or_assign("signature", "def");
    EXPECT_EQ(model->at("signature").as_string(), "def");
    EXPECT_EQ(n.get_hash(), "def");
    // Replaces the whole descriptor instead of merging into it. The new map has no "name", and
    // get_name must then throw rather than return "m" or the constructor's "net".
    n.set_model(ValueMap{{"signature", "x"}});
    try {
        n.get_name();
        FAIL() << "no error";
    } catch (const KeyError& e) {
        // The message is the bare missing key, with no text around it.
        EXPECT_EQ(e.message(), "name");
    }
}

TEST(AINetwork, GraphsAndTheDefaultMark) {
    AINetwork n("net");
    const AIGraphPtr g0 = n.add_graph(nullptr, "plain");
    EXPECT_EQ(g0->get_network(), &n);
    EXPECT_THAT(n.get_graphs(), ElementsAre(g0));
    EXPECT_EQ(n.get_graph(), nullptr);  // added without the default mark

    const AIGraphPtr g1 = n.add_graph(nullptr, "first", true);
    const AIGraphPtr g2 = n.add_graph(nullptr, "second", true);
    EXPECT_EQ(n.get_graph(), g2);  // the later mark wins
    // Items come in insertion order, so index 1 is "first", behind "plain".
    const GraphKey k1 = n._collection_graphs().get_items()[1].key;
    EXPECT_EQ(n.get_graph(k1), g1);  // explicit key
    // An unknown key gives null; it does not fall back to the default graph, which is marked at
    // this point.
    EXPECT_EQ(n.get_graph(12345), nullptr);

    // Popping the default graph clears the mark: no stale key is left behind.
    const GraphKey k2 = *n.get_default_graph_key();
    // The key was copied out before the pop, since the mark it came from is cleared here. The pop
    // hands back the graph itself, detached from the network, and a second pop with the same key
    // gives null rather than an error.
    EXPECT_EQ(n.pop_graph(k2), g2);
    EXPECT_FALSE(n.get_default_graph_key().has_value());
    EXPECT_EQ(n.get_graph(), nullptr);
    EXPECT_EQ(g2->get_network(), nullptr);
    EXPECT_EQ(n.pop_graph(k2), nullptr);
    // Popping another graph keeps the mark.
    n.add_graph(nullptr, "third", true);
    EXPECT_EQ(n.pop_graph(k1), g1);
    EXPECT_NE(n.get_graph(), nullptr);
    // Four graphs were added and "second" and "first" popped, which leaves "plain" and "third".
    EXPECT_EQ(n.get_graphs().size(), 2u);
}

TEST(AINetwork, GraphsShareTheNetworksCollections) {
    AINetwork n("net");
    const AIGraphPtr a = n.add_graph(nullptr, "a", true);
    const AIGraphPtr b = n.add_graph(nullptr, "b");
    auto l0 = param_layer("l0");
    auto l1 = param_layer("l1");
    a->add_layer(l0);
    b->add_layer(l1);
    const AITensorPtr t = n.create_tensor("t", TensorShapes{}, AITensor::TYPES::ACTIVATIONS);
    const AIArrayPtr arr = t->add_array(t->create_array("t", int8_attrs(4)));
    // Tensors made by the network bind their arrays into the network's collection.
    EXPECT_TRUE(n._collection_arrays()->contains(arr->id()));
    EXPECT_TRUE(n._collection_tensors()->contains(t->id()));
    // Built directly on the network's arrays instead of through create_tensor, so the network
    // learns of it only when sync_collections finds it on the edge from l0 to l2.
    auto edge_tensor = std::make_shared<AITensor>("e", TensorShapes{}, AITensor::TYPES::ACTIVATIONS,
                                                  n._collection_arrays());
    auto l2 = param_layer("l2");
    // The edge has to exist before add_tensor can put a tensor on it, hence l0 is given as input
    // here.
    a->add_layer(l2, {{l0, 0}});
    a->add_tensor(l0, l2, edge_tensor);

    n.sync_collections();
    for (const auto& l : {l0, l1, l2}) EXPECT_TRUE(n._collection_layers()->contains(l->id()));
    EXPECT_TRUE(n._collection_tensors()->contains(edge_tensor->id()));
    // A layer removed from its graph leaves the network's layers (its parameters with it).
    a->remove_layer(l2);
    // Removing a layer from a graph is followed by another sync before the network's layers are
    // checked; l0 and l1 are the two that remain.
    n.sync_collections();
    EXPECT_FALSE(n._collection_layers()->contains(l2->id()));
    EXPECT_EQ(n._collection_layers()->size(), 2u);
    // A tensor on another network's arrays is refused.
    auto foreign = std::make_shared<AITensor>("f", TensorShapes{}, AITensor::TYPES::ACTIVATIONS,
                                              std::make_shared<ArrayCollection>());
    // What counts is the identity of the array collection: this tensor's collection is empty, yet
    // it is refused because it is not the network's own.
    EXPECT_THROW(n.register_tensor(foreign), AssertionError);
}

TEST(AINetwork, SetLoggerReachesEveryObject) {
    AINetwork n("net");
    const AIGraphPtr g = n.add_graph(nullptr, "g", true);
    auto l = param_layer("l");
    g->add_layer(l);
    const AITensorPtr t = n.create_tensor("t", TensorShapes{}, AITensor::TYPES::WEIGHTS);
    const AIArrayPtr a = t->add_array(t->create_array("t", int8_attrs(1)));
    // Only the address is compared, so any non-null value will do. Nothing called while it is set
    // may log, as that would dereference an invalid pointer.
    auto* logger = reinterpret_cast<Logger*>(static_cast<std::uintptr_t>(0x10));  // never used
    // The layer was only added to the graph and no sync_collections call comes first, so
    // set_logger has to reach it without the caller's help.
    n.set_logger(logger);
    EXPECT_EQ(n.get_logger(), logger);
    EXPECT_EQ(l->get_logger(), logger);
    EXPECT_EQ(t->get_logger(), logger);
    EXPECT_EQ(a->get_logger(), logger);
    // The default argument is null, which clears the logger on the same objects.
    n.set_logger();
    for (const AIObject* o : std::vector<const AIObject*>{&n, l.get(), t.get(), a.get()})
        EXPECT_EQ(o->get_logger(), nullptr);
}

TEST(AINetwork, ParameterMapLayersFirstThenArrays) {
    struct Case {
        const char* what;
        bool layer_with_params;
        bool array_with_params;
        bool array_with_none_params;
        std::vector<std::string> want;  // "layer", "array", "none-array"
    };
    const Case cases[] = {
        {"layers win over arrays", true, true, false, {"layer"}},
        {"arrays when no layer has parameters", false, true, true, {"array", "none-array"}},
        {"nothing at all", false, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AINetwork n("net");
        const AIGraphPtr g = n.add_graph(nullptr, "g", true);
        auto empty = param_layer("empty");
        // Present in every case, so a layer without parameter values must neither appear in the
        // map nor stop the arrays from being used.
        g->add_layer(empty);
        AILayerPtr with;
        if (c.layer_with_params) {
            with = param_layer("with", std::vector<ParamEntry>{Value(floats({1.f, 2.f}))});
            g->add_layer(with);
        }
        const AITensorPtr t = n.create_tensor("t", TensorShapes{}, AITensor::TYPES::WEIGHTS);
        AIArrayPtr a, b;
        if (c.array_with_params) {
            auto attrs = int8_attrs(2);
            attrs.insert_or_assign("params", ValueMap{{"values", floats({3.f, 4.f})}});
            a = t->add_array(t->create_array("a", attrs));
        }
        if (c.array_with_none_params) {
            auto attrs = int8_attrs(2);
            // A "params" attribute that is present but None still gets an entry, with a None
            // value. The "plain" array added below has no such attribute and must be left out.
            attrs.insert_or_assign("params", nullptr);
            b = t->add_array(t->create_array("b", attrs));
        }
        t->add_array(t->create_array("plain", int8_attrs(2)));
        const NetworkParams p = n.get_params();
        std::vector<std::string> got;
        for (const auto& [key, v] : p) {
            // Entries are recognised by object id. The pointer is tested first because it stays
            // null in the cases that don't create the object.
            if (with && key == with->id()) {
                got.push_back("layer");
                EXPECT_EQ(v.as_list().size(), 1u);
            } else if (a && key == a->id()) {
                got.push_back("array");
                EXPECT_TRUE(v.as_map().contains("values"));
            } else if (b && key == b->id()) {
                got.push_back("none-array");
                EXPECT_TRUE(v.is_none());
            } else {
                // An id that was not expected, such as that of "empty" or "plain", is recorded so
                // that the comparison below fails instead of passing over it.
                got.push_back("?");
            }
        }
        // Compares order as well as content: "array" comes before "none-array" because it was
        // created first.
        EXPECT_EQ(got, c.want);
    }
}

TEST(AINetwork, ExportRecord) {
    struct Case {
        const char* what;
        nlohmann::ordered_json builder;
        bool params;
    };
    // Parameters are exported only when the setting is truthy: a missing builder, missing options
    // and an integer 0 all count as off.
    const Case cases[] = {
        {"empty builder", nlohmann::ordered_json::object(), false},
        {"null builder", nullptr, false},
        {"options without the setting", {{"options", nlohmann::ordered_json::object()}}, false},
        {"params_in_ir true", {{"options", {{"params_in_ir", true}}}}, true},
        {"params_in_ir 0", {{"options", {{"params_in_ir", 0}}}}, false},
    };
    AINetwork n("my net-1");
    n.set_model(ValueMap{{"name", "my net-1"}, {"signature", "0123"}});
    const AIGraphPtr g0 = n.add_graph(nullptr, "g0", true);
    const AIGraphPtr g1 = n.add_graph(nullptr, "g1");
    auto l0 = param_layer("l0", std::vector<ParamEntry>{Value(floats({1.f}))});
    auto l1 = param_layer("l1");
    g0->add_layer(l0);
    g0->add_layer(l1, {{l0, 0}});
    g0->set_output_layers(std::vector<LayerOutput>{{l1, 0}});
    const AITensorPtr t = n.create_tensor("t", TensorShapes{}, AITensor::TYPES::ACTIVATIONS);
    t->add_array(t->create_array("t", int8_attrs(1)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same network is exported once per case, so the fixed counts below also show that
        // repeated exports don't pile up entries.
        const auto rec = n.to_ir(c.builder);
        EXPECT_THAT(keys_of(rec), ElementsAre("name", "md5", "params", "arrays", "tensors", "layers", "graphs"));
        EXPECT_EQ(rec["name"], "my_net_1");
        EXPECT_EQ(rec["md5"], "0123");
        // The "params" key is there in both cases; when the setting is off its value is null,
        // which keeps the record's layout the same.
        EXPECT_EQ(rec["params"].is_null(), !c.params);
        if (c.params) {
            // JSON keys are strings, so the layer id appears in decimal form.
            EXPECT_TRUE(rec["params"].contains(std::to_string(l0->id())));
        }
        EXPECT_EQ(rec["arrays"].size(), 1u);
        EXPECT_EQ(rec["tensors"].size(), 1u);
        EXPECT_EQ(rec["layers"].size(), 2u);
        ASSERT_EQ(rec["graphs"].size(), 2u);
        EXPECT_EQ(rec["graphs"][0]["name"], "g0");
        EXPECT_EQ(rec["graphs"][0]["layers"], nlohmann::json({"l0", "l1"}));
        // The pair is output port, then input port: output 0 of l0 feeds input 0 of l1.
        EXPECT_EQ(rec["graphs"][0]["edges"][0]["order"], nlohmann::json({0, 0}));
        EXPECT_EQ(rec["graphs"][1]["layers"].size(), 0u);
    }
    // A null builder is accepted as having no options, but an array is rejected.
    EXPECT_THROW(n.to_ir(nlohmann::ordered_json::array()), TypeError);

    // A name with nothing left after sanitising is "network"; no signature: KeyError first.
    AINetwork empty("");
    empty.set_model(ValueMap{{"name", ""}, {"signature", "s"}});
    EXPECT_EQ(empty.to_ir({})["name"], "network");
    EXPECT_EQ(empty.to_ir({})["graphs"].size(), 0u);
    AINetwork unsigned_net("u");
    EXPECT_THROW(unsigned_net.to_ir({}), KeyError);
}

TEST(AINetwork, CInfoMap) {
    AINetwork n("net");
    n.set_model(ValueMap{{"name", "net"}, {"signature", "s"}, {"type", "tflite"}});
    std::vector<std::pair<const AIGraph*, bool>> calls;
    GraphCInfoBuilder builder = [&](const AIGraph& g, nlohmann::ordered_json& counters, bool io) {
        // Uses EXPECT rather than ASSERT because the lambda returns a value, and a fatal assertion
        // can only return void.
        EXPECT_EQ(counters, nlohmann::ordered_json({{"edge_id", 0}, {"graph_id", 0}, {"lambda_id", 0}}));
        counters["edge_id"] = 9;  // must not leak into the next call
        calls.emplace_back(&g, io);
        return nlohmann::ordered_json{{"graph", io ? "io" : "full"}};
    };
    // No default graph: a clear error, no map.
    n.add_graph(nullptr, "other");
    // The builder must not run here: the count of two calls checked after the loop would otherwise
    // be three.
    EXPECT_THROW(n.get_dict_c_info(false, builder), ValueError);

    const AIGraphPtr g = n.add_graph(nullptr, "main", true);
    for (bool onnx : {false, true}) {
        const auto info = n.get_dict_c_info(onnx, builder);
        EXPECT_THAT(keys_of(info), ElementsAre("environment", "graphs"));
        // Only the name and type of the model are passed on; its signature stays out.
        EXPECT_EQ(info["environment"]["_json_tool_desc"]["input_model"],
                  nlohmann::ordered_json({{"name", "net"}, {"type", "tflite"}}));
        ASSERT_EQ(info["graphs"].size(), 1u);
        // The onnx flag arrives at the builder as its io argument, so true selects the "io"
        // result.
        EXPECT_EQ(info["graphs"][0]["graph"], onnx ? "io" : "full");
    }
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, g.get());
    EXPECT_FALSE(calls[0].second);
    EXPECT_TRUE(calls[1].second);
    // The graph's own part is not built into the network.
    EXPECT_THROW(n.get_dict_c_info(false), NotImplementedError);
}

TEST(IrExport, SanitizeNameAndMerge) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A stem of the run-time headers' symbols takes a '_'; the kernels' own family names do not.
    const Case cases[] = {{"net", "net"},         {"my net-1", "my_net_1"},
                          {"1st", "_1st"},        {"", ""},
                          {"a.b/c", "a_b_c"},     {"ai", "ai_"},
                          {"a/i", "a_i"},         {"conv2d_sssa8_ch", "conv2d_sssa8_ch_"},
                          {"conv2d", "conv2d"},   {"ai_layer", "ai_layer_"},
                          {"AI", "AI"},           {"forward_scale", "forward_scale_"}};
    // The suffix is decided after the characters are replaced and is case-sensitive: "a/i" becomes
    // "a_i", which is no stem, and "AI" stays while "ai" becomes "ai_". An empty name stays empty
    // here; to_ir is what turns it into "network".
    for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.in), c.out) << c.in;
    // This helper only replaces characters, so the stem "ai" passes through without the added '_'.
    EXPECT_EQ(c_identifier_chars("ai"), "ai");

    nlohmann::ordered_json rec{{"name", "n"}, {"md5", "x"}};
    // Merges in place: "arrays" is appended, while "name" gets its new value but keeps its
    // position at the front.
    merge_record(rec, {{"arrays", 1}, {"name", "replaced"}});
    EXPECT_THAT(keys_of(rec), ElementsAre("name", "md5", "arrays"));
    EXPECT_EQ(rec["name"], "replaced");
    EXPECT_THROW(merge_record(rec, nlohmann::ordered_json::array()), TypeError);

    const auto v = value_to_ir(Value(ValueMap{{"values", Value(floats({0.5f, 1.f}))}}));
    EXPECT_EQ(v["values"]["dtype"], "float32");
    // 0.5 and 1.0 are exact in float32, so comparing them with double literals needs no tolerance.
    EXPECT_EQ(v["values"]["data"], nlohmann::json({0.5, 1.0}));
}

// The stems and header names the generated C must not take, derived from the run-time headers
// themselves: a kernel, type or header added there without its entry in runtime_names.hpp fails.
TEST(IrExport, RuntimeNameListsMatchTheRuntimeHeaders) {
    namespace fs = std::filesystem;
    const fs::path include = fs::path(CORVANE_SOURCE_DIR) / "runtime" / "include";
    std::set<std::string> declared, headers;
    // Comments are cut out first so that words in prose are not taken for declarations. The block
    // form uses [\s\S] to span lines and a lazy match to stop at the first closing mark.
    const std::regex comments(R"(/\*[\s\S]*?\*/|//[^\n]*)");
    // The patterns match loosely: the second takes any word before a parenthesis, calls and
    // keywords included. That does little harm, since only names with the prefix or one of the
    // suffixes below become stems.
    const std::regex forms[] = {std::regex(R"(#\s*define\s+([A-Za-z_]\w*))"), std::regex(R"(\b([A-Za-z_]\w*)\s*\()"),
                                std::regex(R"(\}\s*([A-Za-z_]\w*)\s*;)"),
                                std::regex(R"(typedef\s+[^;{]*?\b([A-Za-z_]\w*)\s*;)"),
                                std::regex(R"(\b(?:struct|enum|union)\s+([A-Za-z_]\w*))")};
    for (const auto& e : fs::directory_iterator(include)) {
        if (e.path().extension() != ".h") continue;
        headers.insert(e.path().stem().string());
        std::ifstream f(e.path());
        // Each comment becomes a space, so the tokens on either side don't join. The text is kept
        // in a named string because the regex iterators point into it.
        const std::string text = std::regex_replace(
            std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()), comments, " ");
        for (const auto& form : forms)
            for (std::sregex_iterator m(text.begin(), text.end(), form), end; m != end; ++m) declared.insert((*m)[1]);
    }
    // Stops with the path when no header was found, instead of going on to a long and misleading
    // difference between the sets.
    ASSERT_FALSE(headers.empty()) << include;
    // The suffixes the C writer puts behind a layer's or tensor's name, and the forward wrapper.
    const std::vector<std::string> suffixes = {"_layer", "_layer_in", "_layer_out", "_layer_w", "_layer_s",
                                               "_output", "_weights", "_bias", "_scale", "_zero",
                                               "_data", "_in", "_out", "_w", "_s", "_nl"};
    std::set<std::string> stems;
    for (const std::string& d : declared) {
        // rfind at position 0 is a prefix test, and 13 is the length of "forward_lite_", so
        // forward_lite_x gives the stem x.
        if (d.rfind("forward_lite_", 0) == 0) stems.insert(d.substr(13));
        // The loop doesn't stop at the first match, because one name can give several stems:
        // x_layer_in gives x through "_layer_in" and x_layer through "_in". The size check comes
        // before the subtraction, which would wrap around for a shorter name, and also rules out
        // an empty stem.
        for (const auto& x : suffixes)
            if (d.size() > x.size() && d.compare(d.size() - x.size(), x.size(), x) == 0)
                stems.insert(d.substr(0, d.size() - x.size()));
    }
    // Equality works both ways: a stem missing from the list fails, and so does a listed one that
    // no header yields any more. Going through sets makes the order of the list irrelevant.
    EXPECT_EQ(stems, std::set<std::string>(corvane::kRuntimeSymbolStems.begin(), corvane::kRuntimeSymbolStems.end()));
    EXPECT_EQ(headers, std::set<std::string>(corvane::kRuntimeHeaderStems.begin(), corvane::kRuntimeHeaderStems.end()));
}
