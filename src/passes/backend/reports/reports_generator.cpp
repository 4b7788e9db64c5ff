#include "passes/backend/reports/reports_generator.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/report/report.hpp"
#include "utilities/c_info/c_info_data.hpp"
#include "utilities/logger_writer.hpp"
#include "core/logging.hpp"
#include "utilities/text.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

namespace {

std::string text_of(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    return v.dump();
}

bool is_exactly_false(const json& v) { return v.is_boolean() && !v.get<bool>(); }

}  // namespace

std::string ReportsGenerator::report_file_name(const std::string& name, const std::string& command) {
    const std::filesystem::path p(name);
    if (name.empty() || p.is_absolute() || p.has_parent_path() || name == "." || name == "..")
        throw ValueError(fmt::format("the run name '{}' would put the report outside the output folder", name));
    return name + "_" + ascii_lower(command) + "_report.txt";
}

AIPassOutcome ReportsGenerator::_exec() {
    Context& ctx = *_context;
    Report& report = *_report;
    const std::optional<Command> cmd = ctx.get_command();
    const json verbosity_opt = ctx.get_option("general.verbosity", 1);
    const long long verbosity = verbosity_opt.is_number() ? verbosity_opt.get<long long>() : 1;
    const json from_json = ctx.get_option("validate.val_from_json", json());
    const bool ood = option_truthy(ctx.get_option("generate.ood", json()));
    const bool npu = report.is_ozmirn_rt();

    if (ood) report.set_ood_info(get_ir()->get_ood_info_instance().metrics_ood);
    report.update_c_info();
    if (cmd == Command::VALIDATE && npu && is_exactly_false(from_json))
        report.c_info_obj().patcher().remove_c_representation();
    report.c_info_obj().save_to_json(report.json_file);

    // Summary on the log.
    const int level = report.get_detailed_level();
    std::vector<std::string> log_list{"warnings"};
    if (cmd == Command::ANALYZE) {
        if (npu) {
            log_list.push_back("generation");
        } else {
            log_list.insert(log_list.end(), {"graph", "generation", "complexity"});
            if (verbosity > 1) log_list.push_back("c-graph");
        }
    } else if (cmd == Command::GENERATE) {
        log_list.insert(log_list.end(), {"generation", "gen_files"});
        if (!npu) {
            if (verbosity > 1) log_list.insert(log_list.end(), {"graph", "complexity"});
            if (verbosity > 2) log_list.push_back("c-graph");
        }
    } else if (cmd == Command::VALIDATE) {
        const bool per_layer = text_of(ctx.get_option("validate.details", json())) == "PER_LAYER_WITH_DATA";
        if ((verbosity > 1 || per_layer) && !npu && !option_truthy(from_json)) log_list.push_back("complexity");
        log_list.push_back("metrics");
    }
    LoggerWriter collector({}, 120, false, 1);
    report.print_sections(collector, log_list, level);
    {
        const std::string& text = collector.str();
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            _logger->info(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }

    // The text report file.
    if (!option_truthy(ctx.get_option("general.report", json()))) return AIPassOutcome::UNCHANGED;
    const std::filesystem::path folder(text_of(ctx.get_option("general.output_dir")));
    gu::create_directory(folder);
    const std::filesystem::path path =
        folder / report_file_name(text_of(ctx.get_option("general.name")), text_of(ctx.get_option("general.command")));
    _logger->info(fmt::format("\nCreating txt report file {}", path.string()));
    // Written as UTF-8 bytes whatever the platform's locale, as a whole once complete.
    std::ostringstream out(std::ios::binary);
    LoggerWriter writer(LoggerWriter::stream_write(out), 120, true, 0);
    writer.print(ctx.get_tool_desc());
    writer.prattr("Created date", gu::generate_timestamp());
    std::string params;
    for (std::size_t i = 1; i < ctx.cli_parameters.size(); ++i) params += (i > 1 ? " " : "") + ctx.cli_parameters[i];
    writer.prattr("Parameters", params);
    std::vector<std::string> file_list;
    if (option_truthy(from_json)) {
        file_list = {"execution", "validation", "metrics", "generation"};
    } else if (npu) {
        file_list = {"graph", "execution", "validation", "metrics", "generation"};
    } else {
        file_list = {"header", "graph", "c-graph", "execution", "validation", "metrics", "generation", "complexity"};
        if (cmd == Command::GENERATE || verbosity > 1) file_list.push_back("gen_files");
    }
    if (ood) file_list.push_back("ood");
    report.print_sections(writer, file_list, 2);
    gu::write_file_atomically(path, out.str());
    return AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
