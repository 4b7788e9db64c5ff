#include "irs/objects/elements_padding.hpp"

#include <fmt/format.h>

#include "core/exceptions.hpp"

namespace corvane {

namespace {
std::string text(std::int64_t padded, std::int64_t allocated) {
    return fmt::format("{{'padded': {}, 'allocated': {}}}", padded, allocated);
}
}  // namespace

ElementsPadding::ElementsPadding(std::int64_t padded, std::int64_t allocated)
    : padded_(padded), allocated_(allocated) {
    if (allocated < padded || padded < 0)
        throw AssertionError("[ElementsPadding]: wrong args passed: " + text(padded, allocated));
}

std::string ElementsPadding::str() const { return text(padded_, allocated_); }

std::string to_string(const ElementsPadding& p) { return p.str(); }

}  // namespace corvane
