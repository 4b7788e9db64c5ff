// The split of a pack into layers every flow knows: a concatenation along the input axis at
// the stacking position and a reshape to the packed shape (same bytes: each outer index holds
// input 0's block, then input 1's, ...). Stacked innermost there is no such axis: each input is
// reshaped to the packed shape with size 1 there (a constant into a constant of that shape), then
// concatenated along it.
#include <algorithm>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/constant_origin.hpp"
#include "irs/objects/layers/pack/pack.hpp"
#include "irs/objects/samples_axis.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// A new layer of the split, with the pack's origin, logger and context, its input shapes and
// the output shape `out` (checked against its own shape rule). Nothing touches the graph.
AILayerPtr make_layer(AILayer& pack, AILayerFactory& factory, AILayerDescription d, const ShapeList& in,
                      const AIShape& out, AIGraph* graph) {
    d.original_layer_type = pack.get_original_layer_type();
    d.original_id = pack.get_original_id();
    AILayerPtr l = factory.create_layer(std::move(d));
    l->set_logger(pack.get_logger());
    if (pack._context()) l->set_context(pack._context());
    if (pack.get_order()) l->set_order(pack.get_order());
    l->set_shapes(in, Direction::INPUT);
    // Each split layer holds the pack's samples (a model batch above one) where the pack noted them:
    // without the note a reshape of the split ends the search for them, and a channel-first output
    // moved the channels in front of the samples.
    if (pack.is_attribute(kSamplesAxesAttribute))
        l->set_attribute(kSamplesAxesAttribute, pack.get_attribute(kSamplesAxesAttribute, Value()));
    const auto computed = l->compute_shapes(graph, in, AILayer::ValueArrays{nullptr});
    if (computed.output_shapes.empty() || !computed.output_shapes[0] ||
        computed.output_shapes[0]->get_values() != out.get_values())
        throw AssertionError(fmt::format("Pack {}: the split layer {} gives {} where {} was planned", pack.get_name(),
                                         l->get_name(), computed.output_shapes.empty() || !computed.output_shapes[0]
                                                            ? std::string("nothing")
                                                            : computed.output_shapes[0]->str(),
                                         out.str()));
    l->set_shapes({std::make_shared<AIShape>(out)}, Direction::OUTPUT);
    return l;
}

// The value output `port` of `source` holds, when it is a constant.
NdArrayPtr constant_output(const AILayer& source, int port) {
    const auto& values = source.get_output_values();
    if (port < 0 || !values || static_cast<std::size_t>(port) >= values->size()) return nullptr;
    return (*values)[static_cast<std::size_t>(port)];
}

// A constant of `shape` holding `value`'s elements in their order, with the pack's origin and the
// constant's format and origin (the weights pool compares constants by it).
AILayerPtr reshaped_constant(AILayer& pack, AILayerFactory& factory, const std::string& name, const NdArray& value,
                             const AIShapePtr& shape, const AIFormatPtr& format, const std::string& origin) {
    const NdShape dims(shape->get_values().begin(), shape->get_values().end());
    const auto reshaped = std::make_shared<NdArray>(value.reshape(dims));
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::PLACEHOLDER;
    d.original_layer_type = pack.get_original_layer_type();
    d.original_id = pack.get_original_id();
    d.params.emplace_back(Value(reshaped));
    d.attributes = std::make_shared<ValueMap>();
    if (format) d.formats.insert_or_assign("out_0", format);
    d.shapes.output_dl = {shape};
    d.shapes.weight_dl.insert_or_assign("out_0", shape);
    AILayerPtr c = factory.create_layer(std::move(d));
    c->set_logger(pack.get_logger());
    if (pack._context()) c->set_context(pack._context());
    if (pack.get_order()) c->set_order(pack.get_order());
    tag_untagged_params(*c, origin);
    c->set_input_values(AILayer::ValueArrays{});
    c->set_output_values(AILayer::ValueArrays{reshaped});
    return c;
}

AILayerDescription concat_record(const std::string& name, std::size_t position, AIShapeMap axis,
                                 const AIFormatMap& formats, std::size_t n) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::CONCAT;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("orig_axis", Value(static_cast<std::int64_t>(position)));
    d.attributes->insert_or_assign("axis", axis_value(axis));
    for (std::size_t k = 0; k < n; ++k) {
        const std::string key = fmt::format("in_{}", k);
        if (formats.contains(key)) d.formats.insert_or_assign(key, formats.at(key));
    }
    if (formats.contains("out_0")) d.formats.insert_or_assign("out_0", formats.at("out_0"));
    return d;
}

AILayerDescription reshape_record(const std::string& name, const AIShape& target, const AIFormatPtr& format) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::RESHAPE;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("shape", Value(target.get_values()));
    if (format) {
        d.formats.insert_or_assign("in_0", format);
        d.formats.insert_or_assign("out_0", format);
    }
    return d;
}

}  // namespace

bool Pack::can_split_pack(AILayer& layer, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
    return layer.is_pack();
}

bool Pack::can_split_for_c(AILayer& layer, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
    const auto* pack = dynamic_cast<const Pack*>(&layer);
    return pack && !pack->is_concat_like();
}

bool Pack::split_pack(AILayer& layer, AIGraph* given, AILayerFactory* factory, AILayer*) {
    AIGraph* graph = given ? given : layer.get_graph();
    const std::string name = layer.get_name();
    ai_assert(graph != nullptr && factory != nullptr, fmt::format("Pack {}: the split needs the graph and the factory", name));
    const auto* pack = dynamic_cast<const Pack*>(&layer);
    if (!pack) throw AssertionError(fmt::format("{} is no Pack layer", name));
    const AILayerPtr self = graph->get_layer_ptr(&layer);

    // ---- the plan, before any change ----
    const ShapeList ins = layer.get_shapes(Direction::INPUT);
    const ShapeList outs = layer.get_shapes(Direction::OUTPUT);
    if (ins.empty() || outs.empty() || !outs[0])
        throw IndexError(fmt::format("Pack {}: the split needs its input and output shapes", name));
    for (const auto& s : ins)
        if (!s) throw IndexError(fmt::format("Pack {}: the split needs its input and output shapes", name));
    const AIShape& in = *ins[0];
    const AIShape& out = *outs[0];
    const std::size_t n = ins.size();
    const std::size_t p = pack->stack_position(out.get_shape_map());
    // Stacked in front of inputs of a batch of one, the model's new first axis went behind a batch
    // of one too: the output holds input 0's bytes, then input 1's, ..., which a concatenation along
    // the inputs' first axis past their batch (all axes before it of size 1) gives as well.
    const auto ones_before = [](const AIShape& s, std::size_t k) {
        for (std::size_t i = 0; i < k; ++i)
            if (s.get_values()[i] != 1) return false;
        return true;
    };
    const bool stacked_outermost = out.size() == in.size() + 2 && in.size() >= 1 && p >= 1 && ones_before(out, p) &&
                                   ones_before(in, 1) && out.get_values()[p] == static_cast<std::int64_t>(n) &&
                                   out.get_sample_size() == in.get_sample_size() * static_cast<std::int64_t>(n);
    if (!stacked_outermost && (out.size() != in.size() + 1 || out.get_values()[p] != static_cast<std::int64_t>(n)))
        throw AssertionError(fmt::format("Pack {}: {} inputs of {} do not stack into {}", name, n, in.str(), out.str()));
    const std::size_t at = stacked_outermost ? 1 : p;

    const auto preds = graph->get_predecessor_layers_with_ports(self);
    std::vector<LayerOutput> sources(n);
    for (const auto& [producer, order] : preds) {
        if (order.second < 0 || static_cast<std::size_t>(order.second) >= n || sources[order.second].first)
            throw AssertionError(fmt::format("Pack {}: an edge into input {} of {} inputs", name, order.second, n));
        sources[order.second] = {producer, order.first};
    }
    for (std::size_t k = 0; k < n; ++k)
        if (!sources[k].first) throw AssertionError(fmt::format("Pack {}: input {} has no producer", name, k));
    for (const auto& [producer, order] : preds)
        if (!graph->get_edge_tensors(producer, self).empty())
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: split of Pack {} once the graph's tensors are built", name));
    const auto succs = graph->get_successor_layers_with_ports(self);

    const AIFormatMap& formats = layer.get_formats();
    const AIFormatPtr out_format = formats.contains("out_0") ? formats.at("out_0") : nullptr;
    std::vector<AILayerPtr> reshapes;   // stacked innermost: one per activation input, before the concatenation
    std::vector<AILayerPtr> constants;  // stacked innermost: one per constant input, in its place
    AILayerPtr concat, tail;
    if (at < in.size()) {
        ShapeValues joined = in.get_values();
        joined[at] *= static_cast<std::int64_t>(n);
        const AIShape joined_shape(joined, in.get_shape_map());
        concat = make_layer(layer, *factory, concat_record(name + "_concat", at, in.get_shape_map()[at], formats, n), ins,
                            joined_shape, graph);
        tail = make_layer(layer, *factory, reshape_record(name + "_reshape", out, out_format),
                          {std::make_shared<AIShape>(joined_shape)}, out, graph);
    } else {
        ShapeValues one = out.get_values();
        one[p] = 1;
        const auto one_shape = std::make_shared<AIShape>(one, out.get_shape_map());
        constants.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            const std::string key = fmt::format("in_{}", k);
            const AIFormatPtr in_format = formats.contains(key) ? formats.at(key) : out_format;
            // A constant input is reshaped here, into a constant of its own (a reshape layer of a
            // constant has no place in the memory plan): the same bytes under the new shape.
            if (const NdArrayPtr value = constant_output(*sources[k].first, sources[k].second)) {
                constants[k] = reshaped_constant(layer, *factory, fmt::format("{}_const_{}", name, k), *value,
                                                 one_shape, sources[k].first->has_format(fmt::format("out_{}", sources[k].second))
                                                                ? sources[k].first->get_format(fmt::format("out_{}", sources[k].second))
                                                                : in_format,
                                                 constant_origin(*graph, *sources[k].first, sources[k].second));
                reshapes.push_back(nullptr);
                continue;
            }
            reshapes.push_back(make_layer(layer, *factory,
                                          reshape_record(fmt::format("{}_reshape_{}", name, k), *one_shape, in_format),
                                          {ins[k]}, *one_shape, graph));
        }
        concat = make_layer(layer, *factory, concat_record(name + "_concat", p, out.get_shape_map()[p], formats, n),
                            ShapeList(n, one_shape), out, graph);
        tail = concat;
    }
    ir_debug(layer.get_logger(), fmt::format("Pack {} split into {} reshape(s) and a concatenation", name,
                                             std::count_if(reshapes.begin(), reshapes.end(), [](const auto& r) { return r != nullptr; }) +
                                                 (tail != concat ? 1 : 0)));

    // ---- the change ----
    std::vector<LayerOutput> outputs = graph->get_output_layers();
    const auto keep = self;
    graph->remove_layer(self.get());
    if (reshapes.empty()) {
        graph->add_layer(concat, sources);
    } else {
        std::vector<LayerOutput> joined;
        for (std::size_t k = 0; k < n; ++k) {
            if (constants[k]) {
                graph->add_layer(constants[k], {});
                joined.emplace_back(constants[k], 0);
            } else {
                graph->add_layer(reshapes[k], {sources[k]});
                joined.emplace_back(reshapes[k], 0);
            }
        }
        graph->add_layer(concat, joined);
        // A constant nothing else reads (nor the model outputs) goes: its reshaped copy holds its bytes.
        for (std::size_t k = 0; k < n; ++k) {
            const AILayerPtr& source = sources[k].first;
            if (!constants[k] || !graph->contains(source) || !graph->get_successor_layers(source).empty()) continue;
            const bool an_output = std::any_of(outputs.begin(), outputs.end(),
                                               [&](const LayerOutput& o) { return o.first == source; });
            if (!an_output) graph->remove_layer(source);
        }
    }
    if (tail != concat) graph->add_layer(tail, {{concat, 0}});
    for (const auto& [consumer, order] : succs) graph->add_edge(tail, consumer, 0, order.second);
    for (auto& o : outputs)
        if (o.first == keep) o = {tail, 0};
    graph->set_output_layers(std::move(outputs));
    graph->topological_sort();
    return true;
}

}  // namespace corvane
