/*
 * Computes float reference outputs for a TFLite model by importing it again into a private
 * representation and evaluating its graph layer by layer on real values. The import builds the
 * graph and its shapes; the run then dequantises constants and inputs, swaps quantised formats for
 * float32 and evaluates one sample at a time. Values travel in a map from layer to output ports,
 * filled in topological order. Ranges and dequantised values must be taken before the swap, since
 * both need the quantised formats.
 */
#include "passes/backend/validation/ir_float_reference.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layers/float_run.hpp"
#include "passes/frontend/tflite_importer.hpp"
#include "passes/middleend/graph/activation_shapes_computer.hpp"
#include "utilities/quantization.hpp"

namespace corvane {

namespace {

// The run's own importer and shape pass have run already: these run again, on the private
// container, without counting as a second instance of their kind.
class ReferenceTfliteImporter final : public TFLiteImporter {
protected:
    bool _is_singleton() const override { return false; }
};
class ReferenceShapes final : public ActivationShapesComputer {
protected:
    bool _is_singleton() const override { return false; }
};

// Only integer arrays with a quantised format are dequantised: code 10 with scale 0.5 and zero
// point 2 becomes 4.0. Float arrays count as real values already, even for a quantised tensor, and
// integers without such a format keep their number. A 0-d array passes through dequantisation as
// one element and gets its shape back.
NdArray real_values(const NdArray& a, const AIFormatPtr& fmt) {
    const bool integer = a.dtype() != DType::Float32 && a.dtype() != DType::Float64 && a.dtype() != DType::Float16;
    if (integer && fmt && fmt->is_quantized_integer(AIBitSizes::any()))
        return quantization::dequantize_values(a.ndim() == 0 ? a.reshape({1}) : a, *fmt).astype(DType::Float32).reshape(a.shape());
    return a.astype(DType::Float32);
}

// A layer's format under `key`, null when it has none (a format the import left unset).
AIFormatPtr format_or_null(const AILayer& layer, const std::string& key) {
    return layer.has_format(key) ? layer.get_format(key) : nullptr;
}

// One missing output value makes the whole layer non-constant. Layers that pass are never
// evaluated, so they also skip the refusal check.
bool all_constant(const AILayer& layer) {
    const auto& v = layer.get_output_values();
    if (!v || v->empty()) return false;
    for (const auto& a : *v)
        if (!a) return false;
    return true;
}

}  // namespace

std::unique_ptr<AIIntermediateRepresentation> import_tflite_for_float_reference(const Context& run,
                                                                               const std::string& model_file) {
    auto ir = std::make_unique<AIIntermediateRepresentation>(nullptr);
    Context& c = ir->get_context();
    c.update_options(run.options());
    c.net_type = "tflite";
    c.input_files = {model_file};
    c.developer_mode = run.developer_mode;
    ReferenceTfliteImporter importer;
    importer.initialize(*ir);
    importer.exec();
    // Checked before the shape pass, which works on the imported graph.
    if (ir->get_network() == nullptr || ir->get_network()->get_graph() == nullptr)
        throw AssertionError(fmt::format("the float reference's import of {} made no graph", model_file));
    ReferenceShapes shapes;
    shapes.initialize(*ir);
    shapes.exec();
    return ir;
}

// Inputs are matched to the graph's input layers by position. The result has one array per graph
// output, with samples on the first axis and everything else flattened.
std::vector<NdArray> ir_float_run(AIGraph& graph, const std::vector<NdArray>& inputs) {
    // The evaluation loop relies on this order: when a layer is reached, the values of its
    // predecessors are already in the map.
    graph.topological_sort();
    const std::vector<AILayerPtr> layers = graph.get_layers();
    // Refused before anything runs: no partial reference.
    for (const auto& l : layers)
        if (!all_constant(*l))
            if (const std::string why = float_run_refusal(*l); !why.empty()) throw FloatRunDeclined("IR reference: " + why);

    std::vector<AILayerPtr> heads;
    // Head layers that are not inputs, such as constants, take no validation data and must not
    // count against the number of arrays given.
    for (const auto& l : graph.get_head_layers())
        if (l->is_input()) heads.push_back(l);
    if (heads.size() != inputs.size())
        throw ValParamError(fmt::format("IR reference: {} validation input(s) for the {} input(s) of the imported graph",
                                        inputs.size(), heads.size()));

    // Constants as real values; inputs as real values, one entry per sample.
    std::map<const AILayer*, std::vector<std::shared_ptr<NdArray>>> constants;
    // Converted once and shared by all samples, each port with its own output format.
    for (const auto& l : layers) {
        if (!all_constant(*l)) continue;
        std::vector<std::shared_ptr<NdArray>> vals;
        for (std::size_t p = 0; p < l->get_output_values()->size(); ++p)
            vals.push_back(std::make_shared<NdArray>(
                real_values(*(*l->get_output_values())[p], format_or_null(*l, fmt::format("out_{}", p)))));
        constants[l.get()] = std::move(vals);
    }
    std::vector<NdArray> samples_in;
    std::vector<NdShape> in_shapes;
    // -1 means that no input has set the sample count yet; the first one does, and the others must
    // agree.
    std::int64_t samples = -1;
    for (std::size_t i = 0; i < heads.size(); ++i) {
        const ShapeList& outs = heads[i]->get_shapes(Direction::OUTPUT, Implementation::DL);
        if (outs.empty() || !outs[0]) throw ValParamError(fmt::format("IR reference: input {} has no shape", heads[i]->get_name()));
        const ShapeValues& v = outs[0]->get_values();
        NdShape one(v.begin(), v.end());
        // Values per sample, over all dimensions including the first: shape {1, 28, 28, 1} gives
        // 784, so 7840 values are 10 samples. A shape without dimensions gives 1.
        std::int64_t per = 1;
        for (std::size_t k = 1; k < one.size(); ++k) per *= one[k];
        if (!one.empty()) per *= one[0];
        // The test for a positive size comes first, so the remainder never divides by zero.
        if (per <= 0 || inputs[i].size() % per != 0)
            throw ValParamError(fmt::format("IR reference: {} values for input {} of shape {}", inputs[i].size(),
                                            heads[i]->get_name(), shape_str(one)));
        const std::int64_t n = inputs[i].size() / per;
        if (samples >= 0 && n != samples)
            throw ValParamError(fmt::format("IR reference: {} samples for input {}, {} for the first", n, heads[i]->get_name(),
                                            samples));
        samples = n;
        // One row per sample, whatever layout the array came in; the layer's shape is put back
        // when the row is fed in.
        samples_in.push_back(real_values(inputs[i], format_or_null(*heads[i], "out_0")).reshape({n, per}));
        in_shapes.push_back(one);
    }
    // A graph without input layers is still evaluated once.
    if (samples < 0) samples = 1;
    // A quantised tensor holds only the real values of its codes' range: the float run keeps
    // each layer output within it (saturation is the model's), rounding nothing.
    std::map<const AILayer*, std::vector<std::pair<double, double>>> ranges;
    for (const auto& l : layers) {
        const ShapeList& outs = l->get_shapes(Direction::OUTPUT, Implementation::DL);
        for (std::size_t p = 0; p < outs.size(); ++p) {
            const AIFormatPtr f = format_or_null(*l, fmt::format("out_{}", p));
            auto& r = ranges[l.get()];
            // Ports start unbounded and stay so unless they have exactly one scale and one zero
            // point; per-channel outputs are therefore not clamped.
            r.resize(outs.size(), {-INFINITY, INFINITY});
            if (!f || !f->is_quantized_integer(AIBitSizes::any()) || !f->get_scale() || f->get_scale()->size() != 1 ||
                !f->get_zero() || f->get_zero()->size() != 1)
                continue;
            const int bits = f->get_bit_size();
            // Signed 8-bit codes run from -128 to 127; with scale 0.5 and zero point -128 the real
            // range is 0 to 127.5. Unsigned 8-bit codes run from 0 to 255.
            const double qmin = f->is_signed() ? -std::ldexp(1.0, bits - 1) : 0.0;
            const double qmax = f->is_signed() ? std::ldexp(1.0, bits - 1) - 1 : std::ldexp(1.0, bits) - 1;
            const double s = f->get_scale()->front(), z = double(f->get_zero()->front().value());
            r[p] = {(qmin - z) * s, (qmax - z) * s};
        }
    }
    // Real values flow from here on: no layer may read them as codes. The graph gets its own
    // formats back however the run ends, so a second run dequantises its inputs again.
    struct RestoreFormats {
        std::vector<std::tuple<AILayerPtr, std::string, AIFormatPtr>> saved;
        // Being a destructor, this also runs when a layer throws in the middle of a sample.
        ~RestoreFormats() {
            for (auto& [layer, key, old] : saved)
                for (auto& [k, f] : layer->get_formats())
                    if (k == key) f = old;
        }
    } restore;
    for (const auto& l : layers)
        for (auto& [key, f] : l->get_formats())
            if ((key.rfind("out_", 0) == 0 || key.rfind("in_", 0) == 0) && f && f->is_quantized_integer(AIBitSizes::any())) {
                // Saved before the overwrite, because `f` refers to the entry inside the layer
                // itself.
                restore.saved.emplace_back(l, key, f);
                f = AIFormat::get_default_float32();
            }

    const auto& graph_outputs = graph.get_output_layers();
    std::vector<std::vector<float>> rows(graph_outputs.size());
    for (std::int64_t s = 0; s < samples; ++s) {
        // Each sample starts from the constants alone, so nothing computed for the previous one is
        // reused. The copy duplicates pointers, not the arrays.
        std::map<const AILayer*, std::vector<std::shared_ptr<NdArray>>> values = constants;
        for (std::size_t i = 0; i < heads.size(); ++i)
            values[heads[i].get()] = {std::make_shared<NdArray>(samples_in[i].slice(0, s, s + 1).reshape(in_shapes[i]))};
        for (const auto& l : layers) {
            // Constants and inputs already have their values.
            if (values.contains(l.get())) continue;
            std::vector<std::shared_ptr<NdArray>> ins;
            for (const auto& [p, order] : graph.get_predecessor_layers_with_ports(l)) {
                const auto [src, dst] = order;
                if (dst < 0) continue;
                // Inputs are placed by destination port, not by the order of the predecessors. A
                // port that nothing fills stays null: a single predecessor on port 2 gives three
                // entries, the first two null.
                if (ins.size() <= std::size_t(dst)) ins.resize(std::size_t(dst) + 1);
                const auto it = values.find(p.get());
                if (it != values.end() && std::size_t(src) < it->second.size()) ins[std::size_t(dst)] = it->second[std::size_t(src)];
            }
            std::vector<std::shared_ptr<NdArray>> outs;
            for (NdArray& a : float_run_outputs(*l, ins)) {
                const auto& r = ranges[l.get()];
                // `outs.size()` is the port of the output at hand, as outputs are appended in
                // order. Both bounds are set together, so a finite low bound means the port has a
                // range.
                if (outs.size() < r.size() && std::isfinite(r[outs.size()].first)) {
                    auto v = a.view<float>();
                    const auto [lo, hi] = r[outs.size()];
                    // With a range of 0 to 127.5, a value of 130 becomes 127.5. NaN is left as it
                    // is, so it still shows in the reference.
                    for (float& e : v)
                        if (!std::isnan(e)) e = float(std::clamp(double(e), lo, hi));
                }
                outs.push_back(std::make_shared<NdArray>(std::move(a)));
            }
            values[l.get()] = std::move(outs);
        }
        for (std::size_t k = 0; k < graph_outputs.size(); ++k) {
            const auto& [layer, port] = graph_outputs[k];
            const auto it = values.find(layer.get());
            // The sign of the port is tested before the cast, which would turn a negative port
            // into a huge index.
            if (it == values.end() || port < 0 || std::size_t(port) >= it->second.size() || !it->second[std::size_t(port)])
                throw FloatRunDeclined(fmt::format("IR reference: output {} has no value", k));
            const NdArray a = it->second[std::size_t(port)]->astype(DType::Float32);
            const auto v = a.view<float>();
            // Samples are appended in order, so each output's row ends up as consecutive blocks,
            // one per sample.
            rows[k].insert(rows[k].end(), v.begin(), v.end());
        }
    }
    std::vector<NdArray> out;
    for (auto& r : rows) {
        const std::int64_t n = std::int64_t(r.size());
        // 30 values over 3 samples give shape {3, 10}. Empty inputs make zero samples, and the
        // guard then gives {0, 0} instead of dividing by zero.
        out.push_back(NdArray::from_values(r, {samples, samples ? n / samples : 0}));
    }
    return out;
}

}  // namespace corvane
