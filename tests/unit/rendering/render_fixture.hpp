// Graph fixtures of the rendering tests: stand-in layers (conv, activation, dense, add, a
// time-distributed wrapper) joined by tensors whose model and code views the test chooses.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/targets/installation_info.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/labels.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/nd_array.hpp"

namespace corvane::rendering_test {

using json = nlohmann::ordered_json;
using M = AIShapeMap;

// A stand-in that answers with the C interfaces and the MACC count the test gives.
class RLayer : public testing_support::StandInLayer {
public:
    // The three public fields below start with defaults, and a test overwrites them after
    // construction to change what the overrides answer.
    RLayer(const std::string& name, AILayerType type) : StandInLayer(name, type) {}
    std::vector<ApiType> get_internal_apis() const override { return apis; }
    bool is_compressible() const override { return compressible; }
    // Both shape lists are ignored: the answer depends on `macc` alone. While that is empty the
    // layer reports no complexity at all, which differs from reporting a count of 0.
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override {
        if (!macc) return std::nullopt;
        return _to_complexity(*macc, get_name(), get_original_id());
    }
    std::vector<ApiType> apis{ApiType::LEGACY};
    std::optional<std::int64_t> macc;
    bool compressible = false;
};

inline AIShapePtr shape(ShapeValues v, ShapeMap m) { return std::make_shared<AIShape>(std::move(v), std::move(m)); }
// One scale and one zero point, each in a vector of one element. Tests that compare formats can
// vary them through the arguments.
inline AIFormatPtr s8(double scale = 0.5, int zero = -1) {
    return std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{scale},
                                            std::vector<AIZeroPoint>{zero}, AIQuantizerType::UNIFORM);
}
inline AIFormatPtr f32() { return AIFormat::get_default_float32(); }

// Build order matters: layers come first, each after the layers it reads, then the tensors that
// join them, then outputs(). The helpers find layers by name with at(), which throws
// std::out_of_range for a name not yet added.
struct Net : testing_support::PassRun {
    Net() {
        Context& c = context();
        c.set_option("general.name", "network");
        c.set_option("general.output_dir", ".");
        c.set_option("memory.allocate_inputs", 0);
        c.set_option("memory.allocate_outputs", 0);
        c.set_option("memory.allocate_states", 0);
        c.set_option("generate.inputs_ch_position", "");
        c.set_option("generate.outputs_ch_position", "");
        c.set_option("optimize.add_input_transpose", false);
        c.set_option("optimize.add_output_transpose", false);
        // `installation` can be dereferenced here although it is declared further down, because
        // default member initialisers run before the constructor body.
        c.set_device_info(std::make_shared<AIDeviceInfo>("", *installation));
        // A fixed time keeps generated text the same between runs. The setting is made through a
        // free function and not held in this object, so the destructor calls it again when the
        // fixture goes away.
        gu::set_fixed_timestamp("2026-01-02 03:04:05");
        auto owned = make_owned<AINetwork>("Net");
        ValueMap model;
        model.insert_or_assign("name", Value(std::string("net")));
        model.insert_or_assign("signature", Value(std::string("0x5eed")));
        owned->set_model(std::move(model));
        // The plain pointer is taken before the move on the next line, which hands ownership to
        // `ir` and leaves `owned` empty.
        network = owned.get();
        ir.set_network(std::move(owned));
        graph = network->add_graph(&c, "main", true);
    }
    ~Net() { gu::set_fixed_timestamp(""); }

    std::shared_ptr<RLayer> layer(const std::string& name, AILayerType type, const std::vector<std::string>& inputs = {},
                                  std::vector<ApiType> apis = {ApiType::LEGACY}) {
        auto l = make_layer<RLayer>(name, type);
        l->set_context(&context());
        // An empty list is a valid choice here and is how the weight placeholders are made; the
        // default argument gives LEGACY.
        l->apis = std::move(apis);
        l->c_functions = {"t_" + name, "forward_" + name, "", ""};
        std::vector<LayerOutput> outs;
        // Every input is taken from output 0 of its producer. The order of `inputs` is the order
        // in which the connections are handed to the graph.
        for (const auto& in : inputs) outs.push_back({layers.at(in), 0});
        graph->add_layer(l, outs);
        layers[name] = l;
        return l;
    }
    // A tensor produced by `src` and read by `dsts` (code view `c`, model view `dl`, each
    // consumer reading `c` unless `reads` names another shape for it); no consumer: a graph output.
    AITensorPtr tensor(const std::string& name, const std::string& src, const std::vector<std::string>& dsts,
                       AIShapePtr c, AIShapePtr dl, AIFormatPtr fmt = s8(),
                       AITensor::TYPES kind = AITensor::TYPES::ACTIVATIONS,
                       std::map<std::string, AIShapePtr> reads = {}, std::optional<Value> params = std::nullopt) {
        auto outs = std::make_shared<OutputShapes>();
        for (const auto& d : dsts) {
            const AILayer* consumer = layers.at(d).get();
            // The port is the position of `src` among the consumer's predecessors. For "add" with
            // inputs {"dense", "act"}, a tensor from "act" passes over "dense" and gets port 1.
            // The consumer must therefore already be connected.
            int port = 0;
            for (const auto& p : graph->get_predecessor_layers(consumer)) {
                if (p.get() == layers.at(src).get()) break;
                ++port;
            }
            outs->set({consumer, port}, reads.count(d) ? reads.at(d) : c);
        }
        TensorShapes shapes;
        ViewShapes in_view, out_view;
        in_view.insert_or_assign(Implementation::C, ShapeEntry(c));
        // A null `dl` leaves the tensor without a model view, as the weight tensors of
        // conv_dense_add do.
        if (dl) in_view.insert_or_assign(Implementation::DL, ShapeEntry(dl));
        // The output side holds a shape for each consumer and port, while the input side holds the
        // single shape `c`. This is what lets one consumer read the tensor flattened.
        out_view.insert_or_assign(Implementation::C, ShapeEntry(OutputShapesPtr(outs)));
        shapes.insert_or_assign(Direction::INPUT, std::move(in_view));
        shapes.insert_or_assign(Direction::OUTPUT, std::move(out_view));
        auto t = network->create_tensor(name, std::move(shapes), kind);
        // The element count is the product of the code view's dimensions: {4, 4, 2} gives 32. It
        // does not look at `params`, whose values may be fewer.
        std::int64_t elements = 1;
        for (auto v : c->get_values()) elements *= v;
        ArrayAttributes attrs{{"fmt", fmt}, {"elements", elements}};
        if (params) attrs.insert_or_assign("params", ArrayAttr(*params));
        t->add_array(t->create_array(name, attrs));
        // A tensor without consumers has no edge to sit on, so it is attached to output 0 of its
        // producer. Otherwise the same tensor object is put on the edge to each consumer.
        if (dsts.empty()) graph->set_output_tensor(layers.at(src), 0, t);
        for (const auto& d : dsts) graph->add_tensor(layers.at(src), layers.at(d), t);
        return t;
    }
    void outputs(const std::vector<std::string>& names) {
        std::vector<AILayerPtr> ls;
        for (const auto& n : names) ls.push_back(layers.at(n));
        graph->set_output_layers(ls);
    }
    // Returns a reference into the solution held by `ir`, so a test edits the configuration in
    // place.
    json& conf() { return ir.get_solution()->get_c_config(); }

    std::shared_ptr<const InstallationInfo> installation = std::make_shared<const InstallationInfo>();
    // Not owned here: the network belongs to `ir` once the constructor has handed it over.
    AINetwork* network = nullptr;
    AIGraphPtr graph;
    std::map<std::string, std::shared_ptr<RLayer>> layers;
};

// A parameter record {"values": array}.
inline Value params_of(NdArray values) {
    // The array moves into a shared pointer, so copies of the record's pointer refer to one array.
    ValueMap m;
    m.insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(values))));
    return Value(std::move(m));
}

// in -> conv (weights conv_w) -> act -> dense (weights dense_w, reads act flattened) -> add;
// act -> add as well; add is the graph output. Weight placeholders emit no C code.
inline void conv_dense_add(Net& n) {
    using T = AITensor::TYPES;
    n.layer("in", AILayerType::INPUT);
    // The empty second list replaces the default LEGACY interface, so the placeholder reports
    // none.
    n.layer("conv_wp", AILayerType::PLACEHOLDER, {}, {});
    n.layer("conv", AILayerType::CONV_2D, {"in", "conv_wp"});
    n.layer("act", AILayerType::NON_LINEARITY, {"conv"});
    n.layer("dense_wp", AILayerType::PLACEHOLDER, {}, {});
    n.layer("dense", AILayerType::DENSE, {"act", "dense_wp"});
    // The order puts "dense" at port 0 and "act" at port 1, the ports that tensor() works out
    // again for each edge.
    n.layer("add", AILayerType::ELTWISE, {"dense", "act"});
    const auto hwc = [](std::int64_t h, std::int64_t w, std::int64_t c) { return shape({h, w, c}, {M::H, M::W, M::CH}); };
    const auto bhwc = [](std::int64_t h, std::int64_t w, std::int64_t c) {
        return shape({1, h, w, c}, {M::BATCH, M::H, M::W, M::CH});
    };
    n.tensor("in_output", "in", {"conv"}, hwc(4, 4, 3), bhwc(4, 4, 3));
    // The shape counts 2 * 3 * 3 * 3 = 54 elements, while the stored array has three sample
    // values; the two are set independently.
    n.tensor("conv_w", "conv_wp", {"conv"}, shape({2, 3, 3, 3}, {M::CH, M::H, M::W, M::CH_IN}), nullptr, s8(0.25, 0),
             T::WEIGHTS, {}, params_of(NdArray::from_values<std::int8_t>({1, 2, 3}, {3})));
    n.tensor("conv_output", "conv", {"act"}, hwc(4, 4, 2), bhwc(4, 4, 2));
    // One tensor with two readers: "add" sees {4, 4, 2}, and "dense" sees the same 4 * 4 * 2 = 32
    // elements as a single channel dimension.
    n.tensor("act_output", "act", {"dense", "add"}, hwc(4, 4, 2), bhwc(4, 4, 2), s8(),
             T::ACTIVATIONS, {{"dense", shape({32}, {M::CH})}});
    n.tensor("dense_w", "dense_wp", {"dense"}, shape({32, 32}, {M::CH, M::CH_IN}), nullptr, f32(), T::WEIGHTS, {},
             params_of(NdArray::from_values<float>({1.0f}, {1})));
    n.tensor("dense_output", "dense", {"add"}, hwc(4, 4, 2), bhwc(4, 4, 2));
    n.tensor("add_output", "add", {}, hwc(4, 4, 2), bhwc(4, 4, 2));
    n.outputs({"add"});
    n.layers["in"]->set_shapes({hwc(4, 4, 3)}, Direction::OUTPUT, Implementation::C);
    // Two equal shapes, one for each of the two inputs of "add".
    n.layers["add"]->set_shapes({hwc(4, 4, 2), hwc(4, 4, 2)}, Direction::INPUT, Implementation::C);
}

}  // namespace corvane::rendering_test
