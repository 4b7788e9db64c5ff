// The sizing's object cache across folders: the same sources and headers in other source, include
// and build folders reuse the objects, and a compile whose result depends on the folders (a
// source that prints its own path) or on a folder the header search reaches (a new header beside
// an included one) gets the object of its own folders, the one a compile without the cache makes.
#include "passes/backend/builds/object_cache.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "passes/backend/builds/c_app_builder.hpp"
#include "utilities/build_tools.hpp"

namespace corvane {
namespace unity_test_object_cache_folders {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// One set of folders (sources, two include folders, build) under `root`, the sources and headers
// written by the test; compiles share the cache folder given.
struct Tree {
    fs::path root, src, first, inc, build;
    explicit Tree(fs::path r)
        : root(std::move(r)), src(root / "src"), first(root / "first"), inc(root / "inc"), build(root / "build") {
        for (const auto& d : {src, first, inc, build}) fs::create_directories(d);
    }
    struct Outcome {
        std::vector<int> statuses;
        size_t reused = 0;
    };
    Outcome compile(const std::vector<std::string>& names, const std::optional<fs::path>& cache,
                    const std::string& compiler = "cc") {
        std::vector<std::string> c_files;
        for (const auto& n : names) c_files.push_back((src / n).string());
        const auto objects = CAppBuilder::object_names(c_files);
        for (const auto& o : objects) fs::remove(build / o);
        CachedCompiles hooks(cache ? std::optional<ObjectCache>(ObjectCache(*cache)) : std::nullopt, build,
                             c_files.size());
        Outcome out;
        out.statuses = CAppBuilder::_compile_c_files(
            compiler, c_files, objects, "-O2 -std=c99", {first.string(), inc.string()}, build.string(), 4, nullptr, {},
            [&](size_t k, std::vector<std::string>& cmd) { return hooks.reuse(k, cmd); },
            [&](size_t k, const std::vector<std::string>& cmd) { return hooks.compiled(k, cmd); });
        out.reused = hooks.reused();
        return out;
    }
};

struct Scratch {
    fs::path root;
    Scratch() {
        root = fs::temp_directory_path() / ("corvane_cache_folders_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
    }
    ~Scratch() { fs::remove_all(root); }
};

// The same files in two trees of other names (and name lengths).
void fill(const Tree& t) {
    write(t.inc / "table.h", "#define TABLE_SIZE 16\n#include \"sub/rows.h\"\n");
    write(t.inc / "sub" / "rows.h", "#include \"count.h\"\n");
    write(t.inc / "count.h", "#define ROWS 3\n");
    write(t.src / "a.c", "#include \"table.h\"\nconst unsigned char a_table[TABLE_SIZE * ROWS] = {1, 2, 3};\n");
    write(t.src / "b.c", "int b_twice(int x) { return 2 * x; }\n");
    write(t.src / "where.c", "const char where[] = __FILE__;\n");
    // The same name made by pasting tokens, no text naming it.
    write(t.inc / "paste.h", "#define CAT_(a, b) a##b\n#define CAT(a, b) CAT_(a, b)\n");
    write(t.src / "pasted.c", "#include \"paste.h\"\nconst char pasted[] = CAT(__FI, LE__);\n");
    // A header's own path, under an -I folder.
    write(t.inc / "sub" / "here.h", "static const char *here(void) { return __builtin_FILE(); }\n");
    write(t.src / "header_path.c", "#include \"sub/here.h\"\nconst char *header_path(void) { return here(); }\n");
}

// A compiler that refuses -fmacro-prefix-map, as older ones do: the cache falls back to looking
// through the preprocessed text for the folders' names.
std::string compiler_without_folder_maps(const fs::path& dir) {
    const fs::path script = dir / "cc_without_maps";
    write(script,
          "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in -fmacro-prefix-map=*) echo \"unrecognized option '$a'\" >&2; "
          "exit 1;; esac; done\nexec cc \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
}

TEST(ObjectCacheFolders, OtherFoldersWithTheSameFilesReuseTheObjects) {
    if (!gu::which("cc")) GTEST_SKIP() << "no cc";
    Scratch s;
    const fs::path cache = s.root / "cache";
    Tree one(s.root / "one"), two(s.root / "second_tree");
    fill(one);
    fill(two);
    const auto first = one.compile({"a.c", "b.c"}, cache);
    EXPECT_EQ(first.statuses, (std::vector<int>{0, 0}));
    EXPECT_EQ(first.reused, 0u);
    const auto again = two.compile({"a.c", "b.c"}, cache);
    EXPECT_EQ(again.statuses, (std::vector<int>{0, 0}));
    EXPECT_EQ(again.reused, 2u);
    const std::string a = read(two.build / "a.o"), b = read(two.build / "b.o");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(two.compile({"a.c", "b.c"}, std::nullopt).reused, 0u);
    EXPECT_EQ(read(two.build / "a.o"), a);
    EXPECT_EQ(read(two.build / "b.o"), b);
}

// Sources whose objects hold a path of the tree they are compiled in (__FILE__ spelled out, pasted
// from tokens, __builtin_FILE() in a header): in the other tree the object must not hold the first
// tree's folders, and is the one a compile there without the cache makes. A compiler that maps
// the folders to "." gives one object for both trees; one that cannot has an object per tree.
TEST(ObjectCacheFolders, AnObjectThatHoldsAPathIsRightInEachTree) {
    if (!gu::which("cc")) GTEST_SKIP() << "no cc";
    Scratch s;
    const std::string no_maps = compiler_without_folder_maps(s.root);
    for (const std::string& compiler : {std::string("cc"), no_maps}) {
        const bool maps = compiler == "cc";
        for (const std::string source : {"where.c", "pasted.c", "header_path.c"}) {
            SCOPED_TRACE(compiler + " " + source);
            const fs::path run = s.root / (maps ? "mapped" : "unmapped") / fs::path(source).stem();
            const fs::path cache = run / "cache";
            Tree one(run / "one"), two(run / "a_longer_name");
            fill(one);
            fill(two);
            const std::string name = source == "header_path.c" ? "here.h" : source;
            ASSERT_EQ(one.compile({source, "b.c"}, cache, compiler).statuses, (std::vector<int>{0, 0}));
            const std::string obj = fs::path(source).stem().string() + ".o";
            const std::string in_one = read(one.build / obj);
            ASSERT_NE(in_one.find(name), std::string::npos);

            const auto there = two.compile({source, "b.c"}, cache, compiler);
            EXPECT_EQ(there.statuses, (std::vector<int>{0, 0}));
            EXPECT_EQ(there.reused, maps ? 2u : 1u);
            const std::string in_two = read(two.build / obj);
            EXPECT_EQ(in_two.find(one.root.string()), std::string::npos);
            EXPECT_NE(in_two.find(name), std::string::npos);
            EXPECT_EQ(in_two.find(two.root.string()) != std::string::npos, !maps);
            EXPECT_EQ(two.compile({source}, std::nullopt, compiler).statuses, (std::vector<int>{0}));
            EXPECT_EQ(read(two.build / obj), in_two);
            // In its own folders it is reused all the same.
            EXPECT_EQ(one.compile({source, "b.c"}, cache, compiler).reused, 2u);
            EXPECT_EQ(read(one.build / obj), in_one);
        }
    }
}

// A header put beside sub/rows.h hides inc/count.h for it (a folder no -I names and no key
// lists): a.c is compiled again, and the other tree still gets the first object.
TEST(ObjectCacheFolders, ANewHeaderBesideAnIncludedOneIsCompiledAgain) {
    if (!gu::which("cc")) GTEST_SKIP() << "no cc";
    Scratch s;
    const fs::path cache = s.root / "cache";
    Tree one(s.root / "one"), two(s.root / "a_longer_name");
    fill(one);
    fill(two);
    ASSERT_EQ(one.compile({"a.c"}, cache).reused, 0u);
    const std::string a_before = read(one.build / "a.o");
    ASSERT_EQ(one.compile({"a.c"}, cache).reused, 1u);
    write(one.inc / "sub" / "count.h", "#define ROWS 9\n");
    const auto hidden = one.compile({"a.c"}, cache);
    EXPECT_EQ(hidden.statuses, (std::vector<int>{0}));
    EXPECT_EQ(hidden.reused, 0u);
    const std::string a_after = read(one.build / "a.o");
    EXPECT_NE(a_after, a_before);
    EXPECT_EQ(one.compile({"a.c"}, std::nullopt).statuses, (std::vector<int>{0}));
    EXPECT_EQ(read(one.build / "a.o"), a_after);
    // The other tree, without the new header, still gets the first object.
    EXPECT_EQ(two.compile({"a.c"}, cache).statuses, (std::vector<int>{0}));
    EXPECT_EQ(read(two.build / "a.o"), a_before);
}

// CPATH as the program sets it, to a folder of its own installation (two builds: two names, the
// same headers). A header read from it counts by its text and its folder by its listing, not by
// the folder's name: each row gives the two trees a CPATH folder of their own, and the second
// tree reuses the first tree's object only when the folders hold the same (a header of another
// text, or one the source probes for, compiles again); either way its object is the one a
// compile without the cache makes.
TEST(ObjectCacheFolders, CpathFoldersOfOtherNamesCountByWhatTheyHold) {
    if (!gu::which("cc")) GTEST_SKIP() << "no cc";
    struct Row {
        const char* name;
        const char* second_header;  // nullptr: no header in the second tree's CPATH folder
        const char* second_probed;  // maybe.h there (the source asks whether it exists), or nullptr
        size_t reused;
    };
    const Row rows[] = {
        {"same header", "#define FROM_CPATH 7\n", nullptr, 1},
        {"other text", "#define FROM_CPATH 8\n", nullptr, 0},
        {"a probed header appears", "#define FROM_CPATH 7\n", "#define MAYBE 1\n", 0},
    };
    const char* const before = std::getenv("CPATH");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scratch s;
        const fs::path cache = s.root / "cache";
        Tree one(s.root / "one"), two(s.root / "second_tree");
        for (const Tree* t : {&one, &two})
            write(t->src / "c.c",
                  "#include <from_cpath.h>\n#if __has_include(<maybe.h>)\n#include <maybe.h>\n#else\n#define MAYBE 0\n"
                  "#endif\nint c_value(void) { return FROM_CPATH + MAYBE; }\n");
        write(one.root / "install_a" / "include" / "from_cpath.h", "#define FROM_CPATH 7\n");
        const fs::path second_dir = two.root / "install_of_another_name" / "include";
        fs::create_directories(second_dir);
        write(second_dir / "from_cpath.h", row.second_header);
        if (row.second_probed) write(second_dir / "maybe.h", row.second_probed);
        ::setenv("CPATH", (one.root / "install_a" / "include").c_str(), 1);
        const auto first = one.compile({"c.c"}, cache);
        ::setenv("CPATH", second_dir.c_str(), 1);
        const auto again = two.compile({"c.c"}, cache);
        const std::string cached = read(two.build / "c.o");
        const auto plain = two.compile({"c.c"}, std::nullopt);
        EXPECT_EQ(first.statuses, (std::vector<int>{0}));
        EXPECT_EQ(first.reused, 0u);
        EXPECT_EQ(again.statuses, (std::vector<int>{0}));
        EXPECT_EQ(again.reused, row.reused);
        EXPECT_EQ(plain.statuses, (std::vector<int>{0}));
        EXPECT_FALSE(cached.empty());
        EXPECT_EQ(cached, read(two.build / "c.o"));
    }
    if (saved) ::setenv("CPATH", saved->c_str(), 1);
    else ::unsetenv("CPATH");
}

}  // namespace
}  // namespace unity_test_object_cache_folders
}  // namespace corvane
