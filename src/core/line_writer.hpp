// The one way log lines reach the console: a line is written with its line end after every
// progress bar on screen has been taken off, and the bars are drawn again behind it, so log
// lines and a running bar never mix.
#pragma once

#include <ostream>
#include <string_view>
#include <vector>

namespace corvane {

class ProgressBar;

class LineWriter {
public:
    static LineWriter& instance();

    // Writes `text` and `end` to the output (standard output unless replaced), without
    // breaking any bar on screen.
    void write(std::string_view text, std::string_view end = "\n");

    // Replaces the output stream (nullptr: standard output again). Used by tests and by
    // programs that capture the console.
    void set_output(std::ostream* out) { out_ = out; }
    std::ostream& output() const;

    // Bars announce themselves while they are shown.
    void register_bar(ProgressBar* bar);
    void unregister_bar(ProgressBar* bar);
    const std::vector<ProgressBar*>& bars() const { return bars_; }

private:
    LineWriter() = default;
    std::ostream* out_ = nullptr;
    std::vector<ProgressBar*> bars_;
};

inline LineWriter& line_writer() { return LineWriter::instance(); }

}  // namespace corvane
