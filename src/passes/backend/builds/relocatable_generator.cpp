/*
 * Builds a neural network's generated C code and the run-time library into one
 * position-independent ARM image that a loader can place at an address of its choice. build()
 * writes an entry source and a linker script into the workspace, compiles each source and links
 * them at address 0; post_process() takes the ELF path it returns, extracts the load region and
 * the relocations, and joins them into the final file. The script's header words are the contract
 * between the steps: the link fills them in, compose_relocatable_image() checks them and adds the
 * relocation count, and post_process() reads sizes from them for its report. A tool that fails
 * leaves its reason in reason_ and gives an empty result, while a malformed image or address
 * throws.
 */
#include "passes/backend/builds/relocatable_generator.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "utilities/streamed_file.hpp"
#include "passes/backend/builds/workspace_paths.hpp"
#include "utilities/build_tools.hpp"
#include "core/logging.hpp"
#include "utilities/subprocess.hpp"

namespace corvane {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Must equal the first LONG of the linker script. Stored low byte first, it puts the characters C,
// V, R, L at the start of the image.
constexpr std::uint32_t kMagic = 0x4C525643u;  // "CVRL"
// Counts the LONG entries of the script's .header section: 8 words, 32 bytes. A word added there
// changes this too.
constexpr std::size_t kHeaderWords = 8;
// R_ARM_RELATIVE of the ARM ELF ABI, found in the low byte of a relocation's info word.
constexpr std::uint32_t kArmRelative = 23;

// Reads a little-endian word whatever the host's byte order, from the highest byte down: 20 01 00
// 00 gives 0x120. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into
// the upper bits. There is no bounds check, so the caller makes sure that offset + 4 is within the
// string.
std::uint32_t word_at(const std::string& bytes, std::size_t offset) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(k)]);
    return v;
}

// The inverse of word_at(). It overwrites four bytes that must already exist and does not grow the
// string, so a caller that appends first adds four zero bytes.
void put_word(std::string& bytes, std::size_t offset, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) bytes[offset + static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xffu);
}

// Binary mode matters: a text-mode read could alter bytes on some hosts, and the sizes are later
// compared with the header.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw OSError("cannot read " + p.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A value that is missing, null or not a string becomes an empty string, so an option of the wrong
// type does not throw here.
std::string relocatable_generator_text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Lays the image out from address 0: the header, code and read-only data, the GOT, the data (the
// load region), then the bss and the dynamic sections that only the generator reads.
// The weight tables of a split image go to a section that is neither loaded nor cleared: the
// application hands the weights to init, which rebinds every weight tensor to them.
std::string linker_script(const std::string& weights_object) {
    // By default the constants share .text with the code. For a split image the weights object is
    // excluded from that pattern and gets a section of its own. The leading * in both patterns
    // matches the folder in front of the object's name, since the link is given full workspace
    // paths.
    std::string rodata = "*(.rodata*)";
    std::string weights;
    if (!weights_object.empty()) {
        rodata = "*(EXCLUDE_FILE(*" + weights_object + ") .rodata*)";
        weights = "    .corvane_weights (NOLOAD) : { *" + weights_object + "(.rodata*) }\n";
    }
    // Linked at 0, a symbol's address is also its offset in the image, so __load_end is the size
    // of the load region. The header comes first so that it sits at offset 0. Its words are magic,
    // 1, load size (byte 8), bss size (byte 12), GOT offset (byte 16), entry offset (byte 20), and
    // two zeros, the first of which (byte 24) later receives the relocation count. ENTRY also
    // gives --gc-sections the root from which it decides what to keep.
    return R"(/* Relocatable model image: linked at 0, moved by its loader. */
ENTRY(corvane_img_entry)
SECTIONS
{
    . = 0;
    .header :
    {
        LONG(0x4C525643)
        LONG(1)
        LONG(__load_end)
        LONG(__bss_end - __bss_start)
        LONG(_GLOBAL_OFFSET_TABLE_)
        LONG(corvane_img_entry)
        LONG(0)
        LONG(0)
    }
    .text : { *(.text*) )" + rodata + R"( . = ALIGN(8); }
    .got : { *(.got.plt) *(.got) . = ALIGN(8); }
    .data : { *(.data*) . = ALIGN(8); __load_end = .; }
    .bss : { __bss_start = .; *(.bss*) *(COMMON) . = ALIGN(8); __bss_end = .; }
)" + weights + R"(    .rel.dyn : { *(.rel.dyn) *(.rel.*) }
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.interp) *(.comment) }
}
)";
}
// Produces a single C function through which the application reaches the whole network, chosen by
// `op`, with pointers passed as 32-bit integers. Op 0 creates the network and comes before those
// that use its handle; op 6 only records the weights' address and size, so it must precede op 1,
// which hands them to init. Ops 0 and 1 return 0 on success and 1 on failure. The handles are
// statics, so a loaded image holds one network. Doubled braces are fmt's escape for literal ones,
// and {0} is the name, which must be usable in a C identifier.
std::string entry_source(const std::string& name) {
    return fmt::format(R"(/* Entry of the relocatable image of the network "{0}". Generated file. */
#include <stdint.h>
#include "{0}.h"

static ai_handle corvane_img_net = AI_HANDLE_NULL;
static ai_handle corvane_img_weights = AI_HANDLE_NULL;
static ai_size corvane_img_weights_size = 0;

unsigned int corvane_img_entry(unsigned int op, unsigned int a, unsigned int b, unsigned int c)
{{
    switch (op) {{
    case 0: return {0}_create(&corvane_img_net).type == AI_ERROR_NONE ? 0u : 1u;
    case 1:
        return {0}_init(corvane_img_net, (const ai_handle*)(uintptr_t)a, (const ai_size*)(uintptr_t)b,
                        (ai_u16)c, corvane_img_weights, corvane_img_weights_size) ? 0u : 1u;
    case 2: return (unsigned int)(uintptr_t){0}_inputs(corvane_img_net, (ai_u16*)(uintptr_t)a);
    case 3: return (unsigned int)(uintptr_t){0}_outputs(corvane_img_net, (ai_u16*)(uintptr_t)a);
    case 4:
        return (unsigned int){0}_run(corvane_img_net, (const ai_buffer*)(uintptr_t)a, (ai_buffer*)(uintptr_t)b);
    case 5: {0}_destroy(corvane_img_net); corvane_img_net = AI_HANDLE_NULL; return 0u;
    case 6:
        corvane_img_weights = (ai_handle)(uintptr_t)a;
        corvane_img_weights_size = (ai_size)b;
        return 0u;
    default: return 0xFFFFFFFFu;
    }}
}}
)",
                       name);
}

}  // namespace

// Writes the image as a C array that includes the header post_process() writes beside it; the
// length in both comes from the same image. The text goes out in pieces, so a large image is never
// held whole as text.
void write_relocatable_image_c(std::ostream& out, const std::string& name, std::string_view bytes) {
    out << fmt::format(
        "/* Relocatable image of the network \"{0}\" ({1} bytes). Generated file. */\n"
        "#include \"{0}_img_rel.h\"\n\nconst unsigned char {0}_img_rel[{1}] __attribute__((aligned(8))) = {{",
        name, bytes.size());
    // Rows of 16 bytes, formatted into a bounded buffer: the text is about six times the image.
    static constexpr char hex[] = "0123456789abcdef";
    // One byte adds at most 10 characters (a row start of 7, two digits, a comma). Flushing once
    // 16 or fewer are left below 64 KiB therefore keeps the buffer within its reservation, even
    // with the closing text.
    std::string buffer;
    buffer.reserve(std::size_t{64} << 10);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // A new row starts at indices 0, 16, 32 and so on; a byte 0x4C in mid-row becomes "
        // 0x4c,", with the comma left off after the last byte.
        buffer += i % 16 == 0 ? "\n    0x" : " 0x";
        buffer += hex[b >> 4];
        buffer += hex[b & 15];
        if (i + 1 < bytes.size()) buffer += ',';
        if (buffer.size() >= (std::size_t{64} << 10) - 16) {
            out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            buffer.clear();
        }
    }
    buffer += "\n};\n";
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
}

// Takes from the application's build options only what the image must share with it: the compiler
// and the flags that set the core, FPU and float ABI. The image is called directly by the
// application, so a different float ABI would break the calls. The object test comes first because
// json's value() throws on anything else; then the defaults of RelocToolchain stay.
RelocToolchain RelocToolchain::for_target(const json& build_options) {
    RelocToolchain tc;
    if (build_options.is_object()) {
        tc.compiler = relocatable_generator_text_of(build_options.value("compiler", json("arm-none-eabi-gcc")));
        for (const auto& w : gu::split_posix_words(relocatable_generator_text_of(build_options.value("c_flags", json(""))))) {
            // From "-mcpu=cortex-m7 -O3 -mfloat-abi=hard" the first and last words are kept and
            // -O3 is dropped; build() sets its own optimisation.
            if (w.rfind("-mcpu=", 0) == 0 || w.rfind("-mfpu=", 0) == 0 || w.rfind("-mfloat-abi=", 0) == 0)
                tc.core_flags.push_back(w);
        }
    }
    tc.core_flags.push_back("-mthumb");
    // The run-time sources beside the installed library; a program run from its source tree
    // takes them from there.
    const fs::path installed = workspace::runtime_folder() / "src";
    // The source tree is used only if the installed folder is missing and a tree is known. With
    // neither, the installed path stays, and build() names it in its failure reason. The
    // error_code overload makes an unreadable path count as missing instead of throwing.
    const auto tree = gu::source_tree_root();
    std::error_code ec;
    tc.rt_src_dir = fs::is_directory(installed, ec) || !tree ? installed : *tree / "runtime" / "src";
    tc.rt_inc_dir = tc.rt_src_dir.parent_path() / "include";
    return tc;
}

RelocatableGenerator::RelocatableGenerator(Logger* logger, json options, RelocToolchain toolchain)
    : logger_(logger), options_(std::move(options)), tc_(std::move(toolchain)) {
    // A run-time library folder of the user's ("src" and "include" below it) replaces the
    // installation's sources.
    if (const json root = options_.value("root_lib_dir", json()); root.is_string() && !root.get<std::string>().empty()) {
        // Overrides what for_target() chose, and both folders change together so that sources and
        // headers come from the same library.
        tc_.rt_src_dir = fs::path(root.get<std::string>()) / "src";
        tc_.rt_inc_dir = fs::path(root.get<std::string>()) / "include";
    }
    // Only a number above 0 counts as verbosity; a JSON true is not a number and does not switch
    // it on. The debug option does so on its own.
    const json verbosity = options_.value("verbosity", json(0));
    verbose_ = (verbosity.is_number() && verbosity.get<double>() > 0) || option_truthy(options_.value("debug", json(false)));
}

// Runs one tool and turns a non-zero status into false, with a one-line cause in reason_ for the
// caller and the tool's full output in the log. The logger may be null, in which case only reason_
// tells what happened.
bool RelocatableGenerator::run(const std::vector<std::string>& argv, const std::string& what) {
    if (verbose_ && logger_) logger_->info("   run: " + format_command_line(argv));
    const auto [code, lines] = gu::run_shell_cmd(argv, logger_);
    if (code == 0) return true;
    reason_ = what + " failed (status " + std::to_string(code) + ")";
    if (logger_) {
        logger_->info(" -> " + what + " failed (status " + std::to_string(code) + ")");
        for (const auto& l : lines) logger_->info("    " + l);
    }
    return false;
}

// Returns the path of the linked ELF, or an empty string with reason_ set when a tool or the
// run-time sources are missing or a command fails. The compiler and source checks run before
// anything is written to the workspace.
std::string RelocatableGenerator::build(const std::vector<std::string>& c_files) {
    // Split: weights given, but kept out of the image (the application passes them to init).
    const bool split =
        option_truthy(options_.value("no_weights", json(false))) && !options_.value("weights", json()).is_null();
    if (!gu::which(tc_.compiler)) {
        reason_ = "compiler \"" + tc_.compiler + "\" is not in the PATH";
        if (logger_) logger_->info(" -> " + reason_);
        return "";
    }
    std::error_code ec;
    if (!fs::is_directory(tc_.rt_src_dir, ec) || gu::sorted_glob((tc_.rt_src_dir / "*.c").string()).empty()) {
        reason_ = "no run-time library sources in " + tc_.rt_src_dir.string();
        if (logger_) logger_->info(" -> " + reason_);
        return "";
    }
    // From here on the workspace is written to. The name becomes part of file names and of C
    // identifiers in the entry source.
    const std::string name = relocatable_generator_text_of(options_["name"]);
    const fs::path ws = relocatable_generator_text_of(options_["ws_dir"]);
    const fs::path entry = ws / (name + "_img_entry.c");
    gu::write_file_atomically(entry, entry_source(name));
    std::vector<std::string> sources = c_files;
    sources.push_back(entry.string());
    for (const auto& p : gu::sorted_glob((tc_.rt_src_dir / "*.c").string())) sources.push_back(p.string());
    // Names are made for the whole list at once and stay parallel to `sources`: objects[i] belongs
    // to sources[i]. As c_files come first in that list, the same index also serves for them in
    // the search below.
    const std::vector<std::string> objects = CAppBuilder::object_names(sources);
    std::string weights_object;
    if (split) {
        // The weights are recognised by file name alone, whatever the folder. Without that file
        // there is nothing to keep out of the image, so a split build throws instead of producing
        // an image that still holds its weights.
        for (std::size_t i = 0; i < c_files.size(); ++i)
            if (fs::path(c_files[i]).filename() == name + "_data_params.c") weights_object = objects[i];
        if (weights_object.empty())
            throw NotImplementedError("relocatable image with split weights but no " + name + "_data_params.c");
    }
    const fs::path script = ws / (name + "_img.ld");
    gu::write_file_atomically(script, linker_script(weights_object));
    std::vector<std::string> obj_paths;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        std::vector<std::string> argv = {tc_.compiler};
        argv.insert(argv.end(), tc_.core_flags.begin(), tc_.core_flags.end());
        // These flags make the code movable: data is reached through the GOT, whose base register
        // the code expects to be set already, and is not assumed to lie at a fixed distance from
        // the code. The per-function and per-object sections let the link drop what the entry does
        // not reach. With contraction off, a multiply and an add are not fused, which would change
        // the rounding.
        for (const char* f : {"-std=c99", "-O2", "-ffunction-sections", "-fdata-sections", "-fpic",
                              "-msingle-pic-base", "-mno-pic-data-is-text-relative", "-ffp-contract=off"})
            argv.push_back(f);
        for (const auto& d : {relocatable_generator_text_of(options_["inc_dir"]), relocatable_generator_text_of(options_["src_dir"]), tc_.rt_inc_dir.string(),
                              tc_.rt_src_dir.string()})
            if (!d.empty()) argv.push_back("-I" + d);
        const std::string obj = (ws / objects[i]).string();
        argv.insert(argv.end(), {"-c", sources[i], "-o", obj});
        // The first source that fails ends the build; run() has already recorded which one.
        if (!run(argv, "compiling " + sources[i])) return "";
        obj_paths.push_back(obj);
    }
    const fs::path elf = ws / (name + "_img.elf");
    std::vector<std::string> argv = {tc_.compiler};
    argv.insert(argv.end(), tc_.core_flags.begin(), tc_.core_flags.end());
    // -pie makes the linker emit the relocations the image is built from. The script places
    // constants in .text, and those that hold pointers need relocating too, which -z notext
    // permits. No start files are linked, since the application calls the entry itself.
    for (const char* f : {"-nostartfiles", "-pie", "-Wl,--no-dynamic-linker", "-Wl,--gc-sections", "-Wl,-z,notext"})
        argv.push_back(f);
    // -Xlinker passes the option whole: "-Wl," would split a workspace path at its commas.
    argv.insert(argv.end(), {"-T", script.string(), "-Xlinker", "-Map=" + (ws / (name + "_img.map")).string()});
    argv.insert(argv.end(), obj_paths.begin(), obj_paths.end());
    // The libraries follow the objects because the linker searches an archive for symbols still
    // undefined at that point; libgcc comes last to serve the other two as well.
    argv.insert(argv.end(), {"-lm", "-lc", "-lgcc", "-o", elf.string()});
    if (!run(argv, "linking " + elf.string())) return "";
    return elf.string();
}

// Converts bytes to Intel HEX text with data records of up to 16 bytes. An image may end exactly
// at 4 GiB: 16 bytes at 0xFFFFFFF0 pass, 17 do not. Empty input gives just the end record.
std::string intel_hex(const std::string& bytes, std::uint64_t base) {
    if (base + bytes.size() > (std::uint64_t{1} << 32))
        throw RelocCompilationError(fmt::format("the image of {} bytes does not fit below 4 GiB from 0x{:x}", bytes.size(), base));
    std::string out;
    // The last byte makes all bytes of a record sum to 0 modulo 256. For upper half 0x0810 the
    // bytes 02 00 00 04 08 10 sum to 0x1E, so the record is :020000040810E2. The outer mask turns
    // 0x100 into 00 when the sum is already a multiple of 256.
    auto record = [&](std::uint32_t type, std::uint32_t addr16, const unsigned char* data, std::size_t n) {
        unsigned sum = static_cast<unsigned>(n) + (addr16 >> 8) + (addr16 & 0xffu) + type;
        out += fmt::format(":{:02X}{:04X}{:02X}", n, addr16, type);
        for (std::size_t i = 0; i < n; ++i) {
            out += fmt::format("{:02X}", data[i]);
            sum += data[i];
        }
        out += fmt::format("{:02X}\n", (0x100u - (sum & 0xffu)) & 0xffu);
    };
    std::uint64_t upper = 0;  // what a reader assumes before any address record
    std::size_t k = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    while (k < bytes.size()) {
        const std::uint64_t addr = base + k;
        // Data records carry 16 address bits, so a type 4 record supplies the upper half whenever
        // it changes. An image that lies below 64 KiB needs none.
        if ((addr >> 16) != upper) {
            upper = addr >> 16;
            const unsigned char ext[2] = {static_cast<unsigned char>(upper >> 8), static_cast<unsigned char>(upper & 0xffu)};
            record(4, 0, ext, 2);
        }
        // A record must not cross a 64 KiB boundary, as its 16-bit address would wrap. From
        // 0x0800FFF8 the first record holds 8 bytes, then a new upper half 0x0801 is written
        // before the rest.
        const std::size_t to_boundary = static_cast<std::size_t>(0x10000u - (addr & 0xffffu));
        const std::size_t n = std::min({std::size_t{16}, bytes.size() - k, to_boundary});
        record(0, static_cast<std::uint32_t>(addr & 0xffffu), data + k, n);
        k += n;
    }
    out += ":00000001FF\n";
    return out;
}

// Accepts decimal, or hexadecimal after 0x or 0X, and throws on anything else, including signs,
// spaces, an empty text and a bare "0x". A leading zero does not mean octal: "010" is 10.
std::uint32_t parse_address(const std::string& text) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    std::uint64_t v = 0;
    bool ok = !digits.empty() && digits.size() <= 16;
    for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) ok = false;
        if (!ok) break;
        v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
        // Checked after each digit, so v is at most 0xFFFFFFFF before the next multiplication and
        // the 64-bit sum cannot overflow. "4294967296" fails on its last digit.
        if (v > 0xffffffffull) ok = false;
    }
    if (!ok) throw RelocCompilationError("Invalid weights address: '" + text + "' (a 32-bit address, e.g. 0x08100000)");
    return static_cast<std::uint32_t>(v);
}

// Joins the load region and a compact relocation table into the final image. The header is checked
// first, since the later reads and the patch rely on it. With a load region of 4096 bytes and two
// relocations (16 bytes of ELF entries) the result is 4104 bytes: the table keeps one 4-byte
// offset for each 8-byte entry. `load` is a copy, so the caller's string keeps its zero count.
std::string compose_relocatable_image(std::string load, const std::string& rel_dyn) {
    if (load.size() < kHeaderWords * 4 || word_at(load, 0) != kMagic)
        throw RelocCompilationError("relocatable image without its header");
    // The loader finds the table right after the load region by this word, so the extracted bytes
    // must have exactly the length the linker computed.
    if (word_at(load, 8) != load.size())
        throw RelocCompilationError(fmt::format("relocatable image: load region of {} bytes, header says {}",
                                                load.size(), word_at(load, 8)));
    if (rel_dyn.size() % 8 != 0) throw RelocCompilationError("relocatable image: truncated relocation table");
    std::string table;
    for (std::size_t i = 0; i < rel_dyn.size(); i += 8) {
        // An ELF REL entry is an offset and an info word; the value to adjust is already stored at
        // the offset, so the offset is all the table needs.
        const std::uint32_t offset = word_at(rel_dyn, i), info = word_at(rel_dyn, i + 4);
        // Only a base-relative word can be moved by adding the load address.
        if ((info & 0xffu) != kArmRelative)
            throw RelocCompilationError(fmt::format("relocatable image: relocation of type {} at 0x{:x}", info & 0xffu, offset));
        if (offset % 4 != 0 || offset + 4 > load.size())
            throw RelocCompilationError(fmt::format("relocatable image: relocation at 0x{:x} outside the load region", offset));
        table.append(4, '\0');
        put_word(table, table.size() - 4, offset);
    }
    // Byte 24 is header word 6, which the script left at 0.
    put_word(load, 24, static_cast<std::uint32_t>(rel_dyn.size() / 8));
    return load + table;
}

std::string relocatable_image_c_file(const std::string& name) { return name + "_img_rel.c"; }

// Turns the ELF from build() into the deliverable files and a result with the report, the memory
// footprint and the list of files. Returns a null json when an extraction fails, with reason_ set
// by run().
json RelocatableGenerator::post_process(const std::string& elf_file) {
    const std::string name = relocatable_generator_text_of(options_["name"]);
    const fs::path ws = relocatable_generator_text_of(options_["ws_dir"]);
    const fs::path out = relocatable_generator_text_of(options_["out_dir"]);
    // Only the ending changes, so a prefix or folder is kept: arm-none-eabi-gcc becomes
    // arm-none-eabi-objcopy.
    std::string objcopy = tc_.compiler;
    if (objcopy.size() >= 3 && objcopy.compare(objcopy.size() - 3, 3, "gcc") == 0)
        objcopy.replace(objcopy.size() - 3, 3, "objcopy");
    const fs::path load_bin = ws / (name + "_img_load.bin"), rel_bin = ws / (name + "_img_rel_dyn.bin");
    // The four sections are those up to __load_end, so file offsets equal link addresses. The bss
    // and a split image's weights are left out. The second extraction does not run if the first
    // fails.
    if (!run({objcopy, "-O", "binary", "-j", ".header", "-j", ".text", "-j", ".got", "-j", ".data", elf_file,
              load_bin.string()},
             "extracting the load region") ||
        !run({objcopy, "-O", "binary", "-j", ".rel.dyn", elf_file, rel_bin.string()}, "extracting the relocations"))
        return json();
    const std::string load = slurp(load_bin);
    std::error_code ec;
    // No file is taken as no relocations, which gives an image with a count of 0 and no table.
    const std::string rel = fs::exists(rel_bin, ec) ? slurp(rel_bin) : std::string();
    const std::string image = compose_relocatable_image(load, rel);
    // Read after compose_relocatable_image(), which throws if the header is too short to hold
    // these words.
    const std::uint32_t bss = word_at(load, 12), got = word_at(load, 16);
    const std::size_t n_rel = rel.size() / 8;

    json files = json::array();
    // The output folder is first touched here, once the image has passed its checks.
    gu::create_directory(out);
    const fs::path image_file = out / (name + "_img_rel.bin");
    gu::write_file_atomically(image_file, image);
    files.push_back(image_file.string());
    if (option_truthy(options_.value("gen_c_files", json(false)))) {
        const fs::path h = out / (name + "_img_rel.h"), c = out / relocatable_image_c_file(name);
        gu::write_file_atomically(h, fmt::format("/* Relocatable image of the network \"{0}\". Generated file. */\n"
                                                 "#ifndef {0}_IMG_REL_H\n#define {0}_IMG_REL_H\n"
                                                 "extern const unsigned char {0}_img_rel[{1}];\n#endif\n",
                                                 name, image.size()));
        gu::write_file_atomically(c, [&](std::ostream& s) { write_relocatable_image_c(s, name, image); });
        files.push_back(c.string());
        files.push_back(h.string());
    }
    // With a weights address, the image is also written as Intel HEX placed there, for a
    // programmer to flash where the application's loader finds it.
    fs::path hex_file;
    // A text address goes through parse_address(), an unsigned number straight to intel_hex().
    // With no address, or an empty text, hex_file stays empty, and the report leaves out its line.
    if (const json& addr = options_.value("hex_addr", json()); addr.is_string() && !addr.get<std::string>().empty()) {
        const std::uint32_t base = parse_address(addr.get<std::string>());
        hex_file = out / (name + "_img_rel.hex");
        gu::write_file_atomically(hex_file, intel_hex(image, base));
        files.push_back(hex_file.string());
    } else if (addr.is_number_unsigned()) {
        hex_file = out / (name + "_img_rel.hex");
        gu::write_file_atomically(hex_file, intel_hex(image, addr.get<std::uint64_t>()));
        files.push_back(hex_file.string());
    }
    std::string report;
    report += fmt::format("image file      : {}\n", image_file.string());
    if (!hex_file.empty()) report += fmt::format(" Intel HEX file  : {} (at {})\n", hex_file.string(), options_["hex_addr"].is_string() ? options_["hex_addr"].get<std::string>() : options_["hex_addr"].dump());
    report += fmt::format(" load region     : {} bytes (code, read-only data, GOT at 0x{:x}, data)\n", load.size(), got);
    report += fmt::format(" bss             : {} bytes\n", bss);
    report += fmt::format(" relocations     : {} words\n", n_rel);
    report += fmt::format(" image size      : {} bytes\n", image.size());
    // Flash holds the whole image with its table; RAM is counted as the load region plus bss,
    // without the table. With 4096 bytes of load region, two relocations and 512 of bss that is
    // 4104 and 4608.
    json mf = json::object();
    mf["kernel_flash"] = static_cast<std::int64_t>(image.size());
    mf["kernel_ram"] = static_cast<std::int64_t>(load.size() + bss);
    json result = json::object();
    result["report"] = report;
    result["memory_footprint"] = mf;
    result["gen_files"] = files;
    return result;
}

// The caller owns the generator. build_options only shape the toolchain; a root_lib_dir in
// `options` still replaces the run-time folders afterwards, in the constructor.
std::unique_ptr<RelocatableImageGenerator> make_relocatable_generator(Logger* logger, const json& options,
                                                                      const json& build_options) {
    return std::make_unique<RelocatableGenerator>(logger, options, RelocToolchain::for_target(build_options));
}

}  // namespace corvane
