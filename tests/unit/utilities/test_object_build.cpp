// The tests' per-source C build (one object a source through the compiler cache, then the link):
// it must build what one compiler call would, and fail as that call would.
#include "unit/support/object_build.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utilities/subprocess.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::object_build_command;
using testing_support::ObjectBuild;

struct Folder {
    fs::path path = fs::temp_directory_path() / ("object_build_" + std::to_string(::getpid()));
    Folder() {
        fs::remove_all(path);
        fs::create_directories(path / "src");
    }
    ~Folder() { fs::remove_all(path); }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path / name) << text;
    }
};

ProcessResult run_in(const fs::path& dir, const std::string& command) {
    ProcessOptions o;
    o.cwd = dir;
    o.merge_stderr = true;
    o.timeout = std::chrono::seconds(120);
    return run_process({"sh", "-c", command}, o);
}

TEST(ObjectBuild, BuildsWhatOneCompilerCallWouldAndFailsAsItWould) {
    if (run_process({"sh", "-c", "command -v cc"}).exit_code != 0) GTEST_SKIP() << "no C compiler";
    Folder f;
    // Two sources of the same name in two folders: their objects must not overwrite each other.
    f.write("main.c",
            "#include <stdio.h>\n#include \"part.h\"\nint main(void) { printf(\"%d\\n\", part() + "
            "other()); return 0; }\n");
    f.write("part.h", "int part(void);\nint other(void);\n");
    f.write("part.c", "#include \"part.h\"\nint part(void) { return 40; }\n");
    f.write("src/part.c", "#include \"../part.h\"\nint other(void) { return 2; }\n");
    f.write("warns.c", "int unused_result(int x) { int y; return x; }\n");
    struct Case {
        std::string name;
        std::vector<std::string> sources;
        bool optional;
        int status;           // of the command
        std::string printed;  // by the program, or a part of what the compiler said
    };
    const std::vector<Case> cases = {
        {"all sources", {"main.c", "part.c", "src/part.c"}, false, 0, "42\n"},
        {"a missing optional source left out",
         {"main.c", "none.c", "part.c", "src/part.c"},
         true,
         0,
         "42\n"},
        // Without the optional flag a missing source is the compiler's error, as in one call.
        {"a missing source",
         {"main.c", "none.c", "part.c", "src/part.c"},
         false,
         1,
         "none.c: No such file"},
        // -Werror turns the unused variable into an error: the build stops at that compile.
        {"a warning under -Werror",
         {"warns.c", "main.c", "part.c", "src/part.c"},
         false,
         1,
         "[-Werror=unused-variable]"},
        // The link still needs every symbol.
        {"a missing definition", {"main.c", "part.c"}, false, 1, "undefined reference to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(f.path / "objects");
        fs::remove(f.path / "app");
        ObjectBuild b{
            "cc",      "-std=c99 -Wall -Wextra -Werror -O2 -I.", c.sources, "-lm", "objects", "app",
            c.optional};
        const ProcessResult built = run_in(f.path, object_build_command(b));
        EXPECT_EQ(built.exit_code, c.status) << built.stdout_data;
        if (c.status != 0) {
            EXPECT_NE(built.stdout_data.find(c.printed), std::string::npos) << built.stdout_data;
            EXPECT_FALSE(fs::exists(f.path / "app"));
            continue;
        }
        const ProcessResult ran = run_in(f.path, "./app");
        EXPECT_EQ(ran.exit_code, 0);
        EXPECT_EQ(ran.stdout_data, c.printed);
        std::size_t objects = 0;
        for (const auto& e : fs::directory_iterator(f.path / "objects"))
            objects += e.path().extension() == ".o";
        EXPECT_EQ(objects, 3u);
    }
}

}  // namespace
}  // namespace corvane
