// Layers whose value follows from shapes alone and folds at conversion, never reaching the
// generated code: Shape (TFLite SHAPE, ONNX Shape: the sizes of its input) and BroadcastArgs
// (TFLite BROADCAST_ARGS: the broadcast of two constant shapes).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layer/ai_layer.hpp"

namespace corvane {

// The operations a folded layer never reaches; each stops as an internal fault.
class FoldedShapeLayer : public virtual AILayer {
public:
    std::vector<int> get_independent_formats_idx(Direction direction) const override;
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override;
    bool _optimize_add_batch_one() override;
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    // NOT IMPLEMENTED: the layer is still in the graph when the C code is prepared.
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
};

class Shape : public FoldedShapeLayer {
public:
    explicit Shape(AILayerDescription description);
    // One axis as long as the input's rank. NotImplementedError for a Shape that is a network
    // output, and for one fed by an input that feeds nothing.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    // The input's sizes in its own axis order (ONNX "start"/"end" cut them as Python does).
    std::optional<ValueArrays> compute_out_values(const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values,
                                                  const ShapeList& out_shapes) override;

    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);

private:
    // An ONNX Shape's answer: the model tensor's sizes, read from the held shape past the axes
    // of one the import put in front; NotImplementedError naming the layer where that reading is
    // not exact (rank unknown, other axes in front, a size the model states otherwise).
    std::vector<std::int64_t> model_sizes(const AIShape& held) const;

public:
    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    CORVANE_LAYER_CLASS_RECORD()
};

class BroadcastArgs : public FoldedShapeLayer {
public:
    explicit BroadcastArgs(AILayerDescription description);
    // The broadcast of the two constant shapes, on the longer input's shape; NotImplementedError
    // naming the layer when an input is not constant or the shapes do not broadcast.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;

    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
