// The Keras import hooks of the layer classes, and the reading of the layer record they get.
//
// A hook receives `KerasImportCall::raw_layer`, a map: "class_name", "name", "config" (the
// layer's config as the file holds it), "weights" (arrays in the file's order), "weight_names",
// "input_shapes" (per input, batch first) and "activation" (the config's activation name or
// none). The readers below name the layer in every error, so that a bad file says where it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "irs/objects/layer/ai_layer_description.hpp"

namespace corvane {

struct KerasImportCall;

// ---- the layer record ----
class KerasLayerRecord {
public:
    explicit KerasLayerRecord(const Value& raw_layer, bool is_keras_3 = false);

    const std::string& class_name() const { return class_name_; }
    const std::string& name() const { return name_; }
    // "Keras layer 'c1' (Conv2D)": the start of every message about this layer.
    std::string where() const;

    bool has(const std::string& key) const;   // the config holds the key (a none value counts)
    const Value& get(const std::string& key) const;  // InvalidModelError when absent
    Value get_or(const std::string& key, Value fallback) const;
    std::int64_t get_int(const std::string& key) const;
    bool get_bool(const std::string& key) const;
    double get_double(const std::string& key) const;
    const std::string& get_text(const std::string& key) const;
    // A list of integers; a bare integer is a list of one.
    std::vector<std::int64_t> get_ints(const std::string& key) const;

    // The weight arrays in file order; `at_least` arrays are required.
    std::vector<NdArrayPtr> weights(std::size_t at_least) const;
    // The shape of input `i` (batch first); InvalidModelError without one.
    std::vector<std::int64_t> input_shape(std::size_t i = 0) const;
    // The activation name of the layer, none when it has none.
    std::optional<std::string> activation() const;

    const Value& raw() const { return raw_; }
    bool is_keras_3() const { return is_keras_3_; }

private:
    const Value& raw_;
    std::string class_name_, name_;
    const ValueMap* config_ = nullptr;
    bool is_keras_3_ = false;
};

// A layer a TimeDistributed wraps over steps of planes (its plan flags it): true once its input
// is (batch, steps, rows, cols, channels), NotImplementedError naming the layer for another
// rank; false for a layer not so wrapped.
bool keras_require_steps_of_planes(const KerasLayerRecord& layer);

// ---- shared pieces ----
// A positional list of per-dimension values as a map from spatial axis to value: one value holds
// for every filter dimension. AssertionError for a value that is not a list, and for a length
// other than 1 or the filter's number of dimensions.
Value conv_list_to_axis_map(const Value& attr_list, std::size_t filter_dims);
// The activation layer of a Keras layer: its kind from `act`, or from the layer's own activation.
std::vector<AILayerDescription> import_keras_nl_layer(const KerasLayerRecord& layer, bool channel_last,
                                                      const std::optional<std::string>& act = std::nullopt);

// The layer a quantiser activation stands for (the config's `activation` of a QKeras or Larq
// layer, or of an Activation layer): a conversion into the quantiser's format, or a relu or
// tanh with that output format (a symmetric real tanh: a tanh, then a clip). None when `act`
// names no QKeras or Larq quantiser.
std::vector<AILayerDescription> keras_quantizer_activation(const KerasLayerRecord& layer, const Value& act);

// ---- the hooks ----
std::vector<AILayerDescription> import_keras_conv_2d(const KerasImportCall& call);
std::vector<AILayerDescription> import_keras_dense(const KerasImportCall& call);
std::vector<AILayerDescription> import_keras_nonlinearity(const KerasImportCall& call);
std::vector<AILayerDescription> import_keras_pool(const KerasImportCall& call);
std::vector<AILayerDescription> import_keras_eltwise(const KerasImportCall& call);
std::vector<AILayerDescription> import_keras_concat(const KerasImportCall& call);
std::vector<AILayerDescription> import_keras_transpose(const KerasImportCall& call);
std::vector<AILayerDescription> import_keras_slice(const KerasImportCall& call);

// Whether this build imports the Keras class `class_name` through one of the hooks above (the
// class lists of the layer classes may hold kinds whose import is still to come).
bool keras_hook_imports(const std::string& class_name);

}  // namespace corvane
