// Linker map-file reader: line reader, routines, section parsers, tables, queries, command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "utilities/map_file/map_file.hpp"

namespace corvane::mapfile {
namespace {

namespace fs = std::filesystem;

// The directory is compiled in by the build, so the tests don't depend on the folder they are
// started from.
const fs::path kFixtures = fs::path(CORVANE_FIXTURES_DIR) / "map";

// Binary mode keeps the line ends as they are, which matters because positions in this text are
// used to cut it. A file that can't be opened gives an empty string and no error.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Owns a fresh directory for one test and deletes it with its contents at the end of the scope.
// Paths handed out by `write` are good only as long as the object lives.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "corvane-map-XXXXXX").string();
        // `mkdtemp` creates the directory and overwrites the six X characters in place, hence the
        // writable buffer of a local string.
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The overload with an error code doesn't throw on a failed removal, as a destructor must
        // not.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string write(const std::string& name, const std::string& text) const {
        const fs::path p = path_ / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete when its path is returned. An existing file of the same name is
        // replaced, which the loops over many cases rely on.
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A logger that records every record as "LEVEL|message".
class CapturedLogger {
public:
    explicit CapturedLogger(const std::string& name, LogLevel level = LogLevel::DEBUG)
        : logger_(get_registered_logger(name)) {
        // Loggers are kept by name, so a second object with the same name, as in the loop of the
        // tflm test, gets the same logger. Its old handler must go, because it writes to the
        // stream of the earlier object.
        logger_.handlers().clear();
        auto h = std::make_shared<StreamHandler>(&out_);
        h->setFormatter(std::make_shared<Formatter>("%(levelname)s|%(message)s"));
        logger_.addHandler(h);
        logger_.propagate = false;
        logger_.setLevel(level);
    }
    Logger& logger() { return logger_; }
    std::string text() const { return out_.str(); }
    void clear() { out_.str(""); }
    // The info lines alone, as the console shows them.
    std::string info_text() const {
        // A line counts when it starts with "INFO|", and those five characters are cut off. A
        // message holding a line break would lose its second line here, so a comparison with a
        // whole table also shows that each table line was logged by itself.
        std::string out;
        std::istringstream in(out_.str());
        for (std::string line; std::getline(in, line);)
            if (line.rfind("INFO|", 0) == 0) out += line.substr(5) + "\n";
        return out;
    }

private:
    Logger& logger_;
    std::ostringstream out_;
};

// ------------------------------------------------------------------ line reader

TEST(MapFileReader, WalksLinesWithEveryLineEnd) {
    // A "\r\n" pair, a lone "\r" and "\n" each end one line, and the last line needs no end at
    // all. Blanks at the end are cut, so " \t " becomes an empty line, but it is still counted;
    // otherwise the numbers in messages would drift from the file.
    TempDir tmp;
    const auto path = tmp.write("lines.txt", "first  \r\nsecond\rthird\n\n \t \nlast");
    FileReader r(path);
    r.open();
    std::vector<std::pair<int, std::string>> seen;
    while (r.step()) seen.emplace_back(r.pos, *r.line);
    const std::vector<std::pair<int, std::string>> expected = {
        {1, "first"}, {2, "second"}, {3, "third"}, {4, ""}, {5, ""}, {6, "last"}};
    EXPECT_EQ(seen, expected);
    // The step that finds no more lines still moves the position, from 6 to 7. It also drops the
    // line and closes the file.
    EXPECT_EQ(r.pos, 7);
    EXPECT_FALSE(r.line.has_value());
    EXPECT_FALSE(r.is_open());
    // A new walk starts again from the first line.
    r.begin_iteration();
    ASSERT_TRUE(r.step());
    EXPECT_EQ(*r.line, "first");
    EXPECT_EQ(r.pos, 1);
}

TEST(MapFileReader, ReadlineResetAndClose) {
    TempDir tmp;
    std::string text;
    for (int i = 1; i <= 9; ++i) text += "line" + std::to_string(i) + "\n";
    const auto path = tmp.write("nine.txt", text);
    FileReader r(path);
    r.open();
    for (int i = 0; i < 5; ++i) r.step();
    // Rewinds to the start without reading, so the position is 0 while `line` still holds the last
    // line read. The next step gives "line1", and the seventh one "line7".
    r.reset();
    EXPECT_EQ(r.pos, 0);
    EXPECT_EQ(*r.line, "line5");
    while (r.pos != 7) r.step();
    EXPECT_EQ(*r.line, "line7");
    // Two more lines are read, then the call that returns nothing moves the position to 10. Unlike
    // `step`, `readline` leaves the file open at its end, and each further call still counts,
    // hence 11 below.
    while (r.readline()) {
    }
    EXPECT_EQ(r.pos, 10);
    EXPECT_FALSE(r.readline().has_value());
    EXPECT_EQ(r.pos, 11);
    EXPECT_TRUE(r.is_open());
    r.close();
    // Closing twice is allowed.
    r.close();
    // On a closed reader `step` just answers false, while `readline` throws.
    EXPECT_FALSE(r.step());
    EXPECT_THROW(r.readline(), OSError);
    r.reset();  // closed: nothing happens
    EXPECT_FALSE(r.is_open());

    FileReader empty(tmp.write("empty.txt", ""));
    empty.open();
    EXPECT_FALSE(empty.step());
    EXPECT_EQ(empty.pos, 1);
    EXPECT_THROW(FileReader(tmp.path().string() + "/missing").open(), FileNotFoundError);
}

// The byte 0xff can't occur in UTF-8, whereas c3 a9 on the line before is a valid character. The
// bytes are checked as the lines are read, so two steps succeed and the third one fails with its
// own number.
TEST(MapFileReader, InvalidUtf8IsReportedWithItsLineNumber) {
    TempDir tmp;
    FileReader r(tmp.write("bad.txt", "ok\n\xc3\xa9 fine\nbad \xff byte\n"));
    r.open();
    EXPECT_TRUE(r.step());
    EXPECT_TRUE(r.step());
    try {
        r.step();
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_NE(e.message().find("bad.txt:3:"), std::string::npos) << e.message();
    }
}

// Pattern and assignment lines are passed over, while input sections and *fill* must get through
// because they carry sizes. Blanks matter: ". = ALIGN (0x4)" is skipped and ". = ALIGN(8)" is not.
// An absent line, as at the end of the file, counts as skipped.
TEST(MapFileReader, SkipLine) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"", true},
        {"  *(.text.start*)", true},
        {"  KEEP (*(.vectors))", false},
        {"   0x400    . = ALIGN (0x4)", true},
        {"   . = ALIGN(8)", false},
        {"   PROVIDE (heap_end = .)", true},
        {"   0x1000   ram_top = ORIGIN (RAM) + 0x100", true},
        {" .text   0x100   0x2c obj/app.o", false},
        {" *fill*   0x12c   0x4", false},
        {std::nullopt, true},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(_skip_line(line), expected) << line.value_or("<absent>");
}

// ------------------------------------------------------------------ routines

TEST(MapFileRoutines, SplitFullPath) {
    // `full` is the cleaned path without the archive member, `name` the key under which a module
    // is registered. The item is cut at its first parenthesis, so "obj/x(1)/util.o" gives "obj/x".
    // With `tflm` on, a path from the tensorflow folders keeps its full form and gets the shared
    // name "tflite_micro.a". That match respects case, so "obj/middlewares/TensorFlow/mul.o" stays
    // "mul.o".
    struct Case {
        std::string item;
        bool tflm;
        std::string full, name;
    };
    const std::vector<Case> cases = {
        {"out/lib/libmath.a(sqrt.o)", false, "out/lib/libmath.a", "libmath.a"},
        {"obj\\app\\main.o", false, "obj/app/main.o", "main.o"},
        {"./obj//app/../util.o", false, "obj/util.o", "util.o"},
        {"C:/work/obj/start.o", false, "C:/work/obj/start.o", "start.o"},
        {"main.o", false, "main.o", "main.o"},
        {"obj/Middlewares/tensorflow/ops/add.o", true, "obj/Middlewares/tensorflow/ops/add.o", "tflite_micro.a"},
        {"obj/Middlewares/tensorflow/ops/add.o", false, "obj/Middlewares/tensorflow/ops/add.o", "add.o"},
        {"lib/eiq/tensorflow-lite/libtf.a(conv.o)", true, "lib/eiq/tensorflow-lite/libtf.a", "tflite_micro.a"},
        {"obj/middlewares/TensorFlow/mul.o", true, "obj/middlewares/TensorFlow/mul.o", "mul.o"},
        {"obj/x(1)/util.o", false, "obj/x", "x"},
        {"/usr/lib/../lib/libc.a(memcpy.o)", false, "/usr/lib/libc.a", "libc.a"},
        {"/../a.o", false, "/a.o", "a.o"},
        {"../../a.o", false, "../../a.o", "a.o"},
        {"//host/share/dir/../x.o", false, "//host/share/x.o", "x.o"},
        {"", false, ".", ""},
        {"linker stubs", false, "linker stubs", "linker stubs"},
    };
    for (const auto& c : cases) {
        const auto [full, name] = _split_full_path(c.item, c.tflm);
        EXPECT_EQ(full, c.full) << c.item;
        EXPECT_EQ(name, c.name) << c.item;
    }
}

TEST(MapFileRoutines, NumbersAddressesAndMemories) {
    // The base follows from the prefix. The largest 32-bit value has to come back positive, so the
    // result is 64 bits wide.
    const std::vector<std::pair<std::string, std::int64_t>> numbers = {
        {"0x3c", 60}, {"0X3C", 60}, {"256", 256}, {"0o17", 15}, {"0b101", 5}, {"0", 0}, {"0xffffffff", 4294967295LL}};
    for (const auto& [text, value] : numbers) EXPECT_EQ(parse_int_auto(text), value) << text;
    // A leading zero without a base letter, as in "0123", is refused and not read as octal, and
    // digits followed by other letters aren't cut short to a number.
    for (const char* bad : {"", "0x", "12ab", "0123", "0xzz", "load"}) EXPECT_THROW(parse_int_auto(bad), ValueError) << bad;

    // A number is padded to eight digits, and one beyond 32 bits throws. Text is accepted only
    // with a lower-case "0x"; "0X1F" and "1234" give an empty string and no error.
    EXPECT_EQ(_addr_to_str_32b(std::int64_t{4294967295}), "0xffffffff");
    EXPECT_EQ(_addr_to_str_32b("0x1F"), "0x0000001f");
    EXPECT_EQ(_addr_to_str_32b("1234"), "");
    EXPECT_EQ(_addr_to_str_32b("0X1F"), "");
    try {
        _addr_to_str_32b(std::int64_t{4294967296});
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), "Provided address is invalid 0x100000000");
    }

    // A covers 0x1000 to 0x10ff, that is up to 4351, and B covers 0x1080 to 0x127f. Address 0x1090
    // lies in both and goes to A, while 4352 is the first one that belongs to B alone.
    OrderedMap<MapMemory> mem;
    mem.set("A", MapMemory{"0x1000", 256, "", 0});
    mem.set("B", MapMemory{"0x1080", 512, "", 0});
    mem.set("EMPTY", MapMemory{"0x5000", 0, "", 0});
    // The length is 4294967295 and not 2^32, so the last address held is 4294967294 and the very
    // top address has no memory.
    mem.set("*default*", MapMemory{"0x0", 4294967295LL, "", 0});
    const std::vector<std::pair<std::int64_t, std::optional<std::string>>> lookups = {
        {0x1000, "A"}, {4351, "A"}, {0x1090, "A"},  // overlap: first listed wins
        {4352, "B"},   {0x5000, "*default*"},       // a memory of size 0 holds nothing
        {0x10, "*default*"}, {4294967294LL, "*default*"}, {4294967295LL, std::nullopt}};
    for (const auto& [addr, name] : lookups) EXPECT_EQ(_get_memory(mem, addr), name) << addr;
    EXPECT_EQ(_get_memory(mem, "0x1000"), "A");
}

TEST(MapFileRoutines, StandardSectionsAndSymbolNames) {
    auto sym = [](std::string first) {
        MapSymbol s;
        s.raw = {std::move(first), "0x0", "0x4", "a.o"};
        return s;
    };
    struct Case {
        std::string section;
        std::optional<std::string> first;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {".text", ".text.main", "text"},   {".text", ".rodata.table", "rodata"}, {".ram_area", ".data.buffer", "data"},
        {".bss", "COMMON", "bss"},         {".data", "COMMON", "data"},         {".ARM", std::nullopt, "data"},
        {".ARM.exidx", std::nullopt, "text"}, {".init_array", std::nullopt, "text"},
        {".rodata", std::nullopt, "rodata"},  {".my_heap", std::nullopt, "bss"}, {"._sdram", std::nullopt, "bss"},
        {".STACK", std::nullopt, "text"},  {".x", ".bss.y", "bss"},
    };
    // The name of the input section decides when it names a standard section, so ".rodata.table"
    // inside ".text" is rodata. "COMMON" names none and follows the output section: bss in ".bss",
    // data in ".data". With a null pointer the output section's name is all there is.
    for (const auto& c : cases) {
        const MapSymbol s = sym(c.first.value_or(""));
        EXPECT_EQ(_to_std_section(c.section, c.first ? &s : nullptr), c.expected) << c.section;
    }
    // The class name is joined on only for "vtable for" followed by a single token. A fifth token,
    // or "typeinfo" in place of "vtable", leaves just the second token.
    EXPECT_EQ(_get_symbol_name({"0x0", "vtable", "for", "Shape"}), "vtable.Shape");
    EXPECT_EQ(_get_symbol_name({"0x0", "typeinfo", "for", "Shape"}), "typeinfo");
    EXPECT_EQ(_get_symbol_name({"0x0", "vtable", "for", "Big", "Shape"}), "vtable");
    EXPECT_EQ(_get_symbol_name({"0x0", "main"}), "main");
}

// Address 0 is the hard case. Debug sections are listed there because they are never loaded, but
// an image may also start there. The three tables tell the cases apart: a board without memory at
// 0, one with flash at 0, and a map that has nothing but the *default* entry.
TEST(MapFileRoutines, BerkeleyKindOfASection) {
    OrderedMap<MapMemory> board;
    board.set("FLASH", MapMemory{"0x08000000", 0x10000, "", 0});
    board.set("*default*", MapMemory{"0x0", 0xffffffffLL, "", 0});
    OrderedMap<MapMemory> at_zero;
    at_zero.set("FLASH", MapMemory{"0x0", 0x10000, "", 0});
    OrderedMap<MapMemory> none;
    none.set("*default*", MapMemory{"0x0", 0xffffffffLL, "", 0});
    struct Alloc {
        std::string name;
        std::int64_t addr;
        // Points at one of the three tables above, which outlive the list of cases.
        const OrderedMap<MapMemory>* memories;
        bool unallocated;
    };
    for (const auto& c : std::vector<Alloc>{
             {".debug_info", 0, &none, true},           {".comment", 0, &at_zero, true},
             {".ARM.attributes", 0, &board, true},      {".note.gnu.arm.ident", 0, &none, true},
             {".note.gnu.build-id", 0x08000000, &board, false},
             {".isr_vector", 0, &at_zero, false},       // the image starts at 0
             {".orphan", 0, &board, true},              // 0 lies in none of the board's memories
             {".text", 0, &none, false},                // no memories of its own: the name alone
             {".text", 0x08000000, &board, false}}) {
        EXPECT_EQ(is_unallocated_section(c.name, c.addr, *c.memories), c.unallocated) << c.name << " " << c.addr;
    }

    // Output section name, load address, input sections (name and size).
    struct Kind {
        std::string name;
        std::string load;
        std::vector<std::pair<std::string, std::int64_t>> inputs;
        SectionKind kind;
    };
    // Kinds follow the Berkeley way of counting, where read-only data belongs to text. Among
    // inputs with a size, code wins over data: 4 bytes of ".data.x" with 4 bytes of
    // ".text.ramfunc" make the whole section text. Data in turn wins over zeroed bytes, and inputs
    // of size 0 have no say.
    const std::vector<Kind> cases = {
        {".text", "", {{".text.main", 8}, {".rodata.x", 4}}, SectionKind::text},
        {".rodata", "", {{".rodata", 4}, {".ARM.exidx", 8}}, SectionKind::text},
        {".init_array", "", {{".init_array", 4}}, SectionKind::data},      // not ".init" code
        {".data", "0x08000400", {{".data.x", 4}, {".bss.y", 4}}, SectionKind::data},
        {".data", "0x08000400", {{".data.x", 4}, {".text.ramfunc", 4}}, SectionKind::text},  // code makes it text
        {".bss", "0x08000400", {{".bss.x", 4}, {"COMMON", 8}}, SectionKind::bss},  // a load address, no contents
        {".noinit", "", {{".noinit", 16}}, SectionKind::bss},
        {".isr_vector", "", {{".isr_vector", 8}}, SectionKind::text},       // own name: read-only
        {".ram_code", "0x08000400", {{".ram_code", 8}}, SectionKind::data}, // own name, copied at start-up
        {".data", "", {{".data.empty", 0}}, SectionKind::data},              // empty inputs: the name tells
        {"._user_heap_stack", "0x08000400", {}, SectionKind::bss},          // assignments and fill only
        {".text", "", {}, SectionKind::text},
    };
    for (const auto& c : cases) {
        MapSection s;
        s.name = c.name;
        s.load_address = c.load;
        int i = 0;
        for (const auto& [input, size] : c.inputs) {
            MapSymbol sym;
            // The size is given both as hexadecimal text, as the map writes it, and as the parsed
            // number below, so the two agree as they do after a real parse.
            sym.raw = {input, "0x0", fmt::format("0x{:x}", size), "a.o"};
            sym.size = size;
            // Keys must differ or a later input would replace an earlier one; their text plays no
            // part in the kind.
            s.symbols.set("s" + std::to_string(i++), sym);
        }
        EXPECT_EQ(allocated_section_kind(s), c.kind) << c.name << " " << c.inputs.size();
    }
}

// Lists and names in messages are shown in Python style. Single quotes are normal, double ones are
// used when the text holds a single quote, and with both kinds the single quote is escaped.
// Expected log lines further down depend on these forms.
TEST(MapFileRoutines, DisplayFormsAndEscapedPatterns) {
    EXPECT_EQ(py_repr(std::vector<std::string>{"alpha", "beta"}), "['alpha', 'beta']");
    EXPECT_EQ(py_repr(std::vector<std::string>{}), "[]");
    EXPECT_EQ(py_repr(std::optional<PatternList>{}), "None");
    EXPECT_EQ(py_repr("it's"), "\"it's\"");
    EXPECT_EQ(py_repr("a\\b"), "'a\\\\b'");
    EXPECT_EQ(py_repr("'\""), "'\\'\"'");
    // A name used as a pattern matches itself literally.
    const std::string name = "net(v1)+[x].o";
    // Unescaped, "(v1)+" would be a repeated group and "[x]" a character class, so the name
    // wouldn't match itself.
    const std::regex re(regex_escape(name), std::regex::icase);
    EXPECT_TRUE(std::regex_match(name, re));
    EXPECT_FALSE(std::regex_match(std::string("netXv1Y+x.o"), std::regex(regex_escape("app.o"))));
}

// ------------------------------------------------------------------ symbol lines

// A map made of the given lines inside one output section; returns the parser.
std::string map_with_section(const std::string& section_heading, const std::string& body,
                             const std::string& commons = "", const std::string& loads = "LOAD ./obj/engine.o\n"
                                                                                          "LOAD ./obj/start.o\n"
                                                                                          "LOAD ./obj/state.o\n") {
    // The blocks follow the order in which the linker writes them, and the closing OUTPUT line
    // marks the end of what is read. Tests compare line numbers found in messages, so an extra
    // line here shifts them.
    std::string text = "Archive member included to satisfy reference by file (symbol)\n\n";
    // Without commons the whole block is left out, as ld does, and all later line numbers drop by
    // the commons plus four.
    if (!commons.empty())
        text += "Allocating common symbols\nCommon symbol       size              file\n\n" + commons + "\n";
    text += "Discarded input sections\n\n"
            "Memory Configuration\n\n"
            "Name             Origin             Length             Attributes\n"
            "FLASH            0x08000000         0x00100000         xr\n"
            "RAM              0x20000000         0x00030000         xrw\n\n"
            "Linker script and memory map\n\n" +
            loads + "\n" + section_heading + "\n" + body + "\nOUTPUT(app.elf elf32-littlearm)\n";
    return text;
}

TEST(MapFileSymbols, WorkedExamples) {
    TempDir tmp;
    CapturedLogger log("test.map.symbols");
    const std::string commons = "table               0x40              ./obj/state.o\n"
                                "counter             0x8               ./obj/state.o\n";
    // The labels under an input section give it its name: the first becomes the key, later ones
    // aliases. A long section name stands alone and its address, size and file follow on the next
    // line.
    const std::string body =
        " .text.scale    0x08000400       0x3c ./obj/engine.o\n"
        "                0x08000400                scale\n"
        "                0x08000420                scale_fast\n"
        " .text.clamp    0x0800043c       0x10 ./obj/engine.o\n"
        " .text.a_rather_long_function_name\n"
        "                0x08000450       0x24 ./obj/engine.o\n"
        "                0x08000450                a_rather_long_function_name\n"
        " *fill*         0x08000474        0x4 \n"
        " .text          0x08000478       0x10 ./obj/start.o\n"
        "                0x00000014 (size before relaxing)\n"
        " .text          0x08000488       0x8 ./obj/start.o\n"
        " COMMON         0x20000100       0x48 ./obj/state.o\n"
        "                0x20000100                table\n"
        "                0x20000140                counter\n"
        " .text.odd      0x08000490       0x4 ./obj/unknown.o\n"
        " .text.short    0x08000494       0x4\n"
        " .text.lonely\n"
        " *(.text.pattern)\n";
    const auto path = tmp.write("sym.map", map_with_section(".text           0x08000400      0x100", body, commons));
    CReadAndParseGccMap map(path, true, false, &log.logger());
    ASSERT_EQ(map.sections().size(), 1u);
    const MapSection& s = map.sections()[0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.symbols) keys.push_back(k);
    // Two input sections of start.o have no label and are both called ".text". The second gets its
    // line number, 34, added to the key so that it doesn't replace the first.
    const std::vector<std::string> expected_keys = {"scale", "clamp", "a_rather_long_function_name", ".text",
                                                    ".text.34", "common.counter", "common.table", "odd"};
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(s.symbols.at("scale").alias, (std::vector<std::string>{"scale_fast"}));
    EXPECT_EQ(s.symbols.at("scale").size, 60);
    EXPECT_EQ(s.symbols.at("a_rather_long_function_name").size, 36);
    EXPECT_EQ(s.symbols.at(".text").size, 16);
    // One COMMON line of 0x48 bytes holds two variables. The sizes from the common symbol block
    // split it into 0x40 for `table` and 0x8 for `counter`.
    const MapSymbol& table = s.symbols.at("common.table");
    EXPECT_EQ(table.raw, (std::vector<std::string>{"COMMON", "0x20000100", "0x40", "./obj/state.o"}));
    EXPECT_EQ(table.alias, (std::vector<std::string>{"table", "counter"}));
    EXPECT_EQ(table.size, 64);
    const MapSymbol& counter = s.symbols.at("common.counter");
    // The split-off entry keeps the address of the COMMON line, 0x20000100, and not that of its
    // own label, 0x20000140.
    EXPECT_EQ(counter.raw, (std::vector<std::string>{"COMMON", "0x20000100", "0x8", "./obj/state.o"}));
    EXPECT_EQ(counter.module, "state.o");
    EXPECT_EQ(s.symbols.at("odd").module, "unknown.o");
    EXPECT_EQ(s.fill, 4);
    // The line "(size before relaxing)" gives 0x14 = 20 bytes for a section that ended up with 16,
    // so relaxing saved 4.
    EXPECT_EQ(s.relaxing_size, 4);
    EXPECT_EQ(s.c_size, 60 + 16 + 36 + 16 + 8 + 64 + 4);
    const std::string text = log.text();
    EXPECT_NE(text.find("WARNING|W:39: symbol ['.text.short', '0x08000494', '0x4'] is skipped from section .text"),
              std::string::npos) << text;
    EXPECT_NE(text.find("WARNING|W:40: unable to parse the symbol .text.lonely in section \".text\""), std::string::npos);
    EXPECT_NE(text.find("DEBUG|36: [symbol] COMMON - ['0x20000100', 'table'] {'module': 'state.o', 'size': '0x40'}"),
              std::string::npos);
    // Module totals: unknown.o is no module; nothing else is lost.
    EXPECT_EQ(map.modules().at("engine.o")->text, 60 + 16 + 36);
    // These commons lie in the ".text" output section and COMMON follows its section, so their 64
    // + 8 bytes count as text here.
    EXPECT_EQ(map.modules().at("state.o")->text, 64 + 8);
    EXPECT_EQ(map.modules().at("state.o")->nb_syms, 2);
}

// ------------------------------------------------------------------ section parsers

TEST(MapFileSections, CommonsMemoriesAndModules) {
    TempDir tmp;
    CapturedLogger log("test.map.sections");
    // A long name pushes its size and file onto the next line, so two lines make one entry. The
    // third path contains two blanks in a row, which must not be taken for a column break.
    const std::string commons = "counter             0x4               obj/app.o\n"
                                "a_long_common_buffer_name_for_dma\n"
                                "                    0x200             lib/libnet.a(net_core.o)\n"
                                "scratch             0x40              C:/my  tools/obj/work.o\n";
    const std::string loads = "LOAD C:/tools/gcc/arm-none-eabi/lib/thumb/crti.o\n"
                              "LOAD obj/app.o\n"
                              "LOAD obj/util/app.o\n"
                              "LOAD lib/libnet.a\n"
                              "START GROUP\n"
                              "LOAD C:/tools/gcc/arm-none-eabi/lib/thumb/libc.a\n"
                              "LOAD C:/tools/gcc/lib/gcc/arm-none-eabi/12.2.1/thumb/libgcc.a\n"
                              "END GROUP\n"
                              "LOAD C:/tools/gcc/arm-none-eabi/lib/thumb/libc.a\n"
                              "LOAD linker stubs\n"
                              "LOAD obj/my.app.o\n";
    const auto path = tmp.write("s.map", map_with_section(".text 0x08000000 0x0", "", commons, loads));
    CReadAndParseGccMap map(path, true, false, &log.logger());

    std::vector<std::tuple<std::string, std::string, std::string>> got;
    for (const auto& [k, c] : map.commons()) got.emplace_back(k, c.module, c.size);
    EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::string>>{
                       {"counter", "app.o", "0x4"},
                       {"a_long_common_buffer_name_for_dma", "libnet.a", "0x200"},
                       {"scratch", "work.o", "0x40"}}));

    std::vector<std::string> mems;
    for (const auto& [k, m] : map.memories()) mems.push_back(fmt::format("{} {} {} {}", k, m.origin, m.size, m.attr));
    // The table in the map lists two memories. The reader adds *default* by itself at the end, and
    // the count it logs further down, 2, leaves that out.
    EXPECT_EQ(mems, (std::vector<std::string>{"FLASH 0x08000000 1048576 xr", "RAM 0x20000000 196608 xrw",
                                               "*default* 0x0 4294967295 "}));

    std::vector<std::string> mods;
    for (const auto& [k, m] : map.modules()) mods.push_back(k + "|" + m->full_path + "|" + m->type);
    // Modules are keyed by file name, not by path. The second "app.o" replaces the path of the
    // first but keeps its place in the order. Nine LOAD lines therefore give seven modules.
    EXPECT_EQ(mods, (std::vector<std::string>{
                        "crti.o|C:/tools/gcc/arm-none-eabi/lib/thumb/crti.o|lib toolchain",
                        "app.o|obj/util/app.o|normal",
                        "libnet.a|lib/libnet.a|lib",
                        "libc.a|C:/tools/gcc/arm-none-eabi/lib/thumb/libc.a|lib toolchain",
                        "libgcc.a|C:/tools/gcc/lib/gcc/arm-none-eabi/12.2.1/thumb/libgcc.a|lib toolchain",
                        "linker stubs|linker stubs|normal",
                        "my.app.o|obj/my.app.o|lib",
                    }));
    const std::string text = log.text();
    EXPECT_NE(text.find("DEBUG|module already registered app.o {'full_path': 'obj/app.o', 'type': 'normal'}"),
              std::string::npos);
    // A repeated LOAD with the same path is normal inside link groups and stays silent; a message
    // appears when the path differs.
    EXPECT_EQ(text.find("module already registered libc.a"), std::string::npos);
    EXPECT_NE(text.find("DEBUG|7: common - ['a_long_common_buffer_name_for_dma', '0x200', 'lib/libnet.a(net_core.o)']"),
              std::string::npos) << text;
    EXPECT_NE(text.find("DEBUG| found 3 common symbols\n"), std::string::npos);
    EXPECT_NE(text.find("DEBUG| found 2 memory descriptions\n"), std::string::npos);
    EXPECT_NE(text.find("DEBUG| found 7 modules  \n"), std::string::npos);
}

// ld writes a merged piece of strings with its size before the merge, even one dropped whole
// (written at the very address of the next entry, as libc's vfiprintf strings in a
// --gc-sections firmware): each module holds what lies up to the next entry or the section's
// end, and no *OTHER* row of negative bytes makes up for the difference.
TEST(MapFileSections, MergedStringPiecesHoldOnlyTheirBytes) {
    TempDir tmp;
    const std::string loads = "LOAD obj/a.o\nLOAD obj/b.o\nLOAD obj/c.o\n";
    const std::string body = " .rodata.str1.4\n"
                             "                0x08000000       0x35 obj/a.o\n"
                             " *fill*         0x08000035        0x3 \n"
                             " .rodata.str1.4\n"
                             "                0x08000038       0x2f obj/b.o\n"
                             " .rodata        0x08000038       0x20 obj/b.o\n"
                             " .rodata.cst8   0x08000058       0x10 obj/c.o\n";
    const auto path = tmp.write("merged.map", map_with_section(".rodata 0x08000000 0x60", body, "", loads));
    CapturedLogger log("test.map.merged");
    CReadAndParseGccMap map(path, false, false, &log.logger());
    EXPECT_EQ(map.modules().at("a.o")->rodata, 0x35);
    // Its string piece claims 0x2f bytes at 0x08000038, but the next entry starts at the same
    // address, so the piece holds 0 bytes and only the 0x20 of the plain ".rodata" remain.
    EXPECT_EQ(map.modules().at("b.o")->rodata, 0x20);  // its strings were all merged away
    // The last piece is bounded by the section's end: 0x08000060 - 0x08000058.
    EXPECT_EQ(map.modules().at("c.o")->rodata, 0x8);
    EXPECT_FALSE(map.ordered_modules().contains("*OTHER*"));
    std::int64_t total = 0;
    for (const auto& [name, m] : map.ordered_modules()) total += m->rodata;
    // The modules give 0x35 + 0x20 + 0x8 = 93 bytes and the *FILL* row the other 3, which makes 96
    // = 0x60.
    EXPECT_EQ(total, 0x60);
}

TEST(MapFileSections, TflmSourcesMergeIntoOneModule) {
    TempDir tmp;
    const std::string loads = "LOAD obj/Middlewares/tensorflow/a.o\n"
                              "LOAD obj/Middlewares/tensorflow/b.o\n"
                              "LOAD obj/app.o\n";
    const std::string body = " .text.fa       0x08000000       0x10 obj/Middlewares/tensorflow/a.o\n"
                             " .text.fb       0x08000010       0x20 obj/Middlewares/tensorflow/b.o\n"
                             " .text.main     0x08000030       0x30 obj/app.o\n";
    const auto path = tmp.write("tflm.map", map_with_section(".text 0x08000000 0x60", body, "", loads));
    struct Case {
        bool tflm;
        std::vector<std::string> names;
    };
    // Rows are sorted by falling size. Apart, app.o has 0x30 bytes, b.o 0x20 and a.o 0x10. Merged,
    // the two tensorflow objects have 0x10 + 0x20 = 0x30, the same as app.o, so the order of the
    // LOAD lines decides.
    for (const Case& c : {Case{true, {"tflite_micro.a", "app.o", "*FILL*", "*HEAP_STACK*"}},  // a tie keeps the LOAD order
                          Case{false, {"app.o", "b.o", "a.o", "*FILL*", "*HEAP_STACK*"}}}) {
        CapturedLogger log("test.map.tflm");
        CReadAndParseGccMap map(path, true, c.tflm, &log.logger());
        std::vector<std::string> names;
        for (const auto& [k, m] : map.ordered_modules()) names.push_back(k);
        EXPECT_EQ(names, c.names);
        if (c.tflm) {
            const MapModule& tf = *map.modules().at("tflite_micro.a");
            EXPECT_EQ(tf.type, "lib");
            // The merged module keeps the path of the object loaded last; the earlier one is found
            // only in the log message checked below.
            EXPECT_EQ(tf.full_path, "obj/Middlewares/tensorflow/b.o");
            EXPECT_EQ(tf.text, 0x30);
            EXPECT_EQ(tf.nb_syms, 2);
            EXPECT_NE(log.text().find("module already registered tflite_micro.a {'full_path': "
                                      "'obj/Middlewares/tensorflow/a.o', 'type': 'lib'}"),
                      std::string::npos);
        }
    }
}

TEST(MapFileSections, OutputSectionsAndMemoryUse) {

    TempDir tmp;
    CapturedLogger log("test.map.walk");
    // Written out by hand because it mixes headings that must be kept with ones that must not.
    // ".stack" has no size, ".extab" is followed by a pattern instead of an address, and ".far"
    // starts at 0x100000000, which needs 33 bits. None of the three may become a section, and the
    // input lines below a refused heading must not be added to the section before it.
    const std::string text =
        "Archive member included to satisfy reference by file (symbol)\n\n"
        "Discarded input sections\n\n"
        "Memory Configuration\n\n"
        "Name             Origin             Length             Attributes\n"
        "FLASH            0x00000000         0x00008000\n"
        "RAM              0x00008000         0x00004000\n\n"
        "Linker script and memory map\n\n"
        "                0x00001000                _Min_Heap_Size = 0x1000\n"   // module list further down
        "LOAD startup.o\n\n"
        ".vectors\n"
        "                0x00000000      0x1ac\n"
        " *(.vectors)\n"
        " .vectors       0x00000000      0x1ac startup.o\n"
        ".text           0x00000200      0x2f0\n"
        "GROUP(libc.a)\n"
        ".data           0x00008000       0x40 load address 0x000004f0\n"
        ".extab\n"
        " *(.extab*)\n"
        " .extab         0x00000500        0x4 startup.o\n"
        ".stack          0x00009000\n"
        ".far            0x100000000      0x10\n"
        " .far           0x100000000      0x10 startup.o\n"
        "OUTPUT(image elf32-littlearm)\n";
    const auto path = tmp.write("walk.map", text);
    CReadAndParseGccMap map(path, true, false, &log.logger());
    std::vector<std::string> secs;
    for (const auto& s : map.sections())
        secs.push_back(fmt::format("{} {} {} {} '{}'", s.name, s.addr, s.size, s.memory.value_or("None"), s.load_address));
    EXPECT_EQ(secs, (std::vector<std::string>{".vectors 0x00000000 428 FLASH ''", ".text 0x00000200 752 FLASH ''",
                                               ".data 0x00008000 64 RAM '0x000004f0'"}));
    // Initialised data takes room twice: 64 bytes in RAM, where it runs, and 64 in FLASH, since
    // its load address 0x4f0 lies there. FLASH therefore holds 428 + 752 + 64 = 1244 bytes.
    EXPECT_EQ(map.memories().at("FLASH").used, 428 + 752 + 64);
    EXPECT_EQ(map.memories().at("RAM").used, 64);
    EXPECT_EQ(map.sections()[0].symbols.size(), 1u);
    const std::string logged = log.text();
    // The numbers are lines of the text above, counted from 1: the GROUP line is the 21st,
    // ".extab" the 23rd and ".far" the 27th.
    for (const char* expected : {"DEBUG|13: -> no section is defined \"                0x00001000",
                                 "WARNING|21: line is invalid - GROUP(libc.a)",
                                 "DEBUG|23: sub-section \".extab\" has been skipped",
                                 "DEBUG|25: -> no section is defined \" .extab         0x00000500        0x4 startup.o\"",
                                 "WARNING|27: section .far is skipped: its address 0x100000000 is beyond 32 bits",
                                 "DEBUG|28: -> no section is defined", "DEBUG| found 3 sections  \n"})

        EXPECT_NE(logged.find(expected), std::string::npos) << expected << "\n" << logged;
    EXPECT_EQ(map.modules().size(), 1u);
}

// ------------------------------------------------------------------ failures

TEST(MapFileFailures, BrokenFilesEndWithAClearError) {
    TempDir tmp;
    const std::string good = read_text(kFixtures / "example.map");
    // Changes the first occurrence in a copy of the good map. If the fixture no longer holds
    // `from`, `std::string::replace` gets a position past the end and throws, so an outdated case
    // can't pass unnoticed.
    auto replace = [&](std::string from, std::string to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    struct Case {
        const char* name;
        std::string text;
        std::string message;  // part of the error text
    };
    // Each case breaks one thing, and the expected part names the line where reading stopped. The
    // binary text is built with an explicit length because it contains zero bytes, and its literal
    // is split since the E after \x7f would be read as another hexadecimal digit.
    const std::vector<Case> cases = {
        {"not a map", "Name Origin\nFLASH 0x0 0x10\n", "Expected first line not found"},
        // ld writes no archive, common or discarded block when they would be empty: a map may
        // start with its memories, and is then refused only for what is cut off.
        {"cut after the memory heading", "\nMemory Configuration\n\nName Origin\n", ":5: unexpected end of the map file"},
        {"empty", "", "Expected first line not found"},
        {"binary", std::string("\x7f" "ELF\x01\x01\x01\0\0\0", 10), "Expected first line not found"},
        {"cut in the memory table", good.substr(0, good.find("*default*")), ":15: unexpected end of the map file"},
        {"cut before the linker script", good.substr(0, good.find("Linker script")),
         "the \"Linker script and memory map\" section was not found"},
        {"cut inside the linker script", good.substr(0, good.find(".rodata.util")), "unexpected end of the map file"},
        {"no memory header", replace("Name             Origin", "Nom              Origine"), "Invalid syntax Nom"},
        {"bad size", replace("0x00040000", "0x4O000"), "example.map:13: invalid number \"0x4O000\""},
        {"missing length", replace("RAM              0x20000000         0x00010000         xrw", "RAM 0x20000000"),
         "example.map:14: malformed line, token 3 is missing"},
        {"bad section size", replace("0x08000000     0xafc8", "0x08000000     0xafcg"), ":22: invalid number"},
    };
    for (const auto& c : cases) {
        // Written under the fixture's own name because some messages are checked for
        // "example.map:" followed by the line.
        const auto path = tmp.write("example.map", c.text);
        try {
            CReadAndParseGccMap map(path);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
    try {
        CReadAndParseGccMap map((tmp.path() / "nothing.map").string());
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.message(), "Invalid filepath " + (tmp.path() / "nothing.map").string());
    }
    // The path of the directory itself: it exists, so the failure is a system error and not an
    // invalid path.
    EXPECT_THROW(CReadAndParseGccMap(tmp.path().string()), OSError);
    // The same name with two different files. Overwriting the first entry without a word would
    // give one of the files the wrong size.
    const std::string dup = map_with_section(".text 0x0 0x0", "", "a 0x4 x.o\na 0x4 y.o\n");
    try {
        CReadAndParseGccMap map(tmp.write("dup.map", dup));
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), "Common symbol already registered");
    }
}

// Cuts the map after each of its lines in turn, one file per cut. A cut map must end in an error
// of the program's own `Exception` type or parse in full; totals from half a map would look
// plausible and be wrong.
TEST(MapFileFailures, EveryTruncationFailsCleanlyOrParses) {
    TempDir tmp;
    const std::string good = read_text(kFixtures / "app_board.map");
    const auto stop = good.find("\nOUTPUT(");
    std::size_t pos = 0;
    int cuts = 0;
    while (pos < good.size()) {
        const auto nl = good.find('\n', pos);
        pos = nl == std::string::npos ? good.size() : nl + 1;
        // Every third file also loses the line end of its last line, so both kinds of ending are
        // tried.
        const auto path = tmp.write("cut.map", good.substr(0, pos - (cuts % 3 == 1 ? 1 : 0)));
        ++cuts;
        try {
            CReadAndParseGccMap map(path);
            // Only a file that holds the whole linker-script section parses.
            EXPECT_GT(pos, stop) << "cut at " << pos;
        } catch (const Exception& e) {
            // A cut just before the OUTPUT line has `pos` = `stop` + 1, which meets both bounds,
            // so either outcome passes there. From the end of that line on, a failure is no longer
            // accepted.
            EXPECT_LT(pos, stop + 12) << e.what();
        }
    }
    // Guards against an empty or shortened fixture, with which the loop would prove little.
    EXPECT_GT(cuts, 200);
}

// The parser works on a logger that belongs to the caller, so its level must be the same
// afterwards. This is checked after a good parse and after one that throws, because the second
// leaves by another way.
TEST(MapFileFailures, LevelOfTheChannelIsRestored) {
    CapturedLogger log("test.map.level", LogLevel::WARNING);
    CReadAndParseGccMap ok((kFixtures / "example.map").string(), false, false, &log.logger());
    EXPECT_EQ(log.logger().level(), LogLevel::WARNING);
    TempDir tmp;
    EXPECT_THROW(CReadAndParseGccMap(tmp.write("bad.map", "nothing\n"), false, false, &log.logger()), RuntimeError);
    EXPECT_EQ(log.logger().level(), LogLevel::WARNING);
    EXPECT_NE(log.text().find("ERROR|1: nothing"), std::string::npos);
}

// ------------------------------------------------------------------ tables

const char* const kSummaryGolden =
    " \n"
    " memory        size          org     used   usage (%) \n"
    " -----------------------------------------------------\n"
    " FLASH      262,144   0x08000000   52,360      19.97% \n"
    " RAM         65,536   0x20000000   21,504      32.81% \n"
    " -----------------------------------------------------\n"
    " \n"
    " section       size         addr   *fill*    diff   memory \n"
    " --------- -------- ------------ -------- ------- -------- \n"
    " .text       45,000   0x08000000       12       0    FLASH \n"
    " .rodata      6,160   0x0800afc8        0       0    FLASH \n"
    " .data        1,200   0x20000000        0       0      RAM \n"
    " .bss        16,200   0x200004b0        4       0      RAM \n"
    " .stack       4,104   0x200043f8        0   4,104      RAM \n"
    " --------- -------- ------------ -------- ------- -------- \n"
    " text=51160 data=1200 bss=20304 total=72664\n"
    " \n"
    " module             text   rodata    data      bss \n"
    " -------------- -------- -------- ------- -------- \n"
    " app.o            30,000    2,500     800    4,000 \n"
    " libutil.a         5,600      300     400    2,000 \n"
    " *FILL*               12        0       0        4 \n"
    " *HEAP_STACK*          0        0       0    4,104 \n"
    " *OTHER*           9,388    3,360       0   10,196 \n"
    " -------------- -------- -------- ------- -------- \n"
    " total            45,000    6,160   1,200   20,304 \n"
    " -------------- -------- -------- ------- -------- \n"
    " text=51160 data=1200 bss=20304\n";

// The figures must fit together across tables. Text is .text plus .rodata, 45,000 + 6,160 =
// 51,160. FLASH adds the initial values of .data, 1,200, which makes 52,360. *OTHER* is what no
// listed module explains: 45,000 - 30,000 - 5,600 - 12 = 9,388 bytes of text.
TEST(MapFileTables, SummaryReproducesTheExampleTables) {
    CapturedLogger log("test.map.summary");
    CReadAndParseGccMap map((kFixtures / "example.map").string(), false, false, &log.logger());
    // Drops the messages of the parse so that what follows is the table alone.
    log.clear();
    map.summary();
    EXPECT_EQ(log.info_text(), kSummaryGolden);
    // Every line is one info message.
    EXPECT_EQ(log.text().find("DEBUG|"), std::string::npos);
}

TEST(MapFileTables, QueryTablesAndSymbolTable) {
    CapturedLogger log("test.map.query");
    CReadAndParseGccMap map((kFixtures / "example.map").string(), false, false, &log.logger());
    log.clear();
    // Patterns ignore case, so "APP" finds app.o. The second argument is the number of blanks
    // before each line. The total covers just the rows shown, 30,000 + 5,600 = 35,600, and there
    // is no *OTHER* row.
    map.summary_modules(map.get_info_modules(PatternList{"APP", "libutil"}), 2);
    map.show_symbols_by_module(PatternList{"util"}, 0);
    map.show_symbols_by_module();  // no patterns: nothing
    EXPECT_EQ(log.info_text(),
              "  \n"
              "  filters = ['APP', 'libutil']\n"
              "  ----------- -------- -------- ------- ------- \n"
              "  module          text   rodata    data     bss \n"
              "  ----------- -------- -------- ------- ------- \n"
              "  app.o         30,000    2,500     800   4,000 \n"
              "  libutil.a      5,600      300     400   2,000 \n"
              "  ----------- -------- -------- ------- ------- \n"
              "  total         35,600    2,800   1,200   6,000 \n"
              "\n"
              "Symbol size - filters = ['util']\n"
              "-----------------------------------------\n"
              "module      section        symbol   size \n"
              "-----------------------------------------\n"
              "libutil.a   .text       util_init   5600 \n"
              "libutil.a   .rodata          util    300 \n"
              "libutil.a   .data            util    400 \n"
              "libutil.a   .bss             util   2000 \n");
    log.clear();
    // With no selection the 4 has no effect: the table comes out with one blank in front, just as
    // in the summary.
    map.summary_modules(std::nullopt, 4);  // the plain module table at indentation 1
    const std::string golden = kSummaryGolden;
    // Compared with the tail of the summary text, starting at the blank line above the module
    // table, so that both ways of printing it stay the same.
    EXPECT_EQ(log.info_text(), golden.substr(golden.find(" \n module")));
}

TEST(MapFileTables, EdgeTables) {
    TempDir tmp;
    CapturedLogger log("test.map.edge");
    // Each entry sits on an edge of the tables: a name wider than its column, a memory of size 0,
    // a section larger than its memory, one whose inputs exceed its own size, and one at the very
    // top address.
    const std::string text =
        "Archive member included to satisfy reference by file (symbol)\n\n"
        "Discarded input sections\n\n"
        "Memory Configuration\n\n"
        "Name             Origin             Length             Attributes\n"
        "SCRATCHPAD_MEMORY 0x10000000        0x320\n"
        "ZERO             0x30000000         0x0\n"
        "BIG              0x40000000         0x40000\n\n"
        "Linker script and memory map\n\n"
        "LOAD a.o\n\n"
        ".a              0x10000000        0x1\n"
        ".b              0x40000000    0x50000\n"
        " .b.x           0x40000000    0x50010 a.o\n"
        ".ARM            0x40050000      0x400\n"
        ".Heap           0x40050400        0x8\n"
        ".top            0xffffffff        0x4\n"
        "OUTPUT(x)\n";
    CReadAndParseGccMap map(tmp.write("edge.map", text), false, false, &log.logger());
    EXPECT_NE(log.text().find("WARNING|21: no memory holds section .top at 0xffffffff, its size is not counted"),
              std::string::npos) << log.text();
    log.clear();
    map._show_memories(0);
    map._show_sections(4);
    // 1 of 800 bytes is 0.125 % and prints as 0.12, and a memory of size 0 shows "n/a" since
    // nothing can be divided by it. For .b the difference is 0x50000 - 0x50010 = -16. BIG ends at
    // 0x40040000, so .ARM falls to *default*. No memory holds .top, yet its 4 bytes are in the bss
    // sum: 1 + 1,024 + 8 + 4 = 1,037.
    EXPECT_EQ(log.info_text(),
              "\n"
              "memory                   size          org      used   usage (%) \n"
              "-----------------------------------------------------------------\n"
              "SCRATCHPAD_MEMORY         800   0x10000000         1       0.12% \n"
              "ZERO                        0   0x30000000         0         n/a \n"
              "BIG                   262,144   0x40000000   327,680     125.00% \n"
              "-----------------------------------------------------------------\n"
              "    \n"
              "    section        size         addr   *fill*    diff              memory \n"
              "    --------- --------- ------------ -------- ------- ------------------- \n"
              "    .a                1   0x10000000        0       1   SCRATCHPAD_MEMORY \n"
              "    .b          327,680   0x40000000        0     -16                 BIG \n"
              "    .ARM          1,024   0x40050000        0   1,024           *default* \n"
              "    .Heap             8   0x40050400        0       8           *default* \n"
              "    .top              4   0xffffffff        0       4              (none) \n"
              "    --------- --------- ------------ -------- ------- ------------------- \n"
              "    text=327680 data=0 bss=1037 total=328717\n");

}

// ------------------------------------------------------------------ queries

TEST(MapFileQueries, PatternsSelectAndExclude) {
    TempDir tmp;
    std::string loads;
    for (const char* m : {"alpha.o", "ALPHA_data.o", "alphabet.a", "libalpha.a", "alpha_ops.a", "alpha_data_params.o"})
        loads += std::string("LOAD obj/") + m + "\n";
    std::string body;
    // Advances by 16 per module while the format string is filled in; the 16 is taken off again so
    // that the first function starts at 0x08000000. Six modules give the 0x60 bytes of the section
    // heading.
    int addr = 0;
    for (const char* m : {"alpha.o", "ALPHA_data.o", "alphabet.a", "libalpha.a", "alpha_ops.a", "alpha_data_params.o"})
        body += fmt::format(" .text.f{0}     0x{0:08x}        0x10 obj/{1}\n", 0x08000000 + (addr += 16) - 16, m);
    CReadAndParseGccMap map(tmp.write("q.map", map_with_section(".text 0x08000000 0x60", body, "", loads)));
    auto names = [](const MapModuleInfo& info) {
        std::vector<std::string> out;
        for (const auto& m : info.modules) out.push_back(m.name);
        return out;
    };
    using V = std::vector<std::string>;
    struct Case {
        std::optional<PatternList> filters;
        std::optional<PatternList> excludes;
        V expected;
    };
    // A pattern is a regular expression matched from the start of the name, ignoring case: "alpha"
    // doesn't find libalpha.a. Its dot stands for any character, so "alpha.o" also finds
    // alpha_ops.a. An empty list of filters selects nothing, while no list at all selects
    // everything, the *FILL* and *HEAP_STACK* rows included. Excludes are applied after the
    // filters.
    const std::vector<Case> cases = {
        {PatternList{"alpha"}, std::nullopt, V{"alpha.o", "ALPHA_data.o", "alphabet.a", "alpha_ops.a", "alpha_data_params.o"}},
        {PatternList{"alpha.o"}, std::nullopt, V{"alpha.o", "alpha_ops.a"}},
        {PatternList{regex_escape("alpha.o")}, std::nullopt, V{"alpha.o"}},
        {PatternList{"alpha"}, PatternList{"alpha_data"}, V{"alpha.o", "alphabet.a", "alpha_ops.a"}},
        {PatternList{"lib", "alphabet"}, PatternList{}, V{"alphabet.a", "libalpha.a"}},
        {PatternList{}, std::nullopt, V{}},
        {std::nullopt, PatternList{"alpha", "lib"}, V{"*FILL*", "*HEAP_STACK*"}},
    };
    for (const auto& c : cases) {
        const MapModuleInfo info = map.get_info_modules(c.filters, c.excludes);
        EXPECT_EQ(names(info), c.expected) << py_repr(c.filters);
        // The `all` totals cover the whole image whatever is selected: 6 * 16 = 96.
        EXPECT_EQ(info.all.text, 96);
        // Counts 16 bytes for each expected name that is a real module; names starting with a star
        // have no text here. Five matches make 80.
        EXPECT_EQ(info.filtered.text, static_cast<std::int64_t>(16 * std::count_if(c.expected.begin(), c.expected.end(),
                                                                                   [](auto& n) { return n[0] != '*'; })));
        EXPECT_EQ(info.filters, c.filters);
    }
    // A single string behaves like a list with one pattern, and an empty one selects nothing,
    // although as a regular expression it would match every name.
    const MapModuleInfo single = map.get_info_modules(std::string("libalpha"));
    EXPECT_EQ(names(single), V{"libalpha.a"});
    EXPECT_EQ(single.filters, PatternList{"libalpha"});
    EXPECT_EQ(single.modules[0].file_path, "obj/libalpha.a");
    EXPECT_TRUE(map.get_info_modules(std::string()).modules.empty());
    // A pattern that doesn't compile is reported as the program's own error type and not as the
    // one of `std::regex`.
    EXPECT_THROW(map.get_info_modules(PatternList{"alpha("}), ValueError);
}

// A map of `modules` objects with one function each.
std::string map_of_modules(int modules) {
    std::string loads, body;
    for (int i = 0; i < modules; ++i) {
        loads += fmt::format("LOAD obj/m{}.o\n", i);
        body += fmt::format(" .text.f{0}      0x{1:08x}        0x4 obj/m{0}.o\n", i, 0x08000000 + 4 * i);
    }
    return map_with_section(fmt::format(".text           0x08000000 0x{:x}", 4 * modules), body, "", loads);
}

// CPU seconds of the fastest of three parses.
double parse_seconds(const std::string& path) {
    double best = 1e9;
    for (int k = 0; k < 3; ++k) {
        const std::clock_t t0 = std::clock();
        CReadAndParseGccMap map(path);
        // Taken right after the constructor, so the lookup below isn't part of the measured time.
        best = std::min(best, static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC);
        EXPECT_EQ(map.ordered_modules().at("*FILL*")->text, 0);
    }
    return best;
}

TEST(MapFileQueries, ModuleTotalsGrowLinearly) {
    // Eight times the modules (and input sections): about eight times the work. A walk of every
    // input section per module grows sixty-four-fold.
    TempDir tmp;
    const int n = 4000;
    const auto small = tmp.write("small.map", map_of_modules(n));
    const auto big = tmp.write("big.map", map_of_modules(8 * n));
    // Checks first that the large map is read correctly, down to its last module, m31999.o; a fast
    // parse that loses modules would otherwise pass.
    CReadAndParseGccMap map(big);
    ASSERT_EQ(map.modules().size(), static_cast<std::size_t>(8 * n));
    EXPECT_EQ(map.modules().at("m31999.o")->text, 4);
    EXPECT_EQ(map.modules().at("m31999.o")->nb_syms, 1);
    // The small parse may be shorter than one clock tick and measure as 0, so the divisor has a
    // floor.
    const double ratio = parse_seconds(big) / std::max(parse_seconds(small), 1e-4);
    RecordProperty("ratio", std::to_string(ratio));
    // The limit lies between 8, the linear cost, and 64, the quadratic one, with room for noise on
    // the linear side.
    EXPECT_LT(ratio, 25.0) << "8x the modules cost " << ratio << "x the time";
}

// ------------------------------------------------------------------ sizes agree with the tool chain

struct Expected {
    std::map<std::string, std::map<std::string, std::int64_t>> sections;  // app -> section -> size
    // object -> nm class letter (upper case) -> bytes
    std::map<std::string, std::map<char, std::int64_t>> symbols;
};

// A line reads either "section app name size" or "symbol object letter size name"; lines that
// start otherwise are passed over.
Expected read_expected() {
    Expected e;
    std::ifstream in(kFixtures / "expected.txt");
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string kind;
        ls >> kind;
        if (kind == "section") {
            std::string app, name;
            std::int64_t size;
            ls >> app >> name >> size;
            e.sections[app][name] = size;
        } else if (kind == "symbol") {
            std::string obj, type, name;
            std::int64_t size;
            ls >> obj >> type >> size >> name;
            // nm writes local symbols in lower case and global ones in upper case. Both take room
            // in the image, so they are added up under one letter.
            e.symbols[obj][static_cast<char>(std::toupper(type[0]))] += size;
        }
    }
    return e;
}

TEST(MapFileToolchain, SectionAndModuleSizesAgreeWithSizeAndNm) {
    const Expected exp = read_expected();
    // A fixture that can't be read gives empty tables, with which the loop below would check
    // nothing and pass.
    ASSERT_EQ(exp.sections.size(), 2u);
    for (const auto& [app, sizes] : exp.sections) {
        const std::string path = (kFixtures / (app + ".map")).string();
        const std::string text = read_text(path);
        const auto stop = text.find("\nOUTPUT(");
        CReadAndParseGccMap map(path);
        std::map<std::string, std::int64_t> got;
        for (const auto& s : map.sections()) got[s.name] = s.size;
        for (const auto& [name, size] : sizes) {
            // The position given to `rfind` is the last place where a match may start, so this
            // finds headings in front of the OUTPUT line. A long name stands alone on its line,
            // hence the second form that ends in a line break.
            const bool listed_before_stop = text.rfind("\n" + name + " ", stop) != std::string::npos ||
                                            text.rfind("\n" + name + "\n", stop) != std::string::npos;
            if (listed_before_stop) {
                EXPECT_EQ(got[name], size) << app << " " << name;
            } else {
                // What the map lists after the OUTPUT line isn't read, so the size tool knows such
                // a section and the reader must not.
                EXPECT_FALSE(got.count(name)) << app << " " << name;
            }
        }
        // Sizes of the objects by kind: code, read-only data, data, zeroed data and common symbols.
        auto by_kind = [&](const std::vector<std::string>& objs, char kind) {
            std::int64_t sum = 0;
            for (const auto& o : objs) {
                const auto it = exp.symbols.find(o);
                if (it != exp.symbols.end() && it->second.count(kind)) sum += it->second.at(kind);
            }
            return sum;
        };
        // The reader's figures for a module, counting only the image's own sections.
        auto module_in = [&](const std::string& module, const std::string& std_section) {
            std::int64_t sum = 0;
            for (const auto& s : map.sections()) {
                // Leaves out the sections that nm's figures don't describe here, such as debug
                // information, which also name main.o as their file.
                if (s.name != ".text" && s.name != ".rodata" && s.name != ".data" && s.name != ".bss") continue;
                for (const auto& [k, sym] : s.symbols)
                    if (sym.module == module && _to_std_section(s.name, &sym) == std_section) sum += sym.size;
            }
            return sum;
        };
        // The reader sees an archive as one module while nm lists its objects one by one, so the
        // sizes of two objects are added for libutil.a.
        const std::vector<std::pair<std::string, std::vector<std::string>>> modules = {
            {"main.o", {"main.o"}}, {"libutil.a", {"obj_util_math.o", "obj_util_str.o"}}};
        for (const auto& [module, objs] : modules) {
            SCOPED_TRACE(app + " " + module);
            EXPECT_EQ(module_in(module, "text"), by_kind(objs, 'T'));
            EXPECT_EQ(module_in(module, "rodata"), by_kind(objs, 'R'));
            EXPECT_EQ(module_in(module, "data"), by_kind(objs, 'D'));
            // nm has a class of its own for common symbols, C, but the linker places them in .bss,
            // where the reader finds them.
            EXPECT_EQ(module_in(module, "bss"), by_kind(objs, 'B') + by_kind(objs, 'C'));
        }
        if (app == "app_board") {
            // Nothing after the discarded sections counts: the module totals are the image's.
            const auto& main = *map.modules().at("main.o");
            EXPECT_EQ(main.text, by_kind({"main.o"}, 'T'));
            EXPECT_EQ(main.bss, by_kind({"main.o"}, 'B') + by_kind({"main.o"}, 'C'));
            const auto& start = *map.modules().at("startup.o");
            EXPECT_EQ(start.text + start.rodata + start.data + start.bss, by_kind({"startup.o"}, 'T') + by_kind({"startup.o"}, 'R'));
            // The heap and stack reserve is assigned to no object, so it appears in its own row,
            // 0xc00 = 3072 bytes.
            EXPECT_EQ(map.ordered_modules().at("*HEAP_STACK*")->bss, 0xc00);
        }
    }
}

// ------------------------------------------------------------------ command line

struct RunResult {
    int status;
    std::string out, err;
};

// Calls the program's entry function in this process with two string streams, so that status,
// output and errors can be checked apart and without a shell.
RunResult run_cli(std::vector<std::string> args) {
    std::ostringstream out, err;
    const int status = map_reader_main(args, out, err);
    return {status, out.str(), err.str()};
}

bool ends_with_text(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The program in fixtures/map/src built with the cross tool chain in several ways (with and
// without -fcommon, garbage collection, debug information; the tool chain's own linker script
// and a board script): the reader's totals are arm-none-eabi-size's Berkeley figures. The maps
// are made afresh when the tool chain is installed; the committed ones are read in any case.
struct BuiltMap {
    std::string name;
    fs::path map;
    MapSizeTotals size;  // text, data, bss of the size tool (rodata 0)
};

std::vector<BuiltMap> read_built_maps(const fs::path& dir) {
    std::vector<BuiltMap> out;
    std::ifstream in(dir / "berkeley.txt");
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        BuiltMap m;
        ls >> m.name >> m.size.text >> m.size.data >> m.size.bss;
        // A blank line, or one without three numbers behind its name, leaves the stream failed and
        // is skipped.
        if (!ls) continue;
        m.map = dir / (m.name + ".map");
        out.push_back(m);
    }
    return out;
}

bool cross_tool_chain_installed() {
    // The shell returns 0 only if both tools are found; the compiler alone would build the maps
    // but give no figures to compare with.
    return std::system("command -v arm-none-eabi-gcc >/dev/null 2>&1 && command -v arm-none-eabi-size >/dev/null 2>&1") == 0;
}

// Shared by the committed and the freshly built maps. The figures are checked in three places: the
// totals computed from the sections, the closing lines of the printed tables, and the use of the
// memories.
void expect_berkeley_totals(const std::vector<BuiltMap>& maps) {
    // Without this a missing list of figures would give no maps and a loop that passes without a
    // check. The assertion leaves this helper, not the test that called it.
    ASSERT_EQ(maps.size(), 6u);
    for (const auto& m : maps) {
        SCOPED_TRACE(m.map.string());
        CReadAndParseGccMap map(m.map.string());
        EXPECT_EQ(berkeley_totals(map.sections()), m.size);
        // Both closing lines of the program's tables say the same.
        const RunResult r = run_cli({m.map.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(fmt::format(" text={} data={} bss={} total={}\n", m.size.text, m.size.data, m.size.bss,
                                         m.size.text + m.size.data + m.size.bss)),
                  std::string::npos)
            << r.out;
        // The line below the module table must be the very last one printed, and it has no total,
        // unlike the line below the section table.
        EXPECT_TRUE(ends_with_text(r.out, fmt::format("\n text={} data={} bss={}\n", m.size.text, m.size.data, m.size.bss)))
            << r.out;
        // Debug and attribute sections are listed but count nowhere, memories included.
        for (const auto& s : map.sections())
            if (s.name.rfind(".debug", 0) == 0 || s.name == ".comment" || s.name == ".ARM.attributes") {
                EXPECT_EQ(s.kind, SectionKind::not_allocated) << s.name;
                EXPECT_FALSE(s.memory.has_value()) << s.name;
            }
        std::int64_t used = 0;
        for (const auto& [name, mem] : map.memories()) used += mem.used;
        std::int64_t loaded = 0;  // initialised data counts in its load memory too
        for (const auto& s : map.sections())
            if (s.kind == SectionKind::data && !s.load_address.empty()) loaded += s.size;
        // Each loaded byte is counted once where it runs, and initialised data with a load address
        // once more where it is stored. A debug section counted by mistake would show here as a
        // surplus.
        EXPECT_EQ(used, m.size.text + m.size.data + m.size.bss + loaded);
    }
    // The optional blocks: missing from the plain builds, present where the options ask for them.
    auto has = [](const BuiltMap& m, const char* heading) {
        return read_text(m.map).find(std::string("\n") + heading) != std::string::npos;
    };
    for (const auto& m : maps) {
        SCOPED_TRACE(m.name);
        // The name of a build tells its options: "common" and "gc" stand for one each, "all" for
        // both.
        const bool common = m.name.find("common") != std::string::npos || m.name.find("all") != std::string::npos;
        const bool gc = m.name.find("gc") != std::string::npos || m.name.find("all") != std::string::npos;
        EXPECT_EQ(has(m, "Allocating common symbols"), common);
        EXPECT_EQ(has(m, "Discarded input sections"), gc);
    }
}

TEST(MapFileToolchain, CommittedMapsGiveTheSizeToolsTotals) {
    expect_berkeley_totals(read_built_maps(kFixtures / "built"));
}

TEST(MapFileToolchain, FreshlyBuiltMapsGiveTheSizeToolsTotals) {
    if (!cross_tool_chain_installed()) GTEST_SKIP() << "arm-none-eabi-gcc is not installed";
    TempDir tmp;
    // The script gets the target directory as its argument and leaves there the maps together with
    // the list of figures that `read_built_maps` expects.
    const std::string cmd = (kFixtures / "make_maps.sh").string() + " " + tmp.path().string() + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    expect_berkeley_totals(read_built_maps(tmp.path()));
}

TEST(MapFileToolchain, MapWithoutAnyOptionalBlockParses) {
    // ld leaves out the archive-member block too when no archive member is pulled in.
    TempDir tmp;
    const auto maps = read_built_maps(kFixtures / "built");
    ASSERT_FALSE(maps.empty());
    const std::string text = read_text(maps[0].map);
    // Drops everything in front of the memory table and keeps one blank line at the top. None of
    // the dropped blocks holds sizes that count, so the totals must be those of the complete map.
    const auto path = tmp.write("bare.map", "\n" + text.substr(text.find("Memory Configuration")));
    CReadAndParseGccMap map(path);
    EXPECT_EQ(berkeley_totals(map.sections()), maps[0].size);
}


TEST(MapFileCli, ExitStatusAndMessages) {
    TempDir tmp;
    const std::string example = (kFixtures / "example.map").string();
    const std::string notmap = tmp.write("notmap.map", "Name Origin Length\n");
    const std::string cut = tmp.write("cut.map", read_text(example).substr(0, 800));
    const std::string folder = (tmp.path() / "maps.map").string();
    // The folder has a name that ends like a map file, so it can't be turned away by its name
    // alone.
    std::filesystem::create_directories(folder);
    // The texts are parts that must occur in each stream, not the whole of it. Status 2 stands for
    // a wrong command line, 1 for a run that failed, 0 for success.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string in_out, in_err;
    };
    const std::vector<Case> cases = {
        {{"-h"}, 0, "Utility - Extract info from a GCC-map file v1.6", ""},
        {{}, 2, "", "error: the following arguments are required: FILE"},
        {{example, "-v", "3"}, 2, "", "argument --verbosity/-v: invalid choice: 3 (choose from 0, 1, 2)"},
        {{example, "-v", "x"}, 2, "", "invalid int value: 'x'"},
        {{example, "-m"}, 2, "", "argument -m/--module: expected one argument"},
        {{example, "--bogus"}, 2, "", "unrecognized arguments: --bogus"},
        {{example, example}, 2, "", "unrecognized arguments"},
        {{"missing.map"}, 1, "Parsing the file missing.map\n",
         "corvane-map: error: Invalid filepath missing.map: no such file\n"},
        // A folder is named as one, not with the system's error number.
        {{folder}, 1, "Parsing the file " + folder + "\n",
         "corvane-map: error: " + folder + " is a folder, not a map file\n"},
        {{notmap}, 1, "Options: tflm=no filters=none\n", "Expected first line not found\n"},
        {{cut}, 1, "", "unexpected end of the map file"},
        {{example, "-m", "app("}, 1, "", "Invalid module pattern 'app('"},
        {{example}, 0, " text=51160 data=1200 bss=20304\n", ""},
        {{example, "-v"}, 0, " text=51160 data=1200 bss=20304\n", ""},
        {{example, "--tflm", "-s"}, 0, "Options: tflm=yes filters=none\n", ""},
    };
    for (const auto& c : cases) {
        const RunResult r = run_cli(c.args);
        const std::string label = py_repr(c.args);
        EXPECT_EQ(r.status, c.status) << label << "\n" << r.err;
        EXPECT_NE(r.out.find(c.in_out), std::string::npos) << label << "\n" << r.out;
        EXPECT_NE(r.err.find(c.in_err), std::string::npos) << label << "\n" << r.err;
        if (c.status == 2) {
            // A mistake on the command line is answered with the usage text first and the error
            // after it.
            EXPECT_EQ(r.err.rfind("usage: corvane-map", 0), 0u) << label;
        }
        // A run that fails prints no table before its error.
        if (c.status != 0) {
            // "memory " is the heading of the first table. The module pattern 'app(' is the
            // telling case: the map itself is good, so the pattern has to be checked before
            // anything is printed.
            EXPECT_EQ(r.out.find("memory "), std::string::npos) << label << "\n" << r.out;
        }
    }
}

TEST(MapFileCli, OutputLevels) {
    const std::string example = (kFixtures / "example.map").string();
    // Both spellings of the option are used, and repeated options add up to one list in the order
    // given.
    const RunResult plain = run_cli({example, "-m", "app", "--module=libutil", "-s"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string golden = std::string("Parsing the file ") + example + " (modules ['app', 'libutil'])\n" +
                               "Options: tflm=no filters=['app', 'libutil']\n" + kSummaryGolden;
    // Compared at the start only, because -m and -s add the selected modules and the symbol table
    // after the summary.
    EXPECT_EQ(plain.out.substr(0, golden.size()), golden);
    EXPECT_NE(plain.out.find(" Symbol size - filters = ['app', 'libutil']\n"), std::string::npos);

    const RunResult quiet = run_cli({example, "-v", "0"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");

    const RunResult debug = run_cli({example, "--debug"});
    EXPECT_EQ(debug.status, 0);
    EXPECT_NE(debug.out.find("PARSE-MAP:DEBUG:"), std::string::npos);
    EXPECT_NE(debug.out.find(" - parsing \"Memory Configuration\" section... 10\n"), std::string::npos) << debug.out;
    // Warnings carry the channel, the level and the source line.
    TempDir tmp;
    std::string text = read_text(example);
    // The text replaced is 10 characters long, and the line count stays the same, so the bad line
    // keeps its number, 23.
    text.replace(text.find(" *(.text*)"), 10, "GROUP(libx.a)");
    const RunResult warned = run_cli({tmp.write("w.map", text), "-v", "0"});
    EXPECT_EQ(warned.status, 0);
    // The whole output has to match, so level 0 lets this one warning through and nothing else.
    EXPECT_TRUE(std::regex_match(warned.out, std::regex("PARSE-MAP:WARNING:[0-9]+ - 23: line is invalid - GROUP\\(libx.a\\)\n")))
        << warned.out;
    // Run twice in one process: each line once.

    const RunResult again = run_cli({example});
    // First and last occurrence are the same place. The runs above used the same logger in this
    // process, and handlers piling up would repeat the line.
    EXPECT_EQ(again.out.find("Options:"), again.out.rfind("Options:"));
}

// Runs the real executable through the shell, which also covers what the calls in this process
// leave out: its own `main` and the status the system sees.
TEST(MapFileCli, InstalledProgramRuns) {
    const fs::path program = fs::path(CORVANE_BINARY_DIR) / "corvane-map";
    if (!fs::exists(program)) GTEST_SKIP() << "corvane-map not built";
    const std::string cmd = program.string() + " " + (kFixtures / "example.map").string() + " > /dev/null 2>&1";
    EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 0);
    EXPECT_EQ(WEXITSTATUS(std::system((program.string() + " -v 9 > /dev/null 2>&1").c_str())), 2);
    EXPECT_EQ(WEXITSTATUS(std::system((program.string() + " /nonexistent.map > /dev/null 2>&1").c_str())), 1);
}

TEST(MapFileCli, LostOutputIsAFailure) {
    const fs::path program = fs::path(CORVANE_BINARY_DIR) / "corvane-map";
    if (!fs::exists(program)) GTEST_SKIP() << "corvane-map not built";
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir tmp;
    const fs::path err = tmp.path() / "err.txt";
    // Every write to /dev/full fails for lack of space, often not before the buffer is flushed at
    // the end. The help text is short enough to sit in the buffer until then, so both a short and
    // a longer output are tried.
    for (const std::string& args : {std::string("--help"), (kFixtures / "example.map").string()}) {
        const std::string cmd = program.string() + " " + args + " > /dev/full 2> " + err.string();
        const int status = std::system(cmd.c_str());
        // A process killed by a signal has no exit status, so this must hold before the status is
        // read.
        ASSERT_TRUE(WIFEXITED(status)) << cmd;
        EXPECT_EQ(WEXITSTATUS(status), 1) << cmd;
        EXPECT_EQ(read_text(err), "corvane-map: error: the output could not be written\n") << cmd;
    }
    // In a process: a stream that fails.
    std::ostringstream bad;
    // The stream has failed before the first write, so everything sent to it is dropped without an
    // exception. The program has to look at the state of the stream to notice.
    bad.setstate(std::ios::badbit);
    std::ostringstream err_text;
    EXPECT_EQ(map_reader_main({(kFixtures / "example.map").string()}, bad, err_text), 1);
    EXPECT_EQ(err_text.str(), "corvane-map: error: the output could not be written\n");
}

}  // namespace
}  // namespace corvane::mapfile
