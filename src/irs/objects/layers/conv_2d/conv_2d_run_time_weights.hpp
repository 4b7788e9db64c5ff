// A float 2-D convolution whose weights (and bias, when given) are activations: ONNX Conv with
// weights from a graph input or computed at run time, grouped or depthwise. Inputs: 0 the data
// (N, C, H, W), 1 the weights (O, C / groups, FH, FW) or those flattened, 2 (optional) the bias (O). The kernel reads the weights where the
// producer left them, so the weights stay one live tensor and no reordered copy is made.
//
// Its layer type is Conv2D (it is one), made by Conv2D's constructor hook when the description
// holds "run_time_weights"; it has none of Conv2D's rewrites, which all assume constant weights.
//
// Attributes: "run_time_weights" (1), "kernel" [FH, FW], "strides" [SH, SW], "dilations"
// [DH, DW], "pads" [top, left, bottom, right] (after auto_pad), "out_channels" O, "groups" G
// (weights (O, C / G, FH, FW); depthwise is G = C), optionally "input_dilations" [IDH, IDW]: input
// element i stands at i x IDH (IDW) of the padded input, zeros between, and pads may be negative
// (a transposed convolution's strides and cut, without its zero-filled input).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/layer_class_info.hpp"

namespace corvane {

class Conv2DRunTimeWeights : public AILayer {
public:
    explicit Conv2DRunTimeWeights(AILayerDescription description);

    // MACC = O x OH x OW x C x FH x FW (one multiply-add per tap), plus O x OH x OW for a bias.
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::vector<int> get_independent_formats_idx(Direction direction) const override {
        return _no_independent_formats(direction);
    }
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    // (N, O, OH, OW) in the data input's axis order; InvalidModelError naming the layer when the
    // weights or bias do not fit the data.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    AIFormatMap compute_formats(AIGraph& graph, bool skip_out_formats = false) override;

    // Float only: NotImplementedError naming the layer for any other format.
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;

    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override { return {true, false, "Conv"}; }
    // One node "Conv_<index>" reading the data, weights and bias tensors as they come.
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    // The description of an ONNX Conv whose weights come at run time, as (O, C / group, FH, FW)
    // or flattened to (1, count) beside a kernel_shape; NotImplementedError for the forms the
    // kernel does not run (not 2-D, not float), InvalidModelError for attributes that do not
    // fit the tensors.
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);

    CORVANE_LAYER_CLASS_RECORD()

private:
    std::int64_t groups() const;
    // [IDH, IDW], (1, 1) when not stated; dilated when either is above one.
    std::vector<std::int64_t> input_dilations() const;
    bool input_dilated() const;
};

}  // namespace corvane
