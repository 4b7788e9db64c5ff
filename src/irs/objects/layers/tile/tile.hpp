// Tile: the data input repeated along its axes (TFLite TILE and BROADCAST_TO, ONNX Tile and
// Expand, Keras RepeatVector through a reshape in front).
//
// Attributes: "repeats" (one count per axis of the data input, in its model-view order),
// "output_shape_values" (the target shape of a broadcast), "c_repeats" (axis name -> count, set
// by the C check: the kernel's counts without the batch). The second input (counts or target
// shape) is absorbed once it is a constant and its producer goes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/data_movement_layer.hpp"

namespace corvane {

class Tile : public DataMovementLayer {
public:
    explicit Tile(AILayerDescription description);

    bool is_tile() const override { return true; }
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    std::vector<std::string> _get_param_names() const override { return {}; }

    // Repeats path: output size = input size times the count, on the input's own axes;
    // broadcast path: numpy's broadcast of the input sizes with the target shape.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    // A constant second input becomes "repeats" (Tile, TILE) or "output_shape_values" (Expand,
    // BROADCAST_TO); a value once set stays.
    void absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values,
                                                  const ShapeList& out_shapes) override;
    bool input_can_be_removed(const std::vector<int>& input_index) const override;

    // The counts of the model view, one per input axis: "repeats", or the output sizes over the
    // input sizes for a broadcast. InvalidModelError when they cannot be worked out.
    std::vector<std::int64_t> model_repeats() const;

    // A batch of one: the shapes get it, and the counts a leading 1 when the batch axis is new.
    bool _optimize_add_batch_one() override;
    // The input has another rank than the output: a reshape in front gives it the output's.
    bool can_add_implicit_reshape() const;
    bool add_implicit_reshape(AIGraph& graph, AILayerFactory& factory);
    // Before element-wise layers only, where their broadcasting gives the same result: the tile
    // keeps its rank, widens only sizes of 1, and each consumer has another operand of the full
    // size on every widened axis; the tile is no graph output. The removal gives the consumers
    // the tile's input shape at the ports it fed, so no shape claims more data than arrives.
    bool can_remove_before_eltwise(const AIGraph& graph) const;
    bool remove_before_eltwise(AIGraph& graph);

    // ---- C side ----
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    // One s16 array of five counts, in the order H, W, CH, D, E, and a sixth (F) when three axes of n
    // are repeated, with ".n_outer" and ".e_outer" where not 1.
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;

    // ---- ONNX export (tile_onnx_export.cpp) ----
    std::set<std::string> get_json_input_layers() const override { return {"Tile"}; }
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override { return {true, false, "Tile"}; }
    OnnxTensorNode get_onnx_tensor_node(AIGraph* _1, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool is_onnx_ch_last) override;

    // ---- import (tile_import.cpp) ----
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static std::vector<AILayerDescription> import_keras_layer(const KerasImportCall& call);
    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static void get_description(OperatorDescriptor& op_desc);
    static std::string _get_keras_short_name(const OperatorDescriptor& op_desc);

    CORVANE_LAYER_CLASS_RECORD()

private:
    std::string original_type() const;
};

}  // namespace corvane
