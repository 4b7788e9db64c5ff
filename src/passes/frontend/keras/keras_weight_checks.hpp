// The shapes a layer's weight arrays must have by its config (kernel sizes, filters, units, the
// input's channels when known): a file whose arrays disagree with its configuration would give
// a network other than the one the user trained.
#pragma once

#include <optional>
#include <vector>

#include "formats/keras/keras_file.hpp"
#include "passes/frontend/keras/keras_model_walk.hpp"

namespace corvane {

// InvalidModelError naming the layer, the array and both shapes on a mismatch. `input_channels`
// is the last size of the layer's first input when known.
void check_keras_weights(const KerasLayerNode& layer, const std::vector<KerasWeight>& weights,
                         std::optional<std::int64_t> input_channels);

}  // namespace corvane
