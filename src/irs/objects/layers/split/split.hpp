// Split: consecutive parts of one axis of its input, one output each, in order (ONNX Split,
// TFLite SPLIT and SPLIT_V). The part sizes are the node's `split` attribute, its constant sizes
// input (one TFLite size may be -1: the rest of the axis), or equal parts of the axis.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/multiple_output_layer.hpp"

namespace corvane {

class Split : public MultipleOutputLayer {
public:
    explicit Split(AILayerDescription description);

    int _get_output_tensors_number() const override;
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::vector<int> get_independent_formats_idx(Direction direction) const override {
        return _no_independent_formats(direction);
    }
    // The sizes from a constant second input; NotImplementedError when the model computes them.
    void absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) override;
    bool input_can_be_removed(const std::vector<int>& input_index) const override {
        return input_index == std::vector<int>{1};
    }
    // One output per part: the input's shape with the part's size on the axis. Parts that do
    // not add up to the axis, or an empty part, are refused naming the sizes.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override;
    // The axis position moves with the axis a batch above one puts in front of the model's.
    bool _optimize_add_batch_one() override;
    // Every part has the input's format.
    AIFormatMap compute_formats(AIGraph& graph, bool skip_out_formats = false) override;
    bool is_passthrough() const override { return true; }

    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    // The kernel's axis for the split axis, and the samples of n outside it (1 but for an axis
    // counted into n inside another).
    std::pair<AIShapeMap, std::int64_t> kernel_split_axis() const;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);

    // ---- ONNX export (split_onnx_export.cpp): one Split node, its part sizes an initialiser ----
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    CORVANE_LAYER_CLASS_RECORD()

private:
    std::vector<std::int64_t> part_sizes(std::int64_t axis_size) const;
};

}  // namespace corvane
