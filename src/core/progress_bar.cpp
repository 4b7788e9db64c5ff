/*
 * Draws a one-line terminal bar by rewriting the same line. Both constructors decide whether the
 * bar is shown, register a shown bar with the line writer and draw it; update() counts and
 * redraws, and close(), also run by the destructor, ends the display and unregisters. The line
 * writer calls clear() and refresh() around each log line. Text comes from render() and leaves
 * through sink_; a disabled bar still counts but writes nothing.
 */
#include "core/progress_bar.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "core/line_writer.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

bool g_enabled = true;

std::string clock_text(double seconds) {
    // The negated comparison also catches NaN, and render() passes -1 for an unknown remaining
    // time. 3725 gives "1:02:05", 65.9 gives "01:05".
    if (!(seconds >= 0) || !std::isfinite(seconds)) return "?";
    const auto s = static_cast<long long>(seconds);
    if (s >= 3600) return fmt::format("{}:{:02d}:{:02d}", s / 3600, (s / 60) % 60, s % 60);
    return fmt::format("{:02d}:{:02d}", s / 60, s % 60);
}

// The UTF-8 characters of a text, one entry per code point.
std::vector<std::string> split_chars(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        out.emplace_back(text.substr(i, len));
        i += len;
    }
    return out;
}

std::string colour_code(std::string_view name) {
    static const std::map<std::string_view, std::string_view> codes = {
        {"black", "30"}, {"red", "31"},     {"green", "32"}, {"yellow", "33"},
        {"blue", "34"},  {"magenta", "35"}, {"cyan", "36"},  {"white", "37"}};
    const auto it = codes.find(name);
    return it == codes.end() ? std::string() : fmt::format("\x1b[{}m", it->second);
}

}  // namespace

void ProgressBar::set_globally_enabled(bool enabled) { g_enabled = enabled; }
bool ProgressBar::globally_enabled() { return g_enabled; }
bool ProgressBar::is_terminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

ProgressBar::ProgressBar(std::size_t total, ProgressBarOptions options, int fd)
    : total_(total), options_(std::move(options)), fd_(fd) {
    sink_ = [fd](std::string_view text) {
        std::size_t done = 0;
        while (done < text.size()) {
            // write() may accept only part of the text, so the rest is sent again from `done`.
            const auto w = ::write(fd, text.data() + done, text.size() - done);
            if (w <= 0) break;  // a bar that cannot be drawn is not worth an error
            done += static_cast<std::size_t>(w);
        }
    };
    enabled_ = g_enabled && !options_.disable && is_terminal(fd);
    start_ = std::chrono::steady_clock::now();
    if (enabled_) {
        line_writer().register_bar(this);
        refresh();
    }
}

ProgressBar::ProgressBar(std::size_t total, ProgressBarOptions options, Sink sink, bool is_terminal)
    : total_(total), options_(std::move(options)), sink_(std::move(sink)) {
    enabled_ = g_enabled && !options_.disable && is_terminal && static_cast<bool>(sink_);
    start_ = std::chrono::steady_clock::now();
    if (enabled_) {
        line_writer().register_bar(this);
        refresh();
    }
}

ProgressBar::~ProgressBar() { close(); }

int ProgressBar::line_width() const {
    if (options_.width > 0) return options_.width;
    winsize ws{};
    // One column stays free so that a full line does not wrap, since "\r" returns only to the
    // start of the last row: 80 columns give 79.
    if (fd_ >= 0 && ::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col - 1;
    return 79;
}

void ProgressBar::update(std::size_t n) {
    n_ += n;
    if (enabled_ && !closed_) refresh();
}

void ProgressBar::clear() {
    if (!enabled_ || closed_ || !drawn_) return;
    sink_("\r\x1b[K");
    drawn_ = false;
}

void ProgressBar::refresh() {
    if (!enabled_ || closed_) return;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string line = render(line_width(), elapsed);
    const std::string colour = colour_code(options_.colour);
    if (!colour.empty()) line = colour + line + "\x1b[0m";
    // Erasing behind the text removes the tail of a longer earlier line; no line break is sent, so
    // the next draw lands on the same row.
    sink_("\r" + line + "\x1b[K");
    drawn_ = true;
}

void ProgressBar::close() {
    if (closed_) return;
    if (enabled_) {
        if (options_.leave) {
            refresh();
            sink_("\n");
        } else {
            clear();
        }
        line_writer().unregister_bar(this);
    }
    // Set last, because refresh() and clear() do nothing once the bar is closed.
    closed_ = true;
}

std::string ProgressBar::render(int width, double elapsed) const {
    // The bar stops at full while the suffix shows the true count: 12 of 10 gives 100% and
    // "12/10". A total of 0 stays at 0%.
    const std::size_t shown = total_ ? std::min(n_, total_) : n_;
    const double frac = total_ ? static_cast<double>(shown) / static_cast<double>(total_) : 0.0;
    const std::string prefix = options_.desc.empty() ? std::string() : options_.desc + ": ";
    const std::string pct = fmt::format("{:3d}%", static_cast<int>(frac * 100.0));
    const double rate = elapsed > 0 ? static_cast<double>(n_) / elapsed : 0.0;
    // Testing total_ >= n_ keeps the unsigned subtraction from wrapping.
    const double remaining =
        rate > 0 && total_ >= n_ ? static_cast<double>(total_ - n_) / rate : -1.0;
    const std::string suffix = fmt::format("| {}/{} [{}<{}]", n_, total_, clock_text(elapsed),
                                           clock_text(remaining));
    auto chars = split_chars(options_.bar_chars);
    const std::string empty_c = chars.empty() ? std::string(" ") : chars.front();
    const std::string full_c = chars.empty() ? std::string("#") : chars.back();
    // With "Run: ", 4 of 10 after 8 seconds and width 40, prefix 5, percentage 4, separator 1 and
    // suffix "| 4/10 [00:08<00:12]" 20 make 30, leaving 10 cells, 4 of them filled. One cell
    // always remains, even if the line then exceeds the width.
    const int fixed = static_cast<int>(char_count(prefix) + char_count(pct) + 1 + char_count(suffix));
    const int bar_w = std::max(1, width - fixed);
    const int filled = std::clamp(static_cast<int>(frac * bar_w), 0, bar_w);
    std::string bar;
    for (int i = 0; i < filled; ++i) bar += full_c;
    for (int i = filled; i < bar_w; ++i) bar += empty_c;
    return prefix + pct + "|" + bar + suffix;
}

}  // namespace corvane
