// LiteGraphLayer: one layer of the network graph that stands for a group of ordinary layers (its
// sub-graph), which the generated code runs as one lite function, forward_lite_graph_<tag>. No
// model import makes it; whoever groups the layers creates it through the layer factory once the
// network is placed in memory and rendered (after shape inference and the batch-one rewrite,
// which it refuses, and before the lite records are rendered), sets its sub-graph and tag, and
// marks the wrapped layers "is_wrapped". The wrapped layers stay in the network graph with their
// tensors: the sub-graph lists them and their edges.
//
// Output count and complexity are read from the sub-graph on every call. Rendering appends one
// record {"id", "name", "sections", "args"} to c_conf[LITE_GRAPHS]["graphs"] (the sections of its
// wrapped lite layers in graph order, the positions of its inputs and outputs), gives each wrapped
// layer's lite record the graph's name (off the network's chain), and puts the wrapper's own lite
// record, with the names of the records its function runs, where its first wrapped layer ran.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/layer_class_info.hpp"
#include "irs/objects/layers/bases/multiple_output_layer.hpp"

namespace corvane {

class LiteGraphLayer : public MultipleOutputLayer {
public:
    static constexpr std::string_view LITE_PFX = "lite_graph";

    explicit LiteGraphLayer(AILayerDescription description);

    // The graph of the wrapped layers (the base's sub-graph slot holds a record, not a graph).
    const AIGraphPtr& get_lite_subgraph() const { return lite_subgraph_; }
    void set_lite_subgraph(AIGraphPtr graph) { lite_subgraph_ = std::move(graph); }

    // The wrapped layers that feed no other wrapped layer, one output each.
    int _get_output_tensors_number() const override;
    // The wrapped layers' counts on their generated-code shapes; the given shapes take no part.
    std::optional<ValueMap> _get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) override;
    std::vector<int> get_independent_formats_idx(Direction direction) const override {
        return _no_independent_formats(direction);
    }
    std::vector<std::string> _get_param_names() const override { return {}; }
    // Shapes and the batch-one rewrite never reach a wrapper: it is made after both.
    ComputedShapes compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                  const std::optional<ValueArrays>& input_values) override;
    bool _optimize_add_batch_one() override;

    // The wrapped layers carry their own C implementations; the wrapper is never checked.
    void check_c_implementation(const OptimizationObjective* objective, Context* context) override;
    // "lite_graph", forward_lite_graph_<tag>, "lite_graph", no capabilities.
    std::vector<std::string> get_c_functions() const override;
    // .activations_map and .weights_map: the network's maps named in c_conf, or NULL.
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf& l_caps) override;
    std::vector<ScratchEntry> render_scratch(AIGraph*, Context*, AILayer*) override { return {}; }

    // {"inputs": [0..n-1], "outputs": [0..m-1]} over the wrapper's tensors in its own graph.
    CConf _render_subgraph_io() const;
    // Numbers the tensors, renders the wrapped lite layers (nested wrappers first) and appends
    // the record; AssertionError "Failed to render LiteGraphLayer <name>" when no wrapped layer
    // is lite, the record then not appended.
    void _render_subgraph(CConf& conf) override;

    // Whether `layer` is one of the wrapped layers (by name).
    bool wraps(const AILayer& layer) const;
    // The tensors the group reads from outside, and those that leave it, in network order.
    std::pair<std::vector<AITensorPtr>, std::vector<AITensorPtr>> lite_io_tensors() const;

    // "lite_graph_<tag>"; AssertionError when the tag is unset.
    std::string lite_graph_name() const;

    CORVANE_LAYER_CLASS_RECORD()

private:
    AIGraph& subgraph() const;

    AIGraphPtr lite_subgraph_;
};

}  // namespace corvane
