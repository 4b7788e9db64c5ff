// The fully connected layer: output units = weights x input (+ bias), over the channel axis.
//
// Model side (dense.cpp): attributes "num_units" and "use_bias" (mandatory), the flags
// "use_scale_offset" / "use_threshold" that the missing-parameter step sets, the table
// `_function_mapping` that ties the short names of the formats (input, output, weights,
// bias) to the C formats and the C implementation family, shapes and MACC.
// Parameters (dense_params.cpp): zero bias, scale/offset, integer thresholds.
// C side (dense_render.cpp): the family check, C formats and shapes, the kernel signature,
// kernel names, the lite kernel table, scratch buffers, TXU eligibility.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "irs/objects/layer/ai_layer_lite.hpp"
#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"

namespace corvane {

class AITensor;
class NdArray;

#define CORVANE_DENSE_CIMPL_MEMBERS(X) X(NONE) X(BINARY) X(FLOAT) X(HYBRID) X(TFLITE) X(BIT16_FXP) X(INT16_BY_INT8)
CORVANE_AI_ENUM(DenseCImplementations, CORVANE_DENSE_CIMPL_MEMBERS)

// One row of `_function_mapping`: C short names for input, output, weights, bias ("" when
// there is no C bias format) and the family.
struct DenseCEntry {
    std::string c_in, c_out, c_weights, c_bias;
    DenseCImplementations family;
    bool operator==(const DenseCEntry&) const = default;
};
// Key: short names of "in_0", "out_0", "weights" and "bias" ("" without bias).
using DenseFormatKey = std::array<std::string, 4>;

// TXU mode of a fully connected layer of `in_channel` inputs and `out_channel` outputs on a
// unit whose banks hold 4 x `txu_memory` each: 0 none, 1 the one-matrix kernel, 2 the
// two-step kernel. `log` receives the debug lines (may be null).
int dense_txu_mode(std::int64_t in_channel, std::int64_t out_channel, std::int64_t txu_memory,
                   Logger* log = nullptr);

// Multiplier and shift of the per-tensor int8 lite kernel for these scales, formed as the
// kernel formed them itself: the product of the input and weight scales rounded to a float,
// over the output scale, through TFLite's QuantizeMultiplier.
std::pair<std::int32_t, int> dense_lite_requantisation(double in_scale, double w_scale, double out_scale);

class Dense : public AILayerLite, public ComputationLayer {
public:
    using CImplementations = DenseCImplementations;

    // Mandatory attributes "num_units" and "use_bias", no optional ones.
    explicit Dense(AILayerDescription description);

    std::type_index c_implementations_type() const override { return typeid(CImplementations); }

    // ---- model side ----
    std::vector<std::string> _get_param_names() const override;
    bool is_dense() const override { return true; }
    const std::map<DenseFormatKey, DenseCEntry>& _function_mapping() const { return function_mapping_; }
    // The entry for `key`, or the float fall-back.
    DenseCEntry lookup_function_mapping(const DenseFormatKey& key) const;

    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    bool input_can_be_removed(const std::vector<int>& input_index) const override;
    // Completes a layer imported from a quantised matrix product from its constant inputs.
    void absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) override;
    // The signed scheme. uint8 weights quantised per tensor with a zero point (an ONNX
    // QLinearMatMul's) become int8 codes 128 lower under a zero point 128 lower: the same real
    // values exactly, which the int8 dense kernel runs with its weight offset. Other weights as
    // for a convolution (re-quantised symmetric).
    bool to_sssa(ValueMap* created_conversions, AILayerFactory* vovenex_class, AILayerFactory* nuboveth) override;
    // uint8 weights of one scale with a zero point other than 0 or 128 (kept asymmetric by to_sssa).
    bool has_asymmetric_uint8_weights() const;
    std::set<std::string> get_json_input_layers() const override { return {"Dense", "InnerProduct"}; }
    bool can_be_merged_bn(const AIFormat* out_format, bool bn_is_after) const override;

    // ---- parameters ----
    bool add_missing_parameters() override;
    // One int32 threshold per channel: ceil(-offset / scale).
    void compute_threshold(const NdArray& new_offset_values, const NdArray& new_scale_values,
                           std::int64_t channel_output, const AIShapePtr& param_shape);

    // ---- C side ----
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::string _get_c_func_signature() const override;
    const CConf& _c_lite_apis() const override;
    bool _is_lite() const override;
    std::vector<ApiType> get_internal_apis() const override;
    std::vector<CConf>& _c_functions_lite_apis_update(std::vector<CConf>& apis) override;
    void _c_functions_lite_apis_bind(std::vector<CConf>& apis, const LiteBinding& binding) const override;
    std::vector<std::string> get_c_functions() const override;
    // `.requant_float = 1` for an 8-bit integer layer that rounds as ONNX Runtime does, else nothing.
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;
    // An ONNX layer ("rounding" half_even): its integer kernel requantises in float, rounded half
    // to even, as ONNX Runtime does, where TFLite's fixed-point multiplier lands a step off on ties.
    bool requantises_in_float() const;
    void update_tensor_chain(CConf& layer_conf) override;
    bool is_compressible() const override;
    int can_use_txu() const;
    std::vector<ScratchEntry> render_scratch(AIGraph* graph, Context* context, AILayer* wrapper) override;

    // Scratch buffers as (shape, format) pairs.
    using Scratch = std::vector<std::pair<AIShapePtr, AIFormatPtr>>;
    Scratch scratch_buffers(AIGraph& graph, Context* context, AILayer* wrapper);
    Scratch _render_scratch_binary() const;
    Scratch _render_scratch_compressed_float(const AITensor& weight, Context* context) const;
    Scratch _render_scratch_integer(const AITensor& weight, Context* context) const;

    // Every C format float32, the family FLOAT.
    void set_all_float() override;

    // The common resizing, then, for the 8-bit symmetric-weight kernels of the portable
    // library, the weights interleaved by six output channels (by two on the in-sensor unit's
    // run time). The interleaving is done once; a later call leaves the weights as they are.
    void resize_weights(Context* context) override;
    void _two_ch_interleaving_resize_weights();
    void _six_ch_interleaving_resize_weights();

    // The class table of lite kernels, signature -> {"apis": [record]}.
    static const CConf& lite_table();

    // The supported-operators report's texts of each operator of the class.
    static void get_description(OperatorDescriptor& op_desc);
    static std::string _get_keras_short_name(const OperatorDescriptor& op_desc);
    
    // ---- ONNX export (dense_onnx.cpp) ----
    // Two-axis shapes, the layout layers around the layer, the weights as (CH_IN, CH).
    std::int64_t compute_onnx_exporter_shape(AIGraph* graph, AILayerFactory* nuboveth,
                                             OnnxChannelPositions& is_onnx_ch_last_layers,
                                             std::int64_t layer_idx) override;
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override {
        return {true, false, "Gemm"};
    }
    // One Gemm node "Gemm_<index>" with the dequantised weights and, with use_bias, the bias.
    OnnxTensorNode get_onnx_tensor_node(AIGraph* _1, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _inputs, bool _5, bool _6) override;

    // ---- rewrites (dense_rewrites.cpp) ----
    // The convolution form of a dense shape (H, W, CH behind the batch, or CH, H, W in a
    // channel-first graph); none when the sizes do not fit three axes.
    static AIShapePtr _to_conv_shape(const AIShape& old_shape, bool channel_first, bool shift_batch);
    static LayerRewrite::CheckFunction can_convert_dense_conv2d;
    static LayerRewrite::ApplyFunction convert_dense_conv2d;
    static LayerRewrite::CheckFunction can_merge_transpose_dense;
    static LayerRewrite::ApplyFunction merge_transpose_dense;
    static LayerRewrite::CheckFunction can_convert_dense_gemm;
    static LayerRewrite::ApplyFunction convert_dense_gemm;
    // A fused relu or clip behind a layer the 16x8 kernels run becomes their output clamp.
    static LayerRewrite::CheckFunction can_merge_clamp_16x8;
    static LayerRewrite::ApplyFunction merge_clamp_16x8;
    // Whether the 16x8 kernels run this layer (dense_render.cpp).
    bool _runs_16x8() const;
    // The bounds of a merged relu or clip (a relu without a ceiling has one bound); none when no
    // activation is merged.
    std::optional<std::vector<double>> _merged_clamp_bounds() const;

    CORVANE_LAYER_CLASS_RECORD()

private:
    // The work of add_missing_parameters.
    void _complete_missing_parameters();
    // Sets "c_" + name from the model format `name`, converted where the short names differ.
    void _set_format(const std::string& c_short_name, const std::string& name);
    // The float kernels read real values: quantised codes of the weights and bias become the
    // values they stand for (a record shared with another layer is copied, not changed).
    void _dequantize_params_for_float();
    std::map<DenseFormatKey, DenseCEntry> function_mapping_;
    bool interleaved_ = false;
};

// The 45 rows of the format table, in declaration order.
const std::vector<std::pair<DenseFormatKey, DenseCEntry>>& dense_function_mapping_rows();

}  // namespace corvane
