// Read-only view on the pool records of the activation or the weight memory pools of the
// generated model: counts, used sizes, alignments, the serialised map by pool name, and where a
// named buffer lies.
#pragma once

#include <optional>
#include <string>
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
    // valid and edits made through it are kept until a forced rebuild.
    json& to_dict(bool force_update = false);
    // Display name of the pool holding the buffer ("**default**" for the default pool); "".
    std::string get_pool_name(const std::string& arr_name);
    // (display name, offset entry) of the buffer; (null, null) when no pool holds it.
    std::pair<json, json> get_buffer_desc(const std::string& arr_name);
    const json& get_buffer() const { return buffers_; }

private:
    const json* find(const std::string& arr_name, std::string* pool);

    json buffers_;
    std::optional<json> dict_;
};

}  // namespace corvane
