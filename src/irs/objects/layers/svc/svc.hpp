// SVC: the ONNX-ML SVMClassifier (a trained support-vector classifier over float rows). Output 0
// is the label of each row, output 1 its scores: the one-vs-one decision values, or, with the
// probability model (prob_a and prob_b), one probability per class by pairwise coupling.
//
// The import keeps the operator's lists as attributes and refuses every model the C kernel would
// run wrongly: lists of inconsistent lengths, no support vectors (the linear mode), an unknown
// kernel. The C-compliance rewrite turns the lists into the kernel's parameters; the C side
// renders the kernel, its six scalar fields and its scratch.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/label_scores_layer.hpp"

namespace corvane {

class SVC : public LabelScoresLayer {
public:
    explicit SVC(AILayerDescription description);

    static const std::vector<std::string>& optional_attribute_names();

    // The labels (b, 1) and the scores (b, classes with the probability model, else the pair
    // count, at least 2).
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    bool can_be_dequantized(const std::string& param_name) const override;

    // Support-vector values times the kernel's cost per value.
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    ValueMap get_attributes_as_param() const override;
    std::vector<std::string> _get_param_names() const override;

    // The parameters, in kernel order: coefficients, support_vectors, rho, the labels,
    // vectors_per_class, then prob_a and prob_b when both are given.
    void make_parameters();

    // ---- C side ----
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;
    std::vector<ScratchEntry> render_scratch(AIGraph* graph, Context* context, AILayer* wrapper) override;

    // ---- ONNX export (svc_onnx_export.cpp): one ai.onnx.ml SVMClassifier node ----
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);
    static LayerRewrite::CheckFunction can_make_c_compliant;
    static LayerRewrite::ApplyFunction make_c_compliant;

    CORVANE_LAYER_CLASS_RECORD()

private:
    bool has_probabilities() const;
    std::int64_t class_count() const;
};

}  // namespace corvane
