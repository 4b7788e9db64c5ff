#include "utilities/logger_writer.hpp"

#include <cmath>
#include <ostream>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"

namespace corvane {

Cell::Cell(double v) {
    if (std::isnan(v)) {
        text = "nan";
    } else if (std::isinf(v)) {
        text = v > 0 ? "inf" : "-inf";
    } else {
        text = fmt::format("{}", v);
        if (text.find_first_of(".en") == std::string::npos) text += ".0";
    }
}

std::string utf8_prefix(std::string_view text, std::size_t chars) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == chars) return std::string(text.substr(0, i));
            ++count;
        }
    }
    return std::string(text);
}

std::string utf8_drop_last(std::string_view text) {
    if (text.empty()) return {};
    std::size_t i = text.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    return std::string(text.substr(0, i));
}

std::string repeat_text(std::string_view text, long long n) {
    std::string out;
    for (long long i = 0; i < n; ++i) out.append(text);
    return out;
}

std::string _attr_to_str(const Cell& attr_desc, const Cell& attr_val, int indent) {
    const long long post = 21 - static_cast<long long>(char_count(attr_desc.text)) - indent;
    const char* sep = attr_desc.text.empty() ? "   " : " : ";
    return repeat_text(" ", indent) + attr_desc.text + repeat_text(" ", post) + sep + attr_val.text;
}

std::string h_bar_to_str(double val, double loc_max, double glob_max, int m_size) {
    const double ratio = loc_max != 0 ? val / loc_max : 0.0;
    const auto nb = static_cast<long long>(std::trunc(ratio * m_size));
    const std::string bar = "|" + repeat_text("|", nb) + repeat_text(" ", m_size - nb);
    const double pct = (val != 0 && glob_max != 0) ? val * 100 / glob_max : 0.0;
    return bar + fmt::format("{:>7}", fmt::format("{:.1f}%", pct));
}

LoggerWriter::LoggerWriter(WriteFn write_fn, int length, bool eol, int indent)
    : l_(length), indent_(indent), eol_(eol) {
    if (write_fn) {
        w_ = [this, fn = std::move(write_fn)](std::string_view s) {
            if (eol_) fn(std::string(s) + "\n");
            else fn(s);
        };
    }
}

LoggerWriter::WriteFn LoggerWriter::logger_info(Logger& logger) {
    return [&logger](std::string_view s) { logger.info(s); };
}

LoggerWriter::WriteFn LoggerWriter::stream_write(std::ostream& out) {
    return [&out](std::string_view s) {
        out << s;
        if (!out) throw OSError("cannot write the report text");
    };
}

void LoggerWriter::emit_line(
const std::string& line, std::string_view end) {
    // The write function comes first: when it fails, the buffer does not get the line.
    if (w_) w_(line);
    str_ += line;
    str_ += end;
}

void LoggerWriter::print(const Cell& _str, std::optional<int> indent, std::string_view end) {
    std::string text = _str.text;
    const int ind = _adjust_indent(indent);
    const bool bk_line = !text.empty() && text.front() == '\n';
    if (bk_line) text.erase(0, 1);
    const std::string line = repeat_text(" ", ind) + text;
    if (w_) {
        if (bk_line) w_("\n");
        w_(line);
    }
    if (bk_line) str_ += end;
    str_ += line;
    str_ += end;
}

void LoggerWriter::h1(const Cell& _str, std::optional<int> indent) {
    print(" ", indent);
    print(_str, indent);
}

void LoggerWriter::prattr(const Cell& _str, const Cell& _val, std::optional<int> indent,
                          std::string_view end) {
    emit_line(_attr_to_str(_str, _val, _adjust_indent(indent)), end);
}

void LoggerWriter::psep(std::string_view sep, std::optional<int> indent, std::optional<int> length,
                        std::string_view end) {
    if (char_count(sep) != 1)
        throw ValueError(fmt::format("The separator must be a single character, not \"{}\"", sep));
    const int len = length ? *length : l_;
    emit_line(repeat_text(" ", _adjust_indent(indent)) + repeat_text(sep, len), end);
}

void LoggerWriter::append(const Cell& _str, std::string_view end) {
    emit_line(repeat_text(" ", indent_) + _str.text, end);
}

void LoggerWriter::prow(const std::vector<Cell>& fields, const std::vector<int>& sizes,
                        std::optional<int> indent, std::string_view end) {
    const int ind = _adjust_indent(indent);
    if (sizes.size() < fields.size()) return;
    std::string line;
    long long p = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        p += sizes[i];
        if (i > 0) line = utf8_drop_last(line) + " ";
        line += fields[i].text;
        line = utf8_prefix(line, p > 0 ? static_cast<std::size_t>(p) : 0);
        line += repeat_text(" ", p - static_cast<long long>(char_count(line)));
    }
    line = utf8_drop_last(line);
    emit_line(repeat_text(" ", ind) + line, end);
}

}  // namespace corvane
