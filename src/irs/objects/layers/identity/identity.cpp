#include "irs/objects/layers/identity/identity.hpp"

#include "irs/objects/ai_graph.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "passes/ai_pass_type.hpp"

namespace corvane {

namespace {

AILayerDescription as_identity(AILayerDescription d) {
    d.layer_type = AILayerType::IDENTITY;
    return d;
}

}  // namespace

Identity::Identity(AILayerDescription description) : AILayer(as_identity(std::move(description)), {}, ValueMap{}) {}

AILayer::ComputedShapes Identity::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                 const std::optional<ValueArrays>& input_values) {
    ComputedShapes out;
    out.output_shapes = input_shapes;
    out.output_values = input_values;
    return out;
}

bool Identity::to_be_removed(AIGraph* graph) const {
    if (!graph) return false;
    for (const auto& [layer, order] : graph->get_output_layers())
        if (layer.get() == this && order == 0) return false;
    return true;
}

std::vector<AILayerDescription> Identity::import_onnx_layer(Logger*, const std::string&, const std::string&,
                                                            const Value&) {
    AILayerDescription d;
    d.layer_type = AILayerType::IDENTITY;
    d.attributes = std::make_shared<ValueMap>();
    return {d};
}

void Identity::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("Identity layer");
    op_desc.set_description(
        "This layer should be used as a placeholder when no operation is to be performed.The layer just returns its "
        "inputs argument as output.");
}

const LayerClassInfo Identity::class_record{
    .name = "Identity",
    .layer_type = AILayerType::IDENTITY,
    .operators = {.onnx = {"Identity"}},
    .construct = &construct_layer<Identity>,
    .import_onnx_layer = &Identity::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &Identity::get_description,
    .rewrites = {pending_rewrite(AIPassType::VIBULETH)},
    .bases = {&InPlaceLayer::class_record},
};

}  // namespace corvane
