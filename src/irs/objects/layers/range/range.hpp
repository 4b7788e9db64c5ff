// Range (ONNX Range): the sequence start, start + delta, ... before limit, from three constant
// scalars. It folds at conversion and never reaches the generated code.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layer/ai_layer.hpp"

namespace corvane {

class Range : public virtual AILayer {
public:
    explicit Range(AILayerDescription description);

    // max(ceil((limit - start) / delta), 0) elements on the batch axis. NotImplementedError for an
    // input that is no constant; InvalidModelError for a delta of 0, a non-finite input or an
    // input that is not one number.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values,
                                                  const ShapeList& out_shapes) override;
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    std::vector<int> get_independent_formats_idx(Direction direction) const override;
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    bool _optimize_add_batch_one() override;

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    CORVANE_LAYER_CLASS_RECORD()

private:
    NdArray sequence(const std::optional<ValueArrays>& input_values) const;
};

}  // namespace corvane
