#include "passes/backend/validation/keras_runner.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "irs/base/context.hpp"
#include "irs/base/input_output.hpp"
#include "irs/base/option_reads.hpp"
#include "irs/report/report.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/samples_axis.hpp"
#include "irs/objects/ai_network.hpp"
#include "passes/backend/builds/object_cache.hpp"
#include "passes/backend/validation/tflite_runner.hpp"
#include "passes/middleend/optimizations/feature_gates.hpp"
#include "utilities/dtype.hpp"
#include "utilities/text.hpp"
#include "utilities/validation_gu.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

namespace {

bool per_layer_wanted(const Context& c) {
    if (option_truthy(c.get_option("validate.io_only", json()))) return false;
    const OptionValue details = c.get_option("validate.details", json());
    return details.is_string() && ascii_upper(details.get<std::string>()) == "PER_LAYER_WITH_DATA";
}

// The shape of one run of the model (batch first) whose code-layout samples `code` (samples
// first) have their channels moved: first to last when the code is channel first, else last to
// first.
NdShape engine_run_shape(const NdShape& code, bool code_first) {
    NdShape s{1};
    if (code.size() < 2) return s;
    NdShape sample(code.begin() + 1, code.end());
    if (code_first) std::rotate(sample.begin(), sample.begin() + 1, sample.end());
    else std::rotate(sample.rbegin(), sample.rbegin() + 1, sample.rend());
    s.insert(s.end(), sample.begin(), sample.end());
    return s;
}

}  // namespace

std::vector<NdArray> KerasRunner::layer_outputs(const std::filesystem::path& model, const std::vector<NdArray>& inputs,
                                                const RunnerConfig& cfg) {
    // Every layer's first output, by its position in the model's layer list (the model id its C
    // layers carry), (samples, -1); an empty array for an input layer or a value without a sample
    // axis (a shape a layer computes), which no C layer stands for.
    std::int64_t samples = 1;
    std::vector<NdArray> stacked;
    for (const NdArray& a : inputs) {
        if (a.ndim() == 0) return {};
        samples = a.dim(0);
        // Integer data (ids, raw pixels) as it is: the script reads its values exactly.
        stacked.push_back(dtype_is_integer(a.dtype()) ? a : a.astype(DType::Float32));
    }
    std::vector<NdArray> layers;
    for (auto& [index, a] : keras_run_all_layers(model, stacked, samples, cfg)) {
        if (layers.size() <= index) layers.resize(index + 1);
        if (samples > 0 && a.ndim() > 0 && a.dim(0) == samples) layers[index] = a.reshape({samples, -1});
    }
    std::size_t held = 0;
    for (const NdArray& a : layers) held += a.size() > 0;
    _logger->info(fmt::format("Per-layer outputs of the Keras model: {} layer(s)", held));
    return layers;
}

bool keras_reference_runs(const AIIntermediateRepresentation& ir, const Context& c) {
    if (!feature_pass_runs("KerasRunner", ir, c)) return false;
    if (c.get_command() != Command::VALIDATE) return false;
    for (const char* key : {"generate.merge", "generate.ood", "validate.no_exec_model", "env._DRY_RUN"})
        if (option_truthy(c.get_option(key, json()))) return false;
    return true;
}

bool KerasRunner::_has_to_be_executed() { return keras_reference_runs(*_ai_intermediate_representation, *_context); }

std::vector<NdArray> keras_reference_outputs(const Context& c, const AINetwork* network, const InputOutput& store,
                                             std::vector<NdArray>& inputs, RunnerConfig cfg, Logger* logger) {
    if (c.input_files.empty()) throw ValParamError("no model file to run the Keras reference on");
    const std::filesystem::path model = c.input_files.front();
    // The store holds the data in the generated code's layout. Where that is not the model's (a
    // channel-first position asked at the network's edge for channel-last data, or channel-last
    // data asked for a channel-first input or output whose Permute the code then left out) the
    // script gets the model's layout, and its outputs go back to the code's. Without a position
    // asked at an edge the data pass as they are: the code keeps the model's layout there (a
    // marked Permute that is gone was folded into its reader, or a fixed batch above one keeps
    // its own order), as the flags do not always say.
    const AIGraph* graph = network ? network->get_graph().get() : nullptr;
    const OriginalTransposeFlags moved = original_transpose_flags(graph);
    const auto asked = [&](const char* key) { return !option_word(c, key).empty(); };
    std::vector<AILayerPtr> heads;
    if (graph != nullptr)
        for (const AILayerPtr& head : graph->get_head_layers())
            if (head->is_input()) heads.push_back(head);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const bool code_first = flag_at(store.transpose_input, i);
        if (!asked("generate.inputs_ch_position") || code_first == flag_at(moved.inputs, i) || inputs[i].ndim() < 3)
            continue;
        const std::string name = "#" + std::to_string(i + 1);
        // A fixed batch above one that the code holds as a data axis in front of each sample
        // (runs, batch, sample): only the sample's axes change layout, behind that batch, and the
        // script takes the runs and the batch as they are.
        const NdArray& in = inputs[i];
        if (in.ndim() >= 4 && in.ndim() <= 6 && i < heads.size() && samples_axis(*heads[i], 0) &&
            batch_held_as_data(model_port_shape(heads[i].get(), 0), in.dim(1))) {
            NdShape run(in.shape().begin() + 1, in.shape().end());
            NdShape sample(run.begin() + 1, run.end());
            if (code_first) std::rotate(sample.begin(), sample.begin() + 1, sample.end());
            else std::rotate(sample.rbegin(), sample.rbegin() + 1, sample.rend());
            NdShape engine{run[0]};
            engine.insert(engine.end(), sample.begin(), sample.end());
            NdShape back{in.dim(0)};
            back.insert(back.end(), engine.begin(), engine.end());
            inputs[i] = to_engine_layout(in, engine, code_first, !code_first, name, logger, true).reshape(back);
            continue;
        }
        inputs[i] = to_engine_layout(in, engine_run_shape(in.shape(), code_first), code_first, !code_first, name,
                                     logger);
    }
    cfg.logger = logger;
    // The script's answers kept with the build objects: the same model on the same data again
    // (the other test suite, a repeated validation) starts no interpreter.
    if (!cfg.answers)
        if (const std::optional<ObjectCache> cache = ObjectCache::from_option(c.get_option("generate.sizing_cache", json(true))))
            cfg.answers = cache->answer_store();
    // Keras and the generated code are both channel last: the data passes as it is, every sample
    // in one script run (the script computes batch 1, one sample after another).
    std::int64_t samples = -1;
    bool scalar_input = false;
    for (const NdArray& a : inputs) {
        scalar_input = scalar_input || a.ndim() == 0;
        const std::int64_t n = a.ndim() ? a.dim(0) : 1;
        if (samples >= 0 && n != samples)
            throw ValParamError(fmt::format("validation inputs differ in sample count: {} and {}", samples, n));
        samples = n;
    }
    std::vector<NdArray> outputs;
    if (!scalar_input && samples > 1) {
        for (auto& [name, a] : keras_run_samples(model, inputs, samples, cfg)) outputs.push_back(std::move(a));
    } else {
        std::vector<std::vector<NdArray>> per_output;
        for (std::int64_t b = 0; b < std::max<std::int64_t>(samples, 1); ++b) {
            std::vector<NdArray> one;
            for (const NdArray& a : inputs) one.push_back(a.ndim() ? a.slice(0, b, b + 1) : a);
            const NamedArrays outs = keras_run(model, one, cfg);
            per_output.resize(outs.size());
            for (std::size_t k = 0; k < outs.size(); ++k) per_output[k].push_back(outs[k].second);
        }
        // One sample's output as it is: a scalar (a reduction over every axis) has no axis to join on.
        for (auto& o : per_output) outputs.push_back(o.size() == 1 ? std::move(o.front()) : np::concatenate(o, 0));
    }
    // A model output that is the model's own transpose of another model output stays (two
    // outputs are never merged) but runs channel last, as where such a transpose went.
    const auto kept_own = [&](std::size_t k) {
        if (graph == nullptr || k >= graph->get_output_layers().size()) return false;
        AILayerPtr layer = graph->get_output_layers()[k].first;
        const auto marked = [&](const AILayerPtr& l) {
            return l && l->get_type_enum() == AILayerType::TRANSPOSE &&
                   l->get_attribute("original_transpose_output", Value(false)).truthy();
        };
        const auto is_output = [&](const AILayerPtr& l) {
            if (graph->is_output_layer(l.get())) return true;
            for (const AILayerPtr& next : graph->get_successor_layers(l.get()))
                if (next->is_placeholder() && graph->is_output_layer(next.get())) return true;
            return false;
        };
        // The network's output placeholder stands for the layer in front of it.
        if (layer && layer->is_placeholder()) {
            const auto preds = graph->get_predecessor_layers(layer.get());
            if (preds.size() != 1) return false;
            layer = preds[0];
        }
        if (!marked(layer)) return false;
        const auto from = graph->get_predecessor_layers(layer.get());
        return from.size() == 1 && is_output(from[0]);
    };
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const bool code_first = flag_at(store.transpose_output, k);
        const bool model_first = flag_at(moved.outputs, k) || kept_own(k);
        if (!asked("generate.outputs_ch_position") || code_first == model_first || outputs[k].ndim() < 3) continue;
        NdShape run{1};
        run.insert(run.end(), outputs[k].shape().begin() + 1, outputs[k].shape().end());
        const std::optional<AIShape> code = code_output_shape(json(), false, graph, k);
        outputs[k] = restore_output_layout(outputs[k], run, code ? &*code : nullptr, code_first, !code_first,
                                           "#" + std::to_string(k + 1), logger);
    }
    return outputs;
}

AIPassOutcome KerasRunner::_exec() {
    const Context& c = *_context;
    if (_input_output == nullptr) throw AssertionError("the run has no validation data store");
    InputOutput& store = *_input_output;
    if (c.input_files.empty()) throw ValParamError("no model file to run the Keras reference on");
    const std::filesystem::path model = c.input_files.front();
    std::vector<NdArray> inputs = store.get_data(IOType::INPUT, RunPlatform::X86_PYTHON);
    _logger->info("\nRunning the Keras model (float reference)...");
    _report->append_comment("Keras reference: keras_reference.py (numpy, float64)");
    RunnerConfig cfg = runner_config;
    cfg.logger = _logger;
    std::vector<NdArray> outputs = keras_reference_outputs(c, _network, store, inputs, cfg, _logger);
    store.set_data(IOType::OUTPUT, RunPlatform::X86_PYTHON, std::move(outputs));
    store.rerun_reference = [context = _context, network = _network, base = runner_config](
                                const InputOutput& held, const std::vector<NdArray>& again, Logger* logger) {
        std::vector<NdArray> given = again;
        return keras_reference_outputs(*context, network, held, given, base, logger);
    };
    store.rerun_reference_name = "float64 reference";
    if (per_layer_wanted(c)) store.set_data(IOType::INTERNAL, RunPlatform::X86_KERAS, layer_outputs(model, inputs, cfg));
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
