// The scatter of coordinate tuples: the output is the data with the blocks the indices name
// replaced by (or combined with) the updates.
//
// Ports: ONNX ScatterND (data, indices, updates); TFLite SCATTER_ND (indices, updates), its data a
// zero tensor of the constant shape "out_shape" (the framework adds the updates into zeros, so
// the import asks for the reduction "add") until the last import pass gives it that zero tensor
// as a data input. Attributes: "reduction" ("none", "add", "mul", "max",
// "min"), "negative_from_end" (ONNX), "data_rank" and "indices_rank" (the model's ranks),
// "c_dims" and "c_depth" (set by the C check).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "irs/objects/layers/bases/data_movement_layer.hpp"

namespace corvane {

class ScatterND : public DataMovementLayer {
public:
    // ValueError for a reduction other than the five.
    explicit ScatterND(AILayerDescription description);

    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::set<std::string> get_json_input_layers() const override { return {"ScatterND"}; }
    bool input_can_be_removed(const std::vector<int>&) const override { return false; }
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    std::vector<int> get_independent_formats_idx(Direction direction) const override;
    // The output takes the format of the data (or, without a data input, of the updates).
    AIFormatMap compute_formats(AIGraph& graph, bool skip_out_formats = false) override;

    // The output has the data's shape; the updates must be indices.shape[:-1] + data.shape[k:]
    // (InvalidModelError otherwise).
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values,
                                                  const ShapeList& out_shapes) override;
    bool _optimize_add_batch_one() override;

    // A TFLite scatter (no data input) with an input that is not constant gets the data input of
    // the ONNX operator: a placeholder "placeholder_scatter_nd<id + 1>" of zeros, shaped as the
    // output, in the updates' format, on port 0; the indices and updates move to ports 1 and 2
    // and the output-shape constant no longer feeds it. Its "add" reduction then sums into zeros
    // as the framework does.
    bool needs_zero_data_input() const;
    bool add_zero_data_input(AIGraph& graph, AILayerFactory& factory);

    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    // The array "dims" (s32) and ".depth", ".reduction" (AI_SCATTER_*), ".negative_from_end".
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;

    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);

    // ---- ONNX export ----
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    // As the gathers: in a part exported channel first, the index tuples name axes in the
    // model's order, so the node runs on its inputs in that order between Transpose nodes.
    std::int64_t compute_onnx_exporter_shape(AIGraph* graph, AILayerFactory* factory,
                                             OnnxChannelPositions& is_onnx_ch_last_layers,
                                             std::int64_t layer_idx) override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    CORVANE_LAYER_CLASS_RECORD()

private:
    OnnxTensorNode model_order_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index);
    std::vector<std::vector<std::int64_t>> onnx_in_perms_;
    std::vector<std::int64_t> onnx_out_perm_;
    ShapeList onnx_model_in_;
    AIShapePtr onnx_model_out_;
    bool has_data() const { return !is_attribute("out_shape"); }
    // The data are zeros: none (a TFLite scatter) or a constant Placeholder of zeros on port 0.
    bool zero_data(AIGraph* graph) const;
    // The index input comes from a constant whose tuples are all different.
    bool unique_constant_indices(AIGraph* graph) const;
};

// The nodes of a scatter of `layer` with its reduction in operator set 13, which has no
// ScatterND reductions (scatter_nd_reduction_onnx_export.cpp): `inputs` the data, indices and
// updates at the model's ranks, the data of `data_dims`, the indices of `index_dims`; the last
// node writes `result` (real, int32 or int64 data). NotImplementedError naming the layer for
// boolean data.
void scatter_reduction_nodes(const AILayer& layer, const std::string& base, const std::vector<std::string>& inputs,
                             const std::vector<std::int64_t>& data_dims, const std::vector<std::int64_t>& index_dims,
                             const std::string& result, OnnxTensorNode& out);

}  // namespace corvane

namespace corvane {

// ScatterElements (ONNX; Scatter, its name before operator set 11): the output has the data's
// shape; each update (the updates have the indices' shape) is combined into the data's element at
// its own coordinates but on "orig_axis" (the model's axis number), where it takes its index.
// "reduction" as ScatterND's; "data_rank" keeps the model's rank; "c_dims", "c_idims", "c_axis",
// "c_istrides", "c_ustrides" are set by the C check. Stored indices stay a constant input (a
// Placeholder), as computed ones stay a layer's output.
class ScatterElements : public DataMovementLayer {
public:
    // ValueError for a reduction other than the five.
    explicit ScatterElements(AILayerDescription description);

    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::set<std::string> get_json_input_layers() const override { return {"ScatterElements"}; }
    bool input_can_be_removed(const std::vector<int>&) const override { return false; }
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    // Data (port 0), updates (port 2) and the output carry one format; the indices theirs.
    std::vector<int> get_independent_formats_idx(Direction direction) const override;
    AIFormatMap compute_formats(AIGraph& graph, bool skip_out_formats = false) override;
    // The data's shape; InvalidModelError for an axis outside the rank, indices of another rank,
    // updates of another shape than the indices, or an index axis longer than the data's off the
    // scatter axis.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    bool _optimize_add_batch_one() override;

    // The kernel walks data and output flat in one order: the model's, or the code's where they
    // (and computed indices and updates) are laid out alike channel last; constant indices and
    // updates, held in the model's order, by their own steps. NotImplementedError otherwise.
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    // The arrays "dims", "idims", "istrides", "ustrides" (s32) and ".axis", ".reduction" (AI_SCATTER_*), ".negative_from_end".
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
