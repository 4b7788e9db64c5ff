#include "passes/backend/reports/c_info_generator.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/report/report.hpp"
#include "core/logging.hpp"

namespace corvane {

AIPassOutcome CInfoGenerator::_exec() {
    Context& ctx = *_context;
    if (!_report) throw RuntimeError("no report: the deployment-info file has no name");
    const nlohmann::ordered_json folder = ctx.get_option("general.output_dir");
    gu::create_directory(folder.is_string() ? folder.get<std::string>() : folder.dump());
    nlohmann::ordered_json info = get_ir()->get_dict_c_info();
    _logger->info(fmt::format("\nCreating c (debug) info json file {}", _report->json_file));
    gu::save_to_json(info, _report->json_file, 2);
    _report->written_c_info(std::move(info));
    return ctx.error ? AIPassOutcome::FAILURE : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
