#include "formats/keras/hdf5_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <hdf5.h>
#include <hdf5_hl.h>
#include <zlib.h>

#include "core/exceptions.hpp"

namespace corvane {

namespace {

// HDF5 prints its error stack to stderr by default; the reader reports failures itself.
void quiet_hdf5() {
    static std::once_flag once;
    std::call_once(once, [] {
        H5open();
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    });
}

herr_t first_error(unsigned n, const H5E_error2_t* err, void* out) {
    auto* text = static_cast<std::string*>(out);
    if (n == 0 && err && err->desc) *text = err->desc;
    return 0;
}

// The innermost reason on HDF5's error stack (cleared afterwards).
std::string hdf5_reason() {
    std::string text;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, &first_error, &text);
    H5Eclear2(H5E_DEFAULT);
    return text;
}

[[noreturn]] void fail(const std::string& what) {
    const std::string reason = hdf5_reason();
    throw ValueError(reason.empty() ? what : fmt::format("{} ({})", what, reason));
}

// One HDF5 identifier, closed by its own close function.
class Id {
public:
    Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    ~Id() {
        if (id_ >= 0) close_(id_);
    }
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    hid_t get() const { return id_; }
    bool ok() const { return id_ >= 0; }

private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

// Whether `path` names a link below the root whose every step exists (H5Lexists needs that).
bool link_exists(hid_t file, const std::string& path) {
    if (path.empty() || path == "/") return true;
    std::size_t start = path.front() == '/' ? 1 : 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string prefix = path.substr(0, slash);
        if (H5Lexists(file, prefix.c_str(), H5P_DEFAULT) <= 0) {
            H5Eclear2(H5E_DEFAULT);
            return false;
        }
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

H5O_type_t object_type(hid_t file, const std::string& path) {
    if (!link_exists(file, path)) return H5O_TYPE_UNKNOWN;
    H5O_info_t info;
    if (H5Oget_info_by_name(file, path.c_str(), &info, H5P_DEFAULT) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return H5O_TYPE_UNKNOWN;
    }
    return info.type;
}

// The number of elements of a simple dataspace; fails for any other kind.
std::size_t element_count(hid_t space, const std::string& what, std::vector<hsize_t>* dims = nullptr) {
    const H5S_class_t kind = H5Sget_simple_extent_type(space);
    if (kind == H5S_SCALAR) {
        if (dims) dims->clear();
        return 1;
    }
    if (kind == H5S_NULL) {
        if (dims) dims->clear();
        return 0;
    }
    if (kind != H5S_SIMPLE) fail(what + " has no simple shape");
    const int rank = H5Sget_simple_extent_ndims(space);
    if (rank < 0 || rank > 32) fail(what + " has no usable rank");
    std::vector<hsize_t> d(static_cast<std::size_t>(rank));
    if (rank > 0 && H5Sget_simple_extent_dims(space, d.data(), nullptr) < 0) fail(what + " has no readable shape");
    std::size_t n = 1;
    for (hsize_t v : d) {
        if (v != 0 && n > std::numeric_limits<std::size_t>::max() / v) fail(what + " is too large");
        n *= static_cast<std::size_t>(v);
    }
    if (dims) *dims = std::move(d);
    return n;
}

std::vector<std::string> read_strings(hid_t attr, const std::string& what) {
    const Id type(H5Aget_type(attr), &H5Tclose);
    const Id space(H5Aget_space(attr), &H5Sclose);
    if (!type.ok() || !space.ok()) fail(what + " cannot be read");
    const std::size_t n = element_count(space.get(), what);
    if (H5Tget_class(type.get()) != H5T_STRING) {
        if (n == 0) return {};
        throw ValueError(what + " is not text");
    }
    if (n > (std::size_t{1} << 24)) throw ValueError(what + " holds too many entries");
    std::vector<std::string> out;
    const htri_t variable = H5Tis_variable_str(type.get());
    if (variable < 0) fail(what + " has an unreadable string type");
    if (variable > 0) {
        const Id mem(H5Tcopy(H5T_C_S1), &H5Tclose);
        H5Tset_size(mem.get(), H5T_VARIABLE);
        H5Tset_cset(mem.get(), H5Tget_cset(type.get()));
        std::vector<char*> ptrs(n, nullptr);
        if (n > 0 && H5Aread(attr, mem.get(), ptrs.data()) < 0) fail(what + " cannot be read");
        for (char* p : ptrs) out.emplace_back(p ? p : "");
        if (n > 0) H5Dvlen_reclaim(mem.get(), space.get(), H5P_DEFAULT, ptrs.data());
        return out;
    }
    const std::size_t size = H5Tget_size(type.get());
    if (size == 0 || (n > 0 && size > (std::size_t{1} << 30) / n)) throw ValueError(what + " is too large");
    std::vector<char> buffer(n * size);
    if (n > 0 && H5Aread(attr, type.get(), buffer.data()) < 0) fail(what + " cannot be read");
    for (std::size_t i = 0; i < n; ++i) {
        const char* p = buffer.data() + i * size;
        std::size_t len = 0;
        while (len < size && p[len] != '\0') ++len;
        out.emplace_back(p, len);
    }
    return out;
}

// The end-of-file address the superblock at the start of the file states: a file shorter than
// that is cut (a download or copy that stopped), told before the library is asked.
void check_stored_size(const std::vector<std::uint8_t>& bytes) {
    static constexpr std::uint8_t signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    if (!std::equal(signature, signature + 8, bytes.begin())) throw ValueError("not an HDF5 file");
    auto need = [&](std::size_t n) {
        if (bytes.size() < n) throw ValueError(fmt::format("the file is truncated ({} bytes, within its header)", bytes.size()));
    };
    need(9);
    const unsigned version = bytes[8];
    std::size_t offsets_at = 0, eof_at = 0;
    if (version <= 1) {
        // version, 4 version bytes and a reserved one, then the sizes of offsets and lengths
        offsets_at = 13;
        need(14);
        const std::size_t o = bytes[offsets_at];
        // reserved(1) leaf K(2) internal K(2) flags(4) [v1: storage K(2) reserved(2)], base, free space, EOF
        eof_at = 24 + (version == 1 ? 4 : 0) + 2 * o;
    } else {
        offsets_at = 9;
        need(10);
        const std::size_t o = bytes[offsets_at];
        // sizes(2) flags(1), base, extension, EOF
        eof_at = 12 + 2 * o;
    }
    const std::size_t o = bytes[offsets_at];
    if (o != 2 && o != 4 && o != 8) throw ValueError(fmt::format("the HDF5 header states offsets of {} bytes", o));
    need(eof_at + o);
    std::uint64_t eof = 0;
    for (std::size_t i = 0; i < o; ++i) eof |= static_cast<std::uint64_t>(bytes[eof_at + i]) << (8 * i);
    const std::uint64_t all_ones = o == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * o)) - 1;
    if (eof != all_ones && eof > bytes.size())
        throw ValueError(fmt::format("the file is truncated ({} bytes, its header states {})", bytes.size(), eof));
}

// The checksum the newest format keeps at the end of each structure (Bob Jenkins' lookup3
// hashlittle with an initial value of 0).
std::uint32_t lookup3(const std::uint8_t* k, std::size_t length) {
    auto rot = [](std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
    std::uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + static_cast<std::uint32_t>(length);
    auto word = [&](std::size_t i) {
        return static_cast<std::uint32_t>(k[i]) | static_cast<std::uint32_t>(k[i + 1]) << 8 |
               static_cast<std::uint32_t>(k[i + 2]) << 16 | static_cast<std::uint32_t>(k[i + 3]) << 24;
    };
    while (length > 12) {
        a += word(0), b += word(4), c += word(8);
        a -= c, a ^= rot(c, 4), c += b;
        b -= a, b ^= rot(a, 6), a += c;
        c -= b, c ^= rot(b, 8), b += a;
        a -= c, a ^= rot(c, 16), c += b;
        b -= a, b ^= rot(a, 19), a += c;
        c -= b, c ^= rot(b, 4), b += a;
        length -= 12;
        k += 12;
    }
    if (length == 0) return c;
    std::uint8_t tail[12] = {};
    std::memcpy(tail, k, length);
    k = tail;
    a += word(0), b += word(4), c += word(8);
    c ^= b, c -= rot(b, 14);
    a ^= c, a -= rot(c, 11);
    b ^= a, b -= rot(a, 25);
    c ^= b, c -= rot(b, 16);
    a ^= c, a -= rot(c, 4);
    b ^= a, b -= rot(a, 14);
    c ^= b, c -= rot(b, 24);
    return c;
}

// A filter pipeline (a dataset's, or a fractal heap's for its direct blocks): each filter's ID
// and values, in the order they were applied when the file was written.
struct Filter {
    unsigned id;
    std::vector<std::uint32_t> values;
};
using Pipeline = std::vector<Filter>;

// The Fletcher-32 checksum of HDF5's fletcher32 filter: 16-bit words read high byte first, an
// odd last byte taken as a word's high byte.
std::uint32_t fletcher32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t a = 0, b = 0;
    auto fold = [&] {
        a = (a & 0xffff) + (a >> 16);
        b = (b & 0xffff) + (b >> 16);
    };
    for (std::size_t words = n / 2; words > 0;) {
        std::size_t run = std::min<std::size_t>(words, 360);  // no overflow before folding
        words -= run;
        for (; run > 0; --run, p += 2) {
            a += (static_cast<std::uint32_t>(p[0]) << 8) | p[1];
            b += a;
        }
        fold();
    }
    if (n % 2) {
        a += static_cast<std::uint32_t>(*p) << 8;
        b += a;
        fold();
    }
    fold();
    return (b << 16) | a;
}

// The library (1.10) trusts the addresses and sizes a file states: a damaged B-tree address or
// heap size makes it read through a null pointer or ask for petabytes. Before it opens a file,
// every object reachable from the root group is walked here and each address, size and count it
// would follow is held against the file's bytes: object headers and their continuation blocks,
// symbol tables (B-tree nodes, symbol nodes, local heaps), hard links, dense link storage,
// dataspaces and data layouts, chunk indexes (v1 and v2 B-trees, fixed and extensible arrays),
// fractal heaps. Files of either object header version are walked; the links and attributes kept
// in a fractal heap are not decoded (the heap's blocks and their index are walked).
// The bytes each structure takes are kept, with each chunk's and data run's: data lying on other
// bytes the walk reached (a chunk address moved) is told, which the library would read as values.
class StructureWalk {
public:
    explicit StructureWalk(const std::vector<std::uint8_t>& bytes) : b_(bytes) {}

    void run() {
        const unsigned version = b_[8];
        std::size_t at = 0;
        if (version <= 1) {
            o_ = b_[13];
            l_ = b_[14];
            need(16, 4, "superblock");
            leaf_k_ = u(16, 2);
            internal_k_ = u(18, 2);
            at = 24 + (version == 1 ? 4 : 0);
            base_ = u(at, o_);
            eof_ = u(at + 2 * o_, o_);
            at += 4 * o_;  // base, free space, EOF, driver information
            need(at, 2 * o_ + 24, "root group entry");
            own(0, at + 2 * o_ + 24, "the superblock");
            const std::uint64_t root = u(at + o_, o_);
            // A root entry caching its symbol table names the B-tree and heap there too.
            if (u(at + 2 * o_, 4) == 1) {
                address(u(at + 2 * o_ + 8, o_), 24, "the cached B-tree of the root group");
                address(u(at + 2 * o_ + 8 + o_, o_), 32, "the cached name heap of the root group");
            }
            object(root, "/");
        } else {
            o_ = b_[9];
            l_ = b_[10];
            base_ = u(12, o_);
            need(0, 16 + 4 * o_, "superblock");
            eof_ = u(12 + 2 * o_, o_);
            own(0, 16 + 4 * o_, "the superblock");
            const std::uint64_t extension = u(12 + o_, o_);
            if (extension != undefined()) object(extension, "(superblock extension)");
            object(u(12 + 3 * o_, o_), "/");
        }
        if (l_ != 2 && l_ != 4 && l_ != 8) damaged(fmt::format("the superblock states lengths of {} bytes", l_));
        while (!todo_.empty()) {
            const auto [addr, what] = todo_.back();
            todo_.pop_back();
            walk_object(addr, what);
        }
        check_overlaps();
        check_filtered_chunks();
    }

private:
    const std::vector<std::uint8_t>& b_;
    std::size_t o_ = 8, l_ = 8;
    std::uint64_t base_ = 0;
    std::uint64_t eof_ = ~std::uint64_t{0};  // the end of the file's allocated space, as an address
    unsigned leaf_k_ = 4, internal_k_ = 16;
    std::vector<std::pair<std::uint64_t, std::string>> todo_;
    std::set<std::uint64_t> seen_, seen_nodes_;
    std::size_t steps_ = 0;

    // The bytes each structure the walk reached, and each chunk or data run it found, takes:
    // data lying on a structure or on other data is an address moved onto other bytes (the
    // library would read them as values).
    struct Span {
        std::uint64_t pos, end;
        std::uint32_t name;
        bool data;
    };
    std::vector<Span> spans_;
    std::vector<std::string> names_;

    void own(std::uint64_t pos, std::uint64_t n, const std::string& what, bool data = false) {
        if (n == 0 || pos == undefined()) return;
        if (names_.empty() || names_.back() != what) names_.push_back(what);
        spans_.push_back({pos, pos + n, static_cast<std::uint32_t>(names_.size() - 1), data});
    }

    // Structures may share bytes in ways the walk does not model exactly (their stated
    // extents are kept small); data may share none.
    void check_overlaps() {
        std::sort(spans_.begin(), spans_.end(),
                  [](const Span& x, const Span& y) { return x.pos != y.pos ? x.pos < y.pos : x.end < y.end; });
        const Span* furthest = nullptr;       // of every span so far, the one ending last
        const Span* furthest_data = nullptr;  // of the data spans so far
        for (const Span& s : spans_) {
            const Span* other = s.data ? furthest : furthest_data;
            if (other && other->end > s.pos) {
                const Span& d = s.data ? s : *other;
                const Span& e = s.data ? *other : s;
                damaged(fmt::format("{} ({} bytes at {}) lies on {} ({} bytes at {})", names_[d.name], d.end - d.pos,
                                    d.pos, names_[e.name], e.end - e.pos, e.pos));
            }
            if (!furthest || s.end > furthest->end) furthest = &s;
            if (s.data && (!furthest_data || s.end > furthest_data->end)) furthest_data = &s;
        }
    }

    // The name of a group's member, `most` bytes at `pos` at most (up to a zero byte), as its path.
    std::string member(const std::string& group, std::uint64_t pos, std::uint64_t most) const {
        return member(group, b_.data() + pos, pos < b_.size() ? std::min<std::uint64_t>(most, b_.size() - pos) : 0);
    }
    static std::string member(const std::string& group, const std::uint8_t* p, std::uint64_t most) {
        std::string name;
        for (std::uint64_t i = 0; i < std::min<std::uint64_t>(most, 200) && p[i]; ++i)
            name += (p[i] >= 0x20 && p[i] < 0x7f) ? static_cast<char>(p[i]) : '?';
        return (group == "/" ? "" : group) + "/" + name;
    }

    static std::string label(const std::string& path) { return fmt::format("object '{}'", path); }

    std::uint64_t undefined() const { return o_ == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * o_)) - 1; }

    [[noreturn]] void damaged(const std::string& text) const {
        throw ValueError(fmt::format("the HDF5 structure is damaged: {}", text));
    }

    // `n` bytes at file position `pos` must lie inside the file.
    void need(std::uint64_t pos, std::uint64_t n, const std::string& what) const {
        if (pos > b_.size() || n > b_.size() - pos)
            damaged(fmt::format("{} ({} bytes at {}) lies outside the file ({} bytes)", what, n, pos, b_.size()));
    }

    std::uint64_t u(std::uint64_t pos, std::size_t n) const {
        need(pos, n, "a field");
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(b_[pos + i]) << (8 * i);
        return v;
    }

    // A stated address (relative to the base) of `n` bytes: its file position.
    std::uint64_t address(std::uint64_t addr, std::uint64_t n, const std::string& what) const {
        if (addr == undefined()) return addr;
        if (addr > b_.size() || base_ > b_.size() - addr)
            damaged(fmt::format("{} is at address {}, past the end of the file ({} bytes)", what, addr, b_.size()));
        need(base_ + addr, n, what);
        // The library reads nothing past the allocated space the superblock states (bytes after
        // it, appended by another tool, belong to no structure).
        if (eof_ != undefined() && (addr > eof_ || n > eof_ - addr))
            damaged(fmt::format("{} ({} bytes at address {}) passes the end of the file's allocated space ({} bytes)",
                                what, n, addr, eof_));
        return base_ + addr;
    }

    void signature(std::uint64_t pos, const char* sig, const std::string& what) const {
        need(pos, 4, what);
        if (std::memcmp(b_.data() + pos, sig, 4) != 0)
            damaged(fmt::format("{} at byte {} lacks its signature {}", what, pos, sig));
    }

    // The structure of `n` bytes at `pos` ends in its checksum (the 4 bytes after them).
    void checksum(std::uint64_t pos, std::uint64_t n, const std::string& what) const {
        need(pos, n + 4, what);
        if (lookup3(b_.data() + pos, n) != u(pos + n, 4))
            damaged(fmt::format("{} at byte {} fails its checksum", what, pos));
    }

    // A filter pipeline message of `size` bytes at `p` (version 1 pads names and odd value counts).
    Pipeline pipeline(std::uint64_t p, std::uint64_t size, const std::string& what) const {
        auto in = [&](std::uint64_t n) {
            if (n > size) damaged(fmt::format("{}: its filter pipeline at byte {} is too short ({} bytes)", what, p, size));
        };
        in(2);
        const unsigned version = b_[p], count = b_[p + 1];
        if ((version != 1 && version != 2) || count > 32)
            damaged(fmt::format("{}: its filter pipeline at byte {} has version {} and {} filters", what, p, version, count));
        std::uint64_t at = version == 1 ? 8 : 2;
        Pipeline out;
        for (unsigned i = 0; i < count; ++i) {
            in(at + 2);
            Filter f{static_cast<unsigned>(u(p + at, 2)), {}};
            at += 2;
            std::uint64_t name = 0;
            if (version == 1 || f.id >= 256) {
                in(at + 2);
                name = u(p + at, 2);
                at += 2;
            }
            in(at + 4);
            const std::uint64_t values = u(p + at + 2, 2);
            at += 4 + name;
            in(at + 4 * values);
            for (std::uint64_t k = 0; k < values; ++k) f.values.push_back(static_cast<std::uint32_t>(u(p + at + 4 * k, 4)));
            at += 4 * values + (version == 1 && values % 2 ? 4 : 0);
            out.push_back(std::move(f));
        }
        return out;
    }

    // The `n` bytes at `pos`, written through `pipe` (less the filters `mask` skipped), with the
    // filters undone last to first and each one's own check made as the library makes it
    // (deflate's stream and its adler32, the fletcher32 filter's checksum), to `size` bytes.
    // None when one of its filters is not undone here (szip, n-bit, scale-offset, a user's):
    // those checks are left to the library. Without `keep` the bytes are only counted where no
    // check needs them (an inflated chunk is not held whole: its stated size may be huge).
    std::optional<std::vector<std::uint8_t>> unfilter(const Pipeline& pipe, std::uint32_t mask, std::uint64_t pos,
                                                      std::uint64_t n, std::uint64_t size, const std::string& what,
                                                      bool keep) const {
        auto fail = [&](const std::string& why) { damaged(fmt::format("{} ({} bytes at {}) {}", what, n, pos, why)); };
        if (n > std::numeric_limits<std::uint32_t>::max()) fail("is larger than a filtered block can be");
        std::vector<std::uint8_t> data(b_.begin() + static_cast<std::ptrdiff_t>(pos),
                                       b_.begin() + static_cast<std::ptrdiff_t>(pos + n));
        std::uint64_t length = n;  // the bytes so far, held in `data` or counted
        bool held = true;
        // What a filter's output may hold at most: the block and a checksum for each filter.
        const std::uint64_t most = size + 4 * pipe.size();
        for (std::size_t i = pipe.size(); i-- > 0;) {
            if ((mask >> i) & 1) continue;
            const Filter& f = pipe[i];
            if (f.id == 3) {  // fletcher32: a checksum after the bytes
                if (length < 4) fail("is too short for its Fletcher-32 checksum");
                const std::size_t body = data.size() - 4;
                const std::uint32_t sum = fletcher32(data.data(), body);
                std::uint32_t stored = 0;
                for (int k = 0; k < 4; ++k) stored |= static_cast<std::uint32_t>(data[body + k]) << (8 * k);
                // Files of the library before 1.6.3 keep the sum with the bytes of each half swapped.
                const std::uint32_t swapped = ((sum & 0x00ff00ffu) << 8) | ((sum >> 8) & 0x00ff00ffu);
                if (stored != sum && stored != swapped) fail("fails its Fletcher-32 checksum");
                data.resize(body);
                length = body;
            } else if (f.id == 1) {  // deflate
                // The inflated bytes are needed when a filter undone after it checks or reads them.
                bool needed = keep;
                for (std::size_t j = 0; j < i; ++j) needed = needed || (!((mask >> j) & 1) && pipe[j].id != 2);
                std::vector<std::uint8_t> out;
                length = inflate(data, most, needed ? &out : nullptr, fail);
                data.swap(out);
                held = needed;
            } else if (f.id == 2) {  // shuffle: byte k of every element together, in turn
                const std::size_t width = f.values.empty() ? 1 : f.values[0];
                if (held && width > 1 && data.size() / width > 1) {
                    const std::size_t count = data.size() / width;
                    std::vector<std::uint8_t> out(data);
                    for (std::size_t k = 0; k < width; ++k)
                        for (std::size_t e = 0; e < count; ++e) out[e * width + k] = data[k * count + e];
                    data.swap(out);
                }
            } else {
                return std::nullopt;
            }
        }
        if (length != size) fail(fmt::format("unfilters to {} bytes, not the {} it holds", length, size));
        return data;
    }

    // The bytes a deflate stream inflates to (kept in `out` when given), at most `most`.
    template <typename Fail>
    static std::uint64_t inflate(std::vector<std::uint8_t>& in, std::uint64_t most, std::vector<std::uint8_t>* out,
                                 const Fail& fail) {
        z_stream z{};
        if (inflateInit(&z) != Z_OK) throw std::bad_alloc();
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(in.size());
        std::uint64_t total = 0;
        std::uint8_t buffer[1 << 14];
        int rc = Z_OK;
        while (rc == Z_OK) {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            rc = ::inflate(&z, Z_NO_FLUSH);
            const std::size_t got = sizeof buffer - z.avail_out;
            if (total + got > most) {
                inflateEnd(&z);
                fail(fmt::format("inflates to more than the {} bytes it holds", most));
            }
            total += got;
            if (out) out->insert(out->end(), buffer, buffer + got);
        }
        const std::string why = z.msg ? z.msg : fmt::format("zlib error {}", rc);
        inflateEnd(&z);
        if (rc == Z_BUF_ERROR) fail("does not inflate (its deflate stream ends early)");
        if (rc != Z_STREAM_END) fail(fmt::format("does not inflate ({})", why));
        return total;
    }

    void step() {
        // A file of millions of structures is no Keras model.
        if (++steps_ > (std::size_t{1} << 20)) damaged("more than a million structures");
    }

    // Each B-tree node and symbol node has one parent: one reached again is a loop.
    void once(std::uint64_t pos, const std::string& what) {
        if (!seen_nodes_.insert(pos).second) damaged(fmt::format("{} at byte {} is reached twice", what, pos));
    }

    void object(std::uint64_t addr, const std::string& what) {
        if (addr == undefined()) damaged(fmt::format("{} has no object header address", label(what)));
        if (seen_.insert(addr).second) todo_.emplace_back(addr, what);
    }

    void walk_object(std::uint64_t addr, const std::string& path) {
        step();
        const std::uint64_t pos = address(addr, 16, "the object header of " + label(path));
        grid_ = Grid{};
        if (std::memcmp(b_.data() + pos, "OHDR", 4) == 0) {
            walk_object_v2(pos, path);
        } else {
            walk_object_v1(pos, path);
        }
        check_grid(path);
        check_chunks(path);
    }

    void walk_object_v1(std::uint64_t pos, const std::string& path) {
        const std::string what = label(path);
        if (b_[pos] != 1) damaged(fmt::format("the object header of {} at byte {} has the unknown version {}", what, pos, b_[pos]));
        const std::uint64_t count = u(pos + 2, 2);
        const std::uint64_t size = u(pos + 8, 4);
        need(pos + 16, size, "the object header of " + what);
        own(pos, 16 + size, "the object header of " + what);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks = {{pos + 16, size}};
        std::uint64_t seen_messages = 0;
        for (std::size_t c = 0; c < chunks.size(); ++c) {
            if (c > 4096) damaged(what + " continues its object header in more than 4096 blocks");
            auto [p, left] = chunks[c];
            while (left >= 8) {
                const unsigned type = static_cast<unsigned>(u(p, 2));
                const std::uint64_t msize = u(p + 2, 2);
                if (msize > left - 8)
                    damaged(fmt::format("{}: a message of {} bytes at byte {} passes the end of its object header", what,
                                        msize, p));
                if (++seen_messages > count)
                    damaged(fmt::format("the object header of {} holds more messages than its stated {}", what, count));
                shared_ = (b_[p + 4] & 0x02) != 0;
                message(type, p + 8, msize, path, chunks, false);
                p += 8 + msize;
                left -= 8 + msize;
            }
        }
    }

    void walk_object_v2(std::uint64_t pos, const std::string& path) {
        const std::string what = label(path);
        need(pos, 6, "the object header of " + what);
        if (b_[pos + 4] != 2)
            damaged(fmt::format("the object header of {} at byte {} has the unknown version {}", what, pos, b_[pos + 4]));
        const unsigned flags = b_[pos + 5];
        std::uint64_t p = pos + 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
        const std::size_t width = std::size_t{1} << (flags & 3);
        const std::uint64_t size = u(p, width);
        p += width;
        need(p, size, "the object header of " + what);
        checksum(pos, p + size - pos, "the object header of " + what);
        own(pos, p + size + 4 - pos, "the object header of " + what);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks = {{p, size}};
        const std::uint64_t header = 4 + ((flags & 0x04) ? 2 : 0);
        for (std::size_t c = 0; c < chunks.size(); ++c) {
            if (c > 4096) damaged(what + " continues its object header in more than 4096 blocks");
            auto [q, left] = chunks[c];
            while (left >= header) {
                const unsigned type = b_[q];
                const std::uint64_t msize = u(q + 1, 2);
                if (msize > left - header)
                    damaged(fmt::format("{}: a message of {} bytes at byte {} passes the end of its object header", what,
                                        msize, q));
                shared_ = (b_[q + 3] & 0x02) != 0;
                message(type, q + header, msize, path, chunks, true);
                q += header + msize;
                left -= header + msize;
            }
        }
    }

    // One header message's data, `size` bytes at `p`.
    void message(unsigned type, std::uint64_t p, std::uint64_t size, const std::string& path,
                 std::vector<std::pair<std::uint64_t, std::uint64_t>>& chunks, bool v2) {
        const std::string what = label(path);
        auto in = [&](std::uint64_t n, const char* field) {
            if (n > size) damaged(fmt::format("{}: its {} message at byte {} is too short ({} bytes)", what, field, p, size));
        };
        switch (type) {
            case 0x01: {  // dataspace
                // A shared message holds a reference to the dataspace, not its dimensions: no
                // grid is checked.
                grid_.space = false;
                if (shared_) return;
                in(3, "dataspace");
                const unsigned version = b_[p], rank = b_[p + 1], flags = b_[p + 2];
                if (rank > 32) damaged(fmt::format("{}: a dataspace of rank {}", what, rank));
                const std::uint64_t dims_at = version == 1 ? 8 : 4;
                in(dims_at + rank * l_ * ((flags & 1) ? 2 : 1), "dataspace");
                // A null or scalar space (version 2's type 0 or 2) has no dimensions.
                grid_.space = true;
                grid_.dims.clear();
                grid_.max.clear();
                for (unsigned d = 0; d < rank; ++d) {
                    grid_.dims.push_back(u(p + dims_at + d * l_, l_));
                    grid_.max.push_back((flags & 1) ? u(p + dims_at + (rank + d) * l_, l_) : grid_.dims.back());
                }
                return;
            }
            case 0x02: {  // link info: dense link storage
                in(2, "link info");
                const unsigned flags = b_[p + 1];
                const std::uint64_t at = 2 + ((flags & 1) ? 8 : 0);
                in(at + 2 * o_, "link info");
                const std::optional<Fheap> heap = fractal_heap(u(p + at, o_), "the link heap of " + what);
                // Records: a name's hash and a 7-byte heap ID; by creation order, an 8-byte order first.
                std::vector<std::uint64_t> records;
                btree2(u(p + at + o_, o_), {5}, 11, "the link name index of " + what, &records);
                if (!records.empty() && !heap) damaged(fmt::format("{}: its links are indexed but it has no link heap", what));
                // Each link is a link message kept in the heap: its target is walked as a compact one's.
                for (const std::uint64_t r : records) {
                    if (heap->filtered) {
                        if (const auto kept = filtered_object(*heap, r + 4, 7, "a link of " + what))
                            link(kept->first, kept->second, kept->pos, path);
                        continue;
                    }
                    const auto [at_link, length] = heap_object(*heap, r + 4, 7, "a link of " + what);
                    if (length) message(0x06, at_link, length, path, chunks, v2);
                }
                if (flags & 2) {
                    in(at + 3 * o_, "link info");
                    btree2(u(p + at + 2 * o_, o_), {6}, 15, "the link order index of " + what);
                }
                return;
            }
            case 0x06:  // link
                link(b_.data() + p, size, p, path);
                return;
            case 0x08: {  // data layout
                in(2, "data layout");
                const unsigned version = b_[p];
                if (version < 3) return;
                const unsigned kind = b_[p + 1];
                if (kind == 1) {  // contiguous: address and size
                    in(2 + o_ + l_, "data layout");
                    const std::uint64_t n = u(p + 2 + o_, l_);
                    const std::uint64_t addr = u(p + 2, o_);
                    if (addr != undefined()) own(address(addr, n, "the data of " + what), n, "the data of " + what, true);
                } else if (kind == 2 && version == 3) {  // chunked: a B-tree of chunks
                    in(3 + o_, "data layout");
                    const unsigned dims = b_[p + 2];
                    if (dims < 2 || dims > 33) damaged(fmt::format("{}: a chunked layout of {} dimensions", what, dims));
                    in(3 + o_ + 4 * std::uint64_t{dims}, "data layout");
                    grid_.chunk.clear();
                    for (unsigned d = 0; d + 1 < dims; ++d) grid_.chunk.push_back(u(p + 3 + o_ + 4 * d, 4));
                    // The chunk's bytes: its dimensions and the element's size (the last).
                    grid_.chunk_bytes = 1;
                    for (unsigned d = 0; d < dims && grid_.chunk_bytes; ++d) {
                        const std::uint64_t n = u(p + 3 + o_ + 4 * d, 4);
                        grid_.chunk_bytes = n != 0 && grid_.chunk_bytes > (std::uint64_t{1} << 62) / n ? 0 : grid_.chunk_bytes * n;
                    }
                    grid_.what = "the chunk index of " + what;
                    grid_.scaled = false;
                    const std::uint64_t addr = u(p + 3, o_);
                    if (addr != undefined()) chunk_tree(addr, dims, 0, -1, "the chunk index of " + what);
                } else if (kind == 2 && version == 4) {
                    chunk_index_v4(p, size, what);
                } else if (kind == 0) {
                    in(4, "data layout");
                    in(4 + u(p + 2, 2), "data layout");
                }
                return;
            }
            case 0x0C: {  // attribute: name, datatype and dataspace sizes within the message
                in(8, "attribute");
                const unsigned version = b_[p];
                const std::uint64_t name = u(p + 2, 2), type = u(p + 4, 2), space = u(p + 6, 2);
                auto pad = [&](std::uint64_t n) { return version == 1 ? (n + 7) / 8 * 8 : n; };
                const std::uint64_t type_at = (version >= 3 ? 9 : 8) + pad(name), space_at = type_at + pad(type);
                in(space_at + pad(space), "attribute");
                // Its datatype or dataspace shared (flags of version 2 on): a reference, not read here.
                if (version < 2 || (b_[p + 1] & 0x03) == 0)
                    variable_values(p + type_at, type, p + space_at, space, p + space_at + pad(space),
                                    size - space_at - pad(space), what);
                return;
            }
            case 0x15: {  // attribute info: dense attribute storage
                in(2, "attribute info");
                const unsigned flags = b_[p + 1];
                const std::uint64_t at = 2 + ((flags & 1) ? 2 : 0);
                in(at + 2 * o_ + ((flags & 2) ? o_ : 0), "attribute info");
                const std::optional<Fheap> heap = fractal_heap(u(p + at, o_), "the attribute heap of " + what);
                // Records: an 8-byte heap ID, flags, creation order and hash; by order, no hash.
                std::vector<std::uint64_t> records;
                btree2(u(p + at + o_, o_), {8}, 17, "the attribute name index of " + what, &records);
                if (!records.empty() && !heap)
                    damaged(fmt::format("{}: its attributes are indexed but it has no attribute heap", what));
                // Each attribute is an attribute message kept in the heap, checked as a compact one.
                for (const std::uint64_t r : records) {
                    const auto [at_attribute, length] = heap_object(*heap, r, 8, "an attribute of " + what);
                    if (length) message(0x0C, at_attribute, length, path, chunks, v2);
                }
                if (flags & 2) btree2(u(p + at + 2 * o_, o_), {9}, 13, "the attribute order index of " + what);
                return;
            }
            case 0x0B:  // filter pipeline (the library takes one of no filters for none)
                if (!shared_) grid_.pipeline = pipeline(p, size, what);
                grid_.filters = shared_ || !grid_.pipeline->empty();
                return;
            case 0x10: {  // continuation
                in(o_ + l_, "continuation");
                const std::uint64_t n = u(p + o_, l_);
                std::uint64_t at = address(u(p, o_), n, "the header continuation of " + what);
                if (at == undefined()) damaged("the header continuation of " + what + " has no address");
                if (v2) {
                    signature(at, "OCHK", "the header continuation of " + what);
                    if (n < 8) damaged("the header continuation of " + what + " is too short");
                    checksum(at, n - 4, "the header continuation of " + what);
                    chunks.emplace_back(at + 4, n - 8);
                } else {
                    chunks.emplace_back(at, n);
                }
                own(at, n, "the header continuation of " + what);
                return;
            }
            case 0x11: {  // symbol table: a B-tree of symbol nodes and a local heap of names
                in(2 * o_, "symbol table");
                const Heap heap = local_heap(u(p + o_, o_), what);
                group_tree(u(p, o_), heap, path, 0);
                return;
            }
            default: return;
        }
    }

    // A link message's `size` bytes at `m` (in the file at `pos`, or in an unfiltered heap block
    // of the block there): a hard link's target is walked.
    void link(const std::uint8_t* m, std::uint64_t size, std::uint64_t pos, const std::string& path) {
        auto in = [&](std::uint64_t n) {
            if (n > size) damaged(fmt::format("{}: its link message at byte {} is too short ({} bytes)", label(path), pos, size));
        };
        in(2);
        const unsigned flags = m[1];
        std::uint64_t at = 2;
        unsigned link_type = 0;
        if (flags & 0x08) {
            in(at + 1);
            link_type = m[at++];
        }
        if (flags & 0x04) at += 8;
        if (flags & 0x10) at += 1;
        const std::size_t width = std::size_t{1} << (flags & 3);
        in(at + width);
        const std::uint64_t name = le(m + at, width);
        at += width;
        in(at + name);
        const std::string child = member(path, m + at, name);
        at += name;
        if (link_type == 0) {
            in(at + o_);
            object(le(m + at, o_), child);
        }
    }

    struct Heap {
        std::uint64_t pos, size;
    };

    // The objects of each global heap collection walked, by collection position: each object's
    // data position and size.
    std::map<std::uint64_t, std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>> collections_;

    // An attribute's values of a variable-length type (texts, say): each names an object of a
    // global heap collection (its length, the collection's address and the object's index), which
    // the library reads whole at the size the collection states, trusting every object size in it.
    void variable_values(std::uint64_t type, std::uint64_t type_size, std::uint64_t space, std::uint64_t space_size,
                         std::uint64_t data, std::uint64_t data_size, const std::string& what) {
        if (type_size < 16 || (b_[type] & 0x0F) != 9 || space_size < 2) return;
        const unsigned version = b_[space], rank = b_[space + 1];
        const std::uint64_t dims_at = version == 1 ? 8 : 4;
        if (rank > 32 || space_size < dims_at + rank * l_) return;  // told by the library
        std::uint64_t count = version >= 2 && b_[space + 3] == 2 ? 0 : 1;
        for (unsigned d = 0; d < rank; ++d) {
            const std::uint64_t n = u(space + dims_at + d * l_, l_);
            if (n != 0 && count > b_.size() / n) damaged(fmt::format("{}: an attribute of more values than the file holds", what));
            count *= n;
        }
        const std::uint64_t entry = 4 + o_ + 4, base = u(type + 12, 4);
        if (count > data_size / entry)
            damaged(fmt::format("{}: an attribute of {} values in {} bytes", what, count, data_size));
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t at = data + i * entry, length = u(at, 4), addr = u(at + 4, o_), index = u(at + 4 + o_, 4);
            if (length == 0 && (addr == 0 || addr == undefined())) continue;  // an empty value names no object
            const auto& objects = collection(addr, what);
            const auto found = objects.find(index);
            if (index == 0 || found == objects.end())
                damaged(fmt::format("{}: an attribute value names object {} of a global heap collection that holds "
                                    "no such object", what, index));
            if (base != 0 && length > found->second.second / base)
                damaged(fmt::format("{}: an attribute value of {} elements of {} bytes in a global heap object of {} bytes",
                                    what, length, base, found->second.second));
        }
    }

    const std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>& collection(std::uint64_t addr,
                                                                                        const std::string& what) {
        const std::string name = "the global heap collection of " + what;
        const std::uint64_t pos = address(addr, 16, name);
        if (pos == undefined()) damaged(name + " has no address");
        if (const auto found = collections_.find(pos); found != collections_.end()) return found->second;
        step();
        signature(pos, "GCOL", name);
        const std::uint64_t size = u(pos + 8, l_);
        if (b_[pos + 4] != 1 || size < 8 + l_)
            damaged(fmt::format("{} at byte {} has version {} and {} bytes", name, pos, b_[pos + 4], size));
        need(pos, size, name);
        own(pos, size, name);
        std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> objects;
        // Objects: index, reference count, reserved, size, then the data padded to 8 bytes; index
        // 0 is the free space at the end.
        const std::uint64_t end = pos + size, head = 8 + l_;
        for (std::uint64_t at = pos + 8 + l_; end - at >= head;) {
            step();
            const std::uint64_t index = u(at, 2), n = u(at + 8, l_);
            if (index == 0) break;
            const std::uint64_t padded = n > end - at - head ? n : (n + 7) / 8 * 8;
            if (padded > end - at - head)
                damaged(fmt::format("object {} of {} at byte {} states {} bytes, past the collection's {} bytes", index,
                                    name, pos, n, size));
            if (!objects.emplace(index, std::pair{at + head, n}).second)
                damaged(fmt::format("{} at byte {} holds object {} twice", name, pos, index));
            at += head + padded;
        }
        return collections_[pos] = std::move(objects);
    }

    // A chunk as its index states it: its file position, stored size and filter mask, and
    // whether the index holds it as a filtered one (-1: the dataset's filters tell).
    struct Stored {
        std::uint64_t pos, size;
        std::uint32_t mask;
        int filtered;
    };

    // What the object's dataspace and chunked layout state, and the place in the grid of chunks
    // each chunk record of its index gives (dimension by dimension; in elements for a
    // version-1 B-tree, in chunks for the newer indexes), checked once its header is walked.
    struct Grid {
        bool space = false, scaled = false;
        std::vector<std::uint64_t> dims, max, chunk, coords;
        std::string what;
        std::optional<std::uint64_t> fixed_entries;
        std::uint64_t fixed_at = 0;
        std::uint64_t earray_end = 0;  // one past the highest entry of an extensible array holding a chunk
        // The filters: a pipeline message is there (shared ones not decoded), and the chunks
        // as stored, with the bytes one chunk holds unfiltered (0 when not known).
        bool filters = false;
        std::optional<Pipeline> pipeline;
        std::uint64_t chunk_bytes = 0;
        std::vector<Stored> stored;
    };
    Grid grid_;
    bool shared_ = false;  // the header message being read is a shared one (a reference)

    // A chunk outside the dataset's shape, or two for one place, is a record the library reads
    // in place of another (a place left without a chunk reads as the fill value); a fixed array
    // holds an entry for every chunk the largest shape has.
    void check_grid(const std::string& path) {
        const Grid& g = grid_;
        if (g.chunk.empty() || !g.space) return;
        if (g.dims.size() != g.chunk.size()) {
            if (g.coords.empty() && !g.fixed_entries && !g.earray_end) return;
            damaged(fmt::format("{} has chunks of {} dimensions, its shape {}", g.what, g.chunk.size(), g.dims.size()));
        }
        const std::size_t rank = g.chunk.size();
        std::vector<std::uint64_t> grid(rank);
        for (std::size_t d = 0; d < rank; ++d) grid[d] = g.dims[d] / g.chunk[d] + (g.dims[d] % g.chunk[d] != 0);
        auto place = [&](const std::uint64_t* c) {
            std::string text;
            for (std::size_t d = 0; d < rank; ++d) text += fmt::format("{}{}", d ? ", " : "", c[d]);
            return "(" + text + ")";
        };
        std::set<std::vector<std::uint64_t>> seen;
        for (std::size_t i = 0; i + rank <= g.coords.size(); i += rank) {
            const std::uint64_t* c = g.coords.data() + i;
            std::vector<std::uint64_t> at(c, c + rank);
            for (std::size_t d = 0; d < rank; ++d) {
                if (!g.scaled && at[d] % g.chunk[d] != 0)
                    damaged(fmt::format("a chunk of {} starts at {}, not on a chunk boundary of its chunks {}", g.what,
                                        place(c), place(g.chunk.data())));
                if (!g.scaled) at[d] /= g.chunk[d];
                if (at[d] >= grid[d])
                    damaged(g.scaled ? fmt::format("a chunk of {} lies at chunk {}, outside the {} chunks of its shape {}",
                                                   g.what, place(c), place(grid.data()), place(g.dims.data()))
                                     : fmt::format("a chunk of {} lies at {}, outside its shape {}", g.what, place(c),
                                                   place(g.dims.data())));
            }
            if (!seen.insert(at).second)
                damaged(fmt::format("two chunks of {} lie at {}{}", g.what, g.scaled ? "chunk " : "", place(c)));
        }
        // An extensible array's entries run over the chunks of the unlimited dimension's current
        // extent and the others' largest (the library's order of them).
        if (g.earray_end) {
            const std::uint64_t unlimited = l_ == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * l_)) - 1;
            std::uint64_t chunks = 1;
            for (std::size_t d = 0; d < rank; ++d) {
                const std::uint64_t extent = g.max[d] == unlimited ? g.dims[d] : g.max[d];
                const std::uint64_t n = extent / g.chunk[d] + (extent % g.chunk[d] != 0);
                chunks = n != 0 && chunks > std::numeric_limits<std::uint64_t>::max() / n ? ~std::uint64_t{0} : chunks * n;
            }
            if (g.earray_end > chunks)
                damaged(fmt::format("the extensible array of {} holds a chunk for entry {}, past the {} chunks of its "
                                    "shape {}",
                                    label(path), g.earray_end - 1, chunks, place(g.dims.data())));
        }
        if (g.fixed_entries) {
            std::uint64_t chunks = 1;
            for (std::size_t d = 0; d < rank; ++d) {
                const std::uint64_t n = g.max[d] / g.chunk[d] + (g.max[d] % g.chunk[d] != 0);
                chunks = n != 0 && chunks > std::numeric_limits<std::uint64_t>::max() / n ? 0 : chunks * n;
            }
            if (*g.fixed_entries != chunks)
                damaged(fmt::format("the fixed array of {} at byte {} states {} entries, not the {} chunks of its shape {}",
                                    label(path), g.fixed_at, *g.fixed_entries, chunks, place(g.max.data())));
        }
    }
    // Each chunk's stored form against the dataset's filters: an index of filtered entries
    // without a filter pipeline, or of unfiltered ones under one (the library reads entries of
    // the dataset's kind from an index of the other), an unfiltered chunk stated of other than
    // its chunks' size (the library reads the chunks' size there), and a filtered one whose
    // filters' own checks fail: a chunk address moved onto bytes no structure owns is told when
    // the chunk's filters check it (an unfiltered chunk's bytes carry no check).
    void check_chunks(const std::string& path) {
        const Grid& g = grid_;
        const std::string what = "a chunk of " + label(path);
        for (const Stored& s : g.stored) {
            const bool filtered = s.filtered < 0 ? g.filters : s.filtered == 1;
            if (filtered != g.filters)
                damaged(fmt::format("the chunk index of {} holds {} chunks, but its data has {}", label(path),
                                    filtered ? "filtered" : "unfiltered", g.filters ? "filters" : "no filters"));
            if (!filtered) {
                if (s.filtered < 0 && g.chunk_bytes != 0 && s.size != g.chunk_bytes)
                    damaged(fmt::format("{} ({} bytes at {}) is not of the {} bytes of its chunks", what, s.size, s.pos,
                                        g.chunk_bytes));
                continue;
            }
            if (s.size == 0) damaged(fmt::format("{} at byte {} states 0 filtered bytes", what, s.pos));
            if (g.pipeline && g.chunk_bytes != 0) filtered_.push_back({*g.pipeline, s, g.chunk_bytes, what});
        }
    }

    // The filtered chunks, unfiltered once the overlaps are checked (a chunk lying on another
    // structure is told as that).
    struct Filtered {
        Pipeline pipe;
        Stored chunk;
        std::uint64_t bytes;
        std::string what;
    };
    std::vector<Filtered> filtered_;

    void check_filtered_chunks() const {
        for (const Filtered& f : filtered_)
            unfilter(f.pipe, f.chunk.mask, f.chunk.pos, f.chunk.size, f.bytes, f.what, false);
    }

    struct Fheap {
        std::uint64_t pos, addr, width, start, offset_bytes, direct_rows, first_row_bits;
        bool filtered;
        std::uint64_t id_length, root, rows;
        // Huge objects (kept outside the blocks): the index's record type (0 without one) and,
        // for those the index finds by ID (type 1), each unfiltered one's file position and length.
        unsigned huge_type = 0;
        std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> huge;
        bool checksummed = false;  // its direct blocks carry a checksum
        std::optional<Pipeline> pipeline;  // a filtered heap's filters
        // A filtered heap's direct blocks unfiltered, by the heap offset of their first byte,
        // with their file positions.
        std::map<std::uint64_t, std::pair<std::uint64_t, std::vector<std::uint8_t>>> images;
    };

    struct Kept {
        const std::uint8_t* first;
        std::uint64_t second, pos;
    };

    // Where a managed object of a filtered heap lies in the unfiltered image of its block
    // (`id_bytes` at `id`): none for an object the walk does not read (a tiny or huge one, or
    // one in a heap whose filters are not undone here).
    std::optional<Kept> filtered_object(const Fheap& h, std::uint64_t id, std::uint64_t id_bytes, const std::string& what) {
        need(id, id_bytes, what);
        if (id_bytes != h.id_length)
            damaged(fmt::format("{}: a heap ID of {} bytes in a heap of {}-byte IDs", what, id_bytes, h.id_length));
        const unsigned first = b_[id];
        if ((first >> 6) != 0) damaged(fmt::format("{}: a heap ID of the unknown version {}", what, first >> 6));
        if (((first >> 4) & 3) != 0 || !h.pipeline) return std::nullopt;
        if (1 + h.offset_bytes >= id_bytes) damaged(fmt::format("{}: a heap ID too short for its offset", what));
        const std::uint64_t offset = u(id + 1, h.offset_bytes);
        const std::uint64_t length = u(id + 1 + h.offset_bytes, std::min<std::uint64_t>(id_bytes - 1 - h.offset_bytes, 8));
        auto block = h.images.upper_bound(offset);
        if (block == h.images.begin()) damaged(fmt::format("{}: an object past the blocks of its heap", what));
        --block;
        const std::uint64_t within = offset - block->first;
        const std::vector<std::uint8_t>& image = block->second.second;
        if (within > image.size() || length > image.size() - within)
            damaged(fmt::format("{}: an object of {} bytes at offset {} passes its heap block", what, length, offset));
        return Kept{image.data() + within, length, block->second.first};
    }

    static bool power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }
    static unsigned log2_of(std::uint64_t v) {
        unsigned n = 0;
        while (v >>= 1) ++n;
        return n;
    }
    // The bytes that hold any count up to `most` (the library's encoded size of a limit).
    static std::size_t count_bytes(std::uint64_t most) { return log2_of(most) / 8 + 1; }

    // A version-2 B-tree: its header (signature, version, the record type and size the
    // referencing message implies, node size, depth) and then every node, each reached once,
    // holding no more records than its node can, at the depth its parent says. `record` 0: any.
    // `records`, when given, receives the file position of every record.
    void btree2(std::uint64_t addr, const std::vector<unsigned>& types, std::uint64_t record, const std::string& what,
                std::vector<std::uint64_t>* records = nullptr) {
        if (addr == undefined()) return;
        step();
        const std::uint64_t pos = address(addr, 22 + o_ + l_, what);
        signature(pos, "BTHD", what);
        once(pos, what);
        if (b_[pos + 4] != 0) damaged(fmt::format("{} at byte {} has the unknown version {}", what, pos, b_[pos + 4]));
        checksum(pos, 18 + o_ + l_, what);
        own(pos, 22 + o_ + l_, what);
        const unsigned type = b_[pos + 5];
        if (std::find(types.begin(), types.end(), type) == types.end())
            damaged(fmt::format("{} at byte {} holds records of type {}, not {}", what, pos, type, types.front()));
        const std::uint64_t node_size = u(pos + 6, 4), rec = u(pos + 10, 2), depth = u(pos + 12, 2);
        if (rec == 0 || (record != 0 && rec != record))
            damaged(fmt::format("{} at byte {} states records of {} bytes, not {}", what, pos, rec, record));
        if (depth > 32) damaged(fmt::format("{} at byte {} is {} levels deep, more than 32", what, pos, depth));
        if (b_[pos + 14] == 0 || b_[pos + 14] > 100 || b_[pos + 15] > 100)
            damaged(fmt::format("{} at byte {} states split and merge percentages of {} and {}", what, pos,
                                b_[pos + 14], b_[pos + 15]));
        if (node_size > b_.size())
            damaged(fmt::format("{} at byte {} states nodes of {} bytes, more than the file", what, pos, node_size));
        // The records a node of each depth holds at most, and the widths of its child pointers'
        // counts (the library's own layout).
        constexpr std::uint64_t prefix = 10;  // signature, version, type, checksum
        std::vector<std::uint64_t> most(depth + 1), cumulative(depth + 1), total_bytes(depth + 1, 0);
        most[0] = node_size > prefix ? (node_size - prefix) / rec : 0;
        cumulative[0] = most[0];
        const std::size_t count_width = most[0] ? count_bytes(most[0]) : 1;
        for (std::uint64_t d = 1; d <= depth; ++d) {
            const std::uint64_t pointer = o_ + count_width + (d > 1 ? total_bytes[d - 1] : 0);
            most[d] = node_size > prefix + pointer ? (node_size - prefix - pointer) / (rec + pointer) : 0;
            cumulative[d] = (most[d] + 1) * cumulative[d - 1] + most[d];
            total_bytes[d] = count_bytes(cumulative[d]);
        }
        for (std::uint64_t d = 0; d <= depth; ++d)
            if (most[d] == 0)
                damaged(fmt::format("{} at byte {} states nodes of {} bytes, too small for its records", what, pos, node_size));
        const std::uint64_t root = u(pos + 16, o_), root_count = u(pos + 16 + o_, 2), total = u(pos + 18 + o_, l_);
        if (root == undefined()) {
            if (root_count != 0 || total != 0) damaged(fmt::format("{} at byte {} counts records but has no root", what, pos));
            return;
        }
        const std::uint64_t found =
            btree2_node(root, root_count, depth, {type, node_size, rec, count_width, most, total_bytes, records}, 0, what);
        if (found != total)
            damaged(fmt::format("{} at byte {} states {} records, its nodes hold {}", what, pos, total, found));
    }

    struct Btree2 {
        unsigned type;
        std::uint64_t node_size, rec;
        std::size_t count_width;
        std::vector<std::uint64_t> most, total_bytes;
        std::vector<std::uint64_t>* records;
    };

    // The records below the node at `addr`, which its parent says holds `count` records at `depth`.
    std::uint64_t btree2_node(std::uint64_t addr, std::uint64_t count, std::uint64_t depth, const Btree2& t,
                              unsigned level, const std::string& what) {
        step();
        if (level > 32) damaged(what + " is deeper than 32 levels");
        const std::uint64_t pos = address(addr, t.node_size, "a node of " + what);
        if (pos == undefined()) damaged("a node of " + what + " has no address");
        signature(pos, depth ? "BTIN" : "BTLF", "a node of " + what);
        once(pos, "a node of " + what);
        own(pos, t.node_size, "a node of " + what);
        if (b_[pos + 4] != 0 || b_[pos + 5] != t.type)
            damaged(fmt::format("the node of {} at byte {} has version {} and type {}, not 0 and {}", what, pos,
                                b_[pos + 4], b_[pos + 5], t.type));
        if (count > t.most[depth])
            damaged(fmt::format("the node of {} at byte {} holds {} records, more than its {}", what, pos, count,
                                t.most[depth]));
        if (t.records)
            for (std::uint64_t i = 0; i < count; ++i) t.records->push_back(pos + 6 + i * t.rec);
        if (depth == 0) {
            checksum(pos, 6 + count * t.rec, "the node of " + what);
            return count;
        }
        std::uint64_t found = count;
        std::uint64_t at = pos + 6 + count * t.rec;
        const std::uint64_t width = o_ + t.count_width + (depth > 1 ? t.total_bytes[depth - 1] : 0);
        need(at, (count + 1) * width, "a node of " + what);
        checksum(pos, 6 + count * t.rec + (count + 1) * width, "the node of " + what);
        for (std::uint64_t i = 0; i <= count; ++i, at += width) {
            const std::uint64_t below = btree2_node(u(at, o_), u(at + o_, t.count_width), depth - 1, t, level + 1, what);
            if (depth > 1 && below != u(at + o_ + t.count_width, t.total_bytes[depth - 1]))
                damaged(fmt::format("the node of {} at byte {} states {} records below a child that holds {}", what,
                                    pos, u(at + o_ + t.count_width, t.total_bytes[depth - 1]), below));
            found += below;
        }
        return found;
    }

    // A fractal heap (where dense links and attributes keep their messages): its header's
    // doubling table, then its direct and indirect blocks, each reached once, each naming this heap.
    std::optional<Fheap> fractal_heap(std::uint64_t addr, const std::string& what) {
        if (addr == undefined()) return std::nullopt;  // the links or attributes are kept in the header
        step();
        const std::uint64_t fixed = 4 + 1 + 2 + 2 + 1 + 4 + 10 * l_ + 3 * o_ + 2 + 2 * l_ + 2 + 2 + 2 + 4;
        const std::uint64_t pos = address(addr, fixed, what);
        signature(pos, "FRHP", what);
        once(pos, what);
        if (b_[pos + 4] != 0) damaged(fmt::format("{} at byte {} has the unknown version {}", what, pos, b_[pos + 4]));
        const std::uint64_t id_length = u(pos + 5, 2), filters = u(pos + 7, 2);
        if (id_length == 0) damaged(fmt::format("{} at byte {} states heap IDs of 0 bytes", what, pos));
        checksum(pos, fixed - 4 + (filters ? l_ + 4 + filters : 0), what);
        own(pos, fixed + (filters ? l_ + 4 + filters : 0), what);
        std::uint64_t at = pos + 14 + l_;
        // Every huge object lies inside the file: the library reads it whole at the length its
        // record states.
        std::vector<std::uint64_t> huge_records;
        const std::uint64_t huge_index = u(at, o_);
        btree2(huge_index, {1, 2, 3, 4}, 0, "the huge-object index of " + what, &huge_records);
        unsigned huge_type = 0;
        std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> huge;
        if (huge_index != undefined()) {
            huge_type = b_[base_ + huge_index + 5];
            for (const std::uint64_t r : huge_records) {
                const std::uint64_t object = u(r, o_), length = u(r + o_, l_);
                const std::string name = "a huge object of " + what;
                own(address(object, length, name), length, name, true);
                if (huge_type == 1) huge.insert_or_assign(u(r + o_ + l_, l_), std::pair{base_ + object, length});
            }
        }
        at += o_ + l_ + o_ + 8 * l_;
        const std::uint64_t width = u(at, 2), start = u(at + 2, l_), max_direct = u(at + 2 + l_, l_);
        const std::uint64_t bits = u(at + 2 + 2 * l_, 2), start_rows = u(at + 4 + 2 * l_, 2);
        const std::uint64_t root = u(at + 6 + 2 * l_, o_), rows = u(at + 6 + 2 * l_ + o_, 2);
        if (!power_of_two(width) || !power_of_two(start) || !power_of_two(max_direct) || max_direct < start ||
            bits == 0 || bits > 64 || log2_of(max_direct) > bits || log2_of(start) + log2_of(width) > bits)
            damaged(fmt::format("{} at byte {} states the table width {}, blocks of {} to {} bytes and offsets of {} "
                                "bits",
                                what, pos, width, start, max_direct, bits));
        Fheap h{pos, addr, width, start, (bits + 7) / 8, log2_of(max_direct) - log2_of(start) + 2,
                log2_of(start) + log2_of(width), filters > 0, id_length, root, rows, huge_type, std::move(huge)};
        h.checksummed = (b_[pos + 9] & 2) != 0;
        if (filters) h.pipeline = pipeline(pos + fixed - 4 + l_ + 4, filters, what);
        const std::uint64_t max_rows = bits - h.first_row_bits + 1;
        if (start_rows > max_rows || rows > max_rows)
            damaged(fmt::format("{} at byte {} states {} rows in its root block, more than {}", what, pos,
                                std::max(start_rows, rows), max_rows));
        if (root == undefined()) return h;
        if (rows == 0) {
            // A filtered root block's stored size and filter mask follow the table.
            const std::uint64_t stored = h.filtered ? u(at + 8 + 2 * l_ + o_, l_) : start;
            const auto mask = h.filtered ? static_cast<std::uint32_t>(u(at + 8 + 3 * l_ + o_, 4)) : 0u;
            heap_direct(root, stored, start, mask, h, 0, what);
        } else {
            heap_indirect(root, rows, h, 0, 0, what);
        }
        return h;
    }

    // Where the object a heap ID (`id_bytes` at `id`) names lies: its file position and length,
    // inside the block the heap's doubling table puts its offset in. A length of 0: an object
    // the walk does not read (a huge one, or one in a filtered heap).
    std::pair<std::uint64_t, std::uint64_t> heap_object(const Fheap& h, std::uint64_t id, std::uint64_t id_bytes,
                                                        const std::string& what) {
        need(id, id_bytes, what);
        if (id_bytes != h.id_length)
            damaged(fmt::format("{}: a heap ID of {} bytes in a heap of {}-byte IDs", what, id_bytes, h.id_length));
        const unsigned first = b_[id];
        if ((first >> 6) != 0) damaged(fmt::format("{}: a heap ID of the unknown version {}", what, first >> 6));
        const unsigned kind = (first >> 4) & 3;
        if (kind == 2) return {id + 1, std::min<std::uint64_t>((first & 0x0F) + 1, id_bytes - 1)};  // tiny: in the ID
        if (kind == 1) {  // huge: found through the heap's huge-object index
            if (h.huge_type == 0) damaged(fmt::format("{}: a huge object in a heap without a huge-object index", what));
            if (h.huge_type != 1) return {0, 0};  // filtered, or addressed in the ID itself (checked with the index)
            const auto found = h.huge.find(u(id + 1, std::min<std::uint64_t>(id_bytes - 1, l_)));
            if (found == h.huge.end()) damaged(fmt::format("{}: a huge object its heap's index does not hold", what));
            return found->second;
        }
        if (kind != 0 || h.filtered) return {0, 0};
        if (1 + h.offset_bytes >= id_bytes) damaged(fmt::format("{}: a heap ID too short for its offset", what));
        std::uint64_t offset = u(id + 1, h.offset_bytes);
        const std::uint64_t length = u(id + 1 + h.offset_bytes, std::min<std::uint64_t>(id_bytes - 1 - h.offset_bytes, 8));
        if (h.root == undefined()) damaged(fmt::format("{}: an object of a heap without blocks", what));
        if (h.rows == 0) {
            const std::uint64_t pos = address(h.root, h.start, what);
            if (offset > h.start || length > h.start - offset)
                damaged(fmt::format("{}: an object of {} bytes at offset {} passes its heap block", what, length, offset));
            return {pos + offset, length};
        }
        std::uint64_t block = h.root, rows = h.rows;
        for (unsigned depth = 0;; ++depth) {
            if (depth > 16) damaged(what + ": its heap nests its blocks more than 16 deep");
            const std::uint64_t pos = address(block, 5 + o_ + h.offset_bytes, what);
            std::uint64_t entry = pos + 5 + o_ + h.offset_bytes;
            std::uint64_t r = 0;
            for (; r < rows; ++r) {
                const std::uint64_t span = h.width * row_size(h, r);
                if (offset < span) break;
                offset -= span;
                entry += h.width * (r < h.direct_rows ? o_ + (h.filtered ? l_ + 4 : 0) : o_);
            }
            if (r == rows) damaged(fmt::format("{}: an object past the blocks of its heap", what));
            const std::uint64_t column = offset / row_size(h, r), within = offset % row_size(h, r);
            const std::uint64_t child = u(entry + column * o_, o_);
            if (child == undefined()) damaged(fmt::format("{}: an object in a heap block that is not there", what));
            if (r < h.direct_rows) {
                const std::uint64_t at = address(child, row_size(h, r), what);
                if (length > row_size(h, r) - within)
                    damaged(fmt::format("{}: an object of {} bytes passes its heap block", what, length));
                return {at + within, length};
            }
            block = child;
            rows = log2_of(row_size(h, r)) - h.first_row_bits + 1;
            offset = within;
        }
    }



    // The size of the blocks in row `r` of the doubling table.
    static std::uint64_t row_size(const Fheap& h, std::uint64_t r) { return r == 0 ? h.start : h.start << (r - 1); }

    // A block's start (`n` bytes at `p`, of the block at file position `pos`): its signature,
    // version, the address of its heap and the heap offset of its first byte, which its place in
    // the doubling table fixes (`offset`): heap IDs are offsets, and the library finds an
    // object's block from the table, not from this field.
    void heap_block(const std::uint8_t* p, std::uint64_t n, std::uint64_t pos, const char* sig, const Fheap& h,
                    std::uint64_t offset, const std::string& what) {
        const std::uint64_t prefix = 5 + o_ + h.offset_bytes;
        if (n < prefix) damaged(fmt::format("the block of {} at byte {} is too small ({} bytes)", what, pos, n));
        if (std::memcmp(p, sig, 4) != 0)
            damaged(fmt::format("a block of {} at byte {} lacks its signature {}", what, pos, sig));
        const std::uint64_t heap = le(p + 5, o_), stated = le(p + 5 + o_, h.offset_bytes);
        if (p[4] != 0 || heap != h.addr)
            damaged(fmt::format("the block of {} at byte {} has version {} and names the heap at {}, not {}", what, pos,
                                p[4], heap, h.addr));
        if (stated != offset)
            damaged(fmt::format("the block of {} at byte {} states the heap offset {}, not {} (its place in the heap)",
                                what, pos, stated, offset));
    }

    static std::uint64_t le(const std::uint8_t* p, std::size_t n) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        return v;
    }

    // A direct block of `block` bytes, `stored` of them in the file at `addr` (fewer or more when
    // the heap is filtered: then unfiltered first, as the library reads it, `mask` telling the
    // filters skipped). Its checksum covers the whole block, read with its own field as zeros.
    void heap_direct(std::uint64_t addr, std::uint64_t stored, std::uint64_t block, std::uint32_t mask, Fheap& h,
                     std::uint64_t offset, const std::string& what) {
        step();
        const std::uint64_t prefix = 5 + o_ + h.offset_bytes;
        const std::uint64_t pos = address(addr, h.filtered ? stored : std::max(block, prefix), "a block of " + what);
        once(pos, "a block of " + what);
        own(pos, h.filtered ? stored : block, "a block of " + what);
        std::optional<std::vector<std::uint8_t>> image;
        if (h.filtered) {
            if (stored == 0) damaged(fmt::format("the block of {} at byte {} states 0 filtered bytes", what, pos));
            // Filters not undone here leave the block to the library's checks.
            if (h.pipeline) image = unfilter(*h.pipeline, mask, pos, stored, block, "the block of " + what, true);
            if (!image) return;
        }
        const std::uint8_t* p = image ? image->data() : b_.data() + pos;
        heap_block(p, block, pos, "FHDB", h, offset, what);
        if (h.checksummed) {
            if (block < prefix + 4)
                damaged(fmt::format("the block of {} at byte {} is too small ({} bytes)", what, pos, block));
            std::vector<std::uint8_t> zeroed(p, p + block);
            std::memset(zeroed.data() + prefix, 0, 4);
            if (lookup3(zeroed.data(), zeroed.size()) != le(p + prefix, 4))
                damaged(fmt::format("the block of {} at byte {} fails its checksum", what, pos));
        }
        // The objects of a filtered block are read from its image.
        if (image) h.images[offset] = {pos, std::move(*image)};
    }

    void heap_indirect(std::uint64_t addr, std::uint64_t rows, Fheap& h, std::uint64_t offset, unsigned depth,
                       const std::string& what) {
        step();
        if (depth > 16) damaged(what + " nests its blocks more than 16 deep");
        const std::uint64_t direct_entry = o_ + (h.filtered ? l_ + 4 : 0);
        const std::uint64_t direct = std::min(rows, h.direct_rows), indirect = rows - direct;
        if (rows > 64) damaged(what + " states an indirect block of too many rows");
        const std::uint64_t size = 5 + o_ + h.offset_bytes + h.width * (direct * direct_entry + indirect * o_) + 4;
        const std::uint64_t pos = address(addr, size, "a block of " + what);
        if (pos == undefined()) damaged("a block of " + what + " has no address");
        once(pos, "a block of " + what);
        heap_block(b_.data() + pos, size, pos, "FHIB", h, offset, what);
        checksum(pos, size - 4, "the block of " + what);
        own(pos, size, "a block of " + what);
        std::uint64_t at = pos + 5 + o_ + h.offset_bytes;
        // Offsets of more than 64 bits were refused with the header (its offset bits).
        std::uint64_t child_offset = offset;
        for (std::uint64_t r = 0; r < rows; ++r) {
            for (std::uint64_t k = 0; k < h.width; ++k, child_offset += row_size(h, r)) {
                const std::uint64_t child = u(at, o_);
                if (r < h.direct_rows) {
                    const std::uint64_t bytes = h.filtered ? u(at + o_, l_) : row_size(h, r);
                    const auto mask = h.filtered ? static_cast<std::uint32_t>(u(at + o_ + l_, 4)) : 0u;
                    if (child != undefined()) heap_direct(child, bytes, row_size(h, r), mask, h, child_offset, what);
                    at += direct_entry;
                } else {
                    // An indirect child of row r spans rows up to its own block size.
                    const std::uint64_t child_rows = log2_of(row_size(h, r)) - h.first_row_bits + 1;
                    if (child != undefined()) heap_indirect(child, child_rows, h, child_offset, depth + 1, what);
                    at += o_;
                }
            }
        }
    }

    // A version-1 B-tree of chunks (a chunked layout of version 3): every node reached once, each
    // level one below its parent's, each chunk's stated size inside the file. `dims` counts the
    // dataset's dimensions and one for the element.
    void chunk_tree(std::uint64_t addr, unsigned dims, unsigned depth, int level, const std::string& what) {
        step();
        if (depth > 64) damaged(what + " is deeper than 64 levels");
        const std::uint64_t pos = address(addr, 8 + 2 * o_, what);
        if (pos == undefined()) damaged(what + " has a node without an address");
        signature(pos, "TREE", what);
        once(pos, "a node of " + what);
        const unsigned kind = b_[pos + 4], node_level = b_[pos + 5];
        const std::uint64_t used = u(pos + 6, 2);
        if (kind != 1) damaged(fmt::format("the node of {} at byte {} is of type {}, not a chunk index's", what, pos, kind));
        if (level >= 0 && node_level + 1 != static_cast<unsigned>(level))
            damaged(fmt::format("the node of {} at byte {} is at level {} below a node of level {}", what, pos, node_level,
                                level));
        const std::uint64_t key = 8 + 8 * std::uint64_t{dims};
        const std::uint64_t entries = pos + 8 + 2 * o_;
        need(entries, (used + 1) * key + used * o_, "a node of " + what);
        own(pos, 8 + 2 * o_ + (used + 1) * key + used * o_, "a node of " + what);
        for (std::uint64_t i = 0; i < used; ++i) {
            const std::uint64_t k = entries + i * (key + o_);
            const std::uint64_t child = u(k + key, o_);
            if (node_level > 0) {
                chunk_tree(child, dims, depth + 1, static_cast<int>(node_level), what);
            } else {
                const std::uint64_t bytes = u(k, 4);
                const std::uint64_t at = address(child, bytes, "a chunk of " + what);
                if (at == undefined()) damaged("a chunk of " + what + " has no address");
                own(at, bytes, "a chunk of " + what, true);
                grid_.stored.push_back({at, bytes, static_cast<std::uint32_t>(u(k + 4, 4)), -1});
                // The key's offsets, in elements, one per dimension and 0 for the element.
                if (u(k + 8 + 8 * (std::uint64_t{dims} - 1), 8) != 0)
                    damaged(fmt::format("a chunk of {} at byte {} has a key not ending in 0", what, at));
                for (unsigned d = 0; d + 1 < dims; ++d) grid_.coords.push_back(u(k + 8 + 8 * d, 8));
            }
        }
    }

    // A chunked layout of version 4: its chunk index (one chunk, an implicit run, a fixed or
    // extensible array, or a version-2 B-tree) where its address and kind say.
    void chunk_index_v4(std::uint64_t p, std::uint64_t size, const std::string& what) {
        auto in = [&](std::uint64_t n) {
            if (n > size) damaged(fmt::format("{}: its data layout message at byte {} is too short ({} bytes)", what, p, size));
        };
        in(5);
        const unsigned flags = b_[p + 2], dims = b_[p + 3], width = b_[p + 4];
        if (dims < 2 || dims > 33 || width == 0 || width > 8)
            damaged(fmt::format("{}: a chunked layout of {} dimensions of {} bytes", what, dims, width));
        std::uint64_t at = 5 + std::uint64_t{dims} * width;
        in(at + 1);
        std::uint64_t chunk = 1;
        grid_.chunk.clear();
        for (unsigned d = 0; d < dims; ++d) {
            const std::uint64_t n = u(p + 5 + d * width, width);
            if (n == 0 || chunk > (std::uint64_t{1} << 62) / n) damaged(fmt::format("{}: a chunk dimension of {}", what, n));
            chunk *= n;
            if (d + 1 < dims) grid_.chunk.push_back(n);
        }
        grid_.chunk_bytes = chunk;
        grid_.what = "the chunk index of " + what;
        grid_.scaled = true;
        const unsigned index = b_[p + at++];
        const std::string index_what = "the chunk index of " + what;
        switch (index) {
            case 1: {  // a single chunk, filtered or not
                std::uint64_t bytes = chunk;
                std::uint32_t mask = 0;
                if (flags & 2) {
                    in(at + l_ + 4);
                    bytes = u(p + at, l_);
                    mask = static_cast<std::uint32_t>(u(p + at + l_, 4));
                    at += l_ + 4;
                }
                in(at + o_);
                const std::uint64_t pos = address(u(p + at, o_), bytes, "the chunk of " + what);
                own(pos, bytes, "the chunk of " + what, true);
                if (pos != undefined()) grid_.stored.push_back({pos, bytes, mask, (flags & 2) ? 1 : 0});
                return;
            }
            case 2:  // implicit: the chunks one after another
                in(at + o_);
                own(address(u(p + at, o_), chunk, "the chunks of " + what), chunk, "the chunks of " + what, true);
                return;
            case 3: {  // fixed array
                in(at + 1 + o_);
                const std::uint64_t addr = u(p + at + 1, o_);
                if (addr == undefined()) return;
                step();
                const std::uint64_t pos = address(addr, 12 + l_ + o_, index_what);
                signature(pos, "FAHD", index_what);
                once(pos, index_what);
                checksum(pos, 8 + l_ + o_, index_what);
                const unsigned client = b_[pos + 5];
                if (b_[pos + 4] != 0 || client > 1 || b_[pos + 7] != b_[p + at])
                    damaged(fmt::format("the fixed array of {} at byte {} has version {}, client {} and page bits {}",
                                        what, pos, b_[pos + 4], client, b_[pos + 7]));
                own(pos, 12 + l_ + o_, index_what);
                // An entry is a chunk's address, a filtered chunk's also its size and filter mask.
                const std::uint64_t entry = b_[pos + 6], entries = u(pos + 8, l_), page_bits = b_[pos + 7];
                if (client == 0 ? entry != o_ : entry <= o_ + 4)
                    damaged(fmt::format("the fixed array of {} at byte {} states entries of {} bytes", what, pos, entry));
                if (entries > b_.size() / entry)
                    damaged(fmt::format("the fixed array of {} at byte {} states {} entries, more than the file holds",
                                        what, pos, entries));
                grid_.fixed_entries = entries;
                grid_.fixed_at = pos;
                const std::uint64_t block = u(pos + 8 + l_, o_);
                if (block != undefined()) fixed_array_block(block, addr, client, entry, entries, page_bits, chunk, what);
                return;
            }
            case 4: {  // extensible array
                in(at + 5 + o_);
                const std::uint64_t addr = u(p + at + 5, o_);
                if (addr == undefined()) return;
                step();
                extensible_array(addr, chunk, what);
                return;
            }
            case 5: {  // a version-2 B-tree of chunk records
                in(at + 6 + o_);
                // A record: the chunk's address, a filtered chunk's stored size and filter mask,
                // then a scaled offset of 8 bytes per dimension of the dataset. The records are
                // of filtered chunks (type 11) when the dataset has filters, which its layout's
                // flags do not tell.
                std::vector<std::uint64_t> records;
                const std::uint64_t tree = u(p + at + 6, o_);
                btree2(tree, {10u, 11u}, 0, index_what, &records);
                if (records.empty()) return;
                const bool filtered = b_[base_ + tree + 5] == 11;
                const std::uint64_t rec = u(base_ + tree + 10, 2), offsets = 8 * (std::uint64_t{dims} - 1);
                const std::uint64_t width = rec > o_ + 4 + offsets ? rec - o_ - 4 - offsets : 0;
                if (filtered ? width == 0 || width > 8 : rec != o_ + offsets)
                    damaged(fmt::format("{}: its chunk records are of {} bytes, not those of a {}chunk of {} dimensions",
                                        index_what, rec, filtered ? "filtered " : "", dims - 1));
                for (const std::uint64_t r : records) {
                    const std::uint64_t addr = u(r, o_), bytes = filtered ? u(r + o_, width) : chunk;
                    if (addr == undefined()) damaged("a chunk of " + index_what + " has no address");
                    const std::uint64_t pos = address(addr, bytes, "a chunk of " + index_what);
                    own(pos, bytes, "a chunk of " + index_what, true);
                    grid_.stored.push_back(
                        {pos, bytes, filtered ? static_cast<std::uint32_t>(u(r + o_ + width, 4)) : 0u, filtered ? 1 : 0});
                    // Its scaled offsets: the chunk's place in the grid of chunks.
                    const std::uint64_t at = r + rec - offsets;
                    for (unsigned d = 0; d + 1 < dims; ++d) grid_.coords.push_back(u(at + 8 * d, 8));
                }
                return;
            }
            default: damaged(fmt::format("{}: the chunk index type {} is unknown", what, index));
        }
    }

    // The data block of a fixed array of `entries` entries at `addr` (its header at `owner`):
    // its entries, or when paged (more entries than a page holds) a bitmap of the pages written
    // and then the pages, each ending in its checksum. The library allocates it whole.
    void fixed_array_block(std::uint64_t addr, std::uint64_t owner, unsigned client, std::uint64_t entry,
                           std::uint64_t entries, std::uint64_t page_bits, std::uint64_t chunk, const std::string& what) {
        step();
        const std::string block_what = "the data block of the fixed array of " + what;
        const bool in_pages = page_bits < 63 && entries > (std::uint64_t{1} << page_bits);
        const std::uint64_t page = in_pages ? std::uint64_t{1} << page_bits : entries;
        const std::uint64_t pages = in_pages ? entries / page + (entries % page != 0) : 0;
        const std::uint64_t prefix = 6 + o_ + (in_pages ? (pages + 7) / 8 : 0);
        const std::uint64_t size = in_pages ? prefix + 4 + entries * entry + 4 * pages : prefix + entries * entry + 4;
        const std::uint64_t pos = address(addr, size, block_what);
        signature(pos, "FADB", block_what);
        once(pos, block_what);
        if (b_[pos + 4] != 0 || b_[pos + 5] != client || u(pos + 6, o_) != owner)
            damaged(fmt::format("the data block of the fixed array of {} at byte {} does not belong to it", what, pos));
        checksum(pos, in_pages ? prefix : prefix + entries * entry, block_what);
        own(pos, size, block_what);
        if (!in_pages) {
            for (std::uint64_t i = 0; i < entries; ++i) chunk_entry(pos + prefix + i * entry, client, entry, chunk, what);
            return;
        }
        std::uint64_t at = pos + prefix + 4;
        for (std::uint64_t k = 0; k < pages; ++k) {
            const std::uint64_t n = std::min(page, entries - k * page);
            if (b_[pos + 6 + o_ + k / 8] & (0x80u >> (k % 8))) {
                step();
                checksum(at, n * entry, fmt::format("page {} of {}", k, block_what));
                for (std::uint64_t i = 0; i < n; ++i) chunk_entry(at + i * entry, client, entry, chunk, what);
            }
            at += n * entry + 4;
        }
    }

    // An extensible array of chunks: its header, index block, super blocks and data blocks (the
    // library's layout of them from the header's parameters), each reached once and naming this
    // array, and every chunk an entry gives inside the file (`chunk` bytes when unfiltered).
    struct Earray {
        std::uint64_t addr;
        unsigned client, entry, page_bits;
        std::uint64_t offset_bytes, chunk, min_elements;
        std::string what;
        std::uint64_t index_entries;  // the entries the index block holds itself, before the data blocks'
    };

    void extensible_array(std::uint64_t addr, std::uint64_t chunk, const std::string& what) {
        const std::string array_what = "the extensible array of " + what;
        const std::uint64_t header = 12 + 6 * l_ + o_;
        const std::uint64_t pos = address(addr, header + 4, array_what);
        signature(pos, "EAHD", array_what);
        once(pos, array_what);
        own(pos, header + 4, array_what);
        checksum(pos, header, array_what);
        const unsigned client = b_[pos + 5], entry = b_[pos + 6], bits = b_[pos + 7], index_entries = b_[pos + 8];
        const unsigned min_elements = b_[pos + 9], min_pointers = b_[pos + 10], page_bits = b_[pos + 11];
        if (b_[pos + 4] != 0 || client > 1 || (client == 0 ? entry != o_ : entry <= o_ + 4))
            damaged(fmt::format("{} at byte {} has version {}, client {} and entries of {} bytes", array_what, pos,
                                b_[pos + 4], client, entry));
        if (bits == 0 || bits > 64 || !power_of_two(min_elements) || !power_of_two(min_pointers) ||
            log2_of(min_elements) > bits || page_bits > bits)
            damaged(fmt::format("{} at byte {} states {} index bits, data blocks of at least {} entries, super blocks "
                                "of at least {} and pages of {} bits",
                                array_what, pos, bits, min_elements, min_pointers, page_bits));
        const Earray a{addr, client, entry, page_bits, (bits + 7u) / 8u, chunk, min_elements, array_what, index_entries};
        const std::uint64_t index = u(pos + 12 + 6 * l_, o_);
        if (index == undefined()) return;
        step();
        // The index block holds its own entries, the data blocks of the first super blocks and
        // the addresses of the other super blocks.
        const std::uint64_t super_blocks = 1 + bits - log2_of(min_elements);
        const std::uint64_t inner = 2 * log2_of(min_pointers);
        const std::uint64_t data_pointers = 2 * (std::uint64_t{min_pointers} - 1);
        const std::uint64_t super_pointers = super_blocks > inner ? super_blocks - inner : 0;
        const std::uint64_t body = 6 + o_ + std::uint64_t{index_entries} * entry + (data_pointers + super_pointers) * o_;
        const std::uint64_t ipos = address(index, body + 4, "the index block of " + array_what);
        block_start(ipos, "EAIB", a, "the index block of " + array_what);
        checksum(ipos, body, "the index block of " + array_what);
        own(ipos, body + 4, "the index block of " + array_what);
        std::uint64_t at = ipos + 6 + o_;
        for (unsigned i = 0; i < index_entries; ++i, at += entry) array_entry(at, a, i);
        for (std::uint64_t s = 0; s < inner && s < super_blocks; ++s)
            for (std::uint64_t j = 0; j < (std::uint64_t{1} << (s / 2)); ++j, at += o_)
                data_block(u(at, o_), s, j, a, undefined());
        for (std::uint64_t k = 0; k < super_pointers; ++k, at += o_) super_block(u(at, o_), inner + k, a);
    }

    void block_start(std::uint64_t pos, const char* sig, const Earray& a, const std::string& what) {
        signature(pos, sig, what);
        once(pos, what);
        if (b_[pos + 4] != 0 || b_[pos + 5] != a.client || u(pos + 6, o_) != a.addr)
            damaged(fmt::format("{} at byte {} does not belong to it (version {}, client {}, header at {})", what, pos,
                                b_[pos + 4], b_[pos + 5], u(pos + 6, o_)));
    }

    // The entries of each data block in super block `s`; whether such a block is kept in pages.
    static std::uint64_t block_entries(std::uint64_t s, const Earray& a) { return (std::uint64_t{1} << ((s + 1) / 2)) * a.min_elements; }
    static bool paged(std::uint64_t entries, const Earray& a) {
        return a.page_bits < 63 && entries > (std::uint64_t{1} << a.page_bits);
    }

    // The index of the first entry of super block `s` past the index block's own, and the
    // number of data blocks before it (the library's layout; sums past 2^64 saturate and then
    // match no stated offset).
    static std::pair<std::uint64_t, std::uint64_t> super_start(std::uint64_t s, const Earray& a) {
        std::uint64_t index = 0, blocks = 0;
        const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
        for (std::uint64_t t = 0; t < s && t < 64; ++t) {
            const std::uint64_t n = std::uint64_t{1} << (t / 2), e = block_entries(t, a);
            index = (e != 0 && n > top / e) || n * e > top - index ? top : index + n * e;
            blocks += n;
        }
        return {index, blocks};
    }

    // The block offset a super or data block states (the index of its first entry).
    std::uint64_t block_offset(std::uint64_t pos, const Earray& a) const { return u(pos + 6 + o_, a.offset_bytes); }

    void super_block(std::uint64_t addr, std::uint64_t s, const Earray& a) {
        if (addr == undefined()) return;
        step();
        const std::string what = "a super block of " + a.what;
        const std::uint64_t blocks = std::uint64_t{1} << (s / 2), entries = block_entries(s, a);
        const std::uint64_t mask = paged(entries, a) ? ((entries >> a.page_bits) + 7) / 8 : 0;
        if (blocks > b_.size() / (o_ + mask))
            damaged(fmt::format("{}: super block {} of {} data blocks would be larger than the file", a.what, s, blocks));
        const std::uint64_t masks = blocks * mask;
        const std::uint64_t body = 6 + o_ + a.offset_bytes + masks + blocks * o_;
        const std::uint64_t pos = address(addr, body + 4, what);
        block_start(pos, "EASB", a, what);
        checksum(pos, body, what);
        own(pos, body + 4, what);
        const std::uint64_t start = super_start(s, a).first;
        if (block_offset(pos, a) != start)
            damaged(fmt::format("{} at byte {} states the offset {}, not {}", what, pos, block_offset(pos, a), start));
        std::uint64_t at = pos + 6 + o_ + a.offset_bytes + masks;
        // Its page bitmap: a bit per page of each of its data blocks, in turn, highest bit first.
        const std::uint64_t bitmap = mask ? pos + 6 + o_ + a.offset_bytes : undefined();
        for (std::uint64_t j = 0; j < blocks; ++j, at += o_) data_block(u(at, o_), s, j, a, bitmap);
    }

    // Data block `j` of super block `s`; `bitmap` is the position of its super block's page
    // bitmap (undefined when the index block holds it).
    void data_block(std::uint64_t addr, std::uint64_t s, std::uint64_t j, const Earray& a, std::uint64_t bitmap) {
        if (addr == undefined()) return;
        step();
        const std::string what = "a data block of " + a.what;
        const std::uint64_t entries = block_entries(s, a), prefix = 6 + o_ + a.offset_bytes;
        const bool in_pages = paged(entries, a);
        const std::uint64_t page = in_pages ? std::uint64_t{1} << a.page_bits : entries;
        const std::uint64_t pages = entries / page;
        // The library reads the entries of a data block the index block holds as one run, and
        // keeps none in memory for a paged one (no writer makes one: their pages would be smaller
        // than the index block's data blocks).
        if (in_pages && bitmap == undefined())
            damaged(fmt::format("{}: a data block of its index block holds {} entries, more than its pages of {}", a.what,
                                entries, page));
        // The library allocates a paged block with all its pages, each ending in its checksum.
        if (entries > b_.size() / a.entry)
            damaged(fmt::format("{}: data blocks of {} entries would be larger than the file", a.what, entries));
        const std::uint64_t size = in_pages ? prefix + 4 + pages * (page * a.entry + 4) : prefix + entries * a.entry + 4;
        const std::uint64_t pos = address(addr, size, what);
        block_start(pos, "EADB", a, what);
        checksum(pos, in_pages ? prefix : prefix + entries * a.entry, what);
        own(pos, size, what);
        // A data block of the index block states its offset from the data blocks before it in
        // the whole array (what the library writes), or from those of its own super block.
        const auto [start, before] = super_start(s, a);
        const std::uint64_t stated = block_offset(pos, a);
        const bool offset_ok = stated == start + j * entries ||
                               (bitmap == undefined() && stated == start + (before + j) * entries);
        if (!offset_ok)
            damaged(fmt::format("{} at byte {} states the offset {}, not {}", what, pos, stated, start + j * entries));
        // The array index of the block's first entry (sums past 2^64 saturate).
        const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t at_block = start + j * entries;
        const std::uint64_t first = at_block > top - a.index_entries ? top : at_block + a.index_entries;
        auto index = [&](std::uint64_t i) { return first > top - i ? top : first + i; };
        if (!in_pages) {
            for (std::uint64_t i = 0; i < entries; ++i) array_entry(pos + prefix + i * a.entry, a, index(i));
            return;
        }
        // Pages are only read once written (their bit set).
        for (std::uint64_t k = 0; k < pages; ++k) {
            const std::uint64_t bit = j * pages + k;
            if (!(b_[bitmap + bit / 8] & (0x80u >> (bit % 8)))) continue;
            step();
            const std::uint64_t at = pos + prefix + 4 + k * (page * a.entry + 4);
            checksum(at, page * a.entry, fmt::format("page {} of {}", k, what));
            for (std::uint64_t i = 0; i < page; ++i) array_entry(at + i * a.entry, a, index(k * page + i));
        }
    }

    // An entry: a chunk's address, a filtered chunk's also its stored size (and filter mask).
    // Entry `index` of the array: its chunk's place in the grid of chunks, the highest one kept.
    void array_entry(std::uint64_t at, const Earray& a, std::uint64_t index) {
        if (u(at, o_) != undefined()) grid_.earray_end = std::max(grid_.earray_end, index == ~std::uint64_t{0} ? index : index + 1);
        chunk_entry(at, a.client, a.entry, a.chunk, a.what);
    }

    // An entry of a fixed or extensible array (`client` 1: of filtered chunks, `entry` bytes).
    void chunk_entry(std::uint64_t at, unsigned client, std::uint64_t entry, std::uint64_t chunk, const std::string& what) {
        const std::uint64_t addr = u(at, o_);
        if (addr == undefined()) return;
        const std::uint64_t bytes = client == 0 ? chunk : u(at + o_, std::min<std::uint64_t>(entry - o_ - 4, 8));
        const std::uint64_t pos = address(addr, bytes, "a chunk of " + what);
        own(pos, bytes, "a chunk of " + what, true);
        grid_.stored.push_back({pos, bytes, client == 0 ? 0u : static_cast<std::uint32_t>(u(at + entry - 4, 4)),
                                client == 0 ? 0 : 1});
    }

    // A local heap's data segment (where the member names are), checked to lie inside the file.
    Heap local_heap(std::uint64_t addr, const std::string& what) {
        step();
        const std::uint64_t pos = address(addr, 8 + 2 * l_ + o_, "the name heap of " + what);
        if (pos == undefined()) damaged("the name heap of " + what + " has no address");
        signature(pos, "HEAP", "the name heap of " + what);
        const std::uint64_t size = u(pos + 8, l_);
        const std::uint64_t data = address(u(pos + 8 + 2 * l_, o_), size, "the name heap data of " + what);
        if (data == undefined()) damaged("the name heap of " + what + " has no data address");
        own(pos, 8 + 2 * l_ + o_, "the name heap of " + what);
        own(data, size, "the name heap data of " + what);
        return {data, size};
    }

    void group_tree(std::uint64_t addr, const Heap& heap, const std::string& path, unsigned depth) {
        const std::string what = label(path);
        step();
        if (depth > 64) damaged("the B-tree of " + what + " is deeper than 64 levels");
        const std::uint64_t pos = address(addr, 8 + 2 * o_, "the B-tree node of " + what);
        if (pos == undefined()) damaged("the B-tree of " + what + " has no address");
        signature(pos, "TREE", "the B-tree node of " + what);
        once(pos, "the B-tree node of " + what);
        const unsigned kind = b_[pos + 4], level = b_[pos + 5];
        const std::uint64_t used = u(pos + 6, 2);
        if (kind != 0) damaged(fmt::format("the B-tree node of {} at byte {} is of type {}, not a group's", what, pos, kind));
        if (used > 2 * std::uint64_t{internal_k_})
            damaged(fmt::format("the B-tree node of {} at byte {} holds {} entries, more than {}", what, pos, used, 2 * internal_k_));
        const std::uint64_t entries = pos + 8 + 2 * o_;
        need(entries, (used + 1) * l_ + used * o_, "the B-tree node of " + what);
        own(pos, 8 + 2 * o_ + (used + 1) * l_ + used * o_, "the B-tree node of " + what);
        for (std::uint64_t i = 0; i < used; ++i) {
            const std::uint64_t child = u(entries + l_ + i * (l_ + o_), o_);
            if (level > 0) {
                group_tree(child, heap, path, depth + 1);
            } else {
                symbol_node(child, heap, path);
            }
        }
    }

    void symbol_node(std::uint64_t addr, const Heap& heap, const std::string& path) {
        const std::string what = label(path);
        step();
        const std::uint64_t pos = address(addr, 8, "the symbol node of " + what);
        if (pos == undefined()) damaged("the symbol node of " + what + " has no address");
        signature(pos, "SNOD", "the symbol node of " + what);
        once(pos, "the symbol node of " + what);
        const std::uint64_t count = u(pos + 6, 2);
        if (count > 2 * std::uint64_t{leaf_k_})
            damaged(fmt::format("the symbol node of {} at byte {} holds {} entries, more than {}", what, pos, count, 2 * leaf_k_));
        const std::uint64_t entry = 2 * o_ + 24;
        need(pos + 8, count * entry, "the symbol node of " + what);
        own(pos, 8 + count * entry, "the symbol node of " + what);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t e = pos + 8 + i * entry;
            const std::uint64_t name = u(e, o_);
            if (name >= heap.size)
                damaged(fmt::format("{}: a member's name lies past its name heap ({} bytes)", what, heap.size));
            object(u(e + o_, o_), member(path, heap.pos + name, heap.size - name));
        }
    }
};

}  // namespace

Hdf5Image::Hdf5Image(const std::vector<std::uint8_t>& bytes) : file_(-1) {
    quiet_hdf5();
    if (bytes.size() < 8 || bytes[0] != 0x89 || bytes[1] != 'H' || bytes[2] != 'D' || bytes[3] != 'F')
        throw ValueError("not an HDF5 file");
    check_stored_size(bytes);
    StructureWalk(bytes).run();
    // The library copies the image (its no-copy mode leaks a record per file in HDF5 1.10).
    file_ = H5LTopen_file_image(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), 0);
    if (file_ < 0) fail("the HDF5 file cannot be opened");
}

Hdf5Image::~Hdf5Image() {
    if (file_ >= 0) H5Fclose(file_);
}

bool Hdf5Image::has_group(const std::string& path) const { return object_type(file_, path) == H5O_TYPE_GROUP; }

bool Hdf5Image::has_dataset(const std::string& path) const { return object_type(file_, path) == H5O_TYPE_DATASET; }

std::vector<std::string> Hdf5Image::members(const std::string& group) const {
    if (!has_group(group)) throw ValueError(fmt::format("no group '{}'", group));
    const Id g(H5Gopen2(file_, group.c_str(), H5P_DEFAULT), &H5Gclose);
    if (!g.ok()) fail(fmt::format("group '{}' cannot be opened", group));
    H5G_info_t info;
    if (H5Gget_info(g.get(), &info) < 0) fail(fmt::format("group '{}' cannot be read", group));
    if (info.nlinks > (1u << 20)) throw ValueError(fmt::format("group '{}' holds too many members", group));
    std::vector<std::string> out;
    for (hsize_t i = 0; i < info.nlinks; ++i) {
        const ssize_t len = H5Lget_name_by_idx(g.get(), ".", H5_INDEX_NAME, H5_ITER_INC, i, nullptr, 0, H5P_DEFAULT);
        if (len < 0 || len > 65535) fail(fmt::format("a member name of group '{}' cannot be read", group));
        std::string name(static_cast<std::size_t>(len) + 1, '\0');
        if (H5Lget_name_by_idx(g.get(), ".", H5_INDEX_NAME, H5_ITER_INC, i, name.data(), name.size(), H5P_DEFAULT) < 0)
            fail(fmt::format("a member name of group '{}' cannot be read", group));
        name.resize(static_cast<std::size_t>(len));
        out.push_back(std::move(name));
    }
    return out;
}

std::optional<std::vector<std::string>> Hdf5Image::string_list_attribute(const std::string& path,
                                                                          const std::string& name) const {
    const std::string what = fmt::format("attribute '{}' of '{}'", name, path);
    if (object_type(file_, path) == H5O_TYPE_UNKNOWN) return std::nullopt;
    const htri_t exists = H5Aexists_by_name(file_, path.c_str(), name.c_str(), H5P_DEFAULT);
    if (exists < 0) fail(what + " cannot be looked up");
    if (exists == 0) return std::nullopt;
    const Id attr(H5Aopen_by_name(file_, path.c_str(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT), &H5Aclose);
    if (!attr.ok()) fail(what + " cannot be opened");
    return read_strings(attr.get(), what);
}

std::optional<std::string> Hdf5Image::string_attribute(const std::string& path, const std::string& name) const {
    auto list = string_list_attribute(path, name);
    if (!list) return std::nullopt;
    if (list->size() != 1) throw ValueError(fmt::format("attribute '{}' of '{}' holds {} texts, not 1", name, path, list->size()));
    return std::move(list->front());
}

NdArray Hdf5Image::float_dataset(const std::string& path, std::size_t max_bytes) const {
    const std::string what = fmt::format("array '{}'", path);
    if (!has_dataset(path)) throw ValueError(what + " is missing");
    const Id set(H5Dopen2(file_, path.c_str(), H5P_DEFAULT), &H5Dclose);
    if (!set.ok()) fail(what + " cannot be opened");
    const Id type(H5Dget_type(set.get()), &H5Tclose);
    if (!type.ok()) fail(what + " has no readable type");
    const std::size_t width = H5Tget_size(type.get());
    if (H5Tget_class(type.get()) != H5T_FLOAT || (width != 2 && width != 4 && width != 8))
        throw NotImplementedError(
            fmt::format("{} does not hold float16, float32 or float64 values (only float Keras models are read)", what));
    const Id space(H5Dget_space(set.get()), &H5Sclose);
    if (!space.ok()) fail(what + " has no readable shape");
    std::vector<hsize_t> dims;
    const std::size_t n = element_count(space.get(), what, &dims);
    if (n > max_bytes / 4) throw ValueError(fmt::format("{} holds {} values, more than the limit of {} bytes", what, n, max_bytes));
    NdShape shape(dims.begin(), dims.end());
    NdArray out(DType::Float32, shape);
    if (width == 4) {
        if (n > 0 && H5Dread(set.get(), H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.bytes()) < 0)
            fail(what + " cannot be read");
        return out;
    }
    // float16 and float64 arrays are computed in float32: read as float64 (exact for both), a
    // value float32 cannot hold refused rather than made infinite.
    if (n > max_bytes / 8) throw ValueError(fmt::format("{} holds {} values, more than the limit of {} bytes", what, n, max_bytes));
    std::vector<double> wide(n);
    if (n > 0 && H5Dread(set.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, wide.data()) < 0)
        fail(what + " cannot be read");
    auto* narrow = reinterpret_cast<float*>(out.bytes());
    for (std::size_t i = 0; i < n; ++i) {
        const double v = wide[i];
        if (std::isfinite(v) && std::abs(v) > static_cast<double>(std::numeric_limits<float>::max()))
            throw NotImplementedError(fmt::format("{} holds the float64 value {} (element {}), beyond the float32 range",
                                                  what, v, i));
        narrow[i] = static_cast<float>(v);
    }
    ++casts_[width == 2 ? "float16" : "float64"];
    return out;
}

bool Hdf5Image::integer_scalar_dataset(const std::string& path) const {
    if (!has_dataset(path)) return false;
    const Id set(H5Dopen2(file_, path.c_str(), H5P_DEFAULT), &H5Dclose);
    if (!set.ok()) return false;
    const Id type(H5Dget_type(set.get()), &H5Tclose);
    const Id space(H5Dget_space(set.get()), &H5Sclose);
    return type.ok() && space.ok() && H5Tget_class(type.get()) == H5T_INTEGER && H5Sget_simple_extent_ndims(space.get()) == 0;
}

}  // namespace corvane
