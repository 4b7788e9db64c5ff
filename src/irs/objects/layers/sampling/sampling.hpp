// The sampling layers of ONNX: GridSample, RoiAlign and MaxUnpool. Their kernels compute in
// float32 on the tensors flat in the model's order ((n, c, h, w) and their own index tensors),
// so the C shapes keep the model's sizes, as the gathers' do.
//
// GridSample: X (n, c, h, w) read at the normalised (x, y) pairs of the grid (n, oh, ow, 2).
//   Attributes "mode" (bilinear, nearest, bicubic; opset 20's linear and cubic taken as these),
//   "padding_mode" (zeros, border, reflection), "align_corners" (0 or 1).
// RoiAlign: X (n, c, h, w), boxes (rois, 4) and their image numbers (rois) into
//   (rois, c, output_height, output_width). Attributes "mode" (avg, max), "output_height",
//   "output_width", "sampling_ratio", "spatial_scale", "half_pixel" (1: the half_pixel
//   transformation; 0: output_half_pixel, opset 10's only one).
// MaxUnpool: X and the positions I (a MaxPool's second output) into zeros of the unpooled shape
//   with X's values at their positions. Attributes "kernel", "strides", "pads" and
//   "output_dims" (the output's model sizes: the given output_shape, else the inferred one).
//
// Each keeps "ranks" (its inputs' model ranks), so that a batch of one put in front by the batch
// rewrite takes no part in the sizes its kernel reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"

namespace corvane {

// What the three share: float32 ports but the integer ones, model-order C shapes, the sizes at
// the model's ranks, one float output of the data's format kind.
class SamplingLayer : public ComputationLayer {
public:
    std::vector<std::string> _get_param_names() const override { return {}; }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList& out_shapes) override;
    AIFormatMap compute_formats(AIGraph& graph, bool skip_out_formats = false) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    // A constant grid, box list or index tensor stays an input of its own (the kernels read
    // every port from a buffer), written with the weights.
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    // Float32 data in and out (quantised data through float), the integer ports of
    // `index_ports()` as they are (32- or 64-bit integers, refused otherwise by name).
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    // The ONNX operator is the class's own name.
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override {
        return {true, false, class_info().name};
    }

protected:
    virtual std::vector<std::size_t> index_ports() const = 0;
    // Port `port`'s sizes at the rank the model gave it.
    ShapeValues model_sizes(std::size_t port, const AIShape& shape);
    ShapeValues model_sizes(std::size_t port);
    // The element strides of the last `rank` (the model's) axes of port `port` in the generated
    // code's buffer, which holds the port's C view (channels last, as a channel-first graph's
    // code keeps its tensors), as a C initialiser "{a, b, ...}" of `width` entries.
    std::string code_strides(Direction direction, std::size_t port, std::size_t rank, std::size_t width) const;
    // The output shape of model sizes `dims`, behind the data's leading axes of one.
    AIShapePtr output_shape(const AIShape& data, const ShapeValues& dims);
    // Into `out`: the transposes (where the export laid a port out in another order than the
    // model's), reshapes and casts that bring `tensors` (the node's inputs, the layer's ports
    // first) to the model's order, ranks and int64, the node `op` on them, and the way back to the
    // exported output. Returns the node's place in out.nodes.
    std::size_t model_rank_node(OnnxTensorNode& out, std::vector<std::string>& tensors, std::int64_t index,
                                const std::string& op);

public:
    // The export's layout pass: the model's shapes kept, and where the export moves each port's axes.
    std::int64_t compute_onnx_exporter_shape(AIGraph* graph, AILayerFactory* factory,
                                             OnnxChannelPositions& is_onnx_ch_last_layers, std::int64_t layer_idx) override;

private:
    ShapeList onnx_model_in_, onnx_model_out_;
    std::vector<std::vector<std::int64_t>> onnx_in_perm_;
    std::vector<std::int64_t> onnx_out_perm_;
};

class GridSample : public SamplingLayer {
public:
    explicit GridSample(AILayerDescription description);
    // (n, c, oh, ow). InvalidModelError naming the layer for a grid that does not fit the data;
    // NotImplementedError for the volumetric (5-D) form.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);
    CORVANE_LAYER_CLASS_RECORD()

protected:
    std::vector<std::size_t> index_ports() const override { return {}; }
};

class RoiAlign : public SamplingLayer {
public:
    explicit RoiAlign(AILayerDescription description);
    // (rois, c, output_height, output_width). InvalidModelError naming the layer for boxes that
    // are not (rois, 4) or image numbers that are not one per box.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);
    CORVANE_LAYER_CLASS_RECORD()

protected:
    std::vector<std::size_t> index_ports() const override { return {2}; }
};

class MaxUnpool : public SamplingLayer {
public:
    explicit MaxUnpool(AILayerDescription description);
    // The unpooled shape: output_shape when given (a constant), else (in - 1) * stride + kernel
    // - pads. NotImplementedError for an output_shape known at run time only (the output's size
    // would follow a graph input); InvalidModelError for positions not of X's shape or an
    // output_shape smaller than the inferred one.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>& input_values) override;
    bool input_can_be_removed(const std::vector<int>& input_index) const override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);
    CORVANE_LAYER_CLASS_RECORD()

protected:
    std::vector<std::size_t> index_ports() const override { return {1}; }
};

}  // namespace corvane
