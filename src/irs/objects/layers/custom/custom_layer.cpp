/*
 * Turns a Keras class that the user implements in C into a layer of the network. The class record
 * registers the described classes that have a "c" key; import_keras_layer checks the description
 * and keeps the class name and the declared shape as attributes, and the other methods work from
 * these without reading the description again. A faulty description is refused at import, an
 * unsupported number of inputs only when the shapes are computed.
 */
#include "irs/objects/layers/custom/custom_layer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// Applied before the base constructor sees the description, so the type is CUSTOM whatever the
// caller put there.
AILayerDescription as_custom(AILayerDescription d) {
    d.layer_type = AILayerType::CUSTOM;
    return d;
}

// "output_shapes" as one shape without the batch: [d, ...] or [[d, ...]] (one output).
std::vector<std::int64_t> declared_shape(const nlohmann::ordered_json& v, const std::string& cls) {
    const nlohmann::ordered_json* s = &v;
    if (s->is_array() && s->size() == 1 && (*s)[0].is_array()) s = &(*s)[0];
    std::vector<std::int64_t> out;
    if (s->is_array() && !s->empty())
        for (const auto& d : *s)
            if (d.is_number_integer() && d.get<std::int64_t>() > 0) out.push_back(d.get<std::int64_t>());
    // Sizes that are not positive integers were skipped above, and the count shows it: [[16, 8]]
    // is unwrapped and gives {16, 8}, while [16, 0] gives one size out of two and is refused. An
    // empty list, a bare number or two shapes such as [[4], [5]] leave nothing and are refused
    // too.
    if (out.empty() || out.size() != s->size())
        throw InvalidCustomLayerImplementation(fmt::format(
            "custom layer {}: \"output_shapes\" must be one shape of positive sizes without the batch, not {}", cls,
            v.dump()));
    return out;
}

}  // namespace

Custom::Custom(AILayerDescription description)
    : AILayer(as_custom(std::move(description)), {"custom_class", "output_shape"}, std::vector<std::string>{}) {}

std::string Custom::custom_class() const { return get_attribute("custom_class").as_string(); }

std::string Custom::forward_function() const {
    return CustomLayersInformation::C_FUNCTIONS_PREFIX().at("forward") + custom_class();
}

AILayer::ComputedShapes Custom::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                               const std::optional<ValueArrays>&) {
    if (input_shapes.size() != 1 || !input_shapes[0])
        throw NotImplementedError(
            fmt::format("custom layer {}: {} inputs (one supported)", get_name(), input_shapes.size()));
    ComputedShapes out;
    out.input_shapes = input_shapes;
    const Value declared = get_attribute("output_shape", Value());
    std::vector<std::int64_t> sizes;
    if (declared.is_list())
        for (const Value& d : declared.as_list()) sizes.push_back(d.as_int());
    else if (declared.is_array())
        sizes = declared.as_array()->to_int64s();
    // No sizes means that the description declared no shape.
    if (sizes.empty()) {
        out.output_shapes = input_shapes;
        return out;
    }
    // The declared sizes leave out the batch, so a 1 goes in front: {16, 16, 8} becomes 1 x 16 x
    // 16 x 8 and takes the axis labels of a four-axis input, while {10} becomes 1 x 10 and gets a
    // newly built two-axis map behind that same input.
    ShapeValues dims{1};
    for (std::int64_t d : sizes) dims.push_back(d);
    const AIShape& in = *input_shapes[0];
    // The input's axes when the ranks agree, so that a channels-last layout stays one.
    const bool same_rank = in.get_shape_map().size() == dims.size();
    out.output_shapes = {std::make_shared<AIShape>(
        dims, same_rank ? in.get_shape_map() : AIShape::build_shape_map(true, true, dims.size()))};
    return out;
}

void Custom::check_c_implementation(const OptimizationObjective*, Context*) {
    set_all_float();
    _set_c_activation_shapes();
}

// The forward function stands twice: as the layer's own forward call and as the user function that
// the layer needs.
std::vector<std::string> Custom::get_c_functions() const {
    return {"custom", forward_function(), "custom", forward_function()};
}

std::vector<AILayerDescription> Custom::import_keras_layer(const KerasImportCall& call) {
    const KerasLayerRecord layer(call.raw_layer, call.is_keras_3);
    const ValueMap& raw = call.raw_layer.as_map();
    const std::string cls = raw.contains("declared_class_name") && raw.at("declared_class_name").is_string()
                                ? raw.at("declared_class_name").as_string()
                                : layer.class_name();
    const CustomLayerDescriptions* held = call.custom_layers_info ? &call.custom_layers_info->get_user_custom_objects() : nullptr;
    // The tests run in this order because each one makes the next lookup valid.
    if (held == nullptr || !held->contains(cls) || !held->at(cls)->contains("c"))
        throw InvalidCustomLayerImplementation(
            fmt::format("{}: the custom-layer description declares no C file for the class {}", layer.where(), cls));
    const nlohmann::ordered_json& desc = *held->at(cls);
    // The name becomes part of a C identifier, so "My-Layer" is refused; a leading digit passes,
    // as the prefix stands before it.
    for (char c : cls)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
            throw InvalidCustomLayerImplementation(
                fmt::format("{}: the class name {} cannot name a C function", layer.where(), cls));
    AILayerDescription d;
    d.name = layer.name();
    d.layer_type = AILayerType::CUSTOM;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("custom_class", Value(cls));
    std::vector<std::int64_t> shape;
    if (desc.contains("output_shapes")) shape = declared_shape(desc["output_shapes"], cls);
    // Written even when it is empty: the constructor names this attribute, and compute_shapes
    // reads the empty list as "shaped like the input".
    d.attributes->insert_or_assign("output_shape", Value(shape));
    return {d};
}

const LayerClassInfo Custom::class_record{
    .name = "Custom",
    .layer_type = AILayerType::CUSTOM,
    .operators = {.keras = {"Custom"}},
    .construct = &construct_layer<Custom>,
    .import_keras_layer = &Custom::import_keras_layer,
    // A user class described with C code is imported as this class.
    .add_supported_keras_custom_objects =
        [](CustomLayersInformation* info, const std::string&, bool, Context*, Logger*) {
            if (info == nullptr) return;
            for (const auto& [cls, desc] : info->get_user_custom_objects())
                if (desc->contains("c")) info->add_keras_custom_object(cls, Value(std::string("Custom")));
        },
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = [](OperatorDescriptor& op_desc) { op_desc.set_not_supported(); },
    .bases = {&ComputationLayer::class_record},
};

}  // namespace corvane
