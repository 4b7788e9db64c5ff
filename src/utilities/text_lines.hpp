// Splitting a text into lines.
#pragma once

#include <string>
#include <vector>

namespace corvane {

// The lines of `text` split at "\n", like Python's str.splitlines for "\n": no trailing empty
// piece after a final line break.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace corvane
