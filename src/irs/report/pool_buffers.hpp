// Read-only view on the pool records of the activation or the weight memory pools of the
// generated model: counts, used sizes, alignments, the serialised map by pool name, and where a
// named buffer lies.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

class PoolBuffers {
public:
    using json = nlohmann::ordered_json;

    // `buffers_info`: a JSON list of pool records ("name", "used_size", "buffer_offsets",
    // "buffer_data", alignments ...). TypeError when it is not a list.
    explicit PoolBuffers(json buffers_info);

    std::size_t count() const { return buffers_.size(); }
    // "used_size" of the selected pools in selection order; no selection: all. A position not
    // below count() is an AssertionError (no message) before anything is read.
    std::vector<long long> sizes(const std::optional<std::vector<std::size_t>>& indeces = std::nullopt) const;
    std::vector<long long> sizes(std::size_t index) const { return sizes(std::vector<std::size_t>{index}); }
    long long size(const std::optional<std::vector<std::size_t>>& indeces = std::nullopt) const;
    long long size(std::size_t index) const { return size(std::vector<std::size_t>{index}); }
    // Smallest value of the key over all pools; 0 without pools. KeyError when a pool lacks it.
    long long get_alignment(const std::string& alingment) const;
    // The pools by name (first position of a name, last record's content), without "name" and
    // with "buffer_data" replaced in place by "buffer_data_size". Cached: the reference stays
    // valid and edits made through it are kept until a forced rebuild. Each call drops the
    // index of buffer names (a caller may edit the map through it): a lookup after it reads the
    // map again.
    json& to_dict(bool force_update = false);
    // Display name of the pool holding the buffer ("**default**" for the default pool); "".
    std::string get_pool_name(const std::string& arr_name);
    // (display name, offset entry) of the buffer; (null, null) when no pool holds it.
    std::pair<json, json> get_buffer_desc(const std::string& arr_name);
    const json& get_buffer() const { return buffers_; }

private:
    // Where each buffer name first appears in the map (pool display name, offset entry), read in
    // one pass instead of a scan of every pool per lookup. `error`: the KeyError text of the
    // first record the scan cannot read; the names after it are not indexed, so a lookup missing
    // them fails as the scan would. A copy or a move starts empty: the entries point into the
    // map of the object that built them.
    struct NameIndex {
        std::unordered_map<std::string, std::pair<std::string, const json*>> places;
        std::optional<std::string> error;
        bool built = false;

        NameIndex() = default;
        NameIndex(const NameIndex&) {}
        NameIndex(NameIndex&&) noexcept {}
        NameIndex& operator=(const NameIndex&) { return clear(); }
        NameIndex& operator=(NameIndex&&) noexcept { return clear(); }
        NameIndex& clear() {
            places.clear();
            error.reset();
            built = false;
            return *this;
        }
    };

    json& dict(bool force_update);
    const json* find(const std::string& arr_name, std::string* pool);

    json buffers_;
    std::optional<json> dict_;
    NameIndex index_;
};

}  // namespace corvane
