#include "passes/ai_pass_factory.hpp"

#include "core/interrupt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "core/progress_bar.hpp"

namespace corvane {

namespace {

constexpr std::string_view kNoBar = "Progress bar not supported for current system";

bool verbosity_is_zero(const OptionValue& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>() == 0;
    if (v.is_number()) return v.get<double>() == 0.0;
    if (v.is_boolean()) return !v.get<bool>();
    return false;
}

bool execution_time_on(AIPass& pass) {
    AIIntermediateRepresentation* ir = pass.get_ir();
    return ir != nullptr && option_truthy(ir->get_context().get_option("general.execution_time", OptionValue()));
}

// `e` again with "<model file>: " before its text when it is exactly an InvalidModelError whose
// text names none of the run's input files (nothing when it names one, or outside a run).
std::optional<InvalidModelError> with_model_file(const InvalidModelError& e, const Context& context) {
    if (std::string_view(e.class_name()) != "InvalidModelError" || context.input_files.empty()) return std::nullopt;
    const std::string text = e.mess().value_or("");
    for (const std::string& file : context.input_files) {
        if (file.empty()) continue;
        const std::string base = std::filesystem::path(file).filename().string();
        if (text.find(file) != std::string::npos || (!base.empty() && text.find(base) != std::string::npos))
            return std::nullopt;
    }
    return InvalidModelError(fmt::format("{}: {}", context.input_files.front(), text));
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The bar the loop advances, with the terminal writer it may draw on.
struct LoopBar {
    std::unique_ptr<TerminalWriter> terminal;
    std::unique_ptr<ProgressBar> bar;
    void update() {
        if (bar) bar->update(1);
    }
    ~LoopBar() {
        if (bar) bar->close();
        bar.reset();
        terminal.reset();
    }
};

void terminal_bar(LoopBar& out, std::size_t total) {
    const bool out_tty = ::isatty(STDOUT_FILENO) != 0;
    const bool err_tty = ::isatty(STDERR_FILENO) != 0;
#if !defined(__linux__)
    (void)out_tty;
    (void)err_tty;
    get_root_logger().warning(kNoBar);
    return;
#else
    if (out_tty && err_tty) {
        get_root_logger().warning(kNoBar);
        return;
    }
    const char* name = ::ttyname(STDIN_FILENO);
    if (name == nullptr) {  // standard input is not a terminal
        get_root_logger().warning(kNoBar);
        return;
    }
    if (*name == '\0') {
        get_root_logger().warning(kNoBar);
        return;
    }
    const int fd = ::open(name, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        get_root_logger().warning(kNoBar);
        return;
    }
    try {
        out.terminal = std::make_unique<TerminalWriter>(fd);
    } catch (const OSError&) {
        get_root_logger().warning(kNoBar);
        return;
    }
    TerminalWriter* writer = out.terminal.get();
    ProgressBarOptions options;
    options.desc = "Passes execution";
    options.colour = "green";
    options.bar_chars = "░█";
    options.leave = false;
    out.bar = std::make_unique<ProgressBar>(
        total, options, [writer](std::string_view text) { writer->write(text); }, true);
#endif
}

// When an error leaves the loop, the levels that the loop and the failed pass opened would
// indent every later line of the run (the driver's error message among them): put the shared
// indentation back where the loop found it.
class IndentationGuard {
public:
    IndentationGuard() : level_(LoggerFormatter::indentation_level) {}
    ~IndentationGuard() {
        if (active_) LoggerFormatter::indentation_level = level_;
    }
    IndentationGuard(const IndentationGuard&) = delete;
    IndentationGuard& operator=(const IndentationGuard&) = delete;
    void dismiss() const { active_ = false; }

private:
    int level_;
    mutable bool active_ = true;
};

}  // namespace

AIPassFactory::AIPassFactory(const Context& context, AIPassFactoryType, std::string_view class_name)
    : _logger(&get_logger(class_name, context.debug(class_name))) {}

PassObjects AIPassFactory::build_passes(const PassList& taletin_classes) {
    _logger->debug(fmt::format("-->[AiPassFactory] building {} passes: {}", taletin_classes.size(),
                               pass_names_text(taletin_classes)));
    PassObjects objs;
    objs.reserve(taletin_classes.size());
    {
        const IndentationGuard guard;
        for (const PassClass* c : taletin_classes) objs.push_back(c->create());
        guard.dismiss();
    }
    _logger->debug(fmt::format("<--[AiPassFactory] instantiated {} passes", objs.size()));
    return objs;
}

PassLoopResult AIPassFactory::exec(PassObjects& taletin_objs,
                                   AIIntermediateRepresentation& ai_intermediate_representation) {
    const IndentationGuard guard;
    _logger->debug(fmt::format("-->Executing {:4d} passes", taletin_objs.size()));
    const Context& context = ai_intermediate_representation.get_context();
    PassLoopResult result;

    LoopBar bar;
    const PassBarPath path = pass_bar_path(context, taletin_objs.size());
    if (path == PassBarPath::TERMINAL) {
        terminal_bar(bar, taletin_objs.size());
    } else if (path == PassBarPath::CONSOLE) {
        ProgressBarOptions options;
        options.desc = "PASS";
        options.leave = false;
        bar.bar = std::make_unique<ProgressBar>(taletin_objs.size(), options, STDOUT_FILENO);
    }

    for (auto& pass_ptr : taletin_objs) {
        // A Ctrl-C stops the run between passes, not only after the command returns.
        check_interrupt();
        AIPass& pass = *pass_ptr;
        const int indentation = LoggerFormatter::indentation_level;
        pass.initialize(ai_intermediate_representation);
        const bool decision = pass.has_to_be_executed();
        const std::string id = pass.get_identifier();
        _logger->debug(fmt::format("Check if {} has to be executed: {}", id, decision ? "TRUE" : "FALSE"));
        if (decision) {
            result.executed.push_back(id);
            const std::size_t n = result.executed.size();
            _logger->debug(fmt::format("-->Executing pass #{:4d} {}", n, id));
            AIPassOutcome outcome;
            std::optional<double> started;
            std::optional<double> ended;
            try {
                if (execution_time_on(pass)) {
                    started = now_seconds();
                    outcome = pass.exec();
                    ended = now_seconds();
                } else {
                    outcome = pass.exec();
                }
            } catch (const KeyboardInterrupt&) {
                throw;
            } catch (const InvalidModelError& e) {
                _logger->debug(fmt::format("Error in execution of pass {}", id));
                // A layer or mapping check that finds the model at fault names the layer; the
                // user also needs the file, as the importers' own stops give it.
                if (auto named = with_model_file(e, context)) throw *named;
                throw;
            } catch (...) {
                _logger->debug(fmt::format("Error in execution of pass {}", id));
                _logger->debug(fmt::format("To increase its debug level: \"export _DEBUG_CLASSES={}\"",
                                           pass.get_type()));
                throw;
            }
            pass.release_working_state();
            _logger->debug(fmt::format("<--Executed pass #{:4d} {}: {}", n, id, outcome));
            // A pass that switched timing on itself was not timed: nothing to tell.
            if (execution_time_on(pass) && started && ended)
                _logger->debug(fmt::format("Pass execution time: {}s", execution_time_text(*ended - *started)));
        } else {
            _logger->debug(fmt::format("Skipped pass {}", id));
            result.skipped.push_back(id);
        }
        if (context.developer_mode && LoggerFormatter::indentation_level != indentation)
            throw AssertionError(fmt::format("{} increased the indentation of {}", id,
                                             LoggerFormatter::indentation_level - indentation));
        bar.update();
    }

    _logger->debug("-->[AiPassFactory] Summary:");
    _logger->debug(fmt::format("Executed {:4d} passes: {}", result.executed.size(), py_list_text(result.executed)));
    _logger->debug(fmt::format("Skipped  {:4d} passes: {}", result.skipped.size(), py_list_text(result.skipped)));
    _logger->debug("<--");
    _logger->debug("<--[AiPassFactory] Done.");
    guard.dismiss();
    return result;
}

PassBarPath pass_bar_path(const Context& context, std::size_t pass_count) {
    const bool no_console_bar = verbosity_is_zero(context.get_option("general.verbosity", OptionValue())) ||
                                option_truthy(context.get_option("general.quiet", false));
    if (option_truthy(context.get_option("general.progress_bar", OptionValue()))) return PassBarPath::TERMINAL;
    if (context.developer_mode || context.debug() || no_console_bar || pass_count == 1) return PassBarPath::PLAIN;
    return PassBarPath::CONSOLE;
}

TerminalWriter::TerminalWriter(int fd) : fd_(fd), file_(::fdopen(fd, "w")) {
    if (file_ == nullptr) {
        ::close(fd);
        throw OSError(fmt::format("cannot open a stream on descriptor {}", fd));
    }
}

TerminalWriter::~TerminalWriter() {
    if (file_ != nullptr) std::fclose(file_);
}

void TerminalWriter::write(std::string_view message) {
    std::fwrite(message.data(), 1, message.size(), file_);
    std::fflush(file_);
}

void TerminalWriter::flush() { std::fflush(file_); }

std::string execution_time_text(double seconds) {
    const double rounded = std::round(seconds * 1000.0) / 1000.0;
    std::string text = fmt::format("{}", rounded);
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

}  // namespace corvane
