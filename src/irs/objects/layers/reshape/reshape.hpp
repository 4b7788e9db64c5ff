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

    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    // The output is the target shape; InvalidModelError when the input's element count differs.
    // Constant input values are reshaped along.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::vector<std::string> _get_param_names() const override { return {}; }
    // The C side of reshape is not built yet: NotImplementedError.
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;

    // ---- TFLite ----
    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    // A RESHAPE stored with its data input only gets an absent second input, so that the
    // parameter count (the constant target shape) never takes the data.
    static std::vector<std::int64_t> reorder_input_tensors(const std::string& raw_layer_type,
                                                           std::vector<std::int64_t> input_tensors);
    static std::vector<TfliteImportedLayer> import_tflite_layer(Logger* logger, Context* context,
                                                                const TfliteModel& model,
                                                                const tflite::Operator& raw_layer,
                                                                const TfliteHelper& tflite_helper,
                                                                std::int64_t index, const TfliteOutFormats& out_fmts);

    static const LayerClassInfo class_record;
    const LayerClassInfo& class_info() const override { return class_record; }
};

// `target` with a single -1 replaced so that it holds `element_count` elements.
// InvalidModelError (naming `what`) for more than one -1, a size below -1 or 0, or a count that
// does not match.
std::vector<std::int64_t> resolve_reshape_target(std::vector<std::int64_t> target, std::int64_t element_count,
                                                 const std::string& what);

}  // namespace corvane
