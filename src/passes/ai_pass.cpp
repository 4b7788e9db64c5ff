#include "passes/ai_pass.hpp"

#include <cstdio>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

// "general.verbosity" as the logger factory takes it: an unset value counts as 0.
int verbosity_of(const Context& context) {
    const OptionValue v = context.get_option("general.verbosity", OptionValue());
    if (v.is_number_integer()) return v.get<int>();
    if (v.is_number()) return static_cast<int>(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    return 0;
}

void flush_stdout() {
    std::cout.flush();
    std::fflush(stdout);
}

}  // namespace

AIPass::AIPass(AIPassType this_type) : _id(++id_counter_), _type(this_type) {}

void AIPass::clear() {
    id_counter_ = 0;
    _already_instantiated = AIEnumSet<AIPassType>{};
}

void AIPass::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    if (_is_singleton() && _already_instantiated.contains(_type))
        throw RuntimeError(fmt::format("{} already instantiated", _type));
    _already_instantiated.insert(_type);
    _ai_intermediate_representation = &ai_intermediate_representation;
    _context = &ai_intermediate_representation.get_context();
    _input_output = ai_intermediate_representation.get_input_output();
    _network = ai_intermediate_representation.get_network();
    _report = ai_intermediate_representation.get_report();
    _solution = ai_intermediate_representation.get_solution();
    _custom_layers_info = ai_intermediate_representation.get_custom_layers_info();
}

void AIPass::_set_logger(Logger* logger) {
    if (_network != nullptr && network_logger_setter_ != nullptr) network_logger_setter_(*_network, logger);
}

void AIPass::initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    const Context& context = ai_intermediate_representation.get_context();
    const std::string name = to_string(_type);
    const bool debug = context.debug(name);
    _logger = &corvane::get_logger(name, debug, verbosity_of(context));
    _logger->debug(fmt::format("-->Starting pass initialization {}", get_identifier()));
    _initialize(ai_intermediate_representation);
    _logger->debug(fmt::format("<--Ended pass initialization {}", get_identifier()));
}

bool AIPass::has_to_be_executed() { return _has_to_be_executed(); }

AIPassOutcome AIPass::exec() {
    if (_already_executed)
        throw AssertionError(fmt::format("Pass {} has already been executed", get_identifier()));
    _set_logger(_logger);
    flush_stdout();
    const AIPassOutcome outcome = _exec();
    // The container's state after the pass, for whoever debugs this pass kind.
    if (_ai_intermediate_representation != nullptr && _logger != nullptr &&
        _logger->is_enabled_for(LogLevel::DEBUG)) {
        // A debugging aid: a dump the container cannot make yet must not fail the pass.
        try {
            _logger->debug(_ai_intermediate_representation->dump());
        } catch (const NotImplementedError& e) {
            _logger->debug(fmt::format("no dump of the representation: {}", e.message()));
        }
    }
    _set_logger(nullptr);
    _already_executed = true;
    flush_stdout();
    return outcome;
}

std::string AIPass::get_identifier() const { return fmt::format("type({}) id({})", _type, _id); }

}  // namespace corvane
