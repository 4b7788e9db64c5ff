// A faster-to-compile copy of a generated C data file: byte arrays written as lists of hex
// literals ("0xef,0x03,...") take the compiler ten times longer to read than the same bytes as
// a string literal. The sizing build compiles the copy; the object it gives holds the same
// sections with the same bytes, so the figures read from the map do not change.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// `text` with every initialiser of an 8-bit unsigned array of explicit size N that is exactly N
// hex byte literals rewritten as one string literal of those bytes; none when nothing was
// rewritten. Anything unexpected inside an initialiser (a comment, a macro, a wider literal, a
// count that differs from N) leaves that initialiser as it was.
std::optional<std::string> compact_byte_arrays(std::string_view text);

}  // namespace corvane
