/*
 * Quantises flat tensors onto a signed k-bit grid and computes the matching gradient. A call first
 * brings the values into a bounded range, clipping activations or rescaling weights through tanh,
 * and then one shared loop rounds them. Settings enter through from_config or the constructor,
 * which validates them, and leave through get_config. Because precision and mode are public and
 * can change after construction, call and gradient validate them again before computing.
 */
#include "irs/helpers/dorefa_quantizer.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/custom_layers_information.hpp"

namespace corvane {
namespace {

bool is_activations(const std::string& mode) { return mode == "activations"; }
bool is_weights(const std::string& mode) { return mode == "weights"; }

// One weight bit is refused because call would then scale by 2^1 - 2 = 0 and divide by it.
void check_bits(long long k_bit, const std::string& mode) {
    const long long minimum = is_weights(mode) ? 2 : 1;
    if (k_bit < minimum)
        throw ValueError(fmt::format("Invalid DoReFa quantizer bit count {} for mode {}: at least {} bits are needed.",
                                     k_bit, mode, minimum));
}

// round half to even, as the framework's `round` does
double round_even(double v) { return std::nearbyint(v); }

}  // namespace

QVCustomDoReFa::QVCustomDoReFa(long long k_bit, std::string mode_, Config base_config)
    : precision(k_bit), mode(std::move(mode_)), base_config_(std::move(base_config)) {
    // The checks read the members because mode_ has already been moved from. Mode comes first,
    // since check_bits gives any text other than "weights" the activation minimum.
    if (!is_activations(mode) && !is_weights(mode))
        throw ValueError(fmt::format(
            "Invalid Custom DoReFa quantizer mode {}. Valid values are 'activations' and 'weights'.", mode));
    check_bits(precision, mode);
    if (!base_config_.is_object()) throw TypeError("DoReFa quantizer configuration must be a map");
}

QVCustomDoReFa QVCustomDoReFa::from_config(const Config& config) {
    if (!config.is_object()) throw TypeError("DoReFa quantizer configuration must be a map");
    Config rest = Config::object();
    long long k_bit = 8;
    std::string mode = "activations";
    for (auto it = config.begin(); it != config.end(); ++it) {
        if (it.key() == "k_bit") {
            if (!it.value().is_number_integer()) throw TypeError("k_bit must be an integer");
            k_bit = it.value().get<long long>();
        } else if (it.key() == "mode") {
            if (!it.value().is_string()) throw TypeError("mode must be a text");
            mode = it.value().get<std::string>();
        } else {
            rest[it.key()] = it.value();
        }
    }
    // Only the value types are tested above; the constructor checks the bit count and the mode
    // text.
    return QVCustomDoReFa(k_bit, mode, rest);
}

void QVCustomDoReFa::check_call_state() const {
    if (!is_activations(mode) && !is_weights(mode))
        throw ValueError(
            fmt::format("Invalid DoReFa quantizer mode {}. Valid values are 'activations' and 'weights'.", mode));
    check_bits(precision, mode);
}

QVCustomDoReFa::Tensor QVCustomDoReFa::activation_preprocess(const Tensor& inputs) const {
    const double r_eps = 1.0 / std::pow(2.0, static_cast<double>(precision) - 1.0);
    Tensor out(inputs.size());
    // With precision at least 1, r_eps is at most 1 and the upper bound at least 0, which keeps
    // the bounds in the order std::clamp requires. For 3 bits the upper bound is 0.75.
    for (std::size_t i = 0; i < inputs.size(); ++i) out[i] = std::clamp(inputs[i], -1.0, 1.0 - r_eps);
    return out;
}

QVCustomDoReFa::Tensor QVCustomDoReFa::weight_preprocess(const Tensor& inputs) const {
    Tensor limited(inputs.size());
    double dividend = 0.0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        limited[i] = std::tanh(inputs[i]);
        dividend = std::max(dividend, std::fabs(limited[i]));
    }
    const double divisor = 2.0 * dividend;
    // Tanh values 0.8 and -0.4 give a divisor of 1.6 and results 1.0 and 0.25. In an all-zero
    // tensor each weight becomes 0.5, which call maps back to 0.
    for (double& v : limited) v = (divisor == 0.0 ? 0.0 : v / divisor) + 0.5;
    return limited;
}

QVCustomDoReFa::Tensor QVCustomDoReFa::call(const Tensor& inputs) const {
    check_call_state();
    const bool weights = is_weights(mode);
    Tensor values = weights ? weight_preprocess(inputs) : activation_preprocess(inputs);
    const double scale = weights ? std::pow(2.0, static_cast<double>(precision)) - 2.0
                                 : std::pow(2.0, static_cast<double>(precision - 1));
    for (double& v : values) {
        // A 3-bit activation of 0.625 scales to 2.5, rounds to the even 2 and yields 0.5. Two-bit
        // weights have scale 2, so the steps 0, 0.5 and 1 become -1, 0 and 1.
        v = round_even(v * scale) / scale;
        if (weights) v = 2.0 * v - 1.0;
    }
    return values;
}

QVCustomDoReFa::Tensor QVCustomDoReFa::gradient(const Tensor& inputs, const Tensor& dy) const {
    check_call_state();
    if (dy.size() != inputs.size()) throw ValueError("DoReFa gradient: inputs and gradient sizes differ");
    Tensor out(inputs.size());
    if (is_activations(mode)) {
        // Must stay equal to the upper bound in activation_preprocess, or the gradient would stop
        // at a different point than the clipping.
        const double hi = 1.0 - 1.0 / std::pow(2.0, static_cast<double>(precision) - 1.0);
        for (std::size_t i = 0; i < inputs.size(); ++i)
            out[i] = (inputs[i] >= -1.0 && inputs[i] <= hi) ? dy[i] : 0.0;
        return out;
    }
    double m = 0.0;
    for (double x : inputs) m = std::max(m, std::fabs(std::tanh(x)));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const double t = std::tanh(inputs[i]);
        // d/dx of 2 * (tanh(x) / (2m) + 0.5) - 1 with m constant; zero where the division is.
        out[i] = m == 0.0 ? 0.0 : dy[i] * (1.0 - t * t) / m;
    }
    return out;
}

QVCustomDoReFa::Config QVCustomDoReFa::get_config() const {
    Config config = base_config_;
    // The base configuration passed to the constructor may itself hold these keys. Erasing them
    // first also puts them last, because assigning to an existing key of an ordered map keeps its
    // old position.
    config.erase("k_bit");
    config.erase("mode");
    config["k_bit"] = precision;
    config["mode"] = mode;
    return config;
}

void register_dorefa_custom_object(CustomLayersInformation& custom_layers_info) {
    custom_layers_info.add_keras_custom_object(QVCustomDoReFa::class_name, Value(std::string(QVCustomDoReFa::class_name)));
}

}  // namespace corvane
