/*
 * Reads a tree of nodes from JSON, writes it back, ties its buffer ids to Buffer records and
 * answers questions about kinds, names and layers. A key table drives both directions through
 * set_field and get_field; the kind, the execution time and the sub-nodes need conversion, so
 * parse_tree finishes them after the table pass and to_json writes them over null placeholders.
 * Parsing leaves the link vectors empty; resolve_buffers fills them later by planning the whole
 * tree and then applying the plan. get_sw_layer and get_layer_name turn to the first sub-node when
 * a description is empty.
 */
#include "utilities/c_info/epoch_node.hpp"

#include <fmt/format.h>

#include "core/exceptions.hpp"

namespace corvane::c_info {

namespace {

// Indexed by the enum's ordinal in both directions, so the order has to follow the member list:
// index 3, "NODE_SW_HW", is MIXED.
constexpr std::array<std::string_view, 11> kEpochValues{
    "NODE_UNDEF",     "NODE_HW",       "NODE_SW",       "NODE_SW_HW",
    "NODE_NO_X",      "NODE_EC",       "NODE_HW_MEMOPS", "NODE_SW_LL_HW",
    "NODE_SW_LL_SW",  "NODE_SW_INTEGER", "NODE_SW_FLOAT"};
// Checks the count alone; two swapped strings would still compile and silently trade their kinds.
static_assert(kEpochValues.size() == ai_enum_count<EpochType>());

constexpr std::string_view kNodeKindMarker = "Node kind=";

std::string strip_marker(std::string text) {
    // The search resumes at pos, not behind it, because erase pulls the following text there:
    // "Node kind=Node kind=Conv" becomes "Conv".
    for (auto pos = text.find(kNodeKindMarker); pos != std::string::npos;
         pos = text.find(kNodeKindMarker, pos))
        text.erase(pos, kNodeKindMarker.size());
    return text;
}

// Text after the last "_" (the whole text without one).
std::string after_last_underscore(const std::string& s) {
    // Turns "epoch_12" into "12"; a trailing underscore yields empty text.
    const auto pos = s.rfind('_');
    return pos == std::string::npos ? s : s.substr(pos + 1);
}

std::string json_text(const Json& v) { return v.is_string() ? v.get<std::string>() : py_repr(v); }

// parse_tree stores a kind in every node, UNDEFINED if need be, so this throws for a node built by
// hand whose mapping was not set.
EpochType require_mapping(const EpochNode& n, const char* what) {
    if (!n.mapping) throw ValueError(fmt::format("{}: node {} has no epoch kind", what, py_repr(n.name)));
    return *n.mapping;
}

}  // namespace

std::string_view epoch_type_value(EpochType e) { return kEpochValues[ai_enum_ordinal(e)]; }

// Unknown input does not throw, but its text does not survive in mapping: a node read with
// "NODE_FOO" is written by to_json as "NODE_UNDEF".
EpochType epoch_type_parse(const Json& s) {
    if (!s.is_string()) return EpochType::UNDEFINED;
    const auto& text = s.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kEpochValues.size(); ++i)
        if (kEpochValues[i] == text) return static_cast<EpochType>(i);
    return EpochType::UNDEFINED;
}

// The software, hardware and hybrid groups do not overlap; UNDEFINED, NOT_EXECUTED and EPOCH_CTRL
// belong to none of them. SOFTWARE_LL_HW counts as hybrid, not as software.
bool is_software(EpochType e) {
    return e == EpochType::SOFTWARE || e == EpochType::SOFTWARE_LL_SW ||
           e == EpochType::SOFTWARE_VORNIX_INT || e == EpochType::SOFTWARE_VORNIX_FLOAT;
}
bool is_hardware(EpochType e) { return e == EpochType::HARDWARE || e == EpochType::HARDWARE_MEMOPS; }
bool is_hybrid(EpochType e) { return e == EpochType::SOFTWARE_LL_HW || e == EpochType::MIXED; }
// UNDEFINED and control nodes count as executed too.
bool is_executed(EpochType e) { return e != EpochType::NOT_EXECUTED; }

const KeyTable& EpochNode::json_lut() {
    static const KeyTable lut(kNodeKeys);
    return lut;
}

std::string EpochNode::get_exec_time_kw() { return *json_lut().get_json_kw("execution_time"); }

// Takes member names, not JSON keys. A member added to the key table needs a branch here and in
// get_field, or the final KeyError is thrown. The kind and the execution time are parked raw until
// parse_tree converts them.
void EpochNode::set_field(std::string_view f, Json v) {
    if (f == "name") name = std::move(v);
    else if (f == "node_id") node_id = std::move(v);
    else if (f == "_inputs") _inputs = std::move(v);
    else if (f == "_outputs") _outputs = std::move(v);
    else if (f == "_scratchs") _scratchs = std::move(v);
    else if (f == "subgraph_nodes") {}  // read again from the document, node by node
    else if (f == "mapping") raw_mapping_ = std::move(v);
    else if (f == "macc") macc = std::move(v);
    else if (f == "original_nodes") original_nodes = std::move(v);
    else if (f == "execution_time") raw_exec_time_ = std::move(v);
    else if (f == "description") description = std::move(v);
    else if (f == "attributes") attributes = std::move(v);
    else if (f == "sw_functions") sw_functions = std::move(v);
    else throw KeyError(std::string(f));
}

Json EpochNode::get_field(std::string_view f) const {
    if (f == "name") return name;
    if (f == "node_id") return node_id;
    if (f == "_inputs") return _inputs;
    if (f == "_outputs") return _outputs;
    if (f == "_scratchs") return _scratchs;
    if (f == "subgraph_nodes" || f == "mapping" || f == "execution_time") return Json();  // replaced
    if (f == "macc") return macc;
    if (f == "original_nodes") return original_nodes;
    if (f == "description") return description;
    if (f == "attributes") return attributes;
    if (f == "sw_functions") return sw_functions;
    throw KeyError(std::string(f));
}

// JsonT is Json or const Json. A writable document is referred to by each node's json_data, so it
// has to stay alive and in place while that is used; a const one goes through copy_of at each
// level.
template <typename JsonT>
EpochNode EpochNode::parse_tree(JsonT& d, JsonRef data) {
    EpochNode node;
    node.json_data = data;
    json_lut().parse_generic_dic(d, node);
    if (!d.is_object()) throw ValueError("A graph node must be an object, got " + d.dump());
    node.mapping = epoch_type_parse(node.raw_mapping_);
    // A leaf needs an explicit empty array too: a null here raises ValueError.
    auto it = d.find("subgraph_nodes");
    if (it == d.end()) throw KeyError("subgraph_nodes");
    if (!it->is_array()) throw ValueError("subgraph_nodes must be an array, got " + it->dump());
    for (auto& sub : *it) {
        if constexpr (std::is_const_v<JsonT>)
            node.subgraph_nodes.push_back(parse_tree(sub, JsonRef::copy_of(sub)));
        else
            node.subgraph_nodes.push_back(parse_tree(sub, JsonRef::refer(sub)));
    }
    node.execution_time = ExecTime::parse_dict(node.raw_exec_time_);
    // The raw values were a stopover between set_field and the conversions above; operator== does
    // not look at them.
    node.raw_mapping_ = Json();
    node.raw_exec_time_ = Json();
    return node;
}

EpochNode EpochNode::parse_dict(Json& d) { return parse_tree(d, JsonRef::refer(d)); }

EpochNode EpochNode::parse_dict(const Json& d) { return parse_tree(d, JsonRef::copy_of(d)); }

// The links compare by address, so two linked trees with equal content differ if they were
// resolved against different buffer vectors.
bool EpochNode::operator==(const EpochNode& o) const {
    return name == o.name && node_id == o.node_id && _inputs == o._inputs &&
           _outputs == o._outputs && _scratchs == o._scratchs && inputs == o.inputs &&
           outputs == o.outputs && scratchs == o.scratchs && subgraph_nodes == o.subgraph_nodes &&
           macc == o.macc && mapping == o.mapping && original_nodes == o.original_nodes &&
           description == o.description && sw_functions == o.sw_functions &&
           attributes == o.attributes &&
           execution_time.has_value() == o.execution_time.has_value() &&
           (!execution_time || *execution_time == *o.execution_time) && json_data == o.json_data;
}

// The table pass lays out the keys first, then the converted members overwrite their placeholders.
// A sub-node without kind or execution time makes the whole call throw, so no partial JSON gets
// out.
Json EpochNode::to_json() const {
    Json out = json_lut().serialize_generic_object(*this);
    out[*json_lut().get_json_kw("mapping")] =
        std::string(epoch_type_value(require_mapping(*this, "to_json")));
    Json subs = Json::array();
    for (const auto& s : subgraph_nodes) subs.push_back(s.to_json());
    out[*json_lut().get_json_kw("subgraph_nodes")] = std::move(subs);
    if (!execution_time)
        throw ValueError(fmt::format("to_json: node {} has no execution time", py_repr(name)));
    out[get_exec_time_kw()] = execution_time->to_json();
    return out;
}

std::optional<std::string> EpochNode::computed_name() const {
    auto own_name = [this]() -> std::optional<std::string> {
        if (name.is_null()) return std::nullopt;
        return json_text(name);
    };
    // An unset mapping also differs from EPOCH_CTRL, so such a node returns its own name instead
    // of throwing; a null name gives nullopt.
    if (mapping != EpochType::EPOCH_CTRL || subgraph_nodes.empty()) return own_name();
    std::vector<const EpochNode*> executed;
    for (const auto& s : subgraph_nodes)
        if (is_executed(require_mapping(s, "computed_name"))) executed.push_back(&s);
    if (executed.empty()) return std::string("<no executed epochs>");
    // The ends may be control nodes themselves; a range text from below has no underscore and is
    // used whole.
    const auto first = executed.front()->computed_name();
    const auto last = executed.back()->computed_name();
    if (!first || !last)
        throw ValueError(fmt::format("computed_name: an epoch of {} has no name", py_repr(name)));
    // Sub-nodes "epoch_3" to "epoch_12" give 3 right-aligned and 12 left-aligned, each in four
    // columns, around the arrow.
    return fmt::format("epochs {:>4} -> {:<4}", after_last_underscore(*first),
                       after_last_underscore(*last));
}

// A control node with sub-nodes is not counted itself: three direct sub-nodes, one of them
// NOT_EXECUTED, give 2. The count does not descend further, so a nested control node adds 1.
int EpochNode::nb_epochs() const {
    if (mapping != EpochType::EPOCH_CTRL || subgraph_nodes.empty())
        return is_executed(require_mapping(*this, "nb_epochs")) ? 1 : 0;
    int n = 0;
    for (const auto& s : subgraph_nodes) n += is_executed(require_mapping(s, "nb_epochs")) ? 1 : 0;
    return n;
}

void EpochNode::plan_buffer_links(const std::vector<Buffer>& lob, std::vector<BufferLinks>& plan) {
    plan_buffer_links(lob, BufferIdIndex(lob), plan);
}

void EpochNode::plan_buffer_links(const std::vector<Buffer>& lob, const BufferIdIndex& index,
                                  std::vector<BufferLinks>& plan) {
    // Each entry keeps the address of its node, so no subgraph_nodes vector may grow or move its
    // nodes between planning and applying.
    plan.push_back({this, resolve_buffer_links(_inputs, lob, index), resolve_buffer_links(_outputs, lob, index),
                    resolve_buffer_links(_scratchs, lob, index)});
    for (auto& s : subgraph_nodes) s.plan_buffer_links(lob, index, plan);
}

// Moves the links out of the plan, so a plan can be applied once.
void EpochNode::apply_buffer_links(std::vector<BufferLinks>& plan) {
    for (auto& r : plan) {
        r.node->inputs = std::move(r.inputs);
        r.node->outputs = std::move(r.outputs);
        r.node->scratchs = std::move(r.scratchs);
    }
}

void EpochNode::resolve_buffers(const std::vector<Buffer>& lob) {
    // Resolve the whole tree first so that a missing id leaves no half-linked tree behind.
    std::vector<BufferLinks> plan;
    plan_buffer_links(lob, plan);
    apply_buffer_links(plan);
}

// A null description throws here, and so str and get_layer_name throw for such a node as well.
std::string EpochNode::stripped_description() const {
    if (!description.is_string())
        throw ValueError(fmt::format("Node {} has no type description", py_repr(name)));
    return strip_marker(description.get<std::string>());
}

std::optional<std::string> EpochNode::get_sw_layer() const {
    const EpochType kind = require_mapping(*this, "get_sw_layer");
    if (!is_software(kind) && !is_hybrid(kind)) return std::nullopt;
    if (description.is_string() && description.get_ref<const std::string&>().empty()) {
        if (subgraph_nodes.empty())
            throw IndexError(fmt::format("Node {} has an empty description and no sub-node",
                                         py_repr(name)));
        // The sub-node's own kind decides from here: a hardware sub-node yields nullopt, and the
        // parent's "(float)" suffix is not added.
        return subgraph_nodes.front().get_sw_layer();
    }
    const std::string suffix = kind == EpochType::SOFTWARE_VORNIX_FLOAT ? "(float)" : "";
    std::string layer = stripped_description();
    std::string lower = layer;
    // The lower-case copy serves the comparison below; the layer keeps its own spelling. The cast
    // matters because std::tolower is undefined for negative char values.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char* attr = lower == "nonlinearity" ? "nonlinearity" : lower == "eltwise" ? "operation" : nullptr;
    // A SOFTWARE_VORNIX_FLOAT node described as "Nonlinearity" with the attribute "Relu" becomes
    // "Nonlinearity (Relu)(float)". The contains check has to come before operator[], which must
    // not be given a missing key on a const object.
    if (attr && attributes.is_object() && attributes.contains(attr) && !attributes[attr].is_null())
        layer += " (" + json_text(attributes[attr]) + ")";
    return layer + suffix;
}

// Ignores the kind, so it names hardware nodes too, and adds neither attribute nor suffix.
std::string EpochNode::get_layer_name() const {
    if (description.is_string() && description.get_ref<const std::string&>().empty()) {
        if (subgraph_nodes.empty())
            throw IndexError(fmt::format("Node {} has an empty description and no sub-node",
                                         py_repr(name)));
        return subgraph_nodes.front().get_layer_name();
    }
    return stripped_description();
}

// Keeps the descriptions as read, marker and null included.
TypeList EpochNode::get_type() const {
    TypeList t{description, {}};
    for (const auto& s : subgraph_nodes) t.children.push_back(s.get_type());
    return t;
}

std::vector<std::optional<std::string>> EpochNode::get_sw_layers_from_mixed() const {
    // Any other kind gives one nullopt entry, while a MIXED node without SOFTWARE sub-nodes gives
    // an empty list. SOFTWARE_LL_SW and the VORNIX kinds are left out.
    if (mapping != EpochType::MIXED) return {std::nullopt};
    std::vector<std::optional<std::string>> out;
    for (const auto& s : subgraph_nodes)
        if (s.mapping == EpochType::SOFTWARE) out.push_back(s.stripped_description());
    return out;
}

// Goes depth-first with the node before its sub-nodes, so an ancestor wins over a descendant, and
// an earlier sibling's whole sub-tree over a later sibling.
template <typename Self, typename Pred>
auto* EpochNode::find(Self& self, const Pred& pred) {
    using Ptr = decltype(&self);
    // This first return also fixes the deduced pointer type, which the recursive call below needs;
    // the casts keep the returns on that one type.
    if (pred(self)) return static_cast<Ptr>(&self);
    for (auto& s : self.subgraph_nodes)
        if (auto* hit = find(s, pred)) return static_cast<Ptr>(hit);
    return static_cast<Ptr>(nullptr);
}

namespace {
bool contains_value(const Json& list, const Json& v) {
    // A non-list throws instead of counting as no match, so one such node ends a search that
    // reaches it.
    if (!list.is_array()) throw TypeError("original_nodes must be a list");
    for (const auto& e : list)
        if (e == v) return true;
    return false;
}
}  // namespace

const EpochNode* EpochNode::get_node_by_name(const Json& s) const {
    return find(*this, [&](const EpochNode& n) { return n.name == s; });
}
// Ids compare as JSON values: 5 finds 5.0 but not the string "5".
const EpochNode* EpochNode::get_node_by_id(const Json& nid) const {
    return find(*this, [&](const EpochNode& n) { return n.node_id == nid; });
}
const EpochNode* EpochNode::get_node_by_mid(const Json& mid) const {
    return find(*this, [&](const EpochNode& n) { return contains_value(n.original_nodes, mid); });
}
EpochNode* EpochNode::get_node_by_name(const Json& s) {
    // as_const picks the const overload; without it this would call itself without end. Dropping
    // const is valid because the object is not const here.
    return const_cast<EpochNode*>(std::as_const(*this).get_node_by_name(s));
}
EpochNode* EpochNode::get_node_by_id(const Json& nid) {
    return const_cast<EpochNode*>(std::as_const(*this).get_node_by_id(nid));
}
EpochNode* EpochNode::get_node_by_mid(const Json& mid) {
    return const_cast<EpochNode*>(std::as_const(*this).get_node_by_mid(mid));
}

std::string EpochNode::str() const {
    const std::string n = name.is_null() ? "None" : json_text(name);
    return n + " - " + stripped_description();
}

}  // namespace corvane::c_info
