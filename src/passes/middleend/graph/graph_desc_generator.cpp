#include "passes/middleend/graph/graph_desc_generator.hpp"

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/report/report.hpp"
#include "core/logging.hpp"

namespace corvane {

AIPassOutcome GraphDescGenerator::_exec() {
    _report->build(*_ai_intermediate_representation);
    _logger->debug("Model description built");
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
