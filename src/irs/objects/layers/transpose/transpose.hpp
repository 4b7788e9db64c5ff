// The axis-permutation layer: its one output holds its first input with the axes reordered.
//
// The permutation is held three ways: "dl_remapping", the model's positional permutation
// (output position j takes input position dl_remapping[j]); "ir_remapping", the same told in axis
// names of the model view (key: an output axis, value: the input axis whose data lands there);
// "c_remapping", the generated code's mapping of the same form, set by the C check or by the
// rewrite that created the layer. "transpose_shape_map" (mandatory, boolean) marks a transpose in
// front of a recurrent layer; "original_transpose_input"/"_output" mark a transpose that the
// import found converting the channel order right at a model input or output.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "irs/objects/layers/bases/data_movement_layer.hpp"

namespace corvane {

// An axis mapping in insertion order: (output axis, input axis it reads).
using AxisMapping = std::vector<std::pair<AIShapeMap, AIShapeMap>>;

// Conversions between the attribute form (a map of axis names) and AxisMapping.
AxisMapping axis_mapping_of(const Value& attribute);
Value axis_mapping_value(const AxisMapping& mapping);
// The value of `key`, or none.
std::optional<AIShapeMap> mapping_at(const AxisMapping& mapping, AIShapeMap key);
// Completes a mapping of the kernel's (n, h, w, ch) axes that names only the axes of more than one
// element: each axis it leaves reads an input axis it leaves, in order.
void complete_kernel_mapping(AxisMapping& kernel);
// The (ch, w, h) slots of a complete kernel mapping, as the batch transpose kernel reads them.
AxisMapping kernel_slots(const AxisMapping& kernel);
// Same entries in any order.
bool same_mapping(const AxisMapping& a, const AxisMapping& b);
// "BATCH <- BATCH, H <- W" style text for messages.
std::string mapping_text(const AxisMapping& mapping);

// A full permutation (batch axis first, 3 to 6 axes) that moves the channel from second to last
// place, or from last to second: what the importers read as a model's own layout change.
bool is_channel_first_to_last(const std::vector<std::int64_t>& perm);
bool is_channel_last_to_first(const std::vector<std::int64_t>& perm);

// One axis couple of the shape switch dictionary.
struct ShapeCouple {
    bool switch_ = false;
    std::optional<bool> can_remove_transpose;  // none when the couple does not apply
    bool operator==(const ShapeCouple&) const = default;
};
// The couples "batch_h", "batch_ch", "h_ch", in this order.
using ShapeSwitchDict = std::vector<std::pair<std::string, ShapeCouple>>;

class Transpose : public DataMovementLayer {
public:
    explicit Transpose(AILayerDescription description);

    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList& out_shapes) override;
    std::vector<std::string> _get_param_names() const override { return {}; }

    static ShapeSwitchDict _compute_shape_switch_dict(const AxisMapping& this_mapping, const AIShape& input_shape);
    // The ir_remapping of the standard layout of `dims.size()` axes (2 to 5, batch first).
    static AxisMapping _compute_output_input_mapping(Logger* logger, const std::vector<std::int64_t>& dims,
                                                      bool channel_last);

    bool _optimize_add_batch_one() override;

    // The three rewrites the class decides itself (the record's entries call these).
    bool add_batch_one_applies() const;
    bool can_remove(bool log) const;
    // No other layer reads what this transpose reads (true outside a graph).
    bool sole_reader_of_its_input() const;
    // What this transpose reads is a network output too (false outside a graph): under an asked
    // input position the output would be handed the transposed layout's names for the model's data.
    // Whether this transpose reads a network input that another layer reads too.
    bool reads_a_network_input_read_elsewhere() const;
    // Whether the input is the model's tensor of one sample, its batch of one first.
    bool of_one_sample(const AIShape& input_shape) const;
    bool input_given_back() const;
    // The user asked for a channel position of the network's inputs or outputs (the option
    // generate.inputs_ch_position or generate.outputs_ch_position holds one).
    bool position_asked(const char* option) const;
    // Its model-view permutation (dl_remapping) keeps the order of every axis of more than one
    // element of `input_shape`: the data stays where it is.
    bool moves_no_data(const AIShape& input_shape) const;
    // Whether the output lists the input's named axes in another order (a layout transpose at a
    // model input or output, which moves no data in the channel-last code view).
    bool names_travel() const;
    bool relabels_for_its_readers() const;
    // The same for a model output's own transpose, which also relabels where channel-first
    // outputs are asked (the output's layout transpose then moves the data).
    bool output_relabels() const;
    bool batch_moved_before() const;
    // Under channel-first ONNX inputs, whether taking this input's own transpose out would leave
    // the input's channel-first transpose moving the already moved data a second time.
    bool first_input_meets_a_second_move(const AIShape& input_shape, const AIShape& output_shape) const;
    // The output named by `mapping`'s sources (the names travelling with the data) lists the axes
    // of more than one element of its code view in the order the code's bytes hold them; true
    // where that cannot be told (the shape computation then refuses the mapping itself).
    static bool travelled_names_in_memory_order(const ShapeValues& values, const AxisMapping& mapping);
    // The single transpose feeding this one whose mapping composes with this one's, when the
    // merge is safe (it feeds only this layer and is no network output); null otherwise.
    std::shared_ptr<AILayer> mergeable_predecessor(const AIGraph& graph) const;
    // The (n, h, w, ch) kernel's slots {CH, W, H} <- the input axis each reads, when the
    // permutation moves the one outer axis of more than one element that the code counts into n
    // (a model batch above one) among the others, and the positional permutation and the named
    // mapping agree on it; none otherwise (n stays, or the form is not one the kernel runs).
    std::optional<AxisMapping> kernel_mapping_moving_n() const;
    // The permutation as the kernel of up to six axes runs it: the input's sizes of more than one
    // element in memory order (the axes counted into n, then H, W, CH of the code view) and, per
    // output axis in its memory order, the position of the input axis it reads. None when an axis
    // of more than one element lies outside that order, the names travel, or the positional
    // permutation and the named mapping disagree.
    struct NdForm {
        std::vector<std::int64_t> in_dims, perm;
    };
    std::optional<NdForm> nd_form() const;
    // The same form read from the model's positional permutation and the sizes alone, where each
    // side's bytes hold its axes in their positional order; none otherwise.
    std::optional<NdForm> positional_nd_form() const;
    // The C check chose the kernel of up to six axes (the attributes c_nd_dims and c_nd_perm).
    bool runs_nd() const;
    bool remove(AIGraph& graph);
    bool merge_with_predecessor(AIGraph& graph);

    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;
    bool is_transpose() const override { return true; }
    bool is_passthrough() const override { return true; }
    bool input_can_be_removed(const std::vector<int>& input_index) const override;
    std::set<std::string> get_json_input_layers() const override { return {"Transpose"}; }
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}

    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values,
                                                  const ShapeList& out_shapes) override;
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override {
        return {true, false, "Transpose"};
    }
    // One Transpose node (transpose_onnx_export.cpp): each output axis takes the input axis its
    // mapping names, both as the export lays them out; a layout transpose the export inserted
    // carries its permutation alone.
    OnnxTensorNode get_onnx_tensor_node(AIGraph* _1, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static void get_description(OperatorDescriptor& op_desc);
    static std::string _get_keras_short_name(const OperatorDescriptor& op_desc);

    CORVANE_LAYER_CLASS_RECORD()

private:
    // The positional permutation in use: dl_remapping, or the reversed order when it has none.
    std::vector<std::int64_t> positional_permutation(std::size_t rank) const;
};

}  // namespace corvane
