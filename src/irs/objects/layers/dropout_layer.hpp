// The training-only layers that an inference graph drops (Keras Dropout and its spatial
// forms): importing one yields no layer, and the importer hands its input to its readers. An
// ONNX Dropout, which may be a graph output itself, becomes an identity.
#pragma once

#include <string>
#include <vector>

#include "irs/objects/layer/ai_layer.hpp"

namespace corvane {

class OperatorDescriptor;

class Dropout : public virtual AILayer {
public:
    Dropout() = delete;

    // No layer description.
    static std::vector<AILayerDescription> import_keras_layer(const KerasImportCall& call);
    // ONNX: an identity (its mask output is refused by the node walk when read).
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    // Keras: a dropped regularisation layer.
    static void get_description(OperatorDescriptor& op_desc);

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
