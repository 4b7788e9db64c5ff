// The concatenation in an ONNX export: one Concat node along the position its axis has in the
// exported layout of the output; absorbed constants become initialisers at the ports they fed.
#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/concat/concat.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/samples_axis.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

// Whether the samples axis `samples` of `out` (a batch above one held behind its batch of one) is
// the concatenation of `ins`: its size the sum of theirs, an input without it counting as one sample.
bool along_samples(const AIShape& out, AIShapeMap samples, const ShapeList& ins) {
    std::int64_t total = 0;
    for (const AIShapePtr& in : ins) {
        if (!in || in->get_value(AIShapeMap::BATCH, 1) != 1) return false;
        total += in->has_axis(samples) ? in->get_value(samples) : 1;
    }
    return ins.size() > 1 && total == out.get_value(samples);
}

// A constant given batch first, (samples, ...) in the model's order, for an output holding those
// samples right behind its batch of one, (1, samples, ...): its values as the model gave them with
// that batch of one in front, when every axis but the concatenation's (at `position`) is the
// output's. (The code's record of it may name the samples as a spatial axis.)
std::optional<NdArray> samples_led_constant(const AILayer& layer, std::size_t index, const AIShape& out,
                                            std::size_t position) {
    const ValueMap& record = *layer.get_params().at(index);
    if (!record.contains("model_values") || !record.at("model_values").is_array()) return std::nullopt;
    const NdArrayPtr& model = record.at("model_values").as_array();
    const ShapeValues& to = out.get_values();
    if (!model || to.size() < 3 || to.front() != 1 || !folded_into_n(out, out.get_shape_map()[1]) || position == 0)
        return std::nullopt;
    // Held either way: (samples, ...) or with the batch of one already in front.
    NdShape given = model->shape();
    if (given.size() == to.size() && given.front() == 1) given.erase(given.begin());
    if (given.size() + 1 != to.size()) return std::nullopt;
    NdShape dims = {1};
    for (std::size_t k = 0; k < given.size(); ++k) {
        if (k + 1 != position && given[k] != to[k + 1]) return std::nullopt;
        dims.push_back(given[k]);
    }
    NdArray values = model->reshape(dims);
    return values.dtype() == DType::Float32 ? values : values.astype(DType::Float32);
}

}  // namespace

std::tuple<bool, bool, std::string> Concat::has_onnx_corresponding_layer() const { return {true, false, "Concat"}; }

OnnxTensorNode Concat::get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                            const std::vector<AILayerPtr>&, bool, bool) {
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs.front()) throw IndexError(fmt::format("{} has no output shape", get_name()));
    const Value label = get_attribute("axis", Value());
    if (!label.is_string())
        throw NotImplementedError(fmt::format("ONNX export of Concat {}: its axis is not known ({})", get_name(), label.repr()));
    AIShapeMap axis = value_axis(label);
    const ShapeMap out_map = outs.front()->get_shape_map();
    // Along a batch above one held as samples behind the batch of one (three-axis inputs made four
    // axes keep the label BATCH): the concatenation runs along the samples axis, which the output
    // holds right behind its batch of one, or behind its channels where it is exported channels
    // first (an H where the samples have no height); a model's vector (N) held (1, N) too. Inputs
    // and output of a batch of one leave no other axis for a concatenation along the batch.
    if (axis == AIShapeMap::BATCH && out_map.size() >= 2 && outs.front()->get_values()[0] == 1)
        for (std::size_t k = 1; k < 3 && k < out_map.size(); ++k)
            if (may_label_batch(out_map[k]) &&
                along_samples(*outs.front(), out_map[k], get_shapes(Direction::INPUT, Implementation::DL))) {
                axis = out_map[k];
                break;
            }
    const auto p = std::find(out_map.begin(), out_map.end(), axis);
    if (p == out_map.end())
        throw NotImplementedError(fmt::format("ONNX export of Concat {}: its output {} has no {} axis", get_name(),
                                              outs.front()->str(), label.as_string()));
    const std::string base = fmt::format("Concat_{}", index);
    OnnxTensorNode out;
    std::vector<std::string> inputs = tensors;
    // The rank each constant's values were written with, by its input port.
    std::map<std::size_t, int> constant_rank;
    const ParamList& params = get_params();
    if (!params.empty()) {
        if (graph == nullptr) throw AssertionError(fmt::format("ONNX export of {}: its constants need the graph", get_name()));
        const std::vector<int> open = open_input_ports(*graph, *this, inputs.size() + params.size());
        if (open.size() != params.size())
            throw AssertionError(fmt::format("ONNX export of {}: {} constants for {} open inputs", get_name(),
                                             params.size(), open.size()));
        for (std::size_t k = 0; k < params.size(); ++k) {
            const std::string name = fmt::format("{}_param{}", base, open[k]);
            // The model's values, where the import read them in the code's order, line up with the
            // output's last axes, free along the concatenation's: a (4, 1, 3) beside a batch of four
            // held as samples was labelled (H: 4, W: 1, CH: 3) on its own, the samples put along H.
            const char* key = params[k]->contains("model_values") ? "model_values" : "model_real_values";
            const ShapeList& model_outs = get_shapes(Direction::OUTPUT);
            std::optional<NdArray> aligned;
            if (model_order_is_held_order(*this, k, key) && !model_outs.empty() && model_outs.front())
                aligned = model_aligned_constant(*this, k, model_outs.front()->to_onnx_channel_last(), *outs.front(), key, axis);
            // Beside samples the export holds as the output's batch, the held output is the model's
            // own tensor: the model's values (a batch of constant samples) line up with it as they
            // stand, free along the concatenation's axis (the batch, or one of each sample's), where
            // the code's record labels the constant's samples as a data axis.
            if (!aligned)
                if (const HeldSamplesView view = held_samples_view(*graph, *this, 0, *outs.front()); view.on_batch())
                    aligned = model_aligned_constant(*this, k, view.model_order, *outs.front(), key, axis);
            NdArray values;
            try {
                values = aligned ? std::move(*aligned) : folded_constant_values(*this, k, *outs.front());
            } catch (const NotImplementedError&) {
                auto given = samples_led_constant(*this, k, *outs.front(), static_cast<std::size_t>(p - out_map.begin()));
                if (!given) throw;
                values = std::move(*given);
            }
            constant_rank[static_cast<std::size_t>(open[k])] = values.ndim();
            out.initializers.push_back(onnx_float_tensor(name, values));
            inputs.insert(inputs.begin() + open[k], name);
        }
    }
    // An input of a batch of one beside a batch above one lacks the outer axis the others hold
    // (the code reads it as one sample of it): a Reshape gives it that axis. So too beside a
    // constant of several samples (the shapes list the constants at their ports).
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    if (ins.size() == inputs.size())
        for (std::size_t k = 0; k < ins.size(); ++k) {
            if (!ins[k] || ins[k]->has_axis(axis) || ins[k]->size() + 1 != out_map.size()) continue;
            // A constant written in the output's rank already holds its own extent along the
            // axis (a model [1, 3, 3] labelled (BATCH, H, CH) beside inputs joined along W).
            if (const auto c = constant_rank.find(k); c != constant_rank.end() && c->second == static_cast<int>(out_map.size()))
                continue;
            std::vector<std::int64_t> dims = outs.front()->get_values();
            dims[static_cast<std::size_t>(p - out_map.begin())] = 1;
            const std::string to = fmt::format("{}_in{}_sample", base, k);
            out.initializers.push_back(onnx_int64_tensor(to + "_shape", dims));
            out.nodes.push_back(onnx_node("Reshape", {inputs[k], to + "_shape"}, {to}, to));
            inputs[k] = to;
        }
    tensors = inputs;
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx_export_type(*this), outs.front()->get_values()));
    onnx::NodeProto node = onnx_node("Concat", inputs, {base + "_out_0"}, base);
    add_onnx_attribute(node, "axis", static_cast<std::int64_t>(p - out_map.begin()));
    out.nodes.push_back(std::move(node));
    return out;
}

}  // namespace corvane
