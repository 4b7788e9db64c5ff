// Template part of key_table.hpp.
#pragma once

#include "core/exceptions.hpp"

namespace corvane::c_info {

template <typename BufferT>
std::vector<const BufferT*> resolve_buffer_links(const Json& list_to_resolve,
                                                 const std::vector<BufferT>& buffer_list) {
    std::vector<Json> ids;
    ids.reserve(buffer_list.size());
    for (const auto& b : buffer_list) ids.push_back(b.buffer_id());
    std::vector<const BufferT*> result;
    if (list_to_resolve.is_null()) return result;
    for (const auto& id : list_to_resolve) {
        std::size_t pos = 0;
        while (pos < ids.size() && ids[pos] != id) ++pos;
        if (pos == ids.size()) throw ValueError("Cannot find buffer with ID = " + id.dump());
        result.push_back(&buffer_list[pos]);
    }
    return result;
}

}  // namespace corvane::c_info
