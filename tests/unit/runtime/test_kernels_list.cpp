// The kernel name list (runtime/kernels.list) against the built libraries: every listed name is a
// defined function, for the host and for every Cortex-M and Cortex-A build; none calls the allocator.
#include <gtest/gtest.h>

#include "a_core_builds.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace unity_test_kernels_list {

namespace fs = std::filesystem;

namespace {

// Skips blank lines and lines starting with '#'. The set folds a repeated name into one, so
// duplicates go unseen here. A list that can't be opened gives an empty set, which the size check
// in check_library turns into a failure.
std::set<std::string> listed_names() {
    std::ifstream in(CORVANE_RT_KERNELS_LIST);
    std::set<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        names.insert(line);
    }
    return names;
}

// Symbols of an archive as nm prints them: defined text symbols and undefined ones.
struct Symbols {
    std::set<std::string> defined, undefined;
};

// Runs nm through the shell and parses its text. When the command fails the result is empty, which
// check_library reports as a failure. Global (T) and local (t) text symbols both count as defined;
// data and weak symbols do not.
Symbols read_symbols(const std::string& nm, const std::string& archive) {
    // The process id keeps test processes that run at the same time from writing to one file.
    const fs::path out = fs::temp_directory_path() / ("rt_nm_" + std::to_string(::getpid()) + ".txt");
    const std::string cmd = nm + " '" + archive + "' > '" + out.string() + "' 2>/dev/null";
    Symbols s;
    if (std::system(cmd.c_str()) != 0) return s;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string a, b, c;
        // nm leaves the address blank for an undefined symbol, so the fields shift: "00000010 T
        // name" puts the type in b and the name in c, while "U name" puts them in a and b. Archive
        // member headings fill only a and match neither case.
        ls >> a >> b >> c;
        if (a == "U") s.undefined.insert(b);
        else if (!c.empty() && (b == "T" || b == "t")) s.defined.insert(c);
    }
    fs::remove(out);
    return s;
}

bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// A fatal ASSERT here returns from this function only, so a caller looping over several archives
// still checks the rest.
void check_library(const std::string& nm, const std::string& archive) {
    const Symbols s = read_symbols(nm, archive);
    ASSERT_FALSE(s.defined.empty()) << "no symbols read from " << archive;
    const auto names = listed_names();
    // Without this floor, an empty or truncated list would pass the loop below with nothing
    // checked.
    ASSERT_GT(names.size(), 90u);
    // EXPECT rather than ASSERT, so one run reports every missing name.
    for (const auto& n : names) EXPECT_TRUE(s.defined.count(n)) << n << " is listed but not defined in " << archive;
    for (const char* f : {"malloc", "calloc", "realloc", "free"})
        EXPECT_FALSE(s.undefined.count(f)) << archive << " calls " << f;
}

TEST(RuntimeKernelsList, EveryListedNameIsDefinedInTheHostLibrary) {
    ASSERT_TRUE(have("nm"));
    check_library("nm", CORVANE_RT_LIBRARY);
}

TEST(RuntimeKernelsList, EveryListedNameIsDefinedInEveryCortexMLibrary) {
    // Cortex-M4, M7, M33 and M55 builds and the Cortex-M4 build with the DSP bodies, comma-separated.
    std::vector<std::string> libs;
    // Empty pieces are dropped, so an empty macro gives no libraries and the test skips instead of
    // looking for a file with no name.
    std::stringstream ss(CORVANE_RT_CROSS_LIBRARIES);
    std::string lib;
    while (std::getline(ss, lib, ','))
        if (!lib.empty()) libs.push_back(lib);
    if (libs.empty() || !have("arm-none-eabi-nm")) GTEST_SKIP() << "no Cortex-M build (arm-none-eabi tool chain absent)";
    // With no build at all the test skips, but once one is configured all five must be there.
    EXPECT_EQ(libs.size(), 5u);
    for (const auto& l : libs) {
        ASSERT_TRUE(fs::exists(l)) << l;
        check_library("arm-none-eabi-nm", l);
    }
}

using corvane::rt_tests::ACoreBuild;

std::vector<ACoreBuild> a_core_builds() { return corvane::rt_tests::a_core_builds(CORVANE_RT_A_CORE_BUILDS); }

// Returns stdout and stderr together, or empty text when the command fails. The caller then counts
// no members, which fails its comparison with the number of sources.
std::string capture(const std::string& cmd) {
    const fs::path out = fs::temp_directory_path() / ("rt_cap_" + std::to_string(::getpid()) + ".txt");
    std::string text;
    if (std::system((cmd + " > '" + out.string() + "' 2>&1").c_str()) == 0) {
        std::ifstream in(out);
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    fs::remove(out);
    return text;
}

TEST(RuntimeKernelsList, EveryListedNameIsDefinedInEveryCortexALibrary) {
    const auto builds = a_core_builds();
    if (builds.empty()) GTEST_SKIP() << "no Cortex-A build (arm-linux-gnueabihf and aarch64-linux-gnu tool chains absent)";
    for (const auto& b : builds) {
        SCOPED_TRACE(b.core);
        ASSERT_TRUE(fs::exists(b.library)) << b.library;
        // A configured build whose nm is missing is a failure, not a skip.
        ASSERT_TRUE(have(b.prefix + "-nm")) << b.prefix << "-nm";
        check_library(b.prefix + "-nm", b.library);
    }
}

// Each archive holds code for its own core: the machine of every member and, for the 32-bit
// core, the CPU and the hard-float calling convention recorded in its attributes.
TEST(RuntimeKernelsList, EveryCortexALibraryIsBuiltForItsCore) {
    const auto builds = a_core_builds();
    if (builds.empty()) GTEST_SKIP() << "no Cortex-A build (arm-linux-gnueabihf and aarch64-linux-gnu tool chains absent)";
    struct Want {
        const char* core;
        const char* machine;
        std::vector<std::string> attributes;
    };
    // The strings are matched against readelf's text, column spaces included. The newline after
    // "VFPv4" keeps it from matching a longer value such as "VFPv4-D16".
    const std::vector<Want> table = {
        {"cortex_a7", "Machine:                           ARM",
         {"Tag_FP_arch: VFPv4\n", "Tag_Advanced_SIMD_arch: NEONv1 with Fused-MAC", "Tag_ABI_VFP_args: VFP registers",
          "Tag_DIV_use: Allowed in v7-A with integer division extension"}},
        {"cortex_a35", "Machine:                           AArch64", {}},
    };
    for (const auto& b : builds) {
        SCOPED_TRACE(b.core);
        const auto want = std::find_if(table.begin(), table.end(), [&](const Want& w) { return b.core == w.core; });
        // A build for a further core needs its own row in the table, or it fails here.
        ASSERT_NE(want, table.end()) << "no expectation for " << b.core;
        // For an archive, readelf prints one header per member, so occurrences of "Machine:" count
        // the members.
        const std::string headers = capture(b.prefix + "-readelf -h '" + b.library + "'");
        std::size_t members = 0, matching = 0;
        for (std::size_t at = headers.find("Machine:"); at != std::string::npos; at = headers.find("Machine:", at + 1)) {
            ++members;
            if (headers.compare(at, std::string(want->machine).size(), want->machine) == 0) ++matching;
        }
        // One member per run-time source.
        std::size_t sources = 0;
        // Looks at direct entries only, without entering subdirectories; each ".c" file adds 1.
        for (const auto& e : fs::directory_iterator(fs::path(CORVANE_SOURCE_DIR) / "runtime" / "src"))
            sources += e.path().extension() == ".c";
        EXPECT_EQ(members, sources) << headers.substr(0, 400);
        EXPECT_EQ(matching, members) << headers.substr(0, 400);
        if (want->attributes.empty()) continue;
        const std::string attrs = capture(b.prefix + "-readelf -A '" + b.library + "'");
        for (const auto& a : want->attributes) {
            std::size_t count = 0;
            for (std::size_t at = attrs.find(a); at != std::string::npos; at = attrs.find(a, at + 1)) ++count;
            // The attribute must appear once per member: a single object built with another
            // calling convention leaves the count one short.
            EXPECT_EQ(count, members) << a;
        }
    }
}

// Reads the file itself, since the set from listed_names would hide a repeat.
TEST(RuntimeKernelsList, NamesAreUniqueCIdentifiers) {
    std::ifstream in(CORVANE_RT_KERNELS_LIST);
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        EXPECT_TRUE(seen.insert(line).second) << "listed twice: " << line;
        // The cast is needed because isalnum is undefined for negative char values. A trailing
        // space or carriage return fails here too.
        for (char ch : line) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_') << line;
    }
}

}  // namespace

}  // namespace unity_test_kernels_list
