// Base class for the ONNX-ML classifiers that give each row a label and its scores (LinearClassifier,
// SVC, IForest): two outputs, both computed when the network runs; the constant inputs stay
// inputs; the batch rewrite is the base one; the formats pass through.
#pragma once

#include <optional>

#include "irs/objects/layers/bases/computation_layer.hpp"
#include "irs/objects/layers/bases/multiple_output_layer.hpp"

namespace corvane {

class LabelScoresLayer : public MultipleOutputLayer, public ComputationLayer {
public:
    int _get_output_tensors_number() const override { return 2; }
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr, nullptr};
    }
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    bool is_passthrough() const override { return true; }

    // The family's record: the bases its classes fall through to.
    static const LayerClassInfo class_record;
};

}  // namespace corvane
