#include "cli/driver.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ios>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cli/cli_config.hpp"
#include "cli/cli_tools.hpp"
#include "irs/targets/ai_device_info.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "core/exceptions.hpp"
#include "core/run_stops.hpp"
#include "utilities/file_lock.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/targets/installation_info.hpp"
#include "core/interrupt.hpp"
#include "irs/base/run_kinds.hpp"
#include "passes/backend/validation/validation_success_checker.hpp"
#include "passes/middleend/allocation/allocator.hpp"
#include "core/logging.hpp"
#include "utilities/reference_runners.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

const CommandTable& CMD_FCT_ENTRIES() {
    static const CommandTable table{{Command::ANALYZE, &cmd_analyze},
                                    {Command::GENERATE, &cmd_generate},
                                    {Command::VALIDATE, &cmd_validate},
                                    {Command::NULISAD, &cmd_nulisad},
                                    {Command::EXPORT_ONNX, &cmd_export_onnx}};
    return table;
}

namespace {
// A workspace folder under the system's temporary folder, removed with all it holds at the end.
struct ScratchWorkspace {
    std::filesystem::path path;
    ScratchWorkspace() {
        std::string text = (std::filesystem::temp_directory_path() / "corvane_ws.XXXXXX").string();
        if (::mkdtemp(text.data()) == nullptr)
            throw OSError(fmt::format("cannot make a workspace folder {}: {}", text, std::strerror(errno)));
        path = text;
    }
    ~ScratchWorkspace() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ScratchWorkspace(const ScratchWorkspace&) = delete;
    ScratchWorkspace& operator=(const ScratchWorkspace&) = delete;
};
}  // namespace

namespace {
bool standard_output_written() {
    std::cout.flush();
    return std::cout.good() && std::fflush(stdout) == 0 && !std::ferror(stdout);
}
}  // namespace

int cmd_launch(AIIntermediateRepresentation& ai_intermediate_representation, const CommandTable& cmd_fct_entries) {
    Context& context = ai_intermediate_representation.get_context();
    const OptionValue command = context.get_option("general.command");
    const auto member = command.is_string() ? ai_enum_from_name<Command>(command.get<std::string>()) : std::nullopt;
    CommandFunction fn = nullptr;
    if (member)
        for (const auto& [c, f] : cmd_fct_entries)
            if (c == *member) fn = f;
    if (!fn)
        throw CliArgumentError(
            fmt::format("Unsupported command \"{}\"", command.is_string() ? command.get<std::string>() : "None"));
    gu::Timer timer;
    // --no-workspace: the command works in a folder of its own, removed when it ends, so that no
    // workspace folder is made where it runs.
    const OptionValue keep_ws = context.get_option("general.workspace", OptionValue());
    std::optional<ScratchWorkspace> scratch;
    if (keep_ws.is_boolean() && !keep_ws.get<bool>()) {
        scratch.emplace();
        context.set_option("general.workspace_dir", scratch->path.string());
    }
    // A command that fails leaves its output and workspace folders as it found them; a debug run
    // keeps what it wrote (the network dumps at the stop are what it is for).
    const OptionValue out_dir = context.get_option("general.output_dir", OptionValue());
    const OptionValue ws_dir = context.get_option("general.workspace_dir", OptionValue());
    const bool transaction = out_dir.is_string() && !option_truthy(context.get_option("env._DEBUG", OptionValue()));
    // Another run writing the same output or workspace folder would mix its files with these.
    std::vector<std::filesystem::path> shared_folders;
    for (const OptionValue* dir : {&out_dir, &ws_dir})
        if (dir->is_string() && !dir->get<std::string>().empty()) shared_folders.emplace_back(dir->get<std::string>());
    const FolderLocks locks(shared_folders, [](const std::filesystem::path& folder) {
        get_registered_logger("qv.ai").info(
            fmt::format("Waiting for another corvane run that uses the folder {} to end...", folder.string()));
    });
    if (transaction) gu::begin_output_transaction(out_dir.get<std::string>());
    if (transaction && ws_dir.is_string() && !ws_dir.get<std::string>().empty())
        gu::add_output_transaction_root(ws_dir.get<std::string>());
    int ret = 0;
    try {
        ret = fn(ai_intermediate_representation);
        timer.stop();
        // An interrupt that arrived while no step was testing for it still ends the command.
        check_interrupt();
    } catch (...) {
        if (transaction) gu::end_output_transaction(false);
        throw;
    }
    // What the run printed is part of its result: when standard output cannot take it (a full
    // disk, a closed pipe), the run failed and its folders go back as for any other failure
    // (the program's end names the write error).
    if (transaction) gu::end_output_transaction(standard_output_written());
    context.duration = timer.time;
    return ret;
}

namespace {

std::string failure_text(const std::exception& e) {
    if (const auto* k = dynamic_cast<const KeyError*>(&e)) return py_repr(k->message());
    if (const auto* x = dynamic_cast<const Exception*>(&e)) return x->str();
    return e.what();
}

}  // namespace

std::pair<std::string, std::optional<int>> describe_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const QvmAiException& e) {
        return {e.str(), std::nullopt};
    } catch (const OSError& e) {
        return {"LOAD ERROR: " + failure_text(e), std::nullopt};
    } catch (const std::filesystem::filesystem_error& e) {
        return {"LOAD ERROR: " + std::string(e.what()), std::nullopt};
    } catch (const std::ios_base::failure& e) {
        return {"LOAD ERROR: " + std::string(e.what()), std::nullopt};
    } catch (const NotImplementedError& e) {
        // Some raisers already say what they are; the family is named once.
        std::string text = failure_text(e);
        if (text.rfind("NOT IMPLEMENTED: ", 0) == 0) text.erase(0, 17);
        return {"NOT IMPLEMENTED: " + text, std::nullopt};
    } catch (const KeyboardInterrupt&) {
        return {"INTERRUPT: Program has been interrupted", -2};
    } catch (const SystemExit&) {
        return {"INTERRUPT: Program has been interrupted", -2};
    } catch (const RuntimeError& e) {
        return {"TOOL ERROR: " + failure_text(e), std::nullopt};
    } catch (const ValueError& e) {
        return {"TOOL ERROR: " + failure_text(e), std::nullopt};
    } catch (const IndexError& e) {
        return {"TOOL ERROR: " + failure_text(e), std::nullopt};
    } catch (const std::out_of_range& e) {
        return {"TOOL ERROR: " + std::string(e.what()), std::nullopt};
    } catch (const std::invalid_argument& e) {
        return {"TOOL ERROR: " + std::string(e.what()), std::nullopt};
    } catch (const Exception& e) {
        return {"INTERNAL ERROR: " + failure_text(e), std::nullopt};
    } catch (const std::exception& e) {
        return {"INTERNAL ERROR: " + std::string(e.what()), std::nullopt};
    } catch (...) {
        return {"INTERNAL ERROR: unknown error", std::nullopt};
    }
}

namespace {

// A form the tool does not take is refused by layers and passes that know no file: in a batch of
// models the user could not tell which one stopped. The stop names the model once, after its
// family, as the files' own refusals do ("NOT IMPLEMENTED: <file>: ...").
std::string not_implemented_file_named(const std::string& message, const Context& context) {
    constexpr std::string_view family = "NOT IMPLEMENTED: ";
    if (context.input_files.empty() || context.input_files.front().empty() || !message.starts_with(family))
        return message;
    const std::string text = message.substr(family.size());
    // Raisers that know the file name it by its path or its base name, as the E-coded errors do.
    for (const std::string& file : context.input_files) {
        if (file.empty()) continue;
        const std::string base = std::filesystem::path(file).filename().string();
        if (text.find(file) != std::string::npos || (!base.empty() && text.find(base) != std::string::npos))
            return message;
    }
    return std::string(family) + context.input_files.front() + ": " + text;
}

// A model that does not fit the device is told without the file by the allocators, which know
// none: the command's error names it once, as the importers' errors do ("E...(...): <file>: ").
std::string model_file_named(const std::string& message, std::exception_ptr failure, const Context& context) {
    try {
        std::rethrow_exception(failure);
    } catch (const OptionNotImplementedError&) {
        return message;
    } catch (const NotImplementedError&) {
        return not_implemented_file_named(message, context);
    } catch (const UnfeasibleAllocation& e) {
        if (std::string_view(e.class_name()) != "UnfeasibleAllocation" || context.input_files.empty()) return message;
        for (const std::string& file : context.input_files) {
            const std::string base = std::filesystem::path(file).filename().string();
            if (!file.empty() && (message.find(file) != std::string::npos ||
                                  (!base.empty() && message.find(base) != std::string::npos)))
                return message;
        }
        const std::size_t head = message.find("): ");
        if (head == std::string::npos) return message;
        return message.substr(0, head + 3) + context.input_files.front() + ": " + message.substr(head + 3);
    } catch (...) {
        return message;
    }
}

// An option the parser of this target does not define but the parser of every family does is an
// option of other targets: the refusal names the option and the target, not only "unrecognized".
void refuse_options_of_other_targets(const std::vector<std::string>& extras, const ArgumentParser& parser,
                                     const AIDeviceInfo& device, const PrimaryArgs& primary_args,
                                     const InstallationInfo& installation) {
    if (device.get_target_family() == TargetFamily::QVAI) return;
    const AIDeviceInfo any_target("", installation);
    PrimaryArgs all_args = primary_args;
    all_args.target.clear();
    const ArgumentParser all = build_parser(get_cli_default_conf(any_target, installation), any_target, installation,
                                            &all_args);
    for (const std::string& word : extras) {
        if (word.size() < 2 || word[0] != '-') continue;
        std::string name = word.substr(0, word.find('='));
        // A short option with its value joined ("-Otime") is the option "-O".
        if (!all.has_option(name) && word[1] != '-' && word.size() > 2) name = word.substr(0, 2);
        if (parser.has_option(name) || !all.has_option(name)) continue;
        const ArgSpec* spec = all.find(name);
        std::string names;
        for (const auto& n : spec->names) names += (names.empty() ? "" : "/") + n;
        const std::string target = primary_args.target.empty() ? device.get_target() : primary_args.target;
        throw CliArgumentError(
            fmt::format("{} option is not supported by the '{}' target", names, escape_control_bytes(target, false)));
    }
}

// The primary parse completes the target's name with the suffix of "--qv-kwarn" or "--txu"; a
// completed name that no installation knows means the option is not for the target typed.
void refuse_completing_options(const PrimaryArgs& primary_args, const InstallationInfo& installation) {
    if (primary_args.completing_options.empty()) return;
    const std::string& option = primary_args.completing_options.front();
    const Accelerator unit = option == "--txu" ? Accelerator::TXU : Accelerator::KWARN;
    if (primary_args.typed_target.empty()) {
        std::vector<std::string> names;
        for (const SeriesKey& key : installation.get_available_target_series())
            if (key.has(unit) && std::find(names.begin(), names.end(), to_string(key.series)) == names.end())
                names.push_back(to_string(key.series));
        std::string takers;
        for (const std::string& name : names) takers += (takers.empty() ? "" : ", ") + name;
        throw CliArgumentError(fmt::format("{} option needs --target (the targets that take it: {})", option,
                                           takers.empty() ? std::string("none installed") : takers));
    }
    try {
        AIDeviceInfo(primary_args.typed_target, installation);
    } catch (const CliDeviceInfoError&) {
        throw;  // the typed name is unknown itself: its own error names what the user typed
    }
    throw CliArgumentError(fmt::format("{} option is not supported by the '{}' target", option,
                                       escape_control_bytes(primary_args.typed_target, false)));
}

}  // namespace

int launch_cli(AIIntermediateRepresentation& ai_intermediate_representation, const CommandTable& cmd_fct_entries) {
    Context& context = ai_intermediate_representation.get_context();
    int result = 1;
    try {
        result = cmd_launch(ai_intermediate_representation, cmd_fct_entries);
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        // A step that failed after an interrupt arrived failed because of it, or at least
        // after it: the run ends as interrupted either way.
        if (interrupt_requested()) failure = std::make_exception_ptr(KeyboardInterrupt("Program has been interrupted"));
        auto [message, val_err] = describe_failure(failure);
        context.set_error(model_file_named(message, failure, context), failure, val_err);
    }
    if (context.excep && option_truthy(context.get_option("env._DEBUG", OptionValue())))
        std::rethrow_exception(context.excep);
    return result;
}

void setup_cli(AIIntermediateRepresentation& ai_intermediate_representation, const PrimaryArgs& primary_args,
               const std::optional<std::vector<std::string>>& u_test_args) {
    Context& context = ai_intermediate_representation.get_context();
    const InstallationInfo& installation = context.get_installation_info();
    const bool prepared = u_test_args && !u_test_args->empty();
    // A prepared list that is not a complete vector would leave the run uninitialised.
    if (prepared && (*u_test_args)[0] != "UT_CLI")
        throw CliArgumentError("a prepared argument list must begin with \"UT_CLI\"");

    std::shared_ptr<AIDeviceInfo> device;
    try {
        device = std::make_shared<AIDeviceInfo>(primary_args.target, installation);
    } catch (const CliDeviceInfoError&) {
        refuse_completing_options(primary_args, installation);
        throw;
    }
    const json def_options = get_cli_default_conf(*device, installation);
    ArgumentParser parser = build_parser(def_options, *device, installation, &primary_args);
    std::vector<std::string> raw_args = prepared ? *u_test_args : primary_args.argv;

    // A first word that is neither a command nor an option is a mistyped command: say so before
    // the parse asks for the options that the command would need.
    if (!prepared && primary_args.command_inserted && raw_args.size() > 2 && !raw_args[2].empty() &&
        raw_args[2][0] != '-')
        parser.check_value("cmd_func", raw_args[2]);

    Namespace args;
    std::vector<std::string> unparsed;
    if (context.developer_mode) {
        auto [parsed, rest] = parser.parse_known_args({raw_args.begin() + 1, raw_args.end()});
        args = std::move(parsed);
        unparsed = std::move(rest);
    } else {
        unparsed = get_unparsed_from(raw_args, def_options);
        auto [parsed, extras] = parser.parse_known_args({raw_args.begin() + 1, raw_args.end()});
        if (!extras.empty()) {
            refuse_options_of_other_targets(extras, parser, *device, primary_args, installation);
            std::string words;
            for (const auto& w : extras) words += (words.empty() ? "" : " ") + w;
            parser.error("unrecognized arguments: " + words);
        }
        args = std::move(parsed);
    }
    check_option_values(parser, args, raw_args);
    check_and_update_arguments(args, *device, context.get_installation_info(), primary_args.argv, context.get_option("env._DEBUG"));
    const json conf = build_zutorek_config(args, context, unparsed, def_options, *device, installation);
    // A threshold that is no number would only fail after the model was generated and run.
    if (conf.contains("validate.expected_error")) ValidationSuccessChecker::expected_error(conf["validate.expected_error"]);
    if (conf.contains("validate.reference") && conf["validate.reference"].is_string())
        tflite_engine_from_name(conf["validate.reference"].get<std::string>());
    // So would a memory pool file that cannot be used: it is read now, before any work.
    if (conf.contains("target.memory_pool") && conf["target.memory_pool"].is_string() &&
        !conf["target.memory_pool"].get<std::string>().empty())
        read_memory_pool_file(conf["target.memory_pool"].get<std::string>());
    ai_intermediate_representation.initialize(std::make_shared<QvAiCliTools>(), conf, raw_args, device);
}

void run_krx_tool() { throw OptionNotImplementedError("the sensor-core tool for krx targets is not part of this program"); }

namespace {

int debug_level_at_start() {
    const char* d = std::getenv("_DEBUG");
    const int level = parse_debug_level(d ? d : "0");
    if (level < 2) ::setenv("TF_CPP_MIN_LOG_LEVEL", "3", 1);
    ::setenv("ZARUZO_LOG_LEVEL", level != 0 ? "DEBUG" : "ERROR", 1);
    return level;
}

// The command as the user typed it, in capitals ("SUPPORTED-OPS"), not the run's internal name.
std::string command_title(const Context& context) {
    std::string title;
    if (const auto command = context.get_command()) title = std::string(command_word(*command));
    else title = context.get_option("general.command").get<std::string>();
    for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return title;
}

std::string error_text(const std::exception& e) {
    if (const auto* x = dynamic_cast<const Exception*>(&e)) return x->str();
    return e.what();
}

}  // namespace

int tool_main(const std::vector<std::string>& argv) {
    debug_level_at_start();
    install_interrupt_handler();

    auto installation = std::make_shared<const InstallationInfo>();
    const auto& families = installation->get_available_target_families();
    const PrimaryArgs primary_args = primary_raw_parser(argv);

    if (primary_args.target == "krx") {
        if (std::find(families.begin(), families.end(), TargetFamily::KRX) == families.end()) {
            std::cout << "KRX component is not installed" << std::endl;
            return 1;
        }
        // A failure of the sensor-core tool ends the run with an error, never with a normal
        // run of the same command line.
        try {
            run_krx_tool();
        } catch (const Exception&) {
            std::cout << describe_failure(std::current_exception()).first << std::endl;
            return 1;
        }
        return 0;
    }

    AIIntermediateRepresentation container(installation);
    try {
        setup_cli(container, primary_args);
    } catch (const KeyboardInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        std::cout << ZUTOREK_STR_APP_DESC << "\n" << escape_control_bytes(error_text(e), true) << std::endl;
        return -1;
    }

    Context& context = container.get_context();
    const OptionValue verbosity = context.get_option("general.verbosity");
    Logger& logger = get_logger("qv.ai", option_truthy(context.get_option("env._DEBUG")),
                                verbosity.is_number_integer() ? verbosity.get<int>() : 0);
    logger.info(context.get_tool_desc());
    const int ret = launch_cli(container, CMD_FCT_ENTRIES());
    if (context.error != 0) logger.error("\n" + escape_control_bytes(context.error_str.back(), true));
    if (context.error == 0 && context.duration > 0.0)
        logger.info(fmt::format("elapsed time ({}): {:.3f}s", command_title(context), context.duration));
    logger.debug(fmt::format("ret={}, ctx.error={}", ret, context.error));
    if (option_truthy(context.get_option("env._DEBUG"))) return ret;
    // A command that ran to its end but failed its check (a validation error above the expected
    // one) ends with the status the command returned, never with success.
    return context.error != 0 ? context.error : ret;
}

}  // namespace corvane
