// ReverseSequence (ONNX) with lengths known at run time only: the data (batch and time on axes 0
// and 1, in either order, any trailing axes) with, for each batch entry b, its first lens[b] time
// steps reversed and the others kept; the lengths come in as a 1-D integer tensor of one entry per
// batch entry. Constant lengths are rewritten into Slice and Concat nodes before the import.
// Attributes: "batch_axis", "time_axis" (the model's), "data_rank" (the model's rank), "c_dims"
// (the data's model sizes, set by the C check).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/data_movement_layer.hpp"

namespace corvane {

class ReverseSequence : public DataMovementLayer {
public:
    explicit ReverseSequence(AILayerDescription description);

    // One element moved per data element.
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList&) override;
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::set<std::string> get_json_input_layers() const override { return {"ReverseSequence"}; }
    bool input_can_be_removed(const std::vector<int>&) const override { return false; }
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    // The data (port 0) and the output share a format; the lengths keep theirs.
    std::vector<int> get_independent_formats_idx(Direction direction) const override;
    AIFormatMap compute_formats(AIGraph& graph, bool skip_out_formats = false) override;
    // The data's shape. InvalidModelError for axes other than 0 and 1, data of rank below 2, or
    // lengths that are not one per batch entry.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    bool _optimize_add_batch_one() override;

    // The kernel walks the flat data in the model's order, moving elements of 1, 2 or 4 bytes;
    // a length outside [0, time steps] stops it before it writes (as ONNX Runtime refuses it).
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    // The array "dims" (s32, the data's model sizes) and ".batch_axis", ".time_axis".
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);

    // ---- ONNX export: one ReverseSequence node at the model's rank ----
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    CORVANE_LAYER_CLASS_RECORD()

private:
    // The data's sizes at the model's rank.
    ShapeValues model_dims(const AIShape& data) const;
};

}  // namespace corvane
