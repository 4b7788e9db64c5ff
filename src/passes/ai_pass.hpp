// Base of every pass: its kind, its number and identifier, its logger, the cached parts of the
// run container, and the initialise / decide / execute protocol.
//
// A pass kind is initialised at most once per run unless its class overrides `_is_singleton`,
// and a pass object executes at most once. The class-wide counter and set of initialised kinds
// are shared by every pass class and reset by `clear`.
#pragma once

#include <cstddef>
#include <string>

#include "core/ai_enum.hpp"
#include "passes/ai_pass_type.hpp"

namespace corvane {

class AIIntermediateRepresentation;
class Context;
class AINetwork;
class InputOutput;
class Report;
class Solution;
class CustomLayersInformation;
class Logger;

class AIPass {
public:
    virtual ~AIPass() = default;
    AIPass(const AIPass&) = delete;
    AIPass& operator=(const AIPass&) = delete;

    // Resets the class-wide counter and the set of initialised kinds.
    static void clear();

    // Builds the pass logger (named after the kind) and calls `_initialize`, bracketed by two
    // debug lines that open and close one indentation step.
    void initialize(AIIntermediateRepresentation& ai_intermediate_representation);
    // What `_has_to_be_executed` gives; logs nothing.
    bool has_to_be_executed();
    // Runs `_exec` once; AssertionError on a second run.
    AIPassOutcome exec();
    // Drops what the pass kept only for its own work, once a pass list has run it (a caller that
    // runs the pass itself can still read that after `exec`). Nothing by default.
    virtual void release_working_state() {}

    // "type(<kind>) id(<number>)".
    std::string get_identifier() const;
    AIPassType get_type() const { return _type; }
    std::size_t get_id() const { return _id; }
    AIIntermediateRepresentation* get_ir() const { return _ai_intermediate_representation; }
    Logger* get_logger() const { return _logger; }

    // The class-wide state, for inspection.
    static std::size_t id_counter() { return id_counter_; }
    static bool is_already_instantiated(AIPassType kind) { return _already_instantiated.contains(kind); }

    // Hands a logger to a network and everything in it (null: their silent logger). The network
    // module installs it; until then networks keep their own logger.
    using NetworkLoggerSetter = void (*)(AINetwork& network, Logger* logger);
    static void set_network_logger_setter(NetworkLoggerSetter setter) { network_logger_setter_ = setter; }

protected:
    explicit AIPass(AIPassType this_type);

    // Whether the kind may be initialised only once per run.
    virtual bool _is_singleton() const { return true; }
    // Hooks. A pass class must write `_exec` (its base body gives outcome UNCHANGED to an
    // override that calls it); `_initialize` defaults to the singleton check and the caching of
    // the representation's parts (an override calls it first), `_has_to_be_executed` to "runs".
    virtual void _initialize(AIIntermediateRepresentation& ai_intermediate_representation);
    virtual AIPassOutcome _exec() = 0;
    virtual bool _has_to_be_executed() { return true; }

    // Hands `logger` to the cached network (nothing without a network).
    void _set_logger(Logger* logger = nullptr);

    std::size_t _id;
    AIPassType _type;
    Logger* _logger = nullptr;
    bool _already_executed = false;
    AIIntermediateRepresentation* _ai_intermediate_representation = nullptr;
    Context* _context = nullptr;
    AINetwork* _network = nullptr;
    Solution* _solution = nullptr;
    Report* _report = nullptr;
    InputOutput* _input_output = nullptr;
    CustomLayersInformation* _custom_layers_info = nullptr;

private:
    static inline std::size_t id_counter_ = 0;
    static inline AIEnumSet<AIPassType> _already_instantiated{};
    static inline NetworkLoggerSetter network_logger_setter_ = nullptr;
};

// Base body of `_exec`, for an override that keeps the default outcome (`_initialize`: ai_pass.cpp).
inline AIPassOutcome AIPass::_exec() { return AIPassOutcome::UNCHANGED; }

}  // namespace corvane
