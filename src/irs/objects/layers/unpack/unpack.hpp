// Unpack: the n slices of one axis of its input, that axis removed, one output each (TFLite
// UNPACK). It runs as a split into parts of one along the axis: in the generated code an axis a
// tensor lacks has size 1, so the parts are the outputs as they are.
//
// Attributes: "orig_axis" (the axis, a position of the input, negative from the end) and
// "n_outputs" (the axis size), as the split has them.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/split/split.hpp"

namespace corvane {

class Unpack : public Split {
public:
    explicit Unpack(AILayerDescription description);

    // The split's parts without the axis (unpacked channels leave the innermost axis named CH);
    // an axis whose size is not the number of outputs is a model error.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values,
                                                  const ShapeList& out_shapes) override;
    // A batch above one becomes a data axis of the input (AIShape::add_batch_one); the outputs
    // take the input's labels, so that each is the split's part along the same axes, but for
    // unpacked channels, whose outputs take the batch as any output does. Unpacking along that
    // batch is a split along the data axis it became.
    bool _optimize_add_batch_one() override;
    // No ONNX node is written for it yet.
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;

    // Unpacking the height leaves the width beside the channels ([b, w, c]): channel-first outputs
    // move the two.
    bool width_beside_channels() const override { return true; }

    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
