// The walk over a Keras model configuration: Sequential and Functional models, the Keras 2 and
// Keras 3 forms of a layer's inbound nodes, models nested as layers (flattened into the outer
// model, each inner layer named "<model>/<layer>"), the refusals that need no layer class (Lambda
// code, a shared TFOpLambda, dtypes other than float16, float32 and float64), and how a layer whose channels are not on the last
// axis (data_format channels_first, BatchNormalization axis 1) is imported.
#pragma once

#include <cstdint>
#include <map>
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
    // The layer whose arrays this one reads: empty for its own; a copy of a sub-model's layer
    // made for a further call of the sub-model reads those of the first call's layer.
    std::string weights_name;
    // A nested model called more than once: the operands of each call after the first, and the
    // node index the file gives its first call (1 where the model's construction is node 0).
    std::vector<std::vector<KerasOperand>> further_calls;
    int first_call_node = 0;
    // A copy made for a further call of a sub-model: its outputs are no Keras layer's outputs
    // (those are the first call's), so its index lies past every layer's of the list and pairs
    // with no layer of the reference.
    bool further_call = false;
    const std::string& weights_key() const { return weights_name.empty() ? name : weights_name; }
};

struct KerasModelGraph {
    std::string class_name;  // "Sequential" or "Functional"
    std::vector<KerasLayerNode> layers;
    std::vector<KerasTensorRef> outputs;
    std::vector<std::string> inputs;  // the InputLayers, in the model's input order
    // Layers saved under a mixed-precision dtype policy (float16 computation, float32 variables),
    // by policy name: they are imported as float32.
    std::map<std::string, std::vector<std::string>> mixed_precision;
    // Layers of dtype float16 or float64 (their variables stored so), by dtype: imported and
    // computed in float32.
    std::map<std::string, std::vector<std::string>> float_casts;
};

// Reads the structure of a model configuration ({"class_name", "config"}). A plain layer called
// more than once becomes one node per call, call k > 0 a copy named "<layer>_<k>" reading the
// first call's arrays. A layer that is a
// Sequential or Functional model is replaced by its layers, named "<model>/<layer>" (for its call
// k > 0, a copy named "<model>_<k>/<layer>" reading the same arrays): its
// InputLayers by the tensors it is called with, its outputs by those of its inner layers (a model
// that is the first layer of a Sequential model without an InputLayer keeps its own). ValueError for a
// configuration of the wrong form (the file is no sound Keras model), NotImplementedError
// naming the layer for a model this importer refuses.
KerasModelGraph walk_keras_model(const nlohmann::json& model_config);

// A layer that keeps its channels on another axis than the last, imported as a transpose that
// moves them last, the layer in its channel-last form, and a transpose that puts its output back
// in the model's own order. Permutations are full, batch axis first.
struct KerasChannelMove {
    std::vector<std::int64_t> to_last;
    std::size_t channel_axis = 1;  // where the model keeps the channels
    bool back = true;              // false: the output stays channel last (Flatten reads it so)
    nlohmann::json config;         // the layer's config in its channel-last form
};

// The axes of a BatchNormalization that normalises over two or more (as given, negative ones
// counted from the end); none for any other layer or axis.
std::optional<std::vector<std::int64_t>> keras_batch_norm_axes(const KerasLayerNode& node);

// None for a layer whose channels are last already (or whose input has no axis to move); the
// move otherwise. `input_rank` is the rank of its first input, batch included.
// NotImplementedError naming the layer when that rank is not known.
std::optional<KerasChannelMove> keras_channel_move(const KerasLayerNode& node, std::optional<std::size_t> input_rank);

// The permutation that puts an output of rank `output_rank`, made by the channel-last layer, back
// in the model's order; none for an output without spatial axes (rank 2 or less).
// NotImplementedError naming the layer when the channels' place in such an output is not known.
std::optional<std::vector<std::int64_t>> keras_channel_back(const KerasLayerNode& node, const KerasChannelMove& move,
                                                            std::size_t output_rank);

// Whether the layer computes each output element from the elements at the same place of its
// inputs (merges of equal shapes, element-by-element activations, Dropout): it gives the same
// result on any order of the axes.
bool keras_elementwise(const KerasLayerNode& node);

// A JSON value as a Value: maps, lists, int, double, text, bool, none.
Value keras_json_value(const nlohmann::json& j);

// The dtype name of a layer config's "dtype" (text or DTypePolicy record); none when absent.
std::optional<std::string> keras_dtype_name(const nlohmann::json& config);

// Whether an InputLayer of this dtype is imported as integer data (ids, raw pixels, bool flags);
// an int64 one is taken as int32 and a uint64 one as uint32, the widest integer inputs whose
// values the generated code's casts read.
bool keras_integer_input_dtype(const std::string& dtype);

}  // namespace corvane
