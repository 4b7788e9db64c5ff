#include "irs/objects/layers/scaler/scaler.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"
#include "irs/objects/operator_descriptor.hpp"

namespace corvane {

namespace {

AILayerDescription as_scaler(AILayerDescription d) {
    d.layer_type = AILayerType::SCALER;
    return d;
}

std::vector<float> per_feature(const AILayer& layer, const char* name, float fallback, std::int64_t features) {
    const Value v = layer.get_attribute(name, Value());
    std::vector<float> values;
    if (v.is_none()) return std::vector<float>(static_cast<std::size_t>(features), fallback);
    if (v.is_list()) {
        for (const Value& x : v.as_list()) values.push_back(static_cast<float>(x.as_double()));
    } else {
        values.push_back(static_cast<float>(v.as_double()));
    }
    if (values.size() == 1) return std::vector<float>(static_cast<std::size_t>(features), values.front());
    if (static_cast<std::int64_t>(values.size()) != features)
        throw InvalidModelError(fmt::format("Scaler {}: {} {} values for {} features", layer.get_name(), values.size(),
                                            name, features));
    return values;
}

}  // namespace

Scaler::Scaler(AILayerDescription description)
    : AILayer(as_scaler(std::move(description)), {}, std::vector<std::string>{"offset", "scale"}) {}

std::vector<float> Scaler::offsets(std::int64_t features) const { return per_feature(*this, "offset", 0.0f, features); }
std::vector<float> Scaler::scales(std::int64_t features) const { return per_feature(*this, "scale", 1.0f, features); }

std::optional<ValueMap> Scaler::_get_complexity(const ShapeList& in_shapes, const ShapeList&) {
    if (in_shapes.empty() || !in_shapes.front()) return std::nullopt;
    return _to_complexity(2 * in_shapes.front()->get_sample_size());
}

AILayer::ComputedShapes Scaler::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                               const std::optional<ValueArrays>&) {
    if (input_shapes.size() != 1 || !input_shapes.front())
        throw AssertionError(fmt::format("Scaler {} has {} input shapes, one expected", get_name(), input_shapes.size()));
    const std::int64_t features = input_shapes.front()->get_sample_size();
    (void)offsets(features);  // refuses a count that fits no feature before anything is built
    (void)scales(features);
    ComputedShapes out;
    out.input_shapes = input_shapes;
    out.output_shapes = {std::make_shared<AIShape>(*input_shapes.front())};
    return out;
}

void Scaler::check_c_implementation(const OptimizationObjective*, Context*) {
    throw NotImplementedError(fmt::format("Scaler {}: it runs as an element-wise sum and product, and the rewrite "
                                          "into them did not run",
                                          get_name()));
}

std::vector<std::string> Scaler::get_c_functions() const {
    throw NotImplementedError(fmt::format("C kernel of Scaler {}: it runs as an element-wise sum and product", get_name()));
}

std::vector<AILayerDescription> Scaler::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = onnx_node_attributes(call);
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::SCALER;
    d.attributes = std::make_shared<ValueMap>();
    for (const char* name : {"scale", "offset"})
        if (attr.contains(name)) d.attributes->insert_or_assign(name, attr.at(name));
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    return {std::move(d)};
}

const LayerClassInfo Scaler::class_record{
    .name = "Scaler",
    .layer_type = AILayerType::SCALER,
    .operators = {{}, {"Scaler"}, {}},
    .construct = &construct_layer<Scaler>,
    .import_onnx_layer = &Scaler::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            if (op_desc.toolbox() != DLFramework::ONNX) return;
            op_desc.set_category("onnx.ml");
            op_desc.set_description("Compute the Scale and Offset of input tensor");
            op_desc.set_output_data_types("float");
            op_desc.add_notes(std::vector<std::string>{
                "used to support for example the skit-learn algo:",
                "* Gradient Boosting for classification. (sklearn.ensemble.GradientBoostingClassifier)",
                "* Transform features by scaling each feature to a given range. (sklearn.preprocessing.MinMaxScaler)",
                "* Standardize features by removing the mean and scaling to unit variance. "
                "(sklearn.preprocessing.StandardScaler)",
                "* Scale features using statistics that are robust to outliers. (sklearn.preprocessing.RobustScaler)",
                "* Scale each feature by its maximum absolute value. (sklearn.preprocessing.MaxAbsScaler)"});
        },
    .rewrites = {{RewriteKind::OPT_SCALER, &Scaler::can_split_scaler, &Scaler::split_scaler}},
    .bases = {&ComputationLayer::class_record},
};

}  // namespace corvane
