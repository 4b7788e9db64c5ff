#include "irs/objects/layers/bases/multiple_output_layer.hpp"

#include <fmt/format.h>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "core/ir_debug.hpp"

namespace corvane {

namespace {

// Output lists close network outputs with output placeholders.
bool is_network_output(const AIGraph& graph, const std::vector<AILayerPtr>& consumers) {
    for (const auto& c : consumers) {
        if (!c->is_placeholder()) continue;
        for (const auto& [layer, _port] : graph.get_output_layers())
            if (layer == c) return true;
    }
    return false;
}

std::string shapes_text(const ShapeList& shapes) {
    std::vector<std::string> parts;
    for (const auto& s : shapes) parts.push_back(s ? s->str() : "None");
    return fmt::format("[{}]", fmt::join(parts, ", "));
}

}  // namespace

std::map<int, AITensorPtr> MultipleOutputLayer::build_tensor(std::int64_t _allocate_inputs,
                                                             std::int64_t allocate_outputs, const Value& _outputs,
                                                             const std::vector<ViewShapes>& tensor_out_shapes) {
    AIGraph* graph = _graph();
    ai_assert(graph != nullptr, fmt::format("Layer {} is not in a graph", get_name()));
    const std::string& name = get_name();
    Logger* log = get_logger();
    ir_debug(log, fmt::format("-->Building tensors for {} (multiple outputs)", name));
    std::map<int, AITensorPtr> result;
    const int num = _get_output_tensors_number();
    ai_assert(num >= 0, fmt::format("Layer {} gives a negative output count", name));

    // Consumers of each output; a consumer fed through k edges of one output stands k times.
    std::vector<std::vector<AILayerPtr>> consumers(static_cast<std::size_t>(num));
    const std::vector<AILayerPtr> successors = graph->get_successor_layers(this);
    for (const auto& succ : successors)
        for (const auto& [out_idx, _in_idx] : graph->get_edge_order(this, succ.get())) {
            if (out_idx < 0 || out_idx >= num)
                throw IndexError(fmt::format("output {} of {} is beyond its {} output tensors", out_idx, name, num));
            consumers[static_cast<std::size_t>(out_idx)].push_back(succ);
        }

    const ShapeList& dl_shapes = get_shapes(Direction::OUTPUT, Implementation::DL);
    const ShapeList& c_shapes = get_shapes(Direction::OUTPUT, Implementation::C);
    for (int i = 0; i < num; ++i) {
        const auto ui = static_cast<std::size_t>(i);
        const std::string tensor_name = fmt::format("{}_output{}", name, i);
        ir_debug(log, fmt::format("-->Building {}", tensor_name));
        const bool network_output = is_network_output(*graph, consumers[ui]);
        const bool dynamic = !network_output || allocate_outputs > 0;
        ir_debug(log, "Not Read Only");
        ir_debug(log, fmt::format("{}Dynamic", dynamic ? "" : "Not "));

        const AIFormatPtr& out_fmt = get_format(fmt::format("c_out_{}", i));
        if (ui >= c_shapes.size() || ui >= dl_shapes.size())
            throw IndexError(fmt::format("Layer {} has no output shape {}", name, i));
        if (ui >= tensor_out_shapes.size())
            throw IndexError(fmt::format("no consumer shapes for output {} of {}", i, name));
        const AIShapePtr& c_shape = c_shapes[ui];
        ai_assert(c_shape != nullptr, fmt::format("C output shape {} of {} is not set", i, name));

        ArrayAttributes attributes;
        attributes.insert_or_assign("fmt", ArrayAttr(out_fmt));
        attributes.insert_or_assign("elements", ArrayAttr(c_shape->get_sample_size()));
        attributes.insert_or_assign("padded_elements", ArrayAttr(c_shape->get_padded_sample_size(out_fmt.get())));
        attributes.insert_or_assign("params", ArrayAttr(Value()));
        attributes.insert_or_assign("dynamic", ArrayAttr(dynamic));
        attributes.insert_or_assign("read_only", ArrayAttr(false));
        if (network_output && dynamic) attributes.insert_or_assign("alignment", ArrayAttr(allocate_outputs));

        ir_debug(log, fmt::format("Output shape is {}", shapes_text(get_shapes(Direction::OUTPUT))));
        TensorShapes shapes;
        ViewShapes producer;
        producer.insert_or_assign(Implementation::DL, ShapeEntry(dl_shapes[ui]));
        producer.insert_or_assign(Implementation::C, ShapeEntry(c_shape));
        shapes.insert_or_assign(Direction::INPUT, std::move(producer));
        shapes.insert_or_assign(Direction::OUTPUT, tensor_out_shapes[ui]);

        AITensorPtr tensor = graph->create_tensor(tensor_name, std::move(shapes), AITensor::TYPES::ACTIVATIONS);
        tensor->add_array(tensor->create_array(tensor_name, std::move(attributes)));
        ir_debug(log, fmt::format("{} {} {}", tensor->get_name(), shape_entry_str(tensor->get_shapes(Direction::INPUT)),
                                  shape_entry_str(tensor->get_shapes(Direction::OUTPUT))));
        result.emplace(i, std::move(tensor));
        ir_debug(log, "<--");
    }

    // The tensors hold the shapes from now on.
    set_shapes(ShapeList(static_cast<std::size_t>(get_output_tensors_number())), Direction::OUTPUT);
    for (const auto& succ : graph->get_successor_layers(this)) {
        ShapeList in_shapes = succ->get_shapes(Direction::INPUT);
        for (const auto& [_out_idx, in_idx] : graph->get_edge_order(this, succ.get())) {
            if (in_idx < 0 || static_cast<std::size_t>(in_idx) >= in_shapes.size())
                throw IndexError(fmt::format("input {} of {} has no shape", in_idx, succ->get_name()));
            ir_debug(log, fmt::format("Setting to None shape {} of {}", in_idx, succ->get_name()));
            in_shapes[static_cast<std::size_t>(in_idx)] = nullptr;
        }
        succ->set_shapes(std::move(in_shapes), Direction::INPUT);
    }
    ir_debug(log, "<--");
    return result;
}

std::map<int, AITensorPtr> MultipleOutputLayer::build_tensor(std::int64_t allocate_inputs,
                                                             std::int64_t allocate_outputs, const Value& _outputs,
                                                             const Value& tensor_out_shapes) {
    std::vector<ViewShapes> typed;
    if (tensor_out_shapes.is_list()) {
        for (const Value& entry : tensor_out_shapes.as_list()) {
            if (!entry.is_none())
                throw TypeError("consumer shapes go through the typed build_tensor (a list of view maps)");
            typed.emplace_back();
        }
    } else if (tensor_out_shapes.is_none()) {
        typed.resize(static_cast<std::size_t>(std::max(0, _get_output_tensors_number())));
    } else {
        throw TypeError(fmt::format("tensor_out_shapes: a list expected, not {}", tensor_out_shapes.repr()));
    }
    return build_tensor(allocate_inputs, allocate_outputs, _outputs, typed);
}

const LayerClassInfo MultipleOutputLayer::class_record{.name = "MultipleOutputLayer",
                                                      .bases = {&AILayer::class_record}};
const LayerClassInfo MultipleOutputLayerLite::class_record{
    .name = "MultipleOutputLayerLite", .bases = {&AILayerLite::class_record, &MultipleOutputLayer::class_record}};

}  // namespace corvane
