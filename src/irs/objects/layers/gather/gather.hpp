// The gather layers: values of a data tensor taken at the positions an indices tensor lists.
//
// Gather: along one axis. Attributes: "orig_axis" (the model's axis number, may be negative; none
// while the axis is still a constant third input), "axis" (its label in the data's shape map),
// "c_axis" (the generated code's copy, set by the C check), "orig_indices_shape" and
// "indices_dimensions" (the indices' shape and rank, set by shape inference),
// "negative_from_end" (ONNX: a negative index counts from the end of the axis; TFLite refuses it).
//
// GatherND: the last axis of the indices holds coordinates of the data's leading axes; each
// coordinate tuple takes the block of the remaining axes. "c_dims" (the data's model sizes) and
// "c_depth" (coordinates per tuple) are set by the C check.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <initializer_list>
#include <vector>

#include "irs/objects/layers/bases/data_movement_layer.hpp"

namespace corvane {

// Shared by the gathers and scatters: the one input whose format is independent is the data's (port 0).
std::vector<int> data_port_formats_idx(Direction direction);
// The base's formats, and for the output, where none is set and not skipped, that of input `from`
// (the data; the indices keep their own integer format).
AIFormatMap formats_with_output_of(AILayer& layer, AIGraph& graph, bool skip_out_formats,
                                   const std::string& from = "in_0");

// Shared by the gathers and scatters: the indices keep their own (integer) format, the data and
// the output must share theirs. NotImplementedError naming the layer when the data and output
// are integers of different scale or zero point (moving codes would change their values).
void check_indexed_formats(AILayer& layer, std::size_t data_port, const std::vector<std::size_t>& index_ports);

// The indices' sizes as the model gave them ("indices_rank" remembers their first rank).
ShapeValues model_indices_sizes(AILayer& layer, const AIShape& indices);
// `indices` with a batch of one: a batch of 1 stays, any other size moves under a new batch axis
// of 1.
AIShapePtr indices_with_batch_one(const AIShape& indices, bool channel_last);
// The batch rewrite of a layer with index inputs: the base rewrite, the index ports shaped as
// their constant producers become.
bool indexed_add_batch_one(AILayer& layer, const std::vector<std::size_t>& index_ports);

// The inputs of an exported gather or scatter node: its producers' tensors, the constants it
// absorbed as int64 initialisers (added to `out`) at the ports no producer feeds.
std::vector<std::string> indexed_node_inputs(AILayer& layer, AIGraph* graph, const std::vector<std::string>& tensors,
                                             const std::string& base, OnnxTensorNode& out);
// One `op` node (GatherND or ScatterND) of a layer whose data gained leading axes of 1 over the
// model's rank ("data_rank"): data, computed indices ("indices_rank") and updates are reshaped to
// the model's ranks, the result to the exported output shape.
OnnxTensorNode model_rank_indexed_node(AILayer& layer, AIGraph* graph, std::vector<std::string>& tensors,
                                       std::int64_t index, const std::string& op);

// A gather or scatter of a part exported channel first runs in the model's axis order between
// Transpose nodes (`perm`: exported axis j holds the model's axis perm[j]).
// The Transpose node `name` that brings `input` back to the model's order, added to `out`.
void add_transpose_to_model_order(OnnxTensorNode& out, const std::string& input, const std::string& name,
                                  const std::vector<std::int64_t>& perm);
// The last node of `out` writes "<base>_in_model_order", and a Transpose "<base>_to_exported_order"
// writes its result from that in the exported order.
void transpose_result_to_exported_order(OnnxTensorNode& out, const std::string& base,
                                        const std::vector<std::int64_t>& perm);
// The nodes `write` gives while `layer` holds the model's shapes (`model_in`, `model_out`); its
// exported shapes come back after, also when `write` throws.
OnnxTensorNode written_at_model_shapes(AILayer& layer, const ShapeList& model_in, const AIShapePtr& model_out,
                                       const std::function<OnnxTensorNode()>& write);
// `pre` (the Transposes of the inputs into the model's order), then `write`'s nodes at the model's
// shapes, their result transposed back to the exported order by `out_perm` (when not empty) under
// the name "<base>_to_exported_order" and the layer's exported output shape.
OnnxTensorNode finish_in_model_order(AILayer& layer, OnnxTensorNode pre, const ShapeList& model_in,
                                     const AIShapePtr& model_out, const std::vector<std::int64_t>& out_perm,
                                     const std::string& base, const std::function<OnnxTensorNode()>& write);

// The replacement of a slice marked for it (a step other than 1) by one gather per sliced axis,
// each with its constant positions; the slice's consumers and output entries move to the last.
bool replace_slice_by_gathers(AILayer& slice, AIGraph* graph, AILayerFactory* factory);

// A scalar-index gather off the channel axis keeps its axis, of size 1, and a Reshape
// "<gather>_out_reshape" behind it gives its consumers and the graph outputs the shape it had.
bool gather_can_keep_scalar_axis(const AILayer& gather);
bool gather_keep_scalar_axis(AILayer& gather, AIGraph& graph, AILayerFactory& factory);
// Whether the kernel gathers along the gather's axis as it stands (height, width, channel, or
// whole samples of n); true where the shapes are not known yet.
bool gather_axis_in_kernel(const AILayer& gather);
// A gather along another axis becomes the kernel's gather along the width of a view of its data
// (outer axes, the gathered axis, inner axes: a batch of one in the model's order) by its indices
// read as one list, between Reshapes "<gather>_in_view" and "<gather>_out_view" that give it that
// view and give its consumers and the graph outputs the output it had.
bool gather_can_view_three_axes(const AILayer& gather, const AIGraph& graph);
bool gather_view_three_axes(AILayer& gather, AIGraph& graph, AILayerFactory& factory);
// A scalar-index gather whose only consumer is an Unsqueeze putting back the removed axis (and
// that is no graph output) takes the Unsqueeze's output shape; the Unsqueeze goes.
bool gather_can_merge_unsqueeze(const AILayer& gather, const AIGraph& graph);
bool gather_merge_unsqueeze(AILayer& gather, AIGraph& graph);
// Gathers that alone read one producer output and, one constant scalar index each, take every
// position of one axis (any order, each once; same axis, shapes and formats) become one Split
// "split_<gather>" and a Reshape "reshape_<p>_<gather>" per position p, which takes over that
// gather's consumer ports and graph outputs; index constants read by nothing else go.
bool gather_can_convert_to_split(const AILayer& gather, const AIGraph& graph);
bool gather_convert_to_split(AILayer& gather, AIGraph& graph, AILayerFactory& factory);

// The kernel writes the data's elements in the generated code's order (batch, height, width,
// channel) with the gathered axis replaced by the indices' axes in their stored order. These tell
// whether that is the output's own order in the generated code, for channel-first data whose
// axes are all batch, height, width or channel (else they answer no).
// `out`'s axis j holds the model output's axis from[j] (its sizes reordered, or in place).
// `indices`, where given, stands for the gather's indices shape (a relabelling weighed first).
bool gather_writes_in_order(const AILayer& gather, const AIShape& out, const std::vector<std::size_t>& from,
                            const AIShape* indices = nullptr);
// The axes the kernel writes, in its order: where each comes from (a data position, or -1 - q
// for axis q of the model's indices) and its size. None without recorded indices.
struct GatherWrittenAxis {
    std::int64_t origin;
    std::int64_t size;
};
std::optional<std::vector<GatherWrittenAxis>> gather_written_axes(const AILayer& gather,
                                                                   const AIShape* indices = nullptr);
// Whether axis `a` of `s` lies in its C tensor record's n: a D, E or T axis with only the batch,
// the channels and other such axes in front of it (the code moves the channels last).
bool gather_in_record_n(const AIShape& s, AIShapeMap a);
// The positions of a shape's axes in the order a C tensor holds its elements.
std::vector<std::size_t> gather_c_memory_order(const AIShape& s);
// Whether the code's buffer of `s` holds its elements in another order than the model's (a
// channel-first tensor of more than one channel beside other axes, laid out channel last).
bool gather_code_order_differs(const AIShape& s);
// GatherElements' and ScatterElements' walk, set on `layer` as c_dims, c_idims and c_axis: the
// model's data sizes and the indices' sizes along `order` (the axes as the code walks them), and
// where the model's `axis` falls in it.
void set_elements_walk(AILayer& layer, const std::vector<std::size_t>& order, const ShapeValues& model_dims,
                       const ShapeValues& index_dims, std::size_t axis);
// GatherElements' and ScatterElements' rank of the data in the model, kept as "data_rank" on the
// first call: "onnx_rank" where the import knew it (axes put in front of the data, a batch of one
// an element-wise node's rewrite added to a vector, are not the model's), else the data's own.
std::int64_t elements_data_rank(AILayer& layer, const ShapeValues& data);
// Their indices (and updates, when given) against the data's model sizes `model`: InvalidModelError
// for an axis outside the rank, indices of another rank, updates of another shape, or an index axis
// longer than the data's off the axis. Returns the axis counted from the front.
std::size_t check_elements_indices(const AILayer& layer, const std::string& kind, const ShapeValues& model,
                                   const ShapeValues& indices, const ShapeValues* updates, std::int64_t axis);
// Their kernel's rank of the data ("data_rank"); NotImplementedError above the 8 it walks.
std::ptrdiff_t elements_kernel_rank(const AILayer& layer, const std::string& kind, const ShapeValues& data);
// The s32 arrays named `names`, each the layer's attribute "c_<name>", appended to its parameters.
void append_s32_attribute_arrays(const AILayer& layer, std::initializer_list<const char*> names,
                                 std::vector<std::string>& strings, std::vector<CConf>& arrays);
// For an output shaped `out` (the model's output), the order that makes it what the kernel
// writes: entry j is the model output position whose size axis j of the written shape takes.
// None when the kernel writes another number of axes.
std::optional<std::vector<std::size_t>> gather_written_order(const AILayer& gather, const AIShape& out);
// The gather's own output ("output_positions": the order an output transpose gave it).
bool gather_output_in_kernel_order(const AILayer& gather, const AIShape* indices = nullptr);
// A gather of channel-first data whose output is not in the kernel's order (a scalar index on
// the channel, indices of two axes): the gather's output takes the sizes in the order it writes
// them and a Transpose "out_<gather>" behind it, which takes over every consumer port and graph
// output, gives them the output they had. Only where the batch stays first.
bool gather_can_transpose_output(const AILayer& gather);
bool gather_transpose_output(AILayer& gather, AIGraph& graph, AILayerFactory& factory);
// Constant indices of channel-first labels that the gather alone reads are held channel last,
// their axes swapped. Where their model order is what makes the kernel write the output in
// order, their Placeholder and the gather's input are relabelled channel last (same sizes and
// values), so the code holds them in the model's order and no output transpose is needed.
bool gather_can_hold_indices_in_model_order(const AILayer& gather, const AIGraph& graph);
bool gather_hold_indices_in_model_order(AILayer& gather, AIGraph& graph);

// A GatherND whose constant coordinates (a Placeholder on port 1) have one entry per tuple takes
// blocks along the data's first model axis: a Gather of those positions along it, which keeps the
// layer's name, edges, output shape and graph outputs; its positions are a new Placeholder
// "<gather>_positions" (the old one goes when nothing else reads it).
bool gather_nd_can_convert_to_gather(const AILayer& gather_nd, const AIGraph& graph);
bool gather_nd_convert_to_gather(AILayer& gather_nd, AIGraph& graph, AILayerFactory& factory);

class Gather : public DataMovementLayer {
public:
    // AssertionError "axis or orig_axes should be set for gather layer" without either attribute.
    explicit Gather(AILayerDescription description);
    static std::vector<AILayerDescription> import_keras_layer(const KerasImportCall& call);

    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::set<std::string> get_json_input_layers() const override { return {"Gather"}; }
    bool is_gather() const override { return true; }
    // Only the constant axis input (port 2) may go.
    bool input_can_be_removed(const std::vector<int>& input_index) const override;
    // Data and indices stay inputs; a constant axis input is read by shape inference.
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    // Port 0 (data) and the output carry the same format; the indices theirs.
    std::vector<int> get_independent_formats_idx(Direction direction) const override;
    // The output takes the data's format, whatever order the producers come in.
    AIFormatMap compute_formats(AIGraph& graph, bool skip_out_formats = false) override;

    // The output: the data's sizes with the axis replaced by all the indices' sizes. InvalidModelError
    // for an axis outside the data's rank.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    // numpy's take of constant data and indices (indices checked against the axis).
    std::optional<ValueArrays> compute_out_values(const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values,
                                                  const ShapeList& out_shapes) override;
    // A gather along the batch keeps its axis (the C check refuses it): moving the label to the
    // next axis would gather something else than the model asks.
    bool _optimize_add_batch_one() override;

    // ---- C side ----
    // The kernel gathers along H, W or CH of a channel-last (n, h, w, ch) tensor, moving elements
    // of 1, 2 or 4 bytes. NotImplementedError otherwise, before any C format or shape is set.
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    // ".axis = <code>" and ".negative_from_end = <0|1>".
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;

    // ---- import and catalogue ----
    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);

    // ---- ONNX export ----
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    // In a part exported channel first, the data and the output take that layout; the gather
    // then runs on the data in the model's order between Transpose nodes (the model's axis and
    // its indices' axes stay where the model put them, whatever their number).
    std::int64_t compute_onnx_exporter_shape(AIGraph* graph, AILayerFactory* factory,
                                             OnnxChannelPositions& is_onnx_ch_last_layers,
                                             std::int64_t layer_idx) override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;
    // The shape mapping gave the data and the output the model's own sizes, a batch above one as
    // their batch: both are in the model's order, and the gather runs along `axis` there.
    void take_samples_as_batch(AIShapeMap axis);
    // Exported axis j of the output holds the model's axis onnx_out_perm()[j]; empty: the same order.
    const std::vector<std::int64_t>& onnx_out_perm() const { return onnx_out_perm_; }

    CORVANE_LAYER_CLASS_RECORD()

private:
    // Exported axis j of the data / output holds the model's axis perm[j]; empty: the same order.
    std::vector<std::int64_t> onnx_data_perm_, onnx_out_perm_;
    std::optional<std::int64_t> onnx_model_axis_;
    // The same for computed indices a layout transpose moved (a Keras fixed batch's ids (1, N, L)).
    std::vector<std::int64_t> onnx_indices_perm_;
};

class GatherND : public DataMovementLayer {
public:
    explicit GatherND(AILayerDescription description);

    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::set<std::string> get_json_input_layers() const override { return {"GatherND"}; }
    bool is_gathernd() const override { return true; }
    bool input_can_be_removed(const std::vector<int>&) const override { return false; }
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    std::vector<int> get_independent_formats_idx(Direction direction) const override;
    AIFormatMap compute_formats(AIGraph& graph, bool skip_out_formats = false) override;

    // indices (..., k) over data (d0, ..., dr-1): the output is indices.shape[:-1] + data.shape[k:].
    // InvalidModelError for k = 0 or k above the data's rank.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values,
                                                  const ShapeList& out_shapes) override;
    bool _optimize_add_batch_one() override { return indexed_add_batch_one(*this, {1}); }

    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    // The array "dims" (s32, the data's model sizes) and ".depth = k", ".negative_from_end".
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;

    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);

    // ---- ONNX export ----
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    // As the Gather: in a part exported channel first, the coordinates name the data's axes in
    // the model's order, so the node runs on the data in that order between Transpose nodes.
    std::int64_t compute_onnx_exporter_shape(AIGraph* graph, AILayerFactory* factory,
                                             OnnxChannelPositions& is_onnx_ch_last_layers,
                                             std::int64_t layer_idx) override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    CORVANE_LAYER_CLASS_RECORD()

private:
    OnnxTensorNode model_order_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index);
    std::vector<std::int64_t> onnx_data_perm_, onnx_out_perm_;
    AIShapePtr onnx_model_data_, onnx_model_out_;
};

// GatherElements (ONNX): the output has the indices' shape; each element is the data's at the
// same coordinates but along "orig_axis" (the model's axis number), where it takes the index.
// "data_rank" keeps the model's rank; "c_dims", "c_idims", "c_axis" are set by the C check.
class GatherElements : public DataMovementLayer {
public:
    explicit GatherElements(AILayerDescription description);

    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::set<std::string> get_json_input_layers() const override { return {"GatherElements"}; }
    bool is_gatherelements() const override { return true; }
    bool input_can_be_removed(const std::vector<int>&) const override { return false; }
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    std::vector<int> get_independent_formats_idx(Direction direction) const override;
    AIFormatMap compute_formats(AIGraph& graph, bool skip_out_formats = false) override;
    // The indices' shape; InvalidModelError for an axis outside the rank, indices of another
    // rank, or an index axis longer than the data's off the gather axis.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    bool _optimize_add_batch_one() override { return indexed_add_batch_one(*this, {1}); }

    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);

    // ---- ONNX export ----
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
