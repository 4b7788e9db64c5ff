// The training operators of ONNX models: the softmax cross-entropy loss (scores and labels in; the
// loss and the log-probabilities out), its gradient with respect to the scores (training domain),
// the accumulation of a tensor into a buffer (training domain) and the gradient of a ReLU
// (training domain). Float32 on the C side; the
// labels reach the kernels as float32, so a class count or an ignore_index that a float cannot
// hold exactly is refused by name.
//
// Loss and gradient attributes: "reduction" ("none", "mean" or "sum"; "mean" when the node has
// none), "ignore_index" (an integer, when the node has one). Parameter "weights" (one float per
// class), absorbed from the constant optional input (2 for the loss, 3 for the gradient); weights
// the model computes stay that input.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/multiple_output_layer.hpp"

namespace corvane {

// The layer's formats as "in_0: <format>, ..." ("none" for a port without one), for the refusals
// of the C checks.
std::string training_formats_text(AILayer& layer);
// The formats the model gives the node's inputs, copied into `d`.
void take_input_formats(const OnnxImportCall& call, AILayerDescription& d);

// What the loss and its gradient share: the reduction, the ignored label, the class weights.
class SoftmaxCrossEntropyCommon : public virtual AILayer {
  public:
    std::string reduction() const;
    std::optional<std::int64_t> ignore_index() const;
    std::vector<std::string> _get_param_names() const override;
    std::vector<int> get_independent_formats_idx(Direction direction) const override {
        return _all_independent_formats(direction);
    }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    bool input_can_be_removed(const std::vector<int>& input_index) const override {
        return input_index == std::vector<int>{weights_input()} && has_params() &&
               !get_params().empty();
    }
    // The class weights from the constant input weights_input(); weights the model computes stay
    // that input.
    void absorb_constant_inputs(const ShapeList& input_shapes,
                                const std::optional<ValueArrays>& input_values) override;

    // All float32 on the C side, labels included: NotImplementedError naming the layer when the
    // classes or the ignore_index are beyond what a float32 label holds exactly (2^24).
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(
        const CConf&) override;

    // The node's attributes as the layer keeps them: InvalidModelError naming the node for an
    // unknown reduction, a non-integer ignore_index.
    static AILayerDescription import_attributes(const OnnxImportCall& call, AILayerType type);

  protected:
    virtual int weights_input() const = 0;
    virtual int labels_input() const = 0;
    virtual int scores_input() const = 0;
    // The float kernel `kernel` run by `<pass>_<kernel>`; AssertionError naming `type` for other
    // formats.
    std::vector<std::string> float_c_functions(const std::string& kernel, const std::string& pass,
                                               const std::string& type) const;
    // One class weight per class, constant or computed: InvalidModelError naming the layer.
    void check_weight_count(const ShapeList& input_shapes, std::int64_t classes) const;
    // Labels given as a constant: each a class index below the class count or the ignored one.
    void check_constant_labels(const std::optional<ValueArrays>& input_values,
                               std::int64_t classes) const;
};

class SoftmaxCrossEntropyLoss : public MultipleOutputLayer, public SoftmaxCrossEntropyCommon {
  public:
    explicit SoftmaxCrossEntropyLoss(AILayerDescription description);

    int _get_output_tensors_number() const override { return 2; }
    std::set<std::string> get_json_input_layers() const override {
        return {"SoftmaxCrossEntropyLoss"};
    }
    // Four operations per score (the exponential, the sum, the logarithm, the difference).
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes,
                                            const ShapeList& out_shapes) override;
    // Scores of two axes (batch, classes): the loss (one value, or one per row for "none") and
    // the log-probabilities; AssertionError naming the layer otherwise, InvalidModelError for
    // labels of another count or constant labels outside the classes.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&,
                                                  const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr, nullptr};
    }
    std::vector<std::string> get_c_functions() const override;
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override {
        return {true, false, "SoftmaxCrossEntropyLoss"};
    }
    // One SoftmaxCrossEntropyLoss node: its labels cast to int64, its class weights an
    // initialiser, a reduced loss reshaped to the layer's one value
    // (softmax_cross_entropy_export.cpp).
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors,
                                        std::int64_t index, const std::vector<AILayerPtr>& _4,
                                        bool _5, bool _6) override;

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);

    CORVANE_LAYER_CLASS_RECORD()

  protected:
    int weights_input() const override { return 2; }
    int labels_input() const override { return 1; }
    int scores_input() const override { return 0; }
};

// Inputs: the loss's gradient, the log-probabilities (what the loss gives as its second output),
// the labels; output: the gradient with respect to the scores.
class SoftmaxCrossEntropyLossGrad : public SoftmaxCrossEntropyCommon {
  public:
    explicit SoftmaxCrossEntropyLossGrad(AILayerDescription description);

    std::set<std::string> get_json_input_layers() const override {
        return {"SoftmaxCrossEntropyLossGrad"};
    }
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes,
                                            const ShapeList& out_shapes) override;
    // The log-probabilities' shape; InvalidModelError naming the layer for labels or a loss
    // gradient of another count.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&,
                                                  const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    std::vector<std::string> get_c_functions() const override;

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);

    CORVANE_LAYER_CLASS_RECORD()

  protected:
    int weights_input() const override { return 3; }
    int labels_input() const override { return 2; }
    int scores_input() const override { return 1; }
};

// Inputs: the buffer, the value to add, an optional bool overwrite flag; outputs: a bool status
// and the updated buffer.
class InPlaceAccumulatorV2 : public MultipleOutputLayer {
  public:
    explicit InPlaceAccumulatorV2(AILayerDescription description);

    int _get_output_tensors_number() const override { return 2; }
    std::set<std::string> get_json_input_layers() const override {
        return {"InPlaceAccumulatorV2"};
    }
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::vector<int> get_independent_formats_idx(Direction direction) const override {
        return _all_independent_formats(direction);
    }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes,
                                            const ShapeList& out_shapes) override;
    // The status (one value) and the buffer's shape; InvalidModelError naming the layer when the
    // value's element count is not the buffer's or the flag is not one value.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&,
                                                  const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr, nullptr};
    }
    // Float buffer and value, bool flag and status: NotImplementedError naming the layer and its
    // formats otherwise.
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(
        const CConf&) override {
        return {{}, {}};
    }

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);

    CORVANE_LAYER_CLASS_RECORD()
};

// Inputs: the gradient of the ReLU's output dY, the ReLU's input X (same shape); output: dX, dY
// where X > 0, else 0.
class ReluGrad : public AILayer {
  public:
    explicit ReluGrad(AILayerDescription description);

    std::set<std::string> get_json_input_layers() const override { return {"ReluGrad"}; }
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::vector<int> get_independent_formats_idx(Direction direction) const override {
        return _all_independent_formats(direction);
    }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    // One comparison and one selection per element.
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes,
                                            const ShapeList& out_shapes) override;
    // dY's shape; InvalidModelError naming the layer when X's shape is not dY's.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&,
                                                  const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    // Float dY, X and dX only: NotImplementedError naming the layer and its formats otherwise.
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(
        const CConf&) override {
        return {{}, {}};
    }

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
