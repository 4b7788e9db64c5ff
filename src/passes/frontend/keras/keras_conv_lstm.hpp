// Keras ConvLSTM1D / ConvLSTM2D, unrolled over their fixed number of steps into layers that have
// kernels: per step the input convolution of all four gates at once (i, f, c, o along the
// channels, as Keras lays out its kernel), the recurrent convolution of the hidden state ("same",
// stride 1, no dilation, as Keras computes it), the gate activations and the cell and hidden
// updates as element-wise layers. The importer builds what the plan says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/keras/keras_file.hpp"
#include "irs/objects/layer/ai_layer_description.hpp"
#include "passes/frontend/keras/keras_model_walk.hpp"

namespace corvane {

// An output of the plan: output `slot` of layer `layer` of the plan, or (layer -1) the Keras
// layer's operand `slot`.
struct KerasUnrolledRef {
    int layer = -1;
    int slot = 0;
};

// One layer of the plan: a Keras layer imported through its own class (`keras_class` set), or
// the IR layer `description`; `outputs` tensors.
struct KerasUnrolledLayer {
    std::string name;
    std::string keras_class;
    nlohmann::json keras_config;
    std::vector<KerasWeight> weights;
    AILayerDescription description;
    std::vector<KerasUnrolledRef> inputs;
    int outputs = 1;
    // The layer of the plan whose kept states this one writes (its name the "state_of"
    // attribute once made), or -1.
    int state_of = -1;
};

struct KerasUnrolledPlan {
    std::vector<KerasUnrolledLayer> layers;
    std::vector<KerasUnrolledRef> tensors;  // the Keras layer's tensors, in order
};

bool is_keras_conv_lstm(const std::string& class_name);

// The layers of ConvLSTM layer `node` over inputs of `input_shapes` (batch first; none when not
// known): its sequence or last hidden state, and with return_state the last hidden and cell
// states. `keras3`: the file's Keras release is 3 or later (the default recurrent activation).
// A stateful layer reads its kept states before the first step and keeps its last h and c after
// the last (given initial states count while the kept ones are all zero, as in tf.keras 2).
// InvalidModelError for arrays or a config Keras would not make; NotImplementedError ("NOT
// IMPLEMENTED: ...") naming the layer for a form not built.
KerasUnrolledPlan keras_conv_lstm_plan(const KerasLayerNode& node, const std::vector<KerasWeight>& weights,
                                       const std::vector<std::optional<std::vector<std::int64_t>>>& input_shapes,
                                       bool keras3);

}  // namespace corvane
