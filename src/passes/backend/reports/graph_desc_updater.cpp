#include "passes/backend/reports/graph_desc_updater.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "irs/report/report.hpp"
#include "core/logging.hpp"

namespace corvane {

bool GraphDescUpdater::_skip(const std::string& reason) {
    _logger->debug(fmt::format("Skipped: {}", reason));
    return false;
}

bool GraphDescUpdater::_has_to_be_executed() {
    if (_report == nullptr) return _skip("the run has no report");
    if (_report->get_c_graph_store() == nullptr) return _skip("the model description was never built");
    if (!_report->has_c_info_obj() && !std::filesystem::exists(_report->json_file))
        return _skip(fmt::format("no C info was written ({})", _report->json_file));
    return true;
}

AIPassOutcome GraphDescUpdater::_exec() {
    _report->update();
    _logger->debug("Model description updated from the C info");
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
