// The TensorFlow functions a Keras 2 TFOpLambda layer may name that this importer maps onto
// built layer classes: arithmetic onto Eltwise, activations onto NonLinearity, reductions onto
// Reduce, and the shape functions onto the Keras layers of the same meaning (Reshape,
// Concatenate, Permute). Keras 2 stores every argument but the first under its parameter name in
// the call's keyword arguments; an argument form outside the table is refused by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/keras/keras_file.hpp"
#include "irs/objects/layer/ai_layer_description.hpp"
#include "utilities/nd_array.hpp"
#include "passes/frontend/keras/keras_model_walk.hpp"

namespace corvane {

// The layer an argument-free function stands for (arithmetic or activation); none for another.
std::optional<AILayerDescription> tf_op_lambda_layer(const std::string& function);

// Whether the table holds the function.
bool tf_op_lambda_known(const std::string& function);

// The operands (indices into `node.operands`) that are the layer's inputs, in call order: tensors
// and constants for arithmetic, the tensors alone for the others (their other arguments are
// attributes). NotImplementedError naming the layer for an argument the table does not take.
std::vector<std::size_t> tf_op_lambda_inputs(const KerasLayerNode& node,
                                             const std::string& function);

// What a call becomes once its inputs' shapes (batch first; none when not known) are known.
struct TfOpLambdaPlan {
    std::vector<AILayerDescription> layers;  // made here
    std::string keras_class;                 // or the built-in Keras layer of this class and config
    nlohmann::json keras_config;
    bool pass_through = false;  // no layer: its readers take its input (a cast to float32)
    std::size_t tensors = 1;    // the Keras tensors of the call: the last layer's first outputs
    std::vector<NdArray> constants;  // inputs of the layer after the fed operands, int32 or float32
    std::vector<KerasWeight> keras_weights;  // the weights of the built-in Keras layer
    std::size_t lead = 0;  // the first `lead` layers read the first input alone, the next one all inputs
    std::vector<AILayerDescription> tensor_steps;  // a step after each of the call's tensors (named)
    bool scalar = false;  // the call's tensor is a scalar, held as one element
    std::vector<std::vector<AILayerDescription>> input_steps;  // steps of input k alone, before the layers
};

// A reshape to `out` (the batch axis its first) with its output shape, as the importer's own
// chains add one.
AILayerDescription keras_reshape_step(const std::string& name, const std::vector<std::int64_t>& out);

TfOpLambdaPlan tf_op_lambda_plan(
    const KerasLayerNode& node, const std::string& function,
    const std::vector<std::optional<std::vector<std::int64_t>>>& input_shapes);

}  // namespace corvane
