// The readers of Keras model files: a Keras 2 or Keras 3 HDF5 file (.h5, .hdf5) and a Keras 3 or 2.12-2.15
// zip archive (.keras). Both give the model configuration (JSON), the Keras version and each
// layer's weight arrays in the file's weight order.
//
// HDF5 layout: root attributes `model_config` (JSON text) and `keras_version`; the weights in the
// group `model_weights`, one subgroup per layer named in its `layer_names` attribute, each with a
// `weight_names` attribute whose entries are dataset paths below that subgroup.
//
// .keras layout: members `config.json`, `metadata.json` (`keras_version`) and `model.weights.h5`.
// The weights file holds the arrays of layer L at `layers/<snake_case(class of L)>[_k]/vars/<i>`,
// i = 0, 1, ... in the layer's weight order, where k counts the earlier layers of the same class in
// the model's layer list (the first has no suffix, the second "_1", ...). A Functional model
// counts its InputLayers in the list, a Sequential one does not (its InputLayer is no layer of the
// model). The names in the weights file are those object names, not the layers' own names: a
// layer named "fc1" of class Dense is "layers/dense" when it is the model's first Dense.
// A layer's own variables sit in its vars; those of a layer it holds sit below its group under
// the attribute's name, each with its own vars: an LSTM, GRU or SimpleRNN keeps its arrays in
// "<group>/cell/vars" (its own vars empty), a Bidirectional layer in
// "<group>/forward_layer/cell/vars" and "<group>/backward_layer/cell/vars", a TimeDistributed
// layer in "<group>/layer/vars". They come in that order after the layer's own, named by their
// path below the layer's group ("forward_layer/cell/vars/0").
// Keras 2.12-2.15 archives keep the layers under `_layer_checkpoint_dependencies` instead, a
// nested model's below its group's own; there each layer with weights takes two names of its
// class's count, only the first saved (a Sequential model's second Dense with weights is
// "dense_2"), and every layer reached has a group, empty when it has no weights. Groups that do
// not follow config.json so, and arrays below a layer's group in no place the reader takes,
// stop (NotImplementedError naming the archive and the group).
//
// A file that cannot be read as such a model fails with ValueError "<file> does not contain a
// valid Keras model: <reason>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utilities/nd_array.hpp"

namespace corvane {

// One weight array of a layer: its name in the file and its float32 values (float16 and float64
// arrays converted).
struct KerasWeight {
    std::string name;
    NdArray values;
};

struct KerasFile {
    std::string path;
    nlohmann::json config;      // {"class_name": "Sequential"|"Functional", "config": {...}, ...}
    std::string keras_version;  // "2.10.0", "3.9.2"; empty when the file names none
    bool is_keras_3 = false;    // major of keras_version >= 3
    std::string backend;        // the .h5 root's "backend" ("tensorflow", "theano"); empty when none
    // Layer name -> its weights in file order (a layer without weights may be absent).
    std::map<std::string, std::vector<KerasWeight>> weights;
    // The number of arrays stored as float16 or float64 and converted to float32, by that type.
    std::map<std::string, std::size_t> cast_arrays;
    // What the reader settled that the user should hear of (a warning each).
    std::vector<std::string> notes;
};

// Size caps: a model file, a zip member holding JSON, the weights member.
struct KerasReadLimits {
    std::size_t max_file_bytes = std::size_t{1} << 30;
    std::size_t max_json_bytes = std::size_t{16} << 20;
    std::size_t max_weights_bytes = std::size_t{1} << 30;
};

// Reads a .h5/.hdf5 or .keras file (by its suffix). OSError when the file cannot be read.
KerasFile read_keras_file(const std::string& path, const KerasReadLimits& limits = {});
// The same for the file's bytes; `path` gives the kind (its suffix) and names the file in errors.
KerasFile read_keras_bytes(const std::vector<std::uint8_t>& bytes, const std::string& path,
                           const KerasReadLimits& limits = {});

// "<file> does not contain a valid Keras model".
std::string invalid_keras_file_message(const std::string& path);

// The major version of a Keras version text ("2.10.0" -> 2); -1 when it has none.
int keras_major_version(const std::string& version);

// The major and minor numbers leading a Keras version text ("2.2.4-tf" -> 2, 2); none when it
// does not start so.
std::optional<std::pair<int, int>> keras_major_minor_version(const std::string& version);

// Whether a layer record of a model configuration is itself a Sequential or Functional model
// (a class of those names whose config lists layers).
bool keras_nested_model_record(const nlohmann::json& layer);

// A keras.layers.RNN layer holding one LSTMCell, GRUCell or SimpleRNNCell is the LSTM, GRU or
// SimpleRNN layer of that cell: its class and config (the cell's entries, the RNN's own over
// them), its arrays alike. Any other record comes back as it is; NotImplementedError naming the
// layer for an RNN of stacked cells or of another cell, ValueError for one without a cell.
std::pair<std::string, nlohmann::json> keras_rnn_cell_layer(const std::string& class_name, const nlohmann::json& config,
                                                            const std::string& name);

// The RNN records, one per cell in order, a keras.layers.RNN layer over stacked cells
// (StackedRNNCells, or a list of cells) stands for: each the RNN's config over that one cell, all
// but the last returning their sequences, only the first running backwards with go_backwards.
// Their arrays are the RNN's, split per cell, under "<rnn>/cell_<k>". None for any other record;
// ValueError for stacked cells listing none, NotImplementedError for one returning its states.
std::optional<std::vector<nlohmann::json>> keras_stacked_rnn_cells(const std::string& class_name,
                                                                   const nlohmann::json& config, const std::string& name);

// Keras' object-name form of a class name: "Conv2D" -> "conv2d", "LeakyReLU" -> "leaky_re_lu",
// "BatchNormalization" -> "batch_normalization".
std::string keras_snake_case(const std::string& class_name);

}  // namespace corvane
