// MaxPoolIndices: an ONNX MaxPool whose second output (the positions of the maxima) is read. Two
// outputs: the maxima (float32) and their positions in the input flattened in (N, C, H, W) order,
// or (N, C, W, H) with storage_order 1, as int32 (the ONNX int64; the positions of a tensor this
// tool can hold fit). Made only by the ONNX MaxPool import; a MaxPool without a read second
// output stays a Pool.
//
// Attributes: "kernel" (h, w), "strides" (h, w), "dilations" (h, w), "pads" (top, left, bottom,
// right; set from "auto_pad" by the shape computation), "auto_pad" (NOTSET, VALID, SAME_UPPER,
// SAME_LOWER), "ceil_mode" (0 or 1), "storage_order" (0 or 1), "with_positions" (1: the mark by
// which Pool's record constructs this class for a pool layer description).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/multiple_output_layer.hpp"

namespace corvane {

class MaxPoolIndices : public MultipleOutputLayer {
public:
    explicit MaxPoolIndices(AILayerDescription description);

    int _get_output_tensors_number() const override { return 2; }
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::vector<int> get_independent_formats_idx(Direction direction) const override {
        return _no_independent_formats(direction);
    }
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    // Both outputs: the input's shape with the pooled H and W. InvalidModelError naming the layer
    // for an input without H and W, a window or stride below 1, pads of a window's size or more,
    // or an output of no element.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr, nullptr};
    }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    // The maxima take the input's format, the positions int32.
    AIFormatMap compute_formats(AIGraph& graph, bool skip_out_formats = false) override;

    // Float32 in and out (other inputs through float), int32 positions.
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;

    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override { return {true, false, "MaxPool"}; }
    // One MaxPool node with both outputs (explicit pads), its int64 positions cast to the layer's int32.
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    // The description of the ONNX MaxPool node `call` (whose output 1 is read).
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    // Whether a pool layer description is this class's.
    static bool describes(const AILayerDescription& d);

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
