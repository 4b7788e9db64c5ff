#include "passes/frontend/keras/keras_tf_op_lambda.hpp"

#include <map>

#include "irs/helpers/shape_utils.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

std::optional<AILayerDescription> tf_op_lambda_layer(const std::string& function) {
    static const std::map<std::string, std::string> eltwise = {
        {"__operators__.add", "add"}, {"math.add", "add"},     {"math.subtract", "sub"},
        {"math.multiply", "mul"},     {"math.maximum", "max"}, {"math.minimum", "min"},
    };
    static const std::map<std::string, std::string> activation = {
        {"nn.relu", "relu"}, {"nn.relu6", "relu6"}, {"math.sigmoid", "sigmoid"}, {"math.tanh", "tanh"},
    };
    AILayerDescription d;
    d.attributes = std::make_shared<ValueMap>();
    if (const auto it = eltwise.find(function); it != eltwise.end()) {
        d.layer_type = AILayerType::ELTWISE;
        d.attributes->insert_or_assign("operation", Value(it->second));
        return d;
    }
    if (const auto it = activation.find(function); it != activation.end()) {
        d.layer_type = AILayerType::NON_LINEARITY;
        d.attributes->insert_or_assign("nonlinearity", Value(shape_utils::NL_MAP.get(it->second)));
        // relu6 is relu bounded at a float32 6, as the activation import writes it.
        if (it->second == "relu6")
            d.attributes->insert_or_assign("max_value",
                                           Value(std::make_shared<NdArray>(NdArray::scalar(6.0, DType::Float32))));
        return d;
    }
    return std::nullopt;
}

}  // namespace corvane
