#include "utilities/map_file/map_file.hpp"
#include "utilities/map_file/module_pattern.hpp"

#include "utilities/text_lines.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <regex>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "utilities/table_writer.hpp"

namespace corvane::mapfile {

namespace {

constexpr std::int64_t kMax32 = 0xFFFFFFFFLL;
const std::vector<std::string> kTflmSrcPath = {"eiq/tensorflow-lite", "Middlewares/tensorflow"};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

// Length of the white-space character (Unicode's, as UTF-8) that ends `s`, or 0.
std::size_t trailing_space_len(std::string_view s) {
    if (s.empty()) return 0;
    if (is_space(static_cast<unsigned char>(s.back()))) return 1;
    static const std::vector<std::string_view> wide = {
        "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
        "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (auto w : wide)
        if (s.ends_with(w)) return w.size();
    // U+2000 .. U+200A
    if (s.size() >= 3) {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data() + s.size() - 3);
        if (p[0] == 0xe2 && p[1] == 0x80 && p[2] >= 0x80 && p[2] <= 0x8a) return 3;
    }
    return 0;
}

std::string rstrip(std::string_view s) {
    while (std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
    return std::string(s);
}

std::string strip(std::string_view s) {
    std::string r = rstrip(s);
    std::size_t i = 0;
    while (i < r.size() && is_space(static_cast<unsigned char>(r[i]))) ++i;
    return r.substr(i);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        const unsigned char c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len = 0;
        std::uint32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
        else return false;
        if (i + static_cast<std::size_t>(len) > s.size()) return false;
        for (int k = 1; k < len; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

std::string join(const std::vector<std::string>& items, std::size_t from, std::string_view sep = " ") {
    std::string out;
    for (std::size_t i = from; i < items.size(); ++i) {
        if (i > from) out += sep;
        out += items[i];
    }
    return out;
}

// "{:,d}"
std::string comma(std::int64_t v) {
    const bool neg = v < 0;
    std::string digits = std::to_string(neg ? -static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v));
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return neg ? "-" + out : out;
}


// A token of a line at `index`, or a failure naming the line (`at`: the number of the line
// that holds the tokens, when the reader has moved on).
const std::string& tok(const std::vector<std::string>& items, std::size_t index, const FileReader& reader,
                       int at = 0) {
    if (index >= items.size()) {
        if (at && at != reader.pos)
            throw IndexError(fmt::format("{}:{}: malformed line, token {} is missing", reader.f_name, at, index + 1));
        throw IndexError(fmt::format("{}:{}: malformed line, token {} is missing: \"{}\"", reader.f_name,
                                     reader.pos, index + 1, reader.line.value_or("")));
    }
    return items[index];
}

// A number token of a line, or a failure naming the line.
std::int64_t num(const std::string& text, const FileReader& reader, int at = 0) {
    try {
        return parse_int_auto(text);
    } catch (const ValueError&) {
        if (at && at != reader.pos)
            throw ValueError(fmt::format("{}:{}: invalid number \"{}\"", reader.f_name, at, text));
        throw ValueError(fmt::format("{}:{}: invalid number \"{}\" in line \"{}\"", reader.f_name, reader.pos,
                                     text, reader.line.value_or("")));
    }
}

std::string repr_common(const MapCommonSymbol& c) {
    return fmt::format("{{'module': {}, 'size': {}}}", py_repr(c.module), py_repr(c.size));
}

std::string repr_module(const MapModule& m) {
    return fmt::format("{{'full_path': {}, 'type': {}}}", py_repr(m.full_path), py_repr(m.type));
}

std::vector<ModulePattern> compile_patterns(const PatternList& patterns) {
    std::vector<ModulePattern> out;
    out.reserve(patterns.size());
    for (const auto& p : patterns) {
        try {
            out.emplace_back(p, true);
        } catch (const ValueError& e) {
            // The pattern may be anything the user typed: shown escaped, and cut when long.
            const std::string shown = p.size() > 60 ? p.substr(0, 60) + "..." : p;
            throw ValueError(fmt::format("Invalid module pattern {}: {}", py_repr(shown), e.message()));
        }
    }
    return out;
}

bool is_module_anchored(const std::vector<ModulePattern>& filters, const std::string& key) {
    for (const auto& re : filters)
        if (re.match_prefix(key)) return true;
    return false;
}

bool is_module_anywhere(const std::vector<ModulePattern>& filters, const std::string& key) {
    for (const auto& re : filters)
        if (re.search(key)) return true;
    return false;
}

}  // namespace

// ================================================================== FileReader

void FileReader::open() {
    pos = 0;
    std::FILE* f = std::fopen(f_name.c_str(), "rb");
    if (!f) {
        const int e = errno;
        const std::string msg = fmt::format("[Errno {}] {}: '{}'", e, std::strerror(e), f_name);
        if (e == ENOENT) throw FileNotFoundError(msg);
        throw OSError(msg);
    }
    // A directory opens on some systems; reading it fails. Refuse it at once.
    std::error_code ec;
    if (std::filesystem::is_directory(f_name, ec)) {
        std::fclose(f);
        throw OSError(fmt::format("[Errno {}] {}: '{}'", EISDIR, std::strerror(EISDIR), f_name));
    }
    _close();
    file_ = f;
}

void FileReader::begin_iteration() {
    if (!file_) open();
}

void FileReader::read() {
    std::string raw;
    int c;
    while ((c = std::getc(file_)) != EOF) {
        raw.push_back(static_cast<char>(c));
        if (c == '\n') break;
        if (c == '\r') {
            const int n = std::getc(file_);
            if (n == '\n') raw.push_back('\n');
            else if (n != EOF) std::ungetc(n, file_);
            break;
        }
    }
    ++pos;
    if (raw.empty()) {
        line.reset();
        return;
    }
    if (!valid_utf8(raw))
        throw ValueError(fmt::format("{}:{}: the line is not valid UTF-8 text", f_name, pos));
    line = rstrip(raw);
}

bool FileReader::step() {
    if (!file_) return false;
    read();
    if (line) return true;
    _close();
    return false;
}

void FileReader::advance() {
    if (!step())
        throw EndOfInputError(fmt::format("{}:{}: unexpected end of the map file (truncated file?)", f_name, pos));
}

const std::optional<std::string>& FileReader::readline() {
    if (!file_) throw OSError(fmt::format("I/O operation on closed file: '{}'", f_name));
    read();
    return line;
}

void FileReader::reset() {
    if (!file_) return;
    _close();
    pos = 0;
    open();
}

void FileReader::_close() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

bool _skip_line(const std::optional<std::string>& line) {
    if (!line || line->empty()) return true;
    const auto items = split_tokens(*line);
    if (items.empty()) return true;  // white space only: nothing to read in it
    if (starts_with(items[0], "*(")) return true;
    for (const char* word : {"ALIGN", "ORIGIN", "LOADADDR", "PROVIDE"})
        if (std::find(items.begin(), items.end(), word) != items.end()) return true;
    return false;
}

// ================================================================== free routines

std::vector<std::string> split_tokens(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(static_cast<unsigned char>(line[i]))) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) out.emplace_back(line.substr(start, i - start));
    }
    return out;
}

std::int64_t parse_int_auto(std::string_view text) {
    const std::string original(text);
    std::string_view s = text;
    while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() >= 2 && s[0] == '0') {
        const char p = static_cast<char>(s[1] | 0x20);
        if (p == 'x') base = 16;
        else if (p == 'o') base = 8;
        else if (p == 'b') base = 2;
        if (base != 10) s.remove_prefix(2);
    }
    const auto fail = [&]() { return ValueError(fmt::format("invalid literal for int() with base 0: '{}'", original)); };
    if (s.empty()) throw fail();
    // Decimal numbers other than zero have no leading zero.
    if (base == 10 && s.size() > 1 && s[0] == '0' && s.find_first_not_of("0_") != std::string_view::npos) throw fail();
    unsigned long long value = 0;
    bool last_underscore = true;  // a leading underscore is refused (after the prefix it is allowed)
    if (base != 10) last_underscore = false;
    for (char ch : s) {
        if (ch == '_') {
            if (last_underscore) throw fail();
            last_underscore = true;
            continue;
        }
        int d;
        if (ch >= '0' && ch <= '9') d = ch - '0';
        else if (ch >= 'a' && ch <= 'z') d = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'Z') d = ch - 'A' + 10;
        else throw fail();
        if (d >= base) throw fail();
        if (value > (std::numeric_limits<unsigned long long>::max() - static_cast<unsigned>(d)) / static_cast<unsigned>(base))
            throw ValueError(fmt::format("number too large: '{}'", original));
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        last_underscore = false;
    }
    if (last_underscore) throw fail();
    if (value > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
        throw ValueError(fmt::format("number too large: '{}'", original));
    const auto v = static_cast<std::int64_t>(value);
    return neg ? -v : v;
}

std::optional<std::string> _get_memory(const OrderedMap<MapMemory>& memories, std::int64_t addr) {
    for (const auto& [name, mem] : memories) {
        const std::int64_t m_addr = parse_int_auto(mem.origin);
        const std::int64_t m_add_last = m_addr + mem.size - 1;
        if (m_addr <= addr && addr <= m_add_last) return name;
    }
    return std::nullopt;
}

std::optional<std::string> _get_memory(const OrderedMap<MapMemory>& memories, std::string_view addr) {
    return _get_memory(memories, parse_int_auto(addr));
}

std::string _addr_to_str_32b(std::int64_t addr) {
    if (addr > kMax32) throw ValueError(fmt::format("Provided address is invalid 0x{:x}", addr));
    return fmt::format("0x{:08x}", addr);
}

std::string _addr_to_str_32b(std::string_view addr) {
    if (!starts_with(addr, "0x")) return {};
    return _addr_to_str_32b(parse_int_auto(addr));
}

std::string normpath(std::string_view path_in) {
    std::string path(path_in);
    std::replace(path.begin(), path.end(), '\\', '/');
    auto is_sep = [](char c) { return c == '/'; };
    std::string prefix;
    std::size_t i = 0;
    if (path.size() >= 2 && path[1] == ':') {
        prefix = path.substr(0, 2);
        i = 2;
    } else if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1]) && (path.size() < 3 || !is_sep(path[2]))) {
        // A share: two separators, a host, one separator, a share name.
        const auto host_end = path.find('/', 2);
        if (host_end != std::string::npos && host_end > 2) {
            auto share_end = path.find('/', host_end + 1);
            if (share_end == std::string::npos) share_end = path.size();
            if (share_end > host_end + 1) {
                prefix = path.substr(0, share_end);
                i = share_end;
            }
        }
    }
    bool absolute = false;
    while (i < path.size() && is_sep(path[i])) {
        absolute = true;
        ++i;
    }
    std::vector<std::string> comps;
    while (i <= path.size()) {
        const auto next = path.find('/', i);
        const std::string comp = path.substr(i, next == std::string::npos ? std::string::npos : next - i);
        if (comp.empty() || comp == ".") {
        } else if (comp == "..") {
            if (!comps.empty() && comps.back() != "..") comps.pop_back();
            else if (!absolute) comps.push_back(comp);
        } else {
            comps.push_back(comp);
        }
        if (next == std::string::npos) break;
        i = next + 1;
    }
    std::string out = prefix;
    if (absolute) out += "/";
    for (std::size_t k = 0; k < comps.size(); ++k) {
        if (k) out += "/";
        out += comps[k];
    }
    if (out.empty()) out = ".";
    return out;
}

std::pair<std::string, std::string> _split_full_path(std::string_view item_in, bool tflm_mode) {
    std::string item(item_in);
    std::replace(item.begin(), item.end(), '\\', '/');
    const auto paren = item.find('(');
    if (paren != std::string::npos) item.erase(paren);
    const auto slash = item.rfind('/');
    std::string short_name = slash == std::string::npos ? item : item.substr(slash + 1);
    std::string full_path = normpath(item);
    std::replace(full_path.begin(), full_path.end(), '\\', '/');
    if (tflm_mode) {
        for (const auto& frag : kTflmSrcPath)
            if (contains(full_path, frag)) {
                short_name = std::string(TFLM_MODULE_NAME);
                break;
            }
    }
    return {full_path, short_name};
}

std::string _get_symbol_name(const std::vector<std::string>& n_items) {
    if (n_items.size() == 4 && n_items[1] == "vtable") return "vtable." + n_items[3];
    if (n_items.size() < 2) return n_items.empty() ? std::string() : n_items[0];
    return n_items[1];
}

std::string _to_std_section(std::string_view name_sec, const MapSymbol* sym) {
    if (sym && !sym->raw.empty()) {
        const std::string& s = sym->raw[0];
        if (starts_with(s, ".rodata")) return "rodata";
        if (starts_with(s, ".bss")) return "bss";
        if (starts_with(s, ".text")) return "text";
        if (starts_with(s, ".data")) return "data";
    }
    if (name_sec == ".ARM" || name_sec == ".data") return "data";
    if (name_sec == ".bss" || contains(name_sec, "heap") || contains(name_sec, "stack") || name_sec == "._sdram")
        return "bss";
    if (name_sec == ".rodata") return "rodata";
    return "text";
}

namespace {
void add_to(MapModule& m, std::string_view std_section, std::int64_t size) {
    if (std_section == "text") m.text += size;
    else if (std_section == "rodata") m.rodata += size;
    else if (std_section == "data") m.data += size;
    else m.bss += size;
}
}  // namespace

namespace {

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
        if (starts_with(s, p)) return true;
    return false;
}

enum class InputKind { unknown, code, readonly, writable, nobits };

// The kind of an input section from its name, as the compiler and assembler name them.
InputKind input_kind(std::string_view n) {
    if (n == "COMMON" ||
        starts_with_any(n, {".bss", ".sbss", ".tbss", ".dynbss", ".noinit", ".gnu.linkonce.b", ".gnu.linkonce.sb"}))
        return InputKind::nobits;
    // Before ".init" and ".fini": these are pointer tables, not code.
    if (starts_with_any(n, {".init_array", ".fini_array", ".preinit_array", ".data", ".sdata", ".tdata", ".ctors",
                            ".dtors", ".jcr", ".tm_clone_table", ".got", ".igot", ".dynamic", ".persistent",
                            ".gnu.linkonce.d", ".gnu.linkonce.s"}))
        return InputKind::writable;
    if (starts_with_any(n, {".text", ".init", ".fini", ".glue_7", ".vfp11_veneer", ".v4_bx", ".iplt", ".plt",
                            ".gnu.linkonce.t", ".stub"}))
        return InputKind::code;
    if (starts_with_any(n, {".rodata", ".ARM.exidx", ".ARM.extab", ".eh_frame", ".gcc_except_table", ".gnu_extab",
                            ".gnu.linkonce.r", ".note", ".rel.", ".rela.", ".sframe", ".exception_ranges"}))
        return InputKind::readonly;
    return InputKind::unknown;
}

bool is_heap_or_stack(std::string_view name) { return contains(name, "heap") || contains(name, "stack"); }

}  // namespace

bool is_unallocated_section(std::string_view name, std::int64_t addr, const OrderedMap<MapMemory>& memories) {
    if (starts_with_any(name, {".debug", ".zdebug", ".comment", ".ARM.attributes", ".gnu.attributes", ".stab",
                               ".gnu.build.attributes", ".GCC.command.line", ".gnu_debuglink", ".gnu_debugaltlink",
                               ".symtab", ".strtab", ".shstrtab"}) ||
        name == ".line" || name == ".ident")
        return true;
    if (addr != 0) return false;
    if (starts_with(name, ".note")) return true;
    // Non-allocated sections sit at address 0; a map with memories of its own places nothing
    // of the image outside them.
    bool own_memories = false;
    for (const auto& [mem_name, mem] : memories) {
        if (mem_name == "*default*") continue;
        own_memories = true;
        const std::int64_t origin = parse_int_auto(mem.origin);
        if (origin == 0 && mem.size > 0) return false;
    }
    return own_memories;
}

SectionKind allocated_section_kind(const MapSection& section) {
    bool any = false, code = false, all_readonly = true, writable = false;
    for (const auto& [key, sym] : section.symbols) {
        if (sym.size <= 0 || sym.raw.empty()) continue;
        InputKind k = input_kind(sym.raw[0]);
        if (k == InputKind::unknown) k = input_kind(section.name);
        // A section of a name of its own: copied to RAM at start-up when it has a load address,
        // else read-only (vector tables and the like).
        if (k == InputKind::unknown) k = section.load_address.empty() ? InputKind::readonly : InputKind::writable;
        any = true;
        code = code || k == InputKind::code;
        all_readonly = all_readonly && (k == InputKind::code || k == InputKind::readonly);
        writable = writable || k == InputKind::writable;
    }
    if (!any) {
        // No input with contents listed: the name tells, else it holds only assignments and
        // fill (heap and stack areas), which the linker gives no contents.
        switch (input_kind(section.name)) {
            case InputKind::code:
            case InputKind::readonly: return SectionKind::text;
            case InputKind::writable: return SectionKind::data;
            default: return SectionKind::bss;
        }
    }
    if (code || all_readonly) return SectionKind::text;
    return writable ? SectionKind::data : SectionKind::bss;
}

std::string module_column(const MapSection& section, const MapSymbol* sym) {
    switch (section.kind) {
        case SectionKind::not_allocated: return {};
        case SectionKind::data: return "data";
        case SectionKind::bss: return "bss";
        case SectionKind::text: break;
    }
    const std::string column = _to_std_section(section.name, sym);
    return column == "rodata" ? column : std::string("text");
}

MapSizeTotals berkeley_totals(const std::vector<MapSection>& sections) {
    MapSizeTotals t;
    for (const auto& s : sections) {
        if (s.kind == SectionKind::text) t.text += s.size;
        else if (s.kind == SectionKind::data) t.data += s.size;
        else if (s.kind == SectionKind::bss) t.bss += s.size;
    }
    return t;
}

MapModule _get_std_section_size(std::string_view module_name, const std::vector<MapSection>& all_sections) {
    MapModule totals;
    for (const auto& section : all_sections)
        for (const auto& [key, sym] : section.symbols)
            if (sym.module == module_name) {
                const std::string column = module_column(section, &sym);
                if (column.empty()) continue;
                ++totals.nb_syms;
                add_to(totals, column, sym.size);
            }
    return totals;
}

std::string py_repr(std::string_view text) {
    const bool has_single = contains(text, "'");
    const bool has_double = contains(text, "\"");
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (unsigned char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == static_cast<unsigned char>(quote)) out += std::string("\\") + quote;
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
    out.push_back(quote);
    return out;
}

std::string py_repr(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += py_repr(items[i]);
    }
    return out + "]";
}

std::string py_repr(const std::optional<std::vector<std::string>>& items) {
    return items ? py_repr(*items) : std::string("None");
}

std::string regex_escape(std::string_view text) {
    static const std::string_view special = "\\^$.|?*+()[]{}";
    std::string out;
    for (char c : text) {
        if (special.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// ================================================================== the parser

CReadAndParseGccMap::CReadAndParseGccMap(const std::string& map_file, bool debug, bool tflm, Logger* logger) {
    if (!logger) {
        logger = &get_registered_logger("PARSE-GCC-MAP");
        logger->setLevel(LogLevel::INFO);
    }
    _logger = logger;
    _tflm = tflm;
    _map_file = map_file;
    _logger->debug("");
    _logger->debug(fmt::format("Parsing the map file: \"{}\"", map_file));
    std::error_code ec;
    if (!std::filesystem::exists(map_file, ec)) throw RuntimeError("Invalid filepath " + map_file);
    _parse(debug);
}

void CReadAndParseGccMap::_parse(bool debug) {
    // The parse runs at INFO unless debugging was asked; the channel gets its level back
    // afterwards, also when the parse fails.
    struct LevelGuard {
        Logger& logger;
        LogLevel level;
        ~LevelGuard() { logger.setLevel(level); }
    } guard{*_logger, _logger->getEffectiveLevel()};
    if (static_cast<int>(guard.level) >= static_cast<int>(LogLevel::DEBUG) && !debug) _logger->setLevel(LogLevel::INFO);

    // GNU ld writes the archive-member, common-symbol and discarded-section blocks only when
    // they have entries (no archive pulled in, -fno-common, no --gc-sections): only the memory
    // configuration and the linker script must be there.
    enum class Stage { start, blocks, script, done };
    Stage stage = Stage::start;
    bool any_line = false;
    {
        FileReader reader(_map_file);
        reader.open();
        while (reader.step()) {
            any_line = true;
            const std::string& line = *reader.line;
            if (stage == Stage::start) {
                if (line.empty()) continue;
                if (starts_with(line, "Archive member included to satisfy reference by file (symbol)")) {
                    stage = Stage::blocks;
                    continue;
                }
                _parser_init(reader);  // fails unless the line opens one of the blocks
                stage = Stage::blocks;
            }
            if (stage == Stage::blocks) {
                if (starts_with(line, "Allocating common symbols")) _parser_common(reader);
                else if (_parser_memory_configuration(reader) != 0) stage = Stage::script;
            } else if (stage == Stage::script) {
                if (_parser_linker_and_memory_map(reader) != 0) stage = Stage::done;
            } else {
                _parser_final(reader);
            }
        }
    }
    // A map that ends before its linker-script section holds no sizes: refuse it rather than
    // report an image of zero bytes.
    if (!any_line) {
        _logger->error(fmt::format("{}: the file is empty", _map_file));
        throw RuntimeError("Expected first line not found");
    }
    if (stage == Stage::start) throw RuntimeError("Expected first line not found");
    if (stage != Stage::done) {
        const char* missing = stage == Stage::blocks ? "Memory Configuration" : "Linker script and memory map";
        throw RuntimeError(fmt::format("Incomplete map file {}: the \"{}\" section was not found or not complete",
                                       _map_file, missing));
    }

    for (auto& section : _sections) {
        // A merged piece that ends the section holds no more than the bytes up to its end.
        if (!section.last_merged.empty()) {
            MapSymbol* last = section.symbols.find(section.last_merged);
            std::int64_t start = 0;
            try {
                start = std::stoll(section.addr, nullptr, 16);
            } catch (const std::exception&) {
                last = nullptr;
            }
            const std::int64_t held = start + section.size - section.last_merged_addr;
            if (last && held >= 0 && held < last->size) {
                section.c_size -= last->size - held;
                last->size = held;
            }
            section.last_merged.clear();
        }
        if (section.kind == SectionKind::not_allocated) continue;
        section.kind = allocated_section_kind(section);
        if (section.load_memory && section.kind != SectionKind::bss)
            _memories.find(*section.load_memory)->used += section.size;
    }

    // Module totals in one walk over the input sections. Bytes of an allocated section that no
    // loaded module holds (fill, heap and stack reservations, linker-made or unlisted content)
    // go to pseudo-modules, so that the module totals are the image's.
    for (auto& [name, module] : _modules) *module = MapModule{module->full_path, module->type};
    auto fill = std::make_shared<MapModule>();
    auto heap_stack = std::make_shared<MapModule>();
    auto other = std::make_shared<MapModule>();
    for (const auto& section : _sections) {
        if (section.kind == SectionKind::not_allocated) continue;
        std::int64_t held = 0;
        for (const auto& [key, sym] : section.symbols) {
            std::shared_ptr<MapModule>* module = _modules.find(sym.module);
            if (!module) continue;
            ++(*module)->nb_syms;
            add_to(**module, module_column(section, &sym), sym.size);
            held += sym.size;
        }
        const std::string column = module_column(section, nullptr);
        const bool reserved = is_heap_or_stack(section.name);
        if (section.fill != 0) {
            MapModule& target = reserved ? *heap_stack : *fill;
            add_to(target, column, section.fill);
            ++target.nb_syms;
        }
        if (const std::int64_t rest = section.size - held - section.fill; rest != 0) {
            MapModule& target = reserved ? *heap_stack : *other;
            add_to(target, column, rest);
            ++target.nb_syms;
        }
    }
    // Order: text + rodata, largest first; ties keep their order.
    std::vector<std::pair<std::string, std::shared_ptr<MapModule>>> sorted(_modules.begin(), _modules.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.second->text + a.second->rodata > b.second->text + b.second->rodata;
    });
    for (auto& [name, module] : sorted) _ordered_modules.set(name, module);
    _ordered_modules.set("*FILL*", fill);
    _ordered_modules.set("*HEAP_STACK*", heap_stack);
    if (other->nb_syms != 0) _ordered_modules.set("*OTHER*", other);
}

int CReadAndParseGccMap::_parser_init(FileReader& reader) {
    if (starts_with(*reader.line, "Archive member included to satisfy reference by file (symbol)") ||
        starts_with(*reader.line, "Allocating common symbols") || starts_with(*reader.line, "Discarded input sections") ||
        starts_with(*reader.line, "Memory Configuration"))
        return 1;
    _logger->error(fmt::format("{}: {}", reader.pos, *reader.line));
    throw RuntimeError("Expected first line not found");
}

int CReadAndParseGccMap::_parser_final(FileReader& reader) {
    _logger->debug(fmt::format("parsing done... {}", reader.pos));
    reader.close();
    return 0;
}

int CReadAndParseGccMap::_parser_common(FileReader& reader) {
    if (!starts_with(*reader.line, "Allocating common symbols")) return 0;
    _logger->debug(fmt::format("parsing \"Allocating common symbols\" section... {}", reader.pos));
    reader.advance();
    if (!(contains(*reader.line, "Common symbol") && contains(*reader.line, "size")))
        throw RuntimeError("Invalid syntax " + *reader.line);
    reader.advance();
    reader.advance();
    while (!reader.line->empty()) {
        auto items = split_tokens(*reader.line);
        const int row_pos = reader.pos;
        if (items.size() == 1) {
            reader.advance();
            for (auto& t : split_tokens(*reader.line)) items.push_back(std::move(t));
        }
        _logger->debug(fmt::format("{}: common - {}", row_pos, py_repr(items)));
        tok(items, 2, reader);
        const auto [full, short_name] = _split_full_path(join(items, 2), _tflm);
        if (_commons.contains(items[0])) throw ValueError("Common symbol already registered");
        _commons.set(items[0], MapCommonSymbol{short_name, items[1]});
        reader.advance();
    }
    _logger->debug(fmt::format(" found {} common symbols", _commons.size()));
    return 1;
}

int CReadAndParseGccMap::_parser_memory_configuration(FileReader& reader) {
    if (!starts_with(*reader.line, "Memory Configuration")) return 0;
    _logger->debug(fmt::format("parsing \"Memory Configuration\" section... {}", reader.pos));
    reader.advance();
    reader.advance();
    if (!(contains(*reader.line, "Name") && contains(*reader.line, "Origin")))
        throw RuntimeError("Invalid syntax " + *reader.line);
    reader.advance();
    while (!reader.line->empty()) {
        _logger->debug(fmt::format("{}: {}", reader.pos, *reader.line));
        const auto items = split_tokens(*reader.line);
        MapMemory mem;
        mem.origin = tok(items, 1, reader);
        mem.size = num(tok(items, 2, reader), reader);
        mem.attr = items.size() > 3 ? items[3] : std::string();
        // The origin is read again for every address lookup and printed in 32 bits: check it here,
        // where the line is known.
        const std::int64_t origin = num(mem.origin, reader);
        if (origin > kMax32 || origin < 0) {
            _logger->warning(fmt::format("{}: memory {} is skipped: its origin {} is not a 32-bit address",
                                         reader.pos, items[0], mem.origin));
        } else {
            _memories.set(items[0], mem);
        }
        reader.advance();
    }
    _logger->debug(fmt::format(" found {} memory descriptions", _memories.size()));
    if (!_memories.contains("*default*")) _memories.set("*default*", MapMemory{"0x0", kMax32, "", 0});
    return 1;
}

void CReadAndParseGccMap::_parse_loaded_modules(FileReader& reader, bool in_file) {
    const int entry_pos = reader.pos;
    auto is_valid_module_line = [](const std::string& line) {
        return starts_with(line, "LOAD") || starts_with(line, "START GROUP") || starts_with(line, "END GROUP");
    };
    if (in_file)
        while (!starts_with(*reader.line, "LOAD")) reader.advance();
    while (is_valid_module_line(*reader.line)) {
        if (starts_with(*reader.line, "LOAD")) {
            const auto items = split_tokens(*reader.line);
            const std::string path = join(items, 1);
            const auto [full_path, name] = _split_full_path(path, _tflm);
            const std::string type = contains(path, "arm-none-eabi") ? "lib toolchain"
                                     : contains(name, ".a")          ? "lib"
                                                                     : "normal";
            _logger->debug(fmt::format("{}: [module] {} (type={})", reader.pos, name, type));
            if (const auto* existing = _modules.find(name); existing && !contains(type, "toolchain"))
                _logger->debug(fmt::format("module already registered {} {}", name, repr_module(**existing)));
            auto module = std::make_shared<MapModule>();
            module->full_path = full_path;
            module->type = type;
            _modules.set(name, module);
        }
        reader.advance();
    }
    _logger->debug(fmt::format(" found {} modules  ", _modules.size()));
    if (in_file) {
        reader.reset();
        while (reader.pos != entry_pos) reader.advance();
    }
}

int CReadAndParseGccMap::_parser_linker_and_memory_map(FileReader& reader) {
    if (!starts_with(*reader.line, "Linker script and memory map")) return 0;
    _logger->debug(fmt::format("parsing \"Linker script and memory map\" section... {}", reader.pos));
    reader.advance();
    reader.advance();
    _parse_loaded_modules(reader, !starts_with(*reader.line, "LOAD"));
    MapSection* cur_section = nullptr;
    // Sections are appended while `cur_section` points into the list: keep its index instead.
    constexpr std::size_t kNoSection = static_cast<std::size_t>(-1);
    std::size_t cur_index = kNoSection;
    auto current = [&]() -> MapSection* { return cur_index == kNoSection ? nullptr : &_sections[cur_index]; };

    while (!starts_with(*reader.line, "OUTPUT(")) {
        const std::string& line = *reader.line;
        cur_section = current();
        if (starts_with(line, "/DISCARD/")) {
            // What it lists is not in the image; output sections may still follow it.
            _logger->debug(fmt::format("{}: discarded sections", reader.pos));
            cur_index = kNoSection;
            reader.advance();
        } else if (_skip_line(reader.line)) {
            _logger->debug(fmt::format("{}: -> line is skipped \"{}\"", reader.pos, line));
            reader.advance();
        } else if (starts_with(line, ".")) {
            const int r_pos = reader.pos;
            auto items = split_tokens(line);
            if (items.size() == 1) {
                reader.advance();
                if (starts_with(strip(*reader.line), "0x")) {
                    for (auto& t : split_tokens(*reader.line)) items.push_back(std::move(t));
                } else {
                    _logger->debug(fmt::format("{}: sub-section \"{}\" has been skipped", r_pos, items[0]));
                    cur_index = kNoSection;
                    continue;
                }
            }
            _logger->debug(fmt::format("{}: [section] {}", r_pos, py_repr(items)));
            std::string load_addr;
            if (items.size() > 5 && items[3] == "load") load_addr = items[5];
            if (items.size() > 2 && contains(items[1], "0x")) {
                const std::int64_t addr = num(items[1], reader, r_pos);
                const std::int64_t size = num(items[2], reader, r_pos);
                if (addr < 0 || addr > kMax32) {
                    // Not an address of a 32-bit image: the section cannot be placed or printed.
                    _logger->warning(fmt::format("{}: section {} is skipped: its address {} is beyond 32 bits",
                                                 r_pos, items[0], items[1]));
                    cur_index = kNoSection;
                } else {
                    MapSection section;
                    section.name = items[0];
                    section.addr = items[1];
                    section.size = size;
                    section.load_address = load_addr;
                    const bool allocated = !is_unallocated_section(section.name, addr, _memories);
                    if (allocated) section.memory = _get_memory(_memories, addr);
                    else section.kind = SectionKind::not_allocated;
                    _sections.push_back(std::move(section));
                    cur_index = _sections.size() - 1;
                    MapSection& rec = _sections.back();
                    if (!allocated) {
                        // Not in target memory (debug information and the like): no memory use.
                        _logger->debug(fmt::format("{}: section {} is not allocated on the target", r_pos, rec.name));
                    } else if (rec.memory) {
                        _memories.find(*rec.memory)->used += size;
                    } else {
                        _logger->warning(fmt::format("{}: no memory holds section {} at {}, its size is not counted",
                                                     r_pos, rec.name, rec.addr));
                    }
                    if (allocated && !load_addr.empty()) {
                        std::optional<std::string> load_mem;
                        const std::int64_t laddr = num(load_addr, reader, r_pos);

                        if (laddr >= 0 && laddr <= kMax32) load_mem = _get_memory(_memories, laddr);
                        if (load_mem) {
                            // Counted once the section's kind is known: space without contents
                            // takes no room at its load address.
                            rec.load_memory = load_mem;
                        } else {
                            _logger->warning(fmt::format("{}: no memory holds the load address {} of section {}, "
                                                         "its size is not counted there",
                                                         r_pos, load_addr, rec.name));
                        }
                    }
                }
            }
            reader.advance();
        } else if (!cur_section) {
            _logger->debug(fmt::format("{}: -> no section is defined \"{}\"", reader.pos, line));
            reader.advance();
        } else if (starts_with(line, " ")) {
            if (_parse_symbol(reader, *cur_section, _modules, _commons, *_logger, _tflm) == 0) reader.advance();
        } else if (starts_with(line, "LOAD") || contains(line, " GROUP")) {
            reader.advance();
        } else {
            _logger->warning(fmt::format("{}: line is invalid - {}", reader.pos, line));
            reader.advance();
        }
    }
    _logger->debug(fmt::format(" found {} sections  ", _sections.size()));
    std::size_t nb_symbols = 0;
    for (const auto& s : _sections) nb_symbols += s.symbols.size();
    _logger->debug(fmt::format(" found {} symbols  ", nb_symbols));
    return 1;
}

// ================================================================== symbol lines

std::optional<std::string> _process_common_symbol(FileReader& reader, MapSection& section,
                                                  const OrderedMap<MapCommonSymbol>& commons,
                                                  std::vector<std::string>& items,
                                                  const std::vector<std::string>& n_items, Logger& logger) {
    if (items.empty() || items[0] != "COMMON") return std::nullopt;
    const MapCommonSymbol* common = commons.find(tok(n_items, 1, reader));
    if (!common) return std::nullopt;
    logger.debug(fmt::format("{}: [symbol] COMMON - {} {}", reader.pos, py_repr(n_items), repr_common(*common)));
    if (tok(items, 1, reader) == n_items[0]) {
        tok(items, 2, reader);
        items[2] = common->size;
        return "common." + n_items[1];
    }
    MapSymbol sym;
    sym.raw = {items[0], items[1], common->size, tok(items, 3, reader)};
    sym.module = common->module;
    sym.size = num(common->size, reader);
    section.symbols.set("common." + n_items[1], std::move(sym));
    return std::nullopt;
}

int _parse_symbol(FileReader& reader, MapSection& section, const OrderedMap<std::shared_ptr<MapModule>>& modules,
                  const OrderedMap<MapCommonSymbol>& commons, Logger& logger, bool tflm) {
    auto items = split_tokens(*reader.line);
    const int r_pos = reader.pos;
    std::optional<std::string> symbol;
    std::vector<std::string> alias;
    int cont = 0;

    if (items.empty()) return 0;
    if (starts_with(items[0], "0x")) return 0;
    // A merged piece of strings or constants holds no more than the bytes up to the next entry:
    // its contents that equal earlier ones were dropped (a piece may be dropped whole, written at
    // the very address of the next entry), though ld writes its size before the merge.
    const auto clip_merged = [&](std::int64_t next_addr) {
        if (section.last_merged.empty()) return;
        MapSymbol* last = section.symbols.find(section.last_merged);
        const std::int64_t held = next_addr - section.last_merged_addr;
        if (last && held >= 0 && held < last->size) {
            section.c_size -= last->size - held;
            last->size = held;
        }
        section.last_merged.clear();
    };
    if (contains(*reader.line, "*fill*")) {
        if (items.size() > 1 && starts_with(items[1], "0x")) clip_merged(num(items[1], reader));
        section.fill += num(tok(items, 2, reader), reader);
        logger.debug(fmt::format("{}: [symbol] \"*fill*\" in section \"{}\", size={} {}", r_pos, section.name,
                                 items[2], section.fill));
        return 0;
    }
    std::vector<std::string> n_items;
    if (items.size() == 1) {
        reader.advance();
        n_items = split_tokens(*reader.line);
        if (!n_items.empty() && starts_with(n_items[0], "0x")) {
            items.insert(items.end(), n_items.begin(), n_items.end());
        } else {
            if (section.size != 0)
                logger.warning(fmt::format("W:{}: unable to parse the symbol {} in section \"{}\"", r_pos, items[0],
                                           section.name));
            return 1;
        }
    }
    reader.advance();
    n_items = split_tokens(*reader.line);
    while (!n_items.empty() && starts_with(n_items[0], "0x") && !_skip_line(reader.line)) {
        if (reader.line->ends_with("size before relaxing)")) {
            section.relaxing_size += num(n_items[0], reader) - num(tok(items, 2, reader, r_pos), reader, r_pos);
            logger.debug(fmt::format("{}: [symbol] size before relaxing size {} -> {} ({})", r_pos, n_items[0],
                                     items[2], section.relaxing_size));
            reader.advance();
            n_items = split_tokens(*reader.line);
            continue;
        }
        auto common_name = _process_common_symbol(reader, section, commons, items, n_items, logger);
        if (!symbol) symbol = common_name;
        if (!symbol && n_items[0] == tok(items, 1, reader, r_pos)) symbol = _get_symbol_name(n_items);
        else alias.push_back(tok(n_items, 1, reader));
        reader.advance();
        n_items = split_tokens(*reader.line);
    }
    cont = 1;

    if (items.size() < 4 || !starts_with(items[2], "0x")) {
        logger.warning(fmt::format("W:{}: symbol {} is skipped from section {}", r_pos, py_repr(items), section.name));
        return cont;
    }
    if (!symbol) {
        const std::string prefix = section.name + ".";
        symbol = starts_with(items[0], prefix) ? items[0].substr(prefix.size()) : items[0];
    }
    const std::int64_t size = num(items[2], reader, r_pos);
    const std::int64_t address = num(items[1], reader, r_pos);
    clip_merged(address);
    section.c_size += size;
    const auto [full_path, short_name] = _split_full_path(join(items, 3), tflm);
    if (!modules.contains(short_name) && contains(*reader.line, "linker stubs")) {
        logger.warning(fmt::format("{}: -> unable to find the module {} - {}", r_pos, short_name, py_repr(items)));
    } else {
        if (section.symbols.contains(*symbol)) *symbol += "." + std::to_string(r_pos);
        MapSymbol rec;
        rec.raw = items;
        rec.module = short_name;
        rec.alias = alias;
        rec.size = size;
        section.symbols.set(*symbol, std::move(rec));
        // ".rodata.str1.4", ".rodata.cst8", ".rodata.main.str1.1": the kinds ld merges.
        static const std::regex mergeable(R"(\.(str|cst)\d+(\.\d+)?$)");
        if (std::regex_search(items[0], mergeable)) {
            section.last_merged = *symbol;
            section.last_merged_addr = address;
        }
    }
    logger.debug(fmt::format("{}: [symbol] \"{}\" in section \"{}\", size={}, {} ({})", r_pos, *symbol, section.name,
                             items[2], short_name, section.c_size));
    return cont;
}

// ================================================================== tables

void CReadAndParseGccMap::log_table(const std::string& text) const {
    for (const auto& line : split_lines(text)) _logger->info(line);
}

void CReadAndParseGccMap::summary(int indent) const {
    _show_memories(indent);
    _show_sections(indent);
    _show_modules(indent);
}

void CReadAndParseGccMap::_show_memories(int indent) const {
    TableWriter table(indent, "-");
    table.set_header({"memory", "size", "org", "used", "usage (%)"});
    for (const auto& [name, mem] : _memories) {
        if (name == "*default*") continue;
        // A memory of size 0 has no usage figure.
        const std::string usage =
            mem.size == 0 ? std::string("n/a")
                          : fmt::format("{:.2f}%", static_cast<double>(mem.used * 100) / static_cast<double>(mem.size));
        table.add_row({name, comma(mem.size), _addr_to_str_32b(std::string_view(mem.origin)), comma(mem.used), usage});
    }
    const std::string text = table.getvalue(" >>>>", true);
    table.close();
    log_table(text);
}

void CReadAndParseGccMap::_show_sections(int indent) const {
    TableWriter table(indent);
    table.set_header({"section", "size", "addr", "*fill*", "diff", "memory"});
    for (const auto& s : _sections) {
        const std::string memory = s.kind == SectionKind::not_allocated ? std::string("-")
                                   : s.memory                           ? *s.memory
                                                                        : std::string("(none)");
        table.add_row({s.name, comma(s.size), _addr_to_str_32b(std::string_view(s.addr)), std::to_string(s.fill),
                       comma(s.size - (s.c_size + s.fill)), memory});
    }
    const MapSizeTotals t = berkeley_totals(_sections);
    table.add_note(fmt::format("text={} data={} bss={} total={}", t.text, t.data, t.bss, t.text + t.data + t.bss));
    const std::string out = table.getvalue(" >>>>>", true);
    table.close();
    log_table(out);
}

void CReadAndParseGccMap::check_patterns(const PatternList& patterns) { compile_patterns(patterns); }

MapModuleInfo CReadAndParseGccMap::get_info_modules(const std::optional<PatternList>& filters,
                                                    const std::optional<PatternList>& excludes) const {
    MapModuleInfo info;
    const std::vector<ModulePattern> f = filters ? compile_patterns(*filters) : std::vector<ModulePattern>{};
    const std::vector<ModulePattern> x = excludes ? compile_patterns(*excludes) : std::vector<ModulePattern>{};
    for (const auto& [key, module] : _ordered_modules) {
        info.all.text += module->text;
        info.all.rodata += module->rodata;
        info.all.data += module->data;
        info.all.bss += module->bss;
        bool selected = !filters || is_module_anchored(f, key);
        if (selected && excludes && !excludes->empty() && is_module_anchored(x, key)) selected = false;
        if (!selected) continue;
        info.modules.push_back(MapModuleInfoItem{key, module->text, module->rodata, module->data, module->bss,
                                                 module->full_path, module->nb_syms});
        info.filtered.text += module->text;
        info.filtered.rodata += module->rodata;
        info.filtered.data += module->data;
        info.filtered.bss += module->bss;
    }
    info.filters = filters;
    return info;
}

MapModuleInfo CReadAndParseGccMap::get_info_modules(const std::string& filter,
                                                    const std::optional<PatternList>& excludes) const {
    return get_info_modules(filter.empty() ? PatternList{} : PatternList{filter}, excludes);
}

void CReadAndParseGccMap::_show_modules(int indent) const {
    TableWriter table(indent);
    table.set_header({"module", "text", "rodata", "data", "bss"});
    const MapModuleInfo info = get_info_modules();
    for (const auto& m : info.modules) table.add_row({m.name, comma(m.text), comma(m.rodata), comma(m.data), comma(m.bss)});
    table.add_separator();
    table.add_row({"total", comma(info.all.text), comma(info.all.rodata), comma(info.all.data), comma(info.all.bss)});
    table.add_note(fmt::format("text={} data={} bss={}", info.all.text + info.all.rodata, info.all.data, info.all.bss));
    const std::string out = table.getvalue(" >>>>", true);
    table.close();
    log_table(out);
}

void CReadAndParseGccMap::summary_modules(const std::optional<MapModuleInfo>& filtered, int indent) const {
    if (!filtered) {
        _show_modules();
        return;
    }
    TableWriter table(indent);
    table.set_title(fmt::format("filters = {}", py_repr(filtered->filters)));
    table.set_header({"module", "text", "rodata", "data", "bss"});
    for (const auto& m : filtered->modules)
        table.add_row({m.name, comma(m.text), comma(m.rodata), comma(m.data), comma(m.bss)});
    table.add_separator();
    const MapSizeTotals& t = (filtered->filters && !filtered->filters->empty()) ? filtered->filtered : filtered->all;
    table.add_row({"total", comma(t.text), comma(t.rodata), comma(t.data), comma(t.bss)});
    const std::string out = table.getvalue(" >>>>", false);
    table.close();
    log_table(out);
}

void CReadAndParseGccMap::show_symbols_by_module(const std::optional<PatternList>& filters, int indent) const {
    if (!filters) return;
    const auto f = compile_patterns(*filters);
    TableWriter table(indent, "-");
    table.set_title(fmt::format("Symbol size - filters = {}", py_repr(*filters)));
    table.set_header({"module", "section", "symbol", "size"});
    for (const auto& section : _sections)
        for (const auto& [name, sym] : section.symbols)
            if (is_module_anywhere(f, sym.module)) table.add_row({sym.module, section.name, name, std::to_string(sym.size)});
    const std::string out = table.getvalue("..>>", false);
    table.close();
    log_table(out);
}

std::optional<MapModuleInfo> read_map_file(const std::string& map_file, Logger& logger,
                                           const std::optional<PatternList>& filters, bool symbols, bool tflm,
                                           bool debug, std::optional<std::string> tflm_text) {
    // A bad pattern is refused before anything is read or printed.
    if (filters) compile_patterns(*filters);
    // Words a user reads, not a language's null: "no", "none".
    logger.info(fmt::format("Options: tflm={} filters={}", tflm_text ? *tflm_text : (tflm ? "yes" : "no"),
                            filters ? py_repr(*filters) : std::string("none")));
    CReadAndParseGccMap parser(map_file, debug, tflm, &logger);
    parser.summary();
    if (!filters || filters->empty()) return std::nullopt;
    MapModuleInfo result = parser.get_info_modules(filters);
    parser.summary_modules(result);
    if (symbols) parser.show_symbols_by_module(filters);
    return result;
}

}  // namespace corvane::mapfile
