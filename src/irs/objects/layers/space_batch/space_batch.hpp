// SpaceToBatch and BatchToSpace (TFLite SPACE_TO_BATCH_ND, BATCH_TO_SPACE_ND): the spatial blocks of
// a padded input folded into the batch axis, and back with crops. Converters store a dilated
// convolution that way; the convolution's dilated rebuild replaces the three layers by one
// dilated convolution. One left in the graph runs forward_space_to_batch / forward_batch_to_space;
// a model batch above one is a data axis of the network's one sample, which the kernel record
// carries as its batch.
//
// Attributes: "block_shape" (axis name -> block size, H and, for a two-dimensional fold, W);
// SpaceToBatch "pad", BatchToSpace "crops" (axis name -> [before, after]).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/data_movement_layer.hpp"

namespace corvane {

class SpaceBatchLayer : public DataMovementLayer {
public:
    std::map<AIShapeMap, std::int64_t> block_shape() const;
    // The (before, after) pairs of `attribute`, by axis; InvalidModelError for a negative amount.
    std::map<AIShapeMap, std::pair<std::int64_t, std::int64_t>> pairs(const std::string& attribute) const;

    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    std::vector<std::string> _get_param_names() const override { return {}; }
    // The batch of the spatial tensor `spatial` as the model holds it (a data axis of a network
    // of one sample counts).
    std::int64_t spatial_batch(const AIShape& spatial) const;
    // Codes copied (one format on both ends, else float); height and width blocks only.
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;

    // ---- ONNX export (space_batch_onnx_export.cpp): Pad, Reshape, Transpose, Slice ----
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
};

class SpaceToBatch : public SpaceBatchLayer {
public:
    explicit SpaceToBatch(AILayerDescription description);
    bool is_space_to_batch() const override { return true; }
    // Batch times the block count; each blocked axis padded, then divided by its block size
    // (InvalidModelError when it does not divide).
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    CORVANE_LAYER_CLASS_RECORD()
};

class BatchToSpace : public SpaceBatchLayer {
public:
    explicit BatchToSpace(AILayerDescription description);
    bool is_batch_to_space() const override { return true; }
    // Batch divided by the block count (InvalidModelError when it does not divide); each blocked
    // axis multiplied by its block size, less its crops.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
