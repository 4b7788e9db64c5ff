#include "passes/backend/reports/summary_displayer.hpp"

#include "irs/base/context.hpp"
#include "irs/report/report.hpp"
#include "utilities/logger_writer.hpp"
#include "core/logging.hpp"

namespace corvane {

void SummaryDisplayer::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    AIPass::_initialize(ai_intermediate_representation);
    const std::optional<Command> cmd = _context->get_command();
    const auto v = _context->get_option("general.verbosity", 1);
    const long long verbosity = v.is_number() ? v.get<long long>() : 1;
    const auto d = _context->get_option("validate.details", nullptr);
    const bool validate_full = d.is_string() && d.get<std::string>() == "PER_LAYER_WITH_DATA";
    if (cmd == Command::ANALYZE) {
        _sec_desc.insert(_sec_desc.end(), {"header", "graph", "complexity"});
        if (verbosity > 1) _sec_desc.push_back("c-graph");
    } else if (cmd == Command::GENERATE) {
        _sec_desc.push_back("gen_files");
        if (verbosity > 1) _sec_desc.insert(_sec_desc.end(), {"header", "c-graph"});
    } else if (cmd == Command::VALIDATE) {
        if (verbosity > 1 || validate_full) _sec_desc.push_back("complexity");
    }
}

AIPassOutcome SummaryDisplayer::_exec() {
    if (_sec_desc.empty()) return AIPassOutcome::SUCCESS;
    LoggerWriter writer({}, 120, false, 1);
    _report->print_sections(writer, _sec_desc);
    _logger->info(writer.str());
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
