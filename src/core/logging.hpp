// Named loggers for every component of the tool, with one shared indenting formatter.
//
// Every logger configured through `get_logger` prints each accepted record as one line on
// standard output, through the progress bar's line writer (so a running bar is not broken).
// Messages that begin with "-->" open an indentation step, "<--" close one and "---" print a
// single message one step deeper; all configured loggers share the one indentation level.
// Callers format their message (fmt::format) before handing it to a logger.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

enum class LogLevel : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "NOTSET" (or "Level N").
std::string level_name(LogLevel level);

// One format description: a %-style record format and an optional strftime date format.
struct LogFormatDesc {
    std::string format;
    std::string datefmt;
};

// The two format descriptions of the module. No logger applies them by default: log lines carry
// the message alone. "c" is the developer format (time, level, file:line, message).
struct LogFormats {
    LogFormatDesc simple{"%(message)s", ""};
    LogFormatDesc c{"[%(asctime)s %(levelname)s %(filename)s:%(lineno)d] %(message)s", "%H:%M:%S"};
};
extern const LogFormats LOG_FORMAT;
extern const LogFormatDesc& DEFAULT_LOG_FORMAT;  // LOG_FORMAT.simple itself

struct LogRecord {
    std::string name;          // logger name
    LogLevel level = LogLevel::INFO;
    std::string msg;           // the message (a formatter may replace it)
    std::string exc_text;      // optional exception or stack text
    std::string pathname;      // source file as compiled
    std::string filename;      // its base name
    std::string func_name;
    int lineno = 0;
    std::chrono::system_clock::time_point created = std::chrono::system_clock::now();
};

// Formatter base: applies a %-style format ("%(message)s" by default) to a record, then adds
// the exception text on the following lines.
class Formatter {
public:
    explicit Formatter(std::string fmt = "%(message)s", std::string datefmt = {});
    explicit Formatter(const LogFormatDesc& desc) : Formatter(desc.format, desc.datefmt) {}
    virtual ~Formatter() = default;
    virtual std::string format(LogRecord& record) const;
    // The record's time as text: `datefmt` through strftime, else "YYYY-mm-dd HH:MM:SS,mmm".
    std::string format_time(const LogRecord& record) const;
    const std::string& fmt() const { return fmt_; }
    const std::string& datefmt() const { return datefmt_; }

private:
    std::string fmt_;
    std::string datefmt_;
};

// The tool's indenting formatter. `indentation_level` is one process-wide value (in spaces,
// steps of 3, may go negative) shared by every instance.
class LoggerFormatter : public Formatter {
public:
    static constexpr int kIndentStep = 3;
    static inline int indentation_level = 0;
    // Sets the shared indentation back to 0 for everybody.
    static void reset() { indentation_level = 0; }

    LoggerFormatter() = default;
    // The record's text, indented, ending with one line break; empty when nothing is to print.
    std::string format(LogRecord& record) const override;
};

class Handler {
public:
    virtual ~Handler() = default;
    virtual void emit(LogRecord& record) = 0;
    virtual void flush() {}
    // Reports a record whose emission failed (diagnostic on standard error); the program goes on.
    virtual void handleError(const LogRecord& record, std::string_view reason);
    void setFormatter(std::shared_ptr<Formatter> formatter) { formatter_ = std::move(formatter); }
    const std::shared_ptr<Formatter>& formatter() const { return formatter_; }
    std::string format(LogRecord& record) const;
    LogLevel level = LogLevel::NOTSET;

protected:
    std::shared_ptr<Formatter> formatter_;
};

// Writes each formatted record and `terminator` to a stream (standard error by default).
class StreamHandler : public Handler {
public:
    explicit StreamHandler(std::ostream* stream = nullptr);
    void emit(LogRecord& record) override;
    void flush() override;
    std::ostream& stream() const { return *stream_; }
    std::string terminator = "\n";

protected:
    std::ostream* stream_;
};

// The tool's handler: writes every non-empty record, right-trimmed, through the progress
// bar's line writer (which adds the line end). Its own stream (standard output by default)
// only serves for flushing.
class TqdmLoggingHandler : public StreamHandler {
public:
    explicit TqdmLoggingHandler(std::ostream* stream = nullptr);
    void emit(LogRecord& record) override;
};

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& name() const { return name_; }

    void debug(std::string_view msg, std::source_location loc = std::source_location::current());
    void info(std::string_view msg, std::source_location loc = std::source_location::current());
    void warning(std::string_view msg, std::source_location loc = std::source_location::current());
    void error(std::string_view msg, std::source_location loc = std::source_location::current());
    void critical(std::string_view msg, std::source_location loc = std::source_location::current());
    // A record with optional exception text on the lines after the message.
    void log(LogLevel level, std::string_view msg, std::string_view exc_text = {},
             std::source_location loc = std::source_location::current());

    bool is_enabled_for(LogLevel level) const;
    // The logger's own threshold (NOTSET: taken from the nearest ancestor that has one).
    void setLevel(LogLevel level) { level_ = level; }
    LogLevel level() const { return level_; }
    LogLevel getEffectiveLevel() const;

    std::vector<std::shared_ptr<Handler>>& handlers() { return handlers_; }
    void addHandler(std::shared_ptr<Handler> handler) { handlers_.push_back(std::move(handler)); }
    bool propagate = true;
    // A silent logger drops every record (the "_DummyLogger_" one).
    bool silent = false;
    Logger* parent() const { return parent_; }

private:
    friend class LoggerRegistry;
    void handle(LogRecord& record);

    std::string name_;
    LogLevel level_ = LogLevel::NOTSET;
    std::vector<std::shared_ptr<Handler>> handlers_;
    Logger* parent_ = nullptr;
};

inline constexpr std::string_view DUMMY_LOGGER_NAME = "_DummyLogger_";

// Configures and returns the logger of `name`: threshold DEBUG when `debug`, else INFO when
// `verbosity` is non-zero, else WARNING; exactly one TqdmLoggingHandler with a new
// LoggerFormatter; no propagation to ancestors. A repeated call replaces the configuration.
Logger& get_logger(std::string_view name, bool debug = false, int verbosity = 1);
// The logger given when no name is given: "_DummyLogger_", left unconfigured (silent).
Logger& get_logger();
// The registry's logger of `name` without configuring it ("" or "root": the root logger).
Logger& get_registered_logger(std::string_view name);
Logger& get_root_logger();

// Number of characters (Unicode code points) of a UTF-8 text: widths in tables and report
// lines count characters, not bytes.
std::size_t char_count(std::string_view text);

}  // namespace corvane
