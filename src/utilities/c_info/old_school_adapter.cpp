/*
 * Reshapes a JSON description with "memory_pools", "buffers" and "graphs" lists into activation
 * pools, weights pools and the tensor names of a model's inputs and outputs. Both pool getters run
 * the same pass over pools and buffers and differ only in the kind they keep, which is_weight
 * decides. The name getters resolve the ids of the first graph through buffer_by_id, which builds
 * an id index on first use and keeps it in ids_. That index points into data_, so the buffer list
 * must not change once it has been built.
 */
#include "utilities/c_info/old_school_adapter.hpp"

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "core/exceptions.hpp"

namespace corvane::c_info {

namespace {
// list_of hands out references, so its fallback has to be an object that outlives the call.
const Json kEmpty = Json::array();

const Json& list_of(const Json& d, const char* key) {
    return d.is_object() && d.contains(key) && d.at(key).is_array() ? d.at(key) : kEmpty;
}

long long int_or(const Json& d, const char* key, long long dflt) {
    // Any other type, a float such as 4.0 included, counts as absent and yields the default.
    return d.is_object() && d.contains(key) && d.at(key).is_number_integer() ? d.at(key).get<long long>() : dflt;
}
}  // namespace

std::string tensor_name_of(const std::string& buffer_name) {
    // Cuts at the first "_array": "conv_output_array" becomes "conv_output", and a name without it
    // is returned whole.
    const auto p = buffer_name.find("_array");
    return p == std::string::npos ? buffer_name : buffer_name.substr(0, p);
}

OldSchoolCInfoAdapter::OldSchoolCInfoAdapter(const Json& data) : data_(data) {}

const Json* OldSchoolCInfoAdapter::pool_record(const std::string& name) const {
    for (const auto& p : list_of(data_, "memory_pools"))
        if (p.is_object() && p.contains("name") && p.at("name") == name) return &p;
    return nullptr;
}

bool OldSchoolCInfoAdapter::is_weight(const Json& buffer) const {
    if (!buffer.contains("mem_pool") || !buffer.at("mem_pool").is_string()) return false;
    const std::string pool = buffer.at("mem_pool").get<std::string>();
    // A textual kind settles the matter, so a pool named "weights_x" of kind "activations" holds
    // no weights. The name is tried only when there is no record or no such kind.
    if (const Json* p = pool_record(pool); p && p->contains("kind") && p->at("kind").is_string())
        return p->at("kind") == "weights";
    return pool.find("weight") != std::string::npos;
}

bool OldSchoolCInfoAdapter::is_user_allocated(const Json& buffer) const {
    if (!buffer.contains("mem_pool") || !buffer.at("mem_pool").is_string()) return false;
    const Json* p = pool_record(buffer.at("mem_pool").get<std::string>());
    // Compared as JSON, so only the boolean true counts and the number 1 does not.
    return p && p->contains("user_allocated") && p->at("user_allocated") == true;
}

namespace {
std::optional<long long> exact_integer(const Json& v) {
    // is_number_integer also holds for unsigned values, which are left to the range check below so
    // that none wraps to a negative key.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<long long>();
    if (v.is_number_unsigned() && v.get<unsigned long long>() <= static_cast<unsigned long long>(LLONG_MAX))
        return static_cast<long long>(v.get<unsigned long long>());
    return std::nullopt;
}
}  // namespace

const OldSchoolCInfoAdapter::IdIndex& OldSchoolCInfoAdapter::id_index() const {
    if (ids_) return *ids_;
    IdIndex index;
    for (const auto& b : list_of(data_, "buffers")) {
        if (!b.contains("id")) continue;
        const Json& id = b.at("id");
        if (!id.is_number()) continue;  // equals no integer
        const auto key = exact_integer(id);
        if (!key) {
            // This number, a float or a huge unsigned one, has no key but might equal a searched
            // id, so the index is given up and buffer_by_id scans instead.
            index.first.clear();
            index.exact = false;
            break;
        }
        // try_emplace leaves an existing entry alone, so the first buffer with an id wins, as it
        // does in the scan.
        index.first.try_emplace(*key, &b);
    }
    return ids_.emplace(std::move(index));
}

const Json* OldSchoolCInfoAdapter::buffer_by_id(const Json& id) const {
    if (const auto key = exact_integer(id)) {
        const IdIndex& index = id_index();
        if (index.exact) {
            const auto it = index.first.find(*key);
            return it == index.first.end() ? nullptr : it->second;
        }
    }
    // Reached for an id that has no exact key or when the index was given up; JSON equality lets 3
    // match 3.0.
    for (const auto& b : list_of(data_, "buffers"))
        if (b.contains("id") && b.at("id") == id) return &b;
    return nullptr;
}

Json OldSchoolCInfoAdapter::pools(bool weights) const {
    // Pool names in the order of "memory_pools", then of the buffers naming others.
    std::vector<std::string> names;
    for (const auto& p : list_of(data_, "memory_pools"))
        if (p.contains("name") && p.at("name").is_string()) names.push_back(p.at("name").get<std::string>());
    for (const auto& b : list_of(data_, "buffers"))
        if (b.contains("mem_pool") && b.at("mem_pool").is_string()) {
            const std::string n = b.at("mem_pool").get<std::string>();
            if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
        }
    Json out = Json::array();
    long long position = 0;
    for (const auto& name : names) {
        const Json* p = pool_record(name);
        const Json rec = p ? *p : Json::object();
        Json offsets = Json::array();
        long long end = 0;
        bool any = false, weight_pool = false;
        for (const auto& b : list_of(data_, "buffers")) {
            // Passing over the buffers once per pool name keeps the offsets in the order of the
            // buffer list.
            if (!b.contains("mem_pool") || b.at("mem_pool") != name) continue;
            // The answer depends only on the pool, which is the same for each buffer that gets
            // here, so overwriting it does no harm.
            weight_pool = is_weight(b);
            any = true;
            Json o = Json::object();
            o["buffer_name"] = b.value("name", Json());
            o["offset"] = b.value("offset", Json());
            o["size"] = b.value("size_bytes", Json());
            // The pool reaches as far as its furthest buffer: offsets 0 and 64 with sizes 64 and
            // 100 give an end of 164. Buffers without an integer offset and size are listed but do
            // not count.
            if (o["offset"].is_number_integer() && o["size"].is_number_integer())
                end = std::max(end, o["offset"].get<long long>() + o["size"].get<long long>());
            offsets.push_back(std::move(o));
        }
        if (!any && p) {
            const bool kind_w = p->contains("kind") ? p->at("kind") == "weights" : name.find("weight") != std::string::npos;
            weight_pool = kind_w;
        }
        // Advanced before the skip below, so the fallback pool_id is the position among all names:
        // a weights pool in second place gets 1 even though the activation pool before it is left
        // out.
        ++position;
        // A pool that holds no buffer places nothing: it is no buffer of either kind.
        if (!any || weight_pool != weights) continue;
        Json pool = Json::object();
        pool["name"] = name;
        pool["pool_id"] = int_or(rec, "id", position - 1);
        pool["buffer_data"] = rec.contains("buffer_data") ? rec.at("buffer_data") : Json();
        if (weights) pool["buffer_c_data"] = Json::array();
        // A recorded size takes precedence over the computed end, and pool_size in turn falls back
        // to the used size.
        const long long used = int_or(rec, "used_bytes", end);
        pool["used_size"] = used;
        pool["pool_size"] = int_or(rec, "size_bytes", used);
        pool["buffer_offsets"] = std::move(offsets);
        pool["activation_alignment"] = int_or(rec, "activation_alignment", 4);
        pool["data_alignment"] = int_or(rec, "data_alignment", 4);
        out.push_back(std::move(pool));
    }
    return out;
}

Json OldSchoolCInfoAdapter::get_activation_buffers() const { return pools(false); }
Json OldSchoolCInfoAdapter::get_weights_buffers() const { return pools(true); }

namespace {
std::vector<std::string> io_names(const Json& data, const OldSchoolCInfoAdapter& a, const char* key) {
    std::vector<std::string> out;
    const Json& graphs = list_of(data, "graphs");
    // Having no graph is an error, while a first graph without the requested list just gives no
    // names.
    if (graphs.empty()) throw IndexError("list index out of range");
    for (const auto& id : list_of(graphs.at(0), key)) {
        const Json* b = a.buffer_by_id(id);
        // An id that no buffer holds stops the whole call, so the result never comes back shorter
        // than the id list.
        if (!b) throw KeyError(fmt::format("no buffer with id {} for the graph's {}", id.dump(), key));
        out.push_back(tensor_name_of(b->value("name", std::string())));
    }
    return out;
}
}  // namespace

std::vector<std::string> OldSchoolCInfoAdapter::get_model_inputs_names() const { return io_names(data_, *this, "inputs"); }
std::vector<std::string> OldSchoolCInfoAdapter::get_model_outputs_names() const { return io_names(data_, *this, "outputs"); }

}  // namespace corvane::c_info
