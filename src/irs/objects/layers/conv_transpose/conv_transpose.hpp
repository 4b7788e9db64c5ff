// The transposed convolution (TFLite TRANSPOSE_CONV): every input sample scatters its products
// with the filter over a window of the output, the windows `stride` apart. It has no kernel of
// its own: before code generation it becomes a zero-inserting upsample (a stride other than 1),
// an optional constant pad, an ordinary convolution with the spatially flipped filter and an
// optional crop. With pad p of a side and effective filter extent e, the convolution pads
// e - 1 - p: clamped to [0, e - 1], a larger value padding before the convolution, a negative
// one cropping after it.
//
// Attributes as the convolution's, with "dilation", "groups" and "num_filters" mandatory;
// "pad" holds the transposed convolution's own pads (the TFLite import derives them from the
// requested output shape), "output_padding" the output elements past every window at the end of
// each axis (map H, W -> (0, n)), "output_shape" and "pad_type" as the model gave them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "irs/objects/layers/conv_2d/conv_2d.hpp"

namespace corvane {

// The convolution that stands for a transposed convolution, per side in the order (top, left,
// bottom, right): its pad, the crop after it and the extra pad before it (at most one of the
// last two is non-zero for a side).
struct ConvTransposeSplitGeometry {
    std::array<std::int64_t, 4> conv_pad{}, crop{}, extra_pad{};
    bool has_crop() const;
    bool has_extra_pad() const;
};
// `pad`: the transposed convolution's (top, left, bottom, right); `kernel_eff`: the effective
// filter extents (H, W).
ConvTransposeSplitGeometry conv_transpose_split_geometry(const std::array<std::int64_t, 4>& pad,
                                                         const std::array<std::int64_t, 2>& kernel_eff);

// The pads that give a transposed convolution the requested output (H, W): the begin as a
// convolution with this filter and stride on the requested size would pad it, the rest at the
// end (negative: output beyond the windows, which the split gives as extra pad). InvalidModelError
// for a requested size below 1 and for pads that would crop more than the natural output.
// Result (top, left, bottom, right).
std::array<std::int64_t, 4> conv_transpose_pad_for_output(Logger* logger, const std::string& pad_type,
                                                          const std::array<std::int64_t, 2>& requested,
                                                          const std::array<std::int64_t, 2>& input,
                                                          const std::array<std::int64_t, 2>& filter,
                                                          const std::array<std::int64_t, 2>& stride,
                                                          const std::string& layer_text);

// Signed pads (top, left, bottom, right) as the layer's attributes: "pad" the begins and the
// non-negative ends (map H, W -> pair); "output_padding" a negative end as output past every
// window (map H, W -> (0, n)).
struct ConvTransposePadMaps {
    ValueMap pad, output_padding;
};
ConvTransposePadMaps conv_transpose_pad_maps(const std::array<std::int64_t, 4>& pad4);

// The signed pads (top, left, bottom, right) of an ONNX ConvTranspose node: a requested
// output_shape or SAME_UPPER / SAME_LOWER (an output `stride` times the input) split the total
// as ONNX Runtime does (SAME_UPPER the larger half at the end, the others at the start), a
// shortfall all at the end; VALID none; NOTSET the explicit `pads` (begin H, W, end H, W). The
// output padding (H, W) lowers the ends. NotImplementedError naming `text` for another auto_pad.
std::array<std::int64_t, 4> conv_transpose_onnx_pads(const std::string& strategy, const std::vector<std::int64_t>& pads,
                                                     const std::vector<std::int64_t>& output_shape,
                                                     const std::array<std::int64_t, 2>& output_padding,
                                                     const std::array<std::int64_t, 2>& input,
                                                     const std::array<std::int64_t, 2>& kernel_eff,
                                                     const std::array<std::int64_t, 2>& stride, const std::string& text);

// The output size Keras gives a transposed convolution along one axis ("same" or "valid").
std::int64_t keras_conv_transpose_output_size(const std::string& padding, std::int64_t input, std::int64_t kernel_eff,
                                              std::int64_t stride, std::optional<std::int64_t> output_padding);

class ConvTranspose : public Conv2D {
public:
    // The signed pads (top, left, bottom, right): "pad" less "output_padding" (the output past
    // every window, kept apart since a pad map holds no negative value). AssertionError naming
    // the layer when "pad" is no pad map.
    std::array<std::int64_t, 4> signed_pad() const;

    static const std::vector<std::string> kMandatoryAttributes;
    static const std::vector<std::string> kOptionalAttributes;

    explicit ConvTranspose(AILayerDescription description);

    bool is_convtranspose() const override { return true; }
    // No figure: the layer never runs; the convolution that replaces it counts.
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    std::vector<std::string> _get_param_names() const override;
    std::set<std::string> get_json_input_layers() const override { return {"ConvTranspose"}; }
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override {
        return {true, false, "ConvTranspose"};
    }
    // One float ConvTranspose node "ConvTranspose_<index>" (between Transpose nodes for a
    // channel-last layer); NotImplementedError naming the layer for a form ONNX cannot hold.
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& inputs, bool is_quantized,
                                        bool channel_last) override;

    // Per spatial axis s * (n - 1) + e - begin - end, the channels the filters. InvalidModelError
    // naming the layer for a filter whose input channels differ from the input's, and for an
    // output size below 1.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;

    // Reached only when the split did not run: NotImplementedError naming the layer.
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;

    // ---- the split (TISONUM) ----
    // Everything is planned on layers outside the graph (flipped weights in new arrays, every
    // layer created and shaped, every edge checked); the graph changes only then, so that a
    // failure leaves the graph and this layer as they were.
    static bool can_split(AILayer& layer, const AIGraph* graph, AILayer* wrapper, Context* context,
                          const OptimizationObjective* objective);
    static bool split(AILayer& layer, AIGraph* graph, AILayerFactory* factory, AILayer* wrapper);
    static const std::vector<LayerRewrite>& _rewrites();

    // ---- TFLite import and catalogue ----
    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    // [input, filter]: the output shape and the bias are read by the import, never edges.
    static std::vector<std::int64_t> reorder_input_tensors(const std::string& raw_layer_type,
                                                           std::vector<std::int64_t> input_tensors);
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);

    // ---- ONNX and Keras imports ----
    // The node's attributes as the record keeps them; the weights, the bias and the pads come
    // with the constant inputs (absorb_constant_inputs).
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    // For an ONNX layer: weights (C_in, C_out / groups, kH, kW), the bias, filter size, filter
    // count and the signed pads. Other layers are complete already.
    void absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) override;
    // The convolution's Keras import, then the kernel's axes (H, W, CH, CH_IN), a width of 1 for a
    // one-dimensional layer and the pads of the output Keras computes.
    static std::vector<AILayerDescription> import_keras_layer(const KerasImportCall& call);
    static std::string _get_keras_short_name(const OperatorDescriptor& op_desc);

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
