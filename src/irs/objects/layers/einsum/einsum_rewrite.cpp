// RADORIX: an Einsum of the accepted form becomes Transpose (first operand into stack, rows,
// sum), Transpose (second operand into stack, sum, columns), the stacked matrix product of the
// two (as the ONNX MatMul import makes it), and a Transpose of
// the product's (stack, rows, columns) into the output's order. A transpose that keeps the order
// is left out. Every layer is created and its shapes computed before the graph changes.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "core/ir_debug.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/einsum/einsum.hpp"

namespace corvane {

namespace {

bool identity(const std::vector<std::int64_t>& p) {
    for (std::size_t i = 0; i < p.size(); ++i)
        if (p[i] != static_cast<std::int64_t>(i)) return false;
    return true;
}

// A new layer with its shapes computed from `inputs` (the layer's own rule, as the shape
// computation of an imported one gives them).
AILayerPtr planned(AILayerFactory& factory, const AILayer& einsum, AILayerDescription d, const ShapeList& inputs) {
    d.original_id = einsum.get_original_id();
    for (std::size_t i = 0; i < inputs.size(); ++i)
        d.formats.insert_or_assign("in_" + std::to_string(i), AIFormat::get_default_float32());
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    AILayerPtr layer = factory.create_layer(std::move(d));
    layer->set_context(einsum._context());
    ShapeList copies;
    for (const auto& s : inputs) copies.push_back(std::make_shared<AIShape>(*s));
    const AILayer::ComputedShapes shapes = layer->compute_shapes(nullptr, copies, std::nullopt);
    layer->set_shapes(shapes.input_shapes.empty() ? copies : shapes.input_shapes, Direction::INPUT, Implementation::DL);
    layer->set_shapes(shapes.output_shapes, Direction::OUTPUT, Implementation::DL);
    return layer;
}

AILayerPtr transpose(AILayerFactory& factory, const AILayer& einsum, const std::string& suffix,
                     const std::vector<std::int64_t>& perm, const AIShapePtr& in) {
    AILayerDescription d;
    d.name = einsum.get_name() + suffix;
    d.layer_type = AILayerType::TRANSPOSE;
    d.original_layer_type = "Transpose";
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("dl_remapping", Value(perm));
    d.attributes->insert_or_assign("transpose_shape_map", Value(false));
    d.attributes->insert_or_assign("original_transpose_input", Value(false));
    d.attributes->insert_or_assign("original_transpose_output", Value(false));
    return planned(factory, einsum, std::move(d), {in});
}

AIShapePtr out_shape(const AILayerPtr& l) { return l->get_shapes(Direction::OUTPUT, Implementation::DL).at(0); }

}  // namespace

bool Einsum::can_split_einsum(AILayer& layer, const AIGraph* graph, AILayer*, Context*, const OptimizationObjective*) {
    const AIGraph* g = graph ? graph : layer.get_graph();
    return dynamic_cast<const Einsum*>(&layer) != nullptr && g != nullptr;
}

bool Einsum::split_einsum(AILayer& layer, AIGraph* given, AILayerFactory* factory, AILayer*) {
    AIGraph* graph = given ? given : layer.get_graph();
    ai_assert(graph != nullptr && factory != nullptr, fmt::format("{}: the Einsum rewrite needs graph and factory", layer.get_name()));
    const auto& einsum = dynamic_cast<const Einsum&>(layer);
    const EinsumEquation q = einsum.parsed();
    const ShapeList& ins = layer.get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = layer.get_shapes(Direction::OUTPUT, Implementation::DL);
    if (ins.size() != 2 || !ins[0] || !ins[1] || outs.size() != 1 || !outs[0])
        throw AssertionError(fmt::format("Einsum {}: shapes missing", layer.get_name()));
    for (int k = 0; k < 2; ++k) {
        const AIFormatPtr f = layer.get_format("in_" + std::to_string(k), AIFormat::get_default_float32());
        if (!f->is_float())
            throw NotImplementedError(fmt::format("Einsum {}: a {} operand (float32 operands only)", layer.get_name(), f->str()));
    }
    // Producers by input port.
    std::vector<std::pair<AILayerPtr, int>> producer(2);
    for (const auto& [p, order] : graph->get_predecessor_layers_with_ports(&layer))
        if (order.second >= 0 && order.second < 2) producer[static_cast<std::size_t>(order.second)] = {p, order.first};
    if (!producer[0].first || !producer[1].first)
        throw AssertionError(fmt::format("Einsum {}: an operand has no producer", layer.get_name()));

    // ---- every layer planned and made first: a refusal leaves the graph as it was
    const std::vector<std::int64_t> pa = EinsumEquation::permutation(q.a, q.stack + q.rows + q.sum);
    const std::vector<std::int64_t> pb = EinsumEquation::permutation(q.b, (q.shared_matrix ? "" : q.stack) + q.sum + q.columns);
    const std::vector<std::int64_t> po = EinsumEquation::permutation(q.stack + q.rows + q.columns, q.out);
    ir_debug(layer.get_logger(), fmt::format("[{}] equation '{}': operands permuted ({}) and ({}), product permuted ({})",
                                             layer.get_name(), einsum.equation(), fmt::join(pa, ", "), fmt::join(pb, ", "),
                                             fmt::join(po, ", ")));
    // A constant operand goes to the product as it is laid out: a transposed constant would be
    // folded with a layout the product does not read.
    for (int k = 0; k < 2; ++k)
        if (producer[static_cast<std::size_t>(k)].first->get_type_enum() == AILayerType::PLACEHOLDER &&
            !identity(k == 0 ? pa : pb))
            throw NotImplementedError(fmt::format(
                "Einsum {}: equation '{}' has the constant operand {} in the order '{}' (a constant operand in the "
                "product's order '{}' is supported)",
                layer.get_name(), einsum.equation(), k + 1, k == 0 ? q.a : q.b,
                k == 0 ? q.stack + q.rows + q.sum : (q.shared_matrix ? "" : q.stack) + q.sum + q.columns));
    AILayerPtr ta = identity(pa) ? nullptr : transpose(*factory, layer, "_transpose_l1", pa, ins[0]);
    AILayerPtr tb = identity(pb) ? nullptr : transpose(*factory, layer, "_transpose_r1", pb, ins[1]);
    const AIShapePtr a = ta ? out_shape(ta) : ins[0];
    const AIShapePtr b = tb ? out_shape(tb) : ins[1];
    AILayerDescription g;
    g.name = identity(po) ? layer.get_name() : layer.get_name() + "_gemm";
    g.layer_type = AILayerType::GEMM;
    g.original_layer_type = "MatMul";
    g.attributes = std::make_shared<ValueMap>();
    g.attributes->insert_or_assign("alpha", Value(1.0));
    g.attributes->insert_or_assign("beta", Value(1.0));
    g.attributes->insert_or_assign("transa", Value(0));
    g.attributes->insert_or_assign("transb", Value(0));
    g.attributes->insert_or_assign("transout", Value(false));
    g.attributes->insert_or_assign("keep_num_dims", Value(true));
    AILayerPtr gemm = planned(*factory, layer, std::move(g), {a, b});
    // A constant second operand is the product's known input, as the constant pass gives it to an
    // imported MatMul: the product then runs as a dense layer over that matrix.
    if (!tb && producer[1].first->get_type_enum() == AILayerType::PLACEHOLDER) {
        const Value w = producer[1].first->get_value();
        if (w.is_array() && w.as_array()) gemm->set_input_values(AILayer::ValueArrays{nullptr, w.as_array()});
    }
    AILayerPtr to = identity(po) ? nullptr : transpose(*factory, layer, "", po, out_shape(gemm));
    const AILayerPtr last = to ? to : gemm;
    if (out_shape(last)->get_values() != outs[0]->get_values())
        throw AssertionError(fmt::format("Einsum {}: the computed shape {} is different from the expected output shape {}",
                                         layer.get_name(), to_string(*out_shape(last)), to_string(*outs[0])));

    // ---- the graph changes: the last layer takes the Einsum's place (consumers on their ports,
    // graph-output entries), its operand edges go to the chain's first layers
    graph->replace_layer(&layer, last);
    for (const auto& [p, order] : graph->get_predecessor_layers_with_ports(last.get()))
        graph->remove_edge_order(p.get(), last.get(), order, true);
    auto feed = [&](const AILayerPtr& t, int k) -> std::pair<AILayerPtr, int> {
        if (!t) return producer[static_cast<std::size_t>(k)];
        graph->add_layer(t, {{producer[static_cast<std::size_t>(k)].first, producer[static_cast<std::size_t>(k)].second}});
        return {t, 0};
    };
    const auto fa = feed(ta, 0);
    const auto fb = feed(tb, 1);
    if (to) {
        graph->add_layer(gemm, {{fa.first, fa.second}, {fb.first, fb.second}});
        graph->add_edge(gemm.get(), to.get(), 0, 0);
    } else {
        graph->add_edge(fa.first.get(), gemm.get(), fa.second, 0);
        graph->add_edge(fb.first.get(), gemm.get(), fb.second, 1);
    }
    return true;
}

}  // namespace corvane
