// The custom options of a TFLite custom operator, stored as a FlexBuffers map, read into a map of
// option names to values (integers, floats, booleans, texts; a vector or a nested map becomes
// none). The buffer is verified before any read: a corrupt one is InvalidModelError naming
// `what`, never a read outside it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/value.hpp"

namespace corvane {

ValueMap read_flexbuffer_map(std::span<const std::uint8_t> bytes, const std::string& what);

}  // namespace corvane
