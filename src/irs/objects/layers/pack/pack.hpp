// The pack layer: stacks its n inputs of one shape along a new output axis of size n.
//
// Attributes: "ir_axis" (the output axis the inputs are stacked along, by name), "out_axes"
// (the output's axis names in order; taken from the output shape the layer is made with, else
// the standard axes of that rank). The stacking position is the place of "ir_axis" among the
// output axes; the other output sizes are the input's, in input order.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/data_movement_layer.hpp"

namespace corvane {

class Pack : public DataMovementLayer {
public:
    explicit Pack(AILayerDescription description);

    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    std::vector<std::string> _get_param_names() const override { return {}; }
    bool is_pack() const override { return true; }
    bool _optimize_add_batch_one() override;

    // The output: the input sizes with n inserted at the stacking position. Inputs that differ
    // are a model error; an "ir_axis" missing from the output axes is refused by name.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    // The stacked constants when every input is constant.
    std::optional<ValueArrays> compute_out_values(const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values,
                                                  const ShapeList& out_shapes) override;
    // A constant input stays a tensor of its own (the kernel reads it as it reads an activation).
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}

    // The output axes for inputs of `rank` axes (see the header note).
    ShapeMap output_axes(std::size_t rank, bool has_batch, bool channel_last) const;
    // Where the inputs are stacked among `out_map` (ValueError when "ir_axis" is not there).
    std::size_t stack_position(const ShapeMap& out_map) const;
    // The pack is a concatenation along "ir_axis" in the generated code's axis-indexed view:
    // the inputs lack that axis, and the output's other axes are the inputs', in order.
    bool is_concat_like() const;

    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;

    // Split into Concat + Reshape (or Reshapes + Concat when the stacking is innermost).
    static LayerRewrite::CheckFunction can_split_pack;
    static LayerRewrite::ApplyFunction split_pack;
    // Before the generated code: a pack that is no concatenation there.
    static LayerRewrite::CheckFunction can_split_for_c;

    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
