// The placeholder in its graph: shape reset, the ONNX-export shapes, the unused-input test, the
// implicit reshape in front of element-wise consumers, and the constant nodes of lambdas.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/placeholder/placeholder.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

void log_debug(Logger* logger, const std::string& msg) {
    if (logger) logger->debug(msg);
}

// The first output shape of a layer's model view; null when it has none.
AIShapePtr first_output(const AILayer& layer) {
    const ShapeList& outs = layer.get_shapes(Direction::OUTPUT, Implementation::DL);
    return outs.empty() ? nullptr : outs.front();
}

}  // namespace

// ---------------------------------------------------------------- shapes

void Placeholder::reset_shapes() {
    AIGraph* graph = _graph();
    if (graph == nullptr || graph->get_successor_layers(this).empty()) return;
    get_weight_shapes(Implementation::DL) = WeightShapes();
}

std::int64_t Placeholder::compute_onnx_exporter_shape(AIGraph* graph, AILayerFactory*,
                                                      OnnxChannelPositions& is_onnx_ch_last_layers,
                                                      std::int64_t layer_idx) {
    // A constant feeding nothing has no first consumer to look at: its own flag decides.
    if (graph != nullptr) {
        const auto succ = graph->get_successor_layers(this);
        if (!succ.empty() && succ.front()->is_scatter_nd()) return layer_idx;
    }
    compute_out_onnx_exporter_shape(graph, is_onnx_ch_last_layers.at(get_name()) ? "chlast" : "chfirst");
    return layer_idx;
}

bool Placeholder::is_placeholder_of_unused_input(const AIGraph& graph) const {
    const auto ancestors = graph.get_ancestors(this);
    return !ancestors.empty() && ancestors.front()->is_input();
}

// ---------------------------------------------------------------- implicit reshape

bool Placeholder::_can_be_optimized_add_implicit_reshape() const {
    const AIGraph* graph = _graph();
    const AIShapePtr own = first_output(*this) ? first_output(*this) : value_shape();
    if (graph == nullptr || !own) return false;
    for (const auto& [consumer, order] : graph->get_successor_layers_with_ports(this)) {
        if (order.first != 0 || !consumer->is_eltwise()) continue;
        const AIShapePtr out = first_output(*consumer);
        if (out && own->size() < out->size()) return true;
    }
    return false;
}

bool Placeholder::_opt_add_implicit_reshape(AILayerFactory* nuboveth) {
    AIGraph* graph = _graph();
    ai_assert(graph != nullptr, fmt::format("placeholder {} is in no graph", get_name()));
    ai_assert(nuboveth != nullptr, fmt::format("{}: the implicit reshape needs the layer factory", get_name()));
    const AIShapePtr own = first_output(*this) ? first_output(*this) : value_shape();
    ai_assert(own != nullptr, fmt::format("placeholder {} has no shape", get_name()));
    const std::size_t p = own->get_shape_map().size();
    const AIFormatMap formats = get_formats();
    std::map<std::size_t, AILayerPtr> created;
    bool remove = true;
    // Taken once: the edges move while the walk goes on.
    std::vector<LayerWithPorts> consumers;
    for (const auto& c : graph->get_successor_layers_with_ports(this))
        if (c.second.first == 0) consumers.push_back(c);
    for (const auto& [consumer, order] : consumers) {
        if (!consumer->is_eltwise()) {
            remove = false;
            continue;
        }
        log_debug(get_logger(), fmt::format("-->Reshaping {} when input of {}", get_name(), consumer->get_name()));
        const AIShapePtr out = first_output(*consumer);
        const std::size_t r = out ? out->get_shape_map().size() : p;
        // The same rank needs nothing; a lower one does not come from broadcasting the constant.
        if (r <= p) {
            remove = false;
            log_debug(get_logger(), "<--Reshape is not required");
            continue;
        }
        AILayerPtr& n = created[r];
        if (!n) {
            log_debug(get_logger(), fmt::format("Requires reshape from {}D to {}D\" - Creating placeholder", p, r));
            // The consumer's own axes where it states them: a batch above one relabelled into
            // another axis (BATCH: 1, D: 2, CH, H, W) is not the standard order of its rank.
            const ShapeMap standard = AIShape::build_shape_map(true, !graph->get_channel_first(), r);
            const bool relabelled = out && out->get_shape_map().size() == r && out->get_shape_map() != standard &&
                                    r > 1 && out->get_shape_map()[0] == AIShapeMap::BATCH &&
                                    n_label(out->get_shape_map()[1]);
            const ShapeMap m = relabelled ? out->get_shape_map() : standard;
            ShapeValues target;
            AIShapePtr s;
            const std::string& original = get_original_layer_type() ? *get_original_layer_type() : std::string();
            if (original == "LayerNormalization" &&
                (get_name().find("beta") != std::string::npos || get_name().find("gamma") != std::string::npos)) {
                s = std::make_shared<AIShape>(ShapeValues(r, 1), m);
                s->set_value(AIShapeMap::CH, own->get_value(AIShapeMap::CH));
                target = s->get_values(m);
            } else {
                target.assign(r - p, 1);
                for (const std::int64_t v : own->get_values()) target.push_back(v);
                s = std::make_shared<AIShape>(target, m);
            }
            const Value v = get_params().front()->at("values");
            ai_assert(v.is_array() && v.as_array(), fmt::format("placeholder {} holds no array", get_name()));
            AILayerDescription d;
            d.name = fmt::format("{}_{}D", get_name(), r);
            d.layer_type = AILayerType::PLACEHOLDER;
            d.original_layer_type = get_original_layer_type();
            d.params.emplace_back(Value(std::make_shared<NdArray>(v.as_array()->reshape(NdShape(target.begin(), target.end())))));
            d.original_id = get_original_id();
            d.attributes = std::make_shared<ValueMap>();
            d.formats = formats;
            d.shapes.weight_dl.insert_or_assign("out_0", s);
            d.shapes.output_dl = {s};
            n = nuboveth->create_layer(std::move(d));
            graph->add_layer(n, {});
        }
        graph->remove_edge_order(this, consumer.get(), {0, order.second}, true);
        graph->add_edge(n.get(), consumer.get(), 0, order.second);
        log_debug(get_logger(), "<--");
    }
    // A constant has no producer its consumers could be reconnected to.
    if (remove) graph->remove_layer(this, false);
    return true;
}

// ---------------------------------------------------------------- QDQ hand-over

bool Placeholder::_can_hand_over_qdq_format() const {
    const auto& original = get_original_layer_type();
    if (!original || *original != "DequantizeLinear") return false;
    return get_format("out_0")->is_quantized_integer(AIBitSizes::any());
}

bool Placeholder::_hand_over_qdq_format() {
    const AIFormatPtr fmt = get_format("out_0");
    AIGraph* graph = _graph();
    if (graph == nullptr) return true;
    // Each consumer once, every edge to it.
    for (const AILayerPtr& succ : graph->get_successor_layers(this))
        for (const EdgeOrder& edge : graph->get_edge_order(this, succ.get()))
            succ->set_format(fmt::format("in_{}", edge.second), fmt);
    return true;
}

// ---------------------------------------------------------------- lambda constants

std::pair<AILayerDescription, NdArrayPtr> Placeholder::tf_const_layer(const NdArrayPtr& value) {
    ai_assert(value != nullptr, "a constant node without a value");
    const NdShape& dims = value->shape();
    const std::size_t rank = dims.size();
    ai_assert(rank < 5, fmt::format("Length of constant shape is {}", rank));
    static const ShapeMap kAxes[] = {
        {},
        {AIShapeMap::BATCH},
        {AIShapeMap::BATCH, AIShapeMap::CH},
        {AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::CH},
        {AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH},
    };
    AILayerDescription d;
    d.layer_type = AILayerType::PLACEHOLDER;
    d.attributes = std::make_shared<ValueMap>();
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    d.shapes.weight_dl.insert_or_assign(
        "out_0", std::make_shared<AIShape>(ShapeValues(dims.begin(), dims.end()), kAxes[rank]));
    return {std::move(d), value};
}

LambdaOperators Placeholder::get_lambda_operators() {
    LambdaOperators ops;
    ops.insert_or_assign("Const", [](const Value& node) -> Value {
        if (!node.is_map() || !node.as_map().contains("value")) throw KeyError("value");
        const Value& value = node.as_map().at("value");
        if (!value.is_array()) throw TypeError("the value of a constant node is not an array");
        auto [d, array] = tf_const_layer(value.as_array());
        const AIShape& shape = *d.shapes.weight_dl.at("out_0");
        ValueList sizes, axes;
        for (const std::int64_t s : shape.get_values()) sizes.push_back(Value(s));
        for (const AIShapeMap a : shape.get_shape_map()) axes.push_back(axis_value(a));
        ValueMap shape_map;
        shape_map.insert_or_assign("shape", Value(std::move(sizes)));
        shape_map.insert_or_assign("axes", Value(std::move(axes)));
        ValueMap dl, weight, shapes, formats, desc;
        dl.insert_or_assign("out_0", Value(std::move(shape_map)));
        weight.insert_or_assign("DL", Value(std::move(dl)));
        shapes.insert_or_assign("WEIGHT", Value(std::move(weight)));
        formats.insert_or_assign("out_0", Value(d.formats.at("out_0")->str()));
        desc.insert_or_assign("layer_type", Value(std::string(ai_enum_name(AILayerType::PLACEHOLDER))));
        desc.insert_or_assign("attributes", Value(ValueMap()));
        desc.insert_or_assign("formats", Value(std::move(formats)));
        desc.insert_or_assign("shapes", Value(std::move(shapes)));
        return Value(ValueList{Value(ValueList{Value(std::move(desc)), Value(ValueList{Value(array)})})});
    });
    ops.insert_or_assign("Placeholder", [](const Value&) -> Value { return Value(ValueList{}); });
    return ops;
}

}  // namespace corvane
