#include "irs/objects/layers/batchless_join.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/bases/data_movement_layer.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"

namespace corvane {

std::optional<ShapeMap> batch_holder_labels(const ShapeList& inputs, bool past_first) {
    if (inputs.size() < 2) return std::nullopt;
    std::optional<ShapeMap> held;
    bool batchless = false;
    for (const auto& s : inputs) {
        if (!s || s->size() < 2 || s->size() != inputs[0]->size()) return std::nullopt;
        const ShapeMap& m = s->get_shape_map();
        if (!s->has_axis(AIShapeMap::BATCH)) {
            batchless = true;
            continue;
        }
        if (m.front() != AIShapeMap::BATCH || (held && *held != m)) return std::nullopt;
        held = m;
    }
    if (!held || !batchless) return std::nullopt;
    if (past_first && std::none_of(inputs.begin(), inputs.end(), [&](const AIShapePtr& s) {
            const ShapeMap& m = s->get_shape_map();
            return !s->has_axis(AIShapeMap::BATCH) && !std::equal(m.begin() + 1, m.end(), held->begin() + 1);
        }))
        return std::nullopt;
    std::optional<std::size_t> differing;
    for (const auto& s : inputs)
        for (std::size_t k = 0; k < s->size(); ++k)
            if (s->get_values()[k] != inputs[0]->get_values()[k]) {
                if (differing && *differing != k) return std::nullopt;
                differing = k;
            }
    return held;
}

bool concat_reads_batchless_by_position(const AILayer& layer, const AIGraph* graph, const ShapeList& inputs,
                                        const std::vector<bool>& constant) {
    if (!layer._context()) return false;
    if (layer._context()->net_type == "tflite") return true;
    if (layer._context()->net_type != "onnx" || !graph || graph->get_channel_first()) return false;
    for (std::size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i] && inputs[i]->get_value(AIShapeMap::BATCH, 1) > 1 && !(i < constant.size() && constant[i]))
            return true;
    return false;
}

std::optional<ShapeList> join_inputs_at_model_rank(const AILayer& layer, const AIGraph* graph, const ShapeList& inputs,
                                                   const std::vector<bool>& constant) {
    if (!layer._context() || layer._context()->net_type != "onnx" || !graph || graph->get_channel_first())
        return std::nullopt;
    const Value own = layer.get_attribute("onnx_rank", Value());
    if (!own.is_int() || own.as_int() < 1) return std::nullopt;
    const auto rank = static_cast<std::size_t>(own.as_int());
    ShapeList result;
    bool trimmed = false, holder = false;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const AIShapePtr& s = inputs[i];
        if (!s || s->size() < rank) return std::nullopt;
        if (s->size() == rank) {
            holder = holder || (s->get_value(AIShapeMap::BATCH, 1) > 1 && !(i < constant.size() && constant[i]));
            result.push_back(s);
            continue;
        }
        const std::size_t lead = s->size() - rank;
        const ShapeValues& v = s->get_values();
        const ShapeMap& m = s->get_shape_map();
        if (m.front() != AIShapeMap::BATCH ||
            std::any_of(v.begin(), v.begin() + lead, [](std::int64_t n) { return n != 1; }))
            return std::nullopt;
        result.push_back(std::make_shared<AIShape>(ShapeValues(v.begin() + lead, v.end()),
                                                   ShapeMap(m.begin() + lead, m.end())));
        trimmed = true;
    }
    if (!trimmed || !holder) return std::nullopt;
    return result;
}

bool relabel_batchless_inputs(AILayer& layer, AIGraph* given, AILayerFactory* factory, bool past_first) {
    AIGraph* graph = given ? given : layer.get_graph();
    if (!graph || !factory || graph->get_channel_first()) return false;
    ShapeList inputs = layer.get_shapes(Direction::INPUT, Implementation::DL);
    if (!layer._context()) return false;
    if (past_first) {
        std::vector<bool> constant(inputs.size(), false);
        for (const auto& [producer, order] : graph->get_predecessor_layers_with_ports(&layer))
            if (order.second >= 0 && static_cast<std::size_t>(order.second) < constant.size())
                constant[static_cast<std::size_t>(order.second)] = producer->is_placeholder();
        if (auto trimmed = join_inputs_at_model_rank(layer, graph, inputs, constant)) inputs = std::move(*trimmed);
        if (!concat_reads_batchless_by_position(layer, graph, inputs, constant)) return false;
    } else if (layer._context()->net_type != "tflite") {
        return false;
    }
    const auto labels = batch_holder_labels(inputs, past_first);
    if (!labels) return false;
    // Everything is made before the graph changes.
    struct Insert {
        AILayerPtr producer;
        int out_port, in_port;
        AILayerPtr reshape;
    };
    std::vector<Insert> inserts;
    const AILayerPtr self = graph->get_layer_ptr(&layer);
    for (const auto& [producer, order] : graph->get_predecessor_layers_with_ports(self)) {
        const auto port = static_cast<std::size_t>(order.second);
        if (order.second < 0 || port >= inputs.size() || inputs[port]->has_axis(AIShapeMap::BATCH)) continue;
        const ShapeList& made = producer->get_shapes(Direction::OUTPUT, Implementation::DL);
        const auto at = static_cast<std::size_t>(order.first);
        if (order.first < 0 || at >= made.size() || !made[at])
            throw IndexError(fmt::format("{}: the producer {} of input {} has no output shape", layer.get_name(),
                                         producer->get_name(), port));
        const auto relabelled = std::make_shared<AIShape>(inputs[port]->get_values(), *labels);
        const std::string key = fmt::format("in_{}", port);
        const AIFormatPtr format = layer.has_format(key) ? layer.get_format(key) : nullptr;
        AILayerPtr reshape = factory->create_layer(
            reshape_layer_description(fmt::format("{}_batch_{}", layer.get_name(), port), layer.get_original_layer_type(),
                                      layer.get_original_id(), made[at], relabelled, format));
        reshape->set_context(layer._context());
        reshape->set_logger(layer.get_logger());
        inserts.push_back({producer, order.first, order.second, std::move(reshape)});
        inputs[port] = relabelled;
    }
    if (inserts.empty()) return false;
    for (const Insert& ins : inserts) {
        graph->remove_edge_order(ins.producer.get(), &layer, {ins.out_port, ins.in_port}, true);
        graph->add_layer(ins.reshape, {{ins.producer, ins.out_port}});
        graph->add_edge(ins.reshape.get(), &layer, 0, ins.in_port);
        ir_debug(layer.get_logger(), fmt::format("Inserted {} before {}: its input holds no batch where the others do",
                                                 ins.reshape->get_name(), layer.get_name()));
    }
    layer.set_shapes(inputs, Direction::INPUT, Implementation::DL);
    graph->topological_sort();
    return true;
}

bool join_wants_batch_one(AILayer& layer, const AIGraph* graph, AILayer* wrapper, Context* context,
                          const OptimizationObjective* objective) {
    const LayerRewrite* base = AILayer::class_record.written_rewrite(RewriteKind::OPT_ADD_BATCH_ONE);
    ai_assert(base != nullptr, "the batch-of-one rewrite has no base");
    return base->check(layer, graph, wrapper, context, objective);
}

bool pack_add_batch_one(AILayer& layer, AIGraph* graph, AILayerFactory* factory, AILayer*) {
    return relabel_batchless_inputs(layer, graph, factory, false) || layer._optimize_add_batch_one();
}

bool concat_add_batch_one(AILayer& layer, AIGraph* graph, AILayerFactory* factory, AILayer*) {
    return relabel_batchless_inputs(layer, graph, factory, true) || layer._optimize_add_batch_one();
}

bool plane_labelled_otherwise(const AIShape& shape) {
    const ShapeMap& m = shape.get_shape_map();
    const auto spatial = [](AIShapeMap a) { return a == AIShapeMap::D || a == AIShapeMap::H || a == AIShapeMap::W; };
    return m.size() == 4 && m[0] == AIShapeMap::BATCH && m[3] == AIShapeMap::CH && spatial(m[1]) && spatial(m[2]) &&
           m[1] != m[2] && !(m[1] == AIShapeMap::H && m[2] == AIShapeMap::W);
}

bool tflite_plane_labelled_otherwise(const AILayer& layer, const AIShape& shape) {
    const AIGraph* graph = layer.get_graph();
    return layer._context() && layer._context()->net_type == "tflite" && !(graph && graph->get_channel_first()) &&
           plane_labelled_otherwise(shape);
}

AIShape plane_on_height_and_width(const AIShape& shape) {
    return AIShape(shape.get_values(), {AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
}

bool relabel_plane(AILayer& layer, AIGraph* given, AILayerFactory* factory) {
    AIGraph* graph = given ? given : layer.get_graph();
    if (!graph || !factory || graph->get_channel_first()) return false;
    ShapeList inputs = layer.get_shapes(Direction::INPUT, Implementation::DL);
    if (inputs.empty() || !inputs[0] || !tflite_plane_labelled_otherwise(layer, *inputs[0])) return false;
    const AILayerPtr self = graph->get_layer_ptr(&layer);
    for (const auto& [producer, order] : graph->get_predecessor_layers_with_ports(self)) {
        if (order.second != 0) continue;
        const ShapeList& made = producer->get_shapes(Direction::OUTPUT, Implementation::DL);
        const auto at = static_cast<std::size_t>(order.first);
        if (order.first < 0 || at >= made.size() || !made[at])
            throw IndexError(fmt::format("{}: the producer {} of its input has no output shape", layer.get_name(),
                                         producer->get_name()));
        const auto relabelled = std::make_shared<AIShape>(plane_on_height_and_width(*inputs[0]));
        const AIFormatPtr format = layer.has_format("in_0") ? layer.get_format("in_0") : nullptr;
        AILayerPtr reshape = factory->create_layer(reshape_layer_description(
            layer.get_name() + "_plane", layer.get_original_layer_type(), layer.get_original_id(), made[at], relabelled, format));
        reshape->set_context(layer._context());
        reshape->set_logger(layer.get_logger());
        graph->remove_edge_order(producer.get(), &layer, {order.first, order.second}, true);
        graph->add_layer(reshape, {{producer, order.first}});
        graph->add_edge(reshape.get(), &layer, 0, 0);
        inputs[0] = relabelled;
        layer.set_shapes(inputs, Direction::INPUT, Implementation::DL);
        graph->topological_sort();
        ir_debug(layer.get_logger(), fmt::format("Inserted {} before {}: its input holds its plane under other labels",
                                                 reshape->get_name(), layer.get_name()));
        return true;
    }
    return false;
}

bool plane_reader_wants_batch_one(bool reads_plane, AILayer& layer, const AIGraph* graph, AILayer* wrapper,
                                  Context* context, const OptimizationObjective* objective) {
    if (reads_plane) return true;
    const LayerRewrite* base = DataMovementLayer::class_record.find_rewrite(RewriteKind::OPT_ADD_BATCH_ONE);
    return base != nullptr && base->check(layer, graph, wrapper, context, objective);
}

bool plane_reader_add_batch_one(bool reads_plane, AILayer& layer, AIGraph* graph, AILayerFactory* factory,
                                AILayer* wrapper) {
    if (reads_plane && relabel_plane(layer, graph, factory)) return true;
    const LayerRewrite* base = DataMovementLayer::class_record.find_rewrite(RewriteKind::OPT_ADD_BATCH_ONE);
    return base != nullptr && base->apply(layer, graph, factory, wrapper);
}

}  // namespace corvane
