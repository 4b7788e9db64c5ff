#include "passes/unbuilt_pass.hpp"

#include <fmt/format.h>

#include "irs/base/exceptions.hpp"

namespace corvane {

AIPassOutcome UnbuiltPass::_exec() { throw NotImplementedError(fmt::format("pass {}", class_name_)); }

}  // namespace corvane
