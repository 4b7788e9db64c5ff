#include "passes/backend/builds/compact_c_data.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

namespace corvane {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

struct HexTable {
    signed char v[256];
    constexpr HexTable() : v() {
        for (int c = 0; c < 256; ++c) v[c] = -1;
        for (int c = '0'; c <= '9'; ++c) v[c] = static_cast<signed char>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c) v[c] = static_cast<signed char>(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; ++c) v[c] = static_cast<signed char>(c - 'A' + 10);
    }
};
constexpr HexTable kHexTable;

int hex_value(char c) { return kHexTable.v[static_cast<unsigned char>(c)]; }

// Words of a declaration head ("static const ai_u8 name[12] ATTR"), split at blanks; the
// bracket kept with its name.
std::vector<std::string_view> words_of(std::string_view head) {
    std::vector<std::string_view> words;
    size_t k = 0;
    while (k < head.size()) {
        while (k < head.size() && is_blank(head[k])) ++k;
        const size_t start = k;
        while (k < head.size() && !is_blank(head[k])) ++k;
        if (k > start) words.push_back(head.substr(start, k - start));
    }
    return words;
}

// The declared element count of a head that declares one unsigned 8-bit array, else -1.
std::int64_t byte_array_size(std::string_view head) {
    const auto words = words_of(head);
    size_t k = 0;
    while (k < words.size() && (words[k] == "static" || words[k] == "const")) ++k;
    if (k >= words.size()) return -1;
    if (words[k] == "ai_u8" || words[k] == "uint8_t") {
        ++k;
    } else if (words[k] == "unsigned" && k + 1 < words.size() && words[k + 1] == "char") {
        k += 2;
    } else {
        return -1;
    }
    if (k >= words.size()) return -1;
    // "name[N]" as one word; what follows (an alignment macro or attribute) is kept as written.
    const std::string_view decl = words[k];
    const size_t open = decl.find('[');
    if (open == 0 || open == std::string_view::npos || decl.back() != ']') return -1;
    for (size_t i = 0; i < open; ++i)
        if (!is_ident(decl[i])) return -1;
    std::int64_t n = 0;
    if (decl.size() - open < 3) return -1;  // at least one digit
    for (size_t i = open + 1; i + 1 < decl.size(); ++i) {
        if (decl[i] < '0' || decl[i] > '9' || n > (std::int64_t{1} << 40)) return -1;
        n = n * 10 + (decl[i] - '0');
    }
    return n;
}

// Reads the bytes of "{ 0x.., 0x.., }" starting at `text[pos] == '{'`. Returns the position after
// the closing brace, or npos when the list holds anything but hex byte literals.
size_t read_hex_list(std::string_view text, size_t pos, std::string& bytes) {
    size_t k = pos + 1;
    bool need_value = true;
    for (;;) {
        // The common item, "0xHH," with no blank: taken in one step.
        if (need_value && k + 5 <= text.size() && text[k] == '0' && text[k + 1] == 'x' && text[k + 4] == ',') {
            const int hi = hex_value(text[k + 2]), lo = hex_value(text[k + 3]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                k += 5;
                continue;
            }
        }
        while (k < text.size() && is_blank(text[k])) ++k;
        if (k >= text.size()) return std::string_view::npos;
        const char c = text[k];
        if (c == '}') return k + 1;
        if (c == ',') {
            if (need_value) return std::string_view::npos;  // ",," or "{,"
            need_value = true;
            ++k;
            continue;
        }
        if (!need_value || c != '0' || k + 2 >= text.size() || (text[k + 1] != 'x' && text[k + 1] != 'X'))
            return std::string_view::npos;
        k += 2;
        int value = 0, digits = 0;
        while (k < text.size() && hex_value(text[k]) >= 0) {
            value = value * 16 + hex_value(text[k]);
            ++digits;
            ++k;
        }
        // A suffix ("u") or a third digit is not a plain byte.
        if (digits == 0 || digits > 2 || (k < text.size() && is_ident(text[k]))) return std::string_view::npos;
        bytes.push_back(static_cast<char>(value));
        need_value = false;
    }
}

void append_string_literal(std::string& out, const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    constexpr size_t kPerLine = 64;
    const size_t lines = (bytes.size() + kPerLine - 1) / kPerLine;
    size_t at = out.size();
    out.resize(at + 1 + bytes.size() * 4 + lines * 7);
    char* p = out.data() + at;
    *p++ = '\n';
    for (size_t k = 0; k < bytes.size(); k += kPerLine) {
        for (const char c : {' ', ' ', ' ', ' ', '"'}) *p++ = c;
        for (size_t i = k; i < bytes.size() && i < k + kPerLine; ++i) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            // Every byte escaped: a hex escape never runs into a following digit.
            *p++ = '\\';
            *p++ = 'x';
            *p++ = digits[b >> 4];
            *p++ = digits[b & 15];
        }
        *p++ = '"';
        *p++ = '\n';
    }
    at = static_cast<size_t>(p - out.data());
    out.resize(at);
}

}  // namespace

std::optional<std::string> compact_byte_arrays(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;  // text[0, copied) is in `out`
    bool changed = false;
    size_t pos = 0;
    while ((pos = text.find('=', pos)) != std::string_view::npos) {
        const size_t eq = pos++;
        size_t brace = eq + 1;
        while (brace < text.size() && is_blank(text[brace])) ++brace;
        if (brace >= text.size() || text[brace] != '{') continue;
        // The head: the declaration on the line of the '='.
        const size_t line_start = text.rfind('\n', eq) == std::string_view::npos ? 0 : text.rfind('\n', eq) + 1;
        const std::int64_t n = byte_array_size(text.substr(line_start, eq - line_start));
        if (n <= 0) continue;
        std::string bytes;
        bytes.reserve(static_cast<size_t>(std::min<std::int64_t>(n, static_cast<std::int64_t>(text.size()))));
        const size_t end = read_hex_list(text, brace, bytes);
        if (end == std::string_view::npos || static_cast<std::int64_t>(bytes.size()) != n) continue;
        out.append(text.substr(copied, brace - copied));
        append_string_literal(out, bytes);
        copied = end;
        pos = end;
        changed = true;
    }
    if (!changed) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

}  // namespace corvane
