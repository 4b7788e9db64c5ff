// The walk over a Keras model configuration: Sequential and Functional models, the Keras 2 and
// Keras 3 forms of a layer's inbound nodes, and the refusals that need no layer class (Lambda
// code, nested models, shared layers, channels_first, non-float32 dtypes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/value.hpp"

namespace corvane {

// A tensor of the model: the output `tensor` of call `node` of layer `layer`.
struct KerasTensorRef {
    std::string layer;
    int node = 0;
    int tensor = 0;
    // Keras 3 states each input's shape (batch first; none for an unknown size).
    std::optional<std::vector<std::optional<std::int64_t>>> shape;
};

// One operand of a layer call, in call order: a tensor, or a constant (a TFOpLambda's scalar).
struct KerasOperand {
    std::optional<KerasTensorRef> tensor;
    nlohmann::json constant;
    std::string keyword;  // the keyword it was passed under ("y"), empty for a positional one
};

struct KerasLayerNode {
    std::size_t index = 0;  // position in the configuration's layer list
    std::string class_name;
    std::string declared_class_name;  // the user class a custom object replaced
    std::string name;
    nlohmann::json config;  // the layer's own config record
    std::vector<KerasOperand> operands;
};

struct KerasModelGraph {
    std::string class_name;  // "Sequential" or "Functional"
    std::vector<KerasLayerNode> layers;
    std::vector<KerasTensorRef> outputs;
};

// Reads the structure of a model configuration ({"class_name", "config"}). ValueError for a
// configuration of the wrong form (the file is no sound Keras model), NotImplementedError
// naming the layer for a model this importer refuses.
KerasModelGraph walk_keras_model(const nlohmann::json& model_config);

// A JSON value as a Value: maps, lists, int, double, text, bool, none.
Value keras_json_value(const nlohmann::json& j);

// The dtype name of a layer config's "dtype" (text or DTypePolicy record); none when absent.
std::optional<std::string> keras_dtype_name(const nlohmann::json& config);

}  // namespace corvane
