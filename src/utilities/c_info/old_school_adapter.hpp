// The deployment info in the older buffer-list form the report tables read: one record per
// memory pool with its placed buffers, and the model's input and output names.
//
// A buffer is a weight when its pool is a weights pool: the pool record's "kind" is
// "weights", or, without a kind, the pool name contains "weight". Pools not listed under
// "memory_pools" are made from the buffers that name them.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "utilities/c_info/key_table.hpp"

namespace corvane::c_info {

class OldSchoolCInfoAdapter {
public:
    // `data` is the raw deployment-info document.
    explicit OldSchoolCInfoAdapter(const Json& data);

    // Pool records: name, pool_id, buffer_data (null), [buffer_c_data], used_size, pool_size,
    // buffer_offsets [{buffer_name, offset, size}], activation_alignment, data_alignment.
    Json get_activation_buffers() const;
    Json get_weights_buffers() const;
    std::vector<std::string> get_model_inputs_names() const;
    std::vector<std::string> get_model_outputs_names() const;

    bool is_weight(const Json& buffer) const;
    bool is_user_allocated(const Json& buffer) const;
    // The first buffer whose "id" equals `id` (as JSON values compare: 3 equals 3.0); none.
    const Json* buffer_by_id(const Json& id) const;

private:
    // The first buffer of each integer id, read once: a layer loop looks up every buffer of
    // every layer. Empty when an id is a number the map cannot key exactly (a fraction, an
    // unsigned past the signed range): those lookups scan.
    struct IdIndex {
        std::unordered_map<long long, const Json*> first;
        bool exact = true;
    };
    const IdIndex& id_index() const;

    Json pools(bool weights) const;
    const Json* pool_record(const std::string& name) const;

    const Json& data_;
    mutable std::optional<IdIndex> ids_;
};

// The name of a buffer's tensor: the name up to its first "_array".
std::string tensor_name_of(const std::string& buffer_name);

}  // namespace corvane::c_info
