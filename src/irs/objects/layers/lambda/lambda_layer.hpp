// LambdaLayer: the record of the Keras Lambda layer. It makes no layer: a Lambda holds Python
// code stored in the model, which this tool never runs (the Keras model walk refuses the layer
// by name before any layer is built). The record answers the class-level hooks: the operator
// name, the description the supported-operators report prints, empty custom-object tables.
#pragma once

#include <string>

#include "irs/objects/layer/layer_class_info.hpp"

namespace corvane {

class OperatorDescriptor;

struct LambdaLayer {
    static void get_description(OperatorDescriptor& op_desc);
    // "layers.Lambda" / "layers.TFOpLambda"; AssertionError for another name.
    static std::string get_keras_short_name(const OperatorDescriptor& op_desc);

    static const LayerClassInfo class_record;
};

}  // namespace corvane
