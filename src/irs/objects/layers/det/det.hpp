// Det (ONNX): the determinant of each square matrix of the input's last two axes, in float32;
// the output keeps the axes in front of them (none for one matrix). The kernel walks the flat
// data in the model's order and reduces each matrix by LU with partial pivoting.
// Attributes: "c_n" (the matrices' size, set by the C check).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"

namespace corvane {

class Det : public ComputationLayer {
public:
    // The largest matrix the kernel works on in a copy on its stack; above it the work area is
    // a scratch buffer of n x n floats.
    static constexpr std::int64_t kMaxSize = 16;

    explicit Det(AILayerDescription description);

    // About n^3 / 3 multiply-adds a matrix.
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList&) override;
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::set<std::string> get_json_input_layers() const override { return {"Det"}; }
    // The input's sizes without the last two. InvalidModelError for a rank below 2 or a last
    // pair of axes that is not square.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }

    // float32 in and out, matrices of at least one row; NotImplementedError naming the layer
    // otherwise.
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    // ".n".
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;
    // n x n floats for matrices above kMaxSize rows; none up to it.
    std::vector<ScratchEntry> render_scratch(AIGraph* graph, Context* context, AILayer* wrapper) override;

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);

    // ---- ONNX export: one Det node ----
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
