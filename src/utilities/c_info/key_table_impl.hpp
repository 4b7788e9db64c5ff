// Template part of key_table.hpp.
#pragma once

#include <climits>

#include "core/exceptions.hpp"

namespace corvane::c_info {

template <typename BufferT>
std::vector<const BufferT*> resolve_buffer_links(const Json& list_to_resolve,
                                                 const std::vector<BufferT>& buffer_list) {
    // Ids are gathered once, so buffer_id() runs once per buffer and not once per comparison.
    std::vector<Json> ids;
    ids.reserve(buffer_list.size());
    for (const auto& b : buffer_list) ids.push_back(b.buffer_id());
    std::vector<const BufferT*> result;
    // A null list counts as no links and gives an empty result.
    if (list_to_resolve.is_null()) return result;
    for (const auto& id : list_to_resolve) {
        std::size_t pos = 0;
        while (pos < ids.size() && ids[pos] != id) ++pos;
        if (pos == ids.size()) throw ValueError("Cannot find buffer with ID = " + id.dump());
        // The result points into buffer_list, so it holds only while that vector lives and is not
        // resized.
        result.push_back(&buffer_list[pos]);
    }
    return result;
}

inline std::optional<long long> BufferIdIndex::key_of(const Json& id) {
    if (id.is_number_integer() && !id.is_number_unsigned()) return id.get<long long>();
    // A larger unsigned id has no key: cast to long long, 2^63 would turn negative and could match
    // a different id.
    if (id.is_number_unsigned() && id.get<unsigned long long>() <= static_cast<unsigned long long>(LLONG_MAX))
        return static_cast<long long>(id.get<unsigned long long>());
    return std::nullopt;
}

template <typename BufferT>
BufferIdIndex::BufferIdIndex(const std::vector<BufferT>& buffer_list) {
    first_.reserve(buffer_list.size());
    for (std::size_t pos = 0; pos < buffer_list.size(); ++pos) {
        const std::optional<long long> k = key_of(buffer_list[pos].buffer_id());
        // One id without a key disables the whole index, since a buffer with id 3.0 equals a
        // searched 3 under JSON equality and would be missed here.
        if (!k) {
            first_.clear();
            return;
        }
        first_.emplace(*k, pos);  // the first buffer of an id wins
    }
    // Set only after the last buffer, so a half-filled map is never consulted. Ids 5, 7, 5 give 5
    // at position 0 and 7 at 1.
    usable_ = true;
}

inline std::optional<std::size_t> BufferIdIndex::position(const Json& id) const {
    if (!usable_) return std::nullopt;
    const std::optional<long long> k = key_of(id);
    if (!k) return std::nullopt;
    const auto it = first_.find(*k);
    return it == first_.end() ? npos : it->second;
}

template <typename BufferT>
std::vector<const BufferT*> resolve_buffer_links(const Json& list_to_resolve,
                                                 const std::vector<BufferT>& buffer_list,
                                                 const BufferIdIndex& index) {
    std::vector<const BufferT*> result;
    if (list_to_resolve.is_null()) return result;
    for (const auto& id : list_to_resolve) {
        const std::optional<std::size_t> pos = index.position(id);
        // The search starts over with the full list and the partial result is dropped, so order
        // and errors are those of the plain overload.
        if (!pos) return resolve_buffer_links(list_to_resolve, buffer_list);
        if (*pos == BufferIdIndex::npos) throw ValueError("Cannot find buffer with ID = " + id.dump());
        result.push_back(&buffer_list[*pos]);
    }
    return result;
}

}  // namespace corvane::c_info
