// ZipMap (ONNX-ML): a classifier's probabilities as one {label: probability} map a row, the
// usual tail a converter writes after a classifier. A map is no tensor the generated code can
// hold: a ZipMap whose output is a graph output is dropped at import, that output being the
// probability tensor itself (columns in the order of the classifier's labels); one whose maps
// feed further nodes is refused by name.
#pragma once

#include <vector>

#include "irs/objects/layers/identity/identity.hpp"

namespace corvane {

class ZipMap : public Identity {
public:
    explicit ZipMap(AILayerDescription description);

    // No layer (the output is the input) for a graph output; NotImplementedError otherwise.
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
