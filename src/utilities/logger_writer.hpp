// Report text: the line writer `LoggerWriter` (plain, header, attribute, separator and row
// lines, kept in a buffer and optionally handed to a write function), the attribute-line and
// horizontal-bar routines, and the cell type shared with the table writer.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class Logger;

// A value shown in report text, held as its text form: text unchanged, whole numbers in
// decimal digits, reals in their shortest round-trip form ("0.5", "1.0", "1e-05"), truth values
// as "True"/"False".
struct Cell {
    std::string text;
    Cell() = default;
    Cell(const char* s) : text(s ? s : "") {}
    Cell(std::string s) : text(std::move(s)) {}
    Cell(std::string_view s) : text(s) {}
    Cell(bool b) : text(b ? "True" : "False") {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Cell(T v) : text(std::to_string(v)) {}
    Cell(double v);
    Cell(float v) : Cell(static_cast<double>(v)) {}
};

// Text helpers that count characters (code points), not bytes.
std::string utf8_prefix(std::string_view text, std::size_t chars);
// `text` without its last character.
std::string utf8_drop_last(std::string_view text);
// `text` repeated `n` times; empty for n <= 0.
std::string repeat_text(std::string_view text, long long n);

// "name" + blanks so that " : " starts in the 22nd character + value; an empty name gives a
// continuation line ("   " in place of " : ").
std::string _attr_to_str(const Cell& attr_desc, const Cell& attr_val, int indent = 0);

// A bar of 1 + trunc(val / loc_max * m_size) "|" characters filled to m_size + 1 with blanks,
// then val's share of glob_max as "{:.1f}%" right-aligned in 7 characters. Zero maxima never
// divide: they give an empty bar and 0.0%.
std::string h_bar_to_str(double val, double loc_max, double glob_max, int m_size = 20);

class LoggerWriter {
public:
    using WriteFn = std::function<void(std::string_view)>;

    // `write_fn` receives every line (with "\n" added when `eol`); without one the writer only
    // buffers. `length`: default separator length; `indent`: base indentation.
    explicit LoggerWriter(WriteFn write_fn = {}, int length = 120, bool eol = false, int indent = 0);

    // A write function that logs each line at info level on `logger`.
    static WriteFn logger_info(Logger& logger);
    // A write function that appends each piece to `out` (give `eol` true for a text file).
    static WriteFn stream_write(std::ostream& out);


    // "Return indentation size"
    int ident() const { return indent_; }
    int _adjust_indent(std::optional<int> indent) const { return indent ? *indent + indent_ : indent_; }

    // "Print a simple string"; a leading line break becomes an empty line of its own.
    void print(const Cell& _str, std::optional<int> indent = std::nullopt, std::string_view end = "\n");
    void operator()(const Cell& _str, std::optional<int> indent = std::nullopt,
                    std::string_view end = "\n") {
        print(_str, indent, end);
    }
    // "Print header section": a spacer line (" ") and the text.
    void h1(const Cell& _str, std::optional<int> indent = std::nullopt);
    // "Print an attribute value"
    void prattr(const Cell& _str, const Cell& _val, std::optional<int> indent = std::nullopt,
                std::string_view end = "\n");
    // "Print a separator line": `sep` (one character) `length` times (default: the writer's).
    void psep(std::string_view sep = "-", std::optional<int> indent = std::nullopt,
              std::optional<int> length = std::nullopt, std::string_view end = "\n");
    // "Append a new line in the string buffer" at the base indentation.
    void append(const Cell& _str, std::string_view end = "\n");
    // "Print a row of a table": cell i in sizes[i] columns, cut to sizes[i] - 1 characters.
    // Fewer widths than cells: nothing is written.
    void prow(const std::vector<Cell>& fields, const std::vector<int>& sizes,
              std::optional<int> indent = std::nullopt, std::string_view end = "\n");

    // "Return the generated string buffer"
    const std::string& str() const { return str_; }

private:
    void emit_line(const std::string& line, std::string_view end);

    std::string str_;
    int l_;
    int indent_;
    bool eol_;
    WriteFn w_;
};

}  // namespace corvane
