// Reduce: one operation (mean, sum, max, min, prod) over some axes of one tensor (TFLite MEAN,
// SUM, REDUCE_MAX, REDUCE_MIN, REDUCE_PROD).
//
// Attributes: "operation" (one of the names above), "axes" (a list of axis names, "H", "W",
// ...), "keepdims" (1: reduced axes stay with size 1; 0: they are dropped). An ONNX reduction
// ("onnx_axes" true) names its axes at its first shape computation from "orig_axes" (positions,
// from the attribute or the constant input at port "axes_port"; none or empty: every axis).
//
// A mean over H and W becomes a global average Pool that keeps TFLite MEAN's integer arithmetic,
// an integer mean over other axes an average Pool over a strided view of its input; a float mean
// over other axes runs its own kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"

namespace corvane {

class Reduce : public ComputationLayer {
public:
    // InvalidModelError for an unknown operation, no axes, or an axis named twice.
    explicit Reduce(AILayerDescription description);

    const std::string& operation() const;
    std::vector<AIShapeMap> axes() const;
    bool keepdims() const;

    bool is_reduce(const Value& operation) const override;
    bool is_onnx_form() const { return get_attribute("onnx_axes", Value()).truthy(); }
    // The axes of an ONNX reduction given as an input; a non-constant one stays unread.
    void absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) override;
    // A reduction of a constant (an ONNX one: the product of a Shape's sizes, a mean of a weight)
    // folds over the node's own positions; nothing for any other form.
    std::optional<ValueArrays> compute_out_values(const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values,
                                                  const ShapeList& output_shapes) override;
    // The data input stays; the constant axes may go.
    bool input_can_be_removed(const std::vector<int>& input_index) const override;
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }
    // One operation per input element: its sample size.
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    // The input's shape with the reduced axes at 1 (keepdims) or dropped; InvalidModelError
    // naming the layer for an axis the input lacks.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::vector<std::string> _get_param_names() const override { return {}; }
    // A float mean keeps its formats and runs forward_reduce_mean; any other reduction left in the
    // graph (an integer MEAN over H and W became a pool) is NotImplementedError naming the layer.
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    // In a channel-first graph a reduction of H leaves the model's [N, C, W], its code buffer the
    // width beside the channels: channel-first outputs move the two back into the model's order.
    bool width_beside_channels() const override;
    // The reduced axes as the kernel's bits (BATCH 1, H 2, W 4, CH 8); NotImplementedError for others.
    // The kernel for these formats, or empty when the library has none.
    std::string _kernel_name(const AIFormat& in, const AIFormat& out) const;
    std::uint32_t reduced_axes_mask() const;
    // The part of the input's n (its axes counted into the tensors' n) that the reduction reduces:
    // the samples outside and inside that part, which the kernel keeps; NotImplementedError
    // naming the layer when the reduced axes of n are not one run of it.
    struct NPart {
        bool reduced = false;
        std::int64_t outer = 1;
        std::int64_t inner = 1;
    };
    NPart reduced_n_part() const;
    // An integer product's fixed-point rescaling of each step (TFLite's); NotImplementedError
    // where the kernel's shift cannot hold it.
    std::pair<std::int32_t, int> product_multiplier() const;
    // The reduced axes of more than one element in the model's order as the ordered product
    // kernels take them (ai_layer_reduce.walk); none where the kernel's axes cannot name them.
    std::optional<std::uint32_t> model_order_walk() const;
    // ONNX Runtime's blocks of a float sum or mean (forward_reduce_{sum,mean}_lanes): the elements
    // of each block (ai_layer_reduce.run, 1 where it adds one element after another) and the
    // strides of the kernel's axes in the model's layout modulo 4 (ai_layer_reduce.align); none
    // where the model's order or layout is not known to the kernel's axes.
    struct SumLanes {
        std::uint32_t run = 1;
        std::uint32_t align = 0;
    };
    std::optional<SumLanes> onnx_sum_lanes() const;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override;

    // ---- mean over H and W -> global average pool ----
    // A mean over exactly H and W of a (BATCH, H, W, CH) or (BATCH, CH, H, W) input with known
    // shapes and formats; also a mean of 8-bit codes (ONNX QDQ, TFLite int8) over H or W alone
    // (a depth or a model batch above one in front too), or over other axes than the batch, at
    // most two runs of them in the order the codes lie (a Reshape to the strided view in front of
    // the pool).
    static LayerRewrite::CheckFunction can_map_to_global_pool;
    // The Pool takes the layer's place (with a Reshape behind it when the reduced axes are
    // dropped); every new layer is made before the graph changes.
    static LayerRewrite::ApplyFunction map_to_global_pool;

    // ---- TFLite ----
    static int get_tflite_params_count(const std::string& layer_type, int layer_version);
    static std::vector<TfliteImportedLayer> import_tflite_layer(const TfliteImportCall& call);

    // ---- ONNX ----
    // ReduceMean, Sum, Max, Min, Prod: one Reduce. ReduceL1 (abs, sum), ReduceSumSquare
    // (square, sum), ReduceL2 (square, sum, sqrt) and ReduceLogSum (sum, log): the chain of
    // layers computing it. Axes from the attribute or the input by operator set; with no axes
    // and noop_with_empty_axes 1 the node is an identity (no layer).
    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    // ---- ONNX export (reduce_onnx_export.cpp) ----
    // One Reduce* node, the axes as the opset-13 attribute (an input for ReduceSum).
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    CORVANE_LAYER_CLASS_RECORD()

private:
    // Names the positional axes of an ONNX reduction by `in`'s axes, once. InvalidModelError
    // naming the layer for an axis out of range or given twice; NotImplementedError for axes
    // that are not constant.
    void resolve_onnx_axes(const AIShape& in);
};

// ONNX ReduceLogSumExp: a Reduce of operation "logsumexp" with a type of its own. Its float
// kernel shifts by the maximum (max + log(sum(exp(x - max)))), so large inputs do not overflow.
class ReduceLogSumExp : public Reduce {
public:
    explicit ReduceLogSumExp(AILayerDescription description);

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
