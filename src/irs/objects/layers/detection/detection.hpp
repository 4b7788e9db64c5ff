// Custom TFLite operators that are recognised and refused with their reason: the object-detection
// post-process ("TFLite_Detection_PostProcess", class Detection) and the smart-reply hash
// predictor ("Predict", class Predict). Their custom options (FlexBuffers) are read into
// attributes; neither has a kernel.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"

namespace corvane {

class Detection : public ComputationLayer {
public:
    explicit Detection(AILayerDescription description);
    // (1, detections, 6): "top_k" detections, one when it is negative.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override;
    std::vector<std::string> _get_param_names() const override { return {}; }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;

    // Reads num_classes, max_detections and nms_score_threshold; an operator whose outputs one
    // layer cannot stand for (the post-process gives four) is refused before the graph is built.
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
