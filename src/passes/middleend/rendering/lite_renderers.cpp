#include "passes/middleend/rendering/lite_renderers.hpp"

#include <map>
#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "passes/middleend/rendering/net_nodes_renderer.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"
#include "irs/helpers/weight_bytes.hpp"
#include "irs/objects/layer/lite_render_index.hpp"

namespace corvane {

namespace {

using json = nlohmann::ordered_json;

json& part(json& conf, std::string_view label) {
    const std::string key(label);
    if (!conf.contains(key)) throw KeyError(fmt::format("'{}' missing in the network description", key));
    return conf[key];
}

// The bytes a rendered parameter entry holds ("data" or "lut"), empty for none: a view of the
// array's own (a model's weights are read, not copied, on their way into the pool).
std::span<const std::uint8_t> bytes_of(const ValueMap& rec, const char* key) {
    if (!rec.contains(key) || !rec.at(key).is_array() || !rec.at(key).as_array()) return {};
    const NdArray& a = *rec.at(key).as_array();
    return {reinterpret_cast<const std::uint8_t*>(a.bytes()), static_cast<std::size_t>(a.nbytes())};
}

bool same_bytes(std::span<const std::uint8_t> a, const std::vector<std::uint8_t>& pool, std::int64_t from, std::int64_t to) {
    return static_cast<std::int64_t>(a.size()) == to - from && std::equal(a.begin(), a.end(), pool.begin() + from);
}

}  // namespace

AIPassOutcome ParamsBuffersGenerator::_exec() {
    const AIGraphPtr graph = _network->get_graph();
    if (!graph) throw AssertionError("The network has no graph");
    json& conf = _solution->get_c_config();
    const std::int64_t alignment = _context->get_device_info().get_data_alignment();
    std::vector<std::uint8_t> pool;
    json offsets = json::array();
    std::map<std::string, std::int64_t> placed;
    // Where the codebook table of an array starts: the one record of its size that the
    // deployment information reads.
    std::map<std::string, std::int64_t> tables;
    // An array's codebook lies in the pool at [start, offset), its codes at [offset, end).
    struct Place {
        std::int64_t start, offset, end;
    };
    std::map<std::string, std::vector<Place>> shared;  // origin -> the arrays of it stored
    std::size_t reused = 0;
    const auto arrays = graph_arrays(*graph);
    // The pool is sized once for all the bytes: grown array by array it copied itself over and
    // over (a large model's hundreds of megabytes). Every array is checked first: the loop that
    // fills the pool takes the bytes out of the records it reads, so it must not stop halfway.
    std::size_t room = 0;
    for (const auto& a : arrays) {
        if (!a->has_attribute("params")) continue;
        const ArrayAttr& p = std::as_const(*a).get_attribute("params");
        if (!p.is_value() || !p.value().is_map() || p.value().as_map().empty()) continue;
        if (!p.value().as_map().contains("data"))
            throw AssertionError(fmt::format("Parameters of {} are not rendered into bytes", a->get_name()));
        room += bytes_of(p.value().as_map(), "lut").size() + bytes_of(p.value().as_map(), "data").size();
    }
    pool.reserve(room);
    // The description's records of each array: their copy of the bytes goes once the pool has them.
    std::map<std::string, std::vector<json*>> described;
    for (auto& r : part(conf, labels::ARRAYS))
        if (r.is_object() && r.contains("name") && r["name"].is_string()) described[r["name"].get<std::string>()].push_back(&r);
    for (const auto& a : arrays) {
        if (!a->has_attribute("params")) continue;
        ArrayAttr& attr = a->get_attribute("params");
        if (!attr.is_value() || !attr.value().is_map() || attr.value().as_map().empty()) continue;
        ValueMap& rec = attr.value().as_map();
        const std::span<const std::uint8_t> lut = bytes_of(rec, "lut"), data = bytes_of(rec, "data");
        // Arrays of one source (a shared layer's calls, an initialiser read twice) whose rendered
        // bytes are the same are stored once: each reads the first one's place.
        std::optional<Place> same;
        std::string origin;
        if (rec.contains("origin") && rec.at("origin").is_string() && !data.empty()) {
            origin = rec.at("origin").as_string();
            for (const Place& s : shared[origin])
                if (same_bytes(lut, pool, s.start, s.offset) && same_bytes(data, pool, s.offset, s.end)) {
                    same = s;
                    break;
                }
        }
        std::int64_t start = 0, offset = 0, end = 0;
        if (same) {
            start = same->start;
            offset = same->offset;
            end = same->end;
            ++reused;
        } else {
            start = static_cast<std::int64_t>(pool.size());
            pool.insert(pool.end(), lut.begin(), lut.end());
            offset = static_cast<std::int64_t>(pool.size());
            pool.insert(pool.end(), data.begin(), data.end());
            end = static_cast<std::int64_t>(pool.size());
            if (!origin.empty()) shared[origin].push_back(Place{start, offset, end});
        }
        _logger->debug(fmt::format("Weights: {} at {} ({} bytes, origin '{}'{})", a->get_name(), offset, end - start,
                                   origin, same ? ", stored before" : ""));
        // The pool holds the bytes from now on: nothing reads the records' copies again (the
        // writers read the pool at the offsets).
        rec.erase("data");
        if (const auto d = described.find(a->get_name()); d != described.end())
            for (json* r : d->second)
                if (r->contains("params") && (*r)["params"].is_object()) (*r)["params"].erase("data");
        a->set_attribute("offset", offset);
        a->set_attribute("pool_id", 0);
        placed[a->get_name()] = offset;
        if (!lut.empty()) tables[a->get_name()] = start;
        offsets.push_back(weight_bytes::emit_pool_offset(a->get_name(), start, offset, end - start));
    }
    const auto size = static_cast<std::int64_t>(pool.size());
    json buffer = weight_bytes::emit_pool_buffer("weights", 0, size, size, offsets, alignment, std::move(pool));
    for (auto& r : part(conf, labels::ARRAYS)) {
        auto it = placed.find(r.at("name").get<std::string>());
        if (it == placed.end()) continue;
        r["offset"] = it->second;
        r["pool_id"] = 0;
        if (const auto t = tables.find(it->first); t != tables.end()) r["lut_offset"] = t->second;
    }
    json& weights = part(conf, labels::WEIGHTS);
    weights["size"] = size;
    // The description holds the pool; the solution reads it there (a copy was a model's size).
    json buffers = json::array();
    buffers.push_back(std::move(buffer));
    weights["buffers"] = std::move(buffers);
    _solution->share_weights_with_description();
    _logger->debug(fmt::format("Weights: {} bytes for {} arrays ({} stored once for several readers)", size,
                               placed.size(), reused));
    return AIPassOutcome::SUCCESS;
}

bool LiteNetNodesRenderer::_has_to_be_executed() { return _context->get_internal_apis() == ApiType::LITE; }

AIPassOutcome LiteNetNodesRenderer::_exec() {
    const AIGraphPtr graph = _network->get_graph();
    if (!graph) throw AssertionError("The network has no graph");
    json& conf = _solution->get_c_config();
    json& hybrid = part(conf, labels::HYBRID_LITE);
    json sections = json::array();
    // Room for a copy of every array, quantisation and tensor record: the hybrid part's records
    // are ordered ones, which copy their members (array records hold their weights' bytes) each
    // time they move to a larger buffer.
    const std::size_t arrays = part(conf, labels::ARRAYS).size(), tensors = part(conf, labels::TENSORS).size();
    for (const auto& [label, count] : {std::pair{labels::ARRAYS, arrays}, std::pair{labels::INTQS, arrays},
                                       std::pair{labels::TENSORS, tensors}}) {
        const auto it = hybrid.find(std::string(label));
        if (it != hybrid.end() && it->is_object()) it->get_ref<json::object_t&>().reserve(it->size() + count);
    }
    // Built once: each layer's rendering would otherwise search the whole description.
    LiteRenderIndex index = make_lite_render_index(*graph, conf);
    for (const auto& layer : graph->get_layers()) {
        // A wrapped layer is rendered by its wrapper.
        if (layer->get_attribute("is_wrapped", Value(false)).truthy()) continue;
        if (!hybrid.at("classic").contains(layer->get_name())) continue;
        const json out = layer->render_layer_lite_indexed(*graph, conf, nullptr, &index);
        for (const auto& s : out) sections.push_back(s);
    }
    hybrid["sections"] = std::move(sections);
    return AIPassOutcome::SUCCESS;
}

bool SubGraphRenderer::_has_to_be_executed() {
    const AIGraphPtr graph = _network->get_graph();
    if (!graph) return false;
    for (const auto& layer : graph->get_layers())
        if (layer->get_type_enum() == AILayerType::LITE_GRAPH) return true;
    return false;
}

AIPassOutcome SubGraphRenderer::_exec() {
    json& conf = _solution->get_c_config();
    bool rendered = false;
    for (const auto& layer : _network->get_graph()->get_layers())
        if (layer->get_type_enum() == AILayerType::LITE_GRAPH) {
            layer->render_subgraph(conf);
            rendered = true;
        }
    return rendered ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
