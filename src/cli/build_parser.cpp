#include <algorithm>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "cli/cli_args.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/targets/installation_info.hpp"

namespace corvane {

namespace {

using json = nlohmann::ordered_json;

std::string join(const std::vector<std::string>& items, const std::string& sep) {
    std::string s;
    for (std::size_t i = 0; i < items.size(); ++i) s += (i ? sep : "") + items[i];
    return s;
}

std::string lines(std::initializer_list<const char*> parts) {
    std::string s;
    for (const char* p : parts) s += std::string(p) + "\n";
    return s;
}

Converter conv(std::string name, ArgValue (*fn)(const ArgValue&)) {
    return {std::move(name), [fn](const std::string& text) { return fn(ArgValue(text)); }};
}
Converter conv_text(std::string name, ArgValue (*fn)(const std::string&)) {
    return {std::move(name), [fn](const std::string& text) { return fn(text); }};
}
Converter normalize_path_converter() {
    return {"normalize_path", [](const std::string& text) { return ArgValue(gu::normalize_path(text)); }};
}

// An empty workspace names no folder (the run builds in folders of its own), not the current one.
Converter workspace_path_converter() {
    return {"normalize_path", [](const std::string& text) {
                return ArgValue(text.empty() ? std::string() : gu::normalize_path(text));
            }};
}

std::vector<ArgValue> values_of(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Truth values that decide which options exist: a family's options exist when it is chosen
// (or no specific target is) and installed.
struct FamilyFlags {
    bool required_args = true;
    TargetFamily target_device = TargetFamily::QVAI;
    bool no_target = false;
    bool print_yorth = false, print_brisca = false, print_pelmo_mcu = false, print_pelmo_mpu = false;
    bool available_npu = false, print_npu = false;
    bool print_internal_codegen = false, print_dl = false;
};

FamilyFlags family_flags(const AIDeviceInfo& dev, const InstallationInfo& inst, const PrimaryArgs* primary) {
    FamilyFlags f;
    f.required_args = primary ? primary->required_args : true;
    f.target_device = dev.get_target_family();
    const auto& installed = inst.get_available_target_families();
    auto avail = [&](TargetFamily fam) { return std::find(installed.begin(), installed.end(), fam) != installed.end(); };
    f.no_target = f.target_device == TargetFamily::QVAI;
    const bool available_yorth = avail(TargetFamily::YORTH);
    const bool required_yorth = f.target_device == TargetFamily::YORTH || f.no_target;
    f.print_yorth = available_yorth && required_yorth;
    const bool available_brisca = avail(TargetFamily::BRISCA);
    const bool required_brisca = f.target_device == TargetFamily::BRISCA || f.no_target;
    f.print_brisca = available_brisca && required_brisca;
    const bool available_pelmo_mcu = avail(TargetFamily::PELMO_MCU);
    const bool required_pelmo_mcu = f.target_device == TargetFamily::PELMO_MCU || f.no_target;
    f.print_pelmo_mcu = required_pelmo_mcu && available_pelmo_mcu;
    const bool available_pelmo_mpu = avail(TargetFamily::PELMO_MPU);
    const bool required_pelmo_mpu = f.target_device == TargetFamily::PELMO_MPU || f.no_target;
    f.print_pelmo_mpu = available_pelmo_mpu && required_pelmo_mpu;
    f.available_npu = inst.is_kwarn_available();
    const bool required_npu = f.no_target ? true : dev.use_kwarn();
    f.print_npu = f.available_npu && required_npu;
    const bool available_internal_codegen = available_yorth || available_pelmo_mcu || available_brisca || available_pelmo_mpu;
    const bool required_internal_codegen =
        required_yorth || required_brisca || required_pelmo_mcu || required_pelmo_mpu || f.no_target;
    f.print_internal_codegen = required_internal_codegen && available_internal_codegen;
    const bool available_dl = available_internal_codegen || available_pelmo_mpu || f.available_npu;
    const bool required_dl = required_internal_codegen || required_pelmo_mpu || required_npu || f.no_target;
    f.print_dl = required_dl && available_dl;
    return f;
}

std::string program_name(const std::vector<std::string>& argv) {
    if (argv.empty()) return "corvane";
    return std::filesystem::path(argv[0]).filename().string();
}

}  // namespace

ArgumentParser build_parser(const json& cli_conf, const AIDeviceInfo& ai_device_info, const InstallationInfo& installation,
                            const PrimaryArgs* primary_args) {
    const FamilyFlags f = family_flags(ai_device_info, installation, primary_args);
    static const std::vector<std::string> no_argv;
    const std::vector<std::string>& argv = primary_args != nullptr ? primary_args->argv : no_argv;
    const bool export_onnx = std::find(argv.begin(), argv.end(), "--export-onnx") != argv.end();
    const std::string version =
        build_version_string(ai_device_info, installation.get_available_target_families(), export_onnx);

    const bool mpu = f.target_device == TargetFamily::PELMO_MPU;
    std::vector<std::string> action_choices, visible_action_choices;
    std::string action_help, help_epilog;
    if (mpu) {
        action_choices = {"analyze", "generate", "validate"};
        visible_action_choices = {"generate", "validate"};
        action_help = kHelpCommandsMpu + kHelpValidate + kHelpGenerate;
        help_epilog = kHelpEpilogMpu;
    } else {
        action_choices = STR_CMD_FUNCS;
        action_choices.insert(action_choices.end(), STR_CMD_FUNCS_SPECIFIC.begin(), STR_CMD_FUNCS_SPECIFIC.end());
        visible_action_choices = STR_CMD_FUNCS_PUBLIC;
        action_help = kHelpCommands + kHelpAnalyze + kHelpValidate + kHelpGenerate + kHelpExportOnnx + kHelpOps;
        help_epilog = kHelpEpilog;
    }

    ArgumentParser parser({program_name(argv), version, help_epilog, 0});
    auto add = [&](int group, ArgSpec spec) { parser.add_argument(std::move(spec), group); };
    auto flag = [&](int group, std::vector<std::string> names, std::string help) {
        ArgSpec s;
        s.names = std::move(names);
        s.action = ArgAction::STORE_TRUE;
        s.default_value = false;
        s.help = std::move(help);
        add(group, std::move(s));
    };
    // A flag that stores -1: the buffers it names are allocated in the runtime space.
    auto allocate = [&](int group, std::string name, std::string help) {
        ArgSpec s;
        s.names = {std::move(name)};
        s.action = ArgAction::STORE_CONST;
        s.const_value = -1;
        s.help = std::move(help);
        add(group, std::move(s));
    };
    auto value = [&](int group, std::vector<std::string> names, std::optional<std::string> metavar, std::string help,
                     std::optional<Converter> type = std::nullopt, ArgValue def = nullptr) {
        ArgSpec s;
        s.names = std::move(names);
        s.metavar = std::move(metavar);
        s.help = std::move(help);
        s.type = std::move(type);
        s.default_value = std::move(def);
        add(group, std::move(s));
    };

    const json general = cli_conf.contains("general") ? cli_conf["general"] : json();
    if (!general.is_object()) throw KeyError("general");

    // --- command ---
    const int grp_cm = parser.add_argument_group("command");
    {
        ArgSpec s;
        s.names = {"cmd_func"};
        s.type = conv("resolve_lower_str", resolve_lower_str);
        s.choices = values_of(action_choices);
        s.required = true;
        s.metavar = join(visible_action_choices, "|");
        s.help = action_help;
        add(grp_cm, std::move(s));
    }

    // --- common options: model ---
    const int grp_co = parser.add_argument_group("common options");
    const bool codegen_or_npu = f.print_internal_codegen || f.print_npu;
    if (f.print_dl) {
        ArgSpec s;
        s.names = {"--model", "-m"};
        s.type = conv("resolve_check_file_exist", resolve_check_file_exist);
        s.action = ArgAction::APPEND;
        s.required = f.required_args;
        s.metavar = "FILE";
        s.help = "paths of the original model files";
        add(grp_co, std::move(s));
    }
    {
        ArgSpec s;
        s.names = {"--target"};
        s.type = conv("resolve_check_target", resolve_check_target);
        s.default_value = "";
        s.required = f.required_args;
        std::string help = "target/device selector - available targets are";
        for (const auto& line : installation.get_available_target_series_string()) help += "\n" + line;
        s.help = help;
        add(grp_co, std::move(s));
    }
    if (codegen_or_npu) {
        ArgSpec s;
        s.names = {"--type", "-t"};
        s.type = conv("resolve_lower_str", resolve_lower_str);
        s.choices = values_of(supported_dl_type());
        s.metavar = join(supported_dl_type(), "|");
        s.help = "indicate/force the model type to use";
        add(grp_co, std::move(s));
        value(grp_co, {"--name", "-n"}, "STR", "name of the generated C-model (default: %(default)s)", std::nullopt,
              "network");
    }
    if (f.print_pelmo_mcu || f.print_brisca)
        value(grp_co, {"--compression", "-c"}, join(SUPPORTED_COMPRESSION_LEVEL, "|"),
              "compression level (default: %(default)s)", std::nullopt, "lossless");
    if (codegen_or_npu) {
        for (auto [name, which] : {std::pair{"--allocate-inputs", "input"}, std::pair{"--allocate-outputs", "output"}})
            allocate(grp_co, name,
                     fmt::format("(deprecated) reserve a space in the \"activations\" buffer to\nstore the {0} "
                                 "buffers.\n(default: {0} buffers are stored in a reserved space within the "
                                 "\"activations\" buffer)\n",
                                 which));
        flag(grp_co, {"--no-inputs-allocation"},
             "input buffers must be provided by the application.\n(default: input buffers are stored in a reserved "
             "space within the \"activations\" buffer)\n");
        flag(grp_co, {"--no-outputs-allocation"},
             "output buffers must be provided by the application.\n(default: output buffers are stored in a reserved "
             "space within the \"activations\" buffer)\n");
        value(grp_co, {"--input-memory-alignment"}, "INT",
              "input data alignment (to be provided only when input buffers are stored in a reserved\nspace within "
              "the \"activations\" buffer)\n(default: default value depends on the target)\n",
              alignment_converter());
        value(grp_co, {"--output-memory-alignment"}, "INT",
              "output data alignment (to be provided only when output buffers are stored in a reserved\nspace within "
              "the \"activations\" buffer)\n(default: default value depends on the target)\n",
              alignment_converter());
    }
    value(grp_co, {"--workspace", "-w"}, "DIR", "workspace folder to use (default: %(default)s)",
          workspace_path_converter(), general.contains("workspace_dir") ? general["workspace_dir"] : json());
    value(grp_co, {"--output", "-o"}, "DIR", "folder where the generated files are saved (default: %(default)s)",
          normalize_path_converter(), general.contains("output_dir") ? general["output_dir"] : json());
    if (f.print_internal_codegen)
        flag(grp_co, {"--split-weights"}, "generate a C-data file with a C-array per tensor\n(default: single C-array for all tensors)\n");

    // --- common options: memory, data types, code generation, accelerators ---
    if (f.print_pelmo_mcu || f.print_brisca) {
        ArgSpec s;
        s.names = {"--optimization", "-O"};
        s.metavar = "OBJ";
        s.type = conv("resolve_lower_str", resolve_lower_str);
        s.choices = {"time", "ram", "balanced"};
        s.help = lines({"define the global optimization objectives", "    'time': optimize the inference time",
                        "    'ram': minimize the size of the require ram",
                        "    'balanced': default, trade-off between the inference time and ram size"});
        add(grp_co, std::move(s));
    }
    if (f.print_pelmo_mcu)
        value(grp_co, {"--memory-pool", "--memory_pool"}, "FILE",
              lines({"path of the memory pool descriptor file to describe",
                     "the memory regions which can be used to support the", "multi-heaps/activations UCs.",
                     "(default: infinite SRAM is considered)"}),
              conv("resolve_check_file_exist", resolve_check_file_exist));
    if (codegen_or_npu) {
        flag(grp_co, {"--no-onnx-optimizer"}, "disable the ONNX optimizer pass (default: %(default)s)");
        flag(grp_co, {"--use-onnx-simplifier"}, "Enable the ONNX simplifier (default: %(default)s)");
        value(grp_co, {"--fix-parametric-shapes"}, std::nullopt,
              "Set parametric dimensions in the shapes of the input tensors", parametric_shapes_converter());
        value(grp_co, {"--input-data-type"}, join(supported_io_data_type(), "|"),
              lines({"indicate the expected inputs data type of the generated model",
                     "Multiple inputs: in_data_type_1,in_data_type_2,...",
                     "If one data type is given, it will be applied for all inputs"}),
              conv_text("comma_separated_choices", comma_separated_choices));
        value(grp_co, {"--output-data-type"}, join(supported_io_data_type(), "|"),
              lines({"indicate the expected outputs data type of the generated model",
                     "Multiple outputs: out_data_type_1,out_data_type_2,...",
                     "If one data type is given, it will be applied for all outputs"}),
              conv_text("comma_separated_choices", comma_separated_choices));
        for (auto [name, which] :
             {std::pair{"--inputs-ch-position", "input"}, std::pair{"--outputs-ch-position", "output"}}) {
            ArgSpec s;
            s.names = {name};
            s.choices = values_of(STR_IN_CH_POS);
            s.metavar = join(STR_IN_CH_POS, "|");
            s.help = fmt::format("indicate the expected channel position\nfor the {} tensors.\n", which);
            add(grp_co, std::move(s));
        }
    }
    if (f.print_pelmo_mcu || f.print_brisca)
        flag(grp_co, {"--prefetch-compressed-weights"},
             lines({"(experimental) enable the prefetch of the compressed x4,x8 weights",
                    "(extra space will be reserved in the activations buffer)"}));
    if (f.print_internal_codegen)
        value(grp_co, {"--custom"}, "FILE", "path of the configuration file for the custom layers (JSON format)",
              conv("resolve_check_file_exist", resolve_check_file_exist));
    {
        std::optional<std::pair<std::string, std::string>> variant;  // metavar, help
        const std::string apis = join(STR_C_API, "|");
        if (f.no_target)
            variant = {apis, lines({"select the embedded c-api of the generated model",
                                    "(use --target to get the default and availability for each target)"})};
        else if (f.print_pelmo_mcu || f.print_brisca)
            variant = {apis, lines({"(experimental) select the embedded c-api of the generated model", "(default: qv-ai)"})};
        else if (f.print_yorth)
            variant = {"qv-ai", lines({"select the embedded c-api of the generated model",
                                       "(for YORTH only 'qv-ai' is available)"})};
        else if (f.print_pelmo_mpu)
            variant = {apis, lines({"This argument has no impact when using MPU targets"})};
        if (variant) {
            ArgSpec s;
            s.names = {"--c-api"};
            s.choices = values_of(STR_C_API);
            s.default_value = "";
            s.metavar = variant->first;
            s.help = variant->second;
            add(grp_co, std::move(s));
        }
    }
    if (f.print_internal_codegen) {
        for (auto [name, what] : {std::pair{"--cut-input-tensors", "input tensors"},
                                  std::pair{"--cut-output-tensors", "output tensors"},
                                  std::pair{"--cut-input-layers", "input layers"},
                                  std::pair{"--cut-output-layers", "output layers"}})
            value(grp_co, {name}, std::nullopt,
                  fmt::format("specify the {} by which to cut the input model\n(default: None)\n", what),
                  conv_text("comma_separated_io_cut", comma_separated_io_cut));
        allocate(grp_co, "--allocate-activations",
                 lines({"(experimental) indicate that the memory buffers requested to store the activations",
                        "are allocated in the runtime space. Only supported by the c-api 'qv-ai'.",
                        "(default: must be provided by the application)"}));
        allocate(grp_co, "--allocate-states",
                 lines({"(experimental) indicate that the memory buffers to store the states",
                        "are allocated in the runtime space. Only supported by the c-api 'qv-ai'",
                        "(default: must be provided by the application)"}));
        ArgSpec comp;
        comp.names = {"--compiler"};
        comp.metavar = "STR";
        comp.suppress_help = true;
        add(grp_co, std::move(comp));
    }
    bool npu_sw = false;
    if (f.print_pelmo_mcu) {
        ArgSpec s;
        s.names = {"--txu"};
        s.nargs = ArgNargs::OPTIONAL;
        s.type = int_converter();
        s.const_value = 4096;
        s.help = lines({"reserved size of the BRAM (in word, default: 4096) to",
                        "enable the support of the Vorandel (TXU) unit"});
        add(grp_co, std::move(s));
        npu_sw = f.print_pelmo_mcu && f.available_npu && !ai_device_info.use_kwarn();
    }
    if (f.print_npu || npu_sw) {
        ArgSpec s;
        s.names = {"--qv-kwarn"};
        s.nargs = ArgNargs::OPTIONAL;
        s.const_value = "__yelo_default_profile__";
        s.help = "launch the Kwarn compiler with options given as arguments";
        add(grp_co, std::move(s));
    }
    if (codegen_or_npu) {
        ArgSpec s;
        s.names = {"--quantize", "-q"};
        s.nargs = ArgNargs::OPTIONAL;
        s.type = conv("resolve_check_file_exist", resolve_check_file_exist);
        s.metavar = "FILE";
        s.help = "tensor format configuration file (JSON format)";
        add(grp_co, std::move(s));
    }

    // --- specific generate options ---
    const int grp_gen = parser.add_argument_group("specific generate options");
    if (f.print_pelmo_mcu) {
        flag(grp_gen, {"--binary"}, "generate model weights as a binary file");
        flag(grp_gen, {"--dll"}, "generate the x86 library");
        flag(grp_gen, {"--ihex"}, "generate the relocatable model in Intel hexadecimal object file format");
        ArgSpec addr;
        addr.names = {"--address"};
        addr.nargs = ArgNargs::EXACTLY_ONE;
        addr.metavar = "ADDR";
        addr.type = address_converter();
        addr.help = "address of the weights array (can be external memory)";
        add(grp_gen, std::move(addr));
        ArgSpec copy;
        copy.names = {"--copy-weights-at", "--copy-weight-at"};
        copy.nargs = ArgNargs::EXACTLY_ONE;
        copy.metavar = "ADDR";
        copy.type = address_converter();
        copy.help = "include code to copy the weights to the " "specified address";
        add(grp_gen, std::move(copy));
        ArgSpec reloc;
        reloc.names = {"--relocatable", "-r", "--reloc"};
        reloc.nargs = ArgNargs::OPTIONAL;
        reloc.const_value = "default";
        reloc.metavar = "STR";
        reloc.help = lines({"generate the model as a runtime loadable model (relocatable).",
                            "Extra arguments can be added (comma separated) to tune the", "relocatable model generation:",
                            "    split: separated binary file is generated for weights/params",
                            "    gen-c-files: generate C files to be compiled separately",
                            "    no-secure: non-secure mode generation", "    (see documentation for more details)"});
        add(grp_gen, std::move(reloc));
        value(grp_gen, {"--lib", "-l"}, "DIR", "root dir of the AI runtime libraries");
    }
    if (f.print_pelmo_mpu)
        value(grp_gen, {"--entropy"}, std::nullopt,
              "requested entropy when converting per-channel model to per-tensor NBG model", float_converter());

    // --- specific validate options ---
    const int grp_val = parser.add_argument_group("specific validate options");
    if (f.print_internal_codegen)
        value(grp_val, {"--batch-size", "-b"}, "INT", "number of samples for the validation", batch_size_converter());
    {
        ArgSpec s;
        s.names = {"--mode"};
        s.type = conv("resolve_lower_str", resolve_lower_str);
        s.choices = values_of(STR_MODES);
        s.default_value = "host";
        s.metavar = join(STR_MODES_PUBLIC, "|");
        s.help = "validation mode to use";
        add(grp_val, std::move(s));
    }
    if (f.print_internal_codegen)
        value(grp_val, {"--desc", "-d"}, "DESC",
              "\nCOM port and baud rate to use for communication with the board. Syntax:\n    serial[:COMPORT][:baudrate]\n",
              std::nullopt, "default:115200");
    auto files = [&](std::vector<std::string> names, ArgNargs nargs, std::string help) {
        ArgSpec s;
        s.names = std::move(names);
        s.nargs = nargs;
        s.type = conv("resolve_check_file_exist", resolve_check_file_exist);
        s.metavar = "FILE";
        s.help = std::move(help);
        add(grp_val, std::move(s));
    };
    if (codegen_or_npu) {
        files({"--val-json"}, ArgNargs::EXACTLY_ONE, "json file to use for validation");
        files({"--valinput", "-vi"}, ArgNargs::ONE_OR_MORE, "files containing data to use as input for validation");
        files({"--valoutput", "-vo"}, ArgNargs::ONE_OR_MORE,
              "files containing data to use as reference output for validation");
        ArgSpec range;
        range.names = {"--range"};
        range.nargs = ArgNargs::ONE_OR_MORE;
        range.type = float_converter();
        range.metavar = "MIN MAX";
        range.help = "range of values to generate the random input data (default: [0 1])";
        add(grp_val, std::move(range));
    }
    if (f.print_pelmo_mcu || f.print_npu || f.print_brisca)
        flag(grp_val, {"--full"}, "(deprecated) enable the full validation process extracting the error per model layer");
    if (f.print_pelmo_mcu || f.print_npu || f.print_brisca || f.print_yorth)
        flag(grp_val, {"--io-only"}, "disable profiling per layer");
    if (codegen_or_npu) {
        flag(grp_val, {"--save-csv"}, "force the storage of all io data in csv files");
        flag(grp_val, {"--classifier"}, "specify that the model is a classifier (otherwise auto-detection is performed)");
        flag(grp_val, {"--no-check"}, "disable internal checks (mode/model type dependent)");
        flag(grp_val, {"--no-exec-model"}, "disable execution of the original model");
        value(grp_val, {"--seed"}, std::nullopt,
              "random seed used to initialize the pseudo-random number generator [0, 2^32 - 1]", seed_converter(), 42);
    }
    if (f.print_yorth) {
        files({"--yorth-conf"}, ArgNargs::EXACTLY_ONE,
              "YORTH configuration file (JSON format) of the model to be validated on target");
        files({"--zoq"}, ArgNargs::EXACTLY_ONE, "(deprecated) ZOQ file of the model to be validated on target");
    }

    // --- specific supported-ops options ---
    const int grp_ops = parser.add_argument_group("specific supported-ops options");
    if (f.print_internal_codegen)
        flag(grp_ops, {"--with-report"}, "generate report (markdown format) with detailed info of the supported operators");

    // --- additional options ---
    const int grp_add = parser.add_argument_group("additional options");
    if (f.print_dl) {
        flag(grp_add, {"--no-report"}, "do not generate the report file");
        flag(grp_add, {"--no-workspace"}, "do not create the workspace folder");
    }
    {
        ArgSpec h;
        h.names = {"-h", "--help"};
        h.action = ArgAction::HELP;
        h.help = "show this help message and exit (use --target to get target specific help)";
        add(grp_add, std::move(h));
        ArgSpec v;
        v.names = {"--version"};
        v.action = ArgAction::VERSION;
        v.version = version;
        v.help = "print the version of the tool";
        add(grp_add, std::move(v));
    }
    if (f.print_dl) {
        ArgSpec v;
        v.names = {"--tools-version"};
        v.action = ArgAction::VERSION;
        v.version = "%(prog)s - " + tools_version_to_str();
        v.help = "print the versions of the third party packages used by the tool";
        add(grp_add, std::move(v));
    }
    {
        ArgSpec s;
        s.names = {"--verbosity", "-v", "--verbose"};
        s.nargs = ArgNargs::OPTIONAL;
        s.type = int_converter();
        s.choices = {0, 1, 2, 3};
        s.const_value = general.contains("verbosity") ? general["verbosity"] : json();
        s.default_value = 1;
        s.metavar = "0|1|2|3";
        s.help = "set verbosity level";
        add(grp_add, std::move(s));
    }
    flag(grp_add, {"--quiet"}, "disable the progress-bar");
    {
        ArgSpec conf;
        conf.names = {"--conf"};
        conf.suppress_help = true;
        add(-1, std::move(conf));
        ArgSpec profile;
        profile.names = {"--profile"};
        profile.default_value = "default";
        profile.suppress_help = true;
        add(-1, std::move(profile));
    }

    if (primary_args && primary_args->help) {
        std::cout << parser.format_usage();
        std::cout.flush();
        throw SystemExit(0);
    }
    return parser;
}

}  // namespace corvane
