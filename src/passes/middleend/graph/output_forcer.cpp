#include "passes/middleend/graph/output_forcer.hpp"

#include "irs/base/context.hpp"
#include "irs/base/exceptions.hpp"

namespace corvane {

bool OutputForcer::_has_to_be_executed() { return option_truthy(_context->get_option("generate.outputs_type", OptionValue())); }

AIPassOutcome OutputForcer::_exec() { throw NotImplementedError("pass OutputForcer"); }

}  // namespace corvane
