// Resize: the input's spatial axes scaled by whole factors. Only the mode "upsample_zeros" is
// built: along every scaled axis n samples become (n - 1) * s + 1, the input samples s apart and
// the gaps holding the real value 0 (the zero point's code for an integer tensor, 0.0 for float).
// A transposed convolution becomes this upsampling followed by an ordinary convolution.
//
// Attributes: "mode" (mandatory), "scales" (mandatory: a map axis name -> factor, the factors of
// the axes that do not change 1), "align" (optional, kept as the model gave it).
// Mode "linear" (ONNX Resize): linear interpolation; "scales" maps axis names to the model's
// factors and "sizes" (optional) to the output sizes, "coordinate" names the ONNX coordinate
// transformation. Mode "nearest": the nearest input sample, "nearest_mode" naming the rounding.
// Mode "cubic": "cubic_coeff_a", "exclude_outside" and (optional) "cubic_phases", the count of
// phases the fraction of a coordinate is rounded to before weighting (0: exact), or
// "resample_filter" (lanczos3, lanczos5, gaussian, mitchellcubic, triangle, keyscubic), a
// scale-and-translate filter weighing the taps in place of Keys' cubic (widened on an axis it
// shrinks under "antialias"), or "area", TensorFlow's area resize (each output the mean of the
// input cells its box covers).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/data_movement_layer.hpp"

namespace corvane {

// The cubic kernel's code of a scale-and-translate filter: lanczos3 1, lanczos5 2, gaussian 3,
// mitchellcubic 4, triangle 5, keyscubic 6, area 7; InvalidModelError for another name.
int resample_filter_code(const std::string& name);

class Resize : public DataMovementLayer {
public:
    // NotImplementedError naming the layer and the mode for any mode but "upsample_zeros";
    // InvalidModelError for a factor that is not a whole number of at least 1.
    explicit Resize(AILayerDescription description);

    // The whole factor of every axis named in "scales" (axes left out: 1).
    std::map<AIShapeMap, std::int64_t> factors() const;
    bool is_linear() const;
    bool is_nearest() const;
    // A nearest resize whose coordinate is the index times in/out, as TensorFlow's kernels take it
    // (TFLite models, TensorFlow's image resize), not ONNX's index over the scale.
    bool tf_index_scale() const;
    bool is_cubic() const;
    // Modes whose output sizes come from "sizes" (linear and nearest), not from whole factors.
    bool is_sized() const;
    // An interpolation computes new values: outside TFLite's RESIZE_BILINEAR (codes of one format
    // on both sides), a linear or cubic resize passes no quantisation through, so that the float
    // kernel runs between an ONNX model's DequantizeLinear and QuantizeLinear, as ONNX Runtime
    // computes it. Nearest moves values: every format passes.
    std::vector<int> get_independent_formats_idx(Direction direction) const override;

    // ONNX Resize (modes linear, nearest, cubic) and Upsample: the scales or sizes (and roi) stay
    // inputs until absorbed as constants ("port_roles" names each port's ONNX role); Resize-18's
    // "axes" ("onnx_axes"), keep_aspect_ratio_policy ("aspect_policy"), antialias and
    // extrapolation_value are kept for `settle`. Other modes and unknown rules are refused by name.
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    // Keras UpSampling1D and UpSampling2D (channel last; the model walk moves a channels_first one):
    // nearest and area repeat, bilinear is linear at half-pixel centres (corner-anchored in files of
    // Keras 2.2 and before), bicubic is cubic of a = -0.5 without outside taps, its fraction rounded
    // to TensorFlow's 1024 phases ("cubic_phases"); lanczos3, lanczos5, gaussian and
    // mitchellcubic are cubic with that "resample_filter". Bilinear of Keras 2.3, of the "-tf"
    // Keras before 2.4 or of another back end stops by name (NotImplementedError).
    static std::vector<AILayerDescription> import_keras_layer(const KerasImportCall& call);
    // TensorFlow's image resize (no antialias) of a (batch, height, width, channels) tensor to a
    // stated height and width: bilinear or nearest, at half-pixel centres.
    static AILayerDescription to_size(std::int64_t height, std::int64_t width, std::int64_t in_height,
                                      std::int64_t in_width, bool bilinear);
    // Whether tf.image.resize has the method (bilinear, nearest, bicubic, area, lanczos3,
    // lanczos5, gaussian, mitchellcubic).
    static bool is_tf_image_method(const std::string& method);
    // tf.image.resize of a (batch, height, width, channels) tensor by one of those methods, with
    // or without antialias: to_size's bilinear and nearest, bicubic of TensorFlow's 1024-phase
    // table, or (area, the filters, antialias where an axis shrinks) the cubic mode's
    // "resample_filter". AssertionError for another method.
    static AILayerDescription tf_image_resize(std::int64_t height, std::int64_t width, std::int64_t in_height,
                                              std::int64_t in_width, const std::string& method, bool antialias);
    // The Keras Resizing preprocessing layer: tf_image_resize by its interpolation (and Keras 3's
    // antialias), after a centred crop to the target's aspect ratio when crop_to_aspect_ratio is set.
    static std::vector<AILayerDescription> import_keras_resizing(const KerasImportCall& call);
    // TFLite RESIZE_BILINEAR / RESIZE_NEAREST_NEIGHBOR with a constant size; the size tensor is a
    // parameter, not an input.
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    static int get_tflite_params_count(const std::string& layer_type, int version);
    static void get_description(OperatorDescriptor& op_desc);
    void absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) override;
    bool input_can_be_removed(const std::vector<int>& input_index) const override;

    // ---- ONNX export (resize_onnx_export.cpp) ----
    // One opset-13 Resize node; antialias on an axis that shrinks, half_pixel_symmetric and an
    // aspect policy's scale that neither gives the output nor is the output's own as a Gather or
    // MatMul per resized axis; upsample_zeros stops by name (NotImplementedError).
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::set<std::string> get_json_input_layers() const override { return {"Resize"}; }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    // Every scaled axis: (n - 1) * s + 1. InvalidModelError for a scaled axis the input lacks.
    // An input held as (CH, D, H) or (CH, D, W) is taken as (CH, H, W) (depth_put_on_height).
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;

    // ---- C side ----
    // The kernel upsamples float32, int8 and uint8 tensors along H and W, one format on both
    // sides: anything else is refused by name (NotImplementedError).
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    // .scale (w, h) and .zero_code (the gaps' code in the integer format; 0 for float).
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;
    std::int64_t zero_code() const;
    // Names the scales, sizes and roi maps' axes as depth_put_on_height relabels the input (once).
    void relabel_maps_for_height();

private:
    // The "scales" and "sizes" maps (every axis of `in`) from an ONNX node's scales or sizes over
    // its listed axes, the aspect policy applied; the "roi" map under tf_crop_and_resize.
    // InvalidModelError for values ONNX does not allow; NotImplementedError for an antialiased
    // shrinking under tf_crop_and_resize.
    // The code of the extrapolation value on an 8-bit tensor without scale or zero point;
    // nullopt for any other format.
    std::optional<std::int64_t> extrapolation_code(const AIFormat& f) const;
    void settle(const AIShape& in, const std::optional<std::vector<double>>& scales,
                const std::optional<std::vector<double>>& sizes, const std::optional<std::vector<double>>& roi);
public:

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
