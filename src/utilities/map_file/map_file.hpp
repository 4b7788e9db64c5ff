// Reader of the map files that the GNU linker writes beside an Arm image: memories, output
// sections with their input sections, object modules and libraries, common symbols; size
// queries by module-name patterns and the summary tables.
#pragma once

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/exceptions.hpp"

namespace corvane {

class Logger;

namespace mapfile {

// The reader met the end of the file where a section still needed lines (a truncated map).
CORVANE_GENERAL_ERROR(EndOfInputError, RuntimeError);

// A map that keeps insertion order; storing under a name already present replaces the value
// in place.
template <class T>
class OrderedMap {
public:
    using value_type = std::pair<std::string, T>;

    T* find(std::string_view key) {
        const auto it = index_.find(std::string(key));
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    const T* find(std::string_view key) const {
        const auto it = index_.find(std::string(key));
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    T& set(const std::string& key, T value) {
        if (T* existing = find(key)) {
            *existing = std::move(value);
            return *existing;
        }
        index_.emplace(key, items_.size());
        items_.emplace_back(key, std::move(value));
        return items_.back().second;
    }
    const T& at(std::string_view key) const {
        const T* v = find(key);
        if (!v) throw KeyError(std::string(key));
        return *v;
    }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }

private:
    std::vector<value_type> items_;
    std::unordered_map<std::string, std::size_t> index_;
};

struct MapMemory {
    std::string origin;     // as written, e.g. "0x08000000"
    std::int64_t size = 0;  // bytes
    std::string attr;
    std::int64_t used = 0;  // bytes of output sections placed (load copies counted again)
};

struct MapSymbol {
    std::vector<std::string> raw;  // input-section name, address, size, object path tokens
    std::string module;
    std::vector<std::string> alias;
    std::int64_t size = 0;
};

// How the size tool's Berkeley figures count an output section: not at all (debug, comment,
// attribute and note sections, which take no room on the target), as text (code and read-only
// data), as data (initialised writable data) or as bss (space without contents).
enum class SectionKind { not_allocated, text, data, bss };

struct MapSection {
    std::string name;
    SectionKind kind = SectionKind::text;  // set once the section's input sections are read
    std::string addr;  // as written
    std::int64_t size = 0;
    std::int64_t c_size = 0;
    std::int64_t relaxing_size = 0;
    std::int64_t fill = 0;
    std::optional<std::string> memory;
    std::string load_address;  // "" when none
    std::optional<std::string> load_memory;  // the memory that holds the load address
    OrderedMap<MapSymbol> symbols;
    // The last mergeable input section read (strings, constants) and its address: ld writes such
    // a piece with its size before merging, so the next entry's address bounds what it holds.
    std::string last_merged;
    std::int64_t last_merged_addr = 0;
};

struct MapCommonSymbol {
    std::string module;
    std::string size;  // as written
};

struct MapModule {
    std::string full_path;  // "" for the pseudo-modules
    std::string type;       // "normal", "lib" or "lib toolchain"; "" for the pseudo-modules
    std::int64_t nb_syms = 0;
    std::int64_t data = 0;
    std::int64_t rodata = 0;
    std::int64_t bss = 0;
    std::int64_t text = 0;
};

struct MapSizeTotals {
    std::int64_t text = 0;
    std::int64_t rodata = 0;
    std::int64_t data = 0;
    std::int64_t bss = 0;
    bool operator==(const MapSizeTotals&) const = default;
};

struct MapModuleInfoItem {
    std::string name;
    std::int64_t text = 0;
    std::int64_t rodata = 0;
    std::int64_t data = 0;
    std::int64_t bss = 0;
    std::string file_path;
    std::int64_t nb_syms = 0;
};

struct MapModuleInfo {
    std::vector<MapModuleInfoItem> modules;
    MapSizeTotals filtered;
    MapSizeTotals all;
    std::optional<std::vector<std::string>> filters;
};

using PatternList = std::vector<std::string>;

// ------------------------------------------------------------------ line reader

// Reads a text file line by line ("utf-8", strict), trailing white space removed; LF, CR LF
// and a lone CR end a line. `pos` counts the reads since the file was (re)opened.
class FileReader {
public:
    explicit FileReader(std::string f_name) : f_name(std::move(f_name)) {}
    ~FileReader() { _close(); }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Scoped entry: pos = 0 and the file opened (OSError / FileNotFoundError when it cannot be).
    void open();
    // Iteration start: opens the file only when it is closed.
    void begin_iteration();
    // Iteration step: false once the file is closed or its end is met (then it is closed).
    bool step();
    // Advance used inside a section: like `step`, but the end of the file is an error.
    void advance();
    // One read; does not close at the end of the file. OSError when the file is not open.
    const std::optional<std::string>& readline();
    // Reopens an open file at its start (pos 0); nothing when closed. `line` is kept.
    void reset();
    void close() { _close(); }
    void _close();
    bool is_open() const { return file_ != nullptr; }

    const std::string f_name;
    int pos = 0;
    std::optional<std::string> line;

private:
    void read();
    std::FILE* file_ = nullptr;
};

// True for a line that carries no size information (blank, "*(" pattern, ALIGN/ORIGIN/
// LOADADDR/PROVIDE tokens).
bool _skip_line(const std::optional<std::string>& line);

// ------------------------------------------------------------------ free routines

// Splits a line at runs of white space.
std::vector<std::string> split_tokens(std::string_view line);
// Whole number with its base from the prefix (0x/0X, 0o, 0b, decimal); ValueError otherwise.
std::int64_t parse_int_auto(std::string_view text);
std::optional<std::string> _get_memory(const OrderedMap<MapMemory>& memories, std::int64_t addr);
std::optional<std::string> _get_memory(const OrderedMap<MapMemory>& memories, std::string_view addr);
// "0x%08x"; "" for a text without "0x"; ValueError "Provided address is invalid 0x{:x}" above 32 bits.
std::string _addr_to_str_32b(std::int64_t addr);
std::string _addr_to_str_32b(std::string_view addr);
// (full path, short name) of an object path; tflm_mode gathers the TFLM sources as "tflite_micro.a".
std::pair<std::string, std::string> _split_full_path(std::string_view item, bool tflm_mode = false);
std::string _get_symbol_name(const std::vector<std::string>& n_items);
std::string _to_std_section(std::string_view name_sec, const MapSymbol* sym = nullptr);
MapModule _get_std_section_size(std::string_view module_name, const std::vector<MapSection>& all_sections);
// True for an output section that the linker does not place in target memory, from its name
// (debug, comment, attribute sections; notes at address 0) or from an address 0 that lies in
// none of the map's own memories.
bool is_unallocated_section(std::string_view name, std::int64_t addr, const OrderedMap<MapMemory>& memories);
// The Berkeley class of an allocated section, from the kinds of its input sections: any code or
// only read-only inputs: text; writable inputs with contents: data; no inputs with contents: bss.
SectionKind allocated_section_kind(const MapSection& section);
// The module-table column ("text", "rodata", "data" or "bss") of an input section, consistent
// with its output section's Berkeley class; "" for a section that is not allocated.
std::string module_column(const MapSection& section, const MapSymbol* sym);
// Berkeley totals of the allocated sections (text, data, bss; rodata stays 0: it is in text).
MapSizeTotals berkeley_totals(const std::vector<MapSection>& sections);
// Lexical path normalisation (both separators, drive and share prefixes kept).
std::string normpath(std::string_view path);

// Display forms used in messages: 'text' (with quotes and backslashes escaped) and
// ['a', 'b'] lists; None for an absent list.
std::string py_repr(std::string_view text);
std::string py_repr(const std::vector<std::string>& items);
std::string py_repr(const std::optional<std::vector<std::string>>& items);

// A regular expression that matches `text` literally: names of models or modules that are
// used as patterns must go through it.
std::string regex_escape(std::string_view text);

inline constexpr std::string_view TFLM_MODULE_NAME = "tflite_micro.a";

// ------------------------------------------------------------------ the parser

// "Main class to parse a GCC-map file"
class CReadAndParseGccMap {
public:
    // Parses `map_file` completely; every failure ends the construction.
    explicit CReadAndParseGccMap(const std::string& map_file, bool debug = false, bool tflm = false,
                                 Logger* logger = nullptr);

    // "Display summary of the parsed file": memory, section and module tables.
    void summary(int indent = 1) const;
    void _show_memories(int indent = 1) const;
    void _show_sections(int indent = 1) const;
    void _show_modules(int indent = 1) const;

    // ValueError naming the first pattern that cannot be used.
    static void check_patterns(const PatternList& patterns);

    MapModuleInfo get_info_modules(const std::optional<PatternList>& filters = std::nullopt,
                                   const std::optional<PatternList>& excludes = std::nullopt) const;
    // A single pattern text (an empty text selects nothing).
    MapModuleInfo get_info_modules(const std::string& filter,
                                   const std::optional<PatternList>& excludes = std::nullopt) const;
    void summary_modules(const std::optional<MapModuleInfo>& filtered = std::nullopt, int indent = 1) const;
    void show_symbols_by_module(const std::optional<PatternList>& filters = std::nullopt, int indent = 1) const;

    const OrderedMap<MapMemory>& memories() const { return _memories; }
    const std::vector<MapSection>& sections() const { return _sections; }
    const OrderedMap<std::shared_ptr<MapModule>>& modules() const { return _modules; }
    const OrderedMap<MapCommonSymbol>& commons() const { return _commons; }
    const OrderedMap<std::shared_ptr<MapModule>>& ordered_modules() const { return _ordered_modules; }
    Logger& logger() const { return *_logger; }

private:
    void _parse(bool debug);
    int _parser_init(FileReader& reader);
    int _parser_common(FileReader& reader);
    int _parser_memory_configuration(FileReader& reader);
    int _parser_linker_and_memory_map(FileReader& reader);
    int _parser_final(FileReader& reader);
    void _parse_loaded_modules(FileReader& reader, bool in_file);
    void log_table(const std::string& text) const;

    Logger* _logger;
    bool _tflm;
    std::string _map_file;
    OrderedMap<MapCommonSymbol> _commons;
    OrderedMap<MapMemory> _memories;
    OrderedMap<std::shared_ptr<MapModule>> _modules;
    std::vector<MapSection> _sections;
    OrderedMap<std::shared_ptr<MapModule>> _ordered_modules;
};

// Parses one input-section description of `section` (0: the reader stays on its line;
// 1: the reader stands on a line read ahead, for the caller to handle).
int _parse_symbol(FileReader& reader, MapSection& section, const OrderedMap<std::shared_ptr<MapModule>>& modules,
                  const OrderedMap<MapCommonSymbol>& commons, Logger& logger, bool tflm);
std::optional<std::string> _process_common_symbol(FileReader& reader, MapSection& section,
                                                  const OrderedMap<MapCommonSymbol>& commons,
                                                  std::vector<std::string>& items,
                                                  const std::vector<std::string>& n_items, Logger& logger);

// ------------------------------------------------------------------ entry points

inline constexpr std::string_view MAP_READER_TITLE = "Utility - Extract info from a GCC-map file";
inline constexpr std::string_view MAP_READER_VERSION = "1.6";

// Parses, logs the summary and, with patterns, the selected modules (and their symbols).
// Returns the module query's result, or nothing when no pattern was given.
std::optional<MapModuleInfo> read_map_file(const std::string& map_file, Logger& logger,
                                           const std::optional<PatternList>& filters = std::nullopt,
                                           bool symbols = false, bool tflm = false, bool debug = false,
                                           // how the options line shows `tflm`; nothing: "yes"/"no"
                                           std::optional<std::string> tflm_text = std::nullopt);

// The stand-alone command line: exit status 0 (done), 1 (failed, the error on `err`) or
// 2 (command line rejected). Output goes to `out` through the logger "PARSE-MAP".
int map_reader_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                    std::string_view prog = "corvane-map");

}  // namespace mapfile
}  // namespace corvane
