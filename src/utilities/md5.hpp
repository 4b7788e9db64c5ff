// The MD5 digest of a byte string, as 32 lower-case hex digits: the model signature that
// reports and generated files carry (a fingerprint of the model file, not a security measure).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

std::string md5_hex(std::string_view bytes);

// The same digest of bytes given in pieces (a file read block by block).
class Md5 {
public:
    void add(std::string_view bytes);
    std::string hex() const;

private:
    std::array<std::uint32_t, 4> state_ = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    std::array<unsigned char, 64> block_{};
    std::size_t held_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace corvane
