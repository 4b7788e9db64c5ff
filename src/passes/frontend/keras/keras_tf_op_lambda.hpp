// The TensorFlow functions a Keras 2 TFOpLambda layer may name that this importer maps onto
// built layer classes: arithmetic onto Eltwise, activations onto NonLinearity. The layer's
// tensors and constants are its inputs in call order; any other function is refused by name.
#pragma once

#include <optional>
#include <string>

#include "irs/objects/layer/ai_layer_description.hpp"

namespace corvane {

// The layer a function stands for; none for a function outside the table.
std::optional<AILayerDescription> tf_op_lambda_layer(const std::string& function);

}  // namespace corvane
