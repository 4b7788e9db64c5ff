#include "utilities/table_writer.hpp"

#include <algorithm>

#include "core/exceptions.hpp"
#include "core/logging.hpp"

namespace corvane {

TableWriter::TableWriter(int indent, std::string csep)
    : indent_(std::max(indent, 0)), csep_(std::move(csep)) {}

TableWriter::Row TableWriter::_update_sizes(const std::vector<Cell>& items) {
    if (sizes_.empty()) {
        for (const auto& c : items) sizes_.push_back(static_cast<int>(char_count(c.text)) + N_SPACE);
        return items;
    }
    if (items.size() > sizes_.size()) throw ValueError("Size of the provided row is invalid");
    for (std::size_t i = 0; i < items.size(); ++i)
        sizes_[i] = std::max(sizes_[i], static_cast<int>(char_count(items[i].text)) + N_SPACE);
    return items;
}

void TableWriter::set_header(const std::vector<Cell>& items) { header_ = _update_sizes(items); }

void TableWriter::add_row(const std::vector<Cell>& items) { datas_.emplace_back(_update_sizes(items)); }

void TableWriter::write(std::string_view msg, std::string_view newline) {
    buffer_.append(static_cast<std::size_t>(indent_), ' ');
    buffer_.append(msg);
    buffer_.append(newline);
}

void TableWriter::_write_row(const Row& items, std::string_view fmt) {
    std::string nfmt(sizes_.size(), '.');
    // Alignment codes are taken character by character (one code point per column).
    std::size_t col = 0;
    for (std::size_t i = 0; i < fmt.size() && col < nfmt.size(); ++col) {
        std::size_t len = 1;
        const auto c = static_cast<unsigned char>(fmt[i]);
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        nfmt[col] = len == 1 ? fmt[i] : '.';
        i += len;
    }
    std::string line;
    const std::string joint(char_count(csep_), ' ');
    for (std::size_t i = 0; i < items.size() && i < sizes_.size(); ++i) {
        const auto& text = items[i].text;
        const long long sup = sizes_[i] - static_cast<long long>(char_count(text));
        if (nfmt[i] == '>') line += repeat_text(" ", sup) + text;
        else line += text + repeat_text(" ", sup);
        line += joint;
    }
    write(line);
}

void TableWriter::_write_separator(std::string_view val) {
    std::string line;
    for (int w : sizes_) line += repeat_text(val, w) + csep_;
    write(line);
}

std::string TableWriter::getvalue(std::string_view fmt, bool endline) {
    const std::string f = fmt.empty() ? fmt_ : std::string(fmt);
    write("");
    if (!title_.empty()) {
        write(title_);
        _write_separator("-");
    }
    if (!header_.empty()) {
        _write_row(header_, f);
        _write_separator("-");
    }
    for (const auto& entry : datas_) {
        if (const auto* sep = std::get_if<std::string>(&entry)) _write_separator(*sep);
        else _write_row(std::get<Row>(entry), f);
    }
    if (endline || !notes_.empty()) _write_separator("-");
    for (const auto& note : notes_) write(note);
    return buffer_;
}

void TableWriter::print_to(LoggerWriter& writer, std::string_view fmt, bool endline) {
    const std::string text = getvalue(fmt, endline);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            writer.print(text.substr(start));
            break;
        }
        writer.print(text.substr(start, end - start));
        start = end + 1;
    }
    close();
}

void TableWriter::close() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    closed_ = true;
}

}  // namespace corvane
