// Graph fixtures of the allocation tests: a network whose layers and tensors a test names.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/stand_in_layer.hpp"

namespace corvane::testing_support {

// A network under construction: layers by name, one int8 array per tensor ("<tensor>_array").
struct Net {
    explicit Net(PassRun& run) : context(&run.context()) {
        auto owned = make_owned<AINetwork>("net");
        network = owned.get();
        run.ir.set_network(std::move(owned));
        graph = network->add_graph(&run.context(), "g", true);
    }
    AILayerPtr layer(const std::string& name, const std::vector<std::string>& inputs = {}) {
        return add(stand_in(name), inputs);
    }
    // Adds a layer made by the test, fed port 0 of each named input.
    AILayerPtr add(AILayerPtr l, const std::vector<std::string>& inputs = {}) {
        const std::string name = l->get_name();
        l->set_context(context);
        std::vector<LayerOutput> outs;
        for (const auto& in : inputs) outs.push_back({layers.at(in), 0});
        graph->add_layer(l, outs);
        layers[name] = l;
        return l;
    }
    // A tensor of `elements` int8 values produced by `src` (read by `dsts`, else a graph output).
    AIArrayPtr tensor(const std::string& src, const std::vector<std::string>& dsts, std::int64_t elements,
                      AITensor::TYPES kind = AITensor::TYPES::ACTIVATIONS) {
        const std::string name = src + "_output";
        auto t = network->create_tensor(name, TensorShapes{}, kind);
        ArrayAttributes attrs{{"fmt", std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8)},
                              {"elements", elements}};
        auto a = t->add_array(t->create_array(name, attrs));
        if (dsts.empty())
            graph->set_output_tensor(layers.at(src), 0, t);
        for (const auto& d : dsts) graph->add_tensor(layers.at(src), layers.at(d), t);
        return a;
    }
    Context* context;
    AINetwork* network = nullptr;
    AIGraphPtr graph;
    std::map<std::string, AILayerPtr> layers;
};

}  // namespace corvane::testing_support
