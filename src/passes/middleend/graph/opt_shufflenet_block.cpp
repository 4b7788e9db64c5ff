#include "passes/middleend/graph/opt_shufflenet_block.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

using Perm = std::array<std::int64_t, 5>;
using A = AIShapeMap;

struct Setting {
    Perm found;
    std::array<AIShapeMap, 5> sizes_from;  // the old axes giving BATCH, CH, H, W, D of the new shape
    Perm new_perm;
};

const std::array<Setting, 7> kSettings{{
    {{0, 1, 2, 4, 3}, {A::BATCH, A::H, A::W, A::D, A::CH}, {0, 1, 3, 2, 4}},
    {{0, 2, 1, 3, 4}, {A::BATCH, A::H, A::W, A::D, A::CH}, {0, 4, 2, 3, 1}},
    {{0, 2, 1, 4, 3}, {A::BATCH, A::H, A::W, A::D, A::CH}, {0, 4, 3, 2, 1}},
    {{0, 2, 3, 4, 1}, {A::BATCH, A::D, A::CH, A::H, A::W}, {0, 2, 3, 4, 1}},
    {{0, 2, 4, 1, 3}, {A::BATCH, A::H, A::W, A::CH, A::D}, {0, 3, 4, 2, 1}},
    {{0, 3, 4, 1, 2}, {A::BATCH, A::D, A::CH, A::H, A::W}, {0, 3, 4, 1, 2}},
    {{0, 4, 1, 2, 3}, {A::BATCH, A::D, A::CH, A::H, A::W}, {0, 4, 1, 2, 3}},
}};

const ShapeMap kChFirst5d{A::BATCH, A::CH, A::H, A::W, A::D};

AIShapePtr first_shape(const AILayer& layer, Direction d) {
    const ShapeList& shapes = layer.get_shapes(d);
    return shapes.empty() ? nullptr : shapes[0];
}

std::size_t rank(const AIShapePtr& s) { return s ? s->get_shape_map().size() : 0; }

std::int64_t elements(const AIShape& s) {
    std::int64_t n = 1;
    for (std::int64_t v : s.get_values()) n *= v;
    return n;
}

std::optional<Perm> as_perm(const Value& v) {
    if (!v.is_list() || v.as_list().size() != 5) return std::nullopt;
    Perm p{};
    for (std::size_t i = 0; i < 5; ++i) {
        if (!v.as_list()[i].is_int()) return std::nullopt;
        p[i] = v.as_list()[i].as_int();
    }
    return p;
}

Value perm_value(const Perm& p) { return Value(std::vector<std::int64_t>(p.begin(), p.end())); }

}  // namespace

void OptShufflenetBlock::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    AIPass::_initialize(ai_intermediate_representation);
    _graph = _network != nullptr ? _network->get_graph() : nullptr;
}

AIPassOutcome OptShufflenetBlock::_exec() {
    if (!_graph) throw AssertionError("OptShufflenetBlock: the network has no graph");
    AIGraph& graph = *_graph;
    bool modified = false;
    for (const AILayerPtr& layer : graph.get_layers()) {
        if (!graph.contains(layer) || layer->get_type_enum() != AILayerType::TRANSPOSE) continue;
        const std::vector<AILayerPtr> prev_layers = graph.get_predecessor_layers(layer);
        const std::vector<AILayerPtr> next_layers = graph.get_successor_layers(layer);
        // A plain chain: the reshapes are removed with their neighbours reconnected, which
        // is only right when nothing else reads or feeds them.
        if (prev_layers.size() != 1 || next_layers.size() != 1) continue;
        const AILayerPtr& prev = prev_layers[0];
        const AILayerPtr& next = next_layers[0];
        if (prev->get_type_enum() != AILayerType::RESHAPE || next->get_type_enum() != AILayerType::RESHAPE) continue;
        if (graph.get_successor_layers_with_ports(prev).size() != 1 || graph.get_predecessor_layers(prev).size() != 1 ||
            graph.get_predecessor_layers(next).size() != 1 || graph.get_edge_order(layer, next).size() != 1)
            continue;
        const AIShapePtr prev_in = first_shape(*prev, Direction::INPUT);
        const AIShapePtr prev_out = first_shape(*prev, Direction::OUTPUT);
        const AIShapePtr next_in = first_shape(*next, Direction::INPUT);
        const AIShapePtr next_out = first_shape(*next, Direction::OUTPUT);
        if (rank(prev_in) != 4 || rank(prev_out) != 5 || rank(next_in) != 5 || rank(next_out) != 4) continue;
        const AIShapePtr input_shape = first_shape(*layer, Direction::INPUT);
        if (rank(input_shape) != 5 || input_shape->get_shape_map()[1] != A::CH) continue;
        const std::optional<Perm> found = as_perm(layer->get_attribute("dl_remapping"));
        if (!found) continue;
        const Setting* setting = nullptr;
        for (const Setting& s : kSettings)
            if (s.found == *found) setting = &s;
        if (setting == nullptr) continue;
        // The transpose keeps the element count; so must the reshapes it replaces.
        const std::int64_t count = elements(*input_shape);
        if (elements(*prev_in) != count || elements(*prev_out) != count || elements(*next_in) != count ||
            elements(*next_out) != count)
            continue;

        ShapeValues sizes;
        for (AIShapeMap axis : setting->sizes_from) sizes.push_back(input_shape->get_value(axis));
        // The folded input holds the old axis the table puts on D outside the batch, height, width
        // and channel that the generated transposes walk: with more than one element there the C
        // check would refuse the folded layer, while the chain as the model has it (each reshape
        // with its layout moves, the transpose over the axes in memory order) runs. Left as it is.
        if (sizes.back() != 1) {
            _logger->debug(fmt::format("ShuffleNet block at {} kept: the folded transpose would hold {} elements on D",
                                       layer->get_name(), sizes.back()));
            continue;
        }
        const ShapeList new_inputs{std::make_shared<AIShape>(sizes, kChFirst5d)};
        _logger->debug(fmt::format("Found supported ShuffleNet block with Transpose 5D remapping ({})",
                                   fmt::join(*found, ", ")));

        // The new output comes from the transpose itself; if it refuses, it is left as it was.
        const Value old_remapping = layer->get_attribute("dl_remapping");
        const bool had_ir = layer->is_attribute("ir_remapping");
        const Value old_ir = had_ir ? layer->get_attribute("ir_remapping") : Value();
        const ShapeList old_inputs = layer->get_shapes(Direction::INPUT);
        AILayer::ComputedShapes computed;
        try {
            layer->set_attribute("dl_remapping", perm_value(setting->new_perm));
            layer->pop_attribute("ir_remapping", Value());
            layer->set_shapes(new_inputs, Direction::INPUT);
            computed = layer->compute_shapes(&graph, new_inputs, std::nullopt);
        } catch (...) {
            layer->set_attribute("dl_remapping", old_remapping);
            if (had_ir) layer->set_attribute("ir_remapping", old_ir);
            layer->set_shapes(old_inputs, Direction::INPUT);
            throw;
        }
        layer->set_shapes(computed.output_shapes, Direction::OUTPUT);
        graph.remove_layer(prev, true);
        graph.remove_layer(next, true);
        modified = true;
    }
    if (modified) graph.topological_sort();
    return modified ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
