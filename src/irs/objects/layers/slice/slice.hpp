// The slice layer: keeps a window of its first input, per sliced axis a first index, an end
// index (exclusive) and, for strided slices, a step.
//
// Attributes, keyed by axis name of the model view ("H", "W", "CH", ...): "starts", "ends",
// "strides" (derived by shape inference unless the importer gave them). Positional forms, as the
// model operator gave them: "orig_axes", "orig_starts", "orig_ends", "orig_strides" (TFLite),
// "orig_steps" (ONNX; set after construction). TFLite strided-slice masks "begin_mask",
// "end_mask", "shrinkaxis_mask" (integer bit masks, bit i for dimension i).
// "substitute_with_gather" marks a slice the slice kernel cannot run (a step other than 1).
// "c_starts", "c_ends", "c_strides": the generated code's copies, set by the C check.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "irs/objects/layer/keras_tf_op_layer.hpp"
#include "irs/objects/layers/bases/data_movement_layer.hpp"

namespace corvane {

// Bounds of one axis of size `size` as TFLite's strided slice (and numpy) take them: a begin or
// an end that is absent (masked) takes the whole axis in the direction of the stride, a negative
// one counts from the end once, and both are clamped to [0, size] for a positive stride and to
// [-1, size - 1] for a negative one. InvalidModelError for a stride of 0.
struct SliceAxisBounds {
    std::int64_t start = 0, end = 0, stride = 1;
    // The number of elements taken (0 for an empty range).
    std::int64_t count() const;
};
SliceAxisBounds clamp_slice_axis(std::int64_t size, std::optional<std::int64_t> begin,
                                 std::optional<std::int64_t> end, std::int64_t stride);

// One sliced axis: (axis, start, end, stride) in the input shape's axis order.
struct DecodedSliceAxis {
    AIShapeMap axis;
    std::int64_t start, end, stride;
};

// A TFLite strided slice with its ellipsis, new-axis and offset options resolved over the input's
// own axes: one begin, end and stride per input axis with the begin, end and shrink bits of those
// axes, and the operator's output shape (a new axis is a dimension of 1 there; a shrunk axis is
// gone). The entries of the operator (one per begin value) are read as numpy reads an index:
// an ellipsis stands for the axes no other entry takes, and without one the trailing axes are
// taken whole. InvalidModelError for begin, end and strides of different lengths, more than one
// ellipsis or more entries than axes, a step of 0, and a shrunk index outside its axis;
// NotImplementedError for an ellipsis that would stand for no axis (TFLite then reads the entries
// after it differently from numpy).
struct ResolvedStridedSlice {
    std::vector<std::int64_t> begin, end, strides;
    std::int64_t begin_mask = 0, end_mask = 0, shrink_mask = 0;
    std::vector<std::int64_t> out_shape;
    bool adds_axes = false;
};
ResolvedStridedSlice resolve_strided_slice(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& begin,
                                           const std::vector<std::int64_t>& end,
                                           const std::vector<std::int64_t>& strides, std::int64_t begin_mask,
                                           std::int64_t end_mask, std::int64_t ellipsis_mask,
                                           std::int64_t new_axis_mask, std::int64_t shrink_mask, bool offset);

class Slice : public DataMovementLayer {
public:
    // AssertionError "Negative value ({}) for axis {}" for a negative entry of "starts" unless
    // "substitute_with_gather" is true.
    explicit Slice(AILayerDescription description);

    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::set<std::string> get_json_input_layers() const override { return {"Slice"}; }
    // The data input stays; the constant bound inputs of an ONNX slice may go.
    bool input_can_be_removed(const std::vector<int>& input_index) const override;
    // Drops the derived "starts" / "ends" that the positional values can give again.
    void reset_shapes() override;
    // True when nothing is sliced (both maps empty or absent) and one layer feeds the slice.
    bool to_be_removed(AIGraph* graph) const override;

    // The masks decoded over `dims` dimensions: element i is bit i. ValueError for a negative mask.
    static std::vector<bool> _decode(std::int64_t mask, std::size_t dims);
    // Positional starts, ends, strides and flags of a strided slice to the sliced axes, in the
    // input's axis order, with TFLite's rules (see clamp_slice_axis): a shrunk axis keeps the one
    // element at its start, which must lie in the axis (InvalidModelError); an axis taken whole
    // with step 1 is left out. NotImplementedError when the flag lengths differ from the rank.
    static std::vector<DecodedSliceAxis> _decode_slice_axes(const AIShape& in_shape, const std::vector<bool>& begin_mask,
                                                            const std::vector<bool>& end_mask,
                                                            const std::vector<bool>& shrinkaxis_mask,
                                                            const std::vector<std::int64_t>& orig_starts,
                                                            const std::vector<std::int64_t>& orig_ends,
                                                            const std::vector<std::int64_t>& orig_strides,
                                                            Logger* logger);

    void absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) override;
    // The output has the input's axes; a sliced axis the number of elements its bounds take.
    // NotImplementedError for an empty output.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values,
                                                  const ShapeList& out_shapes) override;

    // The batch of one; bounds on a batch above one follow it to the data axis it became.
    bool _optimize_add_batch_one() override;

    // ---- C side ----
    // The kernel copies elements of 1, 2 or 4 bytes along H, W, CH and an outer axis alone in the
    // tensors' n (a batch above one), with any non-zero step:
    // every other slice (and one marked for the gather replacement) is refused here by name
    // (NotImplementedError).
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    // The arrays "axes" (u8: H 0, W 1, CH 2, n 3, and 4 and 5 for a second and third axis of n),
    // "starts" and "ends" (s16), in the order H, W, CH, n, and "steps" (s16) when a step is not 1.
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;
    // With every step of the generated code positive, the kernel's forward copy may write the
    // output over its input (see add_forward_copy_overlay); a backward step keeps them apart.
    void add_overlay_info(AIGraph* graph, Context* context, AILayer* wrapper) override;

    // ---- import and catalogue ----
    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    // One Slice keeping the node's positional bounds: the attributes starts, ends and axes
    // (axes 0, 1, ... by default) as one-dimensional arrays, or none when they come as inputs.
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);
    static std::string _get_keras_short_name(const OperatorDescriptor& op_desc);

    // The rewrites of the record: the two gather replacements of slices the kernel cannot run.
    static bool is_marked_for_gather(const AILayer& layer, const char* original_type);

    // ---- ONNX export (slice_onnx_export.cpp) ----
    // One Slice node, its bounds, axes and steps as int32 initialisers.
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    CORVANE_LAYER_CLASS_RECORD()

private:
    void derive_from_masks(const AIShape& in_shape, const std::optional<ValueArrays>& input_values);
    void derive_from_positional(const AIShape& in_shape);
    // How many axes the import put before the ONNX input's own ("onnx_rank"), of `rank` in all.
    std::int64_t leading_axes_added(std::int64_t rank) const;
};

// The bounds of an ONNX Slice node, one entry per sliced axis (its position in the exported
// layout).
struct OnnxSliceBounds {
    std::vector<std::int64_t> starts, ends, axes, steps;
};

// The length ONNX's Slice gives an axis of `dim` elements (negative bounds count from the end,
// then clamped as ONNX clamps them).
std::int64_t onnx_slice_length(std::int64_t dim, std::int64_t start, std::int64_t end, std::int64_t step);

// One Slice node named `base` on tensors.front(): the bounds as initialisers (int64 when `wide`,
// else int32) that replace the other entries of `tensors`, its output `base`_out_0.
OnnxTensorNode onnx_slice_node(const std::string& base, std::vector<std::string>& tensors,
                               const OnnxSliceBounds& bounds, bool wide, std::int32_t out_type,
                               const ShapeValues& out_dims);

// Registers the TensorFlow-operator layer types "Slice" and "StridedSlice" for Slice.
void slice_add_keras_tensorflow_op_layer(CustomLayersInformation* info);
// "Slice" (begin, size: constants 1, 2): one slice record on the axes after the batch.
// "StridedSlice" (begin, end, strides: constants 1, 2, 3; the node's integer masks): one slice
// record with the decoded bounds (and "strides" when a step is not 1), then, when some
// but not all axes are shrunk, a reshape (attribute "shape", the sliced sizes without the shrunk
// positions) that drops them. AssertionError "Unexpected op: {}" for another type;
// NotImplementedError "ellipsis_mask attribute not supported", "new_axis_mask attribute not
// supported", "Slice on batch dimension not supported"; ValueError for a missing or ill-sized
// constant or a window outside the input.
std::vector<KerasTfOpRecord> slice_import_keras_tensorflow_op_layer(Logger* logger, const KerasTfOpLayer& raw_layer,
                                                                    const std::vector<KerasTfOpInput>& inputs);

// The axis-keyed map of an attribute ("starts", ...) as (axis, value) pairs in the map's order.
std::vector<std::pair<AIShapeMap, std::int64_t>> slice_axis_map(const Value& attribute);
Value slice_axis_map_value(const std::vector<std::pair<AIShapeMap, std::int64_t>>& entries);

}  // namespace corvane
