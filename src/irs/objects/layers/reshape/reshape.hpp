// Reshape: the same elements in a new shape (TFLite RESHAPE, SQUEEZE, EXPAND_DIMS). The target
// shape, batch axis included and every -1 resolved, is the attribute "shape" (a list of sizes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/data_movement_layer.hpp"

namespace corvane {

class Reshape : public DataMovementLayer {
public:
    // InvalidModelError when the attribute "shape" holds a size below 1. A layer without it
    // refuses (AssertionError) every operation that needs the target.
    explicit Reshape(AILayerDescription description);

    bool is_reshape() const override { return true; }
    // The target shape; its axes: batch first, channel last.
    AIShape target_shape() const;

    // The base adds a batch of one to the shapes; the target shape gains its leading 1 with it.
    bool _optimize_add_batch_one() override;
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    // The output is the target shape; InvalidModelError when the input's element count differs.
    // Constant input values are reshaped along.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::vector<std::string> _get_param_names() const override { return {}; }
    // ---- C side ----
    // The kernel copies bytes: the model's formats are kept when input and output share one 8-,
    // 16- or 32-bit format, else the layer runs in float.
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    // forward_reshape: a copy, or nothing at all when the output overlays the input.
    std::vector<std::string> get_c_functions() const override;
    // No parameters beyond the tensors.
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;
    // The output may take the input's buffer (margin 0) when the input is an activation of the
    // same byte size: the kernel then has nothing to move. A copy layer (attribute
    // "output_copy" true, as the copy adder makes) never overlays.
    // "copies_code_order" true: the input's codes already lie in the order the output's readers
    // take (an integer mean's strided pool), so no layout transpose goes behind it.
    void add_overlay_info(AIGraph* graph, Context* context, AILayer* wrapper) override;

    // ---- ONNX export (reshape_onnx.cpp) ----
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override {
        return {true, false, "Reshape"};
    }
    // One Reshape node "Reshape_<index>" to the layer's output sizes (an int64 initialiser). A
    // reshape that reads or writes channel-last data in a part exported channel first is
    // written between transposes to and from the channel-last order it was made for; a
    // reshape of the model in such a part whose layouts the shape mapping did not note is
    // NotImplementedError.
    OnnxTensorNode get_onnx_tensor_node(AIGraph* _1, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _inputs, bool _5, bool channel_last) override;
    // The base layout change, after noting whether the layer's own input and output are
    // channel-last tensors of more than two axes that the export lays out channel first.
    std::int64_t compute_onnx_exporter_shape(AIGraph* graph, AILayerFactory* factory,
                                             OnnxChannelPositions& is_onnx_ch_last_layers,
                                             std::int64_t layer_idx) override;

    // The shape mapping gave a side the model's own sizes with a batch above one as their batch
    // ((N, F) for the (1, N, F) the code holds): that side is in the model's order already, and its
    // channels last are no channel-last layout to transpose from or back to.
    void take_samples_as_batch(Direction side) {
        (side == Direction::INPUT ? onnx_last_input_ : onnx_last_output_).clear();
    }
    // A reshape of the code's own bytes (a mean's view of its rows) whose side holds the samples as
    // the batch: that side is read or written in the code's order, channels last behind the samples,
    // `sizes` ((N, ..., C) for the (1, N, ..., C) the code holds).
    void take_samples_in_code_order(Direction side, std::vector<std::int64_t> sizes) {
        (side == Direction::INPUT ? onnx_last_input_ : onnx_last_output_) = std::move(sizes);
    }
    // Whether the export reads (INPUT) or writes (OUTPUT) that side in the code's channel-last order.
    bool onnx_in_code_order(Direction side) const {
        return !(side == Direction::INPUT ? onnx_last_input_ : onnx_last_output_).empty();
    }
    // The sizes the last export wrote for the output where they are not the layer's own (the
    // model's target behind the batch of one, for a sequence whose batch the code relabelled);
    // empty otherwise. The export declares what its readers' nodes give on these.
    const std::vector<std::int64_t>& onnx_written_output() const { return onnx_written_output_; }
    // Where the last export put the model's samples in the output it wrote (a Transpose from the
    // model's view, samples behind the batch of one, to the label order); none where it did not.
    std::optional<std::size_t> onnx_placed_samples() const { return onnx_placed_samples_; }
    // The source model's own sizes of the node's data input and output (the export notes them from
    // the model file), which a relabelled output is written with; empty where not known.
    void set_onnx_model_sizes(std::vector<std::int64_t> in, std::vector<std::int64_t> out) {
        onnx_model_in_ = std::move(in);
        onnx_model_out_ = std::move(out);
    }
    const std::vector<std::int64_t>& onnx_model_in() const { return onnx_model_in_; }
    const std::vector<std::int64_t>& onnx_model_out() const { return onnx_model_out_; }
    // The export reads the data input from a tensor it wrote in the layout the code holds (a
    // recurrent sequence moved back to it): the samples of a batch above one are read from their
    // place there, and the output is written in that layout too. Set before each export of the layer.
    void set_onnx_input_held(bool held) { onnx_input_held_ = held; }

    // ---- TFLite ----
    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    // A RESHAPE stored with its data input only gets an absent second input, so that the
    // parameter count (the constant target shape) never takes the data.
    static std::vector<std::int64_t> reorder_input_tensors(const std::string& raw_layer_type,
                                                           std::vector<std::int64_t> input_tensors);
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    // Keras Flatten and Reshape (`target_shape`, one -1 allowed).
    static std::vector<AILayerDescription> import_keras_layer(const KerasImportCall& call);

private:
    // Set by compute_onnx_exporter_shape: the channel-last sizes the reshape was made for, on
    // each side that the export lays out channel first (empty: that side needs no transpose).
    std::vector<std::int64_t> onnx_last_input_, onnx_last_output_;
    // The mirror case: the channel-first sizes of each side the model holds channel first and
    // the export lays out channel last (a part with no layer that needs channels first).
    std::vector<std::int64_t> onnx_first_input_, onnx_first_output_;
    // Where the model holds the channels of each such side: 1, or behind the samples of a batch
    // above one.
    std::size_t onnx_first_input_ch_ = 1, onnx_first_output_ch_ = 1;
    bool onnx_mapped_ = false;
    std::vector<std::int64_t> onnx_written_output_;
    std::optional<std::size_t> onnx_placed_samples_;
    std::vector<std::int64_t> onnx_model_in_, onnx_model_out_;
    bool onnx_input_held_ = false;
public:

    // ---- ONNX (reshape_onnx_import.cpp) ----
    // One Reshape of a Reshape, Flatten, Squeeze or Unsqueeze node: "onnx_op" the node's type and
    // its parameters as the operator set in force states them ("allowzero"; "axis"; "axes", or
    // "axes_input" when they are the second input; "onnx_rank", the data's rank in the model, which
    // the axes count). InvalidModelError for a node missing its target shape or axes.
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    // A placeholder layer for the data (input 0) only.
    static std::pair<bool, std::optional<bool>> create_onnx_placeholder(Logger* logger, int input_counter,
                                                                        AILayerType layer_type,
                                                                        const AIShape* input_shape);
    // The target shape or axes input, once absorbed, is no tensor of the layer.
    bool input_can_be_removed(const std::vector<int>& input_index) const override;
    // A constant target shape ("onnx_shape") or axes list ("axes") from input 1.
    void absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) override;
    // The target of an ONNX node for the input sizes `in` (ONNX order): 0 copies the input's
    // size, -1 takes the rest; none for a layer of another origin. NotImplementedError naming
    // the node when its target shape or axes are not constants; InvalidModelError for a target
    // the input cannot take. `lead_before_samples`: the axes put in front of the input are the
    // network's batch of one with the model's samples behind it, which an Unsqueeze keeps.
    std::optional<std::vector<std::int64_t>> onnx_target(const std::vector<std::int64_t>& in,
                                                         bool lead_before_samples = false) const;

    CORVANE_LAYER_CLASS_RECORD()
};

// `target` with a single -1 replaced so that it holds `element_count` elements.
// InvalidModelError (naming `what`) for more than one -1, a size below -1 or 0, or a count that
// does not match.
std::vector<std::int64_t> resolve_reshape_target(std::vector<std::int64_t> target, std::int64_t element_count,
                                                 const std::string& what);

// The description of a reshape layer from `input` to `output` (attribute "shape": the
// output's sizes), both ports in `format`.
AILayerDescription reshape_layer_description(const std::string& name, const std::optional<std::string>& original_type,
                                             std::optional<std::int64_t> original_id, const AIShapePtr& input,
                                             const AIShapePtr& output, const AIFormatPtr& format);

}  // namespace corvane
