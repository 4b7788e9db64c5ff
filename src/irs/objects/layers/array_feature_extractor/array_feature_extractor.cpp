#include "irs/objects/layers/array_feature_extractor/array_feature_extractor.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/gather/gather.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

AILayerDescription as_feature_extractor(AILayerDescription d) {
    d.layer_type = AILayerType::ARRAYFEATUREEXTRACTOR;
    return d;
}

}  // namespace

ArrayFeatureExtractor::ArrayFeatureExtractor(AILayerDescription description)
    : AILayer(as_feature_extractor(std::move(description)), {}, std::vector<std::string>{"indices_rank"}) {}

void ArrayFeatureExtractor::check_indices(const NdArray& indices, std::int64_t size) const {
    for (std::int64_t i : indices.to_int64s())
        if (i < 0 || i >= size)
            throw InvalidModelError(fmt::format("ArrayFeatureExtractor {}: index {} is outside the {} elements of the "
                                                "data's last axis", get_name(), i, size));
}

AILayer::ComputedShapes ArrayFeatureExtractor::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                              const std::optional<ValueArrays>& input_values) {
    const AIShape& data = *input_shapes.at(0);
    const AIShape& indices = *input_shapes.at(1);
    ComputedShapes out;
    if (data.get_values().empty()) throw IndexError(fmt::format("ArrayFeatureExtractor {}: data without axes", get_name()));
    if (input_values && input_values->size() > 1 && (*input_values)[1])
        check_indices(*(*input_values)[1], data.get_values().back());
    ShapeValues sizes = data.get_values();
    std::int64_t count = 1;
    for (std::int64_t v : model_indices_sizes(*this, indices)) count *= v;
    sizes.back() = count;
    out.output_shapes.push_back(std::make_shared<AIShape>(sizes, data.get_shape_map()));
    return out;
}

bool ArrayFeatureExtractor::_optimize_add_batch_one() { return indexed_add_batch_one(*this, {1}); }

void ArrayFeatureExtractor::check_c_implementation(const OptimizationObjective*, Context*) {
    // Decided before a C format or shape is written: a refusal leaves none.
    const AIGraph* graph = _graph();
    const AILayer* producer = nullptr;
    if (graph)
        for (const auto& [p, order] : graph->get_predecessor_layers_with_ports(this))
            if (order.second == 1) producer = p.get();
    if (!producer || producer->get_type_enum() != AILayerType::PLACEHOLDER || producer->get_params().empty())
        throw NotImplementedError(fmt::format("ArrayFeatureExtractor {}: indices that are not a constant of the model",
                                              get_name()));
    const ShapeList& ins = get_shapes(Direction::INPUT);
    check_indices(*producer->get_params()[0]->at("values").as_array(), ins.at(0)->get_values().back());
    check_indexed_formats(*this, 0, {1});
    if (!get_format("in_0")->is_float())
        throw NotImplementedError(fmt::format("ArrayFeatureExtractor {}: data of format {} (float32 only)", get_name(),
                                              get_format("in_0")->str()));
    _keep_original_formats();
    _set_c_activation_shapes();
}

std::vector<std::string> ArrayFeatureExtractor::get_c_functions() const {
    return {"arrayfeatureextractor", "forward_arrayfeatureextractor", "arrayfeatureextractor", CConf::object().dump()};
}

std::pair<std::vector<std::string>, std::vector<CConf>> ArrayFeatureExtractor::render_layer_params(const CConf&) {
    return {{}, {}};
}

std::vector<AILayerDescription> ArrayFeatureExtractor::import_onnx_layer(const OnnxImportCall& call) {
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::ARRAYFEATUREEXTRACTOR;
    d.attributes = std::make_shared<ValueMap>();
    d.formats.insert_or_assign("in_0", AIFormat::get_default_float32());
    d.formats.insert_or_assign("in_1", std::make_shared<AIFormat>(AIFormatType::SIGNED, 32));
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    return {d};
}

void ArrayFeatureExtractor::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("onnx.ml");
    op_desc.set_description("Select elements of the input tensor besed of the indices passed");
    if (op_desc.toolbox() != DLFramework::ONNX) return;
    op_desc.set_input_data_types(std::vector<std::string>{"float32"});
    op_desc.add_notes(std::vector<std::string>{"used to support for example the skit-learn algo:",
                                               "* Nu-Support Vector Classification (sklearn.svm.NuSVC)",
                                               "* C-Support Vector Classification. (sklearn.svm.SVC)",
                                               "* A random forest classifier (sklearn.ensemble.RandomForestClassifier)",
                                               "* ..."});
}

const LayerClassInfo ArrayFeatureExtractor::class_record{
    .name = "ArrayFeatureExtractor",
    .layer_type = AILayerType::ARRAYFEATUREEXTRACTOR,
    .operators = {.onnx = {"ArrayFeatureExtractor"}},
    .construct = &construct_layer<ArrayFeatureExtractor>,
    .import_onnx_layer = &ArrayFeatureExtractor::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &ArrayFeatureExtractor::get_description,
    .bases = {&ComputationLayer::class_record},
};

}  // namespace corvane
