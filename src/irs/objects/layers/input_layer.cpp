#include "irs/objects/operator_descriptor.hpp"
#include "irs/objects/layers/input_layer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"

namespace corvane {

namespace {

AILayerDescription as_input(AILayerDescription d) {
    ai_assert(d.shapes.input_dl.empty() && d.shapes.input_c.empty(),
              fmt::format("Input layer {} cannot have input shapes", d.name));
    ai_assert(d.params.empty(), fmt::format("Input layer {} cannot have parameters", d.name));
    d.layer_type = AILayerType::INPUT;
    return d;
}

}  // namespace

Input::Input(AILayerDescription description) : AILayer(as_input(std::move(description)), {}, ValueMap{}) {}

bool Input::_optimize_add_batch_one() {
    for (const AIShapePtr& s : get_shapes(Direction::OUTPUT, Implementation::DL))
        if (s && s->get_value(AIShapeMap::BATCH, 1) > 1)
            throw NotImplementedError(fmt::format(
                "input '{}' has a batch of {} (shape {}): the generated network computes one sample a run, "
                "give the model a batch of 1",
                get_name(), s->get_value(AIShapeMap::BATCH), s->str()));
    return _base_optimize_add_batch_one();
}

AILayer::ComputedShapes Input::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                              const std::optional<ValueArrays>&) {
    ai_assert(input_shapes.empty(), fmt::format("Input layer {} cannot take inputs", get_name()));
    const ShapeList& outputs = get_shapes(Direction::OUTPUT, Implementation::DL);
    ai_assert(!outputs.empty(), fmt::format("Input layer {} has no output shape", get_name()));
    for (const auto& s : outputs) ai_assert(s != nullptr, fmt::format("Input layer {} has an unset output shape", get_name()));
    ComputedShapes out;
    out.output_shapes = outputs;
    return out;
}

AIFormatMap Input::compute_formats(AIGraph&, bool skip_out_formats) {
    AIFormatMap formats = get_formats();
    if (skip_out_formats) return formats;
    const std::size_t outputs = std::max<std::size_t>(1, get_shapes(Direction::OUTPUT, Implementation::DL).size());
    for (std::size_t i = 0; i < outputs; ++i) {
        const std::string key = fmt::format("out_{}", i);
        if (!formats.contains(key) || !formats.at(key)) formats.insert_or_assign(key, AIFormat::get_default_float32());
    }
    return formats;
}

AIGraph* Input::add_input_transpose(AIGraph* graph, AILayerFactory*) {
    if (graph && graph->get_successor_layers(this).empty()) return graph;
    throw NotImplementedError(
        fmt::format("layout transpose behind the network input {}", get_name()));
}

bool Input::to_add_transpose_layer(int index) const {
    const AIGraph* graph = _graph();
    if (graph == nullptr) return false;
    const auto& transposed = graph->get_original_transpose_inputs();
    return index >= 0 && static_cast<std::size_t>(index) < transposed.size() &&
           transposed[static_cast<std::size_t>(index)];
}

const LayerClassInfo Input::class_record{
    .name = "Input",
    .layer_type = AILayerType::INPUT,
    .operators = {.keras = {"InputLayer"}},
    .construct = &construct_layer<Input>,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            op_desc.set_category("core layer");
            op_desc.set_description("Declares an input of the model");
            op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
        },
    .get_keras_short_name = [](const OperatorDescriptor& op_desc) { return "layers." + op_desc.name(); },
    .bases = {&SourceLayer::class_record},
};

}  // namespace corvane
