/*
 * Turns a generated C model into a relocatable image by preparing inputs for a separate generator
 * and turning its answer into report entries. The gate method stores the device and the option
 * text, which the execution then reads, so it has to run first. The execution checks the options,
 * empties a build folder, fills one dictionary with the settings, and hands it to a generator
 * taken from a replaceable maker or built by default. The generator links first and post-processes
 * second; an empty result from either ends in an exception, before the report is touched.
 */
#include "passes/backend/builds/relocatable_object_builder.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/labels.hpp"
#include "passes/backend/builds/relocatable_generator.hpp"
#include "passes/backend/builds/run_build_folder.hpp"
#include "utilities/build_tools.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// One maker is shared by every builder in the process, created empty on first use. An empty maker
// tests false, which is how _exec falls back to the real generator.
RelocatableGeneratorMaker& maker_slot() {
    static RelocatableGeneratorMaker maker;
    return maker;
}

const char* py_bool(bool v) { return v ? "True" : "False"; }

// A string is returned bare because dump() would wrap it in quotes, which would then end up in
// paths and names; other values give their JSON text.
std::string relocatable_object_builder_text_of(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

void RelocatableObjectBuilder::set_generator_maker(RelocatableGeneratorMaker maker) {
    maker_slot() = std::move(maker);
}

// Both members are set before the family check, so they are refreshed even when the answer is
// false.
bool RelocatableObjectBuilder::_has_to_be_executed() {
    _dev_info = &_context->get_device_info();
    _options = _context->get_option("generate.relocatable", json("default"));
    if (_dev_info->get_target_family() != TargetFamily::PELMO_MCU) return false;
    return option_truthy(_options);
}

AIPassOutcome RelocatableObjectBuilder::_exec() {
    _logger->info("\nGenerating files for relocatable binary model..");
    const auto [src_dir, inc_dir] = _resolve_dest_dir(*_context);
    const bool data_bin = option_truthy(_context->get_option("generate.binary", false));
    json debug = _context->get_option("env._DEBUG", json());
    // The _DEBUG option counts only in developer mode; when that leaves it false, _AI_RELOC_DEBUG
    // decides instead.
    if (option_truthy(debug)) debug = _context->developer_mode;
    if (!option_truthy(debug)) debug = _context->get_option("env._AI_RELOC_DEBUG", json());

    json weights;  // none
    const json& buffers = _solution->get_weights();
    // No buffer, or a first one without "buffer_data", leaves the weights null, which later forces
    // "no_weights" to true.
    if (buffers.is_array() && !buffers.empty()) {
        if (buffers.size() > 1) throw RelocCompilationError("Multiple weight buffers is not supported");
        if (buffers[0].is_object() && buffers[0].contains("buffer_data")) weights = buffers[0]["buffer_data"];
    }

    // The name is part of a folder that is removed first: it must not lead out of the workspace.
    const std::string c_name = check_c_name(relocatable_object_builder_text_of(_context->get_option("general.name")));
    const std::string named = relocatable_object_builder_text_of(_context->get_option("general.workspace_dir"));
    // Held by a local that outlives the generator declared further down, so the folder is there
    // for both build and post_process.
    const TemporaryBuildRoot own_workspace(named.empty());  // no workspace folder: one of the run's own
    const fs::path workspace = named.empty() ? own_workspace.path() : fs::path(named);
    const fs::path build_dir = workspace / (c_name + "_reloc_build");
    gu::remove_folder_inside(workspace, build_dir);
    gu::create_directory(build_dir);
    const fs::path out_dir = fs::path(relocatable_object_builder_text_of(_context->get_option("general.output_dir")));
    const fs::path params_file = out_dir / (c_name + "_data.bin");

    std::string text = relocatable_object_builder_text_of(_options);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    std::vector<std::string> words;
    // Cuts at commas without trimming: "gen-c-files,split" gives two words, while "split," also
    // gives an empty word, which the check below rejects.
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        words.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    static const std::vector<std::string> valid_opts = {"default", "gen-c-files", "split"};
    for (const auto& w : words)
        if (std::find(valid_opts.begin(), valid_opts.end(), w) == valid_opts.end())
            throw RelocCompilationError(fmt::format(
                "Invalid relocatable generation option: '{}' (valid options are: gen-c-files,split)", w));
    const bool gen_c_files = std::find(words.begin(), words.end(), "gen-c-files") != words.end();
    // Binary output implies a split image, so the check below can fail only one way: "split" asked
    // for while generate.binary is off, reported as True/False.
    const bool split = std::find(words.begin(), words.end(), "split") != words.end() || data_bin;
    // A user's choice of options, so a tool error rather than an internal assertion.
    if (split != data_bin)
        throw RelocCompilationError(
            fmt::format("reloc: split/binary options are not coherent {}/{}", py_bool(split), py_bool(data_bin)));
    std::int64_t f_params_size = 0;
    std::error_code ec;
    // The size stays 0 when the image is not split or the data file does not exist; the error code
    // keeps that test from throwing.
    if (split && fs::is_regular_file(params_file, ec)) f_params_size = static_cast<std::int64_t>(fs::file_size(params_file));
    const json verbosity_opt = _context->get_option("general.verbosity");
    const std::int64_t verbosity_in = verbosity_opt.is_number() ? verbosity_opt.get<std::int64_t>() : 0;
    // The generator gets one level less than the user gave, never below 0: 3 becomes 2, and 1
    // becomes 0.
    const std::int64_t verbosity = verbosity_in > 1 ? verbosity_in - 1 : 0;

    options_dict_ = json::object();
    options_dict_["name"] = c_name;
    options_dict_["hex_addr"] = _context->get_option("generate.weights_address");
    options_dict_["inc_dir"] = inc_dir.string();
    options_dict_["src_dir"] = src_dir.string();
    options_dict_["ws_dir"] = build_dir.string();
    options_dict_["out_dir"] = out_dir.string();
    options_dict_["series"] = _dev_info->get_target();
    options_dict_["root_lib_dir"] = _context->get_option("target.root_lib_dir");
    options_dict_["weights"] = weights;
    // With binary output the buffer is still passed under "weights", and this flag is what marks
    // it as left out of the image.
    options_dict_["no_weights"] = weights.is_null() ? true : data_bin;
    options_dict_["verbosity"] = verbosity;
    options_dict_["gen_c_files"] = gen_c_files;
    options_dict_["debug"] = debug;
    options_dict_["f_params_size"] = f_params_size;

    auto [build_options, why] = _get_build_options(BuildDevice::from(*_dev_info), "gcc", _logger);
    if (!why.empty()) _logger->info(" -> " + why);
    // A target without build options is passed on as null and does not stop the pass here; the
    // generator has to cope with it.
    const json bo = build_options ? *build_options : json();
    std::unique_ptr<RelocatableImageGenerator> generator = maker_slot()
                                                               ? maker_slot()(_logger, options_dict_, bo)
                                                               : make_relocatable_generator(_logger, options_dict_, bo);
    const auto generated = _get_generated_files();
    const std::vector<std::string>& c_files = std::get<0>(generated);
    json result;
    const std::string elf_file = generator->build(c_files);
    // Skipped when the link gave no path, so the result stays null and the check below throws with
    // the generator's reason.
    if (!elf_file.empty()) result = generator->post_process(elf_file);
    // The image is what the user asked for: without it the run must not end as a success (the
    // pass loop only logs a FAILURE outcome).
    if (!option_truthy(result))
        throw RelocCompilationError("the relocatable image was not built: " + generator->failure_reason());

    std::string report = " \n \n Runtime Loadable Model - Memory Layout (series=\"";
    report += _dev_info->get_target();
    report += "\") \n " + std::string(80, '-') + "\n ";
    report += relocatable_object_builder_text_of(result.value("report", json("")));
    _report->append_generation_report(report);
    json mf = result.value("memory_footprint", json::object());
    // The image holds the code; the activation pools the application gives and the weights keep
    // their sizes, which the deployment information states as it does for a plain build.
    auto pools = [&](std::string_view label) -> json {
        // Null means the size is unknown, as distinct from a sum of 0 for an empty buffer list.
        if (!_solution) return nullptr;
        const json& c = _solution->get_c_config();
        const std::string k(label);
        if (!c.contains(k) || !c.at(k).contains("buffers") || !c.at(k).at("buffers").is_array()) return nullptr;
        // Pools of 1024 and 512 bytes give 1536; an entry without an integer "pool_size" adds
        // nothing.
        std::int64_t sum = 0;
        for (const auto& b : c.at(k).at("buffers"))
            if (b.is_object() && b.contains("pool_size") && b.at("pool_size").is_number_integer())
                sum += b.at("pool_size").get<std::int64_t>();
        return sum;
    };
    // Figures the generator already supplied are kept; only missing keys are filled in, before the
    // footprint is moved into the report.
    if (!mf.contains("activations")) mf["activations"] = pools(labels::ACTIVATIONS);
    if (!mf.contains("weights")) mf["weights"] = pools(labels::WEIGHTS);
    if (!mf.contains("series")) mf["series"] = _dev_info->get_target();
    _report->update_memory_footprint(std::move(mf));
    for (const auto& f : result.value("gen_files", json::array())) _report->append_generated_file(relocatable_object_builder_text_of(f));
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
