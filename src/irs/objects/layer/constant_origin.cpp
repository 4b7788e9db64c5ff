#include "irs/objects/layer/constant_origin.hpp"

#include <algorithm>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"

namespace corvane {

namespace {

std::string record_origin(const AILayer& layer) {
    if (!layer.has_params() || layer.get_params().empty() || !layer.get_params().front()) return {};
    const ValueMap& rec = *layer.get_params().front();
    return rec.contains("origin") && rec.at("origin").is_string() ? rec.at("origin").as_string() : std::string();
}

std::string origin_of(const AIGraph& graph, const AILayer& layer, int port, int depth) {
    if (layer.is_placeholder())
        if (std::string own = record_origin(layer); !own.empty()) return own;
    const std::string self = fmt::format("const:{}:{}", layer.get_name(), port);
    const auto preds = graph.contains(&layer) ? graph.get_predecessor_layers_with_ports(&layer)
                                              : std::vector<LayerWithPorts>{};
    // A layer folded from constants only (a transpose, a reshape of one) holds their data.
    if (preds.empty() || depth > 64) return self;
    std::string joined;
    for (const auto& [p, order] : preds) {
        const auto& values = p->get_output_values();
        const auto src = static_cast<std::size_t>(order.first);
        if (!values || src >= values->size() || !(*values)[src]) return self;
        joined = join_origins(joined, origin_of(graph, *p, order.first, depth + 1));
    }
    return joined;
}

}  // namespace

std::string constant_origin(const AIGraph& graph, const AILayer& layer, int port) {
    return origin_of(graph, layer, port, 0);
}

std::string join_origins(const std::string& a, const std::string& b) {
    std::set<std::string> parts;
    for (const std::string* s : {&a, &b}) {
        std::stringstream in(*s);
        for (std::string part; std::getline(in, part, '+');)
            if (!part.empty()) parts.insert(part);
    }
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "+") + p;
    return out;
}

void tag_untagged_params(AILayer& layer, const std::string& origin) {
    if (origin.empty() || !layer.has_params()) return;
    for (const ValueMapPtr& rec : layer.get_params())
        if (rec && rec->contains("values") && !rec->contains("origin")) rec->insert_or_assign("origin", Value(origin));
}

}  // namespace corvane
