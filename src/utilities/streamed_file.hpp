// A file written whole or not at all, its bytes made while it is written.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>

namespace corvane::gu {

// As write_file_atomically(path, bytes) (general_utilities.hpp), the bytes written by `write`
// into the temporary file's stream as they are made: a large file is not held whole first. An
// exception of `write` leaves no temporary and passes on; a stream that fails is OSError
// "cannot write <path>: <reason>".
void write_file_atomically(const std::filesystem::path& path, const std::function<void(std::ostream&)>& write);

}  // namespace corvane::gu
