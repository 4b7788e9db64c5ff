// Lookups the lite rendering of each layer would otherwise repeat over the whole network
// description: built once for a description, before its layers are rendered.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"

namespace corvane {

struct LiteRenderIndex {
    // A pool's buffers by the array names their entries list. `ok` is false when some buffer or
    // entry is malformed: the pool is then scanned, so that the same error comes first.
    struct Pool {
        bool ok = false;
        std::unordered_map<std::string, std::vector<std::size_t>> buffers_of;  // ascending
        // For each buffer listing the name, its first entry of that name: (buffer, entry).
        std::unordered_map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> first_entry_of;
    };
    // Records by name, in their order (a malformed list is scanned instead).
    struct Records {
        bool ok = false;
        std::unordered_map<std::string, std::vector<std::size_t>> at;
    };
    // Where each key of a record of the hybrid part sits, built at its first use.
    struct Positions {
        bool built = false;
        bool ok = false;
        std::unordered_map<std::string, std::size_t> at;
    };

    std::vector<AITensorPtr> heads, outs;
    Pool activations, states, weights;
    Records arrays, tensors;
    Positions hybrid_arrays, hybrid_intqs, hybrid_tensors;
};

// The index of `conf` and `graph`; it stays valid while only the lite rendering changes them.
LiteRenderIndex make_lite_render_index(const AIGraph& graph, const CConf& conf);

}  // namespace corvane
