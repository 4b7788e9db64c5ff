// ArrayFeatureExtractor (ONNX-ML): the elements of the data's last axis that a constant index
// list names, in its order; the output is the data with that axis as long as the list. Converted
// scikit-learn pipelines use it to pick a classifier's input columns.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"

namespace corvane {

class ArrayFeatureExtractor : public ComputationLayer {
public:
    explicit ArrayFeatureExtractor(AILayerDescription description);

    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override {
        return _to_complexity(std::nullopt);
    }
    std::vector<std::string> _get_param_names() const override { return {}; }
    // One output: the data's shape with the last axis the indices' count. Constant indices
    // outside the data's last axis are refused here, naming the index.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    bool _optimize_add_batch_one() override;

    // Indices a constant does not give are NOT IMPLEMENTED; constant ones are checked again.
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;

    // ---- ONNX export (array_feature_extractor_onnx_export.cpp): one ai.onnx.ml node ----
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& inputs, bool _5, bool _6) override;

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);

    CORVANE_LAYER_CLASS_RECORD()

private:
    void check_indices(const NdArray& indices, std::int64_t size) const;
};

}  // namespace corvane
