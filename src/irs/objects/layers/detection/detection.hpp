// Custom TFLite operators: the SSD detector's post-process ("TFLite_Detection_PostProcess",
// Detection: box decoding on constant anchors and non-maximum suppression, four float outputs:
// boxes, classes, scores and the number of detections) and the smart-reply hash predictor
// ("Predict", recognised and refused). Their custom options (FlexBuffers) are read into
// attributes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"
#include "irs/objects/layers/bases/multiple_output_layer.hpp"

namespace corvane {

class Detection : public MultipleOutputLayer, public ComputationLayer {
public:
    explicit Detection(AILayerDescription description);
    int _get_output_tensors_number() const override { return 4; }
    // Boxes (1, M, 4), classes (1, M), scores (1, M) and the count (1), M = max_detections times
    // max_classes_per_detection (fast form) or max_detections (regular form), as the framework
    // sizes them. InvalidModelError naming the layer for inputs that do not fit the options.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr, nullptr, nullptr, nullptr};
    }
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override;
    std::vector<std::string> _get_param_names() const override { return {"anchors"}; }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    bool is_passthrough() const override { return true; }
    // float32 inputs, anchors and outputs; NotImplementedError naming the layer otherwise.
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;
    // The kernel's work area, ai_detection_postprocess_scratch_words_codes() floats; none when the
    // kernel works inside its inputs (the in_place form: float inputs that nothing else reads).
    std::vector<ScratchEntry> render_scratch(AIGraph* graph, Context* context, AILayer* wrapper) override;
    bool _work_in_place(AIGraph* graph) const;
    // In the in_place form the outputs may lie over the scores the kernel no longer reads.
    void add_overlay_info(AIGraph* graph, Context* context, AILayer* wrapper) override;

    // The options (max_detections, max_classes_per_detection, detections_per_class,
    // nms_score_threshold, nms_iou_threshold, num_classes, y/x/h/w_scale, use_regular_nms) with
    // the framework's defaults, and the constant anchors (input 2) as the parameter "anchors".
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    CORVANE_LAYER_CLASS_RECORD()
};

class Predict : public ComputationLayer {
public:
    explicit Predict(AILayerDescription description);
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override;
    std::vector<std::string> _get_param_names() const override { return {}; }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;

    // Reads num_output and weight_threshold into num_outputs and weight_thr.
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
