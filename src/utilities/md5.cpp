/*
 * Digests bytes into MD5 piece by piece: add() cuts its input into 64-byte blocks, md5_block()
 * folds each block into the four state words, and hex() pads and prints the result. Between calls
 * held_ is the number of bytes waiting in block_, kept below 64, and length_ counts the bytes
 * added so far. hex() pads a copy, so it can be called midway and add() can carry on afterwards.
 */
#include "utilities/md5.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace corvane {

namespace {

constexpr std::array<std::uint32_t, 64> kK = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr std::array<int, 64> kShift = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

std::uint32_t rotl(std::uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// One step of the 64: the word it updates and the three it reads turn by one each step, the
// round's function, message word and shift fixed by the step's index. Spelt out at compile time
// (the loop form chose the function and the word by branches and a modulo on every step: a large
// model's digest, which the import waits for, took four times the instructions).
template <std::size_t I>
inline void md5_step(std::uint32_t (&w)[4], const std::uint32_t (&m)[16]) {
    // The values stay where they are and the roles move instead: step 0 updates w[0] from w[1],
    // w[2], w[3], step 1 updates w[3] from w[0], w[1], w[2], and after four steps the roles are
    // back at the start.
    constexpr std::size_t r = I % 4;
    std::uint32_t& a = w[(4 - r) % 4];
    const std::uint32_t b = w[(5 - r) % 4], c = w[(6 - r) % 4], d = w[(7 - r) % 4];
    std::uint32_t f;
    constexpr std::size_t g = I < 16 ? I : I < 32 ? (5 * I + 1) % 16 : I < 48 ? (3 * I + 5) % 16 : (7 * I) % 16;
    if constexpr (I < 16) f = d ^ (b & (c ^ d));        // (b & c) | (~b & d)
    else if constexpr (I < 32) f = c ^ (d & (b ^ c));   // (d & b) | (~d & c)
    else if constexpr (I < 48) f = b ^ c ^ d;
    else f = c ^ (b | ~d);
    a = b + rotl(a + f + kK[I] + m[g], kShift[I]);
}

template <std::size_t... I>
inline void md5_steps(std::uint32_t (&w)[4], const std::uint32_t (&m)[16], std::index_sequence<I...>) {
    (md5_step<I>(w, m), ...);
}

// One 64-byte block into the state.
void md5_block(std::array<std::uint32_t, 4>& state, const unsigned char* block) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        const unsigned char* p = block + 4 * i;
        // Built low byte first from single bytes, so neither the host's byte order nor the
        // alignment of the block matters.
        m[i] = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
               (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    }
    std::uint32_t w[4] = {state[0], state[1], state[2], state[3]};
    md5_steps(w, m, std::make_index_sequence<64>{});
    for (std::size_t i = 0; i < 4; ++i) state[i] += w[i];
}

}  // namespace

void Md5::add(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    length_ += n;
    // Waiting bytes come first in the stream, so their block is completed before whole blocks are
    // read straight from the input. With held_ at 60 and 10 new bytes, 4 fill the block and 6 end
    // up waiting.
    if (held_ > 0) {
        const std::size_t take = std::min<std::size_t>(64 - held_, n);
        std::memcpy(block_.data() + held_, p, take);
        held_ += take, p += take, n -= take;
        if (held_ < 64) return;
        md5_block(state_, block_.data());
        held_ = 0;
    }
    for (; n >= 64; p += 64, n -= 64) md5_block(state_, p);
    std::memcpy(block_.data(), p, n);
    held_ = n;
}

std::string Md5::hex() const {
    Md5 end = *this;
    const std::uint64_t bit_len = length_ * 8u;
    unsigned char tail[72] = {0x80};
    // pad counts the 0x80 byte and the zeros up to the 8-byte length, which must end on a block
    // boundary. With 55 bytes held, pad is 1 and 55 + 1 + 8 = 64; with 56 held the length no
    // longer fits, pad is 64 and 56 + 64 + 8 = 128. That case needs the full 72 bytes of tail.
    const std::size_t pad = (held_ < 56 ? 56 : 120) - held_;
    for (int i = 0; i < 8; ++i) tail[pad + static_cast<std::size_t>(i)] = static_cast<unsigned char>(bit_len >> (8 * i));
    end.add(std::string_view(reinterpret_cast<const char*>(tail), pad + 8));
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (std::uint32_t w : end.state_)
        for (int i = 0; i < 4; ++i) {
            // The state words are printed low byte first, matching the order in which the message
            // words were read.
            const unsigned byte = (w >> (8 * i)) & 0xffu;
            out += hex[byte >> 4];
            out += hex[byte & 0xfu];
        }
    return out;
}

std::string md5_hex(std::string_view bytes) {
    Md5 md5;
    md5.add(bytes);
    return md5.hex();
}

}  // namespace corvane
