// The float semantics of the imported layers: a layer's outputs computed in float32 from the
// real values of its inputs, for a reference run of the imported graph where no interpreter
// applies. The classes' own value functions are reused (the activations' reference functions,
// the element-wise and transpose folding); the reductions, concatenation, padding, the fully
// connected product, the convolutions and the pools are computed here; what a class lacks is
// refused by name, never guessed.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "utilities/nd_array.hpp"

namespace corvane {

class AIGraph;
class AILayer;

// A layer the float run cannot compute; the message names the class and the layer.
class FloatRunDeclined : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Why `layer` has no float run ("layer class Conv2D has no float run (layer conv_0)"); empty
// when it has one. Inputs and constants always have one.
std::string float_run_refusal(const AILayer& layer);

// The outputs of `layer` (one per output port) for one sample: `inputs` by input port, real
// float32 values in the layer's input shapes (a constant producer's values dequantised). The
// layer's formats must not be quantised (the folding functions read quantised producers as
// codes). FloatRunDeclined for a layer `float_run_refusal` refuses or an operation it meets
// only here (an element-wise operation without folding).
std::vector<NdArray> float_run_outputs(AILayer& layer, const std::vector<std::shared_ptr<NdArray>>& inputs);

}  // namespace corvane
