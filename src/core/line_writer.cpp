/*
 * Keeps bare pointers to the shown bars in one process-wide object, so a bar must unregister
 * before it is destroyed; each write visits them twice.
 */
#include "core/line_writer.hpp"

#include <algorithm>
#include <iostream>

#include "core/progress_bar.hpp"

namespace corvane {

LineWriter& LineWriter::instance() {
    static LineWriter writer;
    return writer;
}

std::ostream& LineWriter::output() const { return out_ ? *out_ : std::cout; }

void LineWriter::write(std::string_view text, std::string_view end) {
    for (ProgressBar* bar : bars_) bar->clear();
    std::ostream& out = output();
    out << text << end;
    out.flush();
    for (ProgressBar* bar : bars_) bar->refresh();
}

void LineWriter::register_bar(ProgressBar* bar) {
    // A bar listed twice would be cleared and redrawn twice per line.
    if (std::find(bars_.begin(), bars_.end(), bar) == bars_.end()) bars_.push_back(bar);
}

void LineWriter::unregister_bar(ProgressBar* bar) {
    bars_.erase(std::remove(bars_.begin(), bars_.end(), bar), bars_.end());
}

}  // namespace corvane
