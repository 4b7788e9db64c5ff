/*
 * Checks the parsed command-line options and rewrites some of them into the form later code reads.
 * check_option_values holds the rules that need no target and reports through the parser;
 * check_and_update_arguments needs the device and the installation and throws CliArgumentError or
 * OptionNotImplementedError. Both read the options through small helpers that accept missing
 * fields and differ in what counts as given. The second function changes the arguments as it goes,
 * so its steps depend on their order: the model type is settled before the rules that read it, and
 * a rejected command line may leave the arguments partly rewritten.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "cli/cli_args.hpp"
#include "cli/environment.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "core/run_stops.hpp"
#include "utilities/general_utilities.hpp"
#include "utilities/runtime_names.hpp"
#include "irs/targets/installation_info.hpp"
#include "utilities/text.hpp"

namespace corvane {

namespace {

using json = nlohmann::ordered_json;

// A field counts as set when it exists and holds a value that is not none, not empty and not
// false; options that the family does not define have no field.
bool is_set(const Namespace& args, const char* key) { return args.contains(key) && option_truthy(args[key]); }

// Weaker than the negation of is_set: false or an empty string is a value here, and only a missing
// field or null is none.
bool is_none(const Namespace& args, const char* key) { return !args.contains(key) || args[key].is_null(); }

// A missing field and a value of another type both read as "", so callers can compare without
// testing first. A list therefore reads as empty; first_of is the helper for those.
std::string text(const Namespace& args, const char* key) {
    if (!args.contains(key) || !args[key].is_string()) return "";
    return args[key].get<std::string>();
}

// Only a boolean true counts; a non-empty string or a non-zero number does not.
bool flag(const Namespace& args, const char* key) {
    return args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

// Truth by content: null, false, 0, "" and empty lists or objects are false, everything else is
// true.
bool truthy(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

// The comparison is case-sensitive, so "net.ONNX" does not end with ".onnx".
bool ends_with_any(const std::string& s, const std::vector<std::string>& suffixes) {
    for (const std::string& x : suffixes)
        if (s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0) return true;
    return false;
}

// Model-kind suffix groups, tried in this order when the suffix look-up found no kind.
const std::vector<std::pair<std::string, std::vector<std::string>>>& suffix_groups() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> groups{
        {"tflite", {".tflite"}}, {"keras", {".h5", ".hdf5", ".keras"}}, {"onnx", {".onnx"}}};
    return groups;
}

// Flattens an option that may arrive as a list or as a plain string: ["0x100", "x"] gives "0x100",
// and a first element that is no string gives its JSON text, so [256] gives "256". An empty list
// or another type gives "".
std::string first_of(const json& v) {
    if (v.is_array() && !v.empty()) return v[0].is_string() ? v[0].get<std::string>() : v[0].dump();
    if (v.is_string()) return v.get<std::string>();
    return "";
}

// --lib names the run-time library sources a relocatable model is built from ("src/*.c" and
// "include" below it); the other builds use the installation's library and would ignore it.
void check_runtime_library_folder(const Namespace& args) {
    if (!is_set(args, "lib")) return;
    const std::string dir = text(args, "lib");
    if (!is_set(args, "relocatable"))
        throw CliArgumentError("--lib/-l is only used with --relocatable/-r (the run-time library sources that a "
                               "relocatable model is built from)");
    namespace fs = std::filesystem;
    // With the error code, an unreadable or missing path counts as not being a folder and ends in
    // the messages below instead of a filesystem exception.
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        throw CliArgumentError(fmt::format("--lib/-l: \"{}\" is not an existing folder", escape_control_bytes(dir, false)));
    // A missing src folder sets the error code at construction, so the loop body never runs and
    // sources stays false. One .c file directly in src is enough; subfolders are not searched.
    bool sources = false;
    for (fs::directory_iterator it(fs::path(dir) / "src", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".c") sources = true;
    if (!sources || !fs::is_directory(fs::path(dir) / "include", ec))
        throw CliArgumentError(fmt::format(
            "--lib/-l: \"{}\" holds no run-time library sources (src/*.c and include/ below it)",
            escape_control_bytes(dir, false)));
}

// The profile is the word list of the supported-operators report; only its markdown document
// reads it, and only "no-all" changes it ("default" is the default).
void check_profile(const Namespace& args, const std::string& cmd) {
    const std::string profile = text(args, "profile");
    if (profile.empty() || profile == "default") return;
    // Splits at the commas by hand: "no-all,default" gives "no-all" with start 0, then "default"
    // with start 7. An empty word, as after a trailing comma, is refused like an unknown one.
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = profile.find(',', start);
        const std::string word = ascii_lower(profile.substr(start, comma == std::string::npos ? comma : comma - start));
        if (word != "default" && word != "no-all")
            throw CliArgumentError(fmt::format("--profile: unknown word {} (the words are default and no-all, "
                                               "separated by commas)",
                                               py_repr(word)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Tested after the words, so a misspelt word is named even where the option itself has no use.
    if (cmd != "supported-ops" || !flag(args, "with_report"))
        throw CliArgumentError("--profile is only used by supported-ops --with-report (its words shape the report)");
}

}  // namespace

// Works on the raw argument vector for --target, because both spellings of an empty name,
// "--target=" and "--target" followed by an empty argument, have to be caught. Index 0 is skipped
// as the program's name.
void check_option_values(const ArgumentParser& parser, const Namespace& args, const std::vector<std::string>& argv) {
    for (std::size_t i = 1; i < argv.size(); ++i)
        if (argv[i] == "--target=" || (argv[i] == "--target" && i + 1 < argv.size() && argv[i + 1].empty()))
            parser.error("argument --target: expected a target name, not an empty text");

    if (args.contains("range") && args["range"].is_array()) {
        const json& r = args["range"];
        // Both bounds: one value alone would be read as a range of that value only.
        if (r.size() != 2)
            parser.error(fmt::format("argument --range: expected MIN MAX, got {} value{}", r.size(),
                                     r.size() == 1 ? "" : "s"));
        // Tested before the order of the bounds: every comparison with NaN is false, so a NaN
        // bound would pass the minimum and maximum test below. Equal bounds are accepted.
        for (const auto& v : r)
            if (!v.is_number() || !std::isfinite(v.get<double>()))
                parser.error(fmt::format("argument --range: {} is not a finite number", py_str(v)));
        if (r.size() == 2 && r[0].get<double>() > r[1].get<double>())
            parser.error(fmt::format("argument --range: the minimum {} is greater than the maximum {}", py_str(r[0]),
                                     py_str(r[1])));
    }

    // Only an existing regular file is refused; a folder or a path that does not exist yet passes.
    if (args.contains("output") && args["output"].is_string()) {
        std::error_code ec;
        const std::string out = args["output"].get<std::string>();
        if (std::filesystem::is_regular_file(out, ec))
            parser.error(fmt::format("argument --output/-o: \"{}\" is an existing file, not a folder", out));
    }

    // Each pair holds an option and the switch that contradicts it. The first counts as given with
    // any value but null, even false; the second only when it is true.
    for (const auto& [deprecated, negation] : {std::pair{"allocate_inputs", "no_inputs_allocation"},
                                               std::pair{"allocate_outputs", "no_outputs_allocation"}}) {
        if (!args.contains(deprecated) || args[deprecated].is_null() || !flag(args, negation)) continue;
        // The option names for the message are derived from the field names:
        // "no_inputs_allocation" becomes "--no-inputs-allocation".
        std::string a = std::string("--") + deprecated, b = std::string("--") + negation;
        std::replace(a.begin(), a.end(), '_', '-');
        std::replace(b.begin(), b.end(), '_', '-');
        parser.error(fmt::format("argument {}: not allowed with argument {}", b, a));
    }
}

void check_and_update_arguments(Namespace& args, const AIDeviceInfo& dev_info, const InstallationInfo& installation,
                                const std::vector<std::string>& argv, const json& debug) {
    // Families whose rules apply: the chosen one, or with no specific target every installed one.
    const auto& available = installation.get_available_target_families();
    // QVAI stands for no specific target. With it, and only YORTH and PELMO_MCU installed,
    // check_yorth and check_pelmo_mcu hold while check_brisca does not; with a specific family,
    // only that family's check holds.
    const TargetFamily family = dev_info.get_target_family();
    auto check = [&](TargetFamily fam) {
        if (family == fam) return true;
        return family == TargetFamily::QVAI && std::find(available.begin(), available.end(), fam) != available.end();
    };
    const bool check_yorth = check(TargetFamily::YORTH);
    const bool check_brisca = check(TargetFamily::BRISCA);
    const bool check_pelmo_mcu = check(TargetFamily::PELMO_MCU);
    // The NPU rules follow the device's own setting, or the installation's when no specific target
    // is chosen.
    const bool check_npu = dev_info.use_kwarn() || (family == TargetFamily::QVAI && installation.is_kwarn_available());
    const bool check_pelmo_mpu = check(TargetFamily::PELMO_MPU);
    const bool check_internal_codegen = check_yorth || check_brisca || check_pelmo_mcu || check_pelmo_mpu;
    const bool check_dl = check_internal_codegen || check_npu;

    // Changes the environment of the whole process, so it is left alone when the tool runs from a
    // script.
    if (!gu::is_executed_from_script()) configure_environment(argv);

    // Replaces what the user typed by the name the device information settled on; the generate
    // rules at the end compare against this value.
    args["target"] = dev_info.get_target();
    const std::string cmd = text(args, "cmd_func");

    // The is_set guard keeps an option that was left out from turning into an empty string.
    if ((check_pelmo_mcu || check_brisca) && is_set(args, "optimization"))
        args["optimization"] = ascii_lower(text(args, "optimization"));

    if (check_internal_codegen && is_set(args, "split_weights") &&
        (is_set(args, "relocatable") || is_set(args, "address") || is_set(args, "copy_weights_at")))
        throw CliArgumentError("--relocatable/--address/--copy-weights-at are not allowed with --split-weights");

    // Commands in STR_CMD_FUNCS_SPECIFIC do not need a model type here, so neither the detection
    // nor the error below applies to them.
    const bool specific = std::find(STR_CMD_FUNCS_SPECIFIC.begin(), STR_CMD_FUNCS_SPECIFIC.end(), cmd) !=
                          STR_CMD_FUNCS_SPECIFIC.end();
    if (check_dl && !specific) {
        // A type given by the user is kept. Otherwise get_dl_type is asked first, and the suffix
        // groups are tried only when it sets nothing.
        if (!is_set(args, "type")) {
            std::vector<std::string> models;
            if (args.contains("model") && args["model"].is_array())
                for (const auto& m : args["model"])
                    if (m.is_string()) models.push_back(m.get<std::string>());
            if (auto kind = get_dl_type(models)) args["type"] = *kind;
            if (!is_set(args, "type") && args.contains("model") && args["model"].is_array()) {
                std::string kind = "multiple";
                for (const auto& [name, suffixes] : suffix_groups()) {
                    // One group has to cover all the files: "a.h5" with "b.keras" gives "keras",
                    // while "a.tflite" with "b.onnx" fits no group and stays "multiple".
                    if (std::all_of(models.begin(), models.end(),
                                    [&](const std::string& m) { return ends_with_any(m, suffixes); })) {
                        kind = name;
                        break;
                    }
                }
                args["type"] = kind;
            }
        }
        // Reached without a type when the model field is missing or is not a list, since the
        // fallback above gives any list a type.
        if (!is_set(args, "type")) throw CliArgumentError("model type should be specified (-t/--type TYPE)");
    }

    // Debugging overrides the verbosity the user asked for.
    if (truthy(debug)) args["verbosity"] = 2;

    // Fixed sizes for an input's parametric dimensions are for the ONNX and Keras importers; a
    // TFLite model's input shapes are fixed already. Taken and ignored, it would seem applied.
    if (is_set(args, "fix_parametric_shapes") && text(args, "type") != "onnx" && text(args, "type") != "keras")
        throw OptionNotImplementedError(
            "NOT IMPLEMENTED: --fix-parametric-shapes: fixing parametric input dimensions is for ONNX and Keras "
            "models (the input shapes of a TFLite model are fixed)");
    // No simplifier tool is part of this installation: a run asking for one would silently
    // import the model unsimplified.
    if (is_set(args, "use_onnx_simplifier"))
        throw OptionNotImplementedError(
            "NOT IMPLEMENTED: --use-onnx-simplifier: no ONNX simplifier is installed with this tool; simplify the "
            "model beforehand or leave the option out");

    // Validation runs every check it has; none of them can be turned off, so the switch would
    // be taken and change nothing.
    if (flag(args, "no_check"))
        throw OptionNotImplementedError(
            "NOT IMPLEMENTED: --no-check: the checks of this program cannot be turned off; leave the option out");
    check_profile(args, cmd);

    if (check_internal_codegen || check_npu) {
        const std::string name = text(args, "name");
        // Explicit ASCII ranges, because isalnum depends on the locale and could let through
        // letters that the message rules out. A missing name reads as "" and is refused too.
        const bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
        if (!ok) throw CliArgumentError("invalid C model name (-n/--name [a-zA-Z0-9_])");
        // The name begins the generated C identifiers (<name>_create, <name>_data.c's arrays):
        // refused here, before any work, rather than by the C writer at the end of the run.
        if (name[0] >= '0' && name[0] <= '9')
            throw CliArgumentError("invalid C model name '" + name +
                                   "' (-n/--name [a-zA-Z0-9_]: it begins C identifiers, so not with a digit)");
        // Both the comparison with the reserved names and the stored name use the lower-case form,
        // so "AI" is refused like "ai" and "MyNet" goes on as "mynet".
        const std::string lower = ascii_lower(name);
        // The run-time library shipped beside the generated files owns the ai_ symbols (a
        // network "ai" declares ai_network, its type, again) and the names of its headers (a
        // network "ai_network" writes ai_network.h over the one its code includes).
        if (lower == "ai" || std::find(kRuntimeHeaderStems.begin(), kRuntimeHeaderStems.end(), lower) !=
                                 kRuntimeHeaderStems.end())
            throw CliArgumentError("invalid C model name '" + name +
                                   "' (-n/--name: the run-time library's own symbols or headers take that name)");
        args["name"] = lower;
    }

    if (check_pelmo_mcu || check_brisca) {
        const std::string c = text(args, "compression");
        std::error_code ec;
        // The file test comes first, so an existing file called "8" or "low" is taken as a factor
        // file and not as a level. Its path is left unchanged.
        if (!c.empty() && std::filesystem::is_regular_file(c, ec)) {
            if (cmd == "export-onnx")
                throw CliArgumentError("Calling ONNX exporter with compression factor file not supported");
        } else if (c == "1") {
            args["compression"] = "lossless";
        } else if (c == "4") {
            args["compression"] = "low";
        } else if (c == "8") {
            args["compression"] = "high";
        } else if (std::find(SUPPORTED_COMPRESSION_LEVEL.begin(), SUPPORTED_COMPRESSION_LEVEL.end(), ascii_lower(c)) !=
                   SUPPORTED_COMPRESSION_LEVEL.end()) {
            // Levels are accepted in any case but stored in lower case, so later comparisons need
            // only one spelling.
            args["compression"] = ascii_lower(c);
        } else {
            std::string levels;
            for (std::size_t i = 0; i < SUPPORTED_COMPRESSION_LEVEL.size(); ++i)
                levels += (i ? "|" : "") + SUPPORTED_COMPRESSION_LEVEL[i];
            throw CliArgumentError("invalid compression parameter (-c/--compression " + levels + ")");
        }
    }

    // Code generation of the microcontroller family: relocatable model, weights file and address.
    if (check_pelmo_mcu) {
        // Also refuses the option when no specific target is chosen: this block then runs for an
        // installed microcontroller family, but family is QVAI.
        if (is_set(args, "relocatable") && family != TargetFamily::PELMO_MCU)
            throw CliArgumentError("--relocatable/-r option is only supported for the 'pelmoxx' target/series");
        // Has to come before binary is read below. A relocatable value containing "split" implies
        // a separate weights file, so together with --address it meets the last of the three
        // address rules and is refused.
        if (is_set(args, "relocatable") && text(args, "relocatable").find("split") != std::string::npos)
            args["binary"] = true;
        if (family == TargetFamily::PELMO_MCU && is_set(args, "relocatable") && cmd != "generate")
            throw CliArgumentError("--relocatable/-r option is only supported by the 'generate' command");
        const std::string api = text(args, "c_api");
        // Relocatable models use the legacy API when none or "qv-ai" was asked for; any other
        // choice stays as given.
        if (is_set(args, "relocatable") && (api.empty() || api == "qv-ai")) args["c_api"] = "legacy";
        const bool address = is_set(args, "address");
        const bool binary = flag(args, "binary");
        const bool reloc = is_set(args, "relocatable");
        // The branches exclude one another: Intel hex output of a relocatable model needs an
        // address, an address needs a binary, a relocatable model or the NPU option, and an
        // address with both binary and relocatable is refused.
        if (!address && flag(args, "ihex") && reloc)
            throw CliArgumentError("--address is requested with --relocatable/--ihex");
        else if (address && !binary && !reloc && !is_set(args, "qv_kwarn"))
            throw CliArgumentError("--binary/--relocatable is requested with --address");
        else if (address && binary && reloc)
            throw CliArgumentError("--relocatable and --binary options are not supported with --address");
        if (is_set(args, "copy_weights_at") && !address)
            throw CliArgumentError("--address is requested with --copy-weights-at");
        check_runtime_library_folder(args);
        // From here on both fields hold a plain string or null, never a list: ["0x100"] becomes
        // "0x100", and an option left out becomes null.
        args["address"] = address ? json(first_of(args["address"])) : json();
        args["copy_weights_at"] = is_set(args, "copy_weights_at") ? json(first_of(args["copy_weights_at"])) : json();
    }

    const std::string mode = text(args, "mode");
    if (check_internal_codegen) {
        // For validation on a YORTH target the configuration travels inside the descriptor, after
        // a colon: "serial" with ["a.json"] becomes "serial:a.json". yorth_conf wins when zoq is
        // given as well.
        if ((mode == "target" || mode == "target-io-only") && dev_info.get_target_family() == TargetFamily::YORTH &&
            cmd == "validate") {
            if (!is_none(args, "yorth_conf"))
                args["desc"] = text(args, "desc") + ":" + first_of(args["yorth_conf"]);
            else if (!is_none(args, "zoq"))
                args["desc"] = text(args, "desc") + ":" + first_of(args["zoq"]);
        }
        if (mode == "host") {
            // This descriptor does not fit a run on the host, so it is replaced by "library"
            // instead of being refused. Any other value has to be "library" or "app" already.
            if (text(args, "desc") == "default:115200") args["desc"] = "library";
            const std::string desc = text(args, "desc");
            if (desc != "library" && desc != "app")
                throw CliArgumentError("--desc for validation on host can be only app or library");
        }
    }

    if (cmd == "validate") {
        // The substring test accepts both "target" and "target-io-only"; an empty mode is refused
        // along with "host".
        if (dev_info.use_kwarn() && mode.find("target") == std::string::npos)
            throw CliArgumentError("'host' mode is not supported for QV Kwarn NPU");
        const Core core = dev_info.get_target_core();
        if ((core == Core::M55 || core == Core::M85) && mode == "host")
            throw CliArgumentError("'host' mode is not supported for device based on Arm Cortex M55 core");
        // For this family the option is refused in every mode; for the others only on the host, by
        // the rule below.
        if (family == TargetFamily::PELMO_MPU && !is_none(args, "val_json"))
            throw CliArgumentError("val-json argument is not compatible with MPU platforms");
        if (!is_none(args, "val_json") && mode == "host")
            throw CliArgumentError("'--val-json' option is not supported with validation on \"host\"");
    }

    if (cmd == "generate") {
        if (dev_info.use_kwarn() && flag(args, "dll"))
            throw CliArgumentError("Shared library for HOST is not supported for QV Kwarn NPU");
        if (text(args, "target") == "pelmoki" && flag(args, "dll"))
            throw CliArgumentError("Shared library for HOST is not supported for Arm Cortex M55 core");
    }

    // Matters for commands that skipped the type detection above; without a report the type may
    // stay open.
    if (check_internal_codegen && cmd == "supported-ops" && is_none(args, "type") && flag(args, "with_report"))
        throw CliArgumentError("supported-ops --with-report requires -t for specifying deep learning framework");
}

}  // namespace corvane
