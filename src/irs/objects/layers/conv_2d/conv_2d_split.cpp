// Tensor splitting: a convolution computed as four horizontal bands (tiles) of its output rows,
// each from the band of input rows it reads. The convolution that ends a chain is joined again by
// a Concat; one whose consumers are the Slices of an already split following convolution feeds
// that convolution's tiles directly, so no full-height activation stays between them.
//
// The whole rewrite is planned, checked and its layers made before the first change to the graph:
// a refusal leaves the graph as it was. Tiles are marked split, so no tile is split again.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

void debug(const AILayer& l, const std::string& text) {
    if (Logger* log = l.get_logger()) log->debug(text);
}

std::int64_t entry(const Value& v, std::size_t i, std::int64_t fallback) {
    if (!v.is_list()) return i == 0 ? v.as_int() : fallback;
    return v.as_list().size() > i ? v.as_list()[i].as_int() : fallback;
}

// The H pad pair of a pad map, (0, 0) when it has none.
std::pair<std::int64_t, std::int64_t> h_pad(const Value& pad) {
    if (!pad.is_map() || !pad.as_map().contains("H")) return {0, 0};
    return PaddingLayer::read_pad_pair(pad.as_map().at("H"));
}

// The (top, bottom) rows a "same" convolution reads beyond `n` net input rows.
std::pair<std::int64_t, std::int64_t> same_overlap(std::int64_t kh, std::int64_t sh) {
    const std::int64_t top = std::max<std::int64_t>(0, kh - sh) / 2;
    return {top, kh - 1 - top};
}

std::string ranges_text(const std::vector<std::pair<std::int64_t, std::int64_t>>& r) {
    std::vector<std::string> parts;
    for (const auto& [a, b] : r) parts.push_back(fmt::format("({}, {})", a, b));
    return fmt::format("[{}]", fmt::join(parts, ", "));
}

ParamList deep_copy(const ParamList& params) {
    ParamList out;
    for (const ValueMapPtr& p : params) {
        auto m = std::make_shared<ValueMap>();
        if (p)
            for (const auto& [k, v] : *p)
                m->insert_or_assign(k, v.is_array() ? Value(std::make_shared<NdArray>(*v.as_array())) : v);
        out.push_back(std::move(m));
    }
    return out;
}

bool is_graph_output(const AIGraph& graph, const AILayer* l) {
    for (const LayerOutput& o : graph.get_output_layers())
        if (o.first.get() == l) return true;
    return false;
}

// An activation that computes each element from the same element of its one input: a band of
// rows of its input gives the same band of its output, so it can run tile by tile.
bool splits_by_rows(const AIGraph& graph, const AILayer* from, const AILayerPtr& l) {
    const auto* nl = dynamic_cast<const NonLinearity*>(l.get());
    if (nl == nullptr || !nl->is_in_place()) return false;
    if (graph.get_predecessor_layers(l).size() != 1) return false;
    const auto orders = graph.get_edge_order(from, l.get());
    if (orders.size() != 1 || orders.front().second != 0) return false;
    const ShapeList& ins = l->get_shapes(Direction::INPUT);
    const ShapeList& outs = l->get_shapes(Direction::OUTPUT);
    if (ins.size() != 1 || outs.size() != 1 || !ins.front() || !outs.front()) return false;
    return ins.front()->get_values() == outs.front()->get_values() &&
           ins.front()->get_shape_map() == outs.front()->get_shape_map();
}

// The element-wise activations that follow `from` one after the other, each the only consumer of
// the one before and none a graph output.
std::vector<AILayerPtr> elementwise_run(const AIGraph& graph, const AILayer* from) {
    std::vector<AILayerPtr> run;
    for (const AILayer* at = from; !is_graph_output(graph, at);) {
        const auto consumers = graph.get_successor_layers(at);
        if (consumers.size() != 1 || !splits_by_rows(graph, at, consumers.front())) break;
        run.push_back(consumers.front());
        at = run.back().get();
    }
    return run;
}

// Whether the consumers of `l` are the Slices of one split convolution, one per tile, each
// cutting the height.
bool feeds_split_slices(const AIGraph& graph, const AILayer* l) {
    const auto consumers = graph.get_successor_layers(l);
    if (consumers.size() != static_cast<std::size_t>(Conv2D::SplitPlan::kSplitFactor)) return false;
    if (is_graph_output(graph, l)) return false;
    std::optional<std::int64_t> slice_id;
    for (const AILayerPtr& c : consumers) {
        if (c->get_type_enum() != AILayerType::SLICE) return false;
        const Value starts = c->get_attribute("starts", Value());
        if (!starts.is_map() || !starts.as_map().contains("H")) return false;
        const auto id = c->get_original_id();
        if (slice_id && *slice_id != 0 && id != slice_id) return false;
        slice_id = id;
    }
    return true;
}

using Rows = std::vector<std::pair<std::int64_t, std::int64_t>>;

// `h` rows in four bands whose heights differ by at most one, the taller ones first.
Rows even_rows(std::int64_t h) {
    constexpr std::int64_t kSplit = Conv2D::SplitPlan::kSplitFactor;
    Rows r;
    std::int64_t start = 0;
    for (std::int64_t i = 0; i < kSplit; ++i) {
        const std::int64_t n = h / kSplit + (i < h % kSplit ? 1 : 0);
        r.emplace_back(start, start + n);
        start += n;
    }
    return r;
}

// The input rows, within the input, that the tiles of `c` with the output rows `out` read.
Rows input_rows(const AILayer& c, const Rows& out) {
    const std::int64_t in_h = c.get_shapes(Direction::INPUT).at(0)->get_value(AIShapeMap::H);
    const std::int64_t kh = entry(c.get_attribute("filter_size"), 0, 1);
    const std::int64_t sh = entry(c.get_attribute("stride"), 0, 1);
    const auto [top, bottom] = same_overlap(kh, sh);
    const auto [pad_top, pad_bottom] = h_pad(c.get_attribute("pad", Value()));
    const std::int64_t shift = pad_top != 0 || pad_bottom != 0 ? 0 : top;
    Rows r;
    for (const auto& [a, b] : out) {
        const std::int64_t start = a * sh + shift;
        r.emplace_back(std::max<std::int64_t>(0, start - top), std::min(in_h, start + (b - a) * sh + bottom));
    }
    return r;
}

// Bytes of port 0 of `l` in direction `d`, whole and per row.
std::int64_t port_bytes(const AILayer& l, Direction d) {
    const AIShape& shape = *l.get_shapes(d).at(0);
    return shape.get_padded_sample_size(l.get_format(d == Direction::INPUT ? "in_0" : "out_0").get(), true);
}
std::int64_t rows_bytes(const AILayer& l, Direction d, std::int64_t rows) {
    const std::int64_t h = l.get_shapes(d).at(0)->get_value(AIShapeMap::H);
    return h > 0 ? (port_bytes(l, d) * rows + h - 1) / h : 0;
}

// The peak of live activation bytes over a chain of convolutions run one after the other, with
// the part [first, last] split into tiles run one column after the other (first > last: none
// split). The figure leans against splitting: an unsplit convolution is counted at the larger of
// its input and output and as many input rows as its filter is high (its output may later be
// placed over its input, behind the rows the filter still reads), a split part with no such
// overlay at all. The element-wise activations between them work in place and add nothing.
// A split part holds its whole input until the last column is cut from it, the finished bands of
// its last output, one column's tile input and output, and at its end the bands and their join.
std::int64_t chain_peak(const std::vector<const Conv2D*>& chain, std::size_t first, std::size_t last) {
    std::int64_t peak = 0;
    for (std::size_t j = 0; j < chain.size(); ++j)
        if (first > last || j < first || j > last)
            peak = std::max(peak, std::max(port_bytes(*chain[j], Direction::INPUT), port_bytes(*chain[j], Direction::OUTPUT)) +
                                      rows_bytes(*chain[j], Direction::INPUT, entry(chain[j]->get_attribute("filter_size"), 0, 1)));
    if (first > last) return peak;
    // Output rows of every split convolution's tiles, from the last one back.
    std::vector<Rows> out(last + 1);
    out[last] = even_rows(chain[last]->get_shapes(Direction::OUTPUT).at(0)->get_value(AIShapeMap::H));
    for (std::size_t j = last; j > first; --j) out[j - 1] = input_rows(*chain[j], out[j]);
    const std::int64_t held_input = port_bytes(*chain[first], Direction::INPUT);
    std::int64_t done = 0;
    for (std::size_t i = 0; i < out[last].size(); ++i) {
        for (std::size_t j = first; j <= last; ++j) {
            const auto [ia, ib] = input_rows(*chain[j], {out[j][i]}).front();
            const auto [oa, ob] = out[j][i];
            peak = std::max(peak, held_input + done + rows_bytes(*chain[j], Direction::INPUT, ib - ia) +
                                      rows_bytes(*chain[j], Direction::OUTPUT, ob - oa));
        }
        done += rows_bytes(*chain[last], Direction::OUTPUT, out[last][i].second - out[last][i].first);
    }
    return std::max(peak, done + port_bytes(*chain[last], Direction::OUTPUT));
}

}  // namespace

void Conv2D::_decide_split_chain(const AIGraph& graph) {
    // The whole chain: back to its first convolution, then forward to its last.
    const Conv2D* head = this;
    for (bool moved = true; moved;) {
        moved = false;
        const auto preds = graph.get_predecessor_layers(head);
        if (preds.size() != 1) break;
        const AILayer* at = preds.front().get();
        while (dynamic_cast<const Conv2D*>(at) == nullptr) {
            const auto up = graph.get_predecessor_layers(at);
            if (up.size() != 1 || !splits_by_rows(graph, up.front().get(), graph.get_layer_ptr(at))) break;
            at = up.front().get();
        }
        const auto* prev = dynamic_cast<const Conv2D*>(at);
        if (prev != nullptr && prev != this && prev->_can_be_optimized_split_tensors(nullptr) &&
            prev->_chain_successor(graph) == head) {
            head = prev;
            moved = true;
        }
    }
    std::vector<const Conv2D*> chain{head};
    while (const AILayer* next = chain.back()->_chain_successor(graph)) {
        if (std::find(chain.begin(), chain.end(), next) != chain.end()) break;
        chain.push_back(dynamic_cast<const Conv2D*>(next));
    }
    // The part to split is the one with the lowest peak, and only when that is clearly below the
    // peak of the unsplit chain: a split that saves nothing only adds layers and recomputed rows,
    // and the figures are rough (the overlays of the buffers are decided later), so a gain of
    // less than a twelfth is not trusted.
    const std::int64_t unsplit = chain_peak(chain, 1, 0);
    std::int64_t best = unsplit - unsplit / 12;
    std::size_t best_first = 1, best_last = 0;
    // Forced (a developer's check of the split on real models): the longest part that can be
    // split, from the chain's head, whatever its memory.
    const Context* context = _context() != nullptr ? _context() : graph.get_context();
    const bool forced =
        context != nullptr && option_truthy(context->get_option("optimize.split_tensors_force", OptionValue(false)));
    for (std::size_t b = chain.size(); forced && b-- > 0;)
        if (chain[b]->get_shapes(Direction::OUTPUT).at(0)->get_value(AIShapeMap::H) >= SplitPlan::kSplitFactor) {
            best_first = 0;
            best_last = b;
            best = chain_peak(chain, 0, b);
            break;
        }
    for (std::size_t a = 0; !forced && a < chain.size(); ++a)
        for (std::size_t b = a; b < chain.size(); ++b) {
            if (chain[b]->get_shapes(Direction::OUTPUT).at(0)->get_value(AIShapeMap::H) < SplitPlan::kSplitFactor)
                continue;
            const std::int64_t peak = chain_peak(chain, a, b);
            if (peak < best) {
                best = peak;
                best_first = a;
                best_last = b;
            }
        }
    for (std::size_t j = 0; j < chain.size(); ++j) {
        auto* c = dynamic_cast<Conv2D*>(graph.get_layer_ptr(chain[j]).get());
        c->_split_chosen = best_first <= best_last && j >= best_first && j <= best_last;
        c->_split_chain_end = j == best_last;
    }
    if (best_first <= best_last)
        debug(*this, fmt::format("Splitting {} to {}: activation peak {} bytes, unsplit {}", chain[best_first]->get_name(),
                                 chain[best_last]->get_name(), best, unsplit));
    else
        debug(*this, fmt::format("Not splitting the chain of {}: no split lowers its activation peak of {} bytes",
                                 get_name(), unsplit));
}

bool Conv2D::_can_be_optimized_split_tensors(const AILayer* wrapper) const {
    if (_already_split) {
        debug(*this, fmt::format("Not splitting {} since already split", get_name()));
        return false;
    }
    if (wrapper != nullptr) {
        debug(*this, fmt::format("Not splitting {} since wrapped in {}", get_name(), wrapper->get_name()));
        return false;
    }
    if (_is_dilated_conv()) {
        debug(*this, fmt::format("Not splitting {} since dilated convolution", get_name()));
        return false;
    }
    const ShapeList& ins = get_shapes(Direction::INPUT);
    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    if (ins.empty() || outs.empty() || !ins.front() || !outs.front()) return false;
    if (ins.front()->get_value(AIShapeMap::H) < outs.front()->get_value(AIShapeMap::H)) {
        debug(*this, fmt::format("Not splitting {} since generated from convtranspose", get_name()));
        return false;
    }
    const AIFormatPtr in = get_format("in_0"), out = get_format("out_0"), w = get_format("weights");
    const bool all_float = in->is_float() && out->is_float() && w->is_float();
    const bool all_int8 = in->is_quantized_integer() && out->is_quantized_integer() && w->is_quantized_integer();
    if (!all_float && !all_int8) {
        debug(*this, fmt::format("Not splitting {} because of formats", get_name()));
        return false;
    }
    if (is_attribute("nonlinearity")) {
        debug(*this, fmt::format("Not splitting {} because of nonlinearity", get_name()));
        return false;
    }
    return true;
}

Conv2D::SplitPlan Conv2D::_plan_split_tensors(const AIGraph& graph) const {
    SplitPlan p;
    const AIShape in_shape = *get_shapes(Direction::INPUT).at(0);
    const AIShape out_shape = *get_shapes(Direction::OUTPUT).at(0);
    const std::int64_t out_h = out_shape.get_value(AIShapeMap::H);
    const std::int64_t in_h = in_shape.get_value(AIShapeMap::H);
    constexpr std::int64_t kSplit = SplitPlan::kSplitFactor;
    if (kSplit > out_h) return p;
    const Value& filt = get_attribute("filter_size");
    const Value& stride = get_attribute("stride");
    const std::int64_t kh = entry(filt, 0, 1);
    const std::int64_t sh = entry(stride, 0, 1);

    // The chain: a convolution ends it unless every consumer is a height-cutting Slice of one
    // already split convolution, one Slice per tile, and the convolution is no graph output. The
    // Slices may follow element-wise activations, which then run in the tiles' columns.
    std::vector<AILayerPtr> run = elementwise_run(graph, this);
    if (!run.empty() && feeds_split_slices(graph, run.back().get())) p.through = run;
    const AILayer* tail = p.through.empty() ? static_cast<const AILayer*>(this) : p.through.back().get();
    const auto consumers = graph.get_successor_layers(tail);
    const bool last = !feeds_split_slices(graph, tail) || is_graph_output(graph, this);
    p.last_split = last;

    if (last) {
        debug(*this, "Last split of the chain");
        const std::int64_t q = out_h / kSplit, r = out_h % kSplit;
        std::int64_t start = 0;
        for (std::int64_t i = 0; i < kSplit; ++i) {
            const std::int64_t h = q + (i < r ? 1 : 0);
            p.out_ranges.emplace_back(start, start + h);
            start += h;
        }
    } else {
        for (const AILayerPtr& c : consumers) {
            const std::int64_t a = c->get_attribute("starts").as_map().at("H").as_int();
            const std::int64_t b = c->get_attribute("ends").as_map().at("H").as_int();
            p.out_ranges.emplace_back(a, b);
        }
        std::sort(p.out_ranges.begin(), p.out_ranges.end());
        debug(*this, fmt::format("New output ranges {}", ranges_text(p.out_ranges)));
    }

    // The input rows of each tile: its net rows and what the filter reaches above and below. A
    // convolution without H padding reads from its first row on; its tiles pad nothing on H.
    const auto [top_overlap, bottom_overlap] = same_overlap(kh, sh);
    const auto [pad_top, pad_bottom] = h_pad(get_attribute("pad", Value()));
    const bool h_padded = pad_top != 0 || pad_bottom != 0;
    const std::int64_t shift = h_padded ? 0 : top_overlap;
    for (const auto& [a, b] : p.out_ranges) {
        const std::int64_t net_start = a * sh + shift;
        const std::int64_t net_h = (b - a) * sh;
        p.in_ranges.emplace_back(net_start - top_overlap, net_start + net_h + bottom_overlap);
    }
    debug(*this, fmt::format("Padded input ranges {}", ranges_text(p.in_ranges)));

    // Each tile must read exactly the rows the convolution read for its outputs: the same first
    // row, and as many output rows from its slice and pads as planned.
    for (std::size_t i = 0; i < p.in_ranges.size(); ++i) {
        const auto [a, b] = p.out_ranges[i];
        const auto [s, e] = p.in_ranges[i];
        if (b <= a || a < 0 || b > out_h) {
            p.refusal = fmt::format("tile {} has the output rows ({}, {}) of {}", i, a, b, out_h);
            return p;
        }
        if (s != a * sh - pad_top) {
            p.refusal = fmt::format("the H padding ({}, {}) is not the \"same\" padding the tiles assume", pad_top,
                                    pad_bottom);
            return p;
        }
        const std::int64_t top = h_padded && s < 0 ? -s : 0;
        const std::int64_t bottom = h_padded && e > in_h ? e - in_h : 0;
        const std::int64_t slice_h = std::min(e, in_h) - std::max<std::int64_t>(0, s);
        const std::int64_t rows = slice_h + top + bottom >= kh ? (slice_h + top + bottom - kh) / sh + 1 : 0;
        if (rows != b - a) {
            p.refusal = fmt::format("tile {} would give {} rows, not {}", i, rows, b - a);
            return p;
        }
        p.tile_pads.emplace_back(top, bottom);
    }
    p.valid = true;
    return p;
}

const AILayer* Conv2D::_chain_successor(const AIGraph& graph) const {
    const AILayerPtr self = graph.get_layer_ptr(this);
    if (!self) return nullptr;
    const std::vector<AILayerPtr> run = elementwise_run(graph, this);
    const AILayer* tail = run.empty() ? static_cast<const AILayer*>(this) : run.back().get();
    if (is_graph_output(graph, tail)) return nullptr;
    const auto consumers = graph.get_successor_layers(tail);
    if (consumers.size() != 1) return nullptr;
    const auto* next = dynamic_cast<const Conv2D*>(consumers.front().get());
    if (next == nullptr || !next->_can_be_optimized_split_tensors(nullptr)) return nullptr;
    const SplitPlan plan = next->_plan_split_tensors(graph);
    return plan.valid ? next : nullptr;
}

bool Conv2D::_optimize_split_tensors(AIGraph* graph, AILayer*, AILayerFactory* factory) {
    ai_assert(graph != nullptr && factory != nullptr, fmt::format("Splitting {} needs a graph and a layer factory", get_name()));
    const SplitPlan plan = _plan_split_tensors(*graph);
    if (plan.out_ranges.empty()) return false;
    if (!plan.valid) {
        debug(*this, fmt::format("Not splitting {}: {}", get_name(), plan.refusal));
        return false;
    }
    if (!_split_chosen) _decide_split_chain(*graph);
    if (!_split_chosen.value_or(false)) {
        debug(*this, fmt::format("Not splitting {}: it would not lower the activation memory", get_name()));
        return false;
    }
    // Chains split from their end: a convolution that feeds only a convolution still to be split
    // waits for it, and then hands its tiles over to that one's slices instead of joining them.
    if (plan.last_split && !_split_chain_end) {
        debug(*this, fmt::format("Not splitting {} before the convolution it feeds", get_name()));
        return false;
    }
    const AILayerPtr self = graph->get_layer_ptr(this);
    const auto preds = graph->get_predecessor_layers(self);
    if (preds.empty()) {
        debug(*this, fmt::format("Not splitting {}: no predecessor", get_name()));
        return false;
    }
    const AILayerPtr predecessor = preds.front();
    const auto orders = graph->get_edge_order(predecessor, self);
    ai_assert(!orders.empty(), fmt::format("No edge from {} to {}", predecessor->get_name(), get_name()));
    const int predecessor_out = orders.front().first;
    if (!graph->get_edge_tensors(predecessor, self).empty())
        throw NotImplementedError(
            fmt::format("NOT IMPLEMENTED: tensor splitting of {} once the graph's tensors are built", get_name()));
    // The consumers with the inputs this convolution (or the last activation it hands its tiles
    // through) feeds, in successor order.
    const AILayerPtr tail = plan.through.empty() ? self : plan.through.back();
    std::vector<std::pair<AILayerPtr, std::vector<int>>> consumers;
    for (const AILayerPtr& c : graph->get_successor_layers(tail)) {
        std::vector<int> inputs;
        for (const auto& [out, in] : graph->get_edge_order(tail, c)) inputs.push_back(in);
        consumers.emplace_back(c, std::move(inputs));
    }

    const AIShape in_shape = *get_shapes(Direction::INPUT).at(0);
    const AIShape out_shape = *get_shapes(Direction::OUTPUT).at(0);
    const std::int64_t in_h = in_shape.get_value(AIShapeMap::H);
    const std::size_t n = plan.out_ranges.size();

    // Every layer made before the graph changes: a factory that cannot make one refuses here,
    // naming what was asked.
    std::vector<AILayerPtr> slices, tiles;
    // columns[i]: the copies of the activations in `plan.through` that run after tile i.
    std::vector<std::vector<AILayerPtr>> columns(n);
    AILayerPtr concat;
    std::vector<AILayerPtr> handed_over(n);
    try {
    for (std::size_t i = 0; i < n; ++i) {
        const auto [s, e] = plan.in_ranges[i];
        const std::int64_t start = std::max<std::int64_t>(0, s), end = std::min(e, in_h);
        ValueMap starts, ends;
        std::map<AIShapeMap, std::int64_t> slice_out;
        for (AIShapeMap axis : in_shape.get_shape_map()) {
            if (axis == AIShapeMap::H) {
                starts.insert_or_assign(axis_value(axis).as_string(), Value(start));
                ends.insert_or_assign(axis_value(axis).as_string(), Value(end));
                slice_out[axis] = end - start;
            } else if (axis != AIShapeMap::BATCH) {
                starts.insert_or_assign(axis_value(axis).as_string(), Value(std::int64_t{0}));
                ends.insert_or_assign(axis_value(axis).as_string(), Value(in_shape.get_value(axis)));
            }
        }
        AILayerDescription sd;
        sd.name = fmt::format("{}_slice_{}", get_name(), i);
        sd.layer_type = AILayerType::SLICE;
        sd.original_layer_type = get_original_layer_type();
        sd.original_id = get_original_id();
        sd.attributes = std::make_shared<ValueMap>();
        sd.attributes->insert_or_assign("starts", Value(std::move(starts)));
        sd.attributes->insert_or_assign("ends", Value(std::move(ends)));
        AILayerPtr slice = factory->create_layer(std::move(sd));
        slice->set_shapes({std::make_shared<AIShape>(in_shape)}, Direction::INPUT);
        slice->set_shapes({std::make_shared<AIShape>(in_shape.copy_update(slice_out))}, Direction::OUTPUT);
        slice->set_format("in_0", get_format("in_0"));
        slice->set_format("out_0", get_format("in_0"));
        slices.push_back(slice);

        auto attributes = std::make_shared<ValueMap>(get_attributes());
        if (has_pad()) {
            // Each tile its own pad map; only a padded H changes.
            ValueMap pad = get_attribute("pad").as_map();
            if (pad.contains("H") && h_pad(get_attribute("pad")) != std::pair<std::int64_t, std::int64_t>{0, 0})
                pad.insert_or_assign("H", pad_pair(plan.tile_pads[i].first, plan.tile_pads[i].second));
            attributes->insert_or_assign("pad", Value(std::move(pad)));
        }
        AILayerDescription td;
        td.name = fmt::format("{}_{}", get_name(), i);
        td.layer_type = get_type_enum();
        td.original_layer_type = get_original_layer_type();
        td.original_id = get_original_id();
        td.attributes = attributes;
        td.formats = get_formats();
        for (const auto& [k, s] : get_weight_shapes(Implementation::DL)) td.shapes.weight_dl.insert_or_assign(k, s);
        for (ValueMapPtr& record : deep_copy(get_params())) td.params.emplace_back(std::move(record));
        AILayerPtr tile = factory->create_layer(std::move(td));
        auto* tile_conv = dynamic_cast<Conv2D*>(tile.get());
        ai_assert(tile_conv != nullptr, fmt::format("{} is not a convolution", tile->get_name()));
        tile_conv->_already_split = true;
        tile->set_shapes(slice->get_shapes(Direction::OUTPUT), Direction::INPUT);
        tile->set_shapes({std::make_shared<AIShape>(out_shape.copy_update(
                             {{AIShapeMap::H, plan.out_ranges[i].second - plan.out_ranges[i].first}}))},
                         Direction::OUTPUT);
        for (AILayer* l : {slice.get(), tile.get()}) {
            l->set_logger(get_logger());
            if (_context()) l->set_context(_context());
        }
        debug(*this, fmt::format("Created {}", tile->get_name()));
        tiles.push_back(tile);
        const std::int64_t rows = plan.out_ranges[i].second - plan.out_ranges[i].first;
        for (const AILayerPtr& a : plan.through) {
            AILayerDescription ad;
            ad.name = fmt::format("{}_{}", a->get_name(), i);
            ad.layer_type = a->get_type_enum();
            ad.original_layer_type = a->get_original_layer_type();
            ad.original_id = a->get_original_id();
            ad.attributes = std::make_shared<ValueMap>(a->get_attributes());
            ad.formats = a->get_formats();
            for (const auto& [k, ws] : a->get_weight_shapes(Implementation::DL)) ad.shapes.weight_dl.insert_or_assign(k, ws);
            for (ValueMapPtr& record : deep_copy(a->get_params())) ad.params.emplace_back(std::move(record));
            AILayerPtr copy = factory->create_layer(std::move(ad));
            const AIShape a_in = *a->get_shapes(Direction::INPUT).at(0);
            const AIShape a_out = *a->get_shapes(Direction::OUTPUT).at(0);
            copy->set_shapes({std::make_shared<AIShape>(a_in.copy_update({{AIShapeMap::H, rows}}))}, Direction::INPUT);
            copy->set_shapes({std::make_shared<AIShape>(a_out.copy_update({{AIShapeMap::H, rows}}))}, Direction::OUTPUT);
            copy->set_logger(a->get_logger());
            if (_context()) copy->set_context(_context());
            debug(*this, fmt::format("Created {}", copy->get_name()));
            columns[i].push_back(copy);
        }
    }
    if (plan.last_split) {
        const ShapeMap& axes = in_shape.get_shape_map();
        const auto h_at = std::find(axes.begin(), axes.end(), AIShapeMap::H) - axes.begin();
        AILayerDescription cd;
        cd.name = get_name() + "_concat";
        cd.layer_type = AILayerType::CONCAT;
        cd.original_layer_type = get_original_layer_type();
        cd.original_id = get_original_id();
        cd.attributes = std::make_shared<ValueMap>();
        cd.attributes->insert_or_assign("orig_axis", Value(static_cast<std::int64_t>(h_at)));
        cd.attributes->insert_or_assign("axis", axis_value(AIShapeMap::H));
        for (std::size_t i = 0; i < n; ++i) cd.formats.insert_or_assign(fmt::format("in_{}", i), get_format("out_0"));
        cd.formats.insert_or_assign("out_0", get_format("out_0"));
        concat = factory->create_layer(std::move(cd));
        ShapeList concat_in;
        for (const AILayerPtr& t : tiles) concat_in.push_back(t->get_shapes(Direction::OUTPUT).at(0));
        concat->set_shapes(concat_in, Direction::INPUT);
        concat->set_shapes(get_shapes(Direction::OUTPUT), Direction::OUTPUT);
        concat->set_logger(get_logger());
        if (_context()) concat->set_context(_context());
    }
    } catch (const NotImplementedError& e) {
        throw NotImplementedError(fmt::format("tensor splitting (optimize.split_tensors) of {}: {}", get_name(), e.message()));
    }
    if (!plan.last_split) {
        // Each following Slice goes to the tile whose rows it takes; each must find one.
        for (const auto& [c, inputs] : consumers) {
            const std::pair<std::int64_t, std::int64_t> range{c->get_attribute("starts").as_map().at("H").as_int(),
                                                              c->get_attribute("ends").as_map().at("H").as_int()};
            for (std::size_t i = 0; i < n; ++i)
                if (plan.out_ranges[i] == range && !handed_over[i]) {
                    handed_over[i] = c;
                    break;
                }
        }
        for (std::size_t i = 0; i < n; ++i)
            if (!handed_over[i] || graph->get_successor_layers(handed_over[i]).size() != 1) {
                debug(*this, fmt::format("Not splitting {}: the following slices do not match its tiles", get_name()));
                return false;
            }
    }

    // The change. Each tile's column goes into the layer order in one piece (slice, tile, its
    // activations), so the run order computes one band to its end before it starts the next,
    // and only one band's intermediate rows are live at a time.
    const std::vector<LayerOutput> outputs = graph->get_output_layers();
    graph->remove_layer(self, false);
    for (const AILayerPtr& a : plan.through) graph->remove_layer(a, false);
    std::vector<AILayerPtr> column_ends(n);
    for (std::size_t i = 0; i < n; ++i) {
        graph->add_layer(slices[i], {{predecessor, predecessor_out}});
        graph->add_layer(tiles[i], {{slices[i], 0}});
        column_ends[i] = tiles[i];
        for (const AILayerPtr& a : columns[i]) {
            graph->add_layer(a, {{column_ends[i], 0}});
            column_ends[i] = a;
        }
    }
    if (plan.last_split) {
        std::vector<LayerOutput> concat_inputs;
        for (const AILayerPtr& t : column_ends) concat_inputs.emplace_back(t, 0);
        graph->add_layer(concat, concat_inputs);
        for (const auto& [c, inputs] : consumers)
            for (int in : inputs) graph->add_edge(concat, c, 0, in);
        std::vector<LayerOutput> new_outputs = outputs;
        for (LayerOutput& o : new_outputs)
            if (o.first == self && o.second == 0) o = {concat, 0};
        graph->set_output_layers(new_outputs);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const AILayerPtr next = graph->get_successor_layers(handed_over[i]).front();
            const auto next_orders = graph->get_edge_order(handed_over[i], next);
            const int next_in = next_orders.empty() ? 0 : next_orders.front().second;
            graph->remove_layer(handed_over[i], false);
            graph->add_edge(column_ends[i], next, 0, next_in);
        }
    }
    return true;
}

}  // namespace corvane
