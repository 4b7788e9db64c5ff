// What a run knows of the models it merges ("generate.merge") and of its out-of-distribution
// detector ("generate.ood"). Held by the run's container (ai_intermediate_representation.hpp).
#pragma once

#include <any>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/objects/ai_shape.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/dtype.hpp"

namespace corvane {

class AIGraph;
class AILayer;
class AINetwork;
class InputOutput;

// The models' input and output shapes as the merge pass found them: per model, one shape per
// input (in the order of its graph's head layers) and one per output (in the model's own order).
struct MergeShapes {
    std::vector<std::vector<AIShape>> input_shapes;
    std::vector<std::vector<AIShape>> output_shapes;
};

// The models' input and output element types: per model, one entry per input and per output in
// the model's own order; no value where the model's type name is not a known element type.
struct MergeFormats {
    std::vector<std::vector<std::optional<DType>>> inputs_format;
    std::vector<std::vector<std::optional<DType>>> outputs_format;
};

// One edge the merge added between two models: the producing layer and the consuming layer.
struct MergeLayerRecord {
    std::shared_ptr<AILayer> output_layer;
    std::shared_ptr<AILayer> input_layer;
};

// A model of a merge held in memory rather than in a file (a model cut from another, for
// instance): the class name its importer recognises ("Model" for TFLite, "Functional" or
// "Sequential" for Keras, "ModelProto" for ONNX), the model's own name (Keras), and the object
// (for TFLite a std::shared_ptr<const TfliteModel>).
struct MergeModelObject {
    std::string class_name;
    std::string name;
    std::any model;
};

// Description of the merging of several models ("generate.merge").
struct MergeInfo {
    std::vector<std::string> net_types;  // one model kind per model: "onnx", "tflite", ... ("" while none)
    // The models of the merge in order: model file paths (entry 0 also describes the main network).
    nlohmann::ordered_json merge_models = nlohmann::ordered_json::array();
    // The entries of merge_models held in memory, by index (their merge_models entry is null).
    std::map<std::size_t, MergeModelObject> merge_objects;
    // Per model, its imported network; unset until the first importer of the run, then one entry
    // per model, null while no importer has taken the model.
    std::optional<std::vector<std::shared_ptr<AINetwork>>> merge_nets;
    // Per model: whether its imported graph is channel-last; whether a Keras file is Keras 3.
    std::vector<std::optional<bool>> channel_last_models;
    std::vector<std::optional<bool>> is_keras_3;
    // The model the importers considered last.
    std::optional<std::size_t> importer_index;
    // Per model of the chain, in order, the validation data its run left (the merged-model
    // runner fills them); and the chain's final outputs, each a record {"Output_model": the
    // model's position, "Output_layer": the output's position among that model's outputs}.
    std::vector<std::shared_ptr<InputOutput>> merge_input_output_data;
    nlohmann::ordered_json merge_outputs = nlohmann::ordered_json::array();

    // The merge description (JsonMergeInterpreter reads it from the --conf file). Records are
    // {"Input_model": model index, "Input_layer": position among that model's head layers}.
    // merge_inputs: the merged model's inputs in order; an entry is one record (an input that
    // stays) or a list of records (one shared input: the first stays, the others are fed by it).
    nlohmann::ordered_json merge_inputs = nlohmann::ordered_json::array();
    // merge_connections: per connection [output record, input record]: the producer's output
    // feeds the consumer's input.
    nlohmann::ordered_json merge_connections = nlohmann::ordered_json::array();

    // Written by the merge pass, read by the validation of merged models.
    std::optional<MergeShapes> merge_shapes;
    std::vector<std::shared_ptr<AIGraph>> merge_graphs;  // each model's own graph, by model index
    std::optional<MergeFormats> merge_formats;
    std::vector<MergeLayerRecord> merge_layers;  // the edges added between models, in order

    // A run merges models when the list holds any.
    bool empty() const { return merge_models.empty(); }
};

// Description of the out-of-distribution detector ("generate.ood").
struct OodInfo {
    double threshold = 0.0;
    nlohmann::ordered_json metrics_ood = nlohmann::ordered_json::object();
    // The test material that chooses the threshold: "npz" (the user's file), "nGroups" (how many
    // classifiers take part), "BCList" (the classifiers' model files, models 1.. of the run).
    nlohmann::ordered_json train_bcs_info = nlohmann::ordered_json::object();
    // The held-out samples, samples first, as the classifiers take them: the test samples choose
    // the threshold; the validation samples only get decisions.
    std::optional<NdArray> x_test_ind, x_test_ood;
    struct ValidationSet {
        std::optional<NdArray> inputs_bcs_ind, inputs_bcs_ood;
        // One entry per validation sample, in-distribution first: [true] when the sample's highest
        // classifier score is above the threshold.
        nlohmann::ordered_json m_output_1 = nlohmann::ordered_json::array();
    } validation_set;
    // Per model index: whether the model is a Keras 3 model; whether model 1 was cut from model 0.
    std::vector<std::optional<bool>> is_keras_3;
    bool cut_model = false;
};

}  // namespace corvane
