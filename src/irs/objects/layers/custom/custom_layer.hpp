// Custom: a layer of a user class that the --custom description file implements in the user's
// own C ("c" key). The user's file defines custom_forward_<Class>(ai_layer*), which the network
// calls as the layer's forward function; inputs and outputs are float32. The output shapes are
// the description's "output_shapes" (without the batch), else the input shapes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"

namespace corvane {

class Custom : public ComputationLayer {
public:
    explicit Custom(AILayerDescription description);

    // The user's class name, as the Keras model and the description file spell it.
    std::string custom_class() const;
    // "custom_forward_<class>": the C function the user's file must define.
    std::string forward_function() const;

    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    std::vector<std::string> _get_param_names() const override { return {}; }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override { return {}; }
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    // type, forward, postfix, then the user functions the layer needs.
    std::vector<std::string> get_c_functions() const override;

    static std::vector<AILayerDescription> import_keras_layer(const KerasImportCall& call);

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
