// Scaler (ONNX-ML): every feature x becomes (x - offset) * scale, offset and scale one value per
// feature (or one for all). No kernel of its own: the OPT_SCALER rewrite replaces it by an
// element-wise sum with the negated offsets and a product with the scales.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"

namespace corvane {

class Scaler : public ComputationLayer {
public:
    explicit Scaler(AILayerDescription description);

    // A sum and a product per input element.
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    std::vector<std::string> _get_param_names() const override { return {}; }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    // Never reached after the rewrite: NotImplementedError naming the layer.
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override {
        return {{}, {}};
    }

    // The offsets and scales, one per feature of `features` values (a single value broadcast);
    // InvalidModelError naming the layer for another count.
    std::vector<float> offsets(std::int64_t features) const;
    std::vector<float> scales(std::int64_t features) const;

    // ---- OPT_SCALER (scaler_rewrite.cpp) ----
    static LayerRewrite::CheckFunction can_split_scaler;
    // Every new layer is made before the graph changes; the product takes the Scaler's place
    // (its consumers on their ports and its graph-output entries).
    static LayerRewrite::ApplyFunction split_scaler;

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
