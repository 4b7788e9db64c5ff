// The isolation-forest layer: one layer for a whole exported isolation forest (the tree
// ensemble rewrite builds it from the per-tree sub-graphs and the scoring tail). Each tree is
// walked to a leaf; the leaf holds its path length (depth + 1) and its training sample count n;
// the tree adds path + c(n) - 1 (c the average path length of an unsuccessful search). The
// score is -2^(-sum / global_average_path_length) + score_threshold, the label 1 for a score at
// or above 0 and -1 below. Output 0 is the label, output 1 the score, both float32.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/label_scores_layer.hpp"

namespace corvane {

class IForest : public LabelScoresLayer {
public:
    explicit IForest(AILayerDescription description);

    // The six tables, in kernel order.
    static const std::vector<std::string>& table_names();

    // The label and the score, (batch, 1) each, on the input's axes.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    bool can_be_dequantized(const std::string&) const override { return false; }

    // The stored count (4 x the sum of ceil(log2(nodes)) + 20 per tree + 100).
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    std::vector<std::string> _get_param_names() const override { return table_names(); }

    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;

    static void get_description(OperatorDescriptor& op_desc);

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
