// DepthToSpace and SpaceToDepth (TFLite DEPTH_TO_SPACE / SPACE_TO_DEPTH, ONNX DepthToSpace /
// SpaceToDepth): channel blocks of block x block moved to the height and width axes, and back.
// Attributes: "block_size" (int, at least 1) and, for DepthToSpace, "mode": "DCR" (the channel
// index read as row, column, channel of the block: TFLite's order and ONNX's default) or "CRD"
// (channel, row, column). Codes move unchanged, so an int8 layer keeps its formats.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/data_movement_layer.hpp"

namespace corvane {

class DepthSpaceLayer : public DataMovementLayer {
public:
    // InvalidModelError naming the layer for a block size below 1.
    std::int64_t block_size() const;
    // 0 for DCR, 1 for CRD (the kernel's mode); InvalidModelError for another text.
    int mode() const;

    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList&) override;
    std::vector<std::string> _get_param_names() const override { return {}; }
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;

    // ---- ONNX export (depth_space_onnx_export.cpp): one node of the same operator ----
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);

protected:
    // The output shape: height and width times `up` over `down`, channels times `down^2` over
    // `up^2`; InvalidModelError when an axis does not divide.
    ComputedShapes scaled_shapes(const ShapeList& input_shapes, bool to_space) const;
};

class DepthToSpace : public DepthSpaceLayer {
public:
    explicit DepthToSpace(AILayerDescription description);
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::vector<std::string> get_c_functions() const override;
    CORVANE_LAYER_CLASS_RECORD()
};

class SpaceToDepth : public DepthSpaceLayer {
public:
    explicit SpaceToDepth(AILayerDescription description);
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::vector<std::string> get_c_functions() const override;
    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
