#include "passes/backend/builds/object_cache.hpp"
#include "utilities/cache_key.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/base/context.hpp"
#include "utilities/build_tools.hpp"
#include "utilities/reference_runners.hpp"
#include "utilities/subprocess.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
    0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
    0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
    0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void sha256_block(std::array<std::uint32_t, 8>& h, const unsigned char* p) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t)
        w[t] = (std::uint32_t(p[4 * t]) << 24) | (std::uint32_t(p[4 * t + 1]) << 16) |
               (std::uint32_t(p[4 * t + 2]) << 8) | std::uint32_t(p[4 * t + 3]);
    for (int t = 16; t < 64; ++t) {
        const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int t = 0; t < 64; ++t) {
        const std::uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
        const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

#if defined(__x86_64__) || defined(__i386__)
// The same rounds on the processor's SHA extensions, where it has them: the weights' source of a
// large model is hashed each run, and the plain rounds take tens of milliseconds over it.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_x86(std::array<std::uint32_t, 8>& h,
                                                                     const unsigned char* p, size_t blocks) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[4]));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);            // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);      // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);   // CDGH
    for (; blocks > 0; --blocks, p += 64) {
        const __m128i abef = state0, cdgh = state1;
        __m128i w[4];
        for (int g = 0; g < 16; ++g) {
            __m128i& cur = w[g & 3];
            if (g < 4) {
                cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), byte_swap);
            } else {
                // W[t-16] + s0(W[t-15]) + W[t-7], then + s1(W[t-2]), four words at a time.
                const __m128i& last = w[(g - 1) & 3];
                cur = _mm_sha256msg1_epu32(cur, w[(g - 3) & 3]);
                cur = _mm_add_epi32(cur, _mm_alignr_epi8(last, w[(g - 2) & 3], 4));
                cur = _mm_sha256msg2_epu32(cur, last);
            }
            __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g])));
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
    tmp = _mm_shuffle_epi32(state0, 0x1B);         // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);      // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);   // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);      // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[4]), state1);
}

bool has_sha_extensions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && ((b >> 29) & 1);
}
#endif

void sha256_blocks(std::array<std::uint32_t, 8>& h, const unsigned char* p, size_t blocks) {
#if defined(__x86_64__) || defined(__i386__)
    static const bool fast = has_sha_extensions();
    if (fast) {
        sha256_blocks_x86(h, p, blocks);
        return;
    }
#endif
    for (size_t b = 0; b < blocks; ++b) sha256_block(h, p + 64 * b);
}

using cache_key::add_field;
using cache_key::read_all;

// The key of a tool's own identity: its tag, then the real file behind the name, its size and
// time stamp (an upgraded compiler or emulator makes another key). Empty when it is not found.
std::optional<std::string> tool_key(const std::string& name, std::string_view tag) {
    const auto exe = gu::which(name);
    if (!exe) return std::nullopt;
    const auto identity = cache_key::file_identity(*exe);
    if (!identity) return std::nullopt;
    std::string key;
    add_field(key, tag);
    return key + *identity;
}

// Writes `text` to a temporary file in `path`'s folder and renames it over `path`.
bool write_atomically(const fs::path& path, std::string_view text) {
    std::string tmpl = path.string() + ".tmp.XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    std::error_code ec;
    if (ok) fs::rename(tmpl, path, ec);
    if (!ok || ec) {
        fs::remove(tmpl, ec);
        return false;
    }
    return true;
}

// The names in a folder, sorted: a header that appears in a searched folder changes it.
// Objects are left out (the compiles write theirs into the source folder of the application's
// main while it is listed).
// With `names_read`, only the names among them: the names a compile may look up in a folder are
// the parts of the paths of the files it read (an include spelled "sub/rows.h" found as
// inc/sub/rows.h is looked for as sub/... first), so another file there changes nothing.
std::string listing(const fs::path& dir, const std::set<std::string>* names_read = nullptr) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (it->path().extension() == ".o" || name.find(".tmp.") != std::string::npos) continue;
        if (names_read && !names_read->count(name)) continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += n + "/";
    return out;
}

// The preprocessor's output without its line markers ("# 12 \"file\" flags"), and the files
// those markers name.
std::pair<std::string, std::vector<std::string>> strip_line_markers(std::string_view text) {
    std::string body;
    body.reserve(text.size());
    std::vector<std::string> files;
    size_t k = 0;
    while (k < text.size()) {
        size_t end = text.find('\n', k);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(k, end - k);
        if (line.size() > 2 && line[0] == '#' && line[1] == ' ' && line[2] >= '0' && line[2] <= '9') {
            const size_t q = line.find('"');
            if (q != std::string_view::npos) {
                std::string name;
                for (size_t i = q + 1; i < line.size() && line[i] != '"'; ++i) {
                    if (line[i] == '\\' && i + 1 < line.size()) ++i;
                    name += line[i];
                }
                if (!name.empty() && name.front() != '<') files.push_back(std::move(name));
            }
        } else {
            body += line;
            body += '\n';
        }
        k = end + 1;
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return {std::move(body), std::move(files)};
}

// The prerequisites of a dependency file the compiler wrote for the one target "obj" (`obj: a.c
// b.h \` and ` c.h` on the next line), their escapes undone (`\ ` a blank, `\#` a hash, `$$` a
// dollar), sorted; none when the text is not of that form.
std::optional<std::vector<std::string>> parse_dependencies(std::string_view text) {
    static constexpr std::string_view kTarget = "obj:";
    if (text.substr(0, kTarget.size()) != kTarget) return std::nullopt;
    std::vector<std::string> files;
    std::string name;
    bool in_name = false;
    auto flush = [&] {
        if (in_name) files.push_back(std::move(name));
        name.clear();
        in_name = false;
    };
    for (size_t i = kTarget.size(); i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
            flush();
            ++i;
        } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '#')) {
            name += text[++i];
            in_name = true;
        } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '$') {
            name += '$';
            ++i;
            in_name = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            flush();
        } else if (c == '\n') {
            // One rule only: a second one (a phony target) is not asked for.
            flush();
            for (size_t j = i + 1; j < text.size(); ++j)
                if (text[j] != '\n' && text[j] != ' ') return std::nullopt;
            break;
        } else if (c == ':' && !in_name) {
            return std::nullopt;
        } else {
            name += c;
            in_name = true;
        }
    }
    flush();
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

// Whether compiling `text` may write the name of a file's folder: it names the macros (or the
// built-in) that expand to one, or pastes tokens, which can form their names.
enum class FolderMacros { NONE, NAMED, MAY_PASTE };
constexpr std::string_view kFileBuiltin = "__builtin_FILE";
FolderMacros folder_macros(std::string_view text) {
    if (text.find("__FILE__") != std::string_view::npos || text.find("__BASE_FILE__") != std::string_view::npos ||
        text.find(kFileBuiltin) != std::string_view::npos)
        return FolderMacros::NAMED;
    if (text.find("##") != std::string_view::npos) return FolderMacros::MAY_PASTE;
    return FolderMacros::NONE;
}

// An assembler source the compiler does not preprocess, and so lists no dependency of; it
// reads other files only by these directives.
bool is_plain_assembly(const fs::path& source, std::string_view text) {
    if (source.extension() != ".s") return false;
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(".include") == std::string::npos && lower.find(".incbin") == std::string::npos;
}

bool is_object_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    char magic[4] = {};
    return in.read(magic, 4) && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

// Whether `compiler` writes the names it gives __FILE__, __BASE_FILE__ and __builtin_FILE()
// through -fmacro-prefix-map options given shallowest folder first, the deepest folder that
// matches winning (gcc takes the last that matches, clang the longest). Asked once per compiler
// (by `tool`, its key) in a process, and kept in the cache folder when there is one: a compile
// of a header two folders deep under a source, its output looked through for the paths.
bool maps_folders(const std::string& compiler, const std::string& tool, const std::optional<fs::path>& cache_dir) {
    static std::mutex lock;
    static std::map<std::string, bool> known;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (const auto found = known.find(tool); found != known.end()) return found->second;
    }
    const std::string note_name = sha256_hex("corvane folder map probe 1\n" + tool) + ".probe";
    std::optional<bool> answer;
    if (cache_dir) {
        if (const auto note = read_all(*cache_dir / note_name); note && (*note == "1\n" || *note == "0\n"))
            answer = *note == "1\n";
    }
    if (!answer) {
        answer = false;
        std::error_code ec;
        std::string tmpl = (fs::temp_directory_path(ec) / "corvane_map_probe.XXXXXX").string();
        if (!ec && ::mkdtemp(tmpl.data()) != nullptr) {
            const fs::path root(tmpl);
            const fs::path outer = root / "outer", inner = outer / "inner";
            fs::create_directories(inner, ec);
            std::ofstream(inner / "probe.h") << "const char *probe_file = __FILE__;\n"
                                                "const char *probe_base = __BASE_FILE__;\n"
                                                "const char *probe_builtin(void) { return __builtin_FILE(); }\n";
            std::ofstream(outer / "probe.c") << "#include \"inner/probe.h\"\n";
            const std::vector<std::string> cmd = {compiler,
                                                  "-w",
                                                  "-fmacro-prefix-map=" + outer.string() + "/=./",
                                                  "-fmacro-prefix-map=" + inner.string() + "/=./",
                                                  "-S",
                                                  "-o",
                                                  "-",
                                                  (outer / "probe.c").string()};
            try {
                ProcessOptions options;
                options.cwd = root;
                const ProcessResult r = run_process(cmd, options);
                answer = r.ok() && r.stdout_data.find("\"./probe.h") != std::string::npos &&
                         r.stdout_data.find("\"./probe.c") != std::string::npos &&
                         r.stdout_data.find(root.string()) == std::string::npos;
            } catch (...) {
            }
            fs::remove_all(root, ec);
            if (cache_dir) {
                fs::create_directories(*cache_dir, ec);
                if (!ec) write_atomically(*cache_dir / note_name, *answer ? "1\n" : "0\n");
            }
        }
    }
    std::lock_guard<std::mutex> hold(lock);
    known.emplace(tool, *answer);
    return *answer;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    const size_t k = n / 64 * 64;
    sha256_blocks(h, p, n / 64);
    unsigned char tail[128] = {};
    const size_t rest = n - k;
    std::copy(p + k, p + n, tail);
    tail[rest] = 0x80;
    const size_t tail_len = rest + 9 <= 64 ? 64 : 128;
    const std::uint64_t bits = static_cast<std::uint64_t>(n) * 8;
    for (int b = 0; b < 8; ++b) tail[tail_len - 1 - b] = static_cast<unsigned char>(bits >> (8 * b));
    sha256_blocks(h, tail, tail_len / 64);
    std::string out;
    for (auto v : h) out += fmt::format("{:08x}", v);
    return out;
}

namespace {

// Read before main: the program clears its environment as it starts.
const std::string kXdgCacheHome = [] {
    const char* v = std::getenv("XDG_CACHE_HOME");
    return v != nullptr && v[0] == '/' ? std::string(v) : std::string();
}();

const std::optional<std::string> kMaxMb = []() -> std::optional<std::string> {
    const char* v = std::getenv(ObjectCache::kMaxMbVariable);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}();

}  // namespace

std::uintmax_t ObjectCache::default_max_bytes() {
    if (!kMaxMb) return kDefaultMaxBytes;
    const std::string& text = *kMaxMb;
    std::uintmax_t mb = 0;
    bool whole = !text.empty() && text.size() <= 7;
    for (char c : text) {
        whole = whole && c >= '0' && c <= '9';
        if (whole) mb = mb * 10 + static_cast<std::uintmax_t>(c - '0');
    }
    if (!whole || mb == 0 || mb > (1u << 20))
        throw ValParamError(fmt::format("{}: '{}' is not a size in MiB (a whole number from 1 to 1048576)",
                                        kMaxMbVariable, text));
    return mb << 20;
}

ObjectCache::ObjectCache(fs::path dir, std::optional<std::uintmax_t> max_bytes)
    : dir_(std::move(dir)), max_bytes_(max_bytes ? *max_bytes : default_max_bytes()) {}

std::optional<fs::path> ObjectCache::default_dir() {
    if (!kXdgCacheHome.empty()) return fs::path(kXdgCacheHome) / "corvane" / "sizing_objects";
    const struct passwd* pw = ::getpwuid(::getuid());
    if (!pw || !pw->pw_dir || !*pw->pw_dir) return std::nullopt;
    return fs::path(pw->pw_dir) / ".cache" / "corvane" / "sizing_objects";
}

std::optional<ObjectCache> ObjectCache::from_option(const nlohmann::ordered_json& option) {
    if (option.is_string()) {
        const std::string dir = option.get<std::string>();
        if (dir.empty()) return std::nullopt;
        // The compiles run in their build folders and name their dependency files in the cache:
        // a folder given relative is the working folder's.
        std::error_code ec;
        const fs::path absolute = fs::absolute(fs::path(dir), ec);
        return ObjectCache(ec ? fs::path(dir) : absolute);
    }
    if (!option_truthy(option)) return std::nullopt;
    if (const auto dir = default_dir()) return ObjectCache(*dir);
    return std::nullopt;
}

std::optional<std::string> ObjectCache::command_key(const std::vector<std::string>& compile,
                                                    const std::optional<std::string>& cpath) {
    if (compile.empty()) return std::nullopt;
    for (size_t k = 1; k < compile.size(); ++k) {
        const std::string& a = compile[k];
        // Debug information records the build folder, which each run makes anew.
        if (a.rfind("-g", 0) == 0 && a != "-g0") return std::nullopt;
    }
    auto tool = tool_key(compile.front(), "corvane sizing object 4");
    if (!tool) return std::nullopt;
    std::string key = std::move(*tool);
    for (size_t k = 1; k < compile.size(); ++k) add_field(key, compile[k]);
    // The variables the compiler reads for its search folders.
    for (const char* name : {"CPATH", "C_INCLUDE_PATH", "GCC_EXEC_PREFIX", "COMPILER_PATH"}) {
        const bool given = cpath && std::string_view(name) == "CPATH";
        const char* v = given ? cpath->c_str() : std::getenv(name);
        add_field(key, v ? std::string(name) + "=" + v : std::string(name));
    }
    return key;
}

std::string ObjectCache::source_key(const std::string& command_key, const std::string& source_name,
                                    std::string_view preprocessed) {
    std::string key = command_key;
    add_field(key, source_name);
    add_field(key, sha256_hex(preprocessed));
    return sha256_hex(key);
}

fs::path ObjectCache::entry_path(const std::string& key) const { return dir_ / (key + ".o"); }

fs::path ObjectCache::sum_path(const std::string& key) const { return dir_ / (key + ".sum"); }

bool ObjectCache::fetch(const std::string& key, const fs::path& object) const {
    const fs::path entry = entry_path(key);
    std::error_code ec;
    if (!fs::is_regular_file(entry, ec) || !is_object_file(entry)) return false;
    const auto sum = read_all(sum_path(key));
    if (!sum) return false;
    fs::copy_file(entry, object, fs::copy_options::overwrite_existing, ec);
    // The copy is checked, not the entry: it is what the link reads.
    const auto copied = ec ? std::nullopt : read_all(object);
    if (!copied || sha256_hex(*copied) != *sum) {
        fs::remove(object, ec);
        return false;
    }
    // Recently used: kept longest.
    fs::last_write_time(entry, fs::file_time_type::clock::now(), ec);
    return true;
}

void ObjectCache::store(const std::string& key, const fs::path& object) const {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return;
    std::string tmpl = (dir_ / (key + ".tmp.XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return;
    ::close(fd);
    const fs::path tmp(tmpl);
    const auto bytes = read_all(object);
    if (!bytes) {
        fs::remove(tmp, ec);
        return;
    }
    // The sum of the bytes stored: an entry spoilt later (a disk fault, a copy cut short, another
    // program's write) no longer matches it. Written first: a reader that finds the new object
    // beside an older sum only compiles again.
    if (!write_atomically(sum_path(key), sha256_hex(*bytes))) {
        fs::remove(tmp, ec);
        return;
    }
    fs::copy_file(object, tmp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(tmp, entry_path(key), ec);
    if (ec) {
        fs::remove(tmp, ec);
        return;
    }
    // The folder is looked over at one store in sixteen (keys are evenly spread), not at each.
    if (key.empty() || key.front() == '0' || max_bytes_ < kDefaultMaxBytes) trim();
}

void ObjectCache::store_manifest(const std::string& key, const std::string& text) const {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return;
    const fs::path path = dir_ / (key + ".m");
    // A source's text compiled with other headers (the next model's) adds a block: replacing the
    // file would lose the objects of the earlier ones, which the next run asks for again. A file
    // grown past the bound, or whose last block was cut short, starts anew.
    const auto size = fs::file_size(path, ec);
    if (ec || size < 4 || size + text.size() > kMaxManifestBytes) {
        write_atomically(path, text);
        return;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    char tail[4] = {};
    bool ok = ::pread(fd, tail, 4, static_cast<off_t>(size - 4)) == 4 && std::string_view(tail, 4) == "end\n";
    // One write: a reader sees the block whole or cut short, which it does not use.
    if (ok) ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) write_atomically(path, text);
}

std::optional<std::string> ObjectCache::run_key(const std::vector<std::string>& run, size_t program_arg) {
    if (run.empty() || program_arg == 0 || program_arg >= run.size()) return std::nullopt;
    auto tool = tool_key(run.front(), "corvane program run 1");
    if (!tool) return std::nullopt;
    const auto program = read_all(run[program_arg]);
    if (!program) return std::nullopt;
    std::string key = std::move(*tool);
    for (size_t k = 1; k < run.size(); ++k) add_field(key, k == program_arg ? std::string("<program>") : run[k]);
    add_field(key, sha256_hex(*program));
    return sha256_hex(key);
}

// A run entry: "corvane run 1\n<SHA-256 of the output>\n<output>".
std::optional<std::string> ObjectCache::fetch_output(const std::string& key, std::string_view kind) const {
    const fs::path entry = dir_ / (key + std::string(kind));
    const auto text = read_all(entry);
    if (!text) return std::nullopt;
    const std::string_view magic = "corvane run 1\n";
    constexpr size_t kSumChars = 64;
    if (text->size() < magic.size() + kSumChars + 1 || text->compare(0, magic.size(), magic) != 0 ||
        (*text)[magic.size() + kSumChars] != '\n')
        return std::nullopt;
    std::string output = text->substr(magic.size() + kSumChars + 1);
    if (sha256_hex(output) != text->substr(magic.size(), kSumChars)) return std::nullopt;
    std::error_code ec;
    fs::last_write_time(entry, fs::file_time_type::clock::now(), ec);
    return output;
}

void ObjectCache::store_output(const std::string& key, const std::string& output, std::string_view kind) const {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return;
    if (!write_atomically(dir_ / (key + std::string(kind)), "corvane run 1\n" + sha256_hex(output) + "\n" + output)) return;
    if (key.empty() || key.front() == '0' || max_bytes_ < kDefaultMaxBytes) trim();
}

namespace {

class CachedAnswers : public AnswerStore {
public:
    explicit CachedAnswers(ObjectCache cache) : cache_(std::move(cache)) {}
    std::optional<std::string> fetch(const std::string& key_text) const override {
        return cache_.fetch_output(sha256_hex(key_text), ".answer");
    }
    void store(const std::string& key_text, const std::string& answer) const override {
        cache_.store_output(sha256_hex(key_text), answer, ".answer");
    }

private:
    ObjectCache cache_;
};

}  // namespace

std::shared_ptr<const AnswerStore> ObjectCache::answer_store() const { return std::make_shared<CachedAnswers>(*this); }

void ObjectCache::trim() const {
    struct Entry {
        fs::file_time_type time;
        std::uintmax_t size;
        fs::path path;
    };
    std::vector<Entry> entries;
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const auto ext = it->path().extension();
        if (ext != ".o" && ext != ".m" && ext != ".run" && ext != ".answer") continue;
        std::error_code e2;
        const auto size = it->file_size(e2);
        const auto time = it->last_write_time(e2);
        if (e2) continue;
        entries.push_back({time, size, it->path()});
        total += size;
    }
    if (total <= max_bytes_) return;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
    // Down to three quarters, so that a full cache is not trimmed on every store.
    for (const auto& e : entries) {
        if (total <= max_bytes_ / 4 * 3) break;
        std::error_code e3;
        if (fs::remove(e.path, e3)) total -= e.size;
        if (e.path.extension() == ".o") fs::remove(fs::path(e.path).replace_extension(".sum"), e3);
    }
}

namespace {

struct CompileParts {
    std::vector<std::string> base;
    std::string source;
    std::string object;
};

std::optional<CompileParts> split_compile(const std::vector<std::string>& cmd) {
    const size_t n = cmd.size();
    if (n < 5 || cmd[n - 4] != "-c" || cmd[n - 2] != "-o") return std::nullopt;
    return CompileParts{std::vector<std::string>(cmd.begin(), cmd.end() - 4), cmd[n - 3], cmd[n - 1]};
}

}  // namespace

CachedCompiles::CachedCompiles(std::optional<ObjectCache> cache, fs::path build_dir, size_t n_compiles)
    : cache_(std::move(cache)),
      build_dir_(std::move(build_dir)),
      keys_(n_compiles),
      direct_keys_(n_compiles),
      manifests_(n_compiles),
      pending_inputs_(n_compiles),
      pending_(n_compiles),
      compiled_(n_compiles),
      reused_(n_compiles, 0) {}

// A source's manifest: the headers its preprocessing read, each with the SHA-256 of its text,
// and the key of the object. Without running the preprocessor, a source whose text, folder
// listings and headers are all as they were has that object.
namespace {

constexpr const char* kManifestHead = "corvane sizing manifest 3";
constexpr const char* kObjectHead = "corvane sizing object of a manifest 1";

using Roots = std::vector<std::pair<std::string, std::string>>;

// A path with the longest of the run's folders it lies in written as that folder's tag
// ("@I0/network.h"), so that a manifest holds for a run in other folders; other paths as they are.
std::string to_tagged(const std::string& path, const Roots& roots) {
    size_t best = 0;
    const std::pair<std::string, std::string>* root = nullptr;
    for (const auto& r : roots) {
        const std::string& d = r.second;
        const bool inside = path.size() > d.size() && path.compare(0, d.size(), d) == 0 &&
                            (path[d.size()] == '/' || d == "/");
        if ((path == d || inside) && (!root || d.size() > best)) {
            best = d.size();
            root = &r;
        }
    }
    if (!root) return path;
    if (path == root->second) return root->first;
    return root->first + path.substr(root->second == "/" ? 0 : root->second.size());
}

// The path a tagged path names in this run; none for an unknown tag.
std::optional<std::string> from_tagged(const std::string& tagged, const Roots& roots) {
    if (tagged.empty() || tagged.front() != '@') return tagged;
    const size_t slash = tagged.find('/');
    const std::string tag = tagged.substr(0, slash);
    for (const auto& [t, dir] : roots) {
        if (t != tag) continue;
        if (slash == std::string::npos) return dir;
        return (dir == "/" ? std::string() : dir) + tagged.substr(slash);
    }
    return std::nullopt;
}

std::string parent_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string roots_text(const Roots& roots) {
    std::string out;
    for (const auto& [tag, dir] : roots) add_field(out, tag + "=" + dir);
    return out;
}

// The parts of a header's path as a manifest writes it (its tag left out: the folder's own name
// is not looked up in it), to `names`.
void add_path_names(std::set<std::string>& names, const std::string& tagged) {
    size_t k = tagged.empty() || tagged.front() != '@' ? 0 : tagged.find('/');
    while (k != std::string::npos && k < tagged.size()) {
        const size_t start = tagged[k] == '/' ? k + 1 : k;
        const size_t end = tagged.find('/', start);
        if (end != start) names.insert(tagged.substr(start, end == std::string::npos ? std::string::npos : end - start));
        k = end;
    }
}

// The key of a manifest that holds only in the folders `roots`.
std::string bound_key(const std::string& direct_key, const Roots& roots) {
    return sha256_hex(direct_key + "\n" + roots_text(roots));
}

// A manifest's lines: "R <sha> @" when it holds only in the folders it was made in (their
// SHA-256), "H <sha> <path>" for each header read, "D <sha> <folder>" for the listing
// of each folder a header was found in (a new file there could hide a header), paths tagged.
// A manifest file holds one such block per set of headers seen with the source's text (the
// weight tables' source of every model, say, reads its own model's headers), oldest first; the
// first block that holds here names the object. The texts and listings read are kept for the
// blocks after it: the blocks of one source share most of their headers.
class ManifestCheck {
public:
    explicit ManifestCheck(const Roots& roots) : roots_(roots) {}

    // The object key of the block that starts at `in`'s head line, when all of it holds; the
    // stream is left past the block's "end" either way. `more`: whether a block may follow.
    std::optional<std::string> block(std::istream& in, bool& more) {
        more = false;
        std::string line, object_key;
        if (!std::getline(in, line) || line != kManifestHead) return std::nullopt;
        if (!std::getline(in, object_key) || object_key.size() != 64) return std::nullopt;
        bool holds = true, whole_listings = false;
        std::set<std::string> names_read;
        while (std::getline(in, line)) {
            if (line == "end") {
                more = true;
                return holds ? std::optional<std::string>(object_key) : std::nullopt;
            }
            if (!holds) continue;
            // Not a manifest this program wrote: nothing after it is read.
            if (line.size() < 68 || line[1] != ' ' || line[66] != ' ') return std::nullopt;
            const std::string want = line.substr(2, 64);
            if (line[0] == 'R') {
                // Made in folders whose names the preprocessed text holds (__FILE__, say): only for those.
                holds = sha256_hex(roots_text(roots_)) == want;
                continue;
            }
            if (line[0] == 'F') {
                whole_listings = true;
                continue;
            }
            const auto path = from_tagged(line.substr(67), roots_);
            if (!path) {
                holds = false;
            } else if (line[0] == 'H') {
                holds = text_sum(*path) == want;
                if (holds) add_path_names(names_read, line.substr(67));
            } else if (line[0] == 'D') {
                holds = sha256_hex(listing_of(*path, whole_listings ? nullptr : &names_read)) == want;
            } else {
                return std::nullopt;
            }
        }
        return std::nullopt;  // a block cut short: not used, and the last one
    }

private:
    // The SHA-256 of a file's text; empty when it cannot be read.
    const std::string& text_sum(const std::string& path) {
        const auto found = sums_.find(path);
        if (found != sums_.end()) return found->second;
        const auto text = read_all(path);
        return sums_[path] = text ? sha256_hex(*text) : std::string();
    }

    // `listing` of a folder, which is read once.
    std::string listing_of(const std::string& dir, const std::set<std::string>* names_read) {
        auto found = names_.find(dir);
        if (found == names_.end()) found = names_.emplace(dir, listing(dir)).first;
        if (!names_read) return found->second;
        std::string out;
        for (size_t k = 0; k < found->second.size();) {
            const size_t slash = found->second.find('/', k);
            const std::string name = found->second.substr(k, slash - k);
            if (names_read->count(name)) out += name + "/";
            k = slash + 1;
        }
        return out;
    }

    const Roots& roots_;
    std::map<std::string, std::string> sums_;
    std::map<std::string, std::string> names_;  // a folder's whole listing
};

std::optional<std::string> object_key_of_manifest(const fs::path& manifest, const Roots& roots) {
    const auto text = read_all(manifest);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    ManifestCheck check(roots);
    for (bool more = true; more;)
        if (auto key = check.block(in, more)) return key;
    return std::nullopt;
}

}  // namespace

bool CachedCompiles::reuse(size_t k, std::vector<std::string>& cmd) {
    if (k >= keys_.size()) return false;
    try {
        const auto parts = split_compile(cmd);
        if (!parts) return false;
        std::call_once(keyed_, [&] {
            base_cmd_ = parts->base;
            // Folder maps of the flags' own would be mixed with these in an order not checked.
            const bool own_maps = std::any_of(base_cmd_.begin() + 1, base_cmd_.end(), [](const std::string& a) {
                return a.find("prefix-map") != std::string::npos;
            });
            if (!own_maps) {
                if (const auto tool = tool_key(base_cmd_.front(), "corvane folder maps"))
                    maps_folders_ = maps_folders(base_cmd_.front(), *tool,
                                                 cache_ ? std::optional<fs::path>(cache_->dir()) : std::nullopt);
            }
            // The -I folders are keyed by their place in the line (and the manifests by their
            // listings), not by their names: a run into other output and workspace folders finds
            // the same objects.
            std::vector<std::string> generic = base_cmd_;
            for (size_t i = 1; i + 1 < generic.size(); ++i) {
                if (generic[i] != "-I") continue;
                const std::string tag = "@I" + std::to_string(include_dirs_.size());
                include_dirs_.push_back(generic[i + 1]);
                generic[++i] = tag;
            }
            // The objects of compiles given the maps are not those of compiles without them.
            if (maps_folders_) generic.emplace_back("<folders mapped to .>");
            // The CPATH folders too by their place (@C0, ...), their listings in the manifests:
            // the program points CPATH into its own installation, so that keyed by name no two
            // installations (a plain and a sanitized build) would share an object. An empty
            // entry (the compile's folder) stays as it is.
            std::optional<std::string> cpath_generic;
            if (const char* cpath = std::getenv("CPATH")) {
                cpath_generic.emplace();
                const std::string_view value(cpath);
                for (size_t begin = 0;;) {
                    const size_t colon = value.find(':', begin);
                    const std::string dir(value.substr(begin, colon == std::string_view::npos ? colon : colon - begin));
                    if (!dir.empty()) {
                        *cpath_generic += "@C" + std::to_string(cpath_dirs_.size());
                        cpath_dirs_.push_back(fs::path(dir).is_absolute() ? dir : (build_dir_ / dir).string());
                    }
                    if (colon == std::string_view::npos) break;
                    *cpath_generic += ':';
                    begin = colon + 1;
                }
            }
            command_key_ = ObjectCache::command_key(generic, cpath_generic);
            // Flags that ask for dependency output of their own: the headers are found by a
            // preprocessing apart.
            deps_from_compile_ = std::none_of(base_cmd_.begin() + 1, base_cmd_.end(), [](const std::string& a) {
                return a.rfind("-M", 0) == 0 || a.rfind("-Wp,", 0) == 0;
            });
        });
        if (parts->base != base_cmd_) return false;
        const fs::path source(parts->source);
        const fs::path object = build_dir_ / parts->object;
        const fs::path source_path = source.is_absolute() ? source : build_dir_ / source;
        const Roots here = roots(source_path);
        const auto maps = maps_folders_ ? folder_maps(here, parts->source) : std::nullopt;
        // Given with or without a cache: the object is the same either way.
        if (maps) cmd.insert(cmd.end() - 4, maps->begin(), maps->end());
        if (!cache_ || !command_key_) return false;
        auto text = read_all(source_path);
        if (!text) return false;  // the compile says why
        // The folders' listings are in the manifest, of the names the compile may look up there.
        direct_keys_[k] = ObjectCache::source_key(*command_key_, source.filename().string(), *text);
        // The manifest that holds in any folders, else the one of these very folders.
        for (const std::string& key : {direct_keys_[k], bound_key(direct_keys_[k], here)}) {
            const auto object_key = object_key_of_manifest(cache_->dir() / (key + ".m"), here);
            if (object_key && cache_->fetch(*object_key, object)) {
                reused_[k] = 1;
                return true;
            }
        }
        // Not found: the compile runs now and lists the headers it reads; the entry is made
        // from that list once it has succeeded.
        Pending& p = pending_inputs_[k];
        p = Pending{parts->base, parts->source, source_path, std::move(*text), {}, {}};
        if (maps_folders_) p.folders = maps ? Pending::Folders::MAPPED : Pending::Folders::BOUND;
        // The list goes into the cache folder, not the build folder, whose listing keys the
        // sources in it (the application's main); a list that cannot be made there is left to
        // a preprocessing apart.
        // A preprocessing, which only a pasting header or a list that cannot be made asks
        // for, runs beside the compile, not after it; but not for a large source (the weights),
        // whose compile it would slow for nothing.
        if (!deps_from_compile_ || (p.folders == Pending::Folders::CHECKED && p.text.size() <= kEarlyPreprocessingBytes))
            p.early = std::async(std::launch::async,
                                 [this, base = parts->base, src = parts->source] { return preprocess_source(base, src); });
        if (deps_from_compile_) {
            std::error_code ec;
            fs::create_directories(cache_->dir(), ec);
            std::string name = (cache_->dir() / (direct_keys_[k] + ".d.tmp.XXXXXX")).string();
            const int fd = ec ? -1 : ::mkstemp(name.data());
            if (fd >= 0) {
                ::close(fd);
                p.deps = name;
                cmd.insert(cmd.end() - 4, {"-MD", "-MF", name, "-MT", "obj"});
            }
        }
        return false;
    } catch (...) {
        return false;
    }
}

std::optional<std::vector<std::string>> CachedCompiles::folder_maps(const Roots& here, const std::string& source) const {
    // The folders as the compiler may write a file's path: the run's (absolute), and the -I ones
    // and the source's as the command spells them.
    std::vector<std::string> dirs;
    for (const auto& [tag, dir] : here) dirs.push_back(dir);
    for (const auto& dir : include_dirs_) dirs.push_back(dir);
    if (const std::string parent = fs::path(source).parent_path().string(); !parent.empty()) dirs.push_back(parent);
    std::vector<std::string> prefixes;
    for (std::string d : dirs) {
        while (d.size() > 1 && d.back() == '/') d.pop_back();
        // "/" would map every path; a name with "=" ends the option's folder early; one with "//"
        // may be written either way.
        if (d.empty() || d == "/" || d.find('=') != std::string::npos || d.find("//") != std::string::npos)
            return std::nullopt;
        prefixes.push_back(d + "/");
    }
    std::sort(prefixes.begin(), prefixes.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
    std::vector<std::string> out;
    for (const auto& p : prefixes) out.push_back("-fmacro-prefix-map=" + p + "=./");
    return out;
}

CachedCompiles::Roots CachedCompiles::roots(const fs::path& source_path) const {
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back("@S", source_path.parent_path().string());
    for (size_t i = 0; i < include_dirs_.size(); ++i) {
        const fs::path d(include_dirs_[i]);
        out.emplace_back("@I" + std::to_string(i), (d.is_absolute() ? d : build_dir_ / d).string());
    }
    out.emplace_back("@B", build_dir_.string());
    for (size_t i = 0; i < cpath_dirs_.size(); ++i) out.emplace_back("@C" + std::to_string(i), cpath_dirs_[i]);
    for (auto& [tag, dir] : out)
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return out;
}

void CachedCompiles::key_entry(size_t k, const std::vector<std::string>& base, const std::string& source,
                               const fs::path& source_path) {
    Pending& p = pending_inputs_[k];
    std::vector<std::string> files;
    std::optional<std::string> body;  // the preprocessed text, once made
    auto preprocess = [&]() -> bool {
        const ProcessResult r = p.early.valid() ? p.early.get() : preprocess_source(base, source);
        if (!r.ok()) return false;
        auto [text, named] = strip_line_markers(r.stdout_data);
        body = std::move(text);
        if (p.deps.empty()) files = std::move(named);
        return true;
    };
    if (!p.deps.empty()) {
        const auto deps = read_all(p.deps);
        std::error_code ec;
        fs::remove(p.deps, ec);
        // Made empty before the compile: a compile that writes no list leaves it so.
        if (deps && !deps->empty()) {
            auto listed = parse_dependencies(*deps);
            if (!listed) return;
            files = std::move(*listed);
        } else if (!is_plain_assembly(source_path, p.text)) {
            return;  // no list of what it read: nothing kept
        }
    } else if (!preprocess()) {
        return;  // the compile says why
    }
    const Roots here = roots(source_path);
    FolderMacros macros = folder_macros(p.text);
    // The folders searched for headers (the source's, the -I and CPATH ones) and those headers
    // were found in are listed by the names the compile may look up in them; by all their names
    // when a text probes for a file (__has_include), which may find one of any name.
    bool probes = p.text.find("__has_include") != std::string::npos;
    std::set<std::string> names_read;
    std::string lines;
    std::set<std::string> folders;
    for (const auto& f : files) {
        std::string header = f;
        if (header.empty() || header.front() != '/') header = build_dir_.string() + "/" + header;
        std::error_code same_ec;
        if (fs::equivalent(header, source_path, same_ec)) continue;
        const auto h = read_all(header);
        if (!h) return;  // a header it cannot read again: nothing kept
        const std::string tagged = to_tagged(header, here);
        // A tag that would not name this very file again (an odd path): nothing kept.
        if (from_tagged(tagged, here) != header) return;
        macros = std::max(macros, folder_macros(*h));
        probes = probes || h->find("__has_include") != std::string::npos;
        add_path_names(names_read, tagged);
        lines += "H " + sha256_hex(*h) + " " + tagged + "\n";
        folders.insert(parent_of(header));
    }
    folders.insert(source_path.parent_path().string());
    for (const auto& [tag, dir] : here)
        if (tag.rfind("@I", 0) == 0) folders.insert(dir);
    for (const auto& dir : cpath_dirs_) folders.insert(dir);
    std::string listings = probes ? "F " + sha256_hex("") + " @\n" : std::string();
    for (const auto& d : folders)
        listings += "D " + sha256_hex(listing(d, probes ? nullptr : &names_read)) + " " + to_tagged(d, here) + "\n";
    // A text that names one of the run's folders differs in other folders, where the manifest,
    // which skips the preprocessing, must not stand for it. Only a preprocessing tells whether
    // pasted tokens make such a name, unless the compile wrote every folder as ".".
    bool names_folder = macros == FolderMacros::NAMED;
    if (p.folders != Pending::Folders::CHECKED) {
        names_folder = p.folders == Pending::Folders::BOUND;
    } else if (body || macros == FolderMacros::MAY_PASTE) {
        if (!body && !preprocess()) return;
        // The built-in is not expanded by the preprocessor: the compile writes the file's path.
        names_folder = body->find(kFileBuiltin) != std::string::npos;
        for (const auto& [tag, dir] : here) names_folder = names_folder || body->find(dir) != std::string::npos;
        for (const auto& dir : include_dirs_) names_folder = names_folder || body->find(dir) != std::string::npos;
    }
    if (names_folder) {
        lines = "R " + sha256_hex(roots_text(here)) + " @\n" + lines;
        direct_keys_[k] = bound_key(direct_keys_[k], here);
    }
    // The object is the compile of this command and source text with these headers (and, bound,
    // in these folders); the folder listings, which only decide which headers, are left out, so
    // that a compile of the same input found through another manifest keeps one entry.
    const std::string source_key =
        ObjectCache::source_key(*command_key_, fs::path(source).filename().string(), p.text);
    const std::string key = sha256_hex(std::string(kObjectHead) + "\n" + source_key + "\n" + lines);
    manifests_[k] = std::string(kManifestHead) + "\n" + key + "\n" + lines + listings + "end\n";
    keys_[k] = key;
}

ProcessResult CachedCompiles::preprocess_source(const std::vector<std::string>& base, const std::string& source) const {
    std::vector<std::string> pre = base;
    pre.emplace_back("-E");
    pre.push_back(source);
    ProcessOptions options;
    options.cwd = build_dir_;
    return run_process(pre, options);
}

bool CachedCompiles::compiled(size_t k, const std::vector<std::string>& cmd) {
    if (!cache_ || k >= keys_.size()) return true;
    const auto parts = split_compile(cmd);
    if (!parts || pending_inputs_[k].source_path.empty()) return true;
    compiled_[k] = (build_dir_ / parts->object).string();
    // The entry is made beside the other compiles and whatever follows them (the link).
    pending_[k] = std::async(std::launch::async, [this, k] {
        try {
            const Pending& p = pending_inputs_[k];
            key_entry(k, p.base, p.source, p.source_path);
        } catch (...) {
            keys_[k].clear();
        }
        pending_inputs_[k].text.clear();
        pending_inputs_[k].text.shrink_to_fit();
        if (pending_inputs_[k].early.valid()) pending_inputs_[k].early.wait();
    });
    return true;
}

CachedCompiles::~CachedCompiles() {
    // The keys are made while the compiles and what follows them run; the objects are kept last.
    for (size_t k = 0; k < pending_.size(); ++k) {
        if (pending_[k].valid()) pending_[k].wait();
        // The dependency file of a compile that failed.
        if (!pending_inputs_[k].deps.empty()) {
            std::error_code ec;
            fs::remove(pending_inputs_[k].deps, ec);
        }
        if (!cache_ || compiled_[k].empty() || keys_[k].empty()) continue;
        try {
            cache_->store(keys_[k], compiled_[k]);
            if (!manifests_[k].empty()) cache_->store_manifest(direct_keys_[k], manifests_[k]);
        } catch (...) {
        }
    }
}

size_t CachedCompiles::reused() const {
    size_t n = 0;
    for (char r : reused_) n += r != 0;
    return n;
}



namespace {

constexpr const char* kLinkManifestHead = "corvane link manifest 1";
constexpr std::string_view kVersionScript = "-Wl,--version-script=";
constexpr std::string_view kXlinkerVersionScript = "--version-script=";

struct LinkLine {
    std::string key;
    fs::path output;
    std::set<std::string> own_files;  // canonical paths of the files the line names
};

fs::path in_folder(const std::string& name, const ProcessOptions& options) {
    const fs::path p(name);
    if (p.is_absolute()) return p;
    std::error_code ec;
    return options.cwd ? *options.cwd / p : fs::absolute(p, ec);
}

// The key of a link line, or none when the line holds an option whose effect it cannot tell.
std::optional<LinkLine> link_line(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.size() < 4) return std::nullopt;
    auto tool = tool_key(argv.front(), "corvane link 1");
    if (!tool) return std::nullopt;
    LinkLine line;
    std::string key = std::move(*tool);
    bool has_output = false;
    for (size_t k = 1; k < argv.size(); ++k) {
        const std::string& a = argv[k];
        if (a == "-o") {
            if (has_output || k + 1 >= argv.size()) return std::nullopt;
            line.output = in_folder(argv[++k], options);
            has_output = true;
            add_field(key, "-o <output>");
            continue;
        }
        // A library by name: what it resolves to is in the manifest.
        const bool named_library = a.size() > 2 && a.rfind("-l", 0) == 0 &&
                                   a.find_first_of("/:") == std::string::npos;
        if (a == "-shared" || named_library) {
            add_field(key, a);
            continue;
        }
        std::string file, prefix;
        if (a.rfind(kVersionScript, 0) == 0) {
            file = a.substr(kVersionScript.size());
            prefix = std::string(kVersionScript);
            // A comma would end the option early.
            if (file.find(',') != std::string::npos) return std::nullopt;
        } else if (a == "-Xlinker" && k + 1 < argv.size() && argv[k + 1].rfind(kXlinkerVersionScript, 0) == 0) {
            // The same script passed whole (a path with commas in it).
            file = argv[++k].substr(kXlinkerVersionScript.size());
            prefix = "-Xlinker " + std::string(kXlinkerVersionScript);
        } else if (!a.empty() && a.front() != '-') {
            file = a;
        } else {
            return std::nullopt;
        }
        const fs::path path = in_folder(file, options);
        const auto bytes = read_all(path);
        if (!bytes) return std::nullopt;  // the link says why
        add_field(key, prefix + "<file " + sha256_hex(*bytes) + ">");
        std::error_code ec;
        const fs::path real = fs::canonical(path, ec);
        line.own_files.insert(ec ? path.string() : real.string());
    }
    if (!has_output) return std::nullopt;
    // The variables the driver and the linker search by (the library and program folders, the
    // folders of a shared library's own dependencies).
    for (const char* name : {"PATH", "LIBRARY_PATH", "COMPILER_PATH", "GCC_EXEC_PREFIX", "LD_LIBRARY_PATH",
                             "LD_RUN_PATH", "GCC_ROOT"}) {
        const char* v = std::getenv(name);
        add_field(key, v ? std::string(name) + "=" + v : std::string(name));
    }
    for (const auto& [name, value] : options.env) add_field(key, "set " + name + "=" + value);
    line.key = sha256_hex(key);
    return line;
}

// "<size>:<time stamp>" of the file behind `path`, "-" when there is none.
std::string file_identity(const std::string& path) {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return "-";
    const auto size = fs::file_size(real, ec);
    if (ec) return "-";
    const auto stamp = fs::last_write_time(real, ec);
    if (ec) return "-";
    return std::to_string(size) + ":" + std::to_string(stamp.time_since_epoch().count());
}

// The time stamp of a folder (a name added to or removed from it changes it), "-" when there is none.
std::string folder_identity(const std::string& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return "-";
    const auto stamp = fs::last_write_time(dir, ec);
    return ec ? "-" : std::to_string(stamp.time_since_epoch().count());
}

// The prerequisites of the first rule of a dependency file the linker wrote (one a line, each
// line but the last ending in " \"); none for a name it would have escaped.
std::optional<std::vector<std::string>> linked_files(const std::string& text) {
    std::istringstream in(text);
    std::string first;
    if (!std::getline(in, first) || first.size() < 3 || first.compare(first.size() - 3, 3, ": \\") != 0)
        return std::nullopt;
    std::vector<std::string> files;
    for (std::string l; std::getline(in, l) && !l.empty();) {
        const bool more = l.size() >= 2 && l.compare(l.size() - 2, 2, " \\") == 0;
        if (more) l.resize(l.size() - 2);
        const size_t start = l.find_first_not_of(' ');
        if (start == std::string::npos) return std::nullopt;
        std::string name = l.substr(start);
        if (name.find_first_of("\\$ #") != std::string::npos) return std::nullopt;
        files.push_back(std::move(name));
        if (!more) break;
    }
    if (files.empty()) return std::nullopt;
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

// What the driver asks: one line of `<cc> -print-...`, kept for the process.
std::optional<std::string> driver_answer(const std::string& cc, const std::string& question) {
    static std::mutex lock;
    static std::map<std::pair<std::string, std::string>, std::optional<std::string>> known;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (const auto found = known.find({cc, question}); found != known.end()) return found->second;
    }
    std::optional<std::string> answer;
    try {
        const ProcessResult r = run_process({cc, question}, ProcessOptions{});
        if (r.ok()) answer = r.stdout_data;
    } catch (...) {
    }
    std::lock_guard<std::mutex> hold(lock);
    known.emplace(std::make_pair(cc, question), answer);
    return answer;
}

// The manifest's lines of what a link read beyond its line: every file of the linker's list
// (and the linker) by identity, the library search folders by time stamp; none when they cannot
// all be told.
std::optional<std::string> link_manifest_lines(const std::string& cc, const LinkLine& line,
                                               const std::vector<std::string>& read, const ProcessOptions& options) {
    std::set<std::string> files;
    for (const auto& f : read) {
        const fs::path path = in_folder(f, options);
        std::error_code ec;
        const fs::path real = fs::canonical(path, ec);
        if (ec) return std::nullopt;
        if (!line.own_files.count(real.string())) files.insert(real.string());
    }
    const auto ld = driver_answer(cc, "-print-prog-name=ld");
    if (!ld) return std::nullopt;
    std::string ld_name = *ld;
    while (!ld_name.empty() && (ld_name.back() == '\n' || ld_name.back() == '\r')) ld_name.pop_back();
    const auto ld_path = ld_name.find('/') != std::string::npos ? std::optional<fs::path>(ld_name) : gu::which(ld_name);
    if (!ld_path) return std::nullopt;
    std::error_code ec;
    const fs::path ld_real = fs::canonical(*ld_path, ec);
    if (ec) return std::nullopt;
    files.insert(ld_real.string());
    const auto dirs = driver_answer(cc, "-print-search-dirs");
    if (!dirs) return std::nullopt;
    const size_t at = dirs->find("libraries: =");
    if (at == std::string::npos) return std::nullopt;
    std::set<std::string> folders;
    std::string_view rest(*dirs);
    rest.remove_prefix(at + std::string_view("libraries: =").size());
    rest = rest.substr(0, rest.find('\n'));
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (!dir.empty()) folders.insert(fs::path(dir).lexically_normal().string());
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    for (const auto& f : files) folders.insert(fs::path(f).parent_path().string());
    std::string out;
    for (const auto& f : files) {
        const std::string id = file_identity(f);
        if (id == "-") return std::nullopt;
        out += "F " + id + " " + f + "\n";
    }
    for (const auto& d : folders) out += "D " + folder_identity(d) + " " + d + "\n";
    return out;
}

// The output key of the manifest at `path` when all it lists is as it was.
std::optional<std::string> link_output_key(const fs::path& path) {
    const auto text = read_all(path);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string l, output_key;
    if (!std::getline(in, l) || l != kLinkManifestHead) return std::nullopt;
    if (!std::getline(in, output_key) || output_key.size() != 64) return std::nullopt;
    while (std::getline(in, l)) {
        if (l == "end") return output_key;
        const size_t space = l.find(' ', 2);
        if (l.size() < 4 || l[1] != ' ' || space == std::string::npos) return std::nullopt;
        const std::string id = l.substr(2, space - 2), name = l.substr(space + 1);
        if (l[0] == 'F') {
            if (file_identity(name) != id) return std::nullopt;
        } else if (l[0] == 'D') {
            if (folder_identity(name) != id) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;  // cut short
}

// Whether a failed traced link's output blames the dependency list: the option (refused by a
// linker that lacks it) or the list's file (not written).
bool names_dependency_list(const ProcessResult& r, const std::string& deps) {
    for (const std::string* text : {&r.stdout_data, &r.stderr_data})
        if (text->find("--dependency-file") != std::string::npos || text->find(deps) != std::string::npos)
            return true;
    return false;
}

// Copies the entry of `key` beside `output` and renames it over it: the output is whole or as it was.
bool fetch_into_place(const ObjectCache& cache, const std::string& key, const fs::path& output) {
    std::string tmpl = output.string() + ".tmp.XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    ::close(fd);
    std::error_code ec;
    if (!cache.fetch(key, tmpl)) {
        fs::remove(tmpl, ec);
        return false;
    }
    // As the linker makes it (a program and a shared library alike): runnable.
    fs::permissions(tmpl, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec, ec);
    if (!ec) fs::rename(tmpl, output, ec);
    if (ec) {
        fs::remove(tmpl, ec);
        return false;
    }
    return true;
}

}  // namespace

LinkRun cached_link(const std::optional<ObjectCache>& cache, const std::vector<std::string>& argv,
                    const ProcessOptions& options) {
    LinkRun run;
    std::optional<LinkLine> line;
    if (cache) {
        try {
            line = link_line(argv, options);
        } catch (...) {
            line.reset();
        }
    }
    if (!line) {
        run.result = run_process(argv, options);
        return run;
    }
    const fs::path manifest = cache->dir() / (line->key + ".m");
    try {
        if (const auto output_key = link_output_key(manifest);
            output_key && fetch_into_place(*cache, *output_key, line->output)) {
            run.result.argv = argv;
            run.result.exit_code = 0;
            run.from_cache = true;
            return run;
        }
    } catch (...) {
    }
    // Not found: linked, with the linker's list of what it read written into the cache folder.
    std::error_code ec;
    fs::create_directories(cache->dir(), ec);
    std::string deps = (cache->dir() / (line->key + ".ld.tmp.XXXXXX")).string();
    const int fd = ec || deps.find(',') != std::string::npos ? -1 : ::mkstemp(deps.data());
    if (fd < 0) {
        run.result = run_process(argv, options);
        return run;
    }
    ::close(fd);
    struct RemoveFile {
        std::string path;
        ~RemoveFile() {
            std::error_code e;
            fs::remove(path, e);
        }
    } remove_deps{deps};
    std::vector<std::string> traced = argv;
    traced.insert(traced.begin() + 1, "-Wl,--dependency-file=" + deps);
    run.result = run_process(traced, options);
    run.result.argv = argv;
    if (!run.result.ok()) {
        // Only a failure of the list itself (a linker without the option, a list it could not
        // write) is linked again without it; any other failure is the link's own, and a second
        // run would only say it again.
        if (names_dependency_list(run.result, deps)) run.result = run_process(argv, options);
        return run;
    }
    try {
        const auto text = read_all(deps);
        const auto read = text ? linked_files(*text) : std::nullopt;
        const auto lines = read ? link_manifest_lines(argv.front(), *line, *read, options) : std::nullopt;
        if (!lines) return run;
        const std::string output_key = sha256_hex("corvane link output 1\n" + line->key + "\n" + *lines);
        cache->store(output_key, line->output);
        // The entry first: a manifest never names an output not stored.
        if (fs::is_regular_file(cache->entry_path(output_key), ec))
            write_atomically(manifest, std::string(kLinkManifestHead) + "\n" + output_key + "\n" + *lines + "end\n");
    } catch (...) {
    }
    return run;
}

}  // namespace corvane
