#include "irs/objects/layers/identity/identity.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"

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
    if (AIGraph* own = get_graph()) graph = own;
    if (!graph) return false;
    for (const auto& [layer, order] : graph->get_output_layers())
        if (layer.get() == this && order == 0) return false;
    return true;
}

bool Identity::_can_be_optimized_rebuild_conversion() const {
    const AIFormat& in = *get_format(has_format("c_in_0") ? "c_in_0" : "in_0");
    const AIFormat& out = *get_format(has_format("c_out_0") ? "c_out_0" : "out_0");
    return !(in == out);
}

bool Identity::_optimize_rebuild_conversion(AILayerFactory& nuboveth) {
    AIGraph* graph = get_graph();
    if (!graph) throw AssertionError(fmt::format("Identity {} belongs to no graph: nothing to replace", get_name()));
    AILayerDescription d;
    d.name = get_name();
    d.layer_type = AILayerType::CONVERSION;
    d.original_layer_type = get_original_layer_type();
    d.original_id = get_original_id();
    d.attributes = std::make_shared<ValueMap>();
    ConversionLayer::mark_inserted_rounding(*d.attributes, *get_format(has_format("c_in_0") ? "c_in_0" : "in_0"),
                                            *get_format(has_format("c_out_0") ? "c_out_0" : "out_0"), _context());
    d.formats = get_formats();
    d.shapes = get_all_shapes();
    const AILayerPtr conversion = nuboveth.create_layer(std::move(d));
    graph->replace_layer(this, conversion);
    return true;
}

namespace {

bool check_rebuild(AILayer& layer, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
    return dynamic_cast<Identity&>(layer)._can_be_optimized_rebuild_conversion();
}

bool apply_rebuild(AILayer& layer, AIGraph*, AILayerFactory* factory, AILayer*) {
    if (!factory) throw AssertionError(fmt::format("Identity {}: rebuilding a conversion needs the layer factory", layer.get_name()));
    return dynamic_cast<Identity&>(layer)._optimize_rebuild_conversion(*factory);
}

}  // namespace

std::vector<AILayerDescription> Identity::import_onnx_layer(const OnnxImportCall&) {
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
    .rewrites = {{RewriteKind::VIBULETH, &check_rebuild, &apply_rebuild}},
    .bases = {&InPlaceLayer::class_record},
};

}  // namespace corvane
