#include "formats/keras/hdf5_reader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <hdf5.h>
#include <hdf5_hl.h>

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

}  // namespace

Hdf5Image::Hdf5Image(const std::vector<std::uint8_t>& bytes) : file_(-1) {
    quiet_hdf5();
    if (bytes.size() < 8 || bytes[0] != 0x89 || bytes[1] != 'H' || bytes[2] != 'D' || bytes[3] != 'F')
        throw ValueError("not an HDF5 file");
    check_stored_size(bytes);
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

}  // namespace corvane
