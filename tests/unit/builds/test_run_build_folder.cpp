// A run's own build folder in a shared workspace, put in place as the final folder when done.
#include "passes/backend/builds/run_build_folder.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace corvane {
namespace unity_test_run_build_folder {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::string slurp_map(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(RunBuildFolder, TwoRunsBuildApartAndTheLastPutInPlaceStays) {
    TempDir dir;
    const fs::path ws = dir.path() / "ws";
    // A folder an earlier run left, with a stale object.
    fs::create_directories(ws / "build_rt_net");
    std::ofstream(ws / "build_rt_net" / "stale.o") << "old";
    RunBuildFolder a(ws, "build_rt_net");
    RunBuildFolder b(ws, "build_rt_net");
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.final_path(), ws / "build_rt_net");
    for (const auto* f : {&a, &b}) {
        EXPECT_EQ(f->path().parent_path(), ws);
        EXPECT_TRUE(fs::is_directory(f->path()));
    }
    std::ofstream(a.path() / "net.map") << "a";
    std::ofstream(b.path() / "net.map") << "b";
    // A run putting its folder in place leaves the other run's folder alone.
    ASSERT_TRUE(a.publish());
    EXPECT_EQ(slurp_map(ws / "build_rt_net" / "net.map"), "a");
    EXPECT_FALSE(fs::exists(ws / "build_rt_net" / "stale.o"));
    EXPECT_EQ(slurp_map(b.path() / "net.map"), "b");
    ASSERT_TRUE(b.publish());
    EXPECT_EQ(slurp_map(ws / "build_rt_net" / "net.map"), "b");
    EXPECT_EQ(names_in(ws), std::vector<std::string>{"build_rt_net"});
    EXPECT_FALSE(b.publish()) << "a folder is put in place once";
}

TEST(RunBuildFolder, AFolderNotPutInPlaceIsRemoved) {
    TempDir dir;
    fs::path made;
    {
        RunBuildFolder f(dir.path() / "ws", "build_rt_net");
        made = f.path();
        std::ofstream(made / "x.o") << "x";
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(names_in(dir.path() / "ws").empty());
}

// What the user keeps at the final path is not removed: a file stays and the build stays in the
// run's folder; a link leading out of the workspace is refused before anything is built.
TEST(RunBuildFolder, AFileOrALinkInTheWayIsLeft) {
    TempDir dir;
    const fs::path ws = dir.path() / "ws";
    fs::create_directories(ws);
    std::ofstream(ws / "build_rt_net") << "user";
    fs::path built;
    {
        RunBuildFolder f(ws, "build_rt_net");
        built = f.path();
        std::ofstream(built / "net.map") << "m";
        EXPECT_FALSE(f.publish());
    }
    EXPECT_EQ(slurp_map(built / "net.map"), "m");
    EXPECT_EQ(slurp_map(ws / "build_rt_net"), "user");

    const fs::path mine = dir.path() / "mine";
    fs::create_directories(mine);
    std::ofstream(mine / "keep.txt") << "k";
    fs::create_directory_symlink(mine, ws / "build_rt_link");
    try {
        RunBuildFolder f(ws, "build_rt_link");
        ADD_FAILURE() << "a link out of the workspace was accepted";
    } catch (const OSError& e) {
        EXPECT_NE(std::string(e.what()).find("is not inside the workspace"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(fs::is_symlink(ws / "build_rt_link"));
    EXPECT_EQ(names_in(mine), std::vector<std::string>{"keep.txt"});
}

TEST(RunBuildFolder, ANameLeadingOutOfTheWorkspaceIsRefused) {
    TempDir dir;
    for (const char* name : {"../build_rt_net", "..", "."}) {
        SCOPED_TRACE(name);
        try {
            RunBuildFolder f(dir.path() / "ws", name);
            ADD_FAILURE() << "accepted";
        } catch (const OSError& e) {
            EXPECT_NE(std::string(e.what()).find("is not inside the workspace"), std::string::npos)
                << e.what();
        }
    }
    EXPECT_FALSE(fs::exists(dir.path() / "ws"));
    EXPECT_FALSE(fs::exists(dir.path() / "build_rt_net"));
}

}  // namespace
}  // namespace unity_test_run_build_folder
}  // namespace corvane
