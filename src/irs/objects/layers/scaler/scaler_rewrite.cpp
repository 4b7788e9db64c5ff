// OPT_SCALER: x -> (x + (-offset)) * scale as an element-wise sum and product with constant
// operands of the input's shape (batch one).
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/scaler/scaler.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

AIShapePtr only_shape(const ShapeList& shapes) { return shapes.size() == 1 ? shapes[0] : nullptr; }

}  // namespace

bool Scaler::can_split_scaler(AILayer& layer, const AIGraph* graph, AILayer*, Context*, const OptimizationObjective*) {
    const AIGraph* g = graph ? graph : layer.get_graph();
    return dynamic_cast<const Scaler*>(&layer) != nullptr && g != nullptr &&
           g->get_predecessor_layers_with_ports(&layer).size() == 1;
}

bool Scaler::split_scaler(AILayer& layer, AIGraph* given, AILayerFactory* factory, AILayer*) {
    AIGraph* graph = given ? given : layer.get_graph();
    ai_assert(graph != nullptr && factory != nullptr, fmt::format("{}: the Scaler rewrite needs graph and factory", layer.get_name()));
    const auto& scaler = dynamic_cast<const Scaler&>(layer);
    const AIShapePtr in = only_shape(layer.get_shapes(Direction::INPUT, Implementation::DL));
    const AIShapePtr out = only_shape(layer.get_shapes(Direction::OUTPUT, Implementation::DL));
    if (!in || !out) throw AssertionError(fmt::format("Scaler {}: shapes missing", layer.get_name()));
    const AIFormatPtr in_fmt = layer.get_format("in_0", AIFormat::get_default_float32());
    if (!in_fmt->is_float())
        throw NotImplementedError(fmt::format("Scaler {}: a {} input (float32 inputs only)", layer.get_name(), in_fmt->str()));

    // ---- every new layer first: a refusal leaves the graph as it was
    const std::int64_t features = in->get_sample_size();
    const std::vector<float> offset = scaler.offsets(features), scale = scaler.scales(features);
    const AIShape one = in->has_axis(AIShapeMap::BATCH) ? in->copy_update({{AIShapeMap::BATCH, 1}}) : *in;
    const NdShape sizes(one.get_values().begin(), one.get_values().end());
    std::vector<float> negated;
    for (float o : offset) negated.push_back(-o);
    const AIFormatPtr f32 = AIFormat::get_default_float32();

    auto constant = [&](const std::string& suffix, const std::vector<float>& values) {
        auto shape = std::make_shared<AIShape>(one);
        AILayerDescription d;
        d.name = layer.get_name() + suffix;
        d.layer_type = AILayerType::PLACEHOLDER;
        d.original_layer_type = layer.get_original_layer_type();
        d.original_id = layer.get_original_id();
        d.params.emplace_back(Value(std::make_shared<NdArray>(NdArray::from_values(values, sizes))));
        d.attributes = std::make_shared<ValueMap>();
        d.formats.insert_or_assign("out_0", f32);
        d.shapes.weight_dl.insert_or_assign("out_0", shape);
        d.shapes.output_dl = {shape};
        AILayerPtr l = factory->create_layer(std::move(d));
        l->set_context(layer._context());
        return l;
    };
    auto eltwise = [&](const std::string& suffix, const char* operation, const AILayerPtr& operand) {
        AILayerDescription d;
        d.name = layer.get_name() + suffix;
        d.layer_type = AILayerType::ELTWISE;
        d.original_layer_type = layer.get_original_layer_type();
        d.original_id = layer.get_original_id();
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("operation", Value(operation));
        for (const char* k : {"in_0", "in_1", "out_0"}) d.formats.insert_or_assign(k, f32);
        d.shapes.input_dl = {std::make_shared<AIShape>(*in),
                             operand->get_shapes(Direction::OUTPUT, Implementation::DL).front()};
        d.shapes.output_dl = {std::make_shared<AIShape>(*out)};
        AILayerPtr l = factory->create_layer(std::move(d));
        l->set_context(layer._context());
        return l;
    };
    const AILayerPtr offset_layer = constant("_offset", negated);
    const AILayerPtr scale_layer = constant("_scale", scale);
    const AILayerPtr sum = eltwise("_sum", "sum", offset_layer);
    const AILayerPtr mul = eltwise("_mul", "mul", scale_layer);
    const auto [producer, order] = graph->get_predecessor_layers_with_ports(&layer).front();

    // ---- the graph changes: the product takes the Scaler's place (consumers, ports, outputs)
    ir_debug(layer.get_logger(), fmt::format("[{}] Scaler becomes {} and {}", layer.get_name(), sum->get_name(),
                                             mul->get_name()));
    graph->replace_layer(&layer, mul);
    graph->remove_edge_order(producer.get(), mul.get(), order, true);
    graph->add_layer(offset_layer);
    graph->add_layer(scale_layer);
    graph->add_layer(sum, {{producer, order.first}, {offset_layer, 0}});
    graph->add_edge(sum.get(), mul.get(), 0, 0);
    graph->add_edge(scale_layer.get(), mul.get(), 0, 1);
    return true;
}

}  // namespace corvane
