// The pass factory base: turns a list of pass classes into pass objects (`build_passes`) and
// runs them one after the other over the run container (`exec`, the pass loop) with progress
// bar, optional timing, failure hint and summary.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ai_enum.hpp"
#include "passes/pass_registry.hpp"

namespace corvane {

class AIIntermediateRepresentation;
class Context;
class Logger;

#define CORVANE_AI_PASS_FACTORY_TYPE_MEMBERS(X) X(BACKEND) X(FRONTEND) X(MIDDLEEND) X(QVM_AI)
CORVANE_AI_ENUM(AIPassFactoryType, CORVANE_AI_PASS_FACTORY_TYPE_MEMBERS);

using PassObjects = std::vector<std::unique_ptr<AIPass>>;

// Identifiers of the passes that ran and of those that declined, each in loop order.
struct PassLoopResult {
    std::vector<std::string> executed;
    std::vector<std::string> skipped;
};

class AIPassFactory {
public:
    // The logger is named after the factory's class, with the context's debug answer for that
    // name. The kind is not kept.
    AIPassFactory(const Context& context, AIPassFactoryType this_type,
                  std::string_view class_name = "AIPassFactory");
    virtual ~AIPassFactory() = default;

    PassObjects build_passes(const PassList& taletin_classes);
    PassLoopResult exec(PassObjects& taletin_objs,
                        AIIntermediateRepresentation& ai_intermediate_representation);

    Logger& logger() const { return *_logger; }

protected:
    Logger* _logger;
};

class AIPassFactoryBackend : public AIPassFactory {
public:
    explicit AIPassFactoryBackend(const Context& context)
        : AIPassFactory(context, AIPassFactoryType::BACKEND, "AIPassFactoryBackend") {}
};

// Writer of the terminal progress bar: a stream opened for writing on a terminal descriptor,
// flushed after every write. Owns the descriptor.
class TerminalWriter {
public:
    explicit TerminalWriter(int fd);
    ~TerminalWriter();
    TerminalWriter(const TerminalWriter&) = delete;
    TerminalWriter& operator=(const TerminalWriter&) = delete;

    void write(std::string_view message);
    void flush();
    int fd() const { return fd_; }

private:
    int fd_;
    std::FILE* file_;
};

// Which progress bar the loop shows over `pass_count` passes: none, the console bar on standard
// output, or the terminal bar (asked for by "general.progress_bar", drawn on the controlling
// terminal where the system allows it).
enum class PassBarPath { PLAIN, CONSOLE, TERMINAL };
PassBarPath pass_bar_path(const Context& context, std::size_t pass_count);

// "Pass execution time" text: seconds rounded to three decimals, shortest form with at least
// one digit after the point ("0.123", "1.5", "2.0").
std::string execution_time_text(double seconds);

}  // namespace corvane
