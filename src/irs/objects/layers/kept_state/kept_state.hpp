// KeptState: the states a stateful layer unrolled into other layers (a Keras stateful ConvLSTM)
// keeps from one run to the next. The "read" layer, before the first step, gives the kept states
// (zero on the first run) as its outputs; its first input is the unrolled layer's input, never
// read (a layer of no input would head the graph as a network input); given initial states as
// its further inputs (a tf.keras 2 model) it gives those while every kept value is zero. The "write" layer, after the last step, takes the
// final states, keeps them and passes its first input through. The read layer owns the state
// buffers (one a state, apart from the activations, surviving between runs); the write layer
// names the read layer in "state_of" and writes into its buffers.
//
// Attributes: "role" ("read" or "write"); the read layer's "n_states" (its outputs), "n_given"
// (0 or n_states inputs after the first) and "state_shape" (each state's shape, batch first, channels last); the
// write layer's "state_of" (the read layer's name).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "irs/objects/layers/bases/multiple_output_layer.hpp"
#include "irs/objects/layer/layer_class_info.hpp"

namespace corvane {

class KeptState : public MultipleOutputLayer {
public:
    explicit KeptState(AILayerDescription description);

    bool reads() const { return get_attribute("role").as_string() == "read"; }
    int _get_output_tensors_number() const override {
        return reads() ? static_cast<int>(get_attribute("n_states").as_int()) : 1;
    }

    // Copies only.
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    std::vector<std::string> _get_param_names() const override { return {}; }
    std::vector<int> get_independent_formats_idx(Direction direction) const override {
        return _no_independent_formats(direction);
    }
    // Never folded: the kept states change from run to run.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    // The states' shapes carry their batch already.
    bool _optimize_add_batch_one() override { return false; }
    // float32 states only, refused by name otherwise.
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    std::vector<std::string> get_c_functions() const override;
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;
    // The read layer's buffers: one float32 buffer of each state's elements.
    std::vector<ScratchEntry> render_state(AIGraph* graph, Context* context, AILayer* wrapper) override;
    CConf _render_layer(AIGraph* graph, AILayer& layer, const CConf* layer_node) override;
    // The kept states as the kernel's scratch: the read layer's own, or the read layer's for the
    // write layer.
    void update_tensor_chain(CConf& layer_conf) override;
    // The kept states as graph inputs "<layer>_state_h" / "_c" (the read layer) and outputs
    // "<layer>_state_h_out" / "_c_out" after the model's own (the write layer), which the caller
    // feeds from one run into the next: an ONNX model keeps nothing between runs.
    OnnxTensorNode get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                        const std::vector<AILayerPtr>& _4, bool _5, bool _6) override;

    CORVANE_LAYER_CLASS_RECORD()
};

}  // namespace corvane
