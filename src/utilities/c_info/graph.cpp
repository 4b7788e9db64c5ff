/*
 * Reads and writes a graph and the environment record as JSON, links a graph to its buffers, and
 * counts or searches its nodes. A key table fills plain members through set_field and parks
 * structured ones as raw values, which parsing then converts and drops; to_json puts the converted
 * forms back in their places. resolve_buffers runs after parsing and looks up the buffers before
 * it changes the graph. The node pointers it hands to the edges, like those the searches return,
 * lead into the nodes vector and break when that vector grows or is replaced.
 */
#include "utilities/c_info/graph.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "core/exceptions.hpp"

namespace corvane::c_info {

namespace {

template <typename Record>
std::vector<Record> parse_array(const Json& raw, const char* key) {
    // Null counts as an empty list, any other non-array throws. key is used for the message alone.
    std::vector<Record> out;
    if (raw.is_null()) return out;
    if (!raw.is_array()) throw ValueError(fmt::format("{} must be an array, got {}", key, raw.dump()));
    for (const auto& e : raw) out.push_back(Record::parse_dict(e));
    return out;
}

// An empty vector becomes [] rather than null; parse_array reads both back as an empty list.
template <typename Record>
Json graph_to_array(const std::vector<Record>& records) {
    Json arr = Json::array();
    for (const auto& r : records) arr.push_back(r.to_json());
    return arr;
}

}  // namespace

// ---------------------------------------------------------------- Graph

const KeyTable& Graph::json_lut() {
    // Built on first use and then shared by every graph; C++ initialises a local static once, even
    // with several threads.
    static const KeyTable lut(kGraphKeys);
    return lut;
}

std::string Graph::get_exec_time_kw() { return *json_lut().get_json_kw("execution_time"); }

// Five structured members are parked raw here for parse_any. nodes is among them just to satisfy
// the table, as the nodes are read from the document instead.
void Graph::set_field(std::string_view f, Json v) {
    if (f == "name") name = std::move(v);
    else if (f == "graph_id") graph_id = std::move(v);
    else if (f == "_inputs") _inputs = std::move(v);
    else if (f == "_outputs") _outputs = std::move(v);
    else if (f == "execution_time") raw_exec_time_ = std::move(v);
    else if (f == "nodes") raw_nodes_ = std::move(v);
    else if (f == "edges") raw_edges_ = std::move(v);
    else if (f == "original_inputs") raw_original_inputs_ = std::move(v);
    else if (f == "original_outputs") raw_original_outputs_ = std::move(v);
    else throw KeyError(std::string(f));
}

Json Graph::get_field(std::string_view f) const {
    if (f == "name") return name;
    if (f == "graph_id") return graph_id;
    if (f == "_inputs") return _inputs;
    if (f == "_outputs") return _outputs;
    if (f == "execution_time" || f == "nodes" || f == "edges" || f == "original_inputs" ||
        f == "original_outputs")
        return Json();  // replaced by to_json
    throw KeyError(std::string(f));
}

template <typename JsonT>
Graph Graph::parse_any(JsonT& d, JsonRef data) {
    Graph g;
    g.json_data = data;
    json_lut().parse_generic_dic(d, g);
    // Nodes are read from the document itself so that their json_data can refer into it.
    if (d.is_object() && d.contains("nodes") && !d["nodes"].is_null()) {
        // auto& keeps the constness of d, which selects the matching EpochNode::parse_dict
        // overload: refer for a writable document, copy_of for a const one.
        auto& raw = d["nodes"];
        if (!raw.is_array()) throw ValueError("nodes must be an array, got " + raw.dump());
        for (auto& n : raw) g.nodes.push_back(EpochNode::parse_dict(n));
    }
    g.edges = parse_array<GraphEdge>(g.raw_edges_, "edges");
    g.original_inputs = parse_array<OriginalIO>(g.raw_original_inputs_, "original_inputs");
    g.original_outputs = parse_array<OriginalIO>(g.raw_original_outputs_, "original_outputs");
    g.execution_time = ExecTime::parse_dict(g.raw_exec_time_);
    // Drops the parked values, which would otherwise keep a second form of the node list and the
    // edges in memory.
    g.raw_nodes_ = g.raw_edges_ = g.raw_original_inputs_ = g.raw_original_outputs_ =
        g.raw_exec_time_ = Json();
    return g;
}

Graph Graph::parse_dict(Json& d) { return parse_any(d, JsonRef::refer(d)); }
Graph Graph::parse_dict(const Json& d) { return parse_any(d, JsonRef::copy_of(d)); }

Json Graph::to_json() const {
    // Checked before anything is built; the nodes check their own execution time while
    // graph_to_array runs.
    if (!execution_time) throw ValueError(fmt::format("to_json: graph {} has no execution time", py_repr(name)));
    Json out = json_lut().serialize_generic_object(*this);
    out[*json_lut().get_json_kw("nodes")] = graph_to_array(nodes);
    out[*json_lut().get_json_kw("edges")] = graph_to_array(edges);
    out[get_exec_time_kw()] = execution_time->to_json();
    out[*json_lut().get_json_kw("original_inputs")] = graph_to_array(original_inputs);
    out[*json_lut().get_json_kw("original_outputs")] = graph_to_array(original_outputs);
    return out;
}

// With lazy set, the edges stay as they are, including links from an earlier call.
void Graph::resolve_buffers(const std::vector<Buffer>& lob, bool lazy) {
    // Everything is resolved before anything is changed: a missing id leaves the graph as it was.
    const BufferIdIndex index(lob);
    auto new_inputs = resolve_buffer_links(_inputs, lob, index);
    auto new_outputs = resolve_buffer_links(_outputs, lob, index);
    // The plan holds node addresses, so nodes must not be resized before apply_buffer_links below.
    std::vector<EpochNode::BufferLinks> plan;
    for (auto& n : nodes) n.plan_buffer_links(lob, index, plan);
    std::vector<const Buffer*> edge_buffers;
    if (!lazy) {
        // Adds one entry per edge, null included, so that edge_buffers[i] belongs to edges[i] in
        // the last loop.
        for (const auto& e : edges) {
            const Json id = e.get_resolvable_data().buffer_id;
            // Buffer id 0 means "no buffer" in this format, whatever buffer carries id 0.
            const bool none = id.is_null() || (id.is_number() && id == 0);
            // A one-element array lets a single id use the same lookup as the lists, with the same
            // handling of a missing id.
            edge_buffers.push_back(none ? nullptr
                                        : resolve_buffer_links(Json::array({id}), lob, index).front());
        }
    }
    // The buffer lookups, which can reject an id, are all done; from here on the graph changes.
    inputs = std::move(new_inputs);
    outputs = std::move(new_outputs);
    EpochNode::apply_buffer_links(plan);
    // Empty when lazy is set or there are no edges, which saves building the id map.
    if (edge_buffers.empty()) return;
    // The edges' ends by id, each the node get_node_by_id finds (the first in its search order),
    // without a search of every node per edge. Only whole-number ids are indexed; any other id
    // is searched as before, and so is every id when some node's id is a fraction (5.0 is 5).
    std::unordered_map<std::int64_t, EpochNode*> by_id;
    bool fraction_ids = false;
    const auto whole = [](const Json& id) -> std::optional<std::int64_t> {
        // Tested first because is_number_integer is also true for unsigned values, and one above
        // 9223372036854775807 would wrap to a negative key.
        if (id.is_number_unsigned()) {
            const auto u = id.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        if (id.is_number_integer()) return id.get<std::int64_t>();
        return std::nullopt;
    };
    // A lambda cannot name itself, so it receives itself as self; the recursive call also needs
    // the explicit void return type.
    const auto index_ids = [&](auto& self, EpochNode& n) -> void {
        // try_emplace keeps the first node of a repeated id, and the walk visits a node before its
        // sub-nodes like the search does, so both agree on duplicates.
        if (const auto k = whole(n.node_id)) by_id.try_emplace(*k, &n);
        else if (n.node_id.is_number_float()) fraction_ids = true;
        for (auto& s : n.subgraph_nodes) self(self, s);
    };
    for (auto& n : nodes) index_ids(index_ids, n);
    const auto node_of = [&](const Json& id) -> EpochNode* {
        const auto k = whole(id);
        // An edge id of 5.0 is not whole, so it goes to the search, where it equals 5.
        if (!k || fraction_ids) return get_node_by_id(id);
        const auto it = by_id.find(*k);
        // An unknown end becomes a null pointer and does not stop the linking, unlike an unknown
        // buffer id.
        return it == by_id.end() ? nullptr : it->second;
    };
    for (std::size_t i = 0; i < edge_buffers.size(); ++i) {
        const auto data = edges[i].get_resolvable_data();
        edges[i].set_resolvable_data(node_of(data.start_id), node_of(data.end_id), edge_buffers[i]);
    }
}

// Each kind gets an entry, 0 included. Sub-nodes are not counted, and a node without a kind
// appears under none.
std::map<EpochType, int> Graph::get_epoch_summary() const {
    std::map<EpochType, int> out;
    for (EpochType e : ai_enum_members<EpochType>()) {
        int count = 0;
        for (const auto& n : nodes) count += n.mapping == e ? 1 : 0;
        out[e] = count;
    }
    return out;
}

// Groups the top-level nodes by their full layer text, so "Conv" and "Conv(float)" are separate
// keys. get_sw_layer throws for a node without a kind, which ends the whole count.
std::map<std::string, int> Graph::get_epoch_sw_details() const {
    std::map<std::string, int> out;
    for (const auto& n : nodes)
        if (auto layer = n.get_sw_layer()) ++out[*layer];
    return out;
}

// A MIXED node adds one per direct SOFTWARE sub-node: two described as "Conv" raise that entry by
// 2. The nullopt that other kinds return is skipped.
std::map<std::string, int> Graph::get_epoch_mixed_sw_details() const {
    std::map<std::string, int> out;
    for (const auto& n : nodes)
        for (const auto& layer : n.get_sw_layers_from_mixed())
            if (layer) ++out[*layer];
    return out;
}

// The pointers keep the order of nodes. A control node is a single entry here, whereas nb_epochs
// counts its sub-nodes.
std::vector<const EpochNode*> Graph::get_executed_epoch_list() const {
    std::vector<const EpochNode*> out;
    for (const auto& n : nodes) {
        if (!n.mapping)
            throw ValueError(fmt::format("Node {} has no epoch kind", py_repr(n.name)));
        if (is_executed(*n.mapping)) out.push_back(&n);
    }
    return out;
}

long long Graph::get_macc() const {
    long long total = 0;
    for (const auto& n : nodes) {
        // Null and 12.0 are rejected as well. Without this check, get would cut 12.5 down to 12
        // without complaint. Sub-nodes' values are not added to the total.
        if (!n.macc.is_number_integer())
            throw ValueError(fmt::format("Node {}: macc is not an integer ({})", py_repr(n.name),
                                         n.macc.dump()));
        total += n.macc.get<long long>();
    }
    return total;
}

// Defines a const and a writable search per name. Each node's tree is searched fully before the
// next, so a match deep below the first node beats the second node itself.
#define CORVANE_GRAPH_LOOKUP(Method)                                       \
    const EpochNode* Graph::Method(const Json& key) const {                  \
        for (const auto& n : nodes)                                        \
            if (const EpochNode* hit = n.Method(key)) return hit;            \
        return nullptr;                                                    \
    }                                                                      \
    EpochNode* Graph::Method(const Json& key) {                              \
        return const_cast<EpochNode*>(std::as_const(*this).Method(key));     \
    }
CORVANE_GRAPH_LOOKUP(get_node_by_id)
CORVANE_GRAPH_LOOKUP(get_node_by_mid)
CORVANE_GRAPH_LOOKUP(get_node_by_name)
#undef CORVANE_GRAPH_LOOKUP

// ---------------------------------------------------------------- Environment

const KeyTable& Environment::json_lut() {
    static const KeyTable lut(kEnvironmentKeys);
    return lut;
}

std::string Environment::get_device_kw() { return *json_lut().get_json_kw("device"); }

void Environment::set_field(std::string_view f, Json v) {
    if (f == "tools") raw_tools_ = std::move(v);
    else if (f == "generated_model") raw_generated_model_ = std::move(v);
    else if (f == "network_signature") network_signature = std::move(v);
    else if (f == "device") device = std::move(v);
    else if (f == "test_name") test_name = std::move(v);
    else throw KeyError(std::string(f));
}

Json Environment::get_field(std::string_view f) const {
    if (f == "tools" || f == "generated_model") return Json();  // replaced by to_json
    if (f == "network_signature") return network_signature;
    if (f == "device") return device;
    if (f == "test_name") return test_name;
    throw KeyError(std::string(f));
}

namespace {
// Shared by both overloads up to the table pass. The raw members are private to Environment, so
// the conversions stay in the two parse_dict functions.
template <typename JsonT>
Environment parse_environment(JsonT& d, JsonRef data) {
    Environment e;
    e.json_data = data;
    Environment::json_lut().parse_generic_dic(d, e);
    return e;
}
}  // namespace

// json_data refers to d here, so d has to stay in place while that is used. The const overload
// differs in going through copy_of; a change to the conversions belongs in both.
Environment Environment::parse_dict(Json& d) {
    Environment e = parse_environment(d, JsonRef::refer(d));
    e.tools = parse_array<Tool>(e.raw_tools_, "tools");
    e.generated_model = ModelDesc::parse_dict(e.raw_generated_model_);
    e.raw_tools_ = e.raw_generated_model_ = Json();
    return e;
}

Environment Environment::parse_dict(const Json& d) {
    Environment e = parse_environment(d, JsonRef::copy_of(d));
    e.tools = parse_array<Tool>(e.raw_tools_, "tools");
    e.generated_model = ModelDesc::parse_dict(e.raw_generated_model_);
    e.raw_tools_ = e.raw_generated_model_ = Json();
    return e;
}

Json Environment::to_json() const {
    // get_field hands out null for the model, and the last assignment below must replace it, so a
    // missing record stops the call here.
    if (!generated_model) throw ValueError("to_json: the environment has no generated model record");
    Json out = json_lut().serialize_generic_object(*this);
    out[*json_lut().get_json_kw("tools")] = graph_to_array(tools);
    out[*json_lut().get_json_kw("generated_model")] = generated_model->to_json();
    return out;
}

const Json& Environment::get_generated_model_name() const {
    // The result is a reference into the record, so an absent record throws rather than giving a
    // null value.
    if (!generated_model) throw ValueError("The environment has no generated model record");
    return generated_model->name();
}

const Json& Environment::get_generated_time() const {
    if (!generated_model) throw ValueError("The environment has no generated model record");
    return generated_model->time();
}

const Tool* Environment::get_tool(const std::string& tool_name) const {
    // is_string has to come first, since get_ref throws on another type; entries without a text
    // name are passed over. With equal names the first entry wins.
    for (const auto& t : tools)
        if (t.name().is_string() && t.name().get_ref<const std::string&>() == tool_name) return &t;
    return nullptr;
}

const std::optional<InputModel>& Environment::get_model() const {
    // This entry wins even when its input_model is empty: the empty optional is returned and the
    // compiler's entry is not asked.
    if (const Tool* t = get_tool(kToolName)) return t->input_model;
    if (const Tool* t = get_tool(kAcceleratorCompilerName)) return t->input_model;
    throw ValueError("No valid tool information found to extract model info");
}

// Takes the signature from the tool's input model, not from the network_signature member read with
// the environment.
const Json& Environment::get_network_signature() const {
    const auto& model = get_model();
    if (!model) throw ValueError("The tool information names no input model");
    return model->signature();
}

std::pair<std::string, std::string> Environment::compiler_version() const {
    // Asks for the accelerator compiler's entry alone; unlike get_model, there is no second tool
    // to turn to.
    const Tool* t = get_tool(kAcceleratorCompilerName);
    if (!t) throw ValueError(fmt::format("No tool \"{}\" in the deployment info", kAcceleratorCompilerName));
    return t->get_short_version();
}

}  // namespace corvane::c_info
