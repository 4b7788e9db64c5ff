#include "passes/unbuilt_pass.hpp"

#include <string>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/run_stops.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

// What the user asked for that an unbuilt pass serves, by the prefix of its class name: the stop
// names that, not a step inside the tool.
std::string unbuilt_feature(std::string_view class_name) {
    if (class_name.starts_with("Kwarn"))
        return "the NPU compiler flow (an NPU target such as pelmokinpu, or --qv-kwarn)";
    if (class_name.starts_with("Zaruzo")) return "code generation for the pelmozar MPU family";
    if (class_name.starts_with("QKeras")) return "the QKeras export";
    return fmt::format("the step {} of this run", class_name);
}

}  // namespace

AIPassOutcome UnbuiltPass::_exec() {
    if (_logger) _logger->debug(fmt::format("pass {} is not built", class_name_));
    throw OptionNotImplementedError(unbuilt_feature(class_name_));
}

}  // namespace corvane
