#include "passes/middleend/formats/formats_propagator.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

bool same(const AIFormatPtr& a, const AIFormatPtr& b) { return a == b || (a && b && *a == *b); }

std::string text(const AIFormatPtr& f) { return f ? f->str() : std::string("None"); }

int width(const AIFormatPtr& f) {
    ai_assert(f != nullptr, "a port without a format has no width");
    return f->get_c_bit_size();
}

bool quantized(const AIFormatPtr& f) { return f && f->is_quantized_integer(AIBitSizes::any()); }

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

std::string in_key(int i) { return fmt::format("in_{}", i); }
std::string out_key(int o) { return fmt::format("out_{}", o); }

// The producers of a layer, each once, in the order of their first edge.
std::vector<AILayerPtr> unique_predecessors(const AIGraph& graph, const AILayerPtr& layer) {
    std::vector<AILayerPtr> out;
    for (const auto& p : graph.get_predecessor_layers(layer))
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    return out;
}

// One execution of the pass.
class Propagation {
public:
    Propagation(AIGraph& graph, Logger& logger, AILayerFactory& factory)
        : graph_(graph), log_(logger), factory_(factory) {}

    bool run() {
        std::vector<AIFormatPtr> model_out_formats;
        std::vector<std::string> texts;
        for (const auto& [layer, port] : graph_.get_output_layers()) {
            model_out_formats.push_back(layer->get_format(out_key(port)));
            texts.push_back(text(model_out_formats.back()));
        }
        log_.debug(fmt::format("Initial output formats of the network: [{}]", fmt::join(texts, ", ")));
        merge_conversions();
        propagate();
        finish(model_out_formats);
        return modified_;
    }

    // The format all ports of one side share, or null (ports disagree, or the side has none).
    static AIFormatPtr compute_format(AILayer& layer, const std::string& direction) {
        const bool input = direction == "in";
        const std::size_t n = layer.get_shapes(input ? Direction::INPUT : Direction::OUTPUT).size();
        AIFormatPtr candidate;
        for (std::size_t i = 0; i < n; ++i) {
            const AIFormatPtr& f = layer.get_format(fmt::format("{}_{}", direction, i));
            if (!candidate)
                candidate = f;
            else if (!same(f, candidate))
                return nullptr;
        }
        return candidate;
    }

private:
    // Stores `f` under `key` unless an equal format is there already; tells whether it changed.
    bool store(AILayer& layer, const std::string& key, const AIFormatPtr& f) {
        if (layer.has_format(key) && same(layer.get_format(key), f)) return false;
        layer.set_format(key, f);
        return true;
    }

    void remove(const AILayerPtr& layer) {
        if (graph_.contains(layer)) graph_.remove_layer(layer, true);
    }

    // A conversion that can leave the graph: fed on its input 0, so its producer can take over.
    bool removable_conversion(const AILayerPtr& layer) const {
        if (!layer->is_vovenex()) return false;
        // A wrapping cast keeps low bits: a conversion put in its place elsewhere would saturate.
        if (Cast::wraps_integers(*layer)) return false;
        for (const auto& [p, order] : graph_.get_predecessor_layers_with_ports(layer))
            if (order.second == 0) return true;
        return false;
    }

    void merge_conversions() {
        log_.debug("-->Merging conversion into input of format independent layers");
        for (const auto& layer : graph_.get_layers()) {
            // Conversions merged away earlier in this walk are gone.
            if (!graph_.contains(layer) || !layer->is_format_independent()) continue;

            // Input side: every producer a widening conversion from one format.
            AIFormatPtr input_format;
            for (const auto& p : graph_.get_predecessor_layers(layer)) {
                if (!removable_conversion(p)) {
                    input_format = nullptr;
                    break;
                }
                const AIFormatPtr& from = p->get_format("in_0");
                const AIFormatPtr& to = p->get_format("out_0");
                if (width(to) <= width(from) || (input_format && !same(input_format, from))) {
                    input_format = nullptr;
                    break;
                }
                if (!input_format) input_format = from;
            }
            if (input_format) {
                log_.debug(fmt::format("---Merging the conversions in front of {} ({})", layer->get_name(),
                                       text(input_format)));
                for (const auto& [p, order] : graph_.get_predecessor_layers_with_ports(layer))
                    store(*layer, in_key(order.second), input_format);
                for (const auto& p : graph_.get_predecessor_layers(layer)) remove(p);
                modified_ = true;
            }

            // Output side: every consumer a narrowing conversion to one format.
            AIFormatPtr output_format;
            for (const auto& s : graph_.get_successor_layers(layer)) {
                if (!removable_conversion(s)) {
                    output_format = nullptr;
                    break;
                }
                const AIFormatPtr& from = s->get_format("in_0");
                const AIFormatPtr& to = s->get_format("out_0");
                if (width(to) >= width(from) || (output_format && !same(output_format, to))) {
                    output_format = nullptr;
                    break;
                }
                if (!output_format) output_format = to;
            }
            if (!output_format) continue;
            log_.debug(fmt::format("---Merging the conversions behind {} ({})", layer->get_name(), text(output_format)));
            for (int o = 0; o < layer->get_output_tensors_number(); ++o) store(*layer, out_key(o), output_format);
            for (const auto& s : graph_.get_successor_layers(layer)) remove(s);
            modified_ = true;
        }
        log_.debug("<--Merged conversion into input of format independent layers");
    }

    void propagate() {
        log_.debug("-->Propagating formats");
        bool modified_iteration = true;
        int counter = 0;
        while (modified_iteration) {
            modified_iteration = false;
            if (++counter == 10) break;
            log_.debug("-->Propagating from input to output");
            const bool forward_changed = forward();
            log_.debug("<--");
            log_.debug("-->Propagating from output to input");
            const bool backward_changed = backward();
            log_.debug("<--");
            const bool adopted = through_format_independent_layers();
            // Only a stored format that changed calls for another iteration.
            modified_iteration = forward_changed || backward_changed || adopted;
            modified_ |= modified_iteration;
        }
        log_.debug("<--Propagated formats");
    }

    // Input to output. Tells whether a stored format changed.
    bool forward() {
        bool changed = false;
        for (const auto& layer : graph_.get_layers()) {
            const auto transparent = layer->get_independent_formats_idx(Direction::OUTPUT);
            if (transparent.empty()) continue;
            log_.debug(fmt::format("-->Analyzing {}", layer->get_name()));
            AIFormatPtr input_format = compute_format(*layer, "in");
            if (!input_format) {
                log_.debug(fmt::format("<--Skipping {} because of multiple input formats", layer->get_name()));
                continue;
            }
            bool gain = false;
            for (int o = 0; o < layer->get_output_tensors_number(); ++o) {
                const int w = width(layer->get_format(out_key(o)));
                if (w < width(input_format)) {
                    input_format = nullptr;
                    break;
                }
                if (w > width(input_format)) gain = true;
            }
            if (!input_format) {
                log_.debug("<--Skipping since input format is larger than at least one output");
                continue;
            }
            if (!gain) {
                log_.debug("<--Skipping since input format is not smaller than any output format");
                continue;
            }
            log_.debug(fmt::format("<--Propagating {} from input to output of {}", input_format->str(), layer->get_name()));
            for (int o : transparent) {
                changed |= store(*layer, out_key(o), input_format);
                if (!quantized(input_format)) continue;
                // Consumers of this output that do not pass formats through read the narrow
                // format directly. Edges from the other outputs keep theirs: those outputs still
                // deliver their own format.
                for (const auto& s : graph_.get_successor_layers(layer)) {
                    if (!s->get_independent_formats_idx(Direction::INPUT).empty()) continue;
                    for (const auto& [so, ti] : graph_.get_edge_order(layer, s))
                        if (so == o && width(s->get_format(in_key(ti))) > width(input_format))
                            changed |= store(*s, in_key(ti), input_format);
                }
            }
        }
        return changed;
    }

    // Output to input, last layer first.
    bool backward() {
        bool changed = false;
        const auto layers = graph_.get_layers();
        for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
            const AILayerPtr& layer = *it;
            const auto transparent = layer->get_independent_formats_idx(Direction::INPUT);
            if (transparent.empty()) continue;
            log_.debug(fmt::format("-->Analyzing {}", layer->get_name()));
            AIFormatPtr output_format = compute_format(*layer, "out");
            if (!output_format) {
                log_.debug(fmt::format("<--Skipping {} because of multiple output formats", layer->get_name()));
                continue;
            }
            bool gain = false;
            for (int i : transparent) {
                const int w = width(layer->get_format(in_key(i)));
                if (w < width(output_format)) {
                    output_format = nullptr;
                    break;
                }
                if (w > width(output_format)) gain = true;
            }
            if (!output_format) {
                log_.debug("<--Skipping since output format is larger than at least one input format");
                continue;
            }
            if (!gain) {
                log_.debug("<--Skipping since output format is not smaller than any input format");
                continue;
            }
            log_.debug(fmt::format("<--Propagating {} from output to input of {}", output_format->str(), layer->get_name()));
            for (int i : transparent) changed |= store(*layer, in_key(i), output_format);
        }
        return changed;
    }

    // A float layer transparent on both sides takes the quantised format its producers deliver,
    // but only when every producer that is not a constant delivers that same format: a producer
    // of another format would otherwise be converted with a scale that ignores its own range.
    bool through_format_independent_layers() {
        bool changed = false;
        log_.debug("-->Propagating formats through format independent layers");
        for (const auto& layer : graph_.get_layers()) {
            const auto ins = layer->get_independent_formats_idx(Direction::INPUT);
            if (ins.empty()) continue;
            const auto outs = layer->get_independent_formats_idx(Direction::OUTPUT);
            if (outs.empty()) continue;
            const std::string& name = layer->get_name();
            log_.debug(fmt::format("-->Analyzing {}", name));
            const AIFormatPtr input_format = compute_format(*layer, "in");
            const AIFormatPtr output_format = compute_format(*layer, "out");
            if (!output_format) {
                log_.debug(fmt::format("<--Skipping {} because of multiple output formats", name));
                continue;
            }
            if (!input_format) {
                log_.debug(fmt::format("<--Skipping {} because of multiple input formats", name));
                continue;
            }
            if (quantized(input_format) || quantized(output_format)) {
                log_.debug(fmt::format("<--Skipping {} because input or output is quantized", name));
                continue;
            }
            AIFormatPtr delivered;
            bool agree = true;
            bool source = false;  // a producer that computes the format, not a conversion
            for (const auto& [p, order] : graph_.get_predecessor_layers_with_ports(layer)) {
                if (p->is_placeholder()) continue;
                const AIFormatPtr& f = p->get_format(out_key(order.first));
                if (!delivered) delivered = f;
                if (!same(f, delivered)) {
                    agree = false;
                    break;
                }
                source |= !p->is_vovenex();
            }
            if (!agree || !source || !quantized(delivered) || width(delivered) >= width(input_format)) {
                if (!agree) log_.debug(fmt::format("---Producers of {} deliver different formats", name));
                log_.debug("<--");
                continue;
            }
            log_.debug(fmt::format("---Propagating {} from output to input of {}", delivered->str(), name));
            for (int i : ins) changed |= store(*layer, in_key(i), delivered);
            for (int o : outs) changed |= store(*layer, out_key(o), delivered);
            log_.debug("<--");
        }
        log_.debug("<--");
        return changed;
    }

    // The format output `o` delivers: an input layer's generated-code format where it has one.
    AIFormatPtr delivered_format(const AILayer& layer, int o) const {
        const std::string c_key = fmt::format("c_out_{}", o);
        if (layer.is_input() && layer.has_format(c_key)) return layer.get_format(c_key);
        return layer.get_format(out_key(o));
    }

    void convert(const AILayerPtr& from, const AILayerPtr& to, const ConversionEdge& edge, const AIFormatPtr& from_format,
                 const AIFormatPtr& to_format) {
        const AILayerPtr conversion =
            ConversionLayer::add_conversion(created_conversions_, graph_, factory_, from, to, edge, from_format,
                                            to_format, Implementation::DL);
        // A new layer works in the run like those imported (debug dumps read the context).
        if (!conversion->_context())
            conversion->set_context(from->_context() ? from->_context() : graph_.get_context());
        modified_ = true;
    }

    void finish(const std::vector<AIFormatPtr>& model_out_formats) {
        for (const auto& layer : graph_.get_layers()) {
            const bool ins_transparent = layer->inputs_are_format_independent();
            const bool outs_transparent = layer->outputs_are_format_independent();
            if (!ins_transparent) {
                // Producers at input ports that do not pass formats through.
                std::vector<int> transparent;
                bool asked = false;
                for (const auto& p : unique_predecessors(graph_, layer))
                    for (const auto& [so, ti] : graph_.get_edge_order(p, layer)) {
                        const AIFormatPtr from = p->get_format(out_key(so));
                        const AIFormatPtr to = layer->get_format(in_key(ti));
                        if (same(from, to)) continue;
                        if (!asked) transparent = layer->get_independent_formats_idx(Direction::INPUT), asked = true;
                        if (!contains(transparent, ti)) convert(p, layer, {so, ti}, from, to);
                    }
            }
            if (!outs_transparent) {
                // Consumers of outputs that do not pass formats through.
                std::vector<int> transparent;
                bool asked = false;
                for (const auto& [s, order] : graph_.get_successor_layers_with_ports(layer)) {
                    const auto [so, ti] = order;
                    const AIFormatPtr from = delivered_format(*layer, so);
                    const AIFormatPtr to = s->get_format(in_key(ti));
                    if (same(from, to)) continue;
                    if (!asked) transparent = layer->get_independent_formats_idx(Direction::OUTPUT), asked = true;
                    if (!contains(transparent, so)) convert(layer, s, {so, ti}, from, to);
                }
            }
            if (ins_transparent && outs_transparent) {
                if (!compute_format(*layer, "in")) {
                    log_.debug(fmt::format("Skipping {} because of multiple input formats", layer->get_name()));
                    continue;
                }
                // The layer moves data in its input format: outputs come back to it, and each
                // consumer that expects another format gets a conversion to the format it expects.
                for (const auto& [s, order] : graph_.get_successor_layers_with_ports(layer)) {
                    const auto [so, ti] = order;
                    const AIFormatPtr input_format = layer->get_format("in_0");
                    if (!same(input_format, delivered_format(*layer, so)) && store(*layer, out_key(so), input_format))
                        modified_ = true;
                    const AIFormatPtr from = delivered_format(*layer, so);
                    const AIFormatPtr to = s->get_format(in_key(ti));
                    if (same(from, to)) continue;
                    log_.debug("Add conversion after format independent layer");
                    convert(layer, s, {so, ti}, from, to);
                }
            }
        }
        // Every network output delivers the format it had when the pass began.
        const auto outputs = graph_.get_output_layers();
        for (std::size_t i = 0; i < outputs.size() && i < model_out_formats.size(); ++i) {
            const auto& [layer, port] = outputs[i];
            const AIFormatPtr now = layer->get_format(out_key(port));
            if (same(now, model_out_formats[i])) continue;
            log_.debug(fmt::format("Output format of ({}, {}) changed from {} to {}", layer->get_name(), port,
                                   text(model_out_formats[i]), text(now)));
            convert(layer, nullptr, {port, std::nullopt}, now, model_out_formats[i]);
        }
        graph_.topological_sort();
    }

    AIGraph& graph_;
    Logger& log_;
    AILayerFactory& factory_;
    ConversionCache created_conversions_;
    bool modified_ = false;
};

}  // namespace

bool FormatsPropagator::_has_to_be_executed() {
    return option_truthy(_context->get_option("optimize.propagate_formats", OptionValue(false)));
}

AIPassOutcome FormatsPropagator::_exec() {
    ai_assert(_network != nullptr && _network->get_graph() != nullptr,
              "FormatsPropagator: the run holds no network graph");
    AILayerFactory& factory = _layer_factory ? *_layer_factory : AILayerFactory::standard();
    Propagation run(*_network->get_graph(), *_logger, factory);
    return run.run() ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
