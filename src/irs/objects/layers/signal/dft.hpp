// Dft (ONNX DFT and STFT): a float32 discrete Fourier transform in the model's order.
//
// DFT: along "orig_axis" (the model's axis; an attribute before operator set 20, the constant
// input 2 from it) of data whose last axis holds 1 (real) or 2 (real, imaginary) values; the
// output has "dft_length" (the constant input 1, else the axis' size; shorter inputs count as
// zero-padded, longer ones are cut) or dft_length / 2 + 1 ("onesided") entries on that axis and 2
// on the last; "inverse" conjugates the twiddles and divides by the length.
// STFT: signal (batch, samples, 1 or 2), "frame_step" (constant input 1), an optional window
// (input 2: a constant absorbed as the parameter "window", or a tensor given at run time) and
// "frame_length" (constant input 3, else the window's length); the output is (batch, frames,
// bins, 2), frames = (samples - frame_length) / frame_step + 1, bins frame_length or its half + 1.
//
// Attributes: "op" ("DFT" or "STFT"), "ports" (the node input each layer input comes from),
// "data_rank" (the model's rank), and the "c_*" sizes the C check writes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"

namespace corvane {

class Dft : public ComputationLayer {
public:
    explicit Dft(AILayerDescription description);

    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    std::vector<std::string> _get_param_names() const override;
    std::set<std::string> get_json_input_layers() const override { return {"DFT", "STFT"}; }
    // dft_length, axis, frame_step and frame_length set the output's shape: each is absorbed
    // from its constant input, once; NotImplementedError naming it when it comes at run time.
    // A constant window becomes the parameter "window".
    void absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) override;
    // Every input but the data (and a window given at run time) once absorbed.
    bool input_can_be_removed(const std::vector<int>& input_index) const override;
    AIFormatMap compute_formats(AIGraph& graph, bool skip_out_formats = false) override;
    // InvalidModelError for an axis outside the data or on its last axis, a last axis other than
    // 1 or 2, a length below 1, onesided with inverse, or frames that do not fit the signal.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        return ValueArrays{nullptr};
    }
    bool _optimize_add_batch_one() override { return _base_optimize_add_batch_one(); }

    // float32 only: NotImplementedError naming the format otherwise.
    void check_c_implementation(const OptimizationObjective* optimization_objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    // The twiddle table (float32 cos and sin of 2 pi t / length, computed in double), the
    // window when constant, and the sizes of the flat walk.
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;

    static std::vector<AILayerDescription> import_onnx_layer(const OnnxImportCall& call);
    static void get_description(OperatorDescriptor& op_desc);

    // ---- ONNX export: one DFT or STFT node at the model's rank (operator set 17) ----
    std::tuple<bool, bool, std::string> has_onnx_corresponding_layer() const override;
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    CORVANE_LAYER_CLASS_RECORD()

private:
    bool is_stft() const;
    // The data's sizes at the model's rank.
    ShapeValues model_dims(const AIShape& data) const;
    // The output's sizes at the model's rank, from the input's; InvalidModelError as above.
    ShapeValues model_out_dims(const ShapeValues& dims);
    // The window held as a parameter, if any.
    const NdArray* window() const;
};

}  // namespace corvane
