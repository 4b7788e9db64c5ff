/*
 * Converts arrays to and from .npy images, bundles those images into .npz zip archives through
 * libzip, and prints arrays as text. Reading goes through parse_prefix, which checks the header
 * and the sizes it implies, then empty_for, which allocates storage, and finish, which fixes the
 * layout once the data bytes are in; npy_from_bytes and load_npy differ only in where those bytes
 * come from. Archive members are read whole by read_member and then handed to npy_from_bytes.
 * Writing builds complete bytes first, puts them in a temporary file beside the target, and ends
 * in commit_temp. No state is kept between calls.
 */
#include "utilities/npy.hpp"
#include "utilities/general_utilities.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

namespace {

constexpr char kMagic[] = "\x93NUMPY";
// Leaves out the terminating zero that the literal in kMagic carries, so comparisons and copies
// cover just the six signature bytes.
constexpr std::size_t kMagicLen = 6;
// numpy refuses larger headers unless told otherwise: they cost time to parse for nothing.
constexpr std::size_t kMaxHeader = 10000;

std::string q(const std::string& s) { return py::quote(s); }

// ---- a tiny reader for the header's Python dict literal
struct HeaderParser {
    // A view that is not owned: the header text must outlive the parser. The index i is the only
    // cursor and never passes s.size(), which keeps the s.substr(i, ...) calls in boolean() from
    // throwing.
    std::string_view s;
    std::size_t i = 0;
    const std::string& source;

    // Being noreturn lets boolean() end in a call to fail without a return value.
    [[noreturn]] void fail(std::string_view why) const {
        throw ValueError(fmt::format("cannot parse the header of {}: {}", q(source), why));
    }
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    // Skips whitespace even when it returns false, so after a failed eat the cursor already stands
    // on the next token or at the end of the text.
    bool eat(char c) {
        ws();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!eat(c)) fail(fmt::format("expected '{}' at offset {}", c, i));
    }
    std::string str() {
        ws();
        if (i >= s.size() || (s[i] != '\'' && s[i] != '"')) fail(fmt::format("expected a string at offset {}", i));
        const char quote = s[i++];
        std::string out;
        while (i < s.size() && s[i] != quote) {
            // A backslash is dropped and the character after it is taken literally, so an escaped
            // quote does not end the string. Escapes are not translated: a backslash followed by n
            // yields the letter n.
            if (s[i] == '\\' && i + 1 < s.size()) ++i;
            out += s[i++];
        }
        if (i >= s.size()) fail("unterminated string");
        ++i;
        return out;
    }
    bool boolean() {
        ws();
        if (s.substr(i, 4) == "True") {
            i += 4;
            return true;
        }
        if (s.substr(i, 5) == "False") {
            i += 5;
            return false;
        }
        fail(fmt::format("expected True or False at offset {}", i));
    }
    std::int64_t integer() {
        ws();
        std::size_t j = i;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        if (j == i) fail(fmt::format("expected a non-negative integer at offset {}", i));
        std::int64_t v = 0;
        for (; i < j; ++i) {
            const int digit = s[i] - '0';
            // Tests before multiplying, as signed overflow would be undefined. With v at
            // 922337203685477580, a next digit of 7 is accepted and gives exactly the int64
            // maximum, while 8 lowers the limit to 922337203685477579 and fails.
            if (v > (std::numeric_limits<std::int64_t>::max() - digit) / 10) fail("dimension too large");
            v = v * 10 + digit;
        }
        if (i < s.size() && s[i] == 'L') ++i;  // Python 2 long suffix
        return v;
    }
    // Accepts "()" as an empty shape, for a zero-dimensional array, and "(3,)" as one dimension. A
    // comma may be followed directly by the closing parenthesis, because the loop tries eat(')')
    // before it asks for another integer.
    NdShape tuple() {
        expect('(');
        NdShape shape;
        while (!eat(')')) {
            shape.push_back(integer());
            if (!eat(',')) {
                expect(')');
                break;
            }
        }
        return shape;
    }
};

// What the header states, before it is interpreted. The shape is the logical one even when fortran
// is set; empty_for does the reversal.
struct Header {
    std::string descr;
    bool fortran = false;
    NdShape shape;
};

// Takes the three keys in whatever order they come and allows a comma before the closing brace. An
// unknown key is an error, and a repeated key overwrites the earlier value. Parsing stops at the
// closing brace, so the padding spaces and newline behind it are not looked at.
Header parse_header(std::string_view text, const std::string& source) {
    HeaderParser p{text, 0, source};
    Header h;
    bool has_descr = false, has_fortran = false, has_shape = false;
    p.expect('{');
    while (!p.eat('}')) {
        const std::string key = p.str();
        p.expect(':');
        if (key == "descr") {
            // The peek below reads text directly, so whitespace has to be skipped first. Catching
            // '[' here gives structured arrays their own message instead of "expected a string".
            p.ws();
            if (p.i < text.size() && text[p.i] == '[')
                throw ValueError(fmt::format("{} holds a structured array, which is not supported", q(source)));
            h.descr = p.str();
            has_descr = true;
        } else if (key == "fortran_order") {
            h.fortran = p.boolean();
            has_fortran = true;
        } else if (key == "shape") {
            h.shape = p.tuple();
            has_shape = true;
        } else {
            p.fail(fmt::format("unexpected key {}", q(key)));
        }
        if (!p.eat(',')) {
            p.expect('}');
            break;
        }
    }
    if (!has_descr || !has_fortran || !has_shape)
        p.fail("the header lacks one of 'descr', 'fortran_order', 'shape'");
    return h;
}

// The element type plus whether finish must swap its bytes. For one-byte types big_endian stays
// false whatever the mark says.
struct Descr {
    DType dtype;
    bool big_endian;
};

// Splits a dtype string into byte-order mark and type code: ">i4" becomes code "i4" with
// big_endian set, and "f4" without a mark is looked up whole. Anything marked other than '>' is
// taken as needing no swap.
Descr parse_descr(const std::string& d, const std::string& source) {
    if (d.size() < 2) throw ValueError(fmt::format("{} has an unsupported dtype {}", q(source), q(d)));
    const char order = d[0];
    std::string code = d.substr(1);
    if (order != '<' && order != '>' && order != '|' && order != '=')
        code = d;  // no byte-order mark
    static const std::pair<const char*, DType> table[] = {
        {"b1", DType::Bool},    {"?", DType::Bool},     {"i1", DType::Int8},   {"i2", DType::Int16},
        {"i4", DType::Int32},   {"i8", DType::Int64},   {"u1", DType::UInt8},  {"u2", DType::UInt16},
        {"u4", DType::UInt32},  {"u8", DType::UInt64},  {"f2", DType::Float16}, {"f4", DType::Float32},
        {"f8", DType::Float64},
    };
    for (const auto& [c, t] : table)
        if (code == c) return {t, order == '>' && dtype_itemsize(t) > 1};
    throw ValueError(fmt::format("{} has an unsupported dtype {}", q(source), q(d)));
}

// The inverse of parse_descr for writing. The '<' on multi-byte types is true only on a
// little-endian host, because npy_to_bytes copies the array's memory without swapping. Int4 shares
// the Int8 string, so it reads back as Int8.
std::string descr_of(DType t) {
    switch (t) {
        case DType::Bool: return "|b1";
        case DType::Int4:
        case DType::Int8: return "|i1";
        case DType::Int16: return "<i2";
        case DType::Int32: return "<i4";
        case DType::Int64: return "<i8";
        case DType::UInt8: return "|u1";
        case DType::UInt16: return "<u2";
        case DType::UInt32: return "<u4";
        case DType::UInt64: return "<u8";
        case DType::Float16: return "<f2";
        case DType::Float32: return "<f4";
        case DType::Float64: return "<f8";
    }
    return "?";
}

// Assembles n bytes, least significant first, whatever the host's byte order. The bytes 0x76 0x00
// with n = 2 give 118. n may be at most 4, the width of the result.
std::uint32_t read_le(const unsigned char* p, int n) {
    std::uint32_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = (v << 8) | p[k];
    return v;
}

// A sibling temporary name: renaming it over the target is atomic on one file system.
std::filesystem::path temp_sibling(const std::filesystem::path& path) {
    // A random part in the name keeps concurrent writers of the same target from normally sharing
    // a temporary. The file stays in the target's own directory, so the rename does not have to
    // cross file systems.
    std::random_device rd;
    return path.parent_path() /
           fmt::format(".{}.{:08x}.part", path.filename().string(), static_cast<unsigned>(rd()));
}

// The last step of each write here: until it runs the target has not been touched. When the rename
// fails the temporary is removed before the error is thrown.
void commit_temp(const std::filesystem::path& tmp, const std::filesystem::path& path) {
    std::error_code ec = gu::rename_into_place(tmp, path);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        throw OSError(fmt::format("cannot write {}: {}", q(path.string()), ec.message()));
    }
}

void write_file(const std::filesystem::path& path, const std::string& data) {
    const auto tmp = temp_sibling(path);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw OSError(fmt::format("cannot write {}: {}", q(path.string()), std::strerror(errno)));
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        // Closed explicitly so that buffered data is flushed and a late failure, such as a full
        // disk, shows in the stream state before the rename. Left to the destructor, that failure
        // would go unnoticed and a short file would replace the target.
        out.close();
        if (!out) {
            std::error_code ec;
            std::filesystem::remove(tmp, ec);
            throw OSError(fmt::format("cannot write {}: {}", q(path.string()), std::strerror(errno)));
        }
    }
    commit_temp(tmp, path);
}

// Gives the name stored in the archive: "a" becomes "a.npy" and "a.npy" stays as it is. strip_npy
// goes the other way, and the match is case-sensitive in both.
std::string member_name(std::string_view name) {
    std::string n(name);
    if (n.size() < 4 || n.compare(n.size() - 4, 4, ".npy") != 0) n += ".npy";
    return n;
}

std::string strip_npy(std::string_view name) {
    if (name.size() >= 4 && name.substr(name.size() - 4) == ".npy") return std::string(name.substr(0, name.size() - 4));
    return std::string(name);
}

// Uses zip_discard, not zip_close, as these archives are only read and there are no changes to
// write back.
struct ZipCloser {
    void operator()(zip_t* z) const {
        if (z) zip_discard(z);
    }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

ZipPtr open_zip_read(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        throw FileNotFoundError(fmt::format("No such file or directory: {}", q(path.string())));
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!z) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string why = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw ValueError(fmt::format("{} is not a readable .npz file: {}", q(path.string()), why));
    }
    return ZipPtr(z);
}

// The most a deflate stream can expand: 258 bytes per 2-bit code, plus the stream's framing.
constexpr std::uint64_t kDeflateMaxRatio = 1032;
// One mebibyte per read. For a member without a size bound this also limits how far the buffer is
// extended ahead of data that has really arrived.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

// Reads one member whole. The size the central directory claims is checked against what the
// archive can hold (its bytes, times deflate's expansion bound) before any memory is taken for
// it, and the data is read in chunks so a member shorter or longer than its claim is caught
// without trusting the claim.
std::string read_member(zip_t* z, zip_uint64_t index, const std::string& label, std::uint64_t archive_size) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        throw ValueError(fmt::format("cannot read member {}: {}", label, zip_strerror(z)));
    // A bound can be worked out only if both the compressed size and the method are known. For
    // methods other than store and deflate it also stays empty, and then nothing is reserved up
    // front.
    const bool known = (st.valid & ZIP_STAT_COMP_SIZE) && (st.valid & ZIP_STAT_COMP_METHOD);
    std::optional<std::uint64_t> bound;
    if (known) {
        if (st.comp_size > archive_size)
            throw ValueError(fmt::format(
                "cannot read member {}: it claims {} compressed bytes, more than the archive's {} bytes", label,
                st.comp_size, archive_size));
        // Stored data cannot be larger than its compressed size. For deflate, 100 compressed bytes
        // allow at most 100 * 1032 + 1032 = 104232 bytes; a larger claim is refused before any
        // memory is reserved.
        if (st.comp_method == ZIP_CM_STORE) bound = st.comp_size;
        else if (st.comp_method == ZIP_CM_DEFLATE) bound = st.comp_size * kDeflateMaxRatio + kDeflateMaxRatio;
    }
    if (bound && st.size > *bound)
        throw ValueError(fmt::format(
            "cannot read member {}: it claims {} bytes, more than its {} bytes in the archive can hold", label, st.size,
            st.comp_size));
    // Half the range of size_t leaves room for the extra byte and the sums below, and makes the
    // narrowing casts of st.size lossless.
    if (st.size > std::numeric_limits<std::size_t>::max() / 2)
        throw ValueError(fmt::format("cannot read member {}: it claims {} bytes", label, st.size));
    zip_file_t* f = zip_fopen_index(z, index, 0);
    if (!f) throw ValueError(fmt::format("cannot read member {}: {}", label, zip_strerror(z)));
    // Declared after the handle is known to be valid, so the member is closed on the normal return
    // and on every throw below.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(f, zip_fclose);
    std::string data;
    // A bounded claim may be reserved at once; an unbounded one grows only with the data read.
    if (bound) data.reserve(static_cast<std::size_t>(st.size));
    while (true) {
        // With a claim of 10 bytes the first request is for 11. If 10 arrive, the next request is
        // for 1, returns 0 and ends the loop; if 11 arrive, the size test below throws.
        const std::size_t have = data.size();
        // One byte past the claim tells a member longer than claimed.
        const std::uint64_t left = st.size >= have ? st.size - have + 1 : 1;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, left));
        data.resize(have + want);
        const zip_int64_t n = zip_fread(f, data.data() + have, want);
        if (n < 0) throw ValueError(fmt::format("cannot read member {}: {}", label, zip_file_strerror(f)));
        // Cuts off the part of the buffer that zip_fread did not fill, so data.size() always
        // equals the bytes really read and can serve as the next offset.
        data.resize(have + static_cast<std::size_t>(n));
        if (data.size() > st.size)
            throw ValueError(fmt::format("cannot read member {}: it holds more than the {} bytes it claims", label,
                                         st.size));
        if (n == 0) break;
    }
    if (data.size() != st.size)
        throw ValueError(fmt::format("cannot read member {}: short read, {} of the {} bytes it claims", label,
                                     data.size(), st.size));
    return data;
}

std::uint64_t archive_size(const std::filesystem::path& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    if (ec) throw OSError(fmt::format("cannot read {}: {}", q(path.string()), ec.message()));
    return n;
}

// Reads and parses one member; running out of memory is reported as an error naming it.
NdArray load_member(zip_t* z, zip_uint64_t index, const std::filesystem::path& path, const char* name,
                    std::uint64_t size) {
    const std::string label = fmt::format("{} of {}", q(name), q(path.string()));
    try {
        // The image and the array exist side by side while npy_from_bytes copies, so a member
        // needs roughly twice its size in memory at the peak. Both allocations are covered by the
        // catch below.
        const std::string data = read_member(z, index, label, size);
        return npy_from_bytes(data.data(), data.size(), path.string() + "/" + name);
    } catch (const std::bad_alloc&) {
        throw OSError(fmt::format("cannot read member {}: not enough memory", label));
    }
}

}  // namespace

namespace {

// What the magic, version and header of an .npy image say.
struct NpyPrefix {
    // Filled by parse_prefix and used by empty_for and finish. data_offset counts from the start
    // of the image, and nbytes is the exact data size that shape and dtype call for, already
    // checked against what is present.
    Header header;
    Descr descr{DType::Float32, false};
    std::size_t data_offset = 0;
    std::size_t nbytes = 0;
};

// Parses the part of an image before its data; `size` bytes are at `p` (the header must be
// complete in them), `total` is the size of the whole image.
NpyPrefix parse_prefix(const unsigned char* p, std::size_t size, std::size_t total, const std::string& source) {
    // Two bytes beyond the magic are required because the version numbers at p[6] and p[7] are
    // read right after this test.
    if (size < kMagicLen + 2 || std::memcmp(p, kMagic, kMagicLen) != 0)
        throw ValueError(fmt::format("{} is not a .npy file: the magic string is not correct", q(source)));
    const int major = p[6], minor = p[7];
    std::size_t header_len, offset;
    if (major == 1) {
        if (size < 10) throw ValueError(fmt::format("{} is truncated in its header", q(source)));
        // Version 1 stores a 2-byte length at offset 8, so its dictionary starts at 10. Versions 2
        // and 3 store 4 bytes there, which moves the dictionary to 12.
        header_len = read_le(p + 8, 2);
        offset = 10;
    } else if (major == 2 || major == 3) {
        if (size < 12) throw ValueError(fmt::format("{} is truncated in its header", q(source)));
        header_len = read_le(p + 8, 4);
        offset = 12;
    } else {
        throw ValueError(fmt::format("{} has the unsupported .npy format version {}.{}", q(source), major, minor));
    }
    // Must match what load_npy reads ahead: it fetches 12 + kMaxHeader bytes, so a header within
    // this limit is cut short there only if the file itself is.
    if (header_len > kMaxHeader)
        throw ValueError(fmt::format("{} has a header of {} bytes, more than the {} allowed", q(source),
                                     header_len, kMaxHeader));
    if (size < offset + header_len) throw ValueError(fmt::format("{} is truncated in its header", q(source)));
    NpyPrefix r;
    r.header = parse_header(std::string_view(reinterpret_cast<const char*>(p + offset), header_len), source);
    r.descr = parse_descr(r.header.descr, source);
    r.data_offset = offset + header_len;

    // The element count must not overflow before it is compared with the data size.
    std::int64_t count = 1;
    // Dimensions cannot be negative, since HeaderParser::integer accepts digits only. For shape
    // (4294967296, 4294967296) the second step compares 2^32 with 2^31 - 1 and throws instead of
    // overflowing. Zero dimensions are left out of the test to avoid dividing by zero; they make
    // the count 0. An empty shape keeps the count at 1, a scalar.
    for (auto dim : r.header.shape) {
        if (dim != 0 && count > std::numeric_limits<std::int64_t>::max() / dim)
            throw ValueError(fmt::format("{} has an impossible shape {}", q(source), shape_str(r.header.shape)));
        count *= dim;
    }
    const std::size_t w = dtype_itemsize(r.descr.dtype);
    // Cannot wrap below zero: both callers pass a total of at least size, and size was checked
    // above to cover the whole header.
    const std::size_t avail = total - r.data_offset;
    // Dividing the available bytes avoids overflow in count * w. Ten bytes of data for shape (3,)
    // of "<f4" give 10 / 4 = 2, less than 3, so it throws. Bytes beyond the needed ones are
    // accepted and ignored.
    if (static_cast<std::uint64_t>(count) > avail / w)
        throw ValueError(fmt::format("{} is truncated: shape {} of {} needs {} bytes of data, {} found",
                                     q(source), shape_str(r.header.shape), r.header.descr,
                                     static_cast<std::uint64_t>(count) * w, avail));
    r.nbytes = static_cast<std::size_t>(count) * w;
    return r;
}

// An array of the stored layout, to be filled with the image's data bytes.
NdArray empty_for(const NpyPrefix& r) {
    // Fortran data of shape (2, 3) lies in memory just like C data of shape (3, 2), so the array
    // is made with the reversed shape and the bytes go in unchanged. finish then transposes it
    // back to (2, 3).
    NdShape stored = r.header.shape;
    if (r.header.fortran) std::reverse(stored.begin(), stored.end());
    return NdArray::zeros(stored, r.descr.dtype);
}

// Puts filled storage into native byte order, canonical bools and C order.
NdArray finish(NdArray a, const NpyPrefix& r) {
    const std::size_t w = a.itemsize();
    // A stored bool may be any byte; each nonzero one becomes 1, so later code sees just 0 and 1.
    if (r.descr.dtype == DType::Bool) {
        for (std::size_t k = 0; k < r.nbytes; ++k)
            a.bytes()[k] = a.bytes()[k] != std::byte{0} ? std::byte{1} : std::byte{0};
    }
    // Reverses each element in place, w bytes at a time. This has to come before the transpose,
    // while the storage still holds the bytes as they were read.
    if (r.descr.big_endian) {
        std::byte* b = a.bytes();
        for (std::size_t k = 0; k < r.nbytes; k += w) std::reverse(b + k, b + k + w);
    }
    // With fewer than two dimensions both orders are the same, so nothing has to move.
    if (r.header.fortran && a.ndim() > 1) a = a.transpose();
    return a;
}

}  // namespace

std::string npy_descr(DType dtype) { return descr_of(dtype); }

NdArray npy_from_bytes(const void* data, std::size_t size, std::string_view source_view) {
    const std::string source(source_view);
    const auto* p = static_cast<const unsigned char*>(data);
    const NpyPrefix r = parse_prefix(p, size, size, source);
    NdArray a = empty_for(r);
    // Skipped for an empty array, as memcpy requires valid pointers even for a length of zero.
    if (r.nbytes) std::memcpy(a.bytes(), p + r.data_offset, r.nbytes);
    return finish(std::move(a), r);
}

std::string npy_to_bytes(const NdArray& array) {
    const NdArray* src = &array;
    NdArray as8;
    // Relabels the same bytes as Int8 without converting them. The shape is kept, so this relies
    // on Int4 storage holding one byte per element.
    if (array.dtype() == DType::Int4) {
        as8 = NdArray::from_bytes(DType::Int8, array.shape(), array.bytes(), array.nbytes());
        src = &as8;
    }
    std::string dict = fmt::format("{{'descr': '{}', 'fortran_order': False, 'shape': {}, }}",
                                   descr_of(array.dtype()), shape_str(array.shape()));
    // Pad with spaces and a newline so the data starts on a 64-byte boundary, as numpy does.
    auto build = [&](int major) {
        const std::size_t prefix = kMagicLen + 2 + (major == 1 ? 2 : 4);
        const std::size_t total = prefix + dict.size() + 1;
        // Rounds up to a multiple of 64. A 57-character dictionary in version 1 gives a total of
        // 10 + 57 + 1 = 68, padded to 128 with 60 spaces; the stored header length is then 57 + 60
        // + 1 = 118, as it excludes the 10-byte prefix.
        const std::size_t padded = (total + 63) / 64 * 64;
        std::string header = dict + std::string(padded - total, ' ') + "\n";
        std::string out(kMagic, kMagicLen);
        out += static_cast<char>(major);
        out += '\0';
        const std::size_t hl = header.size();
        out += static_cast<char>(hl & 0xff);
        out += static_cast<char>((hl >> 8) & 0xff);
        if (major != 1) {
            out += static_cast<char>((hl >> 16) & 0xff);
            out += static_cast<char>((hl >> 24) & 0xff);
        }
        return out + header;
    };
    // Version 1 has just two bytes for the length. The test adds the newline, the prefix and the
    // largest possible padding, so a dictionary of up to 65461 characters takes version 1, and the
    // length cannot exceed its field.
    std::string out = dict.size() + 1 + 10 + 63 <= 0xffff ? build(1) : build(2);
    out.append(reinterpret_cast<const char*>(src->bytes()), src->nbytes());
    return out;
}

NdArray load_npy(const std::filesystem::path& path) {
    // Reads the header first, then the data straight into the array: no second copy.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        throw FileNotFoundError(fmt::format("No such file or directory: {}", q(path.string())));
    if (std::filesystem::is_directory(path, ec)) throw OSError(fmt::format("Is a directory: {}", q(path.string())));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OSError(fmt::format("cannot open {}: {}", q(path.string()), std::strerror(errno)));
    const auto total = static_cast<std::size_t>(std::filesystem::file_size(path, ec));
    if (ec) throw OSError(fmt::format("cannot read {}: {}", q(path.string()), ec.message()));
    // Enough for the longest accepted header in any version, or the whole file if that is smaller.
    // The real file size goes to parse_prefix separately, so the data size is judged against the
    // file and not against this buffer.
    std::string head(std::min<std::size_t>(total, 12 + kMaxHeader), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    if (in.gcount() != static_cast<std::streamsize>(head.size()))
        throw OSError(fmt::format("cannot read {}: short read", q(path.string())));
    const NpyPrefix r = parse_prefix(reinterpret_cast<const unsigned char*>(head.data()), head.size(), total,
                                     path.string());
    try {
        NdArray a = empty_for(r);
        in.clear();
        // The first read usually ran on into the data, so the stream goes back to where the data
        // begins.
        in.seekg(static_cast<std::streamoff>(r.data_offset));
        in.read(reinterpret_cast<char*>(a.bytes()), static_cast<std::streamsize>(r.nbytes));
        // The size was checked earlier against the file's length, but the file can shrink or fail
        // in between; without this test the rest of the array would silently stay zero.
        if (static_cast<std::size_t>(in.gcount()) != r.nbytes)
            throw OSError(fmt::format("cannot read {}: short read", q(path.string())));
        return finish(std::move(a), r);
    } catch (const std::bad_alloc&) {
        throw OSError(fmt::format("cannot read {}: not enough memory for its {} bytes of data", q(path.string()),
                                  r.nbytes));
    }
}

void save_npy(const std::filesystem::path& path, const NdArray& array) {
    write_file(path, npy_to_bytes(array));
}

// Loads every entry in index order, so one entry that is not a valid .npy image makes the whole
// call fail. Names that occur twice in the archive both appear in the result.
NpzMembers load_npz(const std::filesystem::path& path) {
    ZipPtr z = open_zip_read(path);
    const std::uint64_t size = archive_size(path);
    const zip_int64_t n = zip_get_num_entries(z.get(), 0);
    NpzMembers out;
    for (zip_int64_t k = 0; k < n; ++k) {
        const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(k), 0);
        if (!name) throw ValueError(fmt::format("{}: {}", q(path.string()), zip_strerror(z.get())));
        NdArray a = load_member(z.get(), static_cast<zip_uint64_t>(k), path, name, size);
        out.emplace_back(strip_npy(name), std::move(a));
    }
    return out;
}

NdArray load_npz_member(const std::filesystem::path& path, std::string_view name) {
    ZipPtr z = open_zip_read(path);
    const std::uint64_t size = archive_size(path);
    const std::string wanted = strip_npy(name);
    const zip_int64_t n = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t k = 0; k < n; ++k) {
        const char* member = zip_get_name(z.get(), static_cast<zip_uint64_t>(k), 0);
        // Both sides are compared without the suffix, so "a" and "a.npy" find the same member. The
        // first match wins, entries whose name cannot be read are passed over, and only the
        // matching member is decompressed.
        if (!member || strip_npy(member) != wanted) continue;
        return load_member(z.get(), static_cast<zip_uint64_t>(k), path, member, size);
    }
    throw KeyError(fmt::format("{} is not a file in the archive {}", wanted, q(path.string())));
}

void save_npz(const std::filesystem::path& path, const NpzMembers& members, bool compressed) {
    std::set<std::string> seen;
    std::vector<std::string> images;
    images.reserve(members.size());
    for (const auto& [name, array] : members) {
        // Duplicates are looked for after the suffix is added, so "a" and "a.npy" collide. All
        // images are built before the archive is opened, so a refused name or a failed conversion
        // leaves no temporary behind.
        const std::string m = member_name(name);
        if (!seen.insert(m).second)
            throw ValueError(fmt::format("cannot write {}: the member {} is given twice", q(path.string()), q(m)));
        images.push_back(npy_to_bytes(array));
    }
    const auto tmp = temp_sibling(path);
    int err = 0;
    zip_t* z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string why = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw OSError(fmt::format("cannot write {}: {}", q(path.string()), why));
    }
    // Here z is a raw handle, so the error paths below go through this function to release it and
    // remove the temporary. The message arrives as a std::string, already copied from libzip's
    // buffer before zip_discard frees it.
    auto fail = [&](const std::string& why) {
        zip_discard(z);
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        throw OSError(fmt::format("cannot write {}: {}", q(path.string()), why));
    };
    for (std::size_t k = 0; k < members.size(); ++k) {
        // The buffers live in `images` until zip_close has read them.
        zip_source_t* src = zip_source_buffer(z, images[k].data(), images[k].size(), 0);
        if (!src) fail(zip_strerror(z));
        const zip_int64_t idx = zip_file_add(z, member_name(members[k].first).c_str(), src, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            // The archive takes ownership of the source only when zip_file_add succeeds; after a
            // failure it still has to be freed here. Later failures must not free it, since
            // zip_discard does.
            zip_source_free(src);
            fail(zip_strerror(z));
        }
        if (zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), compressed ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0)
            fail(zip_strerror(z));
        // A fixed member time (1980-01-01 00:00, the first DOS date) in place of the clock's: the
        // same arrays give the same bytes, which the caches key files by.
        if (zip_file_set_dostime(z, static_cast<zip_uint64_t>(idx), 0x0000, 0x0021, 0) != 0) fail(zip_strerror(z));
    }
    if (members.empty()) {
        // libzip writes nothing for an empty archive; numpy writes an empty zip.
        zip_discard(z);
        static const unsigned char empty_zip[22] = {0x50, 0x4b, 0x05, 0x06};
        // write_file picks a temporary name of its own and commits it, so the tmp chosen above
        // plays no part in this case.
        write_file(path, std::string(reinterpret_cast<const char*>(empty_zip), sizeof empty_zip));
        return;
    }
    // libzip does the actual compressing and writing here. On failure it leaves the archive open,
    // which is why fail may still discard it; on success z is gone and must not be used again.
    if (zip_close(z) != 0) {
        std::string why = zip_strerror(z);
        fail(why);
    }
    commit_temp(tmp, path);
}

// Builds the whole text in memory and writes it once at the end, so a formatting error leaves the
// target untouched. The parameter named fmt does not get in the way of fmt::format, because a name
// before :: is looked up only among namespaces and types.
void savetxt(const std::filesystem::path& path, const NdArray& array, std::string_view fmt,
             std::string_view delimiter, std::string_view newline, std::string_view header,
             std::string_view footer, std::string_view comments) {
    if (array.ndim() != 1 && array.ndim() != 2)
        throw ValueError(fmt::format("Expected 1D or 2D array, got {}D array instead", array.ndim()));
    const std::int64_t rows = array.ndim() == 0 ? 0 : array.shape()[0];
    const std::int64_t cols = array.ndim() == 1 ? 1 : array.shape()[1];
    // Count the conversions as numpy does: every '%' counts.
    const auto n_conv = static_cast<std::int64_t>(std::count(fmt.begin(), fmt.end(), '%'));
    std::string row_fmt;
    // A single conversion is repeated for each column: "%d" with three columns and delimiter ","
    // becomes "%d,%d,%d". With one conversion per column the format is used as given and the
    // delimiter is not inserted.
    if (n_conv == 1) {
        for (std::int64_t c = 0; c < cols; ++c) {
            if (c) row_fmt += delimiter;
            row_fmt += fmt;
        }
    } else if (n_conv == cols) {
        row_fmt = std::string(fmt);
    } else {
        throw ValueError(fmt::format("fmt has wrong number of % formats:  {}", fmt));
    }
    // Puts the prefix at the start and after each line feed, so "a\nb" with "# " becomes "# a\n#
    // b". A text ending in a line feed therefore ends in a bare prefix.
    auto with_comments = [&](std::string_view text) {
        std::string out(comments);
        for (char c : text) {
            out += c;
            if (c == '\n') out += comments;
        }
        return out;
    };
    std::string text;
    if (!header.empty()) text += with_comments(header) + std::string(newline);
    std::vector<py::PyValue> row(static_cast<std::size_t>(cols));
    const DType t = array.dtype();
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t c = 0; c < cols; ++c) {
            // The flat row-major index: in a 2 by 3 array, row 1 and column 2 give 1 * 3 + 2 = 5.
            // For a 1-D array cols is 1, so k is simply the row.
            const std::int64_t k = r * cols + c;
            if (t == DType::Bool) row[static_cast<std::size_t>(c)] = py::PyValue(array.get(k) != 0);
            else if (dtype_is_float(t)) row[static_cast<std::size_t>(c)] = py::PyValue(array.get(k));
            else row[static_cast<std::size_t>(c)] = py::PyValue(array.get_int(k));
        }
        text += py::percent_format(row_fmt, row) + std::string(newline);
    }
    if (!footer.empty()) text += with_comments(footer) + std::string(newline);
    write_file(path, text);
}

}  // namespace corvane
