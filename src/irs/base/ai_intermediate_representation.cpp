#include "irs/base/ai_intermediate_representation.hpp"

#include "irs/report/report.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>

#include "irs/targets/ai_device_info.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/base/input_output.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/objects/labels.hpp"
#include "irs/report/c_info_builder.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ir_export.hpp"
#include "core/logging.hpp"

namespace corvane {

AIIntermediateRepresentation::AIIntermediateRepresentation(
    std::shared_ptr<const InstallationInfo> installation)
    : context_(std::move(installation)),
      input_output_(make_owned<InputOutput>()),
      network_(owned_null<AINetwork>()),
      report_(owned_null<Report>()),
      solution_(std::make_unique<Solution>()),
      custom_layers_info_(owned_null<CustomLayersInformation>()) {}

AIIntermediateRepresentation::~AIIntermediateRepresentation() = default;

void AIIntermediateRepresentation::set_onnx_exporter_info(nlohmann::ordered_json info) {
    *onnx_exporter_info_ = std::move(info);
}

void AIIntermediateRepresentation::initialize(std::shared_ptr<const ToolVersion> tool,
                                              const nlohmann::ordered_json& conf,
                                              std::vector<std::string> argv,
                                              std::shared_ptr<AIDeviceInfo> device_info) {
    if (initialized_) throw RuntimeError("the run container is already initialized");
    context_.set_tool(std::move(tool));
    context_.update_options(conf);
    context_.set_device_info(std::move(device_info));
    context_.cli_parameters = argv;
    argv_ = std::move(argv);
    if (context_.has_option("general.model") && context_.get_option("general.model").is_array()) {
        context_.input_files.clear();
        for (const auto& m : context_.get_option("general.model"))
            if (m.is_string()) context_.input_files.push_back(m.get<std::string>());
    }
    // One report per run, named after the run's options.
    if (!report_) report_ = make_owned<Report>(context_, *solution_);
    initialized_ = true;
}

namespace {
template <typename T>
void set_once(Owned<T>& slot, Owned<T> value, const char* what) {
    if (slot) throw RuntimeError(fmt::format("the run's {} is already set", what));
    slot = std::move(value);
}
}  // namespace

void AIIntermediateRepresentation::set_input_output(Owned<InputOutput> value) {
    // The record exists from the start and passes keep pointers to it: a record handed in while
    // it is still empty fills it in place; one that already holds something is not replaced.
    if (!value) throw ValueError("no input/output record to set");
    if (input_output_ && !input_output_->empty())
        throw RuntimeError("the run's input/output record is already set");
    *input_output_ = std::move(*value);
}
void AIIntermediateRepresentation::set_network(Owned<AINetwork> value) {
    set_once(network_, std::move(value), "network");
}
void AIIntermediateRepresentation::set_report(Owned<Report> value) {
    set_once(report_, std::move(value), "report");
}
void AIIntermediateRepresentation::set_custom_layers_info(Owned<CustomLayersInformation> value) {
    set_once(custom_layers_info_, std::move(value), "custom-layer information");
}

namespace {

// Collects the indented lines of the layer dumps.
class TextHandler : public Handler {
public:
    TextHandler() { setFormatter(std::make_shared<LoggerFormatter>()); }
    void emit(LogRecord& record) override { text += format(record); }
    std::string text;
};

// Routes every layer's dump to one logger for the duration, and gives back the loggers and
// the shared indentation it found, also when a layer's consistency check fails.
class LayerDumpCapture {
public:
    explicit LayerDumpCapture(const std::vector<AILayerPtr>& layers)
        : logger_("ir_dump"), handler_(std::make_shared<TextHandler>()),
          indentation_(LoggerFormatter::indentation_level) {
        logger_.setLevel(LogLevel::DEBUG);
        logger_.propagate = false;
        logger_.addHandler(handler_);
        LoggerFormatter::indentation_level = 0;
        for (const auto& layer : layers) {
            saved_.emplace_back(layer, layer->get_logger());
            layer->set_logger(&logger_);
        }
    }
    ~LayerDumpCapture() {
        for (auto& [layer, logger] : saved_) layer->set_logger(logger);
        LoggerFormatter::indentation_level = indentation_;
    }
    LayerDumpCapture(const LayerDumpCapture&) = delete;
    LayerDumpCapture& operator=(const LayerDumpCapture&) = delete;
    std::string& text() { return handler_->text; }

private:
    Logger logger_;
    std::shared_ptr<TextHandler> handler_;
    int indentation_;
    std::vector<std::pair<AILayerPtr, Logger*>> saved_;
};

std::string option_text(const Context& context, const char* key, const char* fallback) {
    const OptionValue v = context.get_option(key, OptionValue(fallback));
    return v.is_string() && !v.get<std::string>().empty() ? v.get<std::string>() : std::string(fallback);
}

// Replaces `path` with `text` as a whole: a failed write leaves the previous dump in place.
void write_whole(const std::filesystem::path& path, const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw OSError(fmt::format("cannot create the folder {}: {}", path.parent_path().string(), ec.message()));
    gu::write_file_atomically(path, text);
}

// A layer's settings as the deployment info lists them: every attribute but numeric arrays (data,
// not settings: a table of thousands of values would swamp the file), and none whose value holds a
// non-finite number (JSON has no form for it).
nlohmann::ordered_json c_info_attributes(const ValueMap& attributes) {
    using json = nlohmann::ordered_json;
    const std::function<bool(const Value&)> writable = [&](const Value& v) {
        if (v.is_array()) return false;
        if (v.is_double()) return std::isfinite(v.as_double());
        if (v.is_list()) return std::all_of(v.as_list().begin(), v.as_list().end(), writable);
        if (v.is_map()) {
            for (const auto& [k, item] : v.as_map())
                if (!writable(item)) return false;
        }
        return true;
    };
    json out = json::object();
    for (const auto& [name, value] : attributes)
        if (writable(value)) out[name] = value_to_ir(value);
    return out;
}

}  // namespace

std::vector<std::string> c_info_original_nodes(AILayer& layer) {
    std::vector<std::string> out;
    for (const std::int64_t id : layer.get_original_ids()) out.push_back(std::to_string(id));
    return out;
}

nlohmann::ordered_json AIIntermediateRepresentation::get_dict_c_info() {
    using json = nlohmann::ordered_json;
    if (!network_) throw ValueError("no network to describe in the deployment info");
    const AIGraphPtr graph = network_->get_graph();
    if (!graph) throw ValueError(fmt::format("network {} has no default graph to describe", network_->get_name()));
    const json& c_conf = solution_->get_c_config();
    const auto text_option = [&](const char* key) {
        const json v = context_.get_option(key, json());
        return v.is_string() ? v.get<std::string>() : std::string();
    };

    CInfoRunDescription run;
    run.tool_name = "Corvane.Core";
    run.tool_version = context_.get_sefazuth_str();
    const ValueMap& model = network_->_model();
    const auto model_text = [&](const char* key) {
        return model.contains(key) && model.at(key).is_string() ? json(model.at(key).as_string()) : json(nullptr);
    };
    json input_model;
    const json files = context_.get_option("general.model", json());
    const json first = files.is_array() && !files.empty() ? files.front() : files;
    input_model["name"] = first.is_string() ? json(std::filesystem::path(first.get<std::string>()).filename().string())
                                            : model_text("name");
    input_model["type"] = context_.get_option("general.type", json()).is_string() ? context_.get_option("general.type")
                                                                                  : model_text("type");
    input_model["signature"] = model_text("signature");
    run.input_model = std::move(input_model);
    std::string arguments;
    for (std::size_t i = 1; i < context_.cli_parameters.size(); ++i)
        arguments += (i > 1 ? " " : "") + context_.cli_parameters[i];
    run.arguments = context_.cli_parameters.size() > 1 ? json(arguments) : json(nullptr);
    run.model_name = text_option("general.name");
    if (run.model_name.empty()) run.model_name = network_->get_name();
    run.time = gu::generate_timestamp();
    const json& sig = c_conf.is_object() && c_conf.contains("model_signature") ? c_conf["model_signature"] : json();
    run.signature = sig.is_string() ? sig.get<std::string>() : model_text("signature").is_string()
                                                                  ? model_text("signature").get<std::string>()
                                                                  : std::string();

    for (const auto& layer : graph->get_layers()) {
        CInfoLayerOrigin origin;
        origin.type = layer->get_type();
        origin.original_nodes = c_info_original_nodes(*layer);
        const std::optional<ValueMap> cplx =
            layer->get_complexity(layer->get_shapes(Direction::INPUT), layer->get_shapes(Direction::OUTPUT));
        if (cplx && cplx->contains(std::string(labels::N_MACC)))
            origin.macc = cplx->at(std::string(labels::N_MACC)).as_int();
        origin.attributes = c_info_attributes(layer->get_attributes());
        run.layers.insert_or_assign(layer->get_name(), std::move(origin));
    }
    return build_c_info(c_conf, run);
}

std::string AIIntermediateRepresentation::dump() const {
    std::string out = network_ ? "AIIntermediateRepresentation (network present)\n"
                               : "AIIntermediateRepresentation (no network)\n";
    for (auto it = context_.options().begin(); it != context_.options().end(); ++it)
        out += fmt::format("  {} = {}\n", it.key(), it.value().dump());
    if (!network_) return out;

    // The network, graph by graph and layer by layer in graph order, through each layer's own
    // dump (whose consistency checks raise to the pass that asked).
    out += fmt::format("Network {}\n", network_->get_name());
    const std::vector<AIGraphPtr> graphs = network_->get_graphs();
    for (std::size_t g = 0; g < graphs.size(); ++g) {
        const AIGraphPtr& graph = graphs[g];
        const std::vector<AILayerPtr> layers = graph->get_layers();
        const std::string& graph_name = graph->get_name();
        out += fmt::format("Graph {}{} ({} layers)\n", g, graph_name.empty() ? "" : " " + graph_name, layers.size());
        LayerDumpCapture capture(layers);
        for (const AILayerPtr& layer : layers) layer->dump();
        out += capture.text();
    }
    // In debug mode the text also goes to the output folder, so that runs can be compared.
    if (context_.debug()) {
        const std::filesystem::path folder = option_text(context_, "general.output_dir", "corvane_output");
        const std::string name = option_text(context_, "general.name", "network");
        write_whole(folder / (name + "_ir_dump.txt"), out);
    }
    return out;
}

}  // namespace corvane
