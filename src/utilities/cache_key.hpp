// Pieces of the keys the caches of build objects, program runs and reference answers are found by.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::cache_key {

// A field of a key: its length first, so that no two lists of fields give one text.
inline void add_field(std::string& key, std::string_view field) {
    key += std::to_string(field.size());
    key += ':';
    key += field;
    key += '\n';
}

// A file's identity as key fields: the real file behind the path, its size and time stamp (an
// upgraded tool or package makes another key). None when it cannot be read.
inline std::optional<std::string> file_identity(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    const auto size = std::filesystem::file_size(real, ec);
    if (ec) return std::nullopt;
    const auto stamp = std::filesystem::last_write_time(real, ec);
    if (ec) return std::nullopt;
    std::string key;
    add_field(key, real.string());
    add_field(key, std::to_string(size));
    add_field(key, std::to_string(stamp.time_since_epoch().count()));
    return key;
}

// A file's bytes; none when it cannot be read whole.
inline std::optional<std::string> read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const std::streamoff end = in.tellg();
    std::string text(static_cast<std::size_t>(end > 0 ? end : 0), '\0');
    in.seekg(0);
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return std::nullopt;
    return text;
}

}  // namespace corvane::cache_key
