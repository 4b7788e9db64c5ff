// A mean over H and W is a global average pool. TFLite's integer MEAN rescales by the input and
// output scales and rounds through a fixed-point multiplier, which AVERAGE_POOL_2D does not: the
// Pool records "pool_arithmetic" = "mean" so that its kernel reproduces MEAN's codes. An ONNX
// mean is marked half to even instead, as the ONNX average pools are.
#include <algorithm>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/reduce/reduce.hpp"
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

}  // namespace

bool Reduce::can_map_to_global_pool(AILayer& layer, const AIGraph* graph, AILayer*, Context*,
                                    const OptimizationObjective*) {
    const auto* r = dynamic_cast<const Reduce*>(&layer);
    if (!r || r->operation() != "mean" || graph == nullptr) return false;
    auto reduced = r->axes();
    std::sort(reduced.begin(), reduced.end());
    std::vector<AIShapeMap> hw{AIShapeMap::H, AIShapeMap::W};
    std::sort(hw.begin(), hw.end());
    if (reduced != hw) return false;
    const AIShapePtr in = input_shape(layer);
    const AIShapePtr out = output_shape(layer);
    if (!in || !out || (in->get_shape_map() != kBhwc && in->get_shape_map() != kBchw)) return false;
    for (auto v : in->get_values())
        if (v < 1) return false;
    return graph->get_predecessor_layers_with_ports(&layer).size() == 1;
}

bool Reduce::map_to_global_pool(AILayer& layer, AIGraph* graph, AILayerFactory* factory, AILayer*) {
    ai_assert(graph != nullptr && factory != nullptr, fmt::format("{}: the pool mapping needs graph and factory", layer.get_name()));
    const auto& r = dynamic_cast<const Reduce&>(layer);
    const AIShapePtr in = input_shape(layer);
    const AIShapePtr out = output_shape(layer);
    ai_assert(in && out, fmt::format("Reduce {}: shapes missing", layer.get_name()));
    const std::int64_t h = in->get_value(AIShapeMap::H), w = in->get_value(AIShapeMap::W);
    // The pool keeps the input's axis order with H and W of one.
    ShapeValues pooled_values = in->get_values();
    for (std::size_t i = 0; i < pooled_values.size(); ++i)
        if (in->get_shape_map()[i] == AIShapeMap::H || in->get_shape_map()[i] == AIShapeMap::W) pooled_values[i] = 1;
    auto pooled = std::make_shared<AIShape>(std::move(pooled_values), in->get_shape_map());
    const bool keep = r.keepdims();

    // ---- every new layer first: a refusal leaves the graph as it was
    AILayerDescription p;
    p.name = keep ? layer.get_name() : layer.get_name() + "_pool";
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
    p.shapes.input_dl = {in};
    p.shapes.output_dl = {pooled};
    AILayerPtr pool = factory->create_layer(std::move(p));
    pool->set_context(layer._context());

    AILayerPtr reshape;
    if (!keep) {
        AILayerDescription d;
        d.name = layer.get_name();
        d.layer_type = AILayerType::RESHAPE;
        d.original_layer_type = layer.get_original_layer_type();
        d.original_id = layer.get_original_id();
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("shape", Value(out->get_values()));
        copy_format(layer, "out_0", d, "in_0");
        copy_format(layer, "out_0", d, "out_0");
        d.shapes.input_dl = {pooled};
        d.shapes.output_dl = {out};
        reshape = factory->create_layer(std::move(d));
        reshape->set_context(layer._context());
    }
    const auto preds = graph->get_predecessor_layers_with_ports(&layer);
    ai_assert(preds.size() == 1, fmt::format("Reduce {}: one producer expected", layer.get_name()));
    const auto [producer, order] = preds.front();

    // ---- the graph changes
    ir_debug(layer.get_logger(), fmt::format("[{}] mean over H and W becomes a global average pool", layer.get_name()));
    if (keep) {
        graph->replace_layer(&layer, pool);
        return true;
    }
    graph->replace_layer(&layer, reshape);
    graph->remove_edge_order(producer.get(), reshape.get(), order, true);
    graph->add_layer(pool, {{producer, order.first}});
    graph->add_edge(pool.get(), reshape.get(), 0, 0);
    return true;
}

}  // namespace corvane
