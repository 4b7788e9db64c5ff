// The activation as the source text of a Keras layer: only the leaky rectifier has one.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"

namespace corvane {

std::string NonLinearity::get_qkeras_declaration() const {
    const Value& kind = get_attribute("nonlinearity");
    if (kind.is_string() && kind.as_string() == "relu") {
        // No default: a relu without a slope is refused by the read itself.
        const Value& alpha = get_attribute("alpha");
        const bool leaky = alpha.is_string() ? !alpha.as_string().empty() : (alpha.is_number() && alpha.as_double() != 0.0);
        if (leaky) return "keras.layers.LeakyReLU(alpha=" + alpha.str() + ")";
    }
    throw NotImplementedError(fmt::format("Qkeras declaration cannot be generated for {}", get_name()));
}

}  // namespace corvane
