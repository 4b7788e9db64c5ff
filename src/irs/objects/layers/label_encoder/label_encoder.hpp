// LabelEncoder (ONNX-ML): maps each input element through a key -> value table; an element that
// is no key gets the default. Integer (int64) or float keys, integer or float values; text keys
// or values are refused by name (a C tensor holds no text). Exported isolation forests use it to
// map a leaf id to the leaf's sample count and depth, a pattern the forest rewrite absorbs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"

namespace corvane {

class LabelEncoder : public ComputationLayer {
public:
    explicit LabelEncoder(AILayerDescription description);

    static const std::vector<std::string>& attribute_names();

    // The keys and values as doubles, from whichever list the model gives; the default likewise.
    std::vector<double> keys() const;
    std::vector<double> values() const;
    double default_value() const;
    bool float_keys() const;
    bool float_values() const;
    // Integer keys, values and default within int32 (the C tensors' type): NotImplementedError
    // naming the layer and the value otherwise.
    void check_integer_ranges() const;

    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    std::vector<std::string> _get_param_names() const override;
    // The output has the input's shape.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }

    // C: float32 or int32 tensors and tables; integer keys and values must fit int32.
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);
    static LayerRewrite::CheckFunction can_make_c_compliant;
    static LayerRewrite::ApplyFunction make_c_compliant;

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
