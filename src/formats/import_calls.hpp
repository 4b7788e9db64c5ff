// What a layer class's import hook receives, one struct per model format: the importer fills
// one per operator (node, layer) and every class of that format reads the same struct, so a new
// argument is one member here and not an edit of every hook. The TFLite one is `TfliteImportCall`
// (formats/tflite/tflite_operator_walk.hpp); the ONNX and Keras ones are below.
#pragma once

#include <memory>
#include <string>

#include "core/value.hpp"

namespace corvane {

class AIFormat;
class Context;

using OnnxPortFormats = OrderedMap<std::string, std::shared_ptr<const AIFormat>>;

// The formats of a call that states none (a hook's unit test).
inline const OnnxPortFormats& no_onnx_port_formats() {
    static const OnnxPortFormats none;
    return none;
}
class CustomLayersInformation;
class Logger;
class Value;

// One node of an ONNX graph. Its hook returns the layers in chain order: the first takes the
// node's inputs, each later one the output before it; a record's attribute "chain_inputs" (list
// of node input positions) names the inputs it reads instead (a later record: after the previous
// output), and the importer removes it.
struct OnnxImportCall {
    Logger* logger;
    Context* context;               // the run's context (options, formats)
    const std::string& layer_name;  // the node's name
    const std::string& layer_type;  // its operator type ("Conv", "ai.onnx.ml.LinearRegressor", ...)
    // The importer's record of the node, keyed by text:
    //   "attr"           attribute name -> value: int, double, text (a STRING attribute),
    //                    list of int / double / text, an NdArray (a TENSOR attribute)
    //   "model_opsets"   operator-set domain ("" for the default one) -> version (int)
    //   "inp_shapes"     per input, its shape in ONNX order (list of int; none when unknown)
    //   "input_layers"   the node's input tensor names, in order ("" for an omitted optional one)
    //   "output_tensors" output tensor name -> its shape in ONNX order (list of int)
    //   "output_positions" the position among the node's outputs of each named one (list of int)
    //   "model_inputs"   the graph's input tensor names;  "model_outputs" its output names
    const Value& layer_info;
    // Port key ("in_0", "in_1", ..., "out_0", ...) -> the tensor's format, from the element
    // types the model states; a hook copies what it hands on, it never changes this map.
    const OnnxPortFormats& formats = no_onnx_port_formats();
};

// One layer of a Keras model (passes/frontend/keras_importer.cpp fills it; a hook reads
// `raw_layer` through formats/keras/keras_layer_view.hpp).
//   raw_layer  a map: "class_name" (text), "name" (text), "config" (the layer's config record:
//              maps, lists, int, double, text, bool, none as the JSON holds them), "weights"
//              (list of float32 NdArray in the file's weight order), "weight_names" (list of
//              text, the same order), "input_shapes" (per input, its shape as a list of int, batch
//              first and batch 1; none when not known), "activation" (the config's activation
//              name, or none)
//   inputs     list of the producer layers' Keras names, in the layer's input order
//   model      a map: "class_name" ("Sequential", "Functional"), "config" (the model config),
//              "keras_version" (text), "backend" (text: the .h5 root's backend, empty when none)
// A hook returns the layers in chain order (the first takes the inputs, the last gives the
// Keras layer's output); an empty list means no layer (its readers take its first input). The
// importer sets name (the Keras name on the first, the hook's name or "<name>_<k>" on the
// others), original_layer_type (the Keras class), original_id (the layer's index in the
// configuration) and corresponding_name; an "out_0" format missing is float32.
struct KerasImportCall {
    Logger* logger;
    bool is_keras_3;         // made with Keras 3 (major of keras_version >= 3)
    const Value& model;      // the Keras model (above)
    const Value& raw_layer;  // the layer to import (above)
    const Value& inputs;     // the layer's inputs (above)
    Context* context;
    CustomLayersInformation* custom_layers_info;  // the run's custom-layer registry (may be null)
    const Value& wrapper;                    // the wrapping layer (a time-distributed one), or none
};

}  // namespace corvane
