// The input layer: a head layer of the graph that stands for one network input. It holds the
// input's shapes and format as the importer found them and computes nothing; the tensor it
// produces is the network's input buffer.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "irs/objects/custom_layers_information.hpp"
#include "irs/objects/dl_framework.hpp"
#include "irs/objects/layers/bases/source_layers.hpp"

namespace corvane {

class Input : public SourceLayer {
public:
    // The description's type is replaced by INPUT. Its output shapes are the input's shapes;
    // input shapes and parameters are refused (an input has neither).
    explicit Input(AILayerDescription description);
    // Attribute (true) of an input whose model tensor is float16, carried in float32: its values
    // are binary16 ones (random validation data is rounded so).
    static constexpr const char* kFloat16Values = "float16_values";
    // Attribute (true) of an ONNX input read channel last whose model tensor of two axes or more
    // leads with a size above one: that first axis is the samples, which a channel-first layout
    // keeps outermost.
    static constexpr const char* kLeadingSamples = "leading_samples";
    // Attribute (true) of an ONNX input the import aligned to the rank of an element-wise node
    // reading it: the axes of one element in front of the model's own are the import's, not the
    // model's, so a layout move must not list them.
    static constexpr const char* kAlignedAxes = "aligned_axes";
    // Attribute (int) beside kAlignedAxes: the rank of the model's own input. A channel-first
    // interface lists the model's axes alone, without the import's axes of one in front.
    static constexpr const char* kModelRank = "model_rank";

    bool is_input() const override { return true; }

    // Keras InputLayer: `batch_input_shape` (Keras 2) or `batch_shape` (Keras 3); an unknown batch
    // is one sample, any other unknown size is refused.
    static std::vector<AILayerDescription> import_keras_layer(const KerasImportCall& call);

    // The generated network computes one sample a run: an input holding a batch above one is
    // refused by name (NotImplementedError) instead of being cut to its first sample.
    bool _optimize_add_batch_one() override;
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    // No inputs; the outputs are the stored output shapes (AssertionError when there are none);
    // no constant values.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    // The importer's output formats; an output without one is float32.
    AIFormatMap compute_formats(AIGraph& graph, bool skip_out_formats = false) override;
    std::vector<std::string> _get_param_names() const override { return {}; }
    // No kernel: the generated code writes the input buffer itself.
    // The input keeps its format in C unless a C format was already chosen for it (the user's
    // requested input type, whose conversion stands behind the input); its C shape is the
    // channel-last model shape.
    void check_c_implementation(const OptimizationObjective*, Context*) override {
        if (!has_format("c_out_0")) set_format("c_out_0", get_format("out_0"));
        _set_c_activation_shapes();
    }
    std::vector<std::string> get_c_functions() const override { return {}; }
    // No C code of its own: the renderer passes it by ("No c required").
    std::vector<ApiType> get_internal_apis() const override { return {}; }
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override {
        return {};
    }
    // Puts a Transpose behind the input, created through `factory` (the standard factory when
    // null): the input then delivers the user's channel-first data (its model view channel
    // first, its code view the same sizes under the channel-last axis names) and the transpose
    // gives the consumers the channel-last layout they were built for. An input that feeds
    // nothing is left as it is. Everything is checked and made before the graph changes.
    AIGraph* add_input_transpose(AIGraph* graph, AILayerFactory* factory) override;
    // What the user hands over when asked channel first: the model view (channels first, a model
    // batch above one kept in front) and the code view (the same sizes under the channel-last
    // axis names). AssertionError naming the input for a code view that is not channel last.
    std::pair<AIShapePtr, AIShapePtr> user_layout(const AIGraph& graph) const;
    // Whether that layout leaves out the axes of one the import aligned the input with.
    bool interface_drops_aligned_axes(const AIGraph& graph) const;
    // An input that nothing reads takes that layout in both views, without a transpose.
    void take_user_layout(const AIGraph& graph);
    // Asked with the input's position among the head layers: whether the user hands this input
    // channel first. "generate.inputs_ch_position" decides ("chlast": never); an input without
    // channels, with one channel, with a single axis above one element or without a height axis
    // reads the same both ways and is never transposed. Without the option, a channel-first model
    // input is transposed unless the source model moved its channels itself.
    bool to_add_transpose_layer(int index) const override;

    // The class record: the Keras "InputLayer" operator, nothing to register, the base rewrites.
    CORVANE_LAYER_CLASS_RECORD()

private:
    AIShapePtr without_aligned_axes(const AIShape& model, const AIShape& user) const;
};

}  // namespace corvane
