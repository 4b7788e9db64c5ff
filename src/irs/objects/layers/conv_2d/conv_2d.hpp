// The two-dimensional convolution (one-dimensional ones are convolutions whose W is 1): regular,
// pointwise, depthwise, grouped and dilated, in every data format. The kind of a convolution
// lies in its attributes ("is_depthwise", "is_grouped_conv", "groups", "dilation").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "irs/objects/layers/bases/nonlinear_layer.hpp"
#include "irs/objects/layers/bases/padding_layer.hpp"

namespace corvane {

class Conv2D : public NonLinearLayer, public PaddingLayer {
public:
    static const std::vector<std::string> kMandatoryAttributes;
    static const std::vector<std::string> kOptionalAttributes;
    // Appended to whatever optional list a (sub)class passes.
    static const std::vector<std::string> kAlwaysOptionalAttributes;

    explicit Conv2D(AILayerDescription description);
    // For classes derived from the convolution: their own type and attribute lists.
    Conv2D(AILayerDescription description, AILayerType layer_type, std::vector<std::string> mandatory_attributes,
           const std::vector<std::string>& optional_attributes);

    // A fused activation is applied over a whole array.
    const NameTable& nl_func_map_integer() const override { return _NL_ARRAY_MAP_INTEGER; }
    bool is_convolution() const override { return true; }

    // ---- attribute normalisation (in place) ----
    // "pad" (none or empty: zero pads on H and W), "stride" (one entry s: (s, 1)), "dilation"
    // (none: 1 on H and W; a W entry 1 added where missing).
    static void _normalize_attributes(ValueMap& attributes);
    // "pool_size" and "pool_stride": one entry s becomes (s, 1). KeyError when one is missing.
    static void _normalize_pool_attributes(ValueMap& attributes);

    // The data input (index 0) stays; constant weight or bias inputs may go.
    bool input_can_be_removed(const std::vector<int>& input_index) const override;

    // ---- shapes ----
    // The output shape of `in_shape`; none with more than two spatial axes or a filter with
    // fewer entries than the input has spatial axes.
    std::optional<AIShape> _conv_shape(const AIShape& in_shape) const;
    // Spatial sizes of the input once `pad` is added (filter and stride are not used).
    static std::vector<std::pair<AIShapeMap, std::int64_t>> _pad_conv_output_shape(const AIShape& in_shape,
                                                                                const Value& size,
                                                                                const Value& stride,
                                                                                const Value& pad);
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values,
                                                  const ShapeList& out_shapes) override;

    // ---- complexity ----
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    static void _merge_complexity(ValueMap& complexity, const std::optional<ValueMap>& src_complexity);

    // ---- protocol answers ----
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    std::string get_type_name() const override { return "conv2d"; }
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override {
        return {true, false, "Conv2D"};
    }
    bool can_w_be_added() const override { return true; }
    void add_w_dimension() override;
    std::vector<std::string> _get_param_names() const override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;

    // ---- predicates ----
    bool _merged_with_nl() const;
    bool _merged_with_pad() const;
    bool _merged_with_pool() const;
    // 0 when the TXU kernels cannot run the layer, else the step count (1, 2, 3) of the variant.
    int can_use_txu() const;
    // (x + 3) & 0xFFFFFFFC on an unbounded integer: a multiple of 4, cut to 32 bits.
    static std::int64_t alloc_size_aligned32_32(std::int64_t x);

    // ---- class-level operations ----
    static std::vector<std::string> get_supported_layers(DLFramework framework);
    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static std::string _get_keras_short_name(const OperatorDescriptor& op_desc);
    static void get_description(OperatorDescriptor& op_desc);

    static const LayerClassInfo class_record;
    const LayerClassInfo& class_info() const override { return class_record; }

    // Set by the overlay-allowing, channel-first and splitting rewrites.
    bool _allow_use_overlay = false;
    bool _enabled_channel_first_implementation = false;
    bool _already_split = false;

private:
    void check_construction(const std::string& name, const LayerShapes& shapes, const ValueMap& attributes) const;
};

}  // namespace corvane
