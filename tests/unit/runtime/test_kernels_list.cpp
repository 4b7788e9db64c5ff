// The kernel name list (runtime/kernels.list) against the built libraries: every listed name is a
// defined function, for the host and for Cortex-M4; neither library calls the allocator.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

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

Symbols read_symbols(const std::string& nm, const std::string& archive) {
    const fs::path out = fs::temp_directory_path() / ("rt_nm_" + std::to_string(::getpid()) + ".txt");
    const std::string cmd = nm + " '" + archive + "' > '" + out.string() + "' 2>/dev/null";
    Symbols s;
    if (std::system(cmd.c_str()) != 0) return s;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string a, b, c;
        ls >> a >> b >> c;
        if (a == "U") s.undefined.insert(b);
        else if (!c.empty() && (b == "T" || b == "t")) s.defined.insert(c);
    }
    fs::remove(out);
    return s;
}

bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

void check_library(const std::string& nm, const std::string& archive) {
    const Symbols s = read_symbols(nm, archive);
    ASSERT_FALSE(s.defined.empty()) << "no symbols read from " << archive;
    const auto names = listed_names();
    ASSERT_GT(names.size(), 90u);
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
    std::stringstream ss(CORVANE_RT_CROSS_LIBRARIES);
    std::string lib;
    while (std::getline(ss, lib, ','))
        if (!lib.empty()) libs.push_back(lib);
    if (libs.empty() || !have("arm-none-eabi-nm")) GTEST_SKIP() << "no Cortex-M build (arm-none-eabi tool chain absent)";
    EXPECT_EQ(libs.size(), 5u);
    for (const auto& l : libs) {
        ASSERT_TRUE(fs::exists(l)) << l;
        check_library("arm-none-eabi-nm", l);
    }
}

TEST(RuntimeKernelsList, NamesAreUniqueCIdentifiers) {
    std::ifstream in(CORVANE_RT_KERNELS_LIST);
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        EXPECT_TRUE(seen.insert(line).second) << "listed twice: " << line;
        for (char ch : line) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_') << line;
    }
}

}  // namespace
