// TfIdfVectorizer (ONNX): per row of integer tokens (the last axis of a [C] or [N, C] input), the
// counts of the listed n-grams with up to max_skip_count tokens skipped between their items,
// weighted by the mode (TF: the counts; IDF: the weight where a count is above 0; TFIDF: the
// counts times the weights), as float32 rows of max(ngram_indexes) + 1.
// Attributes: the node's own ("mode", "min_gram_length", "max_gram_length", "max_skip_count",
// "ngram_counts", "ngram_indexes", "pool_int64s", "weights", kept for the export) and the kernel's
// table made at import: "grams_pool", "grams_length", "grams_output" (the n-grams of the lengths
// counted, their tokens one after another), "output_weights" (one an output position),
// "output_size", "mode_code" (0 TF, 1 IDF, 2 TFIDF); "data_rank" (the model's input rank).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"

namespace corvane {

class TfIdfVectorizer : public ComputationLayer {
public:
    explicit TfIdfVectorizer(AILayerDescription description);

    // One comparison per token, gram and skip distance.
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList&) override;
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::set<std::string> get_json_input_layers() const override { return {"TfIdfVectorizer"}; }
    // The input's sizes with the last replaced by the output size. InvalidModelError for an input
    // of rank other than 1 or 2 (the model's).
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    // The tokens keep their format; the output is float32 whatever they are.
    AIFormatMap compute_formats(AIGraph& graph, bool skip_out_formats = false) override;

    // 32- or 64-bit integer tokens, a float32 output; NotImplementedError naming the layer
    // otherwise.
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    // The arrays "pool", "lengths", "outputs" (s32), "weights" (float) and the scalars.
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;

    // The kernel's table from the node's attributes. InvalidModelError naming the node for
    // attributes the operator does not define (as ONNX Runtime refuses them); NotImplementedError
    // for string pools (the run-time library holds no strings), pool tokens outside int32 and
    // weighted n-grams that share an output position.
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);

    // ---- ONNX export: one TfIdfVectorizer node at the model's rank ----
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    CORVANE_LAYER_CLASS_RECORD()

private:
    std::int64_t row_size() const;
};

}  // namespace corvane
