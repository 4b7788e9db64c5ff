// Must compile: the base constructor named, every hook of its declared signature.
#include "compile_checks/layer_class_common.hpp"

namespace corvane::compile_check {

class Scale : public Operations {
public:
    double factor() const override { return 2.0; }
    explicit Scale(AILayerDescription d) : AILayer(std::move(d), {}, ValueMap{}) {}
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall&) {
        return {};
    }
    static int get_tflite_params_count(const std::string&, int) { return 0; }
    CORVANE_LAYER_CLASS_RECORD()
};

const LayerClassInfo Scale::class_record{
    .name = "Scale",
    .layer_type = AILayerType::SCALE_BIAS,
    .operators = {.onnx = {"Scale"}},
    .construct = &construct_layer<Scale>,
    .import_onnx_layer = &Scale::import_onnx_layer,
    .get_tflite_params_count = &Scale::get_tflite_params_count,
    .bases = {&ComputationLayer::class_record},
};

}  // namespace corvane::compile_check
