// The general matrix product Y = alpha * op(A) * op(B) + beta * C: ONNX Gemm and MatMul,
// TFLite FULLY_CONNECTED and BATCH_MATMUL. A product whose B is constant becomes a Dense
// layer (gemm_rewrites.cpp); the others run on the float matrix kernels.
#pragma once

#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"

namespace corvane {

class Gemm : public ComputationLayer {
public:
    // Mandatory "alpha", "beta", "transa", "transb", "transout", "keep_num_dims"; optional
    // "coefficients", "intercepts", "post_transform".
    explicit Gemm(AILayerDescription description);

    std::vector<std::string> _get_param_names() const override;
    bool is_gemm() const override { return true; }
    // Products of the matrix-multiply family ("MatMul", "BATCH_MATMUL").
    bool is_matmul_family() const;
    // A TFLite int16 BATCH_MATMUL of two activations (one scale each, zero points 0, no weights)
    // or an int8 one (one scale and zero point each): the library's integer product runs it.
    bool runs_integer_product() const;
    // Whether A, B entered as one-axis operands (a row, a column), as compute_shapes saw them.
    std::pair<bool, bool> vector_operands() const { return vector_operands_.value_or(std::pair<bool, bool>{false, false}); }

    // MACC = K x S + S: K the contracted size (the CH of A), S the output sample size.
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    // One output shape; no shape (an empty list) when these inputs give none.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>&) override {}
    std::set<std::string> get_json_input_layers() const override { return {"Gemm", "MatMul"}; }

    // Only input 0 alone, constant, all ones and ending in two axes of 1: a product by one.
    bool input_can_be_removed(const std::vector<int>& input_index) const override;
    // A product left with its data input alone that multiplies by nothing: no parameters,
    // alpha 1, B not transposed, no addend.
    bool to_be_removed(AIGraph* graph) const override;
    // Asymmetric uint8 weights of one quantisation (a QDQ product's) become int8 codes 128 lower
    // under a zero point 128 lower: the same real values exactly. The product runs in float, so
    // nothing asks for the symmetric weights the other route re-quantises them to (a scale
    // doubled: half a step lost on each weight).
    bool to_sssa(ValueMap* created_conversions, AILayerFactory* vovenex_class, AILayerFactory* nuboveth) override;

    // Every input shape and output shape gets a batch of one; a two-axis bias (H, CH) of H 1
    // becomes (BATCH, CH).
    bool _optimize_add_batch_one() override;

    // ---- C side: float32 formats, C shapes, the transposition flags of channel-first graphs ----
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;

    // The supported-operators report's texts of each operator of the class.
    static void get_description(OperatorDescriptor& op_desc);

    // ---- ONNX export (gemm_onnx.cpp) ----
    // A batch product: its shapes in the export's channel layout. Any other: two-axis input and
    // output shapes and the layout layers around the layer.
    std::int64_t compute_onnx_exporter_shape(AIGraph* graph, AILayerFactory* nuboveth,
                                             OnnxChannelPositions& is_onnx_ch_last_layers,
                                             std::int64_t layer_idx) override;
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override {
        return {true, false, "Gemm"};
    }
    // One node "Gemm_<index>": Gemm with alpha, beta, transA, transB, or MatMul for a plain
    // matrix product; the parameters as float32 initialisers.
    OnnxTensorNode get_onnx_tensor_node(AIGraph* _1, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _inputs, bool _5, bool _6) override;
    
    CORVANE_LAYER_CLASS_RECORD()

    // ---- rewrites (gemm_rewrites.cpp) ----
    static LayerRewrite::CheckFunction can_convert_gemm_dense;
    static LayerRewrite::ApplyFunction convert_gemm_dense;
    static LayerRewrite::CheckFunction can_add_implicit_reshape;
    static LayerRewrite::ApplyFunction add_implicit_reshape;
    // ---- layout rewrites (gemm_transposes.cpp) ----
    static LayerRewrite::CheckFunction can_make_c_compliant;
    static LayerRewrite::ApplyFunction make_c_compliant;
    static LayerRewrite::CheckFunction can_add_transpose_bmm;
    static LayerRewrite::ApplyFunction add_transpose_bmm;
    static LayerRewrite::CheckFunction can_transpose_matmul;
    static LayerRewrite::ApplyFunction transpose_matmul;
    static LayerRewrite::CheckFunction can_remove_transposes_matmul;
    static LayerRewrite::ApplyFunction remove_transposes_matmul;
    static LayerRewrite::CheckFunction can_transpose_indices_gemm;
    static LayerRewrite::ApplyFunction transpose_indices_gemm;
    static LayerRewrite::CheckFunction can_add_weights_to_gemm;
    static LayerRewrite::ApplyFunction add_weights_to_gemm;

    // ---- linear regressor (gemm_regressor.cpp) ----
    // A layer read from an ONNX-ML LinearRegressor holds its coefficients, intercepts and
    // post-transform as attributes. The rewrite puts them into the graph: the coefficients
    // (targets, features) as a float32 constant on input 1, the intercepts on input 2, and an
    // activation behind the product for a post-transform other than "NONE". The check answers
    // false once the product has its second operand or holds weights, so the rewrite runs once.
    static LayerRewrite::CheckFunction can_convert_linear_regressor;
    static LayerRewrite::ApplyFunction convert_linear_regressor;
    // A placeholder layer (in no graph, no edges) holding `data` in format `fmt`, named `name`
    // followed by this layer's original id plus one; its axes by rank and by the graph's
    // channel order, the other candidate layout in "other_shape_maps".
    AILayerPtr _create_placeholder(const NdArrayPtr& data, const AIGraph& graph, const AILayerFactory& factory,
                                   const AIFormatPtr& fmt, const std::string& name) const;
    // A constant operand's value laid out in the generated-code sizes of `shape`, with its own
    // sizes on (CH) for a vector, (CH, CH_IN) for a matrix. The graph and the input port are
    // not consulted. NotImplementedError for other ranks (two axes cannot name their sizes);
    // ValueError when the target holds another number of elements. Changes nothing.
    struct PlaceholderReshape {
        NdArrayPtr values;  // a new array
        AIShape shape;
    };
    PlaceholderReshape reshape_placeholder(AIGraph* graph, int edge_order, const NdArray& param,
                                           const AIShape& shape) const;

private:
    bool c_checked_ = false;
    // Whether A, B are one-axis operands (a row, a column) in the model's own shapes.
    std::optional<std::pair<bool, bool>> vector_operands_;
    // A batch product's first input and output in the model's axis order, as they stood before
    // the export laid them out (its MatMul by a constant stack held otherwise runs between them).
    AIShapePtr onnx_model_in0_, onnx_model_out_;
};

}  // namespace corvane
