// The ONNX-ML linear classifier and support-vector regressor over float rows.
//
// LinearClassifier: scores = x . coefficients^T + intercepts, one per intercept; output 0 the
// label of each row (the class of the highest score; one score: the second label when it is
// positive, else the first), output 1 the scores through the post transform. One score with two
// class labels gives two columns, 1 - score and score, as ONNX Runtime writes them.
// SVMRegressor: sum over the support vectors of coefficient x kernel(x, vector) + rho (without
// support vectors, the linear mode: x . coefficients + rho); with one_class, 1 for a positive
// value and -1 otherwise.
//
// The import keeps the operator's attributes and refuses lists of inconsistent lengths; the
// C-compliance rewrite turns them into the kernel's tables; the C check refuses what the kernel
// would compute otherwise than the model (text labels, the post transforms of one score).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"
#include "irs/objects/layers/bases/label_scores_layer.hpp"

namespace corvane {

class LinearClassifier : public LabelScoresLayer {
public:
    explicit LinearClassifier(AILayerDescription description);

    static const std::vector<std::string>& optional_attribute_names();

    // The labels (b, 1) and the scores (b, scores; one score with two labels: 2).
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    bool can_be_dequantized(const std::string& param_name) const override;
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    ValueMap get_attributes_as_param() const override;
    std::vector<std::string> _get_param_names() const override;

    std::int64_t score_count() const;
    bool two_columns() const;
    // The kernel's tables: coefficients, intercepts, the labels as floats.
    void make_parameters();

    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;

    // ONNX export (linear_ml_onnx_export.cpp): one ai.onnx.ml LinearClassifier node, its int64
    // label cast to the graph's real label.
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);
    static LayerRewrite::CheckFunction can_make_c_compliant;
    static LayerRewrite::ApplyFunction make_c_compliant;

    CORVANE_LAYER_CLASS_RECORD()
};

class SVMRegressor : public ComputationLayer {
public:
    explicit SVMRegressor(AILayerDescription description);

    static const std::vector<std::string>& optional_attribute_names();

    // One value a row: (b, 1).
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    bool is_passthrough() const override { return true; }
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    ValueMap get_attributes_as_param() const override;
    std::vector<std::string> _get_param_names() const override;

    // The kernel's tables: support_vectors, coefficients, rho (the linear mode: the coefficients
    // as one vector of coefficient 1 under the linear kernel).
    void make_parameters();

    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;

    // ONNX export: one ai.onnx.ml SVMRegressor node.
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);
    static LayerRewrite::CheckFunction can_make_c_compliant;
    static LayerRewrite::ApplyFunction make_c_compliant;

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
