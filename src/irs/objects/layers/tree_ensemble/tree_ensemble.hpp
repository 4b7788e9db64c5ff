// Tree ensembles of ONNX-ML: TreeEnsembleRegressor (scores per regression target) and
// TreeEnsembleClassifier (scores per class, a label and the class probabilities).
//
// The import (tree_ensemble_import.cpp) keeps the trees as the operator's lists and refuses every
// layout the C kernel cannot walk: the kernel's tables hold no node ids and no branch modes, so a
// model outside that layout would give wrong numbers in silence. The C-compliance rewrite turns
// the lists into the kernel's tables (tree_ensemble_tables.cpp); the C side renders the kernel,
// its scalar fields and its scratch (tree_ensemble_render.cpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"
#include "irs/objects/layers/bases/multiple_output_layer.hpp"

namespace corvane {

class TreeEnsembleRegressor : public ComputationLayer {
public:
    explicit TreeEnsembleRegressor(AILayerDescription description);

    static const std::vector<std::string>& optional_attribute_names();
    // The names of the eleven tables, in parameter order.
    static const std::vector<std::string>& table_names();

    // The tables once made C-compliant (or, after the tables became weight tensors, while the
    // layer reads more than one input); none before.
    std::vector<std::string> _get_param_names() const override;
    // Per table: (count, element bytes) from the attributes, the table's nominal type.
    ValueMap get_attributes_as_param() const override;
    // The stored count (sum over trees of ceil(log2(nodes)) + 4); a warning when it is 0 or unset.
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    // One output (1, n_targets) on the input's two axes; none for an input of other than two axes.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    bool is_passthrough() const override { return true; }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }

    // ---- the kernel's tables (tree_ensemble_tables.cpp) ----
    // Builds the tables from the attributes and sets them with their formats and weight shapes.
    virtual void make_tables();
    const NdArray& local_param(const std::string& name) const;
    void set_local_param_and_type(const std::string& name, NdArray array);
    // "none" nothing, "lossless" the four id tables to uint8 when every id fits, "low" /
    // "medium" / "high" also the leaf weights to uint8 codes; false for another level.
    bool compress(const Value& level) override;
    void optimize_8_bits();
    void compress_weights();

    // ---- C side (tree_ensemble_render.cpp) ----
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;
    std::vector<ScratchEntry> render_scratch(AIGraph* graph, Context* context, AILayer* wrapper) override;

    // ---- ONNX export (tree_ensemble_onnx_export.cpp): one ai.onnx.ml node ----
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);
    static LayerRewrite::CheckFunction can_make_c_compliant;
    static LayerRewrite::ApplyFunction make_c_compliant;
    // An exported isolation forest (per-tree sub-graphs and the scoring tail, found wherever
    // they are in the graph) becomes one I_FOREST layer (tree_ensemble_iforest.cpp).
    static LayerRewrite::CheckFunction can_build_iforest;
    static LayerRewrite::ApplyFunction build_iforest;

    CORVANE_LAYER_CLASS_RECORD()

protected:
    // For the classifier, which constructs AILayer itself.
    struct Derived {};
    explicit TreeEnsembleRegressor(Derived) : AILayer(AILayerDescription{}, {}, std::vector<std::string>{}) {}
    // The width of the scores (targets or classes).
    virtual std::int64_t score_count() const;
    // The C post-transform function for the caps map's key.
    std::string post_transform_function(const CConf& l_caps) const;
};

class TreeEnsembleClassifier : public TreeEnsembleRegressor, public MultipleOutputLayer {
public:
    explicit TreeEnsembleClassifier(AILayerDescription description);

    static const std::vector<std::string>& classifier_attribute_names();
    static const std::vector<std::string>& classifier_table_names();

    int _get_output_tensors_number() const override { return 2; }
    std::vector<std::string> _get_param_names() const override;
    ValueMap get_attributes_as_param() const override;
    // The label (1, 1) and the scores (1, classes), on the input's two axes.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr, nullptr};
    }

    // Text labels and integer labels a float cannot hold exactly are refused by name.
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;

    // ---- ONNX export (tree_ensemble_onnx_export.cpp): one ai.onnx.ml node ----
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
