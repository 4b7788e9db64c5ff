#include "cli/cli_config.hpp"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "cli/argument_parser.hpp"

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/targets/installation_info.hpp"
#include "irs/base/memory_options.hpp"
#include "irs/base/option_defaults.hpp"
#include "passes/frontend/merge/merge_passes.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

json get_cli_default_conf(const AIDeviceInfo& dev_info, const InstallationInfo& installation) {
    json conf = nest_options(default_options_flat());
    conf = gu::recursive_update(conf, installation.get_family_configuration(TargetFamily::QVAI));
    if (dev_info.get_target_family() != TargetFamily::QVAI)
        conf = gu::recursive_update(conf, installation.get_family_configuration(dev_info.get_target_family()));
    return conf;
}

namespace {

json get(const Namespace& args, const char* key, json fallback = nullptr) {
    return args.contains(key) ? args[key] : fallback;
}

// The element after an option is its value unless it is an option itself; "-1" is a value.
bool is_option_value(const std::string& text) {
    static const std::regex number(R"(^-\d+$|^-\d*\.\d+$)");
    return text.empty() || text[0] != '-' || std::regex_match(text, number);
}

// Run options whose value must be one of a few words.
const std::vector<std::pair<std::string, std::vector<std::string>>>& hidden_choices() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> table{
        {"memory.allocator", MemoryOptions::allocator_words()}};
    return table;
}

// Run options that are switched on or off: true or false, nothing else (a 2 or a "yes" would
// be read as on, a mistyped word as a folder or a name).
const std::set<std::string>& switch_options() {
    static const std::set<std::string> keys{
        "general.import_only",       "generate.compress_local",     "optimize.add_input_transpose",
        "optimize.add_output_transpose", "optimize.split_tensors",  "optimize.split_tensors_force",
        "optimize.zero_channel_prune",   "optimize.propagate_formats",
        "optimize.merge_eltwise_chains"};
    return keys;
}

// A value of an option that is a switch or a folder: true, false, or a path that reads as one
// (with a '/', or an existing folder), so that a mistyped word is not taken for a folder name.
void check_switch_or_folder(const std::string& option, const std::string& text, const json& value) {
    if (value.is_boolean()) return;
    std::error_code ec;
    if (value.is_string() && !text.empty() &&
        (text.find('/') != std::string::npos || std::filesystem::is_directory(text, ec)))
        return;
    throw CliArgumentError(fmt::format(
        "{}: invalid value {} (true, false, or a folder: an existing one, or a path with a '/')", option,
        py_repr(text)));
}

// The value of a hidden option: JSON when it reads as JSON, else the text itself. A number
// that no double holds, or a word outside the option's choices, is refused naming the option.
json hidden_value(const std::string& option, const std::string& key, const std::string& text) {
    json value;
    try {
        value = json::parse(text);
    } catch (const json::parse_error&) {
        value = text;
    } catch (const json::out_of_range&) {
        throw CliArgumentError(fmt::format("{}: the number {} is out of range", option, py_repr(text)));
    }
    if (switch_options().contains(key) && !value.is_boolean())
        throw CliArgumentError(fmt::format("{}: invalid value {} (choose from true, false)", option, py_repr(text)));
    if (key == "generate.sizing_cache") check_switch_or_folder(option, text, value);
    for (const auto& [name, choices] : hidden_choices()) {
        if (name != key) continue;
        if (value.is_string() && std::find(choices.begin(), choices.end(), value.get<std::string>()) != choices.end())
            break;
        std::string allowed;
        for (std::size_t i = 0; i < choices.size(); ++i) allowed += (i ? ", " : "") + py_repr(choices[i]);
        throw CliArgumentError(
            fmt::format("{}: invalid choice: {} (choose from {})", option, py_repr(text), allowed));
    }
    return value;
}

const char* validation_target(const std::string& mode) {
    if (mode.rfind("target", 0) == 0) return "TARGET";
    if (mode.rfind("simulator", 0) == 0) return "SIMULATOR";
    return "HOST";
}

}  // namespace

json build_zutorek_config(const Namespace& args, Context& context, const std::vector<std::string>& unparsed,
                          const json& def_options, const AIDeviceInfo& dev_info, const InstallationInfo&) {
    json conf = flatten_options(def_options);
    auto set = [&](const char* key, const json& value) { conf[key] = value; };
    auto set_if = [&](const char* key, const char* arg) {
        if (args.contains(arg)) conf[key] = args[arg];
    };

    const std::string word = args.contains("cmd_func") && args["cmd_func"].is_string()
                                 ? args["cmd_func"].get<std::string>() : std::string("analyze");
    const auto command = command_from_word(word);
    set("general.command", command ? std::string(ai_enum_name(*command)) : word);
    set("general.model", args.contains("model") && args["model"].is_array() ? args["model"] : json::array());
    set_if("general.type", "type");
    set_if("general.name", "name");
    set("general.target", dev_info.get_target());
    set_if("general.output_dir", "output");
    set_if("general.workspace_dir", "workspace");
    set_if("general.verbosity", "verbosity");
    set_if("general.quiet", "quiet");
    if (args.contains("no_report")) set("general.report", !get(args, "no_report").get<bool>());
    if (args.contains("no_workspace")) set("general.workspace", !get(args, "no_workspace").get<bool>());
    for (const char* k : {"custom", "cut_input_tensors", "cut_output_tensors", "cut_input_layers", "cut_output_layers",
                          "fix_parametric_shapes", "no_onnx_optimizer", "use_onnx_simplifier", "conf", "profile"})
        if (args.contains(k)) conf[std::string("general.") + k] = args[k];

    // The supported-operators report, and the words of its document (a run option given
    // directly, "--doc_gen.profile", still decides, as it comes later).
    set_if("doc_gen.report", "with_report");
    set_if("doc_gen.profile", "profile");
    set_if("generate.compress", "compression");
    for (const char* k : {"binary", "dll", "ihex", "relocatable", "copy_weights_at", "c_api",
                          "prefetch_compressed_weights", "txu", "qv_kwarn", "entropy",
                          "inputs_ch_position", "outputs_ch_position"})
        if (args.contains(k)) conf[std::string("generate.") + k] = args[k];
    set_if("generate.weights_address", "address");
    // The sizes the ONNX importer gives the symbolic input dimensions.
    set_if("generate.input_shapes", "fix_parametric_shapes");
    set_if("generate.split_params", "split_weights");
    set_if("generate.inputs_type", "input_data_type");
    set_if("generate.outputs_type", "output_data_type");
    set_if("generate.quantization_conf", "quantize");

    if (args.contains("no_inputs_allocation")) set("memory.allocate_inputs", !get(args, "no_inputs_allocation").get<bool>());
    if (args.contains("no_outputs_allocation"))
        set("memory.allocate_outputs", !get(args, "no_outputs_allocation").get<bool>());
    if (args.contains("allocate_activations")) set("memory.allocate_activations", !get(args, "allocate_activations").is_null());
    if (args.contains("allocate_states")) set("memory.allocate_states", !get(args, "allocate_states").is_null());
    set_if("memory.input_memory_alignment", "input_memory_alignment");
    set_if("memory.output_memory_alignment", "output_memory_alignment");
    // An input or output kept in the activations is placed on the alignment asked for: a non-zero
    // "allocate" setting is that buffer's alignment in bytes.
    for (const auto& [alloc, align] : {std::pair{"memory.allocate_inputs", "memory.input_memory_alignment"},
                                       std::pair{"memory.allocate_outputs", "memory.output_memory_alignment"}}) {
        if (!conf.contains(align) || !conf.contains(alloc)) continue;
        const json a = conf[align];
        const json kept = conf[alloc];
        const bool in_activations = kept.is_boolean() ? kept.get<bool>() : kept.is_number() && kept.get<double>() > 0;
        if (a.is_number_integer() && a.get<std::int64_t>() > 0 && in_activations) conf[alloc] = a;
    }

    set_if("target.memory_pool", "memory_pool");
    set_if("target.compiler", "compiler");
    set_if("target.root_lib_dir", "lib");
    if (args.contains("optimization") && args["optimization"].is_string()) set("optimize.objective", args["optimization"]);

    if (args.contains("mode") && args["mode"].is_string()) {
        const std::string mode = args["mode"].get<std::string>();
        set("validate.mode", validation_target(mode));
        set("validate.io_only", mode.find("-io-only") != std::string::npos || get(args, "io_only", false) == true);
    }
    set_if("validate.desc", "desc");
    for (const char* k : {"classifier", "no_exec_model", "save_csv", "no_check", "full", "seed"})
        if (args.contains(k)) conf[std::string("validate.") + k] = args[k];
    // --full (deprecated): the per-layer validation it names, unless a run option says otherwise.
    if (get(args, "full", false) == true && !option_truthy(conf.value("validate.details", json())))
        set("validate.details", "PER_LAYER_WITH_DATA");
    if (args.contains("valinput")) set("validate.valinput", args["valinput"].is_null() ? json::array() : args["valinput"]);
    if (args.contains("valoutput"))
        set("validate.valoutput", args["valoutput"].is_null() ? json::array() : args["valoutput"]);
    if (args.contains("val_json") && args["val_json"].is_array()) set("validate.val_from_json", args["val_json"][0]);
    if (args.contains("yorth_conf") && args["yorth_conf"].is_array()) set("validate.yorth_conf", args["yorth_conf"][0]);
    if (args.contains("batch_size") && !args["batch_size"].is_null()) set("validate.random_batch_size", args["batch_size"]);
    if (args.contains("range") && args["range"].is_array() && !args["range"].empty()) {
        const json& r = args["range"];
        set("validate.range_min", r[0]);
        set("validate.range_max", r.size() > 1 ? r[1] : r[0]);
    }

    std::set<std::string> given;  // the hidden options' keys
    // Hidden options: dotted keys straight into the configuration. "--key=value" is one
    // element where a tolerant parse (developer mode) left it; "--key value" two.
    for (std::size_t i = 0; i < unparsed.size();) {
        const std::string& arg = unparsed[i];
        const std::size_t eq = arg.find('=');
        const bool joined = !arg.empty() && arg[0] == '-' && eq != std::string::npos;
        const std::string opt = joined ? arg.substr(0, eq) : arg;
        // Pairs as get_unparsed_from made them; a tolerant parse may leave options without value.
        if (!joined && (i + 1 >= unparsed.size() || (context.developer_mode && !is_option_value(unparsed[i + 1])))) {
            ++i;  // an option without a value, as a tolerant parse leaves it
            continue;
        }
        const std::string text = joined ? arg.substr(eq + 1) : unparsed[i + 1];
        i += joined ? 1 : 2;
        if (opt.empty() || opt[0] != '-') continue;
        const std::string key = opt.rfind("--", 0) == 0 ? opt.substr(2) : opt.substr(1);
        if (key.find('.') == std::string::npos) continue;
        conf[key] = hidden_value(opt, key, text);
        given.insert(key);
    }
    // A channel-first position asked for the inputs or outputs is what the layout transposes at
    // the network's edges give: they follow the position unless their own option was given.
    for (const auto& [position, transpose] :
         {std::pair{"generate.inputs_ch_position", "optimize.add_input_transpose"},
          std::pair{"generate.outputs_ch_position", "optimize.add_output_transpose"}})
        if (conf.contains(position) && conf[position] == "chfirst" && !given.contains(transpose)) conf[transpose] = true;

    // A --conf file describes a merge of the -m models: checked here, before any work, and its
    // "generate" switches join the configuration.
    if (conf.contains("general.conf") && conf["general.conf"].is_string()) {
        const json description = load_merge_description(conf["general.conf"].get<std::string>());
        for (const auto& [key, value] : description.at("generate").items()) conf["generate." + key] = value;
    }

    if (conf.contains("general.type") && conf["general.type"].is_string())
        context.net_type = conf["general.type"].get<std::string>();
    return conf;
}

json _load_devices(const std::filesystem::path& filename) {
    const json content = gu::load_json(filename);
    if (!content.is_object() || !content.contains("devices") || !content["devices"].is_object())
        throw ValueError(fmt::format("'{}' holds no \"devices\" object", filename.string()));
    json out = json::object();
    for (auto it = content["devices"].begin(); it != content["devices"].end(); ++it) {
        if (!it.value().is_object())
            throw ValueError(fmt::format("device \"{}\" of '{}' is not an object", it.key(), filename.string()));
        json record = json::object();
        record["name"] = "generic";
        record["num_cores"] = 1;
        record["max_freq"] = nullptr;
        record["ram_size"] = nullptr;
        record["rom_size"] = nullptr;
        record["data_alignment"] = 4;
        for (auto jt = it.value().begin(); jt != it.value().end(); ++jt) record[jt.key()] = jt.value();
        out[it.key()] = std::move(record);
    }
    return out;
}

}  // namespace corvane
