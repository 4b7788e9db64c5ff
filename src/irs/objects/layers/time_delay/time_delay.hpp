// TimeDelay: a dense layer over the frames at the mask's offsets of a (batch, frames, channels)
// input (a dilated 1-D convolution): out[i][c] = bias[c] + sum_k,f in[i + m[k]][f] * W[k C + f][c],
// m the mask minus its smallest offset, for the T - max(m) frames whose taps all lie inside the
// input. Attributes "mask" (offsets, any sign), "num_units", "use_bias"; parameters "weights"
// (n C_in, units) on (CH_IN, CH) and "bias" (units).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"

namespace corvane {

class TimeDelay : public ComputationLayer {
public:
    // InvalidModelError naming the layer for an empty mask or no units.
    explicit TimeDelay(AILayerDescription description);

    // The offsets from 0 (the mask minus its smallest), in weight order.
    std::vector<std::int64_t> offsets() const;
    bool use_bias() const;

    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    std::vector<std::string> _get_param_names() const override;
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    // (batch, frames, channels) -> (batch, T - max(offsets), units) on the input's axes;
    // InvalidModelError naming the layer, T and the mask when no frame keeps every tap inside.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    // Float; every tap of every output frame inside the input, each offset in the kernel's
    // 8-bit mask: InvalidModelError naming the layer otherwise.
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    // ".mask = &<name>_mask", a u8 array of the offsets.
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;

    // The Keras custom layer "TimeDelayLayer" (time_delay_keras.cpp): the layer and its
    // sub-layer's activation.
    static std::vector<AILayerDescription> import_keras_layer(const KerasImportCall& call);
    static std::string _get_keras_short_name(const OperatorDescriptor& op_desc);

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
