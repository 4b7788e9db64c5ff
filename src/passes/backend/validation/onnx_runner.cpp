#include "passes/backend/validation/onnx_runner.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "irs/base/input_output.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "passes/backend/validation/c_ai_runner.hpp"
#include "passes/backend/validation/tflite_runner.hpp"
#include "passes/frontend/onnx_importer.hpp"
#include "passes/middleend/optimizations/feature_gates.hpp"
#include "core/logging.hpp"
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

// The sizes above one of a shape in the order the generated code lays its buffers out (the
// run-time's axis order, outermost first): the order a C layer's values come in.
ShapeValues memory_sizes(const AIShape& shape) {
    std::vector<std::pair<int, std::int64_t>> axes;
    for (std::size_t k = 0; k < shape.size(); ++k) axes.emplace_back(to_c(shape.get_shape_map()[k]), shape.get_values()[k]);
    std::sort(axes.begin(), axes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    ShapeValues out;
    for (const auto& [axis, v] : axes)
        if (v != 1) out.push_back(v);
    return out;
}

ShapeValues above_one(const NdShape& s) {
    ShapeValues out;
    for (const std::int64_t v : s)
        if (v != 1) out.push_back(v);
    return out;
}

}  // namespace

std::vector<NdArray> OnnxRunner::layer_outputs(const std::filesystem::path& original, const std::filesystem::path& reference,
                                               const std::vector<NamedArrays>& runs, const std::filesystem::path& dir,
                                               const RunnerConfig& cfg) {
    // The import numbers the nodes of its own rewrite of the model: its node list tells which
    // node each id stands for; the runner gives every node output of the user's model by name.
    const std::shared_ptr<OnnxModel> imported = OnnxImporter::_load_onnx_model(original.string());
    OnnxImporter::rewrite_as_imported(*imported, _context);
    const onnx::GraphProto& nodes = imported->graph();
    onnx::ModelProto proto;
    {
        std::ifstream in(reference, std::ios::binary);
        if (!in || !proto.ParseFromIstream(&in))
            throw ValParamError(fmt::format("{}: not an ONNX model", reference.string()));
    }
    const onnx::ModelProto copy = with_node_outputs_as_graph_outputs(proto);
    std::filesystem::create_directories(dir);
    const std::filesystem::path copy_path = dir / ("layers_" + reference.filename().string());
    {
        std::ofstream out(copy_path, std::ios::binary | std::ios::trunc);
        if (!copy.SerializeToOstream(&out) || !out)
            throw OSError(fmt::format("cannot write the per-layer copy of {} to {}", reference.string(),
                                      copy_path.string()));
    }
    const std::vector<NamedArrays> got = onnx_run_many(copy_path, runs, cfg);
    // A value of every run stacked, (runs, the run's shape...): a node output or a graph input.
    const auto value = [&](const std::string& name) -> std::optional<NdArray> {
        std::vector<NdArray> parts;
        for (std::size_t b = 0; b < got.size() && b < runs.size(); ++b) {
            const std::size_t before = parts.size();
            for (const NamedArrays* from : {&got[b], &runs[b]})
                for (const auto& [n, a] : *from)
                    if (parts.size() == before && n == name) parts.push_back(a.expand_dims(0));
            if (parts.size() == before) return std::nullopt;
        }
        if (parts.empty()) return std::nullopt;
        return np::concatenate(parts, 0);
    };

    // The graph layer each id's C layer renders (the last C layer of an id is the one compared).
    const AIGraph* graph = _network ? _network->get_graph().get() : nullptr;
    std::map<std::string, const AILayer*> by_name;
    if (graph != nullptr)
        for (const AILayerPtr& l : graph->get_layers())
            if (l) by_name[l->get_name()] = l.get();
    std::map<std::int64_t, const AILayer*> layer_of;
    const json no_conf = json::object();
    for (const CAiRunner::CLayerOrigin& o : CAiRunner::c_layer_origins(_solution ? _solution->get_c_config() : no_conf, graph))
        if (const auto it = by_name.find(o.node); o.model_id >= 0 && it != by_name.end()) layer_of[o.model_id] = it->second;
    const bool channel_first = graph != nullptr && graph->get_channel_first();
    // A channel-first model's value of three axes or more, (runs, N, C, d1..dk): the code holds it
    // channel last, or (behind a reshape the code keeps in the model's order) as the model does.
    // `code`, the shape of the C layer's port, tells which; none when it fits neither way.
    const auto in_code_order = [&](const NdArray& v, const AIShape* code) -> std::optional<NdArray> {
        const int r = v.ndim() - 1;
        if (!channel_first || r < 3) return v;
        const NdShape run_shape(v.shape().begin() + 1, v.shape().end());
        NdShape moved{run_shape[0]};
        moved.insert(moved.end(), run_shape.begin() + 2, run_shape.end());
        moved.push_back(run_shape[1]);
        if (above_one(moved) == above_one(run_shape)) return v;  // the same element order
        const ShapeValues in_code = code ? memory_sizes(*code) : ShapeValues{};
        if (in_code == above_one(moved)) {
            std::vector<int> perm{0, 1};
            for (int a = 3; a <= r; ++a) perm.push_back(a);
            perm.push_back(2);
            return v.transpose(perm);
        }
        if (in_code == above_one(run_shape)) return v;
        return std::nullopt;
    };
    const auto port_shape = [](const AILayer* l, Direction d) -> const AIShape* {
        const ShapeList& shapes = l->get_shapes(d, Implementation::DL);
        return shapes.empty() ? nullptr : shapes.front().get();
    };

    std::vector<NdArray> layers(std::size_t(nodes.node_size()));
    std::size_t held = 0;
    std::vector<std::string> unplaced;
    for (int id = 0; id < nodes.node_size(); ++id) {
        const onnx::NodeProto& node = nodes.node(id);
        const auto layer = layer_of.find(id);
        if (node.output_size() == 0 || node.output(0).empty() || layer == layer_of.end()) continue;
        std::optional<NdArray> v = value(node.output(0));
        if (!v) continue;
        // A reshape moves no element: the code's output holds its input's elements in the order the
        // code holds that input, which in a channel-first model need not be the model's.
        const bool reshape = OnnxModel::domain_of(node).empty() && node.input_size() > 0 &&
                             (node.op_type() == "Reshape" || node.op_type() == "Flatten" ||
                              node.op_type() == "Squeeze" || node.op_type() == "Unsqueeze");
        std::optional<NdArray> placed;
        if (reshape && channel_first) {
            if (const std::optional<NdArray> in = value(node.input(0)); in && in->size() == v->size())
                placed = in_code_order(*in, port_shape(layer->second, Direction::INPUT));
        } else {
            placed = in_code_order(*v, port_shape(layer->second, Direction::OUTPUT));
        }
        if (!placed) {
            unplaced.push_back(node.output(0));
            continue;
        }
        layers[std::size_t(id)] = placed->reshape({placed->dim(0), -1});
        ++held;
    }
    _logger->info(fmt::format("Per-layer outputs of the ONNX model: {} node(s)", held));
    if (!unplaced.empty())
        _logger->info(fmt::format("not compared per layer (their layout in the generated code is not known): {}",
                                  fmt::join(unplaced, ", ")));
    return layers;
}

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
        // carry no shapes here).
        const bool as_data =
            !engine_shape.empty() &&
            ((data_batch > 1 && engine_shape[0] == data_batch) ||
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
    if (per_layer_wanted(c))
        store.set_data(IOType::INTERNAL, RunPlatform::X86_PYTHON,
                       layer_outputs(c.input_files.front(), model, runs, reference_dir, cfg));
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
