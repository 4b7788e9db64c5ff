// The command line of the tool: vocabulary and help texts, the tolerant first pass, the removal
// of hidden dotted options, the value converters, the model kind, the version texts, the option
// parser of a target family and the checks of option combinations.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/argument_parser.hpp"
#include "irs/targets/ai_device_info.hpp"

namespace corvane {

class InstallationInfo;

// --- vocabulary --------------------------------------------------------------------------
inline const std::vector<std::string> STR_CMD_FUNCS{"analyze", "generate", "validate", "export-onnx"};
inline const std::vector<std::string> STR_CMD_FUNCS_SPECIFIC{"supported-ops"};
// The command words that the usage shows: every accepted word, export-onnx included.
inline const std::vector<std::string> STR_CMD_FUNCS_PUBLIC{"analyze", "generate", "validate", "export-onnx",
                                                           "supported-ops"};
inline const std::vector<std::string> STR_MODES{"host", "target", "simulator",
                                                "host-io-only", "target-io-only", "simulator-io-only"};
inline const std::vector<std::string> STR_MODES_PUBLIC{"host", "target", "host-io-only", "target-io-only"};
inline const std::vector<std::string> STR_C_API{"qv-ai", "legacy"};
inline const std::vector<std::string> STR_IN_CH_POS{"chfirst", "chlast"};
inline const std::vector<std::string> STR_IN_OUT_DATA_TYPE{"float32", "int8", "uint8"};
// Compression levels, lower case; "lossless", "low" and "high" are the shortcut targets.
inline const std::vector<std::string> SUPPORTED_COMPRESSION_LEVEL{"none", "lossless", "low", "medium", "high"};

inline const std::string kHelpCommands = "must be the first argument (default: analyze)";
inline const std::string kHelpCommandsMpu = "must be the first argument (default: generate)";
inline const std::string kHelpAnalyze =
    "\nanalyze\n\tcheck if the model is supported and get information about the model\n\tarchitecture and "
    "memory footprint to know if the generated code can be\n\tdeployed on the target device";
inline const std::string kHelpValidate =
    "\nvalidate\n\tvalidate the converted model by itself or versus the original model";
inline const std::string kHelpGenerate = "\ngenerate\n\tgenerate the converted model for the target device";
inline const std::string kHelpExportOnnx =
    "\nexport-onnx\n\texport the model, as imported and optimized for the target, in ONNX format";
inline const std::string kHelpOps = "\nsupported-ops\n\tlist the supported operators";
inline const std::string kHelpEpilog =
    "examples:\n"
    "  %(prog)s analyze  --target <target> -m mymodel.h5\n"
    "  %(prog)s validate --target <target> -m mymodel.h5 --mode host\n"
    "  %(prog)s validate --target <target> -m mymodel.h5 -vi test_data.csv\n"
    "  %(prog)s generate --target <target> -m mymodel.h5 -o output_dir\n"
    "  %(prog)s supported-ops [--type tflite|keras|onnx]\n";
inline const std::string kHelpEpilogMpu =
    "examples:\n"
    "  %(prog)s analyze mode is not currently supported\n"
    "  %(prog)s generate --target <target> -m myquantizedmodel.tflite\n"
    "  %(prog)s validate --target <target> -m mymodel.tflite --mode target\n"
    "  %(prog)s supported-ops [--type tflite|onnx]\n";

// Model kinds: name and file suffixes, in look-up order.
struct ModelKind {
    std::string name;
    std::vector<std::string> extension;
};
const std::vector<ModelKind>& SUPPORTED_EXTENSION();
std::vector<std::string> supported_dl_type();

// --- first pass ----------------------------------------------------------------------------
// NamedTuple to handle the primary arguments.
struct PrimaryArgs {
    std::string target;
    bool help = false;
    bool required_args = true;
    std::vector<std::string> argv;
    // True when "analyze" was put in front of the user's arguments (their first word is no
    // command); a first word that is no option is then a mistyped command.
    bool command_inserted = false;
    // The target as typed, and the options ("--qv-kwarn", "--txu") whose suffix completed it:
    // a completed name no installation knows is then told as the option's refusal.
    std::string typed_target;
    std::vector<std::string> completing_options;
};

// Tolerant first pass: command word settled (default "analyze"), first "--batches" renamed,
// target read from the last "--target NAME" or "--target=NAME" and completed by
// "--qv-kwarn"/"--txu" (given alone or with "=VALUE"). Never fails.
// `argv` is the process's argument vector as the program received it, program name first.
PrimaryArgs primary_raw_parser(const std::vector<std::string>& argv);

// Takes the hidden dotted options (paths into `def_options`, or any "--optimize.*") and their
// values out of `argv`; returns (option, value, option, value, ...). Every occurrence is taken.
// CliArgumentError "{} requires a value" for a missing value; `argv` is unchanged then.
// A value that parses as a number ("-1") is taken as a value.
std::vector<std::string> get_unparsed_from(std::vector<std::string>& argv, const nlohmann::ordered_json& def_options);

// --- converters ----------------------------------------------------------------------------
ArgValue resolve_lower_str(const ArgValue& string);
ArgValue resolve_check_file_exist(const ArgValue& path);
ArgValue resolve_check_target(const ArgValue& target);
ArgValue comma_separated_choices(const std::string& value);
ArgValue comma_separated_io_cut(const std::string& value);
std::vector<std::string> supported_io_data_type();
// Integer options with a range. Text that is no integer is the parser's "invalid int value";
// a number out of range is refused with the reason.
Converter alignment_converter();       // a power of two: 1, 2, 4, ...
Converter seed_converter();            // 0 .. 2^32 - 1
Converter batch_size_converter();      // 1 .. kMaxBatchSize
Converter parametric_shapes_converter();  // "(1,224,224,3)" or "[(1,10),(1,5)]"
// The most random samples a validation makes: their inputs are all held at once.
inline constexpr long long kMaxBatchSize = 100000;
// A memory address: decimal or "0x" hexadecimal digits, at most 0xffffffff; kept as written.
Converter address_converter();
// Model kind of the files from their suffixes, or nullopt. Prints a notice when several fit.
std::optional<std::string> get_dl_type(const std::vector<std::string>& files);

// --- versions ------------------------------------------------------------------------------
std::string get_target_version(TargetFamily target_family);
std::string build_version_string(const AIDeviceInfo& ai_device_info,
                                 const std::vector<TargetFamily>& available_target_components, bool export_onnx);
std::string tools_version_to_str();

// --- parser and checks ---------------------------------------------------------------------
// The option parser of the device's family, named after the program of `primary_args`' argument
// vector ("corvane" without one). Prints the usage and raises SystemExit(0) when `primary_args`
// says the command line was the program name alone.
ArgumentParser build_parser(const nlohmann::ordered_json& cli_conf, const AIDeviceInfo& ai_device_info,
                            const InstallationInfo& installation, const PrimaryArgs* primary_args);

// Checks the combination of the parsed options and completes them in place.
// CliArgumentError naming the options on an invalid combination.
// Checks of parsed values that no converter can make alone (how many --range values, an empty
// --target, an --output that is a file, allocation flags that contradict each other). Refusals
// are the parser's own errors (usage, message naming the option, SystemExit 2). `argv` is the
// vector that was parsed, program name first.
void check_option_values(const ArgumentParser& parser, const Namespace& args, const std::vector<std::string>& argv);

// `argv` is the program's argument vector (the environment set-up needs its program name).
void check_and_update_arguments(Namespace& args, const AIDeviceInfo& dev_info, const InstallationInfo& installation,
                                const std::vector<std::string>& argv, const nlohmann::ordered_json& debug = nullptr);

}  // namespace corvane
