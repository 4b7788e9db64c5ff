// Extra elements a layer asks to be added to the activation buffer of one of its inputs.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

class ElementsPadding {
public:
    // AssertionError unless 0 <= padded <= allocated.
    explicit ElementsPadding(std::int64_t padded = 0, std::int64_t allocated = 0);

    std::int64_t get_padded() const { return padded_; }
    std::int64_t get_allocated() const { return allocated_; }
    // True when the input needs extra elements at all.
    explicit operator bool() const { return allocated_ > 0; }
    // "{'padded': 0, 'allocated': 0}"
    std::string str() const;

private:
    std::int64_t padded_;
    std::int64_t allocated_;
};

std::string to_string(const ElementsPadding& p);

}  // namespace corvane
