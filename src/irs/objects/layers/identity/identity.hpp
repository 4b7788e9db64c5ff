// The layer that passes its one input through unchanged (ONNX "Identity", and the output kept
// for a network output that became a constant).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "irs/objects/layers/inplace_layer.hpp"

namespace corvane {

class OperatorDescriptor;

class Identity : public InPlaceLayer {
public:
    explicit Identity(AILayerDescription description);

    std::vector<int> get_independent_formats_idx(Direction direction) const override {
        return _no_independent_formats(direction);
    }
    // No count: an identity computes nothing.
    std::optional<ValueMap> _get_complexity(const ShapeList& _, const ShapeList& _out_shapes) override {
        return std::nullopt;
    }
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    // The shapes and constant values given, unchanged.
    ComputedShapes compute_shapes(AIGraph* _graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& _input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList& _input_shapes,
                                                  const std::optional<ValueArrays>& input_values,
                                                  const ShapeList& _out_shapes) override {
        return input_values;
    }
    std::vector<std::string> _get_param_names() const override { return {}; }
    // No kernel of its own.
    std::vector<std::string> get_c_functions() const override { return {}; }
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override { return {}; }
    // The generated code keeps the model's formats; the C shapes are the model's laid out as the
    // code lays them (a network output that other layers read too needs them for its layout).
    void check_c_implementation(const OptimizationObjective* _optimization_objective, Context* _context) override {
        _keep_original_formats();
        _set_c_activation_shapes();
    }
    // True unless the identity's first output is an output of its own graph (the argument is
    // read only for a layer that belongs to no graph).
    bool to_be_removed(AIGraph* graph) const override;
    // VIBULETH: an identity whose input and output formats differ (generated-code keys where
    // present) stands for a conversion.
    bool _can_be_optimized_rebuild_conversion() const;
    // Puts a conversion with the identity's name, type, id, formats and shapes in its place.
    bool _optimize_rebuild_conversion(AILayerFactory& nuboveth);
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    std::set<std::string> get_json_input_layers() const override { return {"Identity"}; }

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);

    // ---- ONNX export (identity_onnx_export.cpp) ----
    // One Identity node; the identity of a constant writes the constant as an initialiser.
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
