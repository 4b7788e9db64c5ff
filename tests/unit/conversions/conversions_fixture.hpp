// Small hand-built graphs for the conversion passes: stand-in layers whose formats a test sets
// directly, each output with a model-view and a code-view shape.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_shape.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/stand_in_layer.hpp"

namespace corvane::testing_support {

inline AIFormatPtr f32() { return AIFormat::get_default_float32(); }
inline AIFormatPtr quant(AIFormatType t, int bits, double scale, std::int64_t zero) {
    return std::make_shared<const AIFormat>(t, bits, std::vector<double>{scale},
                                            std::vector<AIZeroPoint>{AIZeroPoint(zero)}, AIQuantizerType::UNIFORM);
}
inline AIFormatPtr s8(double scale = 0.5, std::int64_t zero = -3) { return quant(AIFormatType::SIGNED, 8, scale, zero); }
inline AIFormatPtr u8(double scale = 0.5, std::int64_t zero = 125) {
    return quant(AIFormatType::UNSIGNED, 8, scale, zero);
}

struct ConvNet {
    explicit ConvNet(PassRun& run) : run(run) {
        auto owned = make_owned<AINetwork>("net");
        network = owned.get();
        run.ir.set_network(std::move(owned));
        graph = network->add_graph(&run.context(), "g", true);
    }
    // A layer with `outputs` output ports, fed by the given (layer, port) pairs on inputs 0, 1, ...
    AILayerPtr add(AILayerPtr l, const std::vector<LayerOutput>& inputs = {}, int outputs = 1) {
        l->set_context(&run.context());
        ShapeList dl, c;
        for (int i = 0; i < outputs; ++i) {
            dl.push_back(std::make_shared<AIShape>(ShapeValues{1, 4, 4, 8}, true));
            c.push_back(std::make_shared<AIShape>(ShapeValues{1, 4, 4, 8}, true));
        }
        l->get_shapes(Direction::OUTPUT, Implementation::DL) = dl;
        l->get_shapes(Direction::OUTPUT, Implementation::C) = c;
        graph->add_layer(l, inputs);
        return l;
    }
    AILayerPtr layer(const std::string& name, const std::vector<LayerOutput>& inputs = {}, int outputs = 1) {
        return add(stand_in(name, inputs.empty() ? AILayerType::INPUT : AILayerType::IDENTITY), inputs, outputs);
    }
    // Sets the same format under each key.
    static void formats(const AILayerPtr& l, const std::vector<std::string>& keys, const AIFormatPtr& f) {
        for (const auto& k : keys) l->set_format(k, f);
    }
    // The producer feeding input `port` of `l`, with its output port.
    LayerOutput feeder(const AILayerPtr& l, int port) const {
        for (const auto& [p, order] : graph->get_predecessor_layers_with_ports(l))
            if (order.second == port) return {p, order.first};
        return {nullptr, -1};
    }
    AILayerPtr named(const std::string& name) const {
        for (const auto& l : graph->get_layers())
            if (l->get_name() == name) return l;
        return nullptr;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& l : graph->get_layers()) out.push_back(l->get_name());
        return out;
    }

    PassRun& run;
    AINetwork* network = nullptr;
    AIGraphPtr graph;
};

// Debug lines on, with the run's debug dumps in a folder of the test's own.
inline void debug_lines_on(PassRun& run) { run.debug_all_dumps_apart(); }

// The console lines holding `needle`, without their indentation.
inline std::vector<std::string> log_lines(PassRun& run, const std::string& needle) {
    std::vector<std::string> out;
    for (const std::string& line : run.console.lines())
        if (line.find(needle) != std::string::npos) out.push_back(line.substr(line.find_first_not_of(' ')));
    return out;
}

}  // namespace corvane::testing_support
