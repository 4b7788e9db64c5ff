// What a layer class's import hook receives, one struct per model format: the importer fills
// one per operator (node, layer) and every class of that format reads the same struct, so a new
// argument is one member here and not an edit of every hook. The TFLite one is `TfliteImportCall`
// (formats/tflite/tflite_operator_walk.hpp); the ONNX and Keras ones are below.
#pragma once

#include <string>

namespace corvane {

class Context;
class CustomLayersInformation;
class Logger;
class Value;

// One node of an ONNX graph.
struct OnnxImportCall {
    Logger* logger;
    Context* context;               // the run's context (options, formats)
    const std::string& layer_name;  // the node's name
    const std::string& layer_type;  // its operator type ("Conv", "ai.onnx.ml.LinearRegressor", ...)
    // The importer's record of the node, keyed by text: "attr" (attributes by name),
    // "input_layers", "output_tensors", "model_inputs", "model_outputs", the shapes.
    const Value& layer_info;
};

// One layer of a Keras model.
struct KerasImportCall {
    Logger* logger;
    bool is_keras_3;         // made with Keras 3
    const Value& model;      // the Keras model (its layers, inputs, outputs)
    const Value& raw_layer;  // the layer to import
    const Value& inputs;     // the layer's inputs
    Context* context;
    CustomLayersInformation* custom_layers_info;  // the run's custom-layer registry
    const Value& wrapper;                    // the wrapping layer (a time-distributed one), or none
};

}  // namespace corvane
