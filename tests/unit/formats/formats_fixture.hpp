// Small graphs for the format passes: layers whose ports, transparent ports and formats a test
// sets directly, in a network of a run container with an input/output record.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/input_output.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/stand_in_layer.hpp"

namespace corvane::formats_testing {

inline AIFormatPtr f32() { return AIFormat::get_default_float32(); }
inline AIFormatPtr q(AIFormatType t, int bits, double scale, std::int64_t zero) {
    return std::make_shared<const AIFormat>(t, bits, std::vector<double>{scale},
                                            std::vector<AIZeroPoint>{AIZeroPoint(zero)}, AIQuantizerType::UNIFORM);
}
inline AIFormatPtr s8(double scale = 0.1, std::int64_t zero = 0) { return q(AIFormatType::SIGNED, 8, scale, zero); }
inline AIFormatPtr u8(double scale = 0.1, std::int64_t zero = 128) { return q(AIFormatType::UNSIGNED, 8, scale, zero); }
inline AIFormatPtr s16(double scale = 0.01) { return q(AIFormatType::SIGNED, 16, scale, 0); }

// A layer with `n_in` input ports and `n_out` output ports (one model-view shape each), the
// transparent ports given, and a format rule of its own when `computed` is set.
class PortLayer : public testing_support::StandInLayer {
public:
    PortLayer(AILayerDescription d, int n_in, int n_out, std::vector<int> transparent_in, std::vector<int> transparent_out)
        : StandInLayer(std::move(d), {}, optional_marks()),
          n_out_(n_out),
          ins_(std::move(transparent_in)),
          outs_(std::move(transparent_out)) {
        const auto shape = std::make_shared<AIShape>(ShapeValues{1, 4, 4, 8}, true);
        get_shapes(Direction::INPUT, Implementation::DL) = ShapeList(static_cast<std::size_t>(n_in), shape);
        get_shapes(Direction::OUTPUT, Implementation::DL) = ShapeList(static_cast<std::size_t>(n_out), shape);
    }
    std::vector<int> get_independent_formats_idx(Direction d) const override {
        return d == Direction::INPUT ? ins_ : outs_;
    }
    int get_output_tensors_number() const override { return n_out_; }
    bool is_placeholder() const override { return get_type_enum() == AILayerType::PLACEHOLDER; }
    AIFormatMap compute_formats(AIGraph& graph, bool skip_out_formats) override {
        if (computed) return *computed;
        return AILayer::compute_formats(graph, skip_out_formats);
    }

    std::optional<AIFormatMap> computed;

private:
    static ValueMap optional_marks() {
        ValueMap m;
        m.insert_or_assign("original_transpose_input", Value(false));
        m.insert_or_assign("original_transpose_output", Value(false));
        return m;
    }
    int n_out_;
    std::vector<int> ins_, outs_;
};

struct Ports {
    int n_in = 1, n_out = 1;
    std::vector<int> transparent_in, transparent_out;
};

// Every port of a data-movement layer passes formats through.
inline Ports transparent(int n_in = 1, int n_out = 1) {
    Ports p{n_in, n_out, {}, {}};
    for (int i = 0; i < n_in; ++i) p.transparent_in.push_back(i);
    for (int o = 0; o < n_out; ++o) p.transparent_out.push_back(o);
    return p;
}
inline Ports opaque(int n_in = 1, int n_out = 1) { return Ports{n_in, n_out, {}, {}}; }

struct Net {
    testing_support::PassRun run;
    AINetwork* network = nullptr;
    AIGraphPtr graph;

    Net() {
        auto owned = make_owned<AINetwork>("net");
        network = owned.get();
        run.ir.set_network(std::move(owned));
        if (!run.ir.get_input_output()) run.ir.set_input_output(make_owned<InputOutput>());
        graph = network->add_graph(&run.context(), "g", true);
    }

    // Debug lines on, the run's debug files in a folder of the test's own.
    void debug() { run.debug_all_dumps_apart(); }

    // Adds a layer fed by `inputs` (producer, output port) on input ports 0, 1, ..., with the
    // formats given ("in_0", "out_0", ...).
    std::shared_ptr<PortLayer> add(const std::string& name, Ports ports, std::vector<LayerOutput> inputs,
                                   std::vector<std::pair<std::string, AIFormatPtr>> formats,
                                   AILayerType type = AILayerType::IDENTITY, ValueMap attributes = {}) {
        AILayerDescription d;
        d.name = name;
        d.layer_type = type;
        d.attributes = std::make_shared<ValueMap>(std::move(attributes));
        auto layer = make_layer<PortLayer>(d, ports.n_in, ports.n_out, ports.transparent_in, ports.transparent_out);
        for (const auto& [k, f] : formats) layer->set_format(k, f);
        layer->set_context(&run.context());
        graph->add_layer(layer, inputs);
        return layer;
    }

    // A conversion from `from` to `to` on output `port` of `producer` (not yet feeding anyone).
    AILayerPtr conversion(const AILayerPtr& producer, const AIFormatPtr& from, const AIFormatPtr& to, int port = 0) {
        auto layer = ConversionLayer::create_vovenex(AILayerFactory::standard(), *graph, producer, port, from, to,
                                                     Implementation::DL);
        layer->set_context(&run.context());
        return layer;
    }

    void outputs(std::vector<LayerOutput> entries) { graph->set_output_layers(std::move(entries)); }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& l : graph->get_layers()) out.push_back(l->get_name());
        return out;
    }

    // The debug lines that contain `needle`, without their indentation.
    std::vector<std::string> log_lines(const std::string& needle) {
        std::vector<std::string> out;
        for (const std::string& line : run.console.lines())
            if (line.find(needle) != std::string::npos) out.push_back(line.substr(line.find_first_not_of(' ')));
        return out;
    }
};

inline bool same_format(const AIFormatPtr& a, const AIFormatPtr& b) { return a == b || (a && b && *a == *b); }

}  // namespace corvane::formats_testing
