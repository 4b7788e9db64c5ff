// A Keras TensorFlow-operator layer (class TensorFlowOpLayer: one TensorFlow graph operation with
// its node definition, stored by Keras 2 models that call raw TensorFlow operations) as the
// layer classes' import hook sees it, and what the hook gives back.
//
// The Keras importer finds the class registered for the operation type in the custom-layer
// registry (`CustomLayersInformation::get_ai_layer`) and calls that class's
// `import_keras_tensorflow_op_layer`; it makes one layer per returned record, in order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "irs/objects/layer/ai_layer_description.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

// One input reference: output `index` of the layer named `layer` (a producer of the Keras layer,
// or a record made earlier by the same hook).
struct KerasTfOpInput {
    std::string layer;
    int index = 0;
    bool operator==(const KerasTfOpInput&) const = default;
};

struct KerasTfOpLayer {
    std::string name;  // the Keras layer's name
    std::string op;    // node_def.op, e.g. "AddV2", "Rsqrt"
    // Operand position -> the constant standing in for that operand (float32, its own dims).
    std::map<std::int64_t, NdArray> constants;
    // The integer attributes of the node definition (entries of `attr` holding "i"), e.g. the
    // strided slice's "begin_mask".
    std::map<std::string, std::int64_t> int_attrs;
    // Its boolean attributes (entries holding "b", e.g. TopKV2's "sorted") and its type attributes
    // (entries holding "type", e.g. "index_type" = "DT_INT32").
    std::map<std::string, bool> bool_attrs;
    std::map<std::string, std::string> type_attrs;
    // The first tensor input's sizes, batch first (the batch as the importer holds it).
    std::vector<std::int64_t> input_shape;
};

// A layer to make: its description and its inputs in operand order. `tensors` says which of the
// Keras layer's output tensors the layer's outputs are: tensors[s] is the tensor index of output
// s (TopKV2: {0, 1}, the values and the indices). When no record names any, output 0 of the last
// record is the layer's one tensor.
struct KerasTfOpRecord {
    AILayerDescription description;
    std::vector<KerasTfOpInput> inputs;
    std::vector<int> tensors;
};

}  // namespace corvane
