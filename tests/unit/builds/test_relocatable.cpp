// The relocatable build: the option words and flags the pass hands on (with a recording
// generator), and a real image of network_tester built with the cross tool chain, installed at
// two addresses by the loader on the emulated board, giving the model's expected output.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

#include "irs/targets/ai_device_info.hpp"
#include "core/exceptions.hpp"
#include "irs/targets/installation_info.hpp"
#include "irs/report/report.hpp"
#include "passes/backend/builds/relocatable_generator.hpp"
#include "passes/backend/builds/relocatable_object_builder.hpp"
#include "passes/backend/c_writers/network_c_writers.hpp"
#include "unit/c_writers/c_conf_from_tflite.hpp"
#include "unit/c_writers/c_writers_fixture.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/files.hpp"
#include "utilities/build_tools.hpp"
#include "utilities/streamed_file.hpp"
#include "utilities/subprocess.hpp"

namespace corvane {
namespace unity_test_relocatable {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::CWriterRun;
using testing_support::message_of;

const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);

// Generator that builds nothing: it stores the C files the pass hands over and returns canned
// answers. Its pointers lead into the RelocRun that made it, so it must not be used after that
// object is gone.
struct Recording : RelocatableImageGenerator {
    json* options;
    std::vector<std::string>* files;
    std::string elf;
    json result;
    // `files` is written through unchecked, so it has to be set before the pass calls this. The
    // returned `elf` is the whole verdict on the build: an empty string means that no image was
    // made.
    std::string build(const std::vector<std::string>& c_files) override {
        *files = c_files;
        return elf;
    }
    // The path is ignored; the pass gets the report text, footprint and file list chosen by the
    // test.
    json post_process(const std::string&) override { return result; }
};

// A writer run whose pass gets the Recording generator in place of the real one. Tests may change
// `elf` or `result` up to the call of exec(), because the maker copies them when the pass asks for
// a generator.
struct RelocRun : CWriterRun {
    std::shared_ptr<InstallationInfo> installation = std::make_shared<InstallationInfo>();
    json seen;
    std::vector<std::string> files;
    std::string elf = "img.elf";
    // The pass puts "report" into the generation report and adds the "gen_files" names to the
    // generated files, which the report test looks for.
    json result = {{"report", "layout text"}, {"memory_footprint", {{"kernel_flash", 10}}}, {"gen_files", {"a.bin", "b.c"}}};

    explicit RelocRun(const std::string& target = "pelmof4") {
        context().set_device_info(std::make_shared<AIDeviceInfo>(target, *installation));
        context().set_option("general.name", "net");
        // The maker is static, shared by every pass in the process, and it captures `this`. The
        // destructor therefore has to reset it, or a later test would call into a destroyed
        // object.
        RelocatableObjectBuilder::set_generator_maker([this](Logger*, const json& o, const json&) {
            // A copy of the options, so they can still be examined after exec() has returned.
            seen = o;
            auto g = std::make_unique<Recording>();
            g->options = &seen;
            g->files = &files;
            g->elf = elf;
            g->result = result;
            return g;
        });
    }
    ~RelocRun() { RelocatableObjectBuilder::set_generator_maker(nullptr); }
    // Sets the option, initializes the pass and tells whether it would run. A discarded JSON value
    // means "leave the option as it is", whereas null is really stored, as one way of switching
    // the pass off.
    bool decide(RelocatableObjectBuilder& pass, const json& option) {
        if (!option.is_discarded()) context().set_option("generate.relocatable", option);
        pass.initialize(ir);
        return pass.has_to_be_executed();
    }
};

TEST(Relocatable, RunsForTheMicrocontrollerFamilyWithATrueOption) {
    struct Case {
        const char* target;
        json option;
        bool runs;
    };
    // The rows separate the two conditions: null and "" stop the pass on a supported target, and
    // "brisca4" stops it although the option is "default".
    const Case cases[] = {{"pelmof4", "default", true}, {"pelmof4", "split", true},      {"pelmof4", nullptr, false},
                          {"pelmof4", "", false},       {"brisca4", "default", false}, {"pelmof4", json::value_t::discarded, true}};
    for (const Case& c : cases) {
        RelocRun run(c.target);
        // For the discarded row the option is set here, and decide() then leaves it untouched.
        if (c.option.is_discarded()) run.context().set_option("generate.relocatable", "default");
        RelocatableObjectBuilder pass;
        EXPECT_EQ(run.decide(pass, c.option), c.runs) << c.target << " " << c.option.dump();
    }
}

TEST(Relocatable, OptionWordsAndTheirErrors) {
    struct Case {
        json option;
        bool binary;
        std::string error;  // empty: runs
    };
    // The option is cut at commas and each word is compared without regard to case but with its
    // blanks: "Gen-C-Files" passes, while " split" after the comma is refused. "split" also needs
    // generate.binary to be true, and the True/False in that message are the split and binary
    // values in this order.
    const Case cases[] = {
        {"gen-c-files,bogus", false,
         "E101(RelocCompilationError): Invalid relocatable generation option: 'bogus' (valid options are: gen-c-files,split)"},
        {"Gen-C-Files, split", true,
         "E101(RelocCompilationError): Invalid relocatable generation option: ' split' (valid options are: gen-c-files,split)"},
        {"split", false, "E101(RelocCompilationError): reloc: split/binary options are not coherent True/False"},
        {"DEFAULT,gen-c-files", false, ""},
        {"default,split", true, ""},
    };
    for (const Case& c : cases) {
        RelocRun run;
        run.context().set_option("generate.binary", c.binary);
        RelocatableObjectBuilder pass;
        ASSERT_TRUE(run.decide(pass, c.option));
        // Both ways out are checked against the same field: a row that should fail but runs is
        // caught by the comparison with "" in the try block, and a row that should run but throws
        // is caught by the comparison in the handler.
        try {
            EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);
            EXPECT_EQ(c.error, "") << c.option.dump();
        } catch (const RelocCompilationError& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.option.dump();
        }
    }
}

TEST(Relocatable, GeneratorOptionsBuildFolderAndReport) {
    RelocRun run;
    const fs::path ws = run.out / "ws";
    fs::create_directories(ws / "net_reloc_build");
    // An object left by an earlier build; exec() has to empty the folder and keep the folder
    // itself, or stale objects could mix with new ones.
    std::ofstream(ws / "net_reloc_build" / "old.o") << "x";
    // Ten bytes here against three in the weights buffer below: the f_params_size of 10 expected
    // later shows that the size is taken from this file and not from the buffer.
    std::ofstream(run.out / "net_data.bin") << "0123456789";
    run.context().set_option("general.verbosity", 3);
    run.context().set_option("generate.binary", true);
    run.solution().get_weights().push_back({{"buffer_data", json::binary({1, 2, 3})}});
    run.report().append_generated_file((run.out / "net.c").string());
    // The header is listed among the generated files too, but only net.c may reach the generator
    // as a source.
    run.report().append_generated_file((run.out / "net.h").string());
    RelocatableObjectBuilder pass;
    ASSERT_TRUE(run.decide(pass, "default,split"));
    EXPECT_EQ(pass.exec(), AIPassOutcome::SUCCESS);
    EXPECT_FALSE(fs::exists(ws / "net_reloc_build" / "old.o"));
    EXPECT_TRUE(fs::is_directory(ws / "net_reloc_build"));
    std::vector<std::string> keys;
    for (auto it = run.seen.begin(); it != run.seen.end(); ++it) keys.push_back(it.key());
    // The JSON type keeps insertion order, so this compares the order of the options as well as
    // their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "hex_addr", "inc_dir", "src_dir", "ws_dir", "out_dir", "series",
                                              "root_lib_dir", "weights", "no_weights", "verbosity", "gen_c_files",
                                              "debug", "f_params_size"}));
    // general.verbosity was set to 3, and the generator gets 2.
    EXPECT_EQ(run.seen["verbosity"], 2);
    // Follows from the word "split": the weights stay out of the image. With no "gen-c-files"
    // among the words, gen_c_files is false.
    EXPECT_EQ(run.seen["no_weights"], true);
    EXPECT_EQ(run.seen["gen_c_files"], false);
    EXPECT_EQ(run.seen["f_params_size"], 10);
    EXPECT_EQ(run.seen["series"], "pelmof4");
    EXPECT_EQ(run.files, std::vector<std::string>{(run.out / "net.c").string()});
    const std::string text = run.report().generation_report();
    // The title is followed by a line of 80 dashes and then by the generator's own "report" text,
    // unchanged.
    EXPECT_NE(text.find(" \n \n Runtime Loadable Model - Memory Layout (series=\"pelmof4\") \n " + std::string(80, '-') +
                        "\n layout text"),
              std::string::npos)
        << text;
    const auto& gen = run.report().generated_files();
    // The generator's files come last and in its own order, after the two appended above, so
    // stepping back two from the end stays inside the list.
    EXPECT_EQ(std::vector<std::string>(gen.end() - 2, gen.end()), (std::vector<std::string>{"a.bin", "b.c"}));
}

// Each block makes its own run, so that the options and folders of one refusal do not reach the
// next.
TEST(Relocatable, RefusalsLeaveTheFoldersAlone) {
    {
        RelocRun run;
        // Two weight buffers are refused before the build folder is made, which the check on the
        // folder below confirms.
        run.solution().get_weights() = json::array({{{"buffer_data", json::binary({1})}}, {{"buffer_data", json::binary({2})}}});
        RelocatableObjectBuilder pass;
        ASSERT_TRUE(run.decide(pass, "default"));
        EXPECT_EQ(message_of<RelocCompilationError>([&] { pass.exec(); }), "Multiple weight buffers is not supported");
        EXPECT_FALSE(fs::exists(run.out / "ws" / "net_reloc_build"));
    }
    {
        RelocRun run;
        // The network's name becomes part of the build folder's name, so one that climbs out of
        // the workspace must be refused and not resolved.
        run.context().set_option("general.name", "../../x");
        RelocatableObjectBuilder pass;
        ASSERT_TRUE(run.decide(pass, "default"));
        EXPECT_THROW(pass.exec(), ValueError);
    }
    {
        // A build folder that is a link out of the workspace is not emptied.
        RelocRun run;
        // A second run serves only as a folder outside the first run's workspace, holding a file
        // whose survival can be checked.
        testing_support::CWriterRun other;
        std::ofstream(other.out / "keep.txt") << "keep";
        fs::create_directories(run.out / "ws");
        fs::create_directory_symlink(other.out, run.out / "ws" / "net_reloc_build");
        RelocatableObjectBuilder pass;
        ASSERT_TRUE(run.decide(pass, "default"));
        EXPECT_THROW(pass.exec(), OSError);
        EXPECT_TRUE(fs::exists(other.out / "keep.txt"));
    }
    {
        // Nothing built: an error, not a run that ends well without the image it was asked for.
        RelocRun run;
        // Makes the recording generator return no image path. The pass must then throw before it
        // writes any layout into the report.
        run.elf = "";
        RelocatableObjectBuilder pass;
        ASSERT_TRUE(run.decide(pass, "default"));
        EXPECT_EQ(message_of<RelocCompilationError>([&] { pass.exec(); }),
                  "the relocatable image was not built: the generator produced nothing");
        EXPECT_EQ(run.report().generation_report().find("Runtime Loadable"), std::string::npos);
    }
    {
        // The real generator without the cross compiler says so.
        RelocRun run;
        // Takes away the recording maker that the RelocRun constructor has just installed, so that
        // the pass creates its real generator.
        RelocatableObjectBuilder::set_generator_maker(nullptr);
        // PATH belongs to the whole process, so it is saved here and put back before anything is
        // asserted. ASSERT_TRUE leaves the test at once, which is why the result of decide() is
        // kept in `runs` and looked at only after PATH is restored.
        const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (run.out / "nothing").string().c_str(), 1);
        RelocatableObjectBuilder pass;
        const bool runs = run.decide(pass, "default");
        const std::string text = message_of<RelocCompilationError>([&] { pass.exec(); });
        ::setenv("PATH", old_path.c_str(), 1);
        ASSERT_TRUE(runs);
        EXPECT_EQ(text, "the relocatable image was not built: compiler \"arm-none-eabi-gcc\" is not in the PATH");
    }
}

// Composes an image from a hand-made load region and relocation table, first with an entry that is
// accepted, then with a wrong type, then with a place outside the region.
TEST(Relocatable, TheImageRefusesRelocationsItCannotMove) {
    std::string load(32, '\0');
    // Stores a 32-bit value lowest byte first, the byte order of the little-endian ARM target,
    // whatever the host's own order is.
    const auto put = [&](std::string& s, std::size_t at, std::uint32_t v) {
        for (int k = 0; k < 4; ++k) s[at + k] = char((v >> (8 * k)) & 0xff);
    };
    put(load, 0, 0x4C525643u);
    put(load, 4, 1);
    // The word at offset 8 holds 32, the size of the load region itself.
    put(load, 8, 32);
    // One ELF REL entry of two words: the place to patch, then the info word whose low byte is the
    // relocation type. Type 23 is R_ARM_RELATIVE, which only needs the load address added, so the
    // image can be moved without a symbol table.
    std::string rel(8, '\0');
    put(rel, 0, 8);
    put(rel, 4, 23);
    const std::string image = compose_relocatable_image(load, rel);
    // 32 bytes of load region plus one 4-byte word for the single relocation.
    EXPECT_EQ(image.size(), 36u);
    EXPECT_EQ(image[24], 1);  // one relocation recorded in the header
    put(rel, 4, 2);           // R_ARM_ABS32 against a symbol
    EXPECT_EQ(message_of<RelocCompilationError>([&] { compose_relocatable_image(load, rel); }),
              "relocatable image: relocation of type 2 at 0x8");
    put(rel, 4, 23);
    // Offset 30 lies inside the 32 bytes, but the word to patch would cover bytes 30 to 33. The
    // check must therefore look at the end of the word and not only at its start. The type is put
    // back to 23 first, so that only the place is wrong.
    put(rel, 0, 30);
    EXPECT_EQ(message_of<RelocCompilationError>([&] { compose_relocatable_image(load, rel); }),
              "relocatable image: relocation at 0x1e outside the load region");
}

// Picks the results out of the board's console text. The line of 8 characters after LOADED-AT is
// an address, the lines between BEGIN-RESULTS and END-RESULTS are pairs of hex digits, and
// everything else is skipped. Each BEGIN-RESULTS opens a new block, so the blocks and addresses
// come out in the order of the loads.
std::vector<std::vector<std::uint8_t>> result_blocks(const std::string& text, std::vector<std::string>* addresses) {
    std::vector<std::vector<std::uint8_t>> blocks;
    std::istringstream in(text);
    std::string line;
    // Points to the open block inside `blocks`, or is null between blocks. Growing the vector may
    // move its elements, which does no harm because the pointer is set anew by that same
    // emplace_back.
    std::vector<std::uint8_t>* cur = nullptr;
    bool want_addr = false;
    while (std::getline(in, line)) {
        if (line == "LOADED-AT") {
            // The next line of 8 characters is turned round in pairs: "00000120" becomes
            // "20010000".
            want_addr = true;
        } else if (want_addr && line.size() == 8) {
            // The address as the board wrote its bytes: little-endian.
            addresses->push_back(line.substr(6, 2) + line.substr(4, 2) + line.substr(2, 2) + line.substr(0, 2));
            want_addr = false;
        }
        else if (line == "BEGIN-RESULTS") cur = &blocks.emplace_back();
        else if (line == "END-RESULTS") cur = nullptr;
        else if (cur)
            for (size_t i = 0; i + 1 < line.size(); i += 2) cur->push_back(std::uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
    return blocks;
}

// Intel HEX of an image, against the cross tool chain's own converter of the same bytes (its
// start-address record left aside: an image has no entry of its own at the flash address). The
// placements are those of flash and RAM (above 1 MiB, where the converter uses linear addresses too).
TEST(Relocatable, IntelHexEqualsTheToolChainsAtEveryPlacement) {
    if (!gu::which("arm-none-eabi-objcopy")) GTEST_SKIP() << "no arm-none-eabi-objcopy";
    const fs::path dir = fs::temp_directory_path() / fmt::format("corvane_ihex_{}", ::getpid());
    fs::create_directories(dir);
    // The placements aim at the 64 KiB limit of a record's 16-bit address: 0x0800FFF8 reaches it
    // after 8 bytes and 0x2000FFFF after a single one. 0x0801FFF0 meets it at a full row of 16.
    // The 16 bytes at 0xFFFFFFF0 end exactly at 4 GiB, the last placement that fits.
    struct Case {
        std::uint64_t base;
        size_t size;
    } cases[] = {{0x0, 70}, {0x08100000, 256}, {0x0800FFF8, 70}, {0x2000FFFF, 33}, {0x0801FFF0, 0x100}, {0xFFFFFFF0, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("0x{:x} + {}", c.base, c.size));
        std::string bytes(c.size, '\0');
        // The pattern repeats only after 251 bytes, out of step with rows of 16, so a row that is
        // swapped or written twice changes the text.
        for (size_t k = 0; k < c.size; ++k) bytes[k] = static_cast<char>((k * 131 + 7) % 251);
        std::ofstream(dir / "img.bin", std::ios::binary) << bytes;
        const auto r = run_process({"arm-none-eabi-objcopy", "-I", "binary", "-O", "ihex",
                                    fmt::format("--change-addresses=0x{:x}", c.base), (dir / "img.bin").string(),
                                    (dir / "img.hex").string()});
        ASSERT_TRUE(r.ok()) << r.stderr_data;
        std::string reference;
        // A record is a colon, two digits of length, four of address and two of type, so the type
        // starts at column 7. Type 05 is the start address that is left out.
        for (const auto& line : split_output_lines(testing_support::slurp(dir / "img.hex")))
            if (line.substr(7, 2) != "05") reference += line + "\n";
        EXPECT_EQ(intel_hex(bytes, c.base), reference);
    }
    fs::remove_all(dir);
    // One byte more than the last placement above: 0xFFFFFFF0 + 17 is 0x100000001, past the 32-bit
    // range.
    EXPECT_EQ(message_of<RelocCompilationError>([] { intel_hex(std::string(17, 'x'), 0xFFFFFFF0); }),
              "the image of 17 bytes does not fit below 4 GiB from 0xfffffff0");
    // The prefix may be 0x or 0X, and without one the digits are decimal.
    EXPECT_EQ(parse_address("0x08100000"), 0x08100000u);
    EXPECT_EQ(parse_address("0XFFFFFFFF"), 0xFFFFFFFFu);
    EXPECT_EQ(parse_address("4096"), 4096u);
    // The refused texts cover an empty string, a prefix without digits, a value of 33 bits, hex
    // digits without the prefix, a stray letter at the end and a sign.
    for (const char* bad : {"", "0x", "0x100000000", "12ab", "0x1g", "-4"})
        EXPECT_EQ(message_of<RelocCompilationError>([&] { parse_address(bad); }),
                  std::string("Invalid weights address: '") + bad + "' (a 32-bit address, e.g. 0x08100000)");
}

// A run-time library folder given by the user replaces the installation's sources; one without
// sources stops the build with a reason, before anything is compiled.
// The image's C file is written as it is formatted: the text is byte for byte the array a
// plain formatting gives (rows of 16, no comma after the last byte), across the writer's buffer.
TEST(Relocatable, TheImagesCArrayIsEveryByteSixteenToARow) {
    // The sizes stand for no row at all, a single byte, one full row, a full row plus one byte,
    // and a text of several hundred KiB.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{17}, std::size_t{70001}}) {
        SCOPED_TRACE(n);
        std::string image(n, '\0');
        // The first byte is 7, so the text must show it as 0x07 with its leading zero. As 131 is
        // odd, every 256 bytes in a row hold each byte value once.
        for (std::size_t i = 0; i < n; ++i) image[i] = static_cast<char>((i * 131 + 7) & 0xff);
        std::string expected = fmt::format(
            "/* Relocatable image of the network \"net\" ({} bytes). Generated file. */\n"
            "#include \"net_img_rel.h\"\n\nconst unsigned char net_img_rel[{}] __attribute__((aligned(8))) = {{",
            n, n);
        // A row break comes before bytes 0, 16, 32 and so on, a blank before the others. For 17
        // bytes the 16th still has its comma, and the 17th stands alone on the second row without
        // one.
        for (std::size_t i = 0; i < n; ++i)
            expected += fmt::format("{}0x{:02x}{}", i % 16 == 0 ? "\n    " : " ", static_cast<unsigned char>(image[i]),
                                    i + 1 < n ? "," : "");
        expected += "\n};\n";
        std::ostringstream out;
        write_relocatable_image_c(out, "net", image);
        EXPECT_EQ(out.str(), expected);
    }
}

// A write that fails inside the image's C file (a file size limit, as on a full disk) names the
// file and its reason and leaves neither it nor a temporary; so does a failing formatter.
TEST(Relocatable, AFailedWriteOfTheImagesCFileLeavesNothing) {
    const testing_support::TempDir scratch;
    const fs::path c = scratch.path() / relocatable_image_c_file("net");
    const std::string image(std::size_t{1} << 20, '\x5a');  // about 6 MiB of text
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal
    // Starts from the old limits and lowers only the soft one. The hard limit stays as it was,
    // which lets the process raise the soft limit again afterwards.
    rlimit small = old;
    // 1 MiB, far less than the text, so the write fails after a good part of the file has already
    // been written.
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    // The error is only stored here, because the limit and the signal setting hold for the whole
    // process and must be put back before the checks run and print.
    try {
        gu::write_file_atomically(c, [&](std::ostream& s) { write_relocatable_image_c(s, "net", image); });
    } catch (const OSError& e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    const std::string expected = "cannot write " + c.string() + ": ";
    EXPECT_NE(message.find(expected), std::string::npos) << message;
    // The message has to go on after the colon; naming the file alone is not enough.
    EXPECT_GT(message.size(), message.find(expected) + expected.size()) << "no reason: " << message;
    // The folder held nothing before, so an empty one means that neither the C file nor a
    // temporary remains. The path after << is evaluated only when the check fails, when there is
    // an entry to show.
    EXPECT_TRUE(fs::is_empty(scratch.path())) << fs::directory_iterator(scratch.path())->path();

    // Here the formatter fails and not the disk: its own exception type must come through, and the
    // part already written must be gone.
    EXPECT_THROW(gu::write_file_atomically(c, [](std::ostream& s) {
                     s << "half";
                     throw ValueError("stopped");
                 }),
                 ValueError);
    EXPECT_TRUE(fs::is_empty(scratch.path())) << fs::directory_iterator(scratch.path())->path();
}

TEST(Relocatable, AUserLibraryFolderWithoutSourcesIsTheReason) {
    if (!gu::which("arm-none-eabi-gcc")) GTEST_SKIP() << "no arm-none-eabi-gcc";
    const fs::path dir = fs::temp_directory_path() / fmt::format("corvane_rootlib_{}", ::getpid());
    fs::create_directories(dir / "ws");
    // The "lib" folder is named but never created, so its "src" has no sources to offer.
    const json options = {{"name", "net"}, {"ws_dir", (dir / "ws").string()}, {"root_lib_dir", (dir / "lib").string()}};
    RelocatableGenerator gen(nullptr, options, RelocToolchain{});
    // This generator does not throw when it cannot build: it returns an empty path and keeps the
    // reason for failure_reason(). The empty workspace then shows that no object was compiled.
    EXPECT_EQ(gen.build({}), "");
    EXPECT_EQ(gen.failure_reason(), "no run-time library sources in " + (dir / "lib" / "src").string());
    EXPECT_TRUE(fs::is_empty(dir / "ws"));
    fs::remove_all(dir);
}

TEST(Relocatable, NetworkTesterImageRunsAtTwoAddressesOnTheBoard) {
    const fs::path dir = kModels / "tflite" / "tflite-micro" / "network_tester";
    if (!fs::exists(dir / "network_model.tflite")) GTEST_SKIP() << "no shared model in " << dir;
    if (!gu::which("arm-none-eabi-gcc") || !gu::which("qemu-system-arm")) GTEST_SKIP() << "no cross tool chain or qemu";
    const tflmin::Model model = tflmin::Model::load((dir / "network_model.tflite").string());
    cconf_fixture::FromTflite from(model, "net");
    ASSERT_EQ(from.build(), "");
    // Makes sure the pass uses the real generator and tool chain, whatever maker was set before.
    RelocatableObjectBuilder::set_generator_maker(nullptr);
    const std::string input = testing_support::slurp(dir / "input_data.bin");
    const std::string expected = testing_support::slurp(dir / "expected_output_data.bin");
    // Indexed by `split`: element 0 is the size with the weights inside, element 1 the size
    // without them.
    std::uintmax_t image_size[2] = {0, 0};
    // The weights in the image, then split: kept by the application and given to init.
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "weights in the image");
        CWriterRun run;
        auto installation = std::make_shared<InstallationInfo>();
        run.context().set_device_info(std::make_shared<AIDeviceInfo>("pelmof4", *installation));
        run.context().set_option("general.name", "net");
        run.context().set_option("generate.relocatable", split ? "gen-c-files,split" : "gen-c-files");
        // Has to go along with `split`, since the pass refuses the word "split" while
        // generate.binary is false.
        run.context().set_option("generate.binary", split);
        // The whole image is also asked as Intel HEX at a flash address, with the build's commands logged.
        if (!split) run.context().set_option("generate.weights_address", "0x08100000");
        run.context().set_option("general.verbosity", 2);
        const json conf = from.conf();
        run.solution().get_c_config() = conf;
        run.solution().get_weights().push_back({{"buffer_data", json::binary(from.weights())}});
        // The sources must be written and listed in the report before exec(), because the pass
        // takes the C files to compile from that list.
        for (const auto& f : NetworkCWriter::write(conf, run.out, run.out)) run.report().append_generated_file(f);
        for (const auto& f : WeightsCWriter::write(conf, run.out, run.out)) run.report().append_generated_file(f);
        RelocatableObjectBuilder pass;
        pass.initialize(run.ir);
        ASSERT_TRUE(pass.has_to_be_executed());
        ASSERT_EQ(pass.exec(), AIPassOutcome::SUCCESS) << run.console.text();
        ASSERT_TRUE(fs::exists(run.out / "net_img_rel.c"));
        image_size[split] = fs::file_size(run.out / "net_img_rel.bin");
        // Only the whole image was given a flash address, so only that run may leave a .hex file.
        EXPECT_EQ(fs::exists(run.out / "net_img_rel.hex"), !split);
        if (!split) {
            // Compared with intel_hex() of the .bin file, the function that the placement test
            // above holds against the tool chain's converter.
            EXPECT_EQ(testing_support::slurp(run.out / "net_img_rel.hex"),
                      intel_hex(testing_support::slurp(run.out / "net_img_rel.bin"), 0x08100000));
            const auto& gen = run.report().generated_files();
            EXPECT_NE(std::find(gen.begin(), gen.end(), (run.out / "net_img_rel.hex").string()), gen.end());
            EXPECT_NE(run.report().generation_report().find("Intel HEX file  : " + (run.out / "net_img_rel.hex").string() +
                                                            " (at 0x08100000)"),
                      std::string::npos);
        }
        EXPECT_NE(run.console.text().find("   run: arm-none-eabi-gcc"), std::string::npos) << run.console.text();
        const std::string& layout = run.report().generation_report();
        EXPECT_NE(layout.find("Runtime Loadable Model - Memory Layout (series=\"pelmof4\")"), std::string::npos);
        std::cout << "[ image   ] " << (split ? "split " : "whole ") << layout.substr(layout.find("image file")) << "\n";

        // The firmware: pools of the planned sizes and network_tester's own input.
        std::vector<std::int64_t> pools;
        for (const auto& b : conf["activations"]["buffers"]) pools.push_back(b["pool_size"].get<std::int64_t>());
        // Starting at 8 keeps the pool at one 8-byte word or more, even if the plan has no pools
        // or only empty ones.
        std::int64_t biggest = 8;
        for (auto p : pools) biggest = std::max(biggest, p);
        std::ostringstream params;
        // The area is given in 8-byte words: 256 KiB make 32768 of them. The pool size is rounded
        // up in the same unit, so 20 bytes give (20 + 7) / 8 = 3 words.
        params << "#define RELOC_AREA_WORDS " << (256 * 1024 / 8) << "\n#define RELOC_N_POOLS " << pools.size()
               << "\n#define RELOC_POOL_WORDS " << (biggest + 7) / 8 << "\n#define RELOC_OUTPUT_BYTES " << expected.size()
               << "\n#define RELOC_POOL_SIZES {";
        for (size_t i = 0; i < pools.size(); ++i) params << (i ? ", " : "") << pools[i];
        params << "}\nstatic const signed char reloc_input[" << input.size() << "] __attribute__((aligned(8))) = {";
        // The cast to int prints a number and not a character, and going through signed char keeps
        // the value in the array's range: byte 0xFF is written as -1.
        for (size_t i = 0; i < input.size(); ++i) params << (i ? "," : "") << int(static_cast<signed char>(input[i]));
        params << "};\n";
        // The weights go into the firmware only for the split image; the whole one carries its own
        // copy. They are written unsigned, to match the type of their array.
        if (split) {
            const auto& w = from.weights();
            params << "#define RELOC_WEIGHTS_BYTES " << w.size() << "u\nstatic const unsigned char reloc_weights["
                   << w.size() << "] __attribute__((aligned(8))) = {";
            for (size_t i = 0; i < w.size(); ++i) params << (i ? "," : "") << int(w[i]);
            params << "};\n";
        }
        // The stream is a temporary, closed at the end of this statement, so the header is
        // complete on disk before the compiler reads it.
        std::ofstream(run.out / "reloc_params.h") << params.str();

        const fs::path src = CORVANE_SOURCE_DIR;
        const fs::path qemu = src / "tools" / "runtime_qemu";
        const fs::path elf = run.out / "firmware.elf";
        std::string log;
        // The firmware is linked from the test's main source, the generated image array, the
        // loader and the board's startup code. -nostartfiles leaves the tool chain's own startup
        // out in favour of that one. The output folder is on the include path for the
        // reloc_params.h written above, and the paths are quoted because the command goes through
        // a shell.
        const std::string cmd =
            "arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 -O2 -std=c99 -Wall -Wextra "
            "-I'" + (src / "runtime" / "include").string() + "' -I'" + (src / "runtime" / "loader").string() + "' -I'" +
            run.out.string() + "' '" + (src / "tests" / "unit" / "builds" / "reloc_firmware.c").string() + "' '" +
            (run.out / "net_img_rel.c").string() + "' '" +
            (src / "runtime" / "loader" / "corvane_reloc_loader.c").string() + "' '" +
            (qemu / "startup_mps2_an386.c").string() + "' -T '" + (qemu / "mps2_an386.ld").string() +
            "' -nostartfiles --specs=nosys.specs -lm -lc -lgcc -o '" + elf.string() + "'";
        ASSERT_EQ(testing_support::run_logged(cmd, log), 0) << log;
        ASSERT_EQ(testing_support::run_logged("'" + (qemu / "run_on_qemu.sh").string() + "' '" + elf.string() + "' 120", log),
                  0)
            << log.substr(0, 2000);
        std::vector<std::string> addresses;
        const auto blocks = result_blocks(log, &addresses);
        // ASSERT and not EXPECT, since the elements 0 and 1 are used below and would not exist in
        // a shorter list.
        ASSERT_EQ(blocks.size(), 2u) << log;
        ASSERT_EQ(addresses.size(), 2u);
        // Two equal addresses would make the second result worthless as proof that the image can
        // be moved.
        EXPECT_NE(addresses[0], addresses[1]);
        // Copied into bytes so that the whole output is compared exactly, with no tolerance for
        // rounding.
        const std::vector<std::uint8_t> want(expected.begin(), expected.end());
        EXPECT_EQ(blocks[0], want) << "image at " << addresses[0];
        EXPECT_EQ(blocks[1], want) << "image at " << addresses[1];
        std::cout << "[ loaded  ] at 0x" << addresses[0] << " and 0x" << addresses[1] << ": " << want.size()
                  << " output bytes equal expected_output_data.bin at both\n";
    }
    // The split image leaves at least the weights out.
    EXPECT_GE(image_size[0], image_size[1] + from.weights().size());
}

}  // namespace
}  // namespace unity_test_relocatable
}  // namespace corvane
