// The k-bit DoReFa quantiser that Keras models may name as a custom object.
//
// Both grids are signed. Activations are clipped to [-1, 1 - 2^(1-k)] and rounded to multiples
// of 2^(1-k) (2^k values); weights are squashed by tanh, normalised by their largest magnitude
// into [0, 1], rounded to 2^k - 2 steps and mapped back to [-1, 1] (2^k - 1 values). Rounding is
// to the nearest, ties to even, and passes gradients through unchanged (straight-through).
//
// This build has no tensor framework: tensors are flat float buffers (every step is
// element-wise or a whole-tensor reduction, so the layout does not matter).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

class CustomLayersInformation;

class QVCustomDoReFa {
public:
    static constexpr const char* class_name = "QVCustomDoReFa";
    static constexpr const char* doc = " QVCustomDoReFa Quantizer ";
    using Tensor = std::vector<double>;
    using Config = nlohmann::ordered_json;

    // `base_config` holds the further keyword arguments, kept for get_config. ValueError for a
    // mode other than "activations"/"weights" and for a bit count below the mode's minimum
    // (1 for activations, 2 for weights: one bit leaves the weight grid without steps).
    explicit QVCustomDoReFa(long long k_bit = 8, std::string mode = "activations",
                            Config base_config = Config::object());
    // Rebuilds a quantiser from a configuration map (get_config's form); missing keys take
    // the defaults, other keys are kept as further keyword arguments.
    static QVCustomDoReFa from_config(const Config& config);

    long long precision;
    std::string mode;

    Tensor activation_preprocess(const Tensor& inputs) const;
    Tensor weight_preprocess(const Tensor& inputs) const;
    Tensor call(const Tensor& inputs) const;
    // The gradient of `call` at `inputs` for the incoming gradient `dy` (same sizes): rounding
    // passes `dy` through, clipping stops it outside the range, the weight path multiplies by
    // the derivative of tanh(x) / max|tanh|, the maximum counting as a constant.
    Tensor gradient(const Tensor& inputs, const Tensor& dy) const;
    // The further keyword arguments, then "k_bit" and "mode" with the current values.
    Config get_config() const;

private:
    void check_call_state() const;
    Config base_config_;
};

// Registers the quantiser among the Keras custom objects under its class name, so that a
// Keras model whose configuration names it can be read.
void register_dorefa_custom_object(CustomLayersInformation& custom_layers_info);

}  // namespace corvane
