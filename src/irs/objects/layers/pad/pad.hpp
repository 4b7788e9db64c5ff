// Pad: a tensor surrounded by a constant (TFLite PAD, PADV2). Conv2D's pad rewrites make it too.
//
// Attributes: "pads" (a map axis name -> [before, after], the axes left out get no padding),
// "mode" ("constant", the only mode built), "constant_value" (the real value of the padding,
// 0.0 by default). An 8-bit integer tensor pads with the code of that value, the input's zero
// point for 0.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/data_movement_layer.hpp"

namespace corvane {

class Pad : public DataMovementLayer {
public:
    // InvalidModelError for a negative pad or a pad that is no [before, after] pair;
    // NotImplementedError for a mode other than "constant".
    explicit Pad(AILayerDescription description);

    std::map<AIShapeMap, std::pair<std::int64_t, std::int64_t>> pads() const;
    double constant_value() const;

    bool is_zero_pad() const override { return constant_value() == 0.0; }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    // Each padded axis grows by before + after; InvalidModelError naming the layer for an axis
    // its input lacks.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::vector<std::string> _get_param_names() const override { return {}; }

    // ---- C side ----
    // One 8-, 16- or 32-bit format on both sides is kept (the kernel copies bytes), else float.
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context);
    // forward_pad; NotImplementedError for padding on an axis other than H and W.
    std::vector<std::string> get_c_functions() const override;
    // .pads (H before, W before, H after, W after), .value (float tensors), .int_value (the
    // code of the value in the output's format, clamped to its range).
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;
    // The code the integer kernel pads with.
    std::int64_t pad_code() const;

    // ---- TFLite ----
    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static std::vector<TfliteImportedLayer> import_tflite_layer(Logger* logger, Context* context,
                                                                const TfliteModel& model,
                                                                const tflite::Operator& raw_layer,
                                                                const TfliteHelper& tflite_helper, std::int64_t index,
                                                                const TfliteOutFormats& out_fmts);

    static const LayerClassInfo class_record;
    const LayerClassInfo& class_info() const override { return class_record; }
};

}  // namespace corvane
