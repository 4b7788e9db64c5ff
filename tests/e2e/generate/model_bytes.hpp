// Byte helpers of the tests that write TFLite models as flatc JSON and read the generated
// network's outputs back: a constant's little-endian float bytes as a JSON byte list, and the
// floats of a hex dump.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace e2e_bytes {

inline std::string join_ints(const std::vector<int>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
    return out;
}

// The little-endian bytes of `values` (of any plain type), for a buffer's "data" list.
template <class T>
std::string le_bytes(const std::vector<T>& values) {
    std::vector<int> bytes;
    for (const T& v : values) {
        unsigned char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        for (unsigned char c : b) bytes.push_back(c);
    }
    return join_ints(bytes);
}
inline std::string float_bytes(const std::vector<float>& values) { return le_bytes(values); }

// The floats of a hex dump of little-endian float32 values (8 hex digits each).
inline std::vector<float> floats_of_hex(const std::string& hex) {
    std::vector<float> out;
    for (std::size_t i = 0; i + 8 <= hex.size(); i += 8) {
        std::uint32_t bits = 0;
        for (int k = 3; k >= 0; --k) bits = bits << 8 | std::stoul(hex.substr(i + 2 * std::size_t(k), 2), nullptr, 16);
        float f;
        std::memcpy(&f, &bits, 4);
        out.push_back(f);
    }
    return out;
}

}  // namespace e2e_bytes
