#include "core/exceptions.hpp"

#include <fmt/format.h>

namespace corvane {

const char* Exception::what() const noexcept {
    try {
        what_ = str();
    } catch (...) {
        return message_.c_str();
    }
    return what_.c_str();
}

std::string QvmAiException::str() const {
    std::string text;
    if (mess_ && !mess_->empty()) {
        text = *mess_;
    } else {
        // The class's own description, first line only, trimmed.
        std::string desc = description();
        desc = desc.substr(0, desc.find('\n'));
        const auto first = desc.find_first_not_of(" \t\r");
        const auto last = desc.find_last_not_of(" \t\r");
        text = first == std::string::npos ? std::string() : desc.substr(first, last - first + 1);
    }
    return fmt::format("E{:03d}({}): {}", code(), class_name(), text);
}

}  // namespace corvane
