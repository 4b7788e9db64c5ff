/*
 * Builds a run-time buffer as a tensor with one array and wires it into a layer through a new
 * placeholder. The tensor is created first, with shapes for both implementations, and then
 * receives its array. The placeholder comes from the layer factory, the consumer's shape record is
 * extended, and only then are layer, edge and tensor joined in the graph. Tensor, array and
 * placeholder share one name, so the caller has to pick one that is free in the graph.
 */
#include "passes/middleend/allocation/buffer_placeholder.hpp"

#include "irs/allocation/memory_assets.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"

namespace corvane {

void feed_buffer_placeholder(AIGraph& graph, const AILayerFactory& factory, const AILayerPtr& layer, int slot,
                             const std::string& tensor_name, const AIShape& shape, const AIFormatPtr& format,
                             AITensor::TYPES type) {
    // The C view always has four axes, with H and W falling back to 1: a shape holding only CH =
    // 32 becomes 1, 1, 32, 1. CH is read without a fallback, so the shape is expected to have it.
    auto c_shape = std::make_shared<AIShape>(
        ShapeValues{shape.get_value(AIShapeMap::H, 1), shape.get_value(AIShapeMap::W, 1),
                    shape.get_value(AIShapeMap::CH), 1},
        ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH, AIShapeMap::CH_IN});
    auto dl_shape = std::make_shared<AIShape>(shape);
    // The output views are keyed by consumer and slot, so this key must name the same layer and
    // slot as the edge added at the end.
    const ConsumerKey consumer{layer.get(), slot};
    ViewShapes in_views;
    in_views.insert_or_assign(Implementation::C, ShapeEntry(c_shape));
    in_views.insert_or_assign(Implementation::DL, ShapeEntry(dl_shape));
    ViewShapes out_views;
    out_views.insert_or_assign(Implementation::C,
                               ShapeEntry(std::make_shared<OutputShapes>(OutputShapes{{consumer, c_shape}})));
    out_views.insert_or_assign(Implementation::DL,
                               ShapeEntry(std::make_shared<OutputShapes>(OutputShapes{{consumer, dl_shape}})));
    TensorShapes shapes;
    shapes.insert_or_assign(Direction::INPUT, std::move(in_views));
    shapes.insert_or_assign(Direction::OUTPUT, std::move(out_views));
    const AITensorPtr tensor = graph.create_tensor(tensor_name, std::move(shapes), type);

    ArrayAttributes attrs;
    attrs.insert_or_assign("elements", ArrayAttr(shape.get_sample_size()));
    attrs.insert_or_assign("padded_elements", ArrayAttr(shape.get_padded_sample_size(*format)));
    attrs.insert_or_assign("fmt", ArrayAttr(format));
    attrs.insert_or_assign("dynamic", ArrayAttr(true));
    attrs.insert_or_assign("params", ArrayAttr(Value()));
    attrs.insert_or_assign("prop", ArrayAttr(MemBufferProperty(MemThroughputLevel::HIGH, MemLatencyLevel::LOW)));
    tensor->add_array(tensor->create_array(tensor_name, std::move(attrs)));

    AILayerDescription d;
    d.name = tensor_name;
    d.layer_type = AILayerType::PLACEHOLDER;
    d.original_layer_type = std::string();
    // The placeholder takes over the consumer's original id, and its graph tag below, so both lead
    // back to the same source layer.
    d.original_id = layer->get_original_id();
    d.attributes = std::make_shared<ValueMap>();
    const AILayerPtr placeholder = factory.create_layer(std::move(d));
    placeholder->set_lite_graph_tag(layer->get_lite_graph_tag());

    // The nulls go to the end of both input lists, so they line up with the slot when it is the
    // next free input: a layer with inputs 0 and 1 takes slot 2.
    LayerShapes record = layer->get_all_shapes();
    record.input_dl.push_back(nullptr);
    record.input_c.push_back(nullptr);
    layer->set_shapes(std::move(record));

    // The placeholder has to be in the graph before it can be moved or connected. It is added
    // without predecessors, and its output 0 feeds the slot.
    graph.add_layer(placeholder, {});
    graph.move_layer_before(placeholder.get(), layer.get());
    graph.add_edge(placeholder.get(), layer.get(), 0, slot);
    graph.add_tensor(placeholder.get(), layer.get(), tensor);
}

}  // namespace corvane
