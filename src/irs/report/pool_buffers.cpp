/*
 * Answers size and alignment questions straight from the JSON pool records, and name questions
 * through two layers built on demand. The records are first turned into a map keyed by pool name,
 * and one pass over that map then fills an index from buffer name to pool and offset entry. The
 * index holds pointers into the map, so it has to be dropped whenever the map may be replaced or
 * edited.
 */
#include "irs/report/pool_buffers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/labels.hpp"

namespace corvane {

namespace {
const PoolBuffers::json& key_of(const PoolBuffers::json& rec, const std::string& key) {
    if (!rec.is_object() || !rec.contains(key)) throw KeyError(fmt::format("'{}'", key));
    return rec.at(key);
}
}  // namespace

// A null argument is turned into an empty list before the type check, so it gives zero pools
// instead of a TypeError.
PoolBuffers::PoolBuffers(json buffers_info) : buffers_(std::move(buffers_info)) {
    if (buffers_.is_null()) buffers_ = json::array();
    if (!buffers_.is_array()) throw TypeError("the pool records are not a list");
}

std::vector<long long> PoolBuffers::sizes(const std::optional<std::vector<std::size_t>>& indeces) const {
    std::vector<std::size_t> sel;
    if (!indeces) {
        for (std::size_t i = 0; i < count(); ++i) sel.push_back(i);
    } else {
        sel = *indeces;
    }
    for (std::size_t i : sel) ai_assert(i < count());
    std::vector<long long> out;
    for (std::size_t i : sel) out.push_back(key_of(buffers_.at(i), "used_size").get<long long>());
    return out;
}

long long PoolBuffers::size(const std::optional<std::vector<std::size_t>>& indeces) const {
    long long total = 0;
    for (long long s : sizes(indeces)) total += s;
    return total;
}

long long PoolBuffers::get_alignment(const std::string& alingment) const {
    if (buffers_.empty()) return 0;
    long long best = 0;
    bool first = true;
    for (const auto& rec : buffers_) {
        const long long v = key_of(rec, alingment).get<long long>();
        // The first pool seeds the minimum. Alignments 32, 8 and 16 give 8, whereas starting the
        // comparison from 0 would give 0.
        best = first ? v : std::min(best, v);
        first = false;
    }
    return best;
}

PoolBuffers::json& PoolBuffers::to_dict(bool force_update) {
    index_.clear();
    return dict(force_update);
}

PoolBuffers::json& PoolBuffers::dict(bool force_update) {
    if (!dict_ || force_update) {
        // The map is built aside and moved into dict_ only when complete, so a KeyError on a
        // record leaves the former map in place.
        json map = json::object();
        for (const auto& rec : buffers_) {
            const json& name = key_of(rec, "name");
            json ser = json::object();
            for (auto it = rec.begin(); it != rec.end(); ++it) {
                if (it.key() == "name") continue;
                // The size is a count of JSON elements, not bytes: a list of 4 numbers gives 4.
                if (it.key() == "buffer_data")
                    ser["buffer_data_size"] = it.value().is_null() ? 0 : it.value().size();
                else
                    ser[it.key()] = it.value();
            }
            map[name.is_string() ? name.get<std::string>() : name.dump()] = std::move(ser);
        }
        dict_ = std::move(map);
    }
    return *dict_;
}

const PoolBuffers::json* PoolBuffers::find(const std::string& arr_name, std::string* pool) {
    if (!index_.built) {
        index_.clear();
        const json& map = dict(false);
        try {
            for (auto it = map.begin(); it != map.end(); ++it) {
                const std::string display = it.key() == labels::DEFAULT_MEM_POOL_NAME ? "**default**" : it.key();
                for (const auto& entry : key_of(it.value(), "buffer_offsets")) {
                    const json& name = key_of(entry, "buffer_name");
                    // Only a string equals a buffer's name; the first pool and entry listing it win.
                    if (name.is_string()) index_.places.try_emplace(name.get<std::string>(), display, &entry);
                }
            }
        } catch (const KeyError& e) {
            // The error is kept instead of thrown, so names indexed before the unreadable record
            // still resolve, and the scan is not repeated on the next lookup.
            index_.error = e.message();
        }
        index_.built = true;
    }
    const auto it = index_.places.find(arr_name);
    if (it != index_.places.end()) {
        *pool = it->second.first;
        return it->second.second;
    }
    if (index_.error) throw KeyError(*index_.error);
    return nullptr;
}

std::string PoolBuffers::get_pool_name(const std::string& arr_name) {
    std::string pool;
    return find(arr_name, &pool) ? pool : "";
}

std::pair<PoolBuffers::json, PoolBuffers::json> PoolBuffers::get_buffer_desc(const std::string& arr_name) {
    std::string pool;
    const json* entry = find(arr_name, &pool);
    if (!entry) return {json(), json()};
    return {json(pool), *entry};
}

}  // namespace corvane
