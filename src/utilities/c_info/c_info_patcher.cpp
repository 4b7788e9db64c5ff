/*
 * Edits a private copy of a deployment-info document directly as JSON, taking the layout of new
 * entries from the get_raw_dict helpers of the record types. Two pieces of state link the calls:
 * the whole-graph duration, which add_execution_info stores and later divides by for single nodes,
 * and the detached graph, which receives graph edits once remove_c_representation has run. Callers
 * fetch the result with get_patched_data.
 */
#include "utilities/c_info/c_info_patcher.hpp"

#include <functional>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "utilities/c_info/graph.hpp"
#include "utilities/c_info/records.hpp"
#include "utilities/c_info/epoch_node.hpp"

namespace corvane::c_info {

namespace {

// Lets ids compare across JSON types: the number 12 and the string "12" both give 12. Other values
// use their JSON text.
std::string id_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    return v.dump();
}

double macc_of(const Json& node) {
    return node.is_object() && node.contains("macc") && node.at("macc").is_number() ? node.at("macc").get<double>() : 0.0;
}

// Depth first, each node before its sub-nodes; the first match wins.
Json* find_node(Json& nodes, const std::function<bool(const Json&)>& match) {
    if (!nodes.is_array()) return nullptr;
    for (auto& n : nodes) {
        if (match(n)) return &n;
        // Tested first because operator[] on a missing key would insert a null "subgraph_nodes"
        // into the node.
        if (n.contains("subgraph_nodes"))
            if (Json* sub = find_node(n["subgraph_nodes"], match)) return sub;
    }
    return nullptr;
}

}  // namespace

CInfoPatcher::CInfoPatcher(const Json& data, std::string validation_kw, std::string ozmirn_valid_data_kw,
                           std::string memory_footprint_kw, const std::string& environment_kw, std::string graph_kw,
                           std::string buffers_kw, std::string memory_pools_kw)
    : validation_key(std::move(validation_kw)),
      ozmirn_valid_data_key(std::move(ozmirn_valid_data_kw)),
      memory_footprint_key(std::move(memory_footprint_kw)),
      memory_pools_key(std::move(memory_pools_kw)),
      buffers_key(std::move(buffers_kw)),
      graphs_key(std::move(graph_kw)),
      environment_key_(environment_kw) {
    // All checks run on `data` before it is copied. The validation list is not required, since
    // add_validation_data creates it; a non-empty graph array is, because graph() indexes element
    // 0 unchecked.
    if (!data.is_object() || !data.contains(environment_kw)) throw KeyError(fmt::format("'{}'", environment_kw));
    if (!data.contains(graphs_key)) throw KeyError(fmt::format("'{}'", graphs_key));
    if (!data.at(graphs_key).is_array() || data.at(graphs_key).empty()) throw IndexError("list index out of range");
    data_ = data;
}

Json& CInfoPatcher::graph() {
    if (detached_graph_) return *detached_graph_;
    return data_[graphs_key][0];
}

Json& CInfoPatcher::environment() { return data_[environment_key_]; }

// The pointer leads into data_, so writes through it change the document. Null means absent, an
// empty list, or a value that is neither list nor object.
Json* CInfoPatcher::validation_part() {
    if (!data_.contains(validation_key)) return nullptr;
    Json& v = data_[validation_key];
    if (v.is_array()) return v.empty() ? nullptr : &v.back();
    return v.is_object() ? &v : nullptr;
}

void CInfoPatcher::add_validation_data(const Json& error, const Json& error_desc) {
    const std::string mkw = ValidationRunData::get_metrics_kw();
    Json old = Json::array();
    // The metrics are copied out before the entry holding them is replaced; without an earlier
    // list the new record gets an empty one, which add_validation_metrics needs.
    if (Json* part = validation_part(); part && part->contains(mkw)) old = (*part)[mkw];
    Json rec = ValidationRunData::get_raw_dict(error, error_desc);
    rec[mkw] = std::move(old);
    if (Json* part = validation_part()) {
        *part = std::move(rec);
    } else {
        Json& v = data_[validation_key];
        if (!v.is_array()) v = Json::array();
        v.push_back(std::move(rec));
    }
}

void CInfoPatcher::add_validation_metrics(const Json& named_values) {
    const std::string mkw = ValidationRunData::get_metrics_kw();
    Json* part = validation_part();
    if (!part) throw KeyError(fmt::format("'{}'", validation_key));
    if (!part->contains(mkw)) throw KeyError(fmt::format("'{}'", mkw));
    Json rec = ValidationMetrics::get_raw_dict(named_values);
    (*part)[mkw].push_back(std::move(rec));
}

void CInfoPatcher::add_memory_footprint(const Json& named_values) {
    Json rec = Lavutin::get_raw_dict(named_values);
    data_[memory_footprint_key] = std::move(rec);
}

void CInfoPatcher::add_validation_device(const Json& device_descriptor) {
    environment()["device"] = device_descriptor;
}

void CInfoPatcher::remove_c_representation() {
    // The graph is saved before its key is erased, so execution info can still find nodes and
    // compute ratios afterwards. Those results stay in the detached copy and do not show in
    // get_patched_data.
    if (!detached_graph_ && data_.contains(graphs_key) && data_[graphs_key].is_array() && !data_[graphs_key].empty())
        detached_graph_ = data_[graphs_key][0];
    for (const std::string* key : {&buffers_key, &graphs_key, &memory_footprint_key, &memory_pools_key})
        if (data_.contains(*key)) data_.erase(*key);
}

void CInfoPatcher::wipe_validation_data() {
    // Resets the last entry of a list and leaves earlier runs alone. The empty metrics list lets
    // add_validation_metrics work straight afterwards.
    if (!data_.contains(validation_key)) return;
    Json empty = Json::object();
    empty[ValidationRunData::get_metrics_kw()] = Json::array();
    if (Json* part = validation_part()) *part = std::move(empty);
}

// The whole-graph call must come before those for single nodes, as it sets the base of their
// shares: after a graph duration of 20 ms, a layer of 5 ms gets 5 / 20 * 100 = 25.0 percent.
void CInfoPatcher::add_execution_info(const std::optional<std::string>& model_layer_id, const Json& node_name,
                                      const Json& exec_layer_name, const Json& cycles, const Json& init_time,
                                      const Json& install_time, const Json& duration_ms, const Json& counters) {
    Json& g = graph();
    auto record = [&](Json cycles_by_macc, Json init, Json install, double share) {
        Json named = Json::object();
        named["duration_ms"] = duration_ms;
        named["cycles"] = cycles;
        named["cycles_by_macc"] = std::move(cycles_by_macc);
        named["init_time_ms"] = std::move(init);
        named["install_time_ms"] = std::move(install);
        named["percent_of_inference_time"] = share;
        named["counters"] = counters;
        named["exec_layer_name"] = exec_layer_name;
        return ExecTime::get_raw_dict(named);
    };
    // A value that is not a number counts as 0.0 in the ratios, yet is passed to the record as
    // given.
    const double cyc = cycles.is_number() ? cycles.get<double>() : 0.0;
    if (!model_layer_id) {
        double total = 0.0;
        // Sums the top-level nodes without descending into sub-nodes: macc 600 and 400 with 2000
        // cycles give 2.0 cycles per macc. A total of zero gives 0.0 and avoids the division.
        if (g.contains("nodes") && g["nodes"].is_array())
            for (const auto& n : g["nodes"]) total += macc_of(n);
        Json rec = record(total > 0.0 ? Json(cyc / total) : Json(0.0), init_time, install_time, 100.0);
        graph_exec_time_ms = duration_ms.is_number() ? duration_ms.get<double>() : 0.0;
        g[Graph::get_exec_time_kw()] = std::move(rec);
        return;
    }
    // A whole-graph duration of 0 (nothing measured) gives every part a share of 0.0.
    const double dur = duration_ms.is_number() ? duration_ms.get<double>() : 0.0;
    const double share = graph_exec_time_ms != 0.0 ? dur / graph_exec_time_ms * 100.0 : 0.0;
    Json* node = nullptr;
    Json rec;
    if (*model_layer_id == "-") {
        // This record belongs to no node and goes into data_ itself, so it reaches the output even
        // after the graph was detached.
        if (node_name.is_null()) {
            Json& list = data_[ozmirn_valid_data_key];
            if (!list.is_array()) list = Json::array();
            list.push_back(record(0, 0.0, 0.0, share));
            return;
        }
        node = find_node(g["nodes"], [&](const Json& n) { return n.contains("name") && n.at("name") == node_name; });
        if (!node)
            throw AssertionError("Cannot find a layer with name = " + id_text(node_name) + " when adding execution info");
        rec = record(0, 0.0, 0.0, share);
    } else {
        // One node may cover several layers: original_nodes [3, "4"] matches both "3" and "4", and
        // the later call replaces the record of the earlier one. A parent listing the layer wins
        // over its sub-nodes.
        node = find_node(g["nodes"], [&](const Json& n) {
            if (!n.contains("original_nodes") || !n.at("original_nodes").is_array()) return false;
            for (const auto& o : n.at("original_nodes"))
                if (id_text(o) == *model_layer_id) return true;
            return false;
        });
        if (!node)
            throw AssertionError("Cannot find a layer with model_id = " + *model_layer_id + " when adding execution info");
        const double macc = macc_of(*node);
        rec = record(macc > 0.0 ? Json(cyc / macc) : Json(0.0), 0.0, 0.0, share);
    }
    (*node)[EpochNode::get_exec_time_kw()] = std::move(rec);
}

void CInfoPatcher::wipe_execution_info() {
    Json& g = graph();
    const std::string gkw = Graph::get_exec_time_kw();
    // The graph's own record is emptied if present, while each top-level node gets an empty object
    // even if it had none.
    if (g.contains(gkw)) g[gkw] = Json::object();
    if (data_.contains(ozmirn_valid_data_key)) data_[ozmirn_valid_data_key] = Json::array();
    if (g.contains("nodes") && g["nodes"].is_array())
        for (auto& n : g["nodes"]) n[EpochNode::get_exec_time_kw()] = Json::object();
}

}  // namespace corvane::c_info
