#include "passes/backend/validation/onnx_runner.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "passes/backend/validation/tflite_runner.hpp"
#include "passes/middleend/optimizations/feature_gates.hpp"
#include "core/logging.hpp"
#include "utilities/validation_gu.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

bool OnnxRunner::_has_to_be_executed() {
    const Context& c = *_context;
    if (!feature_pass_runs("OnnxRunner", *_ai_intermediate_representation, c)) return false;
    if (c.get_command() != Command::VALIDATE) return false;
    for (const char* key : {"generate.merge", "generate.ood", "validate.no_exec_model", "env._DRY_RUN"})
        if (option_truthy(c.get_option(key, json()))) return false;
    return true;
}

AIPassOutcome OnnxRunner::_exec() {
    const Context& c = *_context;
    if (_input_output == nullptr) throw AssertionError("the run has no validation data store");
    InputOutput& store = *_input_output;
    if (c.input_files.empty()) throw ValParamError("no model file to run the ONNX reference on");
    // A classifier's ZipMap tail gives maps the runner cannot return: its copy without them
    // answers the probability tensors the generated code writes.
    const std::filesystem::path reference_dir =
        std::filesystem::temp_directory_path() / fmt::format("corvane-onnx-ref-{}", ::getpid());
    struct RemoveDir {
        std::filesystem::path dir;
        ~RemoveDir() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } remove_reference_dir{reference_dir};
    const std::filesystem::path model = onnx_reference_model(c.input_files.front(), reference_dir);
    std::vector<NdArray> inputs = store.get_data(IOType::INPUT, RunPlatform::X86_PYTHON);
    _logger->info("\nRunning the ONNX model...");
    RunnerConfig cfg = runner_config;
    cfg.logger = _logger;
    const RunnerModelInfo info = onnx_info(model, cfg);
    _report->append_comment("ONNX reference: " + info.runtime);
    if (inputs.size() != info.inputs.size())
        throw ValParamError(fmt::format("{} validation input(s) for the {} input(s) of {}", inputs.size(),
                                        info.inputs.size(), model.string()));
    const json& conf = _solution->get_c_config();
    const bool val_json = option_truthy(c.get_option("validate.val_from_json", json()));
    if (inputs.size() > 1) inputs = order_inputs_by_name(std::move(inputs), info.inputs, c_input_names(conf, val_json, _report));
    // From a JSON description the layouts come from its shape lists, as for the TFLite reference.
    const AIGraph* graph = _network ? _network->get_graph().get() : nullptr;
    const OriginalTransposeFlags original = original_transpose_flags(graph);
    const OptionValue mode = c.get_option("validate.mode", json());
    std::string mode_text = mode.is_string() ? mode.get<std::string>() : std::string();
    std::transform(mode_text.begin(), mode_text.end(), mode_text.begin(), [](unsigned char ch) { return char(std::toupper(ch)); });
    const bool host = mode_text == "HOST";
    const std::vector<bool> model_in =
        val_json ? json_mode_transpose_flags(conf, true, host, graph ? &original.inputs : nullptr, store.transpose_input)
                 : original.inputs;
    const std::vector<AILayerPtr> heads = graph ? graph->get_head_layers() : std::vector<AILayerPtr>{};
    std::int64_t data_batch = 0;  // a model batch an input holds as a data axis
    std::int64_t samples = -1;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const RunnerTensorInfo& d = info.inputs[i];
        if (!d.is_tensor) throw ValParamError(fmt::format("model input {} is no tensor", d.name));
        NdShape shape = d.shape;
        for (auto& v : shape) v = v < 0 ? 1 : v;  // symbolic axes: one sample at a time
        const bool in_as_data =
            i < heads.size() && !shape.empty() && batch_held_as_data(model_port_shape(heads[i].get(), 0), shape[0]);
        if (in_as_data) data_batch = shape[0];
        NdArray a = to_engine_layout(inputs[i], shape, flag_at(store.transpose_input, i), flag_at(model_in, i), d.name,
                                     _logger, in_as_data);
        if (d.dtype && a.dtype() != *d.dtype) a = a.astype(*d.dtype);
        // A run takes each input in the shape the model declares (a batch axis or none: a vector
        // added to every sample has none), so the samples are the whole runs the values make.
        std::int64_t per_run = 1;
        for (const auto v : shape) per_run *= v;
        if (per_run <= 0 || a.size() % per_run != 0)
            throw ValParamError(fmt::format("input {}: {} values do not make whole runs of the model's shape ({})",
                                            d.name, a.size(), fmt::join(shape, ", ")));
        const std::int64_t n = a.size() / per_run;
        if (samples >= 0 && n != samples)
            throw ValParamError(fmt::format("validation inputs differ in sample count: {} and {}", samples, n));
        samples = n;
        NdShape runs{n};
        runs.insert(runs.end(), shape.begin(), shape.end());
        inputs[i] = a.reshape(runs);
    }
    // One sample per run (the batch axis of an ONNX model is often fixed at 1), all the runs in
    // one runner process.
    std::vector<NamedArrays> runs;
    for (std::int64_t b = 0; b < std::max<std::int64_t>(samples, 1); ++b) {
        NamedArrays named;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            NdShape shape = info.inputs[i].shape;
            for (auto& v : shape) v = v < 0 ? 1 : v;
            named.emplace_back(info.inputs[i].name, inputs[i].slice(0, b, b + 1).reshape(shape));
        }
        runs.push_back(std::move(named));
    }
    std::vector<std::vector<NdArray>> per_output;
    for (const NamedArrays& outs : onnx_run_many(model, runs, cfg)) {
        per_output.resize(outs.size());
        // The runs' outputs stack along a first axis of one sample each.
        for (std::size_t k = 0; k < outs.size(); ++k) {
            const NdArray& o = outs[k].second;
            per_output[k].push_back(o.ndim() && o.dim(0) == 1 ? o : o.expand_dims(0));
        }
    }
    const std::vector<bool> model_out =
        val_json ? json_mode_transpose_flags(conf, false, host, graph ? &original.outputs : nullptr, store.transpose_output)
                 : original.outputs;
    std::vector<NdArray> outputs;
    for (std::size_t k = 0; k < per_output.size(); ++k) {
        const NdArray out = np::concatenate(per_output[k], 0);
        const std::optional<AIShape> code = code_output_shape(conf, val_json, graph, k);
        NdShape engine_shape = k < info.outputs.size() ? info.outputs[k].shape : out.shape();
        for (auto& v : engine_shape) v = v < 0 ? 1 : v;  // symbolic axes: one sample a run
        // An output keeps the batch its inputs hold as a data axis (the graph's output layers may
        // carry no shapes here); with such inputs an output's batch above one is one too, whatever
        // its size (k samples selected along the batch).
        const bool as_data =
            !engine_shape.empty() &&
            ((data_batch > 1 && (engine_shape[0] == data_batch || (engine_shape.size() >= 3 && engine_shape[0] > 1))) ||
             (graph && k < graph->get_output_layers().size() &&
              batch_held_as_data(model_port_shape(graph->get_output_layers()[k].first.get(),
                                                  graph->get_output_layers()[k].second),
                                 engine_shape[0])));
        outputs.push_back(restore_output_layout(out, engine_shape, code ? &*code : nullptr,
                                                flag_at(store.transpose_output, k), flag_at(model_out, k),
                                                k < info.outputs.size() ? info.outputs[k].name : std::to_string(k),
                                                _logger, as_data));
    }
    store.set_data(IOType::OUTPUT, RunPlatform::X86_PYTHON, std::move(outputs));
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
