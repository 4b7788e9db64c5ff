/*
 * Turns a logged message into console text. A Logger drops what its effective level or its silent
 * flag rejects, builds a LogRecord and hands copies to the handlers found on the way up its
 * parents; a handler formats its copy and writes it. LoggerRegistry owns the loggers by name and
 * keeps their parent links current. The indentation level is shared state that changes while
 * records are formatted, so the order of messages matters, and a marker dropped by a threshold
 * does not move it.
 */
#include "core/logging.hpp"

#include <cstdio>
#include <ctime>
#include <iostream>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/line_writer.hpp"

namespace corvane {

const LogFormats LOG_FORMAT{};
const LogFormatDesc& DEFAULT_LOG_FORMAT = LOG_FORMAT.simple;

std::string level_name(LogLevel level) {
    switch (level) {
        case LogLevel::NOTSET: return "NOTSET";
        case LogLevel::DEBUG: return "DEBUG";
        case LogLevel::INFO: return "INFO";
        case LogLevel::WARNING: return "WARNING";
        case LogLevel::ERROR: return "ERROR";
        case LogLevel::CRITICAL: return "CRITICAL";
    }
    return fmt::format("Level {}", static_cast<int>(level));
}

// Bytes of the form 10xxxxxx continue a code point and are skipped: "é" is 0xC3 0xA9, and only
// 0xC3 counts, giving 1.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;  // count every byte that starts a code point
    return n;
}

namespace {

// The shared indentation can fall below zero after unmatched closing markers; a negative count
// gives no spaces instead of a huge size_t length.
std::string spaces(int n) { return n > 0 ? std::string(static_cast<std::size_t>(n), ' ') : std::string(); }

bool logging_starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The search resumes behind each hit, so inserted text is not searched again and "\n" can be
// replaced by "\n" plus spaces. `from` must not be empty, or pos would stop advancing.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const auto hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

// ---------------------------------------------------------------- Formatter

Formatter::Formatter(std::string fmt, std::string datefmt)
    : fmt_(fmt.empty() ? std::string("%(message)s") : std::move(fmt)), datefmt_(std::move(datefmt)) {}

std::string Formatter::format_time(const LogRecord& record) const {
    const auto t = std::chrono::system_clock::to_time_t(record.created);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[128];
    if (!datefmt_.empty()) {
        const auto len = std::strftime(buf, sizeof buf, datefmt_.c_str(), &tm);
        return std::string(buf, len);
    }
    const auto len = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    // The milliseconds since the epoch modulo 1000 are the fraction that strftime cannot print:
    // 5042 ms gives ",042".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        record.created.time_since_epoch()).count() % 1000;
    return fmt::format("{},{:03d}", std::string_view(buf, len), ms);
}

std::string Formatter::format(LogRecord& record) const {
    // %-style substitution of the record attributes the tool's formats use.
    std::string out;
    // One pass over the format: "%%" gives one percent sign, a known "%(key)s" or "%(key)d" gives
    // the attribute, and what matches neither, such as an unknown key, is copied character by
    // character.
    const std::string_view f = fmt_;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == '(') {
            const auto close = f.find(')', i + 2);
            if (close != std::string_view::npos && close + 1 < f.size()) {
                const auto key = f.substr(i + 2, close - i - 2);
                const char conv = f[close + 1];
                std::string value;
                bool known = true;
                if (key == "message") value = record.msg;
                else if (key == "name") value = record.name;
                else if (key == "levelname") value = level_name(record.level);
                else if (key == "levelno") value = std::to_string(static_cast<int>(record.level));
                else if (key == "asctime") value = format_time(record);
                else if (key == "filename") value = record.filename;
                else if (key == "pathname") value = record.pathname;
                else if (key == "funcName") value = record.func_name;
                else if (key == "lineno") value = std::to_string(record.lineno);
                else known = false;
                if (known && (conv == 's' || conv == 'd')) {
                    out += value;
                    // Leaves i on the conversion character; the loop's own ++i steps past it. For
                    // "%(lineno)d" at 0, close is 8 and scanning goes on at 10.
                    i = close + 1;
                    continue;
                }
            }
        }
        out.push_back(f[i]);
    }
    if (!record.exc_text.empty()) {
        if (!out.empty() && out.back() != '\n') out.push_back('\n');
        out += record.exc_text;
    }
    return out;
}

// ---------------------------------------------------------------- LoggerFormatter

std::string LoggerFormatter::format(LogRecord& record) const {
    // Changing the shared level is a side effect of formatting, so a record should pass through
    // just one LoggerFormatter; a second handler with one would apply the same marker twice. From
    // level 0, "-->Load" prints "Load", "item" then prints behind 3 spaces, and "<--done" prints
    // "done" at 0 again.
    const std::string& t = record.msg;
    if (t.empty()) return {};
    int& level = indentation_level;
    std::string new_msg;
    if (logging_starts_with(t, "-->")) {
        if (t == "-->") {
            level += kIndentStep;
            return {};
        }
        new_msg = spaces(level) + t.substr(3);
        level += kIndentStep;
    } else if (logging_starts_with(t, "---")) {
        new_msg = spaces(level + kIndentStep) + t.substr(3);
    } else if (t == "<--") {
        level -= kIndentStep;
        return {};
    } else if (logging_starts_with(t, "<--")) {
        level -= kIndentStep;
        new_msg = spaces(level) + t.substr(3);
    } else {
        new_msg = spaces(level) + t;
    }
    record.msg = std::move(new_msg);
    std::string text = Formatter::format(record);
    // Continuation lines, exception text included, get the level as it stands after the marker:
    // "-->a\nb" from level 0 gives "a" and then "b" behind 3 spaces. The final line break is added
    // afterwards so that no spaces trail it.
    text = replace_all(text, "\n", "\n" + spaces(level));
    text.push_back('\n');
    return text;
}

// ---------------------------------------------------------------- handlers

void Handler::handleError(const LogRecord& record, std::string_view reason) {
    std::cerr << "--- Logging error ---\n"
              << reason << "\n"
              << "Message: " << record.msg << "\n"
              << "Logged from file " << record.filename << ", line " << record.lineno << "\n";
}

std::string Handler::format(LogRecord& record) const {
    if (formatter_) return formatter_->format(record);
    static const Formatter default_formatter;
    return default_formatter.format(record);
}

// The stream is borrowed, so it must outlive the handler; the fallback to std::cerr means stream_
// is not null after construction.
StreamHandler::StreamHandler(std::ostream* stream) : stream_(stream ? stream : &std::cerr) {}

void StreamHandler::emit(LogRecord& record) {
    try {
        *stream_ << format(record) << terminator;
        flush();
    } catch (const KeyboardInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        handleError(record, e.what());
    }
}

void StreamHandler::flush() { stream_->flush(); }

TqdmLoggingHandler::TqdmLoggingHandler(std::ostream* stream)
    : StreamHandler(stream ? stream : &std::cout) {}

void TqdmLoggingHandler::emit(LogRecord& record) {
    try {
        // Formatting comes before the empty test because it also moves the indentation: a bare
        // marker has its effect here and prints nothing.
        std::string text = format(record);
        if (text.empty()) return;
        const auto last = text.find_last_not_of(" \t\n\r\f\v");
        // Cuts the formatter's line break, as the line writer adds its own; leading indentation
        // stays. Text of whitespace alone is cut to nothing and still written as a blank line.
        text.erase(last == std::string::npos ? 0 : last + 1);
        line_writer().write(text);
        flush();
    } catch (const KeyboardInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        handleError(record, e.what());
    }
}

// ---------------------------------------------------------------- registry

class LoggerRegistry {
public:
    static LoggerRegistry& instance() {
        static LoggerRegistry registry;
        return registry;
    }

    Logger& root() { return *root_; }

    Logger& get(std::string_view name) {
        if (name.empty() || name == "root") return *root_;
        const std::string key(name);
        auto it = loggers_.find(key);
        if (it != loggers_.end()) return *it->second;
        auto& slot = loggers_[key];
        slot = std::make_unique<Logger>(key);
        // The slot has to be filled first, since fix_parents dereferences every entry.
        fix_parents();
        return *slot;
    }

private:
    LoggerRegistry() : root_(std::make_unique<Logger>("root")) { root_->setLevel(LogLevel::WARNING); }

    // Dotted names form a hierarchy: each logger's parent is its nearest registered ancestor.
    void fix_parents() {
        // Every logger is relinked, because a new name may come between existing ones: "a.b.c"
        // hangs under root until "a" is registered; then the search tries "a.b", finds nothing,
        // and stops at "a".
        for (auto& [name, logger] : loggers_) {
            Logger* parent = root_.get();
            std::string_view n = name;
            while (true) {
                const auto dot = n.rfind('.');
                if (dot == std::string_view::npos) break;
                n = n.substr(0, dot);
                auto it = loggers_.find(std::string(n));
                if (it != loggers_.end()) {
                    parent = it->second.get();
                    break;
                }
            }
            logger->parent_ = parent;
        }
    }

    std::unique_ptr<Logger> root_;
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers_;
};

Logger& get_registered_logger(std::string_view name) { return LoggerRegistry::instance().get(name); }
Logger& get_root_logger() { return LoggerRegistry::instance().root(); }

Logger& get_logger() {
    Logger& dummy = get_registered_logger(DUMMY_LOGGER_NAME);
    // Set on every call, so this logger goes silent again even after it was configured through the
    // other overload.
    dummy.silent = true;
    return dummy;
}

Logger& get_logger(std::string_view name, bool debug, int verbosity) {
    Logger& logger = get_registered_logger(name);
    logger.silent = false;  // configured by name: prints, even under the dummy logger's name
    logger.setLevel(debug ? LogLevel::DEBUG : verbosity != 0 ? LogLevel::INFO : LogLevel::WARNING);
    auto formatter = std::make_shared<LoggerFormatter>();
    // Without this, a repeated call would add another handler and print each record twice.
    logger.handlers().clear();
    auto handler = std::make_shared<TqdmLoggingHandler>();
    handler->setFormatter(std::move(formatter));
    handler->terminator = "";
    logger.addHandler(std::move(handler));
    // Records stop here, so handlers on the root logger do not print them a second time.
    logger.propagate = false;
    return logger;
}

// ---------------------------------------------------------------- Logger

LogLevel Logger::getEffectiveLevel() const {
    // Follows parent links whatever `propagate` says, so a logger that keeps its records to itself
    // still inherits a level.
    for (const Logger* l = this; l; l = l->parent_)
        if (l->level_ != LogLevel::NOTSET) return l->level_;
    return LogLevel::NOTSET;
}

bool Logger::is_enabled_for(LogLevel level) const {
    return !silent && static_cast<int>(level) >= static_cast<int>(getEffectiveLevel());
}

void Logger::log(LogLevel level, std::string_view msg, std::string_view exc_text,
                 std::source_location loc) {
    if (!is_enabled_for(level)) return;
    LogRecord record;
    record.name = name_;
    record.level = level;
    record.msg = std::string(msg);
    record.exc_text = std::string(exc_text);
    record.pathname = loc.file_name();
    const auto slash = record.pathname.find_last_of("/\\");
    record.filename = slash == std::string::npos ? record.pathname : record.pathname.substr(slash + 1);
    record.func_name = loc.function_name();
    record.lineno = static_cast<int>(loc.line());
    handle(record);
}

void Logger::handle(LogRecord& record) {
    // `found` means that a handler exists, not that one wrote: a handler whose level rejects the
    // record still suppresses the standard error fallback.
    bool found = false;
    for (Logger* l = this; l; l = l->propagate ? l->parent_ : nullptr) {
        for (const auto& h : l->handlers_) {
            found = true;
            if (static_cast<int>(record.level) < static_cast<int>(h->level)) continue;
            // Each handler sees the record as logged: a formatter may rewrite the copy it gets.
            LogRecord copy = record;
            h->emit(copy);
        }
        if (!l->propagate) break;
    }
    if (!found && static_cast<int>(record.level) >= static_cast<int>(LogLevel::WARNING)) {
        // Nobody listens: warnings and errors still reach standard error, message alone.
        std::string text = record.msg;
        if (!record.exc_text.empty()) text += "\n" + record.exc_text;
        std::cerr << text << '\n';
    }
}

// Passing loc on keeps the caller's position; without it log() would record the line of this
// wrapper.
void Logger::debug(std::string_view msg, std::source_location loc) { log(LogLevel::DEBUG, msg, {}, loc); }
void Logger::info(std::string_view msg, std::source_location loc) { log(LogLevel::INFO, msg, {}, loc); }
void Logger::warning(std::string_view msg, std::source_location loc) { log(LogLevel::WARNING, msg, {}, loc); }
void Logger::error(std::string_view msg, std::source_location loc) { log(LogLevel::ERROR, msg, {}, loc); }
void Logger::critical(std::string_view msg, std::source_location loc) { log(LogLevel::CRITICAL, msg, {}, loc); }

}  // namespace corvane
