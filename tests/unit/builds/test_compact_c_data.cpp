// The sizing build's faster path: byte arrays rewritten as string literals must compile to the
// same sections with the same bytes (checked with the cross tool chain's own object tools), and
// the parallel compiles must report each source's status in order.
#include "passes/backend/builds/compact_c_data.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "passes/backend/builds/c_app_builder.hpp"
#include "utilities/build_tools.hpp"
#include "core/logging.hpp"
#include "utilities/subprocess.hpp"

namespace corvane {
namespace unity_test_compact_c_data {
namespace {

namespace fs = std::filesystem;

struct CDataTempDir {
    fs::path path;
    CDataTempDir() {
        std::string tpl = (fs::temp_directory_path() / "corvane_compact_XXXXXX").string();
        path = ::mkdtemp(tpl.data());
    }
    ~CDataTempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const char* kPrelude =
    "#include <stdint.h>\ntypedef uint8_t ai_u8;\ntypedef int8_t ai_i8;\ntypedef uint16_t ai_u16;\n"
    "#define AI_NET_ALIGNED __attribute__((aligned(8)))\n";

// What an object holds for the sizing: the size of each section and the read-only bytes.
struct ObjectFacts {
    std::string sizes;
    std::string rodata;
};

ObjectFacts compile_facts(const fs::path& dir, const std::string& stem, const std::string& text) {
    const fs::path c = dir / (stem + ".c"), o = dir / (stem + ".o"), bin = dir / (stem + ".rodata");
    write_file(c, text);
    const auto cc = run_process({"arm-none-eabi-gcc", "-mcpu=cortex-m4", "-mthumb", "-O2", "-std=c99", "-Wall",
                                 "-Wextra", "-Werror", "-c", c.string(), "-o", o.string()});
    if (!cc.ok()) throw AssertionError("compile of " + stem + " failed:\n" + cc.stdout_data + cc.stderr_data);
    ObjectFacts facts;
    facts.sizes = run_process({"arm-none-eabi-size", "-A", o.string()}).stdout_data;
    facts.sizes = facts.sizes.substr(facts.sizes.find('\n'));  // the first line names the file
    run_process({"arm-none-eabi-objcopy", "-O", "binary", "--only-section=.rodata", o.string(), bin.string()});
    facts.rodata = read_file(bin);
    return facts;
}

// Which initialisers are rewritten: exactly N two-digit hex bytes of an unsigned 8-bit array of
// explicit size N; anything else stays as written.
TEST(CompactByteArrays, OnlyExactHexByteListsOfByteArraysAreRewritten) {
    struct Case {
        const char* decl;
        bool rewritten;
    } cases[] = {
        {"const ai_u8 w[3] AI_NET_ALIGNED = {\n    0x01,0x02,0xff,\n};\n", true},
        {"static const uint8_t w[2] = { 0x0, 0xA };\n", true},
        {"const unsigned char w[1] = {0x7f};\n", true},
        {"const ai_u8 w[4] = {0x01,0x02};\n", false},          // fewer than declared: zeros follow
        {"const ai_u8 w[] = {0x01,0x02};\n", false},           // no declared size
        {"const ai_i8 w[2] = {0x01,0x02};\n", false},          // signed bytes
        {"const ai_u16 w[2] = {0x01,0x02};\n", false},         // wider elements
        {"const ai_u8 w[2] = {0x01, /* one */ 0x02};\n", false},
        {"const ai_u8 w[2] = {0x100,0x02};\n", false},         // not a byte
        {"const ai_u8 w[2] = {0x01u,0x02};\n", false},         // a suffix
        {"const ai_u8 w[2] = {1,2};\n", false},                // decimal
        {"const ai_u8 w[2] = {0x01,,0x02};\n", false},
        {"const ai_u8 w[2] = {0x01,0x02};\nint x = 3;\n", true},
    };
    for (const auto& c : cases) {
        const auto out = compact_byte_arrays(c.decl);
        EXPECT_EQ(out.has_value(), c.rewritten) << c.decl;
        if (out) {
            EXPECT_EQ(out->find("0x"), std::string::npos) << *out;
        }
    }
    EXPECT_FALSE(compact_byte_arrays("int main(void) { int a = 1; return a; }\n"));
}

// Bytes that need care in a string literal (quote, backslash, a trigraph "??=", NUL, a hex digit
// after an escape) and a file that mixes rewritten and kept arrays: the objects' sections and
// read-only bytes are those of the file as written.
TEST(CompactByteArrays, TheCopyCompilesToTheSameSectionsAndBytes) {
    if (!gu::which("arm-none-eabi-gcc") || !gu::which("arm-none-eabi-objcopy") || !gu::which("arm-none-eabi-size"))
        GTEST_SKIP() << "no arm-none-eabi tool chain";
    std::string text = kPrelude;
    text += "const ai_u8 net_weights_0[19] AI_NET_ALIGNED = {\n"
            "    0x22,0x5c,0x3f,0x3f,0x3d,0x00,0x41,0x0a,0x0d,0x09,\n    0x3f,0x3f,0x2f,0xff,0x80,0x30,0x66,0x00,0x27,\n};\n"
            "const ai_u8 kept[4] = {0x01,0x02};\n"
            "static const ai_u8 net_small[2] = {0x0, 0xA};\n"
            "const ai_u8* net_get(int k) { return k ? net_small : net_weights_0; }\n";
    // A pool of every byte value, longer than one line of the copy.
    std::string pool = "const ai_u8 net_weights_1[600] AI_NET_ALIGNED = {\n";
    for (int k = 0; k < 600; ++k) pool += fmt::format("0x{:02x},{}", (k * 37 + 11) % 256, k % 16 == 15 ? "\n" : "");
    text += pool + "};\n";
    const auto compact = compact_byte_arrays(text);
    ASSERT_TRUE(compact);
    EXPECT_NE(compact->find("const ai_u8 kept[4] = {0x01,0x02};"), std::string::npos) << *compact;
    EXPECT_NE(compact->find("const ai_u8* net_get(int k) { return k ? net_small : net_weights_0; }"), std::string::npos);
    CDataTempDir tmp;
    const ObjectFacts original = compile_facts(tmp.path, "original", text);
    const ObjectFacts copy = compile_facts(tmp.path, "copy", *compact);
    EXPECT_EQ(copy.sizes, original.sizes);
    EXPECT_EQ(copy.rodata, original.rodata);
    EXPECT_GE(original.rodata.size(), 19u + 600u + 4u + 2u);
}

// Compiles run side by side, each source's status in its own place; a failure is a status, a
// compiler that does not exist is an error naming it, and the log keeps the order of the sources.
TEST(CompileAndLink, ParallelCompilesKeepTheirOrderAndStatuses) {
    if (!gu::which("cc")) GTEST_SKIP() << "no host C compiler";
    CDataTempDir tmp;
    std::vector<std::string> sources, objects;
    for (int k = 0; k < 6; ++k) {
        const fs::path c = tmp.path / fmt::format("s{}.c", k);
        write_file(c, k == 2 ? "int broken( {\n" : fmt::format("int s{}(void) {{ return {}; }}\n", k, k));
        sources.push_back(c.string());
        objects.push_back(fmt::format("s{}.o", k));
    }
    struct Capture : Handler {
        std::vector<std::string> lines;
        void emit(LogRecord& record) override { lines.push_back(record.msg); }
    };
    auto capture = std::make_shared<Capture>();
    Logger logger("parallel");
    logger.setLevel(LogLevel::DEBUG);
    logger.propagate = false;
    logger.addHandler(capture);
    const std::vector<std::string>& lines = capture->lines;
    const auto statuses = CAppBuilder::_compile_c_files("cc", sources, objects, "-O1", {}, tmp.path.string(), 4, &logger);
    ASSERT_EQ(statuses.size(), 6u);
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(statuses[k] != 0, k == 2) << k;
        EXPECT_EQ(fs::exists(tmp.path / objects[k]), k != 2) << k;
    }
    std::vector<size_t> at;
    for (const auto& s : sources)
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind("run: ", 0) == 0 && lines[i].find(s) != std::string::npos) at.push_back(i);
    ASSERT_EQ(at.size(), 6u);
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
    EXPECT_THROW(CAppBuilder::_compile_c_files("corvane-no-such-cc", sources, objects, "", {}, tmp.path.string(), 3),
                 FileNotFoundError);
}

}  // namespace
}  // namespace unity_test_compact_c_data
}  // namespace corvane
