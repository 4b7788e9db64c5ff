// Must not compile: an import hook whose parameters differ from the record's field (the ONNX
// hook handed the Keras import call).
#include "compile_checks/layer_class_common.hpp"

namespace corvane::compile_check {

class Scale : public Operations {
public:
    double factor() const override { return 2.0; }
    explicit Scale(AILayerDescription d) : AILayer(std::move(d), {}, ValueMap{}) {}
    static std::vector<AILayerDescription> import_onnx_layer(const KerasImportCall&) {
        return {};
    }
};

const LayerClassInfo record{
    .name = "Scale",
    .import_onnx_layer = &Scale::import_onnx_layer,
    .bases = {&ComputationLayer::class_record},
};

}  // namespace corvane::compile_check
