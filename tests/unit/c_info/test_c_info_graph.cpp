/*
 * Builds nodes, graphs and environments from small inline JSON and checks what the records derive
 * from it. The usual path is parse_dict, then resolve_buffers where links matter, then queries or
 * to_json; before the linking step the link fields are empty or null. Links are addresses inside
 * the buffer vector a test holds, so that vector must keep its storage while they are read. For a
 * document passed by name, json_data points at that document, and writes through it show there.
 */
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "utilities/c_info/graph.hpp"

using namespace corvane;
using namespace corvane::c_info;

namespace {

// subgraph_nodes is written even when empty, because EpochNode::parse_dict refuses a node without
// it.
Json node_json(const std::string& name, const std::string& mapping, Json subs = Json::array(),
               Json extra = Json::object()) {
    Json n = Json::object();
    n["name"] = name;
    n["mapping"] = mapping;
    n["subgraph_nodes"] = std::move(subs);
    // Extras go in last, so they add members such as "type" and would replace one of the three
    // above if they used its name.
    for (auto& [k, v] : extra.items()) n[k] = v;
    return n;
}

// The position follows the argument order: buffers({3, 4, 7}) puts id 4 at index 1. Tests compare
// addresses of elements, so the result has to be kept in a variable before anything is linked to
// it.
std::vector<Buffer> buffers(std::initializer_list<int> ids) {
    std::vector<Buffer> out;
    for (int id : ids) {
        Buffer b;
        b.field("buffer_id") = id;
        out.push_back(b);
    }
    return out;
}

}  // namespace

TEST(EpochType, ParseAndFamilies) {
    EXPECT_EQ(epoch_type_parse("NODE_HW"), EpochType::HARDWARE);
    EXPECT_EQ(epoch_type_parse("NODE_SW_INTEGER"), EpochType::SOFTWARE_VORNIX_INT);
    // Only the exact mapping text is recognised. Another letter case, a leading space, the
    // enumerator's own name, an empty text, null and a number all give UNDEFINED instead of an
    // error.
    for (const Json& s : {Json("node_hw"), Json(" NODE_HW"), Json("HARDWARE"), Json(""), Json(),
                          Json(3)})
        EXPECT_EQ(epoch_type_parse(s), EpochType::UNDEFINED) << s.dump();
    // A hybrid kind is a family of its own and does not count as software as well.
    EXPECT_TRUE(is_hybrid(EpochType::SOFTWARE_LL_HW));
    EXPECT_FALSE(is_software(EpochType::SOFTWARE_LL_HW));
    EXPECT_FALSE(is_software(EpochType::MIXED) || is_hardware(EpochType::MIXED));
    for (EpochType e : {EpochType::UNDEFINED, EpochType::EPOCH_CTRL, EpochType::NOT_EXECUTED}) {
        // UNDEFINED and EPOCH_CTRL belong to none of the three families, yet they count as
        // executed; this is why nb_epochs counts a NODE_UNDEF node as 1.
        EXPECT_EQ(is_executed(e), e != EpochType::NOT_EXECUTED);
        EXPECT_FALSE(is_software(e) || is_hardware(e) || is_hybrid(e));
    }
    // to_string gives the enumerator's name, epoch_type_value the mapping text. Only the second is
    // what epoch_type_parse reads.
    EXPECT_EQ(to_string(EpochType::SOFTWARE_VORNIX_FLOAT), "SOFTWARE_VORNIX_FLOAT");
    EXPECT_EQ(epoch_type_value(EpochType::SOFTWARE_VORNIX_FLOAT), "NODE_SW_FLOAT");
}

TEST(GraphNode, MinimalNodeRoundTripInTableOrder) {
    // The input is out of order, lacks most members and has an unknown one. The output must follow
    // the table order, fill in defaults, drop "extra", and write the unrecognised mapping as
    // NODE_UNDEF rather than as its original text.
    Json d = Json::parse(R"({"subgraph_nodes": [], "extra": 1, "mapping": "NODE_XYZ"})");
    const EpochNode n = EpochNode::parse_dict(d);
    EXPECT_EQ(n.mapping, EpochType::UNDEFINED);
    EXPECT_EQ(n.macc, 0);
    EXPECT_EQ(n.to_json().dump(),
              R"({"name":null,"id":null,"inputs":[],"outputs":[],"scratchs":[],)"
              R"("subgraph_nodes":[],"mapping":"NODE_UNDEF","macc":0,"original_nodes":[],)"
              R"("exec_time":null,"type":null,"attributes":{},"sw_functions":null})");
    EXPECT_EQ(EpochNode::get_exec_time_kw(), "exec_time");
    // The record refers to the document itself, not to a copy.
    EXPECT_EQ(n.json_data.get(), &d);
}

TEST(GraphNode, ReadFailsWithoutSubgraphNodesAtAnyDepth) {
    EXPECT_THROW(EpochNode::parse_dict(Json::parse(R"({"name": "a"})")), KeyError);
    EXPECT_THROW(EpochNode::parse_dict(Json::parse(R"({"subgraph_nodes": [{"name": "b"}]})")),
                 KeyError);
    // A sub-node that is no object is a ValueError, unlike the KeyError for a missing member.
    EXPECT_THROW(EpochNode::parse_dict(Json::parse(R"({"subgraph_nodes": [3]})")), ValueError);
    // A node built directly has no kind and no execution time: it cannot be written.
    EXPECT_THROW(EpochNode().to_json(), ValueError);
}

TEST(GraphNode, ResolveBuffersIsAllOrNothing) {
    Json d = node_json("top", "NODE_SW", Json::array({node_json("sub", "NODE_HW")}),
                       Json{{"inputs", {4, 7}}, {"outputs", {3, 3}}});
    // Id 9 is missing from the first buffer list and used only by the sub-node. The top node's own
    // ids 4, 7 and 3 could all be found, so a failure deeper down has to leave the top node
    // unlinked too.
    d["subgraph_nodes"][0]["scratchs"] = {9};
    EpochNode n = EpochNode::parse_dict(d);
    auto lob = buffers({3, 4, 7});
    EXPECT_THROW(n.resolve_buffers(lob), ValueError);
    EXPECT_TRUE(n.inputs.empty());  // nothing linked after the failure
    // The new list replaces the old one before any link exists; after resolve_buffers, lob must
    // not be changed, or the links would dangle.
    lob = buffers({3, 4, 7, 9});
    n.resolve_buffers(lob);
    ASSERT_EQ(n.inputs.size(), 2u);
    EXPECT_EQ(n.inputs[0], &lob[1]);
    // The repeated id 3 gives two links to one buffer, not one link.
    EXPECT_EQ(n.outputs[0], n.outputs[1]);
    EXPECT_EQ(n.subgraph_nodes[0].scratchs.front(), &lob[3]);
    // Linking keeps the ids as read, and to_json writes ids again, not links.
    EXPECT_EQ(n.raw_input_buffer_ids(), Json::parse("[4, 7]"));
    EXPECT_EQ(n.to_json()["inputs"], Json::parse("[4, 7]"));
}

TEST(GraphNode, EpochControllerNameAndCount) {
    Json subs = Json::array();
    // Sixteen executed sub-nodes, epochs 2 to 17. Epoch 18 is marked as not executed and must be
    // missing from both the name and the count.
    for (int i = 2; i <= 17; ++i) subs.push_back(node_json("epoch_" + std::to_string(i), "NODE_HW"));
    subs.push_back(node_json("epoch_18", "NODE_NO_X"));
    const EpochNode ec = EpochNode::parse_dict(node_json("ec", "NODE_EC", subs));
    // The first number is right-aligned and the second left-aligned, each in four characters: "
    // 2" and "17  ".
    EXPECT_EQ(ec.computed_name(), "epochs    2 -> 17  ");
    EXPECT_EQ(ec.nb_epochs(), 16);

    const EpochNode one = EpochNode::parse_dict(
        node_json("ec", "NODE_EC", Json::array({node_json("ec_blob_5", "NODE_SW")})));
    // The number is taken from the sub-node's name, so "ec_blob_5" gives 5, and a single epoch is
    // both ends of the range.
    EXPECT_EQ(one.computed_name(), "epochs    5 -> 5   ");
    const EpochNode wide = EpochNode::parse_dict(node_json(
        "ec", "NODE_EC", Json::array({node_json("12345", "NODE_HW"), node_json("7", "NODE_HW")})));
    // The ends are the first and last executed sub-nodes in order, not the smallest and largest
    // number. A number wider than four characters is not cut.
    EXPECT_EQ(wide.computed_name(), "epochs 12345 -> 7   ");
    const EpochNode none = EpochNode::parse_dict(
        node_json("ec", "NODE_EC", Json::array({node_json("a", "NODE_NO_X")})));
    EXPECT_EQ(none.computed_name(), "<no executed epochs>");
    // A node that is no epoch controller answers with its own name.
    EXPECT_EQ(EpochNode::parse_dict(node_json("plain", "NODE_HW")).computed_name(), "plain");

    const EpochNode nested = EpochNode::parse_dict(node_json(
        "ec", "NODE_EC",
        Json::array({node_json("a", "NODE_HW"), node_json("b", "NODE_NO_X"),
                     node_json("c", "NODE_EC",
                               Json::array({node_json("x", "NODE_HW"), node_json("y", "NODE_HW"),
                                            node_json("z", "NODE_HW")}))})));
    // Only direct sub-nodes are counted: a gives 1, b is not executed, and the inner controller c
    // gives 1 whatever it holds, so x, y and z add nothing.
    EXPECT_EQ(nested.nb_epochs(), 2);
    EXPECT_EQ(EpochNode::parse_dict(node_json("n", "NODE_NO_X")).nb_epochs(), 0);
    EXPECT_EQ(EpochNode::parse_dict(node_json("n", "NODE_UNDEF")).nb_epochs(), 1);
}

TEST(GraphNode, SoftwareLayerNames) {
    // An expected value of nullopt means that the node has no software layer at all.
    struct Case {
        const char* mapping;
        const char* description;
        Json attributes;
        std::optional<std::string> expected;
    };
    // The rules shown here: hardware and controller nodes give nothing; "Node kind=" is cut out
    // wherever it stands, so "A Node kind=B" becomes "A B"; the attribute follows in brackets
    // unless it is null; "(float)" comes last and only for NODE_SW_FLOAT. The description is
    // matched in any letter case but not trimmed, so "Eltwise " with its trailing space gets no
    // operation. The hybrid kind answers like software.
    const Case cases[] = {
        {"NODE_HW", "Conv2D", Json::object(), std::nullopt},
        {"NODE_EC", "Conv2D", Json::object(), std::nullopt},
        {"NODE_SW", "Node kind=Conv2D", Json::object(), "Conv2D"},
        {"NODE_SW", "A Node kind=B", Json::object(), "A B"},
        {"NODE_SW_FLOAT", "Conv2D", Json::object(), "Conv2D(float)"},
        {"NODE_SW_INTEGER", "Conv2D", Json::object(), "Conv2D"},
        {"NODE_SW", "NonLinearity", Json{{"nonlinearity", "relu"}}, "NonLinearity (relu)"},
        {"NODE_SW", "NonLinearity", Json{{"nonlinearity", nullptr}}, "NonLinearity"},
        {"NODE_SW", "ELTWISE", Json{{"operation", "add"}}, "ELTWISE (add)"},
        {"NODE_SW", "Eltwise ", Json{{"operation", "add"}}, "Eltwise "},
        {"NODE_SW_HW", "Eltwise", Json{{"operation", "add"}}, "Eltwise (add)"},
        {"NODE_SW_FLOAT", "Eltwise", Json{{"operation", "add"}}, "Eltwise (add)(float)"},
    };
    for (const auto& c : cases) {
        const EpochNode n = EpochNode::parse_dict(
            node_json("n", c.mapping, Json::array(),
                      Json{{"type", c.description}, {"attributes", c.attributes}}));
        EXPECT_EQ(n.get_sw_layer(), c.expected) << c.mapping << " " << c.description;
    }
    // Empty description: the first sub-node answers, with its own suffix only.
    const EpochNode delegating = EpochNode::parse_dict(node_json(
        "n", "NODE_SW_FLOAT",
        Json::array({node_json("s", "NODE_HW", Json::array(), Json{{"type", "Pool"}})}),
        Json{{"type", ""}}));
    // The hardware sub-node has no software layer, so neither has its parent, although the parent
    // is NODE_SW_FLOAT.
    EXPECT_EQ(delegating.get_sw_layer(), std::nullopt);
    // The layer name comes from the sub-node without the parent's "(float)".
    EXPECT_EQ(delegating.get_layer_name(), "Pool");
    const EpochNode empty = EpochNode::parse_dict(node_json("n", "NODE_SW", Json::array(), Json{{"type", ""}}));
    // With neither a description nor a sub-node to ask, the call throws.
    EXPECT_THROW(empty.get_sw_layer(), IndexError);
}

TEST(GraphNode, MixedTypesSearchesAndText) {
    const Json mixed = node_json(
        "m", "NODE_SW_HW",
        Json::array({node_json("a", "NODE_SW", Json::array(), Json{{"type", "Node kind=Pool"}}),
                     node_json("b", "NODE_HW", Json::array(), Json{{"type", "X"}}),
                     node_json("c", "NODE_SW_INTEGER", Json::array(), Json{{"type", "Y"}}),
                     node_json("d", "NODE_SW", Json::array(), Json{{"type", "Pool"}})}),
        Json{{"type", "Mixed"}, {"original_nodes", {"l1", "l22"}}});
    const EpochNode n = EpochNode::parse_dict(mixed);
    const auto layers = n.get_sw_layers_from_mixed();
    // Only the two NODE_SW sub-nodes, a and d, are listed. The hardware one and the
    // NODE_SW_INTEGER one are left out, and equal names are not merged.
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0], "Pool");
    EXPECT_EQ(layers[1], "Pool");
    // Asked of a plain NODE_SW node, the list is not empty but holds a single nullopt.
    EXPECT_EQ(n.subgraph_nodes[0].get_sw_layers_from_mixed(),
              std::vector<std::optional<std::string>>{std::nullopt});

    const TypeList t = n.get_type();
    EXPECT_EQ(t.description, "Mixed");
    ASSERT_EQ(t.children.size(), 4u);
    EXPECT_EQ(t.children[0].description, "Node kind=Pool");  // unstripped

    // The search starts with the node itself and then goes down into its sub-nodes.
    EXPECT_EQ(n.get_node_by_name("m"), &n);
    EXPECT_EQ(n.get_node_by_name("d"), &n.subgraph_nodes[3]);
    EXPECT_EQ(n.get_node_by_name("zz"), nullptr);
    EXPECT_EQ(n.get_node_by_mid("l22"), &n);
    // An original node name has to match as a whole; "l2" is only the start of "l22".
    EXPECT_EQ(n.get_node_by_mid("l2"), nullptr);
    EXPECT_EQ(n.subgraph_nodes[0].str(), "a - Pool");
    const EpochNode anonymous = EpochNode::parse_dict(
        Json{{"subgraph_nodes", Json::array()}, {"type", "Dense"}});
    // A missing name is printed as None.
    EXPECT_EQ(anonymous.str(), "None - Dense");
}

// Each edge end is the node get_node_by_id finds: the first of equal ids in its search order
// (a node before its sub-nodes, nodes in order), ids of every kind of number, a fraction equal to
// a whole number, texts and ids of no node.
TEST(Graph, EdgeEndsAreTheNodesTheSearchFinds) {
    const auto graph_with = [](const std::string& ids_kind) {
        // Two ids are repeated on purpose: 7 on a and on its sub-node a2, 9 on a11, two levels
        // down, and on the top-level node b. The kind "whole" leaves this document as it is.
        Json d = Json::parse(R"({"edges": [], "nodes": [
            {"name": "a", "id": 7, "mapping": "NODE_HW", "subgraph_nodes": [
                {"name": "a1", "id": 8, "mapping": "NODE_SW", "subgraph_nodes": [
                    {"name": "a11", "id": 9, "mapping": "NODE_SW", "subgraph_nodes": []}]},
                {"name": "a2", "id": 7, "mapping": "NODE_SW", "subgraph_nodes": []}]},
            {"name": "b", "id": 9, "mapping": "NODE_SW", "subgraph_nodes": []},
            {"name": "c", "id": "t", "mapping": "NODE_SW", "subgraph_nodes": []},
            {"name": "d", "id": -4, "mapping": "NODE_SW", "subgraph_nodes": []},
            {"name": "e", "id": 18446744073709551615, "mapping": "NODE_SW", "subgraph_nodes": []}
        ]})");
        if (ids_kind == "fraction") d["nodes"][1]["id"] = 8.0;  // b now answers 8, after a1
        if (ids_kind == "fraction_first") d["nodes"][0]["id"] = 9.0;  // a answers 9 first
        // 9 appears as signed, unsigned and float, which compare equal in JSON. 42, null and true
        // match no node.
        const Json ends = Json::array({7, 8, 9, std::uint64_t{9}, 9.0, -4, "t", 42, nullptr,
                                       std::numeric_limits<std::uint64_t>::max(), true});
        // Every pair of ends becomes an edge, 11 x 11 = 121, all with buffer id 0.
        for (const auto& from : ends)
            for (const auto& to : ends) d["edges"].push_back(Json{{"start", from}, {"end", to}, {"buffer", 0}});
        return Graph::parse_dict(d);
    };
    for (const std::string kind : {"whole", "fraction", "fraction_first"}) {
        Graph g = graph_with(kind);
        auto lob = buffers({0});
        // Passing false links the edges too; with the default they would stay unlinked and every
        // end would be null.
        g.resolve_buffers(lob, false);
        std::size_t found = 0;
        for (const auto& e : g.edges) {
            const auto data = e.get_resolvable_data();
            EXPECT_EQ(e.start_node, g.get_node_by_id(data.start_id)) << kind << " " << data.start_id.dump();
            EXPECT_EQ(e.end_node, g.get_node_by_id(data.end_id)) << kind << " " << data.end_id.dump();
            found += e.start_node != nullptr;
        }
        // Keeps the comparison from passing on nulls alone: 8 of the 11 ends have a node, so 88 of
        // the 121 edges have a start, above the bound of 60.
        EXPECT_GT(found, g.edges.size() / 2) << kind;
    }
    // The search itself: the node comes before its sub-nodes, and nodes in order.
    Graph g = graph_with("whole");
    EXPECT_EQ(g.get_node_by_id(7), &g.nodes[0]);
    // The search goes to the bottom of a before it reaches b, so the deeper node wins over the
    // top-level one.
    EXPECT_EQ(g.get_node_by_id(9), &g.nodes[0].subgraph_nodes[0].subgraph_nodes[0]);
}

TEST(Graph, ReadWriteQueriesAndEdges) {
    // The second edge ends at id 99, which no node has, and the first names buffer 0.
    Json d = Json::parse(R"({
        "edges": [{"start": 1, "end": 11, "buffer": 0}, {"start": 2, "end": 99, "buffer": 5}],
        "name": null, "id": 3, "inputs": [5], "outputs": [6], "unknown": true,
        "nodes": [
            {"name": "n1", "id": 1, "mapping": "NODE_HW", "macc": 10, "subgraph_nodes": [
                {"name": "s11", "id": 11, "mapping": "NODE_SW", "subgraph_nodes": []}]},
            {"name": "n2", "id": 2, "mapping": "NODE_SW", "type": "Conv2D", "subgraph_nodes": []},
            {"name": "n3", "id": 3, "mapping": "NODE_NO_X", "macc": 5, "subgraph_nodes": []}
        ]})");
    Graph g = Graph::parse_dict(d);
    const Json out = g.to_json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : out.items()) keys.push_back(k);
    // Members absent from the input are written as well, in table order, whatever order the
    // document had.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "id", "inputs", "outputs", "exec_time",
                                              "nodes", "edges", "original_inputs",
                                              "original_outputs"}));
    EXPECT_EQ(out["id"], 3);
    EXPECT_FALSE(out.contains("unknown"));

    // 10 from n1 and 5 from n3, which counts although it is not executed; n2 has no macc and adds
    // 0.
    EXPECT_EQ(g.get_macc(), 15);
    const auto summary = g.get_epoch_summary();
    // The summary also has entries for kinds that do not occur: the three nodes have three kinds,
    // but there are 11 entries. A new kind would change this number.
    EXPECT_EQ(summary.size(), 11u);
    EXPECT_EQ(summary.at(EpochType::HARDWARE), 1);
    EXPECT_EQ(summary.at(EpochType::SOFTWARE), 1);  // the sub-node is not counted
    const auto executed = g.get_executed_epoch_list();
    ASSERT_EQ(executed.size(), 2u);
    EXPECT_EQ(executed[1]->name, "n2");
    // Counts are kept per software layer name; n1 is hardware and has none.
    EXPECT_EQ(g.get_epoch_sw_details(), (std::map<std::string, int>{{"Conv2D", 1}}));
    EXPECT_EQ(g.get_node_by_id(11), &g.nodes[0].subgraph_nodes[0]);
    EXPECT_EQ(g.get_node_by_id(Json("11")), nullptr);  // a text never matches an integer id

    // A buffer with id 0 is in the list, so the null link checked below comes from the special
    // meaning of 0 and not from a failed lookup.
    auto lob = buffers({0, 5, 6});
    g.resolve_buffers(lob);  // lazy: edges untouched
    EXPECT_EQ(g.inputs.front(), &lob[1]);
    EXPECT_EQ(g.edges[0].start_node, nullptr);
    g.resolve_buffers(lob, false);
    EXPECT_EQ(g.edges[0].start_node, &g.nodes[0]);
    EXPECT_EQ(g.edges[0].end_node, &g.nodes[0].subgraph_nodes[0]);
    EXPECT_EQ(g.edges[0].buffer, nullptr);  // id 0 means "no buffer"
    EXPECT_EQ(g.edges[1].buffer, &lob[1]);
    // An edge end without a node stays null and raises no error, while an unknown buffer id among
    // a node's links throws.
    EXPECT_EQ(g.edges[1].end_node, nullptr);

    (*g.json_data)[Graph::get_exec_time_kw()] = Json{{"duration_ms", 1.5}};
    EXPECT_EQ(d["exec_time"]["duration_ms"], 1.5);
}

TEST(Graph, EmptyGraph) {
    // Unlike a node, which needs subgraph_nodes, a graph can be read from an object with no
    // members.
    const Graph g = Graph::parse_dict(Json::object());
    EXPECT_TRUE(g.name.is_null());
    EXPECT_EQ(g.get_macc(), 0);
    EXPECT_TRUE(g.get_executed_epoch_list().empty());
    for (const auto& [kind, count] : g.get_epoch_summary()) EXPECT_EQ(count, 0);
    EXPECT_EQ(g.get_node_by_name("x"), nullptr);
}

TEST(Environment, ToolsModelAndDevice) {
    // The Corvane.Core tool comes second, and the top-level signature differs from both tools'
    // signatures, so the checks show which source is preferred.
    Json d = Json::parse(R"({
        "test_name": null, "extra": 1,
        "tools": [
            {"name": "OZMIRN Compiler", "version": "1.2.3", "input_model": {"name": "a", "signature": "sa"}},
            {"name": "Corvane.Core", "version": "3.0.0-20426", "input_model": {"name": "b", "signature": "sb"}}
        ],
        "generated_model": {"name": "network", "time": "2026-12-19T04:00:00"},
        "network_signature": "other"})");
    Environment env = Environment::parse_dict(d);
    EXPECT_EQ(env.get_model()->name(), "b");
    // The signature of the chosen tool's input model wins over the top-level "other".
    EXPECT_EQ(env.get_network_signature(), "sb");
    EXPECT_EQ(env.get_generated_model_name(), "network");
    // The first part keeps the major and minor numbers only: "1.2.3" gives "1.2", followed by the
    // full text.
    EXPECT_EQ(env.compiler_version(), (std::pair<std::string, std::string>{"1.2", "1.2.3"}));
    // Tool names are matched with their letter case.
    EXPECT_EQ(env.get_tool("corvane.core"), nullptr);
    const Json out = env.to_json();
    // "extra" is not written, while the absent device is written as null and still counts.
    EXPECT_EQ(out.size(), 5u);
    EXPECT_EQ(out.begin().key(), "tools");
    EXPECT_TRUE(out["device"].is_null());
    (*env.json_data)[Environment::get_device_kw()] = "board-x";
    EXPECT_EQ(d["device"], "board-x");
    // The write reaches the document only; the field keeps the value read by parse_dict.
    EXPECT_TRUE(env.device.is_null());

    // Without Corvane.Core, the model of the compiler tool is used.
    const Environment only_npu = Environment::parse_dict(Json::parse(
        R"({"tools": [{"name": "OZMIRN Compiler", "version": "1.0", "input_model": {"signature": "s"}}]})"));
    EXPECT_EQ(only_npu.get_network_signature(), "s");
    const Environment none = Environment::parse_dict(Json::parse(R"({"tools": []})"));
    try {
        none.get_model();
        FAIL() << "expected ValueError";
    } catch (const ValueError& e) {
        EXPECT_EQ(e.str(), "No valid tool information found to extract model info");
    }
    // The version needs a compiler entry among the tools; an empty list throws instead of giving
    // empty texts.
    EXPECT_THROW(none.compiler_version(), ValueError);
    EXPECT_TRUE(none.to_json()["generated_model"].is_null());
}
