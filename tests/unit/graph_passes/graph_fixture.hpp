// Small graphs for the graph-simplification pass tests: probe layers whose answers a test sets,
// real placeholders from the factory, and a network held by a run container.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/nd_array.hpp"

namespace corvane::graph_test {

using testing_support::PassRun;
using testing_support::StandInLayer;

inline AIShapePtr shape(ShapeValues v, ShapeMap m) { return std::make_shared<AIShape>(std::move(v), std::move(m)); }
inline AIShapePtr bc(std::int64_t b, std::int64_t c) { return shape({b, c}, {AIShapeMap::BATCH, AIShapeMap::CH}); }
inline AIShapePtr ch(std::int64_t c) { return shape({c}, {AIShapeMap::CH}); }
inline NdArrayPtr values(std::vector<float> v) {
    const auto n = static_cast<std::int64_t>(v.size());
    return std::make_shared<NdArray>(NdArray::from_values<float>(v, {n}));
}
inline AIFormatPtr f32() { return AIFormat::get_default_float32(); }
inline AIFormatPtr s8() {
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{0.5}, std::vector<AIZeroPoint>{0},
                                      AIQuantizerType::UNIFORM);
}

// A layer whose every answer the test sets: its output values, whether it lets inputs go (and
// which index lists it was asked with), whether it flags itself, its bad inputs, its cast hook.
class Probe : public StandInLayer {
public:
    explicit Probe(const std::string& name, AILayerType type = AILayerType::IDENTITY) : StandInLayer(name, type) {}

    bool input_can_be_removed(const std::vector<int>& index) const override {
        asked.push_back(index);
        return accepts ? accepts(index) : false;
    }
    bool to_be_removed(AIGraph*) const override { return flagged; }
    std::vector<AILayerPtr> get_bad_inputs(AIGraph*) const override { return bad; }
    bool is_vovenex() const override { return vovenex; }
    bool rm_unuseful_cast(AIGraph* graph) override {
        ++cast_calls;
        return cast_hook ? cast_hook(*graph) : false;
    }
    ComputedShapes compute_shapes(AIGraph*, const ShapeList& in, const std::optional<ValueArrays>& vals) override {
        seen_shapes = in;
        seen_values = vals;
        ComputedShapes r;
        r.output_shapes = out_shapes ? *out_shapes : (in.empty() ? ShapeList{} : ShapeList{in[0]});
        return r;
    }
    void absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>& vals) override {
        absorbed = vals;
    }
    std::optional<ValueArrays> compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                  const ShapeList&) override {
        ++fold_calls;
        return folded;
    }

    std::function<bool(const std::vector<int>&)> accepts;
    mutable std::vector<std::vector<int>> asked;
    bool flagged = false;
    bool vovenex = false;
    std::vector<AILayerPtr> bad;
    std::function<bool(AIGraph&)> cast_hook;
    int cast_calls = 0;
    std::optional<ShapeList> out_shapes;
    std::optional<ValueArrays> folded;
    int fold_calls = 0;
    ShapeList seen_shapes;
    std::optional<ValueArrays> seen_values;
    std::optional<ValueArrays> absorbed;
};

// Debug lines on, and the debug dump written under the temporary directory, not the working one.
inline void debug_quietly(PassRun& run) { run.debug_all_dumps_apart(); }

inline std::function<bool(const std::vector<int>&)> accept_all() {
    return [](const std::vector<int>&) { return true; };
}

// A network of one graph in a run container; layers by name.
struct Net {
    explicit Net(PassRun& run) : context(&run.context()) {
        auto owned = make_owned<AINetwork>("net");
        network = owned.get();
        run.ir.set_network(std::move(owned));
        graph = network->add_graph(&run.context(), "g", true);
    }
    std::shared_ptr<Probe> probe(const std::string& name, const std::vector<LayerOutput>& inputs = {},
                                 AILayerType type = AILayerType::IDENTITY) {
        auto p = make_layer<Probe>(name, type);
        add(p, inputs);
        return p;
    }
    // A constant probe: one output value per entry, its output shapes those given.
    std::shared_ptr<Probe> constant(const std::string& name, std::vector<NdArrayPtr> vals, ShapeList shapes,
                                    const std::vector<LayerOutput>& inputs = {}) {
        auto p = probe(name, inputs);
        p->set_output_values(AILayer::ValueArrays(vals.begin(), vals.end()));
        p->set_shapes(std::move(shapes), Direction::OUTPUT, Implementation::DL);
        return p;
    }
    AILayerPtr placeholder(const std::string& name, const NdArrayPtr& value, const AIShapePtr& s) {
        AILayerDescription d;
        d.name = name;
        d.layer_type = AILayerType::PLACEHOLDER;
        d.params.emplace_back(Value(value));
        d.shapes.weight_dl.insert_or_assign("out_0", s);
        d.shapes.output_dl = {s};
        d.formats.insert_or_assign("out_0", std::make_shared<AIFormat>(AIFormat::build_from_numpy(value->dtype())));
        AILayerPtr l = AILayerFactory::standard().create_layer(std::move(d));
        l->set_output_values(AILayer::ValueArrays{value});
        add(l, {});
        return l;
    }
    void add(const AILayerPtr& l, const std::vector<LayerOutput>& inputs) {
        l->set_context(context);
        graph->add_layer(l, inputs);
        layers[l->get_name()] = l;
    }
    void outputs(std::vector<LayerOutput> o) { graph->set_output_layers(std::move(o)); }
    // Names of the graph's layers in order.
    std::vector<std::string> names() const {
        std::vector<std::string> r;
        for (const auto& l : graph->get_layers()) r.push_back(l->get_name());
        return r;
    }
    // (producer name, output port) feeding each input port of `layer`, by port.
    std::map<int, std::pair<std::string, int>> feeds(const AILayerPtr& layer) const {
        std::map<int, std::pair<std::string, int>> r;
        for (const auto& [p, order] : graph->get_predecessor_layers_with_ports(layer))
            r[order.second] = {p->get_name(), order.first};
        return r;
    }
    AILayerPtr by_name(const std::string& name) const {
        for (const auto& l : graph->get_layers())
            if (l->get_name() == name) return l;
        return nullptr;
    }

    Context* context;
    AINetwork* network = nullptr;
    AIGraphPtr graph;
    std::map<std::string, AILayerPtr> layers;
};

// Initialises and runs a pass on the run's container; `ran` tells whether it had to execute.
template <class P>
AIPassOutcome run_pass(PassRun& run, bool expect_run = true) {
    P pass;
    pass.initialize(run.ir);
    const bool go = pass.has_to_be_executed();
    EXPECT_EQ(go, expect_run);
    return go ? pass.exec() : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane::graph_test
