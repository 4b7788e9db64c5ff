// LocalResponseNormalization across the channels: y[c] = x[c] / (bias + alpha * S)^beta, S the sum
// of the squares of the channels c - before .. c + after. ONNX LRN (size: before
// floor((size - 1) / 2), after ceil((size - 1) / 2), alpha divided by size); TFLite
// LOCAL_RESPONSE_NORMALIZATION (radius on both sides, alpha as it is). Attributes "before",
// "after", "alpha", "beta", "bias".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/layer_class_info.hpp"

namespace corvane {

class LocalResponseNormalization : public AILayer {
public:
    explicit LocalResponseNormalization(AILayerDescription description);

    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::vector<int> get_independent_formats_idx(Direction direction) const override {
        return _no_independent_formats(direction);
    }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    // The input's shape; InvalidModelError naming the layer when it has no channel axis.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override { return {true, false, "LRN"}; }
    // One LRN node (a window that ONNX's size cannot say, or channels off axis 1: NotImplementedError).
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    // Float only.
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;

    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
