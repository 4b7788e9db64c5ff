// A mean over H and W is a global average pool. TFLite's integer MEAN rescales by the input and
// output scales and rounds through a fixed-point multiplier, which AVERAGE_POOL_2D does not: the
// Pool records "pool_arithmetic" = "mean" so that its kernel reproduces MEAN's codes. An ONNX
// mean is marked half to even instead, as the ONNX average pools are. An ONNX mean of 8-bit codes
// over the axes its codes hold last (the channels of a channel-first graph among them) is an
// average pool over rows of a view of its input.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/reduce/reduce.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "irs/objects/layers/rounding.hpp"
#include "irs/base/context.hpp"

namespace corvane {

namespace {

const ShapeMap kBhwc{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH};
// A channel-first graph's (ONNX) view of the same axes.
const ShapeMap kBchw{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W};

AIShapePtr input_shape(const AILayer& layer) {
    const ShapeList& ins = layer.get_shapes(Direction::INPUT, Implementation::DL);
    return ins.size() == 1 ? ins[0] : nullptr;
}

AIShapePtr output_shape(const AILayer& layer) {
    const ShapeList& outs = layer.get_shapes(Direction::OUTPUT, Implementation::DL);
    return outs.size() == 1 ? outs[0] : nullptr;
}

Value pair(std::int64_t a, std::int64_t b) { return Value::list({Value(a), Value(b)}); }

void copy_format(const AILayer& from, const std::string& from_key, AILayerDescription& to, const std::string& to_key) {
    if (from.has_format(from_key)) to.formats.insert_or_assign(to_key, from.get_format(from_key));
}

bool codes_of_one_signedness(const AILayer& layer) {
    if (!layer.has_format("in_0") || !layer.has_format("out_0")) return false;
    const AIFormatPtr in = layer.get_format("in_0");
    const AIFormatPtr out = layer.get_format("out_0");
    return in && out && in->is_quantized_integer(8) && out->is_quantized_integer(8) && in->is_signed() == out->is_signed();
}

// Whether `axes` is `all` with some axes left out, in the same order.
bool is_subsequence(const ShapeMap& axes, const ShapeMap& all) {
    std::size_t at = 0;
    for (AIShapeMap a : axes) {
        while (at < all.size() && all[at] != a) ++at;
        if (at++ == all.size()) return false;
    }
    return true;
}

// Whether `axes` name a tensor's axes in the order its codes lie: the batch, the axes counted
// into the tensors' n (a model batch above one, a depth) as they are named, then H, W and CH.
bool in_code_order(const ShapeMap& axes) {
    auto at = axes.begin();
    if (at != axes.end() && *at == AIShapeMap::BATCH) ++at;
    while (at != axes.end() && (*at == AIShapeMap::D || *at == AIShapeMap::E || *at == AIShapeMap::T)) ++at;
    return is_subsequence(ShapeMap(at, axes.end()), ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
}

// An ONNX mean of 8-bit codes over the last axes of a (BATCH, ..., CH) tensor, not H and W alone:
// a model's axes 2 and 3 in a graph of no spatial operator (read as W and CH), or its channels
// (with H and W, or W) in a channel-first one.
// Each mean is that of one run of contiguous codes, so a view of the tensor as (BATCH, rows, row,
// 1) averaged over windows of one row gives it: the ONNX average pool's arithmetic, where the int8
// Reduce has no mean. The rows and the row's length, or nothing.
struct Rows {
    std::int64_t rows = 1;
    std::int64_t length = 1;
    // The input named in the order its codes lie. The view reads it so: a reshape of a
    // channel-first input would have its codes put in the model's order first.
    AIShapePtr codes;
};

std::optional<Rows> row_mean(const AILayer& layer) {
    const auto* r = dynamic_cast<const Reduce*>(&layer);
    const Context* context = layer._context();
    if (!r || r->operation() != "mean" || context == nullptr || context->net_type != "onnx" ||
        !codes_of_one_signedness(layer))
        return std::nullopt;
    const AIShapePtr in = input_shape(layer);
    if (!in || in->size() < 2) return std::nullopt;
    // The codes lie channel last whatever order the graph names the axes in: a channel-first
    // graph's (BATCH, CH, H, W) holds them as (BATCH, H, W, CH).
    const AIShape held = in->to_onnx_channel_last();
    const ShapeMap& map = held.get_shape_map();
    if (!in->is_channel_last() && !in_code_order(map)) return std::nullopt;
    const std::size_t rank = map.size();
    if (map.front() != AIShapeMap::BATCH || map.back() != AIShapeMap::CH) return std::nullopt;
    const std::vector<AIShapeMap> reduced = r->axes();
    // The reduced axes are the last k, each named once, the batch not among them.
    const std::size_t k = reduced.size();
    if (k < 1 || k >= rank) return std::nullopt;
    for (std::size_t i = rank - k; i < rank; ++i)
        if (std::count(reduced.begin(), reduced.end(), map[i]) != 1) return std::nullopt;
    Rows rows;
    const ShapeValues& v = held.get_values();
    for (std::size_t i = 1; i < rank; ++i) (i < rank - k ? rows.rows : rows.length) *= v[i];
    // The window and the rows are 16-bit sizes of the pool kernels.
    if (rows.length > 0xFFFF || rows.rows > 0xFFFF) return std::nullopt;
    rows.codes = std::make_shared<AIShape>(held);
    return rows;
}

AILayerPtr reshape_layer(const AILayer& from, AILayerFactory& factory, const std::string& name, const AIShapePtr& in,
                         const AIShapePtr& out, const std::string& format_key) {
    const bool formatted = from.has_format(format_key);
    AILayerDescription d = reshape_layer_description(name, from.get_original_layer_type(), from.get_original_id(), in,
                                                     out, formatted ? from.get_format(format_key) : nullptr);
    // A layer without that format gives a reshape without formats, not one with empty ones.
    if (!formatted) d.formats.clear();
    AILayerPtr reshape = factory.create_layer(std::move(d));
    reshape->set_context(from._context());
    return reshape;
}

}  // namespace

bool Reduce::can_map_to_global_pool(AILayer& layer, const AIGraph* graph, AILayer*, Context*,
                                    const OptimizationObjective*) {
    const auto* r = dynamic_cast<const Reduce*>(&layer);
    if (!r || r->operation() != "mean" || graph == nullptr) return false;
    auto reduced = r->axes();
    std::sort(reduced.begin(), reduced.end());
    std::vector<AIShapeMap> hw{AIShapeMap::H, AIShapeMap::W};
    std::sort(hw.begin(), hw.end());
    const AIShapePtr in = input_shape(layer);
    const AIShapePtr out = output_shape(layer);
    if (!in || !out) return false;
    for (auto v : in->get_values())
        if (v < 1) return false;
    if (graph->get_predecessor_layers_with_ports(&layer).size() != 1) return false;
    if (reduced == hw) return in->get_shape_map() == kBhwc || in->get_shape_map() == kBchw;
    return row_mean(layer).has_value();
}

bool Reduce::map_to_global_pool(AILayer& layer, AIGraph* graph, AILayerFactory* factory, AILayer*) {
    ai_assert(graph != nullptr && factory != nullptr, fmt::format("{}: the pool mapping needs graph and factory", layer.get_name()));
    const auto& r = dynamic_cast<const Reduce&>(layer);
    const AIShapePtr in = input_shape(layer);
    const AIShapePtr out = output_shape(layer);
    ai_assert(in && out, fmt::format("Reduce {}: shapes missing", layer.get_name()));
    auto reduced = r.axes();
    std::sort(reduced.begin(), reduced.end());
    std::vector<AIShapeMap> hw{AIShapeMap::H, AIShapeMap::W};
    std::sort(hw.begin(), hw.end());
    const std::optional<Rows> rows = reduced == hw ? std::nullopt : row_mean(layer);
    ai_assert(reduced == hw || rows, fmt::format("Reduce {}: no pool computes this mean", layer.get_name()));
    // The pool reads the input, or its view as rows, keeping the axis order with H and W of one.
    AIShapePtr pool_in = in;
    if (rows)
        pool_in = std::make_shared<AIShape>(ShapeValues{in->get_value(AIShapeMap::BATCH), rows->rows, rows->length, 1}, kBhwc);
    // The window: the whole plane, or one row.
    const std::int64_t h = rows ? 1 : pool_in->get_value(AIShapeMap::H), w = pool_in->get_value(AIShapeMap::W);
    ShapeValues pooled_values = pool_in->get_values();
    for (std::size_t i = 0; i < pooled_values.size(); ++i) {
        if (pool_in->get_shape_map()[i] == AIShapeMap::H) pooled_values[i] /= h;
        if (pool_in->get_shape_map()[i] == AIShapeMap::W) pooled_values[i] = 1;
    }
    auto pooled = std::make_shared<AIShape>(std::move(pooled_values), pool_in->get_shape_map());
    // A global pool's output is the mean's when the reduced axes stay; the rows' pool gives
    // (BATCH, rows, 1, 1), the output's values in another shape unless they are the same.
    const bool reshaped = rows ? !(pooled->get_values() == out->get_values()) : !r.keepdims();

    // ---- every new layer first: a refusal leaves the graph as it was
    AILayerDescription p;
    p.name = reshaped ? layer.get_name() + "_pool" : layer.get_name();
    p.layer_type = AILayerType::POOL;
    p.original_layer_type = layer.get_original_layer_type();
    p.original_id = layer.get_original_id();
    p.attributes = std::make_shared<ValueMap>();
    p.attributes->insert_or_assign("pool_function", Value("avg"));
    p.attributes->insert_or_assign("pool_size", pair(h, w));
    p.attributes->insert_or_assign("pool_stride", pair(h, w));
    ValueMap pad;
    pad.insert_or_assign("H", pair(0, 0));
    pad.insert_or_assign("W", pair(0, 0));
    p.attributes->insert_or_assign("pool_pad", Value(std::move(pad)));
    p.attributes->insert_or_assign("ceil_mode", Value("floor"));
    p.attributes->insert_or_assign("count_include_pad", Value(std::int64_t{0}));
    // ONNX's mean (ONNX Runtime on DequantizeLinear, ReduceMean, QuantizeLinear) is the real mean
    // quantised half to even, an ONNX average pool's arithmetic, not TFLite MEAN's.
    const Context* context = layer._context();
    if (context != nullptr && context->net_type == "onnx")
        rounding::mark(*p.attributes);
    else
        p.attributes->insert_or_assign("pool_arithmetic", Value("mean"));
    copy_format(layer, "in_0", p, "in_0");
    copy_format(layer, "out_0", p, "out_0");
    p.shapes.input_dl = {pool_in};
    p.shapes.output_dl = {pooled};
    AILayerPtr pool = factory->create_layer(std::move(p));
    pool->set_context(layer._context());

    const AILayerPtr view =
        rows ? reshape_layer(layer, *factory, layer.get_name() + "_rows", rows->codes, pool_in, "in_0") : nullptr;
    const AILayerPtr reshape =
        reshaped ? reshape_layer(layer, *factory, layer.get_name(), pooled, out, "out_0") : nullptr;
    const auto preds = graph->get_predecessor_layers_with_ports(&layer);
    ai_assert(preds.size() == 1, fmt::format("Reduce {}: one producer expected", layer.get_name()));
    const AILayerPtr producer = preds.front().first;

    // ---- the graph changes
    ir_debug(layer.get_logger(), fmt::format("[{}] mean over {} becomes an average pool", layer.get_name(),
                                             rows ? "rows of its input" : "H and W"));
    const AILayerPtr last = reshape ? reshape : pool;
    graph->replace_layer(&layer, last);
    if (reshape) graph->add_layer_between_layers(pool, producer, last);
    if (view) graph->add_layer_between_layers(view, producer, pool);
    return true;
}

}  // namespace corvane
