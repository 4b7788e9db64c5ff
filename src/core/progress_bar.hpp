// A small text progress bar, drawn on a terminal only.
//
// A bar is shown when its output is a terminal and it is not disabled (by its options or
// process-wide); otherwise every operation is a no-op. Log lines written through the line
// writer (line_writer.hpp) take the bar off the screen before they are printed and draw it
// again after them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace corvane {

struct ProgressBarOptions {
    std::string desc;           // text before the bar, e.g. "PASS"
    std::string colour;         // "", or a colour name: black red green yellow blue magenta cyan white
    std::string bar_chars;      // "": the default " #"-style; else first = empty part, last = filled part
    bool leave = false;         // keep the final bar on screen after close
    bool disable = false;       // never draw
    int width = 0;              // whole line width; 0: the terminal's width (80 when unknown)
};

class ProgressBar {
public:
    using Sink = std::function<void(std::string_view)>;

    // A bar on a file descriptor (standard output by default); drawn only when it is a terminal.
    explicit ProgressBar(std::size_t total, ProgressBarOptions options = {}, int fd = 1);
    // A bar on any writer; `is_terminal` tells whether it may be drawn.
    ProgressBar(std::size_t total, ProgressBarOptions options, Sink sink, bool is_terminal);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void update(std::size_t n = 1);
    // Takes the bar off (or leaves it, per options) and stops drawing it. Idempotent.
    void close();

    // Whether the bar is drawn at all.
    bool enabled() const { return enabled_; }
    std::size_t n() const { return n_; }
    std::size_t total() const { return total_; }

    // Takes the bar's line off the screen / draws it again (used by the line writer).
    void clear();
    void refresh();

    // The bar's line for `width` characters after `elapsed` seconds, without control codes:
    // "desc: 40%|####      | 4/10 [00:01<00:02]".
    std::string render(int width, double elapsed_seconds) const;

    // Process-wide switch: when off, no bar is drawn anywhere (e.g. by the options).
    static void set_globally_enabled(bool enabled);
    static bool globally_enabled();
    // Whether descriptor `fd` is a terminal.
    static bool is_terminal(int fd);

private:
    int line_width() const;
    std::size_t total_;
    std::size_t n_ = 0;
    ProgressBarOptions options_;
    Sink sink_;
    int fd_ = -1;
    bool enabled_ = false;
    bool closed_ = false;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace corvane
