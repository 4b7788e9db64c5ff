// Constant producers that fold at conversion and never reach the generated code:
// - ConstantOfShape (ONNX ConstantOfShape, TFLite FILL): a tensor of the shape its first input
//   holds, every element the one value (the ONNX "value" attribute, float 0 by default; FILL's
//   second input). Both must be constants; a shape computed at run time is NotImplementedError.
// - ZerosLike (TFLite ZEROS_LIKE): zeros of its input's shape and type, whatever the input holds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layer/ai_layer.hpp"

namespace corvane {

// What the two classes share: no C side (they are removed before it), no parameters.
class FoldedSource : public AILayer {
public:
    using AILayer::AILayer;
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    std::vector<int> get_independent_formats_idx(Direction direction) const override;
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    bool _optimize_add_batch_one() override;
    std::optional<ValueArrays> compute_out_values(const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values,
                                                  const ShapeList& out_shapes) override;
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;

protected:
    // The folded value and its axes; throws as the class says.
    virtual std::pair<NdArray, ShapeMap> produce(const ShapeList& input_shapes,
                                                 const std::optional<ValueArrays>& input_values) const = 0;
};

class ConstantOfShape : public FoldedSource {
public:
    explicit ConstantOfShape(AILayerDescription description);
    // The value's type, unless the model gave the output's format.
    AIFormatMap compute_formats(AIGraph& graph, bool skip_out_formats = false) override;

    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    CORVANE_LAYER_CLASS_RECORD()

protected:
    std::pair<NdArray, ShapeMap> produce(const ShapeList& input_shapes,
                                         const std::optional<ValueArrays>& input_values) const override;
};

class ZerosLike : public FoldedSource {
public:
    explicit ZerosLike(AILayerDescription description);

    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    CORVANE_LAYER_CLASS_RECORD()

protected:
    std::pair<NdArray, ShapeMap> produce(const ShapeList& input_shapes,
                                         const std::optional<ValueArrays>& input_values) const override;
};

}  // namespace corvane
