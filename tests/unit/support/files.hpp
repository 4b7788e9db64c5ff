// Writing a test's input files.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace corvane::testing_support {

// Writes `text` to `p` as it stands, making the folders above it first.
inline void write_text(const std::filesystem::path& p, const std::string& text) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace corvane::testing_support
