// The Keras import of Permute: the permutation and whether it turns a channel-first model input
// into channel last (or the model's output back to channel first).
#include <fmt/format.h>

#include <algorithm>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/base/option_reads.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"
#include "irs/objects/layers/transpose/transpose.hpp"

namespace corvane {

namespace {

using TransposeKerasPerm = std::vector<std::int64_t>;
// The layer names of a Functional model's "input_layers"/"output_layers": [[name, node, tensor], ...]
// or, for a single one, [name, node, tensor].
std::vector<std::string> endpoint_names(const Value& v) {
    std::vector<std::string> out;
    if (!v.is_list()) return out;
    const ValueList& l = v.as_list();
    if (!l.empty() && l[0].is_string()) return {l[0].as_string()};
    for (const Value& e : l)
        if (e.is_list() && !e.as_list().empty() && e.as_list()[0].is_string()) out.push_back(e.as_list()[0].as_string());
    return out;
}

const ValueMap* map_entry(const Value& v, const char* key) {
    if (!v.is_map() || !v.as_map().contains(key) || !v.as_map().at(key).is_map()) return nullptr;
    return &v.as_map().at(key).as_map();
}

std::string text_of(const ValueMap& m, const char* key) {
    if (m.contains(key) && m.at(key).is_string()) return m.at(key).as_string();
    return {};
}

}  // namespace

std::vector<AILayerDescription> import_keras_transpose(const KerasImportCall& call) {
    const KerasLayerRecord layer(call.raw_layer, call.is_keras_3);
    const std::vector<std::int64_t> dims = layer.get_ints("dims");
    // The Keras axes count from 1 without the batch axis; the layer reads a full permutation.
    TransposeKerasPerm perm = dims;
    if (std::find(perm.begin(), perm.end(), 0) == perm.end()) perm.insert(perm.begin(), 0);
    TransposeKerasPerm sorted = perm;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i)
        if (sorted[i] != static_cast<std::int64_t>(i))
            throw InvalidModelError(fmt::format("{}: dims {} are no permutation of the axes", layer.where(),
                                                layer.get("dims").repr()));

    // Which ends of the model the layer touches.
    std::vector<std::string> inputs;
    if (call.inputs.is_list())
        for (const Value& v : call.inputs.as_list())
            if (v.is_string()) inputs.push_back(v.as_string());
    const ValueMap* config = map_entry(call.model, "config");
    const bool sequential = call.model.is_map() && call.model.as_map().contains("class_name") &&
                            call.model.as_map().at("class_name") == Value("Sequential");
    std::vector<std::string> model_inputs, model_outputs;
    if (config && config->contains("layers") && config->at("layers").is_list()) {
        const ValueList& layers = config->at("layers").as_list();
        std::vector<std::string> names;
        for (const Value& l : layers) {
            if (!l.is_map()) continue;
            const ValueMap& m = l.as_map();
            std::string name = text_of(m, "name");
            if (name.empty())
                if (const ValueMap* c = map_entry(l, "config")) name = text_of(*c, "name");
            if (text_of(m, "class_name") == "InputLayer" && sequential) model_inputs.push_back(name);
            else names.push_back(name);
        }
        if (sequential) {
            // Without an InputLayer entry the first layer reads the model's input.
            if (model_inputs.empty() && !names.empty() && names.front() == layer.name()) inputs.push_back("");
            if (!names.empty()) model_outputs.push_back(names.back());
        }
    }
    if (config && !sequential) {
        if (config->contains("input_layers")) model_inputs = endpoint_names(config->at("input_layers"));
        if (config->contains("output_layers")) model_outputs = endpoint_names(config->at("output_layers"));
    }
    bool reads_input = false;
    for (const auto& i : inputs)
        reads_input |= i.empty() || std::find(model_inputs.begin(), model_inputs.end(), i) != model_inputs.end();
    const bool gives_output = std::find(model_outputs.begin(), model_outputs.end(), layer.name()) != model_outputs.end();

    // The marks take the transpose out and leave the other layout to the layout kernel, which
    // moves batch, height, width and channel only, not the steps of a five-axis tensor: those
    // stay ordinary transposes unless the run asks for channel-last data there (then nothing
    // moves).
    const bool layout_kernel_fits = perm.size() < 5;
    const auto asked = [&](const char* key) { return call.context && option_is(*call.context, key, "chlast"); };
    bool channel_last = true, marked_in = false, marked_out = false;
    if (reads_input && is_channel_first_to_last(perm) &&
        (layout_kernel_fits || asked("generate.inputs_ch_position"))) {
        channel_last = false;
        marked_in = true;
    }
    // A Permute((2, 1)) is both moves: where it reads the input it moves that input's channels
    // last, so its output is channel last and no move back to channels first.
    if (gives_output && !marked_in && is_channel_last_to_first(perm) &&
        (layout_kernel_fits || asked("generate.outputs_ch_position")))
        marked_out = true;
    const AxisMapping mapping = Transpose::_compute_output_input_mapping(call.logger, perm, channel_last);
    AILayerDescription d;
    d.name = layer.name();
    d.layer_type = AILayerType::TRANSPOSE;
    d.attributes = std::make_shared<ValueMap>();
    // The full permutation, batch axis first, as the shape rules and the folding read it.
    d.attributes->insert_or_assign("dl_remapping", Value(perm));
    d.attributes->insert_or_assign("ir_remapping", axis_mapping_value(mapping));
    d.attributes->insert_or_assign("transpose_shape_map", Value(false));
    d.attributes->insert_or_assign("original_transpose_input", Value(marked_in));
    d.attributes->insert_or_assign("original_transpose_output", Value(marked_out));
    return {std::move(d)};
}

}  // namespace corvane
